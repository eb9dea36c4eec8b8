/*
 * Stands in for the settings services with canned data: the getters hand back public members as
 * they are, apart from a fixed push address and one comparison. The coroutine overrides reach
 * co_return without suspending, so a screen that awaits them goes on without a pause. Setters drop
 * their argument, so a value saved on the screen is not there at the next read; only code that
 * writes the members changes the picture. Nothing keeps the members consistent with each other.
 */
#pragma once

#include "oberflaeche/sicherheit/einstellungen_dienste.h"

namespace kelto {

// Still services of the settings and emergency screens for previews and screenshots: set
// the fields, the screens read them; every action answers at once and changes nothing.
class StandbildEinstellungen : public EinstellungenDienste {
 public:
  // Microseconds, and the clock stands still: times worked out from it come out the same on every
  // run until a caller writes another value. The default equals 1'780'000'000 seconds.
  std::int64_t jetzt = 1'780'000'000'000'000;
  AppPreferences prefs;
  std::int64_t frist = 60;
  int minuten = 15;
  bool moeglich = true;
  bool endetMitFrist = true;
  bool panik = false;
  bool sichtbar = true;
  Fernloeschung fern;
  std::optional<std::int64_t> loeschUm;
  bool codewort = false;
  QStringList kontakte;
  QString notizen;
  std::optional<QString> fehler_;
  std::vector<Schritt> schritte;
  std::optional<QString> technisch_;
  // Null until set. The getter copies the pointer, not the exception, so the same exception object
  // is shared with the caller.
  std::exception_ptr technischerFehlschlag_;
  std::vector<GeraetAnzeige> geraete;
  ListenStand stand = ListenStand::mitglied;
  bool verschweigt = false;
  std::optional<QString> code;
  std::optional<int> hinzugefuegt;

  std::int64_t jetztMikros() const override { return jetzt; }
  AppPreferences einstellungen() const override { return prefs; }
  QCoro::Task<> setzeEinstellungen(AppPreferences) override { co_return; }
  std::int64_t sperrfrist() const override { return frist; }
  QCoro::Task<> setzeSperrfrist(std::int64_t) override { co_return; }
  int empfangsMinuten() const override { return minuten; }
  // The empty optional means no failure is reported, and minuten keeps its old value.
  QCoro::Task<std::optional<PushFehlschlag>> setzeEmpfangsMinuten(int) override { co_return std::nullopt; }
  bool empfangMoeglich() const override { return moeglich; }
  bool empfangEndetMitFrist() const override { return endetMitFrist; }
  QString pushServer() const override { return QStringLiteral("https://push.kelto.app"); }
  QCoro::Task<bool> oeffneApp(QString) override { co_return false; }
  bool hatPanikPasswort() const override { return panik; }
  bool hatSichtbareFaktoren() const override { return sichtbar; }
  QCoro::Task<> setzePanikPasswort(QString) override { co_return; }
  QCoro::Task<> entfernePanikPasswort() override { co_return; }
  QCoro::Task<> allesLoeschen() override { co_return; }
  Fernloeschung fernloeschung() const override { return fern; }
  std::optional<std::int64_t> loeschungUm() const override { return loeschUm; }
  bool hatFernCodewort() const override { return codewort; }
  QCoro::Task<> setzeFernloeschung(Fernloeschung) override { co_return; }
  QCoro::Task<> brichFernloeschungAb() override { co_return; }
  QCoro::Task<> setzeFernCodewort(std::optional<QString>) override { co_return; }
  QStringList aktiveKontakte() const override { return kontakte; }
  // The emptiness check keeps an unset notizen from matching an empty chatId: "" against "" gives
  // false, while "n1" against "n1" gives true.
  bool istNotizen(const QString& chatId) const override { return !notizen.isEmpty() && chatId == notizen; }
  QCoro::Task<> sendeGeheim(QString, QString) override { co_return; }
  std::optional<QString> fehler() const override { return fehler_; }
  QCoro::Task<std::optional<QString>> sichere(bool) override { co_return std::nullopt; }
  QCoro::Task<std::optional<std::int64_t>> spieleSicherungEin() override { co_return std::nullopt; }
  std::vector<Schritt> testSchritte() const override { return schritte; }
  std::optional<QString> technisch() const override { return technisch_; }
  std::exception_ptr technischerFehlschlag() const override { return technischerFehlschlag_; }
  std::vector<GeraetAnzeige> eigeneGeraete() const override { return geraete; }
  ListenStand geraeteStand() const override { return stand; }
  bool relayVerschweigtListe() const override { return verschweigt; }
  // Without a code this returns an empty string while beitrittscode() still returns nullopt; with
  // code set to "AB12" both give "AB12". The call does not fill code itself.
  QCoro::Task<QString> starteHinzufuegen() override { co_return code.value_or(QString()); }
  std::optional<QString> beitrittscode() const override { return code; }
  std::optional<int> zuletztHinzugefuegt() const override { return hinzugefuegt; }
  // code and hinzugefuegt stay set, so the getters report the same values after the end as before
  // it.
  void beendeHinzufuegen() override {}
  QCoro::Task<> meldeGeraetAb(int) override { co_return; }
  QCoro::Task<> meldeAlleAnderenAb() override { co_return; }
  QCoro::Task<> meldeDiesesGeraetAb() override { co_return; }
  QCoro::Task<bool> trittBei(QString) override { co_return false; }
  void brichBeitrittAb() override {}
  QCoro::Task<> setzeZurueck() override { co_return; }
};

}  // namespace kelto
