#include "kern.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/wire/etiketten.h"
#include "core/wire/geraeteliste.h"
#include "core/wire/prekey_bundle.h"
#include "haken.h"
#include "kern_intern.h"
#include "lager.h"
#include "listen.h"
#include "pruefung.h"
#include "registrierung.h"
#include "signal/curve.h"
#include "signal/mlkem.h"
#include "signiert.h"
#include "sqlite_speicher.h"
#include "steuerung.h"
#include "zeit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>

namespace kelto::relay {

using json::Json;
using pruefung::Leser;

using namespace grenzen;

const std::map<QString, Rate>& standardBremsen() {
  static const std::map<QString, Rate> b = {
      {QStringLiteral("nachrichten"), {5000, 20000}}, {QStringLiteral("geraeusch"), {2, 10}},
      {QStringLiteral("rahmen"), {20.0 / 60, 20}},    {QStringLiteral("marken"), {50, 500}},
      {QStringLiteral("http"), {500, 2000}},          {QStringLiteral("buendel"), {1, 60}},
      {QStringLiteral("buendel_lokal"), {10, 600}},   {QStringLiteral("anmeldung"), {0.5, 30}},
      {QStringLiteral("fehlversuche"), {0.5, 30}},    {QStringLiteral("listen"), {0.5, 30}},
      {QStringLiteral("beitritte"), {0.5, 30}},
  };
  return b;
}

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
  static const char* const kNamen[] = {"fehler", "warnung", "info", "debug"};
  const QByteArray zeile = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                           QByteArray(kNamen[static_cast<int>(stufe)]).leftJustified(8) +
                           QByteArray(modul).leftJustified(10) + text.toUtf8() + '\n';
  std::fwrite(zeile.constData(), 1, static_cast<std::size_t>(zeile.size()), _ziel);
  std::fflush(_ziel);
}

QString Log::adresse(const QString& a) const { return an(LogStufe::debug) ? a : a.left(8) + QStringLiteral("\u2026"); }

Kern::Kern(Optionen optionen, async::Clock& uhr, Log& log)
    : _o(std::move(optionen)), _uhr(uhr), _log(log), _zeit(std::make_unique<Serverzeit>(uhr)) {
  if (_o.daten.isEmpty()) {
    _speicher = std::make_unique<SqliteSpeicher>(QString());
  } else {
    QDir().mkpath(_o.daten);
    QFile::setPermissions(_o.daten, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    _speicher = std::make_unique<SqliteSpeicher>(_o.daten + QStringLiteral("/relay.db"));
  }
  _bremsen = std::make_unique<Bremsen>(standardBremsen(), _o.bremsen, _o.ohneBremse, _o.testModus);
  // Under test the control port's fault rules act at the hooks; otherwise nothing does.
  if (_o.testModus) {
    _haken = std::make_unique<StoerHaken>(_stoerungen);
  } else {
    _haken = std::make_unique<Haken>();
  }
  _lager = std::make_unique<Lager>(_o, *_speicher, *_haken, _log, *_zeit);
  _registrierung = std::make_unique<Registrierung>(
      _o, *_speicher, *_bremsen, _log, *_zeit,
      [this](const QString& adresse, std::int64_t geraet) { vorratKnapp(adresse, geraet); });
  _listen = std::make_unique<Listen>(
      _o, *_speicher, *_bremsen, _log, *_zeit,
      Listen::Folgen{
          .neueListe = [this](const QString& adresse, std::int64_t epoche,
                              const std::vector<std::int64_t>& fallen) { neueListe(adresse, epoche, fallen); },
          .neuerBeitritt =
              [this](const QString& adresse) {
                anAlle(adresse, Json{{"type", "beitritt"}});
              }});
  _steuerung = std::make_unique<Steuerung>(*this, *_speicher, *_lager, _stoerungen);
  plane(kFegeTakt, [this] { fegeRegelmaessig(); });
}

Kern::~Kern() {
  for (auto& [n, l] : _leitungen) {
    if (l->ws) l->ws->disconnect(this);
  }
}

std::int64_t Kern::jetztMikros() const { return _zeit->jetztMikros(); }

std::int64_t Kern::jetzt() const { return _zeit->jetzt(); }

Bremse& Kern::bremse(const char* name) { return (*_bremsen)[name]; }

void Kern::plane(std::chrono::milliseconds ms, std::function<void()> tat) {
  // Handles are kept until they fired and dropped later, never inside their own callback.
  auto g = std::make_shared<Geplant>();
  std::weak_ptr<Geplant> schwach = g;
  g->handle = _uhr.after(ms, [schwach, tat = std::move(tat)] {
    if (auto p = schwach.lock()) p->fertig = true;
    tat();
  });
  _geplant.push_back(std::move(g));
}

// ---- routing

Antwort Kern::http(const Anfrage& a, bool lagerListener) {
  QString routenName;
  Antwort antwort;
  std::optional<Grund> grund;
  try {
    antwort = route(a, lagerListener, routenName);
    // Answers made without a refusal: a wrong method, or a fault rule.
    if (antwort.status >= 400) grund = antwort.status == 405 ? Grund::methodeNichtErlaubt : Grund::stoerung;
  } catch (const Ablehnung& e) {
    antwort = Antwort::fehler(e.status, e.detail());
    grund = e.grund;
  } catch (const std::exception& e) {
    _log.schreibe(LogStufe::fehler, "zugang", QStringLiteral("interner Fehler: ") + QString::fromUtf8(e.what()));
    antwort = Antwort::fehler(500, text(Grund::internerFehler));
    grund = Grund::internerFehler;
  }
  if (grund) {
    zaehle(*grund);
    // The path and the detail may hold text of the peer: cut short.
    _log.schreibe(LogStufe::warnung, "zugang",
                  peerText(QString::fromLatin1(a.methode)) + QLatin1Char(' ') +
                      (routenName.isEmpty() ? peerText(a.pfad) : routenName) + QStringLiteral(" abgelehnt ") +
                      QString::number(antwort.status) + QLatin1Char(' ') + peerText(antwort.detail()));
  }
  return antwort;
}

Antwort Kern::route(const Anfrage& a, bool lagerListener, QString& routenName) {
  const QString& p = a.pfad;
  const QStringList teile = p.split(QLatin1Char('/'));  // leading "" first
  auto methode = [&](const char* erlaubt) {
    if (a.methode != erlaubt) {
      Antwort f = Antwort::fehler(405, text(Grund::methodeNichtErlaubt));
      f.kopf.append(qMakePair(QByteArray("Allow"), QByteArray(erlaubt)));
      return std::optional<Antwort>(f);
    }
    return std::optional<Antwort>();
  };
  if (const auto peer = peerSchluessel(a.gegenstelle); peer && !bremse("http").nimm(*peer, jetztMikros())) {
    lehneAb(429, Grund::zuVieleAnfragen);
  }

  // Storage routes at the root.
  const bool lagerPfad =
      teile.size() == 3 && (teile[1] == QLatin1String("ablegen") || teile[1] == QLatin1String("blob") ||
                            teile[1] == QLatin1String("wegwerfen"));
  if (lagerPfad && !_o.ohneLager && (lagerListener || !_o.lagerEigen)) {
    if (a.host.startsWith(QLatin1String("relay."))) lehneAb(421, Grund::falscherHost);
    const QString kennung = teile[2];
    routenName = QStringLiteral("lager.") + teile[1];
    if (teile[1] == QLatin1String("ablegen")) {
      if (auto f = methode("PUT")) return *f;
      return _lager->ablegen(kennung, a);
    }
    if (teile[1] == QLatin1String("blob")) {
      if (auto f = methode("GET")) return *f;
      return _lager->holen(kennung);
    }
    if (auto f = methode("DELETE")) return *f;
    return _lager->wegwerfen(kennung);
  }
  if (lagerListener) lehneAb(404, Grund::unbekannterPfad);

  // Relay routes below the base path.
  QString basis = _o.basis;
  if (basis.endsWith(QLatin1Char('/'))) basis.chop(1);
  if (!p.startsWith(basis + QLatin1Char('/'))) lehneAb(404, Grund::unbekannterPfad);
  const QStringList r = p.mid(basis.size()).split(QLatin1Char('/'));
  if (a.host.startsWith(QLatin1String("dateien."))) lehneAb(421, Grund::falscherHost);

  Merkmale m;
  auto mitStoerung = [&](const QString& name, const QString& adresse, const std::function<Antwort()>& f) {
    routenName = name;
    m.route = name;
    if (!adresse.isEmpty()) m.adresse = adresse;
    const AntwortEingriff e = _haken->http(m);
    if (e.statt) return *e.statt;
    Antwort x = f();
    e.wendeAn(x);
    return x;
  };

  if (r.size() == 3 && r[1] == QLatin1String("register") && r[2] == QLatin1String("challenge")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("register_challenge"), {}, [&] { return _registrierung->challenge(a); });
  }
  if (r.size() == 2 && r[1] == QLatin1String("register")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("register"), {}, [&] { return _registrierung->registriere(a); });
  }
  if (r.size() == 3 && r[1] == QLatin1String("prekey")) {
    if (auto f = methode("GET")) return *f;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    if (a.mitAbfrage) {
      if (a.abfrage != QLatin1String("nur_geraete=1")) lehneAb(400, Grund::anfrageUngueltig);
      return mitStoerung(QStringLiteral("prekey_geraete"), r[2], [&] { return _registrierung->nurGeraete(r[2]); });
    }
    return mitStoerung(QStringLiteral("prekey"), r[2], [&] { return _registrierung->buendel(r[2], a); });
  }
  if (r.size() == 2 && r[1] == QLatin1String("geraeteliste")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("geraeteliste_setzen"), {}, [&] { return _listen->setze(a); });
  }
  if (r.size() == 3 && r[1] == QLatin1String("geraeteliste") && r[2] == QLatin1String("beitritt")) {
    if (auto f = methode("POST")) return *f;
    return mitStoerung(QStringLiteral("beitritt"), {}, [&] { return _listen->beitritt(a); });
  }
  if (r.size() == 3 && r[1] == QLatin1String("geraeteliste")) {
    if (auto f = methode("GET")) return *f;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    return mitStoerung(QStringLiteral("geraeteliste_holen"), r[2], [&] { return _listen->hole(r[2]); });
  }
  if (r.size() == 4 && r[1] == QLatin1String("geraeteliste") && r[3] == QLatin1String("beitritte")) {
    if (auto f = methode("GET")) return *f;
    if (!pruefung::istAdresse(r[2])) lehneAb(400, Grund::adresseUngueltig);
    return mitStoerung(QStringLiteral("beitritte_holen"), r[2], [&] { return _listen->holeBeitritte(r[2]); });
  }
  lehneAb(404, Grund::unbekannterPfad);
}

std::optional<QString> Kern::peerSchluessel(const QHostAddress& gegenstelle) const {
  return _bremsen->peer(gegenstelle);
}

// ---- relay names

QStringList angekuendigteNamen(const Optionen& o) { return o.keineNamen ? QStringList() : o.namen; }

std::optional<Json> namenJson(const Optionen& o) {
  if (o.keineNamen) return std::nullopt;
  Json namen = Json::array();
  for (const QString& n : o.namen) namen.push_back(n.toStdString());
  return namen;
}

std::optional<Grund> pruefeRelayName(const Optionen& o, const std::optional<QString>& relay, const QString& host) {
  const QStringList namen = angekuendigteNamen(o);
  if (relay) {
    if (!namen.contains(*relay) || *relay != host) return Grund::relayNameUnbekannt;
    return std::nullopt;
  }
  if (namen.contains(host)) return Grund::relayNameFehlt;
  return std::nullopt;
}

// ---- state queries

bool Kern::inSchonfrist(const QString& adresse, std::int64_t geraet) const {
  const auto it = _schonfrist.find({adresse, geraet});
  return it != _schonfrist.end();
}

void Kern::neueListe(const QString& adresse, std::int64_t epoche, const std::vector<std::int64_t>& fallen) {
  // Dropped devices keep their line and queue through the grace period.
  for (const std::int64_t g : fallen) {
    _schonfrist[{adresse, g}] = epoche;
    plane(kSchonfrist, [this, adresse, g, epoche] { nachSchonfrist(adresse, g, epoche); });
  }
  for (const auto& [p, l] : _leitungen) {
    if (!l->angemeldet || l->adresse != adresse || inSchonfrist(adresse, l->geraet)) continue;
    sende(l.get(), Json{{"type", "geraeteliste"}, {"epoche", epoche}});
  }
}

void Kern::nachSchonfrist(const QString& adresse, std::int64_t geraet, std::int64_t epoche) {
  const auto it = _schonfrist.find({adresse, geraet});
  if (it == _schonfrist.end() || it->second != epoche) return;
  _schonfrist.erase(it);
  if (_speicher->registriert(adresse, geraet)) return;  // a new installation registered under this id meanwhile
  if (Leitung* l = angemeldet(adresse, geraet)) {
    sende(l, Json{{"type", "abgemeldet"}, {"epoche", epoche}});
    schliesse(l, 4410, QStringLiteral("nicht in der Geraeteliste"));
  }
  schreibeStapel();
  _speicher->leereSchlange(adresse, geraet);
  _schlangen.erase({adresse, geraet});
}

// ---- for the control port

Antwort Kern::steuerung(const Anfrage& anfrage) { return _steuerung->route(anfrage); }

std::size_t Kern::trenne(const Trennung& t) {
  std::vector<std::uint64_t> treffer;
  for (const auto& [n, l] : _leitungen) {
    if (t.adresse && (!t.adresse->is_string() || l->adresse.toStdString() != t.adresse->get<std::string>())) continue;
    if (t.geraet && (!t.geraet->is_number_integer() || l->geraet != t.geraet->get<std::int64_t>())) continue;
    treffer.push_back(n);
  }
  for (const std::uint64_t n : treffer) {
    Leitung* l = leitung(n);
    if (!l) continue;
    if (t.abreissen) {
      l->ws->abort();
    } else {
      schliesse(l, t.code, t.grund);
    }
  }
  return treffer.size();
}

bool Kern::sendeRoh(const QString& adresse, std::int64_t geraet, const QString& text) {
  Leitung* l = angemeldet(adresse, geraet);
  if (!l) return false;
  l->ws->sendTextMessage(text);
  return true;
}

bool Kern::unterwegs(const QString& adresse, std::int64_t geraet, std::int64_t q) const {
  const Leitung* l = angemeldet(adresse, geraet);
  return l != nullptr && l->unterwegs.count(q) > 0;
}

std::int64_t Kern::stelleVor(std::int64_t sekunden) {
  _zeit->vor(sekunden);
  fege();
  Q_EMIT uhrVerstellt();
  return jetzt();
}

void Kern::vergiss() {
  std::vector<std::uint64_t> alle;
  for (const auto& [n, l] : _leitungen) alle.push_back(n);
  for (const std::uint64_t n : alle) {
    if (Leitung* l = leitung(n)) schliesse(l, 1001, QStringLiteral("Relay hat alles vergessen"));
  }
  _stapel.clear();
  _quittiert.clear();
  _speicher->leere();
  _schlangen.clear();
  _registrierung->vergiss();
  _schonfrist.clear();
  _bremsen->leere();
  _tagesmenge.leere();
  _lager->vergiss();
}

json::Json Kern::anstoesse() const {
  Json liste = Json::array();
  for (const Json& e : _anstoesse) liste.push_back(e);
  return liste;
}

void Kern::zaehler(Json& z) const {
  z["marken"] = _markenVergeben;
  Json geraeusch = Json::object();
  for (const auto& [k, v] : _geraeusch) geraeusch[k.toStdString()] = Json{{"zahl", v.first}, {"bytes", v.second}};
  z["geraeusch"] = std::move(geraeusch);
  Json ablehnungen = Json::object();
  for (std::size_t i = 0; i < kGrundZahl; ++i) {
    if (_ablehnungen[i] > 0) ablehnungen[schluessel(static_cast<Grund>(i)).toStdString()] = _ablehnungen[i];
  }
  z["ablehnungen"] = std::move(ablehnungen);
}

// ---- periodic work

void Kern::fegeRegelmaessig() {
  fege();
  // Not from inside the callback of a fired handle: posted to the event loop.
  QMetaObject::invokeMethod(
      this, [this] { _geplant.remove_if([](const auto& g) { return g->fertig; }); }, Qt::QueuedConnection);
  plane(kFegeTakt, [this] { fegeRegelmaessig(); });
}

void Kern::fege() {
  const std::int64_t t = jetzt();
  _registrierung->fege();
  schreibeStapel();
  bool schlangenGekuerzt = false;
  try {
    schlangenGekuerzt = _speicher->fege(t, t - _o.warteschlangeFrist);
  } catch (const std::exception& e) {
    // Nothing changed; the next sweep tries again.
    _log.schreibe(LogStufe::fehler, "speicher", QStringLiteral("Fegen fehlgeschlagen: ") + QString::fromUtf8(e.what()));
    return;
  }
  if (schlangenGekuerzt) _schlangen.clear();  // counts are read again
  _lager->fege();
  const std::int64_t us = jetztMikros();
  _bremsen->raeume(us);
  _tagesmenge.raeume(t);
  while (!_anstoesse.empty() && _anstoesse.front().value("zeit", std::int64_t{0}) <= t - kAnstossAufbewahrung) {
    _anstoesse.pop_front();
  }
  std::erase_if(_letzterAnstoss, [&](const auto& e) { return e.second <= t - kAnstossAbstand; });
}

}  // namespace kelto::relay
