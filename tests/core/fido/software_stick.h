#pragma once

#include "base/crypto.h"
#include "base/secret.h"
#include "core/fido/ctap2.h"

#include <QByteArray>
#include <QCborMap>
#include <QMap>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace kelto::test {

// A FIDO2 authenticator in software that speaks CTAP2 as a key does: getInfo, clientPIN
// with PIN protocol one (retries, blocking), makeCredential and getAssertion with the
// hmac-secret extension, real ECDSA P-256 signatures, user-presence touches and a reset.
// `antworte` takes a request message (command byte and CBOR) and gives the reply message
// (status byte and CBOR); transports frame these.
class SoftwareStick {
 public:
  explicit SoftwareStick(bool hmacSecret = true);

  QByteArray antworte(const QByteArray& anfrage);

  void setzePin(const QString& pin);
  // Forgets every credential and the PIN, as a factory reset does.
  void zuruecksetzen();

  int beruehrungen = 0;  // user-presence touches so far
  int pinVersuche = 8;
  QByteArray letzteSignatur;       // of the last assertion or attestation
  QByteArray letzteSigniertDaten;  // authData || clientDataHash it covers
  QByteArray zugangsSchluesselX;   // public key of the last credential used
  QByteArray zugangsSchluesselY;

 private:
  struct Zugang {
    QByteArray rpIdHash;
    std::shared_ptr<SecretBytes> privat;
    QByteArray x, y;
    QByteArray zufallMitUv, zufallOhneUv;
  };

  QCborMap _info() const;
  QCborMap _clientPin(const QCborMap& p);
  QCborMap _lege(const QCborMap& p);
  QCborMap _behaupte(const QCborMap& p);
  // Whether the request carried a valid pinAuth; throws the status byte as int.
  bool _pruefePinAuth(const QCborMap& p, int authSchluessel, const QByteArray& hash, bool pinPflicht);
  SecretBytes _gemeinsam(const QCborMap& cose) const;
  QByteArray _signiere(const Zugang& z, const QByteArray& authData, const QByteArray& hash);

  bool _hmacSecret;
  std::optional<QByteArray> _pinHash;  // the first 16 bytes of SHA-256 of the PIN
  crypto::P256KeyPair _austausch;
  QByteArray _pinToken;
  QByteArray _aaguid;
  std::uint32_t _zaehler = 0;
  QMap<QByteArray, Zugang> _zugaenge;
};

// A transport straight to a SoftwareStick, without framing; counts connects.
class DirekterTransport final : public CtapTransport {
 public:
  explicit DirekterTransport(SoftwareStick& stick) : _stick(stick) {}
  QCoro::Task<> verbinde() override {
    ++verbunden;
    co_return;
  }
  QCoro::Task<QByteArray> sende(QByteArray anfrage) override { co_return _stick.antworte(anfrage); }
  QCoro::Task<> trenne() override {
    ++getrennt;
    co_return;
  }
  int verbunden = 0;
  int getrennt = 0;

 private:
  SoftwareStick& _stick;
};

// Answers each request with the next prepared reply and keeps the requests.
class SkriptTransport final : public CtapTransport {
 public:
  QCoro::Task<> verbinde() override { co_return; }
  QCoro::Task<QByteArray> sende(QByteArray anfrage) override {
    anfragen << anfrage;
    QByteArray antwort = antworten.front();
    antworten.pop_front();
    co_return antwort;
  }
  QCoro::Task<> trenne() override { co_return; }

  std::deque<QByteArray> antworten;
  QList<QByteArray> anfragen;
};

}  // namespace kelto::test
