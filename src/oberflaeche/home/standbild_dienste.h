/*
 * An in-memory HomeDienste whose answers come from public fields that the owner sets directly. A
 * changed field reaches the view only through melde(), which calls the single listener horche
 * stored. The coroutines await nothing, so each runs through in one go.
 */
#pragma once

#include "oberflaeche/home/home_dienste.h"

namespace kelto {

// A still application state for previews, screenshots and benchmarks: set the flags,
// call melde(), the view reads them. Nothing it is asked to do has an effect.
class StandbildDienste : public HomeDienste {
 public:
  bool bereit_ = true, identitaet = false, gesperrt_ = false, speicherFehlt = false, chats = false;
  HomeEinstellungen e;
  std::function<void()> hoerer;

  bool bereit() const override { return bereit_; }
  bool hatIdentitaet() const override { return identitaet; }
  bool gesperrt() const override { return gesperrt_; }
  bool schluesselspeicherFehlt() const override { return speicherFehlt; }
  std::optional<OrdnerHinweis> ordner;
  std::optional<OrdnerHinweis> ordnerHinweis() const override { return ordner; }
  bool testLaeuft() const override { return false; }
  bool bootLaeuft() const override { return false; }
  HomeEinstellungen einstellungen() const override { return e; }
  bool hatChats() const override { return chats; }
  // There is one slot and the receiver is ignored: a second horche replaces the first listener,
  // and hoereAuf clears it whoever asks.
  void horche(QObject*, std::function<void()> f) override { hoerer = std::move(f); }
  void hoereAuf(QObject*) override { hoerer = nullptr; }
  QCoro::Task<> boot() override { co_return; }
  QCoro::Task<> setzeEinstellungen(HomeEinstellungen neu) override {
    // Stored before the notification, so a listener that reads einstellungen() inside it already
    // gets the new values.
    e = neu;
    melde();
    co_return;
  }
  QCoro::Task<> identitaetAnlegen() override { co_return; }
  QCoro::Task<> beginneNeu(bool) override { co_return; }
  // Screens that show a secret now.
  int geheimnisse = 0;
  // A count and not a flag, so screens may overlap: two shown and one hidden leaves 1. Each true
  // needs its matching false.
  void geheimnisSichtbar(bool an) override { geheimnisse += an ? 1 : -1; }
  void setzeOffenerChat(std::optional<QString>) override {}
  void phraseBestaetigt() override {}
  void verbindungPruefen() override {}
  void pruefeFunk() override {}
  void pruefeSprache() override {}
  void vordergrund(bool) override {}
  void raeumeGeheimeAblage() override {}
  void setzeMeldetexte(Meldetexte) override {}
  void setzeMetadatenFrage(const void*, std::function<QCoro::Task<bool>(QString)>) override {}
  void loescheMetadatenFrage(const void*) override {}
  void melde() {
    // Empty before horche and after hoereAuf; then a notification does nothing.
    if (hoerer) hoerer();
  }
};

}  // namespace kelto
