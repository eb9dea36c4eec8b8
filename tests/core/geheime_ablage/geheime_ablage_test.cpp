/*
 * Checks that a copied secret leaves the clipboard again in time, using the real QGuiApplication
 * clipboard and a clock moved by hand. The fixture installs clipboard, channel registry and clock
 * in the static environment of GeheimeAblage, so a test changes its surroundings by calling
 * _setzeUmgebung again before it copies. Each timed test then follows one path: copy, move the
 * clock with laufeAb until the timer fires, wait for the clearing step, and look at the clipboard.
 */
#include "core/geheime_ablage/geheime_ablage.h"

#include "support/run_task.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using std::chrono::seconds;
using test::runTask;

// Wraps the completer in a task because runTask runs tasks; taken by value, so the coroutine frame
// holds its own handle while it waits.
QCoro::Task<> warte(async::Completer<> fertig) { co_await fertig; }

QString ablageText() { return QGuiApplication::clipboard()->text(); }

class GeheimeAblageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registriereAblageKanal(kanaele);
    GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), kanaele, uhr);
    QGuiApplication::clipboard()->clear();
  }
  // Tests install registries, clipboards and handlers that are locals of the test body; this
  // points the environment away from them.
  void TearDown() override { GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), kanaele, uhr); }

  // Moves the clock and waits for the clearing step the timer starts.
  void laufeAb(seconds spanne) {
    // Fetched before the clock moves: it stands for the next clearing, and asked for after the
    // advance it could mean one that never comes.
    const async::Completer<> fertig = GeheimeAblage::_naechsteRaeumung();
    uhr.advance(spanne);
    runTask(warte(fertig));
  }

  async::ManualClock uhr;
  ChannelRegistry kanaele;
};

TEST_F(GeheimeAblageTest, KopiertAlsGeheimnisUndRaeumtNachDerFrist) {
  ASSERT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("wort1 wort2 wort3"))));
  EXPECT_EQ(ablageText(), QStringLiteral("wort1 wort2 wort3"));
  // The clipboard owns this object, so the pointer is fetched anew after the clearing instead of
  // being used again.
  const QMimeData* daten = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(daten, nullptr);
  // KDE clipboard managers read this hint and keep an entry marked "secret" out of their history.
  EXPECT_EQ(daten->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
  EXPECT_TRUE(GeheimeAblage::_scharf());
  // The default period is 60 seconds: at 59 the text must still be there, and the one second that
  // follows clears it.
  uhr.advance(seconds(59));
  EXPECT_EQ(ablageText(), QStringLiteral("wort1 wort2 wort3"));
  laufeAb(seconds(1));
  EXPECT_TRUE(ablageText().isEmpty());
  EXPECT_FALSE(GeheimeAblage::_scharf());
  // Cleared to an empty text that the program still offers, without the secret's hint.
  daten = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(daten, nullptr);
  EXPECT_TRUE(daten->hasText());
  EXPECT_FALSE(daten->hasFormat(QStringLiteral("x-kde-passwordManagerHint")));
}

TEST_F(GeheimeAblageTest, FremderTextBleibtStehen) {
  ASSERT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("geheim"))));
  QGuiApplication::clipboard()->setText(QStringLiteral("eine Adresse"));
  // The clearing step still runs and completes, but finds a text other than the copied one and
  // leaves it.
  laufeAb(seconds(60));
  EXPECT_EQ(ablageText(), QStringLiteral("eine Adresse"));
}

TEST_F(GeheimeAblageTest, RaeumeJetztLeertUndDerTimerSchweigt) {
  ASSERT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("geheim"))));
  runTask(GeheimeAblage::raeumeJetzt());
  EXPECT_TRUE(ablageText().isEmpty());
  EXPECT_EQ(uhr.pendingTimers(), 0u);
  // The same text as the secret on purpose: a leftover timer would find its own text and clear it,
  // so its survival shows that the timer is gone.
  QGuiApplication::clipboard()->setText(QStringLiteral("geheim"));
  uhr.advance(seconds(120));
  EXPECT_EQ(ablageText(), QStringLiteral("geheim"));  // nothing armed any more
}

TEST_F(GeheimeAblageTest, ZweiteKopieErsetztDenTimer) {
  ChannelRegistry protokoll;
  QVariantList gesendet;
  // Plays the native side and logs two entries per call, the method at an even index and its
  // argument at the odd index after it.
  ChannelRegistry::Handler handler = [&gesendet](QString methode, QVariant arg) -> QCoro::Task<QVariant> {
    gesendet << QVariant(methode) << arg;
    if (methode == QStringLiteral("kopiere"))
      QGuiApplication::clipboard()->setText(arg.toMap()[QStringLiteral("text")].toString());
    if (methode == QStringLiteral("leere")) QGuiApplication::clipboard()->clear();
    co_return true;
  };
  protokoll.setHandler(QStringLiteral("kelto/ablage"), handler);
  GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), protokoll, uhr);

  ASSERT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("erstes"))));
  ASSERT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("zweites"), seconds(30))));
  EXPECT_EQ(uhr.pendingTimers(), 1u);
  // Two calls of two entries each: replacing the first copy sent no "leere" in between.
  ASSERT_EQ(gesendet.size(), 4);
  EXPECT_EQ(gesendet[3].toMap()[QStringLiteral("sekunden")].toLongLong(), 30);
  EXPECT_EQ(gesendet[1].toMap()[QStringLiteral("sekunden")].toLongLong(), 60);
  laufeAb(seconds(30));
  EXPECT_TRUE(ablageText().isEmpty());
  EXPECT_EQ(gesendet.last(), QVariant());  // "leere" carries no argument
  EXPECT_EQ(gesendet[gesendet.size() - 2], QVariant(QStringLiteral("leere")));
  EXPECT_EQ(uhr.pendingTimers(), 0u);
}

// A clipboard that can neither be read nor written, so together with an empty registry no way to
// copy is left.
class VerweigerndeAblage final : public GewoehnlicheAblage {
 public:
  std::optional<QString> text() override { return std::nullopt; }
  bool setzeText(const QString&) override { return false; }
};

TEST_F(GeheimeAblageTest, OhneKanalUndOhneAblageKeinTimer) {
  ChannelRegistry leer;
  VerweigerndeAblage nein;
  GeheimeAblage::_setzeUmgebung(nein, leer, uhr);
  EXPECT_FALSE(runTask(GeheimeAblage::kopiere(QStringLiteral("geheim"))));
  EXPECT_FALSE(GeheimeAblage::_scharf());
  EXPECT_EQ(uhr.pendingTimers(), 0u);

  // Without the channel the ordinary clipboard takes the text and is cleared by hand.
  GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), leer, uhr);
  EXPECT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("geheim"), seconds(30))));
  EXPECT_EQ(ablageText(), QStringLiteral("geheim"));
  laufeAb(seconds(30));
  EXPECT_TRUE(ablageText().isEmpty());
}

}  // namespace
}  // namespace kelto
