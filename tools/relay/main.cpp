// kelto-relay: the local relay and storage server.
#include "base/async/clock.h"
#include "base/json.h"
#include "kern/kern.h"
#include "kern/pforte.h"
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

// The handler writes to [0], the notifier in main watches [1]. They are global because a signal
// handler is passed nothing but the signal number; both stay -1 until main has created the pair.
int signalPaar[2] = {-1, -1};

// Lifetimes of the certificates `zertifikate` writes, in days.
constexpr int kCaTage = 365;
// The help text of `zertifikate` in main tells users 90 days as plain text, so a change here has
// to be made there as well.
constexpr int kBlattTage = 90;
// What all queues together may hold in memory by default (--schlangen-gesamt with --im-speicher).
constexpr std::int64_t kSchlangenImSpeicher = std::int64_t{256} << 20;
// How long close frames get to leave before the process stops.
constexpr std::chrono::milliseconds kAbschied{300};

// A handler may interrupt any code, even an allocation, so it only calls write(), which POSIX
// allows there. The byte's value means nothing; its arrival wakes the loop, and the actual
// shutdown runs in main's `beenden`.
void aufSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(signalPaar[0], &c, 1);
}

// Exit codes by cause: 1 a file, folder or socket pair that could not be made, 2 the command line
// or log file, 3 a port that could not be bound, 4 the data folder, 5 the TLS files. std::exit
// does not unwind the stack, so destructors of main's locals do not run on this path.
[[noreturn]] void ende(int code, const QString& text) {
  std::fprintf(stderr, "kelto-relay: %s\n", text.toUtf8().constData());
  std::exit(code);
}

// A parsed ADR:PORT. `host` keeps the address as typed, in lower case and without brackets,
// because `namen` offers it as a relay name; `adresse` is what gets bound. Port 0 asks the system
// for a free port.
struct Lauschen {
  QHostAddress adresse;
  quint16 port = 0;
  QString host;
};

// Splits at the last colon, so IPv6 works with and without brackets: "[::1]:8443" and "::1:8443"
// both give host "::1" and port 8443. Only address literals pass, since setAddress resolves no
// names: "localhost:8443" yields nullopt, as do an empty host, a missing port and a port above
// 65535.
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

// The command line: its options, read by one parser.
struct Befehlszeile {
  // Has to stay the first member: members are initialised in the order of their declaration, and
  // each option below registers itself in `p` through `neu` while it is being initialised.
  QCommandLineParser p;
  QCommandLineOption lauschen =
      neu("lauschen", "Lauschadresse; Port 0 waehlt einen freien Port.", "ADR:PORT", "127.0.0.1:8443");
  QCommandLineOption zert = neu("zertifikat", "PEM-Zertifikatskette, Blatt zuerst.", "DATEI");
  QCommandLineOption schl = neu("schluessel", "PEM-Schluessel des Blattzertifikats.", "DATEI");
  QCommandLineOption ohneTls = neu("ohne-tls", "Klartext-HTTP und -WS; nur auf Loopback.");
  QCommandLineOption daten = neu("daten", "Datenordner (0700), noetig ohne --im-speicher.", "ORDNER");
  QCommandLineOption imSpeicher = neu("im-speicher", "Alles im Speicher; nichts ueberlebt den Prozess.");
  QCommandLineOption basis =
      neu("basis", "Basispfad der Relay-Routen (Speicherrouten immer an der Wurzel).", "PFAD", "/");
  // Has no default on purpose: an empty list lets `namen` derive the names from the listen
  // address, and lets `schreibeZertifikate` notice that none was given.
  QCommandLineOption name = neu("name", "Relay-Name fuer Challenges (wiederholbar, klein geschrieben).", "HOST");
  QCommandLineOption keineNamen = neu("keine-namen", "Challenges tragen keinen \"relay\"-Schluessel.");
  QCommandLineOption listenAus = neu("listen-aus", "Der Relay fuehrt keine Geraetelisten.");
  QCommandLineOption ohneFluechtig = neu("ohne-fluechtig", "Fluechtige Rahmen werden abgelehnt.");
  QCommandLineOption neueste = neu("neueste", "Neueste Client-Fassung fuer auth_result.", "TEXT");
  QCommandLineOption geraeteMax = neu("geraete-max", "Registrierte Geraete je Identitaet.", "N", "5");
  QCommandLineOption lagerLauschen =
      neu("lager-lauschen", "Speicherrouten auf eigenem Listener (gleiches TLS).", "ADR:PORT");
  QCommandLineOption ohneLager = neu("ohne-lager", "Keine Speicherrouten; blob_marke wird abgelehnt.");
  QCommandLineOption lagerMax = neu("lager-max", "Speicherkapazitaet in Byte.", "BYTES", "8589934592");
  QCommandLineOption lagerFrist = neu("lager-frist", "Lebensdauer eines Stuecks in Sekunden.", "S", "1209600");
  QCommandLineOption lagerAnteil =
      neu("lager-anteil",
          "Prozent des Speicherplatzes, den die anderen frei lassen, die ein Konto und eine Gegenstelle "
          "belegen duerfen (25).",
          "PROZENT", "25");
  // The default is 4 * 2^30 bytes. That it must lie below --lager-max is enforced in
  // `liesOptionen` only for a value given on the command line.
  QCommandLineOption tagesmenge =
      neu("tagesmenge", "Bytes in Speichermarken je Adresse in 24 h; kleiner als --lager-max (4 GiB).", "BYTES",
          "4294967296");
  QCommandLineOption markenFrist = neu("marken-frist", "Lebensdauer einer Speichermarke in Sekunden.", "S", "3600");
  QCommandLineOption schlangeMax =
      neu("warteschlange-max", "Nachrichten je Geraetewarteschlange (dazu 256 MiB).", "N", "10000");
  QCommandLineOption schlangeFrist =
      neu("warteschlange-frist", "Alter, ab dem Nachrichten verworfen werden (s).", "S", "1209600");
  QCommandLineOption schlangeJeKonto =
      neu("schlange-je-konto", "Unzugestellte Bytes je sendendem Konto (32 MiB).", "BYTES", "33554432");
  QCommandLineOption schlangeJePeer = neu(
      "schlange-je-peer", "Unzugestellte Bytes je Gegenstelle (IPv4-Adresse, IPv6-/64; 48 MiB).", "BYTES", "50331648");
  // Declares no default to the parser, as it depends on --im-speicher; `liesOptionen` picks it,
  // and the help text spells out both values by hand.
  QCommandLineOption schlangenGesamt =
      neu("schlangen-gesamt",
          "Unzugestellte Bytes aller Warteschlangen: Plattenquote, mit --im-speicher Speichergrenze "
          "[default: 4294967296 (4 GiB), mit --im-speicher 268435456 (256 MiB)].",
          "BYTES");
  QCommandLineOption registrierungenBytes =
      neu("registrierungen-bytes",
          "Bytes, die Registrierungen bis zu ihrer Pruefung halten duerfen (das Vierfache ihres Koerpers), "
          "alle zusammen; eine Gegenstelle ein Viertel davon (64 MiB).",
          "BYTES", "67108864");
  QCommandLineOption ungenutztFrist = neu("ungenutzt-frist",
                                          "Ein Geraet, das sich nie angemeldet hat, geht so viele Sekunden nach seiner "
                                          "Registrierung (86400, ein Tag).",
                                          "S", "86400");
  QCommandLineOption geraeteJeTag =
      neu("geraete-je-tag", "Neue Geraete, die eine Gegenstelle in 24 h registrieren darf (50).", "N", "50");
  QCommandLineOption fenster = neu("fenster", "Unbestaetigte Zustellungen je Leitung.", "N", "1000");
  QCommandLineOption unangemeldetMax =
      neu("unangemeldet-max",
          "WebSocket-Leitungen ohne Anmeldung, alle Adressen zusammen; darueber wird die am laengsten "
          "untaetige zurueckgesetzt.",
          "N", "512");
  // The default depends on the file limit of the running process, so it is computed in
  // `liesOptionen`. Reading this option through `zahl` without checking isSet first would end the
  // process, because its value is then empty.
  QCommandLineOption verbindungenMax =
      neu("verbindungen-max",
          "Offene Verbindungen (HTTP und Leitungen) aller Listener zusammen; darueber wartet, was sich "
          "verbindet, im Backlog, bis eine geht. Beim Start wird die weiche Dateigrenze (RLIMIT_NOFILE) auf "
          "die harte angehoben [default: diese Grenze weniger ein Achtel, mindestens 64 weniger, hoechstens "
          "16384].",
          "N");
  QCommandLineOption bremse =
      neu("bremse", "Eine Ratengrenze setzen (wiederholbar), z. B. nachrichten=5/5.", "NAME=RATE/BURST");
  QCommandLineOption ohneBremse = neu("ohne-bremse", "Alle Ratengrenzen aus (nur fuer Messungen).");
  QCommandLineOption steuerung = neu("steuerung", "Steuerport fuer Tests; nur auf Loopback.", "ADR:PORT");
  QCommandLineOption log = neu("log", "Protokollstufe: fehler, warnung, info, debug.", "STUFE", "info");
  QCommandLineOption logDatei = neu("log-datei", "Protokoll in diese Datei statt auf stderr.", "DATEI");
  QCommandLineOption ziel =
      neu("ziel", "Nur mit zertifikate: Ordner fuer ca.pem, ca.key, relay.pem, relay.key.", "ORDNER");

  // Registers the option in the parser and returns a copy to look it up by. Without `wert` it is a
  // plain switch. With `standard`, p.value() returns that default while p.isSet() stays false,
  // which is how later checks tell a given value from a default one.
  QCommandLineOption neu(const char* n, const char* text, const char* wert = nullptr, const char* standard = nullptr) {
    QCommandLineOption o(QString::fromLatin1(n), QString::fromUtf8(text));
    if (wert) o.setValueName(QString::fromLatin1(wert));
    if (standard) o.setDefaultValue(QString::fromLatin1(standard));
    p.addOption(o);
    return o;
  }
  // A whole number of at least `min`; exit code 2 otherwise.
  std::int64_t zahl(const QCommandLineOption& o, std::int64_t min) const {
    // The whole text must be a number that fits 64 bits: "5x", an empty value and
    // 9223372036854775808 all end the process. If an option is repeated, the parser returns its
    // last value.
    bool ok = false;
    const std::int64_t n = p.value(o).toLongLong(&ok);
    if (!ok || n < min) ende(2, QStringLiteral("--%1: Zahl ungueltig").arg(o.names().first()));
    return n;
  }
  // Returns nullopt both for an option that was not given and for a malformed one. `liesNetz`
  // therefore asks isSet first, so that nullopt can only mean malformed there.
  std::optional<Lauschen> adresse(const QCommandLineOption& o) const {
    if (!p.isSet(o)) return std::nullopt;
    return liesLauschen(p.value(o));
  }
};

// `kelto-relay zertifikate`: a fresh test CA and a leaf for the named hosts.
int schreibeZertifikate(const Befehlszeile& b) {
  const QCommandLineParser& p = b.p;
  if (!p.isSet(b.ziel) || p.values(b.name).isEmpty()) ende(2, QStringLiteral("zertifikate braucht --ziel und --name"));
  QStringList dns;
  QStringList ips;
  for (const QString& n : p.values(b.name)) (QHostAddress(n).isNull() ? dns : ips).append(n.toLower());
  const QDir ziel(p.value(b.ziel));
  if (!QDir().mkpath(ziel.path())) ende(1, QStringLiteral("--ziel nicht anlegbar"));
  const Zertifizierungsstelle ca(kCaTage);
  const Blatt blatt = ca.stelleAus(dns, ips, kBlattTage);
  // Replaces a file left by an earlier run. For keys the permissions are set between opening and
  // writing, so the mode is narrowed to 0600 before the first key byte goes in; writing first
  // would leave the key under the default mode for a moment.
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

void setzeLog(Log& log, const Befehlszeile& b) {
  FILE* logZiel = stderr;
  if (b.p.isSet(b.logDatei)) {
    // Opened for appending, so a restart keeps the earlier log lines.
    logZiel = std::fopen(b.p.value(b.logDatei).toLocal8Bit().constData(), "a");
    if (!logZiel) ende(2, QStringLiteral("--log-datei: nicht schreibbar"));
  }
  // The position in this list is cast to LogStufe, so the order here must match the enum's:
  // "info", the default, is index 2. The comparison is case-sensitive, and an unknown word gives
  // -1.
  const QStringList stufen = {QStringLiteral("fehler"), QStringLiteral("warnung"), QStringLiteral("info"),
                              QStringLiteral("debug")};
  const auto stufe = stufen.indexOf(b.p.value(b.log));
  if (stufe < 0) ende(2, QStringLiteral("--log: unbekannte Stufe"));
  log.setze(static_cast<LogStufe>(stufe), logZiel);
}

// Where the server listens and how.
struct Netz {
  // `ohneTls` applies to the relay and the storage listener alike; the control listener is plain
  // HTTP in either case. An empty `lager` means the storage routes have no address of their own.
  Lauschen relay;
  bool ohneTls = false;
  std::optional<Lauschen> steuerung;
  std::optional<Lauschen> lager;
};

// Checks the options that depend on one another before anything is opened or bound, so a wrong
// combination ends with code 2 and leaves no trace in the data folder.
Netz liesNetz(const Befehlszeile& b) {
  const QCommandLineParser& p = b.p;
  Netz n;
  const auto lauschen = liesLauschen(p.value(b.lauschen));
  if (!lauschen) ende(2, QStringLiteral("--lauschen: ADR:PORT erwartet"));
  n.relay = *lauschen;
  n.ohneTls = p.isSet(b.ohneTls);
  if (n.ohneTls && !n.relay.adresse.isLoopback()) ende(2, QStringLiteral("--ohne-tls nur auf einer Loopback-Adresse"));
  // Either both TLS files or --ohne-tls is needed. With --ohne-tls the two file options are not
  // looked at, even when given.
  if (!n.ohneTls && (!p.isSet(b.zert) || !p.isSet(b.schl))) {
    ende(2, QStringLiteral("--zertifikat und --schluessel oder --ohne-tls noetig"));
  }
  if (!p.isSet(b.daten) && !p.isSet(b.imSpeicher)) ende(2, QStringLiteral("--daten oder --im-speicher noetig"));
  if (p.isSet(b.steuerung)) {
    n.steuerung = b.adresse(b.steuerung);
    // The first test guards the dereference in the second: a malformed address is nullopt here and
    // ends with the same message as one outside loopback.
    if (!n.steuerung || !n.steuerung->adresse.isLoopback()) ende(2, QStringLiteral("--steuerung nur auf Loopback"));
  }
  if (p.isSet(b.lagerLauschen)) {
    n.lager = b.adresse(b.lagerLauschen);
    if (!n.lager) ende(2, QStringLiteral("--lager-lauschen: ADR:PORT erwartet"));
  }
  return n;
}

// The relay's names: those given, or the listen host (unless a wildcard) and, on loopback,
// "localhost".
QStringList namen(const Befehlszeile& b, const Lauschen& relay) {
  QStringList liste;
  for (const QString& n : b.p.values(b.name)) liste.append(n.toLower());
  if (!liste.isEmpty()) return liste;
  if (!relay.adresse.isEqual(QHostAddress::Any) && !relay.adresse.isEqual(QHostAddress::AnyIPv6)) {
    liste.append(relay.host);
  }
  if (relay.adresse.isLoopback()) liste.append(QStringLiteral("localhost"));
  return liste;
}

// The newest client version to announce, checked against the version rule.
QString neuesteFassung(const QString& text) {
  constexpr qsizetype kFassungMax = 32;
  // One to four numbers of up to six digits, then an optional suffix after - or +: "2.10.3-beta.1"
  // passes, "v2.0" does not. The pattern alone would admit 27 + 1 + 24 = 52 characters, so the
  // separate limit of 32 is the tighter one.
  static const QRegularExpression fassung(QStringLiteral("^\\d{1,6}(\\.\\d{1,6}){0,3}([-+][0-9A-Za-z.-]{1,24})?$"));
  const QString t = text.trimmed();
  if (t.isEmpty() || t.size() > kFassungMax || !fassung.match(t).hasMatch()) {
    ende(2, QStringLiteral("--neueste: keine Fassung"));
  }
  return t;
}

// Turns the parsed options into the core's settings and ends with code 2 at the first invalid one.
// It also raises the process's file limit, so it has to run before the data folder, the listeners
// and their sockets are opened.
Optionen liesOptionen(const Befehlszeile& b, const Netz& netz) {
  const QCommandLineParser& p = b.p;
  Optionen o;
  // An empty `daten` stands for memory mode from here on: `sperreDaten` then takes no lock, and
  // the queue limit below takes its smaller default. If both options are given, --im-speicher
  // wins. The path is made absolute, so it no longer depends on the working directory.
  o.daten = p.isSet(b.imSpeicher) ? QString() : QDir(p.value(b.daten)).absolutePath();
  o.basis = p.value(b.basis);
  if (!o.basis.startsWith(QLatin1Char('/'))) ende(2, QStringLiteral("--basis muss mit / beginnen"));
  o.namen = namen(b, netz.relay);
  o.keineNamen = p.isSet(b.keineNamen);
  o.listenAus = p.isSet(b.listenAus);
  o.ohneFluechtig = p.isSet(b.ohneFluechtig);
  if (p.isSet(b.neueste)) o.neueste = neuesteFassung(p.value(b.neueste));
  o.geraeteMax = static_cast<int>(b.zahl(b.geraeteMax, 1));
  o.ohneLager = p.isSet(b.ohneLager);
  o.lagerEigen = netz.lager.has_value();
  o.lagerMax = b.zahl(b.lagerMax, 0);
  o.lagerFrist = b.zahl(b.lagerFrist, 1);
  o.lagerAnteil = b.zahl(b.lagerAnteil, 1);
  if (o.lagerAnteil > 100) ende(2, QStringLiteral("--lager-anteil: hoechstens 100"));
  o.tagesmenge = b.zahl(b.tagesmenge, 1);
  // Checked only when --tagesmenge was given. Otherwise a small store such as --lager-max
  // 1073741824 would be refused because of the 4294967296 default, which the user never chose.
  if (p.isSet(b.tagesmenge) && o.tagesmenge >= o.lagerMax)
    ende(2, QStringLiteral("--tagesmenge: nicht unter --lager-max"));
  o.markenFrist = b.zahl(b.markenFrist, 1);
  o.warteschlangeMax = b.zahl(b.schlangeMax, 1);
  o.warteschlangeFrist = b.zahl(b.schlangeFrist, 1);
  o.schlangeJeKonto = b.zahl(b.schlangeJeKonto, 1);
  o.schlangeJePeer = b.zahl(b.schlangeJePeer, 1);
  // Three cases in order: a given value, the 268435456 bytes of memory mode, or the default that
  // Optionen already holds, assigned back to itself. `o.daten` must be set before this line.
  o.schlangenGesamt = p.isSet(b.schlangenGesamt) ? b.zahl(b.schlangenGesamt, 1)
                      : o.daten.isEmpty()        ? kSchlangenImSpeicher
                                                 : o.schlangenGesamt;
  o.registrierungenBytes = b.zahl(b.registrierungenBytes, 1);
  o.ungenutztFrist = b.zahl(b.ungenutztFrist, 1);
  o.geraeteJeTag = b.zahl(b.geraeteJeTag, 1);
  o.fenster = static_cast<int>(b.zahl(b.fenster, 1));
  o.unangemeldetMax = static_cast<int>(b.zahl(b.unangemeldetMax, 1));
  // Raised before anything opens its descriptors.
  const std::int64_t dateiGrenze = hebeDateiGrenze();
  // Without the option the maximum follows from the raised file limit. A given value is taken as
  // it is, even above that; main then logs a warning.
  o.verbindungenMax = p.isSet(b.verbindungenMax) ? b.zahl(b.verbindungenMax, 1) : verbindungenBei(dateiGrenze);
  o.ohneBremse = p.isSet(b.ohneBremse);
  // With the control port the relay runs under tests, whose clients all share loopback.
  o.testModus = netz.steuerung.has_value();
  for (const QString& eintrag : p.values(b.bremse)) {
    // "nachrichten=5/5" splits into the name "nachrichten" and the rate "5/5". Without "=" the
    // index is -1 and with an empty name it is 0; both skip the parsing and are refused below.
    // Names must be among the standard limits, so a typo does not pass unnoticed, and for a
    // repeated name the last entry counts.
    const auto gleich = eintrag.indexOf(QLatin1Char('='));
    const QString name = eintrag.left(gleich);
    const auto rate = gleich > 0 ? Rate::lies(eintrag.mid(gleich + 1)) : std::nullopt;
    if (!rate || !standardBremsen().count(name)) ende(2, QStringLiteral("--bremse: ungueltig: ") + eintrag);
    o.bremsen[name] = *rate;
  }
  return o;
}

// One process a data folder: the lock in it, held while the process lives.
std::unique_ptr<QLockFile> sperreDaten(const Optionen& o) {
  // Memory mode has no folder to protect and gets a null pointer. Otherwise the caller has to keep
  // the returned object, since destroying it releases the lock.
  if (o.daten.isEmpty()) return nullptr;
  if (!QDir().mkpath(o.daten)) ende(4, QStringLiteral("Datenordner nicht anlegbar"));
  // Applies to a folder that already existed too, and narrows it to 0700.
  QFile::setPermissions(o.daten, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  auto sperre = std::make_unique<QLockFile>(o.daten + QStringLiteral("/sperre"));
  // Zero means a lock does not go stale by age. With Qt's default of 30 seconds a second relay
  // could take over the folder of one that has simply been running longer than that.
  sperre->setStaleLockTime(0);
  // Does not wait: a second process on the same folder ends at once with code 4.
  if (!sperre->tryLock(0)) ende(4, QStringLiteral("Datenordner ist gesperrt oder nicht lesbar"));
  return sperre;
}

QSslConfiguration liesTls(const Befehlszeile& b) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  QFile zf(b.p.value(b.zert));
  QFile sf(b.p.value(b.schl));
  if (!zf.open(QIODevice::ReadOnly) || !sf.open(QIODevice::ReadOnly))
    ende(5, QStringLiteral("TLS-Dateien nicht lesbar"));
  const auto kette = QSslCertificate::fromData(zf.readAll(), QSsl::Pem);
  QByteArray schluesselPem = sf.readAll();
  // QSslKey must be told the algorithm and is null when the PEM does not fit it, so EC is tried
  // first and RSA after it. A key of another kind stays null and ends with code 5 below.
  QSslKey schluessel(schluesselPem, QSsl::Ec, QSsl::Pem);
  if (schluessel.isNull()) schluessel = QSslKey(schluesselPem, QSsl::Rsa, QSsl::Pem);
  // Overwrites the key text in this buffer once it has been parsed, so it does not linger in freed
  // memory.
  schluesselPem.fill('\0');
  if (kette.isEmpty() || schluessel.isNull()) ende(5, QStringLiteral("TLS-Dateien unbrauchbar"));
  tls.setLocalCertificateChain(kette);
  tls.setPrivateKey(schluessel);
  // No certificate is asked of clients; TLS here proves only the server to them.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  return tls;
}

// The listeners of a running server and the ports they bound.
struct Lauscher {
  // The relay's listener is set in every case, `steuerung` only with --steuerung. The storage port
  // and host are filled in even when `lager` is null, and then name the relay's listener, so
  // `bereitZeile` needs no case of its own.
  std::unique_ptr<Zugang> relay;
  quint16 relayPort = 0;
  std::unique_ptr<Zugang> lager;  // none when the storage routes share the relay's listener
  QString lagerUrlHost;
  quint16 lagerPort = 0;
  std::unique_ptr<SteuerZugang> steuerung;
  quint16 steuerPort = 0;
};

Lauscher lausche(Kern& kern, const Befehlszeile& b, const Netz& netz, const std::optional<QSslConfiguration>& tls) {
  // Limits keyed by client address spare loopback peers only in test mode (with a control port),
  // where every local client shares one address.
  const bool loopbackFrei = kern.optionen().testModus;
  // Each front gets its limits and TLS settings before listen(), so no connection is accepted
  // without them. A port that cannot be bound ends the process with code 3, which means that a
  // returned object holds every listener that was asked for.
  Lauscher l;
  l.relay = std::make_unique<Zugang>(kern, Rolle::relay);
  l.relay->grenzen.loopbackFrei = loopbackFrei;
  if (tls) l.relay->sslSetup(*tls);
  l.relayPort = l.relay->listen(netz.relay.adresse, netz.relay.port);
  if (l.relayPort == 0) ende(3, QStringLiteral("kann nicht lauschen: ") + b.p.value(b.lauschen));
  // Assumes the shared listener first; the block below overwrites port and host when storage has
  // its own. With --ohne-lager that block is skipped even if --lager-lauschen was given.
  l.lagerPort = l.relayPort;
  l.lagerUrlHost = urlHost(netz.relay.adresse);
  if (netz.lager && !kern.optionen().ohneLager) {
    l.lager = std::make_unique<Zugang>(kern, Rolle::lager);
    l.lager->grenzen.loopbackFrei = loopbackFrei;
    if (tls) l.lager->sslSetup(*tls);
    l.lagerPort = l.lager->listen(netz.lager->adresse, netz.lager->port);
    if (l.lagerPort == 0) ende(3, QStringLiteral("kann nicht lauschen: ") + b.p.value(b.lagerLauschen));
    l.lagerUrlHost = urlHost(netz.lager->adresse);
  }
  if (netz.steuerung) {
    l.steuerung = std::make_unique<SteuerZugang>(kern);
    l.steuerPort = l.steuerung->listen(netz.steuerung->adresse, netz.steuerung->port);
    if (l.steuerPort == 0) ende(3, QStringLiteral("kann nicht lauschen: ") + b.p.value(b.steuerung));
  }
  return l;
}

// The one line on stdout once every listener is bound.
QByteArray bereitZeile(const Optionen& o, const Netz& netz, const Lauscher& l) {
  const QString schema = netz.ohneTls ? QStringLiteral("http") : QStringLiteral("https");
  QString basis = o.basis;
  if (!basis.endsWith(QLatin1Char('/'))) basis += QLatin1Char('/');
  Json bereit = Json::object();
  bereit["bereit"] = true;
  bereit["relay"] = (schema + QStringLiteral("://") + urlHost(netz.relay.adresse) + QLatin1Char(':') +
                     QString::number(l.relayPort) + basis)
                        .toStdString();
  if (!o.ohneLager) {
    bereit["lager"] = (schema + QStringLiteral("://") + l.lagerUrlHost + QLatin1Char(':') +
                       QString::number(l.lagerPort) + QLatin1Char('/'))
                          .toStdString();
  }
  if (l.steuerung) {
    bereit["steuerung"] = (QStringLiteral("http://") + urlHost(netz.steuerung->adresse) + QLatin1Char(':') +
                           QString::number(l.steuerPort) + QLatin1Char('/'))
                              .toStdString();
  }
  bereit["pid"] = static_cast<std::int64_t>(QCoreApplication::applicationPid());
  // The newline completes the line, so a reader that waits for a whole line can go on.
  return kelto::json::compact(bereit) + '\n';
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kelto-relay"));

  Befehlszeile b;
  QCommandLineParser& p = b.p;
  p.setApplicationDescription(QStringLiteral(
      "Der lokale Relay- und Speicherserver von Kelto: JSON ueber HTTPS, eine WebSocket-Leitung je Geraet, "
      "Warteschlangen, Vorschluessel, Geraetelisten, Beitrittsanfragen und Anhangstuecke.\n"
      "Beim Start steht genau eine Zeile {\"bereit\":true,...} auf stdout; alles andere geht ins Protokoll."));
  p.addHelpOption();
  p.addPositionalArgument(QStringLiteral("zertifikate"),
                          QStringLiteral("kelto-relay zertifikate --ziel ORDNER --name HOST [--name HOST ...]: eine "
                                         "frische Test-CA und ein Blattzertifikat (P-256, 90 Tage) fuer diese Namen "
                                         "schreiben (IP-Literale als IP-Namen); Schluesseldateien mit Modus 0600."));
  // parse() rather than process(), which would print errors and exit by itself: this way a bad
  // command line ends with code 2 like the other option errors, and --help is handled below.
  if (!p.parse(QCoreApplication::arguments())) ende(2, p.errorText());
  if (p.isSet(QStringLiteral("help"))) {
    std::fputs(p.helpText().toUtf8().constData(), stdout);
    return 0;
  }
  // Branches off before the listen, TLS and data options are checked, as writing certificates
  // needs none of them. The comparison is with the whole list, so a further word after the command
  // is refused by the next check.
  if (p.positionalArguments() == QStringList{QStringLiteral("zertifikate")}) return schreibeZertifikate(b);
  if (!p.positionalArguments().isEmpty())
    ende(2, QStringLiteral("unbekannter Befehl: ") + p.positionalArguments().join(' '));

  Log log;
  setzeLog(log, b);
  const Netz netz = liesNetz(b);
  const Optionen o = liesOptionen(b, netz);
  {
    // Asks for the limit again only to log it. A maximum above what verbindungenBei gives for it
    // makes the line a warning, as descriptors may then run out before the maximum is reached.
    const std::int64_t dateiGrenze = hebeDateiGrenze();
    const bool knapp = o.verbindungenMax > verbindungenBei(dateiGrenze);
    log.schreibe(
        knapp ? LogStufe::warnung : LogStufe::info, "zugang",
        QStringLiteral("Dateigrenze %1, hoechstens %2 Verbindungen%3")
            .arg(dateiGrenze)
            .arg(o.verbindungenMax)
            .arg(knapp ? QStringLiteral(" (ohne Rand: Annahme pausiert, wenn Deskriptoren fehlen)") : QString()));
  }
  // Taken before the core opens the folder, and declared before `kern`, so that on the way out of
  // main the core is destroyed first and the lock released after it.
  const std::unique_ptr<QLockFile> sperre = sperreDaten(o);
  const std::optional<QSslConfiguration> tls = netz.ohneTls ? std::nullopt : std::optional(liesTls(b));

  std::unique_ptr<Kern> kern;
  try {
    kern = std::make_unique<Kern>(o, kelto::async::systemClock(), log);
  } catch (const std::exception& e) {
    ende(4, QStringLiteral("Datenordner unbrauchbar: ") + QString::fromUtf8(e.what()));
  }
  // Declared after `kern` because each listener keeps a reference to it and must be destroyed
  // first. The ports are bound from here on, but connections are served only once app.exec() runs
  // the loop.
  const Lauscher lauscher = lausche(*kern, b, netz, tls);

  // Signals reach the loop through a socket pair.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPaar) != 0) ende(1, QStringLiteral("socketpair"));
  // Turns the handler's byte into an ordinary event, so the shutdown runs in the loop, where it
  // may log, allocate and use sockets.
  QSocketNotifier signalMelder(signalPaar[1], QSocketNotifier::Read);
  // Lives in main rather than in the lambda, so the handle is still there while the timer runs. A
  // second signal runs `beenden` again and replaces it.
  kelto::async::TimerHandle schluss;
  auto beenden = [&] {
    kern->beende();
    log.schreibe(LogStufe::info, "zugang", QStringLiteral("beendet"));
    // Give close frames a moment to leave, then stop.
    schluss = kern->uhr().after(kAbschied, [] { QCoreApplication::exit(0); });
  };
  // Takes one byte for each call. If several signals arrived, the socket stays readable and the
  // notifier fires again.
  QObject::connect(&signalMelder, &QSocketNotifier::activated, &app, [&] {
    char c;
    [[maybe_unused]] const auto n = ::read(signalPaar[1], &c, 1);
    beenden();
  });
  QObject::connect(kern.get(), &Kern::beendenVerlangt, &app, beenden);
  // Installed only now that the pair exists, so the handler has a valid descriptor. A signal that
  // arrives earlier ends the process in the default way.
  std::signal(SIGTERM, aufSignal);
  std::signal(SIGINT, aufSignal);
  // Without this, writing to a pipe or socket whose reader has gone would kill the whole process;
  // ignored, the write just fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  // Printed after the listeners are bound and the handlers installed, so whoever waits for this
  // line may connect or send SIGTERM at once.
  const QByteArray zeile = bereitZeile(o, netz, lauscher);
  std::fwrite(zeile.constData(), 1, static_cast<std::size_t>(zeile.size()), stdout);
  // A pipe is fully buffered, so without the flush a waiting parent process would not see the
  // line.
  std::fflush(stdout);
  log.schreibe(LogStufe::info, "zugang",
               QStringLiteral("bereit port=%1 tls=%2 daten=%3 listen=%4")
                   .arg(lauscher.relayPort)
                   .arg(netz.ohneTls ? QStringLiteral("aus") : QStringLiteral("an"))
                   .arg(o.daten.isEmpty() ? QStringLiteral("(im Speicher)") : o.daten)
                   .arg(o.listenAus ? QStringLiteral("aus") : QStringLiteral("an")));
  const int code = app.exec();
  // Runs after the loop has stopped, so no further event can reach the core, and before main's
  // locals go, while the core, the log and the folder's lock still exist.
  kern->schreibeStapel();
  return code;
}
