// The security screens of the program against kelto-relay as its own process, each
// installation with its own folder and real core: the connection test through a scripted SOCKS
// proxy, the remote wipe that trusted contacts set off, and a second device added with its join
// code and signed out again. Time runs on the manual clock of the newest program installation.
#include "core/net/socks_proxy.h"
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "main/programm_installation.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/data/texte.h"
#include "support/warte_bis.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kelto {
namespace {

using test::Hand;
using test::kPasswort;
using test::ProgrammInstallation;
using test::runTask;

// Every text a widget shows, labels and drawn texts alike.
QStringList texteIn(QWidget* w) {
  QStringList aus;
  if (!w) return aus;
  for (TextAnsicht* t : w->findChildren<TextAnsicht*>()) aus << t->text();
  for (QLabel* l : w->findChildren<QLabel*>()) aus << l->text();
  return aus;
}

// Installations of another identity with the core's own steps, as the program has them.
using RelayPerson = test::PersonMit<KernVersandSchritte>;

class SicherheitAmRelay : public test::RelayMitLeuten<RelayPerson> {
 protected:
  void TearDown() override {
    // Newest first, before the bare installations whose clocks were in force before theirs.
    while (!programme.empty()) programme.pop_back();
    Netzweg::socksZiel.reset();
    test::RelayMitLeuten<RelayPerson>::TearDown();
  }
  RelayPerson& neu() { return neuMit<KernVersandSchritte>(); }

  // The program on a folder of its own, started and booted, with nothing in it yet.
  // Through Tor it dials the relay by an onion name, which the proxy takes to loopback.
  ProgrammInstallation& programm() {
    QUrl onion = r.relay;
    onion.setHost(QStringLiteral("kelto.onion"));
    programme.push_back(std::make_unique<ProgrammInstallation>(r.relay, r.lager, onion));
    ProgrammInstallation& p = *programme.back();
    p.starte();
    runTask(p.app->boot());
    return p;
  }
  // ... with a new identity behind a password, online on the relay.
  ProgrammInstallation& mitIdentitaet() {
    ProgrammInstallation& p = programm();
    runTask(p.app->identitaetAnlegen());
    runTask(p.app->fuegePasswortHinzu(kPasswort));
    EXPECT_TRUE(warte([&] { return online(p); }));
    return p;
  }
  // Waits for `bedingung`, letting timers that are due on the clock in force fire on the way.
  bool warte(const std::function<bool()>& bedingung) {
    return test::warteBis([&] {
      if (!programme.empty()) programme.back()->uhr.advance(std::chrono::microseconds(0));
      return bedingung();
    });
  }
  static bool online(const ProgrammInstallation& p) {
    return p.echt && p.echt->verbindung() == ConnectionState::online;
  }
  // What the core stored behind the program's back, the state reads after a lock and unlock.
  void neuGeladen(ProgrammInstallation& p) {
    runTask(p.app->sperreWieder());
    ASSERT_TRUE(runTask(p.app->entsperreMitPasswort(kPasswort)));
    ASSERT_TRUE(warte([&] { return online(p); }));
  }
  // Moves the program's clock on in 2-second ticks until `bedingung` holds (at most 400 ticks).
  static bool mitTakt(ProgrammInstallation& p, const std::function<bool()>& bedingung) {
    for (int i = 0; i < 400; ++i) {
      if (QTest::qWaitFor(bedingung, 100)) return true;
      p.uhr.advance(std::chrono::seconds(2));
    }
    return bedingung();
  }

  std::vector<std::unique_ptr<ProgrammInstallation>> programme;
};

// --- the connection test ---

// The cards of the test screen top to bottom: step key, mark and, when shown, the detail.
QStringList testKarten(Home& h) {
  std::vector<std::pair<int, QString>> gefunden;
  for (QWidget* k : h.findChildren<QWidget*>()) {
    if (!k->objectName().startsWith(QStringLiteral("schritt-")) || !k->isVisibleTo(&h)) continue;
    QString zeile = k->objectName().mid(8) + u' ' + k->findChild<TextAnsicht*>(QStringLiteral("befund"))->text();
    if (auto* d = k->findChild<QLabel*>(QStringLiteral("detail"))) zeile += u' ' + d->text();
    gefunden.emplace_back(k->mapTo(&h, QPoint(0, 0)).y(), zeile);
  }
  std::sort(gefunden.begin(), gefunden.end());
  QStringList aus;
  for (const auto& [y, zeile] : gefunden) aus << zeile;
  return aus;
}

TEST_F(SicherheitAmRelay, TheConnectionTestScreenShowsEachOutcomeAgainstTheRelayAndAProxy) {
  test::SocksProxy tor;
  ProgrammInstallation& a = mitIdentitaet();
  Hand hand = a.hand();
  // Tor's port comes from the stored settings; the state reads them on the next unlock.
  AppPreferences::Werte werte;
  werte.torPort = tor.port();
  a.echt->_chatRepo()->speichereEinstellungen(AppPreferences(werte));
  neuGeladen(a);

  // In German the screen's texts for the steps read as the core's own details.
  a.h().go(QStringLiteral("set"));
  ASSERT_TRUE(hand.segment(QStringLiteral("sprache-karte"), QStringLiteral("de")));
  ASSERT_TRUE(warte([&] { return a.h().sprache == QStringLiteral("de"); }));
  // Tor on through the settings screen: the core goes online through the proxy.
  ASSERT_TRUE(hand.tippe(QStringLiteral("tor")));
  ASSERT_TRUE(warte([&] { return a.app->einstellungen.tor() && !tor.aufzeichnungen().isEmpty() && online(a); }));
  EXPECT_EQ(tor.aufzeichnungen().front().host, QStringLiteral("kelto.onion"));
  // The settings row opens the screen and runs the test.
  ASSERT_TRUE(hand.tippe(QStringLiteral("verbindung-pruefen")));
  ASSERT_EQ(a.h().screen, QStringLiteral("test"));
  ASSERT_TRUE(warte([&] { return !a.app->testLaeuft; }));
  const QString ort = QStringLiteral("127.0.0.1:") + QString::number(tor.port());
  EXPECT_EQ(testKarten(a.h()),
            (QStringList{QStringLiteral("pruefIdentitaet OK"), QStringLiteral("pruefFunk - der Schalter steht auf aus"),
                         QStringLiteral("pruefTor OK Orbot antwortet auf ") + ort, QStringLiteral("pruefRelay OK"),
                         QStringLiteral("pruefAngemeldet OK"), QStringLiteral("pruefLager OK")}));
  EXPECT_TRUE(
      texteIn(hand.finde(QStringLiteral("schritt-pruefLager"))).contains(a.h().t(QStringLiteral("pruefLager"))));
  EXPECT_EQ(hand.finde(QStringLiteral("test-starten"))->accessibleName(), a.h().t(QStringLiteral("connTestAgain")));

  // The storage server hands back other bytes once: only its step fails.
  ASSERT_GE(r.stoerung({{"ort", "lager.holen"}, {"art", "kurz"}, {"mal", 1}}), 0);
  ASSERT_TRUE(hand.tippe(QStringLiteral("test-starten")));
  ASSERT_TRUE(warte([&] { return !a.app->testLaeuft; }));
  const QStringList lager = testKarten(a.h());
  ASSERT_EQ(lager.size(), 6);
  EXPECT_EQ(lager[4], QStringLiteral("pruefAngemeldet OK"));
  EXPECT_TRUE(lager[5].startsWith(QStringLiteral("pruefLager ! "))) << lager[5].toStdString();

  // Something else answers on Tor's port now: the steps behind the proxy are skipped.
  tor.skript.wahl = QByteArray("\x05\xff", 2);
  ASSERT_TRUE(hand.tippe(QStringLiteral("test-starten")));
  ASSERT_TRUE(warte([&] { return !a.app->testLaeuft; }));
  EXPECT_EQ(testKarten(a.h()),
            (QStringList{QStringLiteral("pruefIdentitaet OK"), QStringLiteral("pruefFunk - der Schalter steht auf aus"),
                         QStringLiteral("pruefTor ! Tor ist an, aber auf ") + ort +
                             QStringLiteral(" antwortet kein Orbot (dort laeuft kein SOCKS5-Proxy). Orbot starten "
                                            "oder Tor in den Einstellungen ausschalten."),
                         QStringLiteral("pruefRelay -"), QStringLiteral("pruefAngemeldet -"),
                         QStringLiteral("pruefLager -")}));

  // Tor off and the relay gone: the relay step fails and says why.
  a.h().go(QStringLiteral("set"));
  ASSERT_TRUE(hand.tippe(QStringLiteral("tor")));
  ASSERT_TRUE(warte([&] { return !a.app->einstellungen.tor() && online(a); }));
  r.stoppe();
  ASSERT_TRUE(warte([&] { return !online(a); }));
  ASSERT_TRUE(hand.tippe(QStringLiteral("verbindung-pruefen")));
  ASSERT_TRUE(warte([&] { return !a.app->testLaeuft; }));
  EXPECT_EQ(testKarten(a.h()),
            (QStringList{QStringLiteral("pruefIdentitaet OK"), QStringLiteral("pruefFunk - der Schalter steht auf aus"),
                         QStringLiteral("pruefRelay ! keine offene Verbindung zum Relay"),
                         QStringLiteral("pruefAngemeldet -"), QStringLiteral("pruefLager -")}));
}

// --- the remote wipe ---

TEST_F(SicherheitAmRelay, TwoTrustedContactsWipeTheProgramAfterTheCountdownOfItsBanner) {
  RelayPerson& b = neu();
  RelayPerson& c = neu();
  RelayPerson& d = neu();
  ProgrammInstallation& a = mitIdentitaet();
  const QString adresse = a.app->eigeneAdresse;
  for (RelayPerson* p : {&b, &c, &d}) {
    a.echt->_chatRepo()->speichereKontakt(Contact(p->adresse(), zeitAusMillis(1), ContactState::active));
    p->repo().speichereKontakt(Contact(adresse, zeitAusMillis(1), ContactState::active));
  }
  neuGeladen(a);
  Hand hand = a.hand();

  // B and C trusted with a quorum of two, and a code word, all on the settings screen.
  a.h().go(QStringLiteral("set"));
  ASSERT_TRUE(hand.richteFernloeschungEin({b.adresse(), c.adresse()}, QStringLiteral("Roter Mond ueber Bonn"),
                                          QStringLiteral("Roter Mond ueber Bonn"), kPasswort));
  ASSERT_TRUE(warte([&] { return a.app->hatFernCodewort; }));
  const Fernloeschung gespeichert = runTask(a.echt->getFernloeschung());
  EXPECT_TRUE(gespeichert.an());
  EXPECT_EQ(gespeichert.schwelle(), 2);
  EXPECT_EQ(QSet<QString>(gespeichert.vertraute().begin(), gespeichert.vertraute().end()),
            QSet<QString>({b.adresse(), c.adresse()}));
  a.h().go(QStringLiteral("chats"));

  // D is not trusted: its code word is an ordinary message. B's request alone is not enough.
  runTask(d.kern().sendMessage(adresse, QStringLiteral("roter mond ueber bonn"), std::nullopt, false, std::nullopt));
  runTask(b.kern().sendeLoeschanfrage(adresse));
  ASSERT_TRUE(warte([&] {
    return a.echt->_chatRepo()->fernloeschung().anfragen().enthaelt(b.adresse()) &&
           !a.echt->_chatRepo()->verlauf(d.adresse(), 10).empty();
  }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(a.app->loeschungUm);
  EXPECT_EQ(hand.finde(QStringLiteral("fern-banner")), nullptr);

  // C writes the code word: the wipe is due in ten minutes and the banner counts down.
  runTask(
      c.kern().sendMessage(adresse, QStringLiteral("  roter MOND ueber   bonn"), std::nullopt, false, std::nullopt));
  const auto bannerText = [&]() -> QString {
    QWidget* banner = hand.finde(QStringLiteral("fern-banner"));
    return banner ? banner->findChild<TextAnsicht*>(QStringLiteral("fern-banner-text"))->text() : QString();
  };
  const QString zehn = a.h().t(QStringLiteral("wipeBanner")).replace(QStringLiteral("{m}"), QStringLiteral("10"));
  ASSERT_TRUE(warte([&] { return bannerText() == zehn; })) << bannerText().toStdString();
  EXPECT_TRUE(a.echt->_chatRepo()->verlauf(c.adresse(), 10).empty());
  // The banner's repaint waits on the wall clock; any notification of the state redraws it.
  a.uhr.advance(std::chrono::seconds(570));
  a.app->notifyListeners();
  EXPECT_TRUE(warte([&] {
    return bannerText() ==
           a.h().t(QStringLiteral("wipeBannerSec")).replace(QStringLiteral("{s}"), QStringLiteral("30"));
  })) << bannerText().toStdString();
  EXPECT_TRUE(a.app->hatIdentitaet);
  a.uhr.advance(std::chrono::seconds(30));
  ASSERT_TRUE(warte([&] { return !a.app->hatIdentitaet && a.h().screen == QLatin1StringView("onboard"); }));
  EXPECT_FALSE(QFileInfo::exists(a.ordner.path() + QStringLiteral("/kelto.db")));
  EXPECT_FALSE(QFileInfo::exists(vault_store::vaultDateiIn(a.ordner.path())));
}

// --- the device pages ---

TEST_F(SicherheitAmRelay, ASecondDeviceJoinsWithTheCodeOfTheDevicesDialogAndIsSignedOutAgain) {
  RelayPerson& c = neu();
  ProgrammInstallation& eins = mitIdentitaet();
  const QString adresse = eins.app->eigeneAdresse;
  c.repo().speichereKontakt(Contact(adresse, zeitAusMillis(1), ContactState::active));
  const QStringList woerter = runTask(eins.app->phraseAusEinstellungen());
  ASSERT_EQ(woerter.size(), 12);

  // The second installation restores the words; the relay's list does not name it yet.
  ProgrammInstallation& zwei = programm();
  Hand hand2 = zwei.hand();
  ASSERT_TRUE(hand2.tippe(QStringLiteral("wiederherstellen-link")));
  ASSERT_TRUE(warte([&] { return hand2.finde(QStringLiteral("woerter-feld")) != nullptr; }));
  hand2.finde<QPlainTextEdit>(QStringLiteral("woerter-feld"))->setPlainText(woerter.join(u' '));
  ASSERT_TRUE(hand2.tippe(QStringLiteral("wiederherstellen")));
  ASSERT_TRUE(warte([&] { return zwei.h().screen == QLatin1StringView("chats"); }));
  EXPECT_EQ(zwei.app->eigeneAdresse, adresse);
  ASSERT_TRUE(warte([&] { return hand2.finde(QStringLiteral("beitrittscode-eingabe")) != nullptr; }));
  EXPECT_EQ(zwei.app->geraeteStand(), ListenStand::beitrittNoetig);

  // The first opens the devices dialog on its own ID screen and adds a device.
  Hand hand1 = eins.hand();
  eins.h().go(QStringLiteral("id"));
  ASSERT_TRUE(hand1.tippe(QStringLiteral("geraete-verwalten")));
  ASSERT_TRUE(hand1.tippe(QStringLiteral("geraet-hinzufuegen")));
  ASSERT_TRUE(warte([&] { return hand1.finde(QStringLiteral("beitrittscode")) != nullptr; }));
  const QString code = hand1.finde<QLabel>(QStringLiteral("beitrittscode"))->text();
  EXPECT_EQ(eins.app->beitrittscode(), code);

  // The second types it into its join card in lower case and waits to be admitted.
  hand2.finde<QLineEdit>(QStringLiteral("beitrittscode-eingabe"))->setText(code.toLower());
  ASSERT_TRUE(hand2.tippe(QStringLiteral("beitritt-senden")));
  ASSERT_TRUE(warte([&] { return hand2.finde(QStringLiteral("beitritt-abbrechen")) != nullptr; }));
  ASSERT_TRUE(mitTakt(zwei, [&] {
    return zwei.app->geraeteStand() == ListenStand::mitglied && hand1.finde(QStringLiteral("geraet-hinzugefuegt"));
  }));
  ASSERT_TRUE(warte([&] { return hand2.finde(QStringLiteral("beitritts-karte")) == nullptr && online(zwei); }));
  const int neueId = *zwei.echt->geraetId();
  ASSERT_TRUE(hand1.tippe(QStringLiteral("beitrittscode-schliessen")));
  ASSERT_TRUE(warte([&] { return hand1.finde(QStringLiteral("geraet-") + QString::number(neueId)) != nullptr; }));
  EXPECT_EQ(eins.app->eigeneGeraete().size(), 2U);
  runTask(c.kern()._holeListeNach(adresse));
  EXPECT_EQ(c.kern()._listeVon(adresse)->kennungen(), (std::set<int>{*eins.echt->geraetId(), neueId}));

  // The second writes to the contact; the first gets its copy and so a session with it.
  zwei.echt->_chatRepo()->speichereKontakt(Contact(c.adresse(), zeitAusMillis(1), ContactState::active));
  const Message text =
      runTask(zwei.echt->sendMessage(c.adresse(), QStringLiteral("vom zweiten"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] {
    const std::vector<Message> kopie = eins.echt->_chatRepo()->verlauf(c.adresse(), 10);
    return !kopie.empty() && kopie.back().id() == text.id() && !c.repo().verlauf(adresse, 10).empty();
  }));

  // Signed out from the first after the question and the password: the second forgets the
  // identity and its onboarding names the device that did it.
  ASSERT_TRUE(hand1.tippe(QStringLiteral("abmelden-") + QString::number(neueId)));
  ASSERT_TRUE(hand1.tippe(QStringLiteral("frage-ja")));
  ASSERT_TRUE(hand1.passwort(kPasswort));
  ASSERT_TRUE(warte([&] { return hand1.finde(QStringLiteral("geraet-") + QString::number(neueId)) == nullptr; }));
  // The first tells the second directly over their session.
  ASSERT_TRUE(mitTakt(zwei, [&] { return zwei.app->abgemeldet && zwei.h().screen == QLatin1StringView("onboard"); }));
  ASSERT_TRUE(warte([&] { return hand2.finde(QStringLiteral("abgemeldet")) != nullptr; }));
  const QString hinweis =
      zwei.h()
          .t(QStringLiteral("abgemeldetHinweis"))
          .replace(QStringLiteral("{von}"),
                   zwei.h()
                       .t(QStringLiteral("abgemeldetVon"))
                       .replace(QStringLiteral("{name}"), data::isoliert(RealMessengerCore::_geraeteName())));
  EXPECT_TRUE(texteIn(hand2.finde(QStringLiteral("abgemeldet"))).contains(hinweis))
      << texteIn(hand2.finde(QStringLiteral("abgemeldet"))).join(u'|').toStdString();
  EXPECT_FALSE(zwei.app->hatIdentitaet);
  EXPECT_EQ(eins.app->geraeteStand(), ListenStand::mitglied);
  zwei.uhr.advance(std::chrono::seconds(61));  // past the minute in which the contact's copy counts as fresh
  runTask(c.kern()._holeListeNach(adresse));
  EXPECT_EQ(c.kern()._listeVon(adresse)->kennungen(), std::set<int>{*eins.echt->geraetId()});
}

}  // namespace
}  // namespace kelto
