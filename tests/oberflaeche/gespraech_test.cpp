// The conversation screens on a fake state: the decisions as tables, then the view, the
// input with reply, edit and scheduling, the bubbles with their marks, reactions, the
// message menu and the encryption sheet.
#include "am_fenster.h"
#include "ansagen.h"
#include "core/net/relay_client/relay_client.h"
#include "einfuegen.h"
#include "gespraech_fixture.h"
#include "oberflaeche/gespraech/gespraech_logik.h"
#include "oberflaeche/gespraech/standbild_gespraech.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/formatierter_text.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "support/sicht_test.h"
#include "support/warte_bis.h"
#include "wie_eine_person.h"
#include "zugangs_baum.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTest>
#include <QTextBlock>
#include <QTimeEdit>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace kelto::gespraech {
namespace {

using test::warteBis;

// The id of the message whose row holds the widget.
QString blasenId(QWidget* w) {
  for (; w; w = w->parentWidget()) {
    if (w->parentWidget() && w->parentWidget()->objectName() == QLatin1StringView("nachrichten-zeilen"))
      return w->objectName();
  }
  return {};
}

// --- decisions ---

TEST(GespraechLogik, ErrorKeysByTableOrderPrefixAndVerbatim) {
  const std::pair<const char*, const char*> faelle[] = {{"zuLang", "tooLong"},
                                                        {"anhangFehler", "attachNet"},
                                                        {"anhangZuGross:6000:5000", "attachTooBig"},
                                                        {"geplantVorbei", "schedulePast"},
                                                        {"sicherungPasstNicht", "backupWrong"},
                                                        {"etwasAnderes", ""},
                                                        {"anhangZuGross", ""}};
  for (const auto& [fehler, text] : faelle) {
    SCOPED_TRACE(fehler);
    const auto k = fehlerSchluessel(QString::fromLatin1(fehler));
    EXPECT_EQ(k.value_or(QString()), QString::fromLatin1(text));
  }
}

TEST(GespraechLogik, LifetimeKeysAndSafetyNumberGroups) {
  const std::pair<std::optional<std::int64_t>, const char*> faelle[] = {
      {std::nullopt, "std"}, {0, "off"}, {3600, "1h"}, {7200, "24h"}, {86400, "24h"}, {86401, "7d"}};
  for (const auto& [sek, key] : faelle) EXPECT_EQ(chatFristSchluessel(sek), QString::fromLatin1(key));
  EXPECT_EQ(fristWert(QStringLiteral("std")), std::nullopt);
  EXPECT_EQ(fristWert(QStringLiteral("7d")), 604800);
  const QStringList zwoelf = pruefnummerGruppen(QString(60, u'1'));
  EXPECT_EQ(zwoelf.size(), 12);
  EXPECT_TRUE(std::all_of(zwoelf.begin(), zwoelf.end(), [](const QString& g) { return g.size() == 5; }));
  const QStringList dreizehn = pruefnummerGruppen(QString(62, u'1'));
  ASSERT_EQ(dreizehn.size(), 13);
  EXPECT_EQ(dreizehn.back().size(), 2);
}

TEST(GespraechLogik, MenuEntriesByStateAgeAndChat) {
  GNachricht widerrufenEigen = nachricht(QStringLiteral("1"), QStringLiteral("x"), true);
  widerrufenEigen.widerrufen = true;
  GNachricht alt = nachricht(QStringLiteral("2"), QStringLiteral("x"), true, 24 * kStunde + 1);
  GNachricht genau = nachricht(QStringLiteral("3"), QStringLiteral("x"), true, 24 * kStunde);
  GNachricht umfrage = nachricht(QStringLiteral("4"), QStringLiteral("{}"), true, 10 * 60'000);
  umfrage.art = GNachricht::Art::umfrage;
  GNachricht fremd = nachricht(QStringLiteral("5"), QStringLiteral("x"), false);
  fremd.sternMs = 1;
  fremd.angeheftetMs = 1;
  struct Fall {
    const char* name;
    GNachricht n;
    bool gruppe;
    QStringList erwartet;
  };
  const Fall faelle[] = {
      {"revoked", widerrufenEigen, false, {"deleteMe"}},
      {"revoked own in group", widerrufenEigen, true, {"msgInfo", "deleteMe"}},
      {"own text older than a day", alt, false, {"reply", "pinMsg", "star", "copyMsg", "deleteMe"}},
      {"exactly a day", genau, false, {"reply", "pinMsg", "star", "copyMsg", "edit", "deleteAll", "deleteMe"}},
      {"own poll of 10 minutes", umfrage, false, {"reply", "pinMsg", "star", "deleteAll", "deleteMe"}},
      {"peer's pinned starred in group", fremd, true, {"reply", "unpinMsg", "unstar", "copyMsg", "deleteMe"}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(menueEintraege(f.n, f.gruppe, kJetzt), f.erwartet);
  }
}

TEST(GespraechLogik, ReactionChipsCountInFirstOccurrenceOrder) {
  const QList<std::pair<QString, QString>> r{
      {kA, QStringLiteral("👍")}, {QStringLiteral("EIGENE"), QStringLiteral("😂")}, {kB, QStringLiteral("👍")}};
  const QList<Chip> chips = reaktionsChips(r, QStringLiteral("EIGENE"));
  ASSERT_EQ(chips.size(), 2);
  EXPECT_EQ(chips[0].text, QStringLiteral("👍"));
  EXPECT_EQ(chips[0].anzahl, 2);
  EXPECT_FALSE(chips[0].eigen);
  EXPECT_EQ(chips[1].anzahl, 1);
  EXPECT_TRUE(chips[1].eigen);
}

TEST(GespraechLogik, ScrollDecisionKeyedOnChatCountAndNewest) {
  HaltLage l;
  const QString m5 = QStringLiteral("m5");
  EXPECT_EQ(haltUnten(l, kA, 5, m5, false), Halt::springen);  // opening jumps even without auto scroll
  EXPECT_EQ(haltUnten(l, kA, 5, m5, true), Halt::nichts);     // status, edit, reaction: same messages
  EXPECT_EQ(haltUnten(l, kA, 6, QStringLiteral("m6"), false), Halt::nichts);
  EXPECT_EQ(haltUnten(l, kA, 7, QStringLiteral("m7"), true), Halt::gleitenWennNah);
  // A full page: the oldest loaded goes as the newest comes.
  EXPECT_EQ(haltUnten(l, kA, 7, QStringLiteral("m8"), true), Halt::gleitenWennNah);
  l.geradeGesendet = true;
  EXPECT_EQ(haltUnten(l, kA, 8, QStringLiteral("m9"), true), Halt::gleitenImmer);
  EXPECT_FALSE(l.geradeGesendet);
  EXPECT_EQ(haltUnten(l, kB, 8, QStringLiteral("m9"), true), Halt::springen);
  // Opened before the history was loaded: the history's arrival opens it.
  EXPECT_EQ(haltUnten(l, kA, 0, QString(), false), Halt::springen);
  EXPECT_EQ(haltUnten(l, kA, 60, QStringLiteral("m60"), false), Halt::springen);
  EXPECT_EQ(haltUnten(l, kA, 61, QStringLiteral("m61"), false), Halt::nichts);
}

TEST(GespraechLogik, ScheduleStartsAnHourAheadTomorrowAfterMidnight) {
  const PlanStart spaet = planStart(QDateTime(QDate(2026, 12, 15), QTime(23, 30)));
  EXPECT_EQ(spaet.datum, QDate(2026, 12, 16));
  EXPECT_EQ(spaet.zeit, QTime(0, 30));
  EXPECT_EQ(spaet.erstes, QDate(2026, 12, 15));
  const PlanStart frueh = planStart(QDateTime(QDate(2026, 12, 15), QTime(10, 5, 42)));
  EXPECT_EQ(frueh.datum, QDate(2026, 12, 15));
  EXPECT_EQ(frueh.zeit, QTime(11, 5));
  EXPECT_EQ(frueh.letztes, QDate(2027, 12, 15));
}

// A scheduled text that went out moves from where it was written to its sending time; one that
// still waits stays, and is passed over when another finds its place.
TEST(GespraechLogik, ASentScheduledTextStandsAtItsSendingTime) {
  const auto am = [](const char* id, std::int64_t ms, std::optional<std::int64_t> faellig = std::nullopt,
                     GNachricht::Status status = GNachricht::Status::sent) {
    GNachricht n;
    n.id = QString::fromLatin1(id);
    n.eigen = faellig.has_value();
    n.gesendetMs = faellig.value_or(ms);
    n.faelligMs = faellig;
    n.status = status;
    return n;
  };
  const auto ids = [](const QList<GNachricht>& l) {
    QStringList aus;
    for (const GNachricht& n : l) aus << n.id;
    return aus.join(u' ');
  };
  const auto wartet = GNachricht::Status::sending;
  struct Fall {
    const char* name;
    QList<GNachricht> verlauf;
    QString erwartet;
  };
  const Fall faelle[] = {
      {"sent moves to its time", {am("a", 10), am("s", 0, 25), am("b", 20), am("c", 30)}, "a b s c"},
      {"sent after everything goes last", {am("s", 0, 99), am("a", 10), am("b", 20)}, "a b s"},
      {"waiting keeps its place", {am("a", 10), am("w", 0, 25, wartet), am("b", 20), am("c", 30)}, "a w b c"},
      {"a waiting one is passed over",
       {am("a", 10), am("w", 0, 40, wartet), am("s", 0, 25), am("b", 20), am("c", 30)},
       "a w b s c"},
      {"two sent keep their times' order", {am("s2", 0, 27), am("s1", 0, 25), am("a", 20), am("b", 30)}, "a s1 s2 b"},
      {"a received message with no schedule stays", {am("b", 20), am("a", 10)}, "b a"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(ids(inSendeFolge(f.verlauf)), f.erwartet);
  }
  // Nothing to move: the history comes back shared, so that the view's comparison with the
  // history it last showed does not walk ten thousand messages on every notification.
  const QList<GNachricht> ohne{am("a", 10), am("w", 0, 25, wartet), am("b", 20)};
  EXPECT_EQ(inSendeFolge(ohne).constData(), ohne.constData());
}

TEST(GespraechLogik, HintLineAndExcerpts) {
  const Texte t = [](const QString& k) { return en(k); };
  EXPECT_EQ(hinweisTeile(false, 3600, true, t).join(QStringLiteral(" · ")),
            QStringLiteral("Nearby only · messages are waiting · End-to-end encrypted · Messages delete after 1 hour"));
  EXPECT_EQ(hinweisTeile(true, std::nullopt, false, t).join(QStringLiteral(" · ")),
            QStringLiteral("Screenshot protection on · End-to-end encrypted"));
  StandbildGespraech st;
  st.umfragen.insert(QStringLiteral("U"), QStringLiteral("Lunch?"));
  GNachricht n = nachricht(QStringLiteral("1"), QStringLiteral("*fett* ||geheim||"), false);
  EXPECT_EQ(auszug(n, st, t), QStringLiteral("fett ▒▒▒"));
  n.art = GNachricht::Art::anhang;
  n.body = QStringLiteral("Sprachnachricht-20261215-103000.m4a");
  EXPECT_EQ(auszug(n, st, t), QStringLiteral("Voice message"));
  n.body = QStringLiteral("plan.pdf");
  EXPECT_EQ(auszug(n, st, t), QStringLiteral("Attachment: plan.pdf"));
  n.art = GNachricht::Art::umfrage;
  n.body = QStringLiteral("U");
  EXPECT_EQ(auszug(n, st, t), QStringLiteral("Poll: Lunch?"));
  n.body = QStringLiteral("kaputt");
  EXPECT_EQ(auszug(n, st, t), QString());
  n.widerrufen = true;
  EXPECT_EQ(auszug(n, st, t), QStringLiteral("This message was deleted"));
}

// --- the screens ---

TEST_F(GespraechTest, BubblesShowMarksByStatusAndKind) {
  GNachricht gelesen = nachricht(QStringLiteral("m1"), QStringLiteral("read"), true);
  gelesen.status = GNachricht::Status::read;
  GNachricht zugestellt = nachricht(QStringLiteral("m2"), QStringLiteral("delivered"), true);
  zugestellt.status = GNachricht::Status::delivered;
  GNachricht weg = nachricht(QStringLiteral("m3"), QStringLiteral("secret"), true);
  weg.widerrufen = true;
  weg.ueberNaehe = true;
  weg.bearbeitet = true;
  weg.sternMs = 1;
  weg.antwortAuf = QStringLiteral("m1");
  GNachricht antwort = nachricht(QStringLiteral("m4"), QStringLiteral("answer"), false);
  antwort.antwortAuf = QStringLiteral("fehlt");
  GNachricht geplant = nachricht(QStringLiteral("m5"), QStringLiteral("later"), true);
  geplant.status = GNachricht::Status::sending;
  geplant.faelligMs = kJetzt + 2 * kStunde;
  st.verlauf.insert(kA, {gelesen, zugestellt, weg, antwort, geplant});
  Home& h = oeffne();
  const Pal p = h.p();

  auto* markeGelesen = finde<TextAnsicht>(QStringLiteral("marke"), zeile(QStringLiteral("m1")));
  ASSERT_NE(markeGelesen, nullptr);
  EXPECT_EQ(markeGelesen->text(), QStringLiteral("✓✓"));
  EXPECT_EQ(markeGelesen->stil().farbe, p.accentText);
  auto* markeZu = finde<TextAnsicht>(QStringLiteral("marke"), zeile(QStringLiteral("m2")));
  EXPECT_EQ(markeZu->text(), QStringLiteral("✓✓"));
  EXPECT_EQ(markeZu->stil().farbe, p.textFaint);

  QWidget* w = zeile(QStringLiteral("m3"));
  EXPECT_EQ(textVon(QStringLiteral("widerrufen"), w), en(QStringLiteral("deletedMine")));
  EXPECT_NE(finde(QStringLiteral("ueber-naehe"), w), nullptr);
  EXPECT_NE(finde(QStringLiteral("marke"), w), nullptr);
  EXPECT_EQ(finde(QStringLiteral("zitat"), w), nullptr);
  EXPECT_EQ(finde(QStringLiteral("stern-m3"), w), nullptr);
  EXPECT_EQ(finde(QStringLiteral("bearbeitet"), w), nullptr);

  QWidget* a = zeile(QStringLiteral("m4"));
  EXPECT_EQ(finde<TextAnsicht>(QString(), finde(QStringLiteral("zitat"), a))->text(), en(QStringLiteral("replyGone")));
  EXPECT_EQ(finde(QStringLiteral("absender"), a), nullptr);  // one-to-one
  EXPECT_EQ(finde(QStringLiteral("marke"), a), nullptr);     // not own

  QWidget* g = zeile(QStringLiteral("m5"));
  EXPECT_TRUE(textVon(QStringLiteral("zeit"), g).startsWith(QStringLiteral("scheduled ")));
  EXPECT_EQ(finde<TextAnsicht>(QStringLiteral("zeit"), g)->stil().farbe, p.accentText);
  EXPECT_EQ(finde(QStringLiteral("marke"), g), nullptr);
}

TEST_F(GespraechTest, AReceivedTextIsSeenWholeDuringAndAfterTheDecryptingEffect) {
  bewegung::setzeAus(false);
  const QString body =
      QStringLiteral("Meet me at the north pier at half past ten, bring the tickets and a warm coat for the boat.");
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), body, false)});
  st.neu.insert(QStringLiteral("m1"));
  oeffne();
  vergeht(200);  // the bubble has slid in
  auto* effekt = finde<EntschluesselnderText>(QStringLiteral("entschluesseln-m1"));
  ASSERT_NE(effekt, nullptr);
  ASSERT_FALSE(effekt->fertig());
  QWidget* blase = finde(QStringLiteral("blase"), zeile(QStringLiteral("m1")));
  ASSERT_NE(blase, nullptr);
  const auto rauschen = [&] {
    for (auto* t : effekt->findChildren<TextAnsicht*>(QString(), Qt::FindDirectChildrenOnly))
      if (!t->isHidden() && t->objectName() != QStringLiteral("koerper")) return t;
    return static_cast<TextAnsicht*>(nullptr);
  };
  for (const std::int64_t ms : {0, 400}) {
    vergeht(ms);
    SCOPED_TRACE(ms);
    ASSERT_FALSE(effekt->fertig());
    ASSERT_NE(rauschen(), nullptr);
    EXPECT_GT(blase->height(), effekt->height());
    EXPECT_GE(effekt->height(), rauschen()->heightForWidth(effekt->width()));
    EXPECT_GT(rauschen()->heightForWidth(effekt->width()), 20);  // the text takes more than one line
    pruefeSicht(QStringLiteral("during the effect"));
  }
  vergeht(1300);
  ASSERT_TRUE(effekt->fertig());
  auto* koerper = finde<FormatierterText>(QStringLiteral("koerper"), zeile(QStringLiteral("m1")));
  ASSERT_NE(koerper, nullptr);
  EXPECT_EQ(koerper->text(), body);
  EXPECT_TRUE(koerper->isVisible());
  EXPECT_GE(koerper->height(), koerper->heightForWidth(koerper->width()));
  EXPECT_GT(koerper->height(), 20);
  EXPECT_TRUE(test::erreichbar(koerper));
  pruefeSicht(QStringLiteral("after the effect"));
}

// Where a bubble's body puts its ink, line by line: the columns of the text's letters and of
// the emoji's colour, in the body's own pixels.
struct Tinte {
  struct Zeile {
    int links = INT_MAX, rechts = -1;  // any ink
    double buchstaben = 0, bunt = 0;   // sums of x, for the centres
    int buchstabenZahl = 0, buntZahl = 0;
    double buchstabenMitte() const { return buchstabenZahl ? buchstaben / buchstabenZahl : -1; }
    double buntMitte() const { return buntZahl ? bunt / buntZahl : -1; }
  };
  QList<Zeile> zeilen;
  int breite = 0;
};

// Renders the bubble as it shows and reads the body's part of the picture; the background is
// the bubble's own colour in its padding beside the body.
Tinte tinteIn(QWidget* blase, QWidget* koerper, const char* bild) {
  const QImage ganz = blase->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  if (qEnvironmentVariableIsSet("KELTO_BILDER"))
    ganz.save(qEnvironmentVariable("KELTO_BILDER") + QStringLiteral("/blase-") + QString::fromLatin1(bild) +
              QStringLiteral(".png"));
  const double dpr = ganz.devicePixelRatio();
  const QRect r(koerper->mapTo(blase, QPoint(0, 0)) * dpr, koerper->size() * dpr);
  const QColor grund = ganz.pixelColor(r.left() - static_cast<int>(5 * dpr), r.center().y());
  Tinte t;
  t.breite = r.width();
  bool inZeile = false;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    Tinte::Zeile z;
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = ganz.pixelColor(x, y);
      const int abstand =
          std::abs(c.red() - grund.red()) + std::abs(c.green() - grund.green()) + std::abs(c.blue() - grund.blue());
      if (abstand < 90) continue;
      const int dx = x - r.left();
      z.links = std::min(z.links, dx);
      z.rechts = std::max(z.rechts, dx);
      const int saettigung = std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
      if (saettigung > 110) {
        z.bunt += dx;
        ++z.buntZahl;
      } else {
        z.buchstaben += dx;
        ++z.buchstabenZahl;
      }
    }
    if (z.rechts < 0) {
      inZeile = false;
      continue;
    }
    if (!inZeile) t.zeilen.append(Tinte::Zeile{});
    inZeile = true;
    Tinte::Zeile& l = t.zeilen.last();
    l.links = std::min(l.links, z.links);
    l.rechts = std::max(l.rechts, z.rechts);
    l.buchstaben += z.buchstaben;
    l.buchstabenZahl += z.buchstabenZahl;
    l.bunt += z.bunt;
    l.buntZahl += z.buntZahl;
  }
  return t;
}

// A bubble lays its text out in the text's own direction, as the input shows it: Arabic and
// Hebrew lines start at the body's right edge, and an emoji typed last stands where a
// right-to-left reader ends, on the left. A left-to-right text, one that only holds an
// Arabic word later on, and one without any letter stay as they were.
TEST_F(GespraechTest, ARightToLeftTextIsLaidOutRightToLeftInItsBubble) {
  struct Fall {
    const char* id;
    QString text;
    bool eigen;
    bool rechtsNachLinks;
  };
  const QString winken = QStringLiteral(" \U0001F44B");
  const QString arabisch = QStringLiteral("مرحبا بالعالم");
  const Fall faelle[] = {
      {"arabic", arabisch + winken, false, true},
      {"hebrew", QStringLiteral("שלום עולם") + winken, false, true},
      {"arabic-own", QStringLiteral("مرحبا") + winken, true, true},
      {"arabic-lines", QStringList(5, arabisch).join(u' ') + winken, false, true},
      {"arabic-then-latin", QStringLiteral("مرحبا hello") + winken, false, true},
      {"latin", QStringLiteral("hello world") + winken, false, false},
      {"latin-lines", QStringList(5, QStringLiteral("hello world")).join(u' ') + winken, true, false},
      {"latin-then-arabic", QStringLiteral("hello مرحبا") + winken, false, false},
      {"digits", QStringLiteral("12:30") + winken, false, false},
  };
  QList<GNachricht> verlauf;
  for (const Fall& f : faelle) verlauf.append(nachricht(QString::fromLatin1(f.id), f.text, f.eigen));
  st.verlauf.insert(kA, verlauf);
  oeffne();
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.id);
    QWidget* z = zeile(QString::fromLatin1(f.id));
    ASSERT_NE(z, nullptr);
    auto* koerper = finde<TextAnsicht>(QStringLiteral("koerper"), z);
    QWidget* blase = finde(QStringLiteral("blase"), z);
    ASSERT_NE(koerper, nullptr);
    ASSERT_NE(blase, nullptr);
    const Tinte t = tinteIn(blase, koerper, f.id);
    ASSERT_FALSE(t.zeilen.isEmpty());
    for (const Tinte::Zeile& l : t.zeilen) {
      // Each line starts at the edge its reader starts from.
      if (f.rechtsNachLinks) {
        EXPECT_LE(t.breite - 1 - l.rechts, 3) << "right margin " << t.breite - 1 - l.rechts << " of " << t.breite;
      } else {
        EXPECT_LE(l.links, 3) << "left margin " << l.links << " of " << t.breite;
      }
    }
    // The emoji typed last ends the last line, at the reader's end of it.
    const Tinte::Zeile& letzte = t.zeilen.last();
    ASSERT_GT(letzte.buntZahl, 0);
    ASSERT_GT(letzte.buchstabenZahl, 0);
    if (f.rechtsNachLinks) {
      EXPECT_LT(letzte.buntMitte(), letzte.buchstabenMitte());
    } else {
      EXPECT_GT(letzte.buntMitte(), letzte.buchstabenMitte());
    }
    if (QString::fromLatin1(f.id).endsWith(QLatin1StringView("-lines"))) {
      // A shorter last line leaves its room on the side where the reader ends.
      ASSERT_GE(t.zeilen.size(), 2);
      if (f.rechtsNachLinks) {
        EXPECT_GT(letzte.links, 20);
      } else {
        EXPECT_LT(letzte.rechts, t.breite - 20);
      }
    }
  }
}

TEST_F(GespraechTest, GroupSenderLineOnlyForOthers) {
  const QString gruppe = QStringLiteral("g:1");
  st.gruppen << GGruppe{gruppe, QStringLiteral("Crew"), true, st.eigene, {st.eigene, kA}};
  st.verlauf.insert(gruppe, {nachricht(QStringLiteral("o"), QStringLiteral("hi"), false),
                             nachricht(QStringLiteral("e"), QStringLiteral("yo"), true)});
  oeffne(gruppe);
  EXPECT_EQ(textVon(QStringLiteral("titel")), data::isoliert(QStringLiteral("Crew")));
  EXPECT_EQ(textVon(QStringLiteral("absender"), zeile(QStringLiteral("o"))), data::shortId(kA));
  EXPECT_EQ(finde(QStringLiteral("absender"), zeile(QStringLiteral("e"))), nullptr);
  EXPECT_TRUE(home->findChild<QWidget*>(QStringLiteral("eingabe-zeile"))->isVisible());
  // Left the group (and a group that is not loaded counts the same).
  st.gruppen.clear();
  st.melde();
  EXPECT_FALSE(home->findChild<QWidget*>(QStringLiteral("eingabe-zeile"))->isVisible());
  EXPECT_TRUE(home->findChild<QWidget*>(QStringLiteral("kein-mitglied"))->isVisible());
}

TEST_F(GespraechTest, NotesHeaderPinnedBarAndErrorLine) {
  GNachricht p1 = nachricht(QStringLiteral("p1"), QStringLiteral("first"), true);
  p1.angeheftetMs = 1;
  GNachricht p2 = nachricht(QStringLiteral("p2"), QStringLiteral("second"), true);
  p2.angeheftetMs = 2;
  GNachricht p3 = nachricht(QStringLiteral("p3"), QStringLiteral("third"), true);
  p3.angeheftetMs = 3;
  st.verlauf.insert(st.eigene, {p1});
  Home& h = oeffne(st.eigene);
  EXPECT_EQ(textVon(QStringLiteral("titel")), QStringLiteral("Note to self"));
  EXPECT_EQ(finde(QStringLiteral("info")), nullptr);
  EXPECT_FALSE(finde<Bedienbar>(QStringLiteral("kopf-titel"))->aktiv());
  // One pin: no counter, no taps.
  EXPECT_EQ(finde(QStringLiteral("angeheftet-position")), nullptr);
  EXPECT_FALSE(finde<Bedienbar>(QStringLiteral("angeheftet"))->aktiv());
  // Three pins: newest first, and around.
  st.verlauf.insert(st.eigene, {p1, p2, p3});
  st.melde();
  EXPECT_EQ(textVon(QStringLiteral("angeheftet-position")), QStringLiteral("1/3"));
  EXPECT_EQ(textVon(QStringLiteral("angeheftet-auszug")), QStringLiteral("third"));
  tippe(QStringLiteral("angeheftet"));
  EXPECT_EQ(textVon(QStringLiteral("angeheftet-position")), QStringLiteral("2/3"));
  EXPECT_EQ(textVon(QStringLiteral("angeheftet-auszug")), QStringLiteral("second"));
  tippe(QStringLiteral("angeheftet"));
  tippe(QStringLiteral("angeheftet"));
  EXPECT_EQ(textVon(QStringLiteral("angeheftet-position")), QStringLiteral("1/3"));
  // The error line: by table, verbatim otherwise; typing clears "zuLang".
  st.fehler_ = QStringLiteral("zuLang");
  st.melde();
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QStringLiteral("tooLong")));
  schreibe(QStringLiteral("a"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(st.fehler_.has_value());
  EXPECT_EQ(finde(QStringLiteral("fehlertext")), nullptr);
  st.fehler_ = QStringLiteral("wasNeues");
  st.melde();
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), QStringLiteral("wasNeues"));
  // A failure's text form: the text for its kind, not its class and German message.
  st.fehler_ = QStringLiteral("RelayException: nicht verbunden");
  st.fehlerFehlschlag_ = std::make_exception_ptr(RelayException(QStringLiteral("nicht verbunden")));
  st.melde();
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QStringLiteral("geraeteFehler")));
  (void)h;
}

TEST_F(GespraechTest, EnterSendsShiftEnterBreaksTheLine) {
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("hello"), false)});
  Home& h = oeffne();
  schreibe(QStringLiteral("one two"));
  auto* f = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  QTextCursor c = f->textCursor();
  c.setPosition(4);
  c.setPosition(7, QTextCursor::KeepAnchor);  // "two" selected
  f->setTextCursor(c);
  taste(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("one \n"));
  EXPECT_EQ(f->textCursor().position(), 5);
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("eingabe|%1|one two").arg(kA)));
  h.antwortAuf = QStringLiteral("m1");
  h.baue();
  EXPECT_EQ(textVon(QStringLiteral("bezug-auszug")), QStringLiteral("hello"));
  taste(Qt::Key_Return);
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("senden|%1|one|m1|-").arg(kA)); }));
  EXPECT_TRUE(h.eingabe->toPlainText().isEmpty());
  EXPECT_FALSE(h.antwortAuf.has_value());
  EXPECT_EQ(finde(QStringLiteral("eingabe-bezug")), nullptr);
  // A command goes out as text while no command runner exists; its typing is not announced.
  schreibe(QStringLiteral("/x"));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("eingabe|%1|").arg(kA)));
}

TEST_F(GespraechTest, RefusedSendRestoresTextAndTargetUnlessTypedOrLeft) {
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("hello"), false)});
  st.beiOperation = [this](QString op) -> QCoro::Task<> {
    if (op.startsWith(QStringLiteral("senden"))) st.setzeFehler(QStringLiteral("zuLang"));
    co_return;
  };
  Home& h = oeffne();
  h.antwortAuf = QStringLiteral("m1");
  schreibe(QStringLiteral("too long"));
  tippe(QStringLiteral("senden"));
  EXPECT_TRUE(warteBis([&] { return h.eingabe->toPlainText() == QStringLiteral("too long"); }));
  EXPECT_EQ(h.antwortAuf, QStringLiteral("m1"));
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QStringLiteral("tooLong")));
  // Sending the same text again fails again and still comes back.
  tippe(QStringLiteral("senden"));
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.count(QStringLiteral("senden|%1|too long|m1|-").arg(kA)) == 2; }));
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("too long"));

  // The user typed something else while the state answered: that stays.
  auto* tor = new Zusage(h.eingabe);
  st.beiOperation = [this, tor](QString) -> QCoro::Task<> {
    co_await qCoro(tor, &Zusage::erfuellt);
    st.setzeFehler(QStringLiteral("zuLang"));
  };
  tippe(QStringLiteral("senden"));
  EXPECT_TRUE(h.eingabe->toPlainText().isEmpty());
  schreibe(QStringLiteral("new"));
  tor->erfuelle(true);
  QCoreApplication::processEvents();
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("new"));

  // Another chat open meanwhile: nothing is restored there.
  h.eingabe->clear();
  schreibe(QStringLiteral("again"));
  tippe(QStringLiteral("senden"));
  h.chatId = kB;
  h.baue();
  tor->erfuelle(true);
  QCoreApplication::processEvents();
  EXPECT_TRUE(h.eingabe->toPlainText().isEmpty());
}

// A reaction may be up to 64 bytes: one that does not fit the row is cut with "…" and its
// chip stays within the bubble's width; a short one shows whole, with its count.
TEST_F(GespraechTest, LongReactionsAreCutWithAnEllipsis) {
  struct Fall {
    QString reaktion;
    int anzahl;
    bool gekuerzt;
  };
  const Fall faelle[] = {
      {QStringLiteral("👍"), 2, false},
      {QString(64, u'w'), 1, true},
      {QString(32, u'm'), 3, true},
  };
  QList<GNachricht> verlauf;
  for (int i = 0; i < static_cast<int>(std::size(faelle)); ++i) {
    const QString id = QStringLiteral("m%1").arg(i);
    verlauf << nachricht(id, QStringLiteral("hello"), false);
    QList<std::pair<QString, QString>> wer;
    for (int n = 0; n < faelle[i].anzahl; ++n) wer.append({QStringLiteral("P%1").arg(n), faelle[i].reaktion});
    st.reaktionen.insert(id, wer);
  }
  st.verlauf.insert(kA, verlauf);
  oeffne();
  for (int i = 0; i < static_cast<int>(std::size(faelle)); ++i) {
    const Fall& f = faelle[i];
    SCOPED_TRACE(f.reaktion.toStdString());
    auto* chip = finde(QStringLiteral("chip-") + f.reaktion, zeile(QStringLiteral("m%1").arg(i)));
    ASSERT_NE(chip, nullptr);
    const QString gezeigt = chip->property("text").toString();
    const QString zahl = f.anzahl > 1 ? u' ' + QString::number(f.anzahl) : QString();
    EXPECT_LE(chip->width(), 252);
    ASSERT_TRUE(gezeigt.endsWith(zahl)) << gezeigt.toStdString();
    EXPECT_EQ(gezeigt.chopped(zahl.size()).endsWith(u'…'), f.gekuerzt);
    if (!f.gekuerzt) {
      EXPECT_EQ(gezeigt, f.reaktion + zahl);
    }
    const QFontMetrics masse(home->mono(home->p().text, 12).font());
    EXPECT_LE(masse.horizontalAdvance(gezeigt), chip->width() - 12);
    auto* leiste = chip->parentWidget();
    EXPECT_LE(QRect(chip->mapTo(leiste, QPoint()), chip->size()).right(), leiste->width() - 1);
  }
  pruefeSicht(QStringLiteral("long reactions"));
}

TEST_F(GespraechTest, ReactionsChipsAndMessageMenu) {
  GNachricht m = nachricht(QStringLiteral("m1"), QStringLiteral("hello"), false);
  GNachricht eigen = nachricht(QStringLiteral("m2"), QStringLiteral("mine"), true);
  st.verlauf.insert(kA, {m, eigen});
  st.reaktionen.insert(
      QStringLiteral("m1"),
      {{kA, QStringLiteral("👍")}, {kB, QStringLiteral("👍")}, {QStringLiteral("EIGENE"), QStringLiteral("😂")}});
  Home& h = oeffne();
  auto* daumen = finde<Bedienbar>(QStringLiteral("chip-👍"));
  ASSERT_NE(daumen, nullptr);
  EXPECT_EQ(daumen->accessibleName(), QStringLiteral("👍 2"));
  EXPECT_FALSE(daumen->aktiv());
  tippe(QStringLiteral("chip-😂"));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("reagiere|%1|m1|-").arg(kA)));

  // Secondary click opens the menu; the chosen reaction is marked and a tap removes it.
  klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))), Qt::RightButton);
  QWidget* menue = finde(QStringLiteral("nachricht-menue"));
  ASSERT_NE(menue, nullptr);
  pruefeSicht(QStringLiteral("message menu"));
  // Full-width rows, and the quick reactions spread evenly across the sheet.
  for (const char* e : {"menue-reply", "menue-copyMsg", "menue-deleteMe"}) {
    QWidget* z = finde(QString::fromLatin1(e));
    ASSERT_NE(z, nullptr) << e;
    EXPECT_EQ(z->width(), menue->width() - 44) << e;
    EXPECT_EQ(z->height(), 46) << e;
  }
  QList<QRect> kreise;
  for (const QString& r : kSchnellReaktionen) {
    QWidget* k = finde(QStringLiteral("schnell-") + r);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(test::erreichbar(k));
    kreise << QRect(k->mapTo(menue, QPoint(0, 0)), k->size());
    // Drawn by the colour emoji font: a monochrome glyph (the heart of a text font) has no
    // colourful pixels. The chosen one sits on the accent box and is left out here.
    if (k->property("ausgewaehlt").toBool()) continue;
    const QImage bild = k->grab().toImage();
    int bunt = 0;
    for (int y = 0; y < bild.height(); ++y) {
      for (int x = 0; x < bild.width(); ++x) {
        const QColor c = bild.pixelColor(x, y);
        if (c.hsvSaturation() > 120 && c.value() > 80) ++bunt;
      }
    }
    EXPECT_GT(bunt, 30) << r.toStdString();
  }
  const int luecke = kreise[1].left() - kreise[0].right();
  EXPECT_GT(luecke, 10);
  for (int i = 1; i < kreise.size(); ++i) EXPECT_NEAR(kreise[i].left() - kreise[i - 1].right(), luecke, 2) << i;
  EXPECT_NEAR(kreise.front().left() - 22 - 8, luecke, 2);
  EXPECT_NEAR(menue->width() - 22 - 8 - kreise.back().right(), luecke, 2);
  EXPECT_TRUE(finde(QStringLiteral("schnell-😂"))->property("ausgewaehlt").toBool());
  EXPECT_EQ(finde(QStringLiteral("menue-edit")), nullptr);
  klicke(finde(QStringLiteral("schnell-😂")));
  EXPECT_EQ(h.routen().anzahl(), 0);
  EXPECT_EQ(st.aufrufe.count(QStringLiteral("reagiere|%1|m1|-").arg(kA)), 2);
  klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))), Qt::RightButton);
  klicke(finde(QStringLiteral("schnell-❤️")));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("reagiere|%1|m1|❤️").arg(kA)));

  // Reply drops a pending edit; edit drops the reply and fills the input.
  h.bearbeitet = QStringLiteral("m2");
  klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))), Qt::RightButton);
  klicke(finde(QStringLiteral("menue-reply")));
  EXPECT_EQ(h.antwortAuf, QStringLiteral("m1"));
  EXPECT_FALSE(h.bearbeitet.has_value());
  schreibe(QStringLiteral("typed"));
  tippe(QStringLiteral("bezug-weg"));
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("typed"));  // cancelling a reply keeps the text
  klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m2"))), Qt::RightButton);
  klicke(finde(QStringLiteral("menue-edit")));
  EXPECT_EQ(h.bearbeitet, QStringLiteral("m2"));
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("mine"));
  EXPECT_EQ(textVon(QStringLiteral("bezug-auszug")), QStringLiteral("mine"));
  // A slash text while editing is the edited body.
  h.eingabe->setPlainText(QStringLiteral("/fixed"));
  tippe(QStringLiteral("senden"));
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("bearbeite|%1|m2|/fixed").arg(kA)); }));
  EXPECT_FALSE(h.geradeGesendet);
  // Cancelling an edit empties the input.
  QTest::mouseClick(finde(QStringLiteral("blase"), zeile(QStringLiteral("m2"))), Qt::RightButton);
  tippe(QStringLiteral("menue-edit"));
  tippe(QStringLiteral("bezug-weg"));
  EXPECT_TRUE(h.eingabe->toPlainText().isEmpty());
}

TEST_F(GespraechTest, TheMenuOfARetractedMessageShowsItsRows) {
  bewegung::setzeAus(false);
  GNachricht weg = nachricht(QStringLiteral("m1"), QStringLiteral("gone"), false);
  weg.widerrufen = true;
  st.verlauf.insert(kA, {weg});
  Home& h = oeffne();
  vergeht(200);
  klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))), Qt::RightButton);
  QWidget* menue = finde(QStringLiteral("nachricht-menue"));
  ASSERT_NE(menue, nullptr);
  EXPECT_EQ(finde(QStringLiteral("schnell-👍")), nullptr);  // no reactions on it
  const QList<Bedienbar*> zeilen = menue->findChildren<Bedienbar*>();
  ASSERT_FALSE(zeilen.isEmpty());
  for (Bedienbar* z : zeilen) {
    EXPECT_EQ(z->width(), menue->width() - 44) << z->objectName().toStdString();
    EXPECT_EQ(z->height(), 46) << z->objectName().toStdString();
  }
  pruefeSicht(QStringLiteral("menu of a retracted message"));
  klicke(zeilen.front());
  EXPECT_EQ(h.routen().anzahl(), 0);
}

TEST_F(GespraechTest, RevokeAsksFirst) {
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m2"), QStringLiteral("mine"), true)});
  Home& h = oeffne();
  for (const char* antwort : {"nein", "ja"}) {
    QTest::mouseClick(finde(QStringLiteral("blase"), zeile(QStringLiteral("m2"))), Qt::RightButton);
    tippe(QStringLiteral("menue-deleteAll"));
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("widerruf-frage")) != nullptr; }));
    tippe(QString::fromLatin1(antwort));
    QCoreApplication::processEvents();
    EXPECT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
  }
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.count(QStringLiteral("widerrufe|%1|m2").arg(kA)) == 1; }));
}

// Date and time are picked as a person does: a day clicked and moved with the arrow keys, the
// hour stepped with the arrow keys, each dialog confirmed with a click.
// The list shows a scheduled text where its time puts it once it went out: below a message
// received after it was written and before it was sent.
TEST_F(GespraechTest, ASentScheduledTextShowsBelowWhatCameBeforeItsTime) {
  GNachricht geplant = nachricht(QStringLiteral("geplant"), QStringLiteral("later"), true, 10'000);
  geplant.faelligMs = geplant.gesendetMs;
  geplant.status = GNachricht::Status::sending;
  const GNachricht dazwischen = nachricht(QStringLiteral("dazwischen"), QStringLiteral("meanwhile"), false, 60'000);
  st.verlauf.insert(kA, {geplant, dazwischen});
  oeffne();
  const auto oben = [&](const QString& id) { return zeile(id)->mapTo(home.get(), QPoint(0, 0)).y(); };
  ASSERT_NE(zeile(QStringLiteral("geplant")), nullptr);
  ASSERT_NE(zeile(QStringLiteral("dazwischen")), nullptr);
  EXPECT_LT(oben(QStringLiteral("geplant")), oben(QStringLiteral("dazwischen")));

  geplant.status = GNachricht::Status::sent;
  st.verlauf.insert(kA, {geplant, dazwischen});
  st.melde();
  QCoreApplication::processEvents();
  ASSERT_NE(zeile(QStringLiteral("geplant")), nullptr);
  EXPECT_GT(oben(QStringLiteral("geplant")), oben(QStringLiteral("dazwischen")));
}

TEST_F(GespraechTest, SchedulingInThePastKeepsTextFutureSendsWithDueTime) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  schreibe(QStringLiteral("later"));
  const QDateTime jetzt = QDateTime::fromMSecsSinceEpoch(kJetzt);
  const PlanStart start = planStart(jetzt);
  ASSERT_GE(jetzt.time().hour(), 2);
  ASSERT_LT(jetzt.time().hour(), 22);
  // Days moved from the proposed one, hours moved from the proposed time.
  auto plane = [&](int tage, int stunden) {
    klicke(finde(QStringLiteral("senden")), Qt::RightButton);
    ASSERT_TRUE(warteBis([&] { return finde<QCalendarWidget>(QStringLiteral("datum")) != nullptr; }));
    auto* kalender = finde<QCalendarWidget>(QStringLiteral("datum"));
    EXPECT_EQ(kalender->maximumDate(), jetzt.date().addDays(365));
    pruefeSicht(QStringLiteral("date"));
    auto* tage_ = kalender->findChild<QAbstractItemView*>();
    ASSERT_NE(tage_, nullptr);
    klicke(tage_->viewport(), Qt::LeftButton, tage_->visualRect(tage_->currentIndex()).center());
    EXPECT_EQ(kalender->selectedDate(), start.datum);
    for (int i = 0; i < std::abs(tage); ++i) drueckeTaste(tage > 0 ? Qt::Key_Right : Qt::Key_Left);
    klicke(finde(QStringLiteral("ja"), finde(QStringLiteral("datum-wahl"))));
    ASSERT_TRUE(warteBis([&] { return finde<QTimeEdit>(QStringLiteral("uhrzeit")) != nullptr; }));
    auto* uhrzeit = finde<QTimeEdit>(QStringLiteral("uhrzeit"));
    EXPECT_EQ(uhrzeit->time(), start.zeit);
    pruefeSicht(QStringLiteral("time"));
    klicke(uhrzeit);
    drueckeTaste(Qt::Key_Home);
    for (int i = 0; i < std::abs(stunden); ++i) drueckeTaste(stunden > 0 ? Qt::Key_Up : Qt::Key_Down);
    klicke(finde(QStringLiteral("ja"), finde(QStringLiteral("zeit-wahl"))));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  };
  plane(0, -2);
  EXPECT_TRUE(warteBis([&] { return st.fehler_ == QStringLiteral("geplantVorbei"); }));
  EXPECT_EQ(textVon(QStringLiteral("fehlertext")), en(QStringLiteral("schedulePast")));
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("later"));
  plane(1, 0);
  const QDateTime faellig(start.datum.addDays(1), start.zeit);
  EXPECT_TRUE(warteBis([&] {
    return st.aufrufe.contains(
        QStringLiteral("senden|%1|later|-|%2").arg(kA, faellig.toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
  }));
  EXPECT_FALSE(st.fehler_.has_value());  // the next attempt cleared it
  EXPECT_TRUE(h.eingabe->toPlainText().isEmpty());
}

TEST_F(GespraechTest, TheSendButtonEasesBetweenItsLooks) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  const Pal p = h.p();
  auto* knopf = finde<Bedienbar>(QStringLiteral("senden"));
  ASSERT_NE(knopf, nullptr);
  // A point of the fill, clear of the label and the rounded corner.
  const auto fuellung = [&] { return knopf->grab().toImage().pixel(8, 8) & 0xFFFFFFu; };
  const auto abstand = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
  };
  const QRgb karte = p.card & 0xFFFFFFu;
  const QRgb akzent = p.accent & 0xFFFFFFu;
  ASSERT_NE(karte, akzent);
  EXPECT_EQ(fuellung(), karte);
  schreibe(QStringLiteral("hi"));
  EXPECT_EQ(fuellung(), karte);  // the change starts from the old look
  uhr::vor(80);
  Taktgeber::instanz().tick();
  const QRgb mitte = fuellung();
  EXPECT_NE(mitte, akzent);
  EXPECT_LT(abstand(mitte, akzent) * 3, abstand(mitte, karte));  // eased out
  uhr::vor(80);
  Taktgeber::instanz().tick();
  EXPECT_EQ(fuellung(), akzent);
  // Blank input goes back the same way; white space alone does not fill it.
  h.eingabe->setPlainText(QStringLiteral("  "));
  uhr::vor(160);
  Taktgeber::instanz().tick();
  EXPECT_EQ(fuellung(), karte);
}

TEST_F(GespraechTest, AHeldPressOrRightClickOnSendSchedulesAndATapSends) {
  Home& h = oeffne();
  schreibe(QStringLiteral("later"));
  auto* knopf = finde<Bedienbar>(QStringLiteral("senden"));
  const int halten = QGuiApplication::styleHints()->mousePressAndHoldInterval();
  const auto kalender = [&] { return finde<QCalendarWidget>(QStringLiteral("datum")); };
  QTest::mousePress(knopf, Qt::LeftButton);
  uhr::vor(halten - 1);
  Taktgeber::instanz().tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(kalender(), nullptr);
  uhr::vor(1);
  Taktgeber::instanz().tick();
  ASSERT_TRUE(warteBis([&] { return kalender() != nullptr; }));
  QTest::mouseRelease(knopf, Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_FALSE(st.aufrufe.join(u'\n').contains(QStringLiteral("senden|")));  // the release is no tap
  tippe(QStringLiteral("nein"));
  ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));

  QTest::mouseClick(knopf, Qt::RightButton);
  ASSERT_TRUE(warteBis([&] { return kalender() != nullptr; }));
  tippe(QStringLiteral("nein"));
  ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
  EXPECT_EQ(h.eingabe->toPlainText(), QStringLiteral("later"));

  // A press let go before the hold interval is a tap.
  QTest::mousePress(knopf, Qt::LeftButton);
  uhr::vor(halten / 2);
  Taktgeber::instanz().tick();
  QTest::mouseRelease(knopf, Qt::LeftButton);
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("senden|%1|later|-|-").arg(kA)); }));
  uhr::vor(halten);
  Taktgeber::instanz().tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(kalender(), nullptr);
}

TEST_F(GespraechTest, AHeldPressOnABubbleOpensTheMessageMenu) {
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("hello"), false)});
  Home& h = oeffne();
  QWidget* blase = finde(QStringLiteral("blase"), zeile(QStringLiteral("m1")));
  ASSERT_NE(blase, nullptr);
  const int halten = QGuiApplication::styleHints()->mousePressAndHoldInterval();
  QTest::mousePress(blase, Qt::LeftButton);
  uhr::vor(halten - 1);
  Taktgeber::instanz().tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(finde(QStringLiteral("nachricht-menue")), nullptr);
  uhr::vor(1);
  Taktgeber::instanz().tick();
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("nachricht-menue")) != nullptr; }));
  QTest::mouseRelease(blase, Qt::LeftButton);
  EXPECT_EQ(h.routen().anzahl(), 1);
}

// A tap on a hidden spoiler reveals it and nothing else: the bubble's hold does not start.
TEST_F(GespraechTest, TappingAHiddenSpoilerRevealsItWithoutTheMessageMenu) {
  bewegung::setzeAus(false);
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("||geheim||"), true)});
  Home& h = oeffne();
  uhr::vor(1000);  // past the newest bubble's slide-in
  Taktgeber::instanz().tick();
  QCoreApplication::processEvents();
  auto* koerper = finde<TextAnsicht>(QStringLiteral("koerper"), zeile(QStringLiteral("m1")));
  ASSERT_NE(koerper, nullptr);
  ASSERT_EQ(test::nichtZuSehen(koerper), QString());
  EXPECT_NE(koerper->accessibleName(), QStringLiteral("geheim"));
  test::klicke(koerper);
  EXPECT_EQ(koerper->accessibleName(), QStringLiteral("geheim"));
  uhr::vor(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 100);
  Taktgeber::instanz().tick();
  QCoreApplication::processEvents();
  EXPECT_EQ(finde(QStringLiteral("nachricht-menue")), nullptr);
  EXPECT_EQ(h.routen().anzahl(), 0);
}

// A reaction builds the row anew; a spoiler revealed by a click on the window stays revealed
// while the conversation is open, and is covered again once it was left and opened again.
TEST_F(GespraechTest, ARevealedSpoilerStaysRevealedUntilTheConversationCloses) {
  bewegung::setzeAus(false);
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("||geheim||"), false)});
  Home& h = oeffne();
  vergeht(1000);  // past the newest bubble's slide-in
  const auto koerper = [&] { return finde<FormatierterText>(QStringLiteral("koerper"), zeile(QStringLiteral("m1"))); };
  ASSERT_NE(koerper(), nullptr);
  ASSERT_EQ(test::nichtZuSehen(koerper()), QString());
  const QPoint bei = test::mitteAmFenster(koerper());
  test::drueckeAm(&h, bei);
  test::loslassenAm(&h, bei);
  QCoreApplication::processEvents();
  ASSERT_TRUE(koerper()->aufgedeckt());
  QPointer<QWidget> alt = koerper();

  st.reaktionen.insert(QStringLiteral("m1"), {{kA, QStringLiteral("👍")}});
  st.melde();
  vergeht(1000);
  ASSERT_NE(koerper(), nullptr);
  ASSERT_NE(koerper(), alt.data()) << "the row was not built anew; the case shows nothing";
  EXPECT_TRUE(koerper()->aufgedeckt());
  EXPECT_EQ(koerper()->accessibleName(), QStringLiteral("geheim"));

  h.go(QStringLiteral("chats"));
  h.chatId = kA;
  h.go(QStringLiteral("chat"));
  vergeht(1000);
  ASSERT_NE(koerper(), nullptr);
  EXPECT_TRUE(koerper()->hatVerdeckteSpoiler());
}

// The input's lines as laid out, and how many of them lie whole inside its view.
std::pair<int, int> eingabeZeilen(QPlainTextEdit* feld) {
  int alle = 0;
  int ganz = 0;
  const QRectF sicht = feld->viewport()->rect();
  for (QTextBlock b = feld->document()->begin(); b.isValid(); b = b.next()) {
    const QTextLayout* layout = b.layout();
    for (int i = 0; i < layout->lineCount(); ++i) {
      ++alle;
      // A cursor at the line's start is as high as the line, where the view shows it.
      QTextCursor c(b);
      c.setPosition(b.position() + layout->lineAt(i).textStart());
      if (sicht.contains(feld->cursorRect(c))) ++ganz;
    }
  }
  return {alle, ganz};
}

// Tab leaves the message input (it types no tab) and Shift+Tab comes back.
// The message input grows with its text up to six lines, line breaks and wrapped lines
// alike, and shows every line it has room for whole; beyond six it scrolls to the cursor.
// It never shows a scroll bar with arrow buttons inside itself.
TEST_F(GespraechTest, TheMessageInputGrowsToSixLinesThenScrollsWithoutABar) {
  oeffne();
  auto* feld = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  ASSERT_NE(feld, nullptr);
  const auto zeilen = [feld] { return eingabeZeilen(feld); };
  const QString langeZeile = QStringLiteral("word ").repeated(24).trimmed();
  struct Fall {
    const char* was;
    QStringList zeilen;  // typed with Shift+Enter between them
    int erwartet;        // lines after wrapping; 0: more than six
  };
  const Fall faelle[] = {
      {"one line", {QStringLiteral("on my way")}, 1},
      {"two lines", {QStringLiteral("on my way"), QStringLiteral("see you")}, 2},
      {"six lines", QStringList(6, QStringLiteral("x")), 6},
      {"a wrapped line", {langeZeile}, 0},
      {"eight lines", QStringList(8, QStringLiteral("x")), 8},
  };
  for (const Fall& f : faelle) {
    feld->clear();
    for (qsizetype i = 0; i < f.zeilen.size(); ++i) {
      if (i > 0) taste(Qt::Key_Return, Qt::ShiftModifier);
      schreibe(f.zeilen[i]);
    }
    QCoreApplication::processEvents();
    const auto [alle, ganz] = zeilen();
    if (f.erwartet) {
      EXPECT_EQ(alle, f.erwartet) << f.was;
    }
    EXPECT_GT(alle, 0) << f.was;
    EXPECT_EQ(ganz, std::min(alle, 6)) << f.was << ": " << alle << " lines";
    EXPECT_TRUE(QRectF(feld->viewport()->rect()).contains(feld->cursorRect())) << f.was;
    EXPECT_FALSE(feld->verticalScrollBar()->isVisible()) << f.was;
    pruefeSicht(QString::fromLatin1(f.was));
  }
}

// A paste grows the input at once, as typing does: no key after it is needed for the pasted
// lines to show.
TEST_F(GespraechTest, TheMessageInputGrowsAfterAPaste) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  vergeht(1000);
  auto* feld = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  ASSERT_NE(feld, nullptr);
  h.activateWindow();
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  const QPoint bei = test::mitteAmFenster(feld);
  test::drueckeAm(&h, bei);
  test::loslassenAm(&h, bei);
  ASSERT_EQ(QApplication::focusWidget(), feld);
  const auto zeilen = [feld] { return eingabeZeilen(feld); };
  struct Fall {
    const char* was;
    QString text;
    int erwartet;  // 0: more than one, wrapped
  };
  const Fall faelle[] = {
      {"four lines", QStringLiteral("eins\nzwei\ndrei\nvier"), 4},
      {"a wrapped line", QStringLiteral("word ").repeated(30).trimmed(), 0},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    feld->clear();
    QCoreApplication::processEvents();
    const int leer = feld->height();
    QApplication::clipboard()->setText(f.text);
    QTest::keyClick(feld, Qt::Key_V, Qt::ControlModifier);
    QCoreApplication::processEvents();
    ASSERT_EQ(feld->toPlainText(), f.text);
    const auto [alle, ganz] = zeilen();
    if (f.erwartet) {
      EXPECT_EQ(alle, f.erwartet);
    }
    EXPECT_GT(alle, 1);
    EXPECT_GT(feld->height(), leer);
    EXPECT_EQ(ganz, std::min(alle, 6)) << alle << " lines";
  }
}

TEST_F(GespraechTest, TabLeavesTheMessageInput) {
  oeffne();
  auto* feld = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  ASSERT_NE(feld, nullptr);
  home->activateWindow();
  ASSERT_TRUE(warteBis([&] { return home->isActiveWindow(); }));
  test::klicke(feld);
  ASSERT_EQ(QApplication::focusWidget(), feld);
  QTest::keyClicks(feld, QStringLiteral("ab"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(feld->toPlainText(), QStringLiteral("ab"));
  EXPECT_NE(QApplication::focusWidget(), feld);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), feld);
  EXPECT_EQ(feld->toPlainText(), QStringLiteral("ab"));
}

// The safety number shows all its twelve groups, and the sheet its buttons, at phone width
// and in a wider column.
TEST_F(GespraechTest, TheSafetyNumberShowsAllItsGroups) {
  st.kontakte_ << GKontakt{kA, std::nullopt, true};
  st.beiPruefnummer = [](QString) -> QCoro::Task<std::optional<QString>> {
    co_return QStringLiteral("0123456789").repeated(6);
  };
  for (const QSize groesse : {QSize(420, 760), QSize(700, 640)}) {
    SCOPED_TRACE(groesse.width());
    home.reset();
    Home& h = oeffne(kA, groesse);
    test::klicke(finde(QStringLiteral("kopf-titel")));
    ASSERT_TRUE(warteBis([&] { return h.pruefnummer.has_value() && finde(QStringLiteral("pruefnummer")); }));
    QCoreApplication::processEvents();
    const auto gruppen = finde(QStringLiteral("pruefnummer"))->findChildren<QWidget*>(QStringLiteral("gruppe"));
    ASSERT_EQ(gruppen.size(), 12);
    for (QWidget* g : gruppen) EXPECT_EQ(test::nichtZuSehen(g), QString());
    for (const char* name : {"kontakt-entfernen", "schliessen"})
      EXPECT_EQ(test::nichtZuSehen(finde(QString::fromLatin1(name))), QString()) << name;
  }
}

TEST_F(GespraechTest, RemovingTheContactAsksThenClosesTheSheetAndShowsTheList) {
  st.kontakte_ << GKontakt{kA, std::nullopt, true};
  Home& h = oeffne();
  tippe(QStringLiteral("info"));
  ASSERT_TRUE(h.blattOffen);
  tippe(QStringLiteral("kontakt-entfernen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) != nullptr; }));
  QStringList texte;
  for (auto* t : finde(QStringLiteral("entfernen-frage"))->findChildren<TextAnsicht*>()) texte << t->text();
  EXPECT_TRUE(texte.contains(en(QStringLiteral("removeAsk"))));
  tippe(QStringLiteral("nein"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) == nullptr; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(st.aufrufe.contains(QStringLiteral("entferneKontakt|") + kA));
  EXPECT_TRUE(h.blattOffen);
  EXPECT_EQ(h.chatId, kA);

  // Confirmed: the sheet and the chat close only once the state has removed the contact.
  auto* tor = new Zusage(&h);
  st.beiOperation = [tor](QString) -> QCoro::Task<> { co_await qCoro(tor, &Zusage::erfuellt); };
  tippe(QStringLiteral("kontakt-entfernen"));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("entfernen-frage")) != nullptr; }));
  tippe(QStringLiteral("ja"));
  ASSERT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("entferneKontakt|") + kA); }));
  EXPECT_TRUE(h.blattOffen);
  tor->erfuelle(true);
  ASSERT_TRUE(warteBis([&] { return h.screen == QStringLiteral("chats"); }));
  EXPECT_FALSE(h.blattOffen);
  EXPECT_FALSE(h.chatId.has_value());
  EXPECT_EQ(finde(QStringLiteral("verschluesselung")), nullptr);
}

TEST_F(GespraechTest, OpeningJumpsToTheEnd) {
  QList<GNachricht> viele = oeffneMitSechzig();
  auto* sb = finde<QScrollArea>(QStringLiteral("nachrichten"))->verticalScrollBar();
  EXPECT_TRUE(warteBis([&] { return sb->maximum() > 0 && sb->value() == sb->maximum(); }));
  // Scrolled far up, an arriving message leaves the position alone.
  sb->triggerAction(QAbstractSlider::SliderToMinimum);
  viele << nachricht(QStringLiteral("neu"), QStringLiteral("new"), false);
  st.verlauf.insert(kA, viele);
  st.melde();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(sb->value(), 0);
}

// The wheel turned up to the first loaded message asks for the page before it, once; the page
// comes in above the rows in sight, which stay where they were, and the wheel goes on to the
// oldest. A message to be shown (a tapped search hit) is brought into sight with the focus.
TEST_F(GespraechTest, ScrollingUpLoadsThePageBeforeAndAHitIsShown) {
  QList<GNachricht> alle;
  for (int i = 0; i < 100; ++i)
    alle << nachricht(QStringLiteral("n%1").arg(i), QStringLiteral("line %1").arg(i), i % 2, (100 - i) * 60'000);
  st.verlauf.insert(kA, alle.mid(50));
  st.aeltere.insert(kA);
  st.beiOperation = [this, alle](QString op) -> QCoro::Task<> {
    if (op != QStringLiteral("ladeAeltere|") + kA) co_return;
    st.verlauf.insert(kA, alle);
    st.aeltere.remove(kA);
    st.melde();
  };
  oeffne();
  auto* flaeche = finde<QScrollArea>(QStringLiteral("nachrichten"));
  auto* sb = flaeche->verticalScrollBar();
  ASSERT_TRUE(warteBis([&] { return sb->maximum() > 0 && sb->value() == sb->maximum(); }));
  const auto oben = [&](const QString& id) -> std::optional<int> {
    QWidget* z = zeile(id);
    if (!z) return std::nullopt;
    const QRect r(z->mapTo(flaeche->viewport(), QPoint(0, 0)), z->size());
    if (!r.intersects(flaeche->viewport()->rect())) return std::nullopt;
    return r.top();
  };
  const QPoint mitte = flaeche->viewport()->mapTo(home.get(), flaeche->viewport()->rect().center());
  const auto dreheRad = [&] { test::dreheRad(home.get(), mitte, 3); };
  const auto geladen = [&] { return static_cast<int>(st.aufrufe.count(QStringLiteral("ladeAeltere|") + kA)); };
  // Up to the first loaded message: nothing is asked before the top is reached.
  for (int runde = 0; sb->value() > sb->minimum(); ++runde) {
    ASSERT_LT(runde, 1000) << "the wheel does not move the list";
    QCoreApplication::processEvents();
    ASSERT_EQ(geladen(), 0) << "at " << sb->value();
    dreheRad();
  }
  const std::optional<int> vorher = oben(QStringLiteral("n50"));
  ASSERT_TRUE(vorher.has_value());
  ASSERT_TRUE(warteBis([&] { return geladen() == 1; }));
  QCoreApplication::processEvents();
  // The row that was in sight stays in its place, the new page above it.
  const std::optional<int> nachher = oben(QStringLiteral("n50"));
  ASSERT_TRUE(nachher.has_value());
  EXPECT_NEAR(*nachher, *vorher, 2);
  EXPECT_GT(sb->value(), 0);
  ASSERT_TRUE(warteBis([&] {
    dreheRad();
    QCoreApplication::processEvents();
    return oben(QStringLiteral("n0")).has_value();
  }));
  EXPECT_EQ(geladen(), 1);

  // A hit to show: the view goes there from wherever it is and gives its bubble the focus.
  sb->triggerAction(QAbstractSlider::SliderToMaximum);
  home->sprungZiel = QStringLiteral("n7");
  st.melde();
  ASSERT_TRUE(warteBis([&] {
    QWidget* z = zeile(QStringLiteral("n7"));
    return oben(QStringLiteral("n7")).has_value() && z && z->isAncestorOf(QApplication::focusWidget());
  }));
  EXPECT_FALSE(home->sprungZiel.has_value());
}

// The message list's scroll bar is the kit's, without arrow buttons: a click at its top end,
// where an arrow would sit, turns a page back, not a line.
TEST_F(GespraechTest, TheListsScrollBarTurnsAPageAtItsEnd) {
  oeffneMitSechzig();
  auto* sb = finde<QScrollArea>(QStringLiteral("nachrichten"))->verticalScrollBar();
  ASSERT_TRUE(warteBis([&] { return sb->isVisible() && sb->maximum() > 0 && sb->value() == sb->maximum(); }));
  ASSERT_LT(sb->singleStep(), sb->pageStep());
  test::klicke(sb, Qt::LeftButton, QPoint(sb->width() / 2, 2));
  EXPECT_GE(sb->maximum() - sb->value(), sb->pageStep()) << "moved " << sb->maximum() - sb->value();
}

// With motion on, the list's position after the frames of a glide have run.
int nachDemGleiten(QScrollBar* sb) {
  for (int i = 0; i < 20; ++i) {
    uhr::vor(50);
    Taktgeber::instanz().tick();
    QCoreApplication::processEvents();
  }
  return sb->value();
}

// n texts, one a minute, the newest last: n0, n1, …
QList<GNachricht> texteImMinutentakt(int n) {
  QList<GNachricht> alle;
  for (int i = 0; i < n; ++i)
    alle << nachricht(QStringLiteral("n%1").arg(i), QStringLiteral("line %1").arg(i), i % 2, (n - i) * 60'000);
  return alle;
}

// Where the view stands when the chat changes under it: the first opening after a start
// (the messages come after the view) ends at the newest; at the end a reaction on the last
// message keeps the end in sight; scrolled up, arriving texts leave the view where it is, with
// following on and off.
TEST_F(GespraechTest, TheViewStaysWhereAPersonExpectsIt) {
  bewegung::setzeAus(false);
  st.e.entschluesseln = false;
  QList<GNachricht> viele;
  for (int i = 0; i < 60; ++i)
    viele << nachricht(QStringLiteral("n%1").arg(i), QStringLiteral("line %1").arg(i), i % 2);
  Home& h = oeffne();
  auto* flaeche = finde<QScrollArea>(QStringLiteral("nachrichten"));
  auto* sb = flaeche->verticalScrollBar();
  const auto imBild = [&](const QString& id) {
    QWidget* z = zeile(id);
    if (!z) return false;
    const QRect r(z->mapTo(flaeche->viewport(), QPoint(0, 0)), z->size());
    return flaeche->viewport()->rect().contains(r);
  };
  // The history arrives after the view was built.
  st.verlauf.insert(kA, viele);
  st.melde();
  nachDemGleiten(sb);
  EXPECT_GT(sb->maximum(), 0);
  EXPECT_EQ(sb->value(), sb->maximum());
  EXPECT_TRUE(imBild(QStringLiteral("n59")));

  // Scrolled to the end by hand, a reaction on the last message: the end stays in sight.
  sb->triggerAction(QAbstractSlider::SliderToMaximum);
  st.reaktionen.insert(QStringLiteral("n59"), {{kA, QStringLiteral("👍")}});
  st.melde();
  nachDemGleiten(sb);
  EXPECT_EQ(sb->value(), sb->maximum());
  EXPECT_TRUE(imBild(QStringLiteral("n59")));

  for (const bool folgen : {true, false}) {
    SCOPED_TRACE(folgen ? "following" : "not following");
    st.e.autoScroll = folgen;
    test::klicke(flaeche->viewport());  // focus in the list, as a person scrolling it
    sb->triggerAction(QAbstractSlider::SliderPageStepSub);
    sb->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int vorher = nachDemGleiten(sb);
    ASSERT_LT(vorher, sb->maximum() - 140);
    viele << nachricht(QStringLiteral("neu-%1").arg(folgen), QStringLiteral("new"), false);
    st.verlauf.insert(kA, viele);
    st.melde();
    EXPECT_EQ(nachDemGleiten(sb), vorher);
    h.baue();
  }
}

// With motion on, a glide to the end that runs while many rows come in above (a restored
// backup) goes on from where the list now stands to its new end: the rows in sight keep their
// place and the list never moves back.
TEST_F(GespraechTest, AGlideThatRunsWhileRowsComeInAboveGoesOnToTheNewEnd) {
  bewegung::setzeAus(false);
  st.e.entschluesseln = false;
  const QList<GNachricht> alle = texteImMinutentakt(120);
  st.verlauf.insert(kA, alle.mid(60, 59));
  oeffne();
  auto* flaeche = finde<QScrollArea>(QStringLiteral("nachrichten"));
  auto* sb = flaeche->verticalScrollBar();
  nachDemGleiten(sb);
  ASSERT_GT(sb->maximum(), 0);
  ASSERT_EQ(sb->value(), sb->maximum());
  // A new message: the list starts to glide to it.
  st.verlauf.insert(kA, alle.mid(60));
  st.melde();
  QCoreApplication::processEvents();
  uhr::vor(30);
  Taktgeber::instanz().tick();
  QCoreApplication::processEvents();
  ASSERT_LT(sb->value(), sb->maximum()) << "no glide runs";
  QList<int> werte{sb->value()};
  const QMetaObject::Connection merker =
      QObject::connect(sb, &QScrollBar::valueChanged, sb, [&](int v) { werte << v; });
  // Sixty older ones come in above while it runs.
  st.verlauf.insert(kA, alle);
  st.melde();
  nachDemGleiten(sb);
  QObject::disconnect(merker);
  QStringList weg;
  for (const int w : werte) weg << QString::number(w);
  for (qsizetype i = 1; i < werte.size(); ++i) EXPECT_GE(werte[i], werte[i - 1]) << weg.join(u' ').toStdString();
  EXPECT_EQ(sb->value(), sb->maximum());
  QWidget* z = zeile(QStringLiteral("n119"));
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(flaeche->viewport()->rect().contains(QRect(z->mapTo(flaeche->viewport(), QPoint(0, 0)), z->size())));
}

// A chat that holds one full page keeps its count when a message comes (the oldest loaded
// goes as the newest comes): a little above the end, the list still follows to the new
// message; with following off it stays where it is.
TEST_F(GespraechTest, AMessageIntoAFullPageIsFollowedToTheEnd) {
  bewegung::setzeAus(false);
  st.e.entschluesseln = false;
  const QList<GNachricht> alle = texteImMinutentakt(52);
  st.verlauf.insert(kA, alle.mid(0, 50));
  oeffne();
  auto* flaeche = finde<QScrollArea>(QStringLiteral("nachrichten"));
  auto* sb = flaeche->verticalScrollBar();
  nachDemGleiten(sb);
  ASSERT_EQ(sb->value(), sb->maximum());
  for (const bool folgen : {true, false}) {
    SCOPED_TRACE(folgen ? "following" : "not following");
    st.e.autoScroll = folgen;
    test::klicke(flaeche->viewport());  // focus in the list, as a person scrolling it
    sb->triggerAction(QAbstractSlider::SliderToMaximum);
    for (int i = 0; i < 20 && sb->maximum() - sb->value() < 40; ++i)
      sb->triggerAction(QAbstractSlider::SliderSingleStepSub);
    const int vomEnde = sb->maximum() - nachDemGleiten(sb);
    ASSERT_GT(vomEnde, 0);
    ASSERT_LE(vomEnde, 140);
    const int neu = folgen ? 50 : 51;
    st.verlauf.insert(kA, alle.mid(neu - 49, 50));
    st.melde();
    const int danach = nachDemGleiten(sb);
    if (folgen) {
      EXPECT_EQ(danach, sb->maximum());
      QWidget* z = zeile(QStringLiteral("n%1").arg(neu));
      ASSERT_NE(z, nullptr);
      EXPECT_TRUE(flaeche->viewport()->rect().contains(QRect(z->mapTo(flaeche->viewport(), QPoint(0, 0)), z->size())));
    } else {
      EXPECT_LT(danach, sb->maximum());
    }
  }
}

// A conversation keeps its place through a hundred notifications that do not concern what it
// shows (typing notices here and in another chat, texts in another chat, a notification with
// nothing new): scrolled half-way, a revealed spoiler, a typed draft and the encryption sheet
// open over it. The screen, its header, its rows and the sheet stay the same widgets.
TEST_F(GespraechTest, AConversationKeepsItsPlaceThroughNotificationsThatDoNotConcernIt) {
  st.e.entschluesseln = false;
  QList<GNachricht> viele;
  for (int i = 0; i < 40; ++i) {
    const QString text = i % 4 == 0 ? QStringLiteral("||geheim %1||").arg(i) : QStringLiteral("line %1").arg(i);
    viele << nachricht(QStringLiteral("n%1").arg(i), text, i % 2);
  }
  st.verlauf.insert(kA, viele);
  Home& h = oeffne();
  home->activateWindow();
  ASSERT_TRUE(warteBis([&] { return home->isActiveWindow(); }));
  QWidget* bildschirm = h.aktuellerBildschirm();
  auto* flaeche = finde<QScrollArea>(QStringLiteral("nachrichten"));
  ASSERT_NE(flaeche, nullptr);
  auto* sb = flaeche->verticalScrollBar();
  ASSERT_GT(sb->maximum(), 0);
  sb->setValue(sb->maximum() / 2);
  QCoreApplication::processEvents();
  const int lage = sb->value();

  // A spoiler in sight, revealed by a click.
  TextAnsicht* spoiler = nullptr;
  for (int i = 0; i < 40 && !spoiler; i += 4) {
    QWidget* z = zeile(QStringLiteral("n%1").arg(i));
    auto* k = z ? finde<TextAnsicht>(QStringLiteral("koerper"), z) : nullptr;
    if (k && test::nichtZuSehen(k).isEmpty()) spoiler = k;
  }
  ASSERT_NE(spoiler, nullptr);
  const QString verborgen = spoiler->accessibleName();
  test::klicke(spoiler);
  const QString enthuellt = spoiler->accessibleName();
  ASSERT_NE(enthuellt, verborgen);
  ASSERT_TRUE(enthuellt.startsWith(QStringLiteral("geheim"))) << enthuellt.toStdString();

  // A draft typed into the input.
  auto* feld = finde<QPlainTextEdit>(QStringLiteral("eingabe-feld"));
  test::klicke(feld);
  ASSERT_EQ(QApplication::focusWidget(), feld);
  QTest::keyClicks(feld, QStringLiteral("entwurf"));

  // The encryption sheet over it.
  test::klicke(finde(QStringLiteral("kopf-titel")));
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("verschluesselung")) != nullptr; }));
  QWidget* blatt = finde(QStringLiteral("verschluesselung"));
  QWidget* fokus = QApplication::focusWidget();
  const QWidget* kopf = finde(QStringLiteral("kopf-titel"));
  const QList<QWidget*> widgets = bildschirm->findChildren<QWidget*>();
  const QList<QWidget*> blattTeile = blatt->findChildren<QWidget*>();
  ASSERT_EQ(sb->value(), lage);

  for (int i = 0; i < 100; ++i) {
    switch (i % 4) {
      case 0:  // typing in another chat
        st.tippen.insert(kB);
        break;
      case 1:  // a text in another chat
        st.verlauf[kB] << nachricht(QStringLiteral("b%1").arg(i), QStringLiteral("hi"), false);
        st.tippen.remove(kB);
        break;
      case 2:  // the peer types here: only the header's line follows
        st.tippen.insert(kA);
        break;
      default:  // nothing new, as a connection that comes and goes
        st.tippen.remove(kA);
        break;
    }
    st.melde();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(h.aktuellerBildschirm(), bildschirm);
  EXPECT_EQ(finde(QStringLiteral("kopf-titel")), kopf);
  EXPECT_EQ(bildschirm->findChildren<QWidget*>(), widgets);
  EXPECT_EQ(sb->value(), lage);
  EXPECT_EQ(spoiler->accessibleName(), enthuellt);
  EXPECT_EQ(feld->toPlainText(), QStringLiteral("entwurf"));
  EXPECT_EQ(QApplication::focusWidget(), fokus);
  EXPECT_EQ(finde(QStringLiteral("verschluesselung")), blatt);
  EXPECT_EQ(blatt->findChildren<QWidget*>(), blattTeile);
  EXPECT_TRUE(test::obenAuf(blatt));
}

// A long chat builds the bubbles in sight only: it opens at its newest message, the oldest
// is there at the top, and a reaction to a message far up shows once it is scrolled to.
TEST_F(GespraechTest, ALongChatBuildsOnlyTheBubblesInSight) {
  QList<GNachricht> viele;
  for (int i = 0; i < 3000; ++i)
    viele << nachricht(QStringLiteral("n%1").arg(i), QStringLiteral("line %1 ").arg(i).repeated(1 + i % 5), i % 2);
  st.verlauf.insert(kA, viele);
  oeffne();
  auto* flaeche = finde<QScrollArea>(QStringLiteral("nachrichten"));
  auto* sb = flaeche->verticalScrollBar();
  QWidget* inhalt = finde(QStringLiteral("nachrichten-inhalt"));
  const auto blasen = [&] {
    int zahl = 0;
    for (QWidget* b : inhalt->findChildren<QWidget*>(QStringLiteral("blase"))) zahl += b->isVisibleTo(inhalt);
    return zahl;
  };
  const auto imBild = [&](const QString& id) {
    QWidget* z = zeile(id);
    if (!z) return false;
    const QRect r(z->mapTo(flaeche->viewport(), QPoint(0, 0)), z->size());
    return r.intersects(flaeche->viewport()->rect());
  };
  ASSERT_TRUE(
      warteBis([&] { return sb->maximum() > 0 && sb->value() == sb->maximum() && imBild(QStringLiteral("n2999")); }));
  EXPECT_LT(blasen(), 60);
  EXPECT_EQ(zeile(QStringLiteral("n0")), nullptr);

  st.reaktionen.insert(QStringLiteral("n0"), {{kA, QStringLiteral("👍")}});
  st.melde();
  sb->triggerAction(QAbstractSlider::SliderToMinimum);
  ASSERT_TRUE(warteBis([&] { return sb->value() == 0 && imBild(QStringLiteral("n0")); }));
  EXPECT_EQ(textVon(QStringLiteral("koerper"), zeile(QStringLiteral("n0"))), QStringLiteral("line 0 "));
  EXPECT_NE(finde(QStringLiteral("chip-👍"), zeile(QStringLiteral("n0"))), nullptr);
  EXPECT_EQ(zeile(QStringLiteral("n1500")), nullptr);
  EXPECT_LT(blasen(), 60);
  // The newest stays built for its slide-in.
  EXPECT_NE(zeile(QStringLiteral("n2999")), nullptr);
}

TEST_F(GespraechTest, EncryptionSheetLoadsTheLatestNumberOnly) {
  st.kontakte_ << GKontakt{kA, 7200, true};
  auto haltA = std::make_unique<Zusage>();
  auto haltB = std::make_unique<Zusage>();
  Zusage* torA = haltA.get();
  Zusage* torB = haltB.get();
  st.beiPruefnummer = [torA, torB](QString chat) -> QCoro::Task<std::optional<QString>> {
    Zusage* tor = chat == kA ? torA : torB;
    const bool hat = co_await qCoro(tor, &Zusage::erfuellt);
    co_return hat ? std::optional<QString>((chat == kA ? QStringLiteral("1") : QStringLiteral("2")).repeated(60))
                  : std::nullopt;
  };
  Home& h = oeffne();
  tippe(QStringLiteral("info"));
  ASSERT_TRUE(h.blattOffen);
  ASSERT_NE(finde(QStringLiteral("verschluesselung")), nullptr);
  EXPECT_NE(finde(QStringLiteral("pruefnummer-laedt")), nullptr);
  EXPECT_EQ(finde(QStringLiteral("frist-wahl"))->property("gewaehlt").toString(), QStringLiteral("24h"));
  EXPECT_EQ(finde(QStringLiteral("anwesenheit")), nullptr);  // nearby transport off
  // Reopened for B before A's answer: A's late number is dropped.
  tippe(QStringLiteral("schliessen"));
  h.chatId = kB;
  h.baue();
  tippe(QStringLiteral("info"));
  torA->erfuelle(true);
  QCoreApplication::processEvents();
  EXPECT_FALSE(h.pruefnummer.has_value());
  EXPECT_EQ(finde(QStringLiteral("frist-wahl"))->property("gewaehlt").toString(), QStringLiteral("std"));
  torB->erfuelle(true);
  ASSERT_TRUE(warteBis([&] { return h.pruefnummer.has_value(); }));
  EXPECT_EQ(*h.pruefnummer, QStringLiteral("2").repeated(60));
  auto* gruppen = finde(QStringLiteral("pruefnummer"));
  ASSERT_NE(gruppen, nullptr);
  EXPECT_EQ(gruppen->findChildren<QWidget*>(QStringLiteral("gruppe")).size(), 12);
  // A screen reader reads each group of the number, to compare it group by group.
  for (QWidget* g : gruppen->findChildren<QWidget*>(QStringLiteral("gruppe"))) {
    QAccessibleInterface* k = QAccessible::queryAccessibleInterface(g);
    EXPECT_EQ(test::rollenName(k->role()), test::rollenName(QAccessible::StaticText));
    EXPECT_EQ(k->text(QAccessible::Name), QStringLiteral("22222"));
  }
  // No session yet: the explanation instead of the number.
  tippe(QStringLiteral("schliessen"));
  tippe(QStringLiteral("info"));
  torB->erfuelle(false);
  ASSERT_TRUE(warteBis([&] { return h.pruefnummerFehler.has_value(); }));
  EXPECT_EQ(textVon(QStringLiteral("pruefnummer-fehler")), en(QStringLiteral("verifyNoSession")));
}

TEST_F(GespraechTest, EncryptionSheetPresenceAndLifetimeChoice) {
  st.e.naheAn = true;
  st.kontakte_ << GKontakt{kA, std::nullopt, false};
  Home& h = oeffne();
  tippe(QStringLiteral("info"));
  auto* schalter = finde<bausteine::SchalterZeile>(QStringLiteral("anwesenheit"));
  ASSERT_NE(schalter, nullptr);
  EXPECT_FALSE(schalter->wert());
  test::klicke(schalter);
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("setzeAnwesenheit|%1|1").arg(kA)); }));
  EXPECT_TRUE(h.blattOffen);
}

// Where a widget lies on the window.
QRect amFenster(const QWidget* w) { return {w->mapTo(w->window(), QPoint()), w->size()}; }

// A sheet keeps to the column of the conversation that opened it, on a wide window as on a
// narrow one: the plus menu with its entries beside the "+", the encryption sheet with its
// rows and buttons no wider than the conversation.
TEST_F(GespraechTest, SheetsKeepToTheColumnOfTheConversation) {
  bewegung::setzeAus(false);
  st.kontakte_ << GKontakt{kA, std::nullopt, true};
  struct Fall {
    QSize fenster;
    int spalte;  // the conversation's width
  };
  for (const Fall& f : {Fall{{1920, 1080}, 720}, Fall{{700, 800}, 558}, Fall{{420, 800}, 420}}) {
    SCOPED_TRACE(f.fenster.width());
    home.reset();
    Home& h = oeffne(kA, f.fenster);
    vergeht(200);
    const QRect spalte = amFenster(finde(QStringLiteral("unterhaltung")));
    ASSERT_EQ(spalte.width(), f.spalte);
    QWidget* plus = finde(QStringLiteral("plus"));
    klicke(plus);
    QWidget* menue = finde(QStringLiteral("plus-menue"));
    ASSERT_NE(menue, nullptr);
    const QRect karte = amFenster(menue);
    EXPECT_EQ(karte.left(), spalte.left());
    EXPECT_EQ(karte.right(), spalte.right());
    EXPECT_EQ(karte.bottom(), h.height() - 1);
    // The entries begin within a tap target of the "+" that opened them.
    const QRect eintrag = amFenster(finde(QStringLiteral("plus-attach")));
    EXPECT_LT(std::abs(eintrag.left() - amFenster(plus).left()), 48);
    pruefeSicht(QStringLiteral("plus menu"));
    drueckeTaste(Qt::Key_Escape);
    ASSERT_EQ(h.routen().anzahl(), 0);

    klicke(finde(QStringLiteral("info")));
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("verschluesselung")) != nullptr; }));
    QCoreApplication::processEvents();
    QWidget* verschluesselung = finde(QStringLiteral("verschluesselung"));
    auto* blatt = finde<bausteine::BlattKarte>(QString(), verschluesselung);
    ASSERT_NE(blatt, nullptr);
    // The sheet (with its scroll bar where it scrolls) spans the conversation's column.
    const QRect feld = amFenster(finde(QStringLiteral("scrim-rolle"), verschluesselung));
    EXPECT_EQ(feld.left(), spalte.left());
    EXPECT_EQ(feld.right(), spalte.right());
    EXPECT_EQ(amFenster(blatt).left(), spalte.left());
    // A key and its value stand on one row of the sheet, the buttons span the sheet alone.
    const QRect schluessel = amFenster(finde(QStringLiteral("kv-schluessel"), blatt));
    const QRect wert = amFenster(finde(QStringLiteral("kv-wert"), blatt));
    EXPECT_LE(wert.right() - schluessel.left(), spalte.width() - 44);
    EXPECT_EQ(finde(QStringLiteral("schliessen"), blatt)->width(), blatt->width() - 44);
    EXPECT_LE(blatt->width(), spalte.width());
    drueckeTaste(Qt::Key_Escape);
  }
}

// A sheet taller than the window scrolls: at the default window size the encryption sheet
// brings every group of the safety number into sight, and Tab brings its last button.
TEST_F(GespraechTest, ATallSheetScrollsToAllOfItsContent) {
  bewegung::setzeAus(false);
  st.kontakte_ << GKontakt{kA, std::nullopt, true};
  st.beiPruefnummer = [](QString) -> QCoro::Task<std::optional<QString>> {
    co_return QStringLiteral("0123456789").repeated(6);
  };
  Home& h = oeffne(kA, {420, 640});
  vergeht(200);
  klicke(finde(QStringLiteral("info")));
  ASSERT_TRUE(warteBis([&] { return h.pruefnummer.has_value() && finde(QStringLiteral("pruefnummer")); }));
  QCoreApplication::processEvents();
  auto* blatt = finde<bausteine::BlattKarte>(QString(), finde(QStringLiteral("verschluesselung")));
  ASSERT_NE(blatt, nullptr);
  const auto gruppen = finde(QStringLiteral("pruefnummer"))->findChildren<QWidget*>(QStringLiteral("gruppe"));
  ASSERT_EQ(gruppen.size(), 12);
  for (QWidget* g : gruppen) {
    test::zeigeIn(g);
    EXPECT_EQ(test::nichtZuSehen(g), QString());
  }
  QWidget* schliessen = finde(QStringLiteral("schliessen"), blatt);
  for (int i = 0; i < 20 && QApplication::focusWidget() != schliessen; ++i) drueckeTaste(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), schliessen);
  EXPECT_EQ(test::nichtZuSehen(schliessen), QString());
  // The sheet takes no more than 85 % of the height: the dimmer above it closes it on a tap.
  EXPECT_GE(amFenster(finde(QStringLiteral("scrim-rolle"))).top(), 640 - 544);
  test::drueckeAm(&h, QPoint(210, 20));
  test::loslassenAm(&h, QPoint(210, 20));
  EXPECT_TRUE(warteBis([&] { return !h.blattOffen; }));
}

// After "Reply" or "Edit" from the message menu the keys go to the input: what is typed next
// lands there.
TEST_F(GespraechTest, ReplyAndEditFromTheMenuPutTheKeysInTheInput) {
  bewegung::setzeAus(false);
  struct Fall {
    const char* eintrag;
    const char* nachricht;
    QString getippt;
    QString danach;
  };
  for (const Fall& f : {Fall{"menue-reply", "m1", QStringLiteral("ok"), QStringLiteral("ok")},
                        Fall{"menue-edit", "m2", QStringLiteral(" ok"), QStringLiteral("mine ok")}}) {
    SCOPED_TRACE(f.eintrag);
    home.reset();
    st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("theirs"), false),
                           nachricht(QStringLiteral("m2"), QStringLiteral("mine"), true)});
    Home& h = oeffne();
    vergeht(200);
    klicke(finde(QStringLiteral("blase"), zeile(QString::fromLatin1(f.nachricht))), Qt::RightButton);
    klicke(finde(QString::fromLatin1(f.eintrag)));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), finde<QPlainTextEdit>(QStringLiteral("eingabe-feld")));
    QWidget* ziel = h.window()->focusWidget();
    QTest::keyClicks(ziel ? ziel : &h, f.getippt);
    EXPECT_EQ(h.eingabe->toPlainText(), f.danach);
  }
}

// The scheduling dialogs: Tab and Shift+Tab go round every control of each, its confirm
// button included, the one the reverse of the other.
TEST_F(GespraechTest, TheKeyboardGoesRoundEveryControlOfTheSchedulingDialogs) {
  bewegung::setzeAus(false);
  Home& h = oeffne();
  schreibe(QStringLiteral("later"));
  klicke(finde(QStringLiteral("senden")), Qt::RightButton);
  for (const char* name : {"datum-wahl", "zeit-wahl"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(warteBis([&] { return finde(QString::fromLatin1(name)) != nullptr; }));
    QWidget* karte = finde(QString::fromLatin1(name));
    ASSERT_TRUE(karte->isAncestorOf(QApplication::focusWidget()));
    const QList<QWidget*> vor = test::tabRunde(&h);
    const QList<QWidget*> zurueck = test::tabRunde(&h, false);
    ASSERT_FALSE(vor.isEmpty()) << "Tab never comes back";
    for (QWidget* w : vor) EXPECT_TRUE(karte->isAncestorOf(w)) << test::namenVon({w}).join("").toStdString();
    const qsizetype nein = vor.indexOf(finde(QStringLiteral("nein"), karte));
    const qsizetype ja = vor.indexOf(finde(QStringLiteral("ja"), karte));
    ASSERT_GE(nein, 0) << test::namenVon(vor).join(u' ').toStdString();
    EXPECT_EQ(ja, nein + 1) << test::namenVon(vor).join(u' ').toStdString();
    QList<QWidget*> umgekehrt(vor.rbegin() + 1, vor.rend());
    umgekehrt.append(vor.back());
    EXPECT_EQ(test::namenVon(zurueck), test::namenVon(umgekehrt));
    // The confirm button is reached by Tab and takes Return.
    for (int i = 0; i < 20 && QApplication::focusWidget() != finde(QStringLiteral("ja"), karte); ++i)
      drueckeTaste(Qt::Key_Tab);
    drueckeTaste(Qt::Key_Return);
  }
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.join(u' ').contains(QStringLiteral("senden|%1|later").arg(kA)); }));
}

TEST_F(GespraechTest, PasteIntoTheInputTakesOnlyTextAndSurvivesAnEmptyClipboard) {
  oeffne();
  test::pruefeEinfuegen(finde<QPlainTextEdit>(QStringLiteral("eingabe-feld")));
}

// A chat with what its screen can show: a text of one's own with reactions, two pinned texts.
void fuelleBeispielChat(StandbildGespraech& st) {
  GNachricht eigen = nachricht(QStringLiteral("m1"), QStringLiteral("Hello"), true);
  GNachricht p1 = nachricht(QStringLiteral("m2"), QStringLiteral("Pinned first"), false);
  p1.angeheftetMs = 1;
  GNachricht p2 = nachricht(QStringLiteral("m3"), QStringLiteral("Pinned second"), false);
  p2.angeheftetMs = 2;
  st.verlauf.insert(kA, {p1, p2, eigen});
  st.reaktionen.insert(QStringLiteral("m1"),
                       {{kA, QStringLiteral("👍")}, {QStringLiteral("EIGENE"), QStringLiteral("😂")}});
}

// A screen reader reaches every control of the conversation and of the sheets it opens, each
// as one node with a role, a name and its action; the icon buttons are named for what they do
// and the chips say which one is chosen.
TEST_F(GespraechTest, ScreenReaderReachesEveryControlWithRoleNameAndAction) {
  fuelleBeispielChat(st);
  Home& h = oeffne();
  test::schreibeZugangsBaum(&h);
  EXPECT_EQ(test::unbrauchbar(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
  struct Fall {
    const char* name;
    QAccessible::Role rolle;
    QString text;
    QStringList zustand;
  };
  const Fall faelle[] = {
      {"zurueck", QAccessible::Button, en(QStringLiteral("back")), {}},
      {"nachrichten", QAccessible::List, en(QStringLiteral("messageList")), {}},
      {"kopf-titel", QAccessible::Button, textVon(QStringLiteral("titel")), {}},
      {"info", QAccessible::Button, en(QStringLiteral("encDetails")), {}},
      {"angeheftet", QAccessible::Button, en(QStringLiteral("pinnedTitle")), {}},
      {"plus", QAccessible::Button, en(QStringLiteral("plusMenu")), {}},
      {"eingabe-feld", QAccessible::EditableText, en(QStringLiteral("message")), {}},
      {"senden", QAccessible::Button, en(QStringLiteral("send")), {}},
      {"chip-😂", QAccessible::RadioButton, QStringLiteral("😂 1"), {QStringLiteral("checked")}},
      {"chip-👍", QAccessible::RadioButton, QStringLiteral("👍 1"), {QStringLiteral("unchecked")}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    QWidget* w = finde(QString::fromUtf8(f.name));
    ASSERT_NE(w, nullptr);
    QAccessibleInterface* k = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(test::rollenName(k->role()), test::rollenName(f.rolle));
    EXPECT_EQ(k->text(QAccessible::Name), f.text);
    for (const QString& z : f.zustand)
      EXPECT_TRUE(test::zustaende(k).contains(z)) << test::zustaende(k).join(u',').toStdString();
  }
  // The press action does what a tap does.
  QAccessible::queryAccessibleInterface(finde(QStringLiteral("angeheftet")))
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(h.angeheftetIndex, 1);

  // The sheets: the plus menu, the message menu and the encryption sheet.
  struct Blatt {
    const char* name;
    std::function<void()> oeffne;
  };
  const Blatt blaetter[] = {
      {"plus-menue", [this] { tippe(QStringLiteral("plus")); }},
      {"nachricht-menue",
       [this] { klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))), Qt::RightButton); }},
      {"verschluesselung", [this] { tippe(QStringLiteral("info")); }},
  };
  for (const Blatt& b : blaetter) {
    SCOPED_TRACE(b.name);
    b.oeffne();
    ASSERT_TRUE(warteBis([&] { return finde(QString::fromLatin1(b.name)) != nullptr; }));
    EXPECT_EQ(test::unbrauchbar(&h), QStringList()) << test::zugangsBaum(&h).toStdString();
    drueckeTaste(Qt::Key_Escape);
    ASSERT_TRUE(warteBis([&] { return finde(QString::fromLatin1(b.name)) == nullptr; }));
  }
}

// A screen reader reads each bubble as one list item: who wrote it, what it says, when, and
// for an own message how far it got; its action opens the message menu, and while it hides
// a spoiler a second action reveals it.
TEST_F(GespraechTest, EachBubbleIsOneNamedItemWithTheMenuAsItsAction) {
  GNachricht an = nachricht(QStringLiteral("m1"), QStringLiteral("Hello *there*"), false);
  GNachricht gelesen = nachricht(QStringLiteral("m2"), QStringLiteral("Fine"), true);
  gelesen.status = GNachricht::Status::read;
  GNachricht unterwegs = nachricht(QStringLiteral("m3"), QStringLiteral("On my way"), true);
  unterwegs.status = GNachricht::Status::sending;
  GNachricht geheim = nachricht(QStringLiteral("m4"), QStringLiteral("It is ||a cake||"), false);
  st.verlauf.insert(kA, {an, gelesen, unterwegs, geheim});
  Home& h = oeffne();
  struct Fall {
    const char* id;
    QString absender;
    QString text;
    QString status;
  };
  const Fall faelle[] = {
      {"m1", kA, QStringLiteral("Hello there"), {}},
      {"m2", en(QStringLiteral("groupYou")), QStringLiteral("Fine"), en(QStringLiteral("msgRead"))},
      {"m3", en(QStringLiteral("groupYou")), QStringLiteral("On my way"), en(QStringLiteral("msgSending"))},
      {"m4", kA, QStringLiteral("It is ▒▒▒"), {}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.id);
    QWidget* z = zeile(QString::fromLatin1(f.id));
    ASSERT_NE(z, nullptr);
    QAccessibleInterface* k = QAccessible::queryAccessibleInterface(finde(QStringLiteral("blase"), z));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->role(), QAccessible::ListItem);
    QStringList name{data::shortId(f.absender), f.text, textVon(QStringLiteral("zeit"), z)};
    if (!f.status.isEmpty()) name << f.status;
    EXPECT_EQ(k->text(QAccessible::Name), name.join(QStringLiteral(", ")));
    EXPECT_EQ(k->childCount(), 0);
    EXPECT_TRUE(k->state().focusable);
    ASSERT_NE(k->actionInterface(), nullptr);
    EXPECT_TRUE(test::aktionen(k).contains(QAccessibleActionInterface::showMenuAction()));
    EXPECT_EQ(test::aktionen(k).contains(QStringLiteral("reveal")), QLatin1StringView(f.id) == "m4");
  }
  // The actions: the menu of that message; the reveal shows the spoiler, names it anew and
  // says so.
  QAccessibleInterface* erste =
      QAccessible::queryAccessibleInterface(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))));
  erste->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("nachricht-menue")) != nullptr; }));
  tippe(QStringLiteral("menue-reply"));
  EXPECT_EQ(h.antwortAuf, QStringLiteral("m1"));
  QList<QObject*> neuBenannt;
  zugang::_beobachte([&](QAccessibleEvent& e) {
    if (e.type() == QAccessible::NameChanged) neuBenannt << e.object();
  });
  QWidget* geheimeBlase = finde(QStringLiteral("blase"), zeile(QStringLiteral("m4")));
  QAccessibleInterface* k = QAccessible::queryAccessibleInterface(geheimeBlase);
  EXPECT_EQ(k->actionInterface()->localizedActionName(QStringLiteral("reveal")), en(QStringLiteral("revealSpoiler")));
  k->actionInterface()->doAction(QStringLiteral("reveal"));
  zugang::_beobachte({});
  EXPECT_TRUE(h.aufgedeckt.contains(QStringLiteral("m4")));
  EXPECT_EQ(finde(QStringLiteral("nachricht-menue")), nullptr);
  EXPECT_TRUE(neuBenannt.contains(geheimeBlase));
  k = QAccessible::queryAccessibleInterface(finde(QStringLiteral("blase"), zeile(QStringLiteral("m4"))));
  EXPECT_TRUE(k->text(QAccessible::Name).startsWith(data::shortId(kA) + QStringLiteral(", It is a cake, ")))
      << k->text(QAccessible::Name).toStdString();
  EXPECT_FALSE(test::aktionen(k).contains(QStringLiteral("reveal")));
}

// A message that comes into the open chat is read out once, through the window's live region;
// an own message and what the chat held when it opened are not.
TEST_F(GespraechTest, AMessageThatComesInIsReadOut) {
  st.verlauf.insert(kA, {nachricht(QStringLiteral("m1"), QStringLiteral("first"), false)});
  Home& h = oeffne();
  test::Ansagen ansagen;
  st.verlauf[kA] << nachricht(QStringLiteral("m2"), QStringLiteral("mine"), true);
  dienste.melde();
  QCoreApplication::processEvents();
  EXPECT_EQ(ansagen.texte(), QStringList());
  st.verlauf[kA] << nachricht(QStringLiteral("m3"), QStringLiteral("Lunch at *noon*?"), false);
  dienste.melde();
  dienste.melde();  // a second notification with the same history says nothing more
  QCoreApplication::processEvents();
  const QString erwartet = QStringLiteral("New message from %1: Lunch at noon?").arg(data::shortId(kA));
  EXPECT_EQ(ansagen.texte(), QStringList{erwartet});
  // The live region is an alert in the window's tree, named by what it said last.
  auto* region = h.findChild<QWidget*>(QStringLiteral("zugang-region"));
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(region->isVisible());
  EXPECT_EQ(region->focusPolicy(), Qt::NoFocus);
  QAccessibleInterface* k = QAccessible::queryAccessibleInterface(region);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->role(), QAccessible::AlertMessage);
  EXPECT_EQ(k->text(QAccessible::Name), erwartet);
  EXPECT_TRUE(test::zugangsBaum(&h).contains(erwartet));
}

// With the message list focused the keyboard alone reaches every message: Up and Down go from
// message to message (the first press to the newest in sight), Home and End to the ends, each
// with a visible focus that a screen reader hears of; Enter, the menu key and Shift+F10 open
// that message's menu, whose reaction and deletion keep the focus on the messages; Space
// reveals a spoiler.
// The title of a chat opens its details; the title of the notes, which have none, is read as a
// text, not as a button that cannot be pressed.
TEST_F(GespraechTest, TheNotesTitleIsAText) {
  for (const bool notizen : {false, true}) {
    SCOPED_TRACE(notizen);
    oeffne(notizen ? st.eigene : kA);
    QAccessibleInterface* titel = QAccessible::queryAccessibleInterface(finde(QStringLiteral("kopf-titel")));
    EXPECT_EQ(test::rollenName(titel->role()),
              test::rollenName(notizen ? QAccessible::StaticText : QAccessible::Button));
    EXPECT_FALSE(titel->state().disabled);
    EXPECT_EQ(titel->text(QAccessible::Name), notizen ? en(QStringLiteral("notes")) : QStringLiteral("AAAA…DDDD"));
  }
}

TEST_F(GespraechTest, TheKeyboardMovesBetweenMessagesAndOpensTheirMenu) {
  QList<GNachricht> viele;
  for (int i = 0; i < 60; ++i)
    viele << nachricht(QStringLiteral("n%1").arg(i), QStringLiteral("line %1").arg(i), i % 2);
  viele << nachricht(QStringLiteral("geheim"), QStringLiteral("see ||this||"), false);
  st.verlauf.insert(kA, viele);
  Home& h = oeffne();
  QApplication::setActiveWindow(&h);
  ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
  auto* liste = finde<QScrollArea>(QStringLiteral("nachrichten"));
  ASSERT_NE(liste, nullptr);
  h.tastenfang->setFocus(Qt::OtherFocusReason);
  QCoreApplication::processEvents();
  const QImage listeOhne = liste->grab().toImage();
  liste->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(h.window()->focusWidget(), liste);
  // The list itself shows that it has the focus.
  QCoreApplication::processEvents();
  EXPECT_NE(liste->grab().toImage(), listeOhne);
  const auto aufDem = [&] {
    QWidget* f = h.window()->focusWidget();
    return f && f->objectName() == QLatin1StringView("blase") && f->parentWidget() ? blasenId(f) : QString();
  };
  struct Schritt {
    int taste;
    const char* erwartet;
  };
  const Schritt schritte[] = {
      {Qt::Key_Up, "geheim"},   {Qt::Key_Up, "n59"},  {Qt::Key_Up, "n58"},  {Qt::Key_Down, "n59"},
      {Qt::Key_Home, "n0"},     {Qt::Key_Up, "n0"},   {Qt::Key_Down, "n1"}, {Qt::Key_End, "geheim"},
      {Qt::Key_Down, "geheim"}, {Qt::Key_Home, "n0"},
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(s.erwartet);
    drueckeTaste(s.taste);
    ASSERT_EQ(aufDem(), QLatin1StringView(s.erwartet))
        << test::namenVon({h.window()->focusWidget()}).join(u',').toStdString();
    QWidget* b = h.window()->focusWidget();
    EXPECT_TRUE(test::erreichbar(b)) << test::verdecktVon(b);
    QAccessibleInterface* k = QAccessible::queryAccessibleInterface(b);
    EXPECT_TRUE(k->state().focused);
  }
  // The focus shows: the bubble looks different with it.
  QWidget* b0 = h.window()->focusWidget();
  const QImage mit = b0->grab().toImage();
  drueckeTaste(Qt::Key_Down);
  EXPECT_NE(b0->grab().toImage(), mit);

  // The menu keys open the menu of the message with the focus; Escape goes back to it.
  struct Menue {
    int taste;
    Qt::KeyboardModifiers mods;
  };
  for (const Menue& m : {Menue{Qt::Key_Return, Qt::NoModifier}, Menue{Qt::Key_Menu, Qt::NoModifier},
                         Menue{Qt::Key_F10, Qt::ShiftModifier}, Menue{Qt::Key_Enter, Qt::KeypadModifier}}) {
    SCOPED_TRACE(m.taste);
    drueckeTaste(m.taste, m.mods);
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("nachricht-menue")) != nullptr; }));
    EXPECT_TRUE(finde(QStringLiteral("nachricht-menue"))->isAncestorOf(h.window()->focusWidget()));
    drueckeTaste(Qt::Key_Escape);
    ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("nachricht-menue")) == nullptr; }));
    ASSERT_EQ(aufDem(), QStringLiteral("n1")) << test::namenVon({h.window()->focusWidget()}).join(u',').toStdString();
  }
  // From the list itself the menu key acts on the newest message in sight.
  drueckeTaste(Qt::Key_End);
  liste->setFocus(Qt::TabFocusReason);
  drueckeTaste(Qt::Key_Menu);
  ASSERT_TRUE(warteBis([&] { return finde(QStringLiteral("nachricht-menue")) != nullptr; }));
  drueckeTaste(Qt::Key_Escape);
  EXPECT_EQ(aufDem(), QStringLiteral("geheim"));

  // Reply, react and delete by key alone: the focus comes back to the messages.
  const auto imMenue = [&](const QString& eintrag) {
    drueckeTaste(Qt::Key_Return);
    if (!warteBis([&] { return finde(QStringLiteral("nachricht-menue")) != nullptr; })) return false;
    for (int i = 0; i < 20 && h.window()->focusWidget()->objectName() != eintrag; ++i) drueckeTaste(Qt::Key_Tab);
    if (h.window()->focusWidget()->objectName() != eintrag) return false;
    drueckeTaste(Qt::Key_Return);
    return warteBis([&] { return finde(QStringLiteral("nachricht-menue")) == nullptr; });
  };
  drueckeTaste(Qt::Key_Up);
  ASSERT_EQ(aufDem(), QStringLiteral("n59"));
  ASSERT_TRUE(imMenue(QStringLiteral("schnell-👍")));
  EXPECT_TRUE(st.aufrufe.contains(QStringLiteral("reagiere|%1|n59|👍").arg(kA)));
  st.reaktionen.insert(QStringLiteral("n59"), {{QStringLiteral("EIGENE"), QStringLiteral("👍")}});
  dienste.melde();
  QCoreApplication::processEvents();
  EXPECT_EQ(aufDem(), QStringLiteral("n59"));  // its bubble was built anew
  ASSERT_TRUE(imMenue(QStringLiteral("menue-deleteMe")));
  EXPECT_TRUE(warteBis([&] { return st.aufrufe.contains(QStringLiteral("loescheFuerMich|%1|n59").arg(kA)); }));
  QList<GNachricht> ohne = st.verlauf.value(kA);
  ohne.removeAt(59);
  st.verlauf.insert(kA, ohne);
  dienste.melde();
  QCoreApplication::processEvents();
  EXPECT_EQ(aufDem(), QStringLiteral("geheim"));  // the one now in its place
  ASSERT_TRUE(imMenue(QStringLiteral("menue-reply")));
  EXPECT_EQ(h.antwortAuf, QStringLiteral("geheim"));
  EXPECT_EQ(h.window()->focusWidget()->objectName(), QStringLiteral("eingabe-feld"));

  // Space reveals the spoiler, without the menu.
  liste->setFocus(Qt::TabFocusReason);
  drueckeTaste(Qt::Key_End);
  drueckeTaste(Qt::Key_Space);
  EXPECT_TRUE(h.aufgedeckt.contains(QStringLiteral("geheim")));
  EXPECT_EQ(finde(QStringLiteral("nachricht-menue")), nullptr);
  // Tab leaves the messages as it leaves the list: to the next control after it.
  drueckeTaste(Qt::Key_Tab);
  QWidget* weiter = h.window()->focusWidget();
  liste->setFocus(Qt::TabFocusReason);
  drueckeTaste(Qt::Key_Tab);
  EXPECT_EQ(h.window()->focusWidget(), weiter);
}

// Every control of the conversation and of its menus shows the keyboard focus, with pixels
// that differ 3:1 from its look without it, and the pointer over it; in a dark and a light
// theme.
TEST_F(GespraechTest, EveryControlShowsFocusAndHoverInDarkAndLightThemes) {
  fuelleBeispielChat(st);
  for (const char* thema : {"nocturne", "papier"}) {
    SCOPED_TRACE(thema);
    Home& h = oeffne();
    QApplication::setActiveWindow(&h);
    ASSERT_TRUE(warteBis([&] { return h.isActiveWindow(); }));
    ASSERT_TRUE(test::zeigeThema(h, thema));
    struct Ort {
      const char* name;
      std::function<void()> oeffne;
      // Where the look shows, when not on the control itself (the box around the input).
      bool imEltern = false;
      // Where the focus waits meanwhile: it cannot leave an open sheet, so there on its card.
      const char* parken = nullptr;
    };
    const Ort orte[] = {
        {"plus", {}},
        {"info", {}},
        {"zurueck", {}},
        {"senden", {}},
        {"eingabe-feld", {}, true},
        {"plus-attach", [this] { tippe(QStringLiteral("plus")); }, false, "plus-menue"},
        {"menue-reply",
         [this] { klicke(finde(QStringLiteral("blase"), zeile(QStringLiteral("m1"))), Qt::RightButton); }, false,
         "nachricht-menue"},
    };
    for (const Ort& o : orte) {
      SCOPED_TRACE(o.name);
      if (o.oeffne) o.oeffne();
      QWidget* w = nullptr;
      ASSERT_TRUE(warteBis([&] { return (w = finde(QString::fromLatin1(o.name))) != nullptr; }));
      QWidget* flaeche = o.imEltern ? w->parentWidget() : w;
      QWidget* fenster = w->window();
      // What the window shows where it lies, with the screen behind it.
      const auto bild = [&] {
        return fenster->grab(QRect(flaeche->mapTo(fenster, QPoint()), flaeche->size())).toImage();
      };
      // Away from every control: the point in the window's top left corner is the header's edge.
      const QPoint weg(1, 1);
      test::zieheAm(fenster, weg);
      QWidget* ruheOrt = o.parken ? finde(QString::fromLatin1(o.parken)) : h.tastenfang;
      ASSERT_NE(ruheOrt, nullptr);
      ruheOrt->setFocus(Qt::OtherFocusReason);
      QCoreApplication::processEvents();
      ASSERT_FALSE(w->hasFocus());
      const QImage ruhig = bild();
      w->setFocus(Qt::TabFocusReason);
      QCoreApplication::processEvents();
      const QImage fokus = bild();
      // For a look: the focused "+" in each theme, to the folder the environment names.
      if (qEnvironmentVariableIsSet("KELTO_BILDER") && w == finde(QStringLiteral("plus")))
        fokus.save(qEnvironmentVariable("KELTO_BILDER") + QStringLiteral("/fokus-plus-") + QString::fromLatin1(thema) +
                   QStringLiteral(".png"));
      const test::Unterschied f = test::unterschied(ruhig, fokus);
      EXPECT_GE(f.deutlich, flaeche->width() + flaeche->height())
          << f.pixel << " pixels change with the focus, highest contrast " << f.hoechsterKontrast;
      ruheOrt->setFocus(Qt::OtherFocusReason);
      test::zieheAm(fenster, test::mitteAmFenster(flaeche));
      QCoreApplication::processEvents();
      const test::Unterschied s = test::unterschied(ruhig, bild());
      EXPECT_GE(s.pixel, flaeche->width() + flaeche->height()) << "the pointer over it";
      test::zieheAm(fenster, weg);
      if (o.oeffne) {
        h.routen().nimmOben(false);
        ASSERT_TRUE(warteBis([&] { return h.routen().anzahl() == 0; }));
      }
    }
  }
}

// The catcher that takes the focus as a conversation opens tells a screen reader where the
// person is: the chat's title, on one pane and on two, for a contact and for the notes, not the
// first small print the screen happens to hold.
TEST_F(GespraechTest, TheFocusCatcherNamesTheConversationByItsTitle) {
  fuelleBeispielChat(st);
  struct Fall {
    const char* name;
    QString chat;
    QSize groesse;
  };
  const Fall faelle[] = {
      {"contact, one pane", kA, {420, 800}},
      {"contact, two panes", kA, {1280, 800}},
      {"notes, one pane", st.eigene, {420, 800}},
      {"notes, two panes", st.eigene, {1280, 800}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Home& h = oeffne(f.chat, f.groesse);
    QApplication::setActiveWindow(&h);
    ASSERT_TRUE(warteBis([&] { return QApplication::focusWidget() == h.tastenfang; }));
    const QString titel = textVon(QStringLiteral("titel"));
    ASSERT_NE(titel, QStringLiteral("<none>"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(h.tastenfang)->text(QAccessible::Name), titel)
        << test::zugangsBaum(&h).toStdString();
  }
}

}  // namespace
}  // namespace kelto::gespraech
