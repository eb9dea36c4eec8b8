#include "oberflaeche/kit/text/formatierung.h"

#include <array>
#include <optional>
#include <vector>

namespace kelto {

QString Abschnitt::alsText() const {
  QString s = text;
  if (fett) s += u"|fett";
  if (kursiv) s += u"|kursiv";
  if (durch) s += u"|durch";
  if (fest) s += u"|fest";
  if (spoiler) s += u"|spoiler";
  return s;
}

namespace formatierung {
namespace {

enum class Marke { spoiler, fett, kursiv, durch, fest };

struct Markierung {
  Marke art;
  QStringView zeichen;
};

constexpr std::array<Markierung, 5> kMarken{
    {{Marke::spoiler, u"||"}, {Marke::fett, u"*"}, {Marke::kursiv, u"_"}, {Marke::durch, u"~"}, {Marke::fest, u"`"}}};

bool buchstabeOderZiffer(QChar c) { return c.isLetterOrNumber(); }

// White space as trimming sees it.
bool leer(QChar c) { return c.isSpace(); }

Abschnitt mitMarke(Abschnitt stil, Marke m) {
  switch (m) {
    case Marke::spoiler:
      stil.spoiler = true;
      break;
    case Marke::fett:
      stil.fett = true;
      break;
    case Marke::kursiv:
      stil.kursiv = true;
      break;
    case Marke::durch:
      stil.durch = true;
      break;
    case Marke::fest:
      stil.fest = true;
      break;
  }
  return stil;
}

std::optional<qsizetype> schliessend(QStringView text, QStringView marke, qsizetype start) {
  if (start >= text.size() || leer(text[start])) return std::nullopt;
  qsizetype von = start + 1;
  while (true) {
    const qsizetype a = text.indexOf(marke, von);
    if (a < 0) return std::nullopt;
    const qsizetype ende = a + marke.size();
    if (!leer(text[a - 1]) && (ende == text.size() || !buchstabeOderZiffer(text[ende]))) return a;
    von = a + 1;
  }
}

// One level of the parse: the part [p, ende) of the text, the run start s, the style and
// the depth. A nested marker pushes a new level; the outer one resumes after its closer.
struct Ebene {
  qsizetype anfang;  // the level's text starts here: a marker may open right at it
  qsizetype p;
  qsizetype s;
  qsizetype ende;
  Abschnitt stil;
  int tiefe;
};

void anhaengen(QList<Abschnitt>& aus, QStringView text, qsizetype von, qsizetype bis, const Abschnitt& stil) {
  Abschnitt a = stil;
  a.text = text.sliced(von, bis - von).toString();
  aus.append(std::move(a));
}

QList<Abschnitt> rohZerlegen(QStringView ganz) {
  QList<Abschnitt> aus;
  std::vector<Ebene> stapel;
  stapel.push_back({0, 0, 0, ganz.size(), Abschnitt{}, 0});
  while (!stapel.empty()) {
    Ebene& e = stapel.back();
    // The level sees only its own part: a closer search never runs past it.
    const QStringView text = ganz.first(e.ende);
    bool abgestiegen = false;
    while (e.p < e.ende) {
      const Markierung* gefunden = nullptr;
      for (const auto& m : kMarken) {
        if (text.sliced(e.p).startsWith(m.zeichen)) {
          gefunden = &m;
          break;
        }
      }
      const bool darfOeffnen = gefunden && (e.p == e.anfang || !buchstabeOderZiffer(text[e.p - 1])) &&
                               e.tiefe <= kTiefsteEbene && !e.stil.fest;
      if (!darfOeffnen) {
        ++e.p;
        continue;
      }
      const qsizetype laenge = gefunden->zeichen.size();
      const auto c = schliessend(text, gefunden->zeichen, e.p + laenge);
      if (!c) {
        ++e.p;
        continue;
      }
      anhaengen(aus, text, e.s, e.p, e.stil);
      const Abschnitt innen = mitMarke(e.stil, gefunden->art);
      const qsizetype innenAnfang = e.p + laenge;
      e.p = e.s = *c + laenge;
      if (gefunden->art == Marke::fest) {
        anhaengen(aus, text, innenAnfang, *c, innen);
        continue;
      }
      const int tiefe = e.tiefe + 1;
      stapel.push_back({innenAnfang, innenAnfang, innenAnfang, *c, innen, tiefe});
      abgestiegen = true;
      break;
    }
    if (abgestiegen) continue;
    anhaengen(aus, text, e.s, e.ende, e.stil);
    stapel.pop_back();
  }
  return aus;
}

}  // namespace

QList<Abschnitt> zerlege(QStringView text) {
  if (text.size() > kGrenze) return {Abschnitt{text.toString()}};
  QList<Abschnitt> ergebnis;
  for (Abschnitt& a : rohZerlegen(text)) {
    if (a.text.isEmpty()) continue;
    if (a.schlicht() && !ergebnis.isEmpty() && ergebnis.back().schlicht()) {
      ergebnis.back().text += a.text;
    } else {
      ergebnis.append(std::move(a));
    }
  }
  if (ergebnis.isEmpty()) ergebnis.append(Abschnitt{text.toString()});
  return ergebnis;
}

QString schlicht(QStringView text, QStringView spoiler) {
  QString aus;
  bool imSpoiler = false;
  for (const Abschnitt& a : zerlege(text)) {
    if (a.spoiler) {
      if (!imSpoiler) aus += spoiler;
      imSpoiler = true;
    } else {
      aus += a.text;
      imSpoiler = false;
    }
  }
  return aus;
}

}  // namespace formatierung
}  // namespace kelto
