/*
 * Tests how a core creates, refuses and restores its identity, and the safety number two contacts
 * compare. An identity lives in two places, the entropy in the vault and an encrypted database in
 * the data folder, and the tests set the two at odds to see which operation is refused and that a
 * refusal leaves both as they were. Since one process holds one core, a second party is played by
 * closing or destroying the first installation before the next is built. Errors are compared by
 * their full text.
 */
#include "core/crypto/bip39.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/store/meta_schluessel.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>

#include <vector>

namespace kelto {
namespace {

using test::Installation;
using test::runTask;

const QString kSchonDa = QStringLiteral("StateError: es gibt bereits eine Identitaet");

// Needs an open core, since the contact goes through its repository. Besides making an address
// known, the contact serves as a marker: finding it later shows that the same database was opened
// again.
void fuegeKontaktHinzu(RealMessengerCore& kern, const QString& adresse) {
  kern._chatRepo()->speichereKontakt(Contact(adresse, zeitAusMillis(1000), ContactState::active));
}

TEST(KernIdentitaet, ASecondIdentityIsRefusedAndTheFirstStays) {
  Installation inst;
  RealMessengerCore& kern = *inst.kern;
  const QStringList words = runTask(kern.createIdentity());
  const QString adresse = kern._eigeneAdresse();
  EXPECT_EQ(test::fehlerTextVon(kern.createIdentity()), kSchonDa);
  // Freshly generated words are valid, so this refusal can only come from the identity already
  // there, not from the phrase.
  EXPECT_EQ(test::fehlerTextVon(kern.restoreIdentity(Bip39::generate())), kSchonDa);

  // Also when locked: the vault still holds the entropy.
  runTask(kern.lock());
  EXPECT_EQ(test::fehlerTextVon(kern.createIdentity()), kSchonDa);
  // The phrase has to be readable while the core is still locked; initialize() follows only
  // afterwards.
  EXPECT_EQ(runTask(kern.getRecoveryPhrase()), words);
  EXPECT_TRUE(runTask(kern.initialize()));
  EXPECT_EQ(kern._eigeneAdresse(), adresse);
}

TEST(KernIdentitaet, RestoreOnASecondInstallationGivesTheSameAddress) {
  QStringList words;
  QString adresse;
  {
    // The inner scope destroys the first installation before the second is built, because a second
    // core in the same process throws. Only the words and the address outlive it.
    Installation erste;
    words = runTask(erste.kern->createIdentity());
    adresse = erste.kern->_eigeneAdresse();
  }
  Installation zweite;
  RealMessengerCore& kern = *zweite.kern;
  EXPECT_EQ(runTask(kern.restoreIdentity(words)), adresse);
  // A restore leaves this mark set in the database; further down it has to be gone once the
  // unknown restore has been forgotten.
  EXPECT_EQ(kern._db()->meta(QString::fromLatin1(meta_schluessel::kWiederherstellungOffen)), QStringLiteral("1"));
  EXPECT_EQ(runTask(kern.getRecoveryPhrase()), words);

  // What the relay connection reports after a restore, and forgetting it.
  EXPECT_FALSE(kern.wiederhergestelltUnbekannt());
  // Writes the mark straight into the meta table, so the test needs no relay to reach this state.
  kern._db()->transaction([](SqliteVerbindung& verbindung) {
    EncryptedDatabase::_metaSchreiben(verbindung, QString::fromLatin1(meta_schluessel::kWiederherstellungUnbekannt),
                                      QStringLiteral("1"));
  });
  EXPECT_TRUE(kern.wiederhergestelltUnbekannt());
  kern.vergissWiederhergestelltUnbekannt();
  EXPECT_FALSE(kern.wiederhergestelltUnbekannt());
  EXPECT_EQ(kern._db()->meta(QString::fromLatin1(meta_schluessel::kWiederherstellungOffen)), std::nullopt);
  runTask(kern.lock());
  // A locked core answers false here instead of throwing.
  EXPECT_FALSE(kern.wiederhergestelltUnbekannt());
  kern.vergissWiederhergestelltUnbekannt();  // nothing to do on a locked core
}

TEST(KernIdentitaet, InvalidWordsAreRefusedBeforeTheVaultIsTouched) {
  const QStringList gut = Bip39::entropyToMnemonic(test::entropieMuster());
  QStringList elf = gut;
  elf.removeLast();
  QStringList gross = gut;
  // One capitalised word out of the phrase is enough: input is not folded to lower case before the
  // check.
  gross[3] = gross[3].toUpper();
  QStringList leerzeichen = gut;
  leerzeichen[0] += QLatin1Char(' ');
  QStringList pruefsumme = gut;
  // Both replacements are words of the list, so only the checksum can fail. In a 12-word phrase
  // the last word carries 7 bits of entropy and the 4 checksum bits. The choice between two words
  // makes sure the word really changes, even if it already was "abandon".
  pruefsumme[11] = pruefsumme[11] == QStringLiteral("abandon") ? QStringLiteral("ability") : QStringLiteral("abandon");
  QStringList unbekannt = gut;
  unbekannt[5] = QStringLiteral("kelto");
  const std::vector<std::pair<const char*, QStringList>> faelle = {
      {"11 Woerter", elf},        {"Grossbuchstaben", gross},      {"Leerzeichen", leerzeichen},
      {"Pruefsumme", pruefsumme}, {"unbekanntes Wort", unbekannt}, {"keine Woerter", QStringList{}},
  };
  // One installation serves all cases: a refused phrase leaves no vault entry and no database
  // file, so each case starts from the same empty state.
  Installation inst;
  for (const auto& [name, words] : faelle) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::fehlerTextVon(inst.kern->restoreIdentity(words)),
              QStringLiteral("InvalidRecoveryPhraseException: invalid recovery phrase"));
    EXPECT_FALSE(runTask(inst.tresor->read()).has_value());
    EXPECT_FALSE(QFileInfo::exists(inst.dbPfad()));
  }
  EXPECT_EQ(test::fehlerTextVon(inst.kern->getRecoveryPhrase()),
            QStringLiteral("NotInitializedException: call initialize() first"));
}

// A database the vault no longer names is never replaced by a new identity: creating one is
// refused before anything is written, and the old words still open the database with its data.
TEST(KernIdentitaet, CreateOverTheDatabaseOfAnotherIdentityIsRefusedAndKeepsIt) {
  const QString peer = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  Installation inst;
  const QStringList alte = runTask(inst.kern->createIdentity());
  fuegeKontaktHinzu(*inst.kern, peer);
  // The new core starts closed, so the create below has only the vault and the data folder to
  // judge by.
  inst.neuerKern();
  inst.speicher.eintraege.clear();  // the vault forgot the identity; the database file stayed
  // Yields an empty array when the file cannot be opened. The assertion on the first reading is
  // therefore needed: two failed readings would compare equal and prove nothing.
  const auto inhalt = [&] {
    QFile f(inst.dbPfad());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray vorher = inhalt();
  ASSERT_FALSE(vorher.isEmpty());

  RealMessengerCore& kern = *inst.kern;
  EXPECT_EQ(test::fehlerTextVon(kern.createIdentity()),
            QStringLiteral("FremdeDatenbankException: im Datenordner liegt die Datenbank einer anderen Identitaet"));
  EXPECT_FALSE(kern.istOffen());
  EXPECT_FALSE(runTask(inst.tresor->read()).has_value());
  EXPECT_EQ(inhalt(), vorher);

  runTask(kern.restoreIdentity(alte));
  EXPECT_TRUE(kern.istOffen());
  // The contact shows that the old database was opened, not an empty one put in its place.
  EXPECT_TRUE(kern._chatRepo()->kontakt(peer).has_value());
}

// Words of another identity over this folder's database store nothing; the right words then
// open it. A stored entry that opens no database here (a wrong key was stored) gives way to
// the right words as well.
TEST(KernIdentitaet, RestoreOverTheDatabaseOfAnotherIdentityStoresNothingAndTheRightWordsOpenIt) {
  const QString peer = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const QStringList andere = Bip39::entropyToMnemonic(test::entropieMuster(0x40));
  for (const bool falscherEintrag : {false, true}) {
    SCOPED_TRACE(falscherEintrag ? "a wrong key stored" : "no key stored");
    Installation inst;
    const QStringList alte = runTask(inst.kern->createIdentity());
    fuegeKontaktHinzu(*inst.kern, peer);
    inst.neuerKern();
    inst.speicher.eintraege.clear();
    // The stored pattern (0x60) differs from the entropy of the words tried next (0x40), so a
    // restore that wrote its words before checking them would show up in the byte comparison
    // below.
    if (falscherEintrag) runTask(inst.tresor->write(test::entropieMuster(0x60)));
    const auto gespeichert = [&] { return runTask(inst.tresor->read()); };
    const std::optional<SecretBytes> vorher = gespeichert();

    EXPECT_EQ(test::fehlerTextVon(inst.kern->restoreIdentity(andere)),
              QStringLiteral("FremdeWoerterException: die Woerter oeffnen die Datenbank in diesem Datenordner nicht"));
    EXPECT_FALSE(inst.kern->istOffen());
    EXPECT_TRUE(QFileInfo::exists(inst.dbPfad()));
    // In the pass without an entry both sides are false: the refused words must not have been
    // stored.
    EXPECT_EQ(gespeichert().has_value(), vorher.has_value());
    if (vorher) {
      EXPECT_EQ(gespeichert()->toByteArrayUnsafe(), vorher->toByteArrayUnsafe());
    }

    runTask(inst.kern->restoreIdentity(alte));
    EXPECT_TRUE(inst.kern->istOffen());
    EXPECT_TRUE(inst.kern->_chatRepo()->kontakt(peer).has_value());
    // The vault must now give back the old words, so in the second pass the wrong entry has been
    // replaced.
    EXPECT_EQ(runTask(inst.kern->getRecoveryPhrase()), alte);
  }
}

TEST(KernSicherheitsnummer, BothSidesSeeTheSameSixtyDigits) {
  QString adresseA;
  QString adresseB;
  QString nummerBeiB;
  Installation a;
  runTask(a.kern->createIdentity());
  adresseA = a.kern->_eigeneAdresse();
  // Makes room for B's core. A's vault and database stay, so that neuerKern() and initialize()
  // below bring back the same identity.
  a.schliesse();
  {
    Installation b;
    runTask(b.kern->createIdentity());
    adresseB = b.kern->_eigeneAdresse();
    // The number is given only for a stored contact, so each side adds the other before asking.
    fuegeKontaktHinzu(*b.kern, adresseA);
    nummerBeiB = runTask(b.kern->getSafetyNumber(adresseA)).value();
  }
  a.neuerKern();
  ASSERT_TRUE(runTask(a.kern->initialize()));
  fuegeKontaktHinzu(*a.kern, adresseB);
  const QString nummerBeiA = runTask(a.kern->getSafetyNumber(adresseB)).value();

  EXPECT_EQ(nummerBeiA, nummerBeiB);
  EXPECT_EQ(nummerBeiA.size(), 60);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{60}$")).match(nummerBeiA).hasMatch());
  // The address as a user might type it names the same contact and gives the same number.
  QString getippt = adresseB.toUpper();
  // Upper case and a hyphen after the eighth character: the typed form must be normalised before
  // the contact is looked up.
  getippt.insert(8, QLatin1Char('-'));
  EXPECT_EQ(runTask(a.kern->getSafetyNumber(getippt)).value(), nummerBeiA);

  // Another key on the other side: another number.
  const QString adresseC = KeltoAddress::encode(QByteArray(32, '\x09'));
  fuegeKontaktHinzu(*a.kern, adresseC);
  EXPECT_NE(runTask(a.kern->getSafetyNumber(adresseC)).value(), nummerBeiA);

  const QString fremd = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(test::fehlerTextVon(a.kern->getSafetyNumber(fremd)),
            QStringLiteral("UnknownContactException: unknown contact: ") + fremd);
}

TEST(KernSicherheitsnummer, FingerprintIsThirtyDigitsWithLeadingZerosKept) {
  bool nullVorn = false;
  std::set<QString> gesehen;
  for (int i = 0; i < 40; ++i) {
    const QByteArray schluessel(32, static_cast<char>(i));
    const QString adresse = KeltoAddress::encode(schluessel);
    const QString fingerabdruck = RealMessengerCore::_fingerabdruck(schluessel, adresse);
    ASSERT_EQ(fingerabdruck.size(), 30) << fingerabdruck.toStdString();
    // The 30 digits are six groups of five, starting at positions 0, 5, 10 and so on to 25. A
    // group such as 00042 must keep its zeros; dropping them would shorten the text and fail the
    // length check above.
    for (int gruppe = 0; gruppe < 6; ++gruppe) nullVorn = nullVorn || fingerabdruck[gruppe * 5] == QLatin1Char('0');
    gesehen.insert(fingerabdruck);
    EXPECT_EQ(RealMessengerCore::_fingerabdruck(schluessel, adresse), fingerabdruck);
    // The address is part of the hash.
    EXPECT_NE(RealMessengerCore::_fingerabdruck(schluessel, adresse.toUpper()), fingerabdruck);
  }
  // Guards the test itself: without a group starting with zero among the 40 keys, the length check
  // would say nothing about padding. With evenly spread digits, about 24 of the 240 groups start
  // that way.
  EXPECT_TRUE(nullVorn);
  EXPECT_EQ(gesehen.size(), 40u);
}

}  // namespace
}  // namespace kelto
