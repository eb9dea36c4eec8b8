/*
 * Carries CTAP messages to a USB security key in 64-byte HID reports. UsbHidGeraet forwards its
 * reads and writes to the native side over a channel; CtapHidTransport cuts a request into
 * numbered reports, writes them in order and joins the reply's reports again. verbinde has to run
 * first: it asks on the broadcast channel for a channel of its own and stores it in _kanal, which
 * sende then uses. Reads take whatever report comes next, so one exchange must end before another
 * begins.
 */
#include "core/fido/ctap_hid.h"

#include "base/secret.h"

#include <QVariantList>
#include <QVariantMap>

namespace kelto {

namespace {

// Limits the wait for a single report, so a silent key fails after 5 seconds. The minute for a
// whole reply is a separate limit, tested only when a report is skipped.
constexpr std::chrono::milliseconds kLeseFrist(5000);
constexpr std::int64_t kAntwortFristMs = 60000;

QString kanalName() { return QString::fromLatin1(UsbHidGeraet::kKanal); }

}  // namespace

// --- the channel device ---

QCoro::Task<std::vector<UsbStick>> UsbHidGeraet::liste(ChannelRegistry& kanaele) {
  const QVariant antwort = co_await kanaele.call(kanalName(), QStringLiteral("liste"));
  std::vector<UsbStick> sticks;
  // A reply that holds no list gives an empty vector, and an entry without "name" gives a stick
  // with an empty name.
  for (const QVariant& eintrag : antwort.toList()) {
    sticks.push_back(UsbStick{eintrag.toMap().value(QStringLiteral("name")).toString()});
  }
  co_return sticks;
}

QCoro::Task<std::unique_ptr<UsbHidGeraet>> UsbHidGeraet::oeffne(QString name, ChannelRegistry& kanaele) {
  QVariantMap argument;
  argument.insert(QStringLiteral("name"), name);
  // A failed call throws here, so an object exists only once the native side has opened the
  // device. The object itself holds no handle, just the registry reference, and the registry must
  // outlive it.
  co_await kanaele.call(kanalName(), QStringLiteral("oeffne"), argument);
  co_return std::make_unique<UsbHidGeraet>(kanaele);
}

QCoro::Task<QByteArray> UsbHidGeraet::lies(std::chrono::milliseconds frist) {
  QVariantMap argument;
  argument.insert(QStringLiteral("fristMs"), qlonglong(frist.count()));
  const QVariant antwort = co_await _kanaele.call(kanalName(), QStringLiteral("lies"), argument);
  // The type is tested because toByteArray would also convert a string, whose bytes would then
  // pass for a report.
  if (antwort.isNull() || antwort.typeId() != QMetaType::QByteArray)
    ctapFormatFehler(QStringLiteral("Keine Antwort vom Stick"));
  co_return antwort.toByteArray();
}

QCoro::Task<> UsbHidGeraet::schreibe(QByteArray daten) {
  QVariantMap argument;
  argument.insert(QStringLiteral("daten"), daten);
  co_await _kanaele.call(kanalName(), QStringLiteral("schreibe"), argument);
}

QCoro::Task<> UsbHidGeraet::schliesse() { co_await _kanaele.call(kanalName(), QStringLiteral("schliesse")); }

// --- CTAPHID ---

std::uint32_t CtapHidTransport::_kanalVon(const QByteArray& b) {
  std::uint32_t k = 0;
  // Big-endian: 00 00 01 02 gives 0x102. Without the unsigned cast a byte such as 0xFF could be
  // sign-extended and overwrite the higher bits. The caller must make sure that four bytes are
  // there.
  for (int i = 0; i < 4; ++i) k = (k << 8) | static_cast<unsigned char>(b[i]);
  return k;
}

QByteArray CtapHidTransport::_bericht(std::uint32_t kanal, std::uint8_t art, QByteArrayView rest) {
  QByteArray b(64, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((kanal >> (8 * (3 - i))) & 0xFF);
  b[4] = static_cast<char>(art);
  // Replaces as many bytes as it inserts, so the report stays 64 bytes long. Anything in `rest`
  // beyond 59 bytes is dropped.
  b.replace(5, std::min<qsizetype>(rest.size(), 59), rest.first(std::min<qsizetype>(rest.size(), 59)));
  return b;
}

CtapHidTransport::CtapHidTransport(std::unique_ptr<HidGeraet> geraet, async::Clock& uhr)
    : _geraet(std::move(geraet)), _uhr(uhr) {}

std::vector<QByteArray> CtapHidTransport::_berichte(std::uint32_t kanal, std::uint8_t kommando,
                                                    const QByteArray& daten) {
  // The limit is 57 + 128 * 59 = 7609 bytes. It keeps the sequence numbers within 0 to 127, so
  // their high bit stays clear and a continuation cannot be taken for a command.
  if (daten.size() > kGroessteNachricht) throw ArgumentError(QStringLiteral("Befehl zu lang fuer CTAPHID"));
  std::vector<QByteArray> berichte;
  QByteArray erster = _bericht(kanal, kommando);
  // The total length goes out big-endian in the first report only; the receiver needs it to tell
  // data from the zero padding at the end.
  erster[5] = static_cast<char>((daten.size() >> 8) & 0xFF);
  erster[6] = static_cast<char>(daten.size() & 0xFF);
  qsizetype p = std::min<qsizetype>(daten.size(), 57);
  erster.replace(7, p, daten.first(p));
  berichte.push_back(erster);
  // A message of 100 bytes puts 57 into the first report and the other 43 into continuation 0. One
  // of 57 bytes or fewer never enters this loop.
  for (int folge = 0; p < daten.size(); ++folge) {
    QByteArray weiter = _bericht(kanal, static_cast<std::uint8_t>(folge));
    const qsizetype n = std::min<qsizetype>(daten.size() - p, 59);
    weiter.replace(5, n, daten.mid(p, n));
    berichte.push_back(weiter);
    p += n;
  }
  return berichte;
}

QCoro::Task<> CtapHidTransport::_schreibeNachricht(std::uint32_t kanal, std::uint8_t kommando, QByteArray daten) {
  // All reports are built before the first is written, so a message that is too long throws before
  // the device has seen any part of it.
  const std::vector<QByteArray> berichte = _berichte(kanal, kommando, daten);
  for (const QByteArray& b : berichte) co_await _geraet->schreibe(b);
}

QCoro::Task<QByteArray> CtapHidTransport::_leseNachricht(std::uint32_t kanal, std::uint8_t kommando) {
  // The key gets a minute in all, however many reports come meanwhile: keep-alives while it
  // waits for the user's touch, and reports of other channels, which could come without end.
  const std::int64_t frist = _uhr.nowMillis() + kAntwortFristMs;
  const auto pruefeFrist = [&] {
    if (_uhr.nowMillis() > frist) ctapFormatFehler(QStringLiteral("Der Stick antwortet nicht"));
  };
  for (;;) {
    const QByteArray b = co_await _geraet->lies(kLeseFrist);
    // Channel (4), command (1) and length (2) make up the seven bytes read below without further
    // checks.
    if (b.size() < 7) ctapFormatFehler(QStringLiteral("Paket zu kurz"));
    // This test comes before those on the command byte; otherwise an error meant for another
    // channel would end this exchange.
    if (_kanalVon(b) != kanal) {
      pruefeFrist();
      continue;
    }
    const auto art = static_cast<std::uint8_t>(b[4]);
    // A keep-alive carries a command byte of its own, so it has to be skipped before the
    // comparison with `kommando`.
    if (art == kKeepalive) {
      pruefeFrist();
      continue;
    }
    if (art == kFehler) {
      // The error code is the first data byte; 0x7F is reported when the report ends before it.
      const int code = b.size() >= 8 ? static_cast<unsigned char>(b[7]) : 0x7F;
      ctapFormatFehler(QStringLiteral("CTAPHID-Fehler 0x%1").arg(code, 2, 16, QLatin1Char('0')));
    }
    if (art != kommando) ctapFormatFehler(QStringLiteral("unerwartete Antwortart 0x%1").arg(art, 0, 16));
    const qsizetype laenge = static_cast<unsigned char>(b[5]) * 256 + static_cast<unsigned char>(b[6]);
    // Cuts off the padding. With length bytes 01 2C the reply has 300 bytes: 57 come from here, 59
    // from each of four continuations and the last 7 from a fifth.
    QByteArray nachricht = b.mid(7, std::min<qsizetype>(laenge, b.size() - 7));
    int folge = 0;
    while (nachricht.size() < laenge) {
      const QByteArray w = co_await _geraet->lies(kLeseFrist);
      if (w.size() < 5) ctapFormatFehler(QStringLiteral("Fortsetzung zu kurz"));
      if (_kanalVon(w) != kanal) {
        pruefeFrist();
        continue;
      }
      const auto nummer = static_cast<unsigned char>(w[4]);
      // A set high bit marks the start of a message. Even a keep-alive on this channel is refused
      // once the reply has begun.
      if (nummer & 0x80) ctapFormatFehler(QStringLiteral("Anfang statt Fortsetzung, Antwort durcheinander"));
      // Numbers must rise by one from 0, so a lost report and a repeated one both fail instead of
      // shifting the data.
      if (nummer != folge) {
        ctapFormatFehler(QStringLiteral("Fortsetzung %1 statt %2, ein Paket fehlt").arg(int(nummer)).arg(folge));
      }
      nachricht += w.mid(5, std::min<qsizetype>(laenge - nachricht.size(), w.size() - 5));
      ++folge;
    }
    co_return nachricht;
  }
}

QCoro::Task<> CtapHidTransport::verbinde() {
  // The broadcast channel is shared, so the key echoes this nonce to show whose request it
  // answers.
  const QByteArray nonce = randomBytes(8);
  co_await _schreibeNachricht(kRundruf, kInit, nonce);
  const QByteArray antwort = co_await _leseNachricht(kRundruf, kInit);
  // The reply holds the nonce (8 bytes), the new channel (4) and 5 more bytes that are not used
  // here.
  if (antwort.size() < 17) ctapFormatFehler(QStringLiteral("INIT-Antwort zu kurz"));
  if (antwort.first(8) != nonce) ctapFormatFehler(QStringLiteral("INIT-Antwort gehoert zu einer fremden Anfrage"));
  // Set only after both checks, so a failed verbinde leaves the previous value in place.
  _kanal = _kanalVon(antwort.mid(8, 4));
}

QCoro::Task<QByteArray> CtapHidTransport::sende(QByteArray anfrage) {
  // The broadcast value doubles as the mark for "no channel yet".
  if (_kanal == kRundruf) throw StateError(QStringLiteral("verbinde() muss zuerst laufen"));
  co_await _schreibeNachricht(_kanal, kCbor, std::move(anfrage));
  co_return co_await _leseNachricht(_kanal, kCbor);
}

QCoro::Task<> CtapHidTransport::trenne() { co_await _geraet->schliesse(); }

}  // namespace kelto
