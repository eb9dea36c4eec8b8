/*
 * Checks the stored form of a wallet: a JSON record of version, words, network and server address
 * that WalletDaten writes and reads back. The reader answers a faulty record with nullopt instead
 * of throwing, whatever the fault in the table. GeraeteWalletAblage is then run through empty,
 * write, read and delete on a store held in memory, and a failure of that store has to reach the
 * caller.
 */
#include "core/wallet/wallet_daten.h"

#include "core/lock/lock_test_hilfe.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace kelto::wallet {
namespace {

// The repeated part ends in a blank, so the last word can follow directly. That word carries the
// checksum, which is why it differs between 12 and 24 words.
const QString kZwoelf = QStringLiteral("abandon ").repeated(11) + QStringLiteral("about");
const QString kVierundzwanzig = QStringLiteral("abandon ").repeated(23) + QStringLiteral("art");

std::optional<WalletDaten> lies(const QString& text) { return WalletDaten::lies(SecretBytes::copyOf(text.toUtf8())); }

// The arguments are raw JSON, so a caller brings the quotes for a text. This lets a case put a
// number or a list where a text belongs.
QString satz(const QString& w, const QString& v = QStringLiteral("1"), const QString& n = QStringLiteral("\"signet\""),
             const QString& e = QStringLiteral("\"https://esplora.example/api\"")) {
  return QStringLiteral("{\"v\":%1,\"w\":%2,\"n\":%3,\"e\":%4}").arg(v, w, n, e);
}

TEST(WalletDaten, ReaderRefusesEveryFault) {
  const QString w = QLatin1Char('"') + kZwoelf + QLatin1Char('"');
  // The unchanged record has to be readable, otherwise the refusals below would prove nothing
  // about their own fault.
  ASSERT_TRUE(lies(satz(w)));
  // Words are taken literally: neither upper case nor a doubled blank is tidied up. In the
  // checksum case all twelve words are in the list, so nothing but the checksum can refuse them.
  const std::vector<std::pair<const char*, QString>> faelle = {
      {"version 2", satz(w, QStringLiteral("2"))},
      {"version as text", satz(w, QStringLiteral("\"1\""))},
      {"network case", satz(w, QStringLiteral("1"), QStringLiteral("\"Main\""))},
      {"network missing", QStringLiteral("{\"v\":1,\"w\":%1,\"e\":\"x\"}").arg(w)},
      {"address a number", satz(w, QStringLiteral("1"), QStringLiteral("\"main\""), QStringLiteral("5"))},
      {"words a list", satz(QStringLiteral("[\"abandon\"]"))},
      {"word outside the list",
       satz(QLatin1Char('"') + QStringLiteral("abandon ").repeated(11) + QStringLiteral("kelto\""))},
      {"bad checksum", satz(QLatin1Char('"') + QStringLiteral("abandon ").repeated(11) + QStringLiteral("abandon\""))},
      {"double blank",
       satz(QLatin1Char('"') +
            QString(kZwoelf).replace(QStringLiteral("abandon about"), QStringLiteral("abandon  about")) +
            QLatin1Char('"'))},
      {"upper case word", satz(QLatin1Char('"') + kZwoelf.toUpper() + QLatin1Char('"'))},
      {"not JSON", QStringLiteral("{\"v\":1,")},
      {"a list", QStringLiteral("[1]")},
      {"empty", QString()},
  };
  for (const auto& [name, text] : faelle) EXPECT_EQ(lies(text), std::nullopt) << name;
  // No stored secret gives the same answer as an unreadable one.
  EXPECT_EQ(WalletDaten::lies(std::nullopt), std::nullopt);
}

TEST(WalletDaten, RoundTripKeepsOrderAndAcceptsTwentyFourWords) {
  // The quotes in the address force the writer to escape and the reader to undo it.
  const WalletDaten daten(SecretBytes::copyOf(kZwoelf.toUtf8()), BitcoinNetz::signet,
                          QStringLiteral("http://192.168.1.5:3002/\"x\""));
  const SecretBytes text = daten.alsJson();
  // Compares the exact text, so the order v, w, n, e and the absence of blanks are fixed as well.
  EXPECT_EQ(QString::fromUtf8(text.view()),
            QStringLiteral("{\"v\":1,\"w\":\"") + kZwoelf +
                QStringLiteral("\",\"n\":\"signet\",\"e\":\"http://192.168.1.5:3002/\\\"x\\\"\"}"));
  const std::optional<WalletDaten> zurueck = WalletDaten::lies(text.clone());
  ASSERT_TRUE(zurueck);
  EXPECT_EQ(zurueck->woerterListe(), kZwoelf.split(QLatin1Char(' ')));
  EXPECT_EQ(zurueck->netz(), BitcoinNetz::signet);
  EXPECT_EQ(zurueck->esplora(), daten.esplora());

  const std::optional<WalletDaten> lang = lies(
      satz(QLatin1Char('"') + kVierundzwanzig + QLatin1Char('"'), QStringLiteral("1"), QStringLiteral("\"main\"")));
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->woerterListe().size(), 24);
  // The main network is written as "main" in the record, in lower case.
  EXPECT_EQ(lang->netz(), BitcoinNetz::mainnet);
}

TEST(GeraeteWalletAblage, KeepsTheRecordUnderItsEntryAndPassesFailuresOn) {
  test::SpeicherImSpeicher speicher;
  GeraeteWalletAblage ablage(speicher);
  EXPECT_EQ(test::runTask(ablage.lies()), std::nullopt);
  const WalletDaten daten(SecretBytes::copyOf(kZwoelf.toUtf8()), BitcoinNetz::regtest,
                          QStringLiteral("http://127.0.0.1:3002"));
  test::runTask(ablage.schreibe(daten.alsJson()));
  // Wallets already stored are found by this name, so changing it would make them look absent.
  EXPECT_TRUE(speicher.eintraege.contains(QStringLiteral("kelto_wallet_v1")));
  const std::optional<WalletDaten> gelesen = WalletDaten::lies(test::runTask(ablage.lies()));
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(gelesen->netz(), BitcoinNetz::regtest);
  test::runTask(ablage.loesche());
  EXPECT_EQ(test::runTask(ablage.lies()), std::nullopt);
  // Broken only after the delete has been checked, so that the failure comes from this write
  // alone.
  speicher.kaputt = true;
  EXPECT_THROW(test::runTask(ablage.schreibe(daten.alsJson())), SichererSpeicherException);
}

}  // namespace
}  // namespace kelto::wallet
