/*
 * Reads, writes and changes the state of a group. lies hands the text to liesStand, which checks
 * each field and returns either a complete group or nullopt, while standText writes the same keys
 * back. The shared state covers name, admin, members, version and admission versions; flags such
 * as pinned or muted stay out of the text. copyWith does not repeat the checks of liesStand, so
 * its caller has to keep the members, admin and admission versions consistent.
 */
#include "core/models/gruppe.h"

#include "base/json.h"
#include "core/crypto/kelto_address.h"

#include <QRegularExpression>

namespace kelto {

namespace {

using json::Json;

// Anchored at the very end: a trailing line break is not part of a group id.
const QRegularExpression& _kennung() {
  static const QRegularExpression muster(QRegularExpression::anchoredPattern(QStringLiteral("g-[A-Za-z0-9_-]{22}")));
  return muster;
}

bool hatLeerraum(const QString& text) {
  for (const QChar c : text) {
    if (c.isSpace()) return true;
  }
  return false;
}

// Checks the id first, then the fields in turn; the first violation rejects the whole text, so no
// partly read group gets out.
std::optional<Gruppe> liesStand(const QString& id, const QString& text) {
  if (!Gruppe::istGruppenId(id)) return std::nullopt;
  // The view points into the temporary UTF-8 bytes, which live until the end of this statement; a
  // view kept in a variable would dangle.
  const std::optional<Json> stand = json::tryParse(QByteArrayView(text.toUtf8()));
  if (!stand || !stand->is_object()) return std::nullopt;

  const Json* n = json::findMember(*stand, "n");
  const std::optional<QString> name = n ? json::stringValue(*n) : std::nullopt;
  // Trimming serves only to refuse a blank name; an accepted name keeps its outer spaces. The
  // length counts UTF-16 units, so an emoji can take two or more.
  if (!name || name->size() > Gruppe::kMaxNamenslaenge || name->trimmed().isEmpty()) return std::nullopt;

  const Json* a = json::findMember(*stand, "a");
  const std::optional<QString> admin = a ? json::stringValue(*a) : std::nullopt;
  if (!admin || !istKanonischeAdresse(*admin)) return std::nullopt;

  const Json* v = json::findMember(*stand, "v");
  const std::optional<std::int64_t> version = v ? json::intValue(*v) : std::nullopt;
  if (!version || *version < 1 || *version > Gruppe::kMaxVersion) return std::nullopt;

  const Json* m = json::findMember(*stand, "m");
  if (!m || !m->is_array() || m->size() < Gruppe::kMinMitglieder || m->size() > Gruppe::kMaxMitglieder) {
    return std::nullopt;
  }
  QStringList mitglieder;
  for (const Json& eintrag : *m) {
    const std::optional<QString> adresse = json::stringValue(eintrag);
    // A duplicate member rejects the state instead of being skipped.
    if (!adresse || !istKanonischeAdresse(*adresse) || mitglieder.contains(*adresse)) return std::nullopt;
    mitglieder.append(*adresse);
  }
  // The admin has to be one of the members.
  if (!mitglieder.contains(*admin)) return std::nullopt;

  Zuordnung aufgenommen;
  const Json* j = json::findMember(*stand, "j");
  // A missing or null "j" is accepted and leaves the mapping empty.
  if (j && !j->is_null()) {
    if (!j->is_object()) return std::nullopt;
    for (const auto& [schluessel, wert] : j->items()) {
      const QString adresse = QString::fromStdString(schluessel);
      const std::optional<std::int64_t> ab = json::intValue(wert);
      // Each key must be a member and each admission version must lie between 1 and the group's
      // version: at version 5, an entry of 6 is refused.
      if (!mitglieder.contains(adresse) || !ab || *ab < 1 || *ab > *version) return std::nullopt;
      aufgenommen.setze(adresse, *ab);
    }
  }
  // The remaining options keep their defaults, as the text does not carry them. A caller that
  // updates a known group has to bring its local flags over itself.
  return Gruppe(id, *name, *admin, mitglieder, *version, Gruppe::Optionen{.aufgenommen = std::move(aufgenommen)});
}

}  // namespace

bool istKanonischeAdresse(const QString& text) {
  // Members are compared as plain strings, so upper case, spaces and hyphens are refused here to
  // keep one address from appearing in several spellings.
  return text == text.toLower() && !hatLeerraum(text) && !text.contains(QLatin1Char('-')) &&
         KeltoAddress::isValid(text);
}

Gruppe::Gruppe(QString id, QString name, QString admin, QStringList mitglieder, std::int64_t version)
    : Gruppe(std::move(id), std::move(name), std::move(admin), std::move(mitglieder), version, Optionen{}) {}

Gruppe::Gruppe(QString id, QString name, QString admin, QStringList mitglieder, std::int64_t version, Optionen optionen)
    : _id(std::move(id)),
      _name(std::move(name)),
      _admin(std::move(admin)),
      _mitglieder(std::move(mitglieder)),
      _version(version),
      _optionen(std::move(optionen)) {}

std::optional<Gruppe> Gruppe::lies(const QString& id, const QString& text) { return liesStand(id, text); }

QString Gruppe::standText() const {
  Json mitglieder = Json::array();
  for (const QString& m : _mitglieder) mitglieder.push_back(json::str(m));
  Json stand = {{"n", json::str(_name)}, {"a", json::str(_admin)}, {"m", std::move(mitglieder)}, {"v", _version}};
  // Left out when empty; liesStand reads the missing key back as an empty mapping.
  if (!_optionen.aufgenommen.empty()) {
    Json j = Json::object();
    for (const auto& [adresse, ab] : _optionen.aufgenommen) j[adresse.toStdString()] = ab;
    stand["j"] = std::move(j);
  }
  return QString::fromUtf8(json::compact(stand));
}

Gruppe Gruppe::copyWith(const Aenderung& a) const {
  // New members alone leave the admission versions untouched. When members are removed, pass a
  // mapping filtered with nurFuer as well, or liesStand will refuse the text written from the
  // result.
  return Gruppe(_id, a.name.value_or(_name), a.admin.value_or(_admin), a.mitglieder.value_or(_mitglieder),
                a.version.value_or(_version),
                Optionen{
                    .aktiv = a.aktiv.value_or(_optionen.aktiv),
                    .angeheftet = a.angeheftet.value_or(_optionen.angeheftet),
                    .archiviert = a.archiviert.value_or(_optionen.archiviert),
                    .stumm = a.stumm.value_or(_optionen.stumm),
                    .fristSekunden = a.fristSekunden.anwenden(_optionen.fristSekunden),
                    .verlassen = a.verlassen.value_or(_optionen.verlassen),
                    .aufgenommen = a.aufgenommen.value_or(_optionen.aufgenommen),
                });
}

bool Gruppe::istGruppenId(const QString& text) { return _kennung().match(text).hasMatch(); }

std::optional<QString> Gruppe::nachfolger(const QStringList& mitglieder, const QString& admin) {
  // The position is taken before the admin is removed, so that the member after the admin moves up
  // into it.
  const qsizetype p = mitglieder.indexOf(admin);
  QStringList rest = mitglieder;
  rest.removeAll(admin);
  if (rest.isEmpty()) return std::nullopt;
  if (p < 0) return rest.first();
  // The modulo wraps from the end to the start: in A, B, C, admin B gives 1 % 2 = 1, which is C,
  // and admin C gives 2 % 2 = 0, which is A.
  return rest.at(p % rest.size());
}

Zuordnung Gruppe::nurFuer(const Zuordnung& aufgenommen, const QStringList& mitglieder) {
  Zuordnung out;
  for (const auto& [adresse, ab] : aufgenommen) {
    if (mitglieder.contains(adresse)) out.setze(adresse, ab);
  }
  return out;
}

std::int64_t Gruppe::aufgenommenIn(const QString& address) const {
  // An address without an entry counts as admitted in version 1, the lowest version liesStand
  // accepts. A non-member gets 1 too, so this does not test membership.
  return _optionen.aufgenommen.wert(address).value_or(1);
}

}  // namespace kelto
