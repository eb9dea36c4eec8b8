#include "core/secret_store/installation.h"

#include "base/codec.h"
#include "core/crypto/key_derivation.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/store/encrypted_database.h"
#include "core/wallet/wallet_daten.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kelto::installation_test {
namespace {

using std::chrono::minutes;
using test::entropieMuster;
using test::runTask;

const QString kAlt = QString::fromLatin1(InstallationsAblage::kAlterDienst);
const QString kEntropie = QString::fromLatin1(DeviceSecretStore::kEintrag);
const QString kWallet = QString::fromLatin1(wallet::GeraeteWalletAblage::kEintrag);
const QByteArray kWalletText = QByteArrayLiteral("{\"v\":1,\"w\":\"abandon\"}");

template <typename T>
T lauf(QCoro::Task<T> task) {
  return runTask(std::move(task), minutes(1));
}

QByteArray base64(const SecretBytes& entropie) { return codec::base64EncodeSecret(entropie).toByteArrayUnsafe(); }

// A database in `ordner` as the core makes it for the identity of `entropie`.
void datenbankFuer(const QString& ordner, const SecretBytes& entropie) {
  const DerivedKeys schluessel = lauf(KeyDerivation::fromEntropy(entropie.clone()));
  EncryptedDatabase::open(installation::datenbankIn(ordner), schluessel.databaseKey())->close();
}

class InstallationTest : public ::testing::Test {
 protected:
  std::unique_ptr<InstallationsAblage> start(const QTemporaryDir& ordner) {
    return std::make_unique<InstallationsAblage>(ordner.path(), bund.dienste(), bund.verzeichnis());
  }
  std::optional<QByteArray> wert(const QString& dienst, const QString& name) const {
    if (!bund.eintraege.value(dienst).contains(name)) return std::nullopt;
    return bund.eintraege.value(dienst).value(name);
  }
  static std::optional<QByteArray> liest(InstallationsAblage& ablage, const QString& name) {
    const std::optional<SecretBytes> w = lauf(ablage.lies(name));
    if (!w) return std::nullopt;
    return w->toByteArrayUnsafe();
  }
  // The entries of the program before installations were told apart: one identity without
  // a lock, and a wallet.
  void alteEintraege(const SecretBytes& entropie) {
    bund.eintraege[kAlt].insert(kEntropie, base64(entropie));
    bund.eintraege[kAlt].insert(kWallet, kWalletText);
  }

  test::SchluesselbundImSpeicher bund;
};

TEST_F(InstallationTest, TwoDataFoldersInOneKeyringAreTwoInstallations) {
  QTemporaryDir a;
  QTemporaryDir b;
  auto erste = start(a);
  auto zweite = start(b);
  // Nothing is touched before the first call.
  EXPECT_TRUE(QDir(a.path()).isEmpty());
  EXPECT_TRUE(bund.eintraege.isEmpty());
  EXPECT_FALSE(erste->dienst());

  DeviceSecretStore identitaetA(*erste);
  DeviceSecretStore identitaetB(*zweite);
  lauf(identitaetA.write(entropieMuster(0x10)));
  lauf(erste->schreibe(kWallet, SecretBytes::copyOf(kWalletText)));
  EXPECT_FALSE(lauf(identitaetB.read()));
  EXPECT_FALSE(liest(*zweite, kWallet));
  lauf(identitaetB.write(entropieMuster(0x40)));

  ASSERT_TRUE(erste->dienst() && zweite->dienst());
  const QString dienstA = *erste->dienst();
  EXPECT_NE(dienstA, *zweite->dienst());
  EXPECT_TRUE(dienstA.startsWith(QStringLiteral("kelto-")));
  EXPECT_EQ(bund.eintraege.size(), 2);
  EXPECT_FALSE(bund.eintraege.contains(kAlt));
  // The keys are the usual ones, each under its installation's own service.
  EXPECT_EQ(bund.namen(dienstA), QStringList({kEntropie, kWallet}));
  EXPECT_EQ(bund.namen(*zweite->dienst()), QStringList({kEntropie}));
  EXPECT_EQ(wert(dienstA, kEntropie), base64(entropieMuster(0x10)));

  // A new start over the same folder is the same installation.
  erste = start(a);
  EXPECT_EQ(lauf(DeviceSecretStore(*erste).read())->view(), entropieMuster(0x10).view());
  EXPECT_EQ(erste->dienst(), dienstA);

  // Deleting one installation's entries leaves the other's.
  lauf(DeviceSecretStore(*erste).remove());
  lauf(erste->loesche(kWallet));
  EXPECT_FALSE(bund.eintraege.contains(dienstA));
  EXPECT_FALSE(lauf(DeviceSecretStore(*start(a)).read()));
  EXPECT_EQ(lauf(DeviceSecretStore(*start(b)).read())->view(), entropieMuster(0x40).view());
}

// Entries under the old shared service go to an installation only when they are its own.
TEST_F(InstallationTest, OldEntriesGoOnlyToTheFolderTheyBelongTo) {
  enum class Ordner { leer, eigeneDatenbank, fremdeDatenbank, versiegelt };
  struct Fall {
    const char* name;
    std::optional<QByteArray> entropie;  // under the old service
    Ordner ordner;
    bool uebernommen;
    // The folder holds a database that nothing opens: it waits for the person.
    bool wartet = false;
  };
  const QByteArray eigene = base64(entropieMuster(0x10));
  const Fall faelle[] = {
      {"identity and wallet of this folder's database", eigene, Ordner::eigeneDatenbank, true},
      {"a fresh folder", eigene, Ordner::leer, false},
      {"a folder with another identity's database", eigene, Ordner::fremdeDatenbank, false, true},
      {"damaged entropy", QByteArrayLiteral("nicht*base64"), Ordner::eigeneDatenbank, false, true},
      {"entropy of the wrong size", QByteArrayLiteral("AAAA"), Ordner::eigeneDatenbank, false, true},
      {"only a wallet, the folder's vault seals an identity", std::nullopt, Ordner::versiegelt, true},
      {"only a wallet, a fresh folder", std::nullopt, Ordner::leer, false},
      {"only a wallet, a database but no vault", std::nullopt, Ordner::eigeneDatenbank, false, true},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    bund = {};
    QTemporaryDir ordner;
    async::ManualClock uhr;
    ChannelRegistry kanaele;
    if (f.ordner == Ordner::eigeneDatenbank) datenbankFuer(ordner.path(), entropieMuster(0x10));
    if (f.ordner == Ordner::fremdeDatenbank) datenbankFuer(ordner.path(), entropieMuster(0x40));
    if (f.ordner == Ordner::versiegelt) {
      // The program of old with a passphrase: the entropy went from the keyring into the vault.
      const std::shared_ptr<SchluesselAblage> schluesselbund = bund.dienst(kAlt);
      DeviceSecretStore alt(*schluesselbund);
      VaultSecretStore vault(std::shared_ptr<SecretStore>(&alt, [](SecretStore*) {}),
                             vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
      lauf(vault.write(entropieMuster(0x10)));
      lauf(vault.fuegeHinzu(std::make_shared<PassphraseFactor>(QStringLiteral("Sommerwiese-42"), true)));
      ASSERT_FALSE(wert(kAlt, kEntropie));
    }
    if (f.entropie) bund.eintraege[kAlt].insert(kEntropie, *f.entropie);
    bund.eintraege[kAlt].insert(kWallet, kWalletText);
    const auto vorher = bund.eintraege.value(kAlt);

    auto ablage = start(ordner);
    if (f.wartet) {
      EXPECT_THROW(lauf(ablage->lies(kEntropie)), InstallationsdateiException);
      EXPECT_EQ(bund.eintraege.keys(), QStringList{kAlt});
      EXPECT_EQ(bund.eintraege.value(kAlt), vorher);
      EXPECT_FALSE(QFile::exists(QDir(ordner.path()).filePath(QString::fromLatin1(InstallationsAblage::kDatei))));
      continue;
    }
    const std::optional<QByteArray> gelesen = liest(*ablage, kEntropie);
    ASSERT_TRUE(ablage->dienst());
    if (f.uebernommen) {
      EXPECT_EQ(gelesen, f.entropie);
      EXPECT_EQ(liest(*ablage, kWallet), kWalletText);
      EXPECT_EQ(bund.eintraege.value(*ablage->dienst()), vorher);
      EXPECT_FALSE(bund.eintraege.contains(kAlt));
    } else {
      // Left for the installation they belong to; this one starts empty.
      EXPECT_FALSE(gelesen);
      EXPECT_FALSE(liest(*ablage, kWallet));
      EXPECT_EQ(bund.eintraege.value(kAlt), vorher);
      EXPECT_FALSE(bund.eintraege.contains(*ablage->dienst()));
    }
    // The decision is made once: the next start is the same installation with the same view.
    auto wieder = start(ordner);
    EXPECT_EQ(liest(*wieder, kEntropie), gelesen);
    EXPECT_EQ(wieder->dienst(), ablage->dienst());
  }
}

// The move from the old service survives the process ending at any point: every entry is
// always under one of the two services, and the next start finishes the move.
TEST_F(InstallationTest, TheMoveLosesNothingWhereverTheProcessEnds) {
  struct Fall {
    const char* name;
    int aenderungen;  // changes to the keyring before the process ends
    bool markeZurueck;
  };
  const Fall faelle[] = {
      {"after writing the id, before any entry", 0, false},
      {"after copying the entropy", 1, false},
      {"after deleting the old entropy", 2, false},
      {"after copying the wallet", 3, false},
      {"after deleting the old wallet, before the mark goes", 4, true},
  };
  const QByteArray entropie = base64(entropieMuster(0x10));
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    bund = {};
    QTemporaryDir ordner;
    datenbankFuer(ordner.path(), entropieMuster(0x10));
    alteEintraege(entropieMuster(0x10));
    const QString datei = QDir(ordner.path()).filePath(QString::fromLatin1(InstallationsAblage::kDatei));

    bund.stirbtNach = f.markeZurueck ? 0 : f.aenderungen;
    EXPECT_THROW(lauf(start(ordner)->lies(kEntropie)), SichererSpeicherException);
    const QByteArray markiert = test::dateiBytes(datei);
    ASSERT_FALSE(markiert.isEmpty());
    bund.tot = false;
    bund.stirbtNach.reset();
    if (f.markeZurueck) {
      // The whole move ran; the process ended before the mark was gone.
      lauf(start(ordner)->lies(kEntropie));
      test::schreibeDatei(datei, markiert);
    }
    // What is stored now, between the two services, is all there was.
    QString dienst;
    for (const QString& d : bund.eintraege.keys()) {
      if (d != kAlt) dienst = d;
    }
    for (const auto& [name, text] : {std::pair{kEntropie, entropie}, std::pair{kWallet, kWalletText}}) {
      const std::optional<QByteArray> alt = wert(kAlt, name);
      const std::optional<QByteArray> neu = dienst.isEmpty() ? std::nullopt : wert(dienst, name);
      EXPECT_TRUE(alt == text || neu == text) << name.toStdString();
    }

    auto ablage = start(ordner);
    EXPECT_EQ(liest(*ablage, kEntropie), entropie);
    EXPECT_EQ(liest(*ablage, kWallet), kWalletText);
    EXPECT_FALSE(bund.eintraege.contains(kAlt));
    EXPECT_EQ(bund.eintraege.keys(), QStringList{*ablage->dienst()});
    EXPECT_NE(test::dateiBytes(datei), markiert);
  }
}

// The first calls may come together (the boot reads the identity while the wallet loads): they
// share one set-up, so one id is made and the entries move once.
TEST_F(InstallationTest, CallsThatComeTogetherShareOneSetUp) {
  QTemporaryDir ordner;
  datenbankFuer(ordner.path(), entropieMuster(0x10));
  alteEintraege(entropieMuster(0x10));
  bund.tor = async::Completer<>();
  auto ablage = start(ordner);
  QCoro::Task<std::optional<SecretBytes>> identitaet = ablage->lies(kEntropie);
  QCoro::Task<std::optional<SecretBytes>> wallet = ablage->lies(kWallet);
  bund.tor->complete();
  EXPECT_EQ(lauf(std::move(identitaet))->toByteArrayUnsafe(), base64(entropieMuster(0x10)));
  EXPECT_EQ(lauf(std::move(wallet))->toByteArrayUnsafe(), kWalletText);
  bund.tor.reset();
  ASSERT_TRUE(ablage->dienst());
  EXPECT_EQ(bund.eintraege.keys(), QStringList{*ablage->dienst()});

  auto wieder = start(ordner);
  EXPECT_EQ(liest(*wieder, kEntropie), base64(entropieMuster(0x10)));
  EXPECT_EQ(wieder->dienst(), ablage->dienst());
}

TEST_F(InstallationTest, ADamagedIdFileIsAnErrorAndNoNewInstallation) {
  QTemporaryDir ordner;
  lauf(start(ordner)->schreibe(kEntropie, SecretBytes::copyOf(base64(entropieMuster()))));
  const auto vorher = bund.eintraege;
  const QString datei = QDir(ordner.path()).filePath(QString::fromLatin1(InstallationsAblage::kDatei));
  for (const QByteArray& inhalt : {QByteArray(), QByteArrayLiteral("xyz\n"), QByteArray(32, 'A') + '\n',
                                   test::dateiBytes(datei).trimmed() + "\nanders\n"}) {
    SCOPED_TRACE(inhalt.toStdString());
    test::schreibeDatei(datei, inhalt);
    try {
      lauf(start(ordner)->lies(kEntropie));
      ADD_FAILURE() << "no failure";
    } catch (const InstallationsdateiException& e) {
      EXPECT_FALSE(e.fehlt());
      EXPECT_EQ(e.text(), QStringLiteral("InstallationsdateiException: Installationsdatei beschaedigt: ") + datei);
    }
    EXPECT_EQ(bund.eintraege, vorher);
    EXPECT_EQ(test::dateiBytes(datei), inhalt);
  }
}

// An id file lost on its own (a copy or a backup without it) leaves the folder's identity
// where it was: its own service is found again by the database it opens, and without one the
// folder fails with the missing file named until the person decides.
TEST_F(InstallationTest, AMissingIdFileFindsTheFoldersOwnServiceOrStopsUntilThePersonDecides) {
  const auto datei = [](const QTemporaryDir& ordner) {
    return QDir(ordner.path()).filePath(QString::fromLatin1(InstallationsAblage::kDatei));
  };
  // Two installations; the first one's id file goes missing.
  QTemporaryDir eins;
  QTemporaryDir zwei;
  auto erste = start(eins);
  lauf(erste->schreibe(kEntropie, SecretBytes::copyOf(base64(entropieMuster(0x10)))));
  lauf(erste->schreibe(kWallet, SecretBytes::copyOf(kWalletText)));
  lauf(start(zwei)->schreibe(kEntropie, SecretBytes::copyOf(base64(entropieMuster(0x40)))));
  datenbankFuer(eins.path(), entropieMuster(0x10));
  datenbankFuer(zwei.path(), entropieMuster(0x40));
  const QString dienst = *erste->dienst();
  const QByteArray idDatei = test::dateiBytes(datei(eins));
  erste.reset();
  ASSERT_TRUE(QFile::remove(datei(eins)));
  const auto vorher = bund.eintraege;

  auto wieder = start(eins);
  EXPECT_EQ(liest(*wieder, kEntropie), base64(entropieMuster(0x10)));
  EXPECT_EQ(liest(*wieder, kWallet), kWalletText);
  EXPECT_EQ(wieder->dienst(), dienst);
  EXPECT_EQ(test::dateiBytes(datei(eins)), idDatei);
  EXPECT_EQ(bund.eintraege, vorher);

  // No entry opens the folder's database (another identity's, or the entry is gone).
  struct Fall {
    const char* name;
    std::function<void(const QString& ordner)> lege;
  };
  const std::vector<Fall> faelle = {
      {"a database", [](const QString& o) { datenbankFuer(o, entropieMuster(0x70)); }},
      {"a vault file", [](const QString& o) { test::schreibeDatei(vault_store::vaultDateiIn(o), "{}"); }},
      {"a key file", [](const QString& o) { test::schreibeDatei(o + QStringLiteral("/kelto_slot_kek_a.bin"), "x"); }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    QTemporaryDir ordner;
    f.lege(ordner.path());
    const QStringList dateien = QDir(ordner.path()).entryList(QDir::Files);
    auto ablage = start(ordner);
    for (int versuch = 0; versuch < 2; ++versuch) {
      try {
        lauf(ablage->lies(kEntropie));
        ADD_FAILURE() << "no failure";
      } catch (const InstallationsdateiException& e) {
        EXPECT_TRUE(e.fehlt());
        EXPECT_EQ(e.datei(), datei(ordner));
        EXPECT_EQ(e.text(), QStringLiteral("InstallationsdateiException: Installationsdatei fehlt: ") + datei(ordner));
      }
    }
    EXPECT_EQ(bund.eintraege, vorher);
    EXPECT_EQ(QDir(ordner.path()).entryList(QDir::Files), dateien);

    // The person chose: a new id, its entries empty, the folder's files untouched. It is
    // written with its first entry; a start before that finds the folder as it was.
    lauf(ablage->beginneNeu());
    EXPECT_FALSE(liest(*ablage, kEntropie));
    ASSERT_TRUE(ablage->dienst());
    EXPECT_FALSE(vorher.contains(*ablage->dienst()));
    EXPECT_FALSE(QFile::exists(datei(ordner)));
    EXPECT_THROW(lauf(start(ordner)->lies(kEntropie)), InstallationsdateiException);
    lauf(ablage->schreibe(kWallet, SecretBytes::copyOf(kWalletText)));
    auto danach = start(ordner);
    EXPECT_EQ(liest(*danach, kWallet), kWalletText);
    EXPECT_EQ(danach->dienst(), ablage->dienst());
    EXPECT_TRUE(QFile::exists(QDir(ordner.path()).filePath(dateien.front())));
    lauf(danach->loesche(kWallet));
  }
}

// A new id is written with the first entry, never before it: a keyring that refuses the
// entry (locked, its prompt cancelled; or gone) leaves the folder as it was, and a keyring
// whose entries cannot all be read may hold the folder's own, so nothing is written under a
// new id. Once the keyring answers, the folder finds its own service again.
TEST_F(InstallationTest, ANewIdIsWrittenOnlyWithItsEntryAndNeverBesideAnUnreadableOne) {
  const SecretBytes entropie = entropieMuster(0x30);
  QTemporaryDir ordner;
  const QString datei = QDir(ordner.path()).filePath(QString::fromLatin1(InstallationsAblage::kDatei));
  QString dienst;
  {
    auto erste = start(ordner);
    lauf(erste->schreibe(kEntropie, SecretBytes::copyOf(base64(entropie))));
    lauf(erste->schreibe(kWallet, SecretBytes::copyOf(kWalletText)));
    dienst = *erste->dienst();
  }
  datenbankFuer(ordner.path(), entropie);
  const QByteArray idDatei = test::dateiBytes(datei);
  const QByteArray kaputt = QByteArrayLiteral("kaputt\n");

  struct Fall {
    const char* name;
    std::function<void()> vorher;  // before the words' entry is written
    std::function<void()> nachher;
  };
  const std::vector<Fall> faelle = {
      {"the keyring is locked", [&] { bund.gesperrt = true; }, [&] { bund.gesperrt = false; }},
      {"the entry is refused",
       [&] {
         // The search reads every entry and finds none of the same value; the write fails.
         bund.eintraege[dienst].insert(kEntropie, base64(entropieMuster(0x31)));
         bund.stirbtNach = 0;
       },
       [&] {
         bund.tot = false;
         bund.stirbtNach.reset();
         bund.eintraege[dienst].insert(kEntropie, base64(entropie));
       }},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    test::schreibeDatei(datei, kaputt);
    const auto eintraege = bund.eintraege;
    auto ablage = start(ordner);
    lauf(ablage->beginneNeu());
    f.vorher();
    EXPECT_THROW(lauf(ablage->schreibe(kEntropie, SecretBytes::copyOf(base64(entropie)))), KeltoException);
    ablage->verwirfNeu();
    EXPECT_EQ(test::dateiBytes(datei), kaputt);
    f.nachher();
    EXPECT_EQ(bund.eintraege, eintraege);

    // The keyring answers again: the damaged id file finds the folder's own service.
    auto wieder = start(ordner);
    EXPECT_EQ(liest(*wieder, kEntropie), base64(entropie));
    EXPECT_EQ(liest(*wieder, kWallet), kWalletText);
    EXPECT_EQ(wieder->dienst(), dienst);
    EXPECT_EQ(test::dateiBytes(datei), idDatei);
  }
}

}  // namespace
}  // namespace kelto::installation_test
