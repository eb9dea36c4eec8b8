// The virtual row list: which rows exist, where they sit, and what stays in sight while
// heights are learnt.
#include "oberflaeche/kit/ansicht/virtuelle_liste.h"

#include "oberflaeche/kit/ansicht/formatierter_text.h"

#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace kelto {
namespace {

// Row "z<i>" is 20 + 17 × (i mod 7) pixels tall, so that the mean estimate is off for most.
int zeilenHoehe(const QString& id) { return 20 + 17 * (id.mid(1).toInt() % 7); }

QList<QString> zeilenIds(int n) {
  QList<QString> ids;
  for (int i = 0; i < n; ++i) ids << QStringLiteral("z%1").arg(i);
  return ids;
}

class VirtuelleListeTest : public testing::Test {
 protected:
  void SetUp() override {
    flaeche.setWidgetResizable(true);
    auto* inhalt = new QWidget;
    auto* l = new QVBoxLayout(inhalt);
    l->setContentsMargins(0, 10, 0, 10);
    liste = new VirtuelleListe(
        flaeche,
        [this](const QString&) {
          ++gemacht;
          auto* z = new QWidget;
          auto* spalte = new QVBoxLayout(z);
          spalte->setContentsMargins(0, 0, 0, 0);
          spalte->setSpacing(0);
          return z;
        },
        [this](QWidget& z, const QString& id) {
          ++gefuellt;
          const int anzahl = teile.value(id, 0);
          if (anzahl == 0) {
            z.setFixedHeight(zeilenHoehe(id));
            return;
          }
          // Rebuilt the way a view refills a row: its content goes and new widgets come.
          z.setMinimumHeight(0);
          z.setMaximumHeight(QWIDGETSIZE_MAX);
          leere(*z.layout());
          // A card of parts in a row of its own, the row joined to the column when built.
          auto* karte = new QWidget;
          auto* kl = new QVBoxLayout(karte);
          kl->setContentsMargins(0, 0, 0, 0);
          kl->setSpacing(0);
          for (int i = 0; i < anzahl; ++i) kl->addWidget(teil(40));
          // Text that wraps: the card's height depends on its width.
          auto* text = new QLabel(QStringLiteral("wraps"));
          text->setWordWrap(true);
          text->setFixedWidth(100);
          kl->addWidget(text);
          auto* reihe = new QHBoxLayout;
          reihe->setContentsMargins(0, 0, 0, 0);
          reihe->addWidget(new Hereingleiten(karte, false), 0, Qt::AlignTop);
          reihe->addStretch(1);
          static_cast<QVBoxLayout*>(z.layout())->addLayout(reihe);
        });
    l->addWidget(liste);
    l->addStretch(1);
    flaeche.setWidget(inhalt);
    flaeche.resize(300, 400);
    flaeche.show();
  }
  void laufen() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  QScrollBar& leiste() { return *flaeche.verticalScrollBar(); }
  // The built rows, shown, top to bottom.
  QList<QWidget*> zeilen() {
    QList<QWidget*> aus;
    for (QWidget* z : liste->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!z->isHidden()) aus << z;
    }
    std::sort(aus.begin(), aus.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return aus;
  }
  // The top of a row in the viewport.
  int imBild(const QString& id) { return liste->zeile(id)->mapTo(flaeche.viewport(), QPoint(0, 0)).y(); }
  // The first row whose top is in sight.
  QString ersteImBild() {
    for (QWidget* z : zeilen()) {
      if (z->mapTo(flaeche.viewport(), QPoint(0, 0)).y() >= 0) return z->objectName();
    }
    return {};
  }

  static void leere(QLayout& l) {
    while (QLayoutItem* item = l.takeAt(0)) {
      if (QLayout* innen = item->layout()) leere(*innen);
      delete item->widget();
      delete item;
    }
  }
  static QWidget* teil(int hoehe) {
    auto* w = new QWidget;
    w->setFixedHeight(hoehe);
    return w;
  }

  QScrollArea flaeche;
  VirtuelleListe* liste = nullptr;
  // Rows filled with this many parts of 40 instead of a fixed height.
  QHash<QString, int> teile;
  int gemacht = 0;
  int gefuellt = 0;
};

TEST_F(VirtuelleListeTest, BuildsOnlyRowsNearTheSightEndToEndWithTheirOwnHeights) {
  liste->setzeIds(zeilenIds(2'000));
  laufen();
  // A viewport of 400 and one more above and below, rows of at least 20: about 60.
  EXPECT_LE(liste->gebaut(), 70);
  EXPECT_EQ(zeilen().front()->objectName(), QStringLiteral("z0"));
  const auto lueckenlos = [&] {
    const QList<QWidget*> z = zeilen();
    for (int i = 0; i < z.size(); ++i) {
      const int nummer = z[i]->objectName().mid(1).toInt();
      if (z[i]->height() != zeilenHoehe(z[i]->objectName()) || z[i]->width() != liste->width()) {
        ADD_FAILURE() << z[i]->objectName().toStdString() << " " << z[i]->height() << " " << z[i]->width() << " "
                      << liste->width();
        return false;
      }
      if (i > 0 &&
          (z[i]->y() != z[i - 1]->geometry().bottom() + 1 || nummer != z[i - 1]->objectName().mid(1).toInt() + 1)) {
        ADD_FAILURE() << z[i]->objectName().toStdString() << " at " << z[i]->y();
        return false;
      }
    }
    return !z.isEmpty();
  };
  EXPECT_TRUE(lueckenlos());
  // Scrolled to the end, page by page: the last row ends where the list ends, in sight.
  for (int i = 0; i < 2000 && leiste().value() < leiste().maximum(); ++i) {
    leiste().setValue(leiste().value() + leiste().pageStep());
    laufen();
    ASSERT_LE(liste->gebaut(), 70);
  }
  ASSERT_NE(liste->zeile(QStringLiteral("z1999")), nullptr);
  EXPECT_EQ(liste->zeile(QStringLiteral("z1999"))->geometry().bottom() + 1, liste->height());
  EXPECT_LE(imBild(QStringLiteral("z1999")) + zeilenHoehe(QStringLiteral("z1999")), flaeche.viewport()->height());
  EXPECT_TRUE(lueckenlos());
  EXPECT_EQ(zeilen().back()->objectName(), QStringLiteral("z1999"));
}

TEST_F(VirtuelleListeTest, WhatIsInSightStaysInPlaceWhileRowsAboveAreMeasured) {
  liste->setzeIds(zeilenIds(10'000));
  laufen();
  leiste().setValue(leiste().maximum() / 2);
  laufen();
  const QString erste = ersteImBild();
  ASSERT_FALSE(erste.isEmpty());
  const int vorher = imBild(erste);
  // Up by more than the margin: rows never measured come in above and turn out other than
  // counted; the row that was in sight moves by exactly the distance scrolled.
  leiste().setValue(leiste().value() - 600);
  laufen();
  ASSERT_NE(liste->zeile(erste), nullptr);
  EXPECT_EQ(imBild(erste), vorher + 600);
}

TEST_F(VirtuelleListeTest, RefillsTouchOnlyBuiltRowsAndARowThatGrowsPushesTheRowsBelow) {
  liste->setzeIds(zeilenIds(10'000));
  laufen();
  gefuellt = 0;
  gemacht = 0;
  const int gebaut = liste->gebaut();
  liste->setzeIds(zeilenIds(10'000));
  EXPECT_EQ(gefuellt, gebaut);
  EXPECT_EQ(gemacht, 0);

  QWidget* z3 = liste->zeile(QStringLiteral("z3"));
  ASSERT_NE(z3, nullptr);
  const int unten = liste->zeile(QStringLiteral("z4"))->y();
  z3->setFixedHeight(z3->height() + 100);
  laufen();
  EXPECT_EQ(liste->zeile(QStringLiteral("z4"))->y(), unten + 100);
}

// A row's content changes after the row was placed and measured: the row takes its new
// height and the rows below move down to follow it.
TEST_F(VirtuelleListeTest, ARowWhoseContentGrowsLaterIsMeasuredAgain) {
  struct Wachsen {
    const char* name;
    std::function<void(VirtuelleListe&, QWidget& zeile)> wachse;
    std::function<int(QWidget& zeile)> hoehe;
  };
  const QList<QString> ids = zeilenIds(40);
  const std::vector<Wachsen> faelle{
      {"a refill builds new widgets into the row",
       [this, ids](VirtuelleListe& l, QWidget& z) {
         // Rebuilt twice before events run, as when a download ends right after it began.
         teile.insert(z.objectName(), 1);
         l.setzeIds(ids);
         teile.insert(z.objectName(), 3);
         l.setzeIds(ids);
       },
       [](QWidget& z) {
         auto* text = z.findChild<QLabel*>();
         return text ? 120 + text->heightForWidth(100) : -1;
       }},
      {"widgets are added to the row's layout later",
       [](VirtuelleListe&, QWidget& z) {
         z.setMinimumHeight(0);
         z.setMaximumHeight(QWIDGETSIZE_MAX);
         z.layout()->addWidget(teil(70));
         z.layout()->addWidget(teil(70));
       },
       [](QWidget&) { return 140; }},
      {"a label's text grows to many lines",
       [](VirtuelleListe&, QWidget& z) {
         z.setMinimumHeight(0);
         z.setMaximumHeight(QWIDGETSIZE_MAX);
         auto* text = new QLabel(QStringLiteral("short"));
         text->setWordWrap(true);
         z.layout()->addWidget(text);
         QCoreApplication::processEvents();
         text->setText(QStringLiteral("a line of words that wraps ").repeated(12));
       },
       [](QWidget& z) {
         auto* text = z.findChild<QLabel*>();
         if (!text) return -1;
         const int h = text->heightForWidth(z.width());
         // Many lines, not one.
         EXPECT_GT(h, 4 * text->fontMetrics().lineSpacing());
         return h;
       }},
  };
  liste->setzeIds(ids);
  laufen();
  int nummer = 1;
  for (const Wachsen& f : faelle) {
    SCOPED_TRACE(f.name);
    const QString id = QStringLiteral("z%1").arg(nummer);
    const QString danach = QStringLiteral("z%1").arg(nummer + 1);
    nummer += 2;
    QWidget* z = liste->zeile(id);
    ASSERT_NE(z, nullptr);
    ASSERT_NE(liste->zeile(danach), nullptr);
    f.wachse(*liste, *z);
    laufen();
    ASSERT_EQ(liste->zeile(id), z);
    ASSERT_NE(liste->zeile(danach), nullptr);
    const int soll = f.hoehe(*z);
    EXPECT_GT(soll, zeilenHoehe(id));
    EXPECT_EQ(z->height(), soll);
    EXPECT_EQ(liste->zeile(danach)->y(), z->geometry().bottom() + 1);
  }
}

TEST_F(VirtuelleListeTest, TheFocusedAndThePinnedRowStayAndRowsOfGoneIdsGo) {
  liste->setzeIds(zeilenIds(1'000), QStringLiteral("z999"));
  laufen();
  EXPECT_NE(liste->zeile(QStringLiteral("z999")), nullptr);
  auto* feld = new QLineEdit(liste->zeile(QStringLiteral("z1")));
  feld->show();
  flaeche.activateWindow();
  feld->setFocus();
  laufen();
  ASSERT_TRUE(feld->hasFocus());
  leiste().setValue(leiste().maximum());
  laufen();
  ASSERT_NE(liste->zeile(QStringLiteral("z1")), nullptr);
  EXPECT_EQ(liste->zeile(QStringLiteral("z1")), feld->parentWidget());
  EXPECT_EQ(liste->zeile(QStringLiteral("z0")), nullptr);

  QList<QString> ohne = zeilenIds(1'000);
  ohne.removeAll(QStringLiteral("z1"));
  ohne.removeAll(QStringLiteral("z999"));
  QPointer<QWidget> z999 = liste->zeile(QStringLiteral("z999"));
  liste->setzeIds(ohne);
  EXPECT_EQ(liste->zeile(QStringLiteral("z1")), nullptr);
  EXPECT_EQ(liste->zeile(QStringLiteral("z999")), nullptr);
  ASSERT_TRUE(z999);
  EXPECT_TRUE(z999->isHidden());
}

}  // namespace
}  // namespace kelto
