#pragma once

#include "base/errors.h"
#include "base/secret.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kelto {

// Every failure of reading or combining shares; the message names the cause.
KELTO_FAILURE_KIND(TeilgeheimnisException, KeltoException);

// GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1.
struct Gf256 {
  static std::uint8_t add(std::uint8_t a, std::uint8_t b) { return a ^ b; }
  static std::uint8_t mul(std::uint8_t a, std::uint8_t b);
  // a^254; ArgumentError for 0.
  static std::uint8_t inv(std::uint8_t a);
  static std::uint8_t div(std::uint8_t a, std::uint8_t b) { return mul(a, inv(b)); }
};

// One share of a threshold split (Shamir over GF(2^8)). Immutable; copies share the wiped bytes.
class Teil {
 public:
  static constexpr int kMinSchwelle = 2;
  static constexpr int kMaxTeile = 10;
  static constexpr qsizetype kKennungLaenge = 4;

  // Checks its values and throws TeilgeheimnisException naming the first that is wrong.
  Teil(std::optional<QByteArray> fingerabdruck, QByteArray gruppenKennung, int schwelle, int teilnummer,
       const SecretBytes& daten);

  // "KELTO-TEIL-<version>-<schwelle>-<nummer>-<payload in groups of 4>-<checksum>".
  QString alsText() const;
  // Reads a share text; case, blanks, "-" and "_" between the pieces do not matter.
  static Teil ausText(const QString& text);

  int schwelle() const { return _schwelle; }
  int teilnummer() const { return _teilnummer; }
  const QByteArray& gruppenKennung() const { return _gruppenKennung; }
  const SecretBytes& daten() const { return *_daten; }
  const std::optional<QByteArray>& fingerabdruck() const { return _fingerabdruck; }
  // "Teil(<nummer> von mind. <schwelle>)": no share bytes.
  QString beschreibung() const;

  friend bool operator==(const Teil& a, const Teil& b);
  // Over threshold, index, group id and share bytes.
  std::size_t hash(std::size_t seed = 0) const;

 private:
  std::optional<QByteArray> _fingerabdruck;
  QByteArray _gruppenKennung;
  int _schwelle;
  int _teilnummer;
  std::shared_ptr<const SecretBytes> _daten;
};

// Splits `geheimnis` into `anzahl` version-2 shares (with fingerprint), numbered 1..anzahl.
std::vector<Teil> teile(const SecretBytes& geheimnis, int anzahl, int schwelle);
// The secret of the shares: the first `schwelle` rebuild it, any further ones cross-check it.
SecretBytes setzeZusammen(const std::vector<Teil>& teile);
// Splits the entropy of exactly 12 recovery words.
std::vector<Teil> teileWoerter(const QStringList& woerter, int anzahl, int schwelle);
// The 12 recovery words of combined shares.
QStringList woerterAusTeilen(const std::vector<Teil>& teile);

inline std::size_t qHash(const Teil& teil, std::size_t seed = 0) { return teil.hash(seed); }

}  // namespace kelto
