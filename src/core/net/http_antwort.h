#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

#include <utility>

namespace kelto {

// A character of an RFC 9110 token (header names, methods).
bool istTokenZeichen(char c);
// The text without leading and trailing blanks (space, tab).
QByteArray ohneBlanks(QByteArrayView text);

// One HTTP answer as read from the wire.
struct HttpAntwort {
  int status = 0;
  QByteArray grund;
  QList<QPair<QByteArray, QByteArray>> kopf;  // names as sent, values without outer blanks
  QByteArray inhalt;

  // The first value of a header (names compare case-insensitively); empty when absent.
  QByteArray kopfwert(QByteArrayView name) const;
  bool hatKopf(QByteArrayView name) const;
};

// Reads one HTTP/1.x answer from bytes handed in as they arrive, in pieces of any size.
// The body is delimited by Content-Length, by chunked transfer coding, or by the end of
// the connection. Interim 1xx answers are skipped, except 101 (switching protocols),
// which ends the answer after its header; the bytes after it stay in rest().
// Malformed or oversized input fails with HttpException.
class HttpAntwortLeser {
 public:
  static constexpr qsizetype kMaxKopf = 64 * 1024;           // one header block
  static constexpr qsizetype kMaxInhalt = 64 * 1024 * 1024;  // the decoded body

  void fuettere(QByteArrayView bytes);
  // The connection ended: completes a body read to the end, fails an unfinished answer.
  void ende();
  bool fertig() const { return _zustand == Zustand::Fertig; }
  // The final answer's status line and header are complete; its body may still be coming.
  bool kopfDa() const { return _kopfDa; }
  // Takes the body bytes decoded so far out of the answer, for bodies read as a stream.
  QByteArray nimmInhaltHeraus() { return std::exchange(_antwort.inhalt, QByteArray()); }
  // The answer once fertig().
  const HttpAntwort& antwort() const { return _antwort; }
  // Bytes that followed the answer.
  QByteArray rest() const { return _puffer.mid(_pos); }

 private:
  enum class Zustand { StatusZeile, Kopf, Laenge, ChunkGroesse, ChunkDaten, ChunkEnde, Anhang, BisEnde, Fertig };

  bool schritt();
  bool zeile(QByteArray& zeile, qsizetype& zaehler);
  void statusZeile(const QByteArray& zeile);
  void kopfZeile(const QByteArray& zeile);
  void kopfEnde();
  void chunkGroesse(const QByteArray& zeile);
  void nimmInhalt(qsizetype anzahl);

  Zustand _zustand = Zustand::StatusZeile;
  QByteArray _puffer;
  qsizetype _pos = 0;
  qsizetype _kopfGroesse = 0;
  qsizetype _offen = 0;  // body bytes still expected in Laenge and ChunkDaten
  bool _kopfDa = false;
  HttpAntwort _antwort;
};

}  // namespace kelto
