// Device lists in the core, with real signed lists and a real database file: which delivered
// list wins, contradictions, announcements, sessions of devices that left or changed their key,
// the own list the core published, and the rows of the own-devices screen.
#include "core/real_messenger_core/kern_test_hilfe.h"
#include "core/store/meta_schluessel.h"
#include "support/run_task.h"
#include "tools/relay/relay_hilfe.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

using json::Json;
using relay::test::Geraet;
using relay::test::Identitaet;
using test::runTask;
namespace ms = meta_schluessel;

// The relay's answer for the given devices of `wer`, each with a valid bundle.
RelayBundleResponse antwortFuer(const Identitaet& wer, const std::vector<int>& ids) {
  // Each entry of the array is a device's full bundle plus its `device_id`. The first of them is
  // then reused as the top level of the answer, so `ids` needs at least one entry.
  Json geraete = Json::array();
  for (const int id : ids) {
    Json b = relay::test::buendel(wer, id, 1, 0).toJson();
    b["device_id"] = id;
    geraete.push_back(b);
  }
  Json antwort = geraete[0];
  // `antwort` is a copy of the first entry, so adding the array here leaves the entries inside it
  // unchanged.
  antwort["geraete"] = geraete;
  return RelayBundleResponse::fromJson(antwort);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own installation and
// a freshly created identity.
class KernListenTest : public ::testing::Test {
 protected:
  RealMessengerCore& kern() { return *inst.kern; }
  void SetUp() override { runTask(inst.kern->createIdentity()); }
  // Reads the stored row itself instead of asking the core, so a test can compare the database
  // with what `geraetelisteWiderspruch` reports. The value is the epoch of the contradiction as
  // text.
  std::optional<QString> widerspruch(const QString& adresse) {
    return kern()._db()->meta(QString::fromLatin1(ms::kGeraetelisteWiderspruchPrefix) + adresse);
  }

  test::Installation inst;
};

// The rows of this test build on each other: each list meets the state the row before it left
// behind, so they cannot be reordered or run singly.
TEST_F(KernListenTest, DeliveredListsOfAPeerInTurn) {
  const Identitaet peer;
  // `g2neu` shares device id 2 with `g2` but is a separate device object, which lets a later list
  // name the same id with another key.
  Geraet g1{1}, g2{2}, g3{3}, g4{4}, g2neu{2};
  kern()._chatRepo()->speichereKontakt(Contact(peer.adresse, zeitAusMillis(1000), ContactState::active));
  KeltoSignalStore& store = *kern()._signalStore();
  // Sessions exist before the first list arrives, so that the rows can show which of them a list
  // removes. Device 4 gets none here and therefore appears in no row's `sitzungen`.
  ASSERT_EQ(runTask(kern()._bauSitzungen(store, peer.adresse, antwortFuer(peer, {1, 2, 3}))),
            (std::vector<std::uint32_t>{1, 2, 3}));

  struct Schritt {
    const char* name;
    Json liste;
    std::int64_t giltEpoche;  // the list valid afterwards
    std::set<int> giltGeraete;
    std::optional<QString> widerspruch;
    std::vector<std::uint32_t> sitzungen;
    // The loop writes 777 before each delivery, so 777 means untouched and 0 means reset. The
    // reset is expected where device id 4 first appears; the new key of device 2 at epoch 5 leaves
    // the stamp alone.
    std::int64_t geprueft;  // the contact's device-check stamp afterwards
  };
  // At an equal epoch the list already held stays and the epoch is noted as contradicted;
  // redelivering the held list does not clear that note, but a higher epoch does. At epoch 5 the
  // session of 3 goes because the list lacks it and that of 2 because its key differs, leaving
  // {1}.
  const std::vector<Schritt> schritte = {
      {"first list", peer.liste(3, {&g1, &g2, &g3}, g1), 3, {1, 2, 3}, std::nullopt, {1, 2, 3}, 777},
      {"older epoch ignored", peer.liste(2, {&g1, &g2}, g1), 3, {1, 2, 3}, std::nullopt, {1, 2, 3}, 777},
      {"same epoch, other text", peer.liste(3, {&g1, &g2}, g1), 3, {1, 2, 3}, QStringLiteral("3"), {1, 2, 3}, 777},
      {"second contradiction keeps the first",
       peer.liste(3, {&g1, &g3}, g1),
       3,
       {1, 2, 3},
       QStringLiteral("3"),
       {1, 2, 3},
       777},
      {"newer list clears an older contradiction, new device 4 is due",
       peer.liste(4, {&g1, &g2, &g3, &g4}, g1),
       4,
       {1, 2, 3, 4},
       std::nullopt,
       {1, 2, 3},
       0},
      {"contradiction at 4", peer.liste(4, {&g1, &g2}, g2), 4, {1, 2, 3, 4}, QStringLiteral("4"), {1, 2, 3}, 777},
      {"the same list again keeps it",
       peer.liste(4, {&g1, &g2, &g3, &g4}, g1),
       4,
       {1, 2, 3, 4},
       QStringLiteral("4"),
       {1, 2, 3},
       777},
      {"device 3 dropped, device 2 re-keyed",
       peer.liste(5, {&g1, &g2neu, &g4}, g1),
       5,
       {1, 2, 4},
       std::nullopt,
       {1},
       777},
      {"invalid list changes nothing", Json::object({{"liste", "x"}}), 5, {1, 2, 4}, std::nullopt, {1}, 777},
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(s.name);
    // Set anew for each row, because an earlier delivery may have reset it to 0.
    kern()._chatRepo()->setzeGeraeteGeprueft(peer.adresse, 777);
    // The result is the list valid afterwards, not necessarily the delivered one: an older,
    // contradicting or invalid delivery returns the list already held.
    const std::optional<Geraeteliste> gilt = kern()._nimmListe(peer.adresse, s.liste);
    ASSERT_TRUE(gilt.has_value());
    EXPECT_EQ(gilt->epoche(), s.giltEpoche);
    EXPECT_EQ(gilt->kennungen(), s.giltGeraete);
    EXPECT_EQ(kern()._listeVon(peer.adresse), gilt);
    EXPECT_EQ(widerspruch(peer.adresse), s.widerspruch);
    EXPECT_EQ(kern().geraetelisteWiderspruch(peer.adresse), s.widerspruch.has_value());
    EXPECT_EQ(store.geraeteVon(peer.adresse), s.sitzungen);
    EXPECT_EQ(kern()._chatRepo()->geraeteGeprueft(peer.adresse), s.geprueft);
  }
  // What was deleted is deleted in the database too.
  runTask(kern().lock());
  // Locking and initializing again makes the core load its state afresh, so the two checks below
  // cover what was stored.
  ASSERT_TRUE(runTask(kern().initialize()));
  EXPECT_EQ(kern()._signalStore()->geraeteVon(peer.adresse), std::vector<std::uint32_t>{1});
  EXPECT_EQ(kern()._listeVon(peer.adresse)->epoche(), 5);
}

TEST_F(KernListenTest, AnnouncementsAreRetiredOnlyByTheListTheyAnnounced) {
  struct Fall {
    const char* name;
    int epoche;
    bool angekuendigt;  // the delivered list is the announced one
    // Whether the announcement is still there after the delivery.
    bool bleibt;
    std::optional<QString> widerspruch;
  };
  const std::vector<Fall> faelle = {
      {"older list", 5, false, true, std::nullopt},
      {"the announced list", 6, true, false, std::nullopt},
      {"another list of that epoch", 6, false, true, QStringLiteral("6")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // A new peer per row, so no list or contradiction from an earlier row plays a part.
    const Identitaet peer;
    Geraet g1{1}, g2{2};
    const Geraeteliste angekuendigt = Geraeteliste::pruefe(peer.liste(6, {&g1, &g2}, g1), peer.adresse);
    kern()._setzeAnkuendigung(peer.adresse, Ankuendigung{6, angekuendigt.kurzHash(), {1, 2}});
    // The third row delivers epoch 6 with device 1 alone, while {1, 2} was announced. The epoch
    // matches but the content does not, so the announcement stays and a contradiction is noted,
    // although no list was held before.
    const Json geliefert = f.angekuendigt ? angekuendigt.alsJson() : peer.liste(f.epoche, {&g1}, g1);
    ASSERT_EQ(kern()._nimmListe(peer.adresse, geliefert)->epoche(), f.epoche);
    EXPECT_EQ(kern()._ankuendigungVon(peer.adresse).has_value(), f.bleibt);
    EXPECT_EQ(widerspruch(peer.adresse), f.widerspruch);
    // The cache and the database agree.
    kern()._vergissListenZustand();
    EXPECT_EQ(kern()._ankuendigungVon(peer.adresse).has_value(), f.bleibt);
  }
}

TEST_F(KernListenTest, PublishedOwnListsAndACorruptStoredList) {
  const signalproto::PrivateKey schluessel = runTask(kern()._gibGeraeteschluessel());
  const SignalIdentity& ich = kern()._signalStore()->identity();
  const Geraet anderes{2};
  // Builds an own list whose first entry is this device under id 1, matching the signer id passed
  // last. The device key and the identity both go into the signature.
  auto eigene = [&](std::int64_t epoche, std::vector<GeraeteEintrag> mehr) {
    std::vector<GeraeteEintrag> eintraege{{1, geraeteliste::rohOeffentlich(schluessel), {}}};
    for (GeraeteEintrag& e : mehr) eintraege.push_back(std::move(e));
    return Geraeteliste::unterschreibe(epoche, eintraege, schluessel, ich, 1);
  };
  const Geraeteliste a3 = eigene(3, {});
  const Geraeteliste b3 = eigene(3, {{2, anderes.roh(), {}}});
  const Geraeteliste c1 = eigene(1, {{2, anderes.roh(), {}}});
  EXPECT_FALSE(kern().hatGeraeteliste());
  kern()._uebernimmEigeneListe(a3);
  EXPECT_EQ(kern()._eigeneListeOderNull(), a3);
  // `b3` has the epoch of `a3` but one more device, so the list taken first stays.
  kern()._uebernimmEigeneListe(b3);
  EXPECT_EQ(kern()._eigeneListeOderNull(), a3);
  // Epoch 1 replaces epoch 3 here, whereas an older list of a peer is ignored.
  kern()._uebernimmEigeneListe(c1);
  EXPECT_EQ(kern()._eigeneListeOderNull(), c1);
  EXPECT_TRUE(kern().hatGeraeteliste());

  // A corrupt stored list reads as none, and stays none until the cached state is forgotten.
  const QString adresse = Identitaet{}.adresse;
  const QString schluesselText = QString::fromLatin1(ms::kGeraetelistePrefix) + adresse;
  kern()._setzeMeta(schluesselText, QStringLiteral("{kaputt"));
  EXPECT_EQ(kern()._listeVon(adresse), std::nullopt);
  kern()._setzeMeta(schluesselText, QString::fromUtf8(json::compact(c1.alsJson())));
  // The failed read above was remembered, and writing the row directly does not refresh that.
  EXPECT_EQ(kern()._listeVon(adresse), std::nullopt);
  kern()._vergissListenZustand();
  // A valid list of another identity stored under this address still counts as none.
  EXPECT_EQ(kern()._listeVon(adresse), std::nullopt);
  // The same list is found under its own identity's address, so the result above comes from the
  // address and not from a broken list.
  EXPECT_EQ(kern()._listeVon(ich.address()), c1);
}

TEST_F(KernListenTest, OwnDeviceRowsPutThisDeviceFirst) {
  // Id 9 sorts after the other device's id 1 and also comes second in the list, so its place in
  // the first row cannot come from either order.
  kern()._setzeGeraetId(9);
  const signalproto::PrivateKey schluessel = runTask(kern()._gibGeraeteschluessel());
  // The key survives a lock: it is stored, not drawn again.
  runTask(kern().lock());
  ASSERT_TRUE(runTask(kern().initialize()));
  EXPECT_EQ(kern()._eigenerSchluesselOderNull(), geraeteliste::rohOeffentlich(schluessel));

  const Geraet anderes{1};
  const std::vector<GeraeteEintrag> eintraege{{1, anderes.roh(), QStringLiteral("AAAA")},
                                              {9, geraeteliste::rohOeffentlich(schluessel), kern()._eigeneInfo()}};
  kern()._uebernimmEigeneListe(
      Geraeteliste::unterschreibe(1, eintraege, schluessel, kern()._signalStore()->identity(), 9));
  const std::vector<GeraetAnzeige> zeilen = kern().eigeneGeraete();
  ASSERT_EQ(zeilen.size(), 2U);
  EXPECT_EQ(zeilen[0].id, 9);
  EXPECT_TRUE(zeilen[0].diesesGeraet);
  EXPECT_EQ(zeilen[0].name, RealMessengerCore::_geraeteName());
  EXPECT_EQ(zeilen[0].zeit, zeitAusMikros(inst.uhr.nowMicros()));
  // An entry whose info yields no name or time still gets a row, with both left empty.
  EXPECT_EQ(zeilen[1], (GeraetAnzeige{1, false, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace kelto
