// The frame meter: every frame head in a client's stream is counted, however the stream is cut,
// and the size of an unfinished fragmented message follows its frames.
#include "kern/rahmenmesser.h"
#include "relay_hilfe.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

namespace kelto::relay::test {
namespace {

// A client frame with or without its last-frame bit.
QByteArray teil(int opcode, const QByteArray& nutzlast, bool letzter, std::optional<quint64> laenge = std::nullopt) {
  QByteArray r = clientRahmen(opcode, nutzlast, laenge);
  if (!letzter) r[0] = static_cast<char>(opcode);
  return r;
}

TEST(RahmenmesserTest, CountsEveryFrameAndFollowsUnfinishedMessagesHoweverTheStreamIsCut) {
  struct Fall {
    const char* name;
    QByteArray strom;
    std::int64_t rahmen;
    bool stueckeln;
    std::int64_t unfertig;
  };
  const QByteArray gross(70'000, 'g');  // a length in 16 bits
  const std::vector<Fall> faelle = {
      {"empty text, ping, pong and close",
       teil(1, {}, true) + teil(9, {}, true) + teil(10, "p", true) + teil(8, {}, true), 4, false, 0},
      {"a message in three fragments", teil(1, "ab", false) + teil(0, "cde", false) + teil(0, "f", true), 3, false, 0},
      {"an unfinished message fed with empty continuations and pings",
       teil(1, "abc", false) + teil(0, {}, false) + teil(9, "x", true) + teil(0, {}, false) + teil(0, "de", false), 5,
       true, 5},
      {"an unfinished binary message of a 16-bit length", teil(2, gross, false), 1, true, 70'000},
      {"a frame announcing 2^40 bytes, its head alone", teil(1, {}, false, 1ULL << 40), 1, true, 1LL << 40},
      {"a new message after a finished one", teil(1, "a", false) + teil(0, "b", true) + teil(1, "cd", false), 3, true,
       2},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Whole, byte by byte, and in pieces of seven.
    for (const qsizetype stueck : {f.strom.size(), qsizetype{1}, qsizetype{7}}) {
      SCOPED_TRACE(stueck);
      Rahmenmesser m;
      std::int64_t rahmen = 0;
      for (qsizetype i = 0; i < f.strom.size(); i += stueck)
        rahmen += m.miss(QByteArrayView(f.strom).sliced(i, std::min(stueck, f.strom.size() - i))).rahmen;
      EXPECT_EQ(rahmen, f.rahmen);
      EXPECT_EQ(m.imStueckeln(), f.stueckeln);
      EXPECT_EQ(m.unfertig(), f.unfertig);
    }
  }
}

TEST(RahmenmesserTest, TellsWhenAFragmentedMessageBeginsAndEnds) {
  Rahmenmesser m;
  const auto a = m.miss(teil(1, "a", false));
  EXPECT_TRUE(a.begonnen);
  EXPECT_FALSE(a.beendet);
  const auto b = m.miss(teil(0, "b", false) + teil(9, {}, true));
  EXPECT_FALSE(b.begonnen || b.beendet);
  const auto c = m.miss(teil(0, "c", true) + teil(1, "d", false));
  EXPECT_TRUE(c.beendet);
  EXPECT_TRUE(c.begonnen);
  EXPECT_EQ(m.unfertig(), 1);
}

// The stream of a line as it reaches the relay's socket in arrivals, and readers that take from
// the socket's front at other moments than the meter looks: the WebSocket server reads the
// upgrade request on a later turn of the loop, after frames may have arrived behind it; the
// line's reader takes part of a frame and leaves the rest for the next arrival. Every frame is
// measured once, and none is taken for another's bytes.
TEST(RahmenmesserTest, MeasuresEachArrivalWhereverTheReaderStoodWhenItCame) {
  const QByteArray kopf = upgradeAnfrage(QStringLiteral("messpunkt"));
  const QByteArray a = teil(1, "abc", false);
  const QByteArray ping = teil(9, "ping", true);
  const QByteArray c = teil(0, QByteArray(300, 'c'), false);
  const QByteArray d = teil(0, "de", true);
  const QByteArray offen = teil(1, "offen", false);
  struct Schritt {
    QByteArray stueck;
    qint64 liesDanach;  // what a reader takes after this arrival, outside its signal
  };
  struct Fall {
    const char* name;
    std::vector<Schritt> schritte;
    std::size_t uebernahme;  // the line takes over after this many arrivals
    bool leserImSignal;      // from then on a reader takes all within each arrival's signal
  };
  const std::vector<Fall> faelle = {
      {"the upgrade request read before frames arrive behind it, the line takes over later",
       {{kopf, kopf.size()}, {a, 0}, {ping + c, 0}, {d, 0}, {offen, 0}},
       5,
       false},
      {"the request and the first frame's head read, the rest between later arrivals",
       {{kopf + a, kopf.size() + 1}, {ping, 3}, {c, 200}, {d, 150}, {offen, 0}},
       1,
       false},
      {"frames behind the request, then a reader within the signal and one between",
       {{kopf, 0}, {a + ping, kopf.size() + 5}, {c, 0}, {d, 0}, {offen, 0}},
       2,
       true},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(warte([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> ende(server.nextPendingConnection());
    ASSERT_TRUE(warte([&] { return client.state() == QAbstractSocket::ConnectedState; }));

    qint64 gesendet = 0;
    qint64 genommen = 0;
    const auto sende = [&](const QByteArray& stueck) {
      client.write(stueck);
      gesendet += stueck.size();
      return warte([&] { return genommen + ende->bytesAvailable() == gesendet; });
    };
    // The front makes the meter once the request is in the socket.
    ASSERT_TRUE(sende(f.schritte.front().stueck));
    auto* punkt = new Messpunkt(ende.get(), kopf.size());
    // The reader of the line connects after the meter, as the WebSocket layer does.
    bool imSignal = false;
    QObject::connect(ende.get(), &QIODevice::readyRead, [&] {
      if (imSignal) genommen += ende->read(ende->bytesAvailable()).size();
    });
    Q_EMIT ende->readyRead();
    Messpunkt::Gemessen summe;
    const auto dazu = [&](const Messpunkt::Gemessen& g) {
      summe.bytes += g.bytes;
      summe.e.rahmen += g.e.rahmen;
    };
    for (std::size_t i = 0; i < f.schritte.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(sende(f.schritte[i].stueck));
      }
      genommen += ende->read(f.schritte[i].liesDanach).size();
      if (i + 1 == f.uebernahme) {
        dazu(punkt->uebernimm(dazu));
        imSignal = f.leserImSignal;
      }
    }
    EXPECT_EQ(summe.e.rahmen, 5);
    EXPECT_EQ(summe.bytes, gesendet - kopf.size());
    EXPECT_TRUE(punkt->messer().imStueckeln());
    EXPECT_EQ(punkt->messer().unfertig(), 5);
  }
}

// Under TLS, what the socket's read buffer could not take waits below, and the socket decrypts
// it on a queued call of its own once a reader took from the buffer, without a read notification
// before. Each arrival must still be measured from where it begins: measured from the wrong
// place, payload bytes pass for frame heads, and one that looks like the head of a fragmented
// text message is rewritten in the buffer ('a' as a head is text without its last-frame bit).
TEST(RahmenmesserTest, MeasuresEachArrivalOverTlsWhenTheReadBufferHoldsTheRestBack) {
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
  client.connectToHostEncrypted(QStringLiteral("localhost"), server.serverPort());
  ASSERT_TRUE(warte([&] { return server.hasPendingConnections() && client.isEncrypted(); }));
  std::unique_ptr<QTcpSocket> ende(server.nextPendingConnection());
  ASSERT_TRUE(ende);

  const QByteArray kopf = upgradeAnfrage(QStringLiteral("messpunkt"));
  client.write(kopf);
  ASSERT_TRUE(warte([&] { return ende->bytesAvailable() == kopf.size(); }));
  auto* punkt = new Messpunkt(ende.get(), kopf.size());
  ende->skip(kopf.size());
  Messpunkt::Gemessen summe = punkt->uebernimm([&](const Messpunkt::Gemessen& g) {
    summe.bytes += g.bytes;
    summe.e.rahmen += g.e.rahmen;
  });
  // A small buffer, full before the reader takes from it, so that the rest waits below.
  ende->setReadBufferSize(4096);
  constexpr int kAnzahl = 200;
  QByteArray strom;
  for (int i = 0; i < kAnzahl; ++i) strom += teil(1, QByteArray(1000, 'a'), true);
  client.write(strom);
  const QTcpSocket* unten = ende->findChild<QTcpSocket*>();
  ASSERT_TRUE(unten);
  ASSERT_TRUE(warte([&] { return unten->bytesAvailable() > 0; }));
  QByteArray genommen;
  ASSERT_TRUE(warte([&] {
    genommen += ende->readAll();
    return genommen.size() >= strom.size();
  }));
  EXPECT_TRUE(genommen == strom);
  EXPECT_EQ(summe.e.rahmen, kAnzahl);
  EXPECT_EQ(summe.bytes, strom.size());
  EXPECT_FALSE(punkt->messer().imStueckeln());
}

}  // namespace
}  // namespace kelto::relay::test
