// The shared blocks by their numbers: sizes, radii and colours read from grab() at the
// pixels that the measures fix.
#include "oberflaeche/kit/bausteine/bausteine.h"

#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "support/sicht_test.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// A fixed look for the tests: one theme supplies palette and type, the screen name is constant,
// and texts come back as their own keys. Expected colours and labels can therefore be written down
// without loading settings or translations.
class FesteOptik : public Aussehen {
 public:
  // Without an argument the first theme of bauThemen() is used; the tests that cover every theme
  // pass each one in. The object keeps the ThemaRef, because schriftThema() hands out a reference
  // into that theme.
  explicit FesteOptik(ThemaRef thema = themen::bauThemen().front()) : _thema(std::move(thema)) {}
  Pal p() const override { return _thema->pal; }
  const Thema& schriftThema() const override { return *_thema; }
  QString bildschirm() const override { return QStringLiteral("chats"); }
  QString t(const QString& key) const override { return key; }

 private:
  ThemaRef _thema;
};

// The widget and its children on a transparent image, without the window background, so
// that rounded corners show as empty pixels.
QImage bild(QWidget& w) {
  // Several tests render a widget that was never shown, so style and font are settled here before
  // it paints.
  w.ensurePolished();
  // The image has the widget's size at a pixel ratio of 1, so a pixel position equals a widget
  // coordinate. ARGB32 keeps colours unpremultiplied, which lets them be compared with palette
  // values directly.
  QImage b(w.size(), QImage::Format_ARGB32);
  // A new QImage holds undefined pixels; without the fill, the checks for alpha 0 would read
  // leftovers.
  b.fill(Qt::transparent);
  w.render(&b, QPoint(), QRegion(), QWidget::DrawChildren);
  return b;
}

// The result carries alpha too, so an EXPECT_EQ with a palette colour holds only where the pixel
// is painted in exactly that colour. Probes for it belong on straight edges or inside fills, not
// on antialiased curves. The position must lie inside the image.
QRgb px(const QImage& b, int x, int y) { return b.pixel(x, y); }

// The first image is taken before the button is shown or focused, so it gives the idle look; the
// second, after the key presses, gives the focused one at the same pixel.
TEST(Bausteine, OutlineButtonBoxBorderAndHover) {
  FesteOptik o;
  const Pal p = o.p();
  int getippt = 0;
  bausteine::UmrissKnopf knopf(o, QStringLiteral("weiter"), [&] { ++getippt; });
  knopf.resize(200, knopf.sizeHint().height());
  const QImage b = bild(knopf);
  // Corner radius 8: the corner pixel stays empty, the border runs 1 wide in the accent.
  EXPECT_EQ(qAlpha(px(b, 0, 0)), 0);
  // x 100 is the middle of the 200 wide button, far from the corners of radius 8, so the probe
  // meets the straight part of the top edge.
  EXPECT_EQ(px(b, 100, 0), p.accent);
  EXPECT_EQ(px(b, 0, b.height() / 2), p.accent);
  EXPECT_EQ(qAlpha(px(b, 100, 1)), 0);  // no fill
  // 13 above and below the text line.
  EXPECT_EQ(knopf.sizeHint().height(), static_cast<int>(std::ceil(bausteine::zeilenHoehe(o.mono(p.text, 12)) + 26)));
  // Enter and Space on the focused button run its action.
  knopf.show();
  // A widget has the keyboard focus only in the active window, so activation comes before
  // setFocus(); the focus colour read further down depends on both.
  QApplication::setActiveWindow(&knopf);
  knopf.setFocus();
  QTest::keyClick(&knopf, Qt::Key_Return);
  QTest::keyClick(&knopf, Qt::Key_Space);
  // The keypad's Enter is a key of its own in Qt and brings a modifier with it, so it is tried
  // apart from Return.
  QTest::keyClick(&knopf, Qt::Key_Enter, Qt::KeypadModifier);
  // Three clicks, three runs: each click sends a press and a release, and acting on both would
  // count 6.
  EXPECT_EQ(getippt, 3);
  EXPECT_EQ(knopf.focusPolicy(), Qt::StrongFocus);
  const QImage fokus = bild(knopf);
  EXPECT_EQ(px(fokus, 100, 0), p.focus);
}

// Buttons side by side, as a person sees them: no label touches its box, no box its
// neighbour, also where a screen caps the width or the label is long.
TEST(Bausteine, ButtonRowsKeepRoomAroundLabelsAndBetweenButtons) {
  FesteOptik o;
  QWidget fenster;
  // The window is wider than two capped buttons need (2 × 160 = 320 of 420), so the gap between
  // them comes from the row and not from a lack of room.
  fenster.resize(420, 300);
  QPalette grund = fenster.palette();
  grund.setColor(QPalette::Window, QColor::fromRgba(o.p().bg));
  fenster.setPalette(grund);
  fenster.setAutoFillBackground(true);
  auto* spalte = new QVBoxLayout(&fenster);
  struct Reihe {
    QList<QWidget*> knoepfe;
    Qt::Alignment seite;
  };
  // Half the widest button, as on the screens that set two side by side.
  const auto umriss = [&o](const char* label, bool akzent) {
    bausteine::UmrissOptionen optionen;
    optionen.accent = akzent;
    auto* k = new bausteine::UmrissKnopf(
        o, QString::fromUtf8(label), [] {}, optionen);
    k->setMaximumWidth(160);
    return k;
  };
  const auto klein = [&o](const char* label) { return new bausteine::KleinKnopf(o, QString::fromUtf8(label), [] {}); };
  const QList<Reihe> reihen = {
      {{umriss("skip for now", false), umriss("continue", true)}, Qt::AlignLeft},
      {{umriss("später", false), umriss("weiter", true)}, Qt::AlignLeft},
      {{umriss("back", false), umriss("continue without", true)}, Qt::AlignRight},
      {{klein("cancel"), klein("unlock")}, Qt::AlignRight},
      {{klein("abbrechen"), klein("entsperren"), klein("ok")}, Qt::AlignLeft},
  };
  // Adding the row's layout to the window's layout makes the buttons children of the window, which
  // deletes them with itself.
  for (const Reihe& r : reihen) spalte->addLayout(bausteine::knopfReihe(r.knoepfe, r.seite));
  // The stretch takes the height left over, so the rows are not pulled apart to fill 300.
  spalte->addStretch(1);
  fenster.show();
  // Positions and sizes are read below, so pending layout and paint events have to run first.
  QCoreApplication::processEvents();
  for (const Reihe& r : reihen) {
    for (qsizetype i = 0; i < r.knoepfe.size(); ++i) {
      QWidget* k = r.knoepfe[i];
      const QString name = k->accessibleName();
      const auto luft = test::luftUmBeschriftung(k);
      // Without a label there is no distance to measure, and reading luft would be invalid; the
      // test stops here instead.
      ASSERT_TRUE(luft) << name.toStdString() << ": no label drawn";
      EXPECT_GE(luft->links, 10) << name.toStdString();
      EXPECT_GE(luft->rechts, 10) << name.toStdString();
      if (i > 0) {
        const QWidget* links = r.knoepfe[i - 1];
        // Both positions are relative to the same window. A left neighbour at x 10 with a width of
        // 160 ends at 170, so the next button may start at 178 at the earliest. The first of a row
        // has no left neighbour and is skipped.
        EXPECT_GE(k->x() - (links->x() + links->width()), 8) << name.toStdString();
      }
    }
  }
}

// An empty function as the action is what makes the button inert: no focus, no cursor of its own,
// no hover.
TEST(Bausteine, ButtonWithoutActionTakesNoFocusAndKeepsItsIdleLook) {
  FesteOptik o;
  bausteine::UmrissKnopf knopf(o, QStringLiteral("aus"), {});
  knopf.resize(200, knopf.sizeHint().height());
  EXPECT_EQ(knopf.focusPolicy(), Qt::NoFocus);
  // Qt sets this attribute when a widget is given its own cursor, so false means that the pointer
  // keeps the shape of the surroundings.
  EXPECT_FALSE(knopf.testAttribute(Qt::WA_SetCursor));
  // The enter event is built by hand and delivered at once through sendEvent(), so the result does
  // not depend on where the real pointer is.
  QEnterEvent rein(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&knopf, &rein);
  EXPECT_FALSE(knopf.schwebt());
  EXPECT_EQ(px(bild(knopf), 100, 0), o.p().accent);
}

TEST(Bausteine, IconAndSmallFilledButtonsHaveTapAreasOf48) {
  FesteOptik o;
  const Pal p = o.p();
  bausteine::SymbolKnopf zurueck(o, [] {});
  EXPECT_EQ(zurueck.size(), QSize(48, 48));
  // The drawn box is smaller than the tap area and centred in it: (48 - 30) / 2 = 9 on each side.
  EXPECT_EQ(zurueck.kasten(), QRectF(9, 9, 30, 30));
  const QImage b = bild(zurueck);
  EXPECT_EQ(px(b, 24, 9), p.line);
  // (4, 4) lies in the tap area but outside the box that starts at 9, so nothing may be painted
  // there.
  EXPECT_EQ(qAlpha(px(b, 4, 4)), 0);
  bausteine::KleinerKnopf klein(o, QStringLiteral("ok"), [] {});
  klein.resize(klein.sizeHint());
  EXPECT_GE(klein.width(), 48);
  EXPECT_GE(klein.height(), 48);
  const QImage k = bild(klein);
  const QRectF r = klein.kasten();
  EXPECT_EQ(px(k, static_cast<int>(r.center().x()), static_cast<int>(r.top())), p.line);
  // 3 in from the left edge is past the border and still before the label, so the plain fill
  // shows.
  EXPECT_EQ(px(k, static_cast<int>(r.left()) + 3, static_cast<int>(r.center().y())), p.surface);
}

TEST(Bausteine, UnreadBadgeProgressBarAndChoiceMark) {
  FesteOptik o;
  const Pal p = o.p();
  struct Zahl {
    int n;
    const char* text;
  };
  // The cases sit at the limits: 0 gives no text, 99 is the last number written out, 100 the first
  // one shortened.
  for (const Zahl& z : {Zahl{0, ""}, Zahl{1, "1"}, Zahl{99, "99"}, Zahl{100, "99+"}}) {
    EXPECT_EQ(bausteine::UngelesenMarke::text(z.n), QString::fromLatin1(z.text));
  }
  bausteine::UngelesenMarke leer(o, 0);
  // With nothing unread the badge asks for no width but keeps a height of 16.
  EXPECT_EQ(leer.sizeHint(), QSize(0, 16));
  bausteine::UngelesenMarke eins(o, 5);
  EXPECT_EQ(eins.objectName(), QStringLiteral("ungelesen-zahl"));
  // One digit gives a badge as wide as it is high, so its ends form a circle and the corner pixel
  // below stays empty.
  EXPECT_EQ(eins.sizeHint(), QSize(18, 18));
  eins.resize(eins.sizeHint());
  const QImage pill = bild(eins);
  EXPECT_EQ(px(pill, 9, 1), p.accent);
  EXPECT_EQ(qAlpha(px(pill, 0, 0)), 0);

  // Values outside 0 to 1 are limited before they are written: 1.4 reads as 100 %, -0.2 as 0 %.
  EXPECT_EQ(bausteine::FortschrittsBalken::zahl(1.4), QStringLiteral("100 %"));
  EXPECT_EQ(bausteine::FortschrittsBalken::zahl(-0.2), QStringLiteral("0 %"));
  bausteine::FortschrittsBalken balken(o, 0.5, false);
  balken.resize(200, 3);
  const QImage bb = bild(balken);
  // Half of 200 puts the end of the filled part at x 100; 50 and 150 lie well to either side of
  // it, and y 1 is the middle of the 3 rows.
  EXPECT_EQ(px(bb, 50, 1), p.accent);
  EXPECT_EQ(px(bb, 150, 1), p.line);
  bausteine::FortschrittsBalken ueber(o, 1.4, false);
  ueber.resize(200, 3);
  // The painted length is limited as the number is. x 197 is near the right end, so a bar that
  // stops short would show the track colour here.
  EXPECT_EQ(px(bild(ueber), 197, 1), p.accent);

  bausteine::WahlZeichen rund(o, true, false);
  const QImage r = bild(rund);
  EXPECT_EQ(r.size(), QSize(14, 14));
  EXPECT_EQ(px(r, 7, 7), p.accentText);  // the dot
  EXPECT_EQ(qAlpha(px(r, 0, 0)), 0);     // round
  bausteine::WahlZeichen eckig(o, false, true);
  const QImage e = bild(eckig);
  EXPECT_EQ(qAlpha(px(e, 7, 7)), 0);  // no dot
  // On the edge only the opacity is checked, not the colour: the unselected mark has an outline
  // but an empty middle.
  EXPECT_GT(qAlpha(px(e, 7, 0)), 200);
}

TEST(Bausteine, SegmentedChoiceMarksTheSelectedKeyAndReportsTaps) {
  FesteOptik o;
  const Pal p = o.p();
  QString gewaehlt;
  bausteine::Segmente seg(o, {"0", "1", "10"}, {"aus", "1", "10"}, QStringLiteral("1"),
                          [&](const QString& k) { gewaehlt = k; });
  // 303 divides evenly: less two margins and two gaps of 3 it leaves 291, so each of the three
  // segments is 97 wide and they start at 3, 103 and 203.
  seg.resize(303, seg.sizeHint().height());
  seg.show();
  QApplication::processEvents();
  auto* eins = seg.findChild<QWidget*>(QStringLiteral("segment-1"));
  auto* null = seg.findChild<QWidget*>(QStringLiteral("segment-0"));
  ASSERT_TRUE(eins && null);
  // Equal widths, 3 apart, inside a margin of 3.
  EXPECT_EQ(null->geometry().left(), 3);
  // QRect::right() is the last column inside the rectangle, hence the extra 1: here 103 - 99 - 1 =
  // 3.
  EXPECT_EQ(eins->geometry().left() - null->geometry().right() - 1, 3);
  EXPECT_EQ(null->width(), eins->width());
  const QImage b = bild(seg);
  // 2 below the segment's top edge the fill shows without the label, which sits lower down.
  EXPECT_EQ(px(b, eins->geometry().center().x(), eins->geometry().top() + 2), p.accentBox);
  // An unselected segment without focus or hover is unfilled: the track shows.
  auto* zehn = seg.findChild<QWidget*>(QStringLiteral("segment-10"));
  ASSERT_NE(zehn, nullptr);
  EXPECT_EQ(px(b, zehn->geometry().center().x(), zehn->geometry().top() + 2), p.bg);
  QTest::mouseClick(null, Qt::LeftButton);
  EXPECT_EQ(gewaehlt, QStringLiteral("0"));
  // The first click left "0" in gewaehlt, so reading "1" afterwards proves that this click was
  // reported too.
  QTest::mouseClick(eins, Qt::LeftButton);
  EXPECT_EQ(gewaehlt, QStringLiteral("1"));
  // The state moves the mark: the same segments, only the one of the key filled.
  const QList<QWidget*> teile = seg.findChildren<QWidget*>();
  // The key "weg" belongs to no segment. The null name then makes markiert false for all three, so
  // no mark may remain from the case before.
  const std::pair<const char*, const char*> faelle[] = {{"10", "segment-10"}, {"0", "segment-0"}, {"weg", nullptr}};
  for (const auto& [key, voll] : faelle) {
    seg.setzeGewaehlt(QString::fromLatin1(key));
    const QImage nach = bild(seg);
    for (QWidget* s : {null, eins, zehn}) {
      const bool markiert = voll && s->objectName() == QLatin1StringView(voll);
      // (The clicked segment may show focus or hover: unmarked means not in the marked fill.)
      EXPECT_EQ(px(nach, s->geometry().center().x(), s->geometry().top() + 2) == p.accentBox, markiert)
          << key << " " << s->objectName().toStdString();
      // The selection is also kept as a property on each segment and has to change together with
      // the fill.
      EXPECT_EQ(s->property("gewaehlt").toBool(), markiert) << key;
    }
  }
  // The lists hold pointers, so equality means that setzeGewaehlt() kept the same widgets.
  // Rebuilding them would leave null, eins and zehn dangling in the loop above.
  EXPECT_EQ(seg.findChildren<QWidget*>(), teile);
}

TEST(Bausteine, ToggleRowTrackAndKnobFollowTheValue) {
  FesteOptik o;
  const Pal p = o.p();
  bausteine::SchalterZeile an(o, QStringLiteral("titel"), QStringLiteral("unter"), true, [] {});
  an.resize(300, 60);
  const QImage b = bild(an);
  // The row itself says where its track lies. The second row has the same size, so the test uses
  // this rectangle for both.
  const QRectF s = an.spur();
  EXPECT_EQ(s.size(), QSizeF(40, 22));
  EXPECT_EQ(px(b, static_cast<int>(s.center().x()), static_cast<int>(s.top())), p.accent);
  // The knob sits at the right end in the accent text colour.
  EXPECT_EQ(px(b, static_cast<int>(s.right() - 2 - 8), static_cast<int>(s.center().y())), p.accentText);
  EXPECT_EQ(px(b, 150, 1), p.card);

  bausteine::SchalterZeile aus(o, QStringLiteral("titel"), QStringLiteral("unter"), false, [] {});
  aus.resize(300, 60);
  const QImage c = bild(aus);
  EXPECT_EQ(px(c, static_cast<int>(s.center().x()), static_cast<int>(s.top())), p.line);
  // Switched off, the same distance is counted from the left end: the knob has moved there and has
  // the dim text colour.
  EXPECT_EQ(px(c, static_cast<int>(s.left() + 2 + 8), static_cast<int>(s.center().y())), p.textDim);
}

// The focus ring stands out 3:1 from every ground a control lies on, in every theme: the
// surfaces, the boxes in the accent's tint and a fill in the accent itself.
TEST(Bausteine, FocusRingStandsOutFromEveryGroundInEveryTheme) {
  // Each ground is a name for the failure message and a pointer to a member of Pal, so one loop
  // can read the same slot from every theme's palette.
  const std::pair<const char*, QRgb Pal::*> gruende[] = {
      {"bg", &Pal::bg},   {"surface", &Pal::surface},     {"card", &Pal::card},
      {"bar", &Pal::bar}, {"accentBox", &Pal::accentBox}, {"accent", &Pal::accent},
  };
  for (const auto& thema : themen::bauThemen()) {
    for (const auto& [name, slot] : gruende) {
      // The ground goes in twice: first fokusFarbe() picks a ring colour for it, then the contrast
      // of that colour is measured against the same ground.
      EXPECT_GE(themen::kontrast(bausteine::fokusFarbe(thema->pal, thema->pal.*slot), thema->pal.*slot), 3.0)
          << thema->id.toStdString() << " on " << name;
    }
  }
}

// With the keyboard focus the kit's buttons change pixels by at least 3:1 along their whole
// outline, the accent-outlined one included, in every theme.
TEST(Bausteine, FocusedButtonsDifferThreeToOneAlongTheirOutline) {
  for (const auto& thema : themen::bauThemen()) {
    SCOPED_TRACE(thema->id.toStdString());
    FesteOptik o(thema);
    QWidget fenster;
    auto* l = new QVBoxLayout(&fenster);
    auto* akzent = new bausteine::UmrissKnopf(o, QStringLiteral("weiter"), [] {});
    bausteine::UmrissOptionen ohneAkzent;
    ohneAkzent.accent = false;
    auto* schlicht = new bausteine::UmrissKnopf(
        o, QStringLiteral("zurueck"), [] {}, ohneAkzent);
    auto* klein = new bausteine::KleinKnopf(o, QStringLiteral("kopieren"), [] {});
    auto* symbol = new bausteine::SymbolKnopf(o, [] {});
    auto* gefuellt = new bausteine::KleinerKnopf(o, QStringLiteral("ok"), [] {});
    auto* zeile = new bausteine::SchalterZeile(o, QStringLiteral("titel"), QStringLiteral("unter"), true, [] {});
    // A plain widget that can take the focus. Before each picture without focus it draws the focus
    // away from the button under test, which keeps the previous round from showing in the next.
    auto* weg = new QWidget;
    weg->setFocusPolicy(Qt::StrongFocus);
    for (QWidget* w :
         {static_cast<QWidget*>(akzent), static_cast<QWidget*>(schlicht), static_cast<QWidget*>(klein),
          static_cast<QWidget*>(symbol), static_cast<QWidget*>(gefuellt), static_cast<QWidget*>(zeile), weg})
      l->addWidget(w);
    // The buttons lie on the theme's background, as on a screen.
    QPalette grund = fenster.palette();
    grund.setColor(QPalette::Window, QColor::fromRgba(thema->pal.bg));
    fenster.setPalette(grund);
    fenster.setAutoFillBackground(true);
    fenster.resize(300, 400);
    fenster.show();
    QApplication::setActiveWindow(&fenster);
    for (QWidget* w : {static_cast<QWidget*>(akzent), static_cast<QWidget*>(schlicht), static_cast<QWidget*>(klein),
                       static_cast<QWidget*>(symbol), static_cast<QWidget*>(gefuellt), static_cast<QWidget*>(zeile)}) {
      SCOPED_TRACE(w->metaObject()->className());
      weg->setFocus();
      // The window is grabbed, not the button, so its background shows through the transparent
      // parts. Both pictures cover the same rectangle and can be compared pixel by pixel.
      const QImage ohne = fenster.grab(w->geometry()).toImage();
      // The reason given is Tab, so the button is focused the way a keyboard user would do it.
      w->setFocus(Qt::TabFocusReason);
      const QImage mit = fenster.grab(w->geometry()).toImage();
      const test::Unterschied u = test::unterschied(ohne, mit);
      // The symbol button and the small filled one draw a box of 30 in their tap area of 48.
      const int seiten = qobject_cast<bausteine::SymbolKnopf*>(w) ? 60
                         : qobject_cast<bausteine::KleinerKnopf*>(w)
                             ? static_cast<int>(gefuellt->kasten().width() + gefuellt->kasten().height())
                             : w->width() + w->height();
      // seiten is one width plus one height of the drawn outline: 60 for the symbol button's box
      // of 30 by 30, 340 for a button of 300 by 40. At least that many pixels have to change
      // clearly.
      EXPECT_GE(u.deutlich, seiten) << u.pixel << " pixels change, highest contrast " << u.hoechsterKontrast;
    }
  }
}

// Assistive technology sees a toggle row as one check box that says its title, its sub line
// and whether it is on, toggles it with its action and is told when the value changes.
TEST(Bausteine, ToggleRowIsOneCheckBoxNodeThatAnnouncesItsValue) {
  FesteOptik o;
  bool wert = false;
  // The action needs the row, but the row is still being constructed when the lambda is written.
  // The lambda therefore captures this pointer, which is set right after construction and before
  // anything can trigger the action.
  bausteine::SchalterZeile* zeile = nullptr;
  bausteine::SchalterZeile z(o, QStringLiteral("Titel"), QStringLiteral("Unterzeile"), false, [&] {
    wert = !wert;
    zeile->setzeWert(wert);
  });
  zeile = &z;
  z.resize(300, 60);
  z.show();
  QList<std::pair<QObject*, QAccessible::State>> gemeldet;
  zugang::_beobachte([&](QAccessibleEvent& e) {
    // The cast in the next statement is valid only for state change events, so the type is checked
    // first.
    if (e.type() == QAccessible::StateChanged)
      gemeldet.append({e.object(), static_cast<QAccessibleStateChangeEvent&>(e).changedStates()});
  });
  QAccessibleInterface* k = QAccessible::queryAccessibleInterface(&z);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->role(), QAccessible::CheckBox);
  EXPECT_EQ(k->text(QAccessible::Name), QStringLiteral("Titel"));
  EXPECT_EQ(k->text(QAccessible::Description), QStringLiteral("Unterzeile"));
  // Title and sub line are reported as name and description above; as child nodes they would be
  // read out a second time.
  EXPECT_EQ(k->childCount(), 0);
  EXPECT_TRUE(k->state().checkable);
  EXPECT_FALSE(k->state().checked);
  ASSERT_NE(k->actionInterface(), nullptr);
  EXPECT_TRUE(k->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  // Runs the lambda above, which flips wert and passes it back through setzeWert(). That call
  // changes the row's state and causes the one event expected below.
  k->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  zugang::_beobachte({});
  EXPECT_TRUE(wert);
  EXPECT_TRUE(k->state().checked);
  ASSERT_EQ(gemeldet.size(), 1);
  EXPECT_EQ(gemeldet[0].first, &z);
  // changedStates() flags what changed, not what is now on: checked here means that the check mark
  // flipped. Its new value is asserted through k->state() above.
  EXPECT_TRUE(gemeldet[0].second.checked);
}

TEST(Bausteine, HintBoxTagAndSheetCard) {
  FesteOptik o;
  const Pal p = o.p();
  bausteine::HinweisKasten warn(o, QStringLiteral("achtung"));
  warn.resize(300, warn.sizeHint().height());
  const QImage w = bild(warn);
  EXPECT_EQ(px(w, 150, 0), p.accentLine);
  // Row 0 is the border and row 2 is already the fill, so the two probes tell the colours apart.
  EXPECT_EQ(px(w, 150, 2), p.accentBox);
  bausteine::HinweisKasten schlicht(o, QStringLiteral("info"), false);
  schlicht.resize(300, schlicht.sizeHint().height());
  const QImage s = bild(schlicht);
  EXPECT_EQ(px(s, 150, 0), p.line);
  EXPECT_EQ(px(s, 150, 2), p.card);

  bausteine::Marke marke(o, QStringLiteral("neu"));
  marke.resize(marke.sizeHint());
  const QImage m = bild(marke);
  EXPECT_EQ(px(m, m.width() / 2, 0), p.accentLine);
  // Just below the border the tag may be empty or painted, but not in the border's colour: the
  // line is 1 thick.
  EXPECT_EQ(qAlpha(px(m, m.width() / 2, 1)) == 0 || px(m, m.width() / 2, 1) != p.accentLine, true);

  bausteine::BlattKarte blatt(o);
  blatt.resize(300, 100);
  const QImage bl = bild(blatt);
  EXPECT_EQ(qAlpha(px(bl, 0, 0)), 0);  // top corners round
  // The card is 100 high, so 99 is its last row. A rounded corner would leave this pixel empty, as
  // at the top.
  EXPECT_EQ(px(bl, 0, 99), p.line);    // bottom corners square
  EXPECT_EQ(px(bl, 150, 50), p.surface);
}

TEST(Bausteine, ScrimCentresANarrowCardAtTheHeightItsTextNeeds) {
  FesteOptik o;
  for (const Qt::Alignment a : {Qt::Alignment(Qt::AlignCenter), Qt::AlignBottom | Qt::AlignHCenter}) {
    auto* karte = new QWidget;
    karte->setFixedWidth(200);
    auto* l = new QVBoxLayout(karte);
    // Three repeats make the text wrap at a width of 200, so the card's height depends on its
    // width and a height taken from one long line would be too small.
    auto* text = new TextAnsicht(QStringLiteral("ein Satz, der auf dieser Breite mehrmals umbrechen muss").repeated(3),
                                 o.mono(o.p().text, 12));
    l->addWidget(text);
    // The scrim takes the card in among its descendants, which mapTo() below requires, and deletes
    // it with itself.
    bausteine::Scrim scrim(o, karte, a);
    scrim.resize(600, 800);
    scrim.show();
    QCoreApplication::processEvents();
    const QRect aufScrim(karte->mapTo(&scrim, QPoint()), karte->size());
    // (600 - 200) / 2 = 200 to the left of the card, in both alignments.
    EXPECT_EQ(aufScrim.left(), 200);
    EXPECT_EQ(karte->width(), 200);
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));  // nothing cut off
    if (a & Qt::AlignBottom) {
      EXPECT_EQ(aufScrim.bottom(), 799);
    } else {
      // Half of 800 is 400; the tolerance of 1 covers heights that do not divide evenly.
      EXPECT_NEAR(aufScrim.top() + karte->height() / 2.0, 400, 1);
    }
  }
}

// A look whose frame has a column from x 100, 400 wide, in a window 400 high.
class SpaltenOptik : public FesteOptik {
 public:
  // The widget asked about is ignored, so the column is the same wherever the scrim sits. It spans
  // x 100 to 499.
  QRect spalteVon(const QWidget*) const override { return {100, 0, 400, 400}; }
};

// A bottom sheet takes the column of its frame, a dialog the middle of the window; a card taller
// than 85 % of the height scrolls in that room, down to its last line.
TEST(Bausteine, ScrimPutsASheetInItsColumnAndScrollsWhatIsTaller) {
  SpaltenOptik o;
  struct Platz {
    const char* name;
    Qt::Alignment ausrichtung;
    int zeilen;
    int links, breite;
    bool rollt;
  };
  // A dialog gets the full width of 600 although the look has a column; only the sheets start at
  // 100. With 60 lines the card is taller than its room, with 3 it is not.
  const Platz faelle[] = {
      {"sheet", Qt::AlignBottom | Qt::AlignHCenter, 3, 100, 400, false},
      {"dialog", Qt::AlignCenter, 3, 0, 600, false},
      {"tall sheet", Qt::AlignBottom | Qt::AlignHCenter, 60, 100, 400, true},
  };
  for (const Platz& f : faelle) {
    SCOPED_TRACE(f.name);
    QWidget fenster;
    fenster.resize(600, 400);
    auto* karte = new QWidget;
    auto* l = new QVBoxLayout(karte);
    TextAnsicht* letzte = nullptr;
    for (int i = 0; i < f.zeilen; ++i)
      l->addWidget(letzte = new TextAnsicht(QStringLiteral("Zeile"), o.mono(o.p().text, 12)));
    auto* scrim = new bausteine::Scrim(o, karte, f.ausrichtung, {}, &fenster);
    // No layout manages the scrim in this window, so it is given the window's rectangle by hand.
    scrim->setGeometry(fenster.rect());
    fenster.show();
    QCoreApplication::processEvents();
    const QRect feld = scrim->kartenFeld();
    EXPECT_EQ(feld.left(), f.links);
    EXPECT_EQ(feld.width(), f.breite);
    // 85 % of the window's 400 is 340, the most a card's room may take.
    EXPECT_LE(feld.height(), 340);
    if (f.ausrichtung & Qt::AlignBottom) {
      EXPECT_EQ(feld.bottom(), 399);
    }
    // The card keeps its full height inside the scroll area, so being taller than the room is what
    // makes it scroll.
    EXPECT_EQ(karte->height() > feld.height(), f.rollt);
    // Scrolled to, the last line shows inside the room.
    auto* rolle = scrim->findChild<QScrollArea*>();
    ASSERT_NE(rolle, nullptr);
    rolle->ensureWidgetVisible(letzte, 0, 0);
    QCoreApplication::processEvents();
    // kartenFeld() is in the scrim's coordinates, so the line is mapped there too, after scrolling
    // has moved it.
    const QRect zeile(letzte->mapTo(scrim, QPoint()), letzte->size());
    EXPECT_TRUE(feld.contains(zeile)) << zeile.y() << " " << feld.y();
  }
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

TEST(Bausteine, RowsStepsAndTheSecretField) {
  FesteOptik o;
  const Pal p = o.p();
  // The row comes back without a parent, so the test owns it through the unique_ptr.
  std::unique_ptr<QWidget> kv(bausteine::kvRow(o, QStringLiteral("Protokoll"), QStringLiteral("Double-Ratchet")));
  kv->resize(300, kv->sizeHint().height());
  kv->show();
  QApplication::processEvents();
  auto* k = kv->findChild<QWidget*>(QStringLiteral("kv-schluessel"));
  auto* v = kv->findChild<QWidget*>(QStringLiteral("kv-wert"));
  ASSERT_TRUE(k && v);
  EXPECT_GE(v->x() - k->geometry().right() - 1, 16);
  // Counted from the last row of the key down to the end of the row: 8 remain free.
  EXPECT_EQ(kv->height() - k->geometry().bottom() - 1, 8);

  std::unique_ptr<QWidget> punkt(bausteine::bullet(o, QStringLiteral("eins")));
  punkt->resize(300, punkt->sizeHint().height());
  const QImage b = bild(*punkt);
  // With a side of 5 from y 7 the square covers rows 7 to 11, so (2, 9) is its middle; y 5 lies
  // above it and x 7 to its right.
  EXPECT_EQ(px(b, 2, 9), p.accent);  // the square starts 7 below the top
  EXPECT_EQ(qAlpha(px(b, 2, 5)), 0);
  EXPECT_EQ(qAlpha(px(b, 7, 9)), 0);  // 5 wide

  std::unique_ptr<QWidget> s(bausteine::schritt(o, 3, QStringLiteral("Titel"), QStringLiteral("Text")));
  s->resize(300, s->sizeHint().height());
  const QImage sb = bild(*s);
  // The circle's top edge is antialiased: its colour, nearly opaque.
  EXPECT_EQ(qRgb(qRed(px(sb, 11, 0)), qGreen(px(sb, 11, 0)), qBlue(px(sb, 11, 0))) & 0xFFFFFF, p.accentLine & 0xFFFFFF);
  EXPECT_GT(qAlpha(px(sb, 11, 0)), 200);
  // Halfway down the circle and left of the digit, so the fill shows.
  EXPECT_EQ(px(sb, 4, 11), p.accentBox);

  QLineEdit* feld = bausteine::geheimFeld(o, QStringLiteral("PIN"));
  // geheimFeld() returns the line edit, but the box around it is the parent. Owning the box
  // deletes both; owning the field as well would delete it twice.
  std::unique_ptr<QWidget> kasten(feld->parentWidget());
  EXPECT_EQ(feld->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(feld->inputMethodHints() & Qt::ImhNoPredictiveText);
  // Tells the input method not to store what is typed, as the hint above asks it not to suggest
  // words.
  EXPECT_TRUE(feld->inputMethodHints() & Qt::ImhSensitiveData);
  kasten->resize(200, 44);
  const QImage f = bild(*kasten);
  EXPECT_EQ(px(f, 100, 0), p.line);

  // co_return makes the lambda a coroutine. It captures nothing, so its frame refers to no local
  // of this test.
  const bausteine::GeraeteStil g = bausteine::geraeteStil(o, []() -> QCoro::Task<bool> { co_return true; });
  EXPECT_EQ(g.pal, p);
  // The last argument chooses the heavier weight, 600; size and colour are passed through as
  // given.
  EXPECT_EQ(g.mono(11, p.text, true).gewicht, 600);
  EXPECT_EQ(g.mono(11, p.text, false).groesse, 11);
  EXPECT_EQ(g.doto(20, p.text).gewicht, 700);
  // The text function leads back to the look, which returns the key itself.
  EXPECT_EQ(g.t(QStringLiteral("cancel")), QStringLiteral("cancel"));
}

}  // namespace
}  // namespace kelto
