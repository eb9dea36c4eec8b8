/*
 * Sends CTAP2 messages to a security key over NFC as short APDUs through the exchange function
 * given to the constructor. verbinde selects the FIDO applet and has to come before sende. sende
 * splits the request into chained blocks, has each one acknowledged, and then collects the reply
 * piece by piece for as long as the status word announces more. Apart from that function the
 * transport keeps no state between calls.
 */
#include "core/fido/ctap_nfc.h"

namespace kelto {

namespace {

constexpr char kCtapCla = '\x80';
constexpr char kKetteCla = '\x90';  // more blocks of the same message follow
constexpr char kCtapIns = '\x10';
// First status byte of "more data waits"; the second byte tells how much.
constexpr unsigned char kWeiter = 0x61;

// Both readers need at least two bytes, so mussStatuswortHaben or a size test has to come first.
// The cast matters: as a signed char, 0x90 would be negative and never equal the constant.
unsigned char sw1(const QByteArray& antwort) { return static_cast<unsigned char>(antwort[antwort.size() - 2]); }
unsigned char sw2(const QByteArray& antwort) { return static_cast<unsigned char>(antwort.back()); }

[[noreturn]] void abgelehnt(const QByteArray& antwort) {
  // Both bytes are padded to two digits, so 6A 02 reads 0x6a02 and not 0x6a2.
  ctapFormatFehler(QStringLiteral("Der Stick antwortete mit 0x%1%2")
                       .arg(sw1(antwort), 2, 16, QLatin1Char('0'))
                       .arg(sw2(antwort), 2, 16, QLatin1Char('0')));
}

void mussStatuswortHaben(const QByteArray& antwort) {
  if (antwort.size() < 2) ctapFormatFehler(QStringLiteral("Antwort zu kurz, kein Statuswort"));
}

QByteArray kopf(char cla, char ins, char p1 = 0, char p2 = 0) {
  const char k[] = {cla, ins, p1, p2};
  return QByteArray(k, 4);
}

}  // namespace

const QByteArray& CtapNfcTransport::fidoAid() {
  // The length is given because the id contains zero bytes, at the first of which a plain C string
  // would end.
  static const QByteArray aid("\xA0\x00\x00\x06\x47\x2F\x00\x01", 8);
  return aid;
}

void CtapNfcTransport::_pruefeStatuswort(const QByteArray& antwort) {
  mussStatuswortHaben(antwort);
  // For verbinde this is a success whose remaining data nobody fetches. In sende the loop has used
  // up every 61 xx before the check, so there only 90 00 passes.
  if (sw1(antwort) == kWeiter) return;
  if (sw1(antwort) == 0x90 && sw2(antwort) == 0x00) return;
  abgelehnt(antwort);
}

std::vector<QByteArray> CtapNfcTransport::_apdus(const QByteArray& nachricht) {
  // A one-byte Lc of 0 would read as the start of an extended length.
  if (nachricht.isEmpty()) throw ArgumentError(QStringLiteral("leere CTAP-Nachricht"));
  std::vector<QByteArray> apdus;
  qsizetype p = 0;
  // Strictly greater, so exactly 255 bytes still fit one APDU and the final block is never empty.
  // 600 bytes become 255, 255 and 90.
  while (nachricht.size() - p > kKurzGrenze) {
    apdus.push_back(kopf(kKetteCla, kCtapIns) + char(kKurzGrenze) + nachricht.mid(p, kKurzGrenze));
    p += kKurzGrenze;
  }
  const qsizetype rest = nachricht.size() - p;
  // The closing zero is Le and asks for up to 256 bytes of reply; the chained blocks go without
  // it.
  apdus.push_back(kopf(kCtapCla, kCtapIns) + char(rest) + nachricht.mid(p) + '\0');
  return apdus;
}

QCoro::Task<> CtapNfcTransport::verbinde() {
  const QByteArray select = kopf('\0', '\xA4', '\x04') + char(fidoAid().size()) + fidoAid() + '\0';
  _pruefeStatuswort(co_await _austausch(select));
}

QCoro::Task<QByteArray> CtapNfcTransport::sende(QByteArray anfrage) {
  const std::vector<QByteArray> apdus = _apdus(anfrage);
  // Written as i + 1 < size because size() is unsigned; _apdus always returns at least one block.
  for (std::size_t i = 0; i + 1 < apdus.size(); ++i) {
    // Every block before the last is only acknowledged.
    const QByteArray quittung = co_await _austausch(apdus[i]);
    mussStatuswortHaben(quittung);
    if (sw1(quittung) != 0x90 || sw2(quittung) != 0x00) abgelehnt(quittung);
  }
  QByteArray antwort = co_await _austausch(apdus.back());
  QByteArray gesammelt;
  // The status byte comes before the reply data the command layer accepts.
  const qsizetype grenze = Ctap2::kAntwortGrenze + 1;
  // A reply shorter than two bytes also ends the loop and is then refused by _pruefeStatuswort.
  for (int runde = 0; antwort.size() >= 2 && sw1(antwort) == kWeiter; ++runde) {
    if (runde >= kWeiterGrenze)
      ctapFormatFehler(QStringLiteral("Der Stick kuendigt ohne Ende weitere Antwortteile an"));
    gesammelt += antwort.first(antwort.size() - 2);
    // Tested in every round so that an endless reply stops growing early, and once more below
    // because the last part is added after the loop.
    if (gesammelt.size() > grenze) ctapFormatFehler(QStringLiteral("Antwort zu gross"));
    const char le = static_cast<char>(sw2(antwort));
    // GET RESPONSE asks for the announced amount: 61 20 leads to 00 C0 00 00 20. An SW2 of 0
    // becomes Le 0, which stands for 256 bytes.
    antwort = co_await _austausch(kopf('\0', '\xC0') + le);
  }
  _pruefeStatuswort(antwort);
  gesammelt += antwort.first(antwort.size() - 2);
  if (gesammelt.size() > grenze) ctapFormatFehler(QStringLiteral("Antwort zu gross"));
  co_return gesammelt;
}

}  // namespace kelto
