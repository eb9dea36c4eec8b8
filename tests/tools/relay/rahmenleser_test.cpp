// The frame reader of the relay's lines: every frame in a client's stream is counted and checked,
// however the stream is cut, messages come whole and in order, and the size of an unfinished
// fragmented message follows its frames; on a socket, over TLS too, every byte is read once.
#include "kern/rahmenleser.h"
#include "relay_hilfe.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <QSslServer>
#include <QSslSocket>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace kelto::relay::test {
namespace {

// A client frame with or without its last-frame bit.
QByteArray teil(int opcode, const QByteArray& nutzlast, bool letzter, std::optional<quint64> laenge = std::nullopt) {
  QByteArray r = clientRahmen(opcode, nutzlast, laenge);
  if (!letzter) r[0] = static_cast<char>(opcode);
  return r;
}

// A client frame masked with a key that changes its payload; `letzter` clear: more frames follow.
QByteArray maskiert(int opcode, const QByteArray& nutzlast, bool letzter = true) {
  QByteArray r = teil(opcode, nutzlast, letzter);
  const QByteArray maske("\x37\xfa\x21\x3d", 4);
  const qsizetype kopf = r.size() - nutzlast.size();
  r.replace(kopf - 4, 4, maske);
  for (qsizetype i = 0; i < nutzlast.size(); ++i) r[kopf + i] = static_cast<char>(nutzlast[i] ^ maske[i % 4]);
  return r;
}

// What a reader took from a stream fed in pieces of `stueck` bytes, `rahmenMax` frames at a time.
struct Gelesen {
  std::int64_t rahmen = 0;
  std::vector<Rahmenleser::Nachricht> nachrichten;
  std::optional<Rahmenleser::Verstoss> verstoss;
};
Gelesen lies(Rahmenleser& leser, const QByteArray& strom, qsizetype stueck,
             std::int64_t rahmenMax = std::numeric_limits<std::int64_t>::max()) {
  Gelesen g;
  for (qsizetype i = 0; i < strom.size() && !leser.fertig();) {
    Rahmenleser::Ergebnis e =
        leser.lies(QByteArrayView(strom).sliced(i, std::min(stueck, strom.size() - i)), rahmenMax);
    EXPECT_LE(e.rahmen, rahmenMax);
    i += e.genommen;
    g.rahmen += e.rahmen;
    for (auto& n : e.nachrichten) g.nachrichten.push_back(std::move(n));
    if (e.verstoss && !g.verstoss) g.verstoss = e.verstoss;
  }
  return g;
}

// A message in a compact form: its kind, then its text, data or close code and reason.
std::string beschreibe(const Rahmenleser::Nachricht& n) {
  std::string s = std::to_string(n.art) + ":";
  if (n.art == Rahmenleser::text || n.art == Rahmenleser::schluss) s += n.text.toStdString();
  if (n.code) s += "@" + std::to_string(*n.code);
  return s + n.daten.toStdString();
}

TEST(RahmenleserTest, CountsEveryFrameAndDeliversWholeMessagesHoweverTheStreamIsCut) {
  struct Fall {
    const char* name;
    QByteArray strom;
    std::int64_t rahmen;
    std::vector<std::string> nachrichten;
    bool stueckeln;
    std::int64_t unfertig;
  };
  const QByteArray gross(70'000, 'g');  // a length in 16 bits
  const std::vector<Fall> faelle = {
      {"empty text, ping, pong and close",
       teil(1, {}, true) + teil(9, {}, true) + teil(10, "p", true) + teil(8, {}, true),
       4,
       {"1:", "9:", "10:p", "8:"},
       false,
       0},
      {"a message in three fragments, a ping between them",
       teil(1, "ab", false) + teil(0, "cde", false) + teil(9, "x", true) + teil(0, "f", true),
       4,
       {"9:x", "1:abcdef"},
       false,
       0},
      {"a character cut between fragments",
       teil(1, "\xE2\x82", false) + teil(0, "\xAC", true),
       2,
       {"1:\xE2\x82\xAC"},
       false,
       0},
      {"long payloads under a mask, fragmented",
       maskiert(1, QByteArray(301, 'l'), false) + maskiert(0, QByteArray(1003, 'm')),
       2,
       {"1:" + std::string(301, 'l') + std::string(1003, 'm')},
       false,
       0},
      {"a payload under a mask that changes it",
       maskiert(1, "hallo") + maskiert(9, "p"),
       2,
       {"1:hallo", "9:p"},
       false,
       0},
      {"a close with code and reason; nothing after it is read",
       teil(8, QByteArray("\x0f\xa0tschuess", 10), true) + teil(1, "danach", true),
       1,
       {"8:tschuess@4000"},
       false,
       0},
      {"an unfinished message fed with empty continuations and pings",
       teil(1, "abc", false) + teil(0, {}, false) + teil(9, "x", true) + teil(0, {}, false) + teil(0, "de", false),
       5,
       {"9:x"},
       true,
       5},
      {"an unfinished binary message of a 16-bit length", teil(2, gross, false), 1, {}, true, 70'000},
      {"a new message after a finished one",
       teil(1, "a", false) + teil(0, "b", true) + teil(1, "cd", false),
       3,
       {"1:ab"},
       true,
       2},
      {"a binary message of a 16-bit length", teil(2, gross, true), 1, {"2:" + gross.toStdString()}, false, 0},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Whole, byte by byte, in pieces of seven, and whole but one frame at a time.
    for (const auto& [stueck, rahmenMax] : std::vector<std::pair<qsizetype, std::int64_t>>{
             {f.strom.size(), 1000}, {1, 1000}, {7, 1000}, {f.strom.size(), 1}}) {
      SCOPED_TRACE(testing::Message() << stueck << " bytes, " << rahmenMax << " frames");
      Rahmenleser leser;
      const Gelesen g = lies(leser, f.strom, stueck, rahmenMax);
      EXPECT_EQ(g.rahmen, f.rahmen);
      std::vector<std::string> nachrichten;
      for (const auto& n : g.nachrichten) nachrichten.push_back(beschreibe(n));
      EXPECT_EQ(nachrichten, f.nachrichten);
      EXPECT_FALSE(g.verstoss.has_value());
      EXPECT_EQ(leser.imStueckeln(), f.stueckeln);
      EXPECT_EQ(leser.unfertig(), f.unfertig);
    }
  }
}

TEST(RahmenleserTest, RefusesWhatAClientMustNotSendWithItsCloseCode) {
  struct Fall {
    const char* name;
    QByteArray strom;
    int code;
    const char* grund;
  };
  const auto schluss = [](int code, const QByteArray& grund = {}) {
    return teil(8, QByteArray(1, static_cast<char>(code >> 8)) + static_cast<char>(code & 0xff) + grund, true);
  };
  QByteArray ohneMaske("\x81\x02hi", 4);
  const std::vector<Fall> faelle = {
      {"an unmasked frame", ohneMaske, 1002, "unmaskierter Rahmen"},
      {"an unmasked empty ping", QByteArray("\x89\x00", 2), 1002, "unmaskierter Rahmen"},
      {"a reserved bit", teil(0x41, "x", true), 1002, "reservierte Bits gesetzt"},
      {"a reserved opcode", teil(3, "x", true), 1002, "unbekannter Rahmentyp"},
      {"a fragmented ping", teil(9, "x", false), 1002, "ungueltiger Steuerrahmen"},
      {"a ping of 126 bytes", teil(9, QByteArray(126, 'p'), true), 1002, "ungueltiger Steuerrahmen"},
      {"a continuation without a message", teil(0, "x", true), 1002, "Fortsetzung ohne Anfang"},
      {"a new message within a fragmented one", teil(1, "a", false) + teil(1, "b", true), 1002,
       "neue Nachricht vor dem Ende der vorigen"},
      {"a frame above the message limit, its head alone", teil(1, {}, true, grenzen::kRahmenMax + 1), 1009,
       "Nachricht zu gross"},
      {"fragments above the message limit together",
       teil(1, QByteArray(grenzen::kRahmenMax / 2, 'a'), false) + teil(0, {}, true, grenzen::kRahmenMax / 2 + 1), 1009,
       "Nachricht zu gross"},
      {"a frame announcing 2^63 bytes", teil(2, {}, true, quint64{1} << 63), 1009, "Nachricht zu gross"},
      {"invalid UTF-8 across fragments", teil(1, "\xC3", false) + teil(0, "(", true), 1007,
       "Text ist kein gueltiges UTF-8"},
      {"a text cut within its last character", teil(1, "\xE2\x82", true), 1007, "Text ist kein gueltiges UTF-8"},
      {"a close of one byte", teil(8, "\x03", true), 1002, "ungueltiger Schlussrahmen"},
      {"close code 1005", schluss(1005), 1002, "ungueltiger Schlusscode"},
      {"close code 5000", schluss(5000), 1002, "ungueltiger Schlusscode"},
      {"a close reason that is not UTF-8", schluss(1000, "\xC3("), 1007, "Schlussgrund ist kein gueltiges UTF-8"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    for (const qsizetype stueck : {f.strom.size(), qsizetype{1}}) {
      Rahmenleser leser;
      // A valid text before the fault still comes; nothing after it is read.
      const Gelesen g = lies(leser, teil(1, "vorher", true) + f.strom + teil(1, "danach", true), stueck);
      ASSERT_TRUE(g.verstoss.has_value());
      EXPECT_EQ(g.verstoss->code, f.code);
      EXPECT_EQ(g.verstoss->grund, QString::fromLatin1(f.grund));
      ASSERT_EQ(g.nachrichten.size(), 1u);
      EXPECT_EQ(beschreibe(g.nachrichten.front()), "1:vorher");
      EXPECT_TRUE(leser.fertig());
    }
  }
}

TEST(RahmenleserTest, TellsWhenSomethingUnfinishedBeganWithinAPiece) {
  Rahmenleser leser;
  const auto a = leser.lies(teil(1, "a", false));
  EXPECT_TRUE(a.begonnen);
  EXPECT_TRUE(leser.mittendrin());
  // A ping within the message begins nothing.
  const auto b = leser.lies(teil(0, "b", false) + teil(9, {}, true));
  EXPECT_FALSE(b.begonnen);
  // The message ends, the next begins.
  const auto c = leser.lies(teil(0, "c", true) + teil(1, "d", false));
  EXPECT_TRUE(c.begonnen);
  EXPECT_EQ(leser.unfertig(), 1);
  const auto d = leser.lies(teil(0, "e", true));
  EXPECT_FALSE(d.begonnen);
  EXPECT_FALSE(leser.mittendrin());
  // A single frame whose payload has not all come is unfinished too, but no fragmented message.
  const QByteArray f = teil(1, "fghij", true);
  const auto e = leser.lies(f.first(f.size() - 2));
  EXPECT_TRUE(e.begonnen);
  EXPECT_TRUE(leser.mittendrin());
  EXPECT_FALSE(leser.imStueckeln());
  EXPECT_EQ(leser.lies(f.last(2)).nachrichten.size(), 1u);
  EXPECT_FALSE(leser.mittendrin());
}

// Under TLS, what the socket's read buffer could not take waits below and is decrypted later;
// the line's stream reads every frame once, whole, from wherever an arrival begins, and writes
// its own frames unmasked.
TEST(RahmenleserTest, AStreamOverTlsReadsEveryFrameOnceAndWritesUnmasked) {
  const kelto::test::TestCa ca;
  const kelto::test::TestZertifikat z = ca.stelleAus({QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")});
  QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
  serverTls.setLocalCertificate(z.zertifikat);
  serverTls.setPrivateKey(z.schluessel);
  serverTls.setPeerVerifyMode(QSslSocket::VerifyNone);
  QSslServer server;
  server.setSslConfiguration(serverTls);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QSslConfiguration clientTls = QSslConfiguration::defaultConfiguration();
  clientTls.addCaCertificate(ca.zertifikat());
  QSslSocket client;
  client.setSslConfiguration(clientTls);
  QByteArray zurueck;
  QObject::connect(&client, &QIODevice::readyRead, [&] { zurueck += client.readAll(); });
  client.connectToHostEncrypted(QStringLiteral("localhost"), server.serverPort());
  ASSERT_TRUE(warte([&] { return server.hasPendingConnections() && client.isEncrypted(); }));
  auto* ende = qobject_cast<QSslSocket*>(server.nextPendingConnection());
  ASSERT_TRUE(ende);
  // A small buffer, full before the stream reads it, so that the rest waits below.
  ende->setReadBufferSize(4096);
  Rahmenstrom strom(ende);
  std::int64_t bytes = 0;
  std::int64_t rahmen = 0;
  std::vector<QString> texte;
  const auto lies = [&] {
    const Rahmenstrom::Gelesen g = strom.lies(1000, 3);
    bytes += g.bytes;
    rahmen += g.e.rahmen;
    for (const auto& n : g.e.nachrichten) texte.push_back(QString::fromUtf8(n.daten));
  };
  QObject::connect(ende, &QIODevice::readyRead, lies);

  constexpr int kAnzahl = 200;
  QByteArray gesendet;
  for (int i = 0; i < kAnzahl; ++i) {
    // Payload bytes that would pass for the head of a fragmented text ('a') if read as one.
    gesendet += teil(1, QByteArray::number(i) + QByteArray(1000, 'a'), false) + teil(0, "!", true);
  }
  client.write(gesendet);
  ASSERT_TRUE(warte([&] {
    lies();
    return bytes == gesendet.size();
  }));
  EXPECT_EQ(rahmen, 2 * kAnzahl);
  ASSERT_EQ(texte.size(), static_cast<std::size_t>(kAnzahl));
  for (int i = 0; i < kAnzahl; ++i) {
    EXPECT_EQ(texte[static_cast<std::size_t>(i)], QString::number(i) + QString(1000, QLatin1Char('a')) + u'!');
  }
  EXPECT_FALSE(strom.leser().mittendrin());

  strom.sendeText(QStringLiteral("\u00e4").toUtf8());
  strom.sendePong("p");
  strom.schliesse(4000, QString(200, QLatin1Char('g')));
  ASSERT_TRUE(warte([&] { return zurueck.size() >= 4 + 3 + 2 + 125; }));
  const auto text = wsRahmen(zurueck);
  const auto pong = wsRahmen(zurueck);
  const auto schluss = wsRahmen(zurueck);
  ASSERT_TRUE(text && pong && schluss);
  EXPECT_EQ(text->nutzlast, "\xC3\xA4");
  EXPECT_EQ(pong->nutzlast, "p");
  EXPECT_EQ(schluss->opcode, 8);
  // The reason is cut to what a control frame holds.
  EXPECT_EQ(schluss->nutzlast, QByteArray("\x0f\xa0", 2) + QByteArray(123, 'g'));
  for (const auto* r : {&*text, &*pong, &*schluss}) EXPECT_FALSE(r->maskiert);
  // Nothing is sent after the close frame.
  strom.sendeText("spaet");
  EXPECT_TRUE(warte([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(zurueck.isEmpty());
}

}  // namespace
}  // namespace kelto::relay::test
