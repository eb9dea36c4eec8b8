// Groups, and the chat records kept in meta: settings, distribution lists, remote-wipe
// settings and code word, secret messages. Every reader of meta falls back to the default
// instead of failing on a stored text it cannot read.
#include "base/json.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/chat_repository/werte.h"
#include "core/store/chat_repository/zeile.h"
#include "core/store/meta_schluessel.h"

#include <algorithm>

namespace kelto {

using namespace chat_werte;
namespace ms = meta_schluessel;

namespace {

QString schluessel(const char* key) { return QString::fromLatin1(key); }

// An existing key gets the new value instead of raising a conflict. It works on the caller's
// connection, which lets speichereEinstellungen write many keys in one _schreibe call.
void schreibeMeta(SqliteVerbindung& v, const char* key, const QString& wert) {
  SqliteAnweisung(v, "INSERT INTO meta (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .binde(1, schluessel(key))
      .binde(2, wert)
      .fuehreAus();
}

// Decimal with an optional sign; anything else (blanks included) is no integer.
std::optional<std::int64_t> ganzzahl(const std::optional<QString>& text) {
  // Missing and empty text are both no integer. This check must come first, because front() below
  // needs at least one character.
  if (!text || text->isEmpty()) return std::nullopt;
  const qsizetype start = (text->front() == QLatin1Char('-') || text->front() == QLatin1Char('+')) ? 1 : 0;
  // A lone sign has no digits: for "-" both size and start are 1.
  if (text->size() == start) return std::nullopt;
  // The digits are checked by hand because toLongLong would accept blanks around the number: " 7"
  // is refused here, "+7" and "-7" pass.
  for (qsizetype i = start; i < text->size(); ++i) {
    if (text->at(i) < QLatin1Char('0') || text->at(i) > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  // Digits alone do not guarantee a fit: 9223372036854775808 is one above the largest 64-bit
  // value, so ok becomes false and the result is nullopt.
  const qlonglong wert = text->toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(wert) : std::nullopt;
}

// The reading side of the optional texts in speichereEinstellungen, which stores an absent value
// as an empty text. Both forms come back as nullopt.
std::optional<QString> nichtLeer(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  return text;
}

QString alsBit(bool wert) { return wert ? QStringLiteral("1") : QStringLiteral("0"); }

QString jsonText(const json::Json& wert) { return QString::fromUtf8(json::compact(wert)); }

}  // namespace

// Groups.

Zuordnung ChatRepository::_aufgenommenAus(const std::optional<QString>& text) {
  // Starts empty and stays so for a NULL column, unreadable JSON or anything but an object, so a
  // damaged value does not keep the group from loading.
  Zuordnung aufgenommen;
  if (!text) return aufgenommen;
  const std::optional<json::Json> wert = json::tryParse(text->toUtf8());
  if (!wert || !wert->is_object()) return aufgenommen;
  for (const auto& [wer, version] : wert->items()) {
    // Entries are judged one by one: {"a":3,"b":"x"} yields a with 3 and leaves b out.
    if (version.is_number_integer()) aufgenommen.setze(QString::fromStdString(wer), version.get<std::int64_t>());
  }
  return aufgenommen;
}

Gruppe ChatRepository::_zuGruppe(const Zeile& z) {
  const json::Json liste = json::parseText(z.text("mitglieder"));
  // The member list is held to a stricter rule than aufgenommen: a value that is not an array
  // throws instead of passing for a group without members.
  if (!liste.is_array()) throw TypeError(QStringLiteral("mitglieder ist keine Liste"));
  QStringList mitglieder;
  for (const json::Json& m : liste) mitglieder.append(json::asString(m, "mitglieder"));
  Gruppe::Optionen optionen;
  optionen.aktiv = z.wahr("aktiv");
  optionen.angeheftet = z.wahr("angeheftet");
  optionen.archiviert = z.wahr("archiviert");
  optionen.stumm = z.wahr("stumm");
  optionen.fristSekunden = z.zahlOderNichts("frist");
  optionen.verlassen = z.wahr("verlassen");
  // Read through the null-tolerant getter, because speichereGruppe stores an empty assignment as
  // NULL.
  optionen.aufgenommen = _aufgenommenAus(z.textOderNichts("aufgenommen"));
  return Gruppe(z.text("id"), z.text("name"), z.text("admin"), std::move(mitglieder), z.zahl("version"),
                std::move(optionen));
}

std::optional<Gruppe> ChatRepository::gruppe(const QString& id) {
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT * FROM gruppen WHERE id = ?");
  abfrage.binde(1, id);
  if (!abfrage.schritt()) return std::nullopt;
  return _zuGruppe(Zeile(abfrage));
}

std::vector<Gruppe> ChatRepository::alleGruppen() {
  // angelegt is set when a group is first stored and left alone by later saves, so editing a group
  // does not move it in this list.
  SqliteAnweisung abfrage(_db.zumLesen(), "SELECT * FROM gruppen ORDER BY angelegt");
  const Zeile zeile(abfrage);
  // An exception from _zuGruppe is not caught here, so one row with a broken member list ends the
  // whole call rather than shortening the result.
  std::vector<Gruppe> gruppen;
  while (abfrage.schritt()) gruppen.push_back(_zuGruppe(zeile));
  return gruppen;
}

void ChatRepository::speichereGruppe(const Gruppe& g, KeltoSignalStore* store) {
  json::Json mitglieder = json::Json::array();
  for (const QString& m : g.mitglieder()) mitglieder.push_back(json::str(m));
  std::optional<QString> aufgenommen;
  // An empty assignment stays nullopt and is bound as NULL, which _aufgenommenAus turns back into
  // an empty one.
  if (!g.aufgenommen().empty()) {
    json::Json objekt = json::Json::object();
    for (const auto& [wer, version] : g.aufgenommen()) objekt[wer.toStdString()] = version;
    aufgenommen = jsonText(objekt);
  }
  _schreibe(store, [&](SqliteVerbindung& v) {
    // On conflict every column but id and angelegt is overwritten. The time bound at position 11
    // therefore takes effect only for a new group, and g must carry the complete state, since
    // flags the caller left at their defaults replace the stored ones.
    SqliteAnweisung(v,
                    "INSERT INTO gruppen (id, name, admin, mitglieder, version, aktiv, angeheftet, archiviert, "
                    "stumm, frist, angelegt, verlassen, aufgenommen) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?) "
                    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, admin = excluded.admin, "
                    "mitglieder = excluded.mitglieder, version = excluded.version, aktiv = excluded.aktiv, "
                    "angeheftet = excluded.angeheftet, archiviert = excluded.archiviert, stumm = excluded.stumm, "
                    "frist = excluded.frist, verlassen = excluded.verlassen, aufgenommen = excluded.aufgenommen")
        .binde(1, g.id())
        .binde(2, g.name())
        .binde(3, g.admin())
        .binde(4, jsonText(mitglieder))
        .binde(5, g.version())
        .binde(6, bit(g.aktiv()))
        .binde(7, bit(g.angeheftet()))
        .binde(8, bit(g.archiviert()))
        .binde(9, bit(g.stumm()))
        .binde(10, g.fristSekunden())
        .binde(11, _jetzt())
        .binde(12, bit(g.verlassen()))
        .binde(13, aufgenommen)
        .fuehreAus();
  });
}

// Settings: each key read by itself with its own rule.

AppPreferences ChatRepository::ladeEinstellungen() {
  // A key that is not stored gives an empty optional, which each rule below has to map to a
  // default.
  const auto lies = [this](const char* key) { return _db.meta(schluessel(key)); };
  // "true unless '0'" for settings that default to on, "true only for '1'" for those off.
  const auto ausser0 = [&](const char* key) { return lies(key) != QStringLiteral("0"); };
  // An empty optional equals neither text, so a missing key turns ausser0 settings on and nur1
  // settings off. An unexpected text such as "x" has the same effect.
  const auto nur1 = [&](const char* key) { return lies(key) == QStringLiteral("1"); };
  // A missing key and a text that ganzzahl refuses both end at the given default.
  const auto zahl = [&](const char* key, std::int64_t standard) { return ganzzahl(lies(key)).value_or(standard); };

  // A fresh Werte holds the defaults, and the lines below pass its own fields back in as fallback.
  // A field must therefore be read as fallback before it is overwritten.
  AppPreferences::Werte w;
  w.thema = nichtLeer(lies(ms::kPrefThema)).value_or(w.thema);
  w.themaWandern = zahl(ms::kPrefThemaWandern, w.themaWandern);
  w.sprache = nichtLeer(lies(ms::kPrefSprache));
  w.entschluesseln = ausser0(ms::kPrefEntschluesseln);
  w.tor = nur1(ms::kPrefTor);
  w.tarnverkehr = nur1(ms::kPrefTarnverkehr);
  w.torPort = zahl(ms::kPrefTorPort, w.torPort);
  w.ruheAn = nur1(ms::kPrefRuheAn);
  w.ruheVon = zahl(ms::kPrefRuheVon, w.ruheVon);
  w.ruheBis = zahl(ms::kPrefRuheBis, w.ruheBis);
  w.readReceipts = ausser0(ms::kPrefReadReceipts);
  // 0 stands for no lifetime, the same value speichereEinstellungen writes when none is set.
  // "3600" becomes 3600 seconds, while "0", "-5" or unreadable text leave the field as Werte set
  // it up.
  const std::int64_t sekunden = zahl(ms::kPrefLifetimeSeconds, 0);
  if (sekunden >= 1) w.messageLifetime = std::chrono::seconds(sekunden);
  w.blockScreenshots = ausser0(ms::kPrefBlockScreenshots);
  w.nurNahbereich = nur1(ms::kPrefNurNahbereich);
  w.naheAn = nur1(ms::kPrefNaheAn);
  w.autoScroll = ausser0(ms::kPrefAutoScroll);
  w.tippAnzeige = nur1(ms::kPrefTippAnzeige);
  w.panikFach = nichtLeer(lies(ms::kPrefPanikFach));
  w.fassungSpaeter = nichtLeer(lies(ms::kPrefFassungSpaeter));
  w.fassungGemeldet = nichtLeer(lies(ms::kPrefFassungGemeldet));
  return AppPreferences(std::move(w));
}

void ChatRepository::speichereEinstellungen(const AppPreferences& p) {
  const auto zahl = [](std::int64_t wert) { return QString::number(wert); };
  // An absent text is written as an empty one, so its key keeps a row; nichtLeer undoes this on
  // loading.
  const auto text = [](const std::optional<QString>& wert) { return wert.value_or(QString()); };
  // Each entry must match the rule for its key in ladeEinstellungen: bits for ausser0 and nur1,
  // decimals for zahl, plain text for nichtLeer. A new setting needs a line in both methods, or it
  // is either not stored or not read back.
  const std::pair<const char*, QString> werte[] = {
      {ms::kPrefThema, p.thema()},
      {ms::kPrefThemaWandern, zahl(p.themaWandern())},
      {ms::kPrefSprache, text(p.sprache())},
      {ms::kPrefEntschluesseln, alsBit(p.entschluesseln())},
      {ms::kPrefTor, alsBit(p.tor())},
      {ms::kPrefTarnverkehr, alsBit(p.tarnverkehr())},
      {ms::kPrefTorPort, zahl(p.torPort())},
      {ms::kPrefRuheAn, alsBit(p.ruheAn())},
      {ms::kPrefRuheVon, zahl(p.ruheVon())},
      {ms::kPrefRuheBis, zahl(p.ruheBis())},
      {ms::kPrefReadReceipts, alsBit(p.readReceipts())},
      {ms::kPrefLifetimeSeconds, zahl(p.messageLifetime() ? p.messageLifetime()->count() : 0)},
      {ms::kPrefBlockScreenshots, alsBit(p.blockScreenshots())},
      {ms::kPrefNurNahbereich, alsBit(p.nurNahbereich())},
      {ms::kPrefNaheAn, alsBit(p.naheAn())},
      {ms::kPrefAutoScroll, alsBit(p.autoScroll())},
      {ms::kPrefTippAnzeige, alsBit(p.tippAnzeige())},
      {ms::kPrefPanikFach, text(p.panikFach())},
      {ms::kPrefFassungSpaeter, text(p.fassungSpaeter())},
      {ms::kPrefFassungGemeldet, text(p.fassungGemeldet())},
  };
  // All keys go through one _schreibe call, so the settings are one write and not one for each
  // key.
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    for (const auto& [key, wert] : werte) schreibeMeta(v, key, wert);
  });
}

// Distribution lists.

std::vector<Verteiler> ChatRepository::verteiler() {
  // Reading is all or nothing: a single element that is no object, or that ausJson rejects, gives
  // an empty result. The lists before it are dropped too, unlike in einmalGezeigt and
  // geheimeNachrichten, which skip only the bad element.
  const std::optional<QString> text = _db.meta(schluessel(ms::kVerteiler));
  if (!text || text->isEmpty()) return {};
  const std::optional<json::Json> wert = json::tryParse(text->toUtf8());
  if (!wert || !wert->is_array()) return {};
  std::vector<Verteiler> listen;
  try {
    for (const json::Json& element : *wert) {
      if (!element.is_object()) return {};
      listen.push_back(Verteiler::ausJson(element));
    }
  } catch (const KeltoException&) {
    // Covers the errors ausJson raises as KeltoException; other exception types pass through to
    // the caller.
    return {};
  }
  return listen;
}

// Replaces the stored value as a whole. A caller that changes one list has to pass the others
// along, or they are gone.
void ChatRepository::speichereVerteiler(const std::vector<Verteiler>& listen) {
  json::Json alle = json::Json::array();
  for (const Verteiler& liste : listen) alle.push_back(liste.alsJson());
  _schreibe(nullptr, [&](SqliteVerbindung& v) { schreibeMeta(v, ms::kVerteiler, jsonText(alle)); });
}

// View-once attachments shown and not yet consumed.

std::vector<std::pair<QString, QString>> ChatRepository::einmalGezeigt() {
  // Pairs are chat id first, message id second, in the order they were marked. Missing, empty or
  // unreadable text means that nothing is marked.
  const std::optional<QString> text = _db.meta(schluessel(ms::kEinmalGezeigt));
  if (!text || text->isEmpty()) return {};
  const std::optional<json::Json> wert = json::tryParse(text->toUtf8());
  if (!wert || !wert->is_array()) return {};
  std::vector<std::pair<QString, QString>> paare;
  for (const json::Json& paar : *wert) {
    // The order of the tests matters: the type and size are known before paar[0] and paar[1] are
    // touched. From [["c1","m1"],["c2"],[3,"x"]] only the pair c1, m1 remains.
    if (!paar.is_array() || paar.size() != 2 || !paar[0].is_string() || !paar[1].is_string()) continue;
    paare.emplace_back(QString::fromStdString(paar[0].get<std::string>()),
                       QString::fromStdString(paar[1].get<std::string>()));
  }
  return paare;
}

namespace {

// Writes each pair as a two-element array, the only form einmalGezeigt accepts, so the two must
// change together.
QString paareText(const std::vector<std::pair<QString, QString>>& paare) {
  json::Json alle = json::Json::array();
  for (const auto& [chat, id] : paare) alle.push_back(json::Json::array({chat.toStdString(), id.toStdString()}));
  return jsonText(alle);
}

}  // namespace

void ChatRepository::merkeEinmalGezeigt(const QString& chatId, const QString& messageId) {
  std::vector<std::pair<QString, QString>> paare = einmalGezeigt();
  // A pair already marked returns before any write, which keeps the list free of duplicates
  // however often an attachment is shown.
  if (std::find(paare.begin(), paare.end(), std::pair(chatId, messageId)) != paare.end()) return;
  paare.emplace_back(chatId, messageId);
  _schreibe(nullptr, [&](SqliteVerbindung& v) { schreibeMeta(v, ms::kEinmalGezeigt, paareText(paare)); });
}

void ChatRepository::vergissEinmalGezeigt(const QString& chatId, const QString& messageId) {
  std::vector<std::pair<QString, QString>> paare = einmalGezeigt();
  // Nothing erased means nothing to write. That is an ordinary case, since verbraucheAnhang calls
  // this whether or not the pair was marked.
  if (std::erase(paare, std::pair(chatId, messageId)) == 0) return;
  _schreibe(nullptr, [&](SqliteVerbindung& v) { schreibeMeta(v, ms::kEinmalGezeigt, paareText(paare)); });
}

// Remote wipe.

Fernloeschung ChatRepository::fernloeschung() { return _fernloeschungAus(_db.meta(schluessel(ms::kFernloeschung))); }

void ChatRepository::speichereFernloeschung(const Fernloeschung& fernloeschung) {
  _schreibe(nullptr,
            [&](SqliteVerbindung& v) { schreibeMeta(v, ms::kFernloeschung, jsonText(fernloeschung.alsJson())); });
}

std::optional<FernCodewort> ChatRepository::fernCodewort() {
  // Only a missing key means that there is no code word. Any stored text, even an empty one, goes
  // to ausJson.
  const std::optional<QString> text = _db.meta(schluessel(ms::kFernCodewort));
  if (!text) return std::nullopt;
  return FernCodewort::ausJson(*text);
}

void ChatRepository::speichereFernCodewort(const std::optional<FernCodewort>& codewort) {
  _schreibe(nullptr, [&](SqliteVerbindung& v) {
    if (codewort) {
      schreibeMeta(v, ms::kFernCodewort, codewort->alsJson());
    } else {
      // The row is deleted rather than emptied, because fernCodewort recognises the absence of a
      // code word by the missing key.
      SqliteAnweisung(v, "DELETE FROM meta WHERE key = ?").binde(1, schluessel(ms::kFernCodewort)).fuehreAus();
    }
  });
}

// Secret messages.

QStringList ChatRepository::geheimeNachrichten() {
  const std::optional<QString> text = _db.meta(schluessel(ms::kGeheim));
  if (!text || text->isEmpty()) return {};
  const std::optional<json::Json> wert = json::tryParse(text->toUtf8());
  if (!wert || !wert->is_array()) return {};
  QStringList ids;
  for (const json::Json& element : *wert) {
    // A foreign element costs only itself, and repeated ids keep their first place:
    // ["a",5,"b","a"] gives a, b.
    if (!element.is_string()) continue;
    const QString id = QString::fromStdString(element.get<std::string>());
    if (!ids.contains(id)) ids.append(id);
  }
  return ids;
}

void ChatRepository::setzeGeheim(const QString& messageId, bool an) {
  QStringList ids = geheimeNachrichten();
  // Returns when the id is already in the wanted state, marked with an true or unmarked with an
  // false. That saves the write and keeps append from adding an id twice.
  if (ids.contains(messageId) == an) return;
  if (an) {
    ids.append(messageId);
  } else {
    ids.removeAll(messageId);
  }
  // The list is rebuilt from the ids that could be read, so elements skipped by geheimeNachrichten
  // disappear from the stored text with the first real change.
  json::Json liste = json::Json::array();
  for (const QString& id : ids) liste.push_back(json::str(id));
  _schreibe(nullptr, [&](SqliteVerbindung& v) { schreibeMeta(v, ms::kGeheim, jsonText(liste)); });
}

}  // namespace kelto
