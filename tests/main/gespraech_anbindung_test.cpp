// The conversation screens' reads over the real application state's fields: messages by
// kind and status, pins, reply lookups, reactions in order, lifetimes and new messages.
#include "main/gespraech_anbindung.h"
#include "app_state/app_test_hilfe.h"
#include "core/models/gruppe.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;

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
  spaet.angeheftet = zeitAusMillis(9'000);
  spaet.antwortAuf = QStringLiteral("a");
  spaet.widerrufen = true;
  app.nachrichten[QStringLiteral("peer")] = {nachricht("a", MessageKind::umfrage, MessageStatus::read, frueh),
                                             nachricht("b", MessageKind::text, MessageStatus::failed, spaet),
                                             nachricht("c", MessageKind::zahlungsbeleg, MessageStatus::sending)};
  Reaktionen r;
  Geordnet<QString, QString> zuA;
  zuA.setze(QStringLiteral("x"), QStringLiteral("👍"));
  zuA.setze(QStringLiteral("eigen"), QStringLiteral("😂"));
  r.setze(QStringLiteral("a"), zuA);
  app.reaktionen[QStringLiteral("peer")] = r;
  app.neueNachrichten.insert(QStringLiteral("c"));

  GespraechLeser l(app);
  const QList<GNachricht> v = l.verlaufVon(QStringLiteral("peer"));
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[0].art, GNachricht::Art::umfrage);
  EXPECT_EQ(v[0].status, GNachricht::Status::read);
  EXPECT_EQ(v[0].sternMs, 6'000);
  EXPECT_EQ(v[0].gesendetMs, 1'000);
  EXPECT_EQ(v[1].status, GNachricht::Status::failed);
  EXPECT_TRUE(v[1].widerrufen);
  EXPECT_EQ(v[2].art, GNachricht::Art::zahlungsbeleg);
  EXPECT_TRUE(l.verlaufVon(QStringLiteral("anders")).isEmpty());
  const QList<GNachricht> pins = l.angeheftete(QStringLiteral("peer"));
  ASSERT_EQ(pins.size(), 2);
  EXPECT_EQ(pins[0].id, QStringLiteral("b"));  // newest pin first
  EXPECT_EQ(l.bezugVon(QStringLiteral("peer"), v[1])->id, QStringLiteral("a"));
  EXPECT_FALSE(l.bezugVon(QStringLiteral("anders"), v[1]).has_value());
  const auto reaktionen = l.reaktionenZu(QStringLiteral("peer"), QStringLiteral("a"));
  ASSERT_EQ(reaktionen.size(), 2);
  EXPECT_EQ(reaktionen[0], std::make_pair(QStringLiteral("x"), QStringLiteral("👍")));
  EXPECT_TRUE(l.reaktionenZu(QStringLiteral("peer"), QStringLiteral("b")).isEmpty());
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
  nie.fristSekunden = 0;
  nie.zeigtAnwesenheit = false;
  app.kontakte = {Contact(QStringLiteral("eins"), zeitAusMillis(0), ContactState::active, eine),
                  Contact(QStringLiteral("nie"), zeitAusMillis(0), ContactState::active, nie),
                  Contact(QStringLiteral("std"), zeitAusMillis(0), ContactState::active)};
  GespraechLeser l(app);
  EXPECT_EQ(l.fristFuer(QStringLiteral("eins")), 3600);
  EXPECT_EQ(l.fristFuer(QStringLiteral("nie")), std::nullopt);
  EXPECT_EQ(l.fristFuer(QStringLiteral("std")), std::nullopt);
  AppPreferences::Werte w;
  w.messageLifetime = std::chrono::seconds(86400);
  app.einstellungen = AppPreferences(w);
  EXPECT_EQ(l.fristFuer(QStringLiteral("std")), 86400);
  EXPECT_EQ(l.fristFuer(QStringLiteral("nie")), std::nullopt);
  EXPECT_FALSE(l.kontakte()[1].anwesenheit);
  EXPECT_EQ(l.kontakte()[0].fristSekunden, 3600);
}

}  // namespace
}  // namespace kelto
