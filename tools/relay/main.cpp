// kelto-relay: the local relay and storage server.
#include "base/async/clock.h"
#include "base/json.h"
#include "kern/kern.h"
#include "kern/zugang.h"
#include "zertifikate/zertifikate.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <memory>

using kelto::json::Json;
using namespace kelto::relay;

namespace {

int signalPaar[2] = {-1, -1};

void aufSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPaar[0], &c, 1);
}

[[noreturn]] void ende(int code, const QString& text) {
  std::fprintf(stderr, "kelto-relay: %s\n", text.toUtf8().constData());
  std::exit(code);
}

struct Lauschen {
  QHostAddress adresse;
  quint16 port = 0;
  QString host;
};

std::optional<Lauschen> liesLauschen(const QString& text) {
  const auto doppelpunkt = text.lastIndexOf(QLatin1Char(':'));
  if (doppelpunkt <= 0) return std::nullopt;
  QString host = text.left(doppelpunkt);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
  bool ok = false;
  const uint port = text.mid(doppelpunkt + 1).toUInt(&ok);
  Lauschen l;
  if (!ok || port > 65535 || !l.adresse.setAddress(host)) return std::nullopt;
  l.port = static_cast<quint16>(port);
  l.host = host.toLower();
  return l;
}

QString urlHost(const QHostAddress& a) {
  return a.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + a.toString() + QLatin1Char(']')
                                                       : a.toString();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kelto-relay"));

  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral(
      "Der lokale Relay- und Speicherserver von Kelto: JSON ueber HTTPS, eine WebSocket-Leitung je Geraet, "
      "Warteschlangen, Vorschluessel, Geraetelisten, Beitrittsanfragen und Anhangstuecke.\n"
      "Beim Start steht genau eine Zeile {\"bereit\":true,...} auf stdout; alles andere geht ins Protokoll."));
  p.addHelpOption();
  auto opt = [&](const char* name, const char* text, const char* wert = nullptr, const char* standard = nullptr) {
    QCommandLineOption o(QString::fromLatin1(name), QString::fromUtf8(text));
    if (wert) o.setValueName(QString::fromLatin1(wert));
    if (standard) o.setDefaultValue(QString::fromLatin1(standard));
    p.addOption(o);
    return o;
  };
  const auto oLauschen =
      opt("lauschen", "Lauschadresse; Port 0 waehlt einen freien Port.", "ADR:PORT", "127.0.0.1:8443");
  const auto oZert = opt("zertifikat", "PEM-Zertifikatskette, Blatt zuerst.", "DATEI");
  const auto oSchl = opt("schluessel", "PEM-Schluessel des Blattzertifikats.", "DATEI");
  const auto oOhneTls = opt("ohne-tls", "Klartext-HTTP und -WS; nur auf Loopback.");
  const auto oDaten = opt("daten", "Datenordner (0700), noetig ohne --im-speicher.", "ORDNER");
  const auto oSpeicher = opt("im-speicher", "Alles im Speicher; nichts ueberlebt den Prozess.");
  const auto oBasis = opt("basis", "Basispfad der Relay-Routen (Speicherrouten immer an der Wurzel).", "PFAD", "/");
  const auto oName = opt("name", "Relay-Name fuer Challenges (wiederholbar, klein geschrieben).", "HOST");
  const auto oKeineNamen = opt("keine-namen", "Challenges tragen keinen \"relay\"-Schluessel.");
  const auto oListenAus = opt("listen-aus", "Der Relay fuehrt keine Geraetelisten.");
  const auto oOhneFluechtig = opt("ohne-fluechtig", "Fluechtige Rahmen werden abgelehnt.");
  const auto oNeueste = opt("neueste", "Neueste Client-Fassung fuer auth_result.", "TEXT");
  const auto oGeraeteMax = opt("geraete-max", "Registrierte Geraete je Identitaet.", "N", "5");
  const auto oLagerLauschen = opt("lager-lauschen", "Speicherrouten auf eigenem Listener (gleiches TLS).", "ADR:PORT");
  const auto oOhneLager = opt("ohne-lager", "Keine Speicherrouten; blob_marke wird abgelehnt.");
  const auto oLagerMax = opt("lager-max", "Speicherkapazitaet in Byte.", "BYTES", "8589934592");
  const auto oLagerFrist = opt("lager-frist", "Lebensdauer eines Stuecks in Sekunden.", "S", "1209600");
  const auto oMarkenFrist = opt("marken-frist", "Lebensdauer einer Speichermarke in Sekunden.", "S", "3600");
  const auto oSchlangeMax =
      opt("warteschlange-max", "Nachrichten je Geraetewarteschlange (dazu 256 MiB).", "N", "10000");
  const auto oSchlangeFrist =
      opt("warteschlange-frist", "Alter, ab dem Nachrichten verworfen werden (s).", "S", "1209600");
  const auto oFenster = opt("fenster", "Unbestaetigte Zustellungen je Leitung.", "N", "1000");
  const auto oBremse =
      opt("bremse", "Eine Ratengrenze setzen (wiederholbar), z. B. nachrichten=5/5.", "NAME=RATE/BURST");
  const auto oOhneBremse = opt("ohne-bremse", "Alle Ratengrenzen aus (nur fuer Messungen).");
  const auto oSteuerung = opt("steuerung", "Steuerport fuer Tests; nur auf Loopback.", "ADR:PORT");
  const auto oLog = opt("log", "Protokollstufe: fehler, warnung, info, debug.", "STUFE", "info");
  const auto oLogDatei = opt("log-datei", "Protokoll in diese Datei statt auf stderr.", "DATEI");
  const auto oZiel = opt("ziel", "Nur mit zertifikate: Ordner fuer ca.pem, ca.key, relay.pem, relay.key.", "ORDNER");
  p.addPositionalArgument(QStringLiteral("zertifikate"),
                          QStringLiteral("kelto-relay zertifikate --ziel ORDNER --name HOST [--name HOST ...]: eine "
                                         "frische Test-CA und ein Blattzertifikat (P-256, 90 Tage) fuer diese Namen "
                                         "schreiben (IP-Literale als IP-Namen); Schluesseldateien mit Modus 0600."));
  if (!p.parse(QCoreApplication::arguments())) ende(2, p.errorText());
  if (p.isSet(QStringLiteral("help"))) {
    std::fputs(p.helpText().toUtf8().constData(), stdout);
    return 0;
  }
  if (p.positionalArguments() == QStringList{QStringLiteral("zertifikate")}) {
    if (!p.isSet(oZiel) || p.values(oName).isEmpty()) ende(2, QStringLiteral("zertifikate braucht --ziel und --name"));
    QStringList dns;
    QStringList ips;
    for (const QString& n : p.values(oName)) (QHostAddress(n).isNull() ? dns : ips).append(n.toLower());
    const QDir ziel(p.value(oZiel));
    if (!QDir().mkpath(ziel.path())) ende(1, QStringLiteral("--ziel nicht anlegbar"));
    const Zertifizierungsstelle ca(365);
    const Blatt blatt = ca.stelleAus(dns, ips, 90);
    const auto schreibe = [&](const char* name, const QByteArray& inhalt, bool geheim) {
      QFile f(ziel.filePath(QString::fromLatin1(name)));
      if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ende(1, QStringLiteral("nicht schreibbar: ") + f.fileName());
      if (geheim) f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
      f.write(inhalt);
    };
    schreibe("ca.pem", ca.zertifikatPem(), false);
    schreibe("ca.key", ca.schluesselPem(), true);
    schreibe("relay.pem", blatt.zertifikatPem, false);
    schreibe("relay.key", blatt.schluesselPem, true);
    return 0;
  }
  if (!p.positionalArguments().isEmpty())
    ende(2, QStringLiteral("unbekannter Befehl: ") + p.positionalArguments().join(' '));

  auto zahl = [&](const QCommandLineOption& o, std::int64_t min) {
    bool ok = false;
    const std::int64_t n = p.value(o).toLongLong(&ok);
    if (!ok || n < min) ende(2, QStringLiteral("--%1: Zahl ungueltig").arg(o.names().first()));
    return n;
  };

  Log log;
  FILE* logZiel = stderr;
  if (p.isSet(oLogDatei)) {
    logZiel = std::fopen(p.value(oLogDatei).toLocal8Bit().constData(), "a");
    if (!logZiel) ende(2, QStringLiteral("--log-datei: nicht schreibbar"));
  }
  const QStringList stufen = {QStringLiteral("fehler"), QStringLiteral("warnung"), QStringLiteral("info"),
                              QStringLiteral("debug")};
  const auto stufe = stufen.indexOf(p.value(oLog));
  if (stufe < 0) ende(2, QStringLiteral("--log: unbekannte Stufe"));
  log.setze(static_cast<LogStufe>(stufe), logZiel);

  const auto lauschen = liesLauschen(p.value(oLauschen));
  if (!lauschen) ende(2, QStringLiteral("--lauschen: ADR:PORT erwartet"));
  const bool ohneTls = p.isSet(oOhneTls);
  if (ohneTls && !lauschen->adresse.isLoopback()) ende(2, QStringLiteral("--ohne-tls nur auf einer Loopback-Adresse"));
  if (!ohneTls && (!p.isSet(oZert) || !p.isSet(oSchl))) {
    ende(2, QStringLiteral("--zertifikat und --schluessel oder --ohne-tls noetig"));
  }
  if (!p.isSet(oDaten) && !p.isSet(oSpeicher)) ende(2, QStringLiteral("--daten oder --im-speicher noetig"));
  std::optional<Lauschen> steuerung;
  if (p.isSet(oSteuerung)) {
    steuerung = liesLauschen(p.value(oSteuerung));
    if (!steuerung || !steuerung->adresse.isLoopback()) ende(2, QStringLiteral("--steuerung nur auf Loopback"));
  }
  std::optional<Lauschen> lagerLauschen;
  if (p.isSet(oLagerLauschen)) {
    lagerLauschen = liesLauschen(p.value(oLagerLauschen));
    if (!lagerLauschen) ende(2, QStringLiteral("--lager-lauschen: ADR:PORT erwartet"));
  }

  Optionen o;
  o.daten = p.isSet(oSpeicher) ? QString() : QDir(p.value(oDaten)).absolutePath();
  o.basis = p.value(oBasis);
  if (!o.basis.startsWith(QLatin1Char('/'))) ende(2, QStringLiteral("--basis muss mit / beginnen"));
  for (const QString& n : p.values(oName)) o.namen.append(n.toLower());
  if (o.namen.isEmpty()) {
    if (!lauschen->adresse.isEqual(QHostAddress::Any) && !lauschen->adresse.isEqual(QHostAddress::AnyIPv6)) {
      o.namen.append(lauschen->host);
    }
    if (lauschen->adresse.isLoopback()) o.namen.append(QStringLiteral("localhost"));
  }
  o.keineNamen = p.isSet(oKeineNamen);
  o.listenAus = p.isSet(oListenAus);
  o.ohneFluechtig = p.isSet(oOhneFluechtig);
  if (p.isSet(oNeueste)) {
    static const QRegularExpression fassung(QStringLiteral("^\\d{1,6}(\\.\\d{1,6}){0,3}([-+][0-9A-Za-z.-]{1,24})?$"));
    const QString t = p.value(oNeueste).trimmed();
    if (t.isEmpty() || t.size() > 32 || !fassung.match(t).hasMatch())
      ende(2, QStringLiteral("--neueste: keine Fassung"));
    o.neueste = t;
  }
  o.geraeteMax = static_cast<int>(zahl(oGeraeteMax, 1));
  o.ohneLager = p.isSet(oOhneLager);
  o.lagerEigen = lagerLauschen.has_value();
  o.lagerMax = zahl(oLagerMax, 0);
  o.lagerFrist = zahl(oLagerFrist, 1);
  o.markenFrist = zahl(oMarkenFrist, 1);
  o.warteschlangeMax = zahl(oSchlangeMax, 1);
  o.warteschlangeFrist = zahl(oSchlangeFrist, 1);
  o.fenster = static_cast<int>(zahl(oFenster, 1));
  o.ohneBremse = p.isSet(oOhneBremse);
  // With the control port the relay runs under tests, whose clients all share loopback.
  o.testModus = steuerung.has_value();
  for (const QString& b : p.values(oBremse)) {
    const auto gleich = b.indexOf(QLatin1Char('='));
    const QString name = b.left(gleich);
    const auto rate = gleich > 0 ? Rate::lies(b.mid(gleich + 1)) : std::nullopt;
    if (!rate || !standardBremsen().count(name)) ende(2, QStringLiteral("--bremse: ungueltig: ") + b);
    o.bremsen[name] = *rate;
  }

  std::unique_ptr<QLockFile> sperre;
  if (!o.daten.isEmpty()) {
    if (!QDir().mkpath(o.daten)) ende(4, QStringLiteral("Datenordner nicht anlegbar"));
    QFile::setPermissions(o.daten, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    sperre = std::make_unique<QLockFile>(o.daten + QStringLiteral("/sperre"));
    sperre->setStaleLockTime(0);
    if (!sperre->tryLock(0)) ende(4, QStringLiteral("Datenordner ist gesperrt oder nicht lesbar"));
  }

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!ohneTls) {
    QFile zf(p.value(oZert));
    QFile sf(p.value(oSchl));
    if (!zf.open(QIODevice::ReadOnly) || !sf.open(QIODevice::ReadOnly))
      ende(5, QStringLiteral("TLS-Dateien nicht lesbar"));
    const auto kette = QSslCertificate::fromData(zf.readAll(), QSsl::Pem);
    QByteArray schluesselPem = sf.readAll();
    QSslKey schluessel(schluesselPem, QSsl::Ec, QSsl::Pem);
    if (schluessel.isNull()) schluessel = QSslKey(schluesselPem, QSsl::Rsa, QSsl::Pem);
    schluesselPem.fill('\0');
    if (kette.isEmpty() || schluessel.isNull()) ende(5, QStringLiteral("TLS-Dateien unbrauchbar"));
    tls.setLocalCertificateChain(kette);
    tls.setPrivateKey(schluessel);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  }

  std::unique_ptr<Kern> kern;
  try {
    kern = std::make_unique<Kern>(o, kelto::async::systemClock(), log);
  } catch (const std::exception& e) {
    ende(4, QStringLiteral("Datenordner unbrauchbar: ") + QString::fromUtf8(e.what()));
  }

  // Limits keyed by client address spare loopback peers only in test mode (with a control port),
  // where every local client shares one address.
  const bool loopbackFrei = o.testModus;
  Zugang relay(*kern, Rolle::relay);
  relay.grenzen.loopbackFrei = loopbackFrei;
  if (!ohneTls) relay.sslSetup(tls);
  const quint16 port = relay.listen(lauschen->adresse, lauschen->port);
  if (port == 0) ende(3, QStringLiteral("kann nicht lauschen: ") + p.value(oLauschen));
  std::unique_ptr<Zugang> lager;
  quint16 lagerPort = port;
  QString lagerHost = urlHost(lauschen->adresse);
  if (lagerLauschen && !o.ohneLager) {
    lager = std::make_unique<Zugang>(*kern, Rolle::lager);
    lager->grenzen.loopbackFrei = loopbackFrei;
    if (!ohneTls) lager->sslSetup(tls);
    lagerPort = lager->listen(lagerLauschen->adresse, lagerLauschen->port);
    if (lagerPort == 0) ende(3, QStringLiteral("kann nicht lauschen: ") + p.value(oLagerLauschen));
    lagerHost = urlHost(lagerLauschen->adresse);
  }
  std::unique_ptr<SteuerZugang> steuer;
  quint16 steuerPort = 0;
  if (steuerung) {
    steuer = std::make_unique<SteuerZugang>(*kern);
    steuerPort = steuer->listen(steuerung->adresse, steuerung->port);
    if (steuerPort == 0) ende(3, QStringLiteral("kann nicht lauschen: ") + p.value(oSteuerung));
  }

  // Signals reach the loop through a socket pair.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPaar) != 0) ende(1, QStringLiteral("socketpair"));
  QSocketNotifier signalMelder(signalPaar[1], QSocketNotifier::Read);
  kelto::async::TimerHandle schluss;
  auto beenden = [&] {
    kern->beende();
    log.schreibe(LogStufe::info, "zugang", QStringLiteral("beendet"));
    // Give close frames a moment to leave, then stop.
    schluss = kern->uhr().after(std::chrono::milliseconds(300), [] { QCoreApplication::exit(0); });
  };
  QObject::connect(&signalMelder, &QSocketNotifier::activated, &app, [&] {
    char c;
    [[maybe_unused]] const auto n = ::read(signalPaar[1], &c, 1);
    beenden();
  });
  QObject::connect(kern.get(), &Kern::beendenVerlangt, &app, beenden);
  std::signal(SIGTERM, aufSignal);
  std::signal(SIGINT, aufSignal);
  std::signal(SIGPIPE, SIG_IGN);

  const QString schema = ohneTls ? QStringLiteral("http") : QStringLiteral("https");
  QString basis = o.basis;
  if (!basis.endsWith(QLatin1Char('/'))) basis += QLatin1Char('/');
  Json bereit = Json::object();
  bereit["bereit"] = true;
  bereit["relay"] =
      (schema + QStringLiteral("://") + urlHost(lauschen->adresse) + QLatin1Char(':') + QString::number(port) + basis)
          .toStdString();
  if (!o.ohneLager) {
    bereit["lager"] =
        (schema + QStringLiteral("://") + lagerHost + QLatin1Char(':') + QString::number(lagerPort) + QLatin1Char('/'))
            .toStdString();
  }
  if (steuer) {
    bereit["steuerung"] = (QStringLiteral("http://") + urlHost(steuerung->adresse) + QLatin1Char(':') +
                           QString::number(steuerPort) + QLatin1Char('/'))
                              .toStdString();
  }
  bereit["pid"] = static_cast<std::int64_t>(QCoreApplication::applicationPid());
  const QByteArray zeile = kelto::json::compact(bereit) + '\n';
  std::fwrite(zeile.constData(), 1, static_cast<std::size_t>(zeile.size()), stdout);
  std::fflush(stdout);
  log.schreibe(LogStufe::info, "zugang",
               QStringLiteral("bereit port=%1 tls=%2 daten=%3 listen=%4")
                   .arg(port)
                   .arg(ohneTls ? QStringLiteral("aus") : QStringLiteral("an"))
                   .arg(o.daten.isEmpty() ? QStringLiteral("(im Speicher)") : o.daten)
                   .arg(o.listenAus ? QStringLiteral("aus") : QStringLiteral("an")));
  const int code = app.exec();
  kern->schreibeStapel();
  return code;
}
