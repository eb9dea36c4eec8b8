#pragma once

#include "core/models/app_preferences.h"
#include "core/models/fernloeschung.h"
#include "core/verbindungstest/verbindungstest.h"
#include "core/wire/geraeteliste.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace kelto {

// Why push could not be set up: no distributor (or none chosen), or it refused.
struct PushFehlschlag {
  bool keinVerteiler = true;
};

// What the settings screen, the emergency tools, the recovery parts, the connection test
// and the device pages need of the application state. The application state implements
// it; tests and the screenshot tool hand the screens a fake.
class EinstellungenDienste {
 public:
  virtual ~EinstellungenDienste() = default;

  // Microseconds since the epoch on the state's clock (the wipe banner counts down on it).
  virtual std::int64_t jetztMikros() const = 0;

  // --- preferences (a copy with one field replaced goes back whole) ---
  virtual AppPreferences einstellungen() const = 0;
  virtual QCoro::Task<> setzeEinstellungen(AppPreferences neu) = 0;
  // The lock delay in seconds, -1 for never; changing it wants a fresh proof.
  virtual std::int64_t sperrfrist() const = 0;
  virtual QCoro::Task<> setzeSperrfrist(std::int64_t sekunden) = 0;

  // --- receiving in the background (minutes as the modes carry them) ---
  virtual int empfangsMinuten() const = 0;
  // A push obstacle is answered, every other failure thrown.
  virtual QCoro::Task<std::optional<PushFehlschlag>> setzeEmpfangsMinuten(int minuten) = 0;
  virtual bool empfangMoeglich() const = 0;
  virtual bool empfangEndetMitFrist() const = 0;
  // The operator's push server shown in the push guide; asking the host to open an app.
  virtual QString pushServer() const = 0;
  virtual QCoro::Task<bool> oeffneApp(QString paket) = 0;

  // --- panic ---
  virtual bool hatPanikPasswort() const = 0;
  virtual bool hatSichtbareFaktoren() const = 0;
  virtual QCoro::Task<> setzePanikPasswort(QString text) = 0;
  virtual QCoro::Task<> entfernePanikPasswort() = 0;
  virtual QCoro::Task<> allesLoeschen() = 0;

  // --- remote wipe ---
  virtual Fernloeschung fernloeschung() const = 0;
  // When the state's wipe timer fires (microseconds since the epoch), none without one.
  virtual std::optional<std::int64_t> loeschungUm() const = 0;
  virtual bool hatFernCodewort() const = 0;
  virtual QCoro::Task<> setzeFernloeschung(Fernloeschung neu) = 0;
  virtual QCoro::Task<> brichFernloeschungAb() = 0;
  virtual QCoro::Task<> setzeFernCodewort(std::optional<QString> codewort) = 0;

  // --- contacts ---
  // The addresses of the active contacts in the state's order (the notes chat included).
  virtual QStringList aktiveKontakte() const = 0;
  virtual bool istNotizen(const QString& chatId) const = 0;
  virtual QCoro::Task<> sendeGeheim(QString chatId, QString text) = 0;

  // --- backup ---
  virtual std::optional<QString> fehler() const = 0;
  virtual QCoro::Task<std::optional<QString>> sichere(bool mitDateien) = 0;
  virtual QCoro::Task<std::optional<std::int64_t>> spieleSicherungEin() = 0;

  // --- connection test ---
  virtual std::vector<Schritt> testSchritte() const = 0;
  virtual std::optional<QString> technisch() const = 0;
  // The failure behind `technisch`, for the text of its kind.
  virtual std::exception_ptr technischerFehlschlag() const = 0;

  // --- own devices ---
  virtual std::vector<GeraetAnzeige> eigeneGeraete() const = 0;
  virtual ListenStand geraeteStand() const = 0;
  virtual bool relayVerschweigtListe() const = 0;
  virtual QCoro::Task<QString> starteHinzufuegen() = 0;
  virtual std::optional<QString> beitrittscode() const = 0;
  virtual std::optional<int> zuletztHinzugefuegt() const = 0;
  virtual void beendeHinzufuegen() = 0;
  virtual QCoro::Task<> meldeGeraetAb(int geraet) = 0;
  virtual QCoro::Task<> meldeAlleAnderenAb() = 0;
  virtual QCoro::Task<> meldeDiesesGeraetAb() = 0;
  // False when the text is no well-formed code; other failures are thrown.
  virtual QCoro::Task<bool> trittBei(QString code) = 0;
  virtual void brichBeitrittAb() = 0;
  virtual QCoro::Task<> setzeZurueck() = 0;
};

}  // namespace kelto
