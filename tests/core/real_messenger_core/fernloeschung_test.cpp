// Remote wipe between installations through kelto-relay: requests and the code word from
// trusted contacts count towards the quorum; everything else is an ordinary message or nothing.
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "support/fehler_text.h"
#include "tools/relay/relay_hilfe.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::Person;
using test::runTask;

const QString kCodewort = QStringLiteral("Rote Ampel am Fluss");

Fernloeschung vertrauen(const QStringList& vertraute, std::int64_t schwelle) {
  Fernloeschung::Werte w;
  w.an = true;
  w.schwelle = schwelle;
  w.vertraute = vertraute;
  return Fernloeschung(w);
}

class FernloeschungTest : public test::KernRelayTest {
 protected:
  static std::vector<Message> verlauf(const Person& p, const QString& chat) { return p.repo().verlauf(chat, 100); }
};

TEST_F(FernloeschungTest, TheSecondTrustedContactMakesTheWipeDueOnceAndOthersStayOrdinary) {
  Person& a = neu();
  Person& b = neu();
  Person& c = neu();
  Person& d = neu();
  for (Person* p : {&b, &c, &d}) kennen(a, *p);
  // A quorum of one is raised to two.
  runTask(a.kern().setzeFernloeschung(vertrauen({b.adresse(), c.adresse()}, 1)));
  EXPECT_EQ(runTask(a.kern().getFernloeschung()).schwelle(), 2);
  EXPECT_FALSE(runTask(a.kern().hatFernCodewort()));
  runTask(a.kern().setzeFernCodewort(kCodewort));
  EXPECT_TRUE(runTask(a.kern().hatFernCodewort()));
  std::vector<Fernloeschung> ausgeloest;
  async::Subscription abo =
      a.kern().fernloeschungAusgeloest().listen([&](const Fernloeschung& f) { ausgeloest.push_back(f); });

  // B's request counts, alone it is not enough.
  runTask(b.kern().sendeLoeschanfrage(a.adresse()));
  ASSERT_TRUE(warte([&] { return a.repo().fernloeschung().anfragen().enthaelt(b.adresse()); }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(ausgeloest.empty());
  EXPECT_FALSE(a.repo().fernloeschung().faellig());
  EXPECT_TRUE(verlauf(a, b.adresse()).empty());

  // D is an active contact but not trusted: the code word is an ordinary message.
  const Message vonD = runTask(d.kern().sendMessage(a.adresse(), kCodewort, std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return verlauf(a, d.adresse()).size() == 1; }));
  EXPECT_EQ(verlauf(a, d.adresse())[0].body(), kCodewort);
  EXPECT_TRUE(ausgeloest.empty());

  // C's code word, spelled differently, completes the quorum: one event, due in ten minutes,
  // no message at A, and C's own copy is blanked by the receipt.
  const std::int64_t jetzt = uhr().nowMillis();
  const Message vonC = runTask(
      c.kern().sendMessage(a.adresse(), QStringLiteral("  rote   AMPEL am fluss "), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return ausgeloest.size() == 1; }));
  ASSERT_TRUE(ausgeloest[0].faellig().has_value());
  EXPECT_EQ(millisVon(*ausgeloest[0].faellig()), jetzt + 600'000);
  EXPECT_EQ(a.repo().fernloeschung().alsJson(), ausgeloest[0].alsJson());
  EXPECT_TRUE(verlauf(a, c.adresse()).empty());
  ASSERT_TRUE(warte([&] {
    const std::optional<Message> m = c.repo().nachricht(a.adresse(), c.adresse(), vonC.id());
    return m && m->body() == QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");
  }));

  // While the wipe is due, further requests change nothing and announce nothing. The text
  // after it arrives on the same queue, so the request was handled by then.
  runTask(b.kern().sendeLoeschanfrage(a.adresse()));
  runTask(b.kern().sendMessage(a.adresse(), QStringLiteral("danach"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return verlauf(a, b.adresse()).size() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(ausgeloest.size(), 1U);
  EXPECT_EQ(a.repo().fernloeschung().alsJson(), ausgeloest[0].alsJson());
  EXPECT_EQ(vonD.body(), kCodewort);
}

TEST_F(FernloeschungTest, TheCodeWordCountsOnlyFromATrustedActiveContactWithinTheLengthLimit) {
  Person& a = neu();
  const QString b = relay::test::Identitaet{}.adresse;
  a.repo().speichereKontakt(Contact(b, zeitAusMillis(1), ContactState::active));
  runTask(a.kern().setzeFernloeschung(vertrauen({b}, 2)));
  runTask(a.kern().setzeFernCodewort(kCodewort));
  auto text = [](const QString& t) {
    return Payload::text(QStringLiteral("id"), t, zeitAusMillis(1), std::nullopt, std::nullopt);
  };
  // Blanks around the word keep its normal form: 800 units still count, 801 do not.
  const QString lang800 = kCodewort + QString(800 - kCodewort.size(), QLatin1Char(' '));
  const QString lang801 = lang800 + QLatin1Char(' ');
  EXPECT_TRUE(a.kern()._istFernCodewort(b, text(lang800)));
  EXPECT_FALSE(a.kern()._istFernCodewort(b, text(lang801)));
  EXPECT_FALSE(a.kern()._istFernCodewort(b, text(QStringLiteral("Gruene Ampel am Fluss"))));
  EXPECT_FALSE(a.kern()._istFernCodewort(relay::test::Identitaet{}.adresse, text(kCodewort)));

  struct Fall {
    const char* name;
    std::function<void()> aendere;
  };
  const std::vector<Fall> faelle = {
      {"remote wipe off", [&] { runTask(a.kern().setzeFernloeschung(vertrauen({b}, 2).copyWith({.an = false}))); }},
      {"contact not active",
       [&] { a.repo().speichereKontakt(Contact(b, zeitAusMillis(1), ContactState::incomingPending)); }},
      {"no code word", [&] { runTask(a.kern().setzeFernCodewort(std::nullopt)); }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    f.aendere();
    EXPECT_FALSE(a.kern()._istFernCodewort(b, text(kCodewort)));
    // A request from the contact in this state is not counted either, unless only the word is gone.
    a.kern()._nimmLoeschanfrage(
        b, Payload::control(PayloadKind::loeschanfrage, QStringLiteral("r"), zeitAusMillis(uhr().nowMillis())));
    EXPECT_EQ(a.repo().fernloeschung().anfragen().enthaelt(b), std::string(f.name) == "no code word");
    runTask(a.kern().setzeFernloeschung(vertrauen({b}, 2)));
    a.repo().speichereKontakt(Contact(b, zeitAusMillis(1), ContactState::active));
    runTask(a.kern().setzeFernCodewort(kCodewort));
    EXPECT_TRUE(a.kern()._istFernCodewort(b, text(kCodewort)));
  }
  // A word of the wrong length is refused and the stored one stays.
  EXPECT_EQ(test::fehlerTextVon(a.kern().setzeFernCodewort(QStringLiteral("kurz"))),
            QStringLiteral("ArgumentError: Codewort braucht 6 bis 200 Zeichen"));
  EXPECT_TRUE(a.kern()._istFernCodewort(b, text(kCodewort)));
  // A locked core answers nothing.
  runTask(a.kern().lock());
  EXPECT_EQ(test::fehlerTextVon(a.kern().getFernloeschung()), test::kGesperrt);
  EXPECT_EQ(test::fehlerTextVon(a.kern().sendeLoeschanfrage(b)), test::kGesperrt);
}

}  // namespace
}  // namespace kelto
