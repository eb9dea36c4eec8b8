/*
 * Declares what the settings, emergency and device screens may ask of the application, so they can
 * be built without seeing AppState. Queries are const and answer by value; work that may wait is
 * returned as a QCoro task. A few calls, such as ending the adding of a device or breaking off a
 * join, are plain functions that are done when they return. The object itself stores one reference
 * and nothing else.
 */
#pragma once

#include "oberflaeche/sicherheit/einstellungen_dienste.h"

namespace kelto {

// The forward declaration is enough because the class stores only a reference; the implementation
// includes the full type.
class AppState;

// The settings, emergency and device screens' services over the application state.
class EinstellungenAnbindung final : public EinstellungenDienste {
 public:
  // The state is borrowed and must outlive this object. Being explicit, the constructor does not
  // turn an AppState into an adapter unnoticed.
  explicit EinstellungenAnbindung(AppState& app) : _app(app) {}

  std::int64_t jetztMikros() const override;
  AppPreferences einstellungen() const override;
  QCoro::Task<> setzeEinstellungen(AppPreferences neu) override;
  std::int64_t sperrfrist() const override;
  QCoro::Task<> setzeSperrfrist(std::int64_t sekunden) override;
  int empfangsMinuten() const override;
  // An empty optional is the success case here, so a caller that tests the result for true is
  // testing for failure.
  QCoro::Task<std::optional<PushFehlschlag>> setzeEmpfangsMinuten(int minuten) override;
  bool empfangMoeglich() const override;
  bool empfangEndetMitFrist() const override;
  QString pushServer() const override;
  QCoro::Task<bool> oeffneApp(QString paket) override;
  bool hatPanikPasswort() const override;
  bool hatSichtbareFaktoren() const override;
  QCoro::Task<> setzePanikPasswort(QString text) override;
  QCoro::Task<> entfernePanikPasswort() override;
  QCoro::Task<> allesLoeschen() override;
  Fernloeschung fernloeschung() const override;
  std::optional<std::int64_t> loeschungUm() const override;
  bool hatFernCodewort() const override;
  QCoro::Task<> setzeFernloeschung(Fernloeschung neu) override;
  QCoro::Task<> brichFernloeschungAb() override;
  QCoro::Task<> setzeFernCodewort(std::optional<QString> codewort) override;
  QStringList aktiveKontakte() const override;
  bool istNotizen(const QString& chatId) const override;
  QCoro::Task<> sendeGeheim(QString chatId, QString text) override;
  std::optional<QString> fehler() const override;
  QCoro::Task<std::optional<QString>> sichere(bool mitDateien) override;
  QCoro::Task<std::optional<std::int64_t>> spieleSicherungEin() override;
  std::vector<Schritt> testSchritte() const override;
  std::optional<QString> technisch() const override;
  std::exception_ptr technischerFehlschlag() const override;
  std::vector<GeraetAnzeige> eigeneGeraete() const override;
  ListenStand geraeteStand() const override;
  bool relayVerschweigtListe() const override;
  QCoro::Task<QString> starteHinzufuegen() override;
  std::optional<QString> beitrittscode() const override;
  std::optional<int> zuletztHinzugefuegt() const override;
  void beendeHinzufuegen() override;
  QCoro::Task<> meldeGeraetAb(int geraet) override;
  QCoro::Task<> meldeAlleAnderenAb() override;
  QCoro::Task<> meldeDiesesGeraetAb() override;
  QCoro::Task<bool> trittBei(QString code) override;
  void brichBeitrittAb() override;
  QCoro::Task<> setzeZurueck() override;

 private:
  // A const method can still change the state through this reference, because const covers the
  // reference and not the object behind it.
  AppState& _app;
};

}  // namespace kelto
