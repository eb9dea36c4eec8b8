/*
 * Keeps the store supplied with the pre-keys that peers need to start sessions: it rotates the
 * signed pre-key and the last-resort Kyber key, refills the one-time keys and trims the surplus.
 * One synchronous run changes the store in memory and commits it at the end if anything changed.
 * New ids lie above both the ids held and a high-water mark in the database, so a number is not
 * issued again after its key was removed. The current signed pre-key is simply the one with the
 * highest id, which depends on this rising order.
 */
#include "core/real_messenger_core/prekey_vorrat.h"

#include "base/errors.h"
#include "core/store/meta_schluessel.h"
#include "core/store/signal_store_repository.h"

#include <QByteArray>

#include <algorithm>
#include <charconv>
#include <limits>

namespace kelto {

namespace {

// A meta mark as a number; absent, empty or anything but a plain decimal integer counts as 0.
// A number too large to hold stays the largest there is, so that no mark is ever read lower
// than it was written.
std::int64_t markeAlsZahl(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return 0;
  const QByteArray latin = text->toLatin1();
  std::int64_t wert = 0;
  const char* ende = latin.constData() + latin.size();
  const auto [rest, fehler] = std::from_chars(latin.constData(), ende, wert);
  // Checked before the overflow, because from_chars consumes all digits even when the value does
  // not fit: "99999999999999999999" reaches the end and becomes the maximum, while "12x" stops
  // early and counts as 0.
  if (rest != ende) return 0;
  if (fehler == std::errc::result_out_of_range) {
    return latin.startsWith('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return fehler == std::errc() ? wert : 0;
}

template <typename Karte>
std::vector<std::uint32_t> schluesselVon(const Karte& karte) {
  std::vector<std::uint32_t> ids;
  ids.reserve(karte.size());
  for (const auto& eintrag : karte) ids.push_back(eintrag.first);  // maps are ascending
  return ids;
}

// 0 can stand for "none", because naechsteId starts at 1.
std::uint32_t hoechsteOderNull(const std::vector<std::uint32_t>& aufsteigend) {
  return aufsteigend.empty() ? 0 : aufsteigend.back();
}

// The ids first..first+anzahl-1, refused rather than wrapped when they leave the id range.
std::uint32_t letzteIdDerReihe(std::uint32_t erste, std::size_t anzahl) {
  // Computed in 64 bits so that the overflow shows: 4294967290 with 10 ids would end at 4294967299
  // and is refused. The count must be at least 1.
  const std::uint64_t letzte = std::uint64_t{erste} + anzahl - 1;
  if (letzte > std::numeric_limits<std::uint32_t>::max()) {
    throw StateError(QStringLiteral("Keine freien Schluesselnummern mehr"));
  }
  return static_cast<std::uint32_t>(letzte);
}

// The limit is inclusive: a record exactly alterMs old counts as old enough.
bool mindestensSoAlt(std::int64_t jetztMs, std::uint64_t erstelltMs, std::int64_t alterMs) {
  // A record from the future (clock set back) is young, never old.
  if (erstelltMs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  return jetztMs - static_cast<std::int64_t>(erstelltMs) >= alterMs;
}

// Removes the lowest ids until at most `hoechstens` are left; true when any went.
template <typename Entferne>
bool kuerzeAuf(const std::vector<std::uint32_t>& aufsteigend, std::size_t hoechstens, Entferne&& entferne) {
  // Needs ascending ids: of 3, 4, 5, 8, 9 with at most 3 allowed, 3 and 4 go. The list is a copy,
  // so the callback may change the store's map.
  if (aufsteigend.size() <= hoechstens) return false;
  const std::size_t zuViele = aufsteigend.size() - hoechstens;
  for (std::size_t i = 0; i < zuViele; ++i) entferne(aufsteigend[i]);
  return true;
}

}  // namespace

// Returns whether anything changed and was committed. `frisch` forces new batches of one-time keys
// even when enough are held; it does not hasten the rotation of the signed or last-resort key.
bool PreKeyVorrat::fuelleAuf(bool frisch) {
  const std::int64_t jetzt = _uhr.nowMillis();
  const signalproto::PrivateKey& identitaet = _store.identity().keyPair().privateKey();
  bool geaendert = false;

  // Signed pre-key: a new one when none is held or the current one is due.
  const std::vector<std::uint32_t> spkIds = schluesselVon(_store.state().signedPreKeys);
  // The empty check comes first, since back() needs an element.
  if (spkIds.empty() ||
      mindestensSoAlt(jetzt, _store.loadSignedPreKey(spkIds.back()).value().timestampMs(), kRotationMs)) {
    const std::uint32_t id = naechsteId(meta_schluessel::kSpkIdHoch, spkIds);
    _store.storeSignedPreKey(id, signalproto::SignedPreKeyRecord::generate(id, identitaet, jetzt));
    geaendert = true;
  }
  // Read again after the possible rotation, so the key just replaced is now judged by age like the
  // other old ones. It stays until kEntfernenMs, because peers may still use a bundle that names
  // it.
  const std::optional<std::uint32_t> aktuellerSpk = aktuellerSpkId(_store);
  for (const std::uint32_t id : spkIds) {
    if (id == aktuellerSpk) continue;
    const auto record = _store.loadSignedPreKey(id);
    if (record && mindestensSoAlt(jetzt, record->timestampMs(), kEntfernenMs)) {
      _store.removeSignedPreKey(id);
      geaendert = true;
    }
  }

  // Last-resort Kyber key, the same way. Kyber keys of both kinds share one id space.
  std::vector<std::uint32_t> kyberIds = schluesselVon(_store.state().kyberPreKeys);
  const std::optional<std::uint32_t> bisherigeRettung = _store.letzteRettungId();
  if (!bisherigeRettung ||
      mindestensSoAlt(jetzt, _store.loadKyberPreKey(*bisherigeRettung).value().timestampMs(), kRotationMs)) {
    const std::uint32_t id = naechsteId(meta_schluessel::kKyberIdHoch, kyberIds);
    _store.storeLastResortKyberPreKey(id, neuerKyber(_store, id, jetzt));
    // The Kyber mark is not written until the end, so the new id must join the list here. With 40
    // as the highest id and mark, the last-resort key gets 41 and the one-time keys start at 42;
    // without this line they would start at 41 and collide with it.
    kyberIds.push_back(id);
    geaendert = true;
  }
  const std::optional<std::uint32_t> aktuelleRettung = _store.letzteRettungId();
  // Collected first, because removing a key while walking the map would invalidate the iteration.
  std::vector<std::uint32_t> alteRettungen;
  for (const auto& [id, eintrag] : _store.state().kyberPreKeys) {
    if (eintrag.letzteRettung && id != aktuelleRettung) alteRettungen.push_back(id);
  }
  for (const std::uint32_t id : alteRettungen) {
    const auto record = _store.loadKyberPreKey(id);
    if (record && mindestensSoAlt(jetzt, record->timestampMs(), kEntfernenMs)) {
      _store.removeKyberPreKey(id);
      geaendert = true;
    }
  }

  // One-time EC keys. Their mark is written at once, before the commit below.
  if (frisch || _store.preKeyCount() < kEcMindestens) {
    const std::uint32_t erste = naechsteId(meta_schluessel::kPrekeyIdHoch, schluesselVon(_store.state().preKeys));
    const std::uint32_t letzte = letzteIdDerReihe(erste, kEcNachschub);
    // The loop ends by comparing after the last key is stored. A condition id <= letzte would
    // never fail if letzte were the largest 32-bit number, as ++id would wrap to 0.
    for (std::uint32_t id = erste;; ++id) {
      _store.storePreKey(id, signalproto::PreKeyRecord::generate(id));
      if (id == letzte) break;
    }
    merkeHochwasser(meta_schluessel::kPrekeyIdHoch, letzte);
    geaendert = true;
  }

  // One-time Kyber keys, numbered above every Kyber id seen in this run.
  if (frisch || _store.kyberEinmalCount() < kKyberMindestens) {
    const std::uint32_t erste = naechsteId(meta_schluessel::kKyberIdHoch, kyberIds);
    const std::uint32_t letzte = letzteIdDerReihe(erste, kKyberNachschub);
    for (std::uint32_t id = erste;; ++id) {
      _store.storeKyberPreKey(id, neuerKyber(_store, id, jetzt));
      if (id == letzte) break;
    }
    geaendert = true;
  }

  // Keep the newest one-time keys when there are too many.
  geaendert |= kuerzeAuf(schluesselVon(_store.state().preKeys), kEcHoechstens,
                         [this](std::uint32_t id) { _store.removePreKey(id); });
  // Only one-time ids are passed, so the last-resort key neither counts towards the limit nor gets
  // trimmed.
  geaendert |=
      kuerzeAuf(kyberEinmalIds(_store), kKyberHoechstens, [this](std::uint32_t id) { _store.removeKyberPreKey(id); });

  if (geaendert) {
    // The marks are raised before the commit: if the program ends in between, some numbers are
    // skipped, but none is issued twice.
    merkeHochwasser(meta_schluessel::kSpkIdHoch, aktuellerSpkId(_store).value_or(0));
    merkeHochwasser(meta_schluessel::kKyberIdHoch, hoechsteOderNull(schluesselVon(_store.state().kyberPreKeys)));
    SignalStoreRepository(_db).commit(_store);
  }
  return geaendert;
}

// One above the larger of mark and highest held id: mark 120 with ids up to 100 gives 121. With a
// closed database the mark counts as 0. Throws when the 32-bit range is used up.
std::uint32_t PreKeyVorrat::naechsteId(const char* metaSchluessel, const std::vector<std::uint32_t>& ids) {
  const std::int64_t marke = _db.isOpen() ? markeAlsZahl(_db.meta(QString::fromLatin1(metaSchluessel))) : 0;
  const std::uint32_t hoechste = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  const std::int64_t groesste = std::max(marke, std::int64_t{hoechste});
  if (groesste >= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    throw StateError(QStringLiteral("Keine freien Schluesselnummern mehr"));
  }
  return static_cast<std::uint32_t>(groesste + 1);
}

void PreKeyVorrat::merkeHochwasser(const char* metaSchluessel, std::uint32_t wert) {
  if (!_db.isOpen()) return;
  const QString schluessel = QString::fromLatin1(metaSchluessel);
  // The mark only rises; a lower or equal value writes nothing.
  if (markeAlsZahl(_db.meta(schluessel)) >= std::int64_t{wert}) return;
  _db.transaction([&](SqliteVerbindung& verbindung) {
    EncryptedDatabase::_metaSchreiben(verbindung, schluessel, QString::number(wert));
  });
}

std::optional<std::uint32_t> PreKeyVorrat::aktuellerSpkId(const KeltoSignalStore& store) {
  const auto& spks = store.state().signedPreKeys;
  if (spks.empty()) return std::nullopt;
  return spks.rbegin()->first;
}

std::vector<std::uint32_t> PreKeyVorrat::kyberEinmalIds(const KeltoSignalStore& store) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, eintrag] : store.state().kyberPreKeys) {
    if (!eintrag.letzteRettung) ids.push_back(id);
  }
  return ids;
}

// Signed with the identity key; the timestamp passed in is what later decides rotation and
// removal.
signalproto::KyberPreKeyRecord PreKeyVorrat::neuerKyber(const KeltoSignalStore& store, std::uint32_t id,
                                                        std::int64_t zeitMs) {
  return signalproto::KyberPreKeyRecord::generate(id, store.identity().keyPair().privateKey(), zeitMs);
}

// A short fingerprint of the supply, for example "v3/3/41/200/60" for signed key 3, last-resort
// key 41 and highest one-time ids 200 (EC) and 60 (Kyber). A missing kind shows as 0. Using up a
// one-time key below the highest leaves the text unchanged.
QString PreKeyVorrat::buendelStand(const KeltoSignalStore& store) {
  return QStringLiteral("v3/%1/%2/%3/%4")
      .arg(aktuellerSpkId(store).value_or(0))
      .arg(store.letzteRettungId().value_or(0))
      .arg(hoechsteOderNull(schluesselVon(store.state().preKeys)))
      .arg(hoechsteOderNull(kyberEinmalIds(store)));
}

}  // namespace kelto
