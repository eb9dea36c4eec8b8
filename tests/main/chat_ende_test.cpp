// The chat list and the conversation in the program's window over the real application
// state on the fake core: a contact of the core in the list, its history on opening, a text
// typed and sent reaching the core and showing as the newest bubble.
#include "app_state/app_test_hilfe.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "main/fenster.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "support/warte_bis.h"

#include <QPlainTextEdit>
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

  sichtbar<Bedienbar>(&h, zeileName)->ausloesen();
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
  senden->ausloesen();
  ASSERT_TRUE(warteBis([&] { return blasenTexte(h) == zwei + QStringList{QStringLiteral("Guten Tag")}; }))
      << blasenTexte(h).join(u'|').toStdString();
  EXPECT_TRUE(u.kern->aufrufe.contains(QStringLiteral("sendMessage ") + peer.left(8)));
  ASSERT_EQ(u.kern->verlauf[peer].size(), 3u);
  EXPECT_EQ(u.kern->verlauf[peer].back().body(), QStringLiteral("Guten Tag"));
  EXPECT_TRUE(u.kern->verlauf[peer].back().isMine());
  EXPECT_TRUE(feld->toPlainText().isEmpty());
}

}  // namespace
}  // namespace kelto
