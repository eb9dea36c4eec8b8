#pragma once

#include "base/errors.h"
#include "base/json.h"
#include "base/secret.h"
#include "core/models/zeit.h"
#include "signal/curve.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace kelto {

class SignalIdentity;

// An invalid device list or join request; the message is the German reason.
KELTO_FAILURE_KIND(GeraetelisteUngueltig, KeltoException);

// One device of a list.
struct GeraeteEintrag {
  int id = 0;
  QByteArray key;  // 32 raw bytes, no type byte
  QString info;    // encrypted device info, base64; empty when the device had no info key

  friend bool operator==(const GeraeteEintrag&, const GeraeteEintrag&) = default;
};

// Where this installation stands in its own identity's list. The order is stored.
enum class ListenStand { unbekannt, mitglied, beitrittNoetig, wartetAufBestaetigung, abgemeldet };
// "ListenStand.<name>".
QString toString(ListenStand stand);

// A list signed by the identity key and by one device key over the same canonical text.
// Built only by `unterschreibe` and `pruefe`.
class Geraeteliste {
 public:
  static constexpr int kMaxEintraege = 32;
  static constexpr qsizetype kMaxTextLaenge = 4096;
  static constexpr std::int64_t kMaxEpoche = std::int64_t{1} << 53;

  // Signs a list at the current time. Arguments are not validated: ids 1..127, unique ids and
  // keys, an epoch of at least 1. Fails only with the Signal layer's errors.
  static Geraeteliste unterschreibe(std::int64_t epoche, std::vector<GeraeteEintrag> eintraege,
                                    const signalproto::PrivateKey& geraeteSchluessel, const SignalIdentity& identitaet,
                                    int unterzeichner);
  // The canonical list text; the entries are sorted by id first.
  static QString kanonisch(const QString& adresse, std::int64_t epoche, std::vector<GeraeteEintrag> eintraege,
                           int unterzeichner, std::int64_t zeit);
  // Checks a received wire object for `adresse`; `vorige` is the verified list the caller holds
  // for that address, if any. Throws GeraetelisteUngueltig with the first failed check's reason.
  static Geraeteliste pruefe(const json::Json& wire, const QString& adresse, const Geraeteliste* vorige = nullptr);

  // {"liste", "sig_identitaet", "sig_geraet"}.
  json::Json alsJson() const;
  std::optional<QByteArray> schluesselVon(int id) const;
  // An entry with that id has exactly that key (compared without early exit).
  bool enthaelt(int id, QByteArrayView key) const;
  std::set<int> kennungen() const;
  QString kurzHash() const;

  const QString& adresse() const { return _adresse; }
  std::int64_t epoche() const { return _epoche; }
  const std::vector<GeraeteEintrag>& eintraege() const { return _eintraege; }
  int unterzeichner() const { return _unterzeichner; }
  std::int64_t zeit() const { return _zeit; }
  const QString& listenText() const { return _listenText; }
  const QByteArray& sigIdentitaet() const { return _sigIdentitaet; }
  const QByteArray& sigGeraet() const { return _sigGeraet; }

  friend bool operator==(const Geraeteliste&, const Geraeteliste&) = default;

 private:
  Geraeteliste() = default;

  QString _adresse;
  std::int64_t _epoche = 0;
  std::vector<GeraeteEintrag> _eintraege;
  int _unterzeichner = 0;
  std::int64_t _zeit = 0;
  QString _listenText;
  QByteArray _sigIdentitaet;
  QByteArray _sigGeraet;
};

// A peer's devices announcing a newer list than the stored one.
struct Ankuendigung {
  std::int64_t epoche = 0;
  QString kurzHash;
  std::set<std::int64_t> geraete;

  // From a decoded JSON value {"e", "h", "g"}; nothing for anything else.
  static std::optional<Ankuendigung> lies(const json::Json& wert);
  json::Json alsJson() const;

  friend bool operator==(const Ankuendigung&, const Ankuendigung&) = default;
};

// A join code: ten random bytes, shown as four groups of four base32 characters.
class Beitrittscode {
 public:
  static constexpr std::size_t kLaenge = 10;

  static SecretBytes neu();
  static QString zeige(const SecretBytes& code);
  // What a person typed: case, blanks and "-" do not matter, "0" reads as "O" and "1" as "I".
  static std::optional<SecretBytes> lies(const QString& getippt);
};

// A new device's signed request to join its identity's list.
class Beitrittsanfrage {
 public:
  static constexpr qsizetype kMaxTextLaenge = 2048;

  static Beitrittsanfrage unterschreibe(const SecretBytes& code, int geraetId,
                                        const signalproto::PrivateKey& geraeteSchluessel,
                                        const SignalIdentity& identitaet, const QString& info);
  // HMAC-SHA-256 under the code over the proof label, the address, the id and the key.
  static QByteArray rechneNachweis(const SecretBytes& code, const QString& adresse, int geraetId,
                                   QByteArrayView geraeteSchluessel);
  static QString _kanonisch(const QString& adresse, std::int64_t geraetId, const QString& info, QByteArrayView nachweis,
                            QByteArrayView geraeteSchluessel, std::int64_t zeit);
  // Checks a waiting request for `adresse`; the proof is left to the member that knows the
  // code. Throws GeraetelisteUngueltig.
  static Beitrittsanfrage pruefe(const json::Json& wire, const QString& adresse);

  // {"anfrage", "sig_identitaet", "sig_geraet"}.
  json::Json alsJson() const;
  GeraeteEintrag eintrag() const { return {_geraetId, _geraeteSchluessel, _info}; }

  const QString& adresse() const { return _adresse; }
  int geraetId() const { return _geraetId; }
  const QByteArray& geraeteSchluessel() const { return _geraeteSchluessel; }
  const QString& info() const { return _info; }
  const QByteArray& nachweis() const { return _nachweis; }
  std::int64_t zeit() const { return _zeit; }
  const QString& anfrageText() const { return _anfrageText; }
  const QByteArray& sigIdentitaet() const { return _sigIdentitaet; }
  const QByteArray& sigGeraet() const { return _sigGeraet; }

  friend bool operator==(const Beitrittsanfrage&, const Beitrittsanfrage&) = default;

 private:
  Beitrittsanfrage() = default;

  QString _adresse;
  int _geraetId = 0;
  QByteArray _geraeteSchluessel;
  QString _info;
  QByteArray _nachweis;
  std::int64_t _zeit = 0;
  QString _anfrageText;
  QByteArray _sigIdentitaet;
  QByteArray _sigGeraet;
};

// A device's name and time, readable only by devices of the same identity.
struct GeraeteInfo {
  static constexpr qsizetype kMaxNamenLaenge = 60;

  QString name;
  Zeit zeit;

  // AES-256-GCM under the device-info key: base64 of nonce, ciphertext and tag.
  QString verschluessle(const SecretBytes& schluessel) const;
  // Nothing for any failure; never throws.
  static std::optional<GeraeteInfo> entschluessle(const SecretBytes& schluessel, const QString& text);

  friend bool operator==(const GeraeteInfo&, const GeraeteInfo&) = default;
};

// One row of the own-devices screen.
struct GeraetAnzeige {
  int id = 0;
  bool diesesGeraet = false;
  std::optional<QString> name;
  std::optional<Zeit> zeit;

  friend bool operator==(const GeraetAnzeige&, const GeraetAnzeige&) = default;
};

namespace geraeteliste {

// False unless the key is 32 bytes and the signature 64 and it verifies; never throws.
bool signaturGilt(QByteArrayView schluessel, QByteArrayView bytes, QByteArrayView signatur);
QByteArray rohOeffentlich(const signalproto::PrivateKey& privat);
// Standard base64 of the first 12 bytes of SHA-256 of the text: 16 characters.
QString listenKurzHash(const QString& text);
// The bytes a device signs to vouch for its signed pre-key.
QByteArray spkNachricht(const QString& adresse, std::int64_t geraetId, std::int64_t spkId, const QString& spkText);
// The bytes that bind a new session to the sending device; the base key is written last.
QByteArray sitzungsNachricht(const QString& absender, std::int64_t absenderGeraet, QByteArrayView basisSchluessel,
                             const QString& empfaenger, std::int64_t empfaengerGeraet);

// Helpers shared by the list and the join request.
const json::Json& _lies(const json::Json& wert, const QString& name);
QByteArray _b64(const json::Json& wert, qsizetype laenge, const QString& name);
QString _info(const json::Json& wert);
bool _nurAscii(const QString& text);
json::Json _parse(const QString& text);

}  // namespace geraeteliste

}  // namespace kelto
