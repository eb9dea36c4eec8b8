#pragma once

#include "core/store/sqlite_verbindung.h"
#include "speicher.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace kelto::relay {

// The store on one SQLite file without a key (it holds only public keys, ciphertext and signed
// lists), WAL with full syncs, or the same schema in memory.
class SqliteSpeicher final : public Speicher {
 public:
  // `pfad` empty: in memory.
  explicit SqliteSpeicher(const QString& pfad);

  void leere() override;

  bool hatListe(const QString& adresse) override;
  std::optional<QByteArray> gelisteterSchluessel(const QString& adresse, std::int64_t geraet) override;
  bool schluesselGelistet(const QString& adresse, const QByteArray& schluessel) override;
  std::optional<json::Json> listenWire(const QString& adresse) override;
  std::vector<std::int64_t> setzeListe(const QString& adresse, const Geraeteliste& liste, std::int64_t jetzt) override;
  std::vector<json::Json> beitritte(const QString& adresse, std::int64_t jetzt) override;
  void legeBeitrittAb(const QString& adresse, const Beitrittsanfrage& anfrage, std::int64_t eingangMikros,
                      std::int64_t ablauf, std::int64_t hoechstens) override;

  bool registriert(const QString& adresse, std::int64_t geraet) override;
  std::int64_t geraeteZahl(const QString& adresse) override;
  std::vector<std::int64_t> geraete(const QString& adresse) override;
  std::variant<Vorrat, SchluesselDoppelt> registriere(const Registrierungsdaten& r, const Schwellen& s) override;
  std::vector<json::Json> gibBuendelAus(const QString& adresse, const Schwellen& s,
                                        std::vector<std::int64_t>& knapp) override;
  Vorrat vorrat(const QString& adresse, std::int64_t geraet) override;
  bool knappUngesagt(const QString& adresse, std::int64_t geraet) override;
  void knappGesagt(const QString& adresse, std::int64_t geraet) override;
  void erstmalsAngemeldet(const QString& adresse, std::int64_t geraet, std::int64_t jetzt) override;
  std::vector<std::pair<QString, std::int64_t>> fegeUngenutzte(std::int64_t bis) override;
  std::optional<QString> pushEndpunkt(const QString& adresse, std::int64_t geraet) override;
  void setzePushEndpunkt(const QString& adresse, std::int64_t geraet, const QString& endpunkt) override;

  void schreibeStapel(const std::vector<Neu>& neu, const std::vector<Quittung>& quittiert,
                      std::vector<std::int64_t>& nummern, std::vector<Absender>* weg = nullptr) override;
  std::vector<Absender> absender() override;
  std::vector<Eintrag> lies(const QString& adresse, std::int64_t geraet, std::int64_t nach,
                            std::int64_t hoechstens) override;
  Laenge laenge(const QString& adresse, std::int64_t geraet) override;
  std::vector<Absender> leereSchlange(const QString& adresse, std::int64_t geraet) override;
  bool fege(std::int64_t jetzt, std::int64_t schlangeBis, std::int64_t listenBis,
            std::vector<Absender>* weg = nullptr) override;

  Stueck stueck(const QString& kennung) override;
  std::optional<std::int64_t> stueckGroesse(const QString& kennung, std::optional<std::int64_t> lebtBis) override;
  void legeStueckAn(const QString& kennung, std::int64_t groesse, std::int64_t jetzt, std::int64_t ablauf,
                    const QString& konto = {}, const QString& peer = {}) override;
  std::optional<StueckZeile> stueckZeile(const QString& kennung) override;
  void loescheStueck(const QString& kennung, std::int64_t jetzt) override;
  std::vector<StueckZeile> fegeStuecke(std::int64_t jetzt, std::int64_t grabBis) override;
  std::vector<StueckZeile> stueckInhaber() override;
  Laenge stuecke() override;

  Bestand bestand() override;

 private:
  // BEGIN IMMEDIATE, body, COMMIT; ROLLBACK and rethrow on any error.
  void transaktion(const std::function<void(SqliteVerbindung&)>& body);
  // A prepared statement for the hot paths, kept for reuse and reset before it is handed out.
  // `sql` must be a literal (its address is the key).
  SqliteAnweisung& anweisung(const char* sql);
  std::int64_t zahl(const char* sql);
  // The two numbers a query over one device (?1, ?2) returns.
  std::pair<std::int64_t, std::int64_t> zweiZahlen(const char* sql, const QString& adresse, std::int64_t geraet);
  void loescheGeraet(const QString& adresse, std::int64_t geraet);

  SqliteVerbindung _db;
  std::map<const char*, std::unique_ptr<SqliteAnweisung>> _anweisungen;
  // The registered devices as committed: every message asks, so they are read once at start
  // and changed only after the commit of a step that changed the table.
  std::set<std::pair<QString, std::int64_t>> _registriert;
  // The newest committed messages of devices whose queue was read to its end: a line that keeps
  // up is delivered from here instead of reading back what was just written. Every message of
  // the device after `ab` is in `eintraege`; a device over its share of bytes, or beyond the
  // whole's, is read from the file again.
  struct Frisch {
    std::int64_t ab = 0;
    std::map<std::int64_t, Eintrag> eintraege;
    std::int64_t bytes = 0;
  };
  using FrischZiel = std::map<std::pair<QString, std::int64_t>, Frisch>;
  FrischZiel _frisch;
  std::int64_t _frischBytes = 0;
  void vergissFrisch(FrischZiel::iterator it);
  void vergissFrisch();
};

}  // namespace kelto::relay
