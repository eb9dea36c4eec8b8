// The wallet services over the real application state: the handler question asked of a
// stand-in for xdg-mime, and the window wiring the wallet page and the payment cards to a
// wallet the state opens on an Esplora server on loopback.
#include "main/wallet_anbindung.h"
#include "app_state/app_test_hilfe.h"
#include "main/fenster.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/wallet/wallet.h"
#include "oberflaeche/zahlung/zahlung.h"
#include "support/esplora_server.h"
#include "support/warte_bis.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::runTask;

// A stand-in for xdg-mime: records its arguments, names a handler for bitcoin links only,
// and fails with exit code 3 for the scheme "lightning".
QString standIn(const QTemporaryDir& ordner) {
  const QString pfad = ordner.filePath(QStringLiteral("xdg-mime"));
  QFile f(pfad);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QStringLiteral("#!/bin/sh\n"
                         "printf '%s|' \"$@\" >> '%1'\n"
                         "case \"$3\" in\n"
                         "  x-scheme-handler/bitcoin) echo wallet.desktop ;;\n"
                         "  x-scheme-handler/lightning) exit 3 ;;\n"
                         "esac\n")
              .arg(ordner.filePath(QStringLiteral("aufrufe")))
              .toUtf8());
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return pfad;
}

TEST(WalletAnbindung, HandlerQuestionByAnswerExitCodeAndSchemeSet) {
  QTemporaryDir ordner;
  const QString programm = standIn(ordner);
  struct Fall {
    const char* schema;
    QString programm;
    bool erwartet;
  };
  const Fall faelle[] = {
      {"bitcoin", programm, true},                                  // a handler is named
      {"monero", programm, false},                                  // none is named
      {"lightning", programm, true},                                // the question failed: try the link
      {"bitcoin", ordner.filePath(QStringLiteral("fehlt")), true},  // cannot be started: try the link
      {"javascript", programm, false},                              // never asked about
      {"bitcoin;rm", programm, false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.schema);
    EXPECT_EQ(runTask(hatSchemaZustaendigen(QString::fromLatin1(f.schema), f.programm)), f.erwartet);
  }
  QFile aufrufe(ordner.filePath(QStringLiteral("aufrufe")));
  ASSERT_TRUE(aufrufe.open(QIODevice::ReadOnly));
  // One argument list per question actually asked, each passed as separate arguments.
  EXPECT_EQ(QString::fromUtf8(aufrufe.readAll()),
            QStringLiteral("query|default|x-scheme-handler/bitcoin|query|default|x-scheme-handler/monero|"
                           "query|default|x-scheme-handler/lightning|"));
}

TEST(WalletAnbindung, TheWindowShowsTheWalletTheStateOpensAndItsRefresh) {
  AppUmgebung u;
  u.mitPasswort();
  test::EsploraServer server;
  Hauptfenster fenster(*u.app);
  WalletSeite* seite = walletVon(fenster.home());
  ASSERT_NE(seite, nullptr);
  ASSERT_NE(zahlungVon(fenster.home()), nullptr);
  WalletAnbindung d(*u.app);
  const QStringList woerter = runTask(d.legeWalletAn(wallet::BitcoinNetz::regtest, server.basis()));
  EXPECT_EQ(woerter.size(), 12);
  EXPECT_EQ(d.walletWoerter(), woerter);
  EXPECT_EQ(d.walletTestnetz(), QStringLiteral("regtest"));
  const QString adresse = u.app->wallet->adresse(0, 0);
  server.zahleAn(adresse, 250'000, 101);
  seite->oeffneWallet();
  ASSERT_TRUE(test::warteBis([&] { return d.walletStand().has_value() && !d.walletLaedt(); }));
  EXPECT_EQ(d.walletStand()->bestaetigt, 250'000);
  QStringList gezeigt;
  for (auto* t : fenster.home().findChildren<TextAnsicht*>(QStringLiteral("wallet-guthaben"))) {
    if (t->isVisibleTo(&fenster.home())) gezeigt << t->text();
  }
  EXPECT_EQ(gezeigt, QStringList{QStringLiteral("0.0025 BTC")});
}

}  // namespace
}  // namespace kelto
