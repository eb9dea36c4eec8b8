/*
 * Exercises the Esplora client from its pure parts up to whole HTTP exchanges. Base address rules,
 * reply readers and the payment check are tables of inputs and results and need no network. The
 * exchange tests queue replies in a scripted server, drive the client's coroutines to their end,
 * and then look at the recorded requests to see what really went out. Time-outs run on a clock
 * moved by hand, so 30 s of silence need not be waited for.
 */
#include "core/wallet/esplora.h"
#include "base/async/clock.h"
#include "support/run_task.h"
#include "support/skript_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kelto::wallet {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::fehlerTextVon;
using test::runTask;
using test::SkriptAntwort;
using test::SkriptServer;
using test::waitUntil;

TEST(Esplora, AllowedBaseAddresses) {
  const std::vector<std::pair<const char*, bool>> faelle = {
      {"https://esplora.example/api", true},
      {"  https://esplora.example/api  ", true},
      {"http://192.168.1.5:3002", true},
      {"http://[::1]:3002/api", true},
      {"http://abcdefghijklmnop.onion/api", true},
      {"http://localhost:3002", true},
      {"http://127.0.0.1:3002", true},
      {"http://10.1.2.3", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.1", true},
      {"http://172.32.0.1", false},
      {"http://172.15.0.1", false},
      {"http://192.169.1.5", false},
      {"http://esplora.example/api", false},
      {"http://10.example.com/api", false},
      {"http://192.168.1.5.example.com", false},
      {"ftp://esplora.example/api", false},
      {"https://", false},
      {"esplora.example/api", false},
      {"", false},
      {"http://[fd00::1]/api", false},
  };
  for (const auto& [text, erlaubt] : faelle) {
    EXPECT_EQ(esplora::esploraUrlTaugt(QString::fromLatin1(text)), erlaubt) << text;
  }
}

// What a reader gives for a reply text: its result written as compact JSON, or the failure.
template <typename F>
QString gelesen(F leser, const char* text) {
  // Failure text and result share one return type, so a table row can expect either. Other
  // exception types are not caught and fail the test.
  try {
    return QString::fromUtf8(json::compact(leser(QString::fromUtf8(text))));
  } catch (const KeltoException& e) {
    return e.text();
  }
}

// The overloads bring each reader's result into one JSON form, which lets readers with different
// return types sit in the same table.
Json alsJson(std::int64_t n) { return Json(n); }
Json alsJson(const std::vector<Utxo>& liste) {
  Json out = Json::array();
  // Each coin becomes a list in the fixed order txid, vout, value, confirmed; the expected texts
  // in the table depend on that order.
  for (const Utxo& u : liste) out.push_back({u.txid.toStdString(), u.vout, u.wert, u.bestaetigt});
  return out;
}
Json alsJson(const std::vector<Json>& liste) { return Json(liste); }
Json alsJson(const std::map<int, double>& raten) {
  Json out = Json::object();
  // The map yields its keys in numeric order and the object must keep the order of insertion: the
  // expected text has "2" before "144", while sorting the keys as strings would turn them round.
  for (const auto& [ziel, rate] : raten) out[std::to_string(ziel)] = rate;
  return out;
}
// A missing transaction becomes the JSON string "keine", so the table expects it with its
// quotation marks.
Json alsJson(const std::optional<Json>& tx) { return tx ? *tx : Json("keine"); }

// The readers are strict about the outer shape and lenient inside it. Text that is no JSON, or a
// list where an object belongs, is a failure for the counting, coin, list and fee readers, while a
// single odd entry or field is dropped or read as zero. leseTransaktion differs: a well-formed
// reply that is no object means that there is no transaction.
TEST(Esplora, ReplyReaders) {
  struct Fall {
    const char* name;
    std::function<Json(const QString&)> leser;
    const char* text;
    const char* erwartet;
  };
  const auto anzahl = [](const QString& t) { return alsJson(esplora::leseAnzahl(t)); };
  const auto utxos = [](const QString& t) { return alsJson(esplora::leseUtxos(t)); };
  const auto txs = [](const QString& t) { return alsJson(esplora::leseTransaktionen(t)); };
  const auto raten = [](const QString& t) { return alsJson(esplora::leseGebuehren(t)); };
  const auto hoehe = [](const QString& t) { return alsJson(esplora::leseBlockhoehe(t)); };
  const auto tx = [](const QString& t) { return alsJson(esplora::leseTransaktion(t)); };
  // A few rows worked through: 3 + 2 gives 5; 2.9 is cut to 2 and the text "4" counts as 0; the
  // largest 64-bit number plus 5 stays at the largest instead of wrapping round. In the coin list,
  // 7 and the entry with a numeric txid are dropped, while the entry "c" stays with vout and value
  // 0 and unconfirmed. The text "true" does not count as confirmed. Fee entries need a numeric key
  // and a numeric rate, so "x":3 and "6":"7" vanish.
  const Fall faelle[] = {
      {"count, both parts", anzahl, R"({"chain_stats":{"tx_count":3},"mempool_stats":{"tx_count":2}})", "5"},
      {"count without mempool_stats", anzahl, R"({"chain_stats":{"tx_count":3}})", "3"},
      {"count, decimal cut, text ignored", anzahl,
       R"({"chain_stats":{"tx_count":2.9},"mempool_stats":{"tx_count":"4"}})", "2"},
      {"count, stats not objects", anzahl, R"({"chain_stats":5,"mempool_stats":[1]})", "0"},
      {"count, sum held in range", anzahl,
       R"({"chain_stats":{"tx_count":9223372036854775807},"mempool_stats":{"tx_count":5}})", "9223372036854775807"},
      {"count of a list", anzahl, "[]", "EsploraFehler: kein Objekt"},
      {"count of malformed JSON", anzahl, "{", "FormatError"},
      {"coins", utxos,
       R"([{"txid":"a","vout":1,"value":5000,"status":{"confirmed":true}},)"
       R"({"txid":"b","vout":0,"value":7.9,"status":{"confirmed":"true"}},)"
       R"(7,{"txid":3,"vout":0,"value":1},{"txid":"c","status":5}])",
       R"([["a",1,5000,true],["b",0,7,false],["c",0,0,false]])"},
      {"coins of an object", utxos, "{}", "EsploraFehler: keine Liste"},
      {"transactions keep objects only", txs, R"([1,{"txid":"a"},[],{"b":2},null])", R"([{"txid":"a"},{"b":2}])"},
      {"transactions of an object", txs, R"({"txid":"a"})", "EsploraFehler: keine Liste"},
      {"fee estimates", raten, R"({"1":20.5,"x":3,"6":"7"})", R"({"1":20.5})"},
      {"fee estimates, integers", raten, R"({"144":1,"2":25})", R"({"2":25.0,"144":1.0})"},
      {"fee estimates of a list", raten, "[1]", "EsploraFehler: kein Objekt"},
      {"tip height with blanks", hoehe, " 812345\n", "812345"},
      {"tip height not a number", hoehe, "812a", "FormatError: Blockhoehe ist keine Zahl: 812a"},
      {"tip height empty", hoehe, "", "FormatError: Blockhoehe ist keine Zahl: "},
      {"transaction object", tx, R"({"txid":"a"})", R"({"txid":"a"})"},
      {"transaction of a list", tx, "[]", R"("keine")"},
      {"transaction of a number", tx, "5", R"("keine")"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const QString ergebnis = gelesen(f.leser, f.text);
    // A bare FormatError in the table asks only for the kind of failure, so the parser's own
    // wording may change. Longer expected texts must match in full. The view compares characters;
    // comparing the two char pointers would compare addresses.
    if (QByteArrayView(f.erwartet) == "FormatError") {
      EXPECT_TRUE(ergebnis.startsWith(QStringLiteral("FormatError"))) << ergebnis.toStdString();
    } else {
      EXPECT_EQ(ergebnis, QString::fromUtf8(f.erwartet));
    }
  }
}

TEST(Esplora, PaymentCheck) {
  const QString an = QStringLiteral("bcrt1qziel");
  // Two outputs pay the wanted address, 1500 + 500 = 2000. The 99 for another address and the
  // stray 7, which is no object, must not count. The status is pasted in as raw JSON, so it has to
  // be a complete value.
  const auto tx = [](const char* status) {
    return Json::parse(std::string(R"({"vout":[{"scriptpubkey_address":"bcrt1qziel","value":1500},)"
                                   R"({"scriptpubkey_address":"bcrt1qanders","value":99},)"
                                   R"({"scriptpubkey_address":"bcrt1qziel","value":500},7],"status":)") +
                       status + "}");
  };
  struct Fall {
    const char* name;
    std::optional<Json> tx;
    // Serves two purposes: it is the tip height handed to the check, and its presence says whether
    // brauchtHoehe must ask for one. A row may therefore hold a height only where the transaction
    // is confirmed and names its block.
    std::optional<std::int64_t> hoehe;
    Zahlungspruefung erwartet;
  };
  // Confirmations count the block itself: height 100 with tip 105 gives 105 - 100 + 1 = 6, and a
  // transaction in the tip block has 1. Unconfirmed means 0, whereas an empty value means that the
  // depth is unknown. A block time that is no integer costs only the time, not the rest of the
  // result.
  const Fall faelle[] = {
      {"unknown to the server", std::nullopt, std::nullopt, {0, false, std::nullopt, std::nullopt}},
      {"unconfirmed", tx(R"({"confirmed":false})"), std::nullopt, {2000, true, 0, std::nullopt}},
      {"no status",
       Json::parse(R"({"vout":[{"scriptpubkey_address":"bcrt1qziel","value":1}]})"),
       std::nullopt,
       {1, true, 0, std::nullopt}},
      {"in block 100, tip 105",
       tx(R"({"confirmed":true,"block_height":100,"block_time":1700000000})"),
       105,
       {2000, true, 6, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)}},
      {"block time not an integer",
       tx(R"({"confirmed":true,"block_height":105,"block_time":"x"})"),
       105,
       {2000, true, 1, std::nullopt}},
      // A confirmed transaction without a height is found; how deep it lies is not known.
      {"confirmed without height", tx(R"({"confirmed":true})"), std::nullopt, {2000, true, std::nullopt, std::nullopt}},
      {"without outputs", Json::parse(R"({"status":{"confirmed":false}})"), std::nullopt, {0, true, 0, std::nullopt}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(esplora::brauchtHoehe(f.tx), f.hoehe.has_value());
    const Zahlungspruefung p = esplora::pruefung(f.tx, an, f.hoehe);
    EXPECT_EQ(p.anAdresse, f.erwartet.anAdresse);
    EXPECT_EQ(p.gefunden, f.erwartet.gefunden);
    EXPECT_EQ(p.bestaetigungen, f.erwartet.bestaetigungen);
    EXPECT_EQ(p.zeit, f.erwartet.zeit);
  }
}

EsploraHttp zugangZu(
    const SkriptServer& server, std::function<bool()> gesperrt = [] { return false; }) {
  // With a trailing slash, which the client drops.
  return EsploraHttp(server.basis(QStringLiteral("/signet/api/")).toString(), std::move(gesperrt));
}

template <typename T>
QCoro::Task<> ohneWert(QCoro::Task<T> task) {
  co_await std::move(task);
}

TEST(EsploraHttpTest, RequestsAndReplies) {
  SkriptServer server;
  EsploraHttp zugang = zugangZu(server);
  EXPECT_EQ(zugang.basis(), server.basis(QStringLiteral("/signet/api")).toString());

  // Replies are handed out in this order, so the calls below must keep the same sequence.
  server.antworten = {
      {200, R"({"chain_stats":{"tx_count":4},"mempool_stats":{"tx_count":1}})"},
      {200, R"([{"txid":"ab","vout":2,"value":1000,"status":{"confirmed":true}}])"},
      {200, R"([{"txid":"ab"}])"},
      {200, R"({"1":30.2,"6":12.5})"},
      {200, "  812000 \n"},
      {200, "c0ffee\n"},
  };
  // The count is 4 + 1 = 5. The blank and the slash in this made-up address must arrive as %20 and
  // %2F; a bare slash would split the address into two path segments and ask for something else.
  EXPECT_EQ(runTask(zugang.anzahlTransaktionen(QStringLiteral("tb1q a/b"))), 5);
  EXPECT_EQ(runTask(zugang.utxos(QStringLiteral("tb1qx"))), (std::vector<Utxo>{{QStringLiteral("ab"), 2, 1000, true}}));
  EXPECT_EQ(runTask(zugang.transaktionen(QStringLiteral("tb1qx"))).size(), 1u);
  EXPECT_EQ(runTask(zugang.gebuehren()), (std::map<int, double>{{1, 30.2}, {6, 12.5}}));
  EXPECT_EQ(runTask(zugang.blockhoehe()), 812000);
  EXPECT_EQ(runTask(zugang.senden(QStringLiteral("0200ff"))), QStringLiteral("c0ffee"));

  const std::vector<QByteArray> zeilen = {
      "GET /signet/api/address/tb1q%20a%2Fb HTTP/1.1", "GET /signet/api/address/tb1qx/utxo HTTP/1.1",
      "GET /signet/api/address/tb1qx/txs HTTP/1.1",    "GET /signet/api/fee-estimates HTTP/1.1",
      "GET /signet/api/blocks/tip/height HTTP/1.1",    "POST /signet/api/tx HTTP/1.1",
  };
  // The sizes must agree before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(server.anfragen.size(), zeilen.size());
  for (std::size_t i = 0; i < zeilen.size(); ++i) {
    // The line end is part of the comparison, so nothing may follow the HTTP version and no second
    // slash from the base address can slip in.
    EXPECT_TRUE(server.anfragen[i].startsWith(zeilen[i] + "\r\n")) << server.anfragen[i].toStdString();
    EXPECT_TRUE(server.anfragen[i].contains("\r\nUser-Agent: Kelto\r\n"));
  }
  const QByteArray& post = server.anfragen.back();
  EXPECT_TRUE(post.contains("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  // The transaction travels as hex text: 0200ff is six characters, not three bytes.
  EXPECT_TRUE(post.contains("\r\nContent-Length: 6\r\n"));
  EXPECT_TRUE(post.endsWith("\r\n\r\n0200ff"));
}

TEST(EsploraHttpTest, FailedRepliesAndUnknownTransactions) {
  SkriptServer server;
  SkriptServer anderer;
  EsploraHttp zugang = zugangZu(server);
  const QString txid(64, QLatin1Char('a'));
  QByteArray lang;
  // A patterned text of 1000 characters shows both that the message is cut to 300 and that it is
  // the beginning which is kept.
  for (int i = 0; i < 1000; ++i) lang += static_cast<char>('a' + i % 26);

  server.antworten.push_back({500, lang});
  try {
    runTask(zugang.gebuehren());
    ADD_FAILURE() << "no failure";
  } catch (const EsploraFehler& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.message(), QString::fromLatin1(lang.left(300)));
    EXPECT_TRUE(e.alsText().startsWith(QStringLiteral("EsploraFehler(500): abcdefghij")));
  }

  // A redirect is a failure with its status: the other host hears nothing.
  server.antworten.push_back(
      {302, "weiter", {{"Location", anderer.basis(QStringLiteral("/api/address/x")).toEncoded()}}});
  try {
    runTask(zugang.anzahlTransaktionen(QStringLiteral("x")));
    ADD_FAILURE() << "no failure";
  } catch (const EsploraFehler& e) {
    EXPECT_EQ(e.alsText(), QStringLiteral("EsploraFehler(302): weiter"));
  }
  EXPECT_TRUE(anderer.anfragen.empty());

  // One reply for each of the next four calls. 404, 400 and a body that is no object all mean "no
  // such transaction" and give an empty result; 503 says nothing about the transaction and must
  // stay a failure.
  server.antworten = {{404, "Transaction not found"}, {400, "Invalid hex string"}, {200, "[1]"}, {503, "besetzt"}};
  EXPECT_FALSE(runTask(zugang.transaktion(txid)).has_value());
  EXPECT_FALSE(runTask(zugang.transaktion(txid)).has_value());
  EXPECT_FALSE(runTask(zugang.transaktion(txid)).has_value());
  EXPECT_EQ(fehlerTextVon(zugang.transaktion(txid)), QStringLiteral("EsploraFehler: besetzt"));
  // Malformed ids, here capitals, 63 or 65 characters and a path, are answered as unknown without
  // a request. The count must not move, and the last request must still be the one for the good
  // id. That keeps text such as ../tx out of the request path.
  const std::size_t bisher = server.anfragen.size();
  for (const QString& schlecht : {txid.toUpper(), txid.left(63), txid + QLatin1Char('a'), QStringLiteral("../tx")}) {
    EXPECT_FALSE(runTask(zugang.transaktion(schlecht)).has_value());
  }
  EXPECT_EQ(server.anfragen.size(), bisher);
  EXPECT_TRUE(server.anfragen.back().startsWith("GET /signet/api/tx/" + txid.toLatin1() + " "));

  // A connection taken and dropped without a reply fails; it gives no result.
  server.antworten.push_back(SkriptAntwort::trennend());
  // Only the fact of a failure is checked; its wording is left open.
  EXPECT_NE(fehlerTextVon(zugang.blockhoehe()), QStringLiteral("kein Fehler"));
}

TEST(EsploraHttpTest, BodyLimit) {
  SkriptServer server;
  EsploraHttp zugang = zugangZu(server);
  // The limit is inclusive: a body of exactly kMaxAntwort bytes is delivered whole, and one byte
  // more is refused.
  server.antworten.push_back({200, QByteArray(EsploraHttp::kMaxAntwort, 'f')});
  EXPECT_EQ(runTask(zugang.senden(QStringLiteral("00"))).size(), EsploraHttp::kMaxAntwort);
  server.antworten.push_back({200, QByteArray(EsploraHttp::kMaxAntwort + 1, 'f')});
  try {
    runTask(zugang.senden(QStringLiteral("00")));
    ADD_FAILURE() << "no failure";
  } catch (const EsploraFehler& e) {
    // The dash stands in place of the status: the failure comes from the client's limit, although
    // the server answered 200.
    EXPECT_EQ(e.alsText(), QStringLiteral("EsploraFehler(-): Antwort zu gross"));
  }
  // A failed reply is held to the same limit.
  server.antworten.push_back({500, QByteArray(EsploraHttp::kMaxAntwort + 1, 'f')});
  // The status 500 does not win here: the excess size is reported instead of the usual text from
  // the body.
  EXPECT_EQ(fehlerTextVon(zugang.blockhoehe()), QStringLiteral("EsploraFehler: Antwort zu gross"));
}

class EsploraFristTest : public ::testing::Test {
 protected:
  std::int64_t jetzt() const { return uhr.nowMicros(); }
  async::ManualClock uhr;
  // Refers to uhr and so must be declared after it. Members are destroyed in reverse order, which
  // ends this one while the clock still exists.
  const async::ScopedClock uhrGilt{uhr};
};

// A server that never answers, and one that stops in the middle of the body: both end in
// a time-out after 30 s of silence, the second measured from its last bytes.
TEST_F(EsploraFristTest, SilentServersTimeOut) {
  for (const bool mitKopf : {false, true}) {
    SCOPED_TRACE(mitKopf ? "body stalls" : "no reply");
    SkriptServer server;
    EsploraHttp zugang = zugangZu(server);
    const std::int64_t anfang = jetzt();
    // Runs when the request arrives, so it can move the clock in the middle of an exchange, which
    // a queued reply could not do.
    server.beantworter = [&](const test::SkriptAnfrage&) {
      // The reply comes 10 s after the request, so that the body's limit runs from then.
      if (!mitKopf) return SkriptAntwort::schweigend();
      uhr.advance(10s);
      return SkriptAntwort::stockend(200, QByteArray(100, '1'), 10);
    };
    auto lauf = zugang.blockhoehe();
    // Without a reply the limit falls 30 s after the start. With one it falls at 10 + 30 = 40 s,
    // because the bytes that arrive at 10 s start the wait anew.
    const std::int64_t faellig = anfang + (mitKopf ? 40 : 30) * 1'000'000LL;
    // The sockets work in real time while the clock stands still. Moving it before the request is
    // out and the right timer is set would miss the deadline, so the test waits for both. In the
    // second round this also shows that the timer was set again and no longer stands at 30 s.
    ASSERT_TRUE(waitUntil([&] { return !server.anfragen.empty() && uhr.nextDueMicros() == faellig; }));
    // Goes exactly to the deadline. In the second round 10 s have already passed, so 30 s remain
    // of the 40.
    uhr.advance(std::chrono::microseconds(faellig - jetzt()));
    EXPECT_EQ(fehlerTextVon(std::move(lauf)), QStringLiteral("TimeoutException: keine Antwort innerhalb von 30 s"));
    // After the time-out the client must also let go of the connection; otherwise a silent server
    // would keep it open.
    EXPECT_TRUE(waitUntil([&] { return server.getrennt == 1; }));
  }
}

TEST(EsploraHttpTest, BlockedAndRefusedAddressesSendNothing) {
  SkriptServer server;
  bool tor = true;
  EsploraHttp zugang = zugangZu(server, [&tor] { return tor; });
  const QString txid(64, QLatin1Char('0'));
  // The list holds functions rather than tasks, so each request begins only when the loop calls
  // it, while the lock is still set.
  const std::vector<std::function<QCoro::Task<>()>> alle = {
      [&] { return ohneWert(zugang.anzahlTransaktionen(QStringLiteral("x"))); },
      [&] { return ohneWert(zugang.utxos(QStringLiteral("x"))); },
      [&] { return ohneWert(zugang.transaktionen(QStringLiteral("x"))); },
      [&] { return ohneWert(zugang.gebuehren()); },
      [&] { return ohneWert(zugang.senden(QStringLiteral("00"))); },
      [&] { return ohneWert(zugang.blockhoehe()); },
      [&] { return ohneWert(zugang.transaktion(txid)); },
  };
  for (const auto& op : alle) EXPECT_EQ(fehlerTextVon(op()), QStringLiteral("TorGesperrt"));
  // Connections are counted rather than requests: with the lock set, not even a socket may be
  // opened.
  EXPECT_EQ(server.verbindungen, 0);
  // The setting is asked at every request.
  tor = false;
  server.antworten.push_back({200, "7"});
  EXPECT_EQ(runTask(zugang.blockhoehe()), 7);

  // A public name that only looks like a private address is refused before any lookup.
  EsploraHttp oeffentlich(QStringLiteral("http://10.example.com/api"), [] { return false; });
  // The constructor accepted this address above; the refusal comes with the first request and
  // carries no status, since no server was asked.
  try {
    runTask(oeffentlich.blockhoehe());
    ADD_FAILURE() << "no failure";
  } catch (const EsploraFehler& e) {
    EXPECT_EQ(e.alsText(), QStringLiteral("EsploraFehler(-): https erforderlich"));
  }
}

}  // namespace
}  // namespace kelto::wallet
