#pragma once

// Pasting into a multi-line field as a person does, with the clipboard in each state a
// person can leave it in: a click on the field at its place on the window, then Ctrl+V to
// whatever has the keyboard focus.
#include "base/channels.h"
#include "core/geheime_ablage/geheime_ablage.h"
#include "support/run_task.h"
#include "support/sicht_test.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>

#include <functional>

#include <gtest/gtest.h>

namespace kelto::test {

// The field's text after a paste into it.
inline QString fuegeEinAm(QPlainTextEdit* feld) {
  feld->clear();
  klicke(feld);
  EXPECT_EQ(feld->window()->focusWidget(), feld) << "the click did not reach " << feld->objectName().toStdString();
  drueckeTaste(feld->window(), Qt::Key_V, Qt::ControlModifier);
  return feld->toPlainText();
}

// A paste takes plain text and nothing else, and survives a clipboard that offers nothing.
inline void pruefeEinfuegen(QPlainTextEdit* feld) {
  ASSERT_NE(feld, nullptr);
  QClipboard* ablage = QGuiApplication::clipboard();
  struct Fall {
    const char* name;
    std::function<void()> lege;
    QString erwartet;
  };
  const Fall faelle[] = {
      // What a clipboard without owner offers on a desktop: data without a single format.
      {"an offer without formats", [ablage] { ablage->setMimeData(new QMimeData); }, QString()},
      {"markup without text",
       [ablage] {
         auto* daten = new QMimeData;
         daten->setHtml(QStringLiteral("<b>fett</b>"));
         ablage->setMimeData(daten);
       },
       QString()},
      {"the copied secret after its time",
       [] {
         ChannelRegistry kanaele;
         registriereAblageKanal(kanaele);
         async::ManualClock uhr;
         GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), kanaele, uhr);
         ASSERT_TRUE(runTask(GeheimeAblage::kopiere(QStringLiteral("wort1 wort2"))));
         const async::Completer<> fertig = GeheimeAblage::_naechsteRaeumung();
         uhr.advance(std::chrono::seconds(60));
         runTask([](async::Completer<> f) -> QCoro::Task<> { co_await f; }(fertig));
         GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage::system(), ChannelRegistry::instance(), async::systemClock());
       },
       QString()},
      {"plain text", [ablage] { ablage->setText(QStringLiteral("Hallo Welt")); }, QStringLiteral("Hallo Welt")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    f.lege();
    EXPECT_EQ(fuegeEinAm(feld), f.erwartet);
  }
  ablage->clear();
}

}  // namespace kelto::test
