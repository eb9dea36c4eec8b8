#pragma once

#include "base/secret.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace kelto {

// The fixed label every installation puts into its beacons (15 ASCII characters).
inline constexpr char kLeuchtfeuerEtikett[] = "KELTO-NAHFEUER1";
static_assert(sizeof kLeuchtfeuerEtikett - 1 == 15);

// A contact that takes part in the nearby transport.
struct NahKontakt {
  QString adresse;        // 56-character address
  QByteArray schluessel;  // the contact's raw 32-byte identity public key
  // The X25519 agreement of the own identity private key with the contact's identity
  // public key: only the two users can compute it. Shared, so the record stays a value.
  std::shared_ptr<const SecretBytes> geheimnis;
};

// Beacons: 6 bytes that only one contact can compute, new every 15 minutes, so that
// devices in range recognise each other's users without a stable identifier.
namespace leuchtfeuer {

inline constexpr std::int64_t kFensterMillis = 900000;
inline constexpr int kLaenge = 6;
// Beacons in one advertisement; with more contacts the advertised set rotates.
inline constexpr int kJeWerbung = 40;

// The 15-minute window of a UTC time in milliseconds since 1970.
std::int64_t fensterFuer(std::int64_t millis);
// The windows w - 1, w, w + 1 around a time.
std::array<std::int64_t, 3> fensterUmZeit(std::int64_t millis);
// The first 6 bytes of HMAC-SHA-256(secret, label || sender's key || window as 64-bit
// big-endian). `absender` is the identity key of the user who advertises the beacon.
QByteArray fuerFenster(std::int64_t fenster, QByteArrayView geheimnis, QByteArrayView absender);
// The beacons a contact may be advertising for the user now (windows w - 1, w, w + 1).
std::array<QByteArray, 3> erwarteteVon(QByteArrayView geheimnis, QByteArrayView kontaktSchluessel, std::int64_t millis);

// The own beacons to advertise now: from `versatz`, at most 40; when fewer remain and there
// are more than 40 in all, filled up from the start.
QList<QByteArray> auswahl(const QList<QByteArray>& eigene, int versatz);
// The rotation offset after a tick of the same window: unchanged with 40 or fewer beacons.
int naechsterVersatz(int anzahl, int versatz);

}  // namespace leuchtfeuer

// Which contact advertises a beacon: built for a window, it knows the beacons of w - 1,
// w and w + 1, so a table built just before a window edge still serves after it.
class LeuchtfeuerTabelle {
 public:
  static LeuchtfeuerTabelle baue(const QList<NahKontakt>& kontakte, std::int64_t millis);

  std::optional<QString> wer(QByteArrayView feuer) const;
  std::int64_t fenster() const { return _fenster; }
  // At most one window old at `millis`.
  bool giltNoch(std::int64_t millis) const { return _fenster + 1 >= leuchtfeuer::fensterFuer(millis); }
  // Lower-case hex of a beacon -> address.
  const QHash<QString, QString>& erwartet() const { return _erwartet; }

 private:
  QHash<QString, QString> _erwartet;
  std::int64_t _fenster = 0;
};

}  // namespace kelto
