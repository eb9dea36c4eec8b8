/*
 * Answers the group interface from public fields. Lookups read the fields directly, while every
 * coroutine operation goes through op(), which logs one line and then awaits the hook if one is
 * set. Operations that return a value read its field only after that wait, so a hook can still set
 * the answer. An effect on the groups or lists appears only if the hook itself changes the fields.
 */
#pragma once

#include "oberflaeche/gruppen/gruppen_dienste.h"

#include <QHash>

#include <functional>

namespace kelto {

// Groups and lists held in plain fields, for screenshots and tests. Operations are
// recorded in `aufrufe`; a hook may answer them, otherwise they change nothing.
class StandbildGruppen : public GruppenDienste {
 public:
  QList<GGruppe> gruppen;
  QList<GVerteiler> verteiler;
  QStringList kontakte;
  QString eigene = QStringLiteral("EIGENE");
  QString neueGruppe = QStringLiteral("g:neu");
  GVerteilerErgebnis ergebnis;
  QHash<QString, QSet<QString>> zugestellt;  // message id → addresses
  QStringList aufrufe;
  std::function<QCoro::Task<>(QString op)> beiOperation;

  std::optional<GGruppe> gruppeZu(const QString& id) const override {
    for (const GGruppe& g : gruppen) {
      // The first match wins if ids repeat, and the caller gets a copy.
      if (g.id == id) return g;
    }
    return std::nullopt;
  }
  std::optional<GVerteiler> verteilerZu(const QString& id) const override {
    for (const GVerteiler& v : verteiler) {
      if (v.id == id) return v;
    }
    return std::nullopt;
  }
  QStringList aktiveKontakte() const override { return kontakte; }
  bool istNotizen(const QString& a) const override { return a == eigene; }
  QString eigeneAdresse() const override { return eigene; }
  QString adresseFormatiert(const QString& a) const override { return a; }

  QCoro::Task<QString> legeGruppeAn(QString name, QStringList a) override {
    // Name "Team" with addresses A and B is logged as "legeGruppeAn|Team|A,B". Both values go in
    // with one arg() call, so a "%2" inside the name is not replaced again.
    co_await op(QStringLiteral("legeGruppeAn|%1|%2").arg(name, a.join(u',')));
    co_return QString(neueGruppe);  // a copy: the field stays for the next call
  }
  QCoro::Task<> legeVerteilerAn(QString name, QStringList a) override {
    return op(QStringLiteral("legeVerteilerAn|%1|%2").arg(name, a.join(u',')));
  }
  QCoro::Task<> loescheVerteiler(QString id) override { return op(QStringLiteral("loescheVerteiler|") + id); }
  QCoro::Task<GVerteilerErgebnis> sendeAnVerteiler(QString id, QString text) override {
    co_await op(QStringLiteral("sendeAnVerteiler|%1|%2").arg(id, text));
    co_return ergebnis;
  }
  QCoro::Task<> fuegeZuGruppeHinzu(QString id, QStringList a) override {
    return op(QStringLiteral("fuegeZuGruppeHinzu|%1|%2").arg(id, a.join(u',')));
  }
  QCoro::Task<> benenneGruppe(QString id, QString name) override {
    return op(QStringLiteral("benenneGruppe|%1|%2").arg(id, name));
  }
  QCoro::Task<> entferneAusGruppe(QString id, QString a) override {
    return op(QStringLiteral("entferneAusGruppe|%1|%2").arg(id, a));
  }
  QCoro::Task<> verlasseGruppe(QString id) override { return op(QStringLiteral("verlasseGruppe|") + id); }
  QCoro::Task<QSet<QString>> zugestelltAn(QString g, QString n) override {
    co_await op(QStringLiteral("zugestelltAn|%1|%2").arg(g, n));
    // A message id without an entry gives an empty set.
    co_return zugestellt.value(n);
  }

 private:
  QCoro::Task<> op(QString was) {
    // Logged before the hook runs, so the hook finds its own call as the last entry.
    aufrufe << was;
    if (beiOperation) co_await beiOperation(was);
  }
};

}  // namespace kelto
