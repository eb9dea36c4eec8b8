/*
 * Opens a wallet from its words, finds its used addresses through an Esplora server, and builds
 * and broadcasts payments from the coins found. aktualisiere scans both chains, gathers coins and
 * transactions of the used addresses and replaces the kept state only at the end. baue takes coins
 * and change address from that state, so a refresh has to come first; sende takes spent coins out
 * of it again. Requests running side by side write into locals of the waiting coroutine, which
 * therefore must not leave before they have ended. Address keys come from one cache below the
 * account key.
 */
#include "core/wallet/wallet.h"

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "base/secret.h"
#include "core/crypto/bip39.h"
#include "core/wallet/adresse.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace kelto::wallet {

namespace {

using json::Json;

// Runs the tasks side by side. Once every one has ended, the first failure in list order is
// raised, so that no request still runs when the caller sees the failure.
QCoro::Task<> alleZugleich(std::vector<QCoro::Task<>> aufgaben) {
  // Sized in full before the first task starts, so that no completer moves while a task is tied to
  // it.
  std::vector<async::Completer<>> fertig(aufgaben.size());
  for (std::size_t i = 0; i < aufgaben.size(); ++i) async::detail::forward<void>(std::move(aufgaben[i]), fertig[i]);
  std::exception_ptr fehler;
  // A failure is noted and the waiting goes on: the tasks write through pointers into the caller's
  // frame, which would dangle if the caller unwound early.
  for (const async::Completer<>& f : fertig) {
    try {
      co_await f;
    } catch (...) {
      if (!fehler) fehler = std::current_exception();
    }
  }
  if (fehler) std::rethrow_exception(fehler);
}

// `adresse` is taken by value so that the coroutine owns it across the suspension; `zugang` and
// `anzahl` must outlive the task.
QCoro::Task<> zaehle(EsploraZugang* zugang, QString adresse, std::int64_t* anzahl) {
  *anzahl = co_await zugang->anzahlTransaktionen(adresse);
}

// What step two of a refresh gathers, in the order the answers arrive.
struct Sammlung {
  std::vector<Muenze> muenzen;
  std::vector<Json> transaktionen;
  // Ids already in `transaktionen`. A transaction touching two own addresses is reported for both
  // but must be booked once.
  QSet<QString> txids;
};

// Several of these run at once on one Sammlung. Looking up and inserting a txid have no suspension
// between them, so two tasks cannot both take the same transaction.
QCoro::Task<> sammle(EsploraZugang* zugang, QString adresse, HdSchluessel schluessel, Sammlung* sammlung) {
  const std::vector<Utxo> utxos = co_await zugang->utxos(adresse);
  for (const Utxo& u : utxos) {
    // An output index beyond what a transaction can hold cannot be spent.
    if (u.vout < 0 || u.vout > std::numeric_limits<std::uint32_t>::max()) continue;
    // The coin carries its key, so signing later needs neither chain nor index.
    sammlung->muenzen.push_back(Muenze{u.txid, static_cast<std::uint32_t>(u.vout), u.wert, schluessel, u.bestaetigt});
  }
  std::vector<Json> txs = co_await zugang->transaktionen(adresse);
  for (Json& tx : txs) {
    const Json* txid = json::findMember(tx, "txid");
    if (txid == nullptr || !txid->is_string()) continue;
    const QString id = *json::stringValue(*txid);
    if (sammlung->txids.contains(id)) continue;
    sammlung->txids.insert(id);
    sammlung->transaktionen.push_back(std::move(tx));
  }
}

}  // namespace

// The base class is initialised before the member, so `txid` is still intact for the message when
// it is moved into _txid.
SendeErgebnisUnbekannt::SendeErgebnisUnbekannt(QString txid, QString grund)
    : KeltoException(QStringLiteral("SendeErgebnisUnbekannt"), QStringLiteral("Ausgang unbekannt, txid ") + txid +
                                                                   QStringLiteral(" (") + grund + QLatin1Char(')')),
      _txid(std::move(txid)) {}

// _zugang reads the address from _daten, not from the parameter, which has been moved from by
// then; this relies on _daten being declared first.
Wallet::Wallet(WalletDaten daten, HdSchluessel konto, std::function<bool()> gesperrt)
    : _daten(std::move(daten)),
      _konto(std::move(konto)),
      _zugang(std::make_unique<EsploraHttp>(_daten.esplora(), std::move(gesperrt))) {}

QCoro::Task<std::unique_ptr<Wallet>> Wallet::aus(WalletDaten daten, std::function<bool()> gesperrt) {
  QStringList woerter = daten.woerterListe();
  const SecretBytes seed = co_await Bip39::mnemonicToSeed(woerter);
  // The seed is all the derivation needs from here on, so this list's copies of the words are
  // wiped.
  for (QString& wort : woerter) wipe(wort);
  HdSchluessel konto = HdSchluessel::ausSeed(seed.view()).pfad(netz::kontoPfad(daten.netz()));
  // The constructor is private, out of reach for make_unique. `daten` is moved only now because
  // the account path above still reads its network.
  co_return std::unique_ptr<Wallet>(new Wallet(std::move(daten), std::move(konto), std::move(gesperrt)));
}

// Cached under "chain/index", such as "0/7". Copies of a key share one block, so a public key
// computed through one copy is there for the others too.
HdSchluessel Wallet::schluessel(std::uint32_t kette, std::uint32_t index) {
  const QString name = QString::number(kette) + QLatin1Char('/') + QString::number(index);
  const auto gefunden = _schluesselCache.constFind(name);
  if (gefunden != _schluesselCache.constEnd()) return *gefunden;
  HdSchluessel neu = _konto.kind(kette).kind(index);
  _schluesselCache.insert(name, neu);
  return neu;
}

QString Wallet::adresse(std::uint32_t kette, std::uint32_t index) {
  return adresse::p2wpkhAdresse(schluessel(kette, index).oeffentlicherSchluessel(), _daten.netz());
}

// If only index 3 is used, the first batch ends with 6 unused in a row, the second with 16, the
// third with 26; the scan stops after 30 addresses and returns 4.
QCoro::Task<std::uint32_t> Wallet::_durchsuche(std::uint32_t kette, std::vector<QString>* benutzt,
                                               QHash<QString, std::pair<std::uint32_t, std::uint32_t>>* gesehen) {
  // Starting at -1 makes a chain without any used address return 0.
  std::int64_t zuletzt = -1;
  int unbenutzt = 0;
  std::uint32_t k = 0;
  // The gap is checked between batches only: a batch is always looked at as a whole.
  while (unbenutzt < kLuecke) {
    std::vector<QString> adressen;
    // Each task writes to its own element, so the vector must keep its size and live until
    // alleZugleich is done.
    std::vector<std::int64_t> anzahlen(kStapel, 0);
    std::vector<QCoro::Task<>> fragen;
    for (int j = 0; j < kStapel; ++j) {
      const std::uint32_t i = k + static_cast<std::uint32_t>(j);
      adressen.push_back(adresse(kette, i));
      // Unused addresses are entered too, since aktualisiere treats every key of this map as an
      // own address.
      gesehen->insert(adressen.back(), {kette, i});
      fragen.push_back(zaehle(_zugang.get(), adressen.back(), &anzahlen[static_cast<std::size_t>(j)]));
    }
    co_await alleZugleich(std::move(fragen));
    // Counted by index after the whole batch has answered, so the order of the answers does not
    // affect the gap.
    for (int j = 0; j < kStapel; ++j) {
      if (anzahlen[static_cast<std::size_t>(j)] < 1) {
        ++unbenutzt;
      } else {
        benutzt->push_back(adressen[static_cast<std::size_t>(j)]);
        zuletzt = k + j;
        unbenutzt = 0;
      }
    }
    k += kStapel;
  }
  co_return static_cast<std::uint32_t>(zuletzt + 1);
}

QCoro::Task<WalletStand> Wallet::aktualisiere() {
  QHash<QString, std::pair<std::uint32_t, std::uint32_t>> gesehen;
  std::vector<QString> benutzt;
  const std::uint32_t naechsterEmpfang = co_await _durchsuche(0, &benutzt, &gesehen);
  const std::uint32_t naechsterWechsel = co_await _durchsuche(1, &benutzt, &gesehen);

  Sammlung sammlung;
  std::vector<QCoro::Task<>> fragen;
  for (const QString& a : benutzt) {
    const auto [kette, index] = gesehen.value(a);
    fragen.push_back(sammle(_zugang.get(), a, schluessel(kette, index), &sammlung));
  }
  co_await alleZugleich(std::move(fragen));

  // Needs both chains complete: a payment out can spend from receive addresses and return change
  // to the other chain, and _buchung must recognise both.
  QSet<QString> eigene;
  for (auto it = gesehen.constBegin(); it != gesehen.constEnd(); ++it) eigene.insert(it.key());
  WalletStand stand;
  for (const Json& tx : sammlung.transaktionen) stand.buchungen.push_back(_buchung(tx, eigene));
  // Transactions lie in the order the answers arrived. A confirmed one without a height counts as
  // 0 and sorts behind those with one.
  std::stable_sort(stand.buchungen.begin(), stand.buchungen.end(), [](const WalletBuchung& a, const WalletBuchung& b) {
    if (a.bestaetigt != b.bestaetigt) return !a.bestaetigt;
    return a.hoehe.value_or(0) > b.hoehe.value_or(0);
  });
  for (const Muenze& m : sammlung.muenzen) {
    std::int64_t& topf = m.bestaetigt ? stand.bestaetigt : stand.unbestaetigt;
    topf = esplora::summe(topf, m.wert);
  }
  stand.muenzen = std::move(sammlung.muenzen);
  stand.empfangsAdresse = adresse(0, naechsterEmpfang);
  stand.wechselAdresse = adresse(1, naechsterWechsel);
  stand.zeit = QDateTime::fromMSecsSinceEpoch(async::systemClock().nowMillis(), Qt::UTC);
  // The only write to _stand here, after the last request, so an exception further up leaves the
  // earlier state in place.
  _stand = stand;
  co_return stand;
}

// Spending an own coin of 100000 to pay 60000 with 39800 change gives plus 39800 and minus 100000,
// a net of -60200; the fee is thus included.
WalletBuchung Wallet::_buchung(const Json& tx, const QSet<QString>& eigene) {
  // Accepts null and answers false, so an input without a prevout is not counted and `*vorher`
  // below is read only when present.
  const auto eigen = [&eigene](const Json* eintrag) {
    const Json* an = eintrag == nullptr ? nullptr : json::findMember(*eintrag, "scriptpubkey_address");
    const std::optional<QString> text = an == nullptr ? std::nullopt : json::stringValue(*an);
    return text && eigene.contains(*text);
  };
  std::int64_t plus = 0;
  if (const Json* vout = json::findMember(tx, "vout"); vout != nullptr && vout->is_array()) {
    for (const Json& ausgang : *vout) {
      if (eigen(&ausgang)) plus = esplora::summe(plus, esplora::zahl(json::findMember(ausgang, "value")));
    }
  }
  std::int64_t minus = 0;
  if (const Json* vin = json::findMember(tx, "vin"); vin != nullptr && vin->is_array()) {
    for (const Json& eingang : *vin) {
      const Json* vorher = json::findMember(eingang, "prevout");
      if (eigen(vorher)) minus = esplora::summe(minus, esplora::zahl(json::findMember(*vorher, "value")));
    }
  }
  WalletBuchung buchung;
  if (const Json* txid = json::findMember(tx, "txid")) buchung.txid = json::stringValue(*txid).value_or(QString());
  buchung.netto = esplora::differenz(plus, minus);
  if (const Json* status = json::findMember(tx, "status")) {
    const Json* bestaetigt = json::findMember(*status, "confirmed");
    buchung.bestaetigt = bestaetigt != nullptr && bestaetigt->is_boolean() && bestaetigt->get<bool>();
    if (const Json* hoehe = json::findMember(*status, "block_height")) buchung.hoehe = json::intValue(*hoehe);
    buchung.zeit = esplora::blockzeit(json::findMember(*status, "block_time"));
  }
  return buchung;
}

QCoro::Task<Zahlungspruefung> Wallet::pruefeZahlung(QString txid, QString adresse) {
  const std::optional<Json> tx = co_await _zugang->transaktion(txid);
  std::optional<std::int64_t> hoehe;
  // The chain height costs a second request and is fetched only when the transaction calls for it;
  // otherwise `hoehe` stays empty.
  if (esplora::brauchtHoehe(tx)) hoehe = co_await _zugang->blockhoehe();
  co_return esplora::pruefung(tx, adresse, hoehe);
}

QCoro::Task<Gebuehren> Wallet::gebuehren() { co_return transaktion::gebuehrenAus(co_await _zugang->gebuehren()); }

GebauteZahlung Wallet::baue(std::optional<std::int64_t> betragSat, const QString& ziel, double satProVbyte) {
  if (!_stand) throw StateError(QStringLiteral("erst aktualisieren"));
  const BitcoinNetz netz = _daten.netz();
  const std::optional<QByteArray> zielSkript = adresse::skriptFuer(ziel.trimmed(), netz);
  if (!zielSkript) throw argumentError("ziel", QStringLiteral("keine Adresse in ") + netz::code(netz));
  // Written so that NaN fails too.
  if (!(satProVbyte >= 1 && satProVbyte <= 1000)) throw argumentError("satProVbyte", QString::number(satProVbyte));
  const std::optional<QByteArray> wechselSkript = adresse::skriptFuer(_stand->wechselAdresse, netz);
  if (!wechselSkript) throw StateError(QStringLiteral("Wechseladresse unlesbar"));
  // The coins stay in the kept state, so two payments built without a sende or refresh in between
  // draw on the same ones.
  return transaktion::baueZahlung(betragSat, _stand->muenzen, *wechselSkript, *zielSkript, satProVbyte);
}

void Wallet::_gibAus(const GebauteZahlung& zahlung) {
  if (!_stand) return;
  // The output index belongs to the name because one transaction can supply several coins.
  const auto name = [](const QString& txid, std::uint32_t vout) {
    return txid + QLatin1Char(':') + QString::number(vout);
  };
  QSet<QString> ausgegeben;
  for (const Muenze& m : zahlung.muenzen) ausgegeben.insert(name(m.txid, m.vout));
  std::vector<Muenze> bleiben;
  // The totals are rebuilt from the coins that remain, not reduced, so a payment whose coins have
  // already left the state changes nothing. Its change shows up only with the next aktualisiere.
  _stand->bestaetigt = 0;
  _stand->unbestaetigt = 0;
  for (Muenze& m : _stand->muenzen) {
    if (ausgegeben.contains(name(m.txid, m.vout))) continue;
    std::int64_t& topf = m.bestaetigt ? _stand->bestaetigt : _stand->unbestaetigt;
    topf = esplora::summe(topf, m.wert);
    bleiben.push_back(std::move(m));
  }
  _stand->muenzen = std::move(bleiben);
}

QCoro::Task<QString> Wallet::sende(GebauteZahlung zahlung) {
  QString grund;
  try {
    const QString antwort = co_await _zugang->senden(zahlung.hex());
    if (antwort == zahlung.txid) {
      _gibAus(zahlung);
      co_return zahlung.txid;
    }
    grund = QStringLiteral("Server meldet andere txid: ") + antwort;
  } catch (const TorGesperrt&) {
    throw;  // nothing left this machine
  } catch (const EsploraFehler& e) {
    // A refused base address sent nothing; a 4xx is the server saying no.
    if (!esplora::esploraUrlTaugt(_daten.esplora())) throw;
    // Other statuses, or none, do not tell whether the transaction was taken, so they go on to the
    // query below.
    if (e.status() && *e.status() >= 400 && *e.status() < 500) throw;
    grund = e.alsText();
  } catch (const KeltoException& e) {
    grund = e.text();
  }
  // The transaction may have arrived all the same: the server tells by its txid.
  std::optional<Json> bekannt;
  // The query stands outside the handlers because C++ forbids co_await inside a catch block;
  // `grund` carries the reason across. If it fails too, `bekannt` stays empty and the outcome
  // counts as unknown.
  try {
    bekannt = co_await _zugang->transaktion(zahlung.txid);
  } catch (const KeltoException& e) {
    grund += QStringLiteral("; Nachfrage: ") + e.text();
  }
  _gibAus(zahlung);
  if (bekannt) co_return zahlung.txid;
  throw SendeErgebnisUnbekannt(zahlung.txid, grund);
}

}  // namespace kelto::wallet
