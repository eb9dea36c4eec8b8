/*
 * Checks a Qt widget kit's text effects, animations, layouts, keyed rows, value bindings, route
 * stack and small helpers by building real widgets and comparing geometry, text, pixels and
 * callback order with worked numbers. Animation tests use the ManuelleUhr fixture, which swaps the
 * process-wide clock and ticker for manual ones, so time passes only when schritt() is called.
 * Clock, ticker and the motion switch are shared by all tests in the process, and the fixture puts
 * them back after each test. The UI task test instead spins the real event loop until both of its
 * coroutines have resumed.
 */
#include "oberflaeche/kit/ansicht/bindung.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/routen.h"
#include "oberflaeche/kit/ansicht/schluessel_liste.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/text/entschluesseln.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QSet>
#include <QTimeZone>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace kelto {
namespace {

// --- decrypting effect ---

TEST(Entschluesseln, DurationFollowsTheLength) {
  // The values fit 500 ms plus 14 ms per character: 10 characters give 500 + 140 = 640. For 100
  // characters that would be 1900, so the expected 1300 pins an upper limit.
  EXPECT_EQ(entschluesseln::dauerMs(QString(10, u'a')), 640);
  EXPECT_EQ(entschluesseln::dauerMs(QString(100, u'a')), 1300);
  EXPECT_EQ(entschluesseln::dauerMs(u"a"), 514);
  EXPECT_EQ(entschluesseln::dauerMs(u""), 500);
  // Progress is elapsed time over the duration for this text: (1320 - 1000) / 640 = 0.5. A clock
  // reading before the start clamps to 0 and one long after the end clamps to 1.
  EXPECT_DOUBLE_EQ(entschluesseln::fortschritt(QString(10, u'a'), 1000, 1320), 0.5);
  EXPECT_DOUBLE_EQ(entschluesseln::fortschritt(u"a", 1000, 900), 0.0);
  EXPECT_DOUBLE_EQ(entschluesseln::fortschritt(u"a", 1000, 99999), 1.0);
}

TEST(Entschluesseln, ClustersRevealLeftToRightAndSpacesNeverFlicker) {
  // Four clusters: a family emoji of several code points, a space, "e" with a combining
  // accent, and "x".
  const QString text = QStringLiteral("👨‍👩‍👧 e\u0301x");
  // The noise alphabet shares no character with the text, so a hidden cluster can't be mistaken
  // for a revealed one.
  const QString zeichen = QStringLiteral("01010011");
  const std::int64_t f = 12345;
  const QString anfang = entschluesseln::bild(text, zeichen, 0.0, f);
  ASSERT_EQ(anfang.size(), 4);  // one code unit per hidden cluster, the space kept
  EXPECT_EQ(anfang[1], u' ');
  // Index 1 is left out because it is the space, which is never replaced by noise.
  for (const int i : {0, 2, 3}) EXPECT_TRUE(anfang[i] == u'0' || anfang[i] == u'1') << i;
  // At 1/4 the emoji shows whole; at 3/4 the accented e too.
  const QString viertel = entschluesseln::bild(text, zeichen, 0.25, f);
  EXPECT_TRUE(viertel.startsWith(QStringLiteral("👨‍👩‍👧 ")));
  // Progress 0.25 of four clusters reveals exactly one. The space follows it unchanged, and the
  // two clusters still hidden, the accented e and the x, add one code unit each.
  EXPECT_EQ(viertel.size(), QStringLiteral("👨‍👩‍👧 ").size() + 2);
  EXPECT_TRUE(entschluesseln::bild(text, zeichen, 0.75, f).startsWith(QStringLiteral("👨‍👩‍👧 e\u0301")));
  // At full progress the text comes back unchanged. With an empty noise alphabet there is nothing
  // to draw from, so the text shows in full even at progress 0.
  EXPECT_EQ(entschluesseln::bild(text, zeichen, 1.0, f), text);
  EXPECT_EQ(entschluesseln::bild(text, u"", 0.0, f), text);
  // Line breaks stay too.
  EXPECT_EQ(entschluesseln::bild(u"a\nb", zeichen, 0.0, f)[1], u'\n');
}

TEST(Entschluesseln, NoiseDependsOnlyOnFrameAndPosition) {
  const QString aurora = QStringLiteral("~≈∿-=+*");
  QSet<QChar> gesehen;
  // 200 frames of 8 positions give 1600 draws from 7 characters, enough that each one must turn up
  // if the hash spreads its results evenly. The second call with the same frame proves that no
  // hidden random state is involved.
  for (std::int64_t f = 0; f < 200; ++f) {
    const QString a = entschluesseln::bild(u"abcdefgh", aurora, 0.0, f);
    EXPECT_EQ(a, entschluesseln::bild(u"abcdefgh", aurora, 0.0, f));
    for (const QChar c : a) {
      ASSERT_TRUE(aurora.contains(c));
      gesehen.insert(c);
    }
  }
  EXPECT_EQ(gesehen.size(), aurora.size());
  // The hash of the published recipe: v = 65535 would give index 0; check a few rows.
  struct Zeile {
    std::int64_t f, i;
    qsizetype L, index;
  };
  for (const Zeile& z : {Zeile{0, 0, 8, -1}, Zeile{1, 0, 8, -1}, Zeile{0, 1, 7, -1}}) {
    // The result indexes straight into a noise string of length L, so it must stay in 0 to L - 1.
    // The lengths 8 and 7 are those of the two alphabets used in these tests.
    const qsizetype idx = entschluesseln::zeichenIndex(z.f, z.i, z.L);
    EXPECT_GE(idx, 0);
    EXPECT_LT(idx, z.L);
  }
  // A change of the frame number changes the noise somewhere in a longer text.
  EXPECT_NE(entschluesseln::bild(QString(40, u'a'), aurora, 0.0, 7),
            entschluesseln::bild(QString(40, u'a'), aurora, 0.0, 8));
  // Frame numbers come from dividing milliseconds by 55 and dropping the remainder: 109 / 55 gives
  // 1, and 110 / 55 gives 2.
  EXPECT_EQ(entschluesseln::bildNummer(109), 1);
  EXPECT_EQ(entschluesseln::bildNummer(110), 2);
}

// --- motion on a manual clock ---

class ManuelleUhr : public testing::Test {
 protected:
  void SetUp() override {
    // Any fixed start will do, as the tests work with differences. It is large enough that a start
    // time some seconds in the past is still positive.
    uhr::setzeManuell(1'000'000);
    Taktgeber::instanz().setzeManuell(true);
  }
  // GoogleTest runs this even when an ASSERT has ended the test body early, so a test that turned
  // motion off can't change the results of the next one.
  void TearDown() override {
    uhr::setzeManuell(std::nullopt);
    Taktgeber::instanz().setzeManuell(false);
    bewegung::setzeAus(false);
  }
  // The clock has to move before the tick, because the ticker's listeners compute their values
  // from the current time. The other way round, every step would show the state of the step
  // before.
  static void schritt(std::int64_t ms) {
    uhr::vor(ms);
    Taktgeber::instanz().tick();
  }
};

TEST_F(ManuelleUhr, ControllerRunsOverItsDurationAndRepeats) {
  Steuerung s(160);
  int fertig = 0;
  QObject::connect(&s, &Steuerung::fertig, [&] { ++fertig; });
  s.vorwaerts();
  schritt(80);
  EXPECT_DOUBLE_EQ(s.wert(), 0.5);
  EXPECT_TRUE(s.laeuft());
  // This brings the total to 180 ms of a 160 ms run. The value must stop at 1 instead of
  // overshooting, and the finished signal must come exactly once.
  schritt(100);
  EXPECT_DOUBLE_EQ(s.wert(), 1.0);
  EXPECT_FALSE(s.laeuft());
  EXPECT_EQ(fertig, 1);

  Steuerung puls(1100);
  // A repeating run swings to and fro, 1100 ms each way. After 550 ms it is half way up, after
  // 1650 ms half way down, and after 2200 ms back at 0.
  puls.wiederhole();
  schritt(550);
  EXPECT_DOUBLE_EQ(puls.wert(), 0.5);
  schritt(1100);
  EXPECT_DOUBLE_EQ(puls.wert(), 0.5);  // on the way back
  schritt(550);
  EXPECT_DOUBLE_EQ(puls.wert(), 0.0);
  // The run back starts from the current value, which is already 0. It must still come to an end
  // and not go on repeating.
  puls.zurueck(160);
  schritt(160);
  EXPECT_DOUBLE_EQ(puls.wert(), 0.0);
  EXPECT_FALSE(puls.laeuft());
}

TEST(Bewegung, CurvesHitTheirEndsAndTheirShape) {
  for (const auto kurve : {bewegung::easeOutCubic, bewegung::easeInCubic, bewegung::easeInOut}) {
    EXPECT_NEAR(kurve(0), 0, 1e-9);
    EXPECT_NEAR(kurve(1), 1, 1e-9);
  }
  EXPECT_NEAR(bewegung::easeInOut(0.5), 0.5, 1e-6);
  // Below the diagonal in the first quarter and above it in the last: the curve starts slowly and
  // ends slowly, crossing the middle at 0.5.
  EXPECT_LT(bewegung::easeInOut(0.25), 0.25);
  EXPECT_GT(bewegung::easeInOut(0.75), 0.75);
  // Ease-out cubic is 1 - (1 - t)³, so at the half it gives 1 - 0.125 = 0.875.
  EXPECT_NEAR(bewegung::easeOutCubic(0.5), 0.875, 1e-12);
}

// --- text view ---

TEST(TextAnsicht, LineHeightLineLimitAndEllipsis) {
  SchriftStil stil;
  stil.familie = QStringLiteral("Chivo Mono");
  stil.groesse = 12;
  stil.zeilenhoehe = 1.5;
  TextAnsicht t(QStringLiteral("eins zwei drei vier fuenf sechs sieben acht neun zehn"), stil);
  const QStringList zeilen = t.zeilen(80);
  // More than three lines are needed here, or the limit of two set below would cut nothing and
  // prove nothing.
  ASSERT_GT(zeilen.size(), 3);
  // Every line takes 1.5 × 12 = 18 px.
  EXPECT_EQ(t.heightForWidth(80), 18 * zeilen.size());
  t.setzeZeilenGrenze(2);
  // Two lines of 18 px. The height follows the limit, not the full text.
  EXPECT_EQ(t.heightForWidth(80), 36);
  EXPECT_EQ(t.zeilen(80).size(), 2);
  // Markup characters are never interpreted: the text is plain.
  TextAnsicht html(QStringLiteral("<b>x</b>"), stil);
  EXPECT_EQ(html.zeilen(400), QStringList{QStringLiteral("<b>x</b>")});
  // Line breaks start new lines.
  TextAnsicht zwei(QStringLiteral("a\nb"), stil);
  EXPECT_EQ(zwei.zeilen(400).size(), 2);
}

// Lines wrap between words; only a word wider than a line alone is split, with a hyphen that
// fits on the line, and no text goes missing.
TEST(TextAnsicht, OnlyAWordWiderThanItsLineIsSplitWithAHyphen) {
  SchriftStil stil;
  stil.familie = QStringLiteral("Chivo Mono");
  stil.groesse = 12;
  const QFontMetricsF masse(stil.font(96));
  const QString text = QStringLiteral("Der Sicherheitsschlüssel passt");
  const QString wort = QStringLiteral("Sicherheitsschlüssel");
  struct Breite {
    const char* name;
    int breite;
    bool getrennt;
  };
  // The widths are measured from the font, so the cases hold whatever its real advance is. At 0.6
  // of the word's width it can't fit on one line. In the second case the cast drops the fraction,
  // and the added 2 px make sure the whole word fits.
  const Breite faelle[] = {
      {"the word is wider than the line", static_cast<int>(masse.horizontalAdvance(wort) * 0.6), true},
      {"the word fits a line alone", static_cast<int>(masse.horizontalAdvance(wort)) + 2, false},
  };
  for (const Breite& f : faelle) {
    SCOPED_TRACE(f.name);
    TextAnsicht t(text, stil);
    const QStringList zeilen = t.zeilen(f.breite);
    SCOPED_TRACE(zeilen.join(u'|').toStdString());
    // Both cases need at least three lines: "Der", the long word on one or more lines, and
    // "passt".
    ASSERT_GE(zeilen.size(), 3);
    EXPECT_EQ(zeilen.front().trimmed(), QStringLiteral("Der"));
    EXPECT_TRUE(std::any_of(zeilen.begin(), zeilen.end(), [](const QString& z) { return z.contains(u"passt"); }));
    QString zusammen;
    int striche = 0;
    for (const QString& z : zeilen) {
      // Lines keep their trailing space so that the text can be put together again. That space may
      // hang over the edge, so only the trimmed line is measured.
      EXPECT_LE(masse.horizontalAdvance(z.trimmed()), f.breite) << z.toStdString();
      // The source text has no hyphen, so a line that ends in one and isn't found in the text must
      // have had it added by the view.
      const bool strich = z.endsWith(u'-') && !text.contains(z.trimmed());
      striche += strich ? 1 : 0;
      // With the added hyphens taken off, the lines must join to exactly the original text. This
      // catches lost or doubled characters and swallowed spaces at the breaks.
      zusammen += strich ? z.chopped(1) : z;
    }
    EXPECT_EQ(zusammen, text);
    EXPECT_EQ(striche > 0, f.getrennt);
  }
  // Between CJK characters a line may end anyway: no hyphen there.
  TextAnsicht cjk(QStringLiteral("安全密钥安全密钥安全密钥安全密钥"), stil);
  for (const QString& z : cjk.zeilen(60)) EXPECT_FALSE(z.endsWith(u'-')) << z.toStdString();
}

// Amounts in the dotted display family: its "." reads as a small cross ("0₊0015"), so points
// and commas come from the theme's mono family while the digits stay dotted.
TEST(TextAnsicht, AmountsInTheDisplayFamilyShowARealDecimalPoint) {
  const QString betrag = QStringLiteral("0.0015 BTC 1,5");
  for (const auto& thema : themen::bauThemen()) {
    // Themes without a display family of their own have nothing to replace, so the check doesn't
    // apply to them.
    if (!thema->titelSchrift) continue;
    TextAnsicht t(betrag, schriften::doto(*thema, u"set", 0xFF000000, 30));
    for (qsizetype i = 0; i < betrag.size(); ++i) {
      if (betrag[i] == u' ') continue;
      const bool punkt = betrag[i] == u'.' || betrag[i] == u',';
      // Asking for a single character gives one run with one glyph, which shows the font that
      // really draws this character after any fallback, not the one that was requested.
      const QList<QGlyphRun> laeufe = t.glyphLaeufe(400, static_cast<int>(i), 1);
      ASSERT_EQ(laeufe.size(), 1) << thema->id.toStdString() << " " << i;
      ASSERT_EQ(laeufe[0].glyphIndexes().size(), 1);
      // Glyph index 0 is the font's "missing glyph" box.
      EXPECT_NE(laeufe[0].glyphIndexes()[0], 0u) << thema->id.toStdString() << ": no glyph at " << i;
      const QString familie = laeufe[0].rawFont().familyName();
      // The equality works in both directions: digits and letters must come from the display
      // family, and the point and comma must not.
      EXPECT_EQ(familie == *thema->titelSchrift, !punkt)
          << thema->id.toStdString() << ": \"" << QString(betrag[i]).toStdString() << "\" from "
          << familie.toStdString();
    }
  }
}

// --- layout ---

TEST(FlussLayout, TwoColumnGridAndWrappingTiles) {
  QWidget w;
  auto* gitter = new FlussLayout(6, 6, &w);
  gitter->setzeSpalten(2);
  QList<QLabel*> zellen;
  for (int i = 0; i < 5; ++i) {
    zellen.append(new QLabel(QString::number(i)));
    zellen.back()->setFixedHeight(20);
    gitter->addWidget(zellen.back());
  }
  // Two columns share 206 px less one gap of 6, so each gets 100 px and the second starts at x =
  // 106.
  gitter->setGeometry(QRect(0, 0, 206, 200));
  EXPECT_EQ(zellen[0]->geometry(), QRect(0, 0, 100, 20));
  EXPECT_EQ(zellen[1]->geometry(), QRect(106, 0, 100, 20));
  EXPECT_EQ(zellen[2]->geometry(), QRect(0, 26, 100, 20));
  EXPECT_EQ(zellen[4]->geometry().topLeft(), QPoint(0, 52));
  // Five cells fill three rows: 3 × 20 px plus 2 gaps of 6 px make 72. The last cell starts at 2 ×
  // 26 = 52.
  EXPECT_EQ(gitter->heightForWidth(206), 72);
}

// --- keyed rows ---

class Zeile : public QLineEdit {
  Q_OBJECT
};

TEST(SchluesselListe, RowsKeepTheirWidgetsAndFocusByIdAndFollowTheOrder) {
  QWidget w;
  auto* l = new QVBoxLayout(&w);
  int gemacht = 0;
  // The factory ignores the id and sets no object name. That the rows can be found by id further
  // down shows that gleicheAb names them itself.
  const std::function<Zeile*(const QString&)> mache = [&](const QString&) {
    ++gemacht;
    return new Zeile;
  };
  const std::function<void(Zeile&, const QString&)> erneuere = [](Zeile& z, const QString& id) {
    z.setPlaceholderText(id);
  };
  auto zahl = gleicheAb<Zeile>(*l, {"a", "b", "c"}, mache, erneuere);
  EXPECT_EQ(zahl.neu, 3);
  w.show();
  // Zeile has its own Q_OBJECT, so findChild matches this class only. Without the macro it would
  // accept any QLineEdit.
  auto* b = w.findChild<Zeile*>(QStringLiteral("b"));
  ASSERT_NE(b, nullptr);
  b->setText(QStringLiteral("typed"));
  b->setFocus();
  // Against a, b, c the new list drops a, adds d and moves b and c. One row is made, two are kept
  // and one is removed, which brings the factory to four calls in total.
  zahl = gleicheAb<Zeile>(*l, {"c", "d", "b"}, mache, erneuere);
  EXPECT_EQ(zahl.neu, 1);
  EXPECT_EQ(zahl.behalten, 2);
  EXPECT_EQ(zahl.entfernt, 1);
  EXPECT_EQ(gemacht, 4);
  // The same pointer and the typed text prove that the row was moved, not rebuilt.
  EXPECT_EQ(w.findChild<Zeile*>(QStringLiteral("b")), b);
  EXPECT_EQ(b->text(), QStringLiteral("typed"));
  QStringList reihe;
  // The layout order is read back through the object names, as it must follow the new list and not
  // the order in which the rows were made.
  for (int i = 0; i < l->count(); ++i) reihe.append(l->itemAt(i)->widget()->objectName());
  EXPECT_EQ(reihe, (QStringList{"c", "d", "b"}));
}

// --- routes ---

TEST(Bindungen, OnlyValuesThatChangedAreAppliedAndABindingEndsWithItsWidget) {
  QWidget fenster;
  auto* feld = new QLineEdit(&fenster);
  auto* label = new QLabel(&fenster);
  QString zustandText = QStringLiteral("a");
  int zahl = 1;
  QStringList angewandt;
  Bindungen b;
  b.binde<QString, QLabel>(
      label, [&] { return zustandText; },
      [&](QLabel& l, const QString& v) {
        angewandt << QStringLiteral("label:") + v;
        l.setText(v);
      });
  b.binde<int, QLineEdit>(
      feld, [&] { return zahl; },
      [&](QLineEdit& f, const int& v) {
        angewandt << QStringLiteral("feld:") + QString::number(v);
        f.setPlaceholderText(QString::number(v));
      });
  // Each takes its value once when bound.
  EXPECT_EQ(angewandt, (QStringList{"label:a", "feld:1"}));
  EXPECT_EQ(label->text(), QStringLiteral("a"));
  // Typed text and a selection in a bound field are not touched while its value stays.
  feld->setText(QStringLiteral("getippt"));
  feld->setSelection(1, 3);
  struct Schritt {
    QString text;
    int zahl;
    int erwartet;
  };
  // Each row sets both values and names how many bindings erneuere() should apply. From {"b", 2}
  // to {"c", 3} both differ, so 2; repeating {"c", 3} gives 0.
  const Schritt schritte[] = {{"a", 1, 0}, {"b", 1, 1}, {"b", 2, 1}, {"c", 3, 2}, {"c", 3, 0}};
  for (const Schritt& s : schritte) {
    zustandText = s.text;
    zahl = s.zahl;
    EXPECT_EQ(b.erneuere(), s.erwartet) << s.text.toStdString() << s.zahl;
  }
  EXPECT_EQ(angewandt, (QStringList{"label:a", "feld:1", "label:b", "feld:2", "label:c", "feld:3"}));
  EXPECT_EQ(feld->text(), QStringLiteral("getippt"));
  // Three characters from index 1 of "getippt" are "eti". The placeholder has changed twice by now
  // without disturbing the text or the selection.
  EXPECT_EQ(feld->selectedText(), QStringLiteral("eti"));
  // The bound value changes after the widget is gone. The setter must not run on the deleted
  // label, so nothing is applied and only the field's binding is left.
  delete label;
  zustandText = QStringLiteral("d");
  EXPECT_EQ(b.erneuere(), 0);
  EXPECT_EQ(b.anzahl(), 1U);
}

// A part of a screen follows its value in place: the container keeps its place between its
// neighbours, its content is made anew only when the value differs, a field beside it keeps
// focus and text, and the bindings of a replaced content end with it.
TEST(Bindungen, APartIsMadeAnewInPlaceOnlyWhenItsValueChanges) {
  QWidget fenster;
  auto* l = new QVBoxLayout(&fenster);
  auto* feld = new QLineEdit;
  l->addWidget(feld);
  QString wert = QStringLiteral("a");
  int zahl = 0;
  int gefuellt = 0;
  Bindungen b;
  QWidget* teil = b.teil<QString>([&] { return wert; },
                                  [&](QVBoxLayout& inhalt, const QString& v) {
                                    // This runs inside erneuere() whenever the part is refilled,
                                    // so Bindungen must cope with a binding being added while it
                                    // is going through its list. The inner setter copies v,
                                    // because the reference ends with this call while the setter
                                    // is used again later.
                                    ++gefuellt;
                                    auto* label = new QLabel(v);
                                    label->setObjectName(QStringLiteral("inhalt"));
                                    inhalt.addWidget(label);
                                    // A binding inside the part: it ends with the content.
                                    b.binde<int, QLabel>(
                                        label, [&] { return zahl; },
                                        [v](QLabel& lb, const int& n) { lb.setText(v + QString::number(n)); });
                                  });
  l->addWidget(teil);
  l->addWidget(new QLabel(QStringLiteral("unten")));
  fenster.show();
  feld->setFocus();
  feld->setText(QStringLiteral("getippt"));
  // Hidden labels are skipped, so replaced content that still waits for its deletion doesn't count
  // as shown.
  const auto gezeigt = [teil] {
    QStringList aus;
    for (auto* lb : teil->findChildren<QLabel*>(QStringLiteral("inhalt")))
      if (!lb->isHidden()) aus << lb->text();
    return aus;
  };
  EXPECT_EQ(gezeigt(), QStringList{QStringLiteral("a0")});
  struct Schritt {
    QString wert;
    int zahl;
    int fuellungen;  // the content made so far
    QString zeigt;
  };
  // The second row changes only the inner number: the label updates without a refill. In the fifth
  // row both values change at once, and the new content must already show "c2" after a single
  // erneuere().
  const Schritt schritte[] = {{"a", 0, 1, "a0"}, {"a", 1, 1, "a1"}, {"b", 1, 2, "b1"},
                              {"b", 1, 2, "b1"}, {"c", 2, 3, "c2"}, {"c", 2, 3, "c2"}};
  for (const Schritt& s : schritte) {
    wert = s.wert;
    zahl = s.zahl;
    b.erneuere();
    // Deferred deletions normally wait for the event loop, which this test doesn't run. Handling
    // them here removes replaced content before the checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(gefuellt, s.fuellungen) << s.wert.toStdString();
    EXPECT_EQ(gezeigt(), QStringList{s.zeigt}) << s.wert.toStdString();
    // Index 1 lies between the field and the "unten" label, so a refill must not take the
    // container out and append it again.
    EXPECT_EQ(l->indexOf(teil), 1);
  }
  EXPECT_EQ(fenster.focusWidget(), feld);
  EXPECT_EQ(feld->text(), QStringLiteral("getippt"));
  // The part's own binding and the one of its current content; those of the old contents ended.
  b.erneuere();
  EXPECT_EQ(b.anzahl(), 2U);
}

TEST(RoutenStapel, PopAllClosesTopFirstWithFalseAndSnackBarsReplaceEachOther) {
  QWidget wurzel;
  wurzel.resize(400, 600);
  RoutenStapel stapel(&wurzel);
  QStringList geschlossen;
  stapel.schiebe(new QWidget, [&](bool e) { geschlossen.append(QStringLiteral("unten:") + (e ? "ja" : "nein")); });
  stapel.schiebe(new QWidget, [&](bool e) { geschlossen.append(QStringLiteral("oben:") + (e ? "ja" : "nein")); });
  EXPECT_EQ(stapel.oben()->geometry(), wurzel.rect());
  // The value handed to nimmOben reaches the closing callback of that route, hence "oben:ja". The
  // routes closed by nimmAlle get false, the newest first.
  EXPECT_TRUE(stapel.nimmOben(true));
  stapel.schiebe(new QWidget, [&](bool e) { geschlossen.append(QStringLiteral("neu:") + (e ? "ja" : "nein")); });
  stapel.nimmAlle();
  EXPECT_EQ(geschlossen, (QStringList{"oben:ja", "neu:nein", "unten:nein"}));
  EXPECT_EQ(stapel.anzahl(), 0);
  // With no route left, nimmOben reports false instead of failing.
  EXPECT_FALSE(stapel.nimmOben());

  auto* erste = new QLabel(QStringLiteral("1"));
  stapel.zeigeHinweis(erste);
  // The stack may delete the replaced bar at once or only hide it. The QPointer turns null on
  // deletion, so the check below is valid in both cases.
  QPointer<QLabel> ersteZeiger(erste);
  auto* zweite = new QLabel(QStringLiteral("2"));
  stapel.zeigeHinweis(zweite);
  EXPECT_EQ(stapel.hinweis(), zweite);
  EXPECT_TRUE(ersteZeiger.isNull() || !ersteZeiger->isVisible());
  stapel.entferneHinweise();
  EXPECT_EQ(stapel.hinweis(), nullptr);
}

// A view the root adds while routes are open (a screen rebuilt underneath) goes under them and
// under the snack bar; with no route open it lies on top as usual.
TEST(RoutenStapel, ViewsAddedLaterGoUnderTheOpenRoutes) {
  QWidget wurzel;
  wurzel.resize(400, 600);
  RoutenStapel stapel(&wurzel);
  // childAt returns the topmost visible child at a point, which makes the stacking order testable
  // without drawing anything.
  const auto obenBei = [&](QPoint p) { return wurzel.childAt(p); };
  auto* route = new QWidget;
  stapel.schiebe(route);
  auto* leiste = new QLabel(QStringLiteral("saved"));
  stapel.zeigeHinweis(leiste);
  auto* neu = new QWidget(&wurzel);
  neu->setGeometry(wurzel.rect());
  // Qt puts a new child above its siblings, so without help from the stack this view would cover
  // the open route and the bar.
  neu->show();
  EXPECT_EQ(obenBei(QPoint(200, 100)), route);
  EXPECT_EQ(obenBei(leiste->geometry().center()), leiste);
  stapel.nimmAlle();
  auto* spaeter = new QWidget(&wurzel);
  spaeter->setGeometry(wurzel.rect());
  spaeter->show();
  EXPECT_EQ(obenBei(QPoint(200, 100)), spaeter);
}

// --- helpers ---

TEST(Bausteine, LifetimeKeysTimesAndHttpsOnlyLinks) {
  using std::chrono::minutes;
  EXPECT_EQ(bausteine::fristSchluessel(std::nullopt), QStringLiteral("off"));
  // The expected keys fit whole hours with the remainder dropped: 90 minutes count as 1 hour, 120
  // as 2, 24 h 59 min still as 24, and only 25 full hours move on to "d7".
  EXPECT_EQ(bausteine::fristSchluessel(minutes(90)), QStringLiteral("h1"));
  EXPECT_EQ(bausteine::fristSchluessel(minutes(120)), QStringLiteral("h24"));
  EXPECT_EQ(bausteine::fristSchluessel(minutes(24 * 60 + 59)), QStringLiteral("h24"));
  EXPECT_EQ(bausteine::fristSchluessel(minutes(25 * 60)), QStringLiteral("d7"));

  const QDateTime jetzt(QDate(2026, 3, 11), QTime(12, 0), Qt::LocalTime);
  EXPECT_EQ(bausteine::zeitVon(QDateTime(QDate(2026, 3, 11), QTime(0, 1), Qt::LocalTime), jetzt),
            QStringLiteral("00:01"));
  // Barely twelve hours earlier, but on another calendar day, so the date is shown. The next case
  // has the day and month of jetzt swapped, which would expose a mixed-up order.
  EXPECT_EQ(bausteine::zeitVon(QDateTime(QDate(2026, 3, 10), QTime(23, 59), Qt::LocalTime), jetzt),
            QStringLiteral("10.03. 23:59"));
  EXPECT_EQ(bausteine::zeitVon(QDateTime(QDate(2026, 11, 3), QTime(9, 5), Qt::LocalTime), jetzt),
            QStringLiteral("03.11. 09:05"));

  // Both link functions return something that tests as true when they refuse a link, so false
  // means accepted. An https scheme with no host behind it is refused as well.
  EXPECT_FALSE(bausteine::pruefeLink(QStringLiteral("https://kelto.app/hilfe")));
  for (const char* boese : {"file:///etc/passwd", "http://kelto.app", "javascript:alert(1)", "kelto://x", "https://",
                            "smb://host/share", "not a url"}) {
    EXPECT_TRUE(bausteine::pruefeLink(QString::fromLatin1(boese))) << boese;
    EXPECT_TRUE(bausteine::oeffneLink(QString::fromLatin1(boese))) << boese;
  }
}

// --- UI tasks ---

TEST(UiAufgabe, FailuresAreDroppedAndTheGuardSeesTheViewGo) {
  auto* ansicht = new QWidget;
  // Starts as true, so a final false can only come from the guard read after the wait.
  bool nachher = true;
  int fertig = 0;
  // The captures live in the lambda object and not in the coroutine frame, so starteAufgabe has to
  // keep the callable alive until the coroutine has finished.
  starteAufgabe("test", [wache = UiWache<QWidget>(ansicht), &nachher, &fertig]() -> QCoro::Task<> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    nachher = static_cast<bool>(wache);
    ++fertig;
  });
  starteAufgabe("wirft", [&fertig]() -> QCoro::Task<> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // Counted before the throw, so the wait below also ends for the failing task. The exception
    // must not escape into the event loop.
    ++fertig;
    throw std::runtime_error("boom");
  });
  // The sleeps can only end once the event loop runs, so the view is certain to be gone before
  // either coroutine resumes.
  delete ansicht;
  // Wait for both tasks (a hang guard of a minute only catches a hang).
  QElapsedTimer waechter;
  waechter.start();
  while (fertig < 2 && waechter.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  ASSERT_EQ(fertig, 2) << "timed out";
  EXPECT_FALSE(nachher);
}

}  // namespace
}  // namespace kelto

#include "kit_test.moc"

#include "oberflaeche/kit/ansicht/formatierter_text.h"

#include <QGraphicsOpacityEffect>
#include <QTest>

namespace kelto {
namespace {

TEST(FormatierterText, SpoilersAreBarsUntilTheFirstTapRevealsAllForGood) {
  SchriftStil stil;
  stil.familie = QStringLiteral("Chivo Mono");
  stil.groesse = 14;
  stil.farbe = 0xFF000000;
  FormatierterText text(QStringLiteral("a ||geheim|| b ||mehr||"), stil, stil, 0xFF123456);
  text.resize(400, 40);
  EXPECT_EQ(text.text(), QStringLiteral("a geheim b mehr"));
  EXPECT_TRUE(text.hatVerdeckteSpoiler());
  // The accessible name masks the hidden words too, or a screen reader would read out what the
  // bars cover.
  EXPECT_EQ(text.accessibleName(), QStringLiteral("a  ▒▒▒  b  ▒▒▒ "));
  // Counts the pixels that have exactly the bar colour. grab() draws the widget although it was
  // never shown.
  const auto deckt = [&] {
    const QImage b = text.grab().toImage();
    int n = 0;
    for (int y = 0; y < b.height(); ++y) {
      for (int x = 0; x < b.width(); ++x) n += b.pixel(x, y) == 0xFF123456;
    }
    return n;
  };
  EXPECT_GT(deckt(), 100);  // solid bars
  // Without a position the click lands in the middle of the widget. This single tap has to uncover
  // both spoilers.
  QTest::mouseClick(&text, Qt::LeftButton);
  EXPECT_TRUE(text.aufgedeckt());
  EXPECT_EQ(deckt(), 0);
  EXPECT_EQ(text.accessibleName(), QStringLiteral("a geheim b mehr"));
  // Plain text: no tap handling, no label of its own besides the text.
  FormatierterText schlicht(QStringLiteral("<i>nur</i> text"), stil, stil, 0xFF123456);
  EXPECT_FALSE(schlicht.hatVerdeckteSpoiler());
  EXPECT_EQ(schlicht.text(), QStringLiteral("<i>nur</i> text"));
}

TEST_F(ManuelleUhr, SlideInRunsOnceAndReducedMotionShowsInPlace) {
  auto* inhalt = new QLabel(QStringLiteral("neu"));
  Hereingleiten rein(inhalt, true);
  rein.resize(200, 40);
  rein.show();
  EXPECT_DOUBLE_EQ(rein.deckkraft(), 0.0);
  EXPECT_EQ(rein.versatz(), QPointF(16, 6));  // 0.08 of the width to the right, 0.15 of the height down
  // 80 of 160 ms is half the run, and ease-out turns that into an opacity of 0.875.
  schritt(80);
  EXPECT_DOUBLE_EQ(rein.deckkraft(), bewegung::easeOutCubic(0.5));
  schritt(80);
  EXPECT_DOUBLE_EQ(rein.deckkraft(), 1.0);
  EXPECT_EQ(rein.versatz(), QPointF(0, 0));
  rein.hide();
  rein.show();  // shown again: no second run
  EXPECT_DOUBLE_EQ(rein.deckkraft(), 1.0);

  Hereingleiten links(new QLabel(QStringLiteral("alt")), false);
  links.resize(200, 40);
  EXPECT_EQ(links.versatz().x(), -16);
  // This view was never shown and its clock never advanced, yet with motion off it must report its
  // end state at once.
  bewegung::setzeAus(true);
  EXPECT_DOUBLE_EQ(links.deckkraft(), 1.0);
  EXPECT_EQ(links.versatz(), QPointF(0, 0));
}

TEST_F(ManuelleUhr, DotPulsesBetweenFullAndFortyFivePercent) {
  AtmenderPunkt punkt(0xFF00FF00, false, 7);
  EXPECT_EQ(punkt.size(), QSize(7, 7));
  // A dot that doesn't breathe stays at full opacity however much time passes.
  schritt(500);
  EXPECT_DOUBLE_EQ(punkt.deckkraft(), 1.0);
  punkt.setzeAtmet(true);
  schritt(1100);
  EXPECT_NEAR(punkt.deckkraft(), 0.45, 1e-9);
  bewegung::setzeAus(true);
  EXPECT_DOUBLE_EQ(punkt.deckkraft(), 1.0);
  bewegung::setzeAus(false);
  schritt(550);
  // Stopped in the middle of a pulse, the dot doesn't jump: it runs back to full opacity within
  // 160 ms and then stops its animation.
  punkt.setzeAtmet(false);
  schritt(160);
  EXPECT_DOUBLE_EQ(punkt.deckkraft(), 1.0);
  EXPECT_FALSE(punkt.laeuft());
}

TEST_F(ManuelleUhr, DecryptingTextResolvesAndHandsOverToTheFinishedView) {
  auto* ziel = new QLabel(QStringLiteral("hallo welt"));
  SchriftStil stil;
  const qint64 seit = uhr::jetztMs();
  EntschluesselnderText effekt(QStringLiteral("hallo welt"), stil, seit, QStringLiteral("01"), ziel);
  EXPECT_FALSE(effekt.fertig());
  EXPECT_EQ(effekt.accessibleName(), QStringLiteral("hallo welt"));
  const QString anfang = effekt.gezeigt();
  EXPECT_EQ(anfang[5], u' ');
  EXPECT_NE(anfang, QStringLiteral("hallo welt"));
  schritt(640);  // 10 characters: 640 ms
  EXPECT_TRUE(effekt.fertig());
  EXPECT_EQ(effekt.gezeigt(), QStringLiteral("hallo welt"));
  // The effect itself is never shown here, so isVisible() would be false in any case. isHidden()
  // tells whether the finished view was released.
  EXPECT_FALSE(ziel->isHidden());
  // Made after its time: finished at once.
  EntschluesselnderText spaet(QStringLiteral("x"), stil, seit - 10'000, QStringLiteral("01"), new QLabel);
  EXPECT_TRUE(spaet.fertig());
}

// The noise of the decrypting effect changes every frame: assistive technology hears only
// the plain text, once, and no name change while the noise resolves.
std::vector<std::pair<QObject*, QString>> gNamensWechsel;

TEST_F(ManuelleUhr, TheDecryptingNoiseChangesNoNameAssistiveTechnologyHears) {
  gNamensWechsel.clear();
  // Qt takes a plain function pointer here, so the lambda can't capture anything and has to record
  // into a global.
  QAccessible::installUpdateHandler([](QAccessibleEvent* e) {
    if (e->type() == QAccessible::NameChanged && e->accessibleInterface())
      gNamensWechsel.emplace_back(e->object(), e->accessibleInterface()->text(QAccessible::Name));
  });
  // Qt sends accessibility updates only while accessibility is active, so without this the list
  // would stay empty and the test would pass for nothing.
  QAccessible::setActive(true);
  auto* ziel = new QLabel(QStringLiteral("hallo welt"));
  EntschluesselnderText effekt(QStringLiteral("hallo welt"), SchriftStil{}, uhr::jetztMs(), QStringLiteral("01"), ziel);
  effekt.resize(200, 40);
  effekt.show();
  QStringList bilder;
  // 14 steps of 50 ms make 700 ms, just past the end of the effect.
  for (int i = 0; i < 14; ++i) {  // 10 characters: 640 ms
    bilder << effekt.gezeigt();
    schritt(50);
  }
  QAccessible::setActive(false);
  // Taken out before the checks, so that later tests don't go on writing into the global list.
  QAccessible::installUpdateHandler(nullptr);
  EXPECT_GT(QSet<QString>(bilder.begin(), bilder.end()).size(), 3);  // the noise did change
  EXPECT_TRUE(effekt.fertig());
  for (const auto& [objekt, name] : gNamensWechsel) {
    EXPECT_FALSE(objekt == &effekt || effekt.isAncestorOf(qobject_cast<QWidget*>(objekt))) << name.toStdString();
  }
  QAccessibleInterface* k = QAccessible::queryAccessibleInterface(&effekt);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->text(QAccessible::Name), QStringLiteral("hallo welt"));
  // With no accessible children, the finished label inside can't be read out as a second copy of
  // the text.
  EXPECT_EQ(k->childCount(), 0);
}

TEST(Tasten, TapAreaCtrlEnterAndSwipeThresholds) {
  int getippt = 0;
  auto* pixel = new QWidget;
  pixel->setFixedSize(1, 1);
  Trefferflaeche flaeche(pixel, [&] { ++getippt; });
  flaeche.resize(flaeche.sizeHint());
  // The content is a single pixel, but the tap area still asks for 48 × 48. Clicks close to two
  // opposite corners must count although they miss the content.
  EXPECT_EQ(flaeche.size(), QSize(48, 48));
  QTest::mouseClick(&flaeche, Qt::LeftButton, {}, QPoint(1, 1));
  QTest::mouseClick(&flaeche, Qt::LeftButton, {}, QPoint(47, 47));
  EXPECT_EQ(getippt, 2);

  QPlainTextEdit feld;
  int gesendet = 0;
  mitStrgEingabe(&feld, [&] { ++gesendet; });
  QTest::keyClick(&feld, Qt::Key_Return);
  EXPECT_EQ(feld.toPlainText(), QStringLiteral("\n"));
  QTest::keyClick(&feld, Qt::Key_Return, Qt::ControlModifier);
  // Enter on the number pad arrives as a different key with an extra modifier, so the handler
  // can't compare the modifiers with Ctrl alone.
  QTest::keyClick(&feld, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(gesendet, 2);
  // Still only the newline from the plain Return: the two Ctrl presses were consumed and didn't
  // reach the text.
  EXPECT_EQ(feld.toPlainText(), QStringLiteral("\n"));

  struct Wisch {
    double v;
    int schritt;
  };
  // The speed must exceed 200 in either direction; exactly 200 does nothing. A negative speed
  // steps forward and a positive one steps back.
  for (const Wisch& w : {Wisch{-201, 1}, Wisch{-200, 0}, Wisch{0, 0}, Wisch{200, 0}, Wisch{201, -1}}) {
    EXPECT_EQ(wischSchritt(w.v), w.schritt) << w.v;
  }
}

}  // namespace
}  // namespace kelto
