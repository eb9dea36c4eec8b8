/*
 * Runs the relay as a child process and talks to it over HTTP. The constructor writes the
 * certificate files, starte() launches the program and reads the addresses from its first line of
 * output, and http(), steuere() and stoerung() send requests to those addresses, so starte() must
 * have succeeded before them. Waiting goes through waitUntil(), which runs the event loop so that
 * process and network events arrive.
 */
#include "support/relay_prozess.h"

#include "support/run_task.h"

#include <QFile>
#include <QNetworkReply>

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace kelto::test {

RelayProzess::RelayProzess() {
  const auto z = _ca.stelleAus(
      {QStringLiteral("localhost"), QStringLiteral("relay.localhost"), QStringLiteral("dateien.localhost")},
      {QStringLiteral("127.0.0.1")});
  for (const auto& [name, inhalt] : {std::pair{QStringLiteral("relay.pem"), z.zertifikat.toPem()},
                                     {QStringLiteral("relay.key"), z.schluessel.toPem()}}) {
    QFile f(_ordner.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(inhalt) != inhalt.size()) {
      throw std::runtime_error("cannot write the relay's certificate");
    }
  }
  tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificate(_ca.zertifikat());
}

RelayProzess::~RelayProzess() {
  // The process must be gone before the members are destroyed, because _ordner removes the folder
  // that holds its data and keys.
  if (_p && _p->state() != QProcess::NotRunning) {
    _p->kill();
    _p->waitForFinished(static_cast<int>(kHangGuard.count()));
  }
}

QString RelayProzess::programm() { return QStringLiteral(KELTO_RELAY_PFAD); }

QStringList RelayProzess::grundArgumente(quint16 port) const {
  const QStringList tlsArgumente =
      ohneTls ? QStringList{QStringLiteral("--ohne-tls")}
              : QStringList{QStringLiteral("--zertifikat"), _ordner.filePath(QStringLiteral("relay.pem")),
                            QStringLiteral("--schluessel"), _ordner.filePath(QStringLiteral("relay.key"))};
  // Port 0 lets the system pick a free port. The control listener asks for that at every start, so
  // its address can change on a restart while the relay's port is kept.
  return QStringList{QStringLiteral("--lauschen"), QStringLiteral("127.0.0.1:%1").arg(port)} + tlsArgumente +
         QStringList{QStringLiteral("--daten"),     _ordner.filePath(QStringLiteral("daten")),
                     QStringLiteral("--name"),      QStringLiteral("localhost"),
                     QStringLiteral("--steuerung"), QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--log"),       QStringLiteral("warnung")};
}

bool RelayProzess::starte(quint16 port, const QStringList& mehr) {
  _mehr = mehr;
  _p = std::make_unique<QProcess>();
  _p->setProcessChannelMode(QProcess::SeparateChannels);
  if (dateiGrenze) {
    // The modifier runs in the child between fork and exec, so the test process keeps its own
    // limit. A dateiGrenze of 256 without dateiGrenzeHart gives 256 for both values.
    _p->setChildProcessModifier([weich = static_cast<rlim_t>(*dateiGrenze),
                                 hart = static_cast<rlim_t>(dateiGrenzeHart.value_or(*dateiGrenze))] {
      const rlimit r{weich, hart};
      ::setrlimit(RLIMIT_NOFILE, &r);
    });
  }
  _p->start(anderesProgramm.isEmpty() ? programm() : anderesProgramm, grundArgumente(port) + mehr);
  QByteArray zeile;
  waitUntil([&] {
    // Output can arrive in pieces, so it is collected until a newline; an ended process stops the
    // wait too.
    zeile += _p->readAllStandardOutput();
    return zeile.contains('\n') || _p->state() == QProcess::NotRunning;
  });
  const auto w = zeile.contains('\n') ? json::tryParse(zeile.left(zeile.indexOf('\n'))) : std::nullopt;
  if (!w || !w->is_object() || !w->contains("relay")) {
    log = zeile + _p->readAllStandardError();
    return false;
  }
  bereit = *w;
  relay = QUrl(QString::fromStdString(bereit["relay"].get<std::string>()));
  lager = bereit.contains("lager") ? QUrl(QString::fromStdString(bereit["lager"].get<std::string>())) : QUrl();
  steuerung =
      bereit.contains("steuerung") ? QUrl(QString::fromStdString(bereit["steuerung"].get<std::string>())) : QUrl();
  // Keeps the port actually bound: after a start with port 0 that announced 41234, neustart() asks
  // for 41234 again.
  _port = static_cast<quint16>(relay.port());
  return true;
}

void RelayProzess::stoppe() {
  ::kill(static_cast<pid_t>(_p->processId()), SIGTERM);
  waitUntil([&] { return _p->state() == QProcess::NotRunning; });
}

void RelayProzess::toete() {
  _p->kill();
  waitUntil([&] { return _p->state() == QProcess::NotRunning; });
}

bool RelayProzess::neustart(bool hart) {
  if (hart) {
    toete();
  } else {
    stoppe();
  }
  // starte() reads ohneTls, the file limits and anderesProgramm anew, so changes made to them
  // since the last start apply now.
  return starte(_port, _mehr);
}

json::Json RelayProzess::anfrage(const QUrl& basis, const char* methode, const QString& pfad,
                                 const std::optional<json::Json>& body, int* status) {
  // mid(1) drops the leading slash, so the path resolves under the base's own path instead of
  // replacing it: "/x" on a base path "/v1/" gives "/v1/x".
  QNetworkRequest r(basis.resolved(QUrl(pfad.mid(1))));
  r.setSslConfiguration(tls);
  r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* antwort = _netz.sendCustomRequest(r, methode, body ? json::compact(*body) : QByteArray());
  waitUntil([&] { return antwort->isFinished(); });
  // Without an HTTP response the attribute is missing and the status becomes 0.
  if (status) *status = antwort->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto w = json::tryParse(antwort->readAll());
  antwort->deleteLater();
  return w ? *w : json::Json();
}

json::Json RelayProzess::http(const char* methode, const QString& pfad, const std::optional<json::Json>& body,
                              int* status) {
  return anfrage(relay, methode, pfad, body, status);
}

json::Json RelayProzess::steuere(const char* methode, const QString& pfad, const std::optional<json::Json>& body,
                                 int* status) {
  return anfrage(steuerung, methode, pfad, body, status);
}

std::int64_t RelayProzess::stoerung(const json::Json& regel) {
  int status = 0;
  const json::Json w = steuere("POST", QStringLiteral("/stoerungen"), regel, &status);
  return status == 200 && w.is_object() && w.contains("id") ? w["id"].get<std::int64_t>() : -1;
}

QUrl RelayProzess::ws(const QString& adresse, std::optional<std::int64_t> geraet) const {
  // Host and port come from the last ready line. With address A and device 2 the query is
  // user_id=A&device_id=2, without a device just user_id=A.
  QUrl u = relay;
  u.setScheme(ohneTls ? QStringLiteral("ws") : QStringLiteral("wss"));
  u.setPath(QStringLiteral("/ws"));
  u.setQuery(QStringLiteral("user_id=") + adresse +
             (geraet ? QStringLiteral("&device_id=%1").arg(*geraet) : QString()));
  return u;
}

}  // namespace kelto::test
