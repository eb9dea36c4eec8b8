/*
 * Runs the application state's contact, group and distribution list operations against a fake core
 * and checks both sides: what the state then shows and what reached the core. Each fixture test
 * gets its own environment, seeds contacts in the fake and, where needed, copies them into the
 * state, then runs one operation at a time to its end. Outcomes show up as a returned result, as
 * an error key in `fehler`, or as an exception. The fake's `aufrufe` list tells whether a request
 * got as far as the core.
 */
#include "app_state/app_test_hilfe.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// The hash turns any seed into key bytes of fixed length, so the same seed gives the same address
// again and different seeds give different contacts.
QString adresseAus(const QString& saat) { return KeltoAddress::encode(crypto::sha256(saat.toUtf8())); }

TEST(AppAdressen, FormattedInGroupsOfFour) {
  // Ten letters make groups of 4, 4 and 2: the short rest stays a group of its own, with no
  // padding and no dash after it.
  EXPECT_EQ(app_state::adresseFormatiert(QStringLiteral("abcdefghij")), QStringLiteral("ABCD-EFGH-IJ"));
  EXPECT_EQ(app_state::adresseFormatiert(QString()), QString());
  EXPECT_EQ(app_state::beispielAdresse(), QStringLiteral("B3XK-7QMD-2FTV-9SLN-4HRW-6JYC-8PZB-5NKQ-7WDM-3XRV…"));
  EXPECT_EQ(alsText(Hinzugefuegt::schonKontakt), QStringLiteral("Hinzugefuegt.schonKontakt"));
}

class Kontakte : public ::testing::Test {
 protected:
  void SetUp() override { u.mitPasswort(); }
  // Active contacts "k0".."k<n-1>" in the fake and in the state.
  QStringList aktive(int n) {
    QStringList adressen;
    for (int i = 0; i < n; ++i) {
      adressen << adresseAus(QStringLiteral("k%1").arg(i));
      u.kern->kontakte.emplace_back(adressen.back(), Zeit(), ContactState::active);
    }
    // Replaces the state's whole list, so contacts put into the fake earlier come along and
    // changes made in the state alone are lost.
    u.app->kontakte = u.kern->kontakte;
    return adressen;
  }
  AppUmgebung u;
};

TEST_F(Kontakte, AddingAContactInEveryState) {
  const QString anna = adresseAus(QStringLiteral("anna"));
  const QString ben = adresseAus(QStringLiteral("ben"));
  u.kern->kontakte.emplace_back(ben, Zeit(), ContactState::incomingPending);

  // The user's own address is well formed and still refused, with no id in the result.
  KontaktErgebnis r = runTask(u.app->kontaktHinzufuegen(u.app->eigeneAdresse));
  EXPECT_EQ(r.art, Hinzugefuegt::ungueltig);
  EXPECT_FALSE(r.id);
  EXPECT_EQ(u.app->fehler, QStringLiteral("adresseUngueltig"));
  EXPECT_EQ(runTask(u.app->kontaktHinzufuegen(QStringLiteral("kein-text"))).art, Hinzugefuegt::ungueltig);

  // Typed in groups with dashes: a request goes out, once; the stale key is cleared.
  r = runTask(u.app->kontaktHinzufuegen(app_state::adresseFormatiert(anna)));
  EXPECT_EQ(r.art, Hinzugefuegt::angefragt);
  EXPECT_EQ(r.id, anna);
  EXPECT_FALSE(u.app->fehler);
  // Repeating an open request gives the same answer, but the count below stays at 1: nothing is
  // sent twice.
  EXPECT_EQ(runTask(u.app->kontaktHinzufuegen(anna)).art, Hinzugefuegt::angefragt);
  EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("anfrage ") + anna.left(8)), 1);
  EXPECT_EQ(u.app->eigeneAnfragen().size(), 1U);
  EXPECT_EQ(u.app->offeneAnfragen().size(), 1U);

  AppPreferences::Aenderung nah;
  nah.nurNahbereich = true;
  u.app->einstellungen = u.app->einstellungen.copyWith(nah);
  // The same open request now reports `wartet` instead of `angefragt`; only the setting has
  // changed.
  EXPECT_EQ(runTask(u.app->kontaktHinzufuegen(anna)).art, Hinzugefuegt::wartet);

  // Adding someone whose request is pending accepts that request, so the second attempt finds an
  // active contact.
  EXPECT_EQ(runTask(u.app->kontaktHinzufuegen(ben)).art, Hinzugefuegt::angenommen);
  EXPECT_EQ(runTask(u.app->kontaktHinzufuegen(ben)).art, Hinzugefuegt::schonKontakt);
  ASSERT_EQ(u.app->aktiveKontakte().size(), 1U);
  EXPECT_EQ(u.app->aktiveKontakte().front().address(), ben);
}

TEST_F(Kontakte, DecliningAndRemovingDropTheLoadedChat) {
  const QString anna = adresseAus(QStringLiteral("anna"));
  u.kern->kontakte.emplace_back(anna, Zeit(), ContactState::incomingPending);
  u.app->kontakte = u.kern->kontakte;
  // An empty entry is enough: the key must exist beforehand for its absence to prove the removal.
  u.app->nachrichten[anna] = {};
  runTask(u.app->anfrageAblehnen(anna));
  EXPECT_FALSE(u.app->nachrichten.contains(anna));
  EXPECT_TRUE(u.app->kontakte.empty());
  EXPECT_THROW(runTask(u.app->anfrageAnnehmen(anna)), UnknownContactException);

  // `aktive` copies the fake's list, so the empty list at the end also shows that anna is gone
  // from the core.
  const QString ben = aktive(1).front();
  u.app->nachrichten[ben] = {};
  runTask(u.app->entferneKontakt(ben));
  EXPECT_FALSE(u.app->nachrichten.contains(ben));
  EXPECT_TRUE(u.app->kontakte.empty());
}

TEST_F(Kontakte, GroupSizeIsCheckedBeforeTheCore) {
  const QStringList k = aktive(22);
  // 17 contacts plus the user make the 18 members checked below.
  const QString id = runTask(u.app->legeGruppeAn(QStringLiteral(" Team "), k.mid(0, 17)));
  ASSERT_TRUE(u.app->gruppeZu(id));
  ASSERT_EQ(u.app->gruppeZu(id)->mitglieder().size(), 18);

  struct Fall {
    const char* name;
    QStringList neu;
    std::optional<QString> fehler;
    qsizetype mitglieder;
  };
  // Starting from 18, three more would make 21 and are refused, while k0 is already in, so the
  // last case adds two and reaches 20. That case alone changes the group, so it has to stay last.
  const std::vector<Fall> faelle = {
      {"drei zu viel", k.mid(17, 3), QStringLiteral("gruppeVoll"), 18},
      {"kein aktiver Kontakt", {adresseAus(QStringLiteral("fremd"))}, QStringLiteral("gruppeVoll"), 18},
      {"schon Mitglied zaehlt nicht", {k[0], k[17], k[18]}, std::nullopt, 20},
  };
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(fall.name);
    u.app->vergissFehler();
    // Calls pile up over the cases, so a refusal is shown by an unchanged count, not by zero.
    const qsizetype aufrufe = u.kern->aufrufe.count(QStringLiteral("fuegeZuGruppeHinzu"));
    runTask(u.app->fuegeZuGruppeHinzu(id, fall.neu));
    AppUmgebung::laufen();
    EXPECT_EQ(u.app->fehler, fall.fehler);
    EXPECT_EQ(u.app->gruppeZu(id)->mitglieder().size(), fall.mitglieder);
    if (fall.fehler) {
      EXPECT_EQ(u.kern->aufrufe.count(QStringLiteral("fuegeZuGruppeHinzu")), aufrufe);
    }
  }

  // Rules the core enforces reach the caller or become the guarded key.
  EXPECT_THROW(runTask(u.app->legeGruppeAn(QStringLiteral("  "), k.mid(0, 1))), ArgumentError);
  runTask(u.app->verlasseGruppe(id));
  AppUmgebung::laufen();
  runTask(u.app->benenneGruppe(id, QStringLiteral("Neu")));
  EXPECT_EQ(u.app->fehler, QStringLiteral("nichtMehrMoeglich"));
}

TEST_F(Kontakte, DistributionListsKeepFiftyAndCountTheirSends) {
  const QStringList k = aktive(3);
  QStringList sechzig;
  for (int i = 0; i < 60; ++i) sechzig << adresseAus(QStringLiteral("v%1").arg(i));
  // None of the 60 addresses is a contact: creating a list does not require it, but cuts the
  // members to 50 and trims the name.
  runTask(u.app->legeVerteilerAn(QStringLiteral(" Viele "), sechzig));
  ASSERT_EQ(u.app->verteiler.size(), 1U);
  EXPECT_EQ(u.app->verteiler.front().mitglieder().size(), 50);
  EXPECT_EQ(u.app->verteiler.front().name(), QStringLiteral("Viele"));
  EXPECT_TRUE(u.app->verteiler.front().id().startsWith(QStringLiteral("v-")));
  EXPECT_EQ(u.kern->verteiler.size(), 1U);

  // Keeps the two lists from being created at the same clock reading; deleting by id later must
  // hit just one.
  u.uhr.advance(std::chrono::microseconds(1));
  runTask(u.app->legeVerteilerAn(QStringLiteral("Drei"), k));
  const QString drei = u.app->verteiler.back().id();
  // One member is no longer an active contact: counted nowhere.
  u.app->kontakte.erase(u.app->kontakte.begin() + 1);
  // A key set beforehand shows that a successful send leaves `fehler` alone. Of k0, k1 and k2, k1
  // was erased above, hence two sent and none failed.
  u.app->setzeFehler(QStringLiteral("vorher"));
  VerteilerErgebnis r = runTask(u.app->sendeAnVerteiler(drei, QStringLiteral("hallo")));
  EXPECT_EQ(r.gesendet, 2);
  EXPECT_EQ(r.fehlgeschlagen, 0);
  EXPECT_EQ(u.app->fehler, QStringLiteral("vorher"));
  EXPECT_EQ(u.app->verlaufVon(k[0]).size(), 1U);

  // A text that is too long fails for both remaining members and, unlike the exception below,
  // replaces the key in `fehler`.
  r = runTask(u.app->sendeAnVerteiler(drei, QString(4097, QChar(u'a'))));
  EXPECT_EQ(r.gesendet, 0);
  EXPECT_EQ(r.fehlgeschlagen, 2);
  EXPECT_EQ(u.app->fehler, QStringLiteral("zuLang"));

  // A send that throws counts as failed and leaves its detail.
  u.kern->offen = false;
  u.app->setzeFehler(QStringLiteral("vorher"));
  r = runTask(u.app->sendeAnVerteiler(drei, QStringLiteral("hallo")));
  u.kern->offen = true;
  EXPECT_EQ(r.fehlgeschlagen, 2);
  EXPECT_EQ(u.app->fehler, QStringLiteral("vorher"));
  EXPECT_EQ(u.app->technisch, QStringLiteral("NotInitializedException: call initialize() first"));
  // The failure itself stays beside its text form, for the screens to tell its kind.
  EXPECT_THROW(std::rethrow_exception(u.app->technischerFehlschlag), NotInitializedException);

  runTask(u.app->loescheVerteiler(drei));
  EXPECT_EQ(u.app->verteiler.size(), 1U);
  EXPECT_EQ(u.kern->verteiler.size(), 1U);
  // Sending to a deleted list ends quietly with nothing sent instead of throwing.
  EXPECT_EQ(runTask(u.app->sendeAnVerteiler(drei, QStringLiteral("hallo"))).gesendet, 0);
}

TEST_F(Kontakte, TheRestoredIdentityIsConfirmed) {
  u.kern->unbekanntWiederhergestellt = true;
  EXPECT_TRUE(u.app->wiederhergestelltUnbekannt());
  u.app->wiederhergestelltStimmt();
  EXPECT_FALSE(u.app->wiederhergestelltUnbekannt());
}

}  // namespace
}  // namespace kelto
