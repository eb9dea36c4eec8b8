#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// Inline markup of message texts: "||spoiler||", "*bold*", "_italic_", "~strike~" and
// `monospace`. Message texts come from peers, so the parser is a plain function over the
// text: it walks with an explicit stack (no recursion whose depth a peer decides) and
// leaves texts above a length limit unparsed. Its runs are drawn by our text widget,
// never by a rich-text renderer.
namespace kelto {

struct Abschnitt {
  QString text;
  bool fett = false;
  bool kursiv = false;
  bool durch = false;
  bool fest = false;
  bool spoiler = false;

  bool schlicht() const { return !fett && !kursiv && !durch && !fest && !spoiler; }
  // The text followed by "|fett", "|kursiv", "|durch", "|fest", "|spoiler" for each set flag.
  QString alsText() const;
  bool operator==(const Abschnitt&) const = default;
};

namespace formatierung {

// Longer texts are shown as one plain run: finding closers costs up to the square of the
// length.
inline constexpr qsizetype kGrenze = 4096;
// Markers open at nesting depths 0 to 4.
inline constexpr int kTiefsteEbene = 4;

QList<Abschnitt> zerlege(QStringView text);

// The runs' texts joined; each unbroken sequence of spoiler runs gives `spoiler` once.
QString schlicht(QStringView text, QStringView spoiler = u"▒▒▒");

}  // namespace formatierung
}  // namespace kelto
