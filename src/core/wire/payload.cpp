/*
 * Turns one chat message into its byte form and back, and checks what comes in. The factories fill
 * a Payload without validating their arguments. toBytes writes a kind byte, a compact JSON object
 * with short keys, an end mark and zero padding. fromBytes runs the private reader lies, which
 * applies the checks in a fixed order and reports the first failure as a PayloadFormatException;
 * some unusable optional members are dropped instead. Wrapper kinds carry a whole inner payload as
 * base64 in their text, and innere reads it back through fromBytes. The other derived reads parse
 * the stored text or record again on each call.
 */
#include "core/wire/payload.h"

#include "base/codec.h"
#include "base/json.h"
#include "core/crypto/kelto_address.h"
#include "core/zahlung/zeichen.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelto {

namespace {

// Indexed by the numeric value of the kind, so the order must follow the enum. The assertion below
// catches a missing name but not two swapped ones.
constexpr const char* kNamen[] = {
    "text",    "contactRequest", "contactAccept", "contactDecline",  "deliveryReceipt", "readReceipt",  "anhang",
    "spiegel", "reaktion",       "bearbeitung",   "widerruf",        "tippt",           "anheften",     "umfrage",
    "stimme",  "gruppe",         "gruppenStand",  "gruppenAustritt", "loeschanfrage",   "geraeteliste",
};
static_assert(std::size(kNamen) == PayloadKind::kAnzahl);

// Not zero, so the reader can strip trailing zero bytes and is sure to stop at this mark.
constexpr char kEndmarke = '\x80';
constexpr qsizetype kBlock = 256;
constexpr std::int64_t kLaengsteLebensdauer = 31'536'000;  // one year in seconds
// The same bound as Geraeteliste::kMaxEpoche. Up to 2^53 a double still holds every integer
// exactly, so an epoch survives JSON readers that store numbers as doubles.
constexpr std::int64_t kGroessteEpoche = std::int64_t{1} << 53;
constexpr qsizetype kListenHashBytes = 12;
constexpr qsizetype kSitzungsNachweisBytes = 64;
constexpr qsizetype kLaengsteReaktion = 64;  // UTF-8 bytes
constexpr std::size_t kMeisteStimmen = 10;
// Deeper references are no message id anyway; this keeps writing their text form shallow.
constexpr int kTiefsterBezug = 64;

// Being noreturn lets the checks in lies dereference a value straight after testing it, and lets
// fromBytes end without a return.
[[noreturn]] void fehler(const QString& message) { throw PayloadFormatException(message); }

// Compares against ASCII ranges because QChar's own letter test would also accept letters such as
// "ä".
bool istKennungsZeichen(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-';
}

// JSON members that are absent and members that are null count alike.
const json::Json* wert(const json::Json& objekt, const char* schluessel) {
  const json::Json* w = json::findMember(objekt, schluessel);
  return w && !w->is_null() ? w : nullptr;
}

// get_ref throws on a value that is not a string, so test is_string before calling this.
QString alsText(const json::Json& w) { return QString::fromStdString(w.get_ref<const std::string&>()); }

// Nesting depth of a JSON value, counted without recursion.
int tiefe(const json::Json& w) {
  // Scalars have depth 0, [] has 1 and [[5]] has 2. An explicit stack replaces recursion so that
  // hostile nesting cannot exhaust the call stack.
  int tiefste = 0;
  std::vector<std::pair<const json::Json*, int>> offen = {{&w, 1}};
  while (!offen.empty()) {
    const auto [knoten, t] = offen.back();
    offen.pop_back();
    if (!knoten->is_structured()) continue;
    tiefste = std::max(tiefste, t);
    // Stops at the first level past the limit. The result is then 65, not the true depth, which is
    // enough for the comparison in bezugsText.
    if (tiefste > kTiefsterBezug) return tiefste;
    for (const auto& kind : *knoten) offen.emplace_back(&kind, t + 1);
  }
  return tiefste;
}

// The text form of one reference: a string as it is, anything else as compact JSON (5 gives "5").
QString bezugsText(const json::Json& w) {
  if (w.is_string()) return alsText(w);
  // Must run before json::compact, which would otherwise have to write out the deep value. The
  // FormatError leaves lies and gets its final form in fromBytes.
  if (tiefe(w) > kTiefsterBezug) throw FormatError(QStringLiteral("Bezug zu tief verschachtelt"));
  return QString::fromUtf8(json::compact(w));
}

// Gives nothing for a value that is no string or does not decode, so callers can test the result
// and the decoded length in one condition.
std::optional<QByteArray> base64(const json::Json& w) {
  if (!w.is_string()) return std::nullopt;
  try {
    return codec::base64Decode(alsText(w));
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

// Both bounds are inclusive. A null pointer, a value without an integer reading and one out of
// range give the same empty result; the caller decides whether that means dropping the member or
// refusing the payload.
std::optional<std::int64_t> ganzzahlIn(const json::Json* w, std::int64_t von, std::int64_t bis) {
  if (!w) return std::nullopt;
  const auto zahl = json::intValue(*w);
  if (!zahl || *zahl < von || *zahl > bis) return std::nullopt;
  return zahl;
}

// The limit counts UTF-8 bytes, not characters: an emoji of four bytes fits 16 times. Control
// characters up to 0x1f and blanks are refused, while an empty text passes.
bool istReaktion(const QString& text) {
  if (text.toUtf8().size() > kLaengsteReaktion) return false;
  for (const QChar c : text) {
    if (c.unicode() <= 0x1f || zeichen::istLeerraum(c.unicode())) return false;
  }
  return true;
}

// Cuts toward zero to whole seconds, so 1500 ms becomes 1. The one-year limit is applied on
// reading, in lies.
std::optional<std::int64_t> sekunden(Payload::Lebensdauer dauer) {
  if (!dauer) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*dauer).count();
}

}  // namespace

// ---- PayloadKind ----

QString PayloadKind::name() const { return QString::fromLatin1(kNamen[_wert]); }

QString PayloadKind::toString() const { return QStringLiteral("PayloadKind.") + name(); }

// Codes on the wire start at 1 and enum values at 0: code 1 is "text", code 20 is "geraeteliste".
// Code 0 and codes above the count give nothing. Reordering the enum would change the meaning of
// bytes already written.
std::optional<PayloadKind> PayloadKind::byCode(int code) {
  if (code < 1 || code > kAnzahl) return std::nullopt;
  return PayloadKind(static_cast<Wert>(code - 1));
}

const std::array<PayloadKind, PayloadKind::kAnzahl>& PayloadKind::values() {
  // Expands the indices 0 to kAnzahl - 1 into one kind each, so the array grows with the enum by
  // itself. It is built once, on the first call.
  static const auto alle = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PayloadKind, kAnzahl>{PayloadKind(static_cast<Wert>(I))...};
  }
  (std::make_index_sequence<kAnzahl>());
  return alle;
}

// ---- ids ----

bool Payload::istKennung(QStringView text) {
  // One to 64 characters. The explicit empty test is needed because all_of is true for an empty
  // range.
  return !text.isEmpty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), istKennungsZeichen);
}

// "g-" followed by 22 id characters. The size is tested first, so begin() + 2 stays inside the
// text.
bool Payload::istGruppenKennung(QStringView text) {
  return text.size() == 24 && text.startsWith(u"g-") && std::all_of(text.begin() + 2, text.end(), istKennungsZeichen);
}

// ---- factories ----

Payload Payload::mitText(PayloadKind art, const QString& id, const QString& text, Zeit zeit,
                         const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer) {
  Payload p(art, id, zeit);
  p._text = text;
  p._antwortAuf = antwortAuf;
  p._lebensdauer = sekunden(lebensdauer);
  return p;
}

// Stores the target as the single reference, which is the shape lies demands for reactions, edits,
// revocations, pins and votes.
Payload Payload::mitZiel(PayloadKind art, const QString& id, const QString& ziel, const QString& text, Zeit zeit) {
  Payload p(art, id, zeit);
  p._text = text;
  p._refs = QStringList{ziel};
  return p;
}

// The wrapper repeats the inner id and time, while lifetime, reply and the rest stay inside the
// encoded bytes. Those are already padded, so the text has at least 344 characters: 256 bytes in
// base64.
Payload Payload::huelle(PayloadKind art, const Payload& innere) {
  Payload p(art, innere._id, innere._zeit);
  p._text = codec::base64Encode(innere.toBytes());
  return p;
}

Payload Payload::text(const QString& id, const QString& text, Zeit zeit, const std::optional<QString>& antwortAuf,
                      Lebensdauer lebensdauer) {
  return mitText(PayloadKind::text, id, text, zeit, antwortAuf, lebensdauer);
}

Payload Payload::umfrage(const QString& id, const QString& umfrageJson, Zeit zeit,
                         const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer) {
  return mitText(PayloadKind::umfrage, id, umfrageJson, zeit, antwortAuf, lebensdauer);
}

Payload Payload::anhang(const QString& id, const QString& rezept, Zeit zeit, Lebensdauer lebensdauer,
                        const std::optional<QString>& antwortAuf) {
  return mitText(PayloadKind::anhang, id, rezept, zeit, antwortAuf, lebensdauer);
}

// Sent as an ordinary text payload: the readable form goes into the text and the record travels
// beside it. If the reader cannot use the record, the text still remains.
Payload Payload::zahlung(const QString& id, const Zahlungsanfrage& anfrage, Zeit zeit,
                         const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer) {
  Payload p = mitText(PayloadKind::text, id, anfrage.alsKlartext(), zeit, antwortAuf, lebensdauer);
  p._zahlungJson = anfrage.alsJson();
  return p;
}

Payload Payload::beleg(const QString& id, const Zahlungsbeleg& beleg, Zeit zeit,
                       const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer) {
  Payload p = mitText(PayloadKind::text, id, beleg.alsKlartext(), zeit, antwortAuf, lebensdauer);
  p._belegJson = beleg.alsJson();
  return p;
}

Payload Payload::spiegel(const QString& zielChat, const Payload& innere) {
  Payload p = huelle(PayloadKind::spiegel, innere);
  p._zielChat = zielChat;
  return p;
}

Payload Payload::inGruppe(const QString& gruppe, const Payload& innere) {
  Payload p = huelle(PayloadKind::gruppe, innere);
  p._gruppe = gruppe;
  return p;
}

// The list is kept as JSON text inside the text member; geraetelisteRoh parses it again on the
// receiving side.
Payload Payload::geraeteliste(const QString& id, const json::Json& liste, Zeit zeit) {
  Payload p(PayloadKind::geraeteliste, id, zeit);
  p._text = QString::fromUtf8(json::compact(liste));
  return p;
}

Payload Payload::reaktion(const QString& id, const QString& ziel, const QString& reaktion, Zeit zeit) {
  return mitZiel(PayloadKind::reaktion, id, ziel, reaktion, zeit);
}

// The choices become a JSON array in the text, so 0 and 2 give "[0,2]". The limit of ten is not
// applied here but when auswahl reads them back.
Payload Payload::stimme(const QString& id, const QString& umfrageId, const QList<std::int64_t>& auswahl, Zeit zeit) {
  json::Json liste = json::Json::array();
  for (const std::int64_t i : auswahl) liste.push_back(i);
  return mitZiel(PayloadKind::stimme, id, umfrageId, QString::fromUtf8(json::compact(liste)), zeit);
}

Payload Payload::widerruf(const QString& id, const QString& ziel, Zeit zeit) {
  return mitZiel(PayloadKind::widerruf, id, ziel, QString(), zeit);
}

// Pinning is the text "1" and unpinning an empty text. toBytes leaves an empty text out, and lies
// reads the absent member as empty again, so both states survive the trip.
Payload Payload::anheften(const QString& id, const QString& ziel, bool anheften, Zeit zeit) {
  return mitZiel(PayloadKind::anheften, id, ziel, anheften ? QStringLiteral("1") : QString(), zeit);
}

Payload Payload::bearbeitung(const QString& id, const QString& ziel, const QString& neuerText, Zeit zeit) {
  return mitZiel(PayloadKind::bearbeitung, id, ziel, neuerText, zeit);
}

Payload Payload::tippt(const QString& id, bool tippt, Zeit zeit) {
  Payload p(PayloadKind::tippt, id, zeit);
  p._text = tippt ? QStringLiteral("1") : QString();
  return p;
}

Payload Payload::gruppenStand(const QString& id, const QString& gruppe, const QString& stand, Zeit zeit) {
  Payload p(PayloadKind::gruppenStand, id, zeit);
  p._text = stand;
  p._gruppe = gruppe;
  return p;
}

Payload Payload::gruppenAustritt(const QString& id, const QString& gruppe, Zeit zeit) {
  Payload p(PayloadKind::gruppenAustritt, id, zeit);
  p._gruppe = gruppe;
  return p;
}

// Sets the given fields without checking that they suit the kind; lies applies those rules when
// the bytes are read.
Payload Payload::control(PayloadKind art, const QString& id, Zeit zeit, const QStringList& refs, const QString& text,
                         const std::optional<QString>& gruppe) {
  Payload p(art, id, zeit);
  p._refs = refs;
  p._text = text;
  p._gruppe = gruppe;
  return p;
}

// Works on a copy and replaces all four stamps, so an empty argument clears an earlier value. List
// epoch and list hash must be given together, because lies refuses one without the other. Mind the
// order of the two epochs: they share a type, so the compiler will not notice a swap.
Payload Payload::gestempelt(std::optional<std::int64_t> bekannteEpoche, std::optional<std::int64_t> listenEpoche,
                            const std::optional<QString>& listenHash,
                            const std::optional<QString>& sitzungsNachweis) const {
  Payload p = *this;
  p._bekannteEpoche = bekannteEpoche;
  p._listenEpoche = listenEpoche;
  p._listenHash = listenHash;
  p._sitzungsNachweis = sitzungsNachweis;
  return p;
}

// ---- byte form ----

QByteArray Payload::toBytes() const {
  // Id and time are written unconditionally, the rest only when set. Stamp the payload before this
  // call, since the stamps are part of these bytes.
  json::Json j = json::Json::object();
  j["id"] = json::str(_id);
  j["t"] = millisVon(_zeit);
  if (_zielChat) j["c"] = json::str(*_zielChat);
  if (!_text.isEmpty()) j["x"] = json::str(_text);
  if (!_refs.isEmpty()) {
    json::Json r = json::Json::array();
    for (const QString& ref : _refs) r.push_back(json::str(ref));
    j["r"] = std::move(r);
  }
  if (_lebensdauer) j["l"] = *_lebensdauer;
  if (_antwortAuf) j["a"] = json::str(*_antwortAuf);
  if (_gruppe) j["g"] = json::str(*_gruppe);
  if (_listenEpoche) j["le"] = *_listenEpoche;
  if (_listenHash) j["lh"] = json::str(*_listenHash);
  if (_bekannteEpoche) j["ke"] = *_bekannteEpoche;
  if (_sitzungsNachweis) j["gs"] = json::str(*_sitzungsNachweis);
  if (_zahlungJson) j["z"] = json::str(*_zahlungJson);
  if (_belegJson) j["zb"] = json::str(*_belegJson);

  const QByteArray inhalt = json::compact(j);
  const qsizetype n = inhalt.size();
  QByteArray out;
  // Room for kind byte, content, end mark and the padding, which is at most 255 bytes.
  out.reserve(n + 2 + kBlock);
  out += static_cast<char>(_art.code());
  out += inhalt;
  out += kEndmarke;
  // Rounds the total up to a multiple of 256, so the length reveals only the block count. With n =
  // 100 the 102 bytes get 154 zeros; with n = 254 the block is exactly full and the outer modulo
  // turns 256 into 0; n = 255 needs a second block.
  out += QByteArray((kBlock - (n + 2) % kBlock) % kBlock, '\0');
  return out;
}

Payload Payload::fromBytes(QByteArrayView bytes) {
  try {
    return lies(bytes);
  } catch (const PayloadFormatException&) {
    // Passed on untouched, so that a message from lies does not get the "unlesbarer Inhalt" prefix
    // from a handler below.
    throw;
  } catch (const KeltoException& e) {
    fehler(QStringLiteral("unlesbarer Inhalt: ") + e.text());
  } catch (const std::exception& e) {
    fehler(QStringLiteral("unlesbarer Inhalt: ") + QString::fromUtf8(e.what()));
  }
}

Payload Payload::lies(QByteArrayView bytes) {
  // 1. End mark: the last non-zero byte; the padding's length is not checked.
  qsizetype ende = bytes.size();
  while (ende > 0 && bytes[ende - 1] == '\0') --ende;
  // For the bytes 01 7b 7d 80 00 00 the loop leaves ende at 4, so marke is 3 and the content is
  // the two bytes "{}". Input that is empty or all zeros ends here with ende at 0.
  if (ende == 0 || bytes[ende - 1] != kEndmarke) fehler(QStringLiteral("Endmarke fehlt"));
  const qsizetype marke = ende - 1;
  if (marke == 0) fehler(QStringLiteral("leerer Inhalt"));

  // 2. Kind.
  const int code = static_cast<unsigned char>(bytes[0]);
  const std::optional<PayloadKind> art = PayloadKind::byCode(code);
  if (!art) fehler(QStringLiteral("unbekannte Art %1").arg(code));

  // 3. The JSON object.
  const QByteArrayView inhalt = bytes.sliced(1, marke - 1);
  // Checked on the raw bytes before parsing, so that malformed text gets this fixed reason.
  if (!codec::strictUtf8(inhalt)) {
    fehler(QStringLiteral("unlesbarer Inhalt: ") + FormatError(QStringLiteral("kein gueltiges UTF-8")).text());
  }
  json::Json j;
  try {
    j = json::parse(inhalt);
  } catch (const KeltoException& e) {
    fehler(QStringLiteral("unlesbarer Inhalt: ") + e.text());
  }
  if (!j.is_object()) {
    fehler(QStringLiteral("unlesbarer Inhalt: ") +
           TypeError(QStringLiteral("Inhalt: erwartet object, war ") + json::typeName(j)).text());
  }

  // 4. Id.
  const json::Json* id = wert(j, "id");
  if (!id || !id->is_string() || !istKennung(alsText(*id))) fehler(QStringLiteral("Kennung fehlt oder taugt nicht"));
  // The time is a placeholder until step 5 has checked the real one.
  Payload p(*art, alsText(*id), Zeit{});

  // 5. Time.
  const json::Json* t = wert(j, "t");
  if (!t || !t->is_number_integer()) fehler(QStringLiteral("Zeitstempel fehlt"));
  const auto millis = json::intValue(*t);
  // The range test comes before zeitAusMillis, so the conversion sees only values it can
  // represent.
  if (!millis || !millisImBereich(*millis)) fehler(QStringLiteral("Zeitstempel ausserhalb jedes Bereichs"));
  p._zeit = zeitAusMillis(*millis);

  // 6. Lifetime: dropped when it does not fit.
  p._lebensdauer = ganzzahlIn(wert(j, "l"), 1, kLaengsteLebensdauer);

  // 7. Target chat.
  const json::Json* c = wert(j, "c");
  if (*art == PayloadKind::spiegel && (!c || !c->is_string())) fehler(QStringLiteral("Spiegel ohne Ziel-Chat"));
  if (c) {
    if (!c->is_string()) fehler(QStringLiteral("Ziel-Chat ist keine Zeichenkette"));
    try {
      // Called for its check alone; the decoded address is discarded and the text is kept as
      // received. Other kinds than a mirror may carry a target chat too, but then it must be
      // valid.
      KeltoAddress::decode(alsText(*c));
    } catch (const InvalidAddressFormatException& e) {
      fehler(QStringLiteral("Ziel-Chat taugt nicht: ") + e.text());
    }
    p._zielChat = alsText(*c);
  }

  // 8. Reply: dropped when it is no id.
  if (const json::Json* a = wert(j, "a"); a && a->is_string() && istKennung(alsText(*a))) p._antwortAuf = alsText(*a);

  // 9. Text.
  if (const json::Json* x = wert(j, "x")) {
    if (!x->is_string()) fehler(QStringLiteral("Text ist keine Zeichenkette"));
    p._text = alsText(*x);
  }

  // 10. References.
  if (const json::Json* r = wert(j, "r")) {
    if (!r->is_array()) fehler(QStringLiteral("Bezuege sind keine Liste"));
    // Elements need not be strings: [5] becomes the reference "5", which also passes as a message
    // id in step 11.
    for (const auto& element : *r) p._refs.append(bezugsText(element));
  }

  // 11. Kinds that act on one earlier message.
  switch (art->wert()) {
    case PayloadKind::reaktion:
    case PayloadKind::bearbeitung:
    case PayloadKind::widerruf:
    case PayloadKind::anheften:
    case PayloadKind::stimme:
      if (p._refs.size() != 1 || !istKennung(p._refs.front()))
        fehler(art->name() + QStringLiteral(" ohne gueltiges Ziel"));
      break;
    default:
      break;
  }

  // 12, 13.
  if (*art == PayloadKind::reaktion && !istReaktion(p._text)) fehler(QStringLiteral("Reaktion taugt nicht"));
  if (*art == PayloadKind::bearbeitung && p._text.isEmpty()) fehler(QStringLiteral("leere Bearbeitung"));

  // 14. Group: required by the group kinds, kept by a delivery receipt, dropped elsewhere.
  const json::Json* g = wert(j, "g");
  const bool gruppeGut = g && g->is_string() && istGruppenKennung(alsText(*g));
  if (*art == PayloadKind::gruppe || *art == PayloadKind::gruppenStand || *art == PayloadKind::gruppenAustritt) {
    if (!gruppeGut) fehler(QStringLiteral("Gruppenkennung fehlt oder taugt nicht"));
    p._gruppe = alsText(*g);
  } else if (*art == PayloadKind::deliveryReceipt && gruppeGut) {
    p._gruppe = alsText(*g);
  }

  // 15-18. Device-list stamps and the session proof.
  const json::Json* le = wert(j, "le");
  if (le) {
    p._listenEpoche = ganzzahlIn(le, 1, kGroessteEpoche);
    if (!p._listenEpoche) fehler(QStringLiteral("Listenepoche taugt nicht"));
  }
  const json::Json* lh = wert(j, "lh");
  // Compares presence, not content: list epoch and hash come as a pair or not at all.
  if (static_cast<bool>(le) != static_cast<bool>(lh)) fehler(QStringLiteral("Listenhash taugt nicht"));
  if (lh) {
    const auto hash = base64(*lh);
    if (!hash || hash->size() != kListenHashBytes) fehler(QStringLiteral("Listenhash taugt nicht"));
    p._listenHash = alsText(*lh);
  }
  if (const json::Json* ke = wert(j, "ke")) {
    // Starts at 0, unlike the list epoch above, which starts at 1.
    p._bekannteEpoche = ganzzahlIn(ke, 0, kGroessteEpoche);
    if (!p._bekannteEpoche) fehler(QStringLiteral("bekannte Epoche taugt nicht"));
  }
  if (const json::Json* gs = wert(j, "gs")) {
    const auto nachweis = base64(*gs);
    // Only the form is checked, 64 bytes or 88 base64 characters. Verifying the proof is left to
    // the caller.
    if (!nachweis || nachweis->size() != kSitzungsNachweisBytes) fehler(QStringLiteral("Sitzungsnachweis taugt nicht"));
    p._sitzungsNachweis = alsText(*gs);
  }

  // 19.
  if (*art == PayloadKind::geraeteliste && p._text.isEmpty()) fehler(QStringLiteral("Geraeteliste ohne Inhalt"));

  // 20, 21. Payment records only on text payloads, and at most one of the two.
  if (*art == PayloadKind::text) {
    // A request that parses wins and the receipt is then not looked at. An unusable record is
    // dropped without an error, leaving a plain text message.
    if (const json::Json* z = wert(j, "z"); z && z->is_string() && Zahlungsanfrage::lies(alsText(*z))) {
      p._zahlungJson = alsText(*z);
    } else if (const json::Json* zb = wert(j, "zb"); zb && zb->is_string() && Zahlungsbeleg::lies(alsText(*zb))) {
      p._belegJson = alsText(*zb);
    }
  }
  return p;
}

// ---- derived reads ----

Payload Payload::innere() const {
  // Opens one layer per call. lies does not look into the wrapped text, so a wrapper that was read
  // without error can still throw here.
  if (_art != PayloadKind::spiegel && _art != PayloadKind::gruppe) fehler(QStringLiteral("keine Huelle"));
  QByteArray bytes;
  try {
    bytes = codec::base64Decode(_text);
  } catch (const FormatError& e) {
    fehler(QStringLiteral("Spiegelinhalt ist kein base64: ") + e.message());
  }
  return fromBytes(bytes);
}

std::optional<QList<std::int64_t>> Payload::auswahl() const {
  const auto j = json::tryParse(_text.toUtf8());
  // The kind is not checked. "[]" gives an empty list, which differs from nothing; more than ten
  // elements or a single non-integer void the whole vote. Duplicates and numbers beyond the poll's
  // options are passed through.
  if (!j || !j->is_array() || j->size() > kMeisteStimmen) return std::nullopt;
  QList<std::int64_t> out;
  for (const auto& element : *j) {
    const auto zahl = json::intValue(element);
    if (!zahl) return std::nullopt;
    out.append(*zahl);
  }
  return out;
}

std::optional<json::Json> Payload::geraetelisteRoh() const {
  if (_art != PayloadKind::geraeteliste) return std::nullopt;
  auto j = json::tryParse(_text.toUtf8());
  // Guarantees only a JSON object. Signatures and entries are checked by Geraeteliste::pruefe, so
  // do not use the result before that.
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::optional<Zahlungsanfrage> Payload::zahlungsanfrage() const {
  if (_art != PayloadKind::text || !_zahlungJson) return std::nullopt;
  return Zahlungsanfrage::lies(*_zahlungJson);
}

std::optional<Zahlungsbeleg> Payload::zahlungsbeleg() const {
  if (_art != PayloadKind::text || !_belegJson) return std::nullopt;
  return Zahlungsbeleg::lies(*_belegJson);
}

}  // namespace kelto
