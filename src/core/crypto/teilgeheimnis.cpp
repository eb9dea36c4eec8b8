// Threshold sharing of the recovery words: Shamir's scheme over GF(2^8), one polynomial per
// secret byte, shares evaluated at x = 1..n and combined by Lagrange interpolation at x = 0.
#include "core/crypto/teilgeheimnis.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "core/crypto/bip39.h"

#include <QHash>
#include <QRegularExpression>

#include <cstring>
#include <set>

namespace kelto {

namespace {

// Contains a hyphen itself, so ausText sees it as two pieces, KELTO and TEIL.
constexpr char kMarke[] = "KELTO-TEIL";
constexpr int kWoerter = 12;
// Twelve words of 11 bits make 132 bits: 128 bits of entropy, which are these 16 bytes, and 4 bits
// of BIP39 checksum.
constexpr qsizetype kEntropie = 16;
constexpr char kTeilAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Because this never returns, callers may use an optional right after a failed check has been
// ruled out.
[[noreturn]] void fehler(const QString& message) { throw TeilgeheimnisException(message); }

// A short hash of the whole secret that travels in each version-2 share, so setzeZusammen can tell
// whether the rebuilt bytes are the ones that were split.
QByteArray fingerabdruckVon(const SecretBytes& geheimnis) {
  return crypto::sha256(geheimnis.view()).first(Teil::kKennungLaenge);
}

// Equality of two byte strings whose time does not depend on where they differ.
bool gleich(QByteArrayView a, QByteArrayView b) { return constantTimeEquals(a, b); }

// Covers version, threshold and share number as well as the payload, so a typo in the numbers is
// noticed too. The payload must be the base32 text without group hyphens, or writer and reader
// compute different sums.
QString pruefsumme(int version, int schwelle, int teilnummer, const QString& nutzlast) {
  const QString text = QStringLiteral("%1-%2-%3-%4-%5")
                           .arg(QLatin1String(kMarke))
                           .arg(version)
                           .arg(schwelle)
                           .arg(teilnummer)
                           .arg(nutzlast);
  // Four base32 characters carry 20 bits, so a random typo slips through about once in a million.
  return codec::base32Encode(crypto::sha256(text.toUtf8())).left(4);
}

// Strict base32 without padding, with the share's own messages.
SecretBytes base32Lesen(const QString& text) {
  // Whole bytes never leave 1, 3 or 6 characters over: 1 to 4 trailing bytes take 2, 4, 5 or 7
  // characters.
  const qsizetype rest = text.size() % 8;
  if (rest != 0 && rest != 2 && rest != 4 && rest != 5 && rest != 7)
    fehler(QStringLiteral("Teil hat eine ungueltige Laenge"));
  // Rounds down, because the last bits may be filler: 7 characters are 35 bits, which hold 4 bytes
  // and 3 filler bits. The loop writes one byte for every full 8 bits, so it fills exactly this
  // size.
  SecretBytes bytes(static_cast<std::size_t>(text.size() * 5 / 8));
  std::uint32_t puffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (const QChar zeichen : text) {
    // strchr would also find the terminating null of the alphabet, so a null character is sorted
    // out first. The limit of 128 keeps the narrowing cast from turning another character into a
    // valid letter.
    const char* stelle = zeichen.unicode() < 128 && zeichen.unicode() != 0
                             ? std::strchr(kTeilAlphabet, static_cast<char>(zeichen.unicode()))
                             : nullptr;
    if (stelle == nullptr) {
      fehler(QStringLiteral("ungueltiges Zeichen \"%1\" im Teil; erlaubt sind A-Z und 2-7").arg(zeichen));
    }
    puffer = (puffer << 5) | static_cast<std::uint32_t>(stelle - kTeilAlphabet);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes[n++] = static_cast<std::uint8_t>(puffer >> bits);
      // Drops the bits already written, so at most 7 remain and the next shift cannot overflow.
      puffer &= (1u << bits) - 1;
    }
  }
  // What remains is filler and must be zero, so each byte string has only one accepted spelling:
  // "AA" reads as one zero byte, while "AB" is refused.
  if (puffer != 0) fehler(QStringLiteral("Teil ist beschaedigt (Fuellbits)"));
  return bytes;
}

// A piece of the share text that must be a number: digits only, within int.
std::optional<int> zahl(const QString& stueck) {
  // toInt alone would also take a sign or surrounding blanks.
  for (const QChar c : stueck) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  // Stays false for an empty piece and for a number too large for int.
  bool ok = false;
  const int wert = stueck.toInt(&ok);
  return ok ? std::optional<int>(wert) : std::nullopt;
}

}  // namespace

// GF(2^8) multiplication: shift-and-add, doubling b and reducing by 0x11B on overflow.
std::uint8_t Gf256::mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if ((a & 1) != 0) p ^= b;
    // The top bit is remembered before the shift pushes it out; the 0x100 part of 0x11B is dropped
    // by the cast, so only 0x1B is left to add. Doubling 0x80 thus gives 0x1B.
    const bool hoch = (b & 0x80) != 0;
    b = static_cast<std::uint8_t>(b << 1);
    if (hoch) b ^= 0x1B;
    a >>= 1;
  }
  return p;
}

// a^254 = a^-1 by square-and-multiply.
std::uint8_t Gf256::inv(std::uint8_t a) {
  if (a == 0) throw ArgumentError(QStringLiteral("0 hat in GF(256) kein Inverses"));
  std::uint8_t ergebnis = 1;
  std::uint8_t basis = a;
  // 254 is 11111110 in binary, so the first round only squares and the other seven multiply in
  // a^2, a^4 up to a^128.
  for (int e = 254; e > 0; e >>= 1) {
    if ((e & 1) != 0) ergebnis = mul(ergebnis, basis);
    basis = mul(basis, basis);
  }
  return ergebnis;
}

// Clones the bytes, so the caller keeps its own buffer. ausText leaves the range checks to this
// constructor: its number reader lets 0 or 99 through, and the refusal comes from here.
Teil::Teil(std::optional<QByteArray> fingerabdruck, QByteArray gruppenKennung, int schwelle, int teilnummer,
           const SecretBytes& daten)
    : _fingerabdruck(std::move(fingerabdruck)),
      _gruppenKennung(std::move(gruppenKennung)),
      _schwelle(schwelle),
      _teilnummer(teilnummer),
      _daten(std::make_shared<const SecretBytes>(daten.clone())) {
  if (_fingerabdruck && _fingerabdruck->size() != kKennungLaenge) {
    fehler(QStringLiteral("Fingerabdruck muss 4 Byte lang sein"));
  }
  if (schwelle < kMinSchwelle || schwelle > kMaxTeile) {
    fehler(QStringLiteral("Schwelle muss zwischen %1 und %2 liegen, war %3")
               .arg(kMinSchwelle)
               .arg(kMaxTeile)
               .arg(schwelle));
  }
  // Index 0 is excluded because the polynomial's value there is the secret itself.
  if (teilnummer < 1 || teilnummer > kMaxTeile) {
    fehler(QStringLiteral("Teilnummer muss zwischen 1 und %1 liegen, war %2").arg(kMaxTeile).arg(teilnummer));
  }
  if (_gruppenKennung.size() != kKennungLaenge) fehler(QStringLiteral("Gruppenkennung muss 4 Byte lang sein"));
  if (_daten->empty()) fehler(QStringLiteral("Teil enthaelt keine Daten"));
}

QString Teil::beschreibung() const { return QStringLiteral("Teil(%1 von mind. %2)").arg(_teilnummer).arg(_schwelle); }

bool operator==(const Teil& a, const Teil& b) {
  return a._schwelle == b._schwelle && a._teilnummer == b._teilnummer && a._gruppenKennung == b._gruppenKennung &&
         a._daten->view() == b._daten->view() && a._fingerabdruck == b._fingerabdruck;
}

// Leaves out the fingerprint that operator== compares. Equal shares still hash alike; a share with
// and one without fingerprint merely collide.
std::size_t Teil::hash(std::size_t seed) const {
  return qHashMulti(seed, _schwelle, _teilnummer, _gruppenKennung, _daten->view());
}

// The payload is group id, fingerprint if there is one, then share bytes, and the fingerprint
// alone decides the version. A 16-byte secret in version 2 gives 24 bytes or 39 base32 characters:
// nine groups of 4 and one of 3.
QString Teil::alsText() const {
  const int version = _fingerabdruck ? 2 : 1;
  SecretBytes nutzlast(static_cast<std::size_t>(kKennungLaenge) * (_fingerabdruck ? 2 : 1) + _daten->size());
  std::size_t n = 0;
  for (const char b : _gruppenKennung) nutzlast[n++] = static_cast<std::uint8_t>(b);
  if (_fingerabdruck) {
    for (const char b : *_fingerabdruck) nutzlast[n++] = static_cast<std::uint8_t>(b);
  }
  for (std::size_t i = 0; i < _daten->size(); ++i) nutzlast[n++] = (*_daten)[i];
  const QString base32 = codec::base32Encode(nutzlast.view());
  QStringList gruppen;
  for (qsizetype i = 0; i < base32.size(); i += 4) gruppen.append(base32.mid(i, 4));
  return QStringLiteral("%1-%2-%3-%4-%5-%6")
      .arg(QLatin1String(kMarke))
      .arg(version)
      .arg(_schwelle)
      .arg(_teilnummer)
      .arg(gruppen.join(QLatin1Char('-')), pruefsumme(version, _schwelle, _teilnummer, base32));
}

Teil Teil::ausText(const QString& text) {
  static const QRegularExpression trenner(QStringLiteral("[\\s\\-_]+"));
  const QStringList stuecke = text.toUpper().split(trenner, Qt::SkipEmptyParts);
  // Six pieces are the minimum: the two halves of the mark, version, threshold, number, and at
  // least one piece with payload and checksum.
  if (stuecke.size() < 6 || stuecke[0] != QLatin1String("KELTO") || stuecke[1] != QLatin1String("TEIL")) {
    fehler(QStringLiteral("kein KelTO-Teil; der Text muss mit \"%1\" beginnen").arg(QLatin1String(kMarke)));
  }
  const std::optional<int> version = zahl(stuecke[2]);
  if (!version || (*version != 1 && *version != 2)) {
    fehler(QStringLiteral("unbekannte Formatversion \"%1\". App aktualisieren?").arg(stuecke[2]));
  }
  const std::optional<int> schwelle = zahl(stuecke[3]);
  const std::optional<int> teilnummer = zahl(stuecke[4]);
  if (!schwelle || !teilnummer) fehler(QStringLiteral("Schwelle oder Teilnummer ist keine Zahl. Vertippt?"));
  // The grouping carries no meaning, so everything after the number is joined again and the last
  // four characters are the checksum, wherever the blanks were.
  const QString rest = stuecke.mid(5).join(QString());
  if (rest.size() < 5) fehler(QStringLiteral("Teil ist unvollstaendig"));
  const QString nutzlast = rest.left(rest.size() - 4);
  // Tested before decoding, so a mistyped character is reported as a typo and not as a bad length
  // or filler. The numbers enter as int, so "03" counts as 3.
  if (pruefsumme(*version, *schwelle, *teilnummer, nutzlast) != rest.right(4)) {
    fehler(QStringLiteral("Pruefsumme stimmt nicht; der Teil ist vertippt oder unvollstaendig"));
  }
  const SecretBytes bytes = base32Lesen(nutzlast);
  const std::size_t kopf = static_cast<std::size_t>(kKennungLaenge) * (*version == 2 ? 2 : 1);
  // Also guarantees that the slices below stay within the bytes and that at least one data byte
  // follows the header.
  if (bytes.size() <= kopf) fehler(QStringLiteral("Teil enthaelt keine Daten"));
  std::optional<QByteArray> fingerabdruck;
  if (*version == 2) fingerabdruck = bytes.slice(4, 4).toByteArrayUnsafe();
  return Teil(std::move(fingerabdruck), bytes.slice(0, 4).toByteArrayUnsafe(), *schwelle, *teilnummer,
              bytes.slice(kopf, bytes.size() - kopf));
}

std::vector<Teil> teile(const SecretBytes& geheimnis, int anzahl, int schwelle) {
  if (geheimnis.empty()) throw argumentError("geheimnis", QStringLiteral("darf nicht leer sein"));
  if (schwelle < Teil::kMinSchwelle || schwelle > anzahl || anzahl > Teil::kMaxTeile) {
    throw ArgumentError(QStringLiteral("es muss %1 <= schwelle <= anzahl <= %2 gelten (schwelle=%3, anzahl=%4)")
                            .arg(Teil::kMinSchwelle)
                            .arg(Teil::kMaxTeile)
                            .arg(schwelle)
                            .arg(anzahl));
  }
  // Drawn once per split, so shares of two splits cannot be mixed, even when both hold the same
  // secret.
  const QByteArray gruppenKennung = randomBytes(Teil::kKennungLaenge);
  std::vector<SecretBytes> werte;
  for (int j = 0; j < anzahl; ++j) werte.emplace_back(geheimnis.size());
  {
    SecretBytes koeffizienten(static_cast<std::size_t>(schwelle));  // wiped when it goes
    for (std::size_t i = 0; i < geheimnis.size(); ++i) {
      // Fresh coefficients for each secret byte. With the same ones for two bytes, the XOR of a
      // share's two bytes would equal the XOR of the secret's.
      const SecretBytes zufall = randomSecret(static_cast<std::size_t>(schwelle - 1));
      koeffizienten[0] = geheimnis[i];
      for (int k = 1; k < schwelle; ++k)
        koeffizienten[static_cast<std::size_t>(k)] = zufall[static_cast<std::size_t>(k - 1)];
      // With threshold 2, secret byte 5 and random coefficient 3, share 1 gets 3*1 ^ 5 = 6 and
      // share 2 gets 3*2 ^ 5 = 3.
      for (int j = 1; j <= anzahl; ++j) {
        // Horner's scheme from the highest coefficient.
        std::uint8_t y = koeffizienten[static_cast<std::size_t>(schwelle - 1)];
        for (int k = schwelle - 2; k >= 0; --k) {
          y = Gf256::add(Gf256::mul(y, static_cast<std::uint8_t>(j)), koeffizienten[static_cast<std::size_t>(k)]);
        }
        werte[static_cast<std::size_t>(j - 1)][i] = y;
      }
    }
  }
  const QByteArray fingerabdruck = fingerabdruckVon(geheimnis);
  std::vector<Teil> ergebnis;
  for (int j = 1; j <= anzahl; ++j) {
    ergebnis.emplace_back(fingerabdruck, gruppenKennung, schwelle, j, werte[static_cast<std::size_t>(j - 1)]);
  }
  return ergebnis;
}

// Checks that the shares belong together, then computes the interpolation weights once, since they
// depend on the share numbers alone, and applies them to each byte position.
SecretBytes setzeZusammen(const std::vector<Teil>& teile) {
  if (teile.empty()) fehler(QStringLiteral("keine Teile angegeben"));
  const Teil& erster = teile.front();
  for (const Teil& teil : teile) {
    if (!gleich(teil.gruppenKennung(), erster.gruppenKennung())) {
      fehler(QStringLiteral("die Teile stammen aus verschiedenen Zerlegungen"));
    }
  }
  for (const Teil& teil : teile) {
    // Equal lengths are needed because the loops below index each share up to the length of the
    // first.
    if (teil.schwelle() != erster.schwelle() || teil.daten().size() != erster.daten().size()) {
      fehler(QStringLiteral("die Teile passen nicht zueinander (Schwelle oder Laenge weicht ab)"));
    }
  }
  std::set<int> nummern;
  for (const Teil& teil : teile) {
    // Two equal numbers would make a factor of the denominator 0, which has no inverse.
    if (!nummern.insert(teil.teilnummer()).second) {
      fehler(QStringLiteral("Teil %1 ist doppelt angegeben").arg(teil.teilnummer()));
    }
  }
  std::optional<QByteArray> fingerabdruck;
  for (const Teil& teil : teile) {
    // Version-1 shares have no fingerprint and may stand beside version-2 ones; those that have
    // one must agree.
    if (!teil.fingerabdruck()) continue;
    if (fingerabdruck && !gleich(*fingerabdruck, *teil.fingerabdruck())) {
      fehler(QStringLiteral("die Teile widersprechen sich; mindestens einer ist beschaedigt"));
    }
    fingerabdruck = teil.fingerabdruck();
  }
  const int t = erster.schwelle();
  // Counted after the duplicate check, so one share given twice cannot help to reach the
  // threshold.
  if (static_cast<int>(teile.size()) < t) {
    fehler(QStringLiteral("es werden mindestens %1 Teile gebraucht, angegeben sind %2").arg(t).arg(teile.size()));
  }

  // Lagrange weights of the base shares at 0 and at each check share's index.
  const auto gewichte = [&](std::uint8_t x) {
    std::vector<std::uint8_t> w(static_cast<std::size_t>(t));
    for (int i = 0; i < t; ++i) {
      const auto xi = static_cast<std::uint8_t>(teile[static_cast<std::size_t>(i)].teilnummer());
      std::uint8_t zaehler = 1;
      std::uint8_t nenner = 1;
      for (int j = 0; j < t; ++j) {
        if (j == i) continue;
        const auto xj = static_cast<std::uint8_t>(teile[static_cast<std::size_t>(j)].teilnummer());
        // Subtraction is XOR in this field, so add gives the differences. For shares 1 and 2 at x
        // = 0 the weights are 2/3 and 1/3; share bytes 6 and 3 then give (12 ^ 3)/3 = 5.
        zaehler = Gf256::mul(zaehler, Gf256::add(x, xj));
        nenner = Gf256::mul(nenner, Gf256::add(xi, xj));
      }
      w[static_cast<std::size_t>(i)] = Gf256::div(zaehler, nenner);
    }
    return w;
  };
  const std::vector<std::uint8_t> w0 = gewichte(0);
  std::vector<std::vector<std::uint8_t>> pruefGewichte;
  for (std::size_t c = static_cast<std::size_t>(t); c < teile.size(); ++c) {
    pruefGewichte.push_back(gewichte(static_cast<std::uint8_t>(teile[c].teilnummer())));
  }

  const std::size_t laenge = erster.daten().size();
  SecretBytes geheimnis(laenge);
  for (std::size_t b = 0; b < laenge; ++b) {
    std::uint8_t s = 0;
    for (int i = 0; i < t; ++i)
      s ^= Gf256::mul(w0[static_cast<std::size_t>(i)], teile[static_cast<std::size_t>(i)].daten()[b]);
    geheimnis[b] = s;
    for (std::size_t c = 0; c < pruefGewichte.size(); ++c) {
      std::uint8_t vorhergesagt = 0;
      for (int i = 0; i < t; ++i) {
        vorhergesagt ^=
            Gf256::mul(pruefGewichte[c][static_cast<std::size_t>(i)], teile[static_cast<std::size_t>(i)].daten()[b]);
      }
      const Teil& pruef = teile[static_cast<std::size_t>(t) + c];
      const bool passt = vorhergesagt == pruef.daten()[b];
      // The predicted value is share material, so it is erased as soon as the comparison is done.
      wipe(&vorhergesagt, 1);
      if (!passt) {
        geheimnis.clear();
        // Names the share that did not fit, though the damaged one may just as well be among the
        // first t.
        fehler(QStringLiteral("die Teile widersprechen sich; mindestens einer ist beschaedigt (auffaellig: Teil %1)")
                   .arg(pruef.teilnummer()));
      }
    }
    wipe(&s, 1);
  }
  // With exactly t shares there is nothing to cross-check, so the fingerprint is what reveals a
  // wrong result.
  if (fingerabdruck && !gleich(fingerabdruckVon(geheimnis), *fingerabdruck)) {
    geheimnis.clear();
    fehler(
        QStringLiteral("das zusammengesetzte Geheimnis passt nicht zum Fingerabdruck; mindestens ein Teil ist "
                       "beschaedigt oder veraendert"));
  }
  return geheimnis;
}

std::vector<Teil> teileWoerter(const QStringList& woerter, int anzahl, int schwelle) {
  if (woerter.size() != kWoerter) {
    throw MnemonicException(QStringLiteral("erwartet %1 Woerter, erhalten %2").arg(kWoerter).arg(woerter.size()));
  }
  const SecretBytes entropie = Bip39::mnemonicToEntropy(woerter);  // wiped on every path
  return teile(entropie, anzahl, schwelle);
}

QStringList woerterAusTeilen(const std::vector<Teil>& teile) {
  const SecretBytes geheimnis = setzeZusammen(teile);  // wiped on every path
  // setzeZusammen rebuilds secrets of any length, so a split of something other than 12 words is
  // turned away here.
  if (geheimnis.size() != static_cast<std::size_t>(kEntropie)) {
    fehler(QStringLiteral("die Teile enthalten keine Wiederherstellungswoerter (%1 statt %2 Byte)")
               .arg(geheimnis.size())
               .arg(kEntropie));
  }
  return Bip39::entropyToMnemonic(geheimnis);
}

}  // namespace kelto
