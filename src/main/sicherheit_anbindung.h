/*
 * Connects the identity and lock screens to the application state: the screens call the
 * SicherheitDienste interface, and this adapter holds no state of its own beyond a reference to
 * AppState. Questions that can be answered at once are const methods; work that may have to wait
 * returns a QCoro::Task. The task methods take their arguments by value, so a caller's strings
 * need not stay alive while a task is suspended.
 */
#pragma once

#include "oberflaeche/sicherheit/sicherheit_dienste.h"

namespace kelto {

// Holding a reference needs no more than this declaration; a source file that calls into AppState
// has to include its header itself.
class AppState;

// The identity and lock screens' services over the application state.
class SicherheitAnbindung final : public SicherheitDienste {
 public:
  explicit SicherheitAnbindung(AppState& app) : _app(app) {}

  bool abgemeldet() const override;
  std::optional<QString> abmelderName() const override;
  std::optional<QStringList> frischePhrase() const override;
  QCoro::Task<bool> kopiereGeheim(QString text, std::chrono::seconds frist) override;
  QCoro::Task<bool> identitaetWiederherstellen(QStringList woerter) override;
  QString eigeneAdresse() const override;
  QString eigeneAdresseFormatiert() const override;
  std::optional<int> geraeteZahl() const override;
  bool hatGeraeteliste() const override;
  int eigeneGeraeteAnzahl() const override;
  QCoro::Task<QStringList> phraseAusEinstellungen() override;
  bool hatFaktor(UnlockFactorKind art) const override;
  bool sperreBietetPasswort() const override;
  QCoro::Task<bool> entsperreMitPasswort(QString text) override;
  QCoro::Task<bool> entsperreMitBiometrie() override;
  QCoro::Task<bool> entsperreMitGeraetePin() override;
  QCoro::Task<bool> entsperreMitStick(std::optional<QString> pin, StickWeg weg) override;
  QStringList faktorKennungen(UnlockFactorKind art) const override;
  bool hatFaecher() const override;
  QCoro::Task<> entferneFaktor(QString id) override;
  QCoro::Task<> fuegePasswortHinzu(QString text) override;
  QCoro::Task<> fuegeStickHinzu(std::optional<QString> pin, StickWeg weg) override;
  bool brauchtFrischeAnmeldung() const override;
  bool kannNachweisen(UnlockFactorKind art) const override;
  QCoro::Task<bool> bestaetigeMitPasswort(QString text) override;
  QCoro::Task<bool> bestaetigeMitBiometrie() override;
  QCoro::Task<bool> bestaetigeMitGeraetePin() override;
  QCoro::Task<bool> bestaetigeMitStick(std::optional<QString> pin, StickWeg weg) override;

 private:
  // Not owned: the AppState must outlive this object.
  AppState& _app;
};

}  // namespace kelto
