// The chat list's services over the real application state on the fake core: the records
// it hands the screens, and its operations reaching the core and coming back as records.
#include "main/chatliste_anbindung.h"
#include "app_state/app_test_hilfe.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/models/umfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// These strings skip KeltoAddress::encode, so they suit a test that writes the state's fields
// directly. Text that has to pass kontaktHinzufuegen is built with adresseAus instead.
QString adr(char c) { return QString(56, QChar::fromLatin1(c)); }
// Hashing the seed makes the address repeatable: the same seed gives the same address on each run,
// and different seeds give different contacts.
QString adresseAus(const char* saat) { return KeltoAddress::encode(crypto::sha256(QByteArray(saat))); }

// Returns a copy that shows the contact as it was at the time of the call, so it has to be called
// again after an operation to see the effect. A missing address gives nullopt, which the tests use
// to check that a contact is gone.
std::optional<ListenKontakt> kontaktIn(const ChatlisteDienste& d, const QString& adresse) {
  for (const ListenKontakt& k : d.kontakte()) {
    if (k.adresse == adresse) return k;
  }
  return std::nullopt;
}

TEST(ChatlisteAnbindung, ContactsMessagesAndConnectionAsPlainRecords) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  ChatlisteAnbindung d(*u.app);
  const Zeit t = zeitAusMillis(1'700'000'000'000);
  Contact::Optionen oben;
  oben.angeheftet = true;
  oben.stumm = true;
  // The contacts are written into the state after the services object was built, so the reads
  // below also show that it looks at the current state and keeps no list from its construction.
  u.app->kontakte = {Contact(adr('a'), t, ContactState::incomingPending),
                     Contact(adr('b'), t, ContactState::outgoingPending),
                     Contact(adr('c'), t, ContactState::active, oben)};
  const auto k = d.kontakte();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].stand, ListenKontakt::Stand::anfrageEin);
  EXPECT_EQ(k[1].stand, ListenKontakt::Stand::anfrageAus);
  EXPECT_EQ(k[2].stand, ListenKontakt::Stand::aktiv);
  // Pinned and muted come from oben. Archived was not set there and has to stay false, which would
  // catch flags being swapped in the conversion.
  EXPECT_TRUE(k[2].angeheftet && k[2].stumm && !k[2].archiviert);

  // A poll travels as the text form of the whole question with its answers. The list must take it
  // apart again, because it is expected to show "Pizza?" alone.
  const QString frage = Umfrage(QStringLiteral("Pizza?"), {QStringLiteral("ja"), QStringLiteral("nein")}).alsText();
  Message::Optionen weg;
  weg.widerrufen = true;
  // Both messages carry the same time t, so position decides which is the newest: the poll stands
  // last and is the one letzteNachricht has to return.
  u.app->nachrichten[adr('c')] = {
      Message(QStringLiteral("1"), adr('c'), adr('c'), QStringLiteral("hallo"), MessageKind::text, false, t,
              MessageStatus::read),
      Message(QStringLiteral("2"), adr('c'), adr('c'), frage, MessageKind::umfrage, false, t, MessageStatus::read)};
  // The stored kind is the general anhang, yet the record is expected to say sprache. What sets
  // this message apart as a voice note is the file name in its body.
  u.app->nachrichten[adr('a')] = {Message(QStringLiteral("3"), adr('a'), adr('a'),
                                          QStringLiteral("Sprachnachricht-20260101-101010.m4a"), MessageKind::anhang,
                                          false, t, MessageStatus::read, weg)};
  const auto letzte = d.letzteNachricht(adr('c'));
  ASSERT_TRUE(letzte);
  EXPECT_EQ(letzte->art, ListenNachricht::Art::umfrage);
  EXPECT_EQ(letzte->text, QStringLiteral("Pizza?"));
  EXPECT_EQ(letzte->gesendet.toMSecsSinceEpoch(), 1'700'000'000'000);
  const auto sprache = d.letzteNachricht(adr('a'));
  ASSERT_TRUE(sprache);
  EXPECT_EQ(sprache->art, ListenNachricht::Art::sprache);
  EXPECT_TRUE(sprache->widerrufen);
  // Contact b has no entry in nachrichten, which must give an empty result and not a blank record.
  EXPECT_FALSE(d.letzteNachricht(adr('b')));
  // Payments show their details, joined as the conversation shows them.
  const auto beleg = Zahlungsbeleg::baue({QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"), std::nullopt,
                                          150'000, std::nullopt, QString(64, QLatin1Char('a'))});
  // baue can refuse its input, and the next statement dereferences the result, so the test has to
  // stop here when there is no receipt.
  ASSERT_TRUE(beleg);
  u.app->nachrichten[adr('d')] = {Message(QStringLiteral("4"), adr('d'), adr('d'), beleg->alsJson(),
                                          MessageKind::zahlungsbeleg, false, t, MessageStatus::read)};
  EXPECT_EQ(d.letzteNachricht(adr('d'))->art, ListenNachricht::Art::zahlungsbeleg);
  // The receipt holds the amount in satoshi: 150'000 of 100'000'000 to the bitcoin is 0.0015,
  // shown without trailing zeros.
  EXPECT_EQ(d.letzteNachricht(adr('d'))->text, QStringLiteral("0.0015 BTC"));

  u.app->ungelesen[adr('c')] = 4;
  EXPECT_EQ(d.ungelesenIn(adr('c')), 4);
  // A chat without an entry in the unread map counts as 0.
  EXPECT_EQ(d.ungelesenIn(adr('b')), 0);
  u.app->verbindung = ConnectionState::connecting;
  EXPECT_EQ(d.verbindung(), ListenVerbindung::verbindet);
  u.app->verbindung = ConnectionState::error;
  EXPECT_EQ(d.verbindung(), ListenVerbindung::fehler);
  EXPECT_EQ(d.beispielAdresse(), QStringLiteral("B3XK-7QMD-2FTV-9SLN-4HRW-6JYC-8PZB-5NKQ-7WDM-3XRV…"));
  EXPECT_EQ(d.eigeneAdresse(), u.app->eigeneAdresse);
}

TEST(ChatlisteAnbindung, OperationsReachTheCoreAndComeBackAsRecords) {
  AppUmgebung u;
  const Zeit t = zeitAusMillis(1'700'000'000'000);
  const QString neu = adresseAus("neu");
  const QString ein = adresseAus("ein");
  const QString zwei = adresseAus("zwei");
  const QString alt = adresseAus("alt");
  // This time the fake core is filled, not the state, and before boot, so the contacts and
  // messages have to travel through the application to reach the records.
  u.kern->kontakte = {Contact(ein, t, ContactState::incomingPending), Contact(zwei, t, ContactState::incomingPending),
                      Contact(alt, t, ContactState::active)};
  // The star sits on the older of the two messages, so the starred list must find it by its mark
  // and cannot pass by taking the newest.
  Message::Optionen mitStern;
  mitStern.stern = t;
  u.kern->verlauf[alt] = {Message(QStringLiteral("x1"), alt, alt, QStringLiteral("Pizza heute?"), MessageKind::text,
                                  false, t, MessageStatus::read, mitStern),
                          Message(QStringLiteral("x2"), alt, alt, QStringLiteral("Gern"), MessageKind::text, false, t,
                                  MessageStatus::read)};
  u.kern->fassung = QStringLiteral("9.0.0");
  u.kern->unbekanntWiederhergestellt = true;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  AppUmgebung::laufen();
  ChatlisteAnbindung d(*u.app);

  // Each outcome of adding keeps its meaning across the two enumerations.
  struct Fall {
    const char* name;
    QString text;
    ListenHinzugefuegt art;
    // The address expected back, in its plain form. It is empty when the text was refused and
    // there is no contact to open.
    std::optional<QString> id;
  };
  // The expected outcome follows from what the core holds: neu is unknown to it, ein has an
  // incoming request waiting, and alt is already active. The second row types the address in its
  // formatted spelling but expects the plain one back as the id.
  const Fall faelle[] = {
      {"invalid", QStringLiteral("kein-text"), ListenHinzugefuegt::ungueltig, std::nullopt},
      {"new, formatted", app_state::adresseFormatiert(neu), ListenHinzugefuegt::angefragt, neu},
      {"their request", ein, ListenHinzugefuegt::angenommen, ein},
      {"known", alt, ListenHinzugefuegt::schonKontakt, alt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const HinzufuegenErgebnis e = runTask(d.kontaktHinzufuegen(f.text));
    EXPECT_EQ(e.art, f.art);
    EXPECT_EQ(e.id, f.id);
  }
  // Adding changed the contacts as well as returning an outcome: the unknown address now waits as
  // an outgoing request, and adding someone who had asked first accepted their request.
  EXPECT_EQ(kontaktIn(d, neu)->stand, ListenKontakt::Stand::anfrageAus);
  EXPECT_EQ(kontaktIn(d, ein)->stand, ListenKontakt::Stand::aktiv);

  runTask(d.anfrageAblehnen(zwei));
  EXPECT_FALSE(kontaktIn(d, zwei));
  // The empty arguments mean "leave as it is". Archiving alone gets a value, and the pin is
  // checked afterwards to show that it was not touched.
  runTask(d.setzeOrdnung(alt, std::nullopt, true, std::nullopt));
  const auto archiviert = kontaktIn(d, alt);
  ASSERT_TRUE(archiviert);
  EXPECT_TRUE(archiviert->archiviert);
  EXPECT_FALSE(archiviert->angeheftet);

  runTask(d.suche(QStringLiteral("pizza")));
  EXPECT_EQ(d.suchText(), QStringLiteral("pizza"));
  // The lower-case search word matches "Pizza heute?" regardless of case, while "Gern" does not
  // contain it, so one hit remains.
  ASSERT_EQ(d.suchTreffer().size(), 1u);
  EXPECT_EQ(d.suchTreffer()[0].id, QStringLiteral("x1"));
  // The starred messages are fetched by this call, and sterne() then reads the result.
  runTask(d.ladeSterne());
  ASSERT_EQ(d.sterne().size(), 1u);
  EXPECT_EQ(d.sterne()[0].text, QStringLiteral("Pizza heute?"));

  // Opening loads the whole history where the list had only the newest message.
  ASSERT_EQ(u.app->nachrichten[alt].size(), 1u);
  runTask(d.unterhaltungOeffnen(alt));
  EXPECT_EQ(u.app->nachrichten[alt].size(), 2u);
  EXPECT_EQ(d.letzteNachricht(alt)->text, QStringLiteral("Gern"));

  const QString notizen = runTask(d.notizenOeffnen());
  // The notes are a chat with oneself: their id is the own address, and opening them also makes
  // that address appear among the contacts.
  EXPECT_EQ(notizen, u.app->eigeneAdresse);
  EXPECT_TRUE(kontaktIn(d, notizen));

  // The hint is the version given to the core as fassung above. Putting the update off has to
  // clear it, so the list stops showing it.
  EXPECT_EQ(d.updateHinweis(), QStringLiteral("9.0.0"));
  runTask(d.updateSpaeter());
  EXPECT_EQ(d.updateHinweis(), std::nullopt);
  // The question comes from the flag set in the core before boot, and confirming it must take it
  // away.
  EXPECT_TRUE(d.wiederhergestelltUnbekannt());
  runTask(d.wiederhergestelltStimmt());
  EXPECT_FALSE(d.wiederhergestelltUnbekannt());
}

}  // namespace
}  // namespace kelto
