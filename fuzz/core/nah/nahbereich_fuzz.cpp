// Frames and sightings from any device in range: the nearby component attributes a frame
// to at most one contact of its list, never to anyone else, and never fails.
#include "base/async/clock.h"
#include "base/crypto.h"
#include "core/nah/nahbereich.h"
#include "support/funk_simulator.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kelto;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Aufbau {
  async::ManualClock uhr{1'765'720'000'000'000};
  test::Funkraum raum;
  test::FunkGeraet& geraet = raum.neu(QStringLiteral("ich"));
  Nahbereich nah{std::make_unique<Nahfunk>(uhr, geraet.kanaele()), uhr};
  QList<NahKontakt> kontakte;
  QStringList adressen;

  Aufbau() {
    // Fixed secrets, so seeds can carry beacons of these contacts.
    for (int i = 0; i < 3; ++i) {
      const QString adresse = QString(56, QLatin1Char(static_cast<char>('a' + i)));
      kontakte.append(
          {adresse, QByteArray(32, static_cast<char>(0x10 + i)),
           std::make_shared<const SecretBytes>(SecretBytes::copyOf(QByteArray(32, static_cast<char>(i + 1))))});
      adressen.append(adresse);
    }
    QCoro::Task<> start = nah.starte(QByteArray(32, '\x55'), kontakte);
    check(nah.laeuft());
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  return 0;
}

// Input: records of [what][device][length][bytes]: what 0 is a sighting whose bytes are
// beacons, what 1 a frame, what 2 moves the clock by the length in seconds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Aufbau a;
  QStringList zugeordnet;
  QList<int> arten;
  const async::Subscription umschlaege =
      a.nah.eingang().listen([&](const NahUmschlag& u) { zugeordnet.append(u.von); });
  const async::Subscription post = a.nah.sonderpost().listen([&](const NahSonderpost& s) {
    zugeordnet.append(s.von);
    arten.append(s.art);
  });
  std::size_t p = 0;
  int frames = 0;
  while (p + 3 <= size) {
    const int was = data[p] % 3;
    const QString geraet = QStringLiteral("g%1").arg(data[p + 1] % 4);
    const std::size_t laenge = data[p + 2];
    p += 3;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + p, static_cast<qsizetype>(std::min(laenge, size - p)));
    p += static_cast<std::size_t>(bytes.size());
    if (was == 0) {
      Gesehen g{geraet, -50, {}};
      for (qsizetype i = 0; i + 6 <= bytes.size(); i += 6) g.leuchtfeuer.append(bytes.mid(i, 6));
      a.nah._sah(g);
    } else if (was == 1) {
      a.nah._kamAn(Eingegangen{geraet, bytes});
      ++frames;
    } else {
      a.uhr.advance(std::chrono::seconds(laenge));
    }
  }
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  check(zugeordnet.size() <= frames);
  for (const QString& von : zugeordnet) check(a.adressen.contains(von));
  for (int art : arten) check(art >= 1 && art <= 255);
  for (const QString& da : a.nah.inReichweite()) check(a.adressen.contains(da));
  return 0;
}
