// The conversation screens' services over the real application state: the reads of its
// fields (messages by kind and status, pins, reply lookups, reactions in order, lifetimes,
// new messages) and the operations through to the fake core and back.
#include "main/gespraech_anbindung.h"
#include "app_state/app_test_hilfe.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/models/gruppe.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// An incoming message in the chat "peer" with a fixed body and time, so that a test states just
// what it is about: id, kind, status and options.
Message nachricht(const char* id, MessageKind art, MessageStatus status, Message::Optionen o = {}) {
  return Message(QString::fromLatin1(id), QStringLiteral("peer"), QStringLiteral("peer"), QStringLiteral("body"), art,
                 false, zeitAusMillis(1'000), status, std::move(o));
}

TEST(GespraechLeser, MessagesPinsRepliesAndReactions) {
  AppUmgebung u;
  AppState& app = *u.app;
  Message::Optionen frueh;
  frueh.angeheftet = zeitAusMillis(5'000);
  frueh.stern = zeitAusMillis(6'000);
  Message::Optionen spaet;
  // Message b comes later in the history than a and is also pinned later, at 9'000 against 5'000
  // ms. The pins therefore have to come out in the reverse of the history's order.
  spaet.angeheftet = zeitAusMillis(9'000);
  spaet.antwortAuf = QStringLiteral("a");
  spaet.widerrufen = true;
  app.nachrichten[QStringLiteral("peer")] = {nachricht("a", MessageKind::umfrage, MessageStatus::read, frueh),
                                             nachricht("b", MessageKind::text, MessageStatus::failed, spaet),
                                             nachricht("c", MessageKind::zahlungsbeleg, MessageStatus::sending)};
  Reaktionen r;
  // Geordnet keeps the order of insertion, so x's reaction must be the first one read back below.
  Geordnet<QString, QString> zuA;
  zuA.setze(QStringLiteral("x"), QStringLiteral("👍"));
  zuA.setze(QStringLiteral("eigen"), QStringLiteral("😂"));
  r.setze(QStringLiteral("a"), zuA);
  app.reaktionen[QStringLiteral("peer")] = r;
  app.neueNachrichten.insert(QStringLiteral("c"));

  GespraechAnbindung l(app);
  const QList<GNachricht> v = l.verlaufVon(QStringLiteral("peer"));
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[0].art, GNachricht::Art::umfrage);
  EXPECT_EQ(v[0].status, GNachricht::Status::read);
  EXPECT_EQ(v[0].sternMs, 6'000);
  EXPECT_EQ(v[0].gesendetMs, 1'000);
  EXPECT_EQ(v[1].status, GNachricht::Status::failed);
  EXPECT_TRUE(v[1].widerrufen);
  EXPECT_EQ(v[2].art, GNachricht::Art::zahlungsbeleg);
  // An unknown chat reads as an empty history.
  EXPECT_TRUE(l.verlaufVon(QStringLiteral("anders")).isEmpty());
  const QList<GNachricht> pins = l.angeheftete(QStringLiteral("peer"));
  ASSERT_EQ(pins.size(), 2);
  EXPECT_EQ(pins[0].id, QStringLiteral("b"));  // newest pin first
  EXPECT_EQ(l.bezugVon(QStringLiteral("peer"), v[1])->id, QStringLiteral("a"));
  // The reply's target is looked up in the chat that is passed in. "anders" holds no message a, so
  // the same reply finds nothing there.
  EXPECT_FALSE(l.bezugVon(QStringLiteral("anders"), v[1]).has_value());
  const auto reaktionen = l.reaktionenZu(QStringLiteral("peer"), QStringLiteral("a"));
  ASSERT_EQ(reaktionen.size(), 2);
  EXPECT_EQ(reaktionen[0], std::make_pair(QStringLiteral("x"), QStringLiteral("👍")));
  EXPECT_TRUE(l.reaktionenZu(QStringLiteral("peer"), QStringLiteral("b")).isEmpty());
  // Asking takes the mark away: the first call reports c as new and the second no longer does.
  EXPECT_TRUE(l.nimmNeu(QStringLiteral("c")));
  EXPECT_FALSE(l.nimmNeu(QStringLiteral("c")));
  EXPECT_FALSE(l.istGruppenId(QStringLiteral("peer")));
}

TEST(GespraechLeser, LifetimeInForceOwnElseDefaultNeverAsNone) {
  AppUmgebung u;
  AppState& app = *u.app;
  Contact::Optionen eine;
  eine.fristSekunden = 3600;
  Contact::Optionen nie;
  // Zero is a choice of its own, "keep for good", and differs from a missing value, which follows
  // the default.
  nie.fristSekunden = 0;
  nie.zeigtAnwesenheit = false;
  app.kontakte = {Contact(QStringLiteral("eins"), zeitAusMillis(0), ContactState::active, eine),
                  Contact(QStringLiteral("nie"), zeitAusMillis(0), ContactState::active, nie),
                  Contact(QStringLiteral("std"), zeitAusMillis(0), ContactState::active)};
  GespraechAnbindung l(app);
  EXPECT_EQ(l.fristFuer(QStringLiteral("eins")), 3600);
  EXPECT_EQ(l.fristFuer(QStringLiteral("nie")), std::nullopt);
  // No own value and no default set yet, so no lifetime applies.
  EXPECT_EQ(l.fristFuer(QStringLiteral("std")), std::nullopt);
  AppPreferences::Werte w;
  w.messageLifetime = std::chrono::seconds(86400);
  app.einstellungen = AppPreferences(w);
  // With a default of 86'400 seconds, one day, the chat without its own value follows it, while
  // the chat set to zero still has none.
  EXPECT_EQ(l.fristFuer(QStringLiteral("std")), 86400);
  EXPECT_EQ(l.fristFuer(QStringLiteral("nie")), std::nullopt);
  EXPECT_FALSE(l.kontakte()[1].anwesenheit);
  // The contact record carries the chat's own stored value, whereas fristFuer gives the lifetime
  // that results from it and the default.
  EXPECT_EQ(l.kontakte()[0].fristSekunden, 3600);
}

// An identity with one contact whose chat holds one incoming message, opened.
class MitGespraech : public ::testing::Test {
 protected:
  // The core is filled before boot, and opening the chat loads its history, so each test starts
  // with p1 visible through d.
  void SetUp() override {
    u.kern->kontakte = {Contact(peer, zeitAusMillis(0), ContactState::active)};
    u.kern->verlauf[peer] = {Message(QStringLiteral("p1"), peer, peer, QStringLiteral("Hallo"), MessageKind::text,
                                     false, zeitAusMillis(1'000), MessageStatus::read)};
    runTask(u.app->boot());
    runTask(u.app->identitaetAnlegen());
    runTask(u.app->unterhaltungOeffnen(peer));
    AppUmgebung::laufen();
  }
  // Reads the history again into the member and returns a reference into it. The next call
  // replaces that list, so a message needed for longer has to be copied, as the test below does
  // with geplant. The chat must not be empty.
  const GNachricht& letzte() {
    verlauf = d.verlaufVon(peer);
    return verlauf.back();
  }

  const QString peer = KeltoAddress::encode(crypto::sha256(QByteArray("peer")));
  AppUmgebung u;
  // Declared after u because it is built from *u.app; being destroyed first, it does not outlive
  // the application.
  GespraechAnbindung d{*u.app};
  QList<GNachricht> verlauf;
};

TEST_F(MitGespraech, SendEditRevokeAndRefusalsLandInTheStateAndTheCore) {
  // The time is handed over as local time, yet the record must carry the same instant in
  // milliseconds whatever the time zone of the machine.
  const QDateTime um = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC).toLocalTime();
  runTask(d.senden(peer, QStringLiteral("  später  "), QStringLiteral("p1"), um));
  ASSERT_EQ(u.kern->verlauf[peer].size(), 2u);
  // The spaces around the text are removed before it reaches the core.
  EXPECT_EQ(u.kern->verlauf[peer].back().body(), QStringLiteral("später"));
  // A copy, since its id is needed after further calls to letzte() have replaced the list.
  const GNachricht geplant = letzte();
  EXPECT_TRUE(geplant.eigen);
  EXPECT_EQ(geplant.faelligMs, 1'800'000'000'000);
  EXPECT_EQ(geplant.antwortAuf, QStringLiteral("p1"));

  runTask(d.bearbeite(peer, geplant.id, QStringLiteral("doch jetzt")));
  AppUmgebung::laufen();
  EXPECT_EQ(letzte().body, QStringLiteral("doch jetzt"));
  EXPECT_TRUE(letzte().bearbeitet);
  runTask(d.widerrufe(peer, geplant.id));
  AppUmgebung::laufen();
  EXPECT_TRUE(letzte().widerrufen);

  // Refusals of the core become the state's error keys; the call itself completes.
  runTask(d.senden(peer, QString(MessageTooLargeException::kGrenze + 1, QLatin1Char('x')), std::nullopt, std::nullopt));
  EXPECT_EQ(d.fehler(), QStringLiteral("zuLang"));
  // The text was one character over the limit, and the refusal must not leave a message behind in
  // the core.
  EXPECT_EQ(u.kern->verlauf[peer].size(), 2u);
  // Clears the first error, so the next check cannot pass on an old key.
  d.vergissFehler();
  // p1 came from the other side, and a message of someone else's cannot be edited.
  runTask(d.bearbeite(peer, QStringLiteral("p1"), QStringLiteral("fremd")));
  EXPECT_EQ(d.fehler(), QStringLiteral("nichtMehrMoeglich"));

  runTask(d.loescheFuerMich(peer, QStringLiteral("p1")));
  AppUmgebung::laufen();
  // Deleting for oneself removes p1 from the list. The revoked message is treated differently: it
  // stays as a record with its flag set.
  ASSERT_EQ(d.verlaufVon(peer).size(), 1);
  EXPECT_EQ(d.verlaufVon(peer)[0].id, geplant.id);
}

TEST_F(MitGespraech, ReactionsPinsStarsLifetimePresenceAndTheSafetyNumber) {
  const QString p1 = QStringLiteral("p1");
  runTask(d.reagiere(peer, p1, QStringLiteral("👍")));
  runTask(d.hefteAn(peer, p1, true));
  runTask(d.setzeStern(peer, p1, true));
  AppUmgebung::laufen();
  const auto reaktionen = d.reaktionenZu(peer, p1);
  ASSERT_EQ(reaktionen.size(), 1);
  // One's own reaction is filed under one's own address, like those of other people under theirs.
  EXPECT_EQ(reaktionen[0], std::make_pair(u.app->eigeneAdresse, QStringLiteral("👍")));
  ASSERT_EQ(d.angeheftete(peer).size(), 1);
  EXPECT_TRUE(d.verlaufVon(peer)[0].sternMs.has_value());
  ASSERT_EQ(u.app->sterne.size(), 1u);
  // An empty reaction withdraws the one given before.
  runTask(d.reagiere(peer, p1, std::nullopt));
  runTask(d.hefteAn(peer, p1, false));
  AppUmgebung::laufen();
  EXPECT_TRUE(d.reaktionenZu(peer, p1).isEmpty());
  EXPECT_TRUE(d.angeheftete(peer).isEmpty());

  // Zero is the chat's own "never"; none falls back to the default.
  runTask(d.setzeChatFrist(peer, 3600));
  EXPECT_EQ(d.fristFuer(peer), 3600);
  runTask(d.setzeChatFrist(peer, 0));
  // After zero no lifetime applies, but the record still says 0, so the screen can tell "never"
  // from a chat that follows the default.
  EXPECT_EQ(d.fristFuer(peer), std::nullopt);
  EXPECT_EQ(d.kontakte()[0].fristSekunden, 0);
  runTask(d.setzeChatFrist(peer, std::nullopt));
  EXPECT_EQ(d.kontakte()[0].fristSekunden, std::nullopt);

  runTask(d.setzeAnwesenheit(peer, false));
  EXPECT_FALSE(d.kontakte()[0].anwesenheit);
  const QString fremd = KeltoAddress::encode(crypto::sha256(QByteArray("fremd")));
  // An address that is not among the contacts must be passed over without an exception.
  EXPECT_NO_THROW(runTask(d.setzeAnwesenheit(fremd, false)));

  const std::optional<QString> nummer = runTask(d.pruefnummer(peer));
  ASSERT_TRUE(nummer);
  // The safety number has 30 characters and has to equal the one the state computes itself. For a
  // stranger there is none.
  EXPECT_EQ(nummer->size(), 30);
  EXPECT_EQ(nummer, runTask(u.app->pruefnummer(peer)).value());
  EXPECT_EQ(runTask(d.pruefnummer(fremd)), std::nullopt);
}

TEST(GespraechAnbindung, PaymentPartsByKindAndNothingForOtherBodies) {
  AppUmgebung u;
  GespraechAnbindung d(*u.app);
  const QString adresse = QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
  // One request with an amount and one without, because the amount is optional and the parts shown
  // depend on it.
  const auto mitBetrag = Zahlungsanfrage::pruefe(Waehrung::bitcoin, adresse, std::nullopt, QStringLiteral("0.0015"));
  const auto ohne = Zahlungsanfrage::pruefe(Waehrung::bitcoin, adresse, std::nullopt);
  ASSERT_TRUE(mitBetrag.anfrage() && ohne.anfrage());
  const auto beleg =
      Zahlungsbeleg::baue({adresse, std::nullopt, 150'000, std::nullopt,
                           QStringLiteral("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b")});
  ASSERT_TRUE(beleg);
  EXPECT_EQ(d.zahlungsTeile(mitBetrag.anfrage()->alsJson(), false),
            QStringList({QStringLiteral("Bitcoin"), QStringLiteral("0.0015 BTC")}));
  // Without an amount the currency's name stands alone, with no empty second part.
  EXPECT_EQ(d.zahlungsTeile(ohne.anfrage()->alsJson(), false), QStringList{QStringLiteral("Bitcoin")});
  // The second argument asks for a receipt, whose part here is the amount: 150'000 satoshi are
  // 0.0015 BTC.
  EXPECT_EQ(d.zahlungsTeile(beleg->alsJson(), true), QStringList{QStringLiteral("0.0015 BTC")});
  // A receipt is no request and the other way round.
  EXPECT_TRUE(d.zahlungsTeile(beleg->alsJson(), false).isEmpty());
  EXPECT_TRUE(d.zahlungsTeile(mitBetrag.anfrage()->alsJson(), true).isEmpty());
  // Ordinary chat text is not a payment body and gives an empty list, not an error.
  EXPECT_TRUE(d.zahlungsTeile(QStringLiteral("Hallo"), false).isEmpty());
}

}  // namespace
}  // namespace kelto
