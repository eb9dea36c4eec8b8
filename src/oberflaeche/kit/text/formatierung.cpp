#include "oberflaeche/kit/text/formatierung.h"

#include <algorithm>
#include <array>
#include <limits>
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

// Where each marker may close. A closer is acceptable when the character before it is no
// white space and the one after it is no letter or digit, or it ends the part being parsed.
// A nested part ends where its outer closer begins, with a marker character, never a letter
// or digit: so acceptability depends on the whole text only, and one backwards pass per
// marker gives, for every position, the next acceptable closer. Every closer search then
// takes constant time, and the whole parse is linear.
class Schliesser {
 public:
  Schliesser(QStringView text, Aufwand* aufwand) : _text(text), _aufwand(aufwand) {
    const qsizetype n = text.size();
    for (std::size_t k = 0; k < kMarken.size(); ++k) {
      const QStringView m = kMarken[k].zeichen;
      std::vector<Stelle>& naechster = _naechster()[k];
      // The tables are kept for the thread's next parse: their memory is taken once, not
      // with every text.
      naechster.assign(static_cast<std::size_t>(n) + 2, static_cast<Stelle>(n));
      for (qsizetype a = n - 1; a >= 1; --a) {
        naechster[static_cast<std::size_t>(a)] =
            traegt(a, m) && (a + m.size() == n || !buchstabeOderZiffer(text[a + m.size()]))
                ? static_cast<Stelle>(a)
                : naechster[static_cast<std::size_t>(a) + 1];
      }
      if (_aufwand) _aufwand->schritte += n;
    }
  }

  // The closer of marker k for content starting at `start`, in a part ending at `ende`.
  std::optional<qsizetype> suche(std::size_t k, qsizetype start, qsizetype ende) const {
    if (_aufwand) ++_aufwand->schritte;
    if (start >= ende || leer(_text[start])) return std::nullopt;
    const QStringView m = kMarken[k].zeichen;
    const qsizetype von = start + 1;
    const qsizetype a = _naechster()[k][static_cast<std::size_t>(std::min(von, _text.size()))];
    if (a + m.size() <= ende) return a;
    return std::nullopt;
  }

 private:
  // Positions fit in 16 bits: longer texts are not parsed.
  using Stelle = quint16;
  static_assert(kGrenze < std::numeric_limits<Stelle>::max());
  using Tabellen = std::array<std::vector<Stelle>, kMarken.size()>;

  static Tabellen& _naechster() {
    thread_local Tabellen tabellen;
    return tabellen;
  }

  // The marker stands at a, after a character that is no white space.
  bool traegt(qsizetype a, QStringView m) const {
    return a >= 1 && a + m.size() <= _text.size() && _text.sliced(a, m.size()) == m && !leer(_text[a - 1]);
  }
  QStringView _text;
  Aufwand* _aufwand;
};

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

// Adds a run as the result keeps it: empty runs are left out and a plain run joins a plain
// one before it. The parse builds its result directly, with no list of raw runs in between.
void anhaengen(QList<Abschnitt>& aus, QStringView text, qsizetype von, qsizetype bis, const Abschnitt& stil) {
  if (bis <= von) return;
  const QStringView stueck = text.sliced(von, bis - von);
  if (stil.schlicht() && !aus.isEmpty() && aus.back().schlicht()) {
    aus.back().text += stueck;
    return;
  }
  Abschnitt a = stil;
  a.text = stueck.toString();
  aus.append(std::move(a));
}

// The marker standing at p inside a part ending at `ende`, in the order markers are tried.
std::optional<std::size_t> markeBei(QStringView text, qsizetype p, qsizetype ende) {
  for (std::size_t k = 0; k < kMarken.size(); ++k) {
    const QStringView m = kMarken[k].zeichen;
    if (p + m.size() <= ende && text.sliced(p, m.size()) == m) return k;
  }
  return std::nullopt;
}

QList<Abschnitt> rohZerlegen(QStringView text, Aufwand* aufwand) {
  QList<Abschnitt> aus;
  const Schliesser schliesser(text, aufwand);
  std::vector<Ebene> stapel;
  stapel.push_back({0, 0, 0, text.size(), Abschnitt{}, 0});
  while (!stapel.empty()) {
    Ebene& e = stapel.back();
    bool abgestiegen = false;
    while (e.p < e.ende) {
      if (aufwand) ++aufwand->schritte;
      const auto k = markeBei(text, e.p, e.ende);
      const bool darfOeffnen =
          k && (e.p == e.anfang || !buchstabeOderZiffer(text[e.p - 1])) && e.tiefe <= kTiefsteEbene && !e.stil.fest;
      if (!darfOeffnen) {
        ++e.p;
        continue;
      }
      const Markierung& gefunden = kMarken[*k];
      const qsizetype laenge = gefunden.zeichen.size();
      const auto c = schliesser.suche(*k, e.p + laenge, e.ende);
      if (!c) {
        ++e.p;
        continue;
      }
      anhaengen(aus, text, e.s, e.p, e.stil);
      const Abschnitt innen = mitMarke(e.stil, gefunden.art);
      const qsizetype innenAnfang = e.p + laenge;
      e.p = e.s = *c + laenge;
      if (gefunden.art == Marke::fest) {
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

bool hatMarken(QStringView text) {
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'|':
      case u'*':
      case u'_':
      case u'~':
      case u'`':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

QList<Abschnitt> zerlege(QStringView text, Aufwand* aufwand) {
  if (text.size() > kGrenze || !hatMarken(text)) return {Abschnitt{text.toString()}};
  QList<Abschnitt> ergebnis = rohZerlegen(text, aufwand);
  if (ergebnis.isEmpty()) ergebnis.append(Abschnitt{text.toString()});
  return ergebnis;
}

QString schlicht(QStringView text, QStringView spoiler) { return schlicht(zerlege(text), spoiler); }

QString schlicht(const QList<Abschnitt>& teile, QStringView spoiler) {
  QString aus;
  bool imSpoiler = false;
  for (const Abschnitt& a : teile) {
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

namespace {

// A heap block's bookkeeping as the allocator keeps it, about.
constexpr qsizetype kBlock = 32;

qsizetype bytesVon(const QString& s) { return s.isEmpty() ? 0 : kBlock + s.capacity() * qsizetype(sizeof(QChar)); }

}  // namespace

Merker::Eintrag* Merker::gefunden(const QString& id, const QString& text) {
  const auto it = _eintraege.find(id);
  if (it == _eintraege.end() || it->text != text) return nullptr;
  it->alter = ++_uhr;
  return &*it;
}

Merker::Eintrag Merker::nimm(const QString& id, const QString& text) {
  Eintrag e;
  const auto it = _eintraege.find(id);
  if (it != _eintraege.end()) {
    _belegt -= it->bytes;
    if (it->text == text) e = std::move(*it);
    _eintraege.erase(it);
  }
  e.text = text;
  return e;
}

void Merker::lege(const QString& id, Eintrag eintrag) {
  // The hash node with its key, the text and whatever was made of it.
  qsizetype bytes = kBlock + qsizetype(sizeof(Eintrag)) + bytesVon(id) + bytesVon(eintrag.text);
  if (eintrag.teile) {
    bytes += kBlock + eintrag.teile->capacity() * qsizetype(sizeof(Abschnitt));
    for (const Abschnitt& a : std::as_const(*eintrag.teile)) bytes += bytesVon(a.text);
  }
  if (eintrag.schlicht) bytes += bytesVon(*eintrag.schlicht);
  // One text larger than the whole bound is not kept.
  if (bytes > kBytes) return;
  raeume(bytes);
  eintrag.bytes = bytes;
  eintrag.alter = ++_uhr;
  _belegt += bytes;
  _eintraege.insert(id, std::move(eintrag));
}

void Merker::raeume(qsizetype platz) {
  while (!_eintraege.isEmpty() && (_eintraege.size() >= kPlaetze || _belegt + platz > kBytes)) {
    // Drop the older half: what a screen shows now was asked for recently.
    QList<quint64> alter;
    alter.reserve(_eintraege.size());
    for (const Eintrag& e : std::as_const(_eintraege)) alter.append(e.alter);
    const auto mitte = alter.begin() + (alter.size() - 1) / 2;
    std::nth_element(alter.begin(), mitte, alter.end());
    const quint64 grenze = *mitte;
    _eintraege.removeIf([this, grenze](const QHash<QString, Eintrag>::iterator& e) {
      if (e->alter > grenze) return false;
      _belegt -= e->bytes;
      return true;
    });
  }
}

QList<Abschnitt> Merker::zerlege(const QString& id, const QString& text) {
  if (const Eintrag* e = gefunden(id, text); e && e->teile) return *e->teile;
  Eintrag e = nimm(id, text);
  e.teile = formatierung::zerlege(text);
  ++_zerlegungen;
  QList<Abschnitt> teile = *e.teile;
  lege(id, std::move(e));
  return teile;
}

QString Merker::schlicht(const QString& id, const QString& text) {
  if (const Eintrag* e = gefunden(id, text); e && e->schlicht) return *e->schlicht;
  Eintrag e = nimm(id, text);
  if (e.teile) {
    e.schlicht = formatierung::schlicht(*e.teile);
  } else {
    // The runs are not kept for a caller that needs only this.
    e.schlicht = formatierung::schlicht(formatierung::zerlege(text));
    ++_zerlegungen;
  }
  QString aus = *e.schlicht;
  lege(id, std::move(e));
  return aus;
}

Merker& Merker::gemeinsam() {
  static Merker merker;
  return merker;
}

}  // namespace formatierung
}  // namespace kelto
