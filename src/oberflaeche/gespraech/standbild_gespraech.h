#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <map>

namespace kelto {

// A conversation state held in plain fields, for previews, screenshots and tests: set the
// fields and call melde(). Operations are recorded in `aufrufe`; a hook may answer them
// (change fields, wait, fail), otherwise they change nothing.
class StandbildGespraech : public GespraechDienste {
 public:
  QHash<QString, QList<GNachricht>> verlauf;
  QList<GGruppe> gruppen;
  QString eigene = QStringLiteral("EIGENE");
  QSet<QString> tippen;
  QHash<QString, std::int64_t> frist;
  QSet<QString> neuereApp;
  QSet<QString> widerspruch;
  bool sperre = false;
  GEinstellungen e;
  std::optional<QString> fehler_;
  std::optional<QString> anhangChat_;
  std::optional<QString> anhangLaeuft_;
  bool sprache = false;
  // message id → (reactor, reaction), in order
  QHash<QString, QList<std::pair<QString, QString>>> reaktionen;
  QList<GKontakt> kontakte_;
  QSet<QString> neu;
  QHash<QString, QString> umfragen;  // body → question
  std::function<void()> melde = [] {};

  QStringList aufrufe;
  std::function<QCoro::Task<>(QString op)> beiOperation;
  std::function<QCoro::Task<std::optional<QString>>(QString chatId)> beiPruefnummer;

  QList<GNachricht> verlaufVon(const QString& c) const override { return verlauf.value(c); }
  QList<GNachricht> angeheftete(const QString& c) const override {
    QList<GNachricht> pins;
    for (const GNachricht& n : verlauf.value(c)) {
      if (n.angeheftetMs) pins << n;
    }
    std::stable_sort(pins.begin(), pins.end(),
                     [](const GNachricht& a, const GNachricht& b) { return *a.angeheftetMs > *b.angeheftetMs; });
    return pins;
  }
  std::optional<GGruppe> gruppeZu(const QString& c) const override {
    for (const GGruppe& g : gruppen) {
      if (g.id == c) return g;
    }
    return std::nullopt;
  }
  bool istGruppenId(const QString& c) const override { return c.startsWith(QStringLiteral("g:")); }
  bool istNotizen(const QString& c) const override { return c == eigene; }
  bool tipptGerade(const QString& c) const override { return tippen.contains(c); }
  std::optional<std::int64_t> fristFuer(const QString& c) const override {
    return frist.contains(c) ? std::optional<std::int64_t>(frist.value(c)) : std::nullopt;
  }
  bool brauchtNeuereApp(const QString& c) const override { return neuereApp.contains(c); }
  bool geraetelisteWiderspruch(const QString& c) const override { return widerspruch.contains(c); }
  bool screenshotSperre() const override { return sperre; }
  GEinstellungen einstellungen() const override { return e; }
  std::optional<QString> fehler() const override { return fehler_; }
  std::optional<QString> anhangChat() const override { return anhangChat_; }
  std::optional<QString> anhangLaeuft() const override { return anhangLaeuft_; }
  bool spracheVerfuegbar() const override { return sprache; }
  QList<std::pair<QString, QString>> reaktionenZu(const QString&, const QString& id) const override {
    return reaktionen.value(id);
  }
  std::optional<GNachricht> bezugVon(const QString& c, const GNachricht& n) const override {
    for (const GNachricht& m : verlauf.value(c)) {
      if (n.antwortAuf == m.id) return m;
    }
    return std::nullopt;
  }
  QString eigeneAdresse() const override { return eigene; }
  QList<GKontakt> kontakte() const override { return kontakte_; }
  QString adresseFormatiert(const QString& a) const override { return a; }
  std::optional<QString> umfrageFrage(const QString& body) const override {
    return umfragen.contains(body) ? std::optional<QString>(umfragen.value(body)) : std::nullopt;
  }
  QStringList zahlungsTeile(const QString&, bool) const override { return {}; }
  bool nimmNeu(const QString& id) override { return neu.remove(id); }

  QCoro::Task<> senden(QString c, QString text, std::optional<QString> antwortAuf,
                       std::optional<QDateTime> um) override {
    return op(QStringLiteral("senden|%1|%2|%3|%4")
                  .arg(c, text, antwortAuf.value_or(QStringLiteral("-")),
                       um ? um->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-")));
  }
  QCoro::Task<> bearbeite(QString c, QString id, QString text) override {
    return op(QStringLiteral("bearbeite|%1|%2|%3").arg(c, id, text));
  }
  void eingabeGeaendert(const QString& c, const QString& text) override {
    aufrufe << QStringLiteral("eingabe|%1|%2").arg(c, text);
  }
  void setzeFehler(const QString& key) override {
    fehler_ = key;
    melde();
  }
  void vergissFehler() override {
    fehler_.reset();
    melde();
  }
  QCoro::Task<> reagiere(QString c, QString id, std::optional<QString> r) override {
    return op(QStringLiteral("reagiere|%1|%2|%3").arg(c, id, r.value_or(QStringLiteral("-"))));
  }
  QCoro::Task<> hefteAn(QString c, QString id, bool an) override {
    return op(QStringLiteral("hefteAn|%1|%2|%3").arg(c, id).arg(an));
  }
  QCoro::Task<> setzeStern(QString c, QString id, bool an) override {
    return op(QStringLiteral("setzeStern|%1|%2|%3").arg(c, id).arg(an));
  }
  QCoro::Task<> widerrufe(QString c, QString id) override { return op(QStringLiteral("widerrufe|%1|%2").arg(c, id)); }
  QCoro::Task<> loescheFuerMich(QString c, QString id) override {
    return op(QStringLiteral("loescheFuerMich|%1|%2").arg(c, id));
  }
  QCoro::Task<std::optional<QString>> pruefnummer(QString c) override {
    aufrufe << QStringLiteral("pruefnummer|") + c;
    if (beiPruefnummer) co_return co_await beiPruefnummer(c);
    co_return std::nullopt;
  }
  QCoro::Task<> setzeChatFrist(QString c, std::optional<std::int64_t> s) override {
    return op(QStringLiteral("setzeChatFrist|%1|%2").arg(c, s ? QString::number(*s) : QStringLiteral("-")));
  }
  QCoro::Task<> setzeAnwesenheit(QString c, bool an) override {
    return op(QStringLiteral("setzeAnwesenheit|%1|%2").arg(c).arg(an));
  }
  QCoro::Task<> entferneKontakt(QString a) override { return op(QStringLiteral("entferneKontakt|") + a); }

 private:
  QCoro::Task<> op(QString was) {
    aufrufe << was;
    if (beiOperation) co_await beiOperation(was);
  }
};

}  // namespace kelto
