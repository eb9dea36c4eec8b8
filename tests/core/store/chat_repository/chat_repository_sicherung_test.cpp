/*
 * Follows the content of a backup from one database to another: A is filled, sicherungsInhalt
 * turns it into a JSON map, and spieleSicherungEin plays that map into B. The tests pin what stays
 * behind, namely expiring messages with their reactions and attachments, and view-once
 * attachments. They also check how payment messages become plain text and turn back, that a
 * restore keeps rows already there, and that a malformed element undoes all of it. The last test
 * is about which attachment files are picked for a backup.
 */
#include "chat_repository_fixture.h"
#include "core/models/umfrage.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::ChatRepositoryTest;
using test::kAnna;
using test::kBen;
using test::kIch;
using test::kontakt;
using test::kStart;
using test::nachricht;

// Compared character by character in the backup and again after the restore, so even the order of
// the keys has to survive.
const QString kAnfrage = QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4\"}");
const QString kBeleg =
    QStringLiteral("{\"v\":1,\"a\":\"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4\",\"s\":150000,\"x\":\"") +
    QString(64, QLatin1Char('a')) + QStringLiteral("\"}");
constexpr std::int64_t kMiB = 1024 * 1024;

// The id also makes up the file name, the path and the recipe, so a row in a failed check can be
// traced to its message. No file is created; the path is only text in the row.
NeuerAnhang anhang(const QString& chat, const QString& sender, const QString& id, std::int64_t groesse,
                   bool einmal = false) {
  return NeuerAnhang{AnhangEintrag(id, chat, sender, id + QStringLiteral(".bin"), groesse, AnhangZustand::da,
                                   QStringLiteral("/daten/") + id, einmal),
                     QStringLiteral("{\"n\":\"") + id + QStringLiteral("\"}")};
}

// Database A filled with every kind of row; B is a fresh database beside it.
class SicherungsInhaltTest : public ChatRepositoryTest {
 protected:
  SicherungsInhaltTest()
      : dbB(EncryptedDatabase::open(ordner.filePath(QStringLiteral("b.db")), test::datenbankSchluessel(9))),
        repoB(*dbB, uhr) {}

  // The backup lists the messages in the order they are stored here, and the content test picks
  // them by index, 0 for "text" up to 4 for "kaputt". Put new messages after those, and extend the
  // list of ids and the restore count with them.
  void fuelleA() {
    Contact::Optionen anna;
    anna.displayName = QStringLiteral("Anna");
    anna.fristSekunden = 30;
    repo.speichereKontakt(kontakt(kAnna, kStart, ContactState::active, anna));
    repo.speichereKontakt(kontakt(kBen, kStart + 1, ContactState::incomingPending));
    // Set only so that the restore can show it does not travel: B must report 0 for the same
    // contact.
    repo.setzeGeraeteGeprueft(kAnna, 77);
    auto store = schmutzigerStore();
    const auto empfangen = [&](const QString& id, MessageKind kind, const QString& body, ChatRepository::Lebensdauer l,
                               std::optional<NeuerAnhang> a = std::nullopt) {
      repo.speichereEmpfangen(nachricht(id, kAnna, kAnna, false, MessageStatus::delivered, {}, kind, body), *store, l,
                              a);
    };
    empfangen(QStringLiteral("text"), MessageKind::text, QStringLiteral("Hallo"), std::nullopt);
    empfangen(QStringLiteral("umfrage"), MessageKind::umfrage,
              Umfrage(QStringLiteral("Wann?"), {QStringLiteral("heute"), QStringLiteral("morgen")}).alsText(),
              std::nullopt);
    empfangen(QStringLiteral("zahlung"), MessageKind::zahlung, kAnfrage, std::nullopt);
    empfangen(QStringLiteral("beleg"), MessageKind::zahlungsbeleg, kBeleg, std::nullopt);
    // Has the kind of a payment request but a body that cannot be read as one, which leads to the
    // plain text fallback.
    empfangen(QStringLiteral("kaputt"), MessageKind::zahlung, QStringLiteral("kein json"), std::nullopt);
    empfangen(QStringLiteral("bild"), MessageKind::anhang, QStringLiteral("bild.jpg"), std::nullopt,
              anhang(kAnna, kAnna, QStringLiteral("bild"), 10));
    empfangen(QStringLiteral("einmal"), MessageKind::anhang, QStringLiteral("e.jpg"), std::nullopt,
              anhang(kAnna, kAnna, QStringLiteral("einmal"), 10, true));
    // The lifetime of 3600 seconds keeps this message out of the backup, and its reaction and
    // attachment with it.
    empfangen(QStringLiteral("fluechtig"), MessageKind::anhang, QStringLiteral("f.jpg"), 3600s,
              anhang(kAnna, kAnna, QStringLiteral("fluechtig"), 10));
    // Stored as still sending, because the restore has to turn that status into failed.
    repo.speichereEigene(nachricht("unterwegs", kAnna, kIch, true, MessageStatus::sending), std::nullopt);
    repo.setzeReaktion(kAnna, QStringLiteral("text"), kIch, QStringLiteral("👍"), test::ms(5));
    repo.setzeReaktion(kAnna, QStringLiteral("fluechtig"), kIch, QStringLiteral("👍"), test::ms(5));
    repo.setzeStimme(kAnna, QStringLiteral("umfrage"), kIch, {1}, test::ms(6));
    repo.hefteAn(kAnna, QStringLiteral("text"), true, test::ms(kStart + 10));
    repo.bearbeite(kAnna, kAnna, QStringLiteral("text"), QStringLiteral("Hallo!"), test::ms(kStart + 20));
  }

  // repoB is built from *dbB, so dbB has to be declared first. The folder and the clock belong to
  // the base class and exist before either.
  std::unique_ptr<EncryptedDatabase> dbB;
  ChatRepository repoB;
};

TEST_F(SicherungsInhaltTest, TheContentMapHasItsKeysColumnsAndPaymentTexts) {
  fuelleA();
  const json::Json inhalt = repo.sicherungsInhalt();
  std::vector<std::string> keys;
  for (const auto& [key, wert] : inhalt.items()) keys.push_back(key);
  // The comparison includes the order, so the map must keep its keys as they were inserted and not
  // sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kontakte", "nachrichten", "reaktionen", "stimmen", "anhaenge"}));
  EXPECT_EQ(inhalt["v"], 1);

  const json::Json& anna = inhalt["kontakte"][0];
  // The whole contact is compared as text, which also proves what is absent: neither the display
  // name "Anna" nor the checked devices value 77 is in it.
  EXPECT_EQ(anna.dump(), R"({"address":"anna","added_at":1760000000000,"state":2,"verified":0,)"
                         R"("zeigt_anwesenheit":1,"angeheftet":0,"archiviert":0,"stumm":0,"frist":30})");
  // A contact without a time limit has the key with null; the key is not left out.
  EXPECT_TRUE(inhalt["kontakte"][1]["frist"].is_null());

  QStringList ids;
  for (const json::Json& n : inhalt["nachrichten"]) ids.append(QString::fromStdString(n["id"].get<std::string>()));
  // "einmal" is listed although its attachment is left out below; only "fluechtig" is gone
  // completely.
  EXPECT_EQ(ids, (QStringList{"text", "umfrage", "zahlung", "beleg", "kaputt", "bild", "einmal", "unterwegs"}));
  const json::Json& text = inhalt["nachrichten"][0];
  std::vector<std::string> spalten;
  for (const auto& [key, wert] : text.items()) spalten.push_back(key);
  EXPECT_EQ(spalten, (std::vector<std::string>{"id", "chat_id", "sender_id", "body", "kind", "is_mine", "sent_at",
                                               "status", "expires_at", "ueber_naehe", "antwort_auf", "bearbeitet_zahl",
                                               "bearbeitet_at", "widerrufen", "angeheftet"}));
  EXPECT_TRUE(text["expires_at"].is_null());
  EXPECT_EQ(text["bearbeitet_zahl"], 1);
  EXPECT_EQ(text["angeheftet"], kStart + 10);

  // A payment request leaves as kind 0 with a readable body, and its original JSON goes into an
  // extra key. The restore rebuilds the kind and body from that key.
  const json::Json& zahlung = inhalt["nachrichten"][2];
  EXPECT_EQ(zahlung["kind"], 0);
  EXPECT_EQ(QString::fromStdString(zahlung["body"].get<std::string>()), Zahlungsanfrage::lies(kAnfrage)->alsKlartext());
  EXPECT_EQ(QString::fromStdString(zahlung["zahlung"].get<std::string>()), kAnfrage);
  const json::Json& beleg = inhalt["nachrichten"][3];
  EXPECT_EQ(beleg["kind"], 0);
  EXPECT_EQ(QString::fromStdString(beleg["zahlungsbeleg"].get<std::string>()), kBeleg);
  // Without a readable request there is no extra key, so this message keeps its raw body and comes
  // back as ordinary text.
  const json::Json& kaputt = inhalt["nachrichten"][4];
  EXPECT_EQ(kaputt["kind"], 0);
  EXPECT_EQ(kaputt["body"], "kein json");
  EXPECT_FALSE(kaputt.contains("zahlung"));

  ASSERT_EQ(inhalt["reaktionen"].size(), 1u);  // not the one on the expiring message
  EXPECT_EQ(inhalt["reaktionen"][0].dump(),
            R"({"chat_id":"anna","message_id":"text","von":"ich","zeichen":"👍","at":5})");
  // The choice is a string that holds JSON, not a JSON array; the recipe of an attachment is
  // stored the same way.
  EXPECT_EQ(inhalt["stimmen"][0]["auswahl"], "[1]");
  ASSERT_EQ(inhalt["anhaenge"].size(), 1u);  // neither view-once nor expiring
  EXPECT_EQ(inhalt["anhaenge"][0].dump(), R"({"chat_id":"anna","sender_id":"anna","message_id":"bild",)"
                                          R"("name":"bild.bin","groesse":10,"rezept":"{\"n\":\"bild\"}"})");
}

TEST_F(SicherungsInhaltTest, RestoreIntoAFreshDatabaseRepairsAndRestoresOnce) {
  fuelleA();
  json::Json inhalt = repo.sicherungsInhalt();
  // A copy of a good message with an id of its own and a kind the restore does not know. It must
  // arrive as text and not be dropped.
  json::Json fremd = inhalt["nachrichten"][0];
  fremd["id"] = "neun";
  fremd["kind"] = 9;
  inhalt["nachrichten"].push_back(fremd);

  // The result counts new messages only: the eight from A plus the one added here. Contacts,
  // reactions, votes and attachments do not add to it. On the second run all nine are already
  // there, so it is 0.
  EXPECT_EQ(repoB.spieleSicherungEin(inhalt), 9);
  EXPECT_EQ(repoB.spieleSicherungEin(inhalt), 0);

  const auto n = [&](const char* id, const QString& sender = kAnna) {
    return repoB.nachricht(kAnna, sender, QString::fromUtf8(id)).value();
  };
  EXPECT_EQ(repoB.nachricht(kAnna, kAnna, QStringLiteral("fluechtig")), std::nullopt);
  EXPECT_EQ(n("zahlung").kind(), MessageKind::zahlung);
  EXPECT_EQ(n("zahlung").body(), kAnfrage);
  EXPECT_EQ(n("beleg").kind(), MessageKind::zahlungsbeleg);
  EXPECT_EQ(n("beleg").body(), kBeleg);
  EXPECT_EQ(n("kaputt").kind(), MessageKind::text);
  // What was still sending comes back as failed, while a delivered message keeps its status.
  EXPECT_EQ(n("unterwegs", kIch).status(), MessageStatus::failed);
  EXPECT_EQ(n("text").status(), MessageStatus::delivered);
  EXPECT_EQ(n("text").body(), QStringLiteral("Hallo!"));
  EXPECT_TRUE(n("text").bearbeitet());
  EXPECT_EQ(n("neun").kind(), MessageKind::text);
  EXPECT_EQ(n("umfrage").kind(), MessageKind::umfrage);

  const Contact anna = repoB.kontakt(kAnna).value();
  EXPECT_EQ(anna.displayName(), std::nullopt);
  EXPECT_EQ(anna.fristSekunden(), 30);
  EXPECT_EQ(repoB.geraeteGeprueft(kAnna), 0);
  EXPECT_EQ(repoB.kontakt(kBen)->state(), ContactState::incomingPending);
  EXPECT_EQ(repoB.reaktionen(kAnna).size(), 1u);
  EXPECT_EQ(*repoB.stimmen(kAnna).finde(QStringLiteral("umfrage"))->finde(kIch), (std::vector<std::int64_t>{1}));

  const auto anhaenge = repoB.anhaenge(kAnna);
  ASSERT_EQ(anhaenge.size(), 1u);
  const AnhangEintrag& bild = *anhaenge.finde(QStringLiteral("bild"));
  // A had this attachment as present with a path, but the map carries neither. B therefore knows
  // it only as announced, with the recipe kept.
  EXPECT_EQ(bild.zustand(), AnhangZustand::angekuendigt);
  EXPECT_EQ(bild.pfad(), std::nullopt);
  EXPECT_FALSE(bild.einmal());
  EXPECT_EQ(repoB.rezeptText(kAnna, kAnna, QStringLiteral("bild")), QStringLiteral("{\"n\":\"bild\"}"));
  // Restored messages sort after what was already there.
  repoB.speichereEigene(nachricht("spaeter", kAnna, kIch, true), std::nullopt);
  // All these messages have the same sentAt, kStart, so the order of storing decides which one is
  // the latest, not the time.
  EXPECT_EQ(repoB.verlauf(kAnna, 1).front().id(), QStringLiteral("spaeter"));
}

TEST_F(SicherungsInhaltTest, RestoreKeepsExistingRowsAndSkipsIncompleteOnes) {
  repoB.speichereEigene(
      nachricht("text", kAnna, kAnna, false, MessageStatus::read, {}, MessageKind::text, QStringLiteral("schon da")),
      std::nullopt);
  // The first message has the same key as the row already in B, and the second lacks its sender
  // and body, so neither counts. A null list of contacts and the missing lists are accepted as
  // well.
  const json::Json inhalt = json::parseText(
      QStringLiteral(R"({"v":1,"nachrichten":[{"id":"text","chat_id":"anna","sender_id":"anna","body":"neu",)"
                     R"("kind":0,"is_mine":0,"sent_at":1,"status":2},{"id":"ohne","chat_id":"anna"}],)"
                     R"("kontakte":null})"));
  EXPECT_EQ(repoB.spieleSicherungEin(inhalt), 0);
  EXPECT_EQ(repoB.nachricht(kAnna, kAnna, QStringLiteral("text"))->body(), QStringLiteral("schon da"));
}

TEST_F(SicherungsInhaltTest, AMalformedElementFailsTheWholeRestore) {
  const QString gut = QStringLiteral(
      R"({"id":"m","chat_id":"anna","sender_id":"anna","body":"x","kind":0,"is_mine":0,"sent_at":1,"status":2})");
  // Each case puts a good message before an element of the wrong type. A missing field only skips
  // its element, as the test before shows, but a wrong type throws; "m" must then be absent, so
  // what came before it is undone too.
  const QString faelle[] = {
      QStringLiteral(R"({"v":1,"nachrichten":[%1, 5]})").arg(gut),
      QStringLiteral(R"({"v":1,"nachrichten":[%1], "kontakte":[{"address":["x"]}]})").arg(gut),
      QStringLiteral(R"({"v":1,"nachrichten":[%1, {"id":"p","zahlung":7}]})").arg(gut),
      QStringLiteral(R"({"v":1,"nachrichten":[%1], "anhaenge":[{"groesse":1.5}]})").arg(gut),
      QStringLiteral(R"({"v":1,"nachrichten":[%1], "stimmen":"keine Liste"})").arg(gut),
  };
  for (const QString& text : faelle) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_THROW(repoB.spieleSicherungEin(json::parseText(text)), TypeError);
    EXPECT_EQ(repoB.nachricht(kAnna, kAnna, QStringLiteral("m")), std::nullopt);
  }
}

TEST_F(SicherungsInhaltTest, AttachmentFilesAreChosenSmallestFirstUpTo100MiB) {
  const auto mitAnhang = [&](const char* id, std::int64_t groesse) {
    repo.speichereEigene(nachricht(id, kAnna, kIch, true), std::nullopt,
                         anhang(kAnna, kIch, QString::fromUtf8(id), groesse));
  };
  // Stored from largest to smallest, so the order of the result can only come from the sizes. 20 +
  // 30 = 50 MiB fit, and another 60 would make 110.
  mitAnhang("sechzig", 60 * kMiB);
  mitAnhang("dreissig", 30 * kMiB);
  mitAnhang("zwanzig", 20 * kMiB);
  const auto namen = [&] {
    QStringList r;
    for (const AnhangEintrag& a : repo.anhaengeFuerSicherung()) r.append(a.messageId());
    return r;
  };
  EXPECT_EQ(namen(), (QStringList{"zwanzig", "dreissig"}));

  // The limit itself is still allowed. "sechzig" stays out, since the three smaller ones use up
  // all the room.
  mitAnhang("fuenfzig", 50 * kMiB);  // 20 + 30 + 50 = exactly 100 MiB
  EXPECT_EQ(namen(), (QStringList{"zwanzig", "dreissig", "fuenfzig"}));

  sql("DELETE FROM anhaenge");
  // One byte over the limit, so it is left out even though it is the only attachment.
  mitAnhang("riesig", 100 * kMiB + 1);
  EXPECT_TRUE(namen().isEmpty());
}

}  // namespace
}  // namespace kelto
