#include "oberflaeche/kit/text/formatierung.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelto
