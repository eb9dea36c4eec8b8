// Backups through the core: texts and attachment files of one identity restored on a fresh
// installation from the recovery words; another identity's backup changes nothing.
#include "core/anhang/ruhe_datei.h"
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "core/store/sqlite_verbindung.h"
#include "support/fehler_text.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::fehlerTextVon;
using test::Person;
using test::runTask;

class KernSicherungTest : public test::KernRelayTest {
 protected:
  // A fresh installation of an existing identity, offline.
  Person& wiederhergestellt(const QStringList& worte) {
    Person p;
    p.inst = std::make_unique<test::Installation>(r.relay, r.lager);
    p.schritte = std::make_shared<test::ListenSchritte>(*p.inst->kern);
    p.inst->kern->_setzeSchritte(p.schritte);
    runTask(p.inst->kern->restoreIdentity(worte));
    leute.push_back(std::move(p));
    return leute.back();
  }
  static QStringList dateienIn(const Person& p) {
    return QDir(p.inst->pfad(QStringLiteral("anhaenge"))).entryList(QDir::Files | QDir::Hidden);
  }
  static QStringList koerper(const Person& p, const QString& chat) {
    QStringList k;
    for (const Message& m : p.repo().verlauf(chat, 100)) k << m.body();
    k.sort();  // all written at the same instant of the test clock
    return k;
  }
  Message sendeDatei(Person& von, Person& an, const QString& name, const QByteArray& daten) {
    const QString pfad = von.inst->pfad(QStringLiteral("quelle_") + name);
    QFile f(pfad);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(daten);
    f.close();
    const Message m = runTask(von.kern().sendeAnhang(an.adresse(), pfad, false, daten.size(), name));
    EXPECT_TRUE(warte([&] { return an.repo().anhaenge(von.adresse()).enthaelt(m.id()); }));
    return m;
  }
};

TEST_F(KernSicherungTest, TextsAndTwoFilesComeBackOnAFreshInstallationAndAForeignBackupChangesNothing) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  for (const char* text : {"eins", "zwei"}) {
    runTask(b.kern().sendMessage(a.adresse(), QString::fromLatin1(text), std::nullopt, false, std::nullopt));
  }
  // Two attachments of the same name: restored under two files of their own.
  const QByteArray bild = QByteArray("Bild-").repeated(700);
  const QByteArray notiz = QByteArray("Notiz-").repeated(90);
  const Message m1 = sendeDatei(b, a, QStringLiteral("datei.txt"), bild);
  const Message m2 = sendeDatei(b, a, QStringLiteral("datei.txt"), notiz);
  runTask(a.kern().holeAnhang(b.adresse(), m1.id()));
  runTask(a.kern().holeAnhang(b.adresse(), m2.id()));
  runTask(a.kern().sendMessage(b.adresse(), QStringLiteral("danke"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return koerper(a, b.adresse()).size() == 5; }));
  const QStringList vorher = koerper(a, b.adresse());
  const QStringList worte = runTask(a.kern().getRecoveryPhrase());
  const QByteArray mitDateien = runTask(a.kern().erstelleSicherung(true));
  const QByteArray ohneDateien = runTask(a.kern().erstelleSicherung(false));
  EXPECT_GT(mitDateien.size(), ohneDateien.size() + bild.size());

  Person& neuA = wiederhergestellt(worte);
  ASSERT_EQ(neuA.adresse(), a.adresse());
  EXPECT_EQ(runTask(neuA.kern().spieleSicherungEin(mitDateien)), 5);
  EXPECT_EQ(koerper(neuA, b.adresse()), vorher);
  EXPECT_EQ(runTask(neuA.kern().anhangInhalt(b.adresse(), m1.id())), bild);
  EXPECT_EQ(runTask(neuA.kern().anhangInhalt(b.adresse(), m2.id())), notiz);
  const QStringList dateien = dateienIn(neuA);
  ASSERT_EQ(dateien.size(), 2) << dateien.join(QLatin1Char(' ')).toStdString();
  for (const QString& d : dateien) {
    EXPECT_TRUE(d.endsWith(QStringLiteral("_datei.txt"))) << d.toStdString();
    EXPECT_TRUE(runTask(RuheDatei::istVerschluesselt(neuA.inst->pfad(QStringLiteral("anhaenge/")) + d)));
  }

  // Played in again: nothing new, and the present files are kept, not written twice.
  EXPECT_EQ(runTask(neuA.kern().spieleSicherungEin(mitDateien)), 0);
  EXPECT_EQ(dateienIn(neuA), dateien);

  // Another identity's backup is refused as a whole.
  Person& c = neu();
  kennen(c, b);
  runTask(c.kern().sendMessage(b.adresse(), QStringLiteral("fremd"), std::nullopt, false, std::nullopt));
  const QByteArray fremd = runTask(c.kern().erstelleSicherung(true));
  EXPECT_EQ(fehlerTextVon(neuA.kern().spieleSicherungEin(fremd)),
            QStringLiteral("SicherungPasstNichtException: gehoert zu einer anderen Identitaet oder ist beschaedigt"));
  EXPECT_EQ(koerper(neuA, b.adresse()), vorher);
  EXPECT_FALSE(neuA.repo().kontakt(c.adresse()));
  EXPECT_EQ(dateienIn(neuA), dateien);

  // A locked core makes no backup and plays none in.
  runTask(neuA.kern().lock());
  EXPECT_EQ(fehlerTextVon(neuA.kern().erstelleSicherung(true)), test::kGesperrt);
  EXPECT_EQ(fehlerTextVon(neuA.kern().spieleSicherungEin(mitDateien)), test::kGesperrt);

  // A file whose row cannot take it is removed again: no file without a row.
  Person& dritte = wiederhergestellt(worte);
  dritte.kern()._db()->transaction([](SqliteVerbindung& v) {
    SqliteAnweisung(v, "CREATE TRIGGER kaputt BEFORE UPDATE ON anhaenge BEGIN SELECT RAISE(ABORT, 'kaputt'); END")
        .schritt();
  });
  EXPECT_EQ(runTask(dritte.kern().spieleSicherungEin(mitDateien)), 5);
  EXPECT_EQ(koerper(dritte, b.adresse()), vorher);
  EXPECT_TRUE(dateienIn(dritte).isEmpty()) << dateienIn(dritte).join(QLatin1Char(' ')).toStdString();
  for (const Message& m : {m1, m2}) {
    EXPECT_EQ(dritte.repo().anhaenge(b.adresse()).finde(m.id())->zustand(), AnhangZustand::angekuendigt);
  }
}

// The first device's backup played into a second one that holds newer texts of the same chat:
// the restored texts take their places by time, before the newer ones, and the newest text
// stays last in what the conversation loads.
TEST_F(KernSicherungTest, RestoredTextsTakeTheirPlaceByTimeAndTheNewestStayLast) {
  Person& a = neu();
  Person& b = neu();
  kennen(a, b);
  const auto minute = [this] { uhr().advance(std::chrono::minutes(1)); };
  minute();
  runTask(b.kern().sendMessage(a.adresse(), QStringLiteral("Oldest, from B"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return a.repo().verlauf(b.adresse(), 1).size() == 1; }));
  for (int i = 1; i < 60; ++i) {
    minute();
    runTask(a.kern().sendMessage(b.adresse(), QStringLiteral("Old %1").arg(i), std::nullopt, false, std::nullopt));
  }
  const QStringList worte = runTask(a.kern().getRecoveryPhrase());
  const QByteArray sicherung = runTask(a.kern().erstelleSicherung(false));

  Person& zweites = wiederhergestellt(worte);
  zweites.repo().speichereKontakt(Contact(b.adresse(), zeitAusMillis(1), ContactState::active));
  // Its own clock runs on past the first device's texts.
  uhr().advance(std::chrono::hours(2));
  for (const char* text : {"From the second device", "Newest"}) {
    minute();
    runTask(zweites.kern().sendMessage(b.adresse(), QString::fromLatin1(text), std::nullopt, false, std::nullopt));
  }
  EXPECT_EQ(runTask(zweites.kern().spieleSicherungEin(sicherung)), 60);

  const auto koerperIn = [](const std::vector<Message>& liste) {
    QStringList k;
    for (const Message& m : liste) k << m.body();
    return k;
  };
  QStringList erwartet{QStringLiteral("Oldest, from B")};
  for (int i = 1; i < 60; ++i) erwartet << QStringLiteral("Old %1").arg(i);
  erwartet << QStringLiteral("From the second device") << QStringLiteral("Newest");
  // What the conversation loads ends with the newest text; a longer page reaches the oldest.
  EXPECT_EQ(koerperIn(runTask(zweites.kern().getMessages(b.adresse(), 50))), erwartet.mid(12));
  EXPECT_EQ(koerperIn(runTask(zweites.kern().getMessages(b.adresse(), 100))), erwartet);
  // A search hit on the second device's text is among the newest, where the chat opens.
  const std::vector<Message> treffer = runTask(zweites.kern().suche(QStringLiteral("From the second device")));
  ASSERT_EQ(treffer.size(), 1U);
  const std::vector<Message> neueste = runTask(zweites.kern().getMessages(b.adresse(), 50));
  EXPECT_TRUE(
      std::any_of(neueste.begin(), neueste.end(), [&](const Message& m) { return m.id() == treffer.front().id(); }));
}

}  // namespace
}  // namespace kelto
