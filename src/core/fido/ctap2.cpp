/*
 * Speaks CTAP2 with a security key: requests are written as canonical CBOR, sent through the
 * transport, and the replies are checked and decoded. Ctap2 strips the status byte first and turns
 * a nonzero one into CtapException, then decodes the remaining data with Qt's CBOR reader and
 * refuses repeated map keys. CtapCborLeser is a separate, narrower reader for a map embedded in
 * authenticator data, where further bytes may follow the item. Data that breaks the expected form
 * ends in CtapFormatException.
 */
#include "core/fido/ctap2.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelto {

namespace {

// Bounds the recursion of both the small reader and the duplicate check. The outermost item is
// level 0, so level 16 still passes and level 17 is refused.
constexpr int kMaxTiefe = 16;

// Lenient on purpose of display: a missing or non-array value gives an empty list, and an entry
// that is no text appears in diagnostic notation instead of failing the whole reply.
QStringList textListe(const QCborValue& wert) {
  QStringList liste;
  if (!wert.isArray()) return liste;
  for (const QCborValue& v : wert.toArray()) liste << (v.isString() ? v.toString() : v.toDiagnosticNotation());
  return liste;
}

}  // namespace

CtapException::CtapException(int code)
    : KeltoException(QStringLiteral("CtapException"), bedeutung(code)), _code(code) {}

// Each text stands at the status CTAP2 sends for that situation; statuses without a text of
// their own show their number.
QString CtapException::bedeutung(int code) {
  switch (code) {
    case 0x00:  // CTAP2_OK
      return QStringLiteral("in Ordnung");
    case 0x01:  // CTAP1_ERR_INVALID_COMMAND
      return QStringLiteral("Befehl unbekannt");
    case 0x02:  // CTAP1_ERR_INVALID_PARAMETER
      return QStringLiteral("Ungueltiger Parameter");
    case 0x12:  // CTAP2_ERR_INVALID_CBOR, also an empty reply
      return QStringLiteral("Antwort passt nicht");
    case 0x16:  // CTAP2_ERR_UNSUPPORTED_EXTENSION
      return QStringLiteral("Diese Erweiterung kennt der Stick nicht");
    case 0x21:  // CTAP2_ERR_PROCESSING
      return QStringLiteral("Der Stick arbeitet noch");
    case 0x2E:  // CTAP2_ERR_NO_CREDENTIALS
      return QStringLiteral("Kein passender Zugang auf diesem Stick");
    case 0x31:  // CTAP2_ERR_PIN_INVALID
      return QStringLiteral("PIN falsch");
    case 0x32:  // CTAP2_ERR_PIN_BLOCKED
      return QStringLiteral("PIN gesperrt, Stick aus- und wieder einstecken");
    case 0x34:  // CTAP2_ERR_PIN_AUTH_BLOCKED: no PIN until the key is plugged in again
      return QStringLiteral("Zu viele Fehlversuche seit dem Einstecken");
    case 0x35:  // CTAP2_ERR_PIN_NOT_SET
      return QStringLiteral("PIN ist noetig, aber nicht gesetzt");
    case 0x36:  // CTAP2_ERR_PIN_REQUIRED
      return QStringLiteral("PIN wird verlangt");
    default:
      // Two hex digits, padded with a zero: status 5 reads "Fehler 0x05".
      return QStringLiteral("Fehler 0x%1").arg(code & 0xFF, 2, 16, QLatin1Char('0'));
  }
}

QString CtapInfo::toString() const {
  // The three-argument form of arg() replaces all markers in one pass, so a percent sign in a
  // version text reported by the key is not taken for a marker.
  return QStringLiteral("CTAP %1 | hmac-secret: %2 | PIN: %3")
      .arg(versionen.join(QStringLiteral(", ")), kannHmacSecret() ? QStringLiteral("ja") : QStringLiteral("nein"),
           hatPin() ? QStringLiteral("gesetzt") : QStringLiteral("keine"));
}

// --- encoder ---

QByteArray CtapCbor::_kopf(int major, std::uint64_t v) {
  // The top three bits of the first byte carry the major type, the low five the value itself or a
  // code for how many bytes follow. Canonical form demands the shortest head: a byte string of 32
  // bytes starts 0x58 0x20 (0x40 | 24, then the length), and the integer 500 is 0x19 0x01 0xF4.
  QByteArray aus;
  const auto m = static_cast<char>(major << 5);
  const auto grossEndian = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) aus += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  if (v <= 23) {
    aus += static_cast<char>(m | static_cast<char>(v));
  } else if (v <= 0xFF) {
    aus += static_cast<char>(m | 24);
    grossEndian(1);
  } else if (v <= 0xFFFF) {
    aus += static_cast<char>(m | 25);
    grossEndian(2);
  } else if (v <= 0xFFFFFFFFu) {
    aus += static_cast<char>(m | 26);
    grossEndian(4);
  } else {
    aus += static_cast<char>(m | 27);
    grossEndian(8);
  }
  return aus;
}

QByteArray CtapCbor::kodiere(const QCborValue& wert) {
  QByteArray aus;
  _schreibe(aus, wert);
  return aus;
}

int CtapCbor::_vergleiche(const QCborValue& a, const QCborValue& b) {
  // Compares the encoded keys, not the values. Every encoded item has at least its head byte, so
  // reading x[0] and y[0] below is valid.
  const QByteArray x = kodiere(a);
  const QByteArray y = kodiere(b);
  const int mx = static_cast<unsigned char>(x[0]) >> 5;
  const int my = static_cast<unsigned char>(y[0]) >> 5;
  // Major type comes first, so 3 (0x03) sorts before -1 (0x20). Within one type the shorter
  // encoding wins: 10 (one byte) precedes 24 (two bytes).
  if (mx != my) return mx - my;
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return std::memcmp(x.constData(), y.constData(), static_cast<std::size_t>(x.size()));
}

void CtapCbor::_schreibe(QByteArray& aus, const QCborValue& wert) {
  if (wert.isInteger()) {
    const qint64 n = wert.toInteger();
    // CBOR stores a negative n as -1 - n under major type 1: -25 becomes 24, written 0x38 0x18.
    // The subtraction cannot overflow, even for the smallest qint64.
    aus += n >= 0 ? _kopf(0, static_cast<std::uint64_t>(n)) : _kopf(1, static_cast<std::uint64_t>(-1 - n));
  } else if (wert.isByteArray()) {
    const QByteArray b = wert.toByteArray();
    aus += _kopf(2, static_cast<std::uint64_t>(b.size()));
    aus += b;
  } else if (wert.isString()) {
    // The head counts UTF-8 bytes, not QString characters, so the text is converted before its
    // length is taken.
    const QByteArray t = wert.toString().toUtf8();
    aus += _kopf(3, static_cast<std::uint64_t>(t.size()));
    aus += t;
  } else if (wert.isArray()) {
    const QCborArray liste = wert.toArray();
    aus += _kopf(4, static_cast<std::uint64_t>(liste.size()));
    for (const QCborValue& v : liste) _schreibe(aus, v);
  } else if (wert.isMap()) {
    const QCborMap karte = wert.toMap();
    std::vector<std::pair<QCborValue, QCborValue>> eintraege;
    for (auto it = karte.begin(); it != karte.end(); ++it) eintraege.emplace_back(it.key(), it.value());
    // QCborMap keeps insertion order, so the canonical key order has to be produced here, again
    // for every nested map.
    std::sort(eintraege.begin(), eintraege.end(),
              [](const auto& a, const auto& b) { return _vergleiche(a.first, b.first) < 0; });
    aus += _kopf(5, static_cast<std::uint64_t>(eintraege.size()));
    for (const auto& [k, v] : eintraege) {
      _schreibe(aus, k);
      _schreibe(aus, v);
    }
  } else if (wert.isBool()) {
    aus += static_cast<char>(wert.toBool() ? 0xF5 : 0xF4);
  } else if (wert.isNull()) {
    aus += static_cast<char>(0xF6);
  } else {
    // Floating-point numbers, undefined and tags end up here. This signals a wrongly built
    // request, not a bad reply, hence the argument error.
    throw argumentError("wert", QStringLiteral("CBOR: %1 kommt in CTAP2 nicht vor").arg(int(wert.type())));
  }
}

// --- small reader ---

namespace {

// Keys are numbers, texts, byte strings or simple values. A map or array as a key could
// itself repeat keys, and its encoding would not be one of CTAP2's.
void pruefeSchluessel(const QCborValue& schluessel) {
  if (schluessel.isMap() || schluessel.isArray() || schluessel.isTag()) {
    ctapFormatFehler(QStringLiteral("zusammengesetzter Schluessel in der CBOR-Antwort"));
  }
}

}  // namespace

CtapCborLeser::Gelesen CtapCborLeser::_lies(const QByteArray& daten, qsizetype stelle, int tiefe) {
  if (tiefe > kMaxTiefe) ctapFormatFehler(QStringLiteral("CBOR zu tief verschachtelt"));
  if (stelle >= daten.size()) ctapFormatFehler(QStringLiteral("CBOR zu kurz"));
  const auto byte = [&](qsizetype i) -> std::uint64_t {
    if (i >= daten.size()) ctapFormatFehler(QStringLiteral("CBOR zu kurz"));
    return static_cast<unsigned char>(daten[i]);
  };
  // Splits the head as _kopf builds it: 0x58 gives major type 2 and a = 24, meaning one length
  // byte follows.
  const int erstes = static_cast<int>(byte(stelle));
  const int major = erstes >> 5;
  const int a = erstes & 0x1F;
  qsizetype p = stelle + 1;
  std::uint64_t arg = 0;
  if (a <= 23) {
    arg = static_cast<std::uint64_t>(a);
  } else if (a <= 26) {
    // The argument is big-endian: 0x19 0x01 0x00 has n = 2 and gives 256. Each byte() call checks
    // the bounds, so a head cut off at the end of the data throws. Eight-byte arguments and
    // indefinite lengths fall to the branch below, which keeps `arg` within 32 bits and the signed
    // casts further down lossless.
    const int n = a == 24 ? 1 : a == 25 ? 2 : 4;
    for (int i = 0; i < n; ++i) arg = (arg << 8) | byte(p++);
  } else {
    ctapFormatFehler(QStringLiteral("CBOR-Form kommt in CTAP2 nicht vor"));
  }
  // Call this after the head has been read: it measures what is left from `p`, which then points
  // at the first content byte.
  const auto laenge = [&]() -> qsizetype {
    // Never trust a length beyond the bytes that are there.
    if (arg > static_cast<std::uint64_t>(daten.size() - p)) ctapFormatFehler(QStringLiteral("CBOR zu kurz"));
    return static_cast<qsizetype>(arg);
  };
  switch (major) {
    case 0:
      return {QCborValue(static_cast<qint64>(arg)), p};
    case 1:
      // Reverses the encoder's mapping: 0x38 0x18 carries 24 and gives -25.
      return {QCborValue(-1 - static_cast<qint64>(arg)), p};
    case 2: {
      const qsizetype n = laenge();
      return {QCborValue(daten.mid(p, n)), p + n};
    }
    case 3: {
      const qsizetype n = laenge();
      return {QCborValue(QString::fromLatin1(daten.mid(p, n))), p + n};
    }
    case 4: {
      // Every item takes at least one byte: a longer count cannot be there.
      if (arg > static_cast<std::uint64_t>(daten.size() - p)) ctapFormatFehler(QStringLiteral("CBOR zu kurz"));
      QCborArray liste;
      for (std::uint64_t i = 0; i < arg; ++i) {
        // Each item reports where it ended, and the next one starts there.
        Gelesen g = _lies(daten, p, tiefe + 1);
        liste.append(g.wert);
        p = g.weiter;
      }
      return {QCborValue(liste), p};
    }
    case 5: {
      QCborMap karte;
      // The count needs no check up front: every pass reads at least two bytes or throws, so an
      // exaggerated count fails at the end of the data.
      for (std::uint64_t i = 0; i < arg; ++i) {
        Gelesen k = _lies(daten, p, tiefe + 1);
        pruefeSchluessel(k.wert);
        Gelesen v = _lies(daten, k.weiter, tiefe + 1);
        // As in replies: a key named twice has no meaning, and which value counts would be a guess.
        if (karte.contains(k.wert)) ctapFormatFehler(QStringLiteral("doppelter Schluessel in der CBOR-Antwort"));
        karte.insert(k.wert, v.wert);
        p = v.weiter;
      }
      return {QCborValue(karte), p};
    }
    case 6:
      ctapFormatFehler(QStringLiteral("CBOR-Typ 6 kommt in CTAP2 nicht vor"));
    default:
      // 0xF4, 0xF5 and 0xF6, the same simple values the encoder writes; anything else of major
      // type 7, floating-point numbers included, is refused.
      if (a == 20) return {QCborValue(false), p};
      if (a == 21) return {QCborValue(true), p};
      if (a == 22) return {QCborValue(nullptr), p};
      ctapFormatFehler(QStringLiteral("unbekannter einfacher Wert"));
  }
}

QCborMap CtapCborLeser::lies(const QByteArray& authData) {
  // The fixed front part of authenticator data is 32 bytes of RP ID hash, 1 byte of flags and 4
  // bytes of counter, so 37 in total. Shorter input fails the reader's first bounds check.
  const Gelesen g = _lies(authData, 37);
  if (!g.wert.isMap()) ctapFormatFehler(QStringLiteral("erwartete eine CBOR-Karte"));
  return g.wert.toMap();
}

// --- command layer ---

namespace {

// A map that names one key twice has no meaning in CTAP2; which value counts would be a
// guess. Keys are scalar, so checking the values checks every map at every depth.
void pruefeEindeutig(const QCborValue& wert, int tiefe = 0) {
  if (tiefe > kMaxTiefe) ctapFormatFehler(QStringLiteral("CBOR zu tief verschachtelt"));
  if (wert.isArray()) {
    for (const QCborValue& v : wert.toArray()) pruefeEindeutig(v, tiefe + 1);
  } else if (wert.isMap()) {
    const QCborMap karte = wert.toMap();
    // Qt's decoder can leave both entries of a repeated key in the map, so they are found by
    // walking the entries; a lookup would return one and hide the other. The encoded form serves
    // as the set's key because it keeps the integer 1 and the text "1" apart.
    QSet<QByteArray> schluessel;
    for (auto it = karte.begin(); it != karte.end(); ++it) {
      pruefeSchluessel(it.key());
      const QByteArray k = it.key().toCbor();
      if (schluessel.contains(k)) ctapFormatFehler(QStringLiteral("doppelter Schluessel in der CBOR-Antwort"));
      schluessel.insert(k);
      pruefeEindeutig(it.value(), tiefe + 1);
    }
  }
}

}  // namespace

QCborValue Ctap2::dekodiere(const QByteArray& daten) {
  QCborStreamReader leser(daten);
  QCborValue wert = QCborValue::fromCbor(leser);
  const QCborError fehler = leser.lastError();
  // Check the error before using `wert`: after a failure Qt may hand back a partly decoded value.
  if (fehler != QCborError::NoError) ctapFormatFehler(QStringLiteral("CBOR nicht lesbar: ") + fehler.toString());
  if (leser.currentOffset() != daten.size()) ctapFormatFehler(QStringLiteral("Bytes hinter der CBOR-Antwort"));
  pruefeEindeutig(wert);
  return wert;
}

QCoro::Task<QByteArray> Ctap2::_befehl(QByteArray anfrage) {
  const QByteArray antwort = co_await _transport.sende(std::move(anfrage));
  // An empty reply lacks even the status byte, so it is reported as invalid CBOR and antwort[0] is
  // not touched.
  if (antwort.isEmpty()) throw CtapException(0x12);
  if (antwort[0] != 0) throw CtapException(static_cast<unsigned char>(antwort[0]));
  // The status byte does not count towards the limit: 65536 data bytes pass, 65537 are refused.
  if (antwort.size() - 1 > kAntwortGrenze) ctapFormatFehler(QStringLiteral("Antwort zu gross"));
  co_return antwort.mid(1);
}

QCoro::Task<QCborMap> Ctap2::befehl(std::uint8_t kommando, QByteArray parameter) {
  const QByteArray daten = co_await _befehl(QByteArray(1, static_cast<char>(kommando)) + parameter);
  // Some commands succeed without returning data. Callers that need a field find it undefined in
  // the empty map and must check its type.
  if (daten.isEmpty()) co_return QCborMap();
  const QCborValue wert = dekodiere(daten);
  if (!wert.isMap()) ctapFormatFehler(QStringLiteral("Antwort ist keine CBOR-Karte"));
  co_return wert.toMap();
}

QCoro::Task<CtapInfo> Ctap2::holeInfo() {
  const QByteArray daten = co_await _befehl(QByteArray(1, '\x04'));
  // Unlike befehl(), this does not accept empty data: the undefined value fails the map check
  // below.
  const QCborValue wert = daten.isEmpty() ? QCborValue() : dekodiere(daten);
  if (!wert.isMap()) ctapFormatFehler(QStringLiteral("authenticatorGetInfo lieferte kein CBOR-Objekt"));
  const QCborMap karte = wert.toMap();
  CtapInfo info;
  // Reply keys: 1 versions, 2 extensions, 3 AAGUID, 4 options. Missing or mistyped fields leave
  // their member empty.
  info.versionen = textListe(karte.value(1));
  info.erweiterungen = textListe(karte.value(2));
  if (karte.value(3).isByteArray()) info.aaguid = karte.value(3).toByteArray();
  if (karte.value(4).isMap()) {
    const QCborMap optionen = karte.value(4).toMap();
    for (auto it = optionen.begin(); it != optionen.end(); ++it) {
      // Options that are not booleans are skipped, so hatPin() then sees them as absent and
      // answers false.
      if (it.value().isBool()) {
        info.optionen.insert(it.key().isString() ? it.key().toString() : it.key().toDiagnosticNotation(),
                             it.value().toBool());
      }
    }
  }
  co_return info;
}

}  // namespace kelto
