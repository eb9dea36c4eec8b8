/*
 * Lets the chat list work against an abstract interface, so its code needs neither AppState nor
 * the notifications type. The const queries answer by value, so a caller holds copies rather than
 * references into the state. The operations are QCoro tasks and finish later. The object holds no
 * data of its own beyond one reference and one pointer.
 */
#pragma once

#include "oberflaeche/chatliste/chatliste_dienste.h"

namespace kelto {

class AppState;
class Benachrichtigungen;

// The chat list's services over the application state: its fields as plain records, its
// operations forwarded.
class ChatlisteAnbindung final : public ChatlisteDienste {
 public:
  // Neither argument is owned, so both must outlive this object. Hauptfenster passes only the
  // state, which leaves the pointer null.
  ChatlisteAnbindung(AppState& app, Benachrichtigungen* meldungen = nullptr) : _app(app), _meldungen(meldungen) {}

  std::vector<ListenKontakt> kontakte() const override;
  std::vector<ListenGruppe> gruppen() const override;
  std::vector<ListenVerteiler> verteiler() const override;
  QString eigeneAdresse() const override;
  int ungelesenIn(const QString& chatId) const override;
  std::optional<ListenNachricht> letzteNachricht(const QString& chatId) const override;
  QString suchText() const override;
  std::vector<ListenNachricht> suchTreffer() const override;
  std::vector<ListenNachricht> sterne() const override;
  ListenVerbindung verbindung() const override;
  bool beitrittOffen() const override;
  bool abgewiesen() const override;
  bool fernloeschungFaellig() const override;
  std::optional<QString> updateHinweis() const override;
  bool wiederhergestelltUnbekannt() const override;
  std::optional<QString> fehler() const override;
  QString beispielAdresse() const override;

  // The tasks take their strings by value while the queries take references: a task can outlive
  // the caller's variable, and a reference would then dangle after the first suspension.
  QCoro::Task<> suche(QString text) override;
  QCoro::Task<> ladeSterne() override;
  QCoro::Task<QString> notizenOeffnen() override;
  QCoro::Task<> unterhaltungOeffnen(QString chatId) override;
  QCoro::Task<bool> unterhaltungOeffnenBei(QString chatId, QString messageId) override;
  QCoro::Task<> setzeOrdnung(QString chatId, std::optional<bool> angeheftet, std::optional<bool> archiviert,
                             std::optional<bool> stumm) override;
  QCoro::Task<> anfrageAnnehmen(QString adresse) override;
  QCoro::Task<> anfrageAblehnen(QString adresse) override;
  QCoro::Task<HinzufuegenErgebnis> kontaktHinzufuegen(QString text) override;
  QCoro::Task<bool> frageErlaubnis() override;
  QCoro::Task<> updateSpaeter() override;
  QCoro::Task<> allesLoeschen() override;
  QCoro::Task<> wiederhergestelltStimmt() override;

 private:
  AppState& _app;
  // May be null, the constructor's default, so test it before use.
  Benachrichtigungen* _meldungen;
};

}  // namespace kelto
