#pragma once

#include "base/async/clock.h"
#include "base/channels.h"
#include "core/fido/ctap2.h"
#include "core/fido/stick_zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace kelto {
class Home;

// The texts the caller hands the page in the user's language.
struct StickProbeTexte {
  QString titel;
  QString halteText;
  QString keinNfcText;
  QString schliessenText;
  QString kabelText;
};

// The page that asks a security key what it can do (one getInfo, nothing created, no PIN)
// over NFC or a cable and says whether it can carry the app lock. Always dark, whatever
// the theme. The NFC wait starts when the page is made and ends with the first tag or
// when the page goes away.
class StickProbe : public bausteine::GanzeSeite {
  Q_OBJECT
 public:
  StickProbe(const Aussehen& a, StickProbeTexte texte, std::function<void()> schliessen,
             NfcZugang& nfc = plattformNfc(), ChannelRegistry& kanaele = ChannelRegistry::instance(),
             async::Clock& uhr = async::systemClock());
  ~StickProbe() override;

  const std::optional<QString>& fehler() const { return _fehler; }
  const std::optional<CtapInfo>& info() const { return _info; }
  bool laeuft() const { return _laeuft; }

  // Reads the first attached USB key; the device is closed again whatever happens.
  QCoro::Task<> ueberUsb();

 private:
  QCoro::Task<> starteNfc();
  QCoro::Task<> lies(NfcEtikett etikett);
  void zeige();
  void zeigeErgebnis(const CtapInfo& info);

  const Aussehen& _aus;
  StickProbeTexte _texte;
  NfcZugang& _nfc;
  ChannelRegistry& _kanaele;
  async::Clock& _uhr;
  std::optional<QString> _fehler;
  std::optional<CtapInfo> _info;
  bool _laeuft = false;
  bool _etikettGesehen = false;
  bool _nfcWartet = false;
  QVBoxLayout* _inhalt = nullptr;
  QWidget* _kabel = nullptr;
};

// Pushes the page over the home view with the texts of the user's language; completes
// when it is closed.
QCoro::Task<> pruefeStick(Home& h, NfcZugang& nfc = plattformNfc(),
                          ChannelRegistry& kanaele = ChannelRegistry::instance());

}  // namespace kelto
