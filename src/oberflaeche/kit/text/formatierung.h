#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

// Inline markup of message texts: "||spoiler||", "*bold*", "_italic_", "~strike~" and
// `monospace`. Message texts come from peers, so the parser is a plain function over the
// text that takes time linear in its length whatever marks it holds: it walks with an
// explicit stack (no recursion whose depth a peer decides) and finds each closer in a table
// made in one pass. Texts above a length limit stay unparsed. Its runs are drawn by our text
// widget, never by a rich-text renderer.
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

// Longer texts are shown as one plain run.
inline constexpr qsizetype kGrenze = 4096;
// Markers open at nesting depths 0 to 4.
inline constexpr int kTiefsteEbene = 4;

// The work of one parse: every position looked at, every closer looked up and every entry
// of the closer tables counts one step.
struct Aufwand {
  qsizetype schritte = 0;
};

QList<Abschnitt> zerlege(QStringView text, Aufwand* aufwand = nullptr);

// The runs' texts joined; each unbroken sequence of spoiler runs gives `spoiler` once.
QString schlicht(QStringView text, QStringView spoiler = u"▒▒▒");
QString schlicht(const QList<Abschnitt>& teile, QStringView spoiler = u"▒▒▒");

// The parsed form and the plain rendering of each message, kept per message id and text: a
// screen that shows the same message again (a notification, a rebuilt row) parses nothing.
// An edited text is a new version and is parsed once more. Each entry keeps only what was
// asked of it: the plain rendering alone is much smaller than the runs of a text full of
// marks. At most `kPlaetze` messages and `kBytes` bytes are kept; beyond either the oldest
// half is dropped, as often as it takes.
class Merker {
 public:
  static constexpr qsizetype kPlaetze = 4096;
  static constexpr qsizetype kBytes = 8 * 1024 * 1024;

  QList<Abschnitt> zerlege(const QString& id, const QString& text);
  QString schlicht(const QString& id, const QString& text);
  // How many texts were parsed (kept ones are not counted again).
  qsizetype zerlegungen() const { return _zerlegungen; }
  // The heap bytes the kept entries hold, as counted against `kBytes`.
  qsizetype belegt() const { return _belegt; }

  // The one the screens share.
  static Merker& gemeinsam();

 private:
  struct Eintrag {
    QString text;
    std::optional<QList<Abschnitt>> teile;
    std::optional<QString> schlicht;
    qsizetype bytes = 0;
    quint64 alter = 0;
  };
  // The kept entry for this id and text, if there is one.
  Eintrag* gefunden(const QString& id, const QString& text);
  // Takes the entry of `id` out; what it kept stays when it is of the same text.
  Eintrag nimm(const QString& id, const QString& text);
  void lege(const QString& id, Eintrag eintrag);
  void raeume(qsizetype platz);
  QHash<QString, Eintrag> _eintraege;
  quint64 _uhr = 0;
  qsizetype _zerlegungen = 0;
  qsizetype _belegt = 0;
};

}  // namespace formatierung
}  // namespace kelto
