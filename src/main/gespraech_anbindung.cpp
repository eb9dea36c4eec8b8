#include "main/gespraech_anbindung.h"

#include "app_state/app_state.h"
#include "core/errors/fehler.h"
#include "core/models/gruppe.h"
#include "core/models/umfrage.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

namespace kelto {

namespace {

GNachricht::Art art(MessageKind k) {
  switch (k) {
    case MessageKind::anhang:
      return GNachricht::Art::anhang;
    case MessageKind::umfrage:
      return GNachricht::Art::umfrage;
    case MessageKind::zahlung:
      return GNachricht::Art::zahlung;
    case MessageKind::zahlungsbeleg:
      return GNachricht::Art::zahlungsbeleg;
    case MessageKind::text:
      break;
  }
  return GNachricht::Art::text;
}

GNachricht::Status status(MessageStatus s) {
  switch (s) {
    case MessageStatus::sending:
      return GNachricht::Status::sending;
    case MessageStatus::sent:
      return GNachricht::Status::sent;
    case MessageStatus::delivered:
      return GNachricht::Status::delivered;
    case MessageStatus::read:
      return GNachricht::Status::read;
    case MessageStatus::failed:
      break;
  }
  return GNachricht::Status::failed;
}

std::optional<std::int64_t> millis(const std::optional<Zeit>& z) {
  return z ? std::optional<std::int64_t>(millisVon(*z)) : std::nullopt;
}

}  // namespace

GNachricht GespraechLeser::ansicht(const Message& m) {
  GNachricht n;
  n.id = m.id();
  n.senderId = m.senderId();
  n.body = m.body();
  n.art = art(m.kind());
  n.eigen = m.isMine();
  n.gesendetMs = millisVon(m.sentAt());
  n.status = status(m.status());
  n.ueberNaehe = m.ueberNaehe();
  n.antwortAuf = m.antwortAuf();
  n.bearbeitet = m.bearbeitet();
  n.widerrufen = m.widerrufen();
  n.angeheftetMs = millis(m.angeheftet());
  n.sternMs = millis(m.stern());
  n.faelligMs = millis(m.faellig());
  return n;
}

QList<GNachricht> GespraechLeser::verlaufVon(const QString& chatId) const {
  QList<GNachricht> liste;
  const auto it = _app.nachrichten.find(chatId);
  if (it == _app.nachrichten.end()) return liste;
  liste.reserve(static_cast<qsizetype>(it->second.size()));
  for (const Message& m : it->second) liste << ansicht(m);
  return liste;
}

QList<GNachricht> GespraechLeser::angeheftete(const QString& chatId) const {
  QList<GNachricht> pins;
  for (const Message& m : _app.angeheftete(chatId)) pins << ansicht(m);
  return pins;
}

std::optional<GGruppe> GespraechLeser::gruppeZu(const QString& chatId) const {
  for (const Gruppe& g : _app.gruppen) {
    if (g.id() == chatId) return GGruppe{g.id(), g.name(), g.aktiv()};
  }
  return std::nullopt;
}

bool GespraechLeser::istGruppenId(const QString& chatId) const { return Gruppe::istGruppenId(chatId); }

bool GespraechLeser::istNotizen(const QString& chatId) const { return _app.istNotizen(chatId); }

std::optional<std::int64_t> GespraechLeser::fristFuer(const QString& chatId) const {
  const auto frist = _app.fristFuer(chatId);
  return frist ? std::optional<std::int64_t>(frist->count()) : std::nullopt;
}

bool GespraechLeser::screenshotSperre() const { return _app.screenshotSperre; }

GEinstellungen GespraechLeser::einstellungen() const {
  const AppPreferences& e = _app.einstellungen;
  return {e.nurNahbereich(), e.autoScroll(), e.entschluesseln(), e.readReceipts(), e.naheAn()};
}

std::optional<QString> GespraechLeser::fehler() const { return _app.fehler; }
std::optional<QString> GespraechLeser::anhangChat() const { return _app.anhangChat; }
std::optional<QString> GespraechLeser::anhangLaeuft() const { return _app.anhangLaeuft; }
bool GespraechLeser::spracheVerfuegbar() const { return _app.spracheVerfuegbar; }

QList<std::pair<QString, QString>> GespraechLeser::reaktionenZu(const QString& chatId, const QString& id) const {
  QList<std::pair<QString, QString>> liste;
  const auto it = _app.reaktionen.find(chatId);
  if (it == _app.reaktionen.end()) return liste;
  if (const auto* zu = it->second.finde(id)) {
    for (const auto& [wer, was] : *zu) liste.append({wer, was});
  }
  return liste;
}

std::optional<GNachricht> GespraechLeser::bezugVon(const QString& chatId, const GNachricht& n) const {
  if (!n.antwortAuf) return std::nullopt;
  const auto it = _app.nachrichten.find(chatId);
  if (it == _app.nachrichten.end()) return std::nullopt;
  for (const Message& m : it->second) {
    if (m.id() == *n.antwortAuf) return ansicht(m);
  }
  return std::nullopt;
}

QString GespraechLeser::eigeneAdresse() const { return _app.eigeneAdresse; }

QList<GKontakt> GespraechLeser::kontakte() const {
  QList<GKontakt> liste;
  for (const Contact& k : _app.kontakte) liste << GKontakt{k.address(), k.fristSekunden(), k.zeigtAnwesenheit()};
  return liste;
}

QString GespraechLeser::adresseFormatiert(const QString& adresse) const {
  return app_state::adresseFormatiert(adresse);
}

std::optional<QString> GespraechLeser::umfrageFrage(const QString& body) const {
  const auto u = Umfrage::lies(body);
  return u ? std::optional<QString>(u->frage()) : std::nullopt;
}

bool GespraechLeser::nimmNeu(const QString& id) { return _app.neueNachrichten.erase(id) > 0; }

bool GespraechAnbindung::tipptGerade(const QString& chatId) const { return _app.tipptGerade(chatId); }
bool GespraechAnbindung::brauchtNeuereApp(const QString& chatId) const { return _app.brauchtNeuereApp(chatId); }
bool GespraechAnbindung::geraetelisteWiderspruch(const QString& chatId) const {
  return _app.geraetelisteWiderspruch(chatId);
}

QStringList GespraechAnbindung::zahlungsTeile(const QString& body, bool beleg) const {
  return kelto::zahlungsTeile(body, beleg);
}

QStringList zahlungsTeile(const QString& body, bool beleg) {
  QStringList teile;
  if (beleg) {
    if (const auto b = Zahlungsbeleg::lies(body)) teile << b->betragText();
    return teile;
  }
  if (const auto a = Zahlungsanfrage::lies(body)) {
    teile << a->waehrung().anzeigeName();
    if (const auto betrag = a->betragText()) teile << *betrag;
  }
  return teile;
}

QCoro::Task<> GespraechAnbindung::senden(QString chatId, QString text, std::optional<QString> antwortAuf,
                                         std::optional<QDateTime> um) {
  const std::optional<Zeit> wann = um ? std::optional<Zeit>(zeitAus(*um)) : std::nullopt;
  return _app.senden(std::move(chatId), std::move(text), std::move(antwortAuf), false, wann);
}

QCoro::Task<> GespraechAnbindung::bearbeite(QString chatId, QString id, QString text) {
  return _app.bearbeite(std::move(chatId), std::move(id), std::move(text));
}

void GespraechAnbindung::eingabeGeaendert(const QString& chatId, const QString& text) {
  _app.eingabeGeaendert(chatId, text);
}
void GespraechAnbindung::setzeFehler(const QString& key) { _app.setzeFehler(key); }
void GespraechAnbindung::vergissFehler() { _app.vergissFehler(); }

QCoro::Task<> GespraechAnbindung::reagiere(QString chatId, QString id, std::optional<QString> reaktion) {
  return _app.reagiere(std::move(chatId), std::move(id), std::move(reaktion));
}
QCoro::Task<> GespraechAnbindung::hefteAn(QString chatId, QString id, bool an) {
  return _app.hefteAn(std::move(chatId), std::move(id), an);
}
QCoro::Task<> GespraechAnbindung::setzeStern(QString chatId, QString id, bool an) {
  return _app.setzeStern(std::move(chatId), std::move(id), an);
}
QCoro::Task<> GespraechAnbindung::widerrufe(QString chatId, QString id) {
  return _app.widerrufe(std::move(chatId), std::move(id));
}
QCoro::Task<> GespraechAnbindung::loescheFuerMich(QString chatId, QString id) {
  return _app.loescheFuerMich(std::move(chatId), std::move(id));
}

QCoro::Task<std::optional<QString>> GespraechAnbindung::pruefnummer(QString chatId) {
  // The core refuses a peer without an identity key (no session yet) as unknown; the sheet
  // says so instead of failing.
  try {
    const SafetyNumber nummer = co_await _app.pruefnummer(std::move(chatId));
    co_return nummer.value();
  } catch (const UnknownContactException&) {
    co_return std::nullopt;
  }
}

QCoro::Task<> GespraechAnbindung::setzeChatFrist(QString chatId, std::optional<std::int64_t> sekunden) {
  const auto frist = sekunden ? std::optional<std::chrono::seconds>(*sekunden) : std::nullopt;
  return _app.setzeChatFrist(std::move(chatId), frist);
}

QCoro::Task<> GespraechAnbindung::setzeAnwesenheit(QString chatId, bool an) {
  try {
    co_await _app.setzeAnwesenheit(std::move(chatId), an);
  } catch (const MessengerException&) {
    // The switch shows the stored value again on the next rebuild.
  }
}

QCoro::Task<> GespraechAnbindung::entferneKontakt(QString adresse) { return _app.entferneKontakt(std::move(adresse)); }

}  // namespace kelto
