/*
 * Answers the channel's calls as coroutines that share one Geraet, which holds the open hidapi
 * handle and the future of the last read. bediene first waits out a read still running, then
 * branches on the method name. Listing and reading go to the thread pool, while opening, closing
 * and writing run directly in the coroutine. A caller takes a "name" from the list, opens it, then
 * writes and reads reports; without an open device these two end in "kein-geraet".
 */
#include "host/usb_hid_kanal.h"

#include <QFuture>
#include <QVariantList>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>

#include <hidapi/hidapi.h>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <memory>

namespace kelto::host {

namespace {

constexpr char kHidKanal[] = "kelto/usb_hid";
constexpr unsigned short kFidoNutzungsseite = 0xF1D0;
constexpr int kBericht = 64;
constexpr qlonglong kLaengsteFrist = 60000;

QString text(const wchar_t* w) { return w ? QString::fromWCharArray(w) : QString(); }

QString fehlerVon(hid_device* geraet) {
  const QString t = text(hid_error(geraet));
  return t.isEmpty() ? QStringLiteral("unbekannter Fehler") : t;
}

QVariantList fidoSticks() {
  QVariantList sticks;
  hid_device_info* alle = hid_enumerate(0, 0);
  for (hid_device_info* d = alle; d; d = d->next) {
    // A key may expose several interfaces, such as a keyboard beside the FIDO one; the usage page
    // keeps just the latter.
    if (d->usage_page != kFidoNutzungsseite) continue;
    QVariantMap eintrag;
    // The name is the device path, which "oeffne" expects back unchanged. Absent strings leave
    // their key out of the entry.
    if (d->path) eintrag.insert(QStringLiteral("name"), QString::fromLocal8Bit(d->path));
    if (d->manufacturer_string) eintrag.insert(QStringLiteral("hersteller"), text(d->manufacturer_string));
    if (d->product_string) eintrag.insert(QStringLiteral("produkt"), text(d->product_string));
    eintrag.insert(QStringLiteral("vendorId"), int(d->vendor_id));
    eintrag.insert(QStringLiteral("productId"), int(d->product_id));
    sticks.push_back(eintrag);
  }
  hid_free_enumeration(alle);
  return sticks;
}

struct Gelesen {
  int anzahl = 0;  // bytes read, 0 when the time ran out, -1 on a device error
  QByteArray bericht;
  QString fehler;
};

// The one open device. Every call waits for the read before it, so the device is never
// used from two threads at once and never closed under a running read.
struct Geraet {
  hid_device* handle = nullptr;
  QFuture<void> laufend;

  ~Geraet() {
    // The worker holds the bare handle and no share of this object, so closing before the read
    // ends would pull the device from under it.
    laufend.waitForFinished();
    if (handle) hid_close(handle);
  }
};

[[noreturn]] void kanalFehler(const char* code, const QString& text) {
  throw ChannelException(QString::fromLatin1(code), text);
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references could dangle after the first co_await.
QCoro::Task<QVariant> bediene(std::shared_ptr<Geraet> g, QString methode, QVariant argument) {
  if (g->laufend.isRunning()) co_await g->laufend;
  const QVariantMap args = argument.toMap();
  if (methode == QStringLiteral("liste")) {
    QFuture<QVariantList> suche = QtConcurrent::run(fidoSticks);
    co_return co_await suche;
  }
  if (methode == QStringLiteral("oeffne")) {
    const QString name = args.value(QStringLiteral("name")).toString();
    if (name.isEmpty()) kanalFehler("argument", QStringLiteral("oeffne braucht den Namen eines Geraets"));
    if (g->handle) {
      // The old device is closed and forgotten first, so a failed open leaves none open rather
      // than a stale handle.
      hid_close(g->handle);
      g->handle = nullptr;
    }
    g->handle = hid_open_path(name.toLocal8Bit().constData());
    if (!g->handle) kanalFehler("geraet", QStringLiteral("Das Geraet %1 laesst sich nicht oeffnen").arg(name));
    co_return QVariant();
  }
  if (methode == QStringLiteral("schliesse")) {
    if (g->handle) hid_close(g->handle);
    g->handle = nullptr;
    co_return QVariant();
  }
  if (methode != QStringLiteral("schreibe") && methode != QStringLiteral("lies")) {
    throw MissingPluginException(QString::fromLatin1(kHidKanal), methode);
  }
  if (!g->handle) kanalFehler("kein-geraet", QStringLiteral("Es ist kein Geraet geoeffnet"));
  if (methode == QStringLiteral("schreibe")) {
    const QByteArray daten = args.value(QStringLiteral("daten")).toByteArray();
    if (daten.size() != kBericht) kanalFehler("argument", QStringLiteral("Ein Bericht hat 64 Byte"));
    // A leading 0: the key's reports carry no report id.
    const QByteArray mitId = QByteArray(1, '\0') + daten;
    const int n = hid_write(g->handle, reinterpret_cast<const unsigned char*>(mitId.constData()), size_t(mitId.size()));
    if (n < 0) kanalFehler("geraet", fehlerVon(g->handle));
    co_return QVariant();
  }
  const QVariant fristWert = args.value(QStringLiteral("fristMs"));
  // A missing limit becomes 5000 ms, 90000 becomes 60000 and -1 becomes 0. The lower bound
  // matters: hidapi takes -1 as waiting without end.
  const qlonglong frist = std::clamp<qlonglong>(fristWert.isValid() ? fristWert.toLongLong() : 5000, 0, kLaengsteFrist);
  hid_device* handle = g->handle;
  // Shared with the worker, so the buffer stays valid even if the coroutine's frame goes first.
  auto gelesen = std::make_shared<Gelesen>();
  QFuture<void> lesen = QtConcurrent::run([handle, frist, gelesen] {
    gelesen->bericht = QByteArray(kBericht, '\0');
    gelesen->anzahl = hid_read_timeout(handle, reinterpret_cast<unsigned char*>(gelesen->bericht.data()), kBericht,
                                       static_cast<int>(frist));
    // Fetched right after the failed read, before another call on the handle can replace the
    // message.
    if (gelesen->anzahl < 0) gelesen->fehler = fehlerVon(handle);
  });
  g->laufend = lesen;
  co_await lesen;
  if (gelesen->anzahl < 0) kanalFehler("geraet", gelesen->fehler);
  // A time-out is no error: the caller gets an empty value. A shorter report is cut to the bytes
  // read.
  if (gelesen->anzahl == 0) co_return QVariant();
  co_return gelesen->bericht.first(gelesen->anzahl);
}

}  // namespace

void registriereUsbHid(ChannelRegistry& kanaele) {
  hid_init();
  auto geraet = std::make_shared<Geraet>();
  kanaele.setHandler(QString::fromLatin1(kHidKanal), [geraet](QString methode, QVariant argument) {
    return bediene(geraet, std::move(methode), std::move(argument));
  });
}

}  // namespace kelto::host
