/*
 * Builds inputs for the payment tests: it reads tab-separated vector rows and writes Bech32
 * strings, SegWit addresses, Monero Base58 and Lightning invoices. An invoice is a run of 5-bit
 * words: zahl, feld and beschreibung supply them, rechnung joins them and bech32Schreiben turns
 * them into text with a checksum. The writers keep no state and do not check their arguments, so
 * callers must pass values that fit.
 */
#include "vektoren.h"

#include "support/testdata.h"

#include <array>
#include <cstring>

namespace kelto::test {

namespace {
constexpr char kBech32Zeichen[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Text length of a block, indexed by its byte count from 0 to 8: 8 bytes give 11 characters, 1
// byte gives 2.
constexpr std::array<int, 9> kMoneroZeichen = {0, 2, 3, 5, 6, 7, 9, 10, 11};
}  // namespace

QList<QStringList> tabZeilen(const QString& relative) {
  QList<QStringList> rows;
  for (const QString& line : testdataLines(relative)) {
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    rows.append(line.split(QLatin1Char('\t')));
  }
  return rows;
}

QString entschluesselEscapes(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // The bound requires both hex digits to be there, so a cut-off "\x4" at the end is copied as
    // it stands.
    if (text[i] == QLatin1Char('\\') && i + 3 < text.size() && text[i + 1] == QLatin1Char('x')) {
      out += QChar(text.mid(i + 2, 2).toUShort(nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

QString bech32Schreiben(const QString& hrp, const std::vector<int>& daten, Bech32Art art) {
  std::vector<int> werte = bech32::_hrpAusgedehnt(hrp);
  werte.insert(werte.end(), daten.begin(), daten.end());
  // Six zero words hold the checksum's place while the polymod runs; its 30 bits then become the
  // last six characters.
  werte.insert(werte.end(), 6, 0);
  const std::uint32_t mod = bech32::_polymod(werte) ^ (art == Bech32Art::bech32 ? 1u : 0x2bc830a3u);
  QString out = hrp + QLatin1Char('1');
  for (const int w : daten) out += QLatin1Char(kBech32Zeichen[w]);
  for (int shift = 25; shift >= 0; shift -= 5) out += QLatin1Char(kBech32Zeichen[(mod >> shift) & 31]);
  return out;
}

QString segwitAdresse(const QString& hrp, int version, const QByteArray& programm, Bech32Art art) {
  std::vector<int> bytes;
  for (const char b : programm) bytes.push_back(static_cast<unsigned char>(b));
  std::vector<int> daten = {version};
  const auto worte = bech32::bitsUmpacken(bytes, 8, 5, true);
  daten.insert(daten.end(), worte->begin(), worte->end());
  return bech32Schreiben(hrp, daten, art);
}

QString moneroBase58(const QByteArray& bytes) {
  QString out;
  for (qsizetype start = 0; start < bytes.size(); start += 8) {
    const QByteArray block = bytes.mid(start, 8);
    std::uint64_t wert = 0;
    for (const char b : block) wert = (wert << 8) | static_cast<unsigned char>(b);
    QString zeichen(kMoneroZeichen[static_cast<std::size_t>(block.size())], QLatin1Char('1'));
    // Digits are filled in from the right. Places left over keep '1', the digit zero, so the
    // length depends on the block size and not on the value.
    for (qsizetype i = zeichen.size() - 1; i >= 0 && wert > 0; --i, wert /= 58)
      zeichen[i] = QLatin1Char(kBase58[wert % 58]);
    out += zeichen;
  }
  return out;
}

std::vector<int> zahl(std::uint64_t wert, int worte) {
  std::vector<int> out(static_cast<std::size_t>(worte));
  for (int i = worte - 1; i >= 0; --i, wert >>= 5) out[static_cast<std::size_t>(i)] = static_cast<int>(wert & 31);
  return out;
}

Feld feld(char typ, int worte) { return {typ, std::vector<int>(static_cast<std::size_t>(worte), 1)}; }

Feld beschreibung(const QByteArray& text) {
  std::vector<int> b;
  for (const char c : text) b.push_back(static_cast<unsigned char>(c));
  return {'d', *bech32::bitsUmpacken(b, 8, 5, true)};
}

std::vector<Feld> pflichtfelder() { return {feld('p', 52), feld('s', 52), beschreibung("kaffee")}; }

QString rechnung(const QString& hrp, const std::vector<Feld>& felder, std::int64_t zeit) {
  std::vector<int> daten = zahl(static_cast<std::uint64_t>(zeit), 7);
  for (const Feld& f : felder) {
    daten.push_back(static_cast<int>(std::strchr(kBech32Zeichen, f.typ) - kBech32Zeichen));
    // The field length takes two words, high part first: 52 words are written as 1 and 20, since 1
    // * 32 + 20 = 52.
    daten.push_back(static_cast<int>(f.daten.size() / 32));
    daten.push_back(static_cast<int>(f.daten.size() % 32));
    daten.insert(daten.end(), f.daten.begin(), f.daten.end());
  }
  daten.insert(daten.end(), 104, 0);
  return bech32Schreiben(hrp, daten);
}

}  // namespace kelto::test
