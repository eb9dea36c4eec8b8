/*
 * Pins down how a typed or scanned target, an amount and a note become a normalised payment
 * request or a named failure, and how a request is written out and read back. Most tests are
 * tables: a row goes through Zahlungsanfrage::pruefe, ergebnis flattens the outcome into one
 * string, and that is compared with a failure name or a string from mitte. Reading JSON through
 * lies is tested apart, because it is stricter than pruefe. Invoices carry a fixed creation time,
 * so tests that need an unexpired one must pass kKurzDanach or set the clock.
 */
#include "core/zahlung/zahlungsanfrage.h"

#include "base/async/clock.h"
#include "base/errors.h"
#include "support/fehler_text.h"
#include "vektoren.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// The sample addresses are written in the form that pruefe returns, so a test can use one constant
// both as input and as expected target.
const QString kP2wpkh = QStringLiteral("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
const QString kTestP2wsh = QStringLiteral("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7");
const QString kMonero =
    QStringLiteral("42ey1afDFnn4886T7196doS9GPMzexD9gXpsZJDwVjeRVdFCSoHnv7KPbBeGpzJBzHRCAs9UxqeoyFQMYbqSWYTfJJQAWDm");
// Ten seconds after the creation time in the test invoices. kZeit counts seconds, hence the
// factor: (1496314658 + 10) * 1000 = 1496314668000 milliseconds.
const Zeit kKurzDanach = zeitAusMillis((test::kZeit + 10) * 1000);

// The prefix carries network and amount, as in "lnbc2500u"; the fields and the creation time are
// the same for each prefix.
QString invoice(const char* hrp) { return test::rechnung(QString::fromLatin1(hrp), test::pflichtfelder()); }

// "fehler" or "betrag|notiz|testnetz" of the request, for compact tables.
QString ergebnis(const ZahlungsPruefung& p) {
  if (p.fehler()) return toString(*p.fehler());
  const Zahlungsanfrage a = *p.anfrage();
  return QStringLiteral("%1|%2|%3|%4")
      .arg(a.ziel(), a.betrag().value_or(QStringLiteral("-")), a.notiz().value_or(QStringLiteral("-")),
           a.testnetz().value_or(QStringLiteral("-")));
}

// Expected string for a success on the main network: the last part is fixed to "-". A test network
// case has to spell out its own ending, such as "|-|-|signet".
QString mitte(const QString& ziel, const QString& betrag = QStringLiteral("-"),
              const QString& notiz = QStringLiteral("-")) {
  return ziel + QLatin1Char('|') + betrag + QLatin1Char('|') + notiz + QStringLiteral("|-");
}

const QString kZwoelfWoerter =
    QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident");

// Guards against pasting a wallet's recovery words into a payment. The rows fix the threshold from
// both sides: five words are too few and six are enough, while foreign pieces are tolerated up to
// a point. Six words out of eight pieces (75 %) still count, six out of nine (67 %) do not.
// Commas, semicolons, hyphens and capitals do not hide the words.
TEST(Zahlungsanfrage, RecoveryWords) {
  struct Fall {
    const char* name;
    QString text;
    bool woerter;
  };
  const Fall faelle[] = {
      {"twelve words", kZwoelfWoerter, true},
      {"six words", QStringLiteral("Abandon, ability; able-about above absent"), true},
      {"five words", QStringLiteral("abandon ability able about above"), false},
      {"eight pieces, six words", QStringLiteral("abandon ability able about above absent xyzzy qwrtz"), true},
      {"nine pieces, six words", QStringLiteral("abandon ability able about above absent xyzzy qwrtz plugh"), false},
      {"an address", kP2wpkh, false},
      {"nothing", QString(), false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Zahlungsanfrage::siehtAusWieWoerter(f.text), f.woerter);
  }
  // The words must be refused whichever currency is chosen, as target and also as note. The second
  // call shows the order of the checks: with Lightning chosen, kP2wpkh alone would fail as
  // falscheWaehrung, yet the words in the note are what gets reported.
  for (const Waehrung w : Waehrung::werte()) {
    EXPECT_EQ(ergebnis(Zahlungsanfrage::pruefe(w, kZwoelfWoerter, std::nullopt)),
              QStringLiteral("ZahlungsFehler.woerter"));
    EXPECT_EQ(ergebnis(Zahlungsanfrage::pruefe(w, kP2wpkh, std::nullopt, {}, kZwoelfWoerter)),
              QStringLiteral("ZahlungsFehler.woerter"));
  }
}

TEST(Zahlungsanfrage, CleaningTheTarget) {
  struct Fall {
    const char* name;
    QString ziel;
    QString erwartet;
  };
  // Cutting the address after 20 characters puts the foreign character in the middle, where
  // trimming the ends would not remove it.
  const QString mitte20 = kP2wpkh.left(20);
  const QString rest = kP2wpkh.mid(20);
  // Invisible characters and white space vanish from a target even inside it. The zero-width
  // joiner is the exception: it stays and makes the address unreadable, hence unbekannt. A target
  // counts as empty after cleaning, and after the link scheme and query are taken off, so
  // "bitcoin:?amount=1" is leer although it names an amount.
  const Fall faelle[] = {
      {"zero-width space", mitte20 + QStringLiteral("\u200b") + rest, mitte(kP2wpkh)},
      {"soft hyphen", mitte20 + QStringLiteral("\u00ad") + rest, mitte(kP2wpkh)},
      {"byte-order mark", QStringLiteral("\ufeff") + kP2wpkh, mitte(kP2wpkh)},
      {"tag character", mitte20 + QString::fromUcs4(U"\U000E0041") + rest, mitte(kP2wpkh)},
      {"line breaks and blanks", QStringLiteral(" ") + mitte20 + QStringLiteral("\r\n ") + rest + QStringLiteral("\t"),
       mitte(kP2wpkh)},
      {"zero-width joiner stays", mitte20 + QStringLiteral("\u200d") + rest,
       QStringLiteral("ZahlungsFehler.unbekannt")},
      {"nothing left", QStringLiteral(" \u200b\n "), QStringLiteral("ZahlungsFehler.leer")},
      {"only a link scheme", QStringLiteral("bitcoin:?amount=1"), QStringLiteral("ZahlungsFehler.leer")},
      {"something else", QStringLiteral("hello world"), QStringLiteral("ZahlungsFehler.unbekannt")},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(ergebnis(Zahlungsanfrage::pruefe(Waehrung::bitcoin, f.ziel, std::nullopt)), f.erwartet);
  }
}

// Fixes which amount wins. A typed amount beats the one in the link, and of two amounts in a link
// the last is taken. An empty betrag column passes a null string, which lets the link's amount
// through.
TEST(Zahlungsanfrage, PaymentLinks) {
  struct Fall {
    QString ziel;
    QString betrag;
    QString erwartet;
  };
  // Percent escapes are decoded before the amount is read: "%30.25" becomes "0.25". Broken escapes
  // or bytes that are not UTF-8 make the link unbekannt, but the row with "%zz" and a typed "2"
  // succeeds, as the link's amount is then not needed. A plus sign is not dropped like a trailing
  // blank, so "1+" fails as betrag.
  const Fall faelle[] = {
      {QStringLiteral("BITCOIN:") + kP2wpkh + QStringLiteral("?amount=0.5"), {}, mitte(kP2wpkh, QStringLiteral("0.5"))},
      {QStringLiteral("BITCOIN:") + kP2wpkh + QStringLiteral("?amount=0.5"), QStringLiteral("1"),
       mitte(kP2wpkh, QStringLiteral("1"))},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?label=Miete&amount=%30.25"),
       {},
       mitte(kP2wpkh, QStringLiteral("0.25"))},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?amount=1&amount=2"),
       {},
       mitte(kP2wpkh, QStringLiteral("2"))},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?amount=%zz"),
       {},
       QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?amount=%zz"), QStringLiteral("2"),
       mitte(kP2wpkh, QStringLiteral("2"))},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?amount=%ff"),
       {},
       QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?amount=%3"),
       {},
       QStringLiteral("ZahlungsFehler.unbekannt")},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?label=x"), {}, mitte(kP2wpkh)},
      {QStringLiteral("bitcoin:") + kP2wpkh + QStringLiteral("?amount=1+"),
       {},
       QStringLiteral("ZahlungsFehler.betrag")},
      // The scheme need not match the chosen currency; Monero's amount key is read too.
      {QStringLiteral("monero:") + kP2wpkh + QStringLiteral("?tx_amount=3"), {}, mitte(kP2wpkh, QStringLiteral("3"))},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.ziel.toStdString() + " / " + f.betrag.toStdString());
    EXPECT_EQ(ergebnis(Zahlungsanfrage::pruefe(Waehrung::bitcoin, f.ziel, std::nullopt, f.betrag)), f.erwartet);
  }
  // Stands outside the table because the loop above passes bitcoin as the chosen currency
  // throughout.
  EXPECT_EQ(
      ergebnis(Zahlungsanfrage::pruefe(
          Waehrung::monero, QStringLiteral("monero:") + kMonero + QStringLiteral("?tx_amount=1.5"), std::nullopt)),
      mitte(kMonero, QStringLiteral("1.5")));
}

// Covers the normal form of an amount and its limits per currency. A single comma serves as
// decimal point, but a comma together with a point, or a second comma, is refused rather than
// guessed at. Outer blanks and surplus zeros go: "007.50" becomes "7.5".
TEST(Zahlungsanfrage, Amounts) {
  struct Fall {
    Waehrung waehrung;
    const char* getippt;
    const char* erwartet;  // the normalised amount, or nullptr for the failure betrag
  };
  // Decimals are counted after trailing zeros are dropped: "0.000000010" has nine places but is
  // accepted as eight, while "0.000000001" really needs nine and fails for Bitcoin. The upper
  // limits are tested at the limit and one smallest unit above it. The Monero row of 24 nines does
  // not fit in 64 bits once turned into units, and has to be refused instead of wrapping round to
  // a small number.
  const Fall faelle[] = {
      {Waehrung::bitcoin, "0,0015", "0.0015"},
      {Waehrung::bitcoin, "007.50", "7.5"},
      {Waehrung::bitcoin, " 0.000000010 ", "0.00000001"},
      {Waehrung::bitcoin, "21000000", "21000000"},
      {Waehrung::bitcoin, "1,000.5", nullptr},
      {Waehrung::bitcoin, "1,5,0", nullptr},
      {Waehrung::bitcoin, "1.", nullptr},
      {Waehrung::bitcoin, ".5", nullptr},
      {Waehrung::bitcoin, "-1", nullptr},
      {Waehrung::bitcoin, "0", nullptr},
      {Waehrung::bitcoin, "0.000", nullptr},
      {Waehrung::bitcoin, "0.000000001", nullptr},
      {Waehrung::bitcoin, "21000000.00000001", nullptr},
      {Waehrung::bitcoin, "1000000000000", nullptr},
      {Waehrung::bitcoin, "999999999999", nullptr},
      {Waehrung::bitcoin, "1e3", nullptr},
      {Waehrung::bitcoin, "\u0661", nullptr},  // an Arabic-Indic digit one
      {Waehrung::monero, "0.000000000001", "0.000000000001"},
      {Waehrung::monero, "18446744.073709551615", "18446744.073709551615"},
      {Waehrung::monero, "18446744.073709551616", nullptr},
      {Waehrung::monero, "999999999999.999999999999", nullptr},
      {Waehrung::monero, "0.0000000000001", nullptr},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.getippt);
    const QString ziel = f.waehrung == Waehrung::monero ? kMonero : kP2wpkh;
    // The typed text is read as UTF-8 because one row holds a digit outside Latin-1; the expected
    // amounts are plain ASCII.
    const auto p = Zahlungsanfrage::pruefe(f.waehrung, ziel, std::nullopt, QString::fromUtf8(f.getippt));
    EXPECT_EQ(ergebnis(p),
              f.erwartet ? mitte(ziel, QString::fromLatin1(f.erwartet)) : QStringLiteral("ZahlungsFehler.betrag"));
  }
  EXPECT_EQ(Zahlungsanfrage::_betragNormal(QStringLiteral("0.50"), Waehrung::bitcoin), QStringLiteral("0.5"));
  // Lightning allows 11 decimals where Bitcoin allows 8, so one millisatoshi, 0.00000000001 BTC,
  // can still be written.
  EXPECT_EQ(Zahlungsanfrage::_betragNormal(QStringLiteral("0.00000000001"), Waehrung::lightning),
            QStringLiteral("0.00000000001"));
  // 1.5 BTC in units of eight decimals is 1.5 * 100,000,000 = 150,000,000. Monero's ceiling is the
  // largest unsigned 64-bit number of its smallest units, which matches the row
  // 18446744.073709551615 above.
  EXPECT_EQ(Zahlungsanfrage::_kleinsteEinheit(QStringLiteral("1.5"), Waehrung::bitcoin), GrosseZahl{150'000'000});
  EXPECT_EQ(Zahlungsanfrage::_hoechstens(Waehrung::monero), GrosseZahl{UINT64_MAX});
}

TEST(Zahlungsanfrage, NotesAndCurrencies) {
  // Each emoji is one code point but two UTF-16 units, so this note has 140 code points and a
  // QString size of 280. It must pass, and one more character must fail: the limit counts code
  // points, not size().
  QString emoji;
  for (int i = 0; i < 140; ++i) emoji += QString::fromUcs4(U"\U0001F600");
  // Passes kKurzDanach along, so the invoices used through this helper have not expired. Bitcoin
  // requests go through it as well.
  const auto pruefe = [](Waehrung w, const QString& ziel, const QString& notiz = {}, const QString& betrag = {}) {
    return Zahlungsanfrage::pruefe(w, ziel, std::nullopt, betrag, notiz, kKurzDanach);
  };
  EXPECT_EQ(ergebnis(pruefe(Waehrung::bitcoin, kP2wpkh, emoji)), mitte(kP2wpkh, QStringLiteral("-"), emoji));
  EXPECT_EQ(ergebnis(pruefe(Waehrung::bitcoin, kP2wpkh, emoji + QStringLiteral("x"))),
            QStringLiteral("ZahlungsFehler.notiz"));
  EXPECT_EQ(ergebnis(pruefe(Waehrung::bitcoin, kP2wpkh, QStringLiteral(" Miete\n Mai \u200b"))),
            mitte(kP2wpkh, QStringLiteral("-"), QStringLiteral("Miete Mai")));
  // A note with nothing left after cleaning counts as absent, not as an empty note.
  EXPECT_EQ(ergebnis(pruefe(Waehrung::bitcoin, kP2wpkh, QStringLiteral(" \n"))), mitte(kP2wpkh));

  // Lightning: an amount typed beside an invoice is ignored.
  const QString rechnung = invoice("lnbc2500u");
  // The upper-case invoice, as a QR code would deliver it, comes back in lower case. The typed "1"
  // does not show up in the result, since the amount belongs to the invoice.
  EXPECT_EQ(ergebnis(pruefe(Waehrung::lightning, rechnung.toUpper(), {}, QStringLiteral("1"))), mitte(rechnung));
  // With no time passed and no clock set, the invoice from kZeit is long past its expiry. The
  // failure still reports the recognised currency, which the table below checks for other failures
  // too.
  const ZahlungsPruefung abgelaufen = Zahlungsanfrage::pruefe(Waehrung::lightning, rechnung, std::nullopt);
  EXPECT_EQ(ergebnis(abgelaufen), QStringLiteral("ZahlungsFehler.abgelaufen"));
  EXPECT_EQ(abgelaufen.erkannt(), Waehrung::lightning);
  {
    // Without a time given, the program's clock decides.
    async::ManualClock uhr(kKurzDanach.time_since_epoch().count());
    const async::ScopedClock gilt(uhr);
    EXPECT_EQ(ergebnis(Zahlungsanfrage::pruefe(Waehrung::lightning, rechnung, std::nullopt)), mitte(rechnung));
  }

  // Separates what was recognised from whether it was accepted: erkannt is filled in for failures
  // as well, and stays empty just for the text that resembles no currency.
  struct Fall {
    const char* name;
    Waehrung waehrung;
    QString ziel;
    std::optional<QString> testnetz;
    QString erwartet;
    std::optional<Waehrung> erkannt;
  };
  // A test address without a chosen test network fails as testnetz, while a main address on signet
  // is merely unbekannt. The broken Monero address swaps its 95th and last character, so the
  // length stays right and the checksum is what fails.
  const Fall faelle[] = {
      {"Bitcoin address with Lightning chosen", Waehrung::lightning, kP2wpkh, std::nullopt,
       QStringLiteral("ZahlungsFehler.falscheWaehrung"), Waehrung::bitcoin},
      {"Monero address with Bitcoin chosen", Waehrung::bitcoin, kMonero, std::nullopt,
       QStringLiteral("ZahlungsFehler.falscheWaehrung"), Waehrung::monero},
      {"invoice with Monero chosen", Waehrung::monero, rechnung, std::nullopt,
       QStringLiteral("ZahlungsFehler.falscheWaehrung"), Waehrung::lightning},
      {"test address on the main network", Waehrung::bitcoin, kTestP2wsh, std::nullopt,
       QStringLiteral("ZahlungsFehler.testnetz"), Waehrung::bitcoin},
      {"test address on signet", Waehrung::bitcoin, kTestP2wsh, QStringLiteral("signet"),
       kTestP2wsh + QStringLiteral("|-|-|signet"), Waehrung::bitcoin},
      {"main address on signet", Waehrung::bitcoin, kP2wpkh, QStringLiteral("signet"),
       QStringLiteral("ZahlungsFehler.unbekannt"), Waehrung::bitcoin},
      {"test invoice", Waehrung::lightning, invoice("lntb1m"), std::nullopt, QStringLiteral("ZahlungsFehler.testnetz"),
       Waehrung::lightning},
      {"broken Monero address", Waehrung::monero, kMonero.left(94) + QStringLiteral("n"), std::nullopt,
       QStringLiteral("ZahlungsFehler.pruefsumme"), Waehrung::monero},
      {"nothing recognised", Waehrung::bitcoin, QStringLiteral("xyz"), std::nullopt,
       QStringLiteral("ZahlungsFehler.unbekannt"), std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    const ZahlungsPruefung p = Zahlungsanfrage::pruefe(f.waehrung, f.ziel, f.testnetz, {}, {}, kKurzDanach);
    EXPECT_EQ(ergebnis(p), f.erwartet);
    EXPECT_EQ(p.erkannt(), f.erkannt);
  }
}

// A bad network name is a mistake in the calling code, not in what the user typed, so pruefe
// throws ArgumentError instead of returning a ZahlungsFehler. The message texts are compared in
// full.
TEST(Zahlungsanfrage, TestNetworkArgumentIsTheCallersFault) {
  const auto text = [](Waehrung w, const char* netz) {
    return test::fehlerTextVon<ArgumentError>([&] { Zahlungsanfrage::pruefe(w, kP2wpkh, QString::fromLatin1(netz)); });
  };
  EXPECT_EQ(text(Waehrung::bitcoin, "main"), QStringLiteral("ArgumentError: testnetz: unbekanntes Testnetz \"main\""));
  EXPECT_EQ(text(Waehrung::monero, "test"), QStringLiteral("ArgumentError: testnetz: nur fuer Bitcoin, war \"test\""));
  // The result of pruefe is dropped, so this shows that "regtest" is an accepted name, not that
  // the address suits that network.
  EXPECT_EQ(text(Waehrung::bitcoin, "regtest"), QStringLiteral("kein Fehler"));
}

TEST(Zahlungsanfrage, JsonRoundTrip) {
  const QString ln = invoice("lnbc2500u");
  // The braces deduce a std::initializer_list, which has no index operator; the later checks reach
  // in through std::data. Entry 1 must remain the request with the optional fields set and entry 2
  // the invoice, so add new ones at the end.
  const auto anfragen = {
      Zahlungsanfrage::pruefe(Waehrung::bitcoin, kP2wpkh, std::nullopt).anfrage(),
      Zahlungsanfrage::pruefe(Waehrung::bitcoin, kTestP2wsh.toUpper(), QStringLiteral("test"), QStringLiteral("0,0015"),
                              QStringLiteral("Gr\u00fc\u00dfe \"x\" \\ \U0001F600"))
          .anfrage(),
      Zahlungsanfrage::pruefe(Waehrung::lightning, ln, std::nullopt, {}, QStringLiteral("Kaffee"), kKurzDanach)
          .anfrage(),
      Zahlungsanfrage::pruefe(Waehrung::monero, kMonero, std::nullopt, QStringLiteral("18446744.073709551615"))
          .anfrage(),
  };
  for (const auto& anfrage : anfragen) {
    // Has to be an ASSERT: the lines after it dereference the optional.
    ASSERT_TRUE(anfrage.has_value());
    SCOPED_TRACE(anfrage->alsJson().toStdString());
    EXPECT_EQ(Zahlungsanfrage::lies(anfrage->alsJson()), anfrage);
  }
  // Comparing the whole text fixes the key order and shows that absent fields are left out instead
  // of being written as null.
  const auto einfach = *Zahlungsanfrage::pruefe(Waehrung::bitcoin, kP2wpkh, std::nullopt).anfrage();
  EXPECT_EQ(einfach.alsJson(), QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"") + kP2wpkh + QStringLiteral("\"}"));
  const auto voll = *std::data(anfragen)[1];
  // The optional keys follow as b, n, t. The stored address is in lower case although it was given
  // in upper case, and "0,0015" is stored normalised. Quotes and backslashes are escaped, while
  // umlauts and the emoji are written as they are.
  EXPECT_EQ(voll.alsJson(), QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"") + kTestP2wsh +
                                QStringLiteral("\",\"b\":\"0.0015\",\"n\":\"Gr\u00fc\u00dfe \\\"x\\\" \\\\ "
                                               "\U0001F600\",\"t\":\"test\"}"));
  // An expired invoice still reads.
  EXPECT_TRUE(Zahlungsanfrage::lies(std::data(anfragen)[2]->alsJson()).has_value());
}

// Stored or received text has to be in normal form already. Upper case or a blank in the address
// and "0.50" as amount are cleaned up by pruefe, but refused here.
TEST(Zahlungsanfrage, ReadingRefusesInvalidTexts) {
  const QString a = QStringLiteral("\"a\":\"") + kP2wpkh + QLatin1Char('"');
  const QString basis = QStringLiteral("{\"v\":1,\"w\":\"btc\",") + a;
  const auto mit = [&](const QString& mehr) { return basis + mehr + QLatin1Char('}'); };
  // Pads a valid request to exactly `laenge` UTF-16 code units with an ignored member.
  const auto aufLaenge = [&](qsizetype laenge) {
    const QString kopf = basis + QStringLiteral(",\"q\":\"");
    // The 2 stands for the closing quote and brace. With kopf at 71 units, a length of 4096 takes
    // 4023 fill characters: 71 + 4023 + 2 = 4096.
    return kopf + QString(laenge - kopf.size() - 2, QLatin1Char('x')) + QStringLiteral("\"}");
  };
  struct Fall {
    const char* name;
    QString text;
    bool gelesen;
  };
  // Unknown keys are ignored and a null amount counts as absent, but known keys are strict about
  // type and value: v must be the integer 1, so 1.0 fails, and b must be a string. The fields must
  // also agree with one another: no b for Lightning, no t for Monero, and a test address needs a t
  // while a main address must not have one.
  const Fall faelle[] = {
      {"plain", mit({}), true},
      {"other keys of any name", mit(QStringLiteral(",\"zz\":[1,{}],\"\":null")), true},
      {"4096 code units", aufLaenge(4096), true},
      {"4097 code units", aufLaenge(4097), false},
      {"empty", QString(), false},
      {"not JSON", QStringLiteral("{\"v\":1,"), false},
      {"an array", QStringLiteral("[1]"), false},
      {"v 2", QStringLiteral("{\"v\":2,\"w\":\"btc\",") + a + QLatin1Char('}'), false},
      {"v 1.0", QStringLiteral("{\"v\":1.0,\"w\":\"btc\",") + a + QLatin1Char('}'), false},
      {"v missing", QStringLiteral("{\"w\":\"btc\",") + a + QLatin1Char('}'), false},
      {"w upper case", QStringLiteral("{\"v\":1,\"w\":\"BTC\",") + a + QLatin1Char('}'), false},
      {"w a number", QStringLiteral("{\"v\":1,\"w\":0,") + a + QLatin1Char('}'), false},
      {"a upper case", QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"") + kP2wpkh.toUpper() + QStringLiteral("\"}"),
       false},
      {"a with a blank", QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\" ") + kP2wpkh + QStringLiteral("\"}"), false},
      {"a missing", QStringLiteral("{\"v\":1,\"w\":\"btc\"}"), false},
      {"b normalised", mit(QStringLiteral(",\"b\":\"0.5\"")), true},
      {"b not normalised", mit(QStringLiteral(",\"b\":\"0.50\"")), false},
      {"b a number", mit(QStringLiteral(",\"b\":0.5")), false},
      {"b null", mit(QStringLiteral(",\"b\":null")), true},
      {"b for Lightning",
       QStringLiteral("{\"v\":1,\"w\":\"ln\",\"a\":\"") + invoice("lnbc") + QStringLiteral("\",\"b\":\"1\"}"), false},
      {"t with Monero",
       QStringLiteral("{\"v\":1,\"w\":\"xmr\",\"a\":\"") + kMonero + QStringLiteral("\",\"t\":\"test\"}"), false},
      {"t main", mit(QStringLiteral(",\"t\":\"main\"")), false},
      {"t test with a main address", mit(QStringLiteral(",\"t\":\"test\"")), false},
      {"t signet with a test address",
       QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"") + kTestP2wsh + QStringLiteral("\",\"t\":\"signet\"}"), true},
      {"test address without t", QStringLiteral("{\"v\":1,\"w\":\"btc\",\"a\":\"") + kTestP2wsh + QStringLiteral("\"}"),
       false},
      {"n of 140 code points", mit(QStringLiteral(",\"n\":\"") + QString(140, QLatin1Char('n')) + QLatin1Char('"')),
       true},
      {"n of 141 code points", mit(QStringLiteral(",\"n\":\"") + QString(141, QLatin1Char('n')) + QLatin1Char('"')),
       false},
      {"n a number", mit(QStringLiteral(",\"n\":5")), false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Zahlungsanfrage::lies(f.text).has_value(), f.gelesen);
  }
  // The note is the one field shown here that lies cleans instead of refusing. The doubled
  // backslashes leave the escapes in the JSON text, so the parser turns them into a line break and
  // a zero-width space before the cleaning sees them.
  const auto gereinigt = Zahlungsanfrage::lies(mit(QStringLiteral(",\"n\":\" Miete\\n\\u200bMai \"")));
  ASSERT_TRUE(gereinigt.has_value());
  EXPECT_EQ(gereinigt->notiz(), QStringLiteral("Miete Mai"));
  EXPECT_EQ(Zahlungsanfrage::lies(mit(QStringLiteral(",\"n\":\" \\t\"")))->notiz(), std::nullopt);
}

TEST(Zahlungsanfrage, PlainTextLinksAndAmountTexts) {
  const auto btc = *Zahlungsanfrage::pruefe(Waehrung::bitcoin, kTestP2wsh, QStringLiteral("signet"),
                                            QStringLiteral("0.0015"), QStringLiteral("Miete"))
                        .anfrage();
  // The full text is fixed because older program versions show it in place of the card. The test
  // network warning comes before the amount, since the link itself does not name the network.
  EXPECT_EQ(btc.alsKlartext(),
            QStringLiteral("Zahlungsanfrage / Payment request\n"
                           "TESTNETZ signet, kein echtes Geld / TESTNET, not real money\n"
                           "Bitcoin \u00b7 0.0015 BTC\n"
                           "Miete\n"
                           "`bitcoin:") +
                kTestP2wsh +
                QStringLiteral("?amount=0.0015`\n"
                               "Neuere Kelto-Fassungen zeigen hier eine Karte mit QR-Code. / Newer Kelto versions "
                               "show a card with a QR code."));
  EXPECT_EQ(btc.satText(), std::nullopt);

  const auto xmr = *Zahlungsanfrage::pruefe(Waehrung::monero, kMonero, std::nullopt, QStringLiteral("1.5")).anfrage();
  EXPECT_EQ(xmr.qrInhalt(), QStringLiteral("monero:") + kMonero + QStringLiteral("?tx_amount=1.5"));
  EXPECT_EQ(xmr.betragText(), QStringLiteral("1.5 XMR"));
  const auto ohne = *Zahlungsanfrage::pruefe(Waehrung::bitcoin, kP2wpkh, std::nullopt).anfrage();
  EXPECT_EQ(ohne.betragText(), std::nullopt);
  EXPECT_EQ(ohne.rechnung(), std::nullopt);
  // Skips the heading line. Without amount and note the currency stands alone, and the link
  // follows directly.
  EXPECT_EQ(ohne.alsKlartext().split(QLatin1Char('\n')).mid(1, 2),
            QStringList({QStringLiteral("Bitcoin"),
                         QLatin1Char('`') + QStringLiteral("bitcoin:") + kP2wpkh + QLatin1Char('`')}));

  struct Ln {
    const char* hrp;
    std::optional<QString> betrag;
    std::optional<QString> sat;
  };
  // The suffix in the prefix scales the amount: u is a millionth, n a thousand-millionth and p a
  // million-millionth of a bitcoin. So 2500u is 0.0025 BTC or 250 000 sat, and 10050p is 1005
  // millisatoshi, shown as 1.005 sat. Without a number there is no amount text.
  const Ln faelle[] = {
      {"lnbc2500u", QStringLiteral("0.0025 BTC"), QStringLiteral("250 000 sat")},
      {"lnbc12345678900p", QStringLiteral("0.0123456789 BTC"), QStringLiteral("1 234 567.89 sat")},
      {"lnbc10n", QStringLiteral("0.00000001 BTC"), QStringLiteral("1 sat")},
      {"lnbc10050p", QStringLiteral("0.00000001005 BTC"), QStringLiteral("1.005 sat")},
      {"lnbc", std::nullopt, std::nullopt},
  };
  for (const Ln& f : faelle) {
    SCOPED_TRACE(f.hrp);
    const QString rechnung = invoice(f.hrp);
    const auto ln =
        *Zahlungsanfrage::pruefe(Waehrung::lightning, rechnung, std::nullopt, {}, {}, kKurzDanach).anfrage();
    // An invoice's amount stays in the invoice: betrag() is empty even when betragText() and
    // satText() have something to show.
    EXPECT_EQ(ln.betrag(), std::nullopt);
    EXPECT_EQ(ln.betragText(), f.betrag);
    EXPECT_EQ(ln.satText(), f.sat);
    EXPECT_EQ(ln.bezahlLink(), QStringLiteral("lightning:") + rechnung);
    // Upper case lets a QR code use its denser alphanumeric mode, which has no lower-case letters.
    // Bech32 text may be written in either case, so the invoice stays valid.
    EXPECT_EQ(ln.qrInhalt(), QStringLiteral("LIGHTNING:") + rechnung.toUpper());
    EXPECT_EQ(ln.rechnung()->betragMsat().has_value(), f.sat.has_value());
    EXPECT_EQ(ln.alsKlartext().split(QLatin1Char('\n'))[1],
              f.betrag ? QStringLiteral("Lightning \u00b7 ") + *f.betrag : QStringLiteral("Lightning"));
  }
  // One bitcoin is 100,000,000 sat of 1000 millisatoshi each. Whole amounts, and zero, come out
  // without a decimal point.
  EXPECT_EQ(Zahlungsanfrage::btcAusMsat(100'000'000'000), QStringLiteral("1"));
  EXPECT_EQ(Zahlungsanfrage::btcAusMsat(0), QStringLiteral("0"));
  // Groups are counted from the right, and a number of three digits gets no gap in front.
  EXPECT_EQ(Zahlungsanfrage::_tausender(QStringLiteral("1234567")), QStringLiteral("1 234 567"));
  EXPECT_EQ(Zahlungsanfrage::_tausender(QStringLiteral("123")), QStringLiteral("123"));
  EXPECT_EQ(Zahlungsanfrage::_tausender(QStringLiteral("1234")), QStringLiteral("1 234"));
}

TEST(Zahlungsanfrage, RecognisingCurrencies) {
  struct Fall {
    QString text;
    std::optional<Waehrung> erwartet;
  };
  // Recognition goes by shape and checks no checksum: "lntb" or "tb1" alone is enough, in either
  // case. Bare addresses need a fitting first character, length and alphabet together. A Monero
  // address starting with 1 is too long for Bitcoin, a short one starting with 4 fits neither, and
  // a final 0 is not a Base58 character.
  const Fall faelle[] = {
      {QStringLiteral("Lightning:x"), Waehrung::lightning},
      {QStringLiteral("LNBC1xyz"), Waehrung::lightning},
      {QStringLiteral("lntb"), Waehrung::lightning},
      {QStringLiteral("lnsb1"), Waehrung::lightning},
      {QStringLiteral("monero:x"), Waehrung::monero},
      {QStringLiteral(" bitcoin:x"), Waehrung::bitcoin},
      {QStringLiteral("BC1Q"), Waehrung::bitcoin},
      {QStringLiteral("tb1"), Waehrung::bitcoin},
      {QStringLiteral("bcrt1"), Waehrung::bitcoin},
      {kMonero, Waehrung::monero},
      {QStringLiteral("1FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2mo"), Waehrung::bitcoin},
      {QStringLiteral("36j4NfKv6Akva9amjWrLG6MuSQym1GuEmm"), Waehrung::bitcoin},
      {QStringLiteral("1") + kMonero.mid(1), std::nullopt},
      {QStringLiteral("4FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2mo"), std::nullopt},
      {QStringLiteral("1FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2m0"), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.text.toStdString());
    EXPECT_EQ(Zahlungsanfrage::erkenne(f.text), f.erwartet);
  }
}

// White space and invisible characters are treated differently. A run of blanks, tabs, line breaks
// or line separators becomes one blank, whereas zero-width spaces, soft hyphens and tag characters
// vanish without a gap. The zero-width joiner is kept because compound emoji depend on it.
TEST(Zahlungsanfrage, CleaningNotes) {
  EXPECT_EQ(Zahlungsanfrage::bereinigeText(QStringLiteral("  a\r\n\tb\u2028c\u2029 d  ")), QStringLiteral("a b c d"));
  EXPECT_EQ(Zahlungsanfrage::bereinigeText(QStringLiteral("a\u200bb\u00adc\ufeff")), QStringLiteral("abc"));
  EXPECT_EQ(Zahlungsanfrage::bereinigeText(QStringLiteral("a") + QString::fromUcs4(U"\U000E0001\U000E007F") +
                                           QStringLiteral("b")),
            QStringLiteral("ab"));
  EXPECT_EQ(Zahlungsanfrage::bereinigeText(QStringLiteral("a\u200db \u3000 c")), QStringLiteral("a\u200db c"));
}

TEST(Zahlungsanfrage, EnumerationsAndTheirTexts) {
  // These codes are the values of "w" in the JSON, so changing one would make existing requests
  // unreadable. Numbers and display names give no currency rather than an error.
  EXPECT_EQ(Waehrung::vonCode(json::Json("ln")), Waehrung::lightning);
  EXPECT_EQ(Waehrung::vonCode(json::Json("xmr")), Waehrung::monero);
  EXPECT_EQ(Waehrung::vonCode(json::Json("btc")), Waehrung::bitcoin);
  EXPECT_EQ(Waehrung::vonCode(json::Json(0)), std::nullopt);
  EXPECT_EQ(Waehrung::vonCode(json::Json("Bitcoin")), std::nullopt);
  const Waehrung ln = Waehrung::lightning;
  EXPECT_EQ(ln.toString(), QStringLiteral("Waehrung.lightning"));
  // The unit is BTC but the decimals are 11, three more than Bitcoin's eight, because Lightning
  // counts in thousandths of a satoshi.
  EXPECT_EQ(QStringList({ln.code(), ln.anzeigeName(), ln.einheit(), QString::number(ln.stellen()),
                         QString::number(ln.index())}),
            QStringList({"ln", "Lightning", "BTC", "11", "1"}));
  const Waehrung xmr = Waehrung::monero;
  EXPECT_EQ(QStringList({xmr.code(), xmr.anzeigeName(), xmr.einheit(), QString::number(xmr.stellen())}),
            QStringList({"xmr", "Monero", "XMR", "12"}));
  EXPECT_EQ(toString(ZahlungsFehler::falscheWaehrung), QStringLiteral("ZahlungsFehler.falscheWaehrung"));
  EXPECT_EQ(textSchluessel(ZahlungsFehler::woerter), QStringLiteral("payErr_woerter"));
}

}  // namespace
}  // namespace kelto
