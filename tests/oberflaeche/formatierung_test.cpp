#include "oberflaeche/kit/text/formatierung.h"
#include "support/test_random.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <optional>

namespace kelto {
namespace {

QStringList runs(const QString& text) {
  QStringList aus;
  for (const Abschnitt& a : formatierung::zerlege(text)) aus.append(a.alsText());
  return aus;
}

struct Fall {
  const char* name;
  QString text;
  QStringList erwartet;
};

TEST(Formatierung, MarkersOpenAtWordStartsAndCloseAtWordEnds) {
  const QString bt = QStringLiteral("`");
  const QList<Fall> faelle{
      {"bold", "*bold*", {"bold|fett"}},
      {"marker after a letter", "a*b*", {"a*b*"}},
      {"closer followed by a letter", "*bold*x", {"*bold*x"}},
      {"content starts with space", "* not*", {"* not*"}},
      {"content ends with space", "*not *", {"*not *"}},
      {"empty content", "**", {"**"}},
      {"snake case", "snake_case_word", {"snake_case_word"}},
      {"spoiler then bold", "||secret|| and *b*", {"secret|spoiler", " and ", "b|fett"}},
      {"monospace keeps markers", bt + "*x*" + bt, {"*x*|fest"}},
      {"nested bold italic", "*_x_*", {"x|fett|kursiv"}},
      {"two bold runs", "*a* *b*", {"a|fett", " ", "b|fett"}},
      {"empty text", "", {""}},
      {"strike", "~gone~ now", {"gone|durch", " now"}},
      {"unclosed marker", "*open and _closed_", {"*open and ", "closed|kursiv"}},
      {"closer after punctuation", "(*a*).", {"(", "a|fett", ")."}},
      {"first acceptable closer wins", "*a*b* c*", {"a*b|fett", " c*"}},
      {"italic inside bold keeps plain neighbours", "*a _b_ c*", {"a |fett", "b|fett|kursiv", " c|fett"}},
      {"nothing parsed inside monospace", bt + "_a_ *b*" + bt + " _c_", {"_a_ *b*|fest", " ", "c|kursiv"}},
      {"digits count as word characters", "1*2*", {"1*2*"}},
      {"umlaut counts as a letter", "ä*b*", {"ä*b*"}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(runs(f.text), f.erwartet);
  }
}

TEST(Formatierung, FiveDistinctMarkersNest) {
  // The same marker never nests in itself (its first acceptable closer wins), so five
  // levels are the deepest: spoiler, bold, italic, strike and, unparsed, monospace.
  EXPECT_EQ(runs(QStringLiteral("||*_~`x`~_*||")), QStringList{"x|fett|kursiv|durch|fest|spoiler"});
  EXPECT_EQ(runs(QStringLiteral("||a *b _c ~d~ c_ b* a||")),
            (QStringList{"a |spoiler", "b |fett|spoiler", "c |fett|kursiv|spoiler", "d|fett|kursiv|durch|spoiler",
                         " c|fett|kursiv|spoiler", " b|fett|spoiler", " a|spoiler"}));
}

TEST(Formatierung, PeerControlledDepthAndLengthStayBounded) {
  // Past the limit a text stays one plain run, however many markers it holds.
  QString lang;
  for (int i = 0; i < 20000; ++i) lang += QStringLiteral("||*_~");
  lang += u'x';
  for (int i = 0; i < 20000; ++i) lang += QStringLiteral("~_*||");
  const auto plain = formatierung::zerlege(lang);
  ASSERT_EQ(plain.size(), 1);
  EXPECT_TRUE(plain[0].schlicht());
  EXPECT_EQ(plain[0].text, lang);

  // Up to the limit, deeply stacked openers parse without recursion; the text survives
  // apart from the markers that formed runs.
  QString knapp;
  const int n = static_cast<int>((formatierung::kGrenze - 1) / 10);
  for (int i = 0; i < n; ++i) knapp += QStringLiteral("||*_~");
  knapp += u'x';
  for (int i = 0; i < n; ++i) knapp += QStringLiteral("~_*||");
  ASSERT_LE(knapp.size(), formatierung::kGrenze);
  QString zusammen;
  for (const Abschnitt& a : formatierung::zerlege(knapp)) zusammen += a.text;
  EXPECT_LE(zusammen.size(), knapp.size());
  EXPECT_TRUE(zusammen.contains(u'x'));
}

TEST(Formatierung, PlainRenderingCoversSpoilersOnce) {
  struct PlainFall {
    QString text;
    QString spoiler;
    QString erwartet;
  };
  const QList<PlainFall> faelle{
      {"||a|| ||b||", "▒▒▒", "▒▒▒ ▒▒▒"},   {"||*a* b||", "▒▒▒", "▒▒▒"},     {"*bold* and _it_", "▒▒▒", "bold and it"},
      {"a*b* stays", "▒▒▒", "a*b* stays"}, {"x ||y||", " ▒▒▒ ", "x  ▒▒▒ "},
  };
  for (const auto& f : faelle) EXPECT_EQ(formatierung::schlicht(f.text, f.spoiler), f.erwartet) << f.text.toStdString();
}

// The parse written the plain way, recursing and searching each closer from its opener on:
// what the parser must give on every input, in whatever time.
namespace einfach {

const QList<std::pair<QString, int>> kMarken{{"||", 4}, {"*", 0}, {"_", 1}, {"~", 2}, {"`", 3}};

std::optional<qsizetype> schliessend(QStringView text, QStringView marke, qsizetype start) {
  if (start >= text.size() || text[start].isSpace()) return std::nullopt;
  for (qsizetype a = text.indexOf(marke, start + 1); a >= 0; a = text.indexOf(marke, a + 1)) {
    const qsizetype ende = a + marke.size();
    if (!text[a - 1].isSpace() && (ende == text.size() || !text[ende].isLetterOrNumber())) return a;
  }
  return std::nullopt;
}

Abschnitt setze(Abschnitt s, int flagge) {
  bool* flaggen[] = {&s.fett, &s.kursiv, &s.durch, &s.fest, &s.spoiler};
  *flaggen[flagge] = true;
  return s;
}

void zerlege(QStringView text, const Abschnitt& stil, QList<Abschnitt>& aus, int tiefe) {
  qsizetype p = 0, s = 0;
  const auto mit = [&](qsizetype von, qsizetype bis, const Abschnitt& st) {
    Abschnitt a = st;
    a.text = text.sliced(von, bis - von).toString();
    aus.append(a);
  };
  while (p < text.size()) {
    const std::pair<QString, int>* m = nullptr;
    for (const auto& k : kMarken) {
      if (text.sliced(p).startsWith(k.first)) {
        m = &k;
        break;
      }
    }
    if (!m || (p > 0 && text[p - 1].isLetterOrNumber()) || tiefe > 4 || stil.fest) {
      ++p;
      continue;
    }
    const auto c = schliessend(text, m->first, p + m->first.size());
    if (!c) {
      ++p;
      continue;
    }
    mit(s, p, stil);
    const Abschnitt innen = setze(stil, m->second);
    const QStringView inhalt = text.sliced(p + m->first.size(), *c - p - m->first.size());
    if (m->second == 3) {
      Abschnitt a = innen;
      a.text = inhalt.toString();
      aus.append(a);
    } else {
      zerlege(inhalt, innen, aus, tiefe + 1);
    }
    p = s = *c + m->first.size();
  }
  mit(s, text.size(), stil);
}

QStringList runs(const QString& text) {
  QList<Abschnitt> roh;
  zerlege(text, Abschnitt{}, roh, 0);
  QList<Abschnitt> e;
  for (const Abschnitt& a : roh) {
    if (a.text.isEmpty()) continue;
    if (a.schlicht() && !e.isEmpty() && e.back().schlicht()) {
      e.back().text += a.text;
    } else {
      e.append(a);
    }
  }
  if (e.isEmpty()) e.append(Abschnitt{text});
  QStringList aus;
  for (const Abschnitt& a : e) aus.append(a.alsText());
  return aus;
}

}  // namespace einfach

TEST(Formatierung, AgreesWithThePlainParseOnRandomMixesOfMarks) {
  // Short texts from an alphabet of marks, letters, digits and spaces hit every rule: word
  // starts and ends, the end of a nested part, overlapping "||", depth and monospace.
  const QString zeichen = QStringLiteral("*_~`||ab1 ä.");
  auto& zufall = test::rng();
  for (int i = 0; i < 20000; ++i) {
    QString text;
    const int laenge = static_cast<int>(zufall() % 24);
    for (int k = 0; k < laenge; ++k) text += zeichen[static_cast<qsizetype>(zufall() % zeichen.size())];
    ASSERT_EQ(runs(text), einfach::runs(text)) << text.toStdString();
  }
}

TEST(Formatierung, WorkGrowsLinearlyWithTheLengthOnCraftedTexts) {
  // Texts built so that the plain parse looks for a closer from nearly every position to
  // the end: unclosable openers, closers that never fit, openers nested as deep as allowed.
  struct Muster {
    const char* name;
    QString stueck;
  };
  const QString bt = QStringLiteral("`");
  const QList<Muster> muster{
      {"opener after a space", "*a "},
      {"closer before a letter", "*a*b "},
      {"every mark", "||*_~" + bt + "a "},
      {"nested openers", "||*_~a "},
      {"bars", "|"},
      {"spaces inside", "_ a_ "},
      {"monospace closer before a digit", bt + "x" + bt + "1 "},
  };
  for (const Muster& m : muster) {
    SCOPED_TRACE(m.name);
    const auto aufwand = [&](qsizetype laenge) {
      QString text;
      while (text.size() + m.stueck.size() <= laenge) text += m.stueck;
      formatierung::Aufwand a;
      formatierung::zerlege(text, &a);
      EXPECT_EQ(runs(text), einfach::runs(text));
      return std::pair{text.size(), a.schritte};
    };
    const auto [n1, kurz] = aufwand(formatierung::kGrenze / 2);
    const auto [n2, lang] = aufwand(formatierung::kGrenze);
    // Five closer tables and one look at each position, plus a lookup per opener.
    EXPECT_LE(lang, 8 * n2);
    EXPECT_LE(static_cast<double>(lang) / static_cast<double>(kurz), 2.2 * static_cast<double>(n2) / n1);
  }
}

TEST(Formatierung, TheKeptFormIsParsedOncePerMessageVersion) {
  formatierung::Merker merker;
  EXPECT_EQ(merker.schlicht(QStringLiteral("m1"), QStringLiteral("*a* ||b||")), QStringLiteral("a ▒▒▒"));
  EXPECT_EQ(merker.zerlegungen(), 1);
  // The runs are not kept for the plain rendering: the first caller that wants them parses
  // once more, and from then on both are kept.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(merker.schlicht(QStringLiteral("m1"), QStringLiteral("*a* ||b||")), QStringLiteral("a ▒▒▒"));
    EXPECT_EQ(merker.zerlege(QStringLiteral("m1"), QStringLiteral("*a* ||b||")).size(), 3);
  }
  EXPECT_EQ(merker.zerlegungen(), 2);
  // An edited text is a new version; another message with the same text is parsed apart.
  EXPECT_EQ(merker.schlicht(QStringLiteral("m1"), QStringLiteral("_c_")), QStringLiteral("c"));
  EXPECT_EQ(merker.schlicht(QStringLiteral("m2"), QStringLiteral("_c_")), QStringLiteral("c"));
  EXPECT_EQ(merker.zerlegungen(), 4);
  // Past its size the oldest half goes; what was asked for last stays.
  for (qsizetype i = 0; i < formatierung::Merker::kPlaetze; ++i) {
    merker.schlicht(QStringLiteral("m1"), QStringLiteral("_c_"));
    merker.schlicht(QStringLiteral("x") + QString::number(i), QStringLiteral("*y*"));
  }
  const qsizetype vorher = merker.zerlegungen();
  merker.schlicht(QStringLiteral("m1"), QStringLiteral("_c_"));
  EXPECT_EQ(merker.zerlegungen(), vorher);
  merker.schlicht(QStringLiteral("m2"), QStringLiteral("_c_"));
  EXPECT_EQ(merker.zerlegungen(), vorher + 1);
}

// Texts of the longest parsed length that split into a run every two characters: the most
// a kept entry can hold per character of text.
QString gespickt(int nummer) {
  QString text = QString::number(nummer) + QLatin1Char(' ');
  while (text.size() + 4 <= formatierung::kGrenze) text += QStringLiteral("_a_ ");
  return text;
}

// The heap in use, where the allocator tells it (not under the address sanitizer, whose
// allocator keeps its own books).
std::optional<qsizetype> heapBelegt() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#else
  return static_cast<qsizetype>(mallinfo2().uordblks);
#endif
}

TEST(Formatierung, TheKeptFormsStayWithinTheirBytesWhateverTheTexts) {
  const std::optional<qsizetype> vorher = heapBelegt();
  {
    formatierung::Merker merker;
    for (int i = 0; i < 400; ++i) {
      const QString id = QStringLiteral("m%1").arg(i);
      EXPECT_GT(merker.zerlege(id, gespickt(i)).size(), 1000);
      merker.schlicht(id, gespickt(i));
      ASSERT_LE(merker.belegt(), formatierung::Merker::kBytes);
    }
    // What the count says is what the heap holds, within a quarter.
    if (vorher) {
      EXPECT_LE(*heapBelegt() - *vorher, formatierung::Merker::kBytes * 5 / 4);
    }
    // The last texts asked for are still kept.
    const qsizetype zerlegt = merker.zerlegungen();
    merker.zerlege(QStringLiteral("m399"), gespickt(399));
    EXPECT_EQ(merker.zerlegungen(), zerlegt);
  }

  // Plain renderings alone are small: a screen's worth of such texts all stay.
  formatierung::Merker merker;
  for (int i = 0; i < 100; ++i) merker.schlicht(QStringLiteral("m%1").arg(i), gespickt(i));
  for (int i = 0; i < 100; ++i) merker.schlicht(QStringLiteral("m%1").arg(i), gespickt(i));
  EXPECT_EQ(merker.zerlegungen(), 100);
}

}  // namespace
}  // namespace kelto
