// kelto-relay as a real process on loopback with TLS from a test CA: start-up, stopping, and
// nothing acknowledged lost across a kill -9.
#include "base/codec.h"
#include "relay_hilfe.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <numeric>

namespace kelto::relay::test {
namespace {

using kelto::test::RelayProzess;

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
  for (const char* option :
       {"--lauschen",       "--zertifikat",  "--schluessel",   "--ohne-tls",          "--daten",
        "--im-speicher",    "--basis",       "--name",         "--keine-namen",       "--listen-aus",
        "--ohne-fluechtig", "--neueste",     "--geraete-max",  "--lager-lauschen",    "--ohne-lager",
        "--lager-max",      "--lager-frist", "--marken-frist", "--warteschlange-max", "--warteschlange-frist",
        "--fenster",        "--bremse",      "--ohne-bremse",  "--steuerung",         "--log",
        "--log-datei",      "zertifikate"}) {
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

}  // namespace
}  // namespace kelto::relay::test
