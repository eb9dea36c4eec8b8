/*
 * Answers the conversation screens from public fields, so that they run with no real messages,
 * network or devices behind them. Queries copy their answer out of the containers and give an
 * empty value where there is no entry. Operations write one line of the form "name|argument|…" to
 * `aufrufe` and then run the hook `beiOperation` when one is set; those that return something read
 * their answer field after that wait, so the hook can still set it. Apart from setzeFehler() and
 * vergissFehler(), a changed field reaches the screens when the code that changed it calls
 * melde().
 */
#pragma once

#include "oberflaeche/gespraech/gespraech_dienste.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <functional>
#include <map>

namespace kelto {

// A conversation state held in plain fields, for previews, screenshots and tests: set the
// fields and call melde(). Operations are recorded in `aufrufe`; a hook may answer them
// (change fields, wait, fail), otherwise they change nothing.
class StandbildGespraech : public GespraechDienste {
 public:
  // Chat id → messages, oldest to newest as they were put in; the pinned ones and the targets of
  // replies are searched for in here too, so a fixture states them once.
  QHash<QString, QList<GNachricht>> verlauf;
  QSet<QString> aeltere;  // chats said to hold messages before the loaded ones
  QList<GGruppe> gruppen;
  // The own address is at the same time the chat id of the notes: istNotizen() compares with it.
  QString eigene = QStringLiteral("EIGENE");
  QSet<QString> tippen;
  // A chat without an entry has no lifetime at all, which is not the same answer as an entry of 0.
  QHash<QString, std::int64_t> frist;
  QSet<QString> neuereApp;
  QSet<QString> widerspruch;
  bool sperre = false;
  GEinstellungen e;
  std::optional<QString> fehler_;
  std::exception_ptr fehlerFehlschlag_;  // behind `fehler_` when it holds a failure's text form
  std::optional<QString> anhangChat_;
  std::optional<QString> anhangLaeuft_;
  bool sprache = false;
  // message id → (reactor, reaction), in order
  QHash<QString, QList<std::pair<QString, QString>>> reaktionen;
  QList<GKontakt> kontakte_;
  // Ids still to be shown as newly arrived; nimmNeu() takes them out one by one.
  QSet<QString> neu;
  QHash<QString, QString> umfragen;                                // body → question
  QHash<QString, GUmfrage> umfrageInhalte;                         // body → poll
  QHash<QString, QList<std::pair<QString, QList<int>>>> stimmen_;  // message id → votes
  QHash<QString, GAnhang> anhaenge;                                // message id → row
  QHash<QString, GFortschritt> fortschritte;
  std::optional<QString> anhangName_;
  bool auswahlFehlt = false;
  // Answers of the attachment operations.
  std::optional<GDatei> gewaehlt;
  bool offen = true;
  QHash<QString, QByteArray> vorschau;  // message id → bytes
  QHash<QString, QByteArray> bytes;     // message id → bytes of view-once images
  std::optional<QString> tempDatei;
  bool oeffnenGeht = true;
  // The fake voice channel.
  GMikrofon mikrofon = GMikrofon::ja;
  bool aufnahmeStartet = true;
  std::optional<QString> aufnahme;
  bool spielt = true;
  // Starts as an empty lambda, not as an empty function, so that setzeFehler() can call it
  // unasked; a std::function without a target would throw there.
  std::function<void()> melde = [] {};

  // The calls in their order, also those of eingabeGeaendert() and pruefnummer(), which do not
  // pass through op(). Setting or forgetting an error and nimmNeu() leave no line.
  QStringList aufrufe;
  std::function<QCoro::Task<>(QString op)> beiOperation;
  std::function<QCoro::Task<std::optional<QString>>(QString chatId)> beiPruefnummer;

  QList<GNachricht> verlaufVon(const QString& c) const override { return verlauf.value(c); }
  bool hatAeltere(const QString& c) const override { return aeltere.contains(c); }
  QList<GNachricht> angeheftete(const QString& c) const override {
    QList<GNachricht> pins;
    // Read through a const list: a loop over a temporary would copy every message.
    const QList<GNachricht> alle = verlauf.value(c);
    // Messages without a pin time are dropped here, which is what allows the comparison below to
    // dereference the time unchecked.
    for (const GNachricht& n : alle) {
      if (n.angeheftetMs) pins << n;
    }
    // The latest pin comes first, and equal times keep the order of the history: pinned at 100,
    // 300 and 300, the two at 300 come first in history order, then the one at 100.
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
  // Goes by the prefix and not by `gruppen`. A chat "g:x" with no entry there is thus a group
  // without data, which the conversation view shows as one the user is not a member of.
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
  std::exception_ptr fehlerFehlschlag() const override { return fehlerFehlschlag_; }
  std::optional<QString> anhangChat() const override { return anhangChat_; }
  std::optional<QString> anhangLaeuft() const override { return anhangLaeuft_; }
  bool spracheVerfuegbar() const override { return sprache; }
  // The chat is ignored: reactions hang on the message id alone, so ids in a fixture have to
  // differ between chats. Attachments and votes are found the same way.
  QList<std::pair<QString, QString>> reaktionenZu(const QString&, const QString& id) const override {
    return reaktionen.value(id);
  }
  // Searches the loaded messages of the same chat. A message that answers nothing holds an empty
  // optional, which equals no id, and gives nullopt like a target that is not loaded.
  std::optional<GNachricht> bezugVon(const QString& c, const GNachricht& n) const override {
    const QList<GNachricht> alle = verlauf.value(c);
    for (const GNachricht& m : alle) {
      if (n.antwortAuf == m.id) return m;
    }
    return std::nullopt;
  }
  QString eigeneAdresse() const override { return eigene; }
  QList<GKontakt> kontakte() const override { return kontakte_; }
  QString adresseFormatiert(const QString& a) const override { return a; }
  // A full poll wins over the bare question in `umfragen`; the second table serves where the
  // question alone matters.
  std::optional<QString> umfrageFrage(const QString& body) const override {
    if (umfrageInhalte.contains(body)) return umfrageInhalte.value(body).frage;
    return umfragen.contains(body) ? std::optional<QString>(umfragen.value(body)) : std::nullopt;
  }
  QStringList zahlungsTeile(const QString&, bool) const override { return {}; }
  // True the first time and false from then on, because the id is removed by asking.
  bool nimmNeu(const QString& id) override { return neu.remove(id); }
  std::optional<GAnhang> anhangZu(const QString&, const QString& id) const override {
    return anhaenge.contains(id) ? std::optional<GAnhang>(anhaenge.value(id)) : std::nullopt;
  }
  std::optional<GFortschritt> fortschritt(const QString& id) const override {
    return fortschritte.contains(id) ? std::optional<GFortschritt>(fortschritte.value(id)) : std::nullopt;
  }
  std::optional<QString> anhangName() const override { return anhangName_; }
  bool dateiAuswahlFehlt() const override { return auswahlFehlt; }
  std::optional<GUmfrage> umfrageLesen(const QString& body) const override {
    return umfrageInhalte.contains(body) ? std::optional<GUmfrage>(umfrageInhalte.value(body)) : std::nullopt;
  }
  QList<std::pair<QString, QList<int>>> stimmenZu(const QString&, const QString& id) const override {
    return stimmen_.value(id);
  }
  // The core's checks: question and options not blank and within their lengths, 2 to 10
  // options, and the JSON text within 4096 UTF-8 bytes.
  std::optional<QString> umfrageFehler(const GUmfrage& u) const override {
    // size() counts UTF-16 units, so a character outside the basic plane takes two of the 300 or
    // 120.
    bool gut =
        !u.frage.trimmed().isEmpty() && u.frage.size() <= 300 && u.optionen.size() >= 2 && u.optionen.size() <= 10;
    for (const QString& o : u.optionen) gut = gut && !o.trimmed().isEmpty() && o.size() <= 120;
    if (!gut) return QStringLiteral("pollInvalid");
    QJsonObject j{{QStringLiteral("frage"), u.frage},
                  {QStringLiteral("optionen"), QJsonArray::fromStringList(u.optionen)},
                  {QStringLiteral("mehrfach"), u.mehrere}};
    // Exactly 4096 bytes still pass. The limits above do not cover this one: 300 + 10 × 120 = 1500
    // characters of three bytes each make 4500 bytes.
    if (QJsonDocument(j).toJson(QJsonDocument::Compact).size() > 4096) return QStringLiteral("pollTooLong");
    return std::nullopt;
  }

  QCoro::Task<> ladeAeltere(QString c) override { return op(QStringLiteral("ladeAeltere|") + c); }
  // A missing reply target or time is written as "-", so a plain send reads "senden|c1|hallo|-|-".
  // The strings go in through one arg() call, which leaves a "%2" typed in the text as it is.
  QCoro::Task<> senden(QString c, QString text, std::optional<QString> antwortAuf,
                       std::optional<QDateTime> um) override {
    return op(QStringLiteral("senden|%1|%2|%3|%4")
                  .arg(c, text, antwortAuf.value_or(QStringLiteral("-")),
                       um ? um->toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("-")));
  }
  QCoro::Task<> bearbeite(QString c, QString id, QString text) override {
    return op(QStringLiteral("bearbeite|%1|%2|%3").arg(c, id, text));
  }
  // Recorded at once and without the hook: this is a plain call with nothing to wait for.
  void eingabeGeaendert(const QString& c, const QString& text) override {
    aufrufe << QStringLiteral("eingabe|%1|%2").arg(c, text);
  }
  // The failure object belongs to the previous text and goes with it. Both fields are set before
  // melde(), since listeners read them during that call.
  void setzeFehler(const QString& key) override {
    fehler_ = key;
    fehlerFehlschlag_ = nullptr;
    melde();
  }
  void vergissFehler() override {
    fehler_.reset();
    fehlerFehlschlag_ = nullptr;
    melde();
  }
  QCoro::Task<> reagiere(QString c, QString id, std::optional<QString> r) override {
    return op(QStringLiteral("reagiere|%1|%2|%3").arg(c, id, r.value_or(QStringLiteral("-"))));
  }
  // Flags are written as numbers here and in the other operations: pinning ends in "|1", unpinning
  // in "|0".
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
  // Has a hook of its own because its answer is the hook's result; `beiOperation` is not run.
  // Without a hook it answers nullopt, as for a contact with no session.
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
  QCoro::Task<> sendeLoeschanfrage(QString c) override { return op(QStringLiteral("sendeLoeschanfrage|") + c); }

  // The field is read after the wait, so a hook that sets `gewaehlt` during "waehleDatei" decides
  // the answer of this very call.
  QCoro::Task<std::optional<GDatei>> waehleDatei() override {
    co_await op(QStringLiteral("waehleDatei"));
    co_return std::optional<GDatei>(gewaehlt);  // a copy: the field stays for the next call
  }
  QCoro::Task<> gibFrei(QString ticket) override { return op(QStringLiteral("gibFrei|") + ticket); }
  QCoro::Task<bool> wartBisOffen() override {
    co_await op(QStringLiteral("wartBisOffen"));
    co_return offen;
  }
  QCoro::Task<> anhangSenden(QString c, QString pfad, bool einmal, std::int64_t groesse, QString name) override {
    return op(QStringLiteral("anhangSenden|%1|%2|%3|%4|%5").arg(c, pfad).arg(einmal).arg(groesse).arg(name));
  }
  QCoro::Task<> brichAnhangAb() override { return op(QStringLiteral("brichAnhangAb")); }
  QCoro::Task<> anhangHolen(QString c, QString id) override {
    return op(QStringLiteral("anhangHolen|%1|%2").arg(c, id));
  }
  // The table is searched after the wait: bytes that the hook adds are found, and a message
  // without an entry gives nullopt, not empty bytes.
  QCoro::Task<std::optional<QByteArray>> anhangVorschau(QString c, GAnhang a) override {
    co_await op(QStringLiteral("anhangVorschau|%1|%2").arg(c, a.nachrichtId));
    co_return vorschau.contains(a.nachrichtId) ? std::optional<QByteArray>(vorschau.value(a.nachrichtId))
                                               : std::nullopt;
  }
  QCoro::Task<std::optional<QByteArray>> anhangBytes(QString c, QString id) override {
    co_await op(QStringLiteral("anhangBytes|%1|%2").arg(c, id));
    co_return bytes.contains(id) ? std::optional<QByteArray>(bytes.value(id)) : std::nullopt;
  }
  QCoro::Task<std::optional<QString>> anhangAlsDatei(QString c, QString id) override {
    co_await op(QStringLiteral("anhangAlsDatei|%1|%2").arg(c, id));
    co_return std::optional<QString>(tempDatei);
  }
  QCoro::Task<bool> anhangOeffnen(QString c, GAnhang a) override {
    co_await op(QStringLiteral("anhangOeffnen|%1|%2").arg(c, a.nachrichtId));
    co_return oeffnenGeht;
  }
  QCoro::Task<> gibAnhangFrei(QString pfad) override { return op(QStringLiteral("gibAnhangFrei|") + pfad); }
  QCoro::Task<> verbraucheEinmal(QString c, QString id, std::optional<QString> pfad) override {
    return op(QStringLiteral("verbraucheEinmal|%1|%2|%3").arg(c, id, pfad.value_or(QStringLiteral("-"))));
  }

  QCoro::Task<GMikrofon> mikrofonRechte() override {
    co_await op(QStringLiteral("mikrofonRechte"));
    co_return mikrofon;
  }
  QCoro::Task<bool> starteAufnahme() override {
    co_await op(QStringLiteral("starteAufnahme"));
    co_return aufnahmeStartet;
  }
  QCoro::Task<std::optional<QString>> stoppeAufnahme() override {
    co_await op(QStringLiteral("stoppeAufnahme"));
    co_return std::optional<QString>(aufnahme);
  }
  QCoro::Task<> verwirfAufnahme() override { return op(QStringLiteral("verwirfAufnahme")); }
  QCoro::Task<bool> spiele(QString pfad) override {
    co_await op(QStringLiteral("spiele|") + pfad);
    co_return spielt;
  }
  QCoro::Task<> sendeSprachnachricht(QString c, QString pfad, bool einmal) override {
    return op(QStringLiteral("sendeSprachnachricht|%1|%2|%3").arg(c, pfad).arg(einmal));
  }

  // Options are recorded by index with commas between: a choice of 0 and 2 ends in "|0,2", a
  // withdrawn vote in "|" with nothing after it.
  QCoro::Task<> stimme(QString c, QString id, QList<int> auswahl) override {
    QStringList teile;
    for (int i : auswahl) teile << QString::number(i);
    return op(QStringLiteral("stimme|%1|%2|%3").arg(c, id, teile.join(u',')));
  }
  QCoro::Task<> sendeUmfrage(QString c, GUmfrage u) override {
    return op(QStringLiteral("sendeUmfrage|%1|%2|%3|%4").arg(c, u.frage, u.optionen.join(u',')).arg(u.mehrere));
  }

 private:
  // The line is taken by value and so lives in the coroutine's own frame: the methods above can
  // return this task without keeping their arguments. QCoro starts a task at the call, so the line
  // is recorded before the caller awaits it, and without a hook the task is finished at once.
  QCoro::Task<> op(QString was) {
    aufrufe << was;
    if (beiOperation) co_await beiOperation(was);
  }
};

}  // namespace kelto
