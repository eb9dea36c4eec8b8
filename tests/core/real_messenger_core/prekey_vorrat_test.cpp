/*
 * Runs the pre-key top-up against a real encrypted database in a temporary directory and checks
 * which ids are then held, which marks are stored and what the run returns. A test first puts keys
 * and marks in place, sets the manual clock, then calls `fuelleAuf`. Store and database are
 * compared afterwards, since the run works on the store in memory and must also commit it. The
 * parameterised tests share one fixture and take their inputs and expected results from tables.
 * The expected ids rest on one rule: a new id lies above both the stored mark and the highest held
 * id.
 */
#include "core/real_messenger_core/prekey_vorrat.h"

#include "base/async/clock.h"
#include "core/errors/fehler.h"
#include "core/store/encrypted_database.h"
#include "core/store/meta_schluessel.h"
#include "core/store/signal_store/signal_store_fixture.h"
#include "core/store/signal_store_repository.h"
#include "core/store/sqlite_api.h"
#include "core/store/store_test_hilfe.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelto {
namespace {

using test::datenbankSchluessel;
using test::SchreibZaehler;
using Ids = std::vector<std::uint32_t>;

constexpr std::int64_t kTag = PreKeyVorrat::kTagMs;

// first..last, both included; empty when last < first.
Ids bereich(std::uint32_t erste, std::uint32_t letzte) {
  Ids ids;
  // The test on `letzte` makes `bereich(0, 0)` empty. `letzte` has to stay below the largest
  // 32-bit value, because `id` would wrap to 0 and the loop would not end.
  for (std::uint32_t id = erste; id <= letzte && letzte != 0; ++id) ids.push_back(id);
  return ids;
}

// Joins without sorting. Results are compared element by element, so the lower range goes first.
Ids und(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Works on any container whose elements are pairs with the id first. The ids come out in the
// container's own order, and the expectations below are written in ascending order.
template <typename Karte>
Ids idsVon(const Karte& karte) {
  Ids ids;
  for (const auto& eintrag : karte) ids.push_back(eintrag.first);
  return ids;
}

// Last-resort and one-time Kyber keys lie in the same map and share one id space; the flag on the
// entry is what tells them apart.
Ids rettungsIds(const KeltoSignalStore& store) {
  Ids ids;
  for (const auto& [id, eintrag] : store.state().kyberPreKeys) {
    if (eintrag.letzteRettung) ids.push_back(id);
  }
  return ids;
}

class PreKeyVorratTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_ordner.isValid());
    _db = EncryptedDatabase::open(_ordner.filePath(QStringLiteral("kelto.db")), datenbankSchluessel());
    _store = SignalStoreRepository(*_db).openStore(schluessel());
  }

  // The static local is made once and handed out again at each call, so a test that closes and
  // reopens its database opens the store with the same keys.
  static const DerivedKeys& schluessel() {
    static const DerivedKeys keys = test::neueSchluessel();
    return keys;
  }

  // Built anew for each call, so nothing passes from one run to the next except through the
  // database, the store and the clock.
  PreKeyVorrat vorrat() { return PreKeyVorrat(*_db, *_store, _uhr); }
  bool fuelleAuf(bool frisch = false) { return vorrat().fuelleAuf(frisch); }

  std::int64_t jetzt() const { return _uhr.nowMillis(); }
  // The manual clock is set in microseconds, while the tests reckon in milliseconds.
  void stelleUhr(std::int64_t ms) { _uhr.set(ms * 1000); }

  std::optional<QString> marke(const char* key) { return _db->meta(QString::fromLatin1(key)); }
  // Writes the text straight into the table, past the rule that marks only rise. This lets a case
  // store a lower, negative or unreadable mark. It is a transaction of its own and so raises the
  // database generation.
  void setzeMarke(const char* key, const QString& wert) {
    _db->transaction(
        [&](SqliteVerbindung& c) { EncryptedDatabase::_metaSchreiben(c, QString::fromLatin1(key), wert); });
  }

  // Puts keys into the store as earlier runs would have left them, created at `zeitMs`, and
  // commits them so that the run under test starts from a clean store.
  void legeAn(const Ids& spk, const Ids& ec, const Ids& rettung, const Ids& kyberEinmal, std::int64_t zeitMs) {
    // Signed and Kyber pre-keys are signed with the store's own identity; the EC one-time keys
    // need no signature. Since both Kyber lists go into one map, their ids must not overlap.
    const signalproto::PrivateKey& identitaet = _store->identity().keyPair().privateKey();
    for (const auto id : spk) {
      _store->storeSignedPreKey(id, signalproto::SignedPreKeyRecord::generate(id, identitaet, zeitMs));
    }
    for (const auto id : ec) _store->storePreKey(id, signalproto::PreKeyRecord::generate(id));
    for (const auto id : rettung) {
      _store->storeLastResortKyberPreKey(id, signalproto::KyberPreKeyRecord::generate(id, identitaet, zeitMs));
    }
    for (const auto id : kyberEinmal) {
      _store->storeKyberPreKey(id, signalproto::KyberPreKeyRecord::generate(id, identitaet, zeitMs));
    }
    // Commits the keys but sets no marks, so a case may still expect a missing mark after the run.
    SignalStoreRepository(*_db).commit(*_store);
  }

  // What the database holds must be what the store holds.
  void erwarteGespeichert() {
    // A clean delta alone would not show that the right rows were written, so the state is also
    // read back from the database and compared in full.
    EXPECT_FALSE(_store->isDirty());
    test::erwarteGleichenZustand(SignalStoreRepository(*_db).loadState(), _store->state());
  }

  // Members are destroyed in reverse order: the store goes before the database, and the database
  // before the directory that holds its file.
  QTemporaryDir _ordner;
  async::ManualClock _uhr;
  std::unique_ptr<EncryptedDatabase> _db;
  std::unique_ptr<KeltoSignalStore> _store;
};

TEST_F(PreKeyVorratTest, FreshStoreGetsOneOfEachLongLivedKeyAndFullBatches) {
  EXPECT_EQ(PreKeyVorrat::buendelStand(*_store), QStringLiteral("v3/0/0/0/0"));

  ASSERT_TRUE(fuelleAuf());

  const SignalStoreState& state = _store->state();
  EXPECT_EQ(idsVon(state.signedPreKeys), Ids{1});
  EXPECT_EQ(rettungsIds(*_store), Ids{1});
  EXPECT_EQ(idsVon(state.preKeys), bereich(1, 100));
  // The last-resort key takes Kyber id 1 first, so the batch of 40 one-time keys runs from 2 to
  // 41. The single Kyber mark then stands at 41 for both kinds.
  EXPECT_EQ(PreKeyVorrat::kyberEinmalIds(*_store), bereich(2, 41));
  EXPECT_EQ(marke(meta_schluessel::kSpkIdHoch), QStringLiteral("1"));
  EXPECT_EQ(marke(meta_schluessel::kPrekeyIdHoch), QStringLiteral("100"));
  EXPECT_EQ(marke(meta_schluessel::kKyberIdHoch), QStringLiteral("41"));
  EXPECT_EQ(PreKeyVorrat::buendelStand(*_store), QStringLiteral("v3/1/1/100/41"));
  erwarteGespeichert();

  // Every record carries its own id, the time of the run and a signature by the own identity.
  const signalproto::PublicKey& identitaet = _store->identity().keyPair().publicKey();
  const auto spk = _store->loadSignedPreKey(1).value();
  EXPECT_EQ(spk.id(), 1u);
  EXPECT_EQ(spk.timestampMs(), static_cast<std::uint64_t>(jetzt()));
  EXPECT_TRUE(identitaet.verifySignature(spk.publicKey().serialize(), spk.signature()));
  for (const std::uint32_t id : bereich(1, 41)) {
    const auto kyber = _store->loadKyberPreKey(id).value();
    EXPECT_EQ(kyber.id(), id);
    EXPECT_EQ(kyber.timestampMs(), static_cast<std::uint64_t>(jetzt()));
    EXPECT_TRUE(identitaet.verifySignature(kyber.publicKey().serialize(), kyber.signature())) << id;
  }
  // EC one-time keys are checked for their id alone, at both ends of the batch.
  for (const std::uint32_t id : {1u, 100u}) EXPECT_EQ(_store->loadPreKey(id).value().id(), id);
}

TEST_F(PreKeyVorratTest, RunThatChangesNothingWritesNothing) {
  {
    // Lives in a block of its own, so that this counter is gone before the second one starts
    // counting for the run that must write nothing.
    SchreibZaehler zaehler(*_db);
    ASSERT_TRUE(fuelleAuf());
    EXPECT_GT(zaehler.commits(), 0);  // the counter sees the writes of a run that changes things
    EXPECT_GT(zaehler.zeilen(), 0);
  }
  // Six days stay below the seven at which the long-lived keys rotate, and the stock is still
  // full, so the next run has no reason to act.
  _uhr.advance(std::chrono::hours(24 * 6));
  const std::int64_t generation = _db->generation();
  // `state()` gives a reference to the live state, so a copy is needed to compare against after
  // the run.
  const SignalStoreState vorher = _store->state().copy();

  SchreibZaehler zaehler(*_db);
  EXPECT_FALSE(fuelleAuf());
  EXPECT_EQ(zaehler.commits(), 0);
  EXPECT_EQ(zaehler.zeilen(), 0);
  EXPECT_EQ(_db->generation(), generation);
  EXPECT_FALSE(_store->isDirty());
  test::erwarteGleichenZustand(_store->state(), vorher);
}

// Runs after the first one at the given times (days after it, plus ms), and what the stock
// holds after the last of them. Last-resort key 1 was used once by a peer after the first run.
struct RotationsFall {
  const char* name;
  // GoogleTest finds this through the argument type and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const RotationsFall& fall, std::ostream* os) { *os << fall.name; }
  std::vector<std::pair<std::int64_t, std::int64_t>> laeufe;  // days, ms
  bool letzterGeaendert;
  // Ascending, with the current key last; the test relies on this when it calls `back()`, so
  // neither list may be empty.
  Ids spk;
  Ids rettung;
  // Whether the record of the peer's use of key 1 is still there. It has to go together with that
  // key.
  bool tripelDa;
};

class PreKeyRotation : public PreKeyVorratTest, public ::testing::WithParamInterface<RotationsFall> {};

TEST_P(PreKeyRotation, LongLivedKeysRotateAtSevenDaysAndGoAtThirtySeven) {
  const RotationsFall& fall = GetParam();
  const std::int64_t start = jetzt();
  ASSERT_TRUE(fuelleAuf());
  // A last-resort key stays in the store after use and leaves an entry in `kyberBenutzt`, whereas
  // a one-time key marked as used is removed.
  _store->markKyberPreKeyUsed(1, 1, _store->identity().keyPair().publicKey());
  SignalStoreRepository(*_db).commit(*_store);
  ASSERT_EQ(_store->state().kyberBenutzt.size(), 1u);

  bool geaendert = false;
  for (const auto& [tage, ms] : fall.laeufe) {
    // Times count from the first run, not from the previous one: {7, 0}, {37, 0} means day 7 and
    // day 37.
    stelleUhr(start + tage * kTag + ms);
    // Overwritten by each run, so the comparison below concerns the last run alone.
    geaendert = fuelleAuf();
  }

  EXPECT_EQ(geaendert, fall.letzterGeaendert);
  EXPECT_EQ(idsVon(_store->state().signedPreKeys), fall.spk);
  EXPECT_EQ(rettungsIds(*_store), fall.rettung);
  EXPECT_EQ(_store->state().kyberBenutzt.size(), fall.tripelDa ? 1u : 0u);
  // One-time Kyber keys never expire by age.
  EXPECT_EQ(PreKeyVorrat::kyberEinmalIds(*_store), bereich(2, 41));
  EXPECT_EQ(marke(meta_schluessel::kSpkIdHoch), QString::number(fall.spk.back()));
  // The first batch already reached 41, so the mark stays there until a rotation gives a
  // last-resort key 42 or more.
  EXPECT_EQ(marke(meta_schluessel::kKyberIdHoch), QString::number(std::max(41u, fall.rettung.back())));
  // The current keys are the ones made by the last run that rotated.
  const std::uint64_t erstellt = _store->loadSignedPreKey(fall.spk.back()).value().timestampMs();
  EXPECT_EQ(_store->loadKyberPreKey(fall.rettung.back()).value().timestampMs(), erstellt);
  // If the last run rotated, the current keys carry its time. With key 1 still current they carry
  // the time of the first run.
  if (geaendert && fall.spk.back() != 1) {
    EXPECT_EQ(erstellt, static_cast<std::uint64_t>(jetzt()));
  }
  erwarteGespeichert();
}

// The third rotation, traced: key 1 is from day 0 and key 2 from day 7. On day 37 key 2 is 30 days
// old, so key 3 is made, and key 1 goes at 37 days. On day 44 key 3 is seven days old, so key 4
// follows, and key 2 has reached 37 days; 3 and 4 remain. With the clock set back, the keys lie in
// the future and nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Faelle, PreKeyRotation,
    ::testing::Values(
        RotationsFall{"knappVorSiebenTagen", {{7, -1}}, false, {1}, {1}, true},
        RotationsFall{"genauSiebenTage", {{7, 0}}, true, {1, 2}, {1, 42}, true},
        RotationsFall{"knappVorSiebenUndDreissigTagen", {{37, -1}}, true, {1, 2}, {1, 42}, true},
        RotationsFall{"siebenUndDreissigTageOhneZwischenlauf", {{37, 0}}, true, {2}, {42}, false},
        RotationsFall{"zweiteRotationLaesstDieVorigeStehen", {{7, 0}, {37, 0}}, true, {2, 3}, {42, 43}, false},
        RotationsFall{"dritteRotationEntferntDieZweite", {{7, 0}, {37, 0}, {44, 0}}, true, {3, 4}, {43, 44}, false},
        RotationsFall{"uhrZurueckgestellt", {{-40, 0}}, false, {1}, {1}, true}),
    [](const auto& fallInfo) { return std::string(fallInfo.param.name); });

// One-time keys of one kind held before the run (besides a current signed pre-key, a
// last-resort Kyber key and enough keys of the other kind), the stored mark of the kind,
// `frisch`, and what the run leaves. `rettung` is the last-resort key's id for the Kyber kind,
// which shares its id space; 0 for the EC kind.
struct EinmalFall {
  const char* name;
  friend void PrintTo(const EinmalFall& fall, std::ostream* os) { *os << fall.name; }
  std::uint32_t rettung;
  Ids gehalten;
  // Empty means that no mark is stored, which is different from a stored text that cannot be read.
  std::optional<QString> marke;
  // Asks for a new batch even when the stock is at or above the minimum.
  bool frisch;
  Ids erwartet;
  std::optional<QString> erwarteteMarke;
  // Also true when the run merely trimmed the stock and made no keys.
  bool geaendert;
};

class PreKeyEinmalVorrat : public PreKeyVorratTest, public ::testing::WithParamInterface<EinmalFall> {};

// EC keys are topped up below 20 and trimmed to the 400 highest, Kyber keys below 5 and to 100.
TEST_P(PreKeyEinmalVorrat, TopsUpBelowTheMinimumAndKeepsTheHighestIds) {
  const EinmalFall& fall = GetParam();
  const bool kyber = fall.rettung != 0;
  const char* markenSchluessel = kyber ? meta_schluessel::kKyberIdHoch : meta_schluessel::kPrekeyIdHoch;
  // The other kind gets exactly its minimum, 20 EC or 5 Kyber keys, so a run without `frisch`
  // leaves it alone. The long-lived keys are created at the current time and are not due for
  // rotation.
  if (kyber) {
    legeAn({1}, bereich(1, 20), {fall.rettung}, fall.gehalten, jetzt());
  } else {
    legeAn({1}, fall.gehalten, {1}, bereich(2, 6), jetzt());
  }
  if (fall.marke) setzeMarke(markenSchluessel, *fall.marke);

  EXPECT_EQ(fuelleAuf(fall.frisch), fall.geaendert);
  EXPECT_EQ(kyber ? PreKeyVorrat::kyberEinmalIds(*_store) : idsVon(_store->state().preKeys), fall.erwartet);
  EXPECT_EQ(rettungsIds(*_store), Ids{kyber ? fall.rettung : 1});
  EXPECT_EQ(marke(markenSchluessel), fall.erwarteteMarke);
  erwarteGespeichert();
}

// A batch is 100 keys. With 300 to 318 held and the mark at 100, numbering starts at 319 and ends
// at 418. With 1 to 400 held, a fresh batch makes 500 keys, and trimming to 400 leaves 101 to 500.
// Trimming 480 keys without a new batch leaves the missing mark missing.
INSTANTIATE_TEST_SUITE_P(
    Ec, PreKeyEinmalVorrat,
    ::testing::Values(
        EinmalFall{"neunzehn", 0, bereich(1, 19), {}, false, bereich(1, 119), "119", true},
        EinmalFall{"zwanzig", 0, bereich(1, 20), {}, false, bereich(1, 20), {}, false},
        EinmalFall{"zwanzigFrisch", 0, bereich(1, 20), {}, true, bereich(1, 120), "120", true},
        EinmalFall{"keineNachMarkeFuenfhundert", 0, {}, "500", false, bereich(501, 600), "600", true},
        EinmalFall{"markeUeberDenGehaltenen", 0, bereich(1, 19), "100", false, und(bereich(1, 19), bereich(101, 200)),
                   "200", true},
        EinmalFall{"gehalteneUeberDerMarke", 0, bereich(300, 318), "100", false, bereich(300, 418), "418", true},
        EinmalFall{"unlesbareMarke", 0, bereich(1, 10), "x7", false, bereich(1, 110), "110", true},
        EinmalFall{"vierhundertachtzigGekuerzt", 0, bereich(1, 480), {}, false, bereich(81, 480), {}, true},
        EinmalFall{"vierhundertFrischGekuerzt", 0, bereich(1, 400), "400", true, bereich(101, 500), "500", true}),
    [](const auto& fallInfo) { return std::string(fallInfo.param.name); });

// A batch is 40 keys. The last-resort id counts towards the next number: with it at 90 and the
// mark at 41, the batch is 91 to 130. It does not count towards the 100 keys kept: 2 to 131 are
// 130 one-time keys, so 32 to 131 remain. Unlike the EC case, this trimming run does store a mark.
INSTANTIATE_TEST_SUITE_P(
    Kyber, PreKeyEinmalVorrat,
    ::testing::Values(EinmalFall{"vier", 1, bereich(2, 5), {}, false, bereich(2, 45), "45", true},
                      EinmalFall{"fuenf", 1, bereich(2, 6), {}, false, bereich(2, 6), {}, false},
                      EinmalFall{"fuenfFrisch", 1, bereich(2, 6), {}, true, bereich(2, 46), "46", true},
                      EinmalFall{"keineNachMarke", 1, {}, "41", false, bereich(42, 81), "81", true},
                      EinmalFall{"rettungUeberDerMarke", 90, {}, "41", false, bereich(91, 130), "130", true},
                      EinmalFall{"markeUeberDerRettung", 1, bereich(2, 3), "300", false,
                                 und(bereich(2, 3), bereich(301, 340)), "340", true},
                      EinmalFall{
                          "hundertDreissigGekuerzt", 1, bereich(2, 131), {}, false, bereich(32, 131), "131", true},
                      EinmalFall{"hundertFrischGekuerzt", 1, bereich(2, 101), {}, true, bereich(42, 141), "141", true}),
    [](const auto& fallInfo) { return std::string(fallInfo.param.name); });

// Keys that peers used up are not numbered again: the marks outlive them.
TEST_F(PreKeyVorratTest, UsedUpIdsAreNeverGivenAgain) {
  ASSERT_TRUE(fuelleAuf());
  // Leaves 18 EC keys, below the minimum of 20. Going by held ids alone, the next number would be
  // 19, which has been given before.
  for (const std::uint32_t id : bereich(19, 100)) _store->removePreKey(id);
  const signalproto::PublicKey basis = _store->identity().keyPair().publicKey();
  // Marking a one-time Kyber key as used removes it, so 2 to 4 remain, below the minimum of 5.
  for (const std::uint32_t id : bereich(5, 41)) _store->markKyberPreKeyUsed(id, 1, basis);
  SignalStoreRepository(*_db).commit(*_store);

  ASSERT_TRUE(fuelleAuf());
  EXPECT_EQ(idsVon(_store->state().preKeys), und(bereich(1, 18), bereich(101, 200)));
  EXPECT_EQ(PreKeyVorrat::kyberEinmalIds(*_store), und(bereich(2, 4), bereich(42, 81)));
  EXPECT_EQ(marke(meta_schluessel::kPrekeyIdHoch), QStringLiteral("200"));
  EXPECT_EQ(marke(meta_schluessel::kKyberIdHoch), QStringLiteral("81"));
  EXPECT_EQ(PreKeyVorrat::buendelStand(*_store), QStringLiteral("v3/1/1/200/81"));
  erwarteGespeichert();

  // The same after the database was closed and opened again.
  _store.reset();
  _db->close();
  // Store and database are opened anew, so the marks the next run sees can come from the file
  // alone.
  _db = EncryptedDatabase::open(_ordner.filePath(QStringLiteral("kelto.db")), datenbankSchluessel());
  _store = SignalStoreRepository(*_db).openStore(schluessel());
  // The remaining 100 EC keys are well above the minimum, so the run needs `frisch` to make
  // another batch.
  for (const std::uint32_t id : bereich(1, 18)) _store->removePreKey(id);
  ASSERT_TRUE(fuelleAuf(true));
  EXPECT_EQ(idsVon(_store->state().preKeys), und(bereich(101, 200), bereich(201, 300)));
  EXPECT_EQ(PreKeyVorrat::kyberEinmalIds(*_store), und(und(bereich(2, 4), bereich(42, 81)), bereich(82, 121)));
}

// One stored mark, the value offered to it, and the text expected afterwards. A raise changes the
// text, so a difference between `gespeichert` and `danach` also tells the test to expect one
// transaction.
struct MarkenFall {
  const char* name;
  friend void PrintTo(const MarkenFall& fall, std::ostream* os) { *os << fall.name; }
  std::optional<QString> gespeichert;
  std::uint32_t wert;
  std::optional<QString> danach;
};

class PreKeyMarke : public PreKeyVorratTest, public ::testing::WithParamInterface<MarkenFall> {};

TEST_P(PreKeyMarke, OnlyEverRaisedAndOnlyWrittenWhenRaised) {
  const MarkenFall& fall = GetParam();
  if (fall.gespeichert) setzeMarke(meta_schluessel::kSpkIdHoch, *fall.gespeichert);
  // Read after `setzeMarke`, whose own transaction would otherwise be counted as a raise.
  const std::int64_t generation = _db->generation();

  vorrat().merkeHochwasser(meta_schluessel::kSpkIdHoch, fall.wert);

  EXPECT_EQ(marke(meta_schluessel::kSpkIdHoch), fall.danach);
  // Each raise is a transaction of its own; no raise, no transaction.
  EXPECT_EQ(_db->generation(), generation + (fall.danach != fall.gespeichert ? 1 : 0));
}

// A missing or unreadable mark counts as 0, so offering 0 to a missing one writes nothing. "-4" is
// read as a number and is raised to 0. A number too large for the id range is kept as it stands
// and not replaced by the lower 5.
INSTANTIATE_TEST_SUITE_P(
    Faelle, PreKeyMarke,
    ::testing::Values(MarkenFall{"fehltUndWirdGesetzt", {}, 3, "3"}, MarkenFall{"fehltUndBleibtBeiNull", {}, 0, {}},
                      MarkenFall{"hoeherBleibt", "9", 5, "9"}, MarkenFall{"gleichBleibt", "9", 9, "9"},
                      MarkenFall{"niedrigerSteigt", "9", 10, "10"}, MarkenFall{"unlesbarZaehltNull", "abc", 5, "5"},
                      MarkenFall{"negativSteigt", "-4", 0, "0"},
                      MarkenFall{"zuGrossBleibt", "99999999999999999999999", 5, "99999999999999999999999"}),
    [](const auto& fallInfo) { return std::string(fallInfo.param.name); });

TEST_F(PreKeyVorratTest, NextIdIsAboveTheMarkAndEveryHeldId) {
  struct Fall {
    std::optional<QString> marke;
    Ids ids;
    std::uint32_t erwartet;
  };
  // The result is one above the larger of mark and highest id: "5" with 3, 9, 7 gives 10, and "12"
  // with 3, 9 gives 13. A space before or after the digits makes the mark unreadable, so " 7"
  // gives 1. The last case yields the highest id that 32 bits can hold.
  const std::vector<Fall> faelle = {
      {{}, {}, 1},        {"500", {}, 501}, {"5", {3, 9, 7}, 10},
      {"12", {3, 9}, 13}, {"abc", {4}, 5},  {" 7", {}, 1},
      {"7 ", {}, 1},      {"-3", {2}, 3},   {"4294967294", {}, 4294967295u},
  };
  for (const Fall& fall : faelle) {
    // A mark stays in the database for the following cases, so the case without one has to come
    // first.
    if (fall.marke) setzeMarke(meta_schluessel::kPrekeyIdHoch, *fall.marke);
    EXPECT_EQ(vorrat().naechsteId(meta_schluessel::kPrekeyIdHoch, fall.ids), fall.erwartet)
        << fall.marke.value_or(QStringLiteral("(keine)")).toStdString();
  }

  // The id range is finite: past its end a clear error rather than an id that wraps to 0.
  setzeMarke(meta_schluessel::kPrekeyIdHoch, QStringLiteral("4294967295"));
  EXPECT_EQ(test::fehlerTextVon<StateError>([&] { vorrat().naechsteId(meta_schluessel::kPrekeyIdHoch, {}); }),
            QStringLiteral("StateError: Keine freien Schluesselnummern mehr"));
  // Leaves 95 free numbers, fewer than the 100 of a batch. No EC keys are held, so the run has to
  // make one and meets the end of the range midway.
  setzeMarke(meta_schluessel::kPrekeyIdHoch, QStringLiteral("4294967200"));
  legeAn({1}, {}, {1}, bereich(2, 6), jetzt());
  EXPECT_EQ(test::fehlerTextVon<StateError>([&] { fuelleAuf(); }),
            QStringLiteral("StateError: Keine freien Schluesselnummern mehr"));

  // A closed database has no marks: the held ids alone count, and nothing is written.
  _db->close();
  // The mark stored just before was 4294967200, so a result of 5 shows that it was not read.
  EXPECT_EQ(vorrat().naechsteId(meta_schluessel::kPrekeyIdHoch, {4}), 5u);
  vorrat().merkeHochwasser(meta_schluessel::kPrekeyIdHoch, 9);
  EXPECT_FALSE(_db->isOpen());
}

TEST_F(PreKeyVorratTest, BundleStateNamesTheCurrentAndHighestIds) {
  struct Fall {
    // The text names the ids in another order: signed pre-key, last-resort key, EC one-time, Kyber
    // one-time.
    Ids spk, ec, rettung, kyberEinmal;
    const char* erwartet;
  };
  // In the last case the last-resort key 30 is the highest Kyber id, yet the final number stays 20
  // because it covers one-time keys alone.
  const std::vector<Fall> faelle = {
      {{}, {}, {}, {}, "v3/0/0/0/0"},
      {{3, 5}, {2, 50}, {7, 12}, {8, 20}, "v3/5/12/50/20"},
      {{}, {}, {30}, {8, 20}, "v3/5/30/50/20"},  // added to the keys above
  };
  for (const Fall& fall : faelle) {
    legeAn(fall.spk, fall.ec, fall.rettung, fall.kyberEinmal, jetzt());
    EXPECT_EQ(PreKeyVorrat::buendelStand(*_store), QString::fromLatin1(fall.erwartet));
  }
  EXPECT_EQ(PreKeyVorrat::aktuellerSpkId(*_store), 5u);
}

// A database error ends the run; the keys made so far wait in the store's delta.
TEST_F(PreKeyVorratTest, DatabaseErrorReachesTheCallerAndKeepsTheDelta) {
  // A second connection to the same file raises the stored generation behind the back of `_db`,
  // whose own count is then out of date.
  SqliteVerbindung anderer = test::rohOeffnen(_db->pfad(), datenbankSchluessel());
  anderer.fuehreAus("UPDATE meta SET value = CAST(value AS INTEGER) + 1 WHERE key = 'generation'");

  // The stale generation is noticed when the run tries to write, after the signed pre-key has been
  // made in memory. That key is in the store but not in the database, and no EC mark was stored.
  EXPECT_THROW(fuelleAuf(), StaleStateException);
  EXPECT_TRUE(_store->isDirty());
  EXPECT_EQ(idsVon(_store->state().signedPreKeys), Ids{1});
  EXPECT_EQ(idsVon(SignalStoreRepository(*_db).loadState().signedPreKeys), Ids{});
  EXPECT_EQ(marke(meta_schluessel::kPrekeyIdHoch), std::nullopt);
}

}  // namespace
}  // namespace kelto
