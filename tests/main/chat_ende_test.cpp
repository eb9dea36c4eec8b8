// The chat list and the conversation in the program's window: over the real application
// state on the fake core (a contact of the core in the list, its history on opening, a text
// typed and sent reaching the core and showing as the newest bubble), and end to end over
// kelto-relay with a second installation that has no window.
#include "app_state/app_test_hilfe.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/messenger_core/echter_kern.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "main/fenster.h"
#include "main/hand.h"
#include "oberflaeche/gespraech/gespraech_logik.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "support/relay_prozess.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kelto {
namespace {

using test::AppUmgebung;
using test::warteBis;

// The shown widget of that name (earlier builds wait hidden for their deletion).
template <typename W = QWidget>
W* sichtbar(QWidget* wurzel, const QString& name) {
  if (!wurzel) return nullptr;
  for (W* w : wurzel->findChildren<W*>(name)) {
    if (w->isVisibleTo(wurzel)) return w;
  }
  return nullptr;
}

// The texts of the bubbles' bodies in the shown conversation, top to bottom.
QStringList blasenTexte(Home& h) {
  QWidget* inhalt = sichtbar(&h, QStringLiteral("nachrichten-inhalt"));
  if (!inhalt) return {};
  std::vector<std::pair<int, QString>> gefunden;
  for (TextAnsicht* t : inhalt->findChildren<TextAnsicht*>(QStringLiteral("koerper"))) {
    if (t->isVisibleTo(inhalt)) gefunden.emplace_back(t->mapTo(inhalt, QPoint(0, 0)).y(), t->text());
  }
  std::sort(gefunden.begin(), gefunden.end());
  QStringList texte;
  for (const auto& [y, text] : gefunden) texte << text;
  return texte;
}

TEST(ChatEnde, TheListOpensTheConversationAndATypedTextGoesOut) {
  AppUmgebung u;
  const QString peer = KeltoAddress::encode(crypto::sha256(QByteArray("peer")));
  u.kern->kontakte = {Contact(peer, zeitAusMillis(0), ContactState::active)};
  u.kern->verlauf[peer] = {Message(QStringLiteral("p1"), peer, peer, QStringLiteral("Erste Zeile"), MessageKind::text,
                                   false, zeitAusMillis(1'000), MessageStatus::read),
                           Message(QStringLiteral("p2"), peer, peer, QStringLiteral("Zweite Zeile"), MessageKind::text,
                                   false, zeitAusMillis(2'000), MessageStatus::read)};
  u.mitPasswort();
  u.app->phraseBestaetigt();

  Hauptfenster f(*u.app);
  f.resize(420, 800);
  f.show();
  Home& h = f.home();
  const QString zeileName = QStringLiteral("zeile-") + peer;
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("chats") && sichtbar(&h, zeileName); }));
  // The list shows the newest message only; opening loads the history.
  auto* auszug = sichtbar<TextAnsicht>(sichtbar(&h, zeileName), QStringLiteral("auszug"));
  ASSERT_NE(auszug, nullptr);
  EXPECT_TRUE(auszug->text().contains(QStringLiteral("Zweite Zeile"))) << auszug->text().toStdString();
  ASSERT_EQ(u.app->nachrichten[peer].size(), 1u);

  test::klicke(sichtbar<Bedienbar>(&h, zeileName));
  // Waits for the layout too: a new row has its place only after the next layout pass.
  const QStringList zwei{QStringLiteral("Erste Zeile"), QStringLiteral("Zweite Zeile")};
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("chat") && blasenTexte(h) == zwei; }))
      << blasenTexte(h).join(u'|').toStdString();
  EXPECT_EQ(h.chatId, peer);

  auto* feld = sichtbar<QPlainTextEdit>(&h, QStringLiteral("eingabe-feld"));
  ASSERT_NE(feld, nullptr);
  feld->setFocus();
  QTest::keyClicks(feld, QStringLiteral("Guten Tag"));
  auto* senden = sichtbar<Bedienbar>(&h, QStringLiteral("senden"));
  ASSERT_NE(senden, nullptr);
  test::klicke(senden);
  ASSERT_TRUE(warteBis([&] { return blasenTexte(h) == zwei + QStringList{QStringLiteral("Guten Tag")}; }))
      << blasenTexte(h).join(u'|').toStdString();
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("sendMessage ") + peer.left(8)));
  ASSERT_EQ(u.kern->verlauf[peer].size(), 3u);
  EXPECT_EQ(u.kern->verlauf[peer].back().body(), QStringLiteral("Guten Tag"));
  EXPECT_TRUE(u.kern->verlauf[peer].back().isMine());
  EXPECT_TRUE(feld->toPlainText().isEmpty());
}

// Installation A is the program's window over the application state on the real core;
// installation B is a core of its own without a window; kelto-relay runs between them.
class ChatUeberRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    RealMessengerCore::_erlaubeMehrereKerne(true);
    ASSERT_TRUE(relay.starte(0, {QStringLiteral("--ohne-bremse")})) << relay.log.toStdString();
    Netzweg::zusatzCa = relay.ca();
    const auto sofort = [] { return std::chrono::milliseconds(0); };

    bTresor =
        std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(bSpeicher),
                                           vault_store::vaultDateiIn(bOrdner.path()), async::systemClock(), kanaele);
    b = std::make_unique<RealMessengerCore>(bOrdner.filePath(QStringLiteral("kelto.db")), relay.lager, relay.relay,
                                            QUrl(), bTresor);
    b->setzeQuittungsVerzug(sofort);
    runTask(b->createIdentity());
    runTask(b->connect());
    ASSERT_EQ(b->verbindung(), ConnectionState::online);

    aTresor =
        std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(aSpeicher),
                                           vault_store::vaultDateiIn(aOrdner.path()), async::systemClock(), kanaele);
    auto kern = std::make_unique<RealMessengerCore>(aOrdner.filePath(QStringLiteral("kelto.db")), relay.lager,
                                                    relay.relay, QUrl(), aTresor);
    kern->setzeQuittungsVerzug(sofort);
    a = kern.get();
    AppDienste dienste;
    dienste.meldungen = &meldungen;
    dienste.kanaele = &kanaele;
    dienste.kurzOrdner = aOrdner.filePath(QStringLiteral("kurz"));
    auto schnitt = std::make_unique<EchterKern>(std::move(kern));
    aKern = schnitt.get();
    app = std::make_unique<AppState>(
        std::move(schnitt),
        [this](UnlockFactorKind art) {
          return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), aOrdner.path(), kanaele);
        },
        [](StickWeg) -> QCoro::Task<std::unique_ptr<CtapTransport>> { co_return std::unique_ptr<CtapTransport>(); },
        aTresor, dienste);
    // As on the desktop: no background receive service, the connection stays.
    app->empfangsDienst = nullptr;
    app->verbundenBleiben = true;
    fenster = std::make_unique<Hauptfenster>(*app);
    fenster->resize(420, 900);
    fenster->show();
  }
  void TearDown() override {
    fenster.reset();
    if (app) {
      app->dispose();
      // The core's disposal runs on after the state: it ends while the relay is still there.
      EXPECT_TRUE(warteBis([this] { return aKern.isNull(); }));
      app.reset();
    }
    if (b) runTask(b->dispose());
    b.reset();
    AppUmgebung::laufen();
    Netzweg::zusatzCa.reset();
    RealMessengerCore::_erlaubeMehrereKerne(false);
  }

  test::RelayProzess relay;
  ChannelRegistry kanaele;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  QTemporaryDir aOrdner;
  QTemporaryDir bOrdner;
  test::SpeicherImSpeicher aSpeicher;
  test::SpeicherImSpeicher bSpeicher;
  std::shared_ptr<VaultSecretStore> aTresor;
  std::shared_ptr<VaultSecretStore> bTresor;
  std::unique_ptr<RealMessengerCore> b;
  RealMessengerCore* a = nullptr;  // owned by the application state
  QPointer<MessengerCore> aKern;   // its interface, gone once the disposal after the state ran
  std::unique_ptr<AppState> app;
  std::unique_ptr<Hauptfenster> fenster;
};

// The bubble row of a message of the open conversation, shown.
QWidget* blasenZeile(test::Hand& hand, const QString& id) {
  QWidget* inhalt = hand.finde(QStringLiteral("nachrichten-inhalt"));
  return inhalt ? sichtbar(inhalt, id) : nullptr;
}

TEST_F(ChatUeberRelay, OnboardingAContactATypedTextAReplyReadAReactionAndAnEdit) {
  test::Hand hand(fenster->home());
  Home& h = hand.h;
  // A: a new identity through the onboarding, protected by a password.
  ASSERT_TRUE(hand.tippe(QStringLiteral("erstellen")));
  ASSERT_TRUE(hand.tippe(QStringLiteral("phrase-fertig")));
  ASSERT_TRUE(hand.tippe(QStringLiteral("faktor-pw")));
  ASSERT_TRUE(warteBis([&] { return hand.finde<QLineEdit>(QStringLiteral("passwort-neu")) != nullptr; }));
  hand.finde<QLineEdit>(QStringLiteral("passwort-neu"))->setText(test::kPasswort);
  hand.finde<QLineEdit>(QStringLiteral("passwort-wiederholung"))->setText(test::kPasswort);
  ASSERT_TRUE(hand.tippe(QStringLiteral("einrichten-ok")));
  ASSERT_TRUE(warteBis([&] { return !h.modal && app->hatFaktor(UnlockFactorKind::passphrase); }));
  ASSERT_TRUE(hand.tippe(QStringLiteral("schutz-weiter")));
  ASSERT_TRUE(warteBis([&] { return app->verbindung == ConnectionState::online; }));
  const QString aAdresse = app->eigeneAdresse;
  const QString bAdresse = b->_eigeneAdresse();
  ASSERT_FALSE(aAdresse.isEmpty());

  // A adds B by its ID; B accepts.
  ASSERT_TRUE(hand.tippe(QStringLiteral("reiter-chats"))) << h.screen.toStdString();
  ASSERT_TRUE(hand.tippe(QStringLiteral("kontakt-hinzufuegen")));
  ASSERT_TRUE(warteBis([&] { return hand.finde(QStringLiteral("adress-kasten")) != nullptr; }));
  auto* feld = hand.finde(QStringLiteral("adress-kasten"))->findChild<QPlainTextEdit*>();
  ASSERT_NE(feld, nullptr);
  feld->setFocus();
  QTest::keyClicks(feld, bAdresse);
  ASSERT_TRUE(hand.tippe(QStringLiteral("anfrage-senden")));
  ASSERT_TRUE(warteBis([&] {
    const auto k = b->_chatRepo()->kontakt(aAdresse);
    return k && k->state() == ContactState::incomingPending;
  }));
  runTask(b->acceptRequest(aAdresse));
  ASSERT_TRUE(warteBis([&] {
    for (const Contact& k : app->aktiveKontakte())
      if (k.address() == bAdresse) return true;
    return false;
  }));

  // A goes back to the list, opens the chat, types a text and sends it with Enter.
  ASSERT_TRUE(hand.tippe(QStringLiteral("zurueck")));
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("chats"); })) << h.screen.toStdString();
  ASSERT_TRUE(hand.tippe(QStringLiteral("zeile-") + bAdresse));
  ASSERT_TRUE(warteBis([&] { return h.screen == QLatin1StringView("chat") && h.chatId == bAdresse; }));
  auto* eingabe = hand.finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  ASSERT_NE(eingabe, nullptr);
  eingabe->setFocus();
  QTest::keyClicks(eingabe, QStringLiteral("Hallo B"));
  QTest::keyClick(eingabe, Qt::Key_Return);
  std::optional<Message> beiB;
  ASSERT_TRUE(warteBis([&] {
    for (const Message& m : b->_chatRepo()->verlauf(aAdresse, 10))
      if (!m.isMine() && m.body() == QStringLiteral("Hallo B")) beiB = m;
    return beiB.has_value();
  }));
  EXPECT_TRUE(eingabe->toPlainText().isEmpty());

  // B replies; the reply shows in A's view. B reads; A's text gets the read mark.
  const Message antwort =
      runTask(b->sendMessage(aAdresse, QStringLiteral("Hallo A"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warteBis([&] {
    return blasenTexte(h) == QStringList{QStringLiteral("Hallo B"), QStringLiteral("Hallo A")};
  })) << blasenTexte(h).join(u'|').toStdString();
  runTask(b->markRead(aAdresse));
  const QString gelesen = gespraech::lieferMarke(GNachricht::Status::read).zeichen;
  ASSERT_TRUE(warteBis([&] {
    QWidget* z = blasenZeile(hand, beiB->id());
    auto* marke = z ? sichtbar<TextAnsicht>(z, QStringLiteral("marke")) : nullptr;
    return marke && marke->text() == gelesen;
  }));

  // A reacts to the reply through its message menu (a secondary click on the bubble).
  QWidget* blase = sichtbar(blasenZeile(hand, antwort.id()), QStringLiteral("blase"));
  ASSERT_NE(blase, nullptr);
  QTest::mouseClick(blase, Qt::RightButton, {}, QPoint(10, 10));
  ASSERT_TRUE(hand.tippe(QStringLiteral("schnell-👍")));
  // And edits its own text the same way: the menu's edit, the new text, Enter.
  QWidget* eigene = sichtbar(blasenZeile(hand, beiB->id()), QStringLiteral("blase"));
  ASSERT_NE(eigene, nullptr);
  QTest::mouseClick(eigene, Qt::RightButton, {}, QPoint(10, 10));
  ASSERT_TRUE(hand.tippe(QStringLiteral("menue-edit")));
  ASSERT_TRUE(warteBis([&] { return eingabe->toPlainText() == QStringLiteral("Hallo B"); }));
  eingabe->setFocus();
  QTest::keyClicks(eingabe, QStringLiteral(", wie geht es?"));
  QTest::keyClick(eingabe, Qt::Key_Return);

  // B sees both.
  ASSERT_TRUE(warteBis([&] {
    const auto r = b->_chatRepo()->reaktionen(aAdresse);
    const auto* zu = r.finde(antwort.id());
    const QString* von = zu ? zu->finde(aAdresse) : nullptr;
    return von && *von == QStringLiteral("👍");
  }));
  ASSERT_TRUE(warteBis([&] {
    for (const Message& m : b->_chatRepo()->verlauf(aAdresse, 10))
      if (m.id() == beiB->id()) return m.body() == QStringLiteral("Hallo B, wie geht es?");
    return false;
  }));
  EXPECT_TRUE(warteBis([&] {
    return blasenTexte(h) == QStringList{QStringLiteral("Hallo B, wie geht es?"), QStringLiteral("Hallo A")};
  })) << blasenTexte(h).join(u'|').toStdString();
}

}  // namespace
}  // namespace kelto
