#pragma once

#include "core/models/setze.h"
#include "core/models/zuordnung.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kelto {

// One client-side group. The admin sends the group state to the members, and every
// receiver reads it with `lies`, which accepts only a fully valid state.
class Gruppe {
 public:
  // The admin alone: the state that removing the last other member leaves, which that member
  // must be able to read to learn of its removal.
  static constexpr int kMinMitglieder = 1;
  static constexpr int kMaxMitglieder = 20;
  static constexpr int kMaxNamenslaenge = 64;             // UTF-16 code units
  static constexpr std::int64_t kMaxVersion = 1LL << 31;  // inclusive

  // The fields that have a default at creation (the values `lies` gives them).
  struct Optionen {
    bool aktiv = true;
    bool angeheftet = false;
    bool archiviert = false;
    bool stumm = false;
    std::optional<std::int64_t> fristSekunden{};
    bool verlassen = false;
    Zuordnung aufgenommen{};
  };

  // Replacements of copyWith: null keeps the old value; `fristSekunden` tells "not
  // given" (keep) from an explicit null (clear the lifetime).
  struct Aenderung {
    std::optional<QString> name{};
    std::optional<QString> admin{};
    std::optional<QStringList> mitglieder{};
    std::optional<std::int64_t> version{};
    std::optional<bool> aktiv{};
    std::optional<bool> angeheftet{};
    std::optional<bool> archiviert{};
    std::optional<bool> stumm{};
    Setze<std::int64_t> fristSekunden{};
    std::optional<bool> verlassen{};
    std::optional<Zuordnung> aufgenommen{};
  };

  Gruppe(QString id, QString name, QString admin, QStringList mitglieder, std::int64_t version);
  Gruppe(QString id, QString name, QString admin, QStringList mitglieder, std::int64_t version, Optionen optionen);

  // The group for a group id and a group state text, or nullopt when anything is
  // invalid. Reads peer input: never throws for bad input.
  static std::optional<Gruppe> lies(const QString& id, const QString& text);
  // {"n","a","m","v"} and "j" only when there are admissions; compact JSON.
  QString standText() const;

  // `id` is always copied.
  Gruppe copyWith(const Aenderung& aenderung) const;

  // "g-" followed by 22 characters of the URL-safe base64 alphabet.
  static bool istGruppenId(const QString& text);
  // The next admin when `admin` leaves: the member that followed the admin, the first
  // member when the admin was last or is not a member; nullopt when nobody is left.
  static std::optional<QString> nachfolger(const QStringList& mitglieder, const QString& admin);
  // The admissions of members of the list only, in the map's order.
  static Zuordnung nurFuer(const Zuordnung& aufgenommen, const QStringList& mitglieder);
  // The version at which `address` was admitted; 1 when none is stored.
  std::int64_t aufgenommenIn(const QString& address) const;

  const QString& id() const { return _id; }
  const QString& name() const { return _name; }
  const QString& admin() const { return _admin; }
  const QStringList& mitglieder() const { return _mitglieder; }
  std::int64_t version() const { return _version; }
  bool aktiv() const { return _optionen.aktiv; }
  bool angeheftet() const { return _optionen.angeheftet; }
  bool archiviert() const { return _optionen.archiviert; }
  bool stumm() const { return _optionen.stumm; }
  const std::optional<std::int64_t>& fristSekunden() const { return _optionen.fristSekunden; }
  bool verlassen() const { return _optionen.verlassen; }
  const Zuordnung& aufgenommen() const { return _optionen.aufgenommen; }

 private:
  QString _id;
  QString _name;
  QString _admin;
  QStringList _mitglieder;
  std::int64_t _version;
  Optionen _optionen;
};

// An address text in the one form that group states carry: its own lower-case form,
// no whitespace, no "-", and a valid address.
bool istKanonischeAdresse(const QString& text);

}  // namespace kelto
