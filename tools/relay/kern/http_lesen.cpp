/*
 * Turns the raw bytes of a request head into a checked Kopf, or throws through lehneAb with the
 * status and reason of the first rule broken. A caller gathers bytes until kopfEnde gives a length
 * and hands that part to liesKopf, which cuts the lines, reads request line and fields, and
 * derives body framing and connection behaviour from them. chunkGroesse and pruefeZeichensatz each
 * judge a single value by themselves. No state is kept between calls.
 */
#include "http_lesen.h"

#include "core/net/http_antwort.h"

#include <cctype>

namespace kelto::relay::http {

using relay::lehneAb;

namespace {

bool istToken(QByteArrayView text) {
  if (text.isEmpty()) return false;
  for (const char c : text) {
    if (!istTokenZeichen(c)) return false;
  }
  return true;
}

// Field values: visible characters, blanks and obs-text; no other control characters.
bool istFeldwert(QByteArrayView text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Compared unsigned: where char is signed, bytes from 0x80 up would be negative and wrongly
    // fall below 0x20.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The comma-separated tokens of a header value, lower case.
QList<QByteArray> tokenListe(const QByteArray& wert) {
  QList<QByteArray> teile;
  for (const QByteArray& t : wert.split(',')) {
    // Empty items vanish: "Close, ,x" gives "close" and "x".
    const QByteArray x = ohneBlanks(t).toLower();
    if (!x.isEmpty()) teile.append(x);
  }
  return teile;
}

// Wants exactly two blanks. In "GET /x HTTP/1.1" they stand at 3 and 6, so the target is the 6 - 3
// - 1 = 2 bytes from 4 on. The slicing relies on lehneAb throwing, as the positions may be -1
// otherwise.
void anfrageZeile(QByteArrayView z, Kopf& k) {
  const qsizetype erstes = z.indexOf(' ');
  const qsizetype zweites = erstes < 0 ? -1 : z.indexOf(' ', erstes + 1);
  if (erstes <= 0 || zweites < 0 || z.indexOf(' ', zweites + 1) >= 0) lehneAb(400, Grund::anfragezeileUngueltig);
  const QByteArrayView methode = z.first(erstes);
  const QByteArrayView ziel = z.sliced(erstes + 1, zweites - erstes - 1);
  const QByteArrayView fassung = z.sliced(zweites + 1);
  if (!istToken(methode)) lehneAb(400, Grund::anfragezeileUngueltig);
  if (ziel.isEmpty() || ziel[0] != '/') lehneAb(400, Grund::anfragezeileUngueltig);
  for (const char c : ziel) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) lehneAb(400, Grund::anfragezeileUngueltig);
  }
  if (fassung == "HTTP/1.1") {
    k.http10 = false;
  } else if (fassung == "HTTP/1.0") {
    k.http10 = true;
  } else if (fassung.size() == 8 && fassung.startsWith("HTTP/") && fassung[6] == '.') {
    // Well-formed but unsupported, such as "HTTP/2.0", gets 505; "HTTP/2" has only six characters
    // and falls through to 400.
    lehneAb(505, Grund::httpFassung);
  } else {
    lehneAb(400, Grund::anfragezeileUngueltig);
  }
  k.methode = methode.toByteArray();
  k.ziel = ziel.toByteArray();
}

std::int64_t inhaltsLaenge(QByteArrayView text) {
  // Eighteen digits reach at most 10^18 - 1, which fits in 64 bits, so the sum below cannot
  // overflow. Leading zeros count towards the limit.
  if (text.isEmpty() || text.size() > 18) lehneAb(400, Grund::laengeUngueltig);
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') lehneAb(400, Grund::laengeUngueltig);
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<QByteArray> Kopf::wert(QByteArrayView name) const {
  for (const auto& [n, w] : felder) {
    if (QByteArrayView(n).compare(name, Qt::CaseInsensitive) == 0) return w;
  }
  return std::nullopt;
}

int Kopf::anzahl(QByteArrayView name) const {
  int n = 0;
  for (const auto& f : felder) n += QByteArrayView(f.first).compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
  return n;
}

std::optional<qsizetype> kopfEnde(QByteArrayView daten) {
  const qsizetype i = daten.indexOf("\r\n\r\n");
  // A lone LF would never end the head: refused at once rather than waited for.
  const qsizetype bis = i < 0 ? daten.size() : i + 4;
  for (qsizetype j = 0; j < bis; ++j) {
    if (daten[j] == '\n' && (j == 0 || daten[j - 1] != '\r')) lehneAb(400, Grund::zeilenende);
    // A CR as the last byte received is let through, since its LF may still be on the way. The
    // loop stops at the end of the head, so body bytes already in the buffer are not judged.
    if (daten[j] == '\r' && j + 1 < daten.size() && daten[j + 1] != '\n') lehneAb(400, Grund::zeilenende);
  }
  if (i < 0) return std::nullopt;
  return i + 4;
}

Kopf liesKopf(QByteArrayView kopf) {
  // Every line ends in CR LF; a lone CR or LF anywhere is refused.
  for (qsizetype i = 0; i < kopf.size(); ++i) {
    if (kopf[i] == '\r' && (i + 1 >= kopf.size() || kopf[i + 1] != '\n')) lehneAb(400, Grund::zeilenende);
    if (kopf[i] == '\n' && (i == 0 || kopf[i - 1] != '\r')) lehneAb(400, Grund::zeilenende);
  }
  Kopf k;
  const QList<QByteArrayView> zeilen = [&] {
    QList<QByteArrayView> z;
    qsizetype von = 0;
    for (qsizetype nl = kopf.indexOf("\r\n"); nl >= 0; nl = kopf.indexOf("\r\n", von)) {
      // These are views into the caller's buffer; whatever enters Kopf is copied, so the result
      // may outlive it.
      z.append(kopf.sliced(von, nl - von));
      von = nl + 2;
    }
    return z;
  }();
  if (zeilen.isEmpty()) lehneAb(400, Grund::anfragezeileUngueltig);
  anfrageZeile(zeilen.front(), k);
  for (qsizetype i = 1; i < zeilen.size(); ++i) {
    const QByteArrayView z = zeilen[i];
    if (z.isEmpty()) break;
    const qsizetype doppelpunkt = z.indexOf(':');
    // A folded line starts with a blank, and a blank before the colon is not allowed either.
    if (doppelpunkt <= 0 || !istToken(z.first(doppelpunkt))) lehneAb(400, Grund::kopfzeileFehlerhaft);
    const QByteArray w = ohneBlanks(z.sliced(doppelpunkt + 1));
    if (!istFeldwert(w)) lehneAb(400, Grund::kopfzeileFehlerhaft);
    k.felder.append({z.first(doppelpunkt).toByteArray(), w});
  }

  const int hosts = k.anzahl("host");
  // HTTP/1.0 may leave Host out, but no version may send it twice.
  if (hosts > 1 || (!k.http10 && hosts == 0)) lehneAb(400, Grund::hostFehlt);
  const int laengen = k.anzahl("content-length");
  const int kodierungen = k.anzahl("transfer-encoding");
  if (laengen > 1) lehneAb(400, Grund::laengeDoppelt);
  if (laengen == 1 && kodierungen > 0) lehneAb(400, Grund::laengeUndKodierung);
  if (laengen == 1) k.laenge = inhaltsLaenge(*k.wert("content-length"));
  if (kodierungen > 0) {
    QList<QByteArray> alle;
    for (const auto& [n, w] : k.felder) {
      if (n.compare("transfer-encoding", Qt::CaseInsensitive) == 0) alle += tokenListe(w);
    }
    // The codings of all such headers are joined first, so "gzip, chunked" and "chunked" sent
    // twice are both refused, as is any coding under HTTP/1.0.
    if (k.http10 || alle != QList<QByteArray>{"chunked"}) lehneAb(501, Grund::kodierungUnbekannt);
    k.chunked = true;
  }

  bool schliessen = false;
  bool halten = false;
  for (const auto& [n, w] : k.felder) {
    if (n.compare("connection", Qt::CaseInsensitive) != 0) continue;
    for (const QByteArray& t : tokenListe(w)) {
      schliessen = schliessen || t == "close";
      halten = halten || t == "keep-alive";
    }
  }
  // "close" wins over "keep-alive". Without either, HTTP/1.1 stays open and HTTP/1.0 closes.
  k.offenHalten = !schliessen && (!k.http10 || halten);
  const auto upgrade = k.wert("upgrade");
  k.upgrade = upgrade && upgrade->compare("websocket", Qt::CaseInsensitive) == 0;
  if (const auto erwartet = k.wert("expect")) {
    if (k.anzahl("expect") > 1 || erwartet->compare("100-continue", Qt::CaseInsensitive) != 0) {
      lehneAb(417, Grund::expectUnbekannt);
    }
    // An HTTP/1.0 client's expectation is accepted but not marked for an interim answer.
    k.weiterErwartet = !k.http10;
  }
  return k;
}

std::int64_t chunkGroesse(QByteArrayView zeile) {
  qsizetype ende = zeile.indexOf(';');
  if (ende < 0) ende = zeile.size();
  const QByteArray hex = ohneBlanks(zeile.first(ende));
  // Fifteen hex digits stay below 2^60, so the conversion cannot overflow. "1a;x=1" yields 26. The
  // digit check below also keeps out signs and a "0x" prefix.
  if (hex.isEmpty() || hex.size() > 15) lehneAb(400, Grund::chunkUngueltig);
  for (const char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) lehneAb(400, Grund::chunkUngueltig);
  }
  return hex.toLongLong(nullptr, 16);
}

void pruefeZeichensatz(QByteArrayView inhaltsArt) {
  const QList<QByteArray> teile = inhaltsArt.toByteArray().split(';');
  // Starts at 1 to pass over the media type itself. A value without a charset is accepted; when
  // several are named, each must be utf-8, in any case and with or without quotes.
  for (qsizetype i = 1; i < teile.size(); ++i) {
    const QByteArray p = ohneBlanks(teile[i]);
    const qsizetype gleich = p.indexOf('=');
    if (gleich < 0 || ohneBlanks(QByteArrayView(p).first(gleich)).compare("charset", Qt::CaseInsensitive) != 0) {
      continue;
    }
    QByteArray w = ohneBlanks(QByteArrayView(p).sliced(gleich + 1));
    if (w.size() >= 2 && w.startsWith('"') && w.endsWith('"')) w = w.mid(1, w.size() - 2);
    if (w.compare("utf-8", Qt::CaseInsensitive) != 0) lehneAb(400, Grund::zeichensatz);
  }
}

}  // namespace kelto::relay::http
