// Upload and download against the storage server of kelto-relay: in-process on a loopback
// listener with its fault rules (every time limit of the client on a manual clock), as its own
// process over TLS with tokens from the relay client, and against scripted servers for stalls
// in mid-transfer.
#include "base/crypto.h"
#include "core/anhang/anhang_empfang.h"
#include "core/anhang/anhang_versand.h"
#include "core/anhang/relay_marken.h"
#include "core/anhang/ruhe_datei.h"
#include "core/net/netzweg.h"
#include "core/net/relay_client/relay_client.h"
#include "kern/kern.h"
#include "kern/zugang.h"
#include "support/relay_prozess.h"
#include "support/run_task.h"
#include "support/test_random.h"
#include "tools/relay/relay_hilfe.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::fehlerTextVon;
using test::runTask;
using test::waitUntil;

// Writes a file into `ordner` and returns its path.
QString legeAn(const QTemporaryDir& ordner, const QString& name, const QByteArray& inhalt) {
  // The file is closed when f goes out of scope, so the bytes are on disk before the caller opens
  // the path. EXPECT is used because ASSERT cannot return from a function that has a result.
  const QString p = ordner.filePath(name);
  QFile f(p);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(inhalt);
  return p;
}

// Tokens from the relay over a logged-in line, as the scripted test client fetches them.
class LeitungsMarken : public MarkenGeber {
 public:
  // Keeps only a reference, so the line must outlive this object; the fixture declares leitung
  // before marken for that reason.
  explicit LeitungsMarken(relay::test::TestLeitung& l) : _l(l) {}
  // Sends the request and takes the next blob_marke_ok from the line. The token is built wholly
  // from the reply, so an id or size changed by the relay would show up in the upload.
  QCoro::Task<Marke> holeMarke(QString kennung, std::int64_t groesse) override {
    ++anfragen;
    _l.sende(Json{{"type", "blob_marke"}, {"kennung", kennung.toStdString()}, {"groesse", groesse}});
    const Json m = _l.naechster("blob_marke_ok");
    co_return Marke{QString::fromStdString(m.at("kennung").get<std::string>()), m.at("groesse").get<std::int64_t>(),
                    m.at("ablauf").get<std::int64_t>(), QString::fromStdString(m.at("marke").get<std::string>())};
  }
  // Lets tests prove how often a token was asked for: twice for a file of two pieces, not at all
  // when sending fails beforehand.
  int anfragen = 0;

 private:
  relay::test::TestLeitung& _l;
};

class AnhangTransferTest : public ::testing::Test, protected relay::test::KernAufLoopback {
 protected:
  // The steps build on each other: the device list naming g1 is stored first, then the identity is
  // registered, then the line logs in with g1, and only then can tokens be fetched over that line.
  // lagerMax is read here, so a subclass has to set it in its constructor.
  void SetUp() override {
    relay::Optionen o;
    o.namen = {QStringLiteral("localhost")};
    o.lagerMax = lagerMax;
    ASSERT_TRUE(starteKern(o));
    ASSERT_EQ(kern->http(relay::test::anfrage("POST", "/geraeteliste", ich.liste(1, {&g1}, g1))).status, 200);
    registriere();
    leitung = std::make_unique<relay::test::TestLeitung>(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?user_id=%2").arg(port).arg(ich.adresse)));
    leitung->melde(ich, &g1, 1, false);
    ASSERT_EQ(leitung->naechster("auth_result").value("ok", Json()), true);
    marken = std::make_unique<LeitungsMarken>(*leitung);
    lager =
        std::make_unique<LagerClient>(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), Netzweg::httpClient());
  }

  // Registration takes two requests: the challenge returns a nonce in base64, and the second
  // request is built with the decoded nonce. A nonce is fetched anew for each call.
  void registriere() {
    const relay::Antwort n =
        kern->http(relay::test::anfrage("POST", "/register/challenge", Json{{"user_id", ich.adresse.toStdString()}}));
    const QByteArray nonce = QByteArray::fromBase64(
        QByteArray::fromStdString(Json::parse(n.body.toStdString())["nonce"].get<std::string>()));
    const relay::Antwort a = kern->http(relay::test::anfrage(
        "POST", "/register",
        relay::test::registrierung(ich, &g1, relay::test::buendel(ich, std::nullopt, 1, 30, 1, 6), nonce)));
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
  }

  // Goes to the relay's control interface instead of its public HTTP one. A status other than 200
  // is recorded as a failure, but the body is still parsed and returned.
  Json steuere(const char* methode, const QString& pfad, const Json& body) {
    const relay::Antwort a = kern->steuerung(relay::test::anfrage(methode, pfad, body));
    EXPECT_EQ(a.status, 200) << a.body.toStdString();
    return Json::parse(a.body.toStdString());
  }
  // The rule's "mal" is how many times it strikes: with 3, three fetches fail and the fourth gets
  // through. Tests depend on rules being used up before their next step.
  void stoerung(const Json& regel) { steuere("POST", "/stoerungen", regel); }

  QString datei(const QString& name, const QByteArray& inhalt) { return legeAn(ordner, name, inhalt); }

  // A piece stored through the client under a fresh token.
  QString legeStueck(const QByteArray& daten) {
    const QString kennung = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
    runTask(lager->lege(runTask(marken->holeMarke(kennung, daten.size())), daten));
    return kennung;
  }

  // Moves the client's clock by each pause once the download waits for exactly that pause.
  void warteUndUeberspringe(std::initializer_list<int> sekunden) {
    // The wait before each advance matters. Moving the clock before the client has set its timer
    // would make the pause start from the later time, and the download would then hang. Comparing
    // the exact distance also checks the length: for {1, 2, 4} a second pause of 1 s would fail
    // the wait.
    for (int s : sekunden) {
      ASSERT_TRUE(waitUntil([&] {
        const std::optional<std::int64_t> due = uhr.nextDueMicros();
        return due && *due - uhr.nowMicros() == s * 1'000'000LL;
      })) << "keine Pause von "
          << s << " s";
      uhr.advance(std::chrono::seconds(s));
    }
  }

  // 200 << 20 is 209,715,200 bytes, room for several whole pieces.
  std::int64_t lagerMax = 200 << 20;
  async::ManualClock uhr;
  // Members are destroyed in reverse order, so the line, the token source and the storage client
  // declared below go away while this clock is still in force, and the clock itself goes after its
  // scope.
  const async::ScopedClock uhrGilt{uhr};
  relay::test::Identitaet ich;
  relay::test::Geraet g1{1};
  std::unique_ptr<relay::test::TestLeitung> leitung;
  std::unique_ptr<LeitungsMarken> marken;
  std::unique_ptr<LagerClient> lager;
  // Calls that need the key receive a clone, so this one stays usable for reading the result back.
  const SecretBytes haupt = randomSecret(32);
};

TEST_F(AnhangTransferTest, HochladenUndHerunterladenGibtDieDateiZurueck) {
  // One full piece plus 1000 bytes forces a split, so both the full and the short last piece are
  // exercised.
  const QByteArray inhalt = test::randomTestBytes(AnhangVersand::kStueckGroesse + 1000);
  AnhangVersand versand(*lager, *marken);
  std::vector<VersandStand> hoch;
  const Rezept rezept = runTask(versand.schicke(
      datei("quelle.bin", inhalt), [] { return false; }, [&](VersandStand s) { hoch.push_back(s); }, inhalt.size(),
      QStringLiteral("quelle.bin")));
  ASSERT_EQ(rezept.stuecke().size(), 2u);
  EXPECT_EQ(rezept.stuecke()[0].groesse(), AnhangVersand::kStueckGroesse);
  EXPECT_EQ(rezept.stuecke()[1].groesse(), 1000);
  EXPECT_EQ(rezept.groesse(), inhalt.size());
  EXPECT_FALSE(rezept.einmal());
  // The checksum covers the plaintext of the whole file, not the sealed pieces.
  EXPECT_EQ(rezept.pruefsumme(), QCryptographicHash::hash(inhalt, QCryptographicHash::Sha256));
  EXPECT_EQ(marken->anfragen, 2);
  ASSERT_FALSE(hoch.empty());
  EXPECT_EQ(hoch.back(), (VersandStand{inhalt.size(), inhalt.size()}));
  // The comparison allows equal neighbours, so a repeated report passes, but progress must never
  // go back.
  EXPECT_TRUE(std::is_sorted(hoch.begin(), hoch.end(),
                             [](const VersandStand& a, const VersandStand& b) { return a.gesendet < b.gesendet; }));

  // The recipient reads the recipe from its text, as it arrives in a message.
  AnhangEmpfang empfang(*lager, std::make_unique<NativeStueckKrypto>());
  std::vector<EmpfangsStand> runter;
  const QString ziel = ordner.filePath(QStringLiteral("ziel.bin"));
  EXPECT_EQ(runTask(empfang.hole(
                Rezept::ausText(rezept.alsText()), ziel, [&](EmpfangsStand s) { runter.push_back(s); }, haupt.clone())),
            ziel);
  EXPECT_EQ(runter.back(), (EmpfangsStand{inhalt.size(), inhalt.size()}));
  EXPECT_FALSE(QFileInfo::exists(ziel + ".teil"));
  // The stored file is 31 + 16 * 33 = 559 bytes longer than the plaintext, because the download is
  // written encrypted under haupt. The next check therefore decrypts it before comparing.
  EXPECT_EQ(QFileInfo(ziel).size(), 31 + inhalt.size() + 16 * 33);
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(ziel, haupt.clone())), inhalt);
}

TEST_F(AnhangTransferTest, FortschrittInScheiben) {
  const QByteArray stueck = test::randomTestBytes(600000);
  const QString kennung = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
  std::vector<std::int64_t> gesehen;
  runTask(lager->lege(runTask(marken->holeMarke(kennung, stueck.size())), stueck,
                      [&](std::int64_t s) { gesehen.push_back(s); }));
  // Progress is cumulative: two slices of 262144 bytes make 524288, and the remaining 75712 bytes
  // bring it to 600000.
  EXPECT_EQ(gesehen, (std::vector<std::int64_t>{262144, 524288, 600000}));
  EXPECT_EQ(runTask(lager->hole(kennung, stueck.size())), stueck);

  // The upload reports plaintext bytes: the last slice of the sealed piece is clamped.
  AnhangVersand versand(*lager, *marken);
  std::vector<std::int64_t> klar;
  runTask(versand.schicke(
      datei("p", test::randomTestBytes(300000)), [] { return false; },
      [&](VersandStand s) {
        EXPECT_EQ(s.gesamt, 300000);
        klar.push_back(s.gesendet);
      },
      300000, "p"));
  EXPECT_EQ(klar, (std::vector<std::int64_t>{262144, 300000}));
}

TEST_F(AnhangTransferTest, AntwortenDesServers) {
  const QByteArray daten = test::randomTestBytes(1000);
  // Takes the token by value, so every attempt uses up its own copy and the original can be tried
  // again.
  auto legeMit = [&](Marke m) { return fehlerTextVon(lager->lege(std::move(m), daten)); };
  const QString k = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
  Marke marke = runTask(marken->holeMarke(k, daten.size()));

  Marke falsch = marke;
  // 'A' becomes 'B' and anything else becomes 'A', so the token is sure to differ while its length
  // stays the same.
  falsch.token[0] = falsch.token[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  EXPECT_EQ(legeMit(falsch), "LagerException: Ablegen abgelehnt (HTTP 403)");
  stoerung(Json{{"ort", "lager.ablegen"}, {"art", "status"}, {"wert", {{"status", 507}}}, {"mal", 1}});
  EXPECT_EQ(legeMit(marke), "LagerException: kein Platz mehr (HTTP 507)");
  try {
    // The same token works after the 403 and the 507, so neither refusal used it up or left the id
    // taken. This upload must succeed, as the 409 below and all fetches of k depend on the stored
    // piece.
    runTask(lager->lege(marke, daten));
  } catch (...) {
    ADD_FAILURE() << "nach der Stoerung muss das Ablegen gehen";
  }
  // The same id again: the server refuses, the client says so with the status.
  EXPECT_EQ(legeMit(marke), "LagerException: Ablegen abgelehnt (HTTP 409)");
  // A permission for another size fails before any request.
  marke.groesse += 1;
  EXPECT_EQ(legeMit(marke), "LagerException: Stueck ist 1000 Byte, die Marke gilt fuer 1001");

  const QString unbekannt = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
  EXPECT_EQ(fehlerTextVon(lager->hole(unbekannt, 10)), "LagerException: gibt es nicht (mehr) (HTTP 404)");
  try {
    // Fetched a second time to check the exception's type and status, which the text alone does
    // not show.
    runTask(lager->hole(unbekannt, 10));
  } catch (const LagerLeer& e) {
    EXPECT_EQ(e.status(), 404);
  }
  // The caller's size is checked in both directions against the 1000 stored bytes: asking for 999
  // finds too much, asking for 1001 finds too little. The "kurz" and "lang" rules then produce the
  // same two errors with the right size asked for.
  EXPECT_EQ(fehlerTextVon(lager->hole(k, 999)), "LagerException: mehr Daten als angekuendigt");
  EXPECT_EQ(fehlerTextVon(lager->hole(k, 1001)), "LagerException: nur 1000 von 1001 Byte angekommen");
  stoerung(Json{{"ort", "lager.holen"}, {"art", "kurz"}, {"mal", 1}});
  EXPECT_EQ(fehlerTextVon(lager->hole(k, 1000)), "LagerException: nur 999 von 1000 Byte angekommen");
  stoerung(Json{{"ort", "lager.holen"}, {"art", "lang"}, {"mal", 1}});
  EXPECT_EQ(fehlerTextVon(lager->hole(k, 1000)), "LagerException: mehr Daten als angekuendigt");
  stoerung(Json{{"ort", "lager.holen"}, {"art", "status"}, {"wert", {{"status", 403}}}, {"mal", 1}});
  EXPECT_EQ(fehlerTextVon(lager->hole(k, 1000)), "LagerException: Holen abgelehnt (HTTP 403)");
  // With each fault used up, the same fetch succeeds, which shows that the errors came from the
  // rules and that the stored piece is intact.
  EXPECT_EQ(runTask(lager->hole(k, 1000)), daten);

  runTask(lager->wirfWeg(k));
  EXPECT_EQ(fehlerTextVon(lager->hole(k, 1000)), "LagerException: gibt es nicht (mehr) (HTTP 404)");
}

// A server whose storage holds 500 bytes.
class KleinesLagerTest : public AnhangTransferTest {
 protected:
  // Runs before SetUp, which hands the value to the relay.
  KleinesLagerTest() { lagerMax = 500; }
};

TEST_F(KleinesLagerTest, ServerOhnePlatz) {
  const QByteArray daten(1000, 'x');
  const QString k = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
  // The token for 1000 bytes is granted although only 500 fit; the refusal comes when the piece is
  // stored. The typed handler below also checks that a full storage is its own exception kind.
  const Marke marke = runTask(marken->holeMarke(k, daten.size()));
  try {
    runTask(lager->lege(marke, daten));
    ADD_FAILURE() << "kein LagerVoll";
  } catch (const LagerVoll& e) {
    EXPECT_EQ(e.text(), "LagerException: kein Platz mehr (HTTP 507)");
  }
}

// The relay's own stall and trickle, paused on its clock: a body that stops fails once the
// client's limit has run out; one that comes in portions, each inside the limit, arrives whole.
TEST_F(AnhangTransferTest, StockenUndTroepfelnDesServers) {
  const QByteArray daten = test::randomTestBytes(1000);
  const QString k = legeStueck(daten);
  std::int64_t angekommen = 0;
  LagerClient::Fortschritt melde = [&](std::int64_t n) { angekommen = n; };

  stoerung(Json{{"ort", "lager.holen"}, {"art", "stocken"}, {"wert", {{"nach", 400}, {"ms", 600000}}}, {"mal", 1}});
  std::optional<QString> text;
  // The lambda is a coroutine and reaches its captures through the closure object, so it needs a
  // name and has to live as long as the task. Calling a temporary lambda would leave the captures
  // dangling after the first suspension.
  auto stockt = [&]() -> QCoro::Task<> {
    try {
      co_await lager->hole(k, daten.size(), melde);
      text = QStringLiteral("(kein Fehler)");
    } catch (const KeltoException& e) {
      text = e.text();
    }
  };
  QCoro::Task<> t = stockt();
  // Waiting for the 400 bytes first makes sure the client's limit runs from the last data. Only
  // the client's clock moves then; the server's stays put, so its pause of 600 s cannot end first.
  ASSERT_TRUE(waitUntil([&] { return angekommen == 400; }));
  uhr.advance(60s);
  ASSERT_TRUE(waitUntil([&] { return text.has_value(); }));
  EXPECT_EQ(*text, "LagerException: Uebertragung steht");

  // Ten portions, each 59 s after the one before: ten minutes in all.
  stoerung(Json{{"ort", "lager.holen"}, {"art", "tropfen"}, {"wert", {{"bytes", 100}, {"ms", 59000}}}, {"mal", 1}});
  angekommen = 0;
  std::optional<QByteArray> geholt;
  auto tropft = [&]() -> QCoro::Task<> { geholt = co_await lager->hole(k, daten.size(), melde); };
  QCoro::Task<> t2 = tropft();
  // Both clocks move 59 s per round: the server's to release the next portion, the client's to
  // show that 59 s is inside the 60 s limit. Waiting for each portion before the next advance is
  // essential, as two advances without data would add up to 118 s and trip the limit.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(waitUntil([&] { return angekommen == i * 100; })) << i;
    if (i < 10) {
      uhr.advance(59s);
      serverUhr.advance(59s);
    }
  }
  ASSERT_TRUE(waitUntil([&] { return geholt.has_value(); }));
  EXPECT_EQ(*geholt, daten);
}

TEST_F(AnhangTransferTest, WiederholtNachPausenUndGibtAuf) {
  const QByteArray inhalt = test::randomTestBytes(5000);
  AnhangVersand versand(*lager, *marken);
  const Rezept rezept = runTask(versand.schicke(
      datei("q", inhalt), [] { return false; }, {}, inhalt.size(), QStringLiteral("q")));
  AnhangEmpfang empfang(*lager, std::make_unique<GcmStueckKrypto>());

  stoerung(Json{{"ort", "lager.holen"}, {"art", "status"}, {"wert", {{"status", 500}}}, {"mal", 3}});
  const std::int64_t vorher = uhr.nowMicros();
  std::optional<QString> ergebnis;
  auto lauf = [&]() -> QCoro::Task<> {
    ergebnis = co_await empfang.hole(rezept, ordner.filePath("a"), {}, haupt.clone());
  };
  QCoro::Task<> t = lauf();
  // Three failures cost pauses of 1 + 2 + 4 = 7 s, which the check of 7,000,000 microseconds
  // confirms; the fourth attempt delivers the piece.
  warteUndUeberspringe({1, 2, 4});
  ASSERT_TRUE(waitUntil([&] { return ergebnis.has_value(); }));
  EXPECT_EQ(uhr.nowMicros() - vorher, 7'000'000);
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(*ergebnis, haupt.clone())), inhalt);

  stoerung(Json{{"ort", "lager.holen"}, {"art", "status"}, {"wert", {{"status", 500}}}, {"mal", 4}});
  std::optional<QString> text;
  auto lauf2 = [&]() -> QCoro::Task<> {
    try {
      co_await empfang.hole(rezept, ordner.filePath("b"), {}, haupt.clone());
      text = QStringLiteral("(kein Fehler)");
    } catch (const KeltoException& e) {
      text = e.text();
    }
  };
  QCoro::Task<> t2 = lauf2();
  // The same three pauses, but the fourth attempt fails too and no fifth follows. The error now
  // names the piece and drops the HTTP status, and neither the partial file nor the target may
  // remain.
  warteUndUeberspringe({1, 2, 4});
  ASSERT_TRUE(waitUntil([&] { return text.has_value(); }));
  EXPECT_EQ(*text, "AnhangKaputt: Stueck 1: Holen abgelehnt");
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath("b.teil")));
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath("b")));

  // A piece the server no longer has ends the download at once.
  stoerung(Json{{"ort", "lager.holen"}, {"art", "status"}, {"wert", {{"status", 404}}}, {"mal", 1}});
  // No clock is moved here: if a 404 were retried like a 500, the task would wait for a pause that
  // nobody ends.
  EXPECT_EQ(fehlerTextVon(empfang.hole(rezept, ordner.filePath("c"), {}, haupt.clone())),
            "LagerException: gibt es nicht (mehr) (HTTP 404)");
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath("c.teil")));
}

TEST_F(AnhangTransferTest, BeschaedigteUndFalscheRezepte) {
  const QByteArray inhalt = test::randomTestBytes(4000);
  AnhangVersand versand(*lager, *marken);
  const Rezept rezept = runTask(versand.schicke(
      datei("q", inhalt), [] { return false; }, {}, inhalt.size(), QStringLiteral("q")));
  AnhangEmpfang empfang(*lager, std::make_unique<NativeStueckKrypto>());

  // A checksum that does not match: found after every piece was opened.
  const Rezept falschePruefsumme(false, rezept.name(), rezept.groesse(), QByteArray(32, 'x'), rezept.stuecke());
  // Only the checksum is swapped; keys, sizes and pieces are the real ones, so each piece opens
  // and the comparison at the end is what fails.
  EXPECT_EQ(fehlerTextVon(empfang.hole(falschePruefsumme, ordner.filePath("p"), {}, haupt.clone())),
            "AnhangKaputt: die Pruefsumme stimmt nicht");
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath("p.teil")));

  // A target that exists is never replaced.
  const QString besetzt = datei("besetzt", "schon da");
  EXPECT_EQ(fehlerTextVon(empfang.hole(rezept, besetzt, {}, haupt.clone())),
            "AnhangKaputt: am Ziel liegt schon eine Datei");
  // Reading the file back shows that the refusal left its content alone, not just its name.
  QFile f(besetzt);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("schon da"));
  EXPECT_FALSE(QFileInfo::exists(besetzt + ".teil"));

  // One flipped bit on the server.
  steuere("POST", "/lager/kippen", Json{{"kennung", rezept.stuecke()[0].kennung().toStdString()}, {"stelle", 77}});
  // The flip alters the stored piece itself, so this check follows those that need it intact. The
  // damage is noticed when the piece is opened, before the checksum of the whole file comes into
  // play.
  EXPECT_EQ(fehlerTextVon(empfang.hole(rezept, ordner.filePath("k"), {}, haupt.clone())),
            "AnhangKaputt: Stueck 1 laesst sich nicht oeffnen");
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath("k.teil")));
  EXPECT_FALSE(QFileInfo::exists(ordner.filePath("k")));
}

TEST_F(AnhangTransferTest, AbbruchUndGroessen) {
  AnhangVersand versand(*lager, *marken);
  const QString q = datei("q", "abc");
  // The first callback is asked whether to stop; answering true from the start ends the sending
  // before a token is fetched.
  EXPECT_EQ(fehlerTextVon(versand.schicke(
                q, [] { return true; }, {}, 3, "q")),
            "AnhangAbgebrochen");
  // The size is judged by what the caller states, since the file holds 3 bytes throughout. Zero is
  // refused with the same kind of error as too much, and the upper bound is 5 * 1024^3 =
  // 5368709120 bytes, so one byte more fails.
  EXPECT_EQ(fehlerTextVon(versand.schicke(
                q, [] { return false; }, {}, 0, "q")),
            "AnhangZuGross: 0 Byte, erlaubt sind 5368709120");
  EXPECT_EQ(fehlerTextVon(versand.schicke(
                q, [] { return false; }, {}, 5368709121, "q")),
            "AnhangZuGross: 5368709121 Byte, erlaubt sind 5368709120");
  // 4 bytes are stated but the file has 3, which counts as a file changed during sending.
  EXPECT_EQ(fehlerTextVon(versand.schicke(
                q, [] { return false; }, {}, 4, "q")),
            "StateError: Datei hat sich waehrend des Sendens geaendert");
  // All four attempts have to fail before the first token request.
  EXPECT_EQ(marken->anfragen, 0);
}

// A server that only counts who connects: nothing may reach it.
TEST(AnhangEmpfangTest, RiesigesStueckWirdVorJederAnfrageAbgelehnt) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int verbindungen = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    ++verbindungen;
    // Taking and deleting the socket closes the connection at once, so a client that did connect
    // would not be left waiting.
    delete server.nextPendingConnection();
  });
  LagerClient lager(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())), Netzweg::httpClient());
  QTemporaryDir dir;
  const QString kennung(52, QLatin1Char('a'));
  // 2^50 bytes, far above the piece limit of 33554432 = 2^25. The recipe's total is the same
  // number, so its sizes agree with each other and the limit on a single piece is what has to
  // refuse it.
  const std::int64_t riesig = std::int64_t{1} << 50;
  const Rezept rezept(false, "r", riesig, QByteArray(32, 'p'),
                      {Stueck(kennung, randomSecret(32), QByteArray(12, 'n'), riesig)});
  AnhangEmpfang empfang(lager, std::make_unique<GcmStueckKrypto>());
  EXPECT_EQ(fehlerTextVon(empfang.hole(Rezept::ausText(rezept.alsText()), dir.filePath("z"), {}, randomSecret(32))),
            "AnhangKaputt: Stueck 1 ist groesser als 33554432 Byte");
  EXPECT_EQ(verbindungen, 0);
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("z.teil")));
}

TEST(AnhangEmpfangTest, SichererName) {
  // The pairs show the order of the rules: leading dots go, other characters outside the permitted
  // set become '_', and an empty result becomes "anhang". Replacement works per UTF-16 unit, so
  // the emoji, a surrogate pair, gives two underscores. Dots further in stay, and 200 characters
  // are cut to 120.
  const std::pair<QString, QString> faelle[] = {
      {"..geheim.txt", "geheim.txt"},
      {"....", "anhang"},
      {QStringLiteral("Bericht M\u00e4rz.pdf"), "Bericht_M_rz.pdf"},
      {QString(200, 'a'), QString(120, 'a')},
      {"a/../b\\c:d", "a_.._b_c_d"},
      {QStringLiteral("x\U0001F600.png"), "x__.png"},
      {"", "anhang"},
      {".-_ok", "-_ok"},
  };
  for (const auto& [ein, aus] : faelle) {
    SCOPED_TRACE(qPrintable(ein));
    EXPECT_EQ(AnhangEmpfang::sichererName(ein), aus);
  }
}

TEST(AnhangVersandTest, NeueKennung) {
  QSet<QString> gesehen;
  for (int i = 0; i < 200; ++i) {
    const QString k = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
    EXPECT_TRUE(Stueck::_kennungMuster().match(k).hasMatch()) << qPrintable(k);
    gesehen.insert(k);
  }
  EXPECT_EQ(gesehen.size(), 200);
  // Every byte value maps to the character at its position mod 32.
  QByteArray bytes;
  // The values start at 200 and wrap past 255: i = 0 gives 200, 200 % 32 = 8, so 'i'; i = 12 gives
  // 260, stored as 4, so 'e'. Bytes from 128 up are negative where char is signed, so an
  // implementation that took the remainder without converting to unsigned would fail. A step of 5
  // shares no factor with 32, so every character is reached.
  for (int i = 0; i < 52; ++i) bytes.append(static_cast<char>(i * 5 + 200));
  QString erwartet;
  for (int i = 0; i < 52; ++i) erwartet += QLatin1Char("abcdefghijklmnopqrstuvwxyz234567"[((i * 5 + 200) % 256) % 32]);
  EXPECT_EQ(AnhangVersand::neueKennung([&](std::size_t) { return bytes; }), erwartet);
}

// A scripted storage server: answers one fetch with a header and then only the body bytes
// the test hands it, or one upload by never reading.
class SkriptServer : public QObject {
 public:
  explicit SkriptServer(bool liest = true) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this, liest] {
      // One connection is expected; a later one would replace the pointer.
      _s = _server.nextPendingConnection();
      _s->setParent(this);
      if (!liest) {
        // With a one-byte read buffer Qt stops draining the socket, the TCP window fills up, and
        // the client's upload comes to a standstill while the connection stays open.
        _s->setReadBufferSize(1);
        return;
      }
      connect(_s, &QTcpSocket::readyRead, this, [this] {
        _anfrage += _s->readAll();
        // A request may arrive in several parts, so it is gathered until the blank line that ends
        // its head. The flag keeps the answer from being written again when more data comes in.
        if (!_kopfGesendet && _anfrage.contains("\r\n\r\n")) {
          _kopfGesendet = true;
          _s->write(_kopf);
        }
      });
    });
  }
  QUrl adresse() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort())); }
  // Has to be set before the client connects, because the head is sent as soon as the request is
  // complete.
  void antworteMit(QByteArray kopf) { _kopf = std::move(kopf); }
  // Needs a connected client, since _s is null until then; tests wait for bereit() first.
  void sende(const QByteArray& bytes) { _s->write(bytes); }
  bool bereit() const { return _kopfGesendet; }

 private:
  QTcpServer _server;
  QTcpSocket* _s = nullptr;
  QByteArray _anfrage;
  QByteArray _kopf;
  bool _kopfGesendet = false;
};

class StockenTest : public ::testing::Test {
 protected:
  async::ManualClock uhr;
  const async::ScopedClock uhrGilt{uhr};
};

TEST_F(StockenTest, StehenderInhaltScheitertTroepfelnderNicht) {
  const QString kennung(52, QLatin1Char('a'));
  {
    SkriptServer server;
    server.antworteMit("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    LagerClient lager(server.adresse(), Netzweg::httpClient());
    std::int64_t angekommen = 0;
    std::optional<QString> text;
    auto lauf = [&]() -> QCoro::Task<> {
      try {
        LagerClient::Fortschritt melde = [&](std::int64_t n) { angekommen = n; };
        co_await lager.hole(kennung, 1000, std::move(melde));
        text = QStringLiteral("(kein Fehler)");
      } catch (const KeltoException& e) {
        text = e.text();
      }
    };
    QCoro::Task<> t = lauf();
    ASSERT_TRUE(waitUntil([&] { return server.bereit(); }));
    // 400 of the 1000 announced bytes are sent and the connection stays open, so neither an end of
    // data nor a disconnect can end the fetch, only the client's own limit.
    server.sende(QByteArray(400, 'x'));
    ASSERT_TRUE(waitUntil([&] { return angekommen == 400; }));
    uhr.advance(60s);
    ASSERT_TRUE(waitUntil([&] { return text.has_value(); }));
    EXPECT_EQ(*text, "LagerException: Uebertragung steht");
  }
  {
    SkriptServer server;
    server.antworteMit("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    LagerClient lager(server.adresse(), Netzweg::httpClient());
    std::int64_t angekommen = 0;
    std::optional<QByteArray> daten;
    auto lauf = [&]() -> QCoro::Task<> {
      LagerClient::Fortschritt melde = [&](std::int64_t n) { angekommen = n; };
      daten = co_await lager.hole(kennung, 1000, std::move(melde));
    };
    QCoro::Task<> t = lauf();
    ASSERT_TRUE(waitUntil([&] { return server.bereit(); }));
    // Ten portions, each 59 s after the one before: ten minutes in all.
    for (int i = 1; i <= 10; ++i) {
      // Each portion has its own character. '0' + 10 is ':', which is why the last 100 bytes are
      // compared with colons below.
      server.sende(QByteArray(100, static_cast<char>('0' + i)));
      ASSERT_TRUE(waitUntil([&] { return angekommen == i * 100; }));
      // The tenth portion completes the body, so there is nothing left to wait for.
      if (i < 10) uhr.advance(59s);
    }
    ASSERT_TRUE(waitUntil([&] { return daten.has_value(); }));
    EXPECT_EQ(daten->size(), 1000);
    EXPECT_EQ(daten->right(100), QByteArray(100, ':'));
  }
}

TEST_F(StockenTest, UploadDerNichtAbfliesstScheitert) {
  SkriptServer server(false);
  LagerClient lager(server.adresse(), Netzweg::httpClient());
  const QByteArray gross(AnhangVersand::kStueckGroesse, 'x');
  std::int64_t gesendet = 0;
  std::optional<QString> text;
  auto lauf = [&]() -> QCoro::Task<> {
    try {
      LagerClient::Fortschritt melde = [&](std::int64_t n) { gesendet = n; };
      // The size matches the data, so the check made before any request lets it pass. The token
      // can be arbitrary because this server never reads it.
      Marke marke{QString(52, QLatin1Char('a')), gross.size(), 1, "t"};
      co_await lager.lege(std::move(marke), gross, std::move(melde));
      text = QStringLiteral("(kein Fehler)");
    } catch (const KeltoException& e) {
      text = e.text();
    }
  };
  QCoro::Task<> t = lauf();
  // At least one slice must be out before the clock moves, so that the limit hits a running upload
  // and not the connection setup. Socket buffers accept some data even though the server does not
  // read.
  ASSERT_TRUE(waitUntil([&] { return gesendet >= LagerClient::kScheibe; }));
  uhr.advance(60s);
  ASSERT_TRUE(waitUntil([&] { return text.has_value(); }));
  EXPECT_EQ(*text, "LagerException: Uebertragung steht");
  // Proves that the upload really got stuck and did not merely wait for an answer after sending
  // everything.
  EXPECT_LT(gesendet, gross.size());
}

TEST(LagerClientTest, WegwerfenOhneServerUndTextOhneStatus) {
  QTcpServer frei;
  // Listening briefly and closing again yields a port number on which nobody answers.
  ASSERT_TRUE(frei.listen(QHostAddress::LocalHost, 0));
  const quint16 port = frei.serverPort();
  frei.close();
  LagerClient lager(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), Netzweg::httpClient());
  // Discarding swallows the failed connection; if it threw, the exception would leave the test
  // body and fail the test.
  runTask(lager.wirfWeg(QString(52, QLatin1Char('a'))));
  EXPECT_EQ(LagerException("etwas").text(), "LagerException: etwas");
  EXPECT_EQ(lager._pfad("blob", "abc").toString(), QStringLiteral("http://127.0.0.1:%1/blob/abc").arg(port));
}

// kelto-relay as its own process over TLS from a test CA; the tokens come from the messenger's
// relay client on its logged-in line.
class AnhangProzessTest : public ::testing::Test {
 protected:
  // The test CA is installed before any client connects, otherwise the TLS handshakes would be
  // refused. The device list and the registration go through short-lived clients, each kept alive
  // by its full expression until runTask returns; the lasting one then logs in.
  void SetUp() override {
    ASSERT_TRUE(r.starte(0, relayArgumente())) << r.log.toStdString();
    ASSERT_TRUE(r.lager.isValid());
    Netzweg::zusatzCa = r.ca();
    runTask(client()->setzeGeraeteliste(Geraeteliste::unterschreibe(1, {{1, g1.roh(), {}}}, g1.schluessel, ich.id, 1)));
    runTask(client()->registriere(relay::test::buendel(ich, std::nullopt, 1, 5, 1, 1)));
    relay = client();
    runTask(relay->connect());
    lager = std::make_unique<LagerClient>(r.lager, Netzweg::httpClient());
  }
  // GoogleTest calls this even when SetUp stopped at a failed ASSERT, so relay may still be null.
  // The extra CA is shared by the whole process and has to be removed for the tests that follow.
  void TearDown() override {
    if (relay) runTask(relay->dispose());
    Netzweg::zusatzCa.reset();
  }

  // Called from SetUp, not from a constructor, so the override of a subclass takes effect when the
  // process starts.
  virtual QStringList relayArgumente() const { return {}; }
  // Each client gets its own clones of both keys, so several can be made and dropped without using
  // up the fixture's.
  std::unique_ptr<RelayClient> client() {
    auto c = std::make_unique<RelayClient>(r.relay, std::nullopt, ich.id.clone());
    c->geraeteSchluessel = g1.schluessel.clone();
    return c;
  }
  QString datei(const QString& name, const QByteArray& inhalt) { return legeAn(ordner, name, inhalt); }
  // The token source and the sender are locals; that works because runTask finishes the upload
  // before they go out of scope.
  Rezept schicke(const QByteArray& inhalt) {
    RelayMarken marken(*relay);
    AnhangVersand versand(*lager, marken);
    return runTask(versand.schicke(
        datei(QStringLiteral("quelle"), inhalt), [] { return false; }, {}, inhalt.size(), QStringLiteral("quelle")));
  }

  test::RelayProzess r;
  // Declared after the process, like the clients below, so all of them are gone before the relay
  // process is torn down.
  QTemporaryDir ordner;
  relay::test::Identitaet ich;
  relay::test::Geraet g1{1};
  std::unique_ptr<RelayClient> relay;
  std::unique_ptr<LagerClient> lager;
  const SecretBytes haupt = randomSecret(32);
};

TEST_F(AnhangProzessTest, HochladenUndHerunterladenUeberTls) {
  const QByteArray inhalt = test::randomTestBytes(AnhangVersand::kStueckGroesse + 5000);
  const Rezept rezept = schicke(inhalt);
  ASSERT_EQ(rezept.stuecke().size(), 2u);

  AnhangEmpfang empfang(*lager, std::make_unique<NativeStueckKrypto>());
  // Shared, so that a download still running after a failed wait writes into live memory.
  auto runter = std::make_shared<std::vector<EmpfangsStand>>();
  const QString ziel = ordner.filePath(QStringLiteral("ziel"));
  EXPECT_EQ(
      runTask(empfang.hole(
          Rezept::ausText(rezept.alsText()), ziel, [runter](EmpfangsStand s) { runter->push_back(s); }, haupt.clone())),
      ziel);
  ASSERT_FALSE(runter->empty());
  EXPECT_EQ(runter->back(), (EmpfangsStand{inhalt.size(), inhalt.size()}));
  EXPECT_FALSE(QFileInfo::exists(ziel + QStringLiteral(".teil")));
  EXPECT_EQ(runTask(RuheDatei::entschluessleInSpeicher(ziel, haupt.clone())), inhalt);
}

// The server's refusals and a damaged stored piece, through the process's fault rules.
TEST_F(AnhangProzessTest, FehlerDesServers) {
  const QByteArray inhalt = test::randomTestBytes(3000);
  // A negative result would mean the rule was not accepted, and the upload below would then
  // succeed for the wrong reason.
  ASSERT_GE(r.stoerung(Json{{"ort", "lager.ablegen"}, {"art", "status"}, {"wert", {{"status", 507}}}, {"mal", 1}}), 0);
  {
    RelayMarken marken(*relay);
    AnhangVersand versand(*lager, marken);
    EXPECT_EQ(fehlerTextVon(versand.schicke(
                  datei(QStringLiteral("q"), inhalt), [] { return false; }, {}, inhalt.size(), QStringLiteral("q"))),
              "LagerException: kein Platz mehr (HTTP 507)");
  }
  // The rule applied once, so this upload goes through and gives a recipe whose piece can be
  // damaged.
  const Rezept rezept = schicke(inhalt);
  int status = 0;
  r.steuere("POST", QStringLiteral("/lager/kippen"),
            Json{{"kennung", rezept.stuecke()[0].kennung().toStdString()}, {"stelle", 77}}, &status);
  // Without this check a rejected flip would surface later as a puzzling successful download.
  ASSERT_EQ(status, 200);
  AnhangEmpfang empfang(*lager, std::make_unique<NativeStueckKrypto>());
  const QString ziel = ordner.filePath(QStringLiteral("kaputt"));
  EXPECT_EQ(fehlerTextVon(empfang.hole(rezept, ziel, {}, haupt.clone())),
            "AnhangKaputt: Stueck 1 laesst sich nicht oeffnen");
  EXPECT_FALSE(QFileInfo::exists(ziel + QStringLiteral(".teil")));
  EXPECT_FALSE(QFileInfo::exists(ziel));
}

// A relay whose storage holds 500 bytes; what follows a refusal is read as fast as it comes.
class VollesLagerProzessTest : public AnhangProzessTest {
 protected:
  QStringList relayArgumente() const override {
    return {QStringLiteral("--lager-max"), QStringLiteral("500"), QStringLiteral("--bremse"),
            QStringLiteral("nachlauf_bytes=1073741824/1073741824")};
  }
};

// A whole piece is refused from its head; the client sends it on into the refusal, as it sends
// every piece whole before it reads the answer, and must still learn why.
TEST_F(VollesLagerProzessTest, AWholePieceRefusedOverTlsIsToldWhy) {
  const QByteArray daten(AnhangVersand::kStueckGroesse, 'x');
  const QString k = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
  RelayMarken marken(*relay);
  // The token is granted for a full piece even though the storage holds 500 bytes, so the refusal
  // has to come from the upload itself.
  const Marke marke = runTask(marken.holeMarke(k, daten.size()));
  EXPECT_EQ(fehlerTextVon(lager->lege(marke, daten)), "LagerException: kein Platz mehr (HTTP 507)");
}

// The adapter hands on what the relay client refuses, and a token the relay gave for exactly
// the id and size asked for.
TEST_F(AnhangProzessTest, MarkenVomRelayClient) {
  RelayMarken marken(*relay);
  const QString kennung = AnhangVersand::neueKennung([](std::size_t n) { return randomBytes(n); });
  const Marke m = runTask(marken.holeMarke(kennung, 1234));
  EXPECT_EQ(m.kennung, kennung);
  EXPECT_EQ(m.groesse, 1234);
  EXPECT_FALSE(m.token.isEmpty());
  // Storing with the token shows that the storage server accepts it, beyond its fields looking
  // right.
  runTask(lager->lege(m, test::randomTestBytes(1234)));

  EXPECT_EQ(fehlerTextVon(marken.holeMarke(QStringLiteral("KEINE"), 10)), "RelayException: Kennung ungueltig");
  // Closing comes last because every earlier step needs the line. The same well-formed id that
  // worked above now fails, so the missing connection is the cause.
  runTask(relay->close());
  EXPECT_EQ(fehlerTextVon(marken.holeMarke(kennung, 10)), "RelayException: nicht verbunden");
}

}  // namespace
}  // namespace kelto
