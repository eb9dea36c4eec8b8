/*
 * Stores, fetches and deletes sealed pieces on the storage server, with one HTTP request per
 * operation. lege and hole open their streams through _oeffne, which notes them weakly in _laufend
 * so that schliesse can abort them; wirfWeg notes its stream itself. lege and hole renew the
 * deadline as data moves, so the time limit catches a standstill, not a long transfer. They judge
 * the status only after the answer body has been read, and turn time-outs into LagerException.
 */
#include "core/anhang/lager_client.h"

#include "base/async/spawn.h"
#include "core/anhang/rezept.h"

#include <algorithm>

namespace kelto {

namespace {

const char* const kAntwortetNicht = "das Lager antwortet nicht";
const char* const kSteht = "Uebertragung steht";
const char* const kKeineAntwort = "keine Antwort";

void pruefeKennung(const QString& kennung) {
  // The length is tested besides the pattern, so a match within a longer string is not enough. The
  // identifier becomes part of the URL path.
  if (!Stueck::_kennungMuster().match(kennung).hasMatch() || kennung.size() != 52) {
    throw argumentError("kennung", QStringLiteral("keine Lagerkennung"));
  }
}

// Reads what is left of an answer body and drops it.
QCoro::Task<> leereInhalt(std::shared_ptr<HttpStrom> strom) {
  // An empty read marks the end of the body. No deadline is set here: the one the caller put on
  // the stream goes on running.
  while (true) {
    const QByteArray teil = co_await strom->lies();
    if (teil.isEmpty()) break;
  }
}

}  // namespace

LagerClient::LagerClient(QUrl basis, std::unique_ptr<HttpClient> client, std::chrono::milliseconds zeit)
    : _basis(std::move(basis)), _zeit(zeit), _client(std::move(client)) {}

LagerClient::~LagerClient() { schliesse(); }

QUrl LagerClient::_pfad(const QString& abschnitt, const QString& kennung) const {
  QUrl adresse = _basis;
  // Replaces any path of the base address instead of extending it: a base path "/x" still leads to
  // "/blob/" plus the identifier.
  adresse.setPath(QLatin1Char('/') + abschnitt + QLatin1Char('/') + kennung);
  adresse.setQuery(QString());
  adresse.setFragment(QString());
  return adresse;
}

Frist LagerClient::_frist(std::chrono::milliseconds dauer, const char* text) {
  return Frist::in(dauer, QString::fromLatin1(text));
}

void LagerClient::schliesse() {
  if (_client) _client->schliesse();
  // The list is moved out first, so that code resumed by abbrechen can touch _laufend without
  // disturbing this loop. The destructor comes through here as well, so a second call must be
  // harmless.
  const auto laufend = std::move(_laufend);
  _laufend.clear();
  for (const auto& w : laufend) {
    if (auto strom = w.lock()) strom->abbrechen();
  }
}

QCoro::Task<std::shared_ptr<HttpStrom>> LagerClient::_oeffne(HttpAnfrage anfrage, std::optional<qint64> laenge) {
  std::unique_ptr<HttpStrom> offen =
      co_await _client->oeffne(std::move(anfrage), laenge, _frist(_zeit, kAntwortetNicht));
  std::shared_ptr<HttpStrom> strom(std::move(offen));
  // Finished streams are dropped at each new request, which keeps the list from growing over a
  // long upload. The list only observes: the coroutine that runs the request owns the stream.
  std::erase_if(_laufend, [](const auto& w) { return w.expired(); });
  _laufend.push_back(strom);
  co_return strom;
}

QCoro::Task<> LagerClient::lege(Marke marke, QByteArray daten, Fortschritt fortschritt) {
  // Checked before anything is sent, since the size header below is taken from the permission and
  // must agree with the body.
  if (daten.size() != marke.groesse) {
    throw LagerException(
        QStringLiteral("Stueck ist %1 Byte, die Marke gilt fuer %2").arg(daten.size()).arg(marke.groesse));
  }
  pruefeKennung(marke.kennung);
  HttpAnfrage anfrage;
  anfrage.methode = "PUT";
  anfrage.adresse = _pfad(QStringLiteral("ablegen"), marke.kennung);
  anfrage.kopf.append({"X-Kelto-Size", QByteArray::number(marke.groesse)});
  anfrage.kopf.append({"X-Kelto-Expires", QByteArray::number(marke.ablauf)});
  anfrage.kopf.append({"X-Kelto-Token", marke.token.toUtf8()});
  HttpAntwort antwort;
  try {
    std::shared_ptr<HttpStrom> strom = co_await _oeffne(std::move(anfrage), daten.size());
    // Each slice is flushed before the next is written, so the deadline covers one slice at a
    // time. For 600000 bytes, fortschritt hears 262144, 524288 and 600000.
    for (qsizetype pos = 0; pos < daten.size(); pos += kScheibe) {
      const qsizetype ende = std::min(daten.size(), pos + kScheibe);
      strom->schreibe(QByteArrayView(daten).sliced(pos, ende - pos));
      strom->setzeFrist(_frist(_zeit, kSteht));
      co_await strom->flush();
      if (fortschritt) fortschritt(ende);
    }
    // The socket has every byte: the piece need not stay while the answer is awaited, nor
    // after it (the caller resumes before this frame goes).
    daten = QByteArray();
    strom->setzeFrist(_frist(_zeit, kKeineAntwort));
    antwort = co_await strom->kopf();
    co_await leereInhalt(strom);
  } catch (const async::TimeoutException& e) {
    throw LagerException(e.message());
  }
  if (antwort.status == 507) throw LagerVoll();
  if (antwort.status != 200) throw LagerException(QStringLiteral("Ablegen abgelehnt"), antwort.status);
}

QCoro::Task<QByteArray> LagerClient::hole(QString kennung, std::int64_t erwartet, Fortschritt fortschritt) {
  pruefeKennung(kennung);
  HttpAnfrage anfrage;
  anfrage.adresse = _pfad(QStringLiteral("blob"), kennung);
  QByteArray puffer;
  std::int64_t empfangen = 0;
  int status = 0;
  try {
    std::shared_ptr<HttpStrom> strom = co_await _oeffne(std::move(anfrage), std::nullopt);
    strom->setzeFrist(_frist(_zeit, kKeineAntwort));
    status = (co_await strom->kopf()).status;
    if (status != 200) {
      co_await leereInhalt(strom);
    } else {
      while (true) {
        strom->setzeFrist(_frist(_zeit, kSteht));
        const QByteArray chunk = co_await strom->lies();
        if (chunk.isEmpty()) break;
        // Tested before the append, so an overlong answer is dropped at once and the buffer holds
        // no more than erwartet bytes.
        if (empfangen + chunk.size() > erwartet) throw LagerException(QStringLiteral("mehr Daten als angekuendigt"));
        // The buffer grows with what arrives, at most to twice of it and never past the
        // announced length: a length from a peer reserves nothing by itself.
        if (puffer.capacity() < empfangen + chunk.size()) {
          // With 1000 bytes expected in chunks of 300, and reserve giving just what is asked, the
          // requests are 300, 600 and then 1000 instead of 1200.
          puffer.reserve(std::min<std::int64_t>(
              erwartet, std::max<std::int64_t>(empfangen + chunk.size(), 2 * puffer.capacity())));
        }
        puffer.append(chunk);
        empfangen += chunk.size();
        if (fortschritt) fortschritt(empfangen);
      }
    }
  } catch (const async::TimeoutException& e) {
    throw LagerException(e.message());
  }
  if (status == 404) throw LagerLeer();
  if (status != 200) throw LagerException(QStringLiteral("Holen abgelehnt"), status);
  // Too much data was refused in the loop, so this catches a body that ended early.
  if (empfangen != erwartet) {
    throw LagerException(QStringLiteral("nur %1 von %2 Byte angekommen").arg(empfangen).arg(erwartet));
  }
  co_return puffer;
}

// The identifier check lies inside the try, so even a malformed one is swallowed. The answer's
// status is not looked at, and the caller cannot tell whether the piece is gone.
QCoro::Task<> LagerClient::wirfWeg(QString kennung) {
  try {
    pruefeKennung(kennung);
    HttpAnfrage anfrage;
    anfrage.methode = "DELETE";
    anfrage.adresse = _pfad(QStringLiteral("wegwerfen"), kennung);
    // One limit for the whole request, connecting included.
    const Frist frist = _frist(kWegwerfZeit, kKeineAntwort);
    std::unique_ptr<HttpStrom> offen = co_await _client->oeffne(std::move(anfrage), std::nullopt, frist);
    std::shared_ptr<HttpStrom> strom(std::move(offen));
    // Noted here because this request bypasses _oeffne; schliesse can then abort it too. The next
    // _oeffne clears the entry once it has expired.
    _laufend.push_back(strom);
    strom->setzeFrist(frist);
    co_await strom->kopf();
    co_await leereInhalt(strom);
  } catch (...) {
    // Deleting is a courtesy to the server; nothing depends on it.
  }
}

}  // namespace kelto
