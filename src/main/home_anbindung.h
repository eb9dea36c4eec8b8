/*
 * Offers the home view its services over an `AppState` that is held by reference and not owned. A
 * view calls `horche` to hear of changes and `hoereAuf` to stop; it installs a metadata question
 * under an owner pointer and withdraws it with the same pointer. The destructor reaches into the
 * state to undo what is still registered, so the state must outlive this object.
 */
#pragma once

#include "oberflaeche/home/home_dienste.h"

#include <QHash>
#include <QMetaObject>

namespace kelto {

class AppState;

// The home view's services over the application state: flags and settings read from its
// fields, calls forwarded, its change signal handed to each listening view.
class HomeAnbindung final : public HomeDienste {
 public:
  explicit HomeAnbindung(AppState& app) : _app(app) {}
  ~HomeAnbindung() override;

  bool bereit() const override;
  bool hatIdentitaet() const override;
  bool gesperrt() const override;
  bool schluesselspeicherFehlt() const override;
  std::optional<OrdnerHinweis> ordnerHinweis() const override;
  bool testLaeuft() const override;
  bool bootLaeuft() const override;
  HomeEinstellungen einstellungen() const override;
  bool hatChats() const override;

  void horche(QObject* empfaenger, std::function<void()> beiAenderung) override;
  void hoereAuf(QObject* empfaenger) override;

  QCoro::Task<> boot() override;
  QCoro::Task<> setzeEinstellungen(HomeEinstellungen neu) override;
  QCoro::Task<> identitaetAnlegen() override;
  QCoro::Task<> beginneNeu(bool loeschen) override;
  void geheimnisSichtbar(bool sichtbar) override;
  void setzeOffenerChat(std::optional<QString> chatId) override;
  void phraseBestaetigt() override;
  void verbindungPruefen() override;
  void pruefeFunk() override;
  void pruefeSprache() override;
  void vordergrund(bool vorn) override;
  void raeumeGeheimeAblage() override;
  void setzeMeldetexte(Meldetexte texte) override;
  void setzeMetadatenFrage(const void* besitzer, std::function<QCoro::Task<bool>(QString grund)> frage) override;
  void loescheMetadatenFrage(const void* besitzer) override;

 private:
  AppState& _app;
  // One entry per receiver, holding the handle needed to disconnect it. The key serves only for
  // lookup, so an entry may outlast its receiver.
  QHash<QObject*, QMetaObject::Connection> _hoerer;
  // Owner of the question now in the state; null until one is installed and again once it is
  // withdrawn. Compared, never dereferenced.
  const void* _frageBesitzer = nullptr;
};

}  // namespace kelto
