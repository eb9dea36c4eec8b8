#pragma once

#include "base/async/clock.h"
#include "base/channels.h"
#include "base/crypto.h"
#include "base/secret.h"
#include "core/fido/ctap2.h"
#include "core/fido/ctap_hid.h"
#include "core/fido/ctap_nfc.h"

#include <QByteArray>
#include <QCborMap>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kelto::test {

// A FIDO2 authenticator in software that speaks CTAP2 as a key does: getInfo, clientPIN
// with PIN protocol one (retries, blocking, the block until power-up after three wrong PINs), makeCredential and
// getAssertion with the hmac-secret extension, real ECDSA P-256 signatures, user-presence touches and a reset.
// `antworte` takes a request message (command byte and CBOR) and gives the reply message
// (status byte and CBOR); transports frame these.
class SoftwareStick {
 public:
  explicit SoftwareStick(bool hmacSecret = true);

  QByteArray antworte(const QByteArray& anfrage);

  void setzePin(const QString& pin);
  // Power goes off and on: the key-agreement key and the PIN token are new, and the block
  // after three wrong PINs in a row ends.
  void neuEinstecken();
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
  int _fehlversucheInFolge = 0;        // wrong PINs since the last right one or power-up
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

// A SoftwareStick behind CTAPHID as a USB key speaks it: allocates a channel on INIT,
// reassembles requests, refuses requests on channels it did not allocate, frames the reply.
// Reads wait on the clock for at most their time limit, as the native side does.
class StickHid final : public HidGeraet {
 public:
  static constexpr std::uint32_t kZugeteilt = 0x0A0B0C0D;  // the channel INIT allocates

  explicit StickHid(SoftwareStick& stick, async::Clock& uhr = async::systemClock()) : _stick(stick), _uhr(uhr) {}

  QCoro::Task<QByteArray> lies(std::chrono::milliseconds frist) override;
  QCoro::Task<> schreibe(QByteArray bericht) override;
  QCoro::Task<> schliesse() override {
    ++geschlossen;
    if (beimSchliessen) beimSchliessen();
    co_return;
  }

  // Faults, each for the replies to CBOR requests from the `stoertAb`-th on (counted from 1):
  int stoertAb = 1;
  int keepalives = 0;                    // keep-alive reports before the reply
  bool fremdeBerichte = false;           // a report of another channel between the reply's reports
  std::optional<int> verlorenerBericht;  // the reply's report with this index (-1: the last) never arrives
  bool falscherKanal = false;            // the reply comes on a channel nobody allocated
  bool beschaeftigt = false;             // ERROR 0x06 (channel busy) instead of a reply
  bool stumm = false;                    // no reply at all
  bool wartetAufBeruehrung = false;      // keep-alives only, as long as anyone reads
  std::optional<int> fremderStromNach;   // after this many of the reply's reports, reports of
                                         // another channel, as long as anyone reads
  std::chrono::milliseconds keepaliveAbstand{100};

  int geschlossen = 0;
  std::function<void()> beimSchliessen;  // also told after the device is gone
  int anfragen = 0;                      // CBOR requests received

 private:
  void _antworte(std::uint32_t kanal);

  SoftwareStick& _stick;
  async::Clock& _uhr;
  std::deque<QByteArray> _eingang;
  bool _zugeteilt = false;
  bool _wartet = false;  // a request is open while the key waits for a touch
  int _art = 0;
  qsizetype _laenge = 0;
  QByteArray _daten;
};

// A StickHid served on the USB channel as the native side serves it: one listed key while
// `eingesteckt`, open, read, write and close. Removes its handler when it goes.
class StickKanal {
 public:
  StickKanal(ChannelRegistry& kanaele, StickHid& hid);
  ~StickKanal();
  StickKanal(const StickKanal&) = delete;
  StickKanal& operator=(const StickKanal&) = delete;

  bool eingesteckt = true;
  int geoeffnet = 0;

 private:
  ChannelRegistry& _kanaele;
};

// A SoftwareStick behind ISO 7816 APDUs as an NFC key speaks them: SELECT of the FIDO
// applet, CTAP messages in short or extended APDUs, command chaining (CLA 0x90), and the
// reply in parts fetched with GET RESPONSE.
class StickApdu {
 public:
  explicit StickApdu(SoftwareStick& stick) : _stick(stick) {}

  QByteArray austausche(const QByteArray& apdu);
  // The exchange function of a tag for CtapNfcTransport.
  CtapNfcTransport::Austausch austausch();

  int teilGroesse = 256;              // most data bytes per response
  std::uint16_t selectWort = 0x9000;  // the status word SELECT answers with
  bool endlosWeiter = false;          // GET RESPONSE announces more, without end
  std::optional<int> wegNach;         // after this many APDUs the tag is gone and exchanges fail
  QList<QByteArray> apdus;            // every APDU received

 private:
  QByteArray _teil(qsizetype hoechstens);

  SoftwareStick& _stick;
  bool _gewaehlt = false;
  QByteArray _kette;  // blocks of a chained message so far
  QByteArray _rest;   // reply bytes not fetched yet
};

}  // namespace kelto::test
