// The WebSocket lines: challenge and signed login, client frames, queues and delivery.
#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/wire/etiketten.h"
#include "core/wire/geraeteliste.h"
#include "kern.h"
#include "kern_intern.h"
#include "pruefung.h"
#include "signal/curve.h"
#include "signiert.h"

#include <QUrlQuery>
#include <QtEndian>

namespace kelto::relay {

using json::Json;

namespace {

constexpr int kPingSekunden = 30;
constexpr int kPongFrist = 90;
constexpr int kVorAnmeldungMax = 20;
constexpr qint64 kRahmenMax = 512 * 1024;
constexpr qsizetype kUmschlagMax = 262144;

std::string s(const QString& t) { return t.toStdString(); }

std::optional<QString> textId(const Json& w) {
  if (w.is_object() && w.contains("id") && w["id"].is_string())
    return QString::fromStdString(w["id"].get<std::string>());
  return std::nullopt;
}

// The delivery frame, written directly: each message passes here, and none of its parts needs
// escaping (a normalised address, base64, numbers).
QString zustellungsRahmen(const QString& von, std::int64_t vonGeraet, const QByteArray& umschlag, std::int64_t ts,
                          std::int64_t q) {
  QString t;
  t.reserve(umschlag.size() * 4 / 3 + von.size() + 110);
  t += QLatin1String(R"({"type":"message","from":")");
  t += von;
  t += QLatin1String(R"(","from_device":)");
  t += QString::number(vonGeraet);
  t += QLatin1String(R"(,"ciphertext":")");
  t += codec::base64Encode(umschlag);
  t += QLatin1String(R"(","ts":)");
  t += QString::number(ts);
  t += QLatin1String(R"(,"q":)");
  t += QString::number(q);
  t += QLatin1Char('}');
  return t;
}

}  // namespace

std::optional<Antwort> Kern::pruefeUpgrade(const Anfrage& a) {
  QString basis = _o.basis;
  if (basis.endsWith(QLatin1Char('/'))) basis.chop(1);
  if (a.pfad != basis + QStringLiteral("/ws")) return Antwort::fehler(404, QStringLiteral("unbekannter Pfad"));
  if (a.host.startsWith(QLatin1String("dateien."))) return Antwort::fehler(421, QStringLiteral("falscher Host"));
  const QUrlQuery q(a.abfrage);
  const auto teile = q.queryItems(QUrl::FullyDecoded);
  int nutzer = 0;
  int geraet = 0;
  QString adresse;
  QString geraetText;
  for (const auto& [k, v] : teile) {
    if (k == QLatin1String("user_id")) {
      ++nutzer;
      adresse = v;
    } else if (k == QLatin1String("device_id")) {
      ++geraet;
      geraetText = v;
    } else {
      return Antwort::fehler(400, QStringLiteral("Anfrage ungueltig"));
    }
  }
  if (nutzer != 1 || geraet > 1) return Antwort::fehler(400, QStringLiteral("Anfrage ungueltig"));
  if (!pruefung::istAdresse(adresse)) return Antwort::fehler(400, QStringLiteral("Adresse ungueltig"));
  if (geraet == 1) {
    bool ok = !geraetText.isEmpty() && geraetText.size() <= 3 && geraetText[0] != QLatin1Char('0');
    for (const QChar c : geraetText) ok = ok && c.isDigit() && c.unicode() < 128;
    const int n = ok ? geraetText.toInt() : 0;
    if (n < 1 || n > 127) return Antwort::fehler(400, QStringLiteral("Geraetenummer ungueltig"));
  }
  std::size_t vonHier = 0;
  for (const auto& [p, l] : _leitungen) vonHier += l->gegenstelle == a.gegenstelle.toString() ? 1 : 0;
  if (_leitungen.size() >= static_cast<std::size_t>(_o.leitungenMax) ||
      (!gegenstelleIstLoopback(a) && vonHier >= 100)) {
    return Antwort::fehler(503, QStringLiteral("zu viele Leitungen"));
  }
  return std::nullopt;
}

void Kern::neueLeitung(std::unique_ptr<QWebSocket> ws, const Anfrage& upgrade) {
  auto eigen = std::make_unique<Leitung>();
  Leitung* l = eigen.get();
  const QUrlQuery q(upgrade.abfrage);
  l->adresse = q.queryItemValue(QStringLiteral("user_id"), QUrl::FullyDecoded);
  l->mitGeraetId = q.hasQueryItem(QStringLiteral("device_id"));
  l->geraet = l->mitGeraetId ? q.queryItemValue(QStringLiteral("device_id")).toLongLong() : 1;
  l->host = upgrade.host;
  l->gegenstelle = upgrade.gegenstelle.toString();
  l->nummer = ++_leitungsNummer;
  l->letzterPong = jetzt();
  l->ws = std::move(ws);
  l->ws->setMaxAllowedIncomingMessageSize(kRahmenMax);
  _leitungen.emplace(l, std::move(eigen));

  connect(l->ws.get(), &QWebSocket::textMessageReceived, this, [this, l](const QString& t) { rahmen(l, t); });
  connect(l->ws.get(), &QWebSocket::binaryMessageReceived, this,
          [this, l](const QByteArray&) { schliesse(l, 1003, QStringLiteral("nur Textrahmen")); });
  connect(l->ws.get(), &QWebSocket::pong, this, [this, l](quint64, const QByteArray&) { l->letzterPong = jetzt(); });
  connect(l->ws.get(), &QWebSocket::disconnected, this, [this, l] { leitungZu(l); });

  Merkmale m{.adresse = l->adresse, .geraet = l->geraet};
  const auto regel = stoerung(QStringLiteral("ws.anmeldung"), m, {"schweigen", "nonce", "namen"});
  if (regel && regel->art == QLatin1String("schweigen")) return;
  int nonceLaenge = 32;
  if (regel && regel->art == QLatin1String("nonce") && regel->wert.is_number_integer()) {
    nonceLaenge = std::clamp(regel->wert.get<int>(), 0, 1024);
  }
  l->nonce = randomBytes(static_cast<std::size_t>(nonceLaenge));
  Json challenge{{"type", "challenge"}, {"nonce", s(codec::base64Encode(l->nonce))}};
  std::optional<Json> namen;
  if (!_o.keineNamen) {
    namen = Json::array();
    for (const QString& n : _o.namen) namen->push_back(s(n));
  }
  if (regel && regel->art == QLatin1String("namen"))
    namen = regel->wert.is_array() ? std::optional(regel->wert) : std::nullopt;
  if (namen) challenge["relay"] = *namen;
  sende(l, challenge);
  l->challengeGesendet = true;
  l->anmeldeFrist = _uhr.after(std::chrono::seconds(30), [this, l] {
    if (!l->angemeldet && !l->zu) schliesse(l, 1008, QStringLiteral("Anmeldung zu spaet"));
  });
}

void Kern::sende(Leitung* l, const Json& rahmen) { sendeText(l, QString::fromUtf8(json::compact(rahmen))); }

void Kern::sendeText(Leitung* l, const QString& rahmen) {
  if (l->zu || !l->ws) return;
  l->ws->sendTextMessage(rahmen);
}

void Kern::schliesse(Leitung* l, int code, const QString& grund) {
  if (l->zu || !l->ws) return;
  _log.schreibe(code >= 4000 || code == 1008 ? LogStufe::warnung : LogStufe::info, "leitung",
                QStringLiteral("schliesse adresse=%1 geraet=%2 code=%3 %4")
                    .arg(_log.adresse(l->adresse))
                    .arg(l->geraet)
                    .arg(code)
                    .arg(grund));
  l->ws->close(static_cast<QWebSocketProtocol::CloseCode>(code), grund);
  leitungZu(l);
}

void Kern::leitungZu(Leitung* l) {
  const auto it = _leitungen.find(l);
  if (it == _leitungen.end()) return;
  if (!l->zu) {
    l->zu = true;
    if (l->angemeldet) {
      const auto a = _angemeldet.find({l->adresse, l->geraet});
      if (a != _angemeldet.end() && a->second == l) _angemeldet.erase(a);
      // A dropped device whose line ends before its grace period loses its queue now.
      const auto frist = _schonfrist.find({l->adresse, l->geraet});
      if (frist != _schonfrist.end() && (a == _angemeldet.end() || true)) {
        const std::int64_t e = frist->second;
        const QString adresse = l->adresse;
        const std::int64_t geraet = l->geraet;
        QMetaObject::invokeMethod(
            this, [this, adresse, geraet, e] { nachSchonfrist(adresse, geraet, e); }, Qt::QueuedConnection);
      }
    }
  }
  if (l->ws && l->ws->state() != QAbstractSocket::UnconnectedState) return;  // wait for its end
  std::unique_ptr<Leitung> eigen = std::move(it->second);
  _leitungen.erase(it);
  if (eigen->ws) {
    eigen->ws->disconnect(this);
    eigen->ws.release()->deleteLater();
  }
}

Kern::Leitung* Kern::angemeldet(const QString& adresse, std::int64_t geraet) const {
  const auto it = _angemeldet.find({adresse, geraet});
  return it == _angemeldet.end() ? nullptr : it->second;
}

void Kern::anAlle(const QString& adresse, const Json& rahmen, const Leitung* ausser) {
  for (const auto& [p, l] : _leitungen) {
    if (l.get() != ausser && l->angemeldet && !l->zu && l->adresse == adresse) sende(l.get(), rahmen);
  }
}

void Kern::fehlerRahmen(Leitung* l, const QString& grund, const std::optional<QString>& id, bool zaehlt,
                        const char* idSchluessel) {
  Json f{{"type", "error"}};
  if (id) f[idSchluessel] = s(*id);
  f["reason"] = s(grund);
  sende(l, f);
  ++_ablehnungen[grund];
  _log.schreibe(LogStufe::warnung, "leitung",
                QStringLiteral("rahmen abgelehnt adresse=%1 geraet=%2 %3")
                    .arg(_log.adresse(l->adresse))
                    .arg(l->geraet)
                    .arg(grund));
  if (!zaehlt) return;
  const std::int64_t t = jetztMikros();
  l->fehlerZeiten.push_back(t);
  while (!l->fehlerZeiten.empty() && l->fehlerZeiten.front() <= t - 60'000'000) l->fehlerZeiten.pop_front();
  const double grenze = _o.bremsen.count(QStringLiteral("rahmen")) ? _o.bremsen.at(QStringLiteral("rahmen")).burst : 20;
  if (!_o.ohneBremse && static_cast<double>(l->fehlerZeiten.size()) > grenze) {
    schliesse(l, 1008, QStringLiteral("zu viele fehlerhafte Rahmen"));
  }
}

void Kern::rahmen(Leitung* l, const QString& text) {
  if (l->zu) return;
  // One pass: a frame with a repeated key is as unreadable as one that is not JSON.
  const auto wert = json::tryParseOhneDoppelte(text.toUtf8());
  const bool objekt = wert && wert->is_object();
  if (!l->angemeldet) {
    if (objekt && !wert->contains("type") && l->challengeGesendet && !l->nonce.isEmpty()) {
      anmeldung(l, *wert);
      return;
    }
    // Frames that race the login are not executed; the line still waits for the answer.
    fehlerRahmen(l, QStringLiteral("erst anmelden"), objekt ? textId(*wert) : std::nullopt, false);
    if (++l->vorAnmeldung > kVorAnmeldungMax) schliesse(l, 1008, QStringLiteral("zu viele Rahmen vor der Anmeldung"));
    return;
  }
  if (!objekt) {
    fehlerRahmen(l, QStringLiteral("unlesbarer Rahmen"), std::nullopt, true);
    return;
  }
  const Json& w = *wert;
  const std::string art = w.contains("type") && w["type"].is_string() ? w["type"].get<std::string>() : std::string();
  try {
    if (art == "message") {
      nachricht(l, w, textId(w));
    } else if (art == "empfangen") {
      empfangen(l, w);
    } else if (art == "blob_marke") {
      blobMarke(l, w);
    } else if (art == "push_endpoint") {
      pushEndpunkt(l, w);
    } else if (art == "geraeus") {
      // Cover traffic: counted, never answered, never an error.
      if (!bremse("geraeusch").nimm(l->adresse + QLatin1Char(':') + QString::number(l->geraet), jetztMikros())) return;
      auto& [zahl, bytes] = _geraeusch[l->adresse + QLatin1Char(':') + QString::number(l->geraet)];
      ++zahl;
      if (const auto c = w.contains("ciphertext") ? pruefung::base64(w["ciphertext"]) : std::nullopt)
        bytes += c->size();
    } else {
      fehlerRahmen(l, QStringLiteral("unbekannte Nachrichtenart"), std::nullopt, true);
    }
  } catch (const pruefung::Ablehnung& e) {
    fehlerRahmen(l, e.detail, art == "blob_marke" ? std::nullopt : textId(w), true);
  }
}

void Kern::anmeldung(Leitung* l, const Json& w) {
  Merkmale m{.adresse = l->adresse, .geraet = l->geraet};
  auto abgelehnt = [&] {
    sende(l, Json{{"type", "auth_result"}, {"ok", false}});
    schliesse(l, 1008, QStringLiteral("Anmeldung abgelehnt"));
  };
  std::optional<QByteArray> signatur;
  std::optional<QString> relay;
  std::optional<QByteArray> geraeteSignatur;
  try {
    const pruefung::Leser leser(w);
    leser.nurDiese({"signature", "relay", "empfangsnachweis", "geraete_signatur"});
    signatur = leser.bytes("signature", 64, "Signatur");
    if (leser.hat("relay")) relay = leser.text("relay");
    if (leser.hat("empfangsnachweis")) {
      if (!leser.wert("empfangsnachweis").is_boolean()) throw pruefung::Ablehnung{400, QString()};
      l->empfangsnachweis = leser.wert("empfangsnachweis").get<bool>();
    }
    if (leser.hat("geraete_signatur")) geraeteSignatur = leser.bytes("geraete_signatur", 64, "Signatur");
  } catch (const pruefung::Ablehnung&) {
    abgelehnt();
    return;
  }
  if (pruefeRelayName(relay, l->host)) {
    abgelehnt();
    return;
  }
  const QByteArray signiert = signiert::anmeldung(relay, l->adresse, l->geraet, l->mitGeraetId, l->nonce);
  const QByteArray identitaet = KeltoAddress::decode(l->adresse).left(32);
  if (!geraeteliste::signaturGilt(identitaet, signiert, *signatur)) {
    abgelehnt();
    return;
  }
  const auto regel = stoerung(QStringLiteral("ws.anmeldung"), m, {"schliessen", "ablehnen", "ok_als_text", "neueste"});
  if (!_o.listenAus) {
    const auto gelistet = hatListe(l->adresse) ? gelisteterSchluessel(l->adresse, l->geraet) : std::nullopt;
    const QByteArray co = signiert::geraeteMitzeichnung(signiert);
    if (!gelistet || !geraeteSignatur || !geraeteliste::signaturGilt(*gelistet, co, *geraeteSignatur)) {
      schliesse(l, 4410, QStringLiteral("nicht in der Geraeteliste"));
      return;
    }
  }
  if (!registriert(l->adresse, l->geraet)) {
    schliesse(l, 4401, QStringLiteral("Geraet unbekannt"));
    return;
  }
  if (regel && regel->art == QLatin1String("schliessen")) {
    schliesse(l, regel->wert.is_number_integer() ? regel->wert.get<int>() : 1011, QStringLiteral("Stoerung"));
    return;
  }
  if (regel && regel->art == QLatin1String("ablehnen")) {
    abgelehnt();
    return;
  }
  if (!l->empfangsnachweis) {
    _log.schreibe(LogStufe::warnung, "leitung",
                  QStringLiteral("anmeldung ohne empfangsnachweis adresse=%1").arg(_log.adresse(l->adresse)));
  }
  if (Leitung* alt = angemeldet(l->adresse, l->geraet)) {
    // Its unconfirmed deliveries stay queued and go out on the new line.
    _angemeldet.erase({l->adresse, l->geraet});
    schliesse(alt, 4000, QStringLiteral("ersetzt"));
  }
  l->angemeldet = true;
  l->anmeldeFrist.cancel();
  _angemeldet[{l->adresse, l->geraet}] = l;
  Json ergebnis{{"type", "auth_result"}, {"ok", true}, {"fluechtig", !_o.ohneFluechtig}};
  if (regel && regel->art == QLatin1String("ok_als_text")) ergebnis["ok"] = "true";
  std::optional<QString> neueste = _o.neueste;
  if (regel && regel->art == QLatin1String("neueste") && regel->wert.is_string()) {
    neueste = QString::fromStdString(regel->wert.get<std::string>());
  }
  if (neueste) ergebnis["neueste"] = s(*neueste);
  sende(l, ergebnis);
  _log.schreibe(LogStufe::info, "leitung",
                QStringLiteral("anmeldung ok adresse=%1 geraet=%2").arg(_log.adresse(l->adresse)).arg(l->geraet));
  const std::uint64_t nummer = l->nummer;
  plane(std::chrono::seconds(kPingSekunden), [this, l, nummer] { pinge(l, nummer); });
  SqliteAnweisung knapp(_speicher->db(), "SELECT vorrat_knapp FROM geraete WHERE adresse = ? AND geraet = ?");
  knapp.binde(1, l->adresse).binde(2, l->geraet);
  if (knapp.schritt() && knapp.ganzzahl(0) == 1) vorratKnapp(l->adresse, l->geraet);
  l->zurueckgehalten.clear();
  // Receipts and messages still waiting for their commit count before anything is delivered.
  if (!_quittiert.empty() || !_stapel.empty()) schreibeStapel();
  liefere(l);
}

bool Kern::lebt(const Leitung* l, std::uint64_t nummer) const {
  const auto it = _leitungen.find(const_cast<Leitung*>(l));
  return it != _leitungen.end() && l->nummer == nummer && !l->zu;
}

void Kern::pinge(Leitung* l, std::uint64_t nummer) {
  if (!lebt(l, nummer)) return;
  if (jetzt() - l->letzterPong > kPongFrist) {
    schliesse(l, 1001, QStringLiteral("kein Pong"));
    return;
  }
  l->ws->ping();
  plane(std::chrono::seconds(kPingSekunden), [this, l, nummer] { pinge(l, nummer); });
}

void Kern::vorratKnapp(const QString& adresse, std::int64_t geraet) {
  if (adresse.isEmpty()) return;
  Leitung* l = angemeldet(adresse, geraet);
  if (!l) return;  // told right after its next login
  SqliteAnweisung zahl(_speicher->db(), "SELECT COUNT(*) FROM einmal_ec WHERE adresse = ? AND geraet = ?");
  zahl.binde(1, adresse).binde(2, geraet);
  zahl.schritt();
  sende(l, Json{{"type", "prekeys_low"}, {"remaining", zahl.ganzzahl(0)}});
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung st(db, "UPDATE geraete SET vorrat_knapp = 2 WHERE adresse = ? AND geraet = ? AND vorrat_knapp = 1");
    st.binde(1, adresse).binde(2, geraet).fuehreAus();
  });
}

Kern::Warteschlange& Kern::schlange(const QString& adresse, std::int64_t geraet) {
  auto& eintrag = _schlangen[{adresse, geraet}];
  if (!eintrag) {
    eintrag = std::make_unique<Warteschlange>();
    SqliteAnweisung st(_speicher->db(),
                       "SELECT COUNT(*), COALESCE(SUM(length(umschlag)), 0) FROM warteschlange "
                       "WHERE adresse = ? AND geraet = ?");
    st.binde(1, adresse).binde(2, geraet);
    st.schritt();
    eintrag->anzahl = st.ganzzahl(0);
    eintrag->bytes = st.ganzzahl(1);
    for (const Nachricht& n : _stapel) {
      if (n.adresse == adresse && n.geraet == geraet) {
        ++eintrag->anzahl;
        eintrag->bytes += n.umschlag.size();
      }
    }
  }
  return *eintrag;
}

void Kern::nachricht(Leitung* l, const Json& w, const std::optional<QString>& idRoh) {
  using pruefung::Ablehnung;
  const pruefung::Leser leser(w);
  if (!idRoh || idRoh->isEmpty() || idRoh->size() > 64) {
    fehlerRahmen(l, QStringLiteral("id fehlt oder hat den falschen Typ"), std::nullopt, true);
    return;
  }
  const QString id = *idRoh;
  leser.nurDiese({"type", "id", "to", "to_device", "ciphertext", "fluechtig"});
  const QString an =
      w.contains("to") && w["to"].is_string() ? QString::fromStdString(w["to"].get<std::string>()) : QString();
  if (!pruefung::istAdresse(an)) throw Ablehnung{400, QStringLiteral("Empfaenger ungueltig")};
  std::int64_t geraet = 1;
  if (w.contains("to_device")) {
    const auto g = pruefung::ganzzahl(w["to_device"], 1, 127);
    if (!g) throw Ablehnung{400, QStringLiteral("Geraetenummer ungueltig")};
    geraet = *g;
  }
  const auto umschlag = w.contains("ciphertext") ? pruefung::base64(w["ciphertext"]) : std::nullopt;
  if (!umschlag || umschlag->isEmpty()) throw Ablehnung{400, QStringLiteral("Inhalt ungueltig")};
  if (umschlag->size() > kUmschlagMax) throw Ablehnung{400, QStringLiteral("Nachricht zu gross")};
  bool fluechtig = false;
  if (w.contains("fluechtig")) {
    if (!w["fluechtig"].is_boolean() || !w["fluechtig"].get<bool>())
      throw Ablehnung{400, QStringLiteral("fluechtig ungueltig")};
    if (_o.ohneFluechtig) throw Ablehnung{400, QStringLiteral("fluechtige Rahmen sind aus")};
    fluechtig = true;
  }
  if (an == l->adresse && geraet == l->geraet) throw Ablehnung{400, QStringLiteral("Ziel ist der Absender")};
  // Answers a client acts on in normal operation do not count as malformed.
  if (!registriert(an, geraet) && !inSchonfrist(an, geraet)) {
    fehlerRahmen(l, QStringLiteral("Zielgeraet unbekannt"), id, false);
    return;
  }
  if (!bremse("nachrichten").nimm(l->adresse + QLatin1Char(':') + QString::number(l->geraet), jetztMikros())) {
    fehlerRahmen(l, QStringLiteral("zu viele Nachrichten"), id, false);
    return;
  }
  Merkmale m{.adresse = an, .geraet = geraet, .von = l->adresse};
  if (const auto regel = stoerung(QStringLiteral("ws.nachricht"), m); regel && regel->art == QLatin1String("fehler")) {
    fehlerRahmen(
        l,
        regel->wert.is_string() ? QString::fromStdString(regel->wert.get<std::string>()) : QStringLiteral("Stoerung"),
        id, false);
    return;
  }
  if (fluechtig) {
    if (Leitung* ziel = angemeldet(an, geraet)) {
      sende(ziel, Json{{"type", "message"},
                       {"from", s(l->adresse)},
                       {"from_device", l->geraet},
                       {"ciphertext", w["ciphertext"]},
                       {"ts", jetzt()}});
    }
    sende(l, Json{{"type", "ack"}, {"id", s(id)}});
    return;
  }
  Warteschlange& q = schlange(an, geraet);
  if (q.anzahl >= _o.warteschlangeMax || q.bytes + umschlag->size() > _o.warteschlangeBytes) {
    fehlerRahmen(l, QStringLiteral("zu viele Nachrichten"), id, false);
    return;
  }
  ++q.anzahl;
  q.bytes += umschlag->size();
  _stapel.push_back(Nachricht{an, geraet, l->adresse, l->geraet, jetzt(), *umschlag, id, l});
  if (_stapel.size() >= 256) {
    schreibeStapel();
  } else {
    planeStapel();
  }
}

void Kern::planeStapel() {
  // Group commit: everything accepted in this turn of the event loop shares one commit, posted
  // to the loop (no timer: the fsync itself lets the next frames gather).
  if (_stapelGeplant) return;
  _stapelGeplant = true;
  QMetaObject::invokeMethod(this, &Kern::schreibeStapel, Qt::QueuedConnection);
}

void Kern::schreibeStapel() {
  _stapelGeplant = false;
  if (_stapel.empty() && _quittiert.empty()) return;
  std::vector<Nachricht> stapel = std::move(_stapel);
  _stapel.clear();
  auto quittiert = std::move(_quittiert);
  _quittiert.clear();
  std::vector<std::int64_t> nummern(stapel.size());
  try {
    _speicher->transaktion([&](SqliteVerbindung& db) {
      SqliteAnweisung& neu = _speicher->anweisung(
          "INSERT INTO warteschlange (adresse, geraet, von, von_geraet, ts, umschlag) VALUES (?, ?, ?, ?, ?, ?)");
      for (std::size_t i = 0; i < stapel.size(); ++i) {
        const Nachricht& n = stapel[i];
        neu.zuruecksetzen();
        neu.binde(1, n.adresse).binde(2, n.geraet).binde(3, n.von).binde(4, n.vonGeraet).binde(5, n.ts);
        neu.bindeBytes(6, n.umschlag).fuehreAus();
        nummern[i] = db.letzteZeilenId();
      }
      SqliteAnweisung& weg =
          _speicher->anweisung("DELETE FROM warteschlange WHERE q = ? AND adresse = ? AND geraet = ?");
      for (const auto& [ziel, q] : quittiert) {
        weg.zuruecksetzen();
        weg.binde(1, q).binde(2, ziel.first).binde(3, ziel.second).fuehreAus();
      }
    });
  } catch (const std::exception& e) {
    // Nothing of the batch is acknowledged; the senders time out and send again.
    _log.schreibe(LogStufe::fehler, "speicher",
                  QStringLiteral("Stapel nicht geschrieben: ") + QString::fromUtf8(e.what()));
    for (const Nachricht& n : stapel) {
      Warteschlange& q = schlange(n.adresse, n.geraet);
      --q.anzahl;
      q.bytes -= n.umschlag.size();
    }
    return;
  }
  std::set<std::pair<QString, std::int64_t>> ziele;
  for (std::size_t i = 0; i < stapel.size(); ++i) {
    const Nachricht& n = stapel[i];
    ziele.insert({n.adresse, n.geraet});
    if (!_leitungen.count(n.absender) || n.absender->zu) continue;
    Merkmale m{.adresse = n.von, .geraet = n.vonGeraet};
    const auto regel = stoerung(QStringLiteral("ws.ack"), m);
    if (regel && regel->art == QLatin1String("weglassen")) continue;
    // Written directly like deliveries; only the client's id needs escaping.
    const QString ack =
        QLatin1String(R"({"type":"ack","id":)") + QString::fromStdString(Json(s(n.id)).dump()) + QLatin1Char('}');
    if (regel && regel->art == QLatin1String("verzoegern")) {
      Leitung* absender = n.absender;
      plane(std::chrono::milliseconds(regel->wert.is_number_integer() ? regel->wert.get<int>() : 0),
            [this, absender, ack] {
              if (_leitungen.count(absender)) sendeText(absender, ack);
            });
      continue;
    }
    sendeText(n.absender, ack);
    if (const auto zu = stoerung(QStringLiteral("ws.leitung"), m, {}, "ack"); zu) {
      if (zu->art == QLatin1String("abreissen")) {
        n.absender->ws->abort();
      } else {
        schliesse(n.absender, zu->wert.value("code", 1011), QStringLiteral("Stoerung"));
      }
    }
  }
  for (const auto& [adresse, geraet] : ziele) liefereAn(adresse, geraet);
}

void Kern::liefereAn(const QString& adresse, std::int64_t geraet) {
  if (Leitung* l = angemeldet(adresse, geraet)) {
    liefere(l);
    return;
  }
  SqliteAnweisung push(_speicher->db(), "SELECT push_endpunkt FROM geraete WHERE adresse = ? AND geraet = ?");
  push.binde(1, adresse).binde(2, geraet);
  if (push.schritt() && !push.istNull(0) && !push.text(0).isEmpty()) {
    auto& zuletzt = _letzterAnstoss[{adresse, geraet}];
    if (zuletzt == 0 || jetzt() - zuletzt >= 60) {
      zuletzt = jetzt();
      _anstoesse.push_back(Json{{"adresse", s(adresse)}, {"geraet", geraet}, {"zeit", jetzt()}});
    }
  }
}

void Kern::liefere(Leitung* l) {
  if (!l->angemeldet || l->zu) return;
  const auto frei = static_cast<std::int64_t>(_o.fenster) - static_cast<std::int64_t>(l->unterwegs.size());
  if (frei <= 0) return;
  SqliteAnweisung& st = _speicher->anweisung(
      "SELECT q, von, von_geraet, ts, umschlag FROM warteschlange WHERE adresse = ? AND geraet = ? AND q > ? "
      "ORDER BY q LIMIT ?");
  st.binde(1, l->adresse).binde(2, l->geraet).binde(3, l->gesendetBis).binde(4, frei);
  while (st.schritt()) {
    const std::int64_t q = st.ganzzahl(0);
    l->gesendetBis = q;
    if (l->zurueckgehalten.count(q)) continue;
    const QByteArray umschlag = st.bytes(4);
    Merkmale m{.adresse = l->adresse, .geraet = l->geraet, .von = st.text(1)};
    // Deliveries gathered for reordering pass no further rules until they are sent.
    const auto regel = l->umordnung ? std::nullopt : stoerung(QStringLiteral("ws.zustellung"), m);
    if (regel && regel->art == QLatin1String("zurueckhalten")) {
      l->zurueckgehalten.insert(q);
      continue;
    }
    const Zustellung rahmen{.von = st.text(1),
                            .vonGeraet = st.ganzzahl(2),
                            .text = zustellungsRahmen(st.text(1), st.ganzzahl(2), umschlag, st.ganzzahl(3), q)};
    if (l->empfangsnachweis) {
      l->unterwegs[q] = umschlag.size();
    } else {
      // At most once: gone as soon as it is written.
      _quittiert.push_back({{l->adresse, l->geraet}, q});
      Warteschlange& w = schlange(l->adresse, l->geraet);
      --w.anzahl;
      w.bytes -= umschlag.size();
      planeStapel();
    }
    if (regel && regel->art.startsWith(QLatin1String("umordnen"))) {
      // A random fault carries no count: it swaps pairs. What has gathered after a second goes
      // out as it stands, so a rule never holds the last messages of a conversation forever.
      const std::uint64_t sammlung = ++_umordnungen;
      l->umordnung = Umordnung{.anzahl = regel->wert.is_number_integer() ? regel->wert.get<std::size_t>() : 2,
                               .innerhalb = regel->art == QLatin1String("umordnen_innerhalb"),
                               .nummer = sammlung,
                               .rahmen = {}};
      const std::uint64_t nummer = l->nummer;
      plane(std::chrono::seconds(1), [this, l, nummer, sammlung] {
        if (lebt(l, nummer) && l->umordnung && l->umordnung->nummer == sammlung) gibUmordnungFrei(l);
      });
    }
    if (l->umordnung) {
      l->umordnung->rahmen.push_back(rahmen);
      if (l->umordnung->rahmen.size() >= l->umordnung->anzahl) gibUmordnungFrei(l);
      continue;
    }
    if (regel && regel->art == QLatin1String("verzoegern")) {
      const std::uint64_t nummer = l->nummer;
      plane(std::chrono::milliseconds(regel->wert.is_number_integer() ? regel->wert.get<int>() : 0),
            [this, l, nummer, rahmen] {
              if (lebt(l, nummer)) sendeText(l, rahmen.text);
            });
    } else {
      sendeText(l, rahmen.text);
      if (regel && regel->art == QLatin1String("doppelt")) sendeText(l, rahmen.text);
    }
    if (const auto zu = stoerung(QStringLiteral("ws.leitung"), m, {}, "zustellung"); zu) {
      if (zu->art == QLatin1String("abreissen")) {
        l->ws->abort();
      } else {
        schliesse(l, zu->wert.value("code", 1011), QStringLiteral("Stoerung"));
      }
      st.zuruecksetzen();
      return;
    }
  }
  st.zuruecksetzen();
}

void Kern::gibUmordnungFrei(Leitung* l) {
  const Umordnung u = std::move(*l->umordnung);
  l->umordnung.reset();
  const std::size_t n = u.rahmen.size();
  std::vector<std::size_t> folge(n);
  for (std::size_t i = 0; i < n; ++i) folge[i] = n - 1 - i;
  if (!u.innerhalb) {
    // Reversed across senders only: each slot of the reversed order goes to the earliest
    // unsent frame of that slot's sender, so every sender's own frames keep their order.
    const auto sender = [&](std::size_t i) { return std::make_pair(u.rahmen[i].von, u.rahmen[i].vonGeraet); };
    std::map<std::pair<QString, std::int64_t>, std::deque<std::size_t>> jeSender;
    for (std::size_t i = 0; i < n; ++i) jeSender[sender(i)].push_back(i);
    for (std::size_t& f : folge) {
      auto& eigene = jeSender[sender(f)];
      f = eigene.front();
      eigene.pop_front();
    }
  }
  for (const std::size_t i : folge) sendeText(l, u.rahmen[i].text);
}

void Kern::empfangen(Leitung* l, const Json& w) {
  const pruefung::Leser leser(w);
  leser.nurDiese({"type", "ids"});
  const Json& ids = leser.wert("ids");
  if (!ids.is_array() || ids.empty() || ids.size() > 1000)
    throw pruefung::Ablehnung{400, QStringLiteral("ids ungueltig")};
  for (const Json& id : ids) {
    if (!pruefung::ganzzahl(id, 0, std::numeric_limits<std::int64_t>::max())) {
      throw pruefung::Ablehnung{400, QStringLiteral("ids ungueltig")};
    }
  }
  Merkmale m{.adresse = l->adresse, .geraet = l->geraet};
  for (const Json& id : ids) {
    const std::int64_t q = id.get<std::int64_t>();
    const auto it = l->unterwegs.find(q);
    if (it == l->unterwegs.end()) continue;  // not ours, unknown or already gone
    Warteschlange& s = schlange(l->adresse, l->geraet);
    --s.anzahl;
    s.bytes -= it->second;
    l->unterwegs.erase(it);
    _quittiert.push_back({{l->adresse, l->geraet}, q});
  }
  if (!_quittiert.empty()) planeStapel();
  if (const auto zu = stoerung(QStringLiteral("ws.leitung"), m, {}, "empfangen"); zu) {
    if (zu->art == QLatin1String("abreissen")) {
      l->ws->abort();
    } else {
      schliesse(l, zu->wert.value("code", 1011), QStringLiteral("Stoerung"));
    }
    return;
  }
  liefere(l);
}

void Kern::pushEndpunkt(Leitung* l, const Json& w) {
  const pruefung::Leser leser(w);
  leser.nurDiese({"type", "endpoint"});
  const QString e = leser.text("endpoint");
  if (!e.isEmpty()) {
    const QUrl url(e, QUrl::StrictMode);
    if (e.size() > 2048 || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty()) {
      fehlerRahmen(l, QStringLiteral("Push-Endpunkt ungueltig"), std::nullopt, true);
      return;
    }
  }
  _speicher->transaktion([&](SqliteVerbindung& db) {
    SqliteAnweisung st(db, "UPDATE geraete SET push_endpunkt = ? WHERE adresse = ? AND geraet = ?");
    if (e.isEmpty()) {
      st.bindeNull(1);
    } else {
      st.binde(1, e);
    }
    st.binde(2, l->adresse).binde(3, l->geraet).fuehreAus();
  });
  sende(l, Json{{"type", "push_ok"}});
}

void Kern::rahmenOhneSocket(const QString& adresse, std::int64_t geraet, bool istAngemeldet, const QString& text) {
  auto eigen = std::make_unique<Leitung>();
  Leitung* l = eigen.get();
  l->adresse = adresse;
  l->geraet = geraet;
  l->mitGeraetId = true;
  l->host = QStringLiteral("127.0.0.1");
  l->nummer = ++_leitungsNummer;
  l->nonce = QByteArray(32, 'n');
  l->challengeGesendet = true;
  l->angemeldet = istAngemeldet;
  l->empfangsnachweis = true;
  _leitungen.emplace(l, std::move(eigen));
  if (istAngemeldet) _angemeldet[{adresse, geraet}] = l;
  rahmen(l, text);
  schreibeStapel();
  const auto a = _angemeldet.find({adresse, geraet});
  if (a != _angemeldet.end() && a->second == l) _angemeldet.erase(a);
  _leitungen.erase(l);
}

void Kern::beende() {
  schreibeStapel();
  std::vector<Leitung*> alle;
  for (const auto& [p, l] : _leitungen) alle.push_back(p);
  for (Leitung* l : alle) {
    if (_leitungen.count(l)) schliesse(l, 1001, QStringLiteral("Relay wird beendet"));
  }
}

}  // namespace kelto::relay
