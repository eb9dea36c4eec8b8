#pragma once

#include "base/async/clock.h"
#include "base/async/stream.h"
#include "base/channels.h"
#include "core/nah/funk_fehler.h"
#include "core/nah/stueckelung.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace kelto {

inline constexpr char kNahfunkKanal[] = "kelto/nahfunk";
inline constexpr char kNahfunkEreignisse[] = "kelto/nahfunk_ereignisse";

// A sighting: a radio device in range and the beacons it advertises (6 bytes each).
struct Gesehen {
  QString geraet;
  int rssi = 0;
  QList<QByteArray> leuchtfeuer;
};

// A whole frame from a radio device.
struct Eingegangen {
  QString geraet;
  QByteArray daten;
};

// What the radio of this device offers.
struct Funkzustand {
  bool zuAlt = false;
  bool vorhanden = false;
  bool an = false;
  bool rechte = false;
  int jeWerbung = 40;
  bool werber = true;
  bool erweitert = true;

  static Funkzustand aus(const QVariant& antwort);
  bool operator==(const Funkzustand&) const = default;
};
QString toString(const Funkzustand& z);

// The Bluetooth LE radio behind the channels "kelto/nahfunk" and "kelto/nahfunk_ereignisse".
// Cuts outgoing frames into chunks with the MTU it learns per device, reassembles incoming
// chunks per device with bounded memory (per device, and for all devices together: any number
// of radio device ids may send), and turns channel errors into FunkFehler.
class Nahfunk {
 public:
  static constexpr int kStandardMtu = 500;
  // Open payload bytes of all radio devices together: four devices' full share.
  static constexpr std::int64_t kHoechstBytesOffen = 4 * 3 * funk::stueckelung::kHoechstBytes;
  // A reassembler that heard nothing for this long goes.
  static constexpr std::chrono::milliseconds kSammlerRuhe{30000};

  explicit Nahfunk(async::Clock& uhr = async::systemClock(), ChannelRegistry& kanaele = ChannelRegistry::instance());
  Nahfunk(const Nahfunk&) = delete;
  Nahfunk& operator=(const Nahfunk&) = delete;

  QCoro::Task<> allesAus();
  QCoro::Task<> sucheAn();
  QCoro::Task<> postfachAuf();
  QCoro::Task<> werbeAn(QList<QByteArray> leuchtfeuer);
  // Hands every chunk of the frame to the device; a "ZU_GROSS:n" refusal is retried once
  // with the smaller MTU.
  QCoro::Task<> sende(QString geraet, QByteArray frame);
  // Channel errors pass through unchanged here.
  QCoro::Task<Funkzustand> zustand();
  // Subscribes to the radio's events once; later calls do nothing.
  void horcheAuf();

  async::Stream<Gesehen>& gesehen() { return _gesehen; }
  async::Stream<Eingegangen>& eingang() { return _eingang; }
  int mtuFuer(const QString& geraet) const { return _mtuJeGeraet.value(geraet, kStandardMtu); }
  int sammlerZahl() const { return static_cast<int>(_sammlerJeGeraet.size()); }
  std::int64_t offeneBytes() const;

 private:
  QCoro::Task<QVariant> _rufe(QString methode, QVariant argument = {});
  void _ereignis(const QVariant& ereignis);
  void _nimmStueck(const QString& geraet, const QByteArray& daten);
  // Drops reassemblers beyond the cap of open bytes, the least recently heard from first,
  // sparing `geraet`, the device just heard from.
  void _haltSammlerKlein(const QString& geraet);
  // Drops the reassemblers idle for kSammlerRuhe and arms the timer for the next one.
  void _raeumeSammlerAuf();

  // The reassembler of one radio device and when it last took a chunk.
  struct Sammelstelle {
    std::shared_ptr<funk::Sammler> sammler;
    std::int64_t zuletzt = 0;  // milliseconds
  };

  async::Clock& _uhr;
  ChannelRegistry& _kanaele;
  QHash<QString, int> _mtuJeGeraet;
  std::uint16_t _zaehler = 0;
  QHash<QString, Sammelstelle> _sammlerJeGeraet;
  async::TimerHandle _aufraeumen;
  async::Subscription _abo;
  bool _horcht = false;
  async::Stream<Gesehen> _gesehen;
  async::Stream<Eingegangen> _eingang;
};

}  // namespace kelto
