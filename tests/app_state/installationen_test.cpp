// Installations of the program in one desktop's secret storage: the application state on the
// real core over a data folder of its own (real encrypted database and vault file), its
// entries kept as the program keeps them. The program of old kept every folder's entries
// under one shared service; an installation it left behind is built here as it built it.
#include "app_state/app_state.h"
#include "app_state/app_test_hilfe.h"
#include "core/crypto/bip39.h"
#include "core/crypto/kelto_address.h"
#include "core/messenger_core/echter_kern.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/secret_store/installation.h"
#include "core/wallet/wallet_daten.h"

#include "core/errors/fehler.h"

#include <gtest/gtest.h>

#include <QFile>

namespace kelto::installationen_test {
namespace {

using test::runTask;

const QString kAlt = QString::fromLatin1(InstallationsAblage::kAlterDienst);
const QString kEntropie = QString::fromLatin1(DeviceSecretStore::kEintrag);
const QString kWallet = QString::fromLatin1(wallet::GeraeteWalletAblage::kEintrag);
const QByteArray kWalletText = QByteArrayLiteral("{\"v\":1,\"w\":\"abandon ability\"}");

class Installation {
 public:
  // `alteForm`: the entries under the shared service, as the program of old kept them.
  Installation(test::SchluesselbundImSpeicher& bund, const QString& ordner, bool alteForm = false) : _scoped(uhr) {
    if (alteForm) {
      ablage = bund.dienst(kAlt);
    } else {
      ablage = std::make_shared<InstallationsAblage>(ordner, bund.dienste(), bund.verzeichnis());
    }
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(*ablage),
                                               vault_store::vaultDateiIn(ordner), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(installation::datenbankIn(ordner), std::nullopt,
                                                    QUrl(QStringLiteral("https://127.0.0.1:1")),
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
    echt = kern.get();
    app = test::appWieImProgramm(std::make_unique<EchterKern>(std::move(kern)), ordner, *ablage, vault, uhr, kanaele,
                                 meldungen);
  }
  ~Installation() {
    app.reset();
    test::AppUmgebung::laufen();
  }

  // Creates the identity with a contact in its database; its words.
  QStringList legeAn(const QString& peer) {
    runTask(app->boot());
    runTask(app->identitaetAnlegen());
    const QStringList woerter = app->frischePhrase.value_or(QStringList());
    echt->_chatRepo()->speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));
    return woerter;
  }

  std::optional<QByteArray> walletEintrag() {
    const std::optional<SecretBytes> text = runTask(app->walletAblage->lies());
    if (!text) return std::nullopt;
    return text->toByteArrayUnsafe();
  }
  QString dienst() const {
    const auto* eigene = dynamic_cast<const InstallationsAblage*>(ablage.get());
    return eigene && eigene->dienst() ? *eigene->dienst() : QString();
  }

  async::ManualClock uhr;
  ChannelRegistry kanaele;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<SchluesselAblage> ablage;
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;
  std::unique_ptr<AppState> app;

 private:
  async::ScopedClock _scoped;
};

TEST(Installationen, TwoDataFoldersInOneKeyringHaveTwoIdentitiesAndAWipeTakesOnlyItsOwn) {
  test::SchluesselbundImSpeicher bund;
  QTemporaryDir ordnerA;
  QTemporaryDir ordnerB;
  QString adresseA;
  QString dienstA;
  {
    Installation a(bund, ordnerA.path());
    runTask(a.app->boot());
    runTask(a.app->identitaetAnlegen());
    runTask(a.app->walletAblage->schreibe(SecretBytes::copyOf(kWalletText)));
    adresseA = a.app->eigeneAdresse;
    dienstA = a.dienst();
  }
  const auto eintraegeA = bund.eintraege.value(dienstA);
  ASSERT_EQ(eintraegeA.keys(), QStringList({kEntropie, kWallet}));

  {
    // A second data folder on the same desktop starts with the onboarding.
    Installation b(bund, ordnerB.path());
    runTask(b.app->boot());
    EXPECT_TRUE(b.app->bereit);
    EXPECT_FALSE(b.app->hatIdentitaet);
    EXPECT_FALSE(b.echt->istOffen());
    EXPECT_EQ(b.walletEintrag(), std::nullopt);
    runTask(b.app->identitaetAnlegen());
    EXPECT_NE(b.app->eigeneAdresse, adresseA);
    runTask(b.app->walletAblage->schreibe(SecretBytes::copyOf(QByteArrayLiteral("{\"v\":1,\"w\":\"zoo\"}"))));
    ASSERT_NE(b.dienst(), dienstA);
    EXPECT_EQ(bund.namen(b.dienst()), QStringList({kEntropie, kWallet}));

    runTask(b.app->allesLoeschen());
    test::AppUmgebung::laufen();
    EXPECT_FALSE(b.app->hatIdentitaet);
    EXPECT_EQ(b.walletEintrag(), std::nullopt);
    EXPECT_FALSE(bund.eintraege.contains(b.dienst()));
    EXPECT_EQ(bund.eintraege.value(dienstA), eintraegeA);
  }

  Installation a(bund, ordnerA.path());
  runTask(a.app->boot());
  EXPECT_TRUE(a.app->hatIdentitaet);
  EXPECT_EQ(a.app->eigeneAdresse, adresseA);
  EXPECT_EQ(a.walletEintrag(), kWalletText);
}

// An installation the program of old left behind keeps its identity, its data and its wallet;
// its entries move to its own service.
TEST(Installationen, AnInstallationOfOldKeepsItsIdentityDataAndWallet) {
  struct Fall {
    const char* name;
    bool passwort;
    QStringList eintraege;  // under the installation's own service afterwards
  };
  const Fall faelle[] = {
      {"without a lock", false, {kEntropie, kWallet}},
      {"with a passphrase", true, {kWallet}},
  };
  const QString peer = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x07'));
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    test::SchluesselbundImSpeicher bund;
    QTemporaryDir ordner;
    QString adresse;
    {
      Installation alt(bund, ordner.path(), true);
      runTask(alt.app->boot());
      runTask(alt.app->identitaetAnlegen());
      if (f.passwort) runTask(alt.app->fuegePasswortHinzu(test::kPasswort));
      runTask(alt.app->walletAblage->schreibe(SecretBytes::copyOf(kWalletText)));
      ChatRepository& repo = *alt.echt->_chatRepo();
      repo.speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));
      for (int i = 0; i < 3; ++i) {
        const Message m(QStringLiteral("m%1").arg(i), peer, peer, QStringLiteral("hallo %1").arg(i), MessageKind::text,
                        false, zeitAusMillis(2000 + i), MessageStatus::delivered);
        repo.speichereEmpfangen(m, *alt.echt->_signalStore(), std::nullopt);
      }
      adresse = alt.app->eigeneAdresse;
    }
    ASSERT_EQ(bund.eintraege.keys(), QStringList{kAlt});

    Installation neu(bund, ordner.path());
    runTask(neu.app->boot());
    ASSERT_TRUE(neu.app->hatIdentitaet);
    EXPECT_EQ(neu.app->gesperrt, f.passwort);
    if (f.passwort) {
      ASSERT_TRUE(runTask(neu.app->entsperreMitPasswort(test::kPasswort)));
    }
    EXPECT_EQ(neu.app->eigeneAdresse, adresse);
    ASSERT_EQ(neu.app->kontakte.size(), 1U);
    EXPECT_EQ(neu.app->kontakte.front().address(), peer);
    EXPECT_EQ(neu.echt->_chatRepo()->verlauf(peer, 10).size(), 3U);
    EXPECT_EQ(neu.walletEintrag(), kWalletText);
    EXPECT_FALSE(bund.eintraege.contains(kAlt));
    EXPECT_EQ(bund.namen(neu.dienst()), f.eintraege);
  }
}

const QString kPeer = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x07'));
// Valid words of an identity that is not this folder's.
const QStringList kAndere = Bip39::entropyToMnemonic(SecretBytes(16));

QString idDatei(const QTemporaryDir& ordner) {
  return ordner.filePath(QString::fromLatin1(InstallationsAblage::kDatei));
}

// The folder has lost its id file and its keyring entry (moved to another machine, or the
// desktop's keyring was reset). Words of another identity first: they store nothing, and the
// right words still open the identity with its data, also after a restart.
TEST(Installationen, WrongWordsStoreNothingAndTheRightOnesThenOpenTheIdentity) {
  test::SchluesselbundImSpeicher bund;
  QTemporaryDir ordner;
  QStringList woerter;
  QString adresse;
  {
    Installation a(bund, ordner.path());
    woerter = a.legeAn(kPeer);
    adresse = a.app->eigeneAdresse;
  }
  ASSERT_EQ(woerter.size(), 12);
  ASSERT_TRUE(QFile::remove(idDatei(ordner)));
  bund.eintraege.clear();
  const QByteArray datenbank = test::dateiBytes(installation::datenbankIn(ordner.path()));
  {
    Installation b(bund, ordner.path());
    runTask(b.app->boot());
    ASSERT_TRUE(b.app->ordnerProblem.has_value());
    runTask(b.app->beginneNeu(false));
    EXPECT_EQ(test::fehlerTextVon(b.app->identitaetWiederherstellen(kAndere)),
              QStringLiteral("FremdeWoerterException: die Woerter oeffnen die Datenbank in diesem Datenordner nicht"));
    EXPECT_FALSE(b.app->hatIdentitaet);
    EXPECT_FALSE(b.echt->istOffen());
    EXPECT_TRUE(bund.eintraege.isEmpty());
    EXPECT_EQ(test::dateiBytes(installation::datenbankIn(ordner.path())), datenbank);

    ASSERT_TRUE(runTask(b.app->identitaetWiederherstellen(woerter)));
    EXPECT_TRUE(b.app->hatIdentitaet);
    EXPECT_EQ(b.app->eigeneAdresse, adresse);
    ASSERT_EQ(b.app->kontakte.size(), 1U);
    EXPECT_EQ(b.app->kontakte.front().address(), kPeer);
  }
  Installation c(bund, ordner.path());
  runTask(c.app->boot());
  EXPECT_TRUE(c.app->hatIdentitaet);
  EXPECT_EQ(c.app->eigeneAdresse, adresse);
  EXPECT_EQ(c.app->kontakte.size(), 1U);
}

// The panic passphrase wipes every file of the folder also when its id file is gone (the
// keyring then cannot name the folder's entries while the folder's files are there); the
// next start is a fresh installation.
TEST(Installationen, ThePanicPassphraseWipesEveryFileWithTheIdFileMissing) {
  test::SchluesselbundImSpeicher bund;
  QTemporaryDir ordner;
  {
    Installation a(bund, ordner.path());
    a.legeAn(kPeer);
    runTask(a.app->fuegePasswortHinzu(test::kPasswort));
    ASSERT_TRUE(runTask(a.app->bestaetigeMitPasswort(test::kPasswort)));
    runTask(a.app->setzePanikPasswort(test::kPanik));
  }
  ASSERT_TRUE(QFile::remove(idDatei(ordner)));
  {
    Installation b(bund, ordner.path());
    runTask(b.app->boot());
    ASSERT_TRUE(b.app->gesperrt);
    ASSERT_TRUE(runTask(b.app->entsperreMitPasswort(test::kPasswort)));
    EXPECT_EQ(b.app->kontakte.size(), 1U);
    runTask(b.app->sperreWieder());
    EXPECT_FALSE(runTask(b.app->entsperreMitPasswort(test::kPanik)));
    test::AppUmgebung::laufen();
    EXPECT_FALSE(b.app->hatIdentitaet);
    EXPECT_FALSE(b.app->gesperrt);
    EXPECT_FALSE(b.app->fehler.has_value());
    for (const QString& datei : {installation::datenbankIn(ordner.path()), vault_store::vaultDateiIn(ordner.path())}) {
      EXPECT_FALSE(QFileInfo::exists(datei)) << datei.toStdString();
    }
  }
  Installation c(bund, ordner.path());
  runTask(c.app->boot());
  EXPECT_TRUE(c.app->bereit);
  EXPECT_FALSE(c.app->hatIdentitaet);
  EXPECT_FALSE(c.app->gesperrt);
  EXPECT_FALSE(c.app->ordnerProblem.has_value());
}

// Spoils the id file the way a careless copy does.
void beschaedige(const QTemporaryDir& ordner) { test::schreibeDatei(idDatei(ordner), "kaputt\n"); }

// What a folder's first run leaves: its words, its address and its service.
struct Angelegt {
  QStringList woerter;
  QString adresse;
  QString dienst;
};

// Creates the identity in `ordner` with a contact and a wallet record, and closes it again.
Angelegt legeMitWalletAn(test::SchluesselbundImSpeicher& bund, const QTemporaryDir& ordner) {
  Installation a(bund, ordner.path());
  Angelegt angelegt;
  angelegt.woerter = a.legeAn(kPeer);
  runTask(a.app->walletAblage->schreibe(SecretBytes::copyOf(kWalletText)));
  angelegt.adresse = a.app->eigeneAdresse;
  angelegt.dienst = a.dienst();
  return angelegt;
}

// A locked keyring is never taken for an empty one: with the id file missing or damaged the
// folder stays out of reach while the entries refuse to be read, starting over deletes
// nothing then, and once the keyring is unlocked the next start finds the folder's entries
// (its wallet with them) and writes its id file again.
TEST(Installationen, ALockedKeyringKeepsTheFolderOutOfReachUntilItIsUnlocked) {
  for (const bool fehlt : {true, false}) {
    SCOPED_TRACE(fehlt ? "id file missing" : "id file damaged");
    test::SchluesselbundImSpeicher bund;
    QTemporaryDir ordner;
    const QString adresse = legeMitWalletAn(bund, ordner).adresse;
    const QByteArray id = test::dateiBytes(idDatei(ordner));
    if (fehlt) {
      ASSERT_TRUE(QFile::remove(idDatei(ordner)));
    } else {
      beschaedige(ordner);
    }
    const QByteArray db = test::dateiBytes(installation::datenbankIn(ordner.path()));
    const auto eintraege = bund.eintraege;
    bund.gesperrt = true;
    {
      Installation b(bund, ordner.path());
      runTask(b.app->boot());
      ASSERT_TRUE(b.app->ordnerProblem.has_value());
      EXPECT_EQ(b.app->ordnerProblem->art, OrdnerProblem::Art::schluesselbundZu);
      EXPECT_FALSE(b.app->bereit);
      runTask(b.app->beginneNeu(true));
      EXPECT_TRUE(b.app->ordnerProblem.has_value());
      // Trying again while still locked: the same.
      runTask(b.app->boot());
      ASSERT_TRUE(b.app->ordnerProblem.has_value());
      EXPECT_EQ(b.app->ordnerProblem->art, OrdnerProblem::Art::schluesselbundZu);
      EXPECT_EQ(test::dateiBytes(installation::datenbankIn(ordner.path())), db);
      EXPECT_EQ(bund.eintraege, eintraege);

      bund.gesperrt = false;
      runTask(b.app->boot());
      EXPECT_FALSE(b.app->ordnerProblem.has_value());
      EXPECT_TRUE(b.app->hatIdentitaet);
      EXPECT_EQ(b.app->eigeneAdresse, adresse);
      EXPECT_EQ(b.app->kontakte.size(), 1U);
      EXPECT_EQ(b.walletEintrag(), kWalletText);
    }
    EXPECT_EQ(test::dateiBytes(idDatei(ordner)), id);
    EXPECT_EQ(bund.eintraege, eintraege);
  }
}

// The words from "out of reach" after a damaged id file bring the folder's wallet back with
// the identity: found by the search when the keyring answers at the start, and taken up with
// the words when it was locked at the start and unlocked before them.
TEST(Installationen, TheWalletComesBackWithTheIdentityAfterADamagedIdFile) {
  for (const bool erstGesperrt : {false, true}) {
    SCOPED_TRACE(erstGesperrt ? "keyring locked at the start" : "keyring open");
    test::SchluesselbundImSpeicher bund;
    QTemporaryDir ordner;
    const auto [woerter, adresse, dienst] = legeMitWalletAn(bund, ordner);
    beschaedige(ordner);
    bund.gesperrt = erstGesperrt;
    {
      Installation b(bund, ordner.path());
      runTask(b.app->boot());
      if (erstGesperrt) {
        ASSERT_TRUE(b.app->ordnerProblem.has_value());
        bund.gesperrt = false;
        ASSERT_TRUE(runTask(b.app->identitaetWiederherstellen(woerter)));
      }
      EXPECT_TRUE(b.app->hatIdentitaet);
      EXPECT_EQ(b.app->kontakte.size(), 1U);
      EXPECT_EQ(b.walletEintrag(), kWalletText);
      EXPECT_EQ(b.dienst(), dienst);
      EXPECT_EQ(bund.eintraege.keys(), QStringList{dienst});
    }
    Installation c(bund, ordner.path());
    runTask(c.app->boot());
    EXPECT_TRUE(c.app->hatIdentitaet);
    EXPECT_EQ(c.walletEintrag(), kWalletText);
  }
}

// Nothing is written before the words open the folder: backing out of the words screen (or
// quitting there) leaves the folder out of reach at every later start, also when only the
// keyring was emptied and the id file stayed.
TEST(Installationen, BackingOutOfTheWordsLeavesTheFolderOutOfReach) {
  struct Fall {
    const char* name;
    bool idDateiWeg;
    OrdnerProblem::Art art;
  };
  const Fall faelle[] = {
      {"id file and entry gone", true, OrdnerProblem::Art::idFehlt},
      {"keyring emptied", false, OrdnerProblem::Art::eintragFehlt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    test::SchluesselbundImSpeicher bund;
    QTemporaryDir ordner;
    QStringList woerter;
    {
      Installation a(bund, ordner.path());
      woerter = a.legeAn(kPeer);
    }
    if (f.idDateiWeg) {
      ASSERT_TRUE(QFile::remove(idDatei(ordner)));
    }
    const QByteArray id = test::dateiBytes(idDatei(ordner));
    bund.eintraege.clear();
    for (int start = 0; start < 2; ++start) {
      Installation b(bund, ordner.path());
      runTask(b.app->boot());
      ASSERT_TRUE(b.app->ordnerProblem.has_value());
      EXPECT_EQ(b.app->ordnerProblem->art, f.art);
      EXPECT_FALSE(b.app->bereit);
      EXPECT_FALSE(b.app->hatIdentitaet);
      // The words screen, left without a restore (the first time after words that failed).
      runTask(b.app->beginneNeu(false));
      if (start == 0) {
        EXPECT_ANY_THROW(runTask(b.app->identitaetWiederherstellen(kAndere)));
      }
      EXPECT_TRUE(b.app->ordnerProblem.has_value());
      EXPECT_EQ(test::dateiBytes(idDatei(ordner)), id);
      EXPECT_TRUE(bund.eintraege.isEmpty());
    }
    Installation c(bund, ordner.path());
    runTask(c.app->boot());
    ASSERT_TRUE(runTask(c.app->identitaetWiederherstellen(woerter)));
    EXPECT_EQ(c.app->kontakte.size(), 1U);
    EXPECT_FALSE(c.app->ordnerProblem.has_value());
  }
}

// A stored key that does not open the database is a reason with the ways on, not a failed
// boot to retry for ever: the right words replace the key, and starting over deletes the
// folder's files and its entries.
TEST(Installationen, ABootOverAWrongStoredKeyShowsTheWaysOn) {
  for (const bool neu : {false, true}) {
    SCOPED_TRACE(neu ? "start over" : "the words");
    test::SchluesselbundImSpeicher bund;
    QTemporaryDir ordner;
    const auto [woerter, adresse, dienst] = legeMitWalletAn(bund, ordner);
    bund.eintraege[dienst].insert(kEntropie, QByteArrayLiteral("AAAAAAAAAAAAAAAAAAAAAA=="));
    {
      Installation b(bund, ordner.path());
      runTask(b.app->boot());
      EXPECT_EQ(b.app->bootFehler, nullptr);
      ASSERT_TRUE(b.app->ordnerProblem.has_value());
      EXPECT_EQ(b.app->ordnerProblem->art, OrdnerProblem::Art::oeffnetNicht);
      EXPECT_EQ(b.app->ordnerProblem->datei, installation::datenbankIn(ordner.path()));
      if (neu) {
        runTask(b.app->beginneNeu(true));
        test::AppUmgebung::laufen();
        EXPECT_TRUE(b.app->bereit);
        EXPECT_FALSE(b.app->hatIdentitaet);
        EXPECT_FALSE(QFileInfo::exists(installation::datenbankIn(ordner.path())));
        EXPECT_FALSE(bund.eintraege.contains(dienst));
      } else {
        EXPECT_ANY_THROW(runTask(b.app->identitaetWiederherstellen(kAndere)));
        ASSERT_TRUE(runTask(b.app->identitaetWiederherstellen(woerter)));
        EXPECT_EQ(b.app->eigeneAdresse, adresse);
        EXPECT_EQ(b.walletEintrag(), kWalletText);
      }
    }
    Installation c(bund, ordner.path());
    runTask(c.app->boot());
    EXPECT_FALSE(c.app->ordnerProblem.has_value());
    EXPECT_EQ(c.app->hatIdentitaet, !neu);
    if (!neu) {
      EXPECT_EQ(c.app->eigeneAdresse, adresse);
    }
  }
}

}  // namespace
}  // namespace kelto::installationen_test
