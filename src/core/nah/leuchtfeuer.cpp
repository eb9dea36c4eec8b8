/*
 * Computes the beacons by which contacts recognise each other and looks up received ones. Both
 * sides derive the same bytes from the shared secret, the advertiser's key and the time window: a
 * device advertises beacons made with its own key, while the table holds those made with each
 * contact's key. A change to the label, the order of the inputs or the byte order therefore breaks
 * recognition between devices.
 */
#include "core/nah/leuchtfeuer.h"

#include "base/crypto.h"

#include <algorithm>

namespace kelto {
namespace leuchtfeuer {

std::int64_t fensterFuer(std::int64_t millis) {
  // Division truncates toward zero, so a negative remainder needs one more step down: -1 gives
  // window -1, and -900000, with remainder 0, also gives -1.
  return millis / kFensterMillis - (millis % kFensterMillis < 0 ? 1 : 0);
}

std::array<std::int64_t, 3> fensterUmZeit(std::int64_t millis) {
  const std::int64_t w = fensterFuer(millis);
  return {w - 1, w, w + 1};
}

QByteArray fuerFenster(std::int64_t fenster, QByteArrayView geheimnis, QByteArrayView absender) {
  char fensterBytes[8];
  const auto w = static_cast<std::uint64_t>(fenster);
  for (int i = 0; i < 8; ++i) fensterBytes[i] = static_cast<char>((w >> (56 - 8 * i)) & 0xFF);
  std::uint8_t mac[crypto::kHmacSha256Length];
  crypto::hmacSha256(
      geheimnis,
      {QByteArrayView(kLeuchtfeuerEtikett, sizeof kLeuchtfeuerEtikett - 1), absender, QByteArrayView(fensterBytes, 8)},
      mac);
  return QByteArray(reinterpret_cast<const char*>(mac), kLaenge);
}

std::array<QByteArray, 3> erwarteteVon(QByteArrayView geheimnis, QByteArrayView kontaktSchluessel,
                                       std::int64_t millis) {
  const auto fenster = fensterUmZeit(millis);
  return {fuerFenster(fenster[0], geheimnis, kontaktSchluessel), fuerFenster(fenster[1], geheimnis, kontaktSchluessel),
          fuerFenster(fenster[2], geheimnis, kontaktSchluessel)};
}

QList<QByteArray> auswahl(const QList<QByteArray>& eigene, int versatz) {
  const int n = static_cast<int>(eigene.size());
  if (n == 0) return {};
  QList<QByteArray> gewaehlt = eigene.mid(versatz, kJeWerbung);
  // With 50 beacons and offset 40, ten remain and thirty are added from the start. With 40 or
  // fewer, filling up could only repeat beacons.
  if (gewaehlt.size() < kJeWerbung && n > kJeWerbung) {
    gewaehlt += eigene.mid(0, kJeWerbung - gewaehlt.size());
  }
  return gewaehlt;
}

int naechsterVersatz(int anzahl, int versatz) {
  // With 50 beacons the offsets run 0, 40, 30, 20, 10 and back to 0.
  return anzahl > kJeWerbung ? (versatz + kJeWerbung) % anzahl : versatz;
}

}  // namespace leuchtfeuer

LeuchtfeuerTabelle LeuchtfeuerTabelle::baue(const QList<NahKontakt>& kontakte, std::int64_t millis) {
  LeuchtfeuerTabelle t;
  t._fenster = leuchtfeuer::fensterFuer(millis);
  for (const NahKontakt& k : kontakte) {
    // Without the shared secret no beacon can be computed, so such a contact is not recognised
    // through this table.
    if (!k.geheimnis) continue;
    for (const QByteArray& feuer : leuchtfeuer::erwarteteVon(k.geheimnis->view(), k.schluessel, millis)) {
      t._erwartet.insert(QString::fromLatin1(feuer.toHex()), k.adresse);
    }
  }
  return t;
}

std::optional<QString> LeuchtfeuerTabelle::wer(QByteArrayView feuer) const {
  if (feuer.size() != leuchtfeuer::kLaenge) return std::nullopt;
  const auto it = _erwartet.constFind(QString::fromLatin1(feuer.toByteArray().toHex()));
  if (it == _erwartet.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace kelto
