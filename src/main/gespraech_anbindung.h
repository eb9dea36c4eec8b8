/*
 * Gives the conversation screens access to the application state without making them depend on it:
 * the screens deal in strings and `G` types, and the classes translate. There are two layers, a
 * lower one that answers questions about chats, messages, attachments and polls, and a final one
 * that adds sending, editing, files, recording and votes. Both work through a single reference to
 * the state and add no field of their own, so nothing is cached here. Work that can take time
 * comes back as a `QCoro::Task` to await.
 */
#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

namespace kelto {

// Declared only: references to the state and to a message do not need the full types, so including
// this header does not pull theirs in.
class AppState;
class Message;

// Currency name and amount of a payment request (`beleg` false), or the amount of a
// receipt, each when present; empty when the body is not one.
QStringList zahlungsTeile(const QString& body, bool beleg);

// The conversation screens' reads over the application state's fields; `GespraechAnbindung`
// adds the operations.
class GespraechLeser : public GespraechDienste {
 public:
  // Keeps a reference, not a copy: the state must outlive this object and any task still running
  // on it.
  explicit GespraechLeser(AppState& app) : _app(app) {}

  static GNachricht ansicht(const Message& m);

  QList<GNachricht> verlaufVon(const QString& chatId) const override;
  bool hatAeltere(const QString& chatId) const override;
  QList<GNachricht> angeheftete(const QString& chatId) const override;
  std::optional<GGruppe> gruppeZu(const QString& chatId) const override;
  bool istGruppenId(const QString& chatId) const override;
  bool istNotizen(const QString& chatId) const override;
  // Empty is a different answer from 0, so test for presence before using the number;
  // `setzeChatFrist` takes the same optional shape, in seconds.
  std::optional<std::int64_t> fristFuer(const QString& chatId) const override;
  bool screenshotSperre() const override;
  GEinstellungen einstellungen() const override;
  std::optional<QString> fehler() const override;
  // An exception pointer can be null, and rethrowing a null one is undefined, so check it before
  // `std::rethrow_exception`.
  std::exception_ptr fehlerFehlschlag() const override;
  std::optional<QString> anhangChat() const override;
  std::optional<QString> anhangLaeuft() const override;
  bool spracheVerfuegbar() const override;
  QList<std::pair<QString, QString>> reaktionenZu(const QString& chatId, const QString& id) const override;
  std::optional<GNachricht> bezugVon(const QString& chatId, const GNachricht& n) const override;
  QString eigeneAdresse() const override;
  QList<GKontakt> kontakte() const override;
  QString adresseFormatiert(const QString& adresse) const override;
  std::optional<QString> umfrageFrage(const QString& body) const override;
  // Not const, unlike the reads before it: a call may change something, so asking twice need not
  // give the same answer.
  bool nimmNeu(const QString& id) override;
  std::optional<GAnhang> anhangZu(const QString& chatId, const QString& id) const override;
  std::optional<GFortschritt> fortschritt(const QString& id) const override;
  std::optional<QString> anhangName() const override;
  bool dateiAuswahlFehlt() const override;
  std::optional<GUmfrage> umfrageLesen(const QString& body) const override;
  QList<std::pair<QString, QList<int>>> stimmenZu(const QString& chatId, const QString& id) const override;
  std::optional<QString> umfrageFehler(const GUmfrage& u) const override;

 protected:
  AppState& _app;
};

// The conversation screens' services over the application state: the reads above, the
// state's conversation operations forwarded with the screens' plain types.
class GespraechAnbindung final : public GespraechLeser {
 public:
  using GespraechLeser::GespraechLeser;

  bool tipptGerade(const QString& chatId) const override;
  bool brauchtNeuereApp(const QString& chatId) const override;
  bool geraetelisteWiderspruch(const QString& chatId) const override;
  // Hides the free function of the same name inside the class: a call meant for that one has to be
  // written `kelto::zahlungsTeile`, or the member calls itself.
  QStringList zahlungsTeile(const QString& body, bool beleg) const override;

  // The tasks take their arguments by value: a coroutine can go on after the caller's expression
  // has ended, when a reference to a temporary would dangle. Keep new operations to this.
  QCoro::Task<> ladeAeltere(QString chatId) override;
  QCoro::Task<> senden(QString chatId, QString text, std::optional<QString> antwortAuf,
                       std::optional<QDateTime> um) override;
  QCoro::Task<> bearbeite(QString chatId, QString id, QString text) override;
  void eingabeGeaendert(const QString& chatId, const QString& text) override;
  void setzeFehler(const QString& key) override;
  void vergissFehler() override;
  QCoro::Task<> reagiere(QString chatId, QString id, std::optional<QString> reaktion) override;
  QCoro::Task<> hefteAn(QString chatId, QString id, bool an) override;
  QCoro::Task<> setzeStern(QString chatId, QString id, bool an) override;
  QCoro::Task<> widerrufe(QString chatId, QString id) override;
  QCoro::Task<> loescheFuerMich(QString chatId, QString id) override;
  QCoro::Task<std::optional<QString>> pruefnummer(QString chatId) override;
  QCoro::Task<> setzeChatFrist(QString chatId, std::optional<std::int64_t> sekunden) override;
  QCoro::Task<> setzeAnwesenheit(QString chatId, bool an) override;
  QCoro::Task<> entferneKontakt(QString adresse) override;
  QCoro::Task<> sendeLoeschanfrage(QString chatId) override;

  QCoro::Task<std::optional<GDatei>> waehleDatei() override;
  QCoro::Task<> gibFrei(QString ticket) override;
  QCoro::Task<bool> wartBisOffen() override;
  QCoro::Task<> anhangSenden(QString chatId, QString pfad, bool einmal, std::int64_t groesse, QString name) override;
  QCoro::Task<> brichAnhangAb() override;
  QCoro::Task<> anhangHolen(QString chatId, QString id) override;
  // The optional separates no bytes at all from an empty byte array, so test it before looking at
  // the size.
  QCoro::Task<std::optional<QByteArray>> anhangVorschau(QString chatId, GAnhang a) override;
  QCoro::Task<std::optional<QByteArray>> anhangBytes(QString chatId, QString id) override;
  QCoro::Task<std::optional<QString>> anhangAlsDatei(QString chatId, QString id) override;
  QCoro::Task<bool> anhangOeffnen(QString chatId, GAnhang a) override;
  QCoro::Task<> gibAnhangFrei(QString pfad) override;
  QCoro::Task<> verbraucheEinmal(QString chatId, QString id, std::optional<QString> pfad) override;

  QCoro::Task<GMikrofon> mikrofonRechte() override;
  QCoro::Task<bool> starteAufnahme() override;
  QCoro::Task<std::optional<QString>> stoppeAufnahme() override;
  QCoro::Task<> verwirfAufnahme() override;
  QCoro::Task<bool> spiele(QString pfad) override;
  QCoro::Task<> sendeSprachnachricht(QString chatId, QString pfad, bool einmal) override;

  QCoro::Task<> stimme(QString chatId, QString id, QList<int> auswahl) override;
  QCoro::Task<> sendeUmfrage(QString chatId, GUmfrage u) override;
};

}  // namespace kelto
