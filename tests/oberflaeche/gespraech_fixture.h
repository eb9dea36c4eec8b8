/*
 * Builds the world each conversation test runs in and gives the tests short helpers to act on it
 * and read it. A test first fills the fake state `st`, then calls `oeffne`, which builds the home
 * view on `dienste` and opens a chat; later changes to `st` reach the view through `st.melde`,
 * which SetUp forwards to `dienste.melde`. The helpers look widgets up by object name below
 * `home`, so they need an open view.
 */
#pragma once

// The conversation screens' test fixture: a home view with the conversation registered
// over a fake state, on a manual clock and with motion off.
#include "oberflaeche/gespraech/standbild_gespraech.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "support/sicht_test.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kelto {

inline const QString kA = QStringLiteral("AAAA-BBBB-CCCC-DDDD");
inline const QString kB = QStringLiteral("BBBB-CCCC-DDDD-EEEE");
constexpr std::int64_t kJetzt = 1'800'000'000'000;  // ms
constexpr std::int64_t kStunde = 3'600'000;

inline QString en(const QString& k) { return data::textFuer(u"en", k); }

// The send time counts back from kJetzt, so an `alterMs` of 24 * kStunde gives a message exactly
// one day old on the manual clock. Messages made with the default age all share one send time.
inline GNachricht nachricht(const QString& id, const QString& body, bool eigen, std::int64_t alterMs = 60'000) {
  GNachricht n;
  n.id = id;
  n.senderId = eigen ? QStringLiteral("EIGENE") : kA;
  n.body = body;
  n.eigen = eigen;
  n.gesendetMs = kJetzt - alterMs;
  return n;
}

class GespraechTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { app_thema::folgeAnzeigeThema(*qApp); }
  void SetUp() override {
    uhr::setzeManuell(kJetzt);
    bewegung::setzeAus(true);
    dienste.identitaet = true;
    dienste.e.sprache = QStringLiteral("en");
    st.melde = [this] { dienste.melde(); };
  }
  // The view goes first because it was built on members of this fixture. Clock and motion are set
  // outside the fixture and would otherwise carry over into the next test.
  void TearDown() override {
    home.reset();
    uhr::setzeManuell(std::nullopt);
    bewegung::setzeAus(false);
  }
  // May be called repeatedly in one test; each call replaces the view, so pointers into the
  // earlier one dangle. The conversation must be registered and `chatId` set before `go` opens the
  // screen.
  Home& oeffne(const QString& chat = kA, QSize groesse = {420, 800}) {
    home = std::make_unique<Home>(dienste);
    registriereGespraech(*home, st, teile);
    home->resize(groesse);
    home->show();
    QCoreApplication::processEvents();
    dienste.melde();
    home->chatId = chat;
    home->go(QStringLiteral("chat"));
    QCoreApplication::processEvents();
    return *home;
  }
  // The chat with sixty short texts, more than the window shows; the texts it holds.
  QList<GNachricht> oeffneMitSechzig() {
    QList<GNachricht> viele;
    // Odd numbers are own messages, even ones come from kA.
    for (int i = 0; i < 60; ++i)
      viele << nachricht(QStringLiteral("n%1").arg(i), QStringLiteral("line %1").arg(i), i % 2);
    st.verlauf.insert(kA, viele);
    oeffne();
    return viele;
  }
  // Widgets of an earlier build wait hidden for their deletion; only what shows counts.
  template <typename W = QWidget>
  W* finde(const QString& name, QWidget* in = nullptr) const {
    QWidget* wurzel = in ? in : home.get();
    for (W* w : wurzel->findChildren<W*>(name)) {
      bool sichtbar = true;
      // An ancestor counts as hidden only if it was hidden explicitly; a widget merely not shown
      // yet is still found.
      for (QWidget* a = w; a && a != wurzel; a = a->parentWidget())
        sichtbar = sichtbar && !(a->isHidden() && a->testAttribute(Qt::WA_WState_ExplicitShowHide));
      if (sichtbar) return w;
    }
    return nullptr;
  }
  QString textVon(const QString& name, QWidget* in = nullptr) const {
    auto* t = finde<TextAnsicht>(name, in);
    // The marker keeps a missing widget apart from one whose text is empty.
    return t ? t->text() : QStringLiteral("<none>");
  }
  QWidget* zeile(const QString& id) const { return finde(id, finde(QStringLiteral("nachrichten-inhalt"))); }
  void tippe(const QString& name) {
    auto* b = finde<Bedienbar>(name);
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_NE(b, nullptr) << name.toStdString();
    klicke(b);
  }
  void klicke(QWidget* w, Qt::MouseButton knopf = Qt::LeftButton, std::optional<QPoint> bei = std::nullopt) {
    test::klicke(w, knopf, bei);
  }
  void drueckeTaste(int key, Qt::KeyboardModifiers m = Qt::NoModifier) { test::drueckeTaste(home.get(), key, m); }
  // Time passes for the effects: the interface clock moves on and a frame is drawn.
  void vergeht(std::int64_t ms) {
    // The clock must move before the tick, so that the frame is drawn for the new time.
    uhr::vor(ms);
    Taktgeber::instanz().tick();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  void pruefeSicht(const QString& schritt) { test::erwarteSichtbar(home.get(), schritt); }
  void schreibe(const QString& s) {
    auto* f = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
    f->setFocus();
    QTest::keyClicks(f, s);
  }
  // Sends the key straight to the input field, whereas `drueckeTaste` starts from the home view.
  void taste(int key, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTest::keyClick(finde<QPlainTextEdit>(QStringLiteral("eingabe-feld")), Qt::Key(key), m);
    QCoreApplication::processEvents();
  }

  StandbildDienste dienste;
  StandbildGespraech st;
  GespraechTeile teile;
  std::unique_ptr<Home> home;
};

}  // namespace kelto
