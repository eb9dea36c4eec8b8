// kelto-relay as a real process on loopback with TLS from a test CA: start-up, stopping, and
// nothing acknowledged lost across a kill -9.
#include "base/codec.h"
#include "relay_hilfe.h"
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <numeric>

namespace kelto::relay::test {
namespace {

const QString kProgramm = QStringLiteral(KELTO_RELAY_PFAD);

bool warteBis(const std::function<bool()>& bedingung) {
  QElapsedTimer uhr;
  uhr.start();
  while (!bedingung()) {
    if (uhr.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Starts the program with a test CA's certificate, reads its ready line, and stops or kills it.
class RelayProzess {
 public:
  RelayProzess() {
    const auto z = _ca.stelleAus(
        {QStringLiteral("localhost"), QStringLiteral("relay.localhost"), QStringLiteral("dateien.localhost")},
        {QStringLiteral("127.0.0.1")});
    schreibe(QStringLiteral("relay.pem"), z.zertifikat.toPem());
    schreibe(QStringLiteral("relay.key"), z.schluessel.toPem());
    tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(_ca.zertifikat());
  }
  ~RelayProzess() {
    if (_p && _p->state() != QProcess::NotRunning) {
      _p->kill();
      _p->waitForFinished(60000);
    }
  }

  QStringList grundArgumente(quint16 port) const {
    return {QStringLiteral("--lauschen"),   QStringLiteral("127.0.0.1:%1").arg(port),
            QStringLiteral("--zertifikat"), _ordner.filePath(QStringLiteral("relay.pem")),
            QStringLiteral("--schluessel"), _ordner.filePath(QStringLiteral("relay.key")),
            QStringLiteral("--daten"),      _ordner.filePath(QStringLiteral("daten")),
            QStringLiteral("--name"),       QStringLiteral("localhost"),
            QStringLiteral("--log"),        QStringLiteral("warnung")};
  }

  // Starts and waits for the ready line; false when the program ended first.
  bool starte(quint16 port = 0, const QStringList& mehr = {}) {
    _p = std::make_unique<QProcess>();
    _p->setProcessChannelMode(QProcess::SeparateChannels);
    _p->start(kProgramm, grundArgumente(port) + mehr);
    QByteArray zeile;
    const bool ok = warteBis([&] {
      zeile += _p->readAllStandardOutput();
      return zeile.contains('\n') || _p->state() == QProcess::NotRunning;
    });
    if (!ok || !zeile.contains('\n')) {
      log = _p->readAllStandardError();
      return false;
    }
    bereit = Json::parse(zeile.left(zeile.indexOf('\n')).toStdString());
    relay = QUrl(QString::fromStdString(bereit["relay"].get<std::string>()));
    return true;
  }
  void stoppe() {
    ::kill(static_cast<pid_t>(_p->processId()), SIGTERM);
    warteBis([&] { return _p->state() == QProcess::NotRunning; });
  }
  void toete() {
    _p->kill();
    warteBis([&] { return _p->state() == QProcess::NotRunning; });
  }
  QProcess& prozess() { return *_p; }

  Json http(const char* methode, const QString& pfad, const std::optional<Json>& body = std::nullopt,
            int* status = nullptr) {
    QNetworkRequest r(relay.resolved(QUrl(pfad.mid(1))));
    r.setSslConfiguration(tls);
    r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* antwort = _netz.sendCustomRequest(r, methode, body ? json::compact(*body) : QByteArray());
    warteBis([&] { return antwort->isFinished(); });
    if (status) *status = antwort->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const auto w = json::tryParse(antwort->readAll());
    antwort->deleteLater();
    return w ? *w : Json();
  }

  QUrl ws(const QString& adresse, std::optional<std::int64_t> geraet) const {
    QUrl u = relay;
    u.setScheme(QStringLiteral("wss"));
    u.setPath(QStringLiteral("/ws"));
    u.setQuery(QStringLiteral("user_id=") + adresse +
               (geraet ? QStringLiteral("&device_id=%1").arg(*geraet) : QString()));
    return u;
  }

  QSslConfiguration tls;
  Json bereit;
  QUrl relay;
  QByteArray log;

 private:
  void schreibe(const QString& name, const QByteArray& inhalt) {
    QFile f(_ordner.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(inhalt);
  }

  kelto::test::TestCa _ca;
  QTemporaryDir _ordner;
  std::unique_ptr<QProcess> _p;
  QNetworkAccessManager _netz;
};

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
  p.start(kProgramm, r.grundArgumente(0));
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
    falsch.start(kProgramm, argumente);
    ASSERT_TRUE(falsch.waitForFinished(60000));
    EXPECT_EQ(falsch.exitCode(), code);
  }

  // The local CA and leaf: keys readable by the owner alone, a certificate the relay starts with.
  QTemporaryDir tlsOrdner;
  QProcess zert;
  zert.start(kProgramm,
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
  hilfe.start(kProgramm, {QStringLiteral("--help")});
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
