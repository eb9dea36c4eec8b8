/*
 * Builds the relay's parts, routes HTTP requests to them and runs the periodic sweep. A request
 * passes from http through bearbeite and sicher to route, which picks a handler; refusals travel
 * as Ablehnung exceptions until sicher turns them into answers, and vermerke counts and logs them.
 * Two paths leave this course: a registration may answer later through a callback, and an upload
 * is started by vorAblage before its body is read. The parts share one server time, store, set of
 * budgets and hooks, so construction order matters, and moving the clock triggers a sweep.
 */
#include "kern.h"

#include "haken.h"
#include "lager.h"
#include "leitung.h"
#include "listen.h"
#include "planer.h"
#include "pruefung.h"
#include "registrierung.h"
#include "sqlite_speicher.h"
#include "steuerung.h"
#include "zeit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace kelto::relay {

using json::Json;
using namespace grenzen;

namespace {

// The store's file in the data folder, which is made (mode 0700) when missing.
QString datenbank(const QString& daten) {
  QDir().mkpath(daten);
  // Set on every start, so a folder that already existed is narrowed to its owner as well.
  QFile::setPermissions(daten, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return daten + QStringLiteral("/relay.db");
}

// 405 with an `Allow` header when the request's method is not the one a route takes.
std::optional<Antwort> methodeFalsch(const Anfrage& a, const char* erlaubt) {
  // Compared byte for byte, so "get" is not "GET".
  if (a.methode == erlaubt) return std::nullopt;
  Antwort f = Antwort::fehler(405, text(Grund::methodeNichtErlaubt));
  f.kopf.append(qMakePair(QByteArray("Allow"), QByteArray(erlaubt)));
  return f;
}

}  // namespace

// The defaults by budget name, handed to Bremsen together with the options' own values. Code asks
// for a budget by these keys, as route does with "http", so a key must be renamed in both places.
const std::map<QString, Rate>& standardBremsen() {
  static const std::map<QString, Rate> b = {
      {QStringLiteral("nachrichten"), {5000, 20000}},
      {QStringLiteral("geraeusch"), {2, 10}},
      {QStringLiteral("rahmen"), {20.0 / 60, 20}},
      {QStringLiteral("marken"), {50, 500}},
      {QStringLiteral("http"), {500, 2000}},
      {QStringLiteral("handschlaege"), {grenzen::kHandschlagRate, grenzen::kHandschlagSchub}},
      {QStringLiteral("buendel"), {1, 60}},
      {QStringLiteral("buendel_lokal"), {10, 600}},
      {QStringLiteral("anmeldung"), {0.5, 30}},
      {QStringLiteral("fehlversuche"), {0.5, 30}},
      {QStringLiteral("listen"), {0.5, 30}},
      {QStringLiteral("beitritte"), {0.5, 30}},
      {QStringLiteral("nachrichten_bytes"), {grenzen::kNachrichtenBytesRate, grenzen::kNachrichtenBytesSchub}},
      {QStringLiteral("leitung_rahmen"), {grenzen::kLeitungRahmenRate, grenzen::kLeitungRahmenSchub}},
      {QStringLiteral("nachlauf_bytes"), {grenzen::kNachlaufBytesRate, grenzen::kNachlaufBytesSchub}},
  };
  return b;
}

// Reads two numbers with one slash between them: "0.5/30" gives {0.5, 30}. The first may be 0 but
// not negative, the second must be at least 1; other text yields nothing.
std::optional<Rate> Rate::lies(const QString& text) {
  const auto teile = text.split(QLatin1Char('/'));
  if (teile.size() != 2) return std::nullopt;
  bool ok1 = false;
  bool ok2 = false;
  const double r = teile[0].toDouble(&ok1);
  const double b = teile[1].toDouble(&ok2);
  if (!ok1 || !ok2 || r < 0 || b < 1) return std::nullopt;
  return Rate{r, b};
}

void Log::schreibe(LogStufe stufe, const char* modul, const QString& text) const {
  if (!an(stufe)) return;
  // Indexed by the numeric value of LogStufe, so the order here must follow that enum.
  static const char* const kNamen[] = {"fehler", "warnung", "info", "debug"};
  // Columns of a log line: level, part, then the event.
  constexpr int kStufeBreite = 8;
  constexpr int kModulBreite = 10;
  // The line is built whole and written in one call. Padding does not cut: "zugang" gets four
  // blanks to fill ten columns, while a part name of ten or more letters runs straight into the
  // text.
  const QByteArray zeile = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                           QByteArray(kNamen[static_cast<int>(stufe)]).leftJustified(kStufeBreite) +
                           QByteArray(modul).leftJustified(kModulBreite) + text.toUtf8() + '\n';
  // Flushed after each line, so the latest events do not linger in the stdio buffer if the process
  // dies.
  std::fwrite(zeile.constData(), 1, static_cast<std::size_t>(zeile.size()), _ziel);
  std::fflush(_ziel);
}

QString Log::adresse(const QString& a) const {
  // Enough to tell addresses apart in a log, too little to name anyone.
  constexpr qsizetype kKurz = 8;
  return an(LogStufe::debug) ? a : a.left(kKurz) + QStringLiteral("\u2026");
}

// _haken is taken from _steuerung, which must therefore exist first. Steuerung receives *this
// while Lager, Leitungen, Registrierung and Listen are not yet made, so its constructor must not
// reach for them. An empty data path creates no folder, and the store gets an empty name.
Kern::Kern(Optionen optionen, async::Clock& uhr, Log& log)
    : _o(std::move(optionen)),
      _uhr(uhr),
      _log(log),
      _zeit(std::make_unique<Serverzeit>(uhr)),
      _planer(std::make_unique<Planer>(uhr)),
      _pforte(std::make_unique<Pforte>(_o.verbindungenMax)),
      _speicher(std::make_unique<SqliteSpeicher>(_o.daten.isEmpty() ? QString() : datenbank(_o.daten))),
      _bremsen(std::make_unique<Bremsen>(standardBremsen(), _o.bremsen, _o.ohneBremse, _o.testModus)),
      _steuerung(std::make_unique<Steuerung>(*this)),
      _haken(_steuerung->haken()) {
  // Made in the body because each of these needs parts set up above: Leitungen takes the Lager by
  // reference, and the two after it call back into Leitungen.
  _lager = std::make_unique<Lager>(_o, *_speicher, _haken, _log, *_zeit, *_bremsen);
  _leitungen = std::make_unique<Leitungen>(Leitungen::Teile{.o = _o,
                                                            .zeit = *_zeit,
                                                            .planer = *_planer,
                                                            .log = _log,
                                                            .speicher = *_speicher,
                                                            .bremsen = *_bremsen,
                                                            .tagesmenge = _tagesmenge,
                                                            .haken = _haken,
                                                            .lager = *_lager,
                                                            .ablehnungen = _ablehnungen});
  // The callbacks hold this reference rather than `this`; it refers to the object owned by
  // _leitungen, which must not be replaced while Registrierung or Listen can still call.
  Leitungen& netz = *_leitungen;
  _registrierung = std::make_unique<Registrierung>(
      _o, *_speicher, *_bremsen, _log, *_zeit,
      [&netz](const QString& adresse, std::int64_t geraet) { netz.vorratKnapp(adresse, geraet); });
  _listen = std::make_unique<Listen>(
      _o, *_speicher, *_bremsen, _log, *_zeit,
      Listen::Folgen{
          .neueListe = [&netz](const QString& adresse, std::int64_t epoche,
                               const std::vector<std::int64_t>& fallen) { netz.neueListe(adresse, epoche, fallen); },
          .neuerBeitritt =
              [&netz](const QString& adresse) {
                netz.anAlle(adresse, Json{{"type", "beitritt"}});
              }});
  _planer->plane(kFegeTakt, [this] { fegeRegelmaessig(); });
}

Kern::~Kern() = default;

std::int64_t Kern::jetztMikros() const { return _zeit->jetztMikros(); }

std::int64_t Kern::jetzt() const { return _zeit->jetzt(); }

std::size_t Kern::leitungen() const { return _leitungen->anzahl(); }

std::optional<Antwort> Kern::pruefeUpgrade(const Anfrage& anfrage) { return _leitungen->pruefeUpgrade(anfrage); }

void Kern::neueLeitung(std::unique_ptr<QTcpSocket> socket, const Anfrage& upgrade) {
  _leitungen->neueLeitung(std::move(socket), upgrade);
}

void Kern::rahmenOhneSocket(const QString& adresse, std::int64_t geraet, bool angemeldet, const QString& text) {
  _leitungen->rahmenOhneSocket(adresse, geraet, angemeldet, text);
}

void Kern::beende() { _leitungen->beende(); }

void Kern::schreibeStapel() { _leitungen->schreibeStapel(); }

// ---- routing

Antwort Kern::http(const Anfrage& a, bool lagerListener) {
  // No callback is passed, so route cannot defer: a registration is handled within the call, and
  // the flag stays false.
  bool verschoben = false;
  return bearbeite(a, lagerListener, nullptr, verschoben);
}

QThreadPool& Kern::pruefArbeiter() { return _registrierung->arbeiter(); }

// Calls `fertig` before returning unless the answer was deferred; then the registration's callback
// does so. A caller must be ready for both.
void Kern::http(const Anfrage& a, bool lagerListener, std::function<void(Antwort)> fertig) {
  // A registration takes this copy once it is under way; a refusal before that goes to `fertig`.
  std::function<void(Antwort)> spaeter = fertig;
  bool verschoben = false;
  Antwort antwort = bearbeite(a, lagerListener, &spaeter, verschoben);
  if (!verschoben) fertig(std::move(antwort));
}

// `spaeter` may be null, meaning the answer must be ready on return. When `verschoben` comes back
// true, the returned Antwort is an empty placeholder and must not be sent.
Antwort Kern::bearbeite(const Anfrage& a, bool lagerListener, std::function<void(Antwort)>* spaeter, bool& verschoben) {
  QString routenName;
  std::optional<Grund> grund;
  Antwort antwort = sicher([&] { return route(a, lagerListener, routenName, spaeter, &verschoben); }, grund, _log);
  // A deferred answer is recorded by the registration's callback instead; recording it here too
  // would judge the placeholder.
  if (!verschoben) vermerke(a.methode, a.pfad, routenName, antwort, grund);
  return antwort;
}

// Keeps exceptions from leaving a handler. A refusal becomes its own status and detail; any other
// std::exception becomes a 500 whose text goes to the log only, while the peer sees a fixed
// message. `grund` stays untouched on success.
Antwort sicher(const std::function<Antwort()>& handler, std::optional<Grund>& grund, const Log& log) {
  try {
    return handler();
  } catch (const Ablehnung& e) {
    grund = e.grund;
    return Antwort::fehler(e.status, e.detail());
  } catch (const std::exception& e) {
    log.schreibe(LogStufe::fehler, "zugang", QStringLiteral("interner Fehler: ") + QString::fromUtf8(e.what()));
    grund = Grund::internerFehler;
    return Antwort::fehler(500, text(Grund::internerFehler));
  }
}

void Kern::vermerke(const QByteArray& methode, const QString& pfad, const QString& routenName, const Antwort& antwort,
                    std::optional<Grund> grund) {
  // Answers made without a refusal: a wrong method, or a fault rule.
  if (!grund && antwort.status >= 400) grund = antwort.status == 405 ? Grund::methodeNichtErlaubt : Grund::stoerung;
  if (!grund) return;
  _ablehnungen.zaehle(*grund);
  // The path and the detail may hold text of the peer: cut short.
  _log.schreibe(LogStufe::warnung, "zugang",
                peerText(QString::fromLatin1(methode)) + QLatin1Char(' ') +
                    (routenName.isEmpty() ? peerText(pfad) : routenName) + QStringLiteral(" abgelehnt ") +
                    QString::number(antwort.status) + QLatin1Char(' ') + peerText(antwort.detail()));
}

// Tries storage paths first, then relay paths below the base. It either returns an answer or
// throws Ablehnung, and fills `routenName` once a route is settled, so that earlier refusals are
// logged with the path instead.
Antwort Kern::route(const Anfrage& a, bool lagerListener, QString& routenName, std::function<void(Antwort)>* spaeter,
                    bool* verschoben) {
  const QString& p = a.pfad;
  const QStringList teile = p.split(QLatin1Char('/'));  // leading "" first
  // Every request costs a token, a refused one as well: the front reads the peer's next request
  // only once one is back, so refusals cannot be had faster than the budget's rate.
  if (const auto peer = _bremsen->peer(a.gegenstelle);
      peer && (*_bremsen)["http"].nimmAuf(*peer, 1, jetztMikros()) > 0) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }

  // Storage routes at the root.
  const bool lagerPfad =
      teile.size() == 3 && (teile[1] == QLatin1String("ablegen") || teile[1] == QLatin1String("blob") ||
                            teile[1] == QLatin1String("wegwerfen"));
  // With a listener of its own for storage, the main one does not serve these paths: there
  // "/blob/x" goes on to the relay routes below.
  if (lagerPfad && !_o.ohneLager && (lagerListener || !_o.lagerEigen)) {
    return lagerRoute(a, teile[1], teile[2], routenName);
  }
  // The storage listener serves nothing else, so relay routes cannot be reached through it.
  if (lagerListener) lehneAb(404, Grund::unbekannterPfad);

  // Relay routes below the base path.
  QString basis = _o.basis;
  // Chopping the slash lets "/k" and "/k/" mean the same base, and "/" becomes empty. For
  // "/k/prekey/x" the pieces in `r` are then "", "prekey" and "x", which puts the address at r[2].
  if (basis.endsWith(QLatin1Char('/'))) basis.chop(1);
  if (!p.startsWith(basis + QLatin1Char('/'))) lehneAb(404, Grund::unbekannterPfad);
  const QStringList r = p.mid(basis.size()).split(QLatin1Char('/'));
  if (a.host.startsWith(QLatin1String("dateien."))) lehneAb(421, Grund::falscherHost);

  // A route: its name, the method it takes, the address in its path (checked), its handler.
  const auto weiter = [&](const char* name, const char* erlaubt, const QString& adresse,
                          const std::function<Antwort()>& f) {
    // Method and address come before the hook, so a fault rule does not see requests that fail
    // these checks. A null address means the route has none.
    if (const auto falsch = methodeFalsch(a, erlaubt)) return *falsch;
    if (!adresse.isNull() && !pruefung::istAdresse(adresse)) lehneAb(400, Grund::adresseUngueltig);
    routenName = QString::fromLatin1(name);
    Merkmale m{.route = routenName};
    if (!adresse.isNull()) m.adresse = adresse;
    const AntwortEingriff e = _haken.antwort(AntwortOrt::relay, m);
    // A replacement answer skips the handler, so the request has no effect on the store.
    if (e.statt) return *e.statt;
    // A refusal thrown by the handler passes over the next step, so delay, cut and portions reach
    // only answers it returned.
    Antwort x = f();
    e.wendeAn(x);
    return x;
  };
  const auto ist = [&](std::initializer_list<const char*> stuecke) {
    // One more than the pieces named, for the empty string before the leading slash. A null piece
    // matches any text, which the route must then check itself.
    if (r.size() != static_cast<qsizetype>(stuecke.size()) + 1) return false;
    qsizetype i = 1;
    for (const char* stueck : stuecke) {
      if (stueck && r[i] != QLatin1String(stueck)) return false;
      ++i;
    }
    return true;
  };

  if (ist({"register", "challenge"})) {
    return weiter("register_challenge", "POST", {}, [&] { return _registrierung->challenge(a); });
  }
  // Without a callback, or with the wrong method, this falls to the plain route below, which
  // answers at once or gives the 405.
  if (ist({"register"}) && spaeter && !methodeFalsch(a, "POST")) {
    // Verified in steps: the fault rule and the record of a refusal apply to the answer once it
    // is there.
    routenName = QStringLiteral("register");
    const AntwortEingriff e = _haken.antwort(AntwortOrt::relay, Merkmale{.route = routenName});
    if (e.statt) return *e.statt;
    // Method and path are copied since `a` is only a reference and may be gone when the answer
    // comes. The hook's verdict was taken beforehand and travels along.
    _registrierung->registriere(a, [this, e, methode = a.methode, pfad = a.pfad, fertig = std::move(*spaeter)](
                                       Antwort x, std::optional<Grund> grund) {
      e.wendeAn(x);
      vermerke(methode, pfad, QStringLiteral("register"), x, grund);
      fertig(std::move(x));
    });
    *verschoben = true;
    return {};
  }
  if (ist({"register"})) return weiter("register", "POST", {}, [&] { return _registrierung->registriere(a); });
  if (ist({"prekey", nullptr})) {
    if (!a.mitAbfrage) return weiter("prekey", "GET", r[2], [&] { return _registrierung->buendel(r[2], a); });
    // Checked here as well as in `weiter`, so that a wrong method or address is reported ahead of
    // an unknown query.
    if (auto falsch = methodeFalsch(a, "GET")) return *falsch;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    if (a.abfrage != QLatin1String("nur_geraete=1")) lehneAb(400, Grund::anfrageUngueltig);
    return weiter("prekey_geraete", "GET", r[2], [&] { return _registrierung->nurGeraete(r[2]); });
  }
  if (ist({"geraeteliste"})) return weiter("geraeteliste_setzen", "POST", {}, [&] { return _listen->setze(a); });
  if (ist({"geraeteliste", "beitritt"})) {
    return weiter("beitritt", "POST", {}, [&] { return _listen->beitritt(a); });
  }
  if (ist({"geraeteliste", nullptr})) {
    return weiter("geraeteliste_holen", "GET", r[2], [&] { return _listen->hole(r[2]); });
  }
  if (ist({"geraeteliste", nullptr, "beitritte"})) {
    return weiter("beitritte_holen", "GET", r[2], [&] { return _listen->holeBeitritte(r[2]); });
  }
  lehneAb(404, Grund::unbekannterPfad);
}

// Decides on a request before its body is read. An answer means the request is finished; nothing
// returned means `ablage` holds the started upload, which the body is to be fed into.
std::optional<Antwort> Kern::vorAblage(const Anfrage& a, bool lagerListener,
                                       std::unique_ptr<Lager::Unterwegs>& ablage) {
  // Drops an upload left from an earlier call, so the caller cannot mistake it for this request's.
  ablage.reset();
  const QStringList teile = a.pfad.split(QLatin1Char('/'));
  const bool hier = teile.size() == 3 && teile[1] == QLatin1String("ablegen") && !_o.ohneLager &&
                    (lagerListener || !_o.lagerEigen) && a.methode == "PUT" &&
                    !a.host.startsWith(QLatin1String("relay."));
  // Any other answer does not look at the body: it is given now, and the body never read.
  if (!hier) return http(a, lagerListener);
  try {
    ablage = _lager->beginne(teile[2], a);
  } catch (const Ablehnung& e) {
    // This path does not go through bearbeite, so the refusal has to be counted and logged here.
    _ablehnungen.zaehle(e.grund);
    _log.schreibe(LogStufe::warnung, "zugang",
                  QStringLiteral("PUT lager.ablegen abgelehnt %1 %2").arg(e.status).arg(e.detail()));
    return Antwort::fehler(e.status, e.detail());
  }
  return std::nullopt;
}

// `art` must be one of the three names that route lets through, because whatever is neither
// "ablegen" nor "blob" is taken as a deletion.
Antwort Kern::lagerRoute(const Anfrage& a, const QString& art, const QString& kennung, QString& routenName) {
  if (a.host.startsWith(QLatin1String("relay."))) lehneAb(421, Grund::falscherHost);
  routenName = QStringLiteral("lager.") + art;
  if (art == QLatin1String("ablegen")) {
    if (auto falsch = methodeFalsch(a, "PUT")) return *falsch;
    return _lager->ablegen(kennung, a);
  }
  if (art == QLatin1String("blob")) {
    if (auto falsch = methodeFalsch(a, "GET")) return *falsch;
    return _lager->holen(kennung, a.dateiErlaubt);
  }
  if (auto falsch = methodeFalsch(a, "DELETE")) return *falsch;
  return _lager->wegwerfen(kennung);
}

// ---- relay names

QStringList angekuendigteNamen(const Optionen& o) { return o.keineNamen ? QStringList() : o.namen; }

// Nothing at all when names are switched off, but an empty array when they are on and none is
// configured; callers can tell the two apart.
std::optional<Json> namenJson(const Optionen& o) {
  if (o.keineNamen) return std::nullopt;
  Json namen = Json::array();
  for (const QString& n : o.namen) namen.push_back(n.toStdString());
  return namen;
}

// A name that is given must be announced and equal the host, letter for letter. One left out is
// refused only if the host itself is announced: with names {a}, host a needs the name, host b does
// not. With names switched off, any given name is refused.
std::optional<Grund> pruefeRelayName(const Optionen& o, const std::optional<QString>& relay, const QString& host) {
  const QStringList namen = angekuendigteNamen(o);
  if (relay) {
    if (!namen.contains(*relay) || *relay != host) return Grund::relayNameUnbekannt;
    return std::nullopt;
  }
  if (namen.contains(host)) return Grund::relayNameFehlt;
  return std::nullopt;
}

// ---- for the control port

Antwort Kern::steuerung(const Anfrage& anfrage) { return _steuerung->route(anfrage); }

void Kern::halteUhr(bool halten) { _zeit->halte(halten); }

// Sweeps and checks deadlines at once, so whatever the jump made expire is handled before the
// signal goes out and the new time is returned.
std::int64_t Kern::stelleVor(std::int64_t sekunden) {
  _zeit->vor(sekunden);
  fege();
  _leitungen->pruefeFristen();
  Q_EMIT uhrVerstellt();
  return jetzt();
}

void Kern::vergiss() {
  // Lines come first, so that they have let go of their state before the store beneath them is
  // emptied.
  _leitungen->vergiss();
  _speicher->leere();
  _registrierung->vergiss();
  _bremsen->leere();
  _tagesmenge.leere();
  _lager->vergiss();
}

// ---- periodic work

void Kern::fegeRegelmaessig() {
  fege();
  // Not from inside the callback of a fired handle: posted to the event loop.
  QMetaObject::invokeMethod(
      this, [this] { _planer->raeume(); }, Qt::QueuedConnection);
  // Each run plans the next one, so a sweep that threw out of here would end the series.
  _planer->plane(kFegeTakt, [this] { fegeRegelmaessig(); });
}

void Kern::fege() {
  // Read once, so that the cutoffs below count back from the same second.
  const std::int64_t t = jetzt();
  _registrierung->fege();
  // Runs ahead of the store's sweep, so that the sweep works on what the batch has written.
  schreibeStapel();
  bool schlangenGekuerzt = false;
  std::vector<Speicher::Absender> weg;
  try {
    schlangenGekuerzt = _speicher->fege(t, t - _o.warteschlangeFrist, t - grenzen::kListeOhneGeraetFrist, &weg);
  } catch (const std::exception& e) {
    // Nothing changed; the next sweep tries again.
    _log.schreibe(LogStufe::fehler, "speicher", QStringLiteral("Fegen fehlgeschlagen: ") + QString::fromUtf8(e.what()));
    // Lines, storage and budgets are left alone too, as they are swept on the strength of what the
    // store has just removed.
    return;
  }
  try {
    // In a try of its own: a failure here is logged and the remaining sweeps still run, because
    // the first one has already changed the store.
    for (const auto& [adresse, geraet] : _speicher->fegeUngenutzte(t - _o.ungenutztFrist)) {
      _log.schreibe(LogStufe::info, "buendel",
                    QStringLiteral("ungenutzt entfernt adresse=%1 geraet=%2").arg(_log.adresse(adresse)).arg(geraet));
      _leitungen->ungenutztWeg(adresse, geraet);
    }
  } catch (const std::exception& e) {
    _log.schreibe(LogStufe::fehler, "speicher", QStringLiteral("Fegen fehlgeschlagen: ") + QString::fromUtf8(e.what()));
  }
  // Passes on what the first sweep found, so that the lines can follow the shortened queues and
  // the senders in `weg`.
  _leitungen->fege(schlangenGekuerzt, weg);
  _lager->fege();
  _bremsen->raeume(jetztMikros());
  _tagesmenge.raeume(t);
}

}  // namespace kelto::relay
