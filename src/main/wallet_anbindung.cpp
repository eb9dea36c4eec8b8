/*
 * Carries the wallet page's calls to AppState or to the wallet it holds open, and hands payment
 * links to the desktop. Reading methods answer with an empty value while no wallet is open,
 * whereas fees, building and checking a payment go through offen(), which throws. Methods that
 * merely pass on AppState's task are not coroutines themselves; those that hold something across a
 * wait are.
 */
#include "main/wallet_anbindung.h"

#include "app_state/app_state.h"
#include "base/errors.h"
#include "main/gespraech_anbindung.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <qcoro/qcoroprocess.h>

namespace kelto {

QCoro::Task<bool> hatSchemaZustaendigen(QString schema, QString programm) {
  static const QStringList kSchemata{QStringLiteral("bitcoin"), QStringLiteral("lightning"), QStringLiteral("monero")};
  if (!kSchemata.contains(schema)) co_return false;
  // A program that is not there cannot be asked; the link is tried all the same.
  if (QStandardPaths::findExecutable(programm).isEmpty() && !QFileInfo(programm).isExecutable()) co_return true;
  // Lives in the coroutine's frame, so it stays valid across the waits below and is destroyed when
  // the coroutine ends.
  QProcess prozess;
  // An argument list, no shell: the scheme is one of the three above in any case.
  prozess.setProgram(programm);
  prozess.setArguments(
      {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/") + schema});
  // Reading from the null device ends at once, so the program cannot sit waiting for input.
  prozess.setStandardInputFile(QProcess::nullDevice());
  auto lauf = qCoro(prozess);
  const bool gestartet = co_await lauf.start();
  if (!gestartet) co_return true;
  // Ten seconds at most; a program that hangs or crashes counts as unable to answer, which gives
  // true.
  const bool beendet = co_await lauf.waitForFinished(std::chrono::seconds(10));
  if (!beendet || prozess.exitStatus() != QProcess::NormalExit) {
    prozess.kill();
    co_return true;
  }
  // A failing exit code is no answer either, so its output is not read. After a normal exit the
  // trimmed output decides: a lone newline gives false, a desktop file name gives true.
  if (prozess.exitCode() != 0) co_return true;
  // xdg-mime answers with the desktop file of the handler, or with nothing.
  co_return !prozess.readAllStandardOutput().trimmed().isEmpty();
}

// Returns a shared pointer by value, so the caller keeps the wallet alive even if AppState lets go
// of it. Throws StateError while none is open.
std::shared_ptr<wallet::Wallet> WalletAnbindung::offen() const {
  if (!_app.wallet) throw StateError(QStringLiteral("keine Wallet offen"));
  return _app.wallet;
}

std::optional<wallet::BitcoinNetz> WalletAnbindung::walletNetz() const {
  if (!_app.wallet) return std::nullopt;
  return _app.wallet->daten().netz();
}
std::optional<QString> WalletAnbindung::walletTestnetz() const { return _app.walletTestnetz(); }
std::optional<wallet::WalletStand> WalletAnbindung::walletStand() const { return _app.walletStand; }
std::exception_ptr WalletAnbindung::walletFehler() const { return _app.walletFehler; }
bool WalletAnbindung::walletLaedt() const { return _app.walletLaedt; }
std::optional<QString> WalletAnbindung::walletUnklar() const { return _app.walletUnklar; }
// An empty list stands for "no wallet open"; unlike offen() this does not throw.
QStringList WalletAnbindung::walletWoerter() const {
  return _app.wallet ? _app.wallet->daten().woerterListe() : QStringList();
}
QCoro::Task<> WalletAnbindung::ladeWallet() { return _app.ladeWallet(); }
QCoro::Task<> WalletAnbindung::aktualisiereWallet() { return _app.aktualisiereWallet(); }
QCoro::Task<QStringList> WalletAnbindung::legeWalletAn(wallet::BitcoinNetz netz, QString esplora) {
  return _app.legeWalletAn(netz, std::move(esplora));
}
QCoro::Task<std::optional<QString>> WalletAnbindung::spieleWalletEin(QString woerter, wallet::BitcoinNetz netz,
                                                                     QString esplora) {
  return _app.spieleWalletEin(std::move(woerter), netz, std::move(esplora));
}
QCoro::Task<> WalletAnbindung::loescheWallet() { return _app.loescheWallet(); }
// As this is a coroutine, the StateError from offen() reaches the caller when the task is awaited,
// not at the call.
QCoro::Task<wallet::Gebuehren> WalletAnbindung::gebuehren() {
  // The wallet stays while its request runs, whatever closes it meanwhile.
  const std::shared_ptr<wallet::Wallet> w = offen();
  co_return co_await w->gebuehren();
}
// No coroutine: a missing wallet throws straight at the caller. The temporary shared pointer lives
// until baue() has returned.
wallet::GebauteZahlung WalletAnbindung::baue(std::optional<std::int64_t> betrag, const QString& ziel, double rate) {
  return offen()->baue(betrag, ziel, rate);
}
QCoro::Task<QString> WalletAnbindung::sendeAusWallet(wallet::GebauteZahlung zahlung, std::optional<QString> anfrageId,
                                                     std::optional<QString> chatId, QString ziel) {
  return _app.sendeAusWallet(std::move(zahlung), std::move(anfrageId), std::move(chatId), std::move(ziel));
}
QCoro::Task<wallet::Zahlungspruefung> WalletAnbindung::pruefeZahlung(QString txid, QString adresse) {
  // Held in a local for the same reason as in gebuehren(): the wallet must outlast the request.
  const std::shared_ptr<wallet::Wallet> w = offen();
  co_return co_await w->pruefeZahlung(std::move(txid), std::move(adresse));
}
bool WalletAnbindung::walletKannZahlen(const Zahlungsanfrage& anfrage) const { return _app.walletKannZahlen(anfrage); }
// AppState judges a stored Message, not the view the page holds, so the message is looked up again
// by its id. If the history no longer contains it, payment counts as not possible.
bool WalletAnbindung::zahlungMoeglich(const QString& chatId, const GNachricht& n) const {
  for (const Message& m : _app.verlaufVon(chatId)) {
    if (m.id() == n.id) return _app.zahlungMoeglich(chatId, m);
  }
  return false;
}
QCoro::Task<> WalletAnbindung::sendeZahlungsanfrage(QString chatId, Zahlungsanfrage anfrage) {
  return _app.sendeZahlungsanfrage(std::move(chatId), std::move(anfrage));
}
// Keeps the order of the history; each message is turned into the view type the page works with.
QList<GNachricht> WalletAnbindung::zahlungsVerlauf(const QString& chatId) const {
  QList<GNachricht> liste;
  for (const Message& m : _app.verlaufVon(chatId)) liste << GespraechLeser::ansicht(m);
  return liste;
}
QString WalletAnbindung::eigeneAdresse() const { return _app.eigeneAdresse; }
QString WalletAnbindung::adresseFormatiert(const QString& adresse) const {
  return app_state::adresseFormatiert(adresse);
}
QCoro::Task<bool> WalletAnbindung::hatZustaendigen(QString schema) {
  co_return co_await hatSchemaZustaendigen(std::move(schema));
}
bool WalletAnbindung::oeffneZahlLink(const QString& link) {
  // Strict parsing refuses a malformed link instead of repairing it, so what is opened is what was
  // passed in.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return false;
  // True says that the link was handed to the desktop, not that a payment took place.
  return QDesktopServices::openUrl(url);
}

}  // namespace kelto
