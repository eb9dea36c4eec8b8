/*
 * Answers the wallet interface from plain fields, without a network or a real wallet. The plain
 * queries read the fields, while operations first append a line to aufrufe, the name and its
 * arguments joined by "|", and then ask their hook if one is set. No operation writes to the state
 * fields, so a hook or the test must change them and then call melde, which nothing here calls by
 * itself. An exception from a hook reaches the caller of the operation.
 */
#pragma once

#include "oberflaeche/wallet/wallet_dienste.h"

#include <QHash>
#include <QSet>

#include <functional>

namespace kelto {

// A wallet state held in plain fields, for previews, screenshots and tests: set the fields
// and call melde(). Operations are recorded in `aufrufe`; a hook may answer them, otherwise
// they change nothing (fee levels 1/2/5, a build fails with "erst aktualisieren").
class StandbildWallet : public WalletDienste {
 public:
  // Also decides walletTestnetz and walletKannZahlen. It is independent of stand, so a preview of
  // an open wallet has to set both.
  std::optional<wallet::BitcoinNetz> netz;
  std::optional<wallet::WalletStand> stand;
  std::exception_ptr fehler;
  bool laedt = false;
  std::optional<QString> unklar;
  QStringList woerter;
  QHash<QString, QList<GNachricht>> verlauf;
  QSet<QString> zahlbar;  // ids of requests that zahlungMoeglich answers true for
  QString eigene = QStringLiteral("EIGENE");
  bool zustaendig = true;
  bool oeffnetLink = true;
  // Starts as an empty function rather than an unset one, so it can be called before anyone has
  // put a listener in.
  std::function<void()> melde = [] {};

  QStringList aufrufe;
  // Gets the whole recorded line, not just the name: for legeWalletAn that includes the network
  // code and the server, so a hook that compares for equality must include them.
  std::function<QCoro::Task<>(QString op)> beiOperation;
  std::function<QCoro::Task<wallet::Gebuehren>()> beiGebuehren;
  // The one operation hook that returns a plain value instead of a task, because baue itself is
  // synchronous.
  std::function<wallet::GebauteZahlung(std::optional<std::int64_t>, const QString&, double)> beiBaue;
  std::function<QCoro::Task<QString>(wallet::GebauteZahlung)> beiSenden;
  std::function<QCoro::Task<wallet::Zahlungspruefung>(QString, QString)> beiPruefe;
  std::function<QCoro::Task<std::optional<QString>>(QString)> beiEinspielen;

  std::optional<wallet::BitcoinNetz> walletNetz() const override { return netz; }
  // None stands both for no wallet and for mainnet; a caller that must tell them apart has to look
  // at walletNetz.
  std::optional<QString> walletTestnetz() const override {
    if (!netz || *netz == wallet::BitcoinNetz::mainnet) return std::nullopt;
    return wallet::netz::code(*netz);
  }
  std::optional<wallet::WalletStand> walletStand() const override { return stand; }
  std::exception_ptr walletFehler() const override { return fehler; }
  bool walletLaedt() const override { return laedt; }
  std::optional<QString> walletUnklar() const override { return unklar; }
  QStringList walletWoerter() const override { return woerter; }

  QCoro::Task<> ladeWallet() override { return op(QStringLiteral("ladeWallet")); }
  QCoro::Task<> aktualisiereWallet() override { return op(QStringLiteral("aktualisiereWallet")); }
  QCoro::Task<QStringList> legeWalletAn(wallet::BitcoinNetz n, QString esplora) override {
    co_await op(QStringLiteral("legeWalletAn|%1|%2").arg(wallet::netz::code(n), esplora));
    co_return QStringList(woerter);  // a copy: the field stays for the next call
  }
  QCoro::Task<std::optional<QString>> spieleWalletEin(QString text, wallet::BitcoinNetz n, QString esplora) override {
    // The three values go in with a single arg call, so a "%1" inside the typed text is not taken
    // for a placeholder.
    aufrufe << QStringLiteral("spieleWalletEin|%1|%2|%3").arg(text, wallet::netz::code(n), esplora);
    if (beiEinspielen) co_return co_await beiEinspielen(text);
    co_return std::nullopt;
  }
  QCoro::Task<> loescheWallet() override { return op(QStringLiteral("loescheWallet")); }
  QCoro::Task<wallet::Gebuehren> gebuehren() override {
    aufrufe << QStringLiteral("gebuehren");
    if (beiGebuehren) co_return co_await beiGebuehren();
    co_return wallet::Gebuehren{};
  }
  wallet::GebauteZahlung baue(std::optional<std::int64_t> betrag, const QString& ziel, double rate) override {
    // Recorded before the hook or the exception, so a failed build is listed too. An amount of
    // 5000 at rate 2 to "ziel" gives "baue|5000|ziel|2"; without an amount, "alles" takes the
    // place of the number.
    aufrufe << QStringLiteral("baue|%1|%2|%3")
                   .arg(betrag ? QString::number(*betrag) : QStringLiteral("alles"), ziel, QString::number(rate));
    if (beiBaue) return beiBaue(betrag, ziel, rate);
    throw StateError(QStringLiteral("erst aktualisieren"));
  }
  QCoro::Task<QString> sendeAusWallet(wallet::GebauteZahlung z, std::optional<QString> anfrageId,
                                      std::optional<QString> chatId, QString ziel) override {
    // The txid must be read before z is moved into the hook. Ids that are not given appear as "-",
    // so the line keeps its number of fields: "sendeAusWallet|abc|-|-|ziel".
    aufrufe << QStringLiteral("sendeAusWallet|%1|%2|%3|%4")
                   .arg(z.txid, anfrageId.value_or(QStringLiteral("-")), chatId.value_or(QStringLiteral("-")), ziel);
    if (beiSenden) co_return co_await beiSenden(std::move(z));
    co_return z.txid;
  }
  QCoro::Task<wallet::Zahlungspruefung> pruefeZahlung(QString txid, QString adresse) override {
    aufrufe << QStringLiteral("pruefeZahlung|%1|%2").arg(txid, adresse);
    if (beiPruefe) co_return co_await beiPruefe(txid, adresse);
    co_return wallet::Zahlungspruefung{};
  }

  bool walletKannZahlen(const Zahlungsanfrage& a) const override {
    // The check of netz is needed on its own, since walletTestnetz gives the same none without a
    // wallet as on mainnet.
    return netz && a.waehrung() == Waehrung::bitcoin && a.testnetz() == walletTestnetz();
  }
  bool zahlungMoeglich(const QString&, const GNachricht& n) const override {
    // Being listed in zahlbar is not enough: the user's own messages, revoked ones and other kinds
    // are refused even then. The chat id plays no part.
    return !n.eigen && !n.widerrufen && n.art == GNachricht::Art::zahlung && zahlbar.contains(n.id);
  }
  QCoro::Task<> sendeZahlungsanfrage(QString chatId, Zahlungsanfrage a) override {
    return op(QStringLiteral("sendeZahlungsanfrage|%1|%2").arg(chatId, a.alsJson()));
  }
  // A chat without an entry gives an empty list, and asking does not add one.
  QList<GNachricht> zahlungsVerlauf(const QString& c) const override { return verlauf.value(c); }
  QString eigeneAdresse() const override { return eigene; }
  QString adresseFormatiert(const QString& a) const override { return a; }
  QCoro::Task<bool> hatZustaendigen(QString schema) override {
    aufrufe << QStringLiteral("hatZustaendigen|") + schema;
    co_return zustaendig;
  }
  bool oeffneZahlLink(const QString& link) override {
    aufrufe << QStringLiteral("oeffneZahlLink|") + link;
    return oeffnetLink;
  }

 private:
  // The shared path of the operations without a hook of their own. QCoro tasks start at once, so
  // the line is in aufrufe as soon as the call is made, even if the hook then suspends. The text
  // is taken by value because it must outlive that wait.
  QCoro::Task<> op(QString was) {
    aufrufe << was;
    if (beiOperation) co_await beiOperation(was);
  }
};

}  // namespace kelto
