// ISO-BMFF (HEIC, AVIF, MP4, MOV, 3GP): sample tables and item locations point into the
// file by absolute offsets, so the file keeps its length and layout and is edited in
// place. Metadata boxes become zero-filled "free" boxes, movie, track and media times
// become zero, Exif and XMP items of HEIF files get empty placeholders of their length,
// and filler boxes are wiped unless media data lies in them.
#include "core/anhang/metadaten.h"

#include "core/anhang/metadaten_lesen.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::metadaten {
namespace {

using u64 = std::uint64_t;

// Real files nest a handful of levels; deeper containers are not searched for fillers,
// like containers whose children cannot be read.
constexpr int kHoechsteTiefe = 32;

constexpr std::array<std::string_view, 3> kFueller = {"free", "skip", "wide"};
constexpr std::array<std::string_view, 10> kBehaelter = {"moov", "trak", "mdia", "minf", "stbl",
                                                         "dinf", "edts", "mvex", "iprp", "ipco"};
constexpr std::array<std::string_view, 3> kMetadatenKaesten = {"udta", "meta", "uuid"};

struct _Kasten {
  QByteArrayView typ;
  u64 start = 0;   // of the size field
  u64 inhalt = 0;  // after the 8- or 16-byte header
  u64 ende = 0;
  u64 inhaltLaenge() const { return ende - inhalt; }
};

// The boxes between two offsets, read lazily; `heil` tells whether they tile the range
// (fewer than 8 bytes left after the last box are ignored). Nothing is allocated per box.
class _kaesten {
 public:
  _kaesten(const Bytes& b, u64 von, u64 bis) : _b(b), _von(von), _bis(bis) {
    u64 p = von;
    _Kasten k;
    while (lies(p, k)) p = k.ende;
  }
  bool heil() const { return _heil; }

  template <typename F>
  void fuerJeden(F&& f) const {
    u64 p = _von;
    _Kasten k;
    while (lies(p, k)) {
      f(k);
      p = k.ende;
    }
  }

 private:
  // The box at `p`; false at the end of the range or on a broken header (then !heil).
  bool lies(u64 p, _Kasten& k) const {
    if (_bis - p < 8) return false;
    u64 groesse = _b.be32(p);
    u64 kopf = 8;
    if (groesse == 1) {
      if (_bis - p < 16) return kaputt();
      groesse = _b.be64(p + 8);
      kopf = 16;
    } else if (groesse == 0) {
      groesse = _bis - p;
    }
    if (groesse < kopf || groesse > _bis - p) return kaputt();
    k = _Kasten{_b.teil(p + 4, 4), p, p + kopf, p + groesse};
    return true;
  }
  bool kaputt() const {
    _heil = false;
    return false;
  }

  const Bytes& _b;
  u64 _von;
  u64 _bis;
  mutable bool _heil = true;
};

// One write into the file: bytes, zeros, or a part of a metadata placeholder.
struct Aenderung {
  enum class Art { bytes, nullen, exif, xmp };
  u64 ort = 0;
  u64 laenge = 0;
  Art art = Art::nullen;
  u64 versatz = 0;  // where this part starts inside the placeholder
  u64 gesamt = 0;   // the whole placeholder's length
  QByteArray bytes;

  std::uint8_t byte(u64 i) const {
    static constexpr char kExif[] = {0x00, 0x00, 0x00, 0x00, 0x4D, 0x4D, 0x00, 0x2A, 0x00,
                                     0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static constexpr std::string_view kXmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"/>)";
    static_assert(sizeof kExif == 18 && kXmp.size() == 37);
    const u64 k = versatz + i;
    switch (art) {
      case Art::bytes:
        return static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(i)]);
      case Art::nullen:
        return 0;
      case Art::exif:
        return gesamt >= sizeof kExif && k < sizeof kExif ? static_cast<std::uint8_t>(kExif[k]) : 0;
      case Art::xmp:
        return gesamt >= kXmp.size() && k < kXmp.size() ? static_cast<std::uint8_t>(kXmp[k]) : ' ';
    }
    return 0;
  }
};

using Aenderungen = std::vector<Aenderung>;

void nullen(Aenderungen& a, u64 von, u64 bis) {
  if (bis > von) a.push_back({von, bis - von, Aenderung::Art::nullen, 0, 0, {}});
}

void _alsFrei(Aenderungen& a, const _Kasten& k) {
  a.push_back({k.start + 4, 4, Aenderung::Art::bytes, 0, 0, QByteArrayLiteral("free")});
  nullen(a, k.inhalt, k.ende);
}

// Creation and modification time of an "mvhd", "tkhd" or "mdhd" full box.
void _ohneZeit(const Bytes& b, Aenderungen& a, const _Kasten& k) {
  if (k.inhaltLaenge() < 4) return;
  const u64 zeiten = b.u8(k.inhalt) == 1 ? 16 : 8;
  if (k.inhaltLaenge() < 4 + zeiten) return;
  nullen(a, k.inhalt + 4, k.inhalt + 4 + zeiten);
}

// The edits for one "moov" box; false when its structure cannot be read.
bool _moov(const Bytes& b, Aenderungen& a, const _Kasten& moov) {
  const _kaesten kinder(b, moov.inhalt, moov.ende);
  if (!kinder.heil()) return false;
  bool heil = true;
  kinder.fuerJeden([&](const _Kasten& k) {
    if (einerVon(k.typ, kMetadatenKaesten)) {
      _alsFrei(a, k);
    } else if (ist(k.typ, "mvhd")) {
      _ohneZeit(b, a, k);
    } else if (ist(k.typ, "trak")) {
      const _kaesten spur(b, k.inhalt, k.ende);
      if (!spur.heil()) {
        heil = false;
        return;
      }
      spur.fuerJeden([&](const _Kasten& t) {
        if (einerVon(t.typ, kMetadatenKaesten)) {
          _alsFrei(a, t);
        } else if (ist(t.typ, "tkhd")) {
          _ohneZeit(b, a, t);
        } else if (ist(t.typ, "mdia")) {
          const _kaesten medien(b, t.inhalt, t.ende);
          if (!medien.heil()) {
            heil = false;
            return;
          }
          medien.fuerJeden([&](const _Kasten& m) {
            if (ist(m.typ, "mdhd")) _ohneZeit(b, a, m);
          });
        }
      });
    }
  });
  return heil;
}

// Byte ranges in which media data lies, noted against the boxes that might be wiped
// (top-level "uuid" and filler boxes). The candidates are disjoint; sorted by offset, the
// ones a range overlaps form one run, counted with a difference array.
class Belegt {
 public:
  explicit Belegt(std::vector<_Kasten> kandidaten) : _kandidaten(std::move(kandidaten)) {
    _ordnung.resize(_kandidaten.size());
    for (std::size_t i = 0; i < _ordnung.size(); ++i) _ordnung[i] = i;
    std::sort(_ordnung.begin(), _ordnung.end(),
              [&](std::size_t x, std::size_t y) { return _kandidaten[x].start < _kandidaten[y].start; });
    _treffer.assign(_kandidaten.size() + 1, 0);
  }

  void unsicher() { _unsicher = true; }
  bool istUnsicher() const { return _unsicher; }

  // The range [von, bis): it overlaps a box when it starts before the box's end and the
  // box's content starts before the range's end.
  void bereich(u64 von, u64 bis) {
    if (_unsicher) return;
    const auto erster = std::partition_point(_ordnung.begin(), _ordnung.end(),
                                             [&](std::size_t i) { return _kandidaten[i].ende <= von; });
    const auto hinterLetztem = std::partition_point(_ordnung.begin(), _ordnung.end(),
                                                    [&](std::size_t i) { return _kandidaten[i].inhalt < bis; });
    if (erster >= hinterLetztem) return;
    ++_treffer[static_cast<std::size_t>(erster - _ordnung.begin())];
    --_treffer[static_cast<std::size_t>(hinterLetztem - _ordnung.begin())];
  }
  // The chunk offset `o` as the range [o, o + 1).
  void stelle(u64 o) {
    if (o < std::numeric_limits<u64>::max()) bereich(o, o + 1);
  }

  const std::vector<_Kasten>& kandidaten() const { return _kandidaten; }
  // Per candidate (in the order given): some range overlaps it.
  std::vector<bool> ueberlappt() const {
    std::vector<bool> ja(_kandidaten.size(), false);
    long long summe = 0;
    for (std::size_t r = 0; r < _ordnung.size(); ++r) {
      summe += _treffer[r];
      ja[_ordnung[r]] = summe > 0;
    }
    return ja;
  }

 private:
  std::vector<_Kasten> _kandidaten;
  std::vector<std::size_t> _ordnung;
  std::vector<long long> _treffer;
  bool _unsicher = false;
};

// The chunk offsets of a "moov" box's sample tables; false when they cannot be read.
bool _stueckStellen(const Bytes& b, const _Kasten& moov, Belegt& belegt) {
  const _kaesten kinder(b, moov.inhalt, moov.ende);
  if (!kinder.heil()) return false;
  bool sicher = true;
  // Calls `f` for each child of type `typ` of every box in `eltern`; a box whose children
  // cannot be read makes the offsets unsure.
  const auto kinderVon = [&](const _Kasten& eltern, std::string_view typ, auto&& f) {
    const _kaesten liste(b, eltern.inhalt, eltern.ende);
    if (!liste.heil()) {
      sicher = false;
      return;
    }
    liste.fuerJeden([&](const _Kasten& k) {
      if (ist(k.typ, typ)) f(k);
    });
  };
  kinder.fuerJeden([&](const _Kasten& trak) {
    if (!ist(trak.typ, "trak") || !_kaesten(b, trak.inhalt, trak.ende).heil()) return;
    kinderVon(trak, "mdia", [&](const _Kasten& mdia) {
      kinderVon(mdia, "minf", [&](const _Kasten& minf) {
        kinderVon(minf, "stbl", [&](const _Kasten& stbl) {
          const _kaesten tabellen(b, stbl.inhalt, stbl.ende);
          if (!tabellen.heil()) {
            sicher = false;
            return;
          }
          tabellen.fuerJeden([&](const _Kasten& t) {
            const bool lang = ist(t.typ, "co64");
            if (!lang && !ist(t.typ, "stco")) return;
            const u64 breite = lang ? 8 : 4;
            if (t.inhaltLaenge() < 8) {
              sicher = false;
              return;
            }
            const u64 anzahl = b.be32(t.inhalt + 4);
            if ((t.inhaltLaenge() - 8) / breite < anzahl) {
              sicher = false;
              return;
            }
            for (u64 i = 0; i < anzahl; ++i) {
              const u64 at = t.inhalt + 8 + i * breite;
              belegt.stelle(lang ? b.be64(at) : b.be32(at));
            }
          });
        });
      });
    });
  });
  return sicher;
}

// The last "iinf", "iloc" and "idat" among the children of a "meta" box.
struct MetaTeile {
  std::optional<_Kasten> iinf;
  std::optional<_Kasten> iloc;
  std::optional<_Kasten> idat;
};

std::optional<MetaTeile> _metaTeile(const Bytes& b, const _Kasten& meta) {
  if (meta.inhaltLaenge() < 4) return std::nullopt;
  const _kaesten kinder(b, meta.inhalt + 4, meta.ende);
  if (!kinder.heil()) return std::nullopt;
  MetaTeile teile;
  kinder.fuerJeden([&](const _Kasten& k) {
    if (ist(k.typ, "iinf")) teile.iinf = k;
    if (ist(k.typ, "iloc")) teile.iloc = k;
    if (ist(k.typ, "idat")) teile.idat = k;
  });
  return teile;
}

enum class WarenArt { exif, xmp };
struct MetadatenWare {
  u64 id;
  WarenArt art;
};

// The Exif and XMP items declared in an "iinf" box, in their order; nothing when broken.
std::optional<std::vector<MetadatenWare>> _metadatenWaren(const Bytes& b, const _Kasten& iinf) {
  if (iinf.inhaltLaenge() < 4) return std::nullopt;
  const u64 zaehler = b.u8(iinf.inhalt) == 0 ? 2 : 4;
  if (iinf.inhaltLaenge() - 4 < zaehler) return std::nullopt;
  const _kaesten eintraege(b, iinf.inhalt + 4 + zaehler, iinf.ende);
  if (!eintraege.heil()) return std::nullopt;
  std::vector<MetadatenWare> waren;
  bool heil = true;
  eintraege.fuerJeden([&](const _Kasten& infe) {
    if (!heil || !ist(infe.typ, "infe") || infe.inhaltLaenge() < 4) return;
    const u64 c = infe.inhalt;
    const u64 laenge = infe.inhaltLaenge();
    const std::uint8_t version = b.u8(c);
    u64 id = 0;
    std::optional<QByteArrayView> warenTyp;
    u64 texte = 0;
    if (version < 2) {
      if (laenge < 8) {
        heil = false;
        return;
      }
      id = b.be16(c + 4);
      texte = 8;
    } else {
      const int idBreite = version == 2 ? 2 : 4;
      if (laenge < 4 + static_cast<u64>(idBreite) + 2 + 4) {
        heil = false;
        return;
      }
      id = b.be(c + 4, idBreite);
      warenTyp = b.teil(c + 4 + static_cast<u64>(idBreite) + 2, 4);
      texte = 4 + static_cast<u64>(idBreite) + 2 + 4;
    }
    // The item name up to its zero byte; the content type follows it.
    const QByteArrayView rest = b.teil(c + texte, laenge - texte);
    const qsizetype nameEnde = rest.indexOf('\0');
    std::optional<QByteArrayView> inhaltsTyp;
    if (nameEnde >= 0) {
      QByteArrayView t = rest.sliced(nameEnde + 1);
      const qsizetype tEnde = t.indexOf('\0');
      inhaltsTyp = tEnde >= 0 ? t.first(tEnde) : t;
    }
    if (warenTyp && *warenTyp == "Exif") {
      waren.push_back({id, WarenArt::exif});
    } else if ((!warenTyp || *warenTyp == "mime") && inhaltsTyp && *inhaltsTyp == "application/rdf+xml") {
      waren.push_back({id, WarenArt::xmp});
    }
  });
  if (!heil) return std::nullopt;
  return waren;
}

struct Ausdehnung {
  u64 ort;
  u64 laenge;
};

// Item locations from an "iloc" box. Without `alle`, only the items in `gesucht` are
// reported, and one of them stored in another file is broken; with `alle`, every item
// stored in this file is. `melde(id, extents)` receives each. False when broken.
template <typename F>
bool _warenOrte(const Bytes& b, const _Kasten& iloc, const std::optional<_Kasten>& idat,
                const std::vector<MetadatenWare>* gesucht, F&& melde) {
  if (iloc.inhaltLaenge() < 8) return false;
  const std::uint8_t version = b.u8(iloc.inhalt);
  if (version > 2) return false;
  const int versatzBreite = b.u8(iloc.inhalt + 4) >> 4;
  const int laengenBreite = b.u8(iloc.inhalt + 4) & 0x0F;
  const int basisBreite = b.u8(iloc.inhalt + 5) >> 4;
  const int indexBreite = version == 0 ? 0 : b.u8(iloc.inhalt + 5) & 0x0F;
  for (int breite : {versatzBreite, laengenBreite, basisBreite, indexBreite}) {
    if (breite != 0 && breite != 4 && breite != 8) return false;
  }
  u64 p = iloc.inhalt + 6;
  bool heil = true;
  const auto lies = [&](int breite) -> u64 {
    if (!heil || iloc.ende - p < static_cast<u64>(breite)) {
      heil = false;
      return 0;
    }
    const u64 wert = b.be(p, breite);
    p += static_cast<u64>(breite);
    return wert;
  };
  const int idBreite = version < 2 ? 2 : 4;
  const u64 anzahl = lies(idBreite);
  const u64 ausdehnungsBreite = static_cast<u64>(indexBreite + versatzBreite + laengenBreite);
  std::vector<Ausdehnung> ausdehnungen;
  for (u64 w = 0; heil && w < anzahl; ++w) {
    const u64 id = lies(idBreite);
    const u64 methode = version >= 1 ? lies(2) & 0x0F : 0;
    const u64 verweis = lies(2);
    const u64 basis = lies(basisBreite);
    const u64 zahl = lies(2);
    if (!heil) return false;
    const bool gewollt =
        gesucht ? std::any_of(gesucht->begin(), gesucht->end(), [&](const MetadatenWare& m) { return m.id == id; })
                : verweis == 0 && methode == 0;
    if (!gewollt) {
      // Skipped, but its extents must still lie inside the box.
      if ((iloc.ende - p) / std::max<u64>(ausdehnungsBreite, 1) < zahl && ausdehnungsBreite > 0) return false;
      p += zahl * ausdehnungsBreite;
      continue;
    }
    if (verweis != 0) return false;
    u64 bereichVon = 0;
    u64 bereichBis = b.groesse();
    if (methode == 1) {
      if (!idat) return false;
      bereichVon = idat->inhalt;
      bereichBis = idat->ende;
    } else if (methode != 0) {
      return false;
    }
    ausdehnungen.clear();
    for (u64 i = 0; i < zahl; ++i) {
      if (indexBreite != 0) lies(indexBreite);
      const u64 versatz = lies(versatzBreite);
      const u64 laenge = lies(laengenBreite);
      if (!heil) return false;
      // Every extent is checked against the range without overflowing.
      if (basis > bereichBis - bereichVon || versatz > bereichBis - bereichVon - basis) return false;
      const u64 ort = bereichVon + basis + versatz;
      u64 l = laenge;
      if (l == 0) {
        if (zahl != 1) return false;
        l = bereichBis - ort;
      }
      if (l > bereichBis - ort) return false;
      ausdehnungen.push_back({ort, l});
      // Extents of zero bytes each cost nothing to read: there is at most one.
      if (ausdehnungsBreite == 0) break;
    }
    melde(id, ausdehnungen);
  }
  return heil;
}

// The placeholder edits for the Exif and XMP items of a top-level "meta" box.
bool _heifWaren(const Bytes& b, Aenderungen& a, const _Kasten& meta) {
  const std::optional<MetaTeile> teile = _metaTeile(b, meta);
  if (!teile) return false;
  if (!teile->iinf) return true;
  const auto waren = _metadatenWaren(b, *teile->iinf);
  if (!waren) return false;
  if (waren->empty()) return true;
  if (!teile->iloc) return false;
  std::vector<std::pair<u64, std::vector<Ausdehnung>>> orte;
  const bool heil = _warenOrte(b, *teile->iloc, teile->idat, &*waren,
                               [&](u64 id, const std::vector<Ausdehnung>& o) { orte.emplace_back(id, o); });
  if (!heil) return false;
  for (const MetadatenWare& ware : *waren) {
    // The last location given for an id counts.
    const auto ort = std::find_if(orte.rbegin(), orte.rend(), [&](const auto& o) { return o.first == ware.id; });
    if (ort == orte.rend()) return false;
    u64 gesamt = 0;
    for (const Ausdehnung& d : ort->second) gesamt += d.laenge;
    u64 versatz = 0;
    const auto art = ware.art == WarenArt::exif ? Aenderung::Art::exif : Aenderung::Art::xmp;
    for (const Ausdehnung& d : ort->second) {
      if (d.laenge > 0) a.push_back({d.ort, d.laenge, art, versatz, gesamt, {}});
      versatz += d.laenge;
    }
  }
  return true;
}

// Notes the ranges of every item that a "meta" box stores in this file; false when they
// cannot be read.
bool _heifBelegt(const Bytes& b, const _Kasten& meta, Belegt& belegt) {
  const std::optional<MetaTeile> teile = _metaTeile(b, meta);
  if (!teile) return false;
  if (!teile->iloc) return true;
  return _warenOrte(b, *teile->iloc, std::nullopt, nullptr, [&](u64, const std::vector<Ausdehnung>& orte) {
    for (const Ausdehnung& d : orte) belegt.bereich(d.ort, d.ort + d.laenge);
  });
}

// Filler boxes in a list of boxes and, recursively, in the containers among them; at the
// top level a "meta" box is searched from 4 bytes into its content. False when a container
// lies too deep to be searched: a filler in it would be missed.
bool _fuellkaesten(const Bytes& b, const _kaesten& liste, bool obersteEbene, int tiefe, std::vector<_Kasten>& aus) {
  bool vollstaendig = true;
  liste.fuerJeden([&](const _Kasten& k) {
    if (!vollstaendig) return;
    if (einerVon(k.typ, kFueller)) {
      aus.push_back(k);
      return;
    }
    u64 von = k.inhalt;
    if (obersteEbene && ist(k.typ, "meta")) {
      if (k.inhaltLaenge() < 4) return;
      von += 4;
    } else if (!einerVon(k.typ, kBehaelter)) {
      return;
    }
    if (tiefe >= kHoechsteTiefe) {
      vollstaendig = false;
      return;
    }
    const _kaesten kinder(b, von, k.ende);
    if (kinder.heil()) vollstaendig = _fuellkaesten(b, kinder, false, tiefe + 1, aus);
  });
  return vollstaendig;
}

bool alleNull(const Bytes& b, const _Kasten& k) {
  const QByteArrayView inhalt = b.teil(k.inhalt, k.inhaltLaenge());
  return std::all_of(inhalt.begin(), inhalt.end(), [](char c) { return c == 0; });
}

bool aendertNichts(const Bytes& b, const Aenderung& a) {
  if (a.art == Aenderung::Art::nullen) {
    const QByteArrayView dort = b.teil(a.ort, a.laenge);
    return std::all_of(dort.begin(), dort.end(), [](char c) { return c == 0; });
  }
  for (u64 i = 0; i < a.laenge; ++i) {
    if (b.u8(a.ort + i) != a.byte(i)) return false;
  }
  return true;
}

Unlesbar unlesbar(const char* grund) { return Unlesbar{QString::fromLatin1(grund)}; }

}  // namespace

BereinigungsErgebnis _iso(QByteArray& ein) {
  Aenderungen aenderungen;
  bool unsicher = false;
  std::vector<_Kasten> uuids;
  std::vector<_Kasten> fueller;
  {
    const Bytes b(ein);
    const _kaesten oben(b, 0, b.groesse());
    if (!oben.heil()) return unlesbar("ISO-BMFF: Kastenlaengen stimmen nicht");

    // The boxes that may be wiped, known before the references into the file are read.
    oben.fuerJeden([&](const _Kasten& k) {
      if (ist(k.typ, "uuid")) uuids.push_back(k);
    });
    if (!_fuellkaesten(b, oben, true, 0, fueller)) return unlesbar("ISO-BMFF: Kaesten zu tief verschachtelt");
    std::vector<_Kasten> kandidaten = uuids;
    kandidaten.insert(kandidaten.end(), fueller.begin(), fueller.end());
    Belegt belegt(std::move(kandidaten));

    std::optional<Unlesbar> fehler;
    oben.fuerJeden([&](const _Kasten& k) {
      if (fehler) return;
      if (ist(k.typ, "meta")) {
        if (!_heifWaren(b, aenderungen, k)) {
          fehler = unlesbar("HEIF: Metadaten-Waren nicht sicher auffindbar");
          return;
        }
        if (!_heifBelegt(b, k, belegt)) belegt.unsicher();
      } else if (ist(k.typ, "moov")) {
        if (!_moov(b, aenderungen, k)) {
          fehler = unlesbar("Video: moov-Kasten kaputt");
          return;
        }
        if (!_stueckStellen(b, k, belegt)) belegt.unsicher();
      }
    });
    if (fehler) return *fehler;

    unsicher = belegt.istUnsicher();
    const std::vector<bool> ueberlappt = belegt.ueberlappt();
    for (std::size_t i = 0; i < uuids.size(); ++i) {
      if (unsicher || !ueberlappt[i]) _alsFrei(aenderungen, uuids[i]);
    }
    for (std::size_t i = 0; i < fueller.size(); ++i) {
      const _Kasten& f = fueller[i];
      if (unsicher) {
        if (!alleNull(b, f)) return unlesbar("ISO-BMFF: Fuellkasten mit Inhalt, Verweise unklar");
      } else if (!ueberlappt[uuids.size() + i]) {
        nullen(aenderungen, f.inhalt, f.ende);
      }
    }

    std::erase_if(aenderungen, [&](const Aenderung& a) { return aendertNichts(b, a); });
  }
  if (aenderungen.empty()) return NichtsZuTun{};

  char* d = ein.data();
  for (const Aenderung& a : aenderungen) {
    if (a.art == Aenderung::Art::nullen) {
      std::memset(d + a.ort, 0, a.laenge);
    } else {
      for (u64 i = 0; i < a.laenge; ++i) d[a.ort + i] = static_cast<char>(a.byte(i));
    }
  }
  return Bereinigt{ein};
}

}  // namespace kelto::metadaten
