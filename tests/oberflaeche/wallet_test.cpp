// The wallet page and the payment cards on a fake state: the set-up, the wallet view, the
// send section and its confirm sheet, the request and receipt bubbles with their dialogs,
// and receipt checks against an Esplora server on loopback.
#include "oberflaeche/wallet/wallet.h"
#include "am_fenster.h"
#include "base/async/completer.h"
#include "base/errors.h"
#include "core/wallet/esplora.h"
#include "core/zahlung/zahlungsbeleg.h"
#include "einfuegen.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"
#include "oberflaeche/wallet/standbild_wallet.h"
#include "oberflaeche/wallet/wallet_teile.h"
#include "oberflaeche/zahlung/zahlung.h"
#include "support/esplora_server.h"
#include "support/run_task.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"
#include "zugangs_baum.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::warteBis;
using wallet::BitcoinNetz;

// Both addresses carry the same bech32 data and differ in the network prefix, and with it the
// checksum. A test that swaps one for the other therefore checks the network alone: against a
// signet wallet, kMainAdresse is well formed but belongs to the wrong chain.
const QString kSignetAdresse = QStringLiteral("tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx");
const QString kMainAdresse = QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
// A valid BIP 39 phrase of twelve words, separated by single spaces so that split(u' ') yields
// exactly the twelve the word cards count. BelegTest also opens a real wallet from it, so the
// words and their checksum must stay valid.
const QString kWalletWoerter =
    QStringLiteral("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
// A BOLT 11 example: 0.0025 BTC, made at 1496314658, valid for 60 s.
const QString kRechnung = QStringLiteral(
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqc"
    "yq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut353s06f"
    "v3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh");
// The LL suffix keeps the product in 64 bits: 1496314658000 does not fit into 32. The expiry tests
// add to this value; with 60 s of validity the invoice ends at kRechnungMs + 60'000.
constexpr std::int64_t kRechnungMs = 1496314658LL * 1000;

// Records each call in order instead of a final state, so a test can see that showing the secret
// was announced once and taken back once, as {true, false}.
class HomeMitGeheimnis : public StandbildDienste {
 public:
  QList<bool> sichtbar;
  void geheimnisSichtbar(bool s) override { sichtbar << s; }
};

// Stands in for a built payment without any keys or inputs. The size is fixed at 141 vbytes, so
// tests that derive the fee from a rate multiply by 141 themselves. The default txid is 64 times
// "a"; pass another one where a test must show that the text comes from this very payment.
wallet::GebauteZahlung gebaut(std::int64_t betrag, std::int64_t gebuehr, QString txid = QString(64, u'a')) {
  wallet::GebauteZahlung z;
  z.betrag = betrag;
  z.gebuehr = gebuehr;
  z.vbytes = 141;
  z.txid = std::move(txid);
  return z;
}

// Runs a real Home on three fakes. A test sets fields on `st` or `w`, calls melde() when the view
// is already open, and reads the result from the widgets or from the call log `w.aufrufe`. The
// fakes are declared before `home` because it is built on references to them and has to be
// destroyed first.
class WalletTest : public testing::Test {
 protected:
  // Acts on the application object, which all tests of the suite share, so once per suite is
  // enough.
  static void SetUpTestSuite() { app_thema::folgeAnzeigeThema(*qApp); }
  void SetUp() override {
    // Fixed to English because t() looks up English texts and many expectations are written out in
    // English. A test that needs German sets it again and calls melde().
    st.e.sprache = QStringLiteral("en");
    st.identitaet = true;
    // Passes changes of the fake wallet on to the state the home was built on. This is why a test
    // calls w.melde() after changing `w`, and needs no call of its own on `st`.
    w.melde = [this] { st.melde(); };
    home = std::make_unique<Home>(st);
    registriereSicherheit(*home, si);
    registriereWallet(*home, w);
    registriereZahlung(*home, w);
    home->resize(420, 1400);
    home->show();
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    // The home goes while the fakes it refers to still exist. The clock is shared by the whole
    // process, so a time set by an invoice test is withdrawn here; otherwise later tests would run
    // in 2017.
    home.reset();
    uhr::setzeManuell(std::nullopt);
  }
  // English whatever st.e.sprache says. Tests that switch the language ask data::textFuer with
  // that language instead.
  QString t(const char* key) const { return data::textFuer(u"en", QString::fromLatin1(key)); }
  template <typename W = QWidget>
  W* finde(const QString& name) const {
    // Takes the first match not hidden within the home, so a widget that still exists but has been
    // hidden does not count. A null result thus means "not shown", which is what the tests for
    // closed sheets and missing rows rely on.
    for (W* x : home->findChildren<W*>(name)) {
      if (x->isVisibleTo(home.get())) return x;
    }
    return nullptr;
  }
  QString textVon(const QString& name) const {
    auto* x = finde<TextAnsicht>(name);
    // The marker makes a comparison fail with a readable message when the widget is missing, where
    // a null pointer would end the whole run.
    return x ? x->text() : QStringLiteral("<fehlt>");
  }
  bool aktiv(const QString& name) const {
    auto* b = finde<Bedienbar>(name);
    // False for a missing control as well as for an inactive one. Where the difference matters,
    // look the control up with finde() and check the pointer too.
    return b && b->aktiv();
  }
  // Presses only what a person could press: the control must be visible and active. A failed
  // ASSERT leaves just this helper, so the test goes on after it; the failure is still recorded
  // under the control's name.
  void tippe(const QString& name) {
    auto* b = finde<Bedienbar>(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    ASSERT_TRUE(b->aktiv()) << name.toStdString();
    test::klicke(b);
  }
  WalletSeite& seite() { return *walletVon(*home); }
  void oeffne() {
    // The page may need some turns of the event loop to appear, so the helper waits until it is
    // visible. Fields set on `w` before this call decide whether it opens with the set-up or with
    // the wallet view.
    seite().oeffneWallet();
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-seite")) != nullptr; }));
  }

  HomeMitGeheimnis st;
  StandbildSicherheit si;
  StandbildWallet w;
  std::unique_ptr<Home> home;
};

// --- set-up ---

TEST_F(WalletTest, MainnetNeedsTheAcknowledgementAndEachChipResetsServerAndAcknowledgement) {
  oeffne();
  // Signet is the choice a fresh page starts with, together with its standard server, and it needs
  // no acknowledgement.
  EXPECT_EQ(finde<QLineEdit>(QStringLiteral("wallet-server"))->text(),
            wallet::netz::esploraStandard(BitcoinNetz::signet));
  EXPECT_TRUE(aktiv(QStringLiteral("wallet-anlegen")));
  // An address of the person's own is entered first, so that the next check proves that the chip
  // replaces the field's content and does not merely fill an empty field.
  finde<QLineEdit>(QStringLiteral("wallet-server"))->setText(QStringLiteral("https://eigener.example/api"));
  tippe(QStringLiteral("wallet-wahl-main"));
  EXPECT_EQ(finde<QLineEdit>(QStringLiteral("wallet-server"))->text(),
            wallet::netz::esploraStandard(BitcoinNetz::mainnet));
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-anlegen")));
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-einspielen")));
  tippe(QStringLiteral("wallet-mainnet-ok"));
  EXPECT_TRUE(aktiv(QStringLiteral("wallet-anlegen")));
  EXPECT_TRUE(aktiv(QStringLiteral("wallet-einspielen")));
  // The detour over another chip shows that the acknowledgement is not remembered: back on mainnet
  // it has to be given again before a wallet can be created.
  tippe(QStringLiteral("wallet-wahl-regtest"));
  EXPECT_EQ(finde(QStringLiteral("wallet-mainnet-ok")), nullptr);
  tippe(QStringLiteral("wallet-wahl-main"));
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-anlegen")));
}

TEST_F(WalletTest, CreateShowsTheWordsUnderTheSecretCountAndRefreshesOnlyAfterwards) {
  // The words the fake hands out for the new wallet. They have to be in place before the button is
  // pressed.
  w.woerter = kWalletWoerter.split(u' ');
  oeffne();
  tippe(QStringLiteral("wallet-anlegen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-woerter")) != nullptr; }));
  EXPECT_TRUE(
      w.aufrufe.contains(QStringLiteral("legeWalletAn|signet|") + wallet::netz::esploraStandard(BitcoinNetz::signet)));
  // Exactly one announcement so far, made with the words on screen. The refresh has to wait until
  // the words are closed, hence the check that the log does not contain it yet.
  EXPECT_EQ(st.sichtbar, QList<bool>{true});
  EXPECT_FALSE(w.aufrufe.contains(QStringLiteral("aktualisiereWallet")));
  for (int i = 1; i <= 12; ++i) {
    auto* k = finde(QStringLiteral("wallet-wort-") + QString::number(i));
    ASSERT_NE(k, nullptr) << i;
    // The cards count from 1 and the list from 0: card 1 reads "1. abandon" and card 12 reads "12.
    // about".
    EXPECT_EQ(k->findChild<TextAnsicht*>()->text(), QString::number(i) + QStringLiteral(". ") + w.woerter[i - 1]);
  }
  tippe(QStringLiteral("wallet-woerter-fertig"));
  ASSERT_TRUE(warteBis([&] { return w.aufrufe.contains(QStringLiteral("aktualisiereWallet")); }));
  // Closing the words takes the announcement back. A missing or doubled `false` would show up
  // here, since the whole sequence is compared.
  EXPECT_EQ(st.sichtbar, (QList<bool>{true, false}));
}

TEST_F(WalletTest, WhileACreationRunsBothButtonsAreInactive) {
  w.woerter = kWalletWoerter.split(u' ');
  // A pointer rather than an optional: g++ 12 at -O2 takes the optional's destructor for a read
  // of an uninitialised shared pointer.
  auto tor = std::make_unique<async::Completer<>>();
  // Holds the creation inside the fake until the test completes `tor`, which keeps the page in its
  // busy state for as long as the checks need. Once `tor` is reset, the null check lets later
  // creations through at once.
  w.beiOperation = [&](QString op) -> QCoro::Task<> {
    if (op.startsWith(u"legeWalletAn") && tor) co_await *tor;
  };
  oeffne();
  tippe(QStringLiteral("wallet-anlegen"));
  // A second press, or the import, while the store has not answered reaches nothing.
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-anlegen")));
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-einspielen")));
  auto* knopf = finde<Bedienbar>(QStringLiteral("wallet-anlegen"));
  ASSERT_NE(knopf, nullptr);
  // Clicks the widget directly because tippe() insists on an active control, and here the point is
  // that a click on the inactive one has no effect.
  QTest::mouseClick(knopf, Qt::LeftButton, {}, knopf->rect().center());
  QCoreApplication::processEvents();
  tor->complete();
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-woerter")) != nullptr; }));
  // The log is read after the held creation has finished, so a second call caused by the extra
  // click would be counted as well.
  EXPECT_EQ(w.aufrufe.filter(QStringLiteral("legeWalletAn")).size(), 1);
  tippe(QStringLiteral("wallet-woerter-fertig"));
  tor.reset();
}

TEST_F(WalletTest, PasteIntoTheWordsTakesOnlyTextAndSurvivesAnEmptyClipboard) {
  oeffne();
  test::pruefeEinfuegen(finde<QPlainTextEdit>(QStringLiteral("wallet-einspielen-woerter")));
}

TEST_F(WalletTest, RefusedServerAndRefusedWordsShowTheirTextAndTheWordsAreCleared) {
  oeffne();
  // Plain http to a public host. The check of the log further down shows that this is refused in
  // the page itself, before the store is asked to create anything.
  finde<QLineEdit>(QStringLiteral("wallet-server"))->setText(QStringLiteral("http://esplora.example/api"));
  tippe(QStringLiteral("wallet-anlegen"));
  EXPECT_EQ(textVon(QStringLiteral("wallet-fehler")), t("walletServerHttps"));
  EXPECT_FALSE(
      std::any_of(w.aufrufe.begin(), w.aufrufe.end(), [](const QString& a) { return a.startsWith("legeWalletAn"); }));

  // Pressing the chip restores signet's standard server, which the expected call below contains.
  // Without it the http address would still be in the field.
  tippe(QStringLiteral("wallet-wahl-signet"));
  // The store refuses by returning the key of a text, not by throwing; the page looks the key up
  // in the person's language.
  w.beiEinspielen = [](QString) -> QCoro::Task<std::optional<QString>> {
    co_return QStringLiteral("walletIdentitaetsWoerter");
  };
  finde<QPlainTextEdit>(QStringLiteral("wallet-einspielen-woerter"))->setPlainText(QStringLiteral("eins,\nzwei"));
  tippe(QStringLiteral("wallet-einspielen"));
  ASSERT_TRUE(warteBis([&] { return textVon(QStringLiteral("wallet-fehler")) == t("walletIdentitaetsWoerter"); }));
  // The words leave the field even though the import was refused, so the secret does not stay on
  // screen. The store still received them exactly as typed, with comma and line break, as the next
  // check shows.
  EXPECT_TRUE(finde<QPlainTextEdit>(QStringLiteral("wallet-einspielen-woerter"))->toPlainText().isEmpty());
  EXPECT_TRUE(w.aufrufe.contains(QStringLiteral("spieleWalletEin|eins,\nzwei|signet|") +
                                 wallet::netz::esploraStandard(BitcoinNetz::signet)));
  EXPECT_FALSE(w.aufrufe.contains(QStringLiteral("aktualisiereWallet")));
}

// --- wallet view ---

// A failed refresh or opening shows the table's text for its kind in the person's language,
// never the failure's text form ("EsploraFehler(500): ...") or the core's German message.
TEST_F(WalletTest, AWalletFailureShowsTheTextForItsKindInThePersonsLanguage) {
  // One failure and the text expected for it. With `vomServer` set, the text of `key` is placed
  // into the sentence of "wpErrNetz" at {e}; without it the text stands alone.
  struct Fall {
    const char* klasse;
    std::exception_ptr fehler;
    const char* key;
    bool vomServer;  // said as the server's failure
  };
  const Fall faelle[] = {
      {"TorGesperrt", std::make_exception_ptr(wallet::TorGesperrt(QStringLiteral("tor"))), "walletTor", false},
      {"EsploraFehler", std::make_exception_ptr(wallet::EsploraFehler(QStringLiteral("Antwort zu gross"), 500)),
       "geraeteFehler", true},
      {"StateError", std::make_exception_ptr(StateError(QStringLiteral("kein Ort fuer den Wallet-Eintrag"))),
       "fehlerAllgemein", true},
  };
  // A network set before opening means that a wallet exists, so the page starts with the wallet
  // view and can show the failure line.
  w.netz = BitcoinNetz::signet;
  oeffne();
  for (const char* sprache : {"en", "de"}) {
    st.e.sprache = QString::fromLatin1(sprache);
    for (const Fall& f : faelle) {
      SCOPED_TRACE(std::string(sprache) + " " + f.klasse);
      w.fehler = f.fehler;
      // Language and failure reach the page through this one notification, so the wait below
      // checks for both: the home must have taken over the new language and the line must be
      // visible.
      w.melde();
      ASSERT_TRUE(
          warteBis([&] { return home->sprache == st.e.sprache && finde(QStringLiteral("wallet-fehlerzeile")); }));
      const QString text = data::textFuer(home->sprache, QString::fromLatin1(f.key));
      const QString gezeigt = textVon(QStringLiteral("wallet-fehlerzeile"));
      EXPECT_EQ(gezeigt,
                f.vomServer ? data::textFuer(home->sprache, u"wpErrNetz").replace(QStringLiteral("{e}"), text) : text);
      for (const char* nie : {f.klasse, "Exception", "Antwort zu gross", "kein Ort"})
        EXPECT_FALSE(gezeigt.contains(QString::fromLatin1(nie))) << gezeigt.toStdString();
    }
  }
  // An empty exception pointer means that there is no failure; the line has to disappear again and
  // not keep its last text.
  w.fehler = nullptr;
  w.melde();
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-fehlerzeile")) == nullptr; }));
}

TEST_F(WalletTest, ViewShowsBalancePendingAndAtMostThirtyHistoryRows) {
  // The wallet exists but no state has been loaded yet. The balance then shows "…" and not a zero,
  // which would read as an empty wallet, and neither address nor history is there.
  w.netz = BitcoinNetz::signet;
  oeffne();
  EXPECT_EQ(textVon(QStringLiteral("wallet-guthaben")), QStringLiteral("…"));
  EXPECT_EQ(finde(QStringLiteral("wallet-empfangsadresse")), nullptr);
  EXPECT_EQ(finde(QStringLiteral("wallet-zeile")), nullptr);
  EXPECT_EQ(finde<Bedienbar>(QStringLiteral("wallet-netz-signet"))->accessibleName(),
            QStringLiteral("TEST NETWORK SIGNET: NOT REAL MONEY"));

  // 250,000 sat are 0.0025 BTC. The unconfirmed amount stays at its default here and its line is
  // absent; it appears only with the 150,000 sat set further down.
  wallet::WalletStand s;
  s.bestaetigt = 250'000;
  s.empfangsAdresse = kSignetAdresse;
  w.stand = s;
  w.melde();
  EXPECT_EQ(textVon(QStringLiteral("wallet-guthaben")), QStringLiteral("0.0025 BTC"));
  EXPECT_EQ(finde(QStringLiteral("wallet-unbestaetigt")), nullptr);
  EXPECT_EQ(textVon(QStringLiteral("wallet-kein-verlauf")), t("walletNoHistory"));
  EXPECT_EQ(textVon(QStringLiteral("wallet-empfangsadresse")), wallet_teile::inGruppen(kSignetAdresse));
  // The view shows the address in groups for reading, but the clipboard must get it without the
  // gaps so that it can be pasted as an address.
  tippe(QStringLiteral("wallet-adresse-kopieren"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kSignetAdresse);

  // 150,000 sat pending read as "+ 0.0015 BTC". The 45 bookings exceed the limit of 30 rows; they
  // alternate between 2000 in and 1000 out and share six different txids, so rows must not be
  // merged by txid.
  s.unbestaetigt = 150'000;
  for (int i = 0; i < 45; ++i)
    s.buchungen.push_back({QString(64, QChar(u'a' + i % 6)), i % 2 ? -1000 : 2000, false, {}, {}});
  // `s` is a local value that was copied before, so the change has to be assigned again and
  // announced.
  w.stand = s;
  w.laedt = true;
  w.melde();
  EXPECT_EQ(textVon(QStringLiteral("wallet-unbestaetigt")), QStringLiteral("+ 0.0015 BTC pending"));
  int zeilen = 0;
  // Each visible row adds 1 and each hidden one 0, so rows that exist but are not shown do not
  // count towards the 30.
  for (QWidget* z : home->findChildren<QWidget*>(QStringLiteral("wallet-zeile"))) zeilen += z->isVisibleTo(home.get());
  EXPECT_EQ(zeilen, 30);
  // While a refresh runs, its button is inactive and says so in its accessible name as well.
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-aktualisieren")));
  EXPECT_EQ(finde<Bedienbar>(QStringLiteral("wallet-aktualisieren"))->accessibleName(), t("walletLoading").toUpper());
}

TEST_F(WalletTest, DeleteAsksAndOnlyTheConfirmationDeletes) {
  w.netz = BitcoinNetz::regtest;
  oeffne();
  tippe(QStringLiteral("wallet-loeschen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-loeschen-frage")) != nullptr; }));
  // The first round answers no: the question closes and nothing reaches the store.
  tippe(QStringLiteral("wallet-loeschen-nein"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.aufrufe.contains(QStringLiteral("loescheWallet")));
  // Makes the fake behave like a store that has really deleted: without a network there is no
  // wallet. The page can therefore fall back to the set-up once the change is announced.
  w.beiOperation = [this](QString op) -> QCoro::Task<> {
    if (op == QLatin1StringView("loescheWallet")) w.netz.reset();
    co_return;
  };
  tippe(QStringLiteral("wallet-loeschen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-loeschen-ja")) != nullptr; }));
  tippe(QStringLiteral("wallet-loeschen-ja"));
  ASSERT_TRUE(warteBis([&] { return w.aufrufe.contains(QStringLiteral("loescheWallet")); }));
  w.melde();
  EXPECT_NE(finde(QStringLiteral("wallet-einrichtung")), nullptr);
}

// The page covers the settings with their tab bar: the keyboard and a screen reader stay on the
// page, and the covered tabs act on nothing.
TEST_F(WalletTest, ThePageKeepsTheFocusAndTheAccessibilityTreeToItself) {
  // Puts the settings under the page so that there are controls to be covered; the checks below
  // need some.
  home->go(QStringLiteral("set"));
  oeffne();
  QWidget* seite = finde(QStringLiteral("wallet-seite"));
  // Collects the active controls outside the page. Qt counts a covered widget as visible, so being
  // covered alone would not keep the focus away from them. An empty list would make the later
  // checks meaningless, hence the ASSERT.
  QList<Bedienbar*> darunter;
  for (Bedienbar* b : home->findChildren<Bedienbar*>())
    if (b->aktiv() && b->isVisible() && !seite->isAncestorOf(b)) darunter << b;
  ASSERT_FALSE(darunter.isEmpty());
  // The server and the words fields are named, not only hinted.
  EXPECT_EQ(test::namenloseFelder(home.get()), QStringList());
  // Thirty steps in each direction, so that a focus chain leading out of the page at its end or at
  // its start is noticed. Each step goes on from the widget the last one reached.
  for (const bool vor : {true, false}) {
    for (int i = 0; i < 30; ++i) {
      QWidget* vorher = home->focusWidget();
      // Before the first step nothing may have the focus yet; the key then goes to the home
      // itself.
      QTest::keyClick(vorher ? vorher : home.get(), vor ? Qt::Key_Tab : Qt::Key_Backtab,
                      vor ? Qt::NoModifier : Qt::ShiftModifier);
      QCoreApplication::processEvents();
      QWidget* jetzt = home->focusWidget();
      ASSERT_TRUE(jetzt && seite->isAncestorOf(jetzt))
          << (vor ? "Tab " : "Shift+Tab ") << i + 1 << " reached " << test::namenVon({jetzt}).join("").toStdString();
      EXPECT_EQ(test::nichtZuSehen(jetzt), QString()) << (vor ? "Tab " : "Shift+Tab ") << i + 1;
    }
  }
  QAccessibleInterface* wurzel = QAccessible::queryAccessibleInterface(home.get());
  // The page is the only child the home reports, so a screen reader cannot walk to anything
  // beneath it.
  ASSERT_EQ(wurzel->childCount(), 1) << test::zugangsBaum(home.get()).toStdString();
  EXPECT_EQ(wurzel->child(0)->object(), seite);
  EXPECT_EQ(wurzel->indexOfChild(wurzel->child(0)), 0);
  EXPECT_EQ(wurzel->child(0)->role(), QAccessible::Pane);
  EXPECT_EQ(wurzel->child(0)->text(QAccessible::Name), t("wallet"));
  QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(darunter.front());
  // A covered control offers no actions, and one triggered directly must not switch the screen
  // either. Both are checked because assistive software may hold on to an interface it got before
  // the page opened.
  EXPECT_TRUE(test::aktionen(tab).isEmpty());
  const QString vorher = home->screen;
  tab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QCoreApplication::processEvents();
  EXPECT_EQ(home->screen, vorher);
  EXPECT_NE(finde(QStringLiteral("wallet-seite")), nullptr);
  // Closed, the view is in the tree again and its controls act.
  home->routen().nimmAlle();
  QCoreApplication::processEvents();
  // The same root interface is asked again: it has to report the current children and not the ones
  // from when it was first queried.
  EXPECT_GT(wurzel->childCount(), 1);
  EXPECT_FALSE(test::aktionen(QAccessible::queryAccessibleInterface(darunter.front())).isEmpty());
}

// On a wide window the page's content keeps to the column of the screen it covers.
TEST_F(WalletTest, OnAWideWindowThePageKeepsToTheColumn) {
  home->resize(1920, 1000);
  home->go(QStringLiteral("set"));
  // Lets the wide layout settle first, so that the page opens over a column that already has its
  // final place.
  QCoreApplication::processEvents();
  oeffne();
  QWidget* seite = finde(QStringLiteral("wallet-seite"));
  // The page itself spans the window and so covers everything; only its content is limited. Each
  // part may be at most 720 wide and may not start to the left of the column.
  EXPECT_EQ(seite->width(), 1920);
  for (const char* name : {"wallet-anlegen", "wallet-titel", "wallet-server"}) {
    QWidget* teil = finde(QString::fromLatin1(name));
    ASSERT_NE(teil, nullptr) << name;
    EXPECT_LE(teil->width(), 720) << name;
    EXPECT_GE(teil->mapTo(home.get(), QPoint(0, 0)).x(), home->spalteVon(nullptr).x()) << name;
  }
}

// --- sending ---

class SendenTest : public WalletTest {
 protected:
  // Starts with a funded signet wallet of 1,000,000 sat, that is 0.01 BTC. No notification is
  // needed because the page is not open yet; it reads this state when a test opens it.
  void SetUp() override {
    WalletTest::SetUp();
    w.netz = BitcoinNetz::signet;
    wallet::WalletStand s;
    s.bestaetigt = 1'000'000;
    s.empfangsAdresse = kSignetAdresse;
    w.stand = s;
  }
  // Stops after the press and does not wait, because the outcome depends on the test: an error
  // under the fields, the confirm sheet, or a notice. The caller waits for the one it expects.
  void bereite(const QString& ziel, const QString& betrag) {
    oeffne();
    finde<QLineEdit>(QStringLiteral("wallet-senden-ziel"))->setText(ziel);
    finde<QLineEdit>(QStringLiteral("wallet-senden-betrag"))->setText(betrag);
    tippe(QStringLiteral("wallet-vorbereiten"));
  }
  // Reads a chip's label together with its rate, for example "Slow 2.0 sat/vB". `key` is the text
  // key, which is also the end of the widget's name.
  QString chip(const char* key) const {
    auto* c = finde<Bedienbar>(QStringLiteral("wallet-stufe-") + QString::fromLatin1(key));
    return c ? c->accessibleName() : QStringLiteral("<fehlt>");
  }
  // Counts the builds asked of the store. The bar in "baue|" ends the name, so no other call that
  // merely begins the same way is counted.
  int bauten() const {
    return static_cast<int>(
        std::count_if(w.aufrufe.begin(), w.aufrufe.end(), [](const QString& a) { return a.startsWith("baue|"); }));
  }
};

TEST_F(SendenTest, BadTargetOrAmountStaysBelowTheFieldsAndOpensNoSheet) {
  // The amount "abc" is bad in both cases. The first one still reports the address, which shows
  // that the target is checked before the amount; the second has a good address and gets to the
  // amount.
  const std::pair<QString, const char*> faelle[] = {{kMainAdresse, "walletAddrBad"}, {kSignetAdresse, "payErr_betrag"}};
  for (const auto& [ziel, key] : faelle) {
    SCOPED_TRACE(key);
    bereite(ziel, QStringLiteral("abc"));
    ASSERT_TRUE(warteBis([&] { return textVon(QStringLiteral("wallet-senden-fehler")) == t(key); }));
    // Bad input is stopped before the fee rates are fetched, so it causes no network request.
    EXPECT_FALSE(w.aufrufe.contains(QStringLiteral("gebuehren")));
    EXPECT_EQ(finde(QStringLiteral("wallet-rueckfrage")), nullptr);
  }
}

TEST_F(SendenTest, ChipsReadTheRatesEqualRatesShareOneBuildAndSendingClearsTheFields) {
  // Slow and normal are equal on purpose, so that one build can serve both chips.
  w.beiGebuehren = []() -> QCoro::Task<wallet::Gebuehren> { co_return wallet::Gebuehren{2, 2, 25}; };
  w.beiBaue = [](std::optional<std::int64_t> b, const QString&, double rate) {
    // The fee follows the rate: 2 × 141 = 282 sat and 25 × 141 = 3525 sat. With 150,000 sat to
    // send, the totals are 150,282 and 153,525 sat, the two sums expected below.
    return gebaut(*b, static_cast<std::int64_t>(rate * 141));
  };
  bereite(kSignetAdresse, QStringLiteral("0,0015"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-rueckfrage")) != nullptr; }));
  EXPECT_EQ(chip("wpSlow"), QStringLiteral("Slow 2.0 sat/vB"));
  EXPECT_EQ(chip("wpNormal"), QStringLiteral("Normal 2.0 sat/vB"));
  EXPECT_EQ(chip("wpFast"), QStringLiteral("Fast 25 sat/vB"));
  EXPECT_EQ(textVon(QStringLiteral("wallet-frage-betrag")), QStringLiteral("0.0015 BTC"));
  EXPECT_EQ(textVon(QStringLiteral("wallet-frage-gesamt")), QStringLiteral("0.00150282 BTC"));
  // The lines on the receipt and on who asked belong to payments that answer a request. This one
  // was typed in by hand, so both are missing.
  EXPECT_EQ(finde(QStringLiteral("wallet-frage-beleg")), nullptr);
  EXPECT_EQ(finde(QStringLiteral("wallet-frage-von")), nullptr);
  tippe(QStringLiteral("wallet-stufe-wpSlow"));
  // Gives a second build the chance to start before the count is taken. It stays at 1 because the
  // slow chip has the rate already built for the normal one.
  QCoreApplication::processEvents();
  EXPECT_EQ(bauten(), 1);
  tippe(QStringLiteral("wallet-stufe-wpFast"));
  ASSERT_TRUE(
      warteBis([&] { return textVon(QStringLiteral("wallet-frage-gesamt")) == QStringLiteral("0.00153525 BTC"); }));
  EXPECT_EQ(bauten(), 2);
  tippe(QStringLiteral("wallet-jetzt-senden"));
  ASSERT_TRUE(warteBis([&] { return finde<QLineEdit>(QStringLiteral("wallet-senden-ziel"))->text().isEmpty(); }));
  // The two dashes take the places of the request's message id and its chat, which a payment
  // without a request does not have. The payment of a request fills them, as in "|o|chat|".
  EXPECT_TRUE(w.aufrufe.contains(QStringLiteral("sendeAusWallet|") + QString(64, u'a') + QStringLiteral("|-|-|") +
                                 kSignetAdresse));
  EXPECT_TRUE(finde<QLineEdit>(QStringLiteral("wallet-senden-betrag"))->text().isEmpty());
  // The notice shortens the txid to its first twelve characters.
  EXPECT_EQ(home->routen().hinweis()->findChild<TextAnsicht*>()->text(),
            QStringLiteral("Sent. Transaction aaaaaaaaaaaa…"));
}

// The German labels are longer than the English ones: at the narrow window every chip still
// gets the width of its label, lies inside the window and overlaps no other chip.
TEST_F(SendenTest, GermanFeeChipsKeepTheirLabelsInsideTheirOutlines) {
  // Rates with decimals make the labels longer still, which is the hard case for the narrow window
  // of 420.
  w.beiGebuehren = []() -> QCoro::Task<wallet::Gebuehren> { co_return wallet::Gebuehren{12.5, 25.5, 125.5}; };
  w.beiBaue = [](std::optional<std::int64_t> b, const QString&, double rate) {
    return gebaut(*b, static_cast<std::int64_t>(rate * 141));
  };
  st.e.sprache = QStringLiteral("de");
  st.melde();
  bereite(kSignetAdresse, QStringLiteral("0,0015"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-rueckfrage")) != nullptr; }));
  QCoreApplication::processEvents();
  QList<QRect> belegt;
  for (const char* key : {"wpSlow", "wpNormal", "wpFast"}) {
    SCOPED_TRACE(key);
    auto* c = finde<Bedienbar>(QStringLiteral("wallet-stufe-") + QString::fromLatin1(key));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->accessibleName().startsWith(data::textFuer(u"de", QString::fromLatin1(key))));
    // At least the size hint means that the label is not cut off. The row could otherwise squeeze
    // the chips and still pass the two checks below.
    EXPECT_GE(c->width(), c->sizeHint().width()) << c->accessibleName().toStdString();
    const QRect r(c->mapTo(home.get(), QPoint(0, 0)), c->size());
    EXPECT_TRUE(home->rect().contains(r));
    // `belegt` holds the chips already checked, so each pair is compared once.
    for (const QRect& andere : belegt) EXPECT_FALSE(andere.intersects(r));
    belegt << r;
  }
}

TEST_F(SendenTest, BuildFailuresGetTheirTextsAndOnlyABuiltRateCanBeSent) {
  // The outcome depends on the rate alone. The fake's default rates are 1, 2 and 5, as the chips
  // below show: slow can be built, normal lacks funds, and fast fails with an error of another
  // kind.
  w.beiBaue = [](std::optional<std::int64_t>, const QString&, double rate) -> wallet::GebauteZahlung {
    if (rate == 2) throw wallet::BauFehlerException(wallet::BauFehler::zuWenig);
    if (rate == 5) throw StateError(QStringLiteral("Signatur verifiziert nicht"));
    return gebaut(900'000, 141);
  };
  oeffne();
  finde<QLineEdit>(QStringLiteral("wallet-senden-ziel"))->setText(kSignetAdresse);
  tippe(QStringLiteral("wallet-senden-alles"));
  // When everything is sent, the amount comes from the build, so the field is locked. The store
  // gets "alles" in place of a number.
  EXPECT_FALSE(finde<QLineEdit>(QStringLiteral("wallet-senden-betrag"))->isEnabled());
  tippe(QStringLiteral("wallet-vorbereiten"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-rueckfrage")) != nullptr; }));
  EXPECT_EQ(chip("wpSlow"), QStringLiteral("Slow 1.0 sat/vB"));
  EXPECT_EQ(chip("wpNormal"), QStringLiteral("Normal 2.0 sat/vB"));
  EXPECT_EQ(chip("wpFast"), QStringLiteral("Fast 5.0 sat/vB"));
  EXPECT_TRUE(w.aufrufe.contains(QStringLiteral("baue|alles|") + kSignetAdresse + QStringLiteral("|2")));
  // The normal rate is built first and fails. The sheet stays open with the reason, and sending is
  // blocked until a rate has a payment behind it.
  EXPECT_EQ(textVon(QStringLiteral("wallet-frage-fehler")), t("wpErr_zuWenig"));
  EXPECT_FALSE(aktiv(QStringLiteral("wallet-jetzt-senden")));
  tippe(QStringLiteral("wallet-stufe-wpFast"));
  // An error without a text of its own gets the general one for a failed build; its German message
  // is not shown.
  ASSERT_TRUE(warteBis([&] { return textVon(QStringLiteral("wallet-frage-fehler")) == t("wpErrBau"); }));
  tippe(QStringLiteral("wallet-stufe-wpSlow"));
  // A failure belongs to its rate and does not block the others. The sheet now shows the 900,000
  // sat of the build as 0.009 BTC.
  ASSERT_TRUE(warteBis([&] { return aktiv(QStringLiteral("wallet-jetzt-senden")); }));
  EXPECT_EQ(textVon(QStringLiteral("wallet-frage-betrag")), QStringLiteral("0.009 BTC"));
}

TEST_F(SendenTest, AnUnclearBroadcastSaysItMayHaveBeenSentWithItsTxid) {
  // Differs from the default txid of gebaut(), so the text found below can only come from this
  // payment.
  const QString txid = QString(64, u'c');
  w.beiBaue = [&](std::optional<std::int64_t> b, const QString&, double) { return gebaut(*b, 282, txid); };
  // An unclear broadcast is not an error here: the call returns the txid as usual and `w.unklar`
  // carries the doubt. The page has to look at that field after sending, or it would report a
  // plain success.
  w.beiSenden = [this](wallet::GebauteZahlung z) -> QCoro::Task<QString> {
    w.unklar = z.txid;
    co_return z.txid;
  };
  bereite(kSignetAdresse, QStringLiteral("0.001"));
  ASSERT_TRUE(warteBis([&] { return aktiv(QStringLiteral("wallet-jetzt-senden")); }));
  tippe(QStringLiteral("wallet-jetzt-senden"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-unklar")) != nullptr; }));
  EXPECT_TRUE(textVon(QStringLiteral("wallet-unklar-text")).contains(txid));
  // A refresh follows, since the wallet's next state can show whether the payment arrived after
  // all.
  EXPECT_TRUE(w.aufrufe.contains(QStringLiteral("aktualisiereWallet")));
}

TEST_F(SendenTest, FeeLevelsThatFailShowANoticeAndNoSheet) {
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself and not the awaited task.
  w.beiGebuehren = []() -> QCoro::Task<wallet::Gebuehren> {
    throw wallet::TorGesperrt(QStringLiteral("Tor ist an"));
    co_return wallet::Gebuehren{};
  };
  bereite(kSignetAdresse, QStringLiteral("0.001"));
  ASSERT_TRUE(warteBis([&] { return home->routen().hinweis() != nullptr; }));
  // The notice shows the table's text for this kind of failure, not the message inside the
  // exception. Without rates there is nothing to choose from, so no sheet opens.
  EXPECT_EQ(home->routen().hinweis()->findChild<TextAnsicht*>()->text(), t("walletTor"));
  EXPECT_EQ(finde(QStringLiteral("wallet-rueckfrage")), nullptr);
}

// --- payment cards ---

GNachricht anfrageNachricht(const QString& id, const Zahlungsanfrage& a, bool eigen, std::int64_t gesendetMs = 0) {
  // Wraps a request the way it arrives in a chat, with its JSON as the body. `eigen` also decides
  // the sender; for foreign requests this is "absender", the name the confirm sheet shows later.
  GNachricht n;
  n.id = id;
  n.senderId = eigen ? QStringLiteral("EIGENE") : QStringLiteral("absender");
  n.body = a.alsJson();
  n.art = GNachricht::Art::zahlung;
  n.eigen = eigen;
  n.gesendetMs = gesendetMs;
  return n;
}

// Builds the JSON by hand and reads it with the same parser a received message goes through, so
// the cards work on a request that was accepted as valid. Amount and network are left out entirely
// when not given, which is how an open request looks.
Zahlungsanfrage anfrage(Waehrung wa, const QString& ziel, std::optional<QString> betrag = std::nullopt,
                        std::optional<QString> netz = std::nullopt) {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["w"] = json::str(wa.code());
  j["a"] = json::str(ziel);
  if (betrag) j["b"] = json::str(*betrag);
  if (netz) j["t"] = json::str(*netz);
  const auto a = Zahlungsanfrage::lies(QString::fromUtf8(json::compact(j)));
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The arguments must
  // therefore form a valid request; the result is dereferenced right after.
  EXPECT_TRUE(a) << ziel.toStdString();
  return *a;
}

// Shows a single card directly in the home, without a chat around it. karte() replaces the
// previous card, so pointers obtained through in() are invalid after the next call.
class ZahlungTest : public WalletTest {
 protected:
  QWidget* karte(const GNachricht& n) {
    // The kind of the message selects the builder: requests and receipts each have their own. A
    // card is built from the state at that moment, so a test calls karte() again after changing
    // `w` or the clock.
    bubble.reset(n.art == GNachricht::Art::zahlung ? zahlungVon(*home)->zahlungInhalt(QStringLiteral("chat"), n)
                                                   : zahlungVon(*home)->belegInhalt(QStringLiteral("chat"), n));
    bubble->setParent(home.get());
    bubble->show();
    return bubble.get();
  }
  template <typename W = QWidget>
  W* in(const QString& name) const {
    // Searches only below the card and, unlike finde(), also returns hidden widgets. The card
    // itself is not found this way; its name is read from `bubble`.
    return bubble->findChild<W*>(name);
  }
  std::unique_ptr<QWidget> bubble;
  void TearDown() override {
    // The card has to go before the home. The home is its Qt parent and would delete it as well,
    // and the unique_ptr would then delete it a second time.
    bubble.reset();
    WalletTest::TearDown();
  }
};

TEST_F(ZahlungTest, RequestBubbleByOwnerAcceptanceAndReadability) {
  // Starts from a valid message and spoils only the body, so the content alone makes it
  // unreadable. The card then falls back to a plain text, which is what permits the cast below.
  GNachricht kaputt = anfrageNachricht(QStringLiteral("k"), anfrage(Waehrung::bitcoin, kMainAdresse), false);
  kaputt.body = QStringLiteral("{\"v\":1}");
  karte(kaputt);
  EXPECT_EQ(bubble->objectName(), QStringLiteral("zahlung-unlesbar"));
  EXPECT_EQ(static_cast<TextAnsicht*>(bubble.get())->text(), t("payReq"));

  // An own request can be copied, but it offers neither payment nor the hint about accepting,
  // since one does not pay oneself.
  karte(
      anfrageNachricht(QStringLiteral("m"), anfrage(Waehrung::bitcoin, kMainAdresse, QStringLiteral("0.0015")), true));
  EXPECT_NE(in(QStringLiteral("zahlung-kopieren-m")), nullptr);
  EXPECT_EQ(in(QStringLiteral("zahlung-bezahlen-m")), nullptr);
  EXPECT_EQ(in(QStringLiteral("zahlung-erst-annehmen-m")), nullptr);
  EXPECT_EQ(in<TextAnsicht>(QStringLiteral("zahlung-ziel-m"))->text(), wallet_teile::inGruppen(kMainAdresse));

  // A foreign request whose id is not in `w.zahlbar`: the pay button is there but inactive, with
  // the reason beside it. Without an amount the card says that it is open, and without a wallet
  // there is no wallet button.
  karte(anfrageNachricht(QStringLiteral("f"), anfrage(Waehrung::bitcoin, kMainAdresse), false));
  EXPECT_FALSE(in<Bedienbar>(QStringLiteral("zahlung-bezahlen-f"))->aktiv());
  EXPECT_EQ(in<TextAnsicht>(QStringLiteral("zahlung-erst-annehmen-f"))->text(), t("payNotAccepted"));
  EXPECT_EQ(in<TextAnsicht>(QStringLiteral("zahlung-betrag-f"))->text(), t("payOpen"));
  EXPECT_EQ(in(QStringLiteral("zahlung-wallet-f")), nullptr);

  // Now both conditions hold: the id may be paid, and a wallet exists on the network of the
  // address. Only a newly built card shows this.
  w.zahlbar << QStringLiteral("f");
  w.netz = BitcoinNetz::mainnet;
  karte(anfrageNachricht(QStringLiteral("f"), anfrage(Waehrung::bitcoin, kMainAdresse), false));
  EXPECT_TRUE(in<Bedienbar>(QStringLiteral("zahlung-bezahlen-f"))->aktiv());
  EXPECT_TRUE(in<Bedienbar>(QStringLiteral("zahlung-wallet-f"))->aktiv());
  EXPECT_EQ(in(QStringLiteral("zahlung-erst-annehmen-f")), nullptr);
}

TEST_F(ZahlungTest, ExpiredInvoiceIsDimmedAndCannotBePaid) {
  // Makes the request payable first, so that expiry is the only thing that can switch the pay
  // button off.
  w.zahlbar << QStringLiteral("l");
  const GNachricht n = anfrageNachricht(QStringLiteral("l"), anfrage(Waehrung::lightning, kRechnung), false);
  // Ten seconds into the sixty of the invoice: the code is undimmed and paying is possible.
  uhr::setzeManuell(kRechnungMs + 10'000);
  karte(n);
  EXPECT_EQ(in(QStringLiteral("zahlung-qr-l"))->graphicsEffect(), nullptr);
  EXPECT_TRUE(in<TextAnsicht>(QStringLiteral("zahlung-gueltig-l"))->text().startsWith(QStringLiteral("Valid until ")));
  EXPECT_TRUE(in<Bedienbar>(QStringLiteral("zahlung-bezahlen-l"))->aktiv());
  // An invoice is too long for the card, so only its first 16 and last 8 characters are shown.
  EXPECT_EQ(in<TextAnsicht>(QStringLiteral("zahlung-ziel-l"))->text(), kRechnung.left(16) + u'…' + kRechnung.right(8));

  // One second past the end, 61 against 60. The card is built again because it takes its state
  // from the clock at that time.
  uhr::setzeManuell(kRechnungMs + 61'000);
  karte(n);
  auto* effekt = qobject_cast<QGraphicsOpacityEffect*>(in(QStringLiteral("zahlung-qr-l"))->graphicsEffect());
  ASSERT_NE(effekt, nullptr);
  EXPECT_DOUBLE_EQ(effekt->opacity(), 0.35);
  EXPECT_EQ(in<TextAnsicht>(QStringLiteral("zahlung-abgelaufen-l"))->text(), t("payExpired"));
  EXPECT_FALSE(in<Bedienbar>(QStringLiteral("zahlung-bezahlen-l"))->aktiv());
}

TEST_F(ZahlungTest, PayWithoutAHandlerOffersToCopyTheAddress) {
  w.zahlbar << QStringLiteral("p");
  // No program on the device answers to bitcoin links. The card has to ask about this before it
  // opens one; the log below holds the question but no attempt to open.
  w.zustaendig = false;
  karte(
      anfrageNachricht(QStringLiteral("p"), anfrage(Waehrung::bitcoin, kMainAdresse, QStringLiteral("0.0015")), false));
  test::klicke(in<Bedienbar>(QStringLiteral("zahlung-bezahlen-p")));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("zahlung-wallet-oeffnen")) != nullptr; }));
  // The confirmation comes first, with the amount, and only its button looks for a wallet program.
  EXPECT_EQ(textVon(QStringLiteral("zahlung-frage-betrag")), QStringLiteral("0.0015 BTC"));
  tippe(QStringLiteral("zahlung-wallet-oeffnen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("zahlung-keine-wallet")) != nullptr; }));
  EXPECT_TRUE(textVon(QStringLiteral("zahlung-keine-wallet")).contains(QStringLiteral("bitcoin:")));
  EXPECT_TRUE(w.aufrufe.contains(QStringLiteral("hatZustaendigen|bitcoin")));
  EXPECT_FALSE(
      std::any_of(w.aufrufe.begin(), w.aufrufe.end(), [](const QString& a) { return a.startsWith("oeffneZahlLink"); }));
  tippe(QStringLiteral("zahlung-adresse-kopieren"));
  EXPECT_TRUE(warteBis([&] { return QGuiApplication::clipboard()->text() == kMainAdresse; }));
}

TEST_F(ZahlungTest, PayingAnOpenRequestFromTheWalletAsksForTheAmountAndAcceptsACommaDecimal) {
  // The wallet and the request below are both on signet, which is what makes the wallet button
  // available. The request names no amount, so the page has to ask for one.
  w.netz = BitcoinNetz::signet;
  wallet::WalletStand s;
  s.empfangsAdresse = kSignetAdresse;
  w.stand = s;
  w.zahlbar << QStringLiteral("o");
  w.beiBaue = [](std::optional<std::int64_t> b, const QString&, double) { return gebaut(*b, 282); };
  const GNachricht n = anfrageNachricht(
      QStringLiteral("o"), anfrage(Waehrung::bitcoin, kSignetAdresse, std::nullopt, QStringLiteral("signet")), false);
  karte(n);
  test::klicke(in<Bedienbar>(QStringLiteral("zahlung-wallet-o")));
  ASSERT_TRUE(warteBis([&] { return finde<QLineEdit>(QStringLiteral("wallet-betrag-frage")) != nullptr; }));
  // The comma counts as a decimal separator: "0,5" is 0.5 BTC and reaches the build as 50,000,000
  // sat.
  finde<QLineEdit>(QStringLiteral("wallet-betrag-frage"))->setText(QStringLiteral("0,5"));
  tippe(QStringLiteral("wallet-betrag-weiter"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("wallet-rueckfrage")) != nullptr; }));
  EXPECT_TRUE(w.aufrufe.contains(QStringLiteral("baue|50000000|") + kSignetAdresse + QStringLiteral("|2")));
  // A payment for a request announces the receipt and names who asked, unlike one typed in on the
  // wallet page.
  EXPECT_EQ(textVon(QStringLiteral("wallet-frage-beleg")), t("wpReceipt"));
  EXPECT_EQ(textVon(QStringLiteral("wallet-frage-von")), t("payAskFrom") + QStringLiteral(": absender"));
  tippe(QStringLiteral("wallet-jetzt-senden"));
  // The message id "o" and the chat go along with the payment, so that the store can tie the
  // receipt to the request.
  ASSERT_TRUE(warteBis([&] {
    return w.aufrufe.contains(QStringLiteral("sendeAusWallet|") + QString(64, u'a') + QStringLiteral("|o|chat|") +
                              kSignetAdresse);
  }));
}

TEST_F(ZahlungTest, RequestDialogSwitchesCurrencyOnlyShowsEmptyAfterSendAndSends) {
  const QString chatId = QStringLiteral("chat");
  // Started as a task of its own, because the call waits for the dialog and the test itself has to
  // press the dialog's buttons.
  starteAufgabe("dialog", [&] { return zahlungVon(*home)->legeZahlungsanfrageAn(chatId); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("zahlung-dialog")) != nullptr; }));
  // The empty field is only complained about after the first attempt to send, not while the dialog
  // is still fresh.
  tippe(QStringLiteral("zahlung-senden"));
  ASSERT_TRUE(warteBis([&] { return textVon(QStringLiteral("zahlung-fehler")) == t("payErr_leer"); }));
  auto* ziel = finde<QLineEdit>(QStringLiteral("zahlung-ziel"));
  ziel->setText(kMainAdresse);
  // setText() does not emit textEdited, which Qt reserves for changes by the person. Sending it by
  // hand imitates typing, and it is the edit that removes the error.
  Q_EMIT ziel->textEdited(kMainAdresse);
  QCoreApplication::processEvents();
  EXPECT_EQ(finde(QStringLiteral("zahlung-fehler")), nullptr);
  tippe(QStringLiteral("zahlung-senden"));
  // Exactly one call, so the earlier attempt with the empty field never reached the store.
  ASSERT_TRUE(warteBis([&] { return w.aufrufe.size() == 1; }));
  EXPECT_EQ(w.aufrufe.front(),
            QStringLiteral("sendeZahlungsanfrage|chat|") + anfrage(Waehrung::bitcoin, kMainAdresse).alsJson());
  EXPECT_TRUE(home->geradeGesendet);
}

TEST_F(ZahlungTest, RequestThatFailsAfterTheDialogClosedShowsANotice) {
  // Lets the dialog finish normally and fails the sending after it. The unreached co_return is
  // again what makes the lambda a coroutine.
  w.beiOperation = [](QString) -> QCoro::Task<> {
    throw StateError(QStringLiteral("zu gross"));
    co_return;
  };
  starteAufgabe("dialog", [&] { return zahlungVon(*home)->legeZahlungsanfrageAn(QStringLiteral("chat")); });
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("zahlung-dialog")) != nullptr; }));
  finde<QLineEdit>(QStringLiteral("zahlung-ziel"))->setText(kMainAdresse);
  tippe(QStringLiteral("zahlung-senden"));
  ASSERT_TRUE(warteBis([&] { return home->routen().hinweis() != nullptr; }));
  // Only the beginning is compared, because the reason for the failure follows it.
  EXPECT_TRUE(home->routen().hinweis()->findChild<TextAnsicht*>()->text().startsWith(
      QStringLiteral("The request was not sent: ")));
}

// Receipt checks against a real wallet client on an Esplora server on loopback.
class BelegTest : public ZahlungTest {
 protected:
  void SetUp() override {
    ZahlungTest::SetUp();
    w.netz = BitcoinNetz::regtest;
    echt = test::runTask(wallet::Wallet::aus(
        wallet::WalletDaten(SecretBytes::copyOf(kWalletWoerter.toUtf8()), BitcoinNetz::regtest, server.basis()),
        [] { return false; }));
    // The page still talks to the fake, but checks are passed on to the real wallet and so to the
    // loopback server. The texts are thus tested against real answers, while everything else stays
    // under the test's control.
    w.beiPruefe = [this](QString txid, QString an) { return echt->pruefeZahlung(txid, an); };
    adresse = echt->adresse(0, 0);
  }
  // Runs one complete check and returns its final text. `sat` is the amount the receipt claims and
  // `anfrageMs` the time of the request it answers; what really arrived is decided by the server
  // alone.
  QString pruefe(const QString& txid, std::int64_t sat, std::int64_t anfrageMs) {
    const Zahlungsbeleg b =
        *Zahlungsbeleg::baue({adresse, QStringLiteral("anfrage"), sat, QStringLiteral("regtest"), txid});
    GNachricht anf;
    // The id matches the one named in the receipt, and the message is placed in the chat's
    // history. The check finds the time of the request there, which it needs to recognise a
    // transaction that is too old.
    anf.id = QStringLiteral("anfrage");
    anf.gesendetMs = anfrageMs;
    w.verlauf[QStringLiteral("chat")] = {anf};
    GNachricht n;
    n.id = QStringLiteral("beleg-") + txid.left(6);
    n.body = b.alsJson();
    n.art = GNachricht::Art::zahlungsbeleg;
    n.gesendetMs = anfrageMs + 60'000;
    // The id is made from the start of the txid, so checking the same transaction twice gives the
    // same id. The earlier result has to go, or the new card would start with it and not with the
    // unchecked claim.
    home->belegPruefung.remove(n.id);
    karte(n);
    EXPECT_EQ(in<TextAnsicht>(QStringLiteral("beleg-stand-") + n.id)->text(), t("payReceiptClaim"));
    test::klicke(in<Bedienbar>(QStringLiteral("beleg-pruefen-") + n.id));
    // The intermediate text is set during the click itself. This matters for the wait below, which
    // ends as soon as the text is a different one.
    EXPECT_EQ(home->belegPruefung.value(n.id), t("payReceiptChecking"));
    EXPECT_TRUE(warteBis([&] { return home->belegPruefung.value(n.id) != t("payReceiptChecking"); }));
    return home->belegPruefung.value(n.id);
  }
  test::EsploraServer server;
  std::unique_ptr<wallet::Wallet> echt;
  QString adresse;
};

TEST_F(BelegTest, ChecksReportMissingOldShortMempoolAndFound) {
  // With the tip at 110, a payment in block 101 has 110 − 101 + 1 = 10 confirmations, since its
  // own block counts.
  server.hoehe = 110;
  const QString imBlock = server.zahleAn(adresse, 150'000, 101);  // block time 1700060600
  // The block time as the server derives it, 600 s per block, but in milliseconds like the message
  // times: 1,700,060,600,000.
  const std::int64_t blockMs = (1'700'000'000LL + 101 * 600) * 1000;
  EXPECT_EQ(pruefe(QString(64, u'e'), 150'000, blockMs), t("payReceiptMissing"));
  // A request made three hours after the block is too far off for this transaction to be its
  // payment. One hour, checked next, is still accepted, so the tolerance for differing clocks lies
  // between the two.
  EXPECT_TRUE(
      pruefe(imBlock, 150'000, blockMs + 3 * 3'600'000).startsWith(QStringLiteral("This transaction is older")));
  EXPECT_EQ(pruefe(imBlock, 150'000, blockMs + 3'600'000),
            QStringLiteral("10 confirmations, 0.0015 BTC to this address"));
  // The transaction exists, but it pays 150,000 sat where the receipt claims 250,000. The text
  // names what arrived and not the claim.
  EXPECT_EQ(pruefe(imBlock, 250'000, blockMs), QStringLiteral("Less arrived at this address than claimed: 0.0015 BTC"));
  // Without a height the server keeps the payment unconfirmed, so the check reports it as waiting.
  const QString offen = server.zahleAn(adresse, 150'000);
  EXPECT_EQ(pruefe(offen, 150'000, blockMs), QStringLiteral("Waiting in the mempool, 0.0015 BTC to this address"));
  // A server that says "in a block" without the block's height: found, and no count made up.
  const QString ohneHoehe = QString(64, u'c');
  server.kenne({{"txid", ohneHoehe.toStdString()},
                {"vin", json::Json::array()},
                {"vout", json::Json::array({{{"scriptpubkey_address", adresse.toStdString()}, {"value", 150'000}}})},
                {"status", {{"confirmed", true}}}});
  EXPECT_EQ(pruefe(ohneHoehe, 150'000, blockMs),
            QStringLiteral("In a block, confirmations unknown: 0.0015 BTC to this address"));
}

TEST_F(BelegTest, NoCheckButtonForAnotherNetworkOrAnOwnReceipt) {
  // A mainnet address while the wallet is on regtest: this wallet's server cannot know the
  // transaction, so no check is offered. The txid stays visible all the same.
  const Zahlungsbeleg haupt = *Zahlungsbeleg::baue({kMainAdresse, std::nullopt, 1000, std::nullopt, QString(64, u'b')});
  GNachricht n;
  n.id = QStringLiteral("h");
  n.body = haupt.alsJson();
  n.art = GNachricht::Art::zahlungsbeleg;
  karte(n);
  EXPECT_EQ(in(QStringLiteral("beleg-pruefen-h")), nullptr);
  EXPECT_NE(in(QStringLiteral("beleg-txid-h")), nullptr);
  // The network now fits, and only `eigen` decides: an own receipt has nothing to check. Clearing
  // the flag on the otherwise unchanged message brings the button, which shows that nothing else
  // held it back.
  const Zahlungsbeleg eigen =
      *Zahlungsbeleg::baue({adresse, std::nullopt, 1000, QStringLiteral("regtest"), QString(64, u'b')});
  n.body = eigen.alsJson();
  n.eigen = true;
  karte(n);
  EXPECT_EQ(in(QStringLiteral("beleg-pruefen-h")), nullptr);
  n.eigen = false;
  karte(n);
  EXPECT_NE(in(QStringLiteral("beleg-pruefen-h")), nullptr);
}

}  // namespace
}  // namespace kelto
