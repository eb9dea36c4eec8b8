// kelto-relay as a real process on loopback with TLS from a test CA: start-up, stopping, and
// nothing acknowledged lost across a kill -9.
#include "base/codec.h"
#include "relay_hilfe.h"
#include "support/relay_prozess.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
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

}  // namespace
}  // namespace kelto::relay::test
