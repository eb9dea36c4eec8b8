/*
 * Turns user input or stored JSON into a checked Zahlungsanfrage and renders it as JSON, link, QR
 * content or plain text. pruefe is forgiving: it cleans the input, unpacks payment links,
 * normalises target and amount, and reports why something failed. lies is strict and accepts a
 * target or amount only if it is already in the normal form that pruefe stores. The output methods
 * rely on this and check nothing again. For Lightning, the amount lives in the invoice itself,
 * which is parsed anew whenever it is needed.
 */
#include "core/zahlung/zahlungsanfrage.h"

#include "base/async/clock.h"
#include "base/codec.h"
#include "base/errors.h"
#include "core/zahlung/zeichen.h"

#include <QHash>
#include <QStringList>

#include <algorithm>

namespace kelto {

namespace {

int hexZiffer(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

// One component of a URL query: "+" is a blank, "%XY" a byte; the bytes must be UTF-8.
std::optional<QString> anfrageTeil(QStringView text) {
  // Collects bytes rather than characters, because one character may be spread over several
  // escapes: "%C3%A4" is two bytes but one letter. Only the finished sequence can be checked as
  // UTF-8.
  QByteArray bytes;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('+')) {
      bytes += ' ';
    } else if (c == QLatin1Char('%')) {
      // Both hex digits must exist, so a text ending in "%" or "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hoch = hexZiffer(text[i + 1]);
      const int tief = hexZiffer(text[i + 2]);
      if (hoch < 0 || tief < 0) return std::nullopt;
      bytes += static_cast<char>(hoch * 16 + tief);
      i += 2;
    } else {
      bytes += text.mid(i, 1).toUtf8();
    }
  }
  return codec::strictUtf8(bytes);
}

// The pairs of a URL query; a later key replaces an earlier one.
std::optional<QHash<QString, QString>> anfrageZerlegen(QStringView abfrage) {
  QHash<QString, QString> paare;
  for (const QStringView element : abfrage.split(QLatin1Char('&'))) {
    const qsizetype gleich = element.indexOf(QLatin1Char('='));
    // Skips empty elements, as in "a=1&&b=2", and values without a key.
    if (element.isEmpty() || gleich == 0) continue;
    const auto schluessel = anfrageTeil(gleich < 0 ? element : element.left(gleich));
    // Only the first "=" separates, so "a=b=c" has the value "b=c". A key without "=" gets an
    // empty value.
    const auto wert = gleich < 0 ? std::optional<QString>(QString()) : anfrageTeil(element.mid(gleich + 1));
    // One undecodable part rejects the whole query, not just its own pair.
    if (!schluessel || !wert) return std::nullopt;
    paare.insert(*schluessel, *wert);
  }
  return paare;
}

}  // namespace

Zahlungsanfrage::Zahlungsanfrage(Waehrung waehrung, QString ziel, std::optional<QString> betrag,
                                 std::optional<QString> notiz, std::optional<QString> testnetz)
    : _waehrung(waehrung),
      _ziel(std::move(ziel)),
      _betrag(std::move(betrag)),
      _notiz(std::move(notiz)),
      _testnetz(std::move(testnetz)) {}

ZahlungsPruefung Zahlungsanfrage::pruefe(Waehrung waehrung, const QString& ziel, const std::optional<QString>& testnetz,
                                         const QString& betragEingabe, const QString& notizEingabe,
                                         std::optional<Zeit> jetzt) {
  // A wrong network is a programming error and throws before any input is looked at; wrong user
  // input is returned as a failure instead.
  if (testnetz) {
    if (waehrung != Waehrung::bitcoin) {
      throw argumentError("testnetz", QStringLiteral("nur fuer Bitcoin, war \"%1\"").arg(*testnetz));
    }
    if (!_testnetze().contains(*testnetz)) {
      throw argumentError("testnetz", QStringLiteral("unbekanntes Testnetz \"%1\"").arg(*testnetz));
    }
  }
  const auto fehlschlag = [](ZahlungsFehler f, std::optional<Waehrung> erkannt = std::nullopt) {
    return ZahlungsPruefung(ZahlungsPruefung::failed(f), erkannt);
  };
  // Must see the raw input: the cleaning below removes all whitespace and with it the borders
  // between words. Both fields are tested, as either could receive the wrong paste.
  if (siehtAusWieWoerter(ziel) || siehtAusWieWoerter(notizEingabe)) return fehlschlag(ZahlungsFehler::woerter);

  QString sauber = zeichen::behalte(ziel, [](char32_t c) { return !zeichen::istUnsichtbar(c); });
  sauber = zeichen::behalte(sauber, [](char32_t c) { return !zeichen::istTagZeichen(c); });
  // Whitespace goes everywhere, not only at the edges, so an address broken over several lines is
  // joined again.
  sauber = zeichen::behalte(sauber, [](char32_t c) { return !zeichen::istLeerraum(c); });
  if (sauber.isEmpty()) return fehlschlag(ZahlungsFehler::leer);

  QString betragText = zeichen::ohneRandLeerraum(betragEingabe);

  // A payment link: the target is its path; its amount counts only when none was typed.
  const qsizetype doppelpunkt = sauber.indexOf(QLatin1Char(':'));
  // Without a colon the scheme is empty. With an unknown scheme the text stays whole and goes to
  // the target check with its colon.
  const QString schema = doppelpunkt < 0 ? QString() : sauber.left(doppelpunkt).toLower();
  if (schema == QLatin1String("bitcoin") || schema == QLatin1String("lightning") || schema == QLatin1String("monero")) {
    const QString rest = sauber.mid(doppelpunkt + 1);
    const qsizetype frage = rest.indexOf(QLatin1Char('?'));
    sauber = frage < 0 ? rest : rest.left(frage);
    // A typed amount wins, and the query is then not even decoded.
    if (frage >= 0 && betragText.isEmpty()) {
      const auto paare = anfrageZerlegen(QStringView(rest).mid(frage + 1));
      if (!paare) return fehlschlag(ZahlungsFehler::unbekannt);
      if (paare->contains(QStringLiteral("amount"))) {
        betragText = paare->value(QStringLiteral("amount"));
      } else {
        // If this key is missing too, value returns an empty string, which means no amount further
        // down.
        betragText = paare->value(QStringLiteral("tx_amount"));
      }
    }
  }
  // Needed a second time because removing scheme and query can leave nothing, as with
  // "bitcoin:?amount=1".
  if (sauber.isEmpty()) return fehlschlag(ZahlungsFehler::leer);
  if (std::any_of(sauber.begin(), sauber.end(), [](QChar c) { return c.unicode() < 33 || c.unicode() > 126; })) {
    return fehlschlag(ZahlungsFehler::unbekannt);
  }

  // Determined before the check so that the failures from here on can also carry the recognised
  // currency.
  const std::optional<Waehrung> erkannt = erkenne(sauber);
  const ZielErgebnis geprueft = _pruefeZiel(waehrung, sauber, testnetz);
  if (const std::optional<ZahlungsFehler> fehler = geprueft.fehler()) {
    // The wrong currency is reported only if the target really passes the check of the recognised
    // one. Otherwise the user gets the original reason, such as a bad checksum.
    if (erkannt && *erkannt != waehrung && _pruefeZiel(*erkannt, sauber).isOk()) {
      return fehlschlag(ZahlungsFehler::falscheWaehrung, erkannt);
    }
    return fehlschlag(*fehler, erkannt);
  }

  std::optional<QString> betrag;
  if (waehrung == Waehrung::lightning) {
    // A typed or linked amount is ignored for Lightning: betrag stays empty, and betragText later
    // reads the invoice.
    const auto rechnung = LightningRechnung::lies(*geprueft.ziel()).rechnung();
    const Zeit zeitpunkt = jetzt.value_or(zeitAusMikros(async::systemClock().nowMicros()));
    if (rechnung && rechnung->abgelaufen(zeitpunkt)) {
      return fehlschlag(ZahlungsFehler::abgelaufen, erkannt);
    }
  } else if (!betragText.isEmpty()) {
    // A single comma is taken as the decimal sign, so "0,5" becomes "0.5". Texts such as "1,234.5"
    // or "1,2,3" stay as they are for _betragNormal to judge.
    if (betragText.count(QLatin1Char(',')) == 1 && !betragText.contains(QLatin1Char('.'))) {
      betragText.replace(QLatin1Char(','), QLatin1Char('.'));
    }
    betrag = _betragNormal(betragText, waehrung);
    if (!betrag) return fehlschlag(ZahlungsFehler::betrag, erkannt);
  }

  const QString notiz = bereinigeText(notizEingabe);
  // Counts code points, not UTF-16 units, so a character outside the basic plane counts once.
  // Exactly 140 is allowed.
  if (zeichen::codepunkte(notiz) > kLaengsteNotiz) return fehlschlag(ZahlungsFehler::notiz, erkannt);

  return ZahlungsPruefung(
      ZahlungsPruefung::ok(Zahlungsanfrage(waehrung, *geprueft.ziel(), betrag,
                                           notiz.isEmpty() ? std::nullopt : std::optional(notiz), testnetz)),
      erkannt);
}

// Expiry is not tested here, as there is no time to compare with. Unlike target and amount, a note
// need not be in normal form: it is cleaned, and dropped if nothing remains.
std::optional<Zahlungsanfrage> Zahlungsanfrage::lies(const QString& text) {
  if (text.isEmpty() || text.size() > kLaengsterText) return std::nullopt;
  const auto json = json::tryParse(text.toUtf8());
  if (!json || !json->is_object()) return std::nullopt;
  const auto mitglied = [&](const char* key) { return json::findValue(*json, key); };
  const json::Json* v = mitglied("v");
  // Only version 1 is understood; the integer test also turns away "1" as text and 1.0.
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  const json::Json* w = mitglied("w");
  const auto gelesen = w ? Waehrung::vonCode(*w) : std::nullopt;
  const json::Json* a = mitglied("a");
  if (!gelesen || !a || !a->is_string()) return std::nullopt;
  const Waehrung waehrung = *gelesen;
  const QString ziel = QString::fromStdString(a->get<std::string>());

  std::optional<QString> testnetz;
  if (const json::Json* t = mitglied("t")) {
    if (waehrung != Waehrung::bitcoin || !t->is_string()) return std::nullopt;
    testnetz = QString::fromStdString(t->get<std::string>());
    if (!_testnetze().contains(*testnetz)) return std::nullopt;
  }
  const ZielErgebnis geprueft = _pruefeZiel(waehrung, ziel, testnetz);
  // One comparison covers two cases: a refused target yields nullopt, which never equals a text,
  // and a valid but not normalised one differs from its normal form.
  if (geprueft.ziel() != ziel) return std::nullopt;

  std::optional<QString> betrag;
  if (const json::Json* b = mitglied("b")) {
    if (!b->is_string() || waehrung == Waehrung::lightning) return std::nullopt;
    betrag = QString::fromStdString(b->get<std::string>());
    // Works like the target comparison: an invalid amount gives nullopt, and an unusual spelling
    // gives a different text.
    if (_betragNormal(*betrag, waehrung) != betrag) return std::nullopt;
  }
  std::optional<QString> notiz;
  if (const json::Json* n = mitglied("n")) {
    if (!n->is_string()) return std::nullopt;
    const QString sauber = bereinigeText(QString::fromStdString(n->get<std::string>()));
    if (zeichen::codepunkte(sauber) > kLaengsteNotiz) return std::nullopt;
    if (!sauber.isEmpty()) notiz = sauber;
  }
  return Zahlungsanfrage(waehrung, ziel, betrag, notiz, testnetz);
}

// Writes the keys that lies reads. Absent values are left out rather than written as null, since
// lies refuses a null there.
QString Zahlungsanfrage::alsJson() const {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["w"] = json::str(_waehrung.code());
  j["a"] = json::str(_ziel);
  if (_betrag) j["b"] = json::str(*_betrag);
  if (_notiz) j["n"] = json::str(*_notiz);
  if (_testnetz) j["t"] = json::str(*_testnetz);
  return QString::fromUtf8(json::compact(j));
}

QString Zahlungsanfrage::bezahlLink() const {
  switch (_waehrung.wert()) {
    case Waehrung::lightning:
      return QStringLiteral("lightning:") + _ziel;
    case Waehrung::monero:
      // The amount key differs by currency: "tx_amount" for Monero, "amount" for Bitcoin. pruefe
      // understands both. Neither the note nor the test network is part of the link.
      return QStringLiteral("monero:") + _ziel + (_betrag ? QStringLiteral("?tx_amount=") + *_betrag : QString());
    case Waehrung::bitcoin:
      break;
  }
  return QStringLiteral("bitcoin:") + _ziel + (_betrag ? QStringLiteral("?amount=") + *_betrag : QString());
}

QString Zahlungsanfrage::qrInhalt() const {
  // Bech32 permits all upper case, and QR codes store upper-case letters more compactly. The other
  // links keep their case, because it carries meaning in Base58 addresses.
  if (_waehrung == Waehrung::lightning) return QStringLiteral("LIGHTNING:") + _ziel.toUpper();
  return bezahlLink();
}

std::optional<LightningRechnung> Zahlungsanfrage::rechnung() const {
  if (_waehrung != Waehrung::lightning) return std::nullopt;
  return LightningRechnung::lies(_ziel).rechnung();
}

std::optional<QString> Zahlungsanfrage::betragText() const {
  if (_waehrung == Waehrung::lightning) {
    const auto r = rechnung();
    if (!r || !r->betragMsat()) return std::nullopt;
    return btcAusMsat(*r->betragMsat()) + QStringLiteral(" BTC");
  }
  if (!_betrag) return std::nullopt;
  return *_betrag + QLatin1Char(' ') + _waehrung.einheit();
}

std::optional<QString> Zahlungsanfrage::satText() const {
  // rechnung is empty for other currencies, so only Lightning requests with a fixed amount get a
  // text.
  const auto r = rechnung();
  if (!r || !r->betragMsat()) return std::nullopt;
  const std::uint64_t msat = *r->betragMsat();
  const QString sat = _tausender(QString::number(msat / 1000));
  const std::uint64_t rest = msat % 1000;
  if (rest == 0) return sat + QStringLiteral(" sat");
  // Padding to three digits keeps the place value: 1050 msat leaves 50, which becomes "050" and
  // then "05", giving "1.05 sat". The rest is not zero here, so the trimming stops at a digit.
  QString bruch = QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
  while (bruch.endsWith(QLatin1Char('0'))) bruch.chop(1);
  return sat + QLatin1Char('.') + bruch + QStringLiteral(" sat");
}

QString Zahlungsanfrage::alsKlartext() const {
  QStringList zeilen = {QStringLiteral("Zahlungsanfrage / Payment request")};
  // The link does not name the test network, so this line is the only hint to it in the text.
  if (_testnetz)
    zeilen << QStringLiteral("TESTNETZ ") + *_testnetz + QStringLiteral(", kein echtes Geld / TESTNET, not real money");
  const auto betrag = betragText();
  zeilen << (betrag ? _waehrung.anzeigeName() + QStringLiteral(" \u00b7 ") + *betrag : _waehrung.anzeigeName());
  if (_notiz) zeilen << *_notiz;
  zeilen << QLatin1Char('`') + bezahlLink() + QLatin1Char('`');
  zeilen << QStringLiteral(
      "Neuere Kelto-Fassungen zeigen hier eine Karte mit QR-Code. / Newer Kelto versions show a card with a QR code.");
  return zeilen.join(QLatin1Char('\n'));
}

const QStringList& Zahlungsanfrage::_testnetze() {
  static const QStringList testnetze = {QStringLiteral("test"), QStringLiteral("signet"), QStringLiteral("regtest")};
  return testnetze;
}

}  // namespace kelto
