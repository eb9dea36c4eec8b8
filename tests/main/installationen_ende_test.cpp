// Two data folders on one desktop, each a window as a person starts it, over the desktop's one
// secret storage: the second is an installation of its own.
#include "main/programm_installation.h"

#include "core/crypto/bip39.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <algorithm>

namespace kelto {
namespace {

using test::runTask;
using test::warteBis;

TEST(Installationen, ASecondDataFolderBeginsWithTheOnboardingNotWithTheFirstIdentity) {
  // One program at a time, as the process holds one core.
  test::ProgrammInstallation a;
  a.starte();
  runTask(a.app->boot());
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("erstellen")));
  ASSERT_TRUE(warteBis([&] { return a.app->hatIdentitaet && !a.app->eigeneAdresse.isEmpty(); }));
  const QString adresseA = a.app->eigeneAdresse;
  a.beende();

  test::ProgrammInstallation b;
  b.bund = a.bund;
  b.starte();
  runTask(b.app->boot());
  ASSERT_TRUE(warteBis([&] { return b.hand().finde(QStringLiteral("onboard")) != nullptr; }));
  EXPECT_NE(b.hand().finde(QStringLiteral("erstellen")), nullptr);
  EXPECT_FALSE(b.app->hatIdentitaet);

  // Its own identity, beside the first one's.
  ASSERT_TRUE(b.hand().tippe(QStringLiteral("erstellen")));
  ASSERT_TRUE(warteBis([&] { return b.app->hatIdentitaet && !b.app->eigeneAdresse.isEmpty(); }));
  EXPECT_NE(b.app->eigeneAdresse, adresseA);
  b.beende();

  a.starte();
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresseA);
}

QString idDateiIn(const test::ProgrammInstallation& i) {
  return QDir(i.ordner.path()).filePath(QString::fromLatin1(InstallationsAblage::kDatei));
}

// The shown text of the folder's notice, once it shows.
QString ordnerText(test::ProgrammInstallation& i) {
  if (!warteBis([&] { return i.hand().finde<TextAnsicht>(QStringLiteral("ordner-text")) != nullptr; })) return {};
  return i.hand().finde<TextAnsicht>(QStringLiteral("ordner-text"))->text();
}

// Whether the window shows a text that reads `text`.
bool zeigt(test::ProgrammInstallation& i, const QString& text) {
  const QList<TextAnsicht*> texte = i.h().findChildren<TextAnsicht*>();
  return std::any_of(texte.begin(), texte.end(), [&](TextAnsicht* t) { return t->isVisible() && t->text() == text; });
}

// Types `woerter` into the words screen and restores.
bool gibWoerterEin(test::ProgrammInstallation& i, const QStringList& woerter) {
  if (!warteBis([&] { return i.hand().finde(QStringLiteral("woerter-feld")) != nullptr; })) return false;
  i.hand().finde<QPlainTextEdit>(QStringLiteral("woerter-feld"))->setPlainText(woerter.join(QLatin1Char(' ')));
  return i.hand().tippe(QStringLiteral("wiederherstellen"));
}

// An identity as a person has one: created in the window, its words written down.
QStringList legeIdentitaetAn(test::ProgrammInstallation& i) {
  i.starte();
  runTask(i.app->boot());
  EXPECT_TRUE(i.hand().tippe(QStringLiteral("erstellen")));
  EXPECT_TRUE(warteBis([&] { return i.app->hatIdentitaet && i.app->frischePhrase.has_value(); }));
  return i.app->frischePhrase.value_or(QStringList());
}

// The folder of an identity after it lost both its id file and its keyring entry, started
// again; the identity's words and address.
std::pair<QStringList, QString> ohneIdUndEintrag(test::ProgrammInstallation& a) {
  const QStringList woerter = legeIdentitaetAn(a);
  const QString adresse = a.app->eigeneAdresse;
  a.beende();
  EXPECT_TRUE(QFile::remove(idDateiIn(a)));
  a.bund->eintraege.clear();
  a.starte();
  runTask(a.app->boot());
  return {woerter, adresse};
}

TEST(Installationen, AFolderThatLostItsIdFileOpensItsIdentityAgain) {
  test::ProgrammInstallation a;
  legeIdentitaetAn(a);
  const QString adresse = a.app->eigeneAdresse;
  const QByteArray id = test::dateiBytes(idDateiIn(a));
  a.beende();
  const auto eintraege = a.bund->eintraege;
  ASSERT_TRUE(QFile::remove(idDateiIn(a)));

  a.starte();
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresse);
  EXPECT_EQ(test::dateiBytes(idDateiIn(a)), id);
  EXPECT_EQ(a.bund->eintraege, eintraege);
}

// Neither a lost id file nor a lost keyring entry costs the database: the window says which
// file is missing and offers the words, or starting over with what it deletes named.
TEST(Installationen, WhenNothingOpensTheFolderThePersonChoosesAndOnlyThenIsAnythingDeleted) {
  test::ProgrammInstallation a;
  const auto [woerter, adresse] = ohneIdUndEintrag(a);
  const QString db = installation::datenbankIn(a.ordner.path());
  EXPECT_EQ(ordnerText(a), QStringLiteral("The installation file of this folder is missing:\n") + idDateiIn(a) +
                               QStringLiteral("\n\nNone of Kelto's entries in the key ring of this computer opens "
                                              "the identity in this folder."));
  EXPECT_EQ(a.hand().finde(QStringLiteral("erstellen")), nullptr);
  EXPECT_TRUE(QFile::exists(db));
  EXPECT_FALSE(QFile::exists(idDateiIn(a)));
  const QString loescht = a.hand().finde<TextAnsicht>(QStringLiteral("ordner-loescht"))->text();
  EXPECT_TRUE(loescht.contains(db)) << loescht.toStdString();

  // Starting over asks once more; declined, nothing happened.
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("ordner-neu")));
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("ordner-frage-nein")));
  EXPECT_TRUE(QFile::exists(db));

  // The words screen says what this way brings back; back leads to the notice again, and
  // nothing was written.
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("ordner-woerter")));
  ASSERT_TRUE(warteBis([&] { return a.hand().finde(QStringLiteral("woerter-feld")) != nullptr; }));
  EXPECT_TRUE(zeigt(a, QStringLiteral("Enter the 12 words of the identity in this folder, in the order you wrote them "
                                      "down.\n\nYour messages and contacts in this folder open again. Nothing in the "
                                      "folder changes until the words open it.")));
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("zurueck")));
  ASSERT_FALSE(ordnerText(a).isEmpty());
  EXPECT_FALSE(QFile::exists(idDateiIn(a)));

  // Words of another identity first: they say so and change nothing.
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("ordner-woerter")));
  ASSERT_TRUE(gibWoerterEin(a, Bip39::entropyToMnemonic(SecretBytes(16))));
  const QString falsch = QStringLiteral(
      "These words do not open the identity in this folder. Nothing was changed. Check every word and the order.");
  ASSERT_TRUE(warteBis([&] { return zeigt(a, falsch); }));
  EXPECT_FALSE(a.app->hatIdentitaet);
  EXPECT_FALSE(QFile::exists(idDateiIn(a)));
  EXPECT_TRUE(a.bund->eintraege.isEmpty());

  // The right words open the same identity over the same database.
  ASSERT_TRUE(gibWoerterEin(a, woerter));
  ASSERT_TRUE(warteBis([&] { return a.app->hatIdentitaet; }));
  EXPECT_EQ(a.app->eigeneAdresse, adresse);
  EXPECT_TRUE(QFile::exists(idDateiIn(a)));
  a.beende();
  a.starte();
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresse);
}

// A locked keyring: the notice says so and offers to try again, never to start over; once
// unlocked, trying again opens the identity.
TEST(Installationen, ALockedKeyringIsSaidAndTriedAgainNeverStartedOver) {
  test::ProgrammInstallation a;
  legeIdentitaetAn(a);
  const QString adresse = a.app->eigeneAdresse;
  a.beende();
  ASSERT_TRUE(QFile::remove(idDateiIn(a)));
  a.bund->gesperrt = true;
  a.starte();
  runTask(a.app->boot());
  EXPECT_TRUE(ordnerText(a).startsWith(QStringLiteral("The installation file of this folder is missing or damaged:\n") +
                                       idDateiIn(a) + QStringLiteral("\n\nThe key ring of this computer is locked")));
  EXPECT_EQ(a.hand().finde(QStringLiteral("ordner-neu")), nullptr);
  EXPECT_NE(a.hand().finde(QStringLiteral("ordner-woerter")), nullptr);
  a.bund->gesperrt = false;
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("schluesselspeicher-nochmal")));
  ASSERT_TRUE(warteBis([&] { return a.app->hatIdentitaet; }));
  EXPECT_EQ(a.app->eigeneAdresse, adresse);
}

TEST(Installationen, StartingOverDeletesWhatItNamedAndBeginsWithOnboarding) {
  test::ProgrammInstallation a;
  ohneIdUndEintrag(a);
  const QString db = installation::datenbankIn(a.ordner.path());
  ASSERT_FALSE(ordnerText(a).isEmpty());
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("ordner-neu")));
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("ordner-frage-ja")));
  ASSERT_TRUE(warteBis([&] { return a.hand().finde(QStringLiteral("erstellen")) != nullptr; }));
  EXPECT_FALSE(QFile::exists(db));
  ASSERT_TRUE(a.hand().tippe(QStringLiteral("erstellen")));
  EXPECT_TRUE(warteBis([&] { return a.app->hatIdentitaet; }));
}

// The keyring entry alone is gone (the id file is fine): the start shows the database that
// nothing opens and the two ways, never the onboarding, and deletes nothing.
TEST(Installationen, AFolderWhoseKeyringEntryIsGoneIsOutOfReachNotNew) {
  test::ProgrammInstallation a;
  legeIdentitaetAn(a);
  a.beende();
  const QString db = installation::datenbankIn(a.ordner.path());
  a.bund->eintraege.clear();
  const QByteArray vorher = test::dateiBytes(db);

  a.starte();
  runTask(a.app->boot());
  EXPECT_EQ(ordnerText(a),
            QStringLiteral("The key ring of this computer holds no key for the identity in this folder:\n") + db);
  EXPECT_EQ(a.hand().finde(QStringLiteral("erstellen")), nullptr);
  EXPECT_NE(a.hand().finde(QStringLiteral("ordner-woerter")), nullptr);
  EXPECT_NE(a.hand().finde(QStringLiteral("ordner-neu")), nullptr);
  EXPECT_FALSE(a.app->hatIdentitaet);
  EXPECT_EQ(test::dateiBytes(db), vorher);
  EXPECT_TRUE(a.bund->eintraege.isEmpty());
}

// A damaged id file is searched for like a missing one: the folder's entry opens it again and
// the file is written anew; without an entry that opens it, the window names the file.
TEST(Installationen, ADamagedIdFileFindsTheFoldersEntryOrIsNamedAsSuch) {
  test::ProgrammInstallation a;
  legeIdentitaetAn(a);
  const QString adresse = a.app->eigeneAdresse;
  a.beende();
  const QByteArray id = test::dateiBytes(idDateiIn(a));
  const QString db = installation::datenbankIn(a.ordner.path());
  test::schreibeDatei(idDateiIn(a), "kaputt\n");
  a.starte();
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresse);
  EXPECT_EQ(test::dateiBytes(idDateiIn(a)), id);
  a.beende();

  test::schreibeDatei(idDateiIn(a), "kaputt\n");
  a.bund->eintraege.clear();
  a.starte();
  runTask(a.app->boot());
  EXPECT_EQ(ordnerText(a), QStringLiteral("The installation file of this folder is damaged:\n") + idDateiIn(a) +
                               QStringLiteral("\n\nNone of Kelto's entries in the key ring of this computer opens "
                                              "the identity in this folder."));
  EXPECT_EQ(a.hand().finde(QStringLiteral("schluesselspeicher-zu")), nullptr);
  EXPECT_EQ(test::dateiBytes(idDateiIn(a)), QByteArray("kaputt\n"));
  EXPECT_TRUE(QFile::exists(db));
}

}  // namespace
}  // namespace kelto
