/*
 * Builds complete HEIF and MP4 byte strings from a short description, so that a test can make both
 * the input and the expected output with the same builder. metaKasten and filmMoov write tables
 * with absolute file offsets, and those offsets depend on the length of the tables themselves.
 * heicDatei and filmDatei therefore build them twice: once with offset 0 to learn the length, then
 * with the real position. This needs offset fields whose width does not change with their value.
 */
#include "iso_bauteile.h"

#include "bauteile.h"

namespace kelto::test {
namespace {

QByteArray infe(const Ware& w) {
  if (w.infeVersion < 2) {
    return vollKasten("infe", w.infeVersion,
                      verbinde({be16(w.id), be16(0), QByteArrayView("name\0", 5), w.inhaltsTyp, QByteArray(1, '\0')}));
  }
  // An infeVersion of 2 or more is written as version 2, whose id has 16 bits.
  QByteArray inhalt = verbinde({be16(w.id), be16(0), w.typ, QByteArrayView("name\0", 5)});
  if (w.typ == "mime") inhalt += w.inhaltsTyp + QByteArray(1, '\0');
  return vollKasten("infe", 2, inhalt);
}

QByteArray metaKasten(const std::vector<Ware>& waren, IlocArt art, std::uint64_t mdatDaten) {
  QByteArray infes;
  for (const Ware& w : waren) infes += infe(w);
  const QByteArray iinf = vollKasten("iinf", 0, be16(static_cast<std::uint32_t>(waren.size())) + infes);

  // One nibble each for offset, length, base offset and index size: width 4 gives 0x4400, width 8
  // gives 0x8400. Lengths keep 4 bytes and no base offset is written.
  QByteArray iloc = be16(static_cast<std::uint32_t>(art.versatzBreite << 4 | 4) << 8);
  iloc +=
      art.version < 2 ? be16(static_cast<std::uint32_t>(waren.size())) : be32(static_cast<std::uint32_t>(waren.size()));
  QByteArray idat;
  std::uint64_t imMdat = mdatDaten;
  const auto breit = [&](std::uint64_t v) {
    return art.versatzBreite == 8 ? be64(v) : be32(static_cast<std::uint32_t>(v));
  };
  for (const Ware& w : waren) {
    iloc += art.version < 2 ? be16(w.id) : be32(w.id);
    // Version 0 has no field for the storage method, so an item meant for "idat" needs version 1
    // or 2.
    if (art.version >= 1) iloc += be16(static_cast<std::uint32_t>(w.methode));
    iloc += be16(static_cast<std::uint32_t>(w.verweis));
    iloc += be16(static_cast<std::uint32_t>(w.teile));
    // Offsets in "idat" count from its content.
    const std::uint64_t basis = w.methode == 1 ? static_cast<std::uint64_t>(idat.size()) : imMdat;
    const auto halb = static_cast<std::uint64_t>(w.daten.size() / 2);
    const auto rest = static_cast<std::uint64_t>(w.daten.size()) - halb;
    // With 5 bytes halb is 2 and rest is 3: the first extent reads 2 bytes at basis + 3, the
    // second reads 3 bytes at basis.
    if (w.teile == 2) {
      // The first half lies behind the second.
      iloc += breit(basis + rest) + be32(static_cast<std::uint32_t>(halb));
      iloc += breit(basis) + be32(static_cast<std::uint32_t>(rest));
    } else {
      iloc += breit(basis) + be32(static_cast<std::uint32_t>(w.daten.size()));
    }
    const QByteArray gespeichert =
        w.teile == 2 ? w.daten.mid(static_cast<qsizetype>(halb)) + w.daten.left(static_cast<qsizetype>(halb)) : w.daten;
    // Only method 1 goes to "idat"; other values, 2 included, advance the position in mdat.
    // heicDatei must sort the items the same way.
    if (w.methode == 1) {
      idat += gespeichert;
    } else {
      imMdat += static_cast<std::uint64_t>(gespeichert.size());
    }
  }
  QByteArray inhalt = vollKasten("hdlr", 0, QByteArray(4, '\0') + "pict" + QByteArray(13, '\0')) + iinf +
                      vollKasten("iloc", art.version, iloc);
  if (!idat.isEmpty()) inhalt += kasten("idat", idat);
  return vollKasten("meta", 0, inhalt);
}

}  // namespace

QByteArray heicDatei(const std::vector<Ware>& waren, IlocArt art, const QByteArray& zusatz) {
  const QByteArray kopf = ftyp("heic", {"mif1", "heic"});
  // Box sizes do not depend on the offsets inside them: measure, then build with the real ones.
  const qsizetype metaLaenge = metaKasten(waren, art, 0).size();
  const auto mdatDaten = static_cast<std::uint64_t>(kopf.size() + metaLaenge + zusatz.size() + 8);
  QByteArray mdat;
  for (const Ware& w : waren) {
    if (w.methode == 1) continue;
    // The halves must be swapped exactly as in metaKasten, or the extents point at the wrong
    // bytes.
    mdat += w.teile == 2 ? w.daten.mid(w.daten.size() / 2) + w.daten.left(w.daten.size() / 2) : w.daten;
  }
  return kopf + metaKasten(waren, art, mdatDaten) + zusatz + kasten("mdat", mdat);
}

QByteArray exifPlatzhalter(int laenge) {
  QByteArray p(laenge, '\0');
  // Four zero bytes for the TIFF offset, a big-endian TIFF header, then an IFD without entries: 4
  // + 8 + 6 = 18 bytes. A shorter item is all zeros.
  if (laenge >= 18) p.replace(0, 18, QByteArray("\0\0\0\0MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 18));
  return p;
}

QByteArray xmpPlatzhalter(int laenge) {
  QByteArray p(laenge, ' ');
  if (laenge >= 37) p.replace(0, 37, R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"/>)");
  return p;
}

namespace {
QByteArray zeiten(int version, bool null) {
  const std::uint64_t c = null ? 0 : 0xD1A2B3C4E5F60718ULL;
  const std::uint64_t m = null ? 0 : 0x0102030405060708ULL;
  if (version == 1) return be64(c) + be64(m);
  // The low halves are kept, and they are not zero either, so a time left uncleared shows in both
  // versions.
  return be32(static_cast<std::uint32_t>(c)) + be32(static_cast<std::uint32_t>(m));
}

QByteArray filmMoov(const Film& f, std::uint64_t stco) {
  const QByteArray mvhd = vollKasten("mvhd", f.mvhdVersion,
                                     zeiten(f.mvhdVersion, f.zeitenNull) + be32(1000) +
                                         (f.mvhdVersion == 1 ? be64(5000) : be32(5000)) + QByteArray(80, '\x01'));
  const QByteArray tkhd = vollKasten("tkhd", 0, zeiten(0, f.zeitenNull) + be32(1) + QByteArray(64, '\x02'));
  const QByteArray mdhd = vollKasten("mdhd", 0, zeiten(0, f.zeitenNull) + be32(90000) + be32(9000) + be32(0x55C40000));
  const QByteArray stbl = kasten(
      "stbl", vollKasten("stsd", 0, be32(0)) + vollKasten("stco", 0, be32(1) + be32(static_cast<std::uint32_t>(stco))));
  const QByteArray mdia =
      kasten("mdia", mdhd + vollKasten("hdlr", 0, QByteArray(4, '\0') + "vide" + QByteArray(13, '\0')) +
                         kasten("minf", kasten("dinf", QByteArray()) + stbl));
  const auto udta = [&](const QByteArray& inhalt) {
    // The free box is as long as the udta box it replaces, so nothing behind it moves and the
    // chunk offset stays right.
    return f.udtaAlsFrei ? kasten("free", QByteArray(inhalt.size(), '\0')) : kasten("udta", inhalt);
  };
  const QByteArray ort = kasten("\xA9xyz", be16(17) + be16(0x15C7) + "+52.5200+013.4050/");
  const QByteArray trak = kasten("trak", tkhd + udta(ort) + mdia);
  return kasten("moov", mvhd + trak + udta(kasten("\xA9mak", "Hersteller")));
}
}  // namespace

QByteArray filmDatei(const Film& f) {
  const QByteArray kopf = ftyp(f.marke, {"isom", "mp41"});
  const qsizetype moovLaenge = filmMoov(f, 0).size();
  const qsizetype vorMdat = kopf.size() + moovLaenge + f.zwischen.size();
  // The 8 skips a box header: the offset names the first content byte of mdat, or of the first box
  // in `zwischen`.
  const auto stco = static_cast<std::uint64_t>(f.stcoInZwischen ? kopf.size() + moovLaenge + 8 : vorMdat + 8);
  return kopf + filmMoov(f, stco) + f.zwischen + kasten("mdat", QByteArray(64, '\x33'));
}

}  // namespace kelto::test
