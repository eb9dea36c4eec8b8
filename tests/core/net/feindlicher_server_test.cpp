// The network path against servers that try to hold a request open or fill our memory:
// scripted servers on loopback, with every limit on a manual clock.
#include "core/net/netzweg.h"

#include "core/net/ws_rahmen.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::fehlerTextVon;
using test::runTask;
using test::waitUntil;

class FeindlicherServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Netzweg::fristen = NetzFristen{}; }
  void TearDown() override { Netzweg::fristen = NetzFristen{}; }

  async::ManualClock uhr;
  const async::ScopedClock uhrGilt{uhr};
};

// Once the request has come, sends `anfang` and then `block` again and again, as fast as
// the client takes it, until `obergrenze` bytes are out; then it closes.
class FlutServer : public QObject {
 public:
  static constexpr qint64 kObergrenze = 32 * 1024 * 1024;

  FlutServer(QByteArray anfang, QByteArray block) : _anfang(std::move(anfang)), _block(std::move(block)) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = _server.nextPendingConnection();
      s->setParent(this);
      // Little room in the kernel: what is sent has mostly been taken by the client.
      s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
      auto anfrage = std::make_shared<QByteArray>();
      connect(s, &QTcpSocket::disconnected, this, [this] { getrennt = true; });
      connect(s, &QTcpSocket::readyRead, this, [this, s, anfrage] {
        const bool angefangen = anfrage->contains("\r\n\r\n");
        anfrage->append(s->readAll());
        if (angefangen || !anfrage->contains("\r\n\r\n")) return;
        schreibe(*s, _anfang);
        weiter(*s);
      });
      connect(s, &QTcpSocket::bytesWritten, this, [this, s] { weiter(*s); });
    });
  }
  quint16 port() const { return _server.serverPort(); }
  qint64 gesendet = 0;
  bool getrennt = false;

 private:
  void schreibe(QTcpSocket& s, const QByteArray& bytes) {
    s.write(bytes);
    gesendet += bytes.size();
  }
  void weiter(QTcpSocket& s) {
    if (s.state() != QAbstractSocket::ConnectedState) return;
    if (gesendet >= kObergrenze) {
      s.disconnectFromHost();
      return;
    }
    while (s.bytesToWrite() < 4 * _block.size() && gesendet < kObergrenze) schreibe(s, _block);
  }

  QByteArray _anfang;
  QByteArray _block;
  QTcpServer _server;
};

// The overall limit of a request and of a line's opening handshake holds however the
// server keeps sending; before, each wait started its own timer and data never waited.
TEST_F(FeindlicherServerTest, OverallLimitHoldsAgainstAServerThatNeverStopsSending) {
  const QByteArray fuell(60'000, 'f');
  const QByteArray interim = "HTTP/1.1 100 Continue\r\nX-Fuell: " + fuell + "\r\n\r\n";
  struct Row {
    const char* name;
    QByteArray anfang;
    QByteArray block;
    bool leitung;
  };
  const Row rows[] = {
      {"endless interim answers with 60 KB headers", {}, interim, false},
      {"1-byte chunks with 60 KB extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1;e=" + fuell + "\r\nx\r\n", false},
      {"a line's opening handshake answered by interim answers", {}, interim, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlutServer server(row.anfang, row.block);
    const QString basis = QStringLiteral("127.0.0.1:%1/").arg(server.port());
    auto lauf = [](QString adresse, bool leitung) -> QCoro::Task<> {
      if (leitung) {
        co_await wsOeffnen(QUrl(QStringLiteral("ws://") + adresse));
      } else {
        co_await netzAnfrage(QStringLiteral("GET"), QUrl(QStringLiteral("http://") + adresse));
      }
    }(basis, row.leitung);
    // More than the kernel buffers hold: the client is busy reading the flood.
    ASSERT_TRUE(waitUntil([&] { return server.gesendet >= 4 * 1024 * 1024; }));
    uhr.advance(Netzweg::fristen.anfrage);
    EXPECT_EQ(fehlerTextVon(std::move(lauf)),
              QStringLiteral("TimeoutException: keine Antwort innerhalb von 120000 ms"));
    EXPECT_LT(server.gesendet, FlutServer::kObergrenze);
    EXPECT_TRUE(waitUntil([&] { return server.getrennt; }));
  }
}

// Bytes that are already there when the limit has run out are not handed over.
TEST_F(FeindlicherServerTest, BufferedBytesDoNotBypassTheLimit) {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  auto roh = std::make_unique<QTcpSocket>();
  roh->connectToHost(QHostAddress::LocalHost, server.serverPort());
  ASSERT_TRUE(
      waitUntil([&] { return roh->state() == QAbstractSocket::ConnectedState && server.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> gegenueber(server.nextPendingConnection());
  gegenueber->write("noch mehr");
  ASSERT_TRUE(waitUntil([&] { return roh->bytesAvailable() > 0; }));

  RohSocket socket(std::move(roh), "vorab");
  socket.setzeFrist(Frist::in(10ms, QStringLiteral("vorbei")));
  uhr.advance(10ms);
  EXPECT_EQ(fehlerTextVon([](RohSocket* s) -> QCoro::Task<> { co_await s->lies(); }(&socket)),
            QStringLiteral("TimeoutException: vorbei"));
  EXPECT_TRUE(socket.done().isCompleted());
}

// Answers the line's handshake, then sends `anzahl` pings (125 bytes, numbered) and a
// text frame "fertig" without reading anything, as a flooding server that never reads
// our answers would. lesen() then reads what the client queued.
class PingFlutServer : public QObject {
 public:
  explicit PingFlutServer(int anzahl) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this, anzahl] {
      QTcpSocket* s = _server.nextPendingConnection();
      s->setParent(this);
      _client = s;
      connect(s, &QTcpSocket::disconnected, this, [this] { getrennt = true; });
      auto kopf = std::make_shared<QByteArray>();
      connect(s, &QTcpSocket::readyRead, this, [this, s, kopf, anzahl] {
        if (_liest) {
          nimm(s->readAll());
          return;
        }
        if (kopf->contains("\r\n\r\n")) return;
        kopf->append(s->readAll());
        if (!kopf->contains("\r\n\r\n")) return;
        const qsizetype a = kopf->indexOf("Sec-WebSocket-Key: ") + 19;
        const QByteArray schluessel = kopf->mid(a, kopf->indexOf("\r\n", a) - a);
        const QByteArray accept =
            QCryptographicHash::hash(schluessel + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        // Takes nothing more: what the client sends backs up in its own queue.
        s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        s->setReadBufferSize(1);
        QByteArray flut =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept + "\r\n\r\n";
        QByteArray nutzlast(125, 'p');
        for (int i = 0; i < anzahl; ++i) {
          qToBigEndian<qint32>(i, nutzlast.data());
          flut += wsRahmen(WsRahmen{true, WsOpcode::Ping, nutzlast});
        }
        flut += wsRahmen(WsRahmen{true, WsOpcode::Text, "fertig"});
        s->write(flut);
      });
    });
  }
  quint16 port() const { return _server.serverPort(); }
  bool getrennt = false;

  // Starts reading everything the client sent.
  void lesen() {
    _liest = true;
    _client->setReadBufferSize(0);
    nimm(_client->readAll());
  }

  // The numbers of the pongs received so far.
  const std::vector<qint32>& pongs() const { return _pongs; }

 private:
  QTcpServer _server;
  QTcpSocket* _client = nullptr;
  bool _liest = false;
  QByteArray _empfangen;
  std::vector<qint32> _pongs;

  // Takes the client's frames (masked, each under 126 bytes) as they complete.
  void nimm(const QByteArray& bytes) {
    _empfangen.append(bytes);
    qsizetype pos = 0;
    while (_empfangen.size() - pos >= 6) {
      const int laenge = _empfangen[pos + 1] & 0x7F;
      if (laenge >= 126 || _empfangen.size() - pos < 6 + laenge) break;
      if ((_empfangen[pos] & 0x0F) == static_cast<int>(WsOpcode::Pong) && laenge >= 4) {
        QByteArray nummer = _empfangen.mid(pos + 6, 4);
        for (int i = 0; i < 4; ++i) nummer[i] = static_cast<char>(nummer[i] ^ _empfangen[pos + 2 + i]);
        _pongs.push_back(qFromBigEndian<qint32>(nummer.constData()));
      }
      pos += 6 + laenge;
    }
    _empfangen.remove(0, pos);
  }
};

// A server that floods pings and reads nothing: the answers do not pile up without
// bound. Superseded pongs are dropped, and the latest ping is still answered.
TEST_F(FeindlicherServerTest, PingFloodDoesNotGrowTheSendQueue) {
  constexpr int kPings = 100'000;  // 13 MB of pongs, far more than the kernel buffers hold
  PingFlutServer server(kPings);
  std::unique_ptr<WsLeitung> l = runTask(wsOeffnen(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.port()))));
  bool fertig = false;
  auto abo = l->eingang().listen([&](const WsNachricht& n) { fertig = fertig || n.text == QStringLiteral("fertig"); });
  ASSERT_TRUE(waitUntil([&] { return fertig; }));

  server.lesen();
  ASSERT_TRUE(waitUntil([&] { return !server.pongs().empty() && server.pongs().back() == kPings - 1; }));
  const std::vector<qint32>& pongs = server.pongs();
  EXPECT_LT(pongs.size(), static_cast<std::size_t>(kPings) / 2);
  EXPECT_TRUE(std::is_sorted(pongs.begin(), pongs.end()));
  EXPECT_EQ(std::adjacent_find(pongs.begin(), pongs.end()), pongs.end());
  EXPECT_TRUE(l->offen());
  l.reset();
  EXPECT_TRUE(waitUntil([&] { return server.getrennt; }));
}

}  // namespace
}  // namespace kelto
