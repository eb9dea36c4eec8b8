/*
 * Answers the chat list's queries straight from public fields and turns each operation into a line
 * of text in aufrufe. A caller fills the fields, hands the object over as ChatlisteDienste, and
 * afterwards reads aufrufe to see what was asked for and in which order. The coroutines await
 * nothing, so they have finished by the time the call returns. No operation touches the state
 * fields, so a result that a real operation would bring about has to be set by hand.
 */
#pragma once

#include "oberflaeche/chatliste/chatliste_dienste.h"

#include <map>

namespace kelto {

// A still chat-list state for previews, screenshots and tests: set the fields, the
// screens read them. The operations record their call and change nothing; tests override
// what they need to answer.
class StandbildChatliste : public ChatlisteDienste {
 public:
  std::vector<ListenKontakt> kontakte_;
  std::vector<ListenGruppe> gruppen_;
  std::vector<ListenVerteiler> verteiler_;
  QString eigeneAdresse_;
  // An id without an entry counts as 0 unread, so a test lists only the chats that have unread
  // messages.
  std::map<QString, int> ungelesen_;
  std::map<QString, ListenNachricht> letzte_;
  QString suchText_;
  std::vector<ListenNachricht> suchTreffer_;
  std::vector<ListenNachricht> sterne_;
  ListenVerbindung verbindung_ = ListenVerbindung::online;
  bool beitrittOffen_ = false;
  bool abgewiesen_ = false;
  bool fernloeschungFaellig_ = false;
  std::optional<QString> updateHinweis_;
  bool wiederhergestelltUnbekannt_ = false;
  std::optional<QString> fehler_;
  // Holds one entry per operation call, oldest first: the bare operation name, or the name, a
  // colon and the arguments. The getters leave no entry.
  QStringList aufrufe;

  std::vector<ListenKontakt> kontakte() const override { return kontakte_; }
  std::vector<ListenGruppe> gruppen() const override { return gruppen_; }
  std::vector<ListenVerteiler> verteiler() const override { return verteiler_; }
  QString eigeneAdresse() const override { return eigeneAdresse_; }
  int ungelesenIn(const QString& id) const override {
    const auto it = ungelesen_.find(id);
    return it == ungelesen_.end() ? 0 : it->second;
  }
  std::optional<ListenNachricht> letzteNachricht(const QString& id) const override {
    const auto it = letzte_.find(id);
    if (it == letzte_.end()) return std::nullopt;
    return it->second;
  }
  QString suchText() const override { return suchText_; }
  std::vector<ListenNachricht> suchTreffer() const override { return suchTreffer_; }
  std::vector<ListenNachricht> sterne() const override { return sterne_; }
  ListenVerbindung verbindung() const override { return verbindung_; }
  bool beitrittOffen() const override { return beitrittOffen_; }
  bool abgewiesen() const override { return abgewiesen_; }
  bool fernloeschungFaellig() const override { return fernloeschungFaellig_; }
  std::optional<QString> updateHinweis() const override { return updateHinweis_; }
  bool wiederhergestelltUnbekannt() const override { return wiederhergestelltUnbekannt_; }
  std::optional<QString> fehler() const override { return fehler_; }
  QString beispielAdresse() const override {
    return QStringLiteral("B3XK-7QMD-2FTV-9SLN-4HRW-6JYC-8PZB-5NKQ-7WDM-3XRV…");
  }

  // Leaves suchText_ and suchTreffer_ as they are; a test that wants hits sets both itself.
  QCoro::Task<> suche(QString text) override {
    aufrufe.append(QStringLiteral("suche:") + text);
    co_return;
  }
  QCoro::Task<> ladeSterne() override {
    aufrufe.append(QStringLiteral("ladeSterne"));
    co_return;
  }
  // The answer is the same value that eigeneAdresse() gives.
  QCoro::Task<QString> notizenOeffnen() override {
    aufrufe.append(QStringLiteral("notizenOeffnen"));
    co_return eigeneAdresse_;
  }
  QCoro::Task<> unterhaltungOeffnen(QString id) override {
    aufrufe.append(QStringLiteral("unterhaltungOeffnen:") + id);
    co_return;
  }
  QCoro::Task<bool> unterhaltungOeffnenBei(QString id, QString nachricht) override {
    aufrufe.append(QStringLiteral("unterhaltungOeffnenBei:") + id + u':' + nachricht);
    co_return true;
  }
  QCoro::Task<> setzeOrdnung(QString id, std::optional<bool> a, std::optional<bool> b, std::optional<bool> c) override {
    // Unset becomes a dash, true 1 and false 0, so an unset value stays distinct from false: id k
    // with true, unset and false is logged as setzeOrdnung:k:1-0.
    const auto w = [](std::optional<bool> x) { return x ? QString::number(*x) : QStringLiteral("-"); };
    aufrufe.append(QStringLiteral("setzeOrdnung:%1:%2%3%4").arg(id, w(a), w(b), w(c)));
    co_return;
  }
  QCoro::Task<> anfrageAnnehmen(QString a) override {
    aufrufe.append(QStringLiteral("anfrageAnnehmen:") + a);
    co_return;
  }
  QCoro::Task<> anfrageAblehnen(QString a) override {
    aufrufe.append(QStringLiteral("anfrageAblehnen:") + a);
    co_return;
  }
  // The log keeps the text as given while the result carries it in lower case: AbC is logged as
  // AbC and comes back as abc, with angefragt as the outcome for every input.
  QCoro::Task<HinzufuegenErgebnis> kontaktHinzufuegen(QString text) override {
    aufrufe.append(QStringLiteral("kontaktHinzufuegen:") + text);
    co_return HinzufuegenErgebnis{ListenHinzugefuegt::angefragt, text.toLower()};
  }
  QCoro::Task<bool> frageErlaubnis() override {
    aufrufe.append(QStringLiteral("frageErlaubnis"));
    co_return false;
  }
  QCoro::Task<> updateSpaeter() override {
    aufrufe.append(QStringLiteral("updateSpaeter"));
    co_return;
  }
  QCoro::Task<> allesLoeschen() override {
    aufrufe.append(QStringLiteral("allesLoeschen"));
    co_return;
  }
  QCoro::Task<> wiederhergestelltStimmt() override {
    aufrufe.append(QStringLiteral("wiederhergestelltStimmt"));
    co_return;
  }
};

}  // namespace kelto
