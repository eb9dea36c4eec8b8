// The identity screens over the real application state and vault on the fake core: the
// first start to a locked identity and back, the panic word at the lock screen, and the
// restore of the same identity on a fresh folder.
#include "app_state/app_test_hilfe.h"
#include "main/fenster.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "support/sicht_test.h"
#include "support/software_stick.h"
#include "support/warte_bis.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::kPanik;
using test::kPasswort;
using test::runTask;
using test::warteBis;

// Drives the main window as a user would, finding widgets by object name below its Home and acting
// on them. It keeps references into the AppUmgebung it is given, so that one must be declared
// first and outlive it.
class Bedienung {
 public:
  explicit Bedienung(AppUmgebung& u) : f(*u.app), h(f.home()) {
    f.resize(420, 1000);
    f.show();
  }
  template <typename W = QWidget>
  W* finde(const char* name) {
    // Several widgets can carry the same name, so hidden ones are passed over and the first one
    // visible within Home wins. A name that exists only on hidden widgets gives nullptr, just like
    // an unknown one.
    for (W* w : h.findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisibleTo(&h)) return w;
    }
    return nullptr;
  }
  void tippe(const char* name) {
    auto* b = finde<Bedienbar>(name);
    // A fatal assertion in a void helper leaves only the helper: the test is marked failed but
    // goes on with its next line.
    ASSERT_NE(b, nullptr) << name;
    test::klicke(b);
  }
  bool warteAuf(const char* name) {
    return warteBis([&] { return finde(name) != nullptr && finde(name)->isVisibleTo(&h); });
  }
  // Waits for the prompt, fills its first line edit and confirms with Return. It does not wait for
  // the prompt to close or for the answer to take effect, so callers wait for the outcome
  // themselves.
  void dialog(const QString& text) {
    ASSERT_TRUE(warteAuf("geheim-dialog"));
    auto* feld = finde("geheim-dialog")->findChild<QLineEdit*>();
    feld->setText(text);
    QTest::keyClick(feld, Qt::Key_Return);
  }
  QStringList woerter() {
    QStringList aus;
    for (int i = 1; i <= 12; ++i) {
      QWidget* zelle = finde(("wort-" + std::to_string(i)).c_str());
      // One missing cell gives an empty list instead of a shorter one, so a half-built page cannot
      // pass for a phrase.
      if (!zelle) return {};
      // A cell may hold more than one text; the last one found is taken as the word.
      aus.append(zelle->findChildren<TextAnsicht*>().back()->text());
    }
    return aus;
  }
  // Must stay declared before h: members are initialised in declaration order, and h is bound to
  // the Home that f returns.
  Hauptfenster f;
  Home& h;
};

TEST(SicherheitEnde, FromTheFirstStartToAPasswordLockAndBack) {
  AppUmgebung u;
  Bedienung b(u);
  // The button is awaited along with the screen name because tippe looks it up just once and fails
  // if it is absent.
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("onboard") && b.finde("erstellen"); }));
  b.tippe("erstellen");
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("phrase"); }));
  ASSERT_TRUE(b.warteAuf("wort-12"));
  const QStringList woerter = b.woerter();
  // Compared while the state still holds the phrase; pressing phrase-fertig drops it and takes
  // geheimnisZahl from 1 back to 0.
  EXPECT_EQ(woerter, *u.app->frischePhrase);
  EXPECT_EQ(u.app->geheimnisZahl, 1);
  b.tippe("phrase-fertig");
  EXPECT_FALSE(u.app->frischePhrase);
  EXPECT_EQ(u.app->geheimnisZahl, 0);
  ASSERT_EQ(b.h.screen, QStringLiteral("secure"));

  b.tippe("faktor-pw");
  ASSERT_TRUE(b.warteAuf("passwort-neu"));
  // Four lower-case letters at log2(26), about 4.7 bits each, come to 18.8 bits, which agrees with
  // the 18 in the expected message once cut to a whole number.
  b.finde<QLineEdit>("passwort-neu")->setText(QStringLiteral("kurz"));
  b.finde<QLineEdit>("passwort-wiederholung")->setText(QStringLiteral("kurz"));
  b.tippe("einrichten-ok");
  ASSERT_TRUE(warteBis([&] { return b.h.modalMeldung.has_value(); }));
  // Either language is accepted, as the test sets none.
  EXPECT_TRUE(b.h.modalMeldung->startsWith(u"Zu kurz. Das gibt rund 18 Bit her") ||
              b.h.modalMeldung->startsWith(u"Too short. That gives roughly 18 bits"))
      << b.h.modalMeldung->toStdString();
  EXPECT_FALSE(u.app->hatFaktor(UnlockFactorKind::passphrase));
  // The rejected attempt leaves the dialog open, so the same fields are filled again without
  // pressing faktor-pw a second time.
  b.finde<QLineEdit>("passwort-neu")->setText(kPasswort);
  b.finde<QLineEdit>("passwort-wiederholung")->setText(kPasswort);
  b.tippe("einrichten-ok");
  ASSERT_TRUE(warteBis([&] { return !b.h.modal; }));
  EXPECT_TRUE(u.app->hatFaktor(UnlockFactorKind::passphrase));
  b.tippe("schutz-weiter");
  ASSERT_EQ(b.h.screen, QStringLiteral("id"));
  // Kept as the reference for two later checks: after unlocking, and after restoring the words in
  // another folder.
  const QString adresse = u.app->eigeneAdresse;

  runTask(u.app->sperreWieder());
  ASSERT_TRUE(b.warteAuf("entsperren-passwort"));
  // Tab from where the focus rests on the lock screen reaches its unlock button.
  ASSERT_TRUE(warteBis([&] { return b.f.isActiveWindow() && QApplication::focusWidget() == b.h.tastenfang; }));
  test::drueckeTaste(&b.f, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), b.finde("entsperren-passwort"))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
  b.tippe("entsperren-passwort");
  b.dialog(QStringLiteral("falsch-falsch-falsch"));
  ASSERT_TRUE(b.warteAuf("sperre-meldung"));
  EXPECT_TRUE(u.app->gesperrt);
  // After a wrong password the prompt has to be opened anew from the lock screen.
  b.tippe("entsperren-passwort");
  b.dialog(kPasswort);
  ASSERT_TRUE(warteBis([&] { return !u.app->gesperrt; }));
  // Asks the widget on display, since the screen field already read "id" before the lock.
  ASSERT_TRUE(warteBis([&] { return b.h.aktuellerBildschirm()->objectName() == QLatin1StringView("id"); }));
  EXPECT_EQ(u.app->eigeneAdresse, adresse);

  // The words again: a fresh confirmation with the password guards them.
  Sicherheit* s = b.h.findChild<Sicherheit*>();
  ASSERT_NE(s, nullptr);
  bool fertig = false;
  // Started without waiting for its end, because the test itself must answer the password prompt
  // and close the words before fertig is set.
  starteAufgabe("test", [s, &fertig]() -> QCoro::Task<> {
    co_await s->zeigeWoerter();
    fertig = true;
  });
  b.dialog(kPasswort);
  ASSERT_TRUE(b.warteAuf("woerter-dialog"));
  EXPECT_EQ(b.woerter(), woerter);
  b.tippe("woerter-schliessen");
  ASSERT_TRUE(warteBis([&] { return fertig; }));
  EXPECT_EQ(u.app->geheimnisZahl, 0);

  // The same words on a fresh folder give the same identity.
  AppUmgebung neu;
  // The first window still exists, but each Bedienung searches only its own Home, so equal object
  // names do not collide.
  Bedienung c(neu);
  ASSERT_TRUE(warteBis([&] { return c.h.screen == QLatin1StringView("onboard") && c.finde("wiederherstellen-link"); }));
  c.tippe("wiederherstellen-link");
  ASSERT_TRUE(c.warteAuf("woerter-feld"));
  c.finde<QPlainTextEdit>("woerter-feld")->setPlainText(woerter.join(QStringLiteral(" ")));
  c.tippe("wiederherstellen");
  ASSERT_TRUE(warteBis([&] { return c.h.screen == QLatin1StringView("chats"); }));
  EXPECT_EQ(neu.app->eigeneAdresse, adresse);
}

TEST(SicherheitEnde, ASecurityKeyOverTheUsbChannelIsEnrolledAndUnlocksWithItsPin) {
  // The order of these locals matters: they are destroyed in reverse, so the channel goes before
  // the application and the HID layer it was given, and the key goes last.
  test::SoftwareStick stick;
  stick.setzePin(QStringLiteral("2468"));
  test::StickHid hid(stick);
  AppUmgebung u;
  test::StickKanal kanal(u.kanaele, hid);
  u.mitPasswort();
  Bedienung b(u);
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("chats"); }));
  b.h.go(QStringLiteral("secure"));
  b.tippe("faktor-hw");
  b.dialog(kPasswort);  // adding a factor next to the password asks for it first
  ASSERT_TRUE(b.warteAuf("stick-pin"));
  b.finde<QLineEdit>("stick-pin")->setText(QStringLiteral("2468"));
  b.tippe("einrichten-ok");
  ASSERT_TRUE(warteBis([&] { return !b.h.modal; }));
  EXPECT_FALSE(b.h.modalMeldung) << b.h.modalMeldung.value_or(QString()).toStdString();
  EXPECT_TRUE(u.app->hatFaktor(UnlockFactorKind::hardwareKey));
  // Remembered so that the end of the test can tell a close during unlocking from those during
  // enrolment.
  const int geschlossen = hid.geschlossen;
  EXPECT_GE(geschlossen, 1);

  runTask(u.app->sperreWieder());
  ASSERT_TRUE(b.warteAuf("entsperren-stick"));
  b.tippe("entsperren-stick");
  b.dialog(QStringLiteral("1111"));  // the key wants its PIN; a wrong one is asked again
  ASSERT_TRUE(b.warteAuf("geheim-dialog"));
  EXPECT_TRUE(u.app->gesperrt);
  b.dialog(QStringLiteral("2468"));
  ASSERT_TRUE(warteBis([&] { return !u.app->gesperrt; }));
  EXPECT_EQ(stick.pinVersuche, 8);  // the right PIN restored the attempts
  EXPECT_GT(hid.geschlossen, geschlossen);
}

TEST(SicherheitEnde, ThePanicWordAtTheLockScreenWipesAndShowsOnboarding) {
  AppUmgebung u;
  u.mitPasswort();
  ASSERT_TRUE(runTask(u.app->bestaetigeMitPasswort(kPasswort)));
  runTask(u.app->setzePanikPasswort(kPanik));
  runTask(u.app->sperreWieder());
  // The window is created after locking, so the lock screen is the first thing it has to show.
  Bedienung b(u);
  ASSERT_TRUE(b.warteAuf("entsperren-passwort"));
  b.tippe("entsperren-passwort");
  // The panic word goes in through the same button and prompt as the ordinary password.
  b.dialog(kPanik);
  ASSERT_TRUE(warteBis([&] { return b.h.screen == QLatin1StringView("onboard") && b.finde("erstellen"); }));
  EXPECT_FALSE(u.app->hatIdentitaet);
  EXPECT_FALSE(u.app->gesperrt);
  EXPECT_FALSE(b.h.modalMeldung);
  // finde skips hidden widgets, so this holds if "geloescht" is absent or merely not shown.
  // Together with the checks above, nothing on the screen mentions the wipe.
  EXPECT_EQ(b.finde("geloescht"), nullptr);
}

}  // namespace
}  // namespace kelto
