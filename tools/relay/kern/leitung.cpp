// The WebSocket lines: challenge and signed login, client frames, queues and delivery.
#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/kelto_address.h"
#include "core/wire/etiketten.h"
#include "core/wire/geraeteliste.h"
#include "haken.h"
#include "kern.h"
#include "kern_intern.h"
#include "lager.h"
#include "pruefung.h"
#include "signal/curve.h"
#include "signiert.h"

#include <QUrlQuery>
#include <QtEndian>

namespace kelto::relay {

using json::Json;

namespace {

using namespace grenzen;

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
  if (a.pfad != basis + QStringLiteral("/ws")) return Antwort::fehler(404, text(Grund::unbekannterPfad));
  if (a.host.startsWith(QLatin1String("dateien."))) return Antwort::fehler(421, text(Grund::falscherHost));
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
      return Antwort::fehler(400, text(Grund::anfrageUngueltig));
    }
  }
  if (nutzer != 1 || geraet > 1) return Antwort::fehler(400, text(Grund::anfrageUngueltig));
  if (!pruefung::istAdresse(adresse)) return Antwort::fehler(400, text(Grund::adresseUngueltig));
  if (geraet == 1) {
    bool ok = !geraetText.isEmpty() && geraetText.size() <= 3 && geraetText[0] != QLatin1Char('0');
    for (const QChar c : geraetText) ok = ok && c.isDigit() && c.unicode() < 128;
    const int n = ok ? geraetText.toInt() : 0;
    if (n < 1 || n > kGeraetMax) return Antwort::fehler(400, text(Grund::geraetenummerUngueltig));
  }
  const auto peer = peerSchluessel(a.gegenstelle);
  std::size_t vonHier = 0;
  if (peer) {
    for (const auto& [n, l] : _leitungen) vonHier += l->peer == peer ? 1 : 0;
  }
  if (_leitungen.size() >= static_cast<std::size_t>(_o.leitungenMax) || vonHier >= kLeitungenJePeer) {
    return Antwort::fehler(503, text(Grund::zuVieleLeitungen));
  }
  // A peer whose logins keep failing waits, whatever address it names next.
  if (peer && !bremse("fehlversuche").hat(*peer, jetztMikros())) {
    return Antwort::fehler(429, text(Grund::zuVieleAnfragen));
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
  l->peer = peerSchluessel(upgrade.gegenstelle);
  l->nummer = ++_leitungsNummer;
  l->letzterPong = jetzt();
  l->ws = std::move(ws);
  l->ws->setMaxAllowedIncomingMessageSize(kRahmenMax);
  const std::uint64_t nummer = l->nummer;
  _leitungen.emplace(nummer, std::move(eigen));

  connect(l->ws.get(), &QWebSocket::textMessageReceived, this, [this, nummer](const QString& t) {
    if (Leitung* x = leitung(nummer)) rahmen(x, t);
  });
  connect(l->ws.get(), &QWebSocket::binaryMessageReceived, this, [this, nummer](const QByteArray&) {
    if (Leitung* x = leitung(nummer)) schliesse(x, 1003, QStringLiteral("nur Textrahmen"));
  });
  connect(l->ws.get(), &QWebSocket::pong, this, [this, nummer](quint64, const QByteArray&) {
    if (Leitung* x = leitung(nummer)) x->letzterPong = jetzt();
  });
  connect(l->ws.get(), &QWebSocket::disconnected, this, [this, nummer] {
    if (Leitung* x = leitung(nummer)) leitungZu(x);
  });

  Merkmale m{.adresse = l->adresse, .geraet = l->geraet};
  const ChallengeEingriff eingriff = _haken->challenge(m);
  if (eingriff.schweigen) return;
  l->nonce = randomBytes(static_cast<std::size_t>(eingriff.nonceLaenge.value_or(kNonceBytes)));
  Json challenge{{"type", "challenge"}, {"nonce", s(codec::base64Encode(l->nonce))}};
  const std::optional<Json> namen = eingriff.namen.value_or(namenJson(_o));
  if (namen) challenge["relay"] = *namen;
  sende(l, challenge);
  l->challengeGesendet = true;
  l->anmeldeFrist = _uhr.after(kAnmeldeFrist, [this, nummer] {
    Leitung* x = offen(nummer);
    if (x && !x->angemeldet) schliesse(x, 1008, QStringLiteral("Anmeldung zu spaet"));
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
  // Closing may end the line at once (its socket reports the end synchronously).
  const std::uint64_t nummer = l->nummer;
  l->ws->close(static_cast<QWebSocketProtocol::CloseCode>(code), grund);
  if (Leitung* x = leitung(nummer)) leitungZu(x);
}

void Kern::leitungZu(Leitung* l) {
  const auto it = _leitungen.find(l->nummer);
  if (it == _leitungen.end()) return;
  if (!l->zu) {
    l->zu = true;
    if (l->angemeldet) {
      const auto a = _angemeldet.find({l->adresse, l->geraet});
      if (a != _angemeldet.end() && a->second == l->nummer) _angemeldet.erase(a);
      // A dropped device whose line ends before its grace period loses its queue now.
      const auto frist = _schonfrist.find({l->adresse, l->geraet});
      if (frist != _schonfrist.end()) {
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
  return it == _angemeldet.end() ? nullptr : leitung(it->second);
}

Kern::Leitung* Kern::leitung(std::uint64_t nummer) const {
  const auto it = _leitungen.find(nummer);
  return it == _leitungen.end() ? nullptr : it->second.get();
}

Kern::Leitung* Kern::offen(std::uint64_t nummer) const {
  Leitung* l = leitung(nummer);
  return l && !l->zu ? l : nullptr;
}

void Kern::anAlle(const QString& adresse, const Json& rahmen, const Leitung* ausser) {
  for (const auto& [n, l] : _leitungen) {
    if (l.get() != ausser && l->angemeldet && !l->zu && l->adresse == adresse) sende(l.get(), rahmen);
  }
}

void Kern::fehlerRahmen(Leitung* l, Grund grund, const std::optional<QString>& id, bool zaehlt,
                        const char* idSchluessel, const QString& zusatz) {
  Json f{{"type", "error"}};
  if (id) f[idSchluessel] = s(*id);
  f["reason"] = s(text(grund) + zusatz);
  sende(l, f);
  zaehle(grund);
  _log.schreibe(LogStufe::warnung, "leitung",
                QStringLiteral("rahmen abgelehnt adresse=%1 geraet=%2 %3")
                    .arg(_log.adresse(l->adresse))
                    .arg(l->geraet)
                    .arg(peerText(text(grund) + zusatz)));
  if (!zaehlt) return;
  const std::int64_t t = jetztMikros();
  l->fehlerZeiten.push_back(t);
  while (!l->fehlerZeiten.empty() && l->fehlerZeiten.front() <= t - kFehlerFenster) l->fehlerZeiten.pop_front();
  const auto eigene = _o.bremsen.find(QStringLiteral("rahmen"));
  const double grenze = eigene != _o.bremsen.end() ? eigene->second.burst : kFehlerRahmenMax;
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
    fehlerRahmen(l, Grund::erstAnmelden, objekt ? textId(*wert) : std::nullopt, false);
    if (++l->vorAnmeldung > kVorAnmeldungMax) schliesse(l, 1008, QStringLiteral("zu viele Rahmen vor der Anmeldung"));
    return;
  }
  if (!objekt) {
    fehlerRahmen(l, Grund::unlesbarerRahmen, std::nullopt, true);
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
      fehlerRahmen(l, Grund::unbekannteNachrichtenart, std::nullopt, true);
    }
  } catch (const Ablehnung& e) {
    fehlerRahmen(l, e.grund, art == "blob_marke" ? std::nullopt : textId(w), true, "id", e.zusatz);
  }
}

void Kern::anmeldung(Leitung* l, const Json& w) {
  Merkmale m{.adresse = l->adresse, .geraet = l->geraet};
  auto abgelehnt = [&] {
    // A failed proof costs the peer, never the address it named.
    if (l->peer) bremse("fehlversuche").nimm(*l->peer, jetztMikros());
    sende(l, Json{{"type", "auth_result"}, {"ok", false}});
    schliesse(l, 1008, QStringLiteral("Anmeldung abgelehnt"));
  };
  std::optional<QByteArray> signatur;
  std::optional<QString> relay;
  std::optional<QByteArray> geraeteSignatur;
  try {
    const pruefung::Leser leser(w);
    leser.nurDiese({"signature", "relay", "empfangsnachweis", "geraete_signatur"});
    signatur = leser.bytes("signature", 64, Grund::signaturFeldUngueltig);
    if (leser.hat("relay")) relay = leser.text("relay");
    if (leser.hat("empfangsnachweis")) {
      if (!leser.wert("empfangsnachweis").is_boolean()) lehneAb(400, Grund::falscherTyp);
      l->empfangsnachweis = leser.wert("empfangsnachweis").get<bool>();
    }
    if (leser.hat("geraete_signatur"))
      geraeteSignatur = leser.bytes("geraete_signatur", 64, Grund::signaturFeldUngueltig);
  } catch (const Ablehnung&) {
    abgelehnt();
    return;
  }
  if (pruefeRelayName(_o, relay, l->host)) {
    abgelehnt();
    return;
  }
  const QByteArray signiert = signiert::anmeldung(relay, l->adresse, l->geraet, l->mitGeraetId, l->nonce);
  const QByteArray identitaet = KeltoAddress::decode(l->adresse).left(32);
  if (!geraeteliste::signaturGilt(identitaet, signiert, *signatur)) {
    abgelehnt();
    return;
  }
  const AnmeldeEingriff eingriff = _haken->anmeldung(m);
  if (!_o.listenAus) {
    const auto gelistet =
        _speicher->hatListe(l->adresse) ? _speicher->gelisteterSchluessel(l->adresse, l->geraet) : std::nullopt;
    const QByteArray co = signiert::geraeteMitzeichnung(signiert);
    if (!gelistet || !geraeteSignatur || !geraeteliste::signaturGilt(*gelistet, co, *geraeteSignatur)) {
      schliesse(l, 4410, QStringLiteral("nicht in der Geraeteliste"));
      return;
    }
  }
  if (!_speicher->registriert(l->adresse, l->geraet)) {
    schliesse(l, 4401, QStringLiteral("Geraet unbekannt"));
    return;
  }
  if (eingriff.schliessen) {
    schliesse(l, *eingriff.schliessen, QStringLiteral("Stoerung"));
    return;
  }
  if (eingriff.ablehnen) {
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
  _angemeldet[{l->adresse, l->geraet}] = l->nummer;
  Json ergebnis{{"type", "auth_result"}, {"ok", true}, {"fluechtig", !_o.ohneFluechtig}};
  if (eingriff.okAlsText) ergebnis["ok"] = "true";
  std::optional<QString> neueste = _o.neueste;
  if (eingriff.neueste) neueste = eingriff.neueste;
  if (neueste) ergebnis["neueste"] = s(*neueste);
  sende(l, ergebnis);
  _log.schreibe(LogStufe::info, "leitung",
                QStringLiteral("anmeldung ok adresse=%1 geraet=%2").arg(_log.adresse(l->adresse)).arg(l->geraet));
  const std::uint64_t nummer = l->nummer;
  plane(kPingTakt, [this, nummer] { pinge(nummer); });
  if (_speicher->knappUngesagt(l->adresse, l->geraet)) vorratKnapp(l->adresse, l->geraet);
  l->zurueckgehalten.clear();
  // Receipts and messages still waiting for their commit count before anything is delivered.
  if (!_quittiert.empty() || !_stapel.empty()) schreibeStapel();
  liefere(l);
}

bool Kern::beendeBei(Leitung* l, const Merkmale& m, const char* moment) {
  const auto ende = _haken->leitungsEnde(m, moment);
  if (!ende) return false;
  if (ende->abreissen) {
    l->ws->abort();
  } else {
    schliesse(l, ende->code, QStringLiteral("Stoerung"));
  }
  return true;
}

void Kern::pinge(std::uint64_t nummer) {
  Leitung* l = offen(nummer);
  if (!l) return;
  if (jetzt() - l->letzterPong > kPongFrist) {
    schliesse(l, 1001, QStringLiteral("kein Pong"));
    return;
  }
  l->ws->ping();
  plane(kPingTakt, [this, nummer] { pinge(nummer); });
}

void Kern::vorratKnapp(const QString& adresse, std::int64_t geraet) {
  if (adresse.isEmpty()) return;
  Leitung* l = angemeldet(adresse, geraet);
  if (!l) return;  // told right after its next login
  sende(l, Json{{"type", "prekeys_low"}, {"remaining", _speicher->vorrat(adresse, geraet).ec}});
  _speicher->knappGesagt(adresse, geraet);
}

Kern::Warteschlange& Kern::schlange(const QString& adresse, std::int64_t geraet) {
  auto& eintrag = _schlangen[{adresse, geraet}];
  if (!eintrag) {
    eintrag = std::make_unique<Warteschlange>();
    const Speicher::Laenge laenge = _speicher->laenge(adresse, geraet);
    eintrag->anzahl = laenge.anzahl;
    eintrag->bytes = laenge.bytes;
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
  const pruefung::Leser leser(w);
  if (!idRoh || idRoh->isEmpty() || idRoh->size() > kIdMax) {
    fehlerRahmen(l, Grund::idFehlt, std::nullopt, true);
    return;
  }
  const QString id = *idRoh;
  leser.nurDiese({"type", "id", "to", "to_device", "ciphertext", "fluechtig"});
  const QString an =
      w.contains("to") && w["to"].is_string() ? QString::fromStdString(w["to"].get<std::string>()) : QString();
  if (!pruefung::istAdresse(an)) throw Ablehnung{400, Grund::empfaengerUngueltig};
  std::int64_t geraet = 1;
  if (w.contains("to_device")) {
    const auto g = pruefung::ganzzahl(w["to_device"], 1, kGeraetMax);
    if (!g) throw Ablehnung{400, Grund::geraetenummerUngueltig};
    geraet = *g;
  }
  const auto umschlag = w.contains("ciphertext") ? pruefung::base64(w["ciphertext"]) : std::nullopt;
  if (!umschlag || umschlag->isEmpty()) throw Ablehnung{400, Grund::inhaltUngueltig};
  if (umschlag->size() > kUmschlagMax) throw Ablehnung{400, Grund::nachrichtZuGross};
  bool fluechtig = false;
  if (w.contains("fluechtig")) {
    if (!w["fluechtig"].is_boolean() || !w["fluechtig"].get<bool>()) throw Ablehnung{400, Grund::fluechtigUngueltig};
    if (_o.ohneFluechtig) throw Ablehnung{400, Grund::fluechtigAus};
    fluechtig = true;
  }
  if (an == l->adresse && geraet == l->geraet) throw Ablehnung{400, Grund::zielIstAbsender};
  // Answers a client acts on in normal operation do not count as malformed.
  if (!_speicher->registriert(an, geraet) && !inSchonfrist(an, geraet)) {
    fehlerRahmen(l, Grund::zielUnbekannt, id, false);
    return;
  }
  if (!bremse("nachrichten").nimm(l->adresse + QLatin1Char(':') + QString::number(l->geraet), jetztMikros())) {
    fehlerRahmen(l, Grund::zuVieleNachrichten, id, false);
    return;
  }
  Merkmale m{.adresse = an, .geraet = geraet, .von = l->adresse};
  if (const auto grund = _haken->nachricht(m)) {
    fehlerRahmen(l, Grund::stoerung, id, false, "id", *grund);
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
    fehlerRahmen(l, Grund::zuVieleNachrichten, id, false);
    return;
  }
  ++q.anzahl;
  q.bytes += umschlag->size();
  _stapel.push_back(Nachricht{an, geraet, l->adresse, l->geraet, jetzt(), *umschlag, id, l->nummer});
  if (_stapel.size() >= kStapelMax) {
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
  std::vector<std::int64_t> nummern;
  try {
    std::vector<Speicher::Neu> neu;
    neu.reserve(stapel.size());
    for (const Nachricht& n : stapel) {
      neu.push_back({.adresse = n.adresse,
                     .geraet = n.geraet,
                     .von = n.von,
                     .vonGeraet = n.vonGeraet,
                     .ts = n.ts,
                     .umschlag = n.umschlag});
    }
    _speicher->schreibeStapel(neu, quittiert, nummern);
  } catch (const std::exception& e) {
    // Nothing of the batch is acknowledged; the senders time out and send again.
    _log.schreibe(LogStufe::fehler, "speicher",
                  QStringLiteral("Stapel nicht geschrieben: ") + QString::fromUtf8(e.what()));
    // The messages were never stored: they leave the counts (a count read afresh from the store
    // never held them). The receipts wait for the next batch; their counts already went down.
    for (const Nachricht& n : stapel) {
      const auto it = _schlangen.find({n.adresse, n.geraet});
      if (it == _schlangen.end()) continue;
      --it->second->anzahl;
      it->second->bytes -= n.umschlag.size();
    }
    _quittiert.insert(_quittiert.begin(), quittiert.begin(), quittiert.end());
    return;
  }
  std::set<std::pair<QString, std::int64_t>> ziele;
  for (std::size_t i = 0; i < stapel.size(); ++i) {
    const Nachricht& n = stapel[i];
    ziele.insert({n.adresse, n.geraet});
    Leitung* absender = offen(n.absender);
    if (!absender) continue;
    Merkmale m{.adresse = n.von, .geraet = n.vonGeraet};
    const AckEingriff eingriff = _haken->ack(m);
    if (eingriff.weglassen) continue;
    // Written directly like deliveries; only the client's id needs escaping.
    const QString ack =
        QLatin1String(R"({"type":"ack","id":)") + QString::fromStdString(Json(s(n.id)).dump()) + QLatin1Char('}');
    if (eingriff.verzoegerungMs) {
      const std::uint64_t nummer = n.absender;
      plane(std::chrono::milliseconds(*eingriff.verzoegerungMs), [this, nummer, ack] {
        if (Leitung* x = offen(nummer)) sendeText(x, ack);
      });
      continue;
    }
    sendeText(absender, ack);
    beendeBei(absender, m, "ack");
  }
  for (const auto& [adresse, geraet] : ziele) liefereAn(adresse, geraet);
}

void Kern::liefereAn(const QString& adresse, std::int64_t geraet) {
  if (Leitung* l = angemeldet(adresse, geraet)) {
    liefere(l);
    return;
  }
  if (const auto push = _speicher->pushEndpunkt(adresse, geraet); push && !push->isEmpty()) {
    auto& zuletzt = _letzterAnstoss[{adresse, geraet}];
    if (zuletzt == 0 || jetzt() - zuletzt >= kAnstossAbstand) {
      zuletzt = jetzt();
      _anstoesse.push_back(Json{{"adresse", s(adresse)}, {"geraet", geraet}, {"zeit", jetzt()}});
      if (_anstoesse.size() > kAnstoesseMax) _anstoesse.pop_front();
    }
  }
}

void Kern::liefere(Leitung* l) {
  if (!l->angemeldet || l->zu) return;
  const auto frei = static_cast<std::int64_t>(_o.fenster) - static_cast<std::int64_t>(l->unterwegs.size());
  if (frei <= 0) return;
  for (const Speicher::Eintrag& e : _speicher->lies(l->adresse, l->geraet, l->gesendetBis, frei)) {
    const std::int64_t q = e.q;
    l->gesendetBis = q;
    if (l->zurueckgehalten.count(q)) continue;
    const QByteArray& umschlag = e.umschlag;
    Merkmale m{.adresse = l->adresse, .geraet = l->geraet, .von = e.von};
    // Deliveries gathered for reordering pass no further rules until they are sent.
    using Art = ZustellEingriff::Art;
    const ZustellEingriff eingriff = l->umordnung ? ZustellEingriff() : _haken->zustellung(m);
    if (eingriff.art == Art::zurueckhalten) {
      l->zurueckgehalten.insert(q);
      continue;
    }
    const Zustellung rahmen{
        .von = e.von, .vonGeraet = e.vonGeraet, .text = zustellungsRahmen(e.von, e.vonGeraet, umschlag, e.ts, q)};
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
    if (eingriff.art == Art::umordnen) {
      // What has gathered after a second goes out as it stands, so a rule never holds the last
      // messages of a conversation forever.
      const std::uint64_t sammlung = ++_umordnungen;
      l->umordnung =
          Umordnung{.anzahl = eingriff.anzahl, .innerhalb = eingriff.innerhalb, .nummer = sammlung, .rahmen = {}};
      const std::uint64_t nummer = l->nummer;
      plane(kUmordnungFrist, [this, nummer, sammlung] {
        Leitung* x = offen(nummer);
        if (x && x->umordnung && x->umordnung->nummer == sammlung) gibUmordnungFrei(x);
      });
    }
    if (l->umordnung) {
      l->umordnung->rahmen.push_back(rahmen);
      if (l->umordnung->rahmen.size() >= l->umordnung->anzahl) gibUmordnungFrei(l);
      continue;
    }
    if (eingriff.art == Art::verzoegern) {
      const std::uint64_t nummer = l->nummer;
      plane(std::chrono::milliseconds(eingriff.verzoegerungMs), [this, nummer, rahmen] {
        if (Leitung* x = offen(nummer)) sendeText(x, rahmen.text);
      });
    } else {
      sendeText(l, rahmen.text);
      if (eingriff.art == Art::doppelt) sendeText(l, rahmen.text);
    }
    if (beendeBei(l, m, "zustellung")) return;
  }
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
  if (!ids.is_array() || ids.empty() || ids.size() > kEmpfangenMax) throw Ablehnung{400, Grund::idsUngueltig};
  for (const Json& id : ids) {
    if (!pruefung::ganzzahl(id, 0, std::numeric_limits<std::int64_t>::max())) {
      throw Ablehnung{400, Grund::idsUngueltig};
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
  if (beendeBei(l, m, "empfangen")) return;
  liefere(l);
}

void Kern::pushEndpunkt(Leitung* l, const Json& w) {
  const pruefung::Leser leser(w);
  leser.nurDiese({"type", "endpoint"});
  const QString e = leser.text("endpoint");
  if (!e.isEmpty()) {
    const QUrl url(e, QUrl::StrictMode);
    if (e.size() > kPushEndpunktMax || !url.isValid() || url.scheme() != QLatin1String("https") ||
        url.host().isEmpty() || !url.userInfo().isEmpty()) {
      fehlerRahmen(l, Grund::pushEndpunktUngueltig, std::nullopt, true);
      return;
    }
  }
  _speicher->setzePushEndpunkt(l->adresse, l->geraet, e);
  sende(l, Json{{"type", "push_ok"}});
}

void Kern::blobMarke(Leitung* l, const Json& w) {
  const auto kennungRoh = w.contains("kennung") && w["kennung"].is_string()
                              ? std::optional(QString::fromStdString(w["kennung"].get<std::string>()))
                              : std::nullopt;
  auto fehler = [&](Grund grund, bool zaehlt, const QString& zusatz = {}) {
    fehlerRahmen(l, grund, kennungRoh, zaehlt, "kennung", zusatz);
  };
  try {
    pruefung::Leser(w).nurDiese({"type", "kennung", "groesse"});
  } catch (const Ablehnung& e) {
    fehler(e.grund, true, e.zusatz);
    return;
  }
  if (_o.ohneLager) return fehler(Grund::keinZwischenlager, true);
  if (!kennungRoh || !pruefung::istKennung(*kennungRoh)) return fehler(Grund::kennungUngueltig, true);
  const auto groesse = w.contains("groesse") ? pruefung::ganzzahl(w["groesse"], 1, kStueckMax) : std::nullopt;
  if (!groesse) return fehler(Grund::groesseUngueltig, true);
  Merkmale m{.adresse = l->adresse, .geraet = l->geraet, .kennung = *kennungRoh};
  const MarkenEingriff eingriff = _haken->marke(m);
  if (eingriff.weglassen) return;
  if (eingriff.fehler) return fehler(Grund::stoerung, false, *eingriff.fehler);
  if (!bremse("marken").nimm(l->adresse + QLatin1Char(':') + QString::number(l->geraet), jetztMikros())) {
    return fehler(Grund::zuVieleMarken, false);
  }
  if (!_o.ohneBremse && !_tagesmenge.nimm(l->adresse, *groesse, jetzt())) {
    return fehler(Grund::tagesmenge, false);
  }
  const std::int64_t ablauf = jetzt() + _o.markenFrist;
  QString m2 = _lager->marke(*kennungRoh, *groesse, ablauf);
  if (eingriff.verfaelschen) m2[0] = m2[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  ++_markenVergeben;
  _log.schreibe(LogStufe::info, "marken",
                QStringLiteral("marke adresse=%1 groesse=%2").arg(_log.adresse(l->adresse)).arg(*groesse));
  sende(l, Json{{"type", "blob_marke_ok"},
                {"kennung", kennungRoh->toStdString()},
                {"groesse", *groesse},
                {"ablauf", ablauf},
                {"marke", m2.toStdString()}});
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
  const std::uint64_t nummer = l->nummer;
  _leitungen.emplace(nummer, std::move(eigen));
  if (istAngemeldet) _angemeldet[{adresse, geraet}] = nummer;
  rahmen(l, text);
  schreibeStapel();
  const auto a = _angemeldet.find({adresse, geraet});
  if (a != _angemeldet.end() && a->second == nummer) _angemeldet.erase(a);
  _leitungen.erase(nummer);
}

void Kern::beende() {
  schreibeStapel();
  std::vector<std::uint64_t> alle;
  for (const auto& [n, l] : _leitungen) alle.push_back(n);
  for (const std::uint64_t n : alle) {
    if (Leitung* l = leitung(n)) schliesse(l, 1001, QStringLiteral("Relay wird beendet"));
  }
}

}  // namespace kelto::relay
