#pragma once

#include "base/json.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kelto {
class Beitrittsanfrage;
class Geraeteliste;
struct RelayPreKeyBundle;
}  // namespace kelto

namespace kelto::relay {

// The server's durable state: queues, device lists and join requests, registrations with their
// pre-keys, and the rows of stored pieces. Routes and lines reach it only through this
// interface; every changing call is one atomic step that is durable when it returns and leaves
// nothing changed when it throws.
class Speicher {
 public:
  virtual ~Speicher() = default;

  // For tests of rollback paths: runs inside every atomic step right before it is made
  // durable; a throw undoes the step.
  std::function<void()> vorCommit;

  // Drops everything (a relay that lost its data).
  virtual void leere() = 0;

  // ---- device lists and joins
  virtual bool hatListe(const QString& adresse) = 0;
  // The key a stored list holds for the device.
  virtual std::optional<QByteArray> gelisteterSchluessel(const QString& adresse, std::int64_t geraet) = 0;
  // Whether the stored list of an address holds this device key under any id.
  virtual bool schluesselGelistet(const QString& adresse, const QByteArray& schluessel) = 0;
  // The stored list of an address as its wire object, byte for byte as received.
  virtual std::optional<json::Json> listenWire(const QString& adresse) = 0;
  // Stores a list. Registered devices that it drops or re-keys lose their registration and
  // one-time keys; join requests it answers go. Returns the devices dropped.
  virtual std::vector<std::int64_t> setzeListe(const QString& adresse, const Geraeteliste& liste,
                                               std::int64_t jetzt) = 0;
  // Join requests not yet expired at `jetzt`, oldest first, as their wire objects.
  virtual std::vector<json::Json> beitritte(const QString& adresse, std::int64_t jetzt) = 0;
  // Stores a join request (replacing one of the same key); only the newest `hoechstens` stay.
  virtual void legeBeitrittAb(const QString& adresse, const Beitrittsanfrage& anfrage, std::int64_t eingangMikros,
                              std::int64_t ablauf, std::int64_t hoechstens) = 0;

  // ---- registrations and pre-keys
  struct Vorrat {
    std::int64_t ec = 0;
    std::int64_t kyber = 0;
  };
  struct Schwellen {
    std::int64_t ecVorrat, kyberVorrat;  // kept at most, the highest ids
    std::int64_t ecKnapp, kyberKnapp;    // below these the stock is low
  };
  struct Registrierungsdaten {
    const QString& adresse;
    std::int64_t geraet;
    const RelayPreKeyBundle& bundle;
    std::optional<QString> spkGeraeteSig;         // base64
    std::optional<QByteArray> geraeteschluessel;  // from the list; none keeps the recorded one
    std::int64_t jetzt;
  };
  // A one-time key id sent again with another key: the registration changed nothing.
  struct SchluesselDoppelt {
    bool kyber;
    std::int64_t keyId;
  };
  virtual bool registriert(const QString& adresse, std::int64_t geraet) = 0;
  virtual std::int64_t geraeteZahl(const QString& adresse) = 0;
  // Registered devices of an address, ascending.
  virtual std::vector<std::int64_t> geraete(const QString& adresse) = 0;
  // Records a registration and adds its one-time keys (ids handed out before are skipped, the
  // stock is trimmed); a new registration id replaces the old installation. Returns the stock.
  virtual std::variant<Vorrat, SchluesselDoppelt> registriere(const Registrierungsdaten& r, const Schwellen& s) = 0;
  // Hands out one bundle per registered device, taking one one-time key of each kind when any
  // is left. Devices whose stock fell low are marked and listed in `knapp`.
  virtual std::vector<json::Json> gibBuendelAus(const QString& adresse, const Schwellen& s,
                                                std::vector<std::int64_t>& knapp) = 0;
  virtual Vorrat vorrat(const QString& adresse, std::int64_t geraet) = 0;
  // Low stock marked but the device not yet told.
  virtual bool knappUngesagt(const QString& adresse, std::int64_t geraet) = 0;
  virtual void knappGesagt(const QString& adresse, std::int64_t geraet) = 0;
  // A device logged in: from then on it is in use and never expires unused.
  virtual void erstmalsAngemeldet(const QString& adresse, std::int64_t geraet, std::int64_t jetzt) = 0;
  // Drops the devices registered at or before `bis` that never logged in, with their one-time
  // keys; returns them (their queues are the caller's to empty).
  virtual std::vector<std::pair<QString, std::int64_t>> fegeUngenutzte(std::int64_t bis) = 0;
  virtual std::optional<QString> pushEndpunkt(const QString& adresse, std::int64_t geraet) = 0;
  // Empty clears it.
  virtual void setzePushEndpunkt(const QString& adresse, std::int64_t geraet, const QString& endpunkt) = 0;

  // ---- queues
  struct Neu {
    const QString& adresse;
    std::int64_t geraet;
    const QString& von;
    std::int64_t vonGeraet;
    std::int64_t ts;
    const QByteArray& umschlagText;  // base64, checked
    QString peer = {};               // the network peer it came from; empty when spared
  };
  struct Quittung {
    std::pair<QString, std::int64_t> ziel;
    std::int64_t q;
  };
  struct Eintrag {
    std::int64_t q;
    QString von;
    std::int64_t vonGeraet;
    std::int64_t ts;
    QByteArray umschlagText;  // base64, as the sender wrote it
    std::int64_t groesse;     // the bytes it decodes to
  };
  struct Laenge {
    std::int64_t anzahl = 0;
    std::int64_t bytes = 0;
  };
  // Undelivered bytes of one sending account from one peer: what queue entries hold, or what a
  // step removed of them.
  struct Absender {
    QString von;
    QString peer;
    std::int64_t bytes = 0;
  };
  // One group commit: appends `neu` (their numbers in `nummern`, in order) and deletes the
  // receipts; what the deleted entries held goes to `weg` when given.
  virtual void schreibeStapel(const std::vector<Neu>& neu, const std::vector<Quittung>& quittiert,
                              std::vector<std::int64_t>& nummern, std::vector<Absender>* weg = nullptr) = 0;
  // The bytes of every queue by sender and peer.
  virtual std::vector<Absender> absender() = 0;
  // Up to `hoechstens` entries of a queue after `nach`, ascending.
  virtual std::vector<Eintrag> lies(const QString& adresse, std::int64_t geraet, std::int64_t nach,
                                    std::int64_t hoechstens) = 0;
  virtual Laenge laenge(const QString& adresse, std::int64_t geraet) = 0;
  // Returns what the queue held, by sender and peer.
  virtual std::vector<Absender> leereSchlange(const QString& adresse, std::int64_t geraet) = 0;
  // Drops join requests expired at `jetzt`, queue entries older than `schlangeBis`, and lists
  // stored before `listenBis` of addresses without a registered device. Returns whether any
  // queue entry went; what they held goes to `weg` when given.
  virtual bool fege(std::int64_t jetzt, std::int64_t schlangeBis, std::int64_t listenBis,
                    std::vector<Absender>* weg = nullptr) = 0;

  // ---- pieces
  enum class Stueck { keins, da, geloescht };
  virtual Stueck stueck(const QString& kennung) = 0;
  // The size of a piece not deleted and, with `lebtBis`, not expired at that time.
  virtual std::optional<std::int64_t> stueckGroesse(const QString& kennung,
                                                    std::optional<std::int64_t> lebtBis = std::nullopt) = 0;
  // A stored piece: its size and whose share it counts toward, the account that was given its
  // token and the peer that uploaded it (each empty when none is known or the peer is spared).
  struct StueckZeile {
    QString kennung;
    std::int64_t groesse = 0;
    QString konto;
    QString peer;
  };
  virtual void legeStueckAn(const QString& kennung, std::int64_t groesse, std::int64_t jetzt, std::int64_t ablauf,
                            const QString& konto = {}, const QString& peer = {}) = 0;
  // A piece not deleted.
  virtual std::optional<StueckZeile> stueckZeile(const QString& kennung) = 0;
  // Leaves a tombstone: the id stays blocked.
  virtual void loescheStueck(const QString& kennung, std::int64_t jetzt) = 0;
  // Tombstones the pieces expired at `jetzt` (returned) and drops tombstones from before
  // `grabBis`.
  virtual std::vector<StueckZeile> fegeStuecke(std::int64_t jetzt, std::int64_t grabBis) = 0;
  // The bytes of the pieces not deleted by account and peer (ids left empty).
  virtual std::vector<StueckZeile> stueckInhaber() = 0;
  // Pieces not deleted: their count and their bytes.
  virtual Laenge stuecke() = 0;

  // ---- for the control port
  struct Bestand {
    std::int64_t geraete, warteschlange, einmalEc, einmalKyber, beitritte;
    std::vector<std::pair<QString, Vorrat>> vorrat;                // "adresse:geraet"
    std::vector<std::pair<QString, std::int64_t>> warteschlangen;  // "adresse:geraet" -> length
    std::vector<std::pair<QString, std::int64_t>> listen;          // address -> epoch
  };
  virtual Bestand bestand() = 0;
};

}  // namespace kelto::relay
