/*
 * Feeds HTTP/1.x answers to HttpAntwortLeser and checks what it makes of them: status, headers,
 * body and the bytes left over, or the text of the HttpException it throws. The helper lies drives
 * the reader in its order of calls, fuettere for the bytes and then ende where the answer is still
 * open. Table rows run in one piece and, unless they are very long, byte by byte as well, so the
 * result may not depend on where the network splits the data.
 */
#include "core/net/http_antwort.h"

#include "core/net/netz_fehler.h"
#include "support/fehler_text.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Reads `bytes` at once or one byte at a time; ends the stream when the answer is not
// complete by then.
HttpAntwortLeser lies(const QByteArray& bytes, bool stueckweise) {
  HttpAntwortLeser leser;
  if (stueckweise) {
    // Feeding goes on after the answer is complete, so bytes behind it must still collect in
    // rest(): "XY" arrives here in two separate calls.
    for (char c : bytes) leser.fuettere(QByteArrayView(&c, 1));
  } else {
    leser.fuettere(bytes);
  }
  // A body without a length is complete only once the stream ends, while an answer cut short makes
  // ende() throw; both kinds of row depend on this call.
  if (!leser.fertig()) leser.ende();
  return leser;
}

QString fehlerText(const QByteArray& bytes, bool stueckweise) {
  return test::fehlerTextVon<HttpException>([&] { lies(bytes, stueckweise); });
}

TEST(HttpAntwortLeser, ReadsEveryWayABodyIsDelimited) {
  struct Row {
    const char* name;
    QByteArray eingabe;
    int status;
    QByteArray inhalt;
    QByteArray rest;
  };
  // In the chunked row, size 4 takes "nich", size A (ten) takes "ts los 123", size 0 ends the
  // data, the trailer line is swallowed and "R" stays as rest. On 204 the Content-Length of 3 does
  // not count, so "abc" is rest too.
  const Row rows[] = {
      {"Content-Length, rest kept", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhalloXY", 200, "hallo", "XY"},
      {"same length repeated", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok", 200, "ok", ""},
      {"zero length", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201, "", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;x=y\r\nnich\r\nA\r\nts los 123\r\n0\r\nX-Ende: "
       "1\r\n\r\nR",
       200, "nichts los 123", "R"},
      {"bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", 200, "abc", ""},
      {"until the connection ends", "HTTP/1.0 500 Kaputt\r\nServer: x\r\n\r\nbis zum Ende", 500, "bis zum Ende", ""},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 \r\nContent-Length: 1\r\n\r\nx", 404, "x",
       ""},
      {"switching protocols ends at the header", "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n\x81\x00", 101,
       "", "\x81\x00"},
      {"no body on 204", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", 204, "", "abc"},
      {"empty reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "", ""},
  };
  for (const Row& row : rows) {
    for (bool stueckweise : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (stueckweise ? " (byte by byte)" : ""));
      const HttpAntwortLeser leser = lies(row.eingabe, stueckweise);
      ASSERT_TRUE(leser.fertig());
      EXPECT_EQ(leser.antwort().status, row.status);
      EXPECT_EQ(leser.antwort().inhalt, row.inhalt);
      EXPECT_EQ(leser.rest(), row.rest);
    }
  }
}

TEST(HttpAntwortLeser, KeepsHeadersAndFindsThemByAnyCase) {
  const HttpAntwortLeser leser =
      lies("HTTP/1.1 200 Alles gut\r\nX-Eins:  a b \t\r\nContent-Length: 0\r\nX-Eins: zweiter\r\n\r\n", false);
  const HttpAntwort& a = leser.antwort();
  EXPECT_EQ(a.grund, "Alles gut");
  // Of two X-Eins headers kopfwert gives the first, with the blanks and the tab around it cut off;
  // the list kopf still holds both in order of arrival.
  EXPECT_EQ(a.kopfwert("x-eins"), "a b");
  EXPECT_TRUE(a.hatKopf("CONTENT-LENGTH"));
  EXPECT_FALSE(a.hatKopf("X-Zwei"));
  // A missing header reads as empty, and Qt compares null and empty as equal, so hatKopf is what
  // tells the two cases apart.
  EXPECT_EQ(a.kopfwert("X-Zwei"), QByteArray());
  ASSERT_EQ(a.kopf.size(), 3);
  EXPECT_EQ(a.kopf[2].second, "zweiter");
}

TEST(HttpAntwortLeser, EveryFailureText) {
  const QByteArray kopf("HTTP/1.1 200 OK\r\n");
  struct Row {
    QByteArray eingabe;
    const char* text;
  };
  // The body limit is 67108864 bytes: 67108865 in decimal and 4000001 in hex both name one byte
  // more. Numbers too long for 64 bits must count as too big as well, not as malformed. The first
  // X-Lang row has no end of header, so that limit has to strike before one arrives.
  const Row rows[] = {
      {"HTTP/2 200 OK\r\n\r\n", "ungueltige Statuszeile"},
      {"HTTP/1.1 20 OK\r\n\r\n", "ungueltige Statuszeile"},
      {"HTTP/1.1 200OK\r\n\r\n", "ungueltige Statuszeile"},
      {"HTTP/1.1 600 Nein\r\n\r\n", "ungueltige Statuszeile"},
      {"<html>\r\n", "ungueltige Statuszeile"},
      {kopf + "Ohne Doppelpunkt\r\n\r\n", "ungueltige Kopfzeile"},
      {kopf + "X-A: 1\r\n fortgesetzt\r\n\r\n", "ungueltige Kopfzeile"},
      {kopf + "X A: 1\r\n\r\n", "ungueltige Kopfzeile"},
      {kopf + "Content-Length: -1\r\n\r\n", "ungueltige Inhaltslaenge"},
      {kopf + "Content-Length: 1 2\r\n\r\n", "ungueltige Inhaltslaenge"},
      {kopf + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "widerspruechliche Inhaltslaenge"},
      {kopf + "Content-Length: 67108865\r\n\r\n", "Antwort zu gross"},
      {kopf + "Content-Length: 99999999999999999999999\r\n\r\n", "Antwort zu gross"},
      {kopf + "Transfer-Encoding: gzip, chunked\r\n\r\n", "nicht unterstuetzte Transfer-Kodierung"},
      {kopf + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "nicht unterstuetzte Transfer-Kodierung"},
      {kopf + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "ungueltiger Chunk"},
      {kopf + "Transfer-Encoding: chunked\r\n\r\n;x\r\n", "ungueltiger Chunk"},
      {kopf + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", "ungueltiger Chunk"},
      {kopf + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", "Antwort zu gross"},
      {kopf + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffff\r\n", "Antwort zu gross"},
      {kopf + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "Verbindung vor dem Ende der Antwort geschlossen"},
      {kopf + "Content-Length: 10\r\n\r\nabc", "Verbindung vor dem Ende der Antwort geschlossen"},
      {kopf + "Content-Length: 1\r\n", "Verbindung vor dem Ende der Antwort geschlossen"},
      {"", "Verbindung vor dem Ende der Antwort geschlossen"},
      {kopf + "X-Lang: " + QByteArray(HttpAntwortLeser::kMaxKopf, 'a'), "Kopfzeilen zu lang"},
      {kopf + "X-Lang: " + QByteArray(HttpAntwortLeser::kMaxKopf, 'a') + "\r\n\r\n", "Kopfzeilen zu lang"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.eingabe.left(80).toStdString());
    const QString erwartet = QStringLiteral("HttpException: ") + QLatin1String(row.text);
    EXPECT_EQ(fehlerText(row.eingabe, false), erwartet);
    // Byte by byte means one call per byte, so rows of 4096 bytes and up are read only in one
    // piece.
    if (row.eingabe.size() < 4096) {
      EXPECT_EQ(fehlerText(row.eingabe, true), erwartet);
    }
  }
}

TEST(HttpAntwortLeser, BodyUpToTheLimitIsRead) {
  HttpAntwortLeser leser;
  leser.fuettere("HTTP/1.1 200 OK\r\n\r\n");
  const QByteArray stueck(1 << 20, 'x');
  // 64 pieces of 1048576 bytes make 67108864, exactly the limit; with no length given, ende()
  // completes the body.
  for (int i = 0; i < 64; ++i) leser.fuettere(stueck);
  leser.ende();
  EXPECT_EQ(leser.antwort().inhalt.size(), HttpAntwortLeser::kMaxInhalt);

  HttpAntwortLeser zuViel;
  zuViel.fuettere("HTTP/1.1 200 OK\r\n\r\n");
  for (int i = 0; i < 64; ++i) zuViel.fuettere(stueck);
  // The byte past the limit fails in fuettere itself, without waiting for ende().
  EXPECT_THROW(zuViel.fuettere("y"), HttpException);
}

}  // namespace
}  // namespace kelto
