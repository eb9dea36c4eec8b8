// kelto-relay as a real process on loopback with TLS from a test CA: start-up, stopping, and
// nothing acknowledged lost across a kill -9.
#include "base/codec.h"
#include "relay_hilfe.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace kelto::relay::test {
namespace {

using kelto::test::RelayProzess;
using kelto::test::waitUntil;

void registriere(RelayProzess& r, const Identitaet& wer, const Geraet& g) {
  const std::optional<std::int64_t> id = g.id == 1 ? std::nullopt : std::optional<std::int64_t>(g.id);
  Json c{{"user_id", wer.adresse.toStdString()}};
  if (id) c["device_id"] = *id;
  const Json n = r.http("POST", QStringLiteral("/register/challenge"), c);
  const QByteArray nonce = codec::base64Decode(QString::fromStdString(n["nonce"].get<std::string>()));
  int status = 0;
  // The host is "127.0.0.1", which is not an announced name here: the nameless form.
  r.http("POST", QStringLiteral("/register"), registrierung(wer, &g, buendel(wer, id, 1, 5, 1, 1), nonce), &status);
  ASSERT_EQ(status, 200);
}

TEST(RelayProzessTest, ReadyLineHelpAndExitCodes) {
  RelayProzess r;
  ASSERT_TRUE(r.starte()) << r.log.toStdString();
  EXPECT_TRUE(r.bereit.value("bereit", false));
  EXPECT_NE(r.relay.port(), 0);
  EXPECT_EQ(r.relay.scheme(), QStringLiteral("https"));
  EXPECT_EQ(r.bereit["lager"], r.bereit["relay"]);
  EXPECT_EQ(r.bereit["pid"], r.prozess().processId());

  // A second instance on the same data folder stops with 4.
  RelayProzess zweiter;
  QProcess p;
  p.start(RelayProzess::programm(), r.grundArgumente(0));
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 4);

  // SIGTERM closes lines with 1001 and exits 0.
  Identitaet ich;
  Geraet g1{1};
  int status = 0;
  r.http("POST", QStringLiteral("/geraeteliste"), ich.liste(1, {&g1}, g1), &status);
  ASSERT_EQ(status, 200);
  registriere(r, ich, g1);
  TestLeitung l(r.ws(ich.adresse, std::nullopt), &r.tls);
  l.melde(ich, &g1, 1, false);
  ASSERT_EQ(l.naechster("auth_result").value("ok", Json()), true);
  r.stoppe();
  ASSERT_TRUE(l.warte([&] { return l.zu; }));
  EXPECT_EQ(l.code, 1001);
  EXPECT_EQ(r.prozess().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(r.prozess().exitCode(), 0);

  for (const auto& [argumente, code] : std::vector<std::pair<QStringList, int>>{
           {{QStringLiteral("--ohne-tls"), QStringLiteral("--lauschen"), QStringLiteral("0.0.0.0:0"),
             QStringLiteral("--im-speicher")},
            2},
           {{QStringLiteral("--im-speicher"), QStringLiteral("--ohne-tls"), QStringLiteral("--steuerung"),
             QStringLiteral("0.0.0.0:0")},
            2},
           {{QStringLiteral("--im-speicher"), QStringLiteral("--zertifikat"), QStringLiteral("/nicht/da"),
             QStringLiteral("--schluessel"), QStringLiteral("/nicht/da")},
            5},
       }) {
    SCOPED_TRACE(argumente.join(' ').toStdString());
    QProcess falsch;
    falsch.start(RelayProzess::programm(), argumente);
    ASSERT_TRUE(falsch.waitForFinished(60000));
    EXPECT_EQ(falsch.exitCode(), code);
  }

  // The local CA and leaf: keys readable by the owner alone, a certificate the relay starts with.
  QTemporaryDir tlsOrdner;
  QProcess zert;
  zert.start(RelayProzess::programm(),
             {QStringLiteral("zertifikate"), QStringLiteral("--ziel"), tlsOrdner.path(), QStringLiteral("--name"),
              QStringLiteral("localhost"), QStringLiteral("--name"), QStringLiteral("127.0.0.1")});
  ASSERT_TRUE(zert.waitForFinished(60000));
  EXPECT_EQ(zert.exitCode(), 0);
  const QFile::Permissions rechte = QFile::permissions(tlsOrdner.filePath(QStringLiteral("relay.key")));
  EXPECT_TRUE(rechte.testFlag(QFile::ReadOwner));
  EXPECT_FALSE(rechte & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
  const auto leaf = QSslCertificate::fromPath(tlsOrdner.filePath(QStringLiteral("relay.pem")));
  ASSERT_EQ(leaf.size(), 1);
  EXPECT_EQ(leaf[0].subjectAlternativeNames().values(QSsl::IpAddressEntry), QStringList{QStringLiteral("127.0.0.1")});
  EXPECT_TRUE(QFile::exists(tlsOrdner.filePath(QStringLiteral("ca.pem"))));

  QProcess hilfe;
  hilfe.start(RelayProzess::programm(), {QStringLiteral("--help")});
  ASSERT_TRUE(hilfe.waitForFinished(60000));
  EXPECT_EQ(hilfe.exitCode(), 0);
  const QString text = QString::fromUtf8(hilfe.readAllStandardOutput());
  for (const char* option : {"--lauschen",
                             "--zertifikat",
                             "--schluessel",
                             "--ohne-tls",
                             "--daten",
                             "--im-speicher",
                             "--basis",
                             "--name",
                             "--keine-namen",
                             "--listen-aus",
                             "--ohne-fluechtig",
                             "--neueste",
                             "--geraete-max",
                             "--lager-lauschen",
                             "--ohne-lager",
                             "--lager-max",
                             "--lager-frist",
                             "--marken-frist",
                             "--warteschlange-max",
                             "--warteschlange-frist",
                             "--fenster",
                             "--bremse",
                             "--ohne-bremse",
                             "--steuerung",
                             "--log",
                             "--log-datei",
                             "--unangemeldet-max",
                             "--verbindungen-max",
                             "zertifikate"}) {
    EXPECT_TRUE(text.contains(QString::fromLatin1(option))) << option;
  }
}

TEST(RelayProzessTest, NothingAcknowledgedIsLostByAKill) {
  RelayProzess r;
  ASSERT_TRUE(r.starte()) << r.log.toStdString();
  const quint16 port = static_cast<quint16>(r.relay.port());
  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};
  int status = 0;
  r.http("POST", QStringLiteral("/geraeteliste"), ich.liste(1, {&g1, &g2}, g1), &status);
  ASSERT_EQ(status, 200);
  registriere(r, ich, g1);
  registriere(r, ich, g2);

  constexpr int kAnzahl = 200;
  {
    TestLeitung sender(r.ws(ich.adresse, std::nullopt), &r.tls);
    sender.melde(ich, &g1, 1, false);
    ASSERT_EQ(sender.naechster("auth_result").value("ok", Json()), true);
    for (int i = 0; i < kAnzahl; ++i) {
      sender.sende(Json{{"type", "message"},
                        {"id", std::to_string(i)},
                        {"to", ich.adresse.toStdString()},
                        {"to_device", 2},
                        {"ciphertext", codec::base64Encode(QByteArray::number(i)).toStdString()}});
    }
    int acks = 0;
    ASSERT_TRUE(sender.warte([&] {
      acks = static_cast<int>(std::count_if(sender.rahmen.begin(), sender.rahmen.end(),
                                            [](const Json& j) { return j.value("type", std::string()) == "ack"; }));
      return acks == kAnzahl || sender.zu;
    }));
    ASSERT_EQ(acks, kAnzahl);
    // Killed right after the last ack.
    r.toete();
  }
  ASSERT_TRUE(r.starte(port)) << r.log.toStdString();
  TestLeitung empfaenger(r.ws(ich.adresse, 2), &r.tls);
  empfaenger.melde(ich, &g2, 2, true);
  ASSERT_EQ(empfaenger.naechster("auth_result").value("ok", Json()), true);
  std::vector<int> inhalte;
  Json ids = Json::array();
  ASSERT_TRUE(empfaenger.warte([&] {
    for (; empfaenger.gelesen < empfaenger.rahmen.size(); ++empfaenger.gelesen) {
      const Json& m = empfaenger.rahmen[empfaenger.gelesen];
      if (m.value("type", std::string()) != "message") continue;
      inhalte.push_back(codec::base64Decode(QString::fromStdString(m["ciphertext"].get<std::string>())).toInt());
      ids.push_back(m["q"]);
    }
    return inhalte.size() >= kAnzahl;
  }));
  std::vector<int> erwartet(kAnzahl);
  std::iota(erwartet.begin(), erwartet.end(), 0);
  EXPECT_EQ(inhalte, erwartet);
  // Confirmed once, never again.
  empfaenger.sende(Json{{"type", "empfangen"}, {"ids", ids}});
  empfaenger.sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  ASSERT_FALSE(empfaenger.naechster("push_ok").is_null());
  r.stoppe();
  ASSERT_TRUE(r.starte(port)) << r.log.toStdString();
  TestLeitung danach(r.ws(ich.adresse, 2), &r.tls);
  danach.melde(ich, &g2, 2, true);
  ASSERT_EQ(danach.naechster("auth_result").value("ok", Json()), true);
  danach.sende(Json{{"type", "push_endpoint"}, {"endpoint", ""}});
  ASSERT_FALSE(danach.naechster("push_ok").is_null());
  EXPECT_TRUE(std::none_of(danach.rahmen.begin(), danach.rahmen.end(),
                           [](const Json& j) { return j.value("type", std::string()) == "message"; }));
}

// The resident memory of a process in KiB.
qint64 rss(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& zeile : f.readAll().split('\n')) {
    if (zeile.startsWith("VmRSS:")) return zeile.mid(6).trimmed().split(' ').first().toLongLong();
  }
  return -1;
}

// A raw connection to the relay: what arrived and whether it ended.
struct RohLeitung {
  explicit RohLeitung(const QUrl& relay) {
    QObject::connect(&s, &QTcpSocket::readyRead, [this] { empfangen += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::disconnected, [this] { zu = true; });
    QObject::connect(&s, &QTcpSocket::errorOccurred, [this] { zu = true; });
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(relay.port()));
  }
  QTcpSocket s;
  QByteArray empfangen;
  bool zu = false;
};

TEST(RelayProzessTest, HugeBodiesAreRefusedBeforeTheyAreReadAndSlowSendersEndOnTheServerClock) {
  RelayProzess r;
  r.ohneTls = true;
  ASSERT_TRUE(r.starte()) << r.log.toStdString();
  const qint64 pid = r.prozess().processId();
  const qint64 vorher = rss(pid);
  ASSERT_GT(vorher, 0);

  // 4 GB announced: the answer comes after the head alone.
  RohLeitung kopfAllein(r.relay);
  kopfAllein.s.write("PUT /ablegen/" + QByteArray(52, 'a') +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4294967296\r\nX-Kelto-Size: 4294967296\r\n\r\n");
  ASSERT_TRUE(kelto::test::waitUntil([&] { return kopfAllein.zu; }));
  EXPECT_TRUE(kopfAllein.empfangen.startsWith("HTTP/1.1 413 ")) << kopfAllein.empfangen.toStdString();

  // A sender that goes on streaming after the refusal is cut off, and the server does not grow.
  constexpr qint64 kMiB = 1 << 20;
  constexpr qint64 kStrom = 256 * kMiB;
  RohLeitung strom(r.relay);
  strom.s.write(
      "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 4294967296\r\n\r\n");
  const QByteArray mib(kMiB, ' ');
  qint64 geschrieben = 0;
  ASSERT_TRUE(kelto::test::waitUntil([&] {
    if (strom.zu || geschrieben >= kStrom) return true;
    if (strom.s.bytesToWrite() < kMiB) {
      strom.s.write(mib);
      geschrieben += kMiB;
    }
    return false;
  }));
  EXPECT_TRUE(strom.zu);
  EXPECT_LT(geschrieben, kStrom);
  EXPECT_LT(rss(pid) - vorher, 32 * 1024) << "KiB before: " << vorher;

  // Slow senders: a head not complete within 10 s, a body that stalls for 30 s. The server's
  // clock moves, not the test's.
  RohLeitung kopfLangsam(r.relay);
  kopfLangsam.s.write("GET /geraeteliste/x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RohLeitung koerperLangsam(r.relay);
  koerperLangsam.s.write(
      "POST /register/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n");
  // "100 Continue" shows the head was read: the body's time runs from here.
  ASSERT_TRUE(
      kelto::test::waitUntil([&] { return koerperLangsam.empfangen.contains("100 Continue") || koerperLangsam.zu; }));
  koerperLangsam.s.write(QByteArray(10, ' '));
  r.steuere("POST", QStringLiteral("/uhr"), Json{{"vor", 11}});
  EXPECT_TRUE(kelto::test::waitUntil([&] { return kopfLangsam.zu; }));
  EXPECT_FALSE(koerperLangsam.zu);
  r.steuere("POST", QStringLiteral("/uhr"), Json{{"vor", 20}});
  EXPECT_TRUE(kelto::test::waitUntil([&] { return koerperLangsam.zu; }));
  EXPECT_TRUE(kopfLangsam.empfangen.isEmpty());
}

// The state of the control port, asked for over one connection kept open: the relay may have no
// descriptor left for another.
Json zustandUeber(RohLeitung& steuer) {
  steuer.empfangen.clear();
  steuer.s.write("GET /zustand HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Json z;
  waitUntil([&] {
    const qsizetype kopfEnde = steuer.empfangen.indexOf("\r\n\r\n");
    if (kopfEnde < 0) return steuer.zu;
    const QByteArray kopf = steuer.empfangen.left(kopfEnde).toLower();
    const qsizetype feld = kopf.indexOf("content-length:");
    const qsizetype laenge = kopf.mid(feld + 15, kopf.indexOf("\r\n", feld) - feld - 15).trimmed().toLongLong();
    if (steuer.empfangen.size() < kopfEnde + 4 + laenge) return steuer.zu;
    z = json::tryParse(steuer.empfangen.mid(kopfEnde + 4, laenge)).value_or(Json());
    return true;
  });
  return z;
}

// The relay keeps its connections below its open-file limit. Past its bound, or when accept runs
// out of descriptors (a bound set above what the limit leaves), it accepts nothing until a
// connection went: what connects waits in the backlog, the loop does not turn for it, and it is
// served once others closed.
TEST(RelayProzessTest, ConnectionsPastTheOpenFileLimitWaitUntilOthersCloseAndAreServedThen) {
  constexpr int kGrenze = 160;
  struct Fall {
    const char* name;
    QStringList mehr;
    bool mangel;  // accept runs out of descriptors before the bound
  };
  for (const Fall& fall : {Fall{"bound", {}, false},
                           Fall{"descriptors", {QStringLiteral("--verbindungen-max"), QStringLiteral("1000")}, true}}) {
    SCOPED_TRACE(fall.name);
#if defined(__SANITIZE_ADDRESS__)
    // The undefined behaviour sanitizer opens a pipe the first time it checks the type of an
    // object: in a process out of descriptors that check fails whatever the object, cannot be
    // suppressed, and ends the relay. The shortage runs in the other builds.
    if (fall.mangel) continue;
#endif
    RelayProzess r;
    r.ohneTls = true;
    r.dateiGrenze = kGrenze;
    ASSERT_TRUE(r.starte(0, fall.mehr)) << r.log.toStdString();
    RohLeitung steuer(r.steuerung);
    const std::int64_t max = zustandUeber(steuer)["verbindungen"]["max"].get<std::int64_t>();
    EXPECT_EQ(max, fall.mangel ? 1000 : kGrenze - 64);
    // More than the relay can hold, and fewer beyond that than its backlog takes.
    const int n = fall.mangel ? kGrenze + 10 : static_cast<int>(max) + 30;
    std::vector<std::unique_ptr<RohLeitung>> leitungen;
    for (int i = 0; i < n; ++i) {
      leitungen.push_back(std::make_unique<RohLeitung>(r.relay));
      QTcpSocket* s = &leitungen.back()->s;
      QObject::connect(s, &QTcpSocket::connected, [s] { s->write("GET /nichts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
    }
    const auto beantwortet = [&] {
      return static_cast<int>(std::ranges::count_if(leitungen, [](const auto& l) { return !l->empfangen.isEmpty(); }));
    };
    // It holds once it took what it can, and every connection it took is answered (the control
    // connection is counted too).
    Json v;
    ASSERT_TRUE(waitUntil([&] {
      v = zustandUeber(steuer)["verbindungen"];
      return v["halten"].get<std::int64_t>() > 0 && beantwortet() + 1 >= v["offen"].get<std::int64_t>();
    }));
    const int erste = beantwortet();
    EXPECT_LT(erste, n);
    if (fall.mangel) {
      EXPECT_GT(v["fehlschlaege"].get<std::int64_t>(), 0);
      EXPECT_LT(v["offen"].get<std::int64_t>(), kGrenze);
    } else {
      EXPECT_EQ(v["offen"].get<std::int64_t>(), max);
      EXPECT_EQ(erste, max - 1);
    }
    // While it holds, its loop turns for twenty requests to the control port, and the listener runs
    // only when it was let go on (a connection went, or the check after a shortage).
    for (int i = 0; i < 20; ++i) zustandUeber(steuer);
    const Json w = zustandUeber(steuer)["verbindungen"];
    EXPECT_LE(w["runden"].get<std::int64_t>() - v["runden"].get<std::int64_t>(),
              w["fortsetzungen"].get<std::int64_t>() - v["fortsetzungen"].get<std::int64_t>());
    EXPECT_EQ(r.prozess().state(), QProcess::Running);

    // Ten answered ones close: ten that waited are served.
    int geschlossen = 0;
    for (auto& l : leitungen) {
      if (geschlossen == 10) break;
      if (l->empfangen.isEmpty()) continue;
      l->s.disconnectFromHost();
      ++geschlossen;
    }
    ASSERT_TRUE(waitUntil([&] { return beantwortet() >= erste + 10; }));
    // All answered ones close: every one that waited is served.
    for (auto& l : leitungen) {
      if (!l->empfangen.isEmpty()) l->s.disconnectFromHost();
    }
    ASSERT_TRUE(waitUntil([&] { return beantwortet() == n; }));
    for (const auto& l : leitungen)
      EXPECT_TRUE(l->empfangen.startsWith("HTTP/1.1 404")) << l->empfangen.left(40).toStdString();
    EXPECT_EQ(r.prozess().state(), QProcess::Running);
    EXPECT_GT(zustandUeber(steuer)["verbindungen"]["pausen"].get<std::int64_t>(), 0);
  }
}

// ---- one client tries to make the relay hold memory

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;

// The inode of the socket of the relay at `relayPort` whose peer is at `peerPort`; 0 for none.
qulonglong relaySocket(quint16 relayPort, quint16 peerPort) {
  QFile f(QStringLiteral("/proc/net/tcp"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& zeile : f.readAll().split('\n')) {
    const QList<QByteArray> spalten = zeile.simplified().split(' ');
    if (spalten.size() < 10) continue;
    const auto port = [](const QByteArray& a) { return a.mid(a.indexOf(':') + 1).toUInt(nullptr, 16); };
    if (port(spalten[1]) == relayPort && port(spalten[2]) == peerPort) return spalten[9].toULongLong();
  }
  return 0;
}

// Whether process `pid` still has a descriptor of the socket.
bool haeltSocket(qint64 pid, qulonglong inode) {
  const QByteArray ziel = "socket:[" + QByteArray::number(inode) + "]";
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  const QStringList namen = fds.entryList(QDir::Files | QDir::System);
  return std::any_of(namen.begin(), namen.end(), [&](const QString& n) {
    std::array<char, 64> link{};
    const ssize_t laenge = ::readlink(QFile::encodeName(fds.filePath(n)).constData(), link.data(), link.size());
    return laenge > 0 && QByteArray(link.data(), laenge) == ziel;
  });
}

// A raw client that reads only while `liest` holds; then it leaves what comes in the kernel, as
// a peer that never reads. Whether the relay ended the connection is read from the kernel. With
// `tls` it speaks TLS trusting that configuration, and stops reading encrypted bytes as well.
struct Angreifer {
  explicit Angreifer(quint16 port, const QSslConfiguration* tls = nullptr) {
    QObject::connect(&s, &QTcpSocket::readyRead, [this] {
      if (liest) empfangen += s.readAll();
    });
    if (tls) {
      s.setSslConfiguration(*tls);
      s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
      kelto::test::waitUntil([&] { return s.isEncrypted() || s.state() == QAbstractSocket::UnconnectedState; });
      EXPECT_TRUE(s.isEncrypted()) << s.errorString().toStdString();
      return;
    }
    s.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(kelto::test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
  }
  // Stops reading: what the socket holds stays small, the rest waits in the kernel.
  void hoereAuf() {
    liest = false;
    s.setReadBufferSize(16 * kKiB);
  }
  bool zu() const { return beendet(s); }
  // Writes `stueck` again and again until `bytes` left, `sekunden` passed or the relay ended the
  // connection; `unterwegs` runs after each portion. The bytes the socket took.
  qint64 flute(const QByteArray& stueck, qint64 bytes, int sekunden, const std::function<void()>& unterwegs = {}) {
    QElapsedTimer zeit;
    zeit.start();
    qint64 geschrieben = 0;
    kelto::test::waitUntil([&] {
      if (zu() || geschrieben >= bytes || zeit.elapsed() > sekunden * 1000) return true;
      while (s.bytesToWrite() < kMiB && geschrieben < bytes) {
        s.write(stueck);
        geschrieben += stueck.size();
      }
      if (unterwegs) unterwegs();
      return false;
    });
    return geschrieben - s.bytesToWrite();
  }
  // The WebSocket handshake of a line for `adresse`; true on 101.
  bool oeffneLeitung(const QString& adresse, std::optional<int> geraet = std::nullopt) {
    s.write(upgradeAnfrage(adresse, geraet));
    if (!kelto::test::waitUntil([&] { return empfangen.contains("\r\n\r\n") || zu(); })) return false;
    const bool ok = empfangen.startsWith("HTTP/1.1 101");
    empfangen.remove(0, empfangen.indexOf("\r\n\r\n") + 4);
    return ok;
  }
  // The next whole text frame from the relay (unmasked), or null after the guard.
  Json naechsterRahmen() {
    Json ergebnis;
    kelto::test::waitUntil([&] {
      const auto n = serverRahmen(empfangen);
      if (n) ergebnis = json::tryParse(*n).value_or(Json());
      return n || zu();
    });
    return ergebnis;
  }
  // Logs in on an open line as the client does.
  bool melde(const Identitaet& ich, const Geraet& g) {
    const Json c = naechsterRahmen();
    const QByteArray nonce = codec::base64Decode(QString::fromStdString(c.value("nonce", std::string())));
    s.write(rahmen(1, json::compact(anmeldeAntwort(ich, g, g.id != 1, nonce))));
    return naechsterRahmen().value("ok", Json()) == true;
  }
  static QByteArray rahmen(int opcode, const QByteArray& nutzlast, std::optional<quint64> laenge = std::nullopt) {
    return clientRahmen(opcode, nutzlast, laenge);
  }
  // A frame of a message that more frames continue.
  static QByteArray teil(int opcode, const QByteArray& nutzlast) { return clientTeil(opcode, nutzlast); }

  QSslSocket s;
  QByteArray empfangen;
  bool liest = true;
};

// kelto-relay as a process on plain loopback (or over TLS with `mitTls`), its size at rest, and
// another client that asks for a challenge while an attack runs.
class AngriffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Freed memory goes back at once, so the size of the process shows what it holds.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64");
    r.ohneTls = !mitTls;
    ASSERT_TRUE(r.starte(0, relayOptionen)) << r.log.toStdString();
    pid = r.prozess().processId();
    ruhe = rss(pid);
    ASSERT_GT(ruhe, 0);
  }

  // Another client is served: a challenge request comes back with a nonce.
  bool bedient() {
    int status = 0;
    const Json n = r.http("POST", QStringLiteral("/register/challenge"),
                          Json{{"user_id", Identitaet().adresse.toStdString()}}, &status);
    return status == 200 && n.contains("nonce");
  }
  // Records the largest size seen above rest, in KiB.
  void miss() { spitze = std::max(spitze, rss(pid) - ruhe); }
  // The relay's clock moves past a limit; the connection must end on it.
  void uhrVor(std::int64_t sekunden) { r.steuere("POST", QStringLiteral("/uhr"), Json{{"vor", sekunden}}); }
  std::int64_t leitungen() { return r.steuere("GET", QStringLiteral("/zustand")).value("leitungen", std::int64_t{-1}); }

  // A registered device on a list of its own identity.
  void registriereMitListe(const Identitaet& wer, const std::vector<const Geraet*>& geraete) {
    int status = 0;
    r.http("POST", QStringLiteral("/geraeteliste"), wer.liste(1, geraete, *geraete.front()), &status);
    ASSERT_EQ(status, 200);
    for (const Geraet* g : geraete) registriere(r, wer, *g);
  }

  // A registered device on a list of its own, logged in on a line that lives with the test.
  TestLeitung& meldeAn(const Identitaet& wer, const Geraet& g) {
    registriereMitListe(wer, {&g});
    _leitung = std::make_unique<TestLeitung>(r.ws(wer.adresse, std::nullopt), tls());
    _leitung->melde(wer, &g, 1, false);
    EXPECT_EQ(_leitung->naechster("auth_result").value("ok", Json()), true);
    return *_leitung;
  }

  // What clients trust over TLS; none on plain loopback.
  const QSslConfiguration* tls() const { return mitTls ? &r.tls : nullptr; }

  // A line of device 1 of `wer` that sent its login.
  std::unique_ptr<TestLeitung> leitungVon(const Identitaet& wer, const Geraet& g1) {
    auto l = std::make_unique<TestLeitung>(r.ws(wer.adresse, std::nullopt), tls());
    l->melde(wer, &g1, 1, false);
    return l;
  }
  // The same after `wer`'s list with devices 1 and 2 went up and both registered.
  std::unique_ptr<TestLeitung> meldeErstesAn(const Identitaet& wer, const Geraet& g1, const Geraet& g2) {
    registriereMitListe(wer, {&g1, &g2});
    return leitungVon(wer, g1);
  }

  // Another client whose device 1 sends to its device 2, each on a line of its own.
  void richteBotenEin() {
    registriereMitListe(_bote, {&_boteG1, &_boteG2});
    _von = std::make_unique<TestLeitung>(r.ws(_bote.adresse, std::nullopt), tls());
    _von->melde(_bote, &_boteG1, 1, false);
    ASSERT_EQ(_von->naechster("auth_result").value("ok", Json()), true);
    _an = std::make_unique<TestLeitung>(r.ws(_bote.adresse, 2), tls());
    _an->melde(_bote, &_boteG2, 2, true);
    ASSERT_EQ(_an->naechster("auth_result").value("ok", Json()), true);
  }
  // Sends one more message of the other client, without waiting.
  void schickeBoten() {
    _von->sende(Json{{"type", "message"},
                     {"id", std::to_string(++_geschickt)},
                     {"to", _bote.adresse.toStdString()},
                     {"to_device", 2},
                     {"ciphertext", "AAAA"}});
  }
  // Every message the other client sent arrived; one more is sent first.
  bool botenAngekommen() {
    schickeBoten();
    return _an->warte([&] {
      return std::count_if(_an->rahmen.begin(), _an->rahmen.end(),
                           [](const Json& j) { return j.value("type", std::string()) == "message"; }) == _geschickt;
    });
  }

  bool mitTls = false;
  QStringList relayOptionen;  // further options of the relay
  RelayProzess r;
  qint64 pid = 0;
  qint64 ruhe = 0;
  qint64 spitze = 0;

 private:
  std::unique_ptr<TestLeitung> _leitung;
  Identitaet _bote;
  Geraet _boteG1{1};
  Geraet _boteG2{2};
  std::unique_ptr<TestLeitung> _von;
  std::unique_ptr<TestLeitung> _an;
  std::int64_t _geschickt = 0;
};

// The limits the relay promises, with room for the work of the other client.
constexpr qint64 kSpitzeMax = 64 * 1024;  // KiB above rest
// How long unwritten output may stay above its bound, and a close may wait for its peer.
constexpr std::int64_t kAbflussSekunden = 30;
constexpr std::int64_t kSchlussSekunden = 10;

TEST_F(AngriffTest, AFrameAnnouncingTwoGigabytesIsRefusedFromItsHeader) {
  Angreifer a(static_cast<quint16>(r.relay.port()));
  ASSERT_TRUE(a.oeffneLeitung(Identitaet().adresse));
  // Just under two gigabytes: a frame the WebSocket layer alone would wait for whole.
  a.s.write(Angreifer::rahmen(1, {}, (quint64{1} << 31) - 16));
  a.flute(QByteArray(kMiB, 'x'), 256 * kMiB, 30, [&] { miss(); });
  EXPECT_TRUE(bedient());
  miss();
  EXPECT_TRUE(kelto::test::waitUntil([&] { return a.zu(); }));
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
  std::fprintf(stderr, "[ Messung ] Rahmenkopf 2^31: Spitze %lld KiB ueber %lld KiB\n", spitze, ruhe);
}

// The relay ends a line refused for its frame's size as every line: the close frame, then the end
// of its stream rather than a reset, and what the peer still sends is neither read nor answered
// with a reset until the grace ends the connection. A peer that ends its side is let go at once.
TEST_F(AngriffTest, ARefusedLineEndsInOrderAndIsNotReadUntilItsGraceEnds) {
  const auto schliessRahmen = [](const QByteArray& d) {
    const qsizetype i = d.indexOf(char(0x88));
    return i >= 0 && d.size() >= i + 4 ? (static_cast<uchar>(d[i + 2]) << 8) | static_cast<uchar>(d[i + 3]) : -1;
  };
  const auto port = static_cast<quint16>(r.relay.port());
  {
    // This peer sends little more, reads, and ends its side when the relay's stream ended.
    Angreifer a(port);
    ASSERT_TRUE(a.oeffneLeitung(Identitaet().adresse));
    const qulonglong socket = relaySocket(port, a.s.localPort());
    ASSERT_NE(socket, 0U);
    a.s.write(Angreifer::rahmen(1, QByteArray(kKiB, 'x'), quint64{1} << 31));
    ASSERT_TRUE(kelto::test::waitUntil([&] { return a.s.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(schliessRahmen(a.empfangen), 1009);
    EXPECT_TRUE(kelto::test::waitUntil([&] { return !haeltSocket(pid, socket); }));
  }

  Angreifer a(port);
  ASSERT_TRUE(a.oeffneLeitung(Identitaet().adresse));
  const qulonglong socket = relaySocket(port, a.s.localPort());
  ASSERT_NE(socket, 0U);
  // The connection stays the test's when the socket closes on the end of the relay's stream.
  const int fd = ::fcntl(static_cast<int>(a.s.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::unique_ptr<int, void (*)(int*)> zu(new int(fd), [](int* d) {
    ::close(*d);
    delete d;
  });
  a.s.write(Angreifer::rahmen(1, QByteArray(256 * kKiB, 'x'), quint64{1} << 31));
  // The socket read all that came, up to the end or the reset.
  ASSERT_TRUE(kelto::test::waitUntil([&] { return a.s.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(schliessRahmen(a.empfangen), 1009);
  EXPECT_EQ(tcpZustand(fd), TCP_CLOSE_WAIT) << "reset instead of the end of the stream";
  // The peer sends on, as fast as the kernel takes it: only the kernel's buffers take it.
  const QByteArray stueck(64 * kKiB, 'x');
  qint64 genommen = 0;
  int fehler = 0;
  for (int i = 0; i < 1024 && fehler == 0; ++i) {
    const ssize_t n = ::send(fd, stueck.constData(), stueck.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) genommen += n;
    if (n < 0) fehler = errno == EAGAIN ? -1 : errno;
  }
  EXPECT_EQ(fehler, -1) << "the relay's kernel stopped taking input only with " << std::strerror(fehler);
  EXPECT_LT(genommen, 64 * kMiB);
  EXPECT_TRUE(bedient());
  EXPECT_EQ(tcpZustand(fd), TCP_CLOSE_WAIT);
  EXPECT_TRUE(haeltSocket(pid, socket));
  // The grace ends it with a reset.
  uhrVor(kSchlussSekunden + 1);
  EXPECT_TRUE(kelto::test::waitUntil([&] { return tcpZustand(fd) == TCP_CLOSE; })) << tcpZustand(fd);
  EXPECT_FALSE(haeltSocket(pid, socket));
  EXPECT_TRUE(bedient());
}

// Pings before login from a peer that never reads; pipelined requests on four connections that
// are never read. The relay stops reading and ends each connection when its output does not
// drain.
TEST_F(AngriffTest, PeersThatNeverReadAreNotReadEitherAndEndWhenTheirOutputDoesNotDrain) {
  Angreifer pinger(static_cast<quint16>(r.relay.port()));
  ASSERT_TRUE(pinger.oeffneLeitung(Identitaet().adresse));
  ASSERT_FALSE(pinger.naechsterRahmen().is_null());  // the challenge
  pinger.hoereAuf();
  QByteArray pings;
  for (int i = 0; i < 512; ++i) pings += Angreifer::rahmen(9, QByteArray(125, 'p'));
  pinger.flute(pings, 128 * kMiB, 10, [&] { miss(); });

  std::vector<std::unique_ptr<Angreifer>> anfrager;
  QByteArray anfragen;
  for (int i = 0; i < 256; ++i) anfragen += "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    anfrager.push_back(std::make_unique<Angreifer>(static_cast<quint16>(r.relay.port())));
    anfrager.back()->hoereAuf();
    anfrager.back()->flute(anfragen, 16 * kMiB, 5, [&] { miss(); });
  }
  EXPECT_TRUE(bedient());
  miss();
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
  std::fprintf(stderr, "[ Messung ] Pings und Anfragen ungelesen: Spitze %lld KiB ueber %lld KiB\n", spitze, ruhe);

  uhrVor(kAbflussSekunden + 1);
  EXPECT_TRUE(kelto::test::waitUntil([&] { return pinger.zu(); }));
  for (auto& a : anfrager) EXPECT_TRUE(kelto::test::waitUntil([&] { return a->zu(); }));
  EXPECT_TRUE(bedient());
}

TEST_F(AngriffTest, UploadsAreCheckedFromTheirHeadAndStreamedToDisk) {
  // The tokens' hour and the bodies' times pass only as the test moves the relay's clock, not
  // while twenty pieces stream on a busy machine.
  r.steuere("POST", QStringLiteral("/uhr"), Json{{"halten", true}});
  Identitaet ich;
  Geraet g1{1};
  TestLeitung& l = meldeAn(ich, g1);
  const auto marke = [&](const QString& kennung, qint64 groesse) {
    l.sende(Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", groesse}});
    return l.naechster("blob_marke_ok");
  };
  const auto kopf = [](const QString& kennung, qint64 groesse, const Json& m, const QByteArray& token,
                       const QByteArray& mehr = {}) {
    return "PUT /ablegen/" + kennung.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + mehr +
           "Content-Length: " + QByteArray::number(groesse) + "\r\nX-Kelto-Size: " + QByteArray::number(groesse) +
           "\r\nX-Kelto-Expires: " + QByteArray::number(m.value("ablauf", std::int64_t{0})) +
           "\r\nX-Kelto-Token: " + token + "\r\n\r\n";
  };
  const auto kennung = [](char c) { return QString(52, QLatin1Char(c)); };
  constexpr qint64 kStueck = 32 * kMiB;

  // Twenty uploads of a whole piece with a wrong token: refused after the head alone.
  const Json echt = marke(kennung('a'), kStueck);
  ASSERT_FALSE(echt.is_null());
  // Tokens for later: asked now, while the line is young on the relay's clock.
  const Json kurz = marke(kennung('c'), 1024);
  const Json langsam = marke(kennung('d'), 4 * kMiB);
  ASSERT_FALSE(kurz.is_null() || langsam.is_null());
  std::vector<std::unique_ptr<Angreifer>> falsche;
  for (int i = 0; i < 20; ++i) {
    falsche.push_back(std::make_unique<Angreifer>(static_cast<quint16>(r.relay.port())));
    falsche.back()->s.write(kopf(kennung('a'), kStueck, echt, "falsch"));
  }
  // All twenty stream their bodies on, as far as the relay reads them, while they are answered.
  const QByteArray megabyte(kMiB, 'x');
  std::vector<qint64> gesendet(falsche.size(), 0);
  EXPECT_TRUE(kelto::test::waitUntil([&] {
    bool alle = true;
    for (std::size_t i = 0; i < falsche.size(); ++i) {
      Angreifer& a = *falsche[i];
      for (; !a.zu() && a.s.bytesToWrite() < kMiB && gesendet[i] < kStueck; gesendet[i] += kMiB) a.s.write(megabyte);
      alle = alle && a.empfangen.contains("\r\n\r\n");
    }
    miss();
    return alle;
  }));
  EXPECT_TRUE(bedient());
  // Their graces end those still sending.
  uhrVor(kSchlussSekunden + 1);
  for (auto& a : falsche) {
    EXPECT_TRUE(kelto::test::waitUntil([&] { return a->zu(); }));
    EXPECT_TRUE(a->empfangen.startsWith("HTTP/1.1 403 ")) << a->empfangen.left(200).toStdString();
  }
  miss();

  // A whole piece with its token is stored, its body never held whole.
  {
    Angreifer a(static_cast<quint16>(r.relay.port()));
    a.s.write(kopf(kennung('a'), kStueck, echt, QByteArray::fromStdString(echt["marke"].get<std::string>())));
    a.flute(QByteArray(kMiB, 'b'), kStueck, 60, [&] { miss(); });
    ASSERT_TRUE(kelto::test::waitUntil([&] { return a.empfangen.contains("\r\n\r\n") || a.zu(); }));
    EXPECT_TRUE(a.empfangen.startsWith("HTTP/1.1 200 ")) << a.empfangen.left(200).toStdString();
  }
  miss();
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
  std::fprintf(stderr,
               "[ Messung ] Hochladen mit falscher Marke (20x 32 MiB) und echt: Spitze %lld KiB ueber %lld KiB\n",
               spitze, ruhe);

  // The time for a body follows from its declared size at a minimum rate (30 s and 64 KiB/s):
  // what arrived does not extend it. "100 Continue" shows the head was read.
  Angreifer schnecke(static_cast<quint16>(r.relay.port()));
  const QByteArray weiter = "Expect: 100-continue\r\n";
  schnecke.s.write(
      kopf(kennung('d'), 4 * kMiB, langsam, QByteArray::fromStdString(langsam["marke"].get<std::string>()), weiter));
  ASSERT_TRUE(kelto::test::waitUntil([&] { return schnecke.empfangen.contains("100 Continue") || schnecke.zu(); }));
  schnecke.flute(QByteArray(kMiB, 'd'), 3 * kMiB, 10);
  uhrVor(30 + 64 - 2);
  EXPECT_FALSE(schnecke.zu());
  uhrVor(4);
  EXPECT_TRUE(kelto::test::waitUntil([&] { return schnecke.zu(); }));

  // The token's expiry counts at the start of the request: a body that arrives after it is
  // still taken.
  uhrVor(3600 - 5 - (30 + 64 + 2) - (kSchlussSekunden + 1));
  Angreifer spaet(static_cast<quint16>(r.relay.port()));
  spaet.s.write(kopf(kennung('c'), 1024, kurz, QByteArray::fromStdString(kurz["marke"].get<std::string>()), weiter));
  ASSERT_TRUE(kelto::test::waitUntil([&] { return spaet.empfangen.contains("100 Continue") || spaet.zu(); }));
  spaet.empfangen.clear();
  uhrVor(10);
  spaet.s.write(QByteArray(1024, 'c'));
  ASSERT_TRUE(kelto::test::waitUntil([&] { return spaet.empfangen.contains("\r\n\r\n") || spaet.zu(); }));
  EXPECT_TRUE(spaet.empfangen.startsWith("HTTP/1.1 200 ")) << spaet.empfangen.left(200).toStdString();
}

TEST_F(AngriffTest, PiecesAreSentFromTheirFileAsTheSocketDrains) {
  Identitaet ich;
  Geraet g1{1};
  TestLeitung& l = meldeAn(ich, g1);
  constexpr qint64 kStueck = 32 * kMiB;
  const QString kennung(52, QLatin1Char('e'));
  l.sende(Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", kStueck}});
  const Json m = l.naechster("blob_marke_ok");
  ASSERT_FALSE(m.is_null());
  {
    Angreifer a(static_cast<quint16>(r.relay.port()));
    a.s.write("PUT /ablegen/" + kennung.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              QByteArray::number(kStueck) + "\r\nX-Kelto-Size: " + QByteArray::number(kStueck) +
              "\r\nX-Kelto-Expires: " + QByteArray::number(m["ablauf"].get<std::int64_t>()) +
              "\r\nX-Kelto-Token: " + QByteArray::fromStdString(m["marke"].get<std::string>()) + "\r\n\r\n");
    a.flute(QByteArray(kMiB, 'e'), kStueck, 60);
    ASSERT_TRUE(kelto::test::waitUntil([&] { return a.empfangen.contains("\r\n\r\n") || a.zu(); }));
    ASSERT_TRUE(a.empfangen.startsWith("HTTP/1.1 200 ")) << a.empfangen.left(200).toStdString();
  }
  ruhe = rss(pid);

  // Twenty GETs pipelined on one connection, and one that asks to close; neither is read.
  const QByteArray get = "GET /blob/" + kennung.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  Angreifer zwanzig(static_cast<quint16>(r.relay.port()));
  zwanzig.hoereAuf();
  for (int i = 0; i < 20; ++i) zwanzig.s.write(get + "\r\n");
  Angreifer schluss(static_cast<quint16>(r.relay.port()));
  schluss.hoereAuf();
  schluss.s.write(get + "Connection: close\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(bedient());
    miss();
  }
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
  std::fprintf(stderr, "[ Messung ] 20 GET /blob ungelesen: Spitze %lld KiB ueber %lld KiB\n", spitze, ruhe);
  uhrVor(std::max(kAbflussSekunden, kSchlussSekunden) + 1);
  EXPECT_TRUE(kelto::test::waitUntil([&] { return zwanzig.zu(); }));
  EXPECT_TRUE(kelto::test::waitUntil([&] { return schluss.zu(); }));

  // A reader gets the whole piece.
  Angreifer leser(static_cast<quint16>(r.relay.port()));
  leser.s.write(get + "\r\n");
  ASSERT_TRUE(kelto::test::waitUntil([&] { return leser.empfangen.size() > kStueck || leser.zu(); }));
  const qsizetype kopfEnde = leser.empfangen.indexOf("\r\n\r\n") + 4;
  EXPECT_TRUE(leser.empfangen.startsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(kelto::test::waitUntil([&] { return leser.empfangen.size() - kopfEnde >= kStueck || leser.zu(); }));
  EXPECT_EQ(leser.empfangen.mid(kopfEnde), QByteArray(kStueck, 'e'));
}

// The attacks on logged-in lines, on plain loopback and over TLS as the relay normally runs,
// where what waits to leave a line is mostly encrypted already.
class LeitungsAngriffTest : public AngriffTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    mitTls = GetParam();
    // One sender's 75 MiB wait for a receiver that never reads.
    relayOptionen = {QStringLiteral("--schlange-je-konto"), QString::number(128 << 20)};
    AngriffTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Transport, LeitungsAngriffTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Klar"; });

// Lines that are logged in: one sends to devices that do not exist, one never reads what a
// sender fills its window with.
TEST_P(LeitungsAngriffTest, LinesThatFloodOrNeverReadAreBounded) {
  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};

  // Frames to unknown devices count as malformed: the line ends after its budget.
  {
    const auto l = meldeErstesAn(ich, g1, g2);
    ASSERT_EQ(l->naechster("auth_result").value("ok", Json()), true);
    for (int i = 0; i < 25; ++i) {
      l->sende(Json{{"type", "message"},
                    {"id", std::to_string(i)},
                    {"to", ich.adresse.toStdString()},
                    {"to_device", 9},
                    {"ciphertext", "AAAA"}});
    }
    ASSERT_TRUE(l->warte([&] { return l->zu; }));
    EXPECT_EQ(l->code, 1008);
  }

  Angreifer empfaenger(static_cast<quint16>(r.relay.port()), tls());
  ASSERT_TRUE(empfaenger.oeffneLeitung(ich.adresse, 2));
  ASSERT_TRUE(empfaenger.melde(ich, g2));
  empfaenger.hoereAuf();
  const auto sender = leitungVon(ich, g1);
  ASSERT_EQ(sender->naechster("auth_result").value("ok", Json()), true);
  // The relay's clock also runs on its own: on a slow machine the line may end while it is sent to.
  const std::int64_t vorher = leitungen();
  constexpr int kAnzahl = 300;
  const std::string inhalt = codec::base64Encode(QByteArray(256 * kKiB, 'm')).toStdString();
  int acks = 0;
  for (int i = 0; i < kAnzahl; ++i) {
    sender->sende(Json{{"type", "message"},
                       {"id", std::to_string(i)},
                       {"to", ich.adresse.toStdString()},
                       {"to_device", 2},
                       {"ciphertext", inhalt}});
    if (i % 20 == 19) {
      // The sender keeps a window of twenty.
      ASSERT_TRUE(sender->warte([&] {
        miss();
        acks = static_cast<int>(std::count_if(sender->rahmen.begin(), sender->rahmen.end(),
                                              [](const Json& j) { return j.value("type", std::string()) == "ack"; }));
        return acks > i - 20 || sender->zu;
      }));
    }
  }
  ASSERT_TRUE(sender->warte([&] {
    miss();
    acks = static_cast<int>(std::count_if(sender->rahmen.begin(), sender->rahmen.end(),
                                          [](const Json& j) { return j.value("type", std::string()) == "ack"; }));
    return acks == kAnzahl || sender->zu;
  }));
  EXPECT_EQ(acks, kAnzahl);
  EXPECT_TRUE(bedient());
  miss();
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
  std::fprintf(stderr, "[ Messung ] Empfaenger liest nicht (300x 256 KiB%s): Spitze %lld KiB ueber %lld KiB\n",
               mitTls ? ", TLS" : "", spitze, ruhe);

  // The deliveries the window lets out are more than the kernel takes from a line that is not
  // read, so its output stays above the bound: the line ends by the drain limit, long before its
  // pong limit; what it did not confirm stays queued for its next line.
  uhrVor(kAbflussSekunden + 1);
  EXPECT_TRUE(kelto::test::waitUntil([&] { return empfaenger.zu() && leitungen() == vorher - 1; }));
  EXPECT_EQ(r.steuere("GET", QStringLiteral("/zustand"))["warteschlangen"].value(ich.adresse.toStdString() + ":2", 0),
            kAnzahl);
}

// Receivers over TLS that drop their connection while large deliveries flow to them: each logs
// in, reads a little of what comes, stops reading and resets the connection. The relay notices
// each end while it writes to that line and goes on serving the sender and everyone else.
class TlsAngriffTest : public AngriffTest {
 protected:
  void SetUp() override {
    mitTls = true;
    AngriffTest::SetUp();
  }
};

TEST_F(TlsAngriffTest, ReceiversThatResetMidDeliveryDoNotTakeTheRelayDown) {
  Identitaet ich;
  Geraet g1{1};
  Geraet g2{2};
  const auto sender = meldeErstesAn(ich, g1, g2);
  ASSERT_EQ(sender->naechster("auth_result").value("ok", Json()), true);
  const std::string inhalt = codec::base64Encode(QByteArray(256 * kKiB, 'm')).toStdString();
  int gesendet = 0;
  const auto sende = [&](int anzahl) {
    for (int i = 0; i < anzahl; ++i) {
      sender->sende(Json{{"type", "message"},
                         {"id", std::to_string(++gesendet)},
                         {"to", ich.adresse.toStdString()},
                         {"to_device", 2},
                         {"ciphertext", inhalt}});
    }
  };
  const auto acks = [&] {
    return std::count_if(sender->rahmen.begin(), sender->rahmen.end(),
                         [](const Json& j) { return j.value("type", std::string()) == "ack"; });
  };
  // Nothing is confirmed, so every new line of the receiver gets the whole queue again.
  sende(24);
  ASSERT_TRUE(sender->warte([&] { return acks() == gesendet || sender->zu; }));

  constexpr int kRunden = 40;
  for (int runde = 0; runde < kRunden; ++runde) {
    SCOPED_TRACE(runde);
    ASSERT_EQ(r.prozess().state(), QProcess::Running) << "ended by signal " << r.prozess().exitCode();
    Angreifer empfaenger(static_cast<quint16>(r.relay.port()), tls());
    ASSERT_TRUE(empfaenger.oeffneLeitung(ich.adresse, 2));
    ASSERT_TRUE(empfaenger.melde(ich, g2));
    // More arrives at the relay while it delivers.
    sende(2);
    // Reads some of the deliveries (none to about a megabyte), then no more, and resets once the
    // relay's output waits in the kernel for it.
    const qsizetype genug = (runde % 5) * 256 * kKiB;
    ASSERT_TRUE(kelto::test::waitUntil([&] { return empfaenger.empfangen.size() >= genug || empfaenger.zu(); }));
    empfaenger.hoereAuf();
    const int fd = static_cast<int>(empfaenger.s.socketDescriptor());
    ASSERT_TRUE(kelto::test::waitUntil([&] {
      int wartet = 0;
      return empfaenger.zu() || (::ioctl(fd, FIONREAD, &wartet) == 0 && wartet >= 64 * kKiB);
    }));
    const linger sofort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &sofort, sizeof(sofort));
    empfaenger.s.abort();
  }
  // The sender's line lived through it all, every message was taken, and a receiver that reads
  // gets what is queued.
  ASSERT_TRUE(sender->warte([&] { return acks() == gesendet || sender->zu; }));
  EXPECT_FALSE(sender->zu);
  EXPECT_EQ(acks(), gesendet);
  EXPECT_TRUE(bedient());
  TestLeitung empfaenger(r.ws(ich.adresse, 2), tls());
  empfaenger.melde(ich, &g2, 2, true);
  ASSERT_EQ(empfaenger.naechster("auth_result").value("ok", Json()), true);
  const Json erste = empfaenger.naechster("message");
  EXPECT_EQ(erste.value("ciphertext", std::string()), inhalt);
  EXPECT_EQ(r.prozess().state(), QProcess::Running);
}

// Frames that carry nothing a handler sees still cost the line: empty continuations of a message
// that never ends, and pings whose pongs the peer reads, before login and after. Each attacking
// line ends on its frame budget, long before the bytes it may send, while another client's
// messages go on arriving.
TEST_P(LeitungsAngriffTest, EveryFrameIsChargedToItsLine) {
  richteBotenEin();
  Identitaet ich;
  Geraet g1{1};
  registriereMitListe(ich, {&g1});
  struct Fall {
    const char* name;
    bool anmelden;
    QByteArray vorweg;
    QByteArray rahmen;
  };
  const QByteArray leer = Angreifer::teil(0, {});
  const QByteArray ping = Angreifer::rahmen(9, QByteArray(125, 'p'));
  const std::vector<Fall> faelle = {
      {"empty continuations before login", false, Angreifer::teil(1, "{"), leer},
      {"pings before login", false, {}, ping},
      {"empty continuations after login", true, Angreifer::teil(1, "{"), leer},
      {"pings after login", true, {}, ping},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Angreifer a(static_cast<quint16>(r.relay.port()), tls());
    ASSERT_TRUE(a.oeffneLeitung(ich.adresse));
    if (f.anmelden) {
      ASSERT_TRUE(a.melde(ich, g1));
    } else {
      ASSERT_FALSE(a.naechsterRahmen().is_null());  // the challenge
    }
    a.s.write(f.vorweg);
    QByteArray stueck;
    while (stueck.size() < 64 * kKiB) stueck += f.rahmen;
    int runde = 0;
    const qint64 gesendet = a.flute(stueck, 256 * kMiB, 120, [&] {
      miss();
      // Pongs are read as they come, and the other client sends on meanwhile.
      if (a.empfangen.size() > kMiB) a.empfangen.clear();
      if (++runde % 64 == 0) schickeBoten();
    });
    EXPECT_TRUE(kelto::test::waitUntil([&] { return a.zu(); }));
    EXPECT_LT(gesendet, 64 * kMiB);
    EXPECT_TRUE(botenAngekommen());
    std::fprintf(stderr, "[ Messung ] %s%s: %lld KiB bis zum Ende der Leitung\n", f.name, mitTls ? ", TLS" : "",
                 gesendet / kKiB);
  }
  miss();
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
}

// Messages begun in fragments and never finished: what one peer's lines announce together is
// bounded, so most of a hundred lines end at once, and the lines holding one end after a short
// time on the relay's clock.
TEST_P(LeitungsAngriffTest, UnfinishedMessagesAreBoundedPerPeerAndInTime) {
  // Opening a hundred lines may take minutes on a busy machine: the relay's limits of time (the
  // login, the handshake and head, the unfinished message) pass only when the test moves its clock.
  r.steuere("POST", QStringLiteral("/uhr"), Json{{"halten", true}});
  richteBotenEin();
  constexpr int kLeitungen = 100;
  const QByteArray halb = Angreifer::teil(1, QByteArray(500 * kKiB, 'u'));
  std::vector<std::unique_ptr<Angreifer>> angreifer;
  for (int i = 0; i < kLeitungen; ++i) {
    angreifer.push_back(std::make_unique<Angreifer>(static_cast<quint16>(r.relay.port()), tls()));
    Angreifer& a = *angreifer.back();
    ASSERT_TRUE(a.oeffneLeitung(Identitaet().adresse));
    a.s.write(halb);
    miss();
  }
  EXPECT_TRUE(botenAngekommen());
  const auto offen = [&] {
    return std::count_if(angreifer.begin(), angreifer.end(), [](const auto& a) { return !a->zu(); });
  };
  // 8 MiB for all lines of the peer: the others end as soon as the relay read their frame.
  EXPECT_TRUE(kelto::test::waitUntil([&] {
    miss();
    return offen() <= 8 * kMiB / (500 * kKiB);
  }));
  miss();
  EXPECT_GT(offen(), 0);
  EXPECT_LT(spitze, kSpitzeMax) << "KiB above rest";
  std::fprintf(stderr, "[ Messung ] %d Leitungen mit unfertiger Nachricht%s: Spitze %lld KiB ueber %lld KiB\n",
               kLeitungen, mitTls ? ", TLS" : "", spitze, ruhe);

  // The rest end when their 10 s for the message are over on the relay's clock.
  uhrVor(11);
  EXPECT_TRUE(kelto::test::waitUntil([&] { return offen() == 0; }));
  EXPECT_TRUE(botenAngekommen());
}

}  // namespace
}  // namespace kelto::relay::test
