/*
 * Parses one HTTP/1.x answer step by step as its bytes arrive. fuettere() collects them in _puffer
 * and repeats schritt() until the answer is complete or the current state lacks input; _pos marks
 * how far the buffer has been consumed. The line handlers choose the next state, and kopfEnde()
 * decides how the body is delimited. When the connection closes, ende() has to be called, because
 * a body without a stated length is complete only then.
 */
#include "core/net/http_antwort.h"

#include "core/net/netz_fehler.h"

#include <limits>

namespace kelto {

bool istTokenZeichen(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

namespace {
bool istBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

QByteArray ohneBlanks(QByteArrayView text) {
  qsizetype a = 0;
  qsizetype b = text.size();
  while (a < b && istBlank(text[a])) ++a;
  while (b > a && istBlank(text[b - 1])) --b;
  return text.sliced(a, b - a).toByteArray();
}

namespace {

[[noreturn]] void fehler(const char* text) { throw HttpException(QString::fromLatin1(text)); }

// A decimal Content-Length; no sign, no blanks inside.
qsizetype laenge(QByteArrayView text) {
  // The loop would not run for an empty text, and an empty Content-Length would then read as 0.
  if (text.isEmpty()) fehler("ungueltige Inhaltslaenge");
  qint64 wert = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fehler("ungueltige Inhaltslaenge");
    wert = wert * 10 + (c - '0');
    // Checked after each digit, so wert is at most kMaxInhalt before the next multiplication and
    // cannot overflow, however many digits arrive.
    if (wert > HttpAntwortLeser::kMaxInhalt) fehler("Antwort zu gross");
  }
  return static_cast<qsizetype>(wert);
}

}  // namespace

// Gives an empty value both for a missing header and for one sent empty; hatKopf() tells the two
// apart.
QByteArray HttpAntwort::kopfwert(QByteArrayView name) const {
  for (const auto& [n, v] : kopf) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

bool HttpAntwort::hatKopf(QByteArrayView name) const {
  for (const auto& entry : kopf) {
    if (entry.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

void HttpAntwortLeser::fuettere(QByteArrayView bytes) {
  if (_zustand == Zustand::Fertig) {
    _puffer.append(bytes);
    return;
  }
  _puffer.append(bytes);
  while (_zustand != Zustand::Fertig && schritt()) {
  }
  // Once Fertig is reached the buffer stays as it is, because rest() starts at _pos.
  if (_zustand != Zustand::Fertig) {
    _puffer.remove(0, _pos);
    _pos = 0;
  }
}

void HttpAntwortLeser::ende() {
  if (_zustand == Zustand::BisEnde) _zustand = Zustand::Fertig;
  if (_zustand != Zustand::Fertig) fehler("Verbindung vor dem Ende der Antwort geschlossen");
}

// Takes one line (without CR LF, a bare LF accepted) when it is complete; `zaehler` counts
// the bytes of the block the line belongs to against kMaxKopf.
bool HttpAntwortLeser::zeile(QByteArray& zeile, qsizetype& zaehler) {
  const qsizetype nl = _puffer.indexOf('\n', _pos);
  if (nl < 0) {
    // An unfinished line is measured but not added to zaehler, since it is counted in full once
    // its line feed arrives. Without this test, input that has no line feed would let the buffer
    // grow without limit.
    if (zaehler + (_puffer.size() - _pos) > kMaxKopf) fehler("Kopfzeilen zu lang");
    return false;
  }
  // With "AB\r\n" at _pos 0, nl is 3: zaehler grows by 4, the line becomes "AB" and _pos moves to
  // 4.
  zaehler += nl + 1 - _pos;
  if (zaehler > kMaxKopf) fehler("Kopfzeilen zu lang");
  qsizetype ende = nl;
  if (ende > _pos && _puffer[ende - 1] == '\r') --ende;
  zeile = _puffer.sliced(_pos, ende - _pos);
  _pos = nl + 1;
  return true;
}

bool HttpAntwortLeser::schritt() {
  QByteArray z;
  switch (_zustand) {
    case Zustand::StatusZeile:
      if (!zeile(z, _kopfGroesse)) return false;
      statusZeile(z);
      return true;
    case Zustand::Kopf:
      if (!zeile(z, _kopfGroesse)) return false;
      if (z.isEmpty()) {
        kopfEnde();
      } else {
        kopfZeile(z);
      }
      return true;
    case Zustand::Laenge:
    case Zustand::ChunkDaten: {
      // _offen is above 0 on entry, because kopfEnde() and chunkGroesse() send a length of 0 to
      // other states. With 10 bytes open and 4 buffered, 4 are taken and 6 stay open for the next
      // call.
      const qsizetype n = std::min(_offen, _puffer.size() - _pos);
      if (n == 0 && _offen > 0) return false;
      nimmInhalt(n);
      _offen -= n;
      if (_offen == 0) _zustand = _zustand == Zustand::Laenge ? Zustand::Fertig : Zustand::ChunkEnde;
      return true;
    }
    case Zustand::ChunkGroesse:
      if (!zeile(z, _kopfGroesse)) return false;
      chunkGroesse(z);
      return true;
    case Zustand::ChunkEnde:
      if (!zeile(z, _kopfGroesse)) return false;
      if (!z.isEmpty()) fehler("ungueltiger Chunk");
      // Each chunk's size line gets its own kMaxKopf budget; otherwise a long body of many chunks
      // would use it up.
      _kopfGroesse = 0;
      _zustand = Zustand::ChunkGroesse;
      return true;
    case Zustand::Anhang:
      if (!zeile(z, _kopfGroesse)) return false;
      // Trailer lines are dropped, and all of them together share one kMaxKopf budget.
      if (z.isEmpty()) _zustand = Zustand::Fertig;
      return true;
    case Zustand::BisEnde: {
      const qsizetype n = _puffer.size() - _pos;
      if (n == 0) return false;
      nimmInhalt(n);
      return true;
    }
    case Zustand::Fertig:
      return false;
  }
  return false;
}

void HttpAntwortLeser::nimmInhalt(qsizetype anzahl) {
  // Counts the bytes still held in _antwort; those already taken out by nimmInhaltHeraus() no
  // longer count.
  if (_antwort.inhalt.size() + anzahl > kMaxInhalt) fehler("Antwort zu gross");
  _antwort.inhalt.append(QByteArrayView(_puffer).sliced(_pos, anzahl));
  _pos += anzahl;
}

void HttpAntwortLeser::statusZeile(const QByteArray& z) {
  // "HTTP/1.x SSS reason"; the reason may be empty, the blank before it too.
  if (z.size() < 12 || !z.startsWith("HTTP/1.") || (z[7] != '0' && z[7] != '1') || z[8] != ' ') {
    fehler("ungueltige Statuszeile");
  }
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (z[i] < '0' || z[i] > '9') fehler("ungueltige Statuszeile");
    status = status * 10 + (z[i] - '0');
  }
  if (status < 100 || status > 599 || (z.size() > 12 && z[12] != ' ')) fehler("ungueltige Statuszeile");
  // A fresh answer for each status line discards the header fields of an interim answer read
  // before.
  _antwort = HttpAntwort();
  _kopfDa = false;
  _antwort.status = status;
  // In "HTTP/1.1 200 OK" the digits sit at 9 to 11 and the reason starts at 13. A line of exactly
  // 12 characters has no reason, and mid() then gives an empty array.
  _antwort.grund = z.mid(13);
  _zustand = Zustand::Kopf;
}

void HttpAntwortLeser::kopfZeile(const QByteArray& z) {
  const qsizetype doppelpunkt = z.indexOf(':');
  // Covers a missing colon (-1) and an empty name (0).
  if (doppelpunkt <= 0) fehler("ungueltige Kopfzeile");
  const QByteArrayView name = QByteArrayView(z).first(doppelpunkt);
  for (char c : name) {
    if (!istTokenZeichen(c)) fehler("ungueltige Kopfzeile");
  }
  _antwort.kopf.append({name.toByteArray(), ohneBlanks(QByteArrayView(z).sliced(doppelpunkt + 1))});
}

void HttpAntwortLeser::kopfEnde() {
  _kopfGroesse = 0;
  const int status = _antwort.status;
  _kopfDa = status >= 200 || status == 101;
  if (status == 101) {
    _zustand = Zustand::Fertig;
    return;
  }
  if (status < 200) {  // interim answer: the real one follows
    _zustand = Zustand::StatusZeile;
    return;
  }
  // These two statuses end with their header, whatever length it states.
  if (status == 204 || status == 304) {
    _zustand = Zustand::Fertig;
    return;
  }
  bool hatLaenge = false;
  qsizetype gesamt = 0;
  bool chunked = false;
  for (const auto& [name, wert] : _antwort.kopf) {
    if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
      // Only chunked is asked for and understood; it must be the only coding.
      if (chunked || ohneBlanks(wert).compare("chunked", Qt::CaseInsensitive) != 0) {
        fehler("nicht unterstuetzte Transfer-Kodierung");
      }
      chunked = true;
    } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
      // Repeated lengths, in one header or in several, have to agree: "5, 5" gives 5, "5, 6"
      // fails.
      for (const QByteArray& teil : wert.split(',')) {
        const qsizetype n = laenge(ohneBlanks(teil));
        if (hatLaenge && n != gesamt) fehler("widerspruechliche Inhaltslaenge");
        hatLaenge = true;
        gesamt = n;
      }
    }
  }
  // Chunked wins over a Content-Length, though the latter has already been checked above.
  if (chunked) {
    _zustand = Zustand::ChunkGroesse;
  } else if (hatLaenge) {
    _offen = gesamt;
    _zustand = gesamt == 0 ? Zustand::Fertig : Zustand::Laenge;
  } else {
    _zustand = Zustand::BisEnde;
  }
}

void HttpAntwortLeser::chunkGroesse(const QByteArray& z) {
  // Whatever follows ';' is a chunk extension and is ignored: "1A;x" gives 1 * 16 + 10 = 26.
  qsizetype ende = z.indexOf(';');
  if (ende < 0) ende = z.size();
  const QByteArray hex = ohneBlanks(QByteArrayView(z).first(ende));
  if (hex.isEmpty()) fehler("ungueltiger Chunk");
  qint64 groesse = 0;
  for (char c : hex) {
    int ziffer = 0;
    if (c >= '0' && c <= '9') {
      ziffer = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      ziffer = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      ziffer = c - 'A' + 10;
    } else {
      fehler("ungueltiger Chunk");
    }
    groesse = groesse * 16 + ziffer;
    if (groesse > kMaxInhalt - _antwort.inhalt.size()) fehler("Antwort zu gross");
  }
  _kopfGroesse = 0;
  if (groesse == 0) {
    _zustand = Zustand::Anhang;
  } else {
    _offen = static_cast<qsizetype>(groesse);
    _zustand = Zustand::ChunkDaten;
  }
}

}  // namespace kelto
