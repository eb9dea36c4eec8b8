// The chat list's services over the real application state on the fake core: the records
// it hands the screens, and that missing operations refuse instead of pretending.
#include "main/chatliste_anbindung.h"
#include "app_state/app_test_hilfe.h"
#include "base/errors.h"
#include "core/models/umfrage.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

QString adr(char c) { return QString(56, QChar::fromLatin1(c)); }

TEST(ChatlisteAnbindung, ContactsMessagesAndConnectionAsPlainRecords) {
  AppUmgebung u;
  runTask(u.app->boot());
  runTask(u.app->identitaetAnlegen());
  ChatlisteAnbindung d(*u.app);
  const Zeit t = zeitAusMillis(1'700'000'000'000);
  Contact::Optionen oben;
  oben.angeheftet = true;
  oben.stumm = true;
  u.app->kontakte = {Contact(adr('a'), t, ContactState::incomingPending),
                     Contact(adr('b'), t, ContactState::outgoingPending),
                     Contact(adr('c'), t, ContactState::active, oben)};
  const auto k = d.kontakte();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].stand, ListenKontakt::Stand::anfrageEin);
  EXPECT_EQ(k[1].stand, ListenKontakt::Stand::anfrageAus);
  EXPECT_EQ(k[2].stand, ListenKontakt::Stand::aktiv);
  EXPECT_TRUE(k[2].angeheftet && k[2].stumm && !k[2].archiviert);

  const QString frage = Umfrage(QStringLiteral("Pizza?"), {QStringLiteral("ja"), QStringLiteral("nein")}).alsText();
  Message::Optionen weg;
  weg.widerrufen = true;
  u.app->nachrichten[adr('c')] = {
      Message(QStringLiteral("1"), adr('c'), adr('c'), QStringLiteral("hallo"), MessageKind::text, false, t,
              MessageStatus::read),
      Message(QStringLiteral("2"), adr('c'), adr('c'), frage, MessageKind::umfrage, false, t, MessageStatus::read)};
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
  EXPECT_FALSE(d.letzteNachricht(adr('b')));

  u.app->ungelesen[adr('c')] = 4;
  EXPECT_EQ(d.ungelesenIn(adr('c')), 4);
  EXPECT_EQ(d.ungelesenIn(adr('b')), 0);
  u.app->verbindung = ConnectionState::connecting;
  EXPECT_EQ(d.verbindung(), ListenVerbindung::verbindet);
  u.app->verbindung = ConnectionState::error;
  EXPECT_EQ(d.verbindung(), ListenVerbindung::fehler);
  EXPECT_EQ(d.beispielAdresse(), QStringLiteral("B3XK-7QMD-2FTV-9SLN-4HRW-6JYC-8PZB-5NKQ-7WDM-3XRV…"));
  EXPECT_EQ(d.eigeneAdresse(), u.app->eigeneAdresse);
  EXPECT_THROW(runTask(d.setzeOrdnung(adr('c'), true, std::nullopt, std::nullopt)), StateError);
}

}  // namespace
}  // namespace kelto
