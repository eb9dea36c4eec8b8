// The identity screens on fake services: onboarding and creation, the fresh words, the
// restore and the lock screen with its secret dialog and the security key's PIN loop.
#include "oberflaeche/sicherheit/sicherheit.h"
#include "am_fenster.h"
#include "ansagen.h"
#include "base/async/spawn.h"
#include "core/anhang/lager_client.h"
#include "core/crypto/teilgeheimnis.h"
#include "core/errors/fehler.h"
#include "core/fido/client_pin.h"
#include "core/fido/ctap2.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/hardware_key_factor.h"
#include "core/lock/key_vault/key_vault.h"
#include "core/lock/unlock_factor.h"
#include "core/net/netz_fehler.h"
#include "core/net/relay_client/relay_client.h"
#include "core/wallet/esplora.h"
#include "einfuegen.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"
#include "zugangs_baum.h"

#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>

#include <deque>
#include <set>

namespace kelto {
namespace {

using test::warteBis;

// The home view's services: a still state that records what the screens ask of it.
class HomeFake : public StandbildDienste {
 public:
  QStringList aufrufe;
  QList<bool> sichtbar;
  std::optional<QString> anlegenScheitert;
  QCoro::Task<> identitaetAnlegen() override {
    aufrufe.append(QStringLiteral("identitaetAnlegen"));
    if (anlegenScheitert) throw std::runtime_error(anlegenScheitert->toStdString());
    co_return;
  }
  void phraseBestaetigt() override { aufrufe.append(QStringLiteral("phraseBestaetigt")); }
  void geheimnisSichtbar(bool s) override { sichtbar.append(s); }
};

// One scripted answer of an unlock or restore: a value or a failure.
struct Antwort {
  bool wert = false;
  std::exception_ptr fehler;
};

// The identity screens' services: settable fields, recorded calls, scripted answers (an
// empty script answers false).
class FakeSicherheit : public SicherheitDienste {
 public:
  bool abgemeldet_ = false;
  std::optional<QString> abmelder;
  std::optional<QStringList> phrase;
  std::set<UnlockFactorKind> faktoren;
  bool passwort = false;
  bool kopieGelingt = true;
  QStringList kopiert;
  QList<std::chrono::seconds> fristen;  // of each copy
  QStringList aufrufe;
  std::deque<Antwort> antworten;
  std::function<void()> beiEntsperren;  // runs inside an unlock, before it answers
  QString adresse;
  std::set<UnlockFactorKind> nachweisbar;
  std::optional<QStringList> gespeicherteWoerter;
  std::exception_ptr entfernenScheitert;
  QPointer<Zusage> halte;  // while set, answers wait for it
  std::optional<int> geraete;
  std::optional<int> geraeteliste;

  bool abgemeldet() const override { return abgemeldet_; }
  std::optional<QString> abmelderName() const override { return abmelder; }
  std::optional<QStringList> frischePhrase() const override { return phrase; }
  QCoro::Task<bool> kopiereGeheim(QString text, std::chrono::seconds frist) override {
    kopiert.append(text);
    fristen.append(frist);
    co_return kopieGelingt;
  }
  QCoro::Task<bool> identitaetWiederherstellen(QStringList woerter) override {
    aufrufe.append(QStringLiteral("wiederherstellen:") + woerter.join(u' '));
    return antworte();
  }
  QString eigeneAdresse() const override { return adresse; }
  QString eigeneAdresseFormatiert() const override {
    QStringList gruppen;
    for (qsizetype i = 0; i < adresse.size(); i += 4) gruppen.append(adresse.mid(i, 4).toUpper());
    return gruppen.join(u'-');
  }
  std::optional<int> geraeteZahl() const override { return geraete; }
  bool hatGeraeteliste() const override { return geraeteliste.has_value(); }
  int eigeneGeraeteAnzahl() const override { return geraeteliste.value_or(0); }
  QCoro::Task<QStringList> phraseAusEinstellungen() override {
    aufrufe.append(QStringLiteral("phraseAusEinstellungen"));
    if (!gespeicherteWoerter) throw std::runtime_error("vault");
    co_return *gespeicherteWoerter;
  }
  bool hatFaktor(UnlockFactorKind art) const override { return faktoren.contains(art); }
  bool sperreBietetPasswort() const override { return passwort; }
  QCoro::Task<bool> entsperreMitPasswort(QString text) override {
    aufrufe.append(QStringLiteral("passwort:") + text);
    return antworte();
  }
  QCoro::Task<bool> entsperreMitBiometrie() override {
    aufrufe.append(QStringLiteral("bio"));
    return antworte();
  }
  QCoro::Task<bool> entsperreMitGeraetePin() override {
    aufrufe.append(QStringLiteral("geraetepin"));
    return antworte();
  }
  QCoro::Task<bool> entsperreMitStick(std::optional<QString> pin, StickWeg weg) override {
    aufrufe.append(QStringLiteral("stick:") + pin.value_or(QStringLiteral("-")) + u':' + toString(weg));
    return antworte();
  }
  QStringList faktorKennungen(UnlockFactorKind art) const override {
    return faktoren.contains(art) ? QStringList{QStringLiteral("fach-") + QString::number(static_cast<int>(art))}
                                  : QStringList();
  }
  bool hatFaecher() const override { return !faktoren.empty() || passwort; }
  QCoro::Task<> entferneFaktor(QString id) override {
    aufrufe.append(QStringLiteral("entferne:") + id);
    if (entfernenScheitert) std::rethrow_exception(entfernenScheitert);
    faktoren.erase(static_cast<UnlockFactorKind>(id.mid(5).toInt()));
    co_return;
  }
  // Adding answers through the script: an error is thrown, a value is ignored.
  QCoro::Task<> fuegePasswortHinzu(QString text) override {
    aufrufe.append(QStringLiteral("neu-passwort:") + text);
    co_await antworte();
    faktoren.insert(UnlockFactorKind::passphrase);
  }
  QCoro::Task<> fuegeStickHinzu(std::optional<QString> pin, StickWeg weg) override {
    aufrufe.append(QStringLiteral("neu-stick:") + pin.value_or(QStringLiteral("-")) + u':' + toString(weg));
    co_await antworte();
    faktoren.insert(UnlockFactorKind::hardwareKey);
  }
  bool brauchtFrischeAnmeldung() const override { return !faktoren.empty(); }
  bool kannNachweisen(UnlockFactorKind art) const override { return nachweisbar.contains(art); }
  QCoro::Task<bool> bestaetigeMitPasswort(QString text) override {
    aufrufe.append(QStringLiteral("nachweis-passwort:") + text);
    return antworte();
  }
  QCoro::Task<bool> bestaetigeMitBiometrie() override {
    aufrufe.append(QStringLiteral("nachweis-bio"));
    return antworte();
  }
  QCoro::Task<bool> bestaetigeMitGeraetePin() override {
    aufrufe.append(QStringLiteral("nachweis-geraetepin"));
    return antworte();
  }
  QCoro::Task<bool> bestaetigeMitStick(std::optional<QString> pin, StickWeg weg) override {
    aufrufe.append(QStringLiteral("nachweis-stick:") + pin.value_or(QStringLiteral("-")) + u':' + toString(weg));
    return antworte();
  }

 private:
  QCoro::Task<bool> antworte() {
    Antwort a;
    if (!antworten.empty()) {
      a = antworten.front();
      antworten.pop_front();
    }
    if (halte) co_await qCoro(halte.data(), &Zusage::erfuellt);
    if (beiEntsperren) beiEntsperren();
    if (a.fehler) std::rethrow_exception(a.fehler);
    co_return a.wert;
  }
};

template <typename E>
Antwort fehlt(E e) {
  return {false, std::make_exception_ptr(std::move(e))};
}

// A valid set of twelve words (a published test vector).
const QStringList kWoerter =
    QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow").split(u' ');

// An NFC access that has a service or not; nothing is ever laid on it.
class NfcDa final : public NfcZugang {
 public:
  explicit NfcDa(bool da) : _da(da) {}
  bool vorhanden() const override { return _da; }
  QCoro::Task<bool> istAn() override { co_return _da; }
  void starteLeser(std::function<void(NfcEtikett)>) override {}
  void beendeLeser() override {}

 private:
  bool _da;
};

class SicherheitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { app_thema::folgeAnzeigeThema(*qApp); }
  void SetUp() override { st.e.sprache = QStringLiteral("en"); }
  void TearDown() override { home.reset(); }
  Home& baue(QSize groesse = {420, 1000}) {
    home = std::make_unique<Home>(st);
    registriereSicherheit(*home, si, *nfc);
    home->resize(groesse);
    home->show();
    home->activateWindow();
    QCoreApplication::processEvents();
    return *home;
  }
  // Clicks the shown widget of that name at its centre on the window.
  void klicke(const char* name) {
    QWidget* w = finde(name);
    ASSERT_NE(w, nullptr) << name;
    test::klicke(w);
    QCoreApplication::processEvents();
  }
  // Scrolls the nearest scroll area around the widget until it is in view, as a person scrolls
  // a sheet that is taller than the window.
  static QWidget* rolleHin(QWidget* w) {
    for (QWidget* a = w ? w->parentWidget() : nullptr; a; a = a->parentWidget()) {
      if (auto* s = qobject_cast<QScrollArea*>(a)) {
        s->ensureWidgetVisible(w, 0, 0);
        break;
      }
    }
    QCoreApplication::processEvents();
    return w;
  }
  // What a person cannot see of the texts inside the shown widget of that name, each once
  // scrolled to.
  QStringList verdeckteTexte(const char* name) const {
    QStringList aus;
    for (auto* t : finde(name)->findChildren<TextAnsicht*>()) {
      if (!t->isVisibleTo(home.get())) continue;
      if (const QString warum = test::nichtZuSehen(rolleHin(t)); !warum.isEmpty()) aus << warum;
    }
    return aus;
  }
  QString t(const char* key) const { return data::textFuer(u"en", QString::fromLatin1(key)); }
  // The shown widget of that name (a replaced screen waits hidden for its deletion).
  template <typename W = QWidget>
  W* finde(const char* name) const {
    for (W* w : home->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(home.get())) return w;
    }
    return nullptr;
  }
  void tippe(const char* name) {
    auto* b = finde<Bedienbar>(name);
    ASSERT_NE(b, nullptr) << name;
    test::klicke(b);
  }
  // The texts of the current screen, top to bottom as built.
  QStringList texte() const {
    QStringList aus;
    for (auto* t : home->aktuellerBildschirm()->findChildren<TextAnsicht*>()) {
      if (t->isVisibleTo(home.get())) aus.append(t->text());
    }
    return aus;
  }
  void sperre() {
    home->go(QStringLiteral("chats"));
    st.identitaet = true;
    st.gesperrt_ = true;
    st.melde();
  }
  // The secret dialog on top: type and confirm (or cancel).
  void antworteDialog(const QString& text, bool ok = true) {
    ASSERT_TRUE(warteBis([&] { return finde("geheim-dialog") && finde("geheim-dialog")->isVisible(); }));
    auto* feld = finde("geheim-dialog")->findChild<QLineEdit*>();
    feld->setText(text);
    if (ok) {
      QTest::keyClick(feld, Qt::Key_Return);
    } else {
      tippe("geheim-abbrechen");
    }
    QCoreApplication::processEvents();
  }
  HomeFake st;
  FakeSicherheit si;
  NfcZugang* nfc = &plattformNfc();
  NfcDa mitNfc{true};  // for the tests that choose the way by NFC
  std::unique_ptr<Home> home;
};

// --- onboarding and creation ---

TEST_F(SicherheitTest, OnboardingNoticesInOrderAndCreationClearsThem) {
  si.abgemeldet_ = true;
  Home& h = baue();
  h.geloescht = true;
  h.woerterKopiert = true;
  h.neuBauen();
  const QStringList ohneName = texte();
  EXPECT_TRUE(
      ohneName.contains(QStringLiteral("This device was signed out. Your chats stay here, encrypted; your 12 "
                                       "words bring them back. Another device then has to confirm it.")));
  const qsizetype abgemeldet = ohneName.indexOf(QRegularExpression(QStringLiteral("^This device was signed out")));
  EXPECT_LT(abgemeldet, ohneName.indexOf(t("wiped")));
  EXPECT_EQ(finde("wiederherstellen-link")->accessibleName(), t("restoreLink").toUpper());

  // The name of the signing device, once known, follows the state's notification.
  si.abmelder = QStringLiteral("Laptop");
  st.melde();
  EXPECT_TRUE(texte().contains(
      QStringLiteral("This device was signed out by \u2068Laptop\u2069. Your chats stay here, encrypted; "
                     "your 12 words bring them back. Another device then has to confirm it.")));

  tippe("erstellen");
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("phrase"); }));
  EXPECT_FALSE(h.geloescht);
  EXPECT_FALSE(h.woerterKopiert);
  EXPECT_EQ(st.aufrufe, QStringList{QStringLiteral("identitaetAnlegen")});
}

// Whether the characters from `von` to `bis` stand on the line left to right, in the order
// they are read.
bool vonLinksNachRechts(const QString& text, qsizetype von, qsizetype bis) {
  QTextLayout layout(text, QApplication::font());
  layout.beginLayout();
  QTextLine zeile = layout.createLine();
  zeile.setLineWidth(100000);
  layout.endLayout();
  qreal vorher = -1;
  for (qsizetype i = von; i <= bis; ++i) {
    const qreal x = zeile.cursorToX(static_cast<int>(i));
    if (x < vorher) return false;
    vorher = x;
  }
  return true;
}

// A device name chosen elsewhere cannot turn the sentence around it: a direction override,
// an embedding or a stray end of isolation in it ends with the name.
TEST_F(SicherheitTest, ANameChosenElsewhereLeavesTheSentenceAroundItInOrder) {
  Home& h = baue();
  const QString rest = QStringLiteral(". Your chats stay here");
  for (const QString& name : {QStringLiteral("Laptop"), QStringLiteral("\u202Epotpal"), QStringLiteral("\u202Bpc"),
                              QStringLiteral("pc\u2069\u202Eevil"), QStringLiteral("\u05E9\u05DC\u05D5\u05DD")}) {
    SCOPED_TRACE(name.toStdString());
    const QString satz = abgemeldetText(h, name);
    const qsizetype ende = satz.indexOf(rest);
    ASSERT_GT(ende, 0);
    EXPECT_TRUE(vonLinksNachRechts(satz, ende, ende + rest.size())) << satz.toStdString();
    // The sentence before the name as well.
    EXPECT_TRUE(vonLinksNachRechts(satz, 0, satz.indexOf(QStringLiteral(" by ")) + 4));
  }
}

TEST_F(SicherheitTest, AFailedCreationReturnsToOnboardingWithItsText) {
  st.anlegenScheitert = QStringLiteral("es gibt bereits eine Identitaet");
  Home& h = baue();
  tippe("erstellen");
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("onboard"); }));
  ASSERT_NE(finde("anlege-fehler"), nullptr);
  // The person reads the table's text, not the state's German message.
  EXPECT_TRUE(texte().contains(t("fehlerAllgemein")));
  EXPECT_FALSE(texte().contains(QStringLiteral("es gibt bereits eine Identitaet")));
  // The next attempt starts without the old reason.
  st.anlegenScheitert.reset();
  tippe("erstellen");
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("phrase"); }));
  h.go(QStringLiteral("onboard"));
  EXPECT_EQ(finde("anlege-fehler"), nullptr);
}

// --- the fresh words ---

TEST_F(SicherheitTest, PhraseShowsTheWordsRowByRowCopiesThemSecretlyAndConfirms) {
  si.phrase = kWoerter;
  Home& h = baue();
  h.go(QStringLiteral("phrase"));
  EXPECT_EQ(st.sichtbar, QList<bool>{true});
  // Words 1 and 2 share the first row.
  auto* eins = finde("wort-1");
  auto* zwei = finde("wort-2");
  auto* drei = finde("wort-3");
  ASSERT_TRUE(eins && zwei && drei);
  EXPECT_EQ(eins->y(), zwei->y());
  EXPECT_LT(eins->x(), zwei->x());
  EXPECT_GT(drei->y(), eins->y());
  EXPECT_EQ(finde("woerter-kopiert"), nullptr);

  test::Ansagen ansagen;
  tippe("woerter-kopieren");
  ASSERT_TRUE(warteBis([&] { return finde("woerter-kopiert") != nullptr; }));
  EXPECT_TRUE(
      ansagen.texte().contains(QStringLiteral("Copied. Cleared in 60 s. Do not paste into chats or cloud notes.")))
      << ansagen.texte().join(u'|').toStdString();
  EXPECT_EQ(si.kopiert, QStringList{kWoerter.join(u' ')});
  EXPECT_EQ(si.fristen, QList<std::chrono::seconds>{std::chrono::seconds(60)});
  EXPECT_EQ(finde<TextAnsicht>("woerter-kopiert")->text(),
            QStringLiteral("Copied. Cleared in 60 s. Do not paste into chats or cloud notes."));

  // A failed copy says so and leaves the flag as it was.
  si.kopieGelingt = false;
  tippe("woerter-kopieren");
  ASSERT_TRUE(warteBis([&] { return h.routen().hinweis() != nullptr; }));
  EXPECT_EQ(h.routen().hinweis()->findChild<TextAnsicht*>()->text(), t("copySecretFailed"));
  EXPECT_EQ(ansagen.texte().back(), t("copySecretFailed"));
  EXPECT_TRUE(h.woerterKopiert);

  tippe("phrase-fertig");
  EXPECT_EQ(h.screen, QStringLiteral("secure"));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("phraseBestaetigt")));
  EXPECT_EQ(st.sichtbar, (QList<bool>{true, false}));
}

TEST_F(SicherheitTest, PhraseWithoutWordsHasAnInactiveCopyButton) {
  Home& h = baue();
  h.go(QStringLiteral("phrase"));
  EXPECT_EQ(finde("wort-1"), nullptr);
  EXPECT_FALSE(finde<Bedienbar>("woerter-kopieren")->aktiv());
  tippe("woerter-kopieren");
  QCoreApplication::processEvents();
  EXPECT_TRUE(si.kopiert.isEmpty());
  tippe("phrase-fertig");
  EXPECT_EQ(h.screen, QStringLiteral("secure"));
}

// --- restore ---

TEST(Wiederherstellung, WordsAreParsedCaseAndPunctuationFree) {
  EXPECT_EQ(phraseWoerter(QStringLiteral("abandon, ABILITY; able…")), (QStringList{"abandon", "ability", "able"}));
  EXPECT_EQ(phraseWoerter(QStringLiteral("  zoo1zoo\nwrong-wörd ")), (QStringList{"zoo", "zoo", "wrong", "w", "rd"}));
  EXPECT_TRUE(phraseWoerter(QString()).isEmpty());
  EXPECT_EQ(unbekannteWoerter({"abandon", "abuot", "zoo", "qqq"}), (QSet<int>{1, 3}));
}

TEST_F(SicherheitTest, PasteIntoTheWordsTakesOnlyTextAndSurvivesAnEmptyClipboard) {
  Home& h = baue();
  h.go(QStringLiteral("restore"));
  test::pruefeEinfuegen(finde<QPlainTextEdit>("woerter-feld"));
}

TEST_F(SicherheitTest, RestoreRefusesWhatCannotBeAnIdentityAndKeepsTheText) {
  Home& h = baue();
  h.go(QStringLiteral("restore"));
  auto* feld = finde<QPlainTextEdit>("woerter-feld");
  ASSERT_NE(feld, nullptr);
  struct Fall {
    QString text;
    QString fehler;
  };
  QStringList dreizehn = kWoerter;
  dreizehn.append(QStringLiteral("zoo"));
  QStringList vertippt = kWoerter;
  vertippt[4] = QStringLiteral("abuot");
  const Fall faelle[] = {
      {QString(), QStringLiteral("That is 0 words, it needs 12.")},
      {dreizehn.join(u' '), QStringLiteral("That is 13 words, it needs 12.")},
      {vertippt.join(u' '), t("restoreUnknownWord")},
      {QStringLiteral("Here are my parts: kelto-teil-2-2-1-AAAA kelto-teil-2-2-2-BBBB"), t("restorePartsBad")},
  };
  for (const Fall& f : faelle) {
    feld->setPlainText(f.text);
    h.hauptKnopf()();
    EXPECT_EQ(h.screen, QStringLiteral("restore"));
    ASSERT_TRUE(h.wiederherstellFehler) << f.text.toStdString();
    EXPECT_TRUE(h.wiederherstellFehler->startsWith(f.fehler)) << h.wiederherstellFehler->toStdString();
    ASSERT_NE(finde("wiederherstell-fehler"), nullptr);
    EXPECT_EQ(feld->toPlainText(), f.text);
  }
  EXPECT_TRUE(si.aufrufe.isEmpty());
  // The unknown word is marked among the chips; the counter is not accented.
  feld->setPlainText(vertippt.join(u' '));
  EXPECT_FALSE(h.wiederherstellFehler);
  EXPECT_EQ(finde("wiederherstell-fehler"), nullptr);
  const auto markiert = home->findChildren<QWidget*>(QStringLiteral("wort-unbekannt"));
  ASSERT_EQ(markiert.size(), 1);
  EXPECT_EQ(markiert[0]->accessibleName(), QStringLiteral("5 abuot"));
  EXPECT_EQ(finde<TextAnsicht>("woerter-zaehler")->text(), QStringLiteral("12 / 12"));
  EXPECT_EQ(finde<TextAnsicht>("woerter-zaehler")->stil().farbe, std::optional<QRgb>(h.p().textFaint));
  feld->setPlainText(kWoerter.join(u' '));
  EXPECT_EQ(finde<TextAnsicht>("woerter-zaehler")->stil().farbe, std::optional<QRgb>(h.p().accentText));
}

TEST_F(SicherheitTest, RestoreRunsOnTheWordsOrTheParts) {
  Home& h = baue();
  h.go(QStringLiteral("restore"));
  auto* feld = finde<QPlainTextEdit>("woerter-feld");
  // Twelve good words the state refuses: back with the checksum text.
  si.antworten = {{false, nullptr}};
  feld->setPlainText(kWoerter.join(QStringLiteral(", ")).toUpper());
  tippe("wiederherstellen");
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("restore") && h.wiederherstellFehler; }));
  EXPECT_EQ(*h.wiederherstellFehler, t("restoreChecksum"));
  EXPECT_EQ(si.aufrufe, QStringList{QStringLiteral("wiederherstellen:") + kWoerter.join(u' ')});
  // A failure of the state: back with its text, not stuck on the busy screen.
  si.antworten = {fehlt(std::runtime_error("vault locked"))};
  QTest::keyClick(finde("woerter-feld"), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("restore") && h.wiederherstellFehler; }));
  EXPECT_EQ(*h.wiederherstellFehler, t("fehlerAllgemein"));

  // Two parts pasted in one line, the marker in lower case: split and combined.
  const std::vector<Teil> teile = teileWoerter(kWoerter, 3, 2);
  si.aufrufe.clear();
  si.antworten = {{true, nullptr}};
  finde<QPlainTextEdit>("woerter-feld")
      ->setPlainText(teile[0].alsText().toLower() + QLatin1Char(' ') + teile[2].alsText().toLower());
  tippe("wiederherstellen");
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("chats"); }));
  EXPECT_EQ(si.aufrufe, QStringList{QStringLiteral("wiederherstellen:") + kWoerter.join(u' ')});
  EXPECT_TRUE(h.woerterEingabe->toPlainText().isEmpty());
}

// Pasted parts are counted by the words they combine to and give no word chips (their
// marker and groups are no words); typed words are counted and chipped one by one.
TEST_F(SicherheitTest, RestoreCountsTheWordsOfPastedParts) {
  Home& h = baue();
  h.go(QStringLiteral("restore"));
  const std::vector<Teil> teile = teileWoerter(kWoerter, 3, 2);
  struct Fall {
    const char* was;
    QString text;
    const char* zaehler;
    int chips;
  };
  const Fall faelle[] = {
      {"two parts", teile[0].alsText() + QLatin1Char('\n') + teile[1].alsText(), "12 / 12", 0},
      {"two parts in one line", teile[0].alsText().toLower() + QLatin1Char(' ') + teile[2].alsText().toLower(),
       "12 / 12", 0},
      {"one part of two", teile[1].alsText(), "0 / 12", 0},
      {"words", kWoerter.mid(0, 5).join(u' '), "5 / 12", 5},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    finde<QPlainTextEdit>("woerter-feld")->setPlainText(f.text);
    EXPECT_EQ(finde<TextAnsicht>("woerter-zaehler")->text(), QString::fromLatin1(f.zaehler));
    int chips = 0;
    for (auto* c : home->findChildren<QWidget*>(QStringLiteral("wort-chip"))) chips += c->isVisibleTo(&h) ? 1 : 0;
    EXPECT_EQ(chips, f.chips);
    EXPECT_TRUE(home->findChildren<QWidget*>(QStringLiteral("wort-unbekannt")).isEmpty());
  }
}

// In the window's own size a person sees why the words did not open the folder, and a
// screen reader says it: the field is named, the reason is read out and scrolled into view.
TEST_F(SicherheitTest, WhyTheWordsFailedIsSaidAndShownInTheWindowsHeight) {
  Home& h = baue({420, 640});
  h.go(QStringLiteral("restore"));
  QCoreApplication::processEvents();
  auto* feld = finde<QPlainTextEdit>("woerter-feld");
  ASSERT_NE(feld, nullptr);
  QAccessibleInterface* k = QAccessible::queryAccessibleInterface(feld);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->text(QAccessible::Name), t("phraseTitle"));
  test::Ansagen ansagen;
  struct Fall {
    const char* was;
    QString woerter;
    std::optional<Antwort> antwort;
    QString fehler;
  };
  const Fall faelle[] = {
      {"another identity's words", kWoerter.join(u' '), fehlt(FremdeWoerterException()), t("restoreWrongWords")},
      {"eleven words", kWoerter.mid(1).join(u' '), std::nullopt, QStringLiteral("That is 11 words, it needs 12.")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    ansagen.vergiss();
    if (f.antwort) si.antworten = {*f.antwort};
    feld = finde<QPlainTextEdit>("woerter-feld");
    ASSERT_NE(feld, nullptr);
    feld->setPlainText(f.woerter);
    QTest::keyClick(feld, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("restore") && h.wiederherstellFehler; }));
    EXPECT_EQ(*h.wiederherstellFehler, f.fehler);
    EXPECT_EQ(ansagen.texte(), QStringList{f.fehler});
    QString warum;
    EXPECT_TRUE(warteBis([&] { return (warum = test::nichtZuSehen(finde("wiederherstell-fehler"))).isEmpty(); }))
        << warum.toStdString();
  }
  // The keyring refused the words' entry: the key store's screen says so, and nothing claims
  // that the words were wrong.
  ansagen.vergiss();
  si.antworten = {{false, nullptr}};
  si.beiEntsperren = [&] { st.speicherFehlt = true; };
  feld = finde<QPlainTextEdit>("woerter-feld");
  ASSERT_NE(feld, nullptr);
  feld->setPlainText(kWoerter.join(u' '));
  QTest::keyClick(feld, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(warteBis([&] { return si.aufrufe.size() == 2 && h.screen == QLatin1StringView("restore"); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(h.wiederherstellFehler);
  EXPECT_TRUE(ansagen.texte().isEmpty()) << ansagen.texte().join(u'|').toStdString();
}

TEST_F(SicherheitTest, RestoreBackAndLinkClearTheError) {
  Home& h = baue();
  h.woerterEingabe->setPlainText(QStringLiteral("alt"));
  tippe("wiederherstellen-link");
  EXPECT_EQ(h.screen, QStringLiteral("restore"));
  EXPECT_TRUE(finde<QPlainTextEdit>("woerter-feld")->toPlainText().isEmpty());
  tippe("wiederherstellen");
  ASSERT_TRUE(h.wiederherstellFehler);
  tippe("zurueck");
  EXPECT_EQ(h.screen, QStringLiteral("onboard"));
  EXPECT_FALSE(h.wiederherstellFehler);
}

// --- lock screen ---

TEST_F(SicherheitTest, LockScreenButtonsFollowTheSlots) {
  nfc = &mitNfc;
  Home& h = baue();
  sperre();
  EXPECT_NE(finde("kein-faktor"), nullptr);
  EXPECT_EQ(finde("entsperren-passwort"), nullptr);

  // A security key and only the panic word: the password first (accented), then the key
  // with its two chips.
  si.passwort = true;
  si.faktoren = {UnlockFactorKind::hardwareKey};
  st.melde();
  auto* pw = finde("entsperren-passwort");
  auto* stick = finde("entsperren-stick");
  ASSERT_TRUE(pw && stick);
  EXPECT_LT(pw->mapTo(&h, QPoint()).y(), stick->mapTo(&h, QPoint()).y());
  EXPECT_GT(finde("weg-usb")->mapTo(&h, QPoint()).y(), stick->mapTo(&h, QPoint()).y());
  EXPECT_EQ(finde("kein-faktor"), nullptr);

  si.faktoren = {UnlockFactorKind::biometric, UnlockFactorKind::deviceCredential, UnlockFactorKind::hardwareKey};
  st.melde();
  QList<int> lagen;
  for (const char* n : {"entsperren-bio", "entsperren-geraetepin", "entsperren-passwort", "entsperren-stick"})
    lagen.append(finde(n)->mapTo(&h, QPoint()).y());
  EXPECT_TRUE(std::is_sorted(lagen.begin(), lagen.end()));
  EXPECT_FALSE(h.hauptKnopf());

  // A chip chooses the way; while an enrolment step runs it does not.
  tippe("weg-nfc");
  tippe("entsperren-stick");
  ASSERT_TRUE(warteBis([&] { return !si.aufrufe.isEmpty(); }));
  EXPECT_EQ(si.aufrufe.back(), QStringLiteral("stick:-:StickWeg.nfc"));
  h.stickSchritt = QStringLiteral("tippen");
  tippe("weg-usb");
  tippe("entsperren-stick");
  ASSERT_TRUE(warteBis([&] { return si.aufrufe.size() == 2; }));
  EXPECT_EQ(si.aufrufe.back(), QStringLiteral("stick:-:StickWeg.nfc"));
}

// A person on the lock screen presses Tab: the focus leaves the window's key catcher for the
// unlock buttons, top to bottom, and never stays where it was.
// In a phone-wide and a wide window, locked at the start or on the way.
TEST_F(SicherheitTest, TabOnTheLockScreenReachesTheUnlockButtons) {
  struct Fall {
    QSize groesse;
    bool gesperrtAmStart;
  };
  for (const Fall& f :
       {Fall{{420, 1000}, false}, Fall{{1100, 800}, false}, Fall{{420, 1000}, true}, Fall{{1100, 800}, true}}) {
    SCOPED_TRACE(testing::Message() << f.groesse.width() << (f.gesperrtAmStart ? " locked at start" : ""));
    home.reset();
    si.passwort = true;
    si.faktoren = {UnlockFactorKind::biometric, UnlockFactorKind::hardwareKey};
    st.identitaet = f.gesperrtAmStart;
    st.gesperrt_ = f.gesperrtAmStart;
    Home& h = baue(f.groesse);
    if (!f.gesperrtAmStart) sperre();
    ASSERT_TRUE(warteBis([&] { return h.isActiveWindow() && QApplication::focusWidget() == h.tastenfang; }));
    const QList<QWidget*> stopps = test::tabStopps(&h);
    QStringList namen;
    for (QWidget* w : stopps) namen << w->objectName();
    ASSERT_FALSE(stopps.isEmpty());
    EXPECT_EQ(stopps.front(), finde("entsperren-bio")) << namen.join(u' ').toStdString();
    EXPECT_FALSE(stopps.contains(h.tastenfang)) << namen.join(u' ').toStdString();
    QList<int> lagen;
    for (const char* n : {"entsperren-bio", "entsperren-passwort", "entsperren-stick", "weg-usb"}) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(stopps.contains(finde(n))) << namen.join(u' ').toStdString();
      lagen.append(stopps.indexOf(finde(n)));
    }
    EXPECT_TRUE(std::is_sorted(lagen.begin(), lagen.end())) << namen.join(u' ').toStdString();
  }
}

// What a screen reader meets on the lock screen and in the password dialog over it: the window
// as a frame, the catcher that holds the focus named by the screen, the dialog as a dialog with
// the named password field, and nothing behind the dialog in the tree.
TEST_F(SicherheitTest, TheLockScreenAndItsPasswordDialogSpeakTheirNames) {
  si.passwort = true;
  Home& h = baue();
  sperre();
  ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == h.tastenfang; }));
  QAccessibleInterface* fenster = QAccessible::queryAccessibleInterface(&h);
  EXPECT_EQ(test::rollenName(fenster->role()), test::rollenName(QAccessible::Window));
  QAccessibleInterface* fang = QAccessible::queryAccessibleInterface(h.tastenfang);
  EXPECT_FALSE(fang->text(QAccessible::Name).isEmpty()) << test::zugangsBaum(&h).toStdString();
  EXPECT_EQ(fang->text(QAccessible::Name), zugang::titelVon(h.aktuellerBildschirm()));
  EXPECT_EQ(test::unbrauchbar(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
  test::schreibeZugangsBaum(&h);
  tippe("entsperren-passwort");
  ASSERT_TRUE(warteBis([&] { return finde("geheim-dialog") && finde("geheim-dialog")->isVisible(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(test::namenloseFelder(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
  auto* feld = finde("geheim-dialog")->findChild<QLineEdit*>();
  EXPECT_EQ(QAccessible::queryAccessibleInterface(feld)->text(QAccessible::Name), t("unlockPw"));
  ASSERT_EQ(fenster->childCount(), 1) << test::zugangsBaum(&h).toStdString();
  EXPECT_EQ(test::rollenName(fenster->child(0)->role()), test::rollenName(QAccessible::Dialog));
  EXPECT_EQ(fenster->child(0)->text(QAccessible::Name), t("unlockPw"));
  EXPECT_EQ(h.focusWidget(), feld);
  antworteDialog(QString(), false);
}

// Every text field of the set-up sheets and the restore screen has a name of its own.
TEST_F(SicherheitTest, EveryTextFieldHasAName) {
  Home& h = baue();
  h.go(QStringLiteral("restore"));
  QCoreApplication::processEvents();
  ASSERT_NE(finde("woerter-feld"), nullptr);
  EXPECT_EQ(test::namenloseFelder(&h), QStringList());
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  for (const char* zeile : {"faktor-pw", "faktor-hw"}) {
    SCOPED_TRACE(zeile);
    tippe(zeile);
    ASSERT_TRUE(warteBis([&] { return finde("einrichten-abbrechen") != nullptr; }));
    EXPECT_EQ(test::namenloseFelder(&h), QStringList());
    tippe("einrichten-abbrechen");
    ASSERT_TRUE(warteBis([&] { return !h.modal; }));
  }
}

TEST_F(SicherheitTest, PasswordAttemptsShowTheirOutcome) {
  si.passwort = true;
  Home& h = baue();
  sperre();
  // Refused: the message; a thrown refusal reads the same.
  for (const Antwort& a : {Antwort{false, nullptr}, fehlt(UnlockFailedException())}) {
    si.antworten = {a};
    tippe("entsperren-passwort");
    antworteDialog(QStringLiteral("falsch"));
    ASSERT_TRUE(warteBis([&] { return h.modalMeldung.has_value(); }));
    EXPECT_EQ(*h.modalMeldung, t("unlockFailed"));
    EXPECT_NE(finde("sperre-meldung"), nullptr);
  }
  EXPECT_EQ(si.aufrufe, (QStringList{"passwort:falsch", "passwort:falsch"}));
  // A cancelled dialog tries nothing; the next attempt clears the old message at once.
  tippe("entsperren-passwort");
  EXPECT_FALSE(h.modalMeldung);
  antworteDialog(QStringLiteral("egal"), false);
  EXPECT_EQ(si.aufrufe.size(), 2);
  // The right one opens: the state leaves the lock.
  si.antworten = {{true, nullptr}};
  si.beiEntsperren = [&] { st.gesperrt_ = false; };
  tippe("entsperren-passwort");
  antworteDialog(QStringLiteral("richtig"));
  ASSERT_TRUE(warteBis([&] { return si.aufrufe.size() == 3; }));
  st.melde();
  EXPECT_FALSE(h.modalMeldung);
  EXPECT_EQ(h.aktuellerBildschirm()->objectName(), QStringLiteral("bildschirm-chats"));
}

TEST_F(SicherheitTest, ThePanicWordEndsOnOnboardingWithoutAMessage) {
  si.passwort = true;
  Home& h = baue();
  sperre();
  // The panic slot wipes everything and answers false.
  si.antworten = {{false, nullptr}};
  si.beiEntsperren = [&] {
    st.identitaet = false;
    st.gesperrt_ = false;
    st.melde();
  };
  tippe("entsperren-passwort");
  antworteDialog(QStringLiteral("panik"));
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("onboard"); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(h.modalMeldung);
  EXPECT_EQ(finde("geloescht"), nullptr);
  EXPECT_NE(finde("erstellen"), nullptr);
}

TEST_F(SicherheitTest, TheSecurityKeyAsksForItsPinWhileNeededOrWrong) {
  si.faktoren = {UnlockFactorKind::hardwareKey};
  Home& h = baue();
  sperre();
  // Needs a PIN, then a wrong one with 2 left (shown above the hint), then the right one.
  si.antworten = {fehlt(StickPinNoetigException()), fehlt(PinFalschException(2)), {true, nullptr}};
  tippe("entsperren-stick");
  antworteDialog(QStringLiteral("1111"));
  ASSERT_TRUE(warteBis([&] { return si.aufrufe.size() == 2; }));
  ASSERT_TRUE(warteBis([&] { return finde("geheim-dialog") != nullptr; }));
  EXPECT_TRUE(finde("geheim-dialog")
                  ->findChildren<TextAnsicht*>()
                  .back()
                  ->text()
                  .startsWith(QStringLiteral("Wrong PIN. 2 attempts left before the key locks itself for good.\n\n")));
  antworteDialog(QStringLiteral("1234"));
  ASSERT_TRUE(warteBis([&] { return si.aufrufe.size() == 3; }));
  EXPECT_EQ(si.aufrufe, (QStringList{"stick:-:StickWeg.usb", "stick:1111:StickWeg.usb", "stick:1234:StickWeg.usb"}));
  EXPECT_FALSE(h.modalMeldung);

  // No retries left: the attempt ends with the count in the message.
  si.aufrufe.clear();
  si.antworten = {fehlt(StickPinNoetigException()), fehlt(PinFalschException(0))};
  tippe("entsperren-stick");
  antworteDialog(QStringLiteral("9999"));
  ASSERT_TRUE(warteBis([&] { return h.modalMeldung.has_value(); }));
  EXPECT_EQ(*h.modalMeldung, QStringLiteral("Wrong PIN. 0 attempts left before the key locks itself for good."));
  // A PIN prompt left empty ends silently.
  si.antworten = {fehlt(StickPinNoetigException())};
  tippe("entsperren-stick");
  antworteDialog(QString());
  QCoreApplication::processEvents();
  EXPECT_FALSE(h.modalMeldung);
  EXPECT_EQ(h.routen().anzahl(), 0);
}

// --- own ID and the words dialog ---

TEST_F(SicherheitTest, OwnIdShowsTheAddressAndCopiesItsFormattedForm) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("id"));
  ASSERT_NE(finde("id-leer"), nullptr);
  EXPECT_EQ(finde("id-qr"), nullptr);
  EXPECT_EQ(finde("id-kopieren"), nullptr);

  si.adresse = QString(56, u'a').replace(0, 4, QStringLiteral("bcde"));
  st.melde();
  ASSERT_NE(finde("id-qr"), nullptr);
  EXPECT_EQ(finde("id-gruppen")->accessibleName(), si.eigeneAdresseFormatiert());
  EXPECT_EQ(finde("id-gruppen")->findChildren<QWidget*>().size(), 14);
  QGuiApplication::clipboard()->clear();
  test::Ansagen ansagen;
  tippe("id-kopieren");
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QStringLiteral("BCDE-AAAA-") + QStringLiteral("AAAA-").repeated(11) + QStringLiteral("AAAA"));
  EXPECT_TRUE(h.kopiert);
  EXPECT_EQ(finde("id-kopieren")->accessibleName(), t("copied"));
  // Said aloud once, not only written on the button.
  EXPECT_EQ(ansagen.texte(), QStringList{t("copied")});
  ASSERT_TRUE(warteBis([&] { return !h.kopiert; }));
  EXPECT_EQ(finde("id-kopieren")->accessibleName(), t("copy"));
}

TEST_F(SicherheitTest, TheDevicesTileCountsTheListElseTheRelaysNumber) {
  Home& h = baue();
  st.identitaet = true;
  si.adresse = QString(56, u'a');
  int geoeffnet = 0;
  h.findChild<Sicherheit*>()->zeigeGeraete = [&geoeffnet] { ++geoeffnet; };
  h.go(QStringLiteral("id"));
  struct Fall {
    const char* name;
    std::optional<int> zahl;
    std::optional<int> liste;
    QString text;  // empty: no tile
    bool warnend;
    bool verwalten;
  };
  const Fall faelle[] = {
      {"nothing known", std::nullopt, std::nullopt, QString(), false, false},
      {"the relay reports one", 1, std::nullopt, t("geraeteEins"), false, false},
      {"the relay reports three", 3, std::nullopt,
       t("geraeteViele").replace(QStringLiteral("{n}"), QStringLiteral("3")), true, false},
      {"a list of one beats the relay's two", 2, 1, t("geraeteEins"), false, true},
      {"a list of four", std::nullopt, 4, t("geraeteVieleListe").replace(QStringLiteral("{n}"), QStringLiteral("4")),
       true, true},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    si.geraete = f.zahl;
    si.geraeteliste = f.liste;
    st.melde();
    QCoreApplication::processEvents();
    if (f.text.isEmpty()) {
      EXPECT_EQ(finde("geraete-kachel"), nullptr);
      continue;
    }
    QWidget* kasten = finde("geraete-hinweis");
    ASSERT_NE(kasten, nullptr);
    EXPECT_EQ(kasten->findChild<TextAnsicht*>()->text(), f.text);
    EXPECT_EQ(kasten->findChild<TextAnsicht*>()->farbe(), f.warnend ? h.p().onAccentBox : h.p().textDim);
    EXPECT_EQ(finde("geraete-verwalten") != nullptr, f.verwalten);
  }
  tippe("geraete-verwalten");
  EXPECT_EQ(geoeffnet, 1);
}

TEST_F(SicherheitTest, TheKeySheetLinksToTheProbePageExceptWhileTheKeyIsAsked) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  tippe("faktor-hw");
  ASSERT_TRUE(warteBis([&] { return finde("stick-probe-link") != nullptr; }));
  EXPECT_EQ(finde("stick-probe-link")->accessibleName(), t("fidoProbe").toUpper());
  tippe("stick-probe-link");
  ASSERT_TRUE(warteBis([&] { return finde("stick-probe") != nullptr; }));
  EXPECT_EQ(finde<TextAnsicht>("probe-titel")->text(), t("fidoProbe").toUpper());
  tippe("probe-schliessen");
  ASSERT_TRUE(warteBis([&] { return finde("stick-probe") == nullptr; }));
  EXPECT_EQ(h.modal, QStringLiteral("hw"));  // back on the sheet
  auto* halt = new Zusage(&h);
  si.halte = halt;
  tippe("einrichten-ok");
  ASSERT_TRUE(h.stickSchritt.has_value());
  EXPECT_FALSE(finde<Bedienbar>("stick-probe-link")->aktiv());
  halt->erfuelle(true);
  ASSERT_TRUE(warteBis([&] { return !h.modal; }));
}

TEST_F(SicherheitTest, TheWordsDialogComesAfterAFreshConfirmationAndCountsAsAVisibleSecret) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  Sicherheit* s = h.findChild<Sicherheit*>();
  // No factor: no question; a failed load says so and raises nothing.
  starteAufgabe("test", [s]() -> QCoro::Task<> { co_await s->zeigeWoerter(); });
  ASSERT_TRUE(warteBis([&] { return h.routen().hinweis() != nullptr; }));
  EXPECT_EQ(h.routen().hinweis()->findChild<TextAnsicht*>()->text(), t("phraseShowFailed"));
  EXPECT_TRUE(st.sichtbar.isEmpty());

  // With a password: the dialog asks it, then the words show until the dialog closes.
  si.faktoren = {UnlockFactorKind::passphrase};
  si.nachweisbar = {UnlockFactorKind::passphrase};
  si.gespeicherteWoerter = kWoerter;
  si.antworten = {{true, nullptr}};
  bool fertig = false;
  starteAufgabe("test", [s, &fertig]() -> QCoro::Task<> {
    co_await s->zeigeWoerter();
    fertig = true;
  });
  antworteDialog(QStringLiteral("pw"));
  ASSERT_TRUE(warteBis([&] { return finde("woerter-dialog") != nullptr; }));
  EXPECT_TRUE(si.aufrufe.contains(QStringLiteral("nachweis-passwort:pw")));
  EXPECT_EQ(st.sichtbar, QList<bool>{true});
  EXPECT_EQ(finde("woerter-dialog")
                ->findChild<QWidget*>(QStringLiteral("wort-12"))
                ->findChildren<TextAnsicht*>()
                .back()
                ->text(),
            QStringLiteral("yellow"));
  auto* kopieren = finde("woerter-dialog")->findChild<Bedienbar*>(QStringLiteral("woerter-kopieren"));
  test::klicke(kopieren);
  ASSERT_TRUE(
      warteBis([&] { return finde("woerter-dialog")->findChild<QWidget*>(QStringLiteral("woerter-kopiert")); }));
  EXPECT_EQ(si.kopiert, QStringList{kWoerter.join(u' ')});
  EXPECT_FALSE(h.woerterKopiert);
  QTest::keyClick(&h, Qt::Key_Escape);
  ASSERT_TRUE(warteBis([&] { return fertig; }));
  EXPECT_EQ(st.sichtbar, (QList<bool>{true, false}));
}

TEST_F(SicherheitTest, FreshConfirmationPicksAUsableFactorOrSaysWhyNot) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  Sicherheit* s = h.findChild<Sicherheit*>();
  std::optional<bool> antwort;
  const auto frage = [&](std::optional<QString> f = std::nullopt) {
    antwort.reset();
    starteAufgabe("test", [s, &antwort, f]() -> QCoro::Task<> { antwort = co_await s->frischBestaetigt(f); });
  };
  // Without factors: yes at once, or the yes/no question.
  frage();
  ASSERT_TRUE(warteBis([&] { return antwort.has_value(); }));
  EXPECT_TRUE(*antwort);
  for (const char* knopf : {"nachfrage-nein", "nachfrage-ja"}) {
    frage(QStringLiteral("Wirklich?"));
    ASSERT_TRUE(warteBis([&] { return finde("nachfrage") != nullptr; }));
    tippe(knopf);
    ASSERT_TRUE(warteBis([&] { return antwort.has_value(); }));
    EXPECT_EQ(*antwort, knopf == std::string_view("nachfrage-ja"));
    QCoreApplication::processEvents();
  }
  // A password added since the unlock does not count yet.
  si.faktoren = {UnlockFactorKind::passphrase};
  frage();
  ASSERT_TRUE(warteBis([&] { return antwort.has_value(); }));
  EXPECT_FALSE(*antwort);
  EXPECT_EQ(h.routen().hinweis()->findChild<TextAnsicht*>()->text(), t("freshAuthNew"));
  // Two usable kinds: the chooser in the order hw, pw; the key path with its PIN loop.
  si.faktoren = {UnlockFactorKind::passphrase, UnlockFactorKind::hardwareKey};
  si.nachweisbar = si.faktoren;
  si.antworten = {fehlt(StickPinNoetigException()), {false, nullptr}};
  frage();
  ASSERT_TRUE(warteBis([&] { return finde("frisch-wahl") != nullptr; }));
  EXPECT_LT(finde("frisch-hw")->mapTo(&h, QPoint()).y(), finde("frisch-pw")->mapTo(&h, QPoint()).y());
  tippe("frisch-hw");
  antworteDialog(QStringLiteral("4321"));
  ASSERT_TRUE(warteBis([&] { return antwort.has_value(); }));
  EXPECT_FALSE(*antwort);
  EXPECT_EQ(si.aufrufe, (QStringList{"nachweis-stick:-:StickWeg.usb", "nachweis-stick:4321:StickWeg.usb"}));
  EXPECT_EQ(h.routen().hinweis()->findChild<TextAnsicht*>()->text(), t("unlockFailed"));
  EXPECT_TRUE(h.pinEingabe->text().isEmpty());
}

// --- securing the identity and the set-up sheets ---

TEST_F(SicherheitTest, SecureOffersThePlatformsFactorsAndAsksBeforeGoingOnWithout) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  EXPECT_NE(finde("faktor-pw"), nullptr);
  EXPECT_NE(finde("faktor-hw"), nullptr);
  EXPECT_EQ(finde("faktor-bio"), nullptr);
  EXPECT_EQ(finde("faktor-devpin"), nullptr);
  EXPECT_EQ(finde("faktor-pw")->accessibleName(), t("pw") + QStringLiteral(", ") + t("offMethod"));
  // Without a slot each way on asks first: "Back" stays, the back key too.
  for (const char* weg : {"schutz-spaeter", "schutz-weiter", ""}) {
    if (*weg) {
      tippe(weg);
    } else {
      QTest::keyClick(&h, Qt::Key_Escape);
    }
    ASSERT_TRUE(warteBis([&] { return finde("ohne-schutz") != nullptr; })) << weg;
    tippe("schutz-zurueck");
    QCoreApplication::processEvents();
    EXPECT_EQ(h.screen, QStringLiteral("secure"));
  }
  h.hauptKnopf()();
  ASSERT_TRUE(warteBis([&] { return finde("ohne-schutz") != nullptr; }));
  tippe("ohne-schutz-weiter");
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("id"); }));
  // With a slot it goes on at once.
  h.go(QStringLiteral("secure"));
  si.faktoren = {UnlockFactorKind::passphrase};
  st.melde();
  EXPECT_EQ(finde("faktor-pw")->accessibleName(), t("pw") + QStringLiteral(", ") + t("on2"));
  tippe("schutz-weiter");
  EXPECT_EQ(h.screen, QStringLiteral("id"));
}

// The two buttons under "secure" and those of the secret dialog: each label keeps room to
// its box, the boxes room to each other, in both languages.
TEST_F(SicherheitTest, ButtonsSideBySideLeaveRoomAroundTheirLabels) {
  const auto pruefe = [this](const char* a, const char* b) {
    QWidget* links = finde(a);
    QWidget* rechts = finde(b);
    ASSERT_TRUE(links && rechts) << a << " " << b << " on " << home->screen.toStdString();
    for (QWidget* k : {links, rechts}) {
      const auto luft = test::luftUmBeschriftung(k);
      ASSERT_TRUE(luft) << k->objectName().toStdString() << ": no label drawn";
      EXPECT_GE(luft->links, 10) << k->objectName().toStdString();
      EXPECT_GE(luft->rechts, 10) << k->objectName().toStdString();
    }
    EXPECT_GE(rechts->mapTo(home.get(), QPoint(0, 0)).x() - links->mapTo(home.get(), QPoint(links->width(), 0)).x(), 8)
        << a << " " << b;
  };
  for (const char* sprache : {"en", "de"}) {
    st.e.sprache = QString::fromLatin1(sprache);
    si.faktoren = {};
    st.gesperrt_ = false;
    Home& h = baue();
    st.identitaet = true;
    st.melde();
    h.go(QStringLiteral("secure"));
    QCoreApplication::processEvents();
    pruefe("schutz-spaeter", "schutz-weiter");
    si.faktoren = {UnlockFactorKind::hardwareKey};
    sperre();
    si.antworten = {fehlt(StickPinNoetigException()), {true, nullptr}};
    klicke("entsperren-stick");
    ASSERT_TRUE(warteBis([&] { return finde("geheim-dialog") && finde("geheim-dialog")->isVisible(); })) << sprache;
    QCoreApplication::processEvents();
    pruefe("geheim-abbrechen", "geheim-ok");
    antworteDialog(QStringLiteral("1234"));
    ASSERT_TRUE(warteBis([&] { return si.aufrufe.size() == 2; })) << sprache;
    si.aufrufe.clear();
    home.reset();
  }
}

// Each factor row shows its mark as a box a person sees (not a lone dot), in every state of
// the factor, and its title in the theme's mono family like the rest of the screen.
TEST_F(SicherheitTest, FactorRowsShowAMarkedBoxAndAMonoTitle) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  const QString mono = h.mono(h.p().text, 12).familien().front();
  struct Fall {
    const char* was;
    std::set<UnlockFactorKind> faktoren;
    std::optional<QString> inArbeit;
  };
  const Fall faelle[] = {
      {"not set up", {}, std::nullopt},
      {"set up", {UnlockFactorKind::passphrase}, std::nullopt},
      {"running", {UnlockFactorKind::passphrase}, QStringLiteral("pw")},
  };
  for (const Fall& f : faelle) {
    si.faktoren = f.faktoren;
    h.faktorInArbeit = f.inArbeit;
    st.melde();
    QCoreApplication::processEvents();
    QWidget* zeile = finde("faktor-pw");
    ASSERT_NE(zeile, nullptr) << f.was;
    QWidget* zeichen = zeile->findChild<QWidget*>(QStringLiteral("zeichen"));
    ASSERT_NE(zeichen, nullptr) << f.was;
    EXPECT_EQ(zeichen->size(), QSize(26, 26)) << f.was;
    EXPECT_TRUE(test::erreichbar(zeichen)) << f.was;
    // What the window shows there against the row's own fill just left of the mark.
    const QImage b = h.grab(QRect(zeichen->mapTo(&h, QPoint(-4, 0)), QSize(30, 26))).toImage();
    const QColor grund = b.pixelColor(1, 13);
    int tinte = 0;
    for (int y = 0; y < 26; ++y) {
      for (int x = 4; x < 30; ++x) {
        const QColor c = b.pixelColor(x, y);
        if (std::abs(c.red() - grund.red()) + std::abs(c.green() - grund.green()) + std::abs(c.blue() - grund.blue()) >
            30)
          ++tinte;
      }
    }
    EXPECT_GE(tinte, 60) << f.was << ": the mark is hardly drawn";
    auto* titel = zeile->findChild<TextAnsicht*>(QStringLiteral("titel"));
    ASSERT_NE(titel, nullptr) << f.was;
    EXPECT_EQ(titel->text(), t("pw"));
    EXPECT_EQ(QFontInfo(titel->stil().font()).family(), mono) << f.was;
  }
  h.faktorInArbeit.reset();
}

TEST_F(SicherheitTest, ThePasswordSheetRefusesMismatchAndWeaknessAndAddsOnce) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  tippe("faktor-pw");
  ASSERT_TRUE(warteBis([&] { return finde("einrichten-pw") != nullptr; }));
  EXPECT_EQ(h.modal, QStringLiteral("pw"));
  auto* eins = finde<QLineEdit>("passwort-neu");
  auto* zwei = finde<QLineEdit>("passwort-wiederholung");
  eins->setText(QStringLiteral("kurz"));
  zwei->setText(QStringLiteral("kurz "));
  tippe("einrichten-ok");
  EXPECT_EQ(h.modalMeldung, t("pwMismatch"));
  EXPECT_TRUE(si.aufrufe.isEmpty());
  EXPECT_NE(finde("einrichten-meldung")->findChild<bausteine::HinweisKasten*>(), nullptr);

  zwei->setText(QStringLiteral("kurz"));
  si.antworten = {fehlt(WeakPassphraseException(18, 60))};
  tippe("einrichten-ok");
  ASSERT_TRUE(warteBis([&] { return h.modalMeldung && h.modalMeldung->startsWith(u"Too short"); }));
  EXPECT_EQ(*h.modalMeldung,
            QStringLiteral("Too short. That gives roughly 18 bits, and at least 60 are needed. Four or "
                           "five random words are easier to remember than a short cryptic one, and far "
                           "stronger."));
  EXPECT_EQ(eins->text(), QStringLiteral("kurz"));

  // Presses while the slot is sealed are ignored.
  auto* halt = new Zusage(&h);
  si.halte = halt;
  si.aufrufe.clear();
  eins->setText(QStringLiteral("vier lange zufaellige woerter"));
  zwei->setText(eins->text());
  tippe("einrichten-ok");
  tippe("einrichten-ok");
  QCoreApplication::processEvents();
  halt->erfuelle(true);
  ASSERT_TRUE(warteBis([&] { return !h.modal; }));
  st.melde();
  EXPECT_EQ(si.aufrufe, QStringList{QStringLiteral("neu-passwort:vier lange zufaellige woerter")});
  EXPECT_FALSE(h.modalMeldung);
  EXPECT_EQ(finde("faktor-pw")->accessibleName(), t("pw") + QStringLiteral(", ") + t("on2"));
}

// A factor's sheet opened by key takes the focus, and when it closes (by its Cancel or by Escape)
// the focus goes back to the row that opened it, not to the first row.
TEST_F(SicherheitTest, AFactorSheetGivesTheFocusBackToItsRow) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  for (const char* zeile : {"faktor-hw", "faktor-pw"}) {
    for (const bool escape : {false, true}) {
      SCOPED_TRACE(std::string(zeile) + (escape ? " Escape" : " Cancel"));
      QWidget* z = finde(zeile);
      ASSERT_NE(z, nullptr);
      z->setFocus(Qt::TabFocusReason);
      QTest::keyClick(z, Qt::Key_Space);
      ASSERT_TRUE(warteBis([&] { return finde("einrichten-abbrechen") != nullptr; }));
      QCoreApplication::processEvents();
      QWidget* blatt = finde("einrichten-abbrechen");
      while (blatt && blatt->parentWidget() != &h) blatt = blatt->parentWidget();
      ASSERT_NE(blatt, nullptr);
      QWidget* fokus = h.focusWidget();
      ASSERT_TRUE(fokus && blatt->isAncestorOf(fokus)) << test::namenVon({fokus}).join("").toStdString();
      if (escape) {
        QTest::keyClick(fokus, Qt::Key_Escape);
      } else {
        QWidget* abbrechen = finde("einrichten-abbrechen");
        abbrechen->setFocus(Qt::TabFocusReason);
        QTest::keyClick(abbrechen, Qt::Key_Space);
      }
      ASSERT_TRUE(warteBis([&] { return !h.modal; }));
      QCoreApplication::processEvents();
      EXPECT_EQ(h.focusWidget(), finde(zeile)) << test::namenVon({h.focusWidget()}).join("").toStdString();
    }
  }
}

// Enter in either field of the password sheet submits it, as its main button does: in the
// first with a repetition that differs (the sheet says so), then in the second.
TEST_F(SicherheitTest, EnterSubmitsThePasswordSheet) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  klicke("faktor-pw");
  ASSERT_TRUE(warteBis([&] { return finde("einrichten-pw") != nullptr; }));
  klicke("passwort-neu");
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("vier lange woerter"));
  klicke("passwort-wiederholung");
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("vier lange"));
  klicke("passwort-neu");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(h.modalMeldung, t("pwMismatch"));
  EXPECT_TRUE(si.aufrufe.isEmpty());

  klicke("passwort-wiederholung");
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" woerter"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return !h.modal; }));
  EXPECT_EQ(si.aufrufe, QStringList{QStringLiteral("neu-passwort:vier lange woerter")});
}

TEST_F(SicherheitTest, ARowWithASlotRemovesItAfterAFreshConfirmation) {
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  si.faktoren = {UnlockFactorKind::passphrase};
  si.nachweisbar = si.faktoren;
  si.entfernenScheitert = std::make_exception_ptr(StateError(QStringLiteral("Es gibt keine Faecher")));
  si.antworten = {{true, nullptr}};
  st.melde();
  tippe("faktor-pw");
  antworteDialog(QStringLiteral("pw"));
  ASSERT_TRUE(warteBis([&] { return h.modalMeldung.has_value(); }));
  // The table's text in the person's language, not the vault's German message.
  EXPECT_EQ(*h.modalMeldung, t("fehlerAllgemein"));
  EXPECT_EQ(si.aufrufe, (QStringList{"nachweis-passwort:pw", "entferne:fach-2"}));
  EXPECT_FALSE(h.faktorInArbeit);
  EXPECT_TRUE(warteBis([&] { return finde("faktor-meldung") != nullptr; }));
}

TEST_F(SicherheitTest, TheKeySheetShowsItsStepAndTheKeysFailure) {
  nfc = &mitNfc;
  Home& h = baue();
  st.identitaet = true;
  st.melde();
  h.go(QStringLiteral("secure"));
  tippe("faktor-hw");
  ASSERT_TRUE(warteBis([&] { return finde("einrichten-hw") != nullptr; }));
  finde<QLineEdit>("stick-pin")->setText(QStringLiteral("1234"));
  auto* halt = new Zusage(&h);
  si.halte = halt;
  si.antworten = {fehlt(PinFalschException(4))};
  tippe("einrichten-ok");
  EXPECT_EQ(h.stickSchritt, t("stickWorking"));
  EXPECT_TRUE(warteBis([&] { return finde("stick-schritt") != nullptr; }));
  EXPECT_FALSE(finde<QLineEdit>("stick-pin")->isEnabled());
  // While the key is asked, neither the chips nor cancel nor a tap outside act.
  tippe("weg-nfc");
  tippe("einrichten-abbrechen");
  EXPECT_EQ(h.modal, QStringLiteral("hw"));
  halt->erfuelle(true);
  ASSERT_TRUE(warteBis([&] { return !h.stickSchritt; }));
  EXPECT_EQ(si.aufrufe, QStringList{QStringLiteral("neu-stick:1234:StickWeg.usb")});
  EXPECT_EQ(h.modalMeldung, QStringLiteral("Wrong PIN. 4 attempts left before the key locks itself for good."));
  EXPECT_EQ(finde<QLineEdit>("stick-pin")->text(), QStringLiteral("1234"));
  tippe("einrichten-abbrechen");
  EXPECT_FALSE(h.modal);
}

// The set-up sheets show every text whole, at phone width (at the default window's height too,
// where the sheet scrolls) and in a wide window, in both languages: the password's intro and
// weak-password advice, the key's intro, PIN note and foot.
TEST_F(SicherheitTest, SetUpSheetsShowTheirWholeTexts) {
  struct Fall {
    const char* sprache;
    QSize groesse;
  };
  for (const Fall& f : {Fall{"en", {420, 900}}, Fall{"de", {420, 900}}, Fall{"de", {420, 640}}, Fall{"en", {1100, 800}},
                        Fall{"de", {1100, 800}}}) {
    SCOPED_TRACE(std::string(f.sprache) + " " + std::to_string(f.groesse.width()));
    home.reset();
    si.aufrufe.clear();
    st.e.sprache = QString::fromLatin1(f.sprache);
    st.identitaet = true;
    Home& h = baue(f.groesse);
    st.melde();
    h.go(QStringLiteral("secure"));
    const auto text = [&](const char* key) {
      return data::textFuer(QString::fromLatin1(f.sprache), QString::fromLatin1(key));
    };

    klicke("faktor-pw");
    ASSERT_TRUE(warteBis([&] { return finde("einrichten-pw") != nullptr; }));
    klicke("passwort-neu");
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("kurz"));
    klicke("passwort-wiederholung");
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("kurz"));
    si.antworten = {fehlt(WeakPassphraseException(18, 60))};
    klicke("einrichten-ok");
    ASSERT_TRUE(warteBis([&] { return h.modalMeldung.has_value(); }));
    ASSERT_EQ(si.aufrufe, QStringList{QStringLiteral("neu-passwort:kurz")});
    QCoreApplication::processEvents();
    QStringList texte;
    for (auto* t : finde("einrichten-pw")->findChildren<TextAnsicht*>()) texte << t->text();
    EXPECT_TRUE(texte.contains(text("pwIntro")));
    EXPECT_TRUE(texte.contains(*h.modalMeldung));
    EXPECT_EQ(verdeckteTexte("einrichten-pw"), QStringList());
    klicke("einrichten-abbrechen");
    ASSERT_FALSE(h.modal);

    klicke("faktor-hw");
    ASSERT_TRUE(warteBis([&] { return finde("einrichten-hw") != nullptr; }));
    texte.clear();
    for (auto* t : finde("einrichten-hw")->findChildren<TextAnsicht*>()) texte << t->text();
    for (const char* key : {"stickIntro", "stickPinHint", "stickLostNote"}) EXPECT_TRUE(texte.contains(text(key)));
    EXPECT_EQ(verdeckteTexte("einrichten-hw"), QStringList());
    for (const char* name : {"einrichten-ok", "einrichten-abbrechen", "stick-probe-link", "stick-pin"})
      EXPECT_EQ(test::nichtZuSehen(rolleHin(finde(name))), QString()) << name;
  }
}

// Every control Tab reaches on the protection screen and on the password sheet with its
// filled main button shows that it has the focus, in a dark and a light theme.
TEST_F(SicherheitTest, ControlsShowTheirFocusOnTheProtectionScreensInBothThemes) {
  st.identitaet = true;
  Home& h = baue();
  st.melde();
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  for (const char* id : {"nocturne", "papier"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(test::zeigeThema(h, id));
    h.go(QStringLiteral("secure"));
    QCoreApplication::processEvents();
    h.tastenfang->setFocus();
    EXPECT_EQ(test::fokusUnsichtbar(test::tabStopps(&h), h.tastenfang), QStringList()) << "secure";
    klicke("faktor-pw");
    ASSERT_TRUE(warteBis([&] { return finde("einrichten-pw") != nullptr; }));
    QList<QWidget*> stopps = test::tabStopps(&h);
    EXPECT_TRUE(stopps.contains(finde("einrichten-ok")));
    // The focus cannot leave the open sheet: meanwhile it waits on the sheet's card.
    EXPECT_EQ(test::fokusUnsichtbar(stopps, finde("einrichten-pw")), QStringList()) << "password sheet";
    klicke("einrichten-abbrechen");
    ASSERT_FALSE(h.modal);
  }
}

// NFC is offered only where the platform has an NFC service: the key's factor row, the
// set-up sheet's heading and its choice of ways name it then, and never without.
TEST_F(SicherheitTest, NfcIsOfferedOnlyWhereThereIsAnNfcService) {
  struct Fall {
    const char* sprache;
    bool nfcDa;
    const char* unterzeile;
    const char* ueberschrift;
  };
  for (const Fall& f : {Fall{"en", true, "FIDO2 key over USB-C or NFC", "INSERT OR TAP YOUR KEY"},
                        Fall{"de", true, "FIDO2-Schlüssel über USB-C oder NFC", "SCHLÜSSEL EINSTECKEN ODER AUFLEGEN"},
                        Fall{"en", false, "FIDO2 key over USB-C", "INSERT YOUR KEY"},
                        Fall{"de", false, "FIDO2-Schlüssel über USB-C", "SCHLÜSSEL EINSTECKEN"}}) {
    SCOPED_TRACE(std::string(f.sprache) + (f.nfcDa ? " with NFC" : " without NFC"));
    home.reset();
    NfcDa zugang(f.nfcDa);
    nfc = &zugang;
    st.e.sprache = QString::fromLatin1(f.sprache);
    st.identitaet = true;
    Home& h = baue();
    st.melde();
    h.go(QStringLiteral("secure"));
    QStringList zeile;
    for (auto* t : finde("faktor-hw")->findChildren<TextAnsicht*>()) zeile << t->text();
    EXPECT_TRUE(zeile.contains(QString::fromUtf8(f.unterzeile))) << zeile.join(u'|').toStdString();
    klicke("faktor-hw");
    ASSERT_TRUE(warteBis([&] { return finde("einrichten-hw") != nullptr; }));
    QStringList blatt;
    for (auto* t : finde("einrichten-hw")->findChildren<TextAnsicht*>()) blatt << t->text();
    EXPECT_TRUE(blatt.contains(QString::fromUtf8(f.ueberschrift))) << blatt.join(u'|').toStdString();
    EXPECT_NE(finde("weg-usb"), nullptr);
    EXPECT_EQ(finde("weg-nfc") != nullptr, f.nfcDa);
    test::erwarteSichtbar(&h, QStringLiteral("key set-up"));
    klicke("einrichten-abbrechen");
    home.reset();
    nfc = &plattformNfc();
  }
}

// A dialog keeps the keys while it is open: it takes the focus, Tab and Shift+Tab go round
// its own controls only, and Enter acts inside it, never on what lies behind.
TEST_F(SicherheitTest, ADialogKeepsTheFocusWhileItIsOpen) {
  st.identitaet = true;
  Home& h = baue();
  st.melde();
  h.go(QStringLiteral("secure"));
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  klicke("schutz-spaeter");
  ASSERT_TRUE(warteBis([&] { return finde("ohne-schutz") != nullptr; }));
  QWidget* dialog = finde("ohne-schutz");
  ASSERT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()));
  QSet<QWidget*> erreicht;
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(QApplication::focusWidget(), i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab,
                    i % 3 == 2 ? Qt::ShiftModifier : Qt::NoModifier);
    QWidget* jetzt = QApplication::focusWidget();
    ASSERT_TRUE(dialog->isAncestorOf(jetzt)) << i << " " << (jetzt ? jetzt->objectName().toStdString() : "none");
    erreicht << jetzt;
  }
  EXPECT_GE(erreicht.size(), 2);
  // Enter on the dialog's "back" closes the dialog and nothing behind it acts.
  while (QApplication::focusWidget() != finde("schutz-zurueck"))
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(warteBis([&] { return finde("ohne-schutz") == nullptr; }));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(h.screen, QStringLiteral("secure"));
  EXPECT_FALSE(h.modal);
  // The focus is back on the button that opened the dialog.
  EXPECT_EQ(QApplication::focusWidget(), finde("schutz-spaeter"));
}

// The key probe page opened from the key sheet speaks the person's language, its cable
// button too.
TEST_F(SicherheitTest, TheProbePageSpeaksThePersonsLanguage) {
  struct Fall {
    const char* sprache;
    const char* kabel;
  };
  for (const Fall& f : {Fall{"en", "USE A CABLE INSTEAD"}, Fall{"de", "STATTDESSEN PER KABEL"}}) {
    SCOPED_TRACE(f.sprache);
    home.reset();
    st.e.sprache = QString::fromLatin1(f.sprache);
    st.identitaet = true;
    Home& h = baue();
    st.melde();
    h.go(QStringLiteral("secure"));
    klicke("faktor-hw");
    ASSERT_TRUE(warteBis([&] { return finde("stick-probe-link") != nullptr; }));
    klicke("stick-probe-link");
    ASSERT_TRUE(warteBis([&] { return finde("probe-kabel") != nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(finde("probe-kabel")->accessibleName(), QString::fromUtf8(f.kabel));
    EXPECT_EQ(test::nichtZuSehen(finde("probe-kabel")), QString());
    h.routen().nimmAlle();
  }
}

TEST(StickMeldung, EachFailureHasItsText) {
  struct Leer : Aussehen {
    Pal p() const override { return {}; }
    const Thema& schriftThema() const override { std::abort(); }
    QString bildschirm() const override { return {}; }
    QString t(const QString& key) const override { return data::textFuer(u"en", key); }
  } a;
  const auto text = [&](auto e) { return fehlerText(a, std::make_exception_ptr(e)); };
  EXPECT_EQ(text(StickPinNoetigException()), QStringLiteral("This key has a PIN. Enter it above."));
  EXPECT_EQ(text(PinFalschException(std::nullopt)), QStringLiteral("Wrong PIN."));
  EXPECT_EQ(text(PinFalschException(3)),
            QStringLiteral("Wrong PIN. 3 attempts left before the key locks itself for good."));
  // The key's own failures show the table's text, never the German message meant for the log.
  EXPECT_EQ(text(CtapException(0x32)),
            QStringLiteral("The key's PIN is blocked. Unplug the key and plug it in again."));
  EXPECT_EQ(text(CtapException(0x31)), QStringLiteral("Wrong PIN."));
  EXPECT_EQ(text(CtapException(0x3c)), QStringLiteral("The security key reported error 0x3c."));
  EXPECT_EQ(text(StickUngeeignetException::keinHmacSecret()),
            QStringLiteral("This key cannot do hmac-secret, so no lasting secret can be drawn from it."));
  EXPECT_EQ(text(KeinStickException::keinerEingesteckt()),
            QStringLiteral("No security key is plugged in. Plug it in directly; through an adapter it is often not "
                           "recognised."));
  EXPECT_EQ(text(std::runtime_error("kaputt")), QStringLiteral("That did not work. Try again."));
}

// A failure reaches a person as the table's text for its kind, in their language: never the
// class name or the German message meant for the log.
TEST(FehlerText, EachKindShowsItsTextInThePersonsLanguageAndNoClassName) {
  struct In : Aussehen {
    QString sprache;
    Pal p() const override { return {}; }
    const Thema& schriftThema() const override { std::abort(); }
    QString bildschirm() const override { return {}; }
    QString t(const QString& key) const override { return data::textFuer(sprache, key); }
  } a;
  struct Fall {
    const char* klasse;  // what must never show
    std::exception_ptr fehler;
    const char* key;
  };
  const Fall faelle[] = {
      {"RelayException", std::make_exception_ptr(RelayException(QStringLiteral("nicht verbunden"))), "geraeteFehler"},
      {"RelayException", std::make_exception_ptr(RelayUnbekannt()), "geraeteFehler"},
      {"SocketException",
       std::make_exception_ptr(SocketException(QStringLiteral("Verbindung abgelehnt"), QStringLiteral("::1"), 443)),
       "geraeteFehler"},
      {"TimeoutException", std::make_exception_ptr(async::TimeoutException(QStringLiteral("nach 20 s"))),
       "geraeteFehler"},
      {"TlsHandshakeException", std::make_exception_ptr(TlsHandshakeException(QStringLiteral("Zertifikat"))),
       "geraeteFehler"},
      {"LagerException", std::make_exception_ptr(LagerLeer()), "geraeteFehler"},
      {"LagerException", std::make_exception_ptr(LagerVoll()), "attachFull"},
      {"SchluesselspeicherException",
       std::make_exception_ptr(SchluesselspeicherException::nichtLesbar(QStringLiteral("DBusError"))), "keyStoreTitle"},
      {"UnlockFailedException", std::make_exception_ptr(UnlockFailedException()), "unlockFailed"},
      {"AnmeldungFehlgeschlagen",
       std::make_exception_ptr(AnmeldungFehlgeschlagen(QStringLiteral("Das Geraet lieferte nichts"), false)),
       "deviceAuthFailed"},
      {"InvalidRecoveryPhraseException", std::make_exception_ptr(InvalidRecoveryPhraseException::instanz()),
       "phraseInvalid"},
      {"TorGesperrt", std::make_exception_ptr(wallet::TorGesperrt(QStringLiteral("tor"))), "walletTor"},
      {"KeinStickException", std::make_exception_ptr(KeinStickException::keinerEingesteckt()), "stickKeinerDa"},
      {"KeinStickException", std::make_exception_ptr(KeinStickException::nfcAus()), "fidoNoNfc"},
      {"KeinStickException", std::make_exception_ptr(KeinStickException::keinerAufgelegt()), "stickNichtAufgelegt"},
      {"KeinStickException", std::make_exception_ptr(KeinStickException::keinIsoDep()), "stickKeinIsoDep"},
      {"StickUngeeignetException", std::make_exception_ptr(StickUngeeignetException::keinHmacSecret()),
       "stickKeinHmac"},
      {"StickUngeeignetException", std::make_exception_ptr(StickUngeeignetException::pinWeg()), "stickPinWeg"},
      {"CtapException", std::make_exception_ptr(CtapException(0x2E)), "ctapKeinZugang"},
      {"CtapException", std::make_exception_ptr(CtapException(0x34)), "ctapZuVieleVersuche"},
      {"StateError", std::make_exception_ptr(StateError(QStringLiteral("gesperrt"))), "fehlerAllgemein"},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("disk full")), "fehlerAllgemein"},
      {"?", std::make_exception_ptr(42), "fehlerAllgemein"},
  };
  for (const char* sprache : {"en", "de"}) {
    a.sprache = QString::fromLatin1(sprache);
    for (const Fall& f : faelle) {
      SCOPED_TRACE(std::string(sprache) + " " + f.klasse);
      const QString gezeigt = fehlerText(a, f.fehler);
      EXPECT_EQ(gezeigt, data::textFuer(a.sprache, QString::fromLatin1(f.key)));
      EXPECT_FALSE(gezeigt.contains(QString::fromLatin1(f.klasse))) << gezeigt.toStdString();
      EXPECT_FALSE(gezeigt.contains(QStringLiteral("Exception"))) << gezeigt.toStdString();
    }
  }
  // The two languages differ for every kind, so the language is the person's.
  for (const Fall& f : faelle) {
    a.sprache = QStringLiteral("en");
    const QString englisch = fehlerText(a, f.fehler);
    a.sprache = QStringLiteral("de");
    EXPECT_NE(fehlerText(a, f.fehler), englisch) << f.klasse;
  }
}

}  // namespace
}  // namespace kelto
