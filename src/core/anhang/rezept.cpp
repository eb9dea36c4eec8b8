/*
 * Turns an attachment recipe into compact JSON text and back, refusing a text that breaks a rule
 * of the format. Reading goes from a length limit through the parser to the version, the pieces,
 * and then the totals and ids that tie the pieces together; a Rezept is built only once these
 * checks have passed. Helpers give no value for a missing or mistyped member, and their callers
 * turn that into a RezeptFormatException. The constructors check nothing themselves, so objects
 * built directly rely on their caller for valid values.
 */
#include "core/anhang/rezept.h"

#include "base/codec.h"

#include <QSet>

#include <limits>
#include <optional>

namespace kelto {

namespace {

// Being noreturn lets callers dereference an optional right after the check that calls this.
[[noreturn]] void falsch(const QString& text) { throw RezeptFormatException(text); }

// A missing member, a value that is not a string and undecodable base64 all give no value. The
// caller words the failure itself, and the decoder's message is dropped.
std::optional<QByteArray> base64(const json::Json& objekt, const char* schluessel) {
  const json::Json* wert = json::findMember(objekt, schluessel);
  if (!wert) return std::nullopt;
  const std::optional<QString> text = json::stringValue(*wert);
  if (!text) return std::nullopt;
  try {
    return codec::base64Decode(*text);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

// A JSON integer above 0.
std::optional<std::int64_t> positiv(const json::Json& objekt, const char* schluessel) {
  const json::Json* wert = json::findMember(objekt, schluessel);
  if (!wert) return std::nullopt;
  const std::optional<std::int64_t> n = json::intValue(*wert);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// The decoder's description without the bytes it last read: those may be key material.
QString ohneGelesenes(const QString& text) {
  // Cuts from the marker to the end: "bad token; last read: 'ab'" becomes "bad token". A text
  // without the marker passes whole.
  const qsizetype stelle = text.indexOf(QLatin1String("; last read"));
  return stelle < 0 ? text : text.left(stelle);
}

// Sums of up to 256 positive 64-bit sizes, exact.
__extension__ using Summe = unsigned __int128;

// QString has no conversion for 128-bit integers. Digits come out lowest first and are put in
// front: 305 grows as "5", "05", "305". Zero would never enter the loop and give an empty text,
// hence its own return.
QString dezimal(Summe n) {
  if (n == 0) return QStringLiteral("0");
  QString text;
  while (n > 0) {
    text.prepend(QChar(u'0' + static_cast<char16_t>(n % 10)));
    n /= 10;
  }
  return text;
}

}  // namespace

// --- Stueck ---

Stueck::Stueck(QString kennung, SecretBytes schluessel, QByteArray nonce, std::int64_t groesse)
    : _kennung(std::move(kennung)),
      _schluessel(std::make_shared<const SecretBytes>(std::move(schluessel))),
      _nonce(std::move(nonce)),
      _groesse(groesse) {}

const QRegularExpression& Stueck::_kennungMuster() {
  static const QRegularExpression muster(QStringLiteral("^[a-z2-7]{52}$"));
  return muster;
}

bool Stueck::operator==(const Stueck& other) const {
  // Compares key contents, not the shared pointers, so two pieces parsed separately from the same
  // text are equal. The constant-time compare keeps the position of the first differing key byte
  // out of the timing.
  return _kennung == other._kennung && constantTimeEquals(_schluessel->view(), other._schluessel->view()) &&
         _nonce == other._nonce && _groesse == other._groesse;
}

json::Json Stueck::alsJson() const {
  json::Json o = json::Json::object();
  o["k"] = json::str(_kennung);
  // The key goes out as plain base64, so whoever holds this object or a text made from it can read
  // the key.
  o["s"] = json::str(codec::base64Encode(_schluessel->view()));
  o["n"] = json::str(codec::base64Encode(_nonce));
  o["g"] = _groesse;
  return o;
}

// Throws at the first member that fails, in the order k, g, s and n, then the two lengths. Other
// members of the object are ignored.
Stueck Stueck::ausJson(const json::Json& objekt) {
  const json::Json* k = json::findMember(objekt, "k");
  const std::optional<QString> kennung = k ? json::stringValue(*k) : std::nullopt;
  // The pattern's $ would also match before a final line feed.
  if (!kennung || kennung->size() != 52 || !_kennungMuster().match(*kennung).hasMatch()) {
    falsch(QStringLiteral("Kennung ungueltig"));
  }
  const std::optional<std::int64_t> groesse = positiv(objekt, "g");
  if (!groesse) falsch(QStringLiteral("Stueckgroesse ungueltig"));
  std::optional<QByteArray> schluessel = base64(objekt, "s");
  const std::optional<QByteArray> nonce = base64(objekt, "n");
  if (!schluessel || !nonce) {
    // The key may have decoded although the nonce did not; its plain buffer is wiped before the
    // throw.
    if (schluessel) wipe(*schluessel);
    falsch(QStringLiteral("Schluessel oder Nonce unlesbar"));
  }
  SecretBytes key = SecretBytes::copyOf(*schluessel);
  // Wiped before the length checks, which may throw. From here on the key lives only in the
  // SecretBytes, which is moved into the piece.
  wipe(*schluessel);
  if (key.size() != 32) falsch(QStringLiteral("Schluessel ist nicht 32 Byte"));
  if (nonce->size() != 12) falsch(QStringLiteral("Nonce ist nicht 12 Byte"));
  return Stueck(*kennung, std::move(key), *nonce, *groesse);
}

// --- Rezept ---

Rezept::Rezept(bool einmal, QString name, std::int64_t groesse, QByteArray pruefsumme, std::vector<Stueck> stuecke)
    : _einmal(einmal),
      _name(std::move(name)),
      _groesse(groesse),
      _pruefsumme(std::move(pruefsumme)),
      _stuecke(std::move(stuecke)) {}

Rezept Rezept::alsEinmal() const {
  // The copied pieces point to the same keys, so no key bytes are duplicated, and this object
  // keeps its own flag.
  Rezept kopie = *this;
  kopie._einmal = true;
  return kopie;
}

QString Rezept::alsText() const {
  json::Json o = json::Json::object();
  o["v"] = 1;
  o["n"] = json::str(_name);
  o["g"] = _groesse;
  o["p"] = json::str(codec::base64Encode(_pruefsumme));
  json::Json st = json::Json::array();
  for (const Stueck& s : _stuecke) st.push_back(s.alsJson());
  o["st"] = std::move(st);
  // _lies() takes a missing "e" as false, so leaving it out still reads back as the same recipe.
  if (_einmal) o["e"] = true;
  QByteArray text = json::compact(o);
  QString ergebnis = QString::fromUtf8(text);
  // The UTF-8 buffer holds the piece keys and is no longer needed once converted. The returned
  // string carries them too.
  wipe(text);
  return ergebnis;
}

Rezept Rezept::ausText(const QString& text) {
  try {
    // size() counts UTF-16 units, not bytes. Testing it first spares the conversion and the parser
    // an oversized input.
    if (text.size() > kMaxText) falsch(QStringLiteral("unlesbare Anleitung: zu lang"));
    json::Json wurzel;
    try {
      QByteArray utf8 = text.toUtf8();
      wurzel = json::parse(utf8);
      wipe(utf8);
    } catch (const KeltoException& e) {
      falsch(QStringLiteral("unlesbare Anleitung: ") + ohneGelesenes(e.message()));
    }
    if (!wurzel.is_object()) falsch(QStringLiteral("unlesbare Anleitung: kein JSON-Objekt"));
    return _lies(wurzel);
  } catch (const RezeptFormatException&) {
    // RezeptFormatException is itself a KeltoException; without this handler the next one would
    // catch it and put the prefix in front a second time.
    throw;
  } catch (const KeltoException& e) {
    throw RezeptFormatException(QStringLiteral("unlesbare Anleitung: ") + e.text());
  } catch (const std::exception& e) {
    // Catches what the JSON and standard libraries throw, so callers need to handle one exception
    // type only.
    throw RezeptFormatException(QStringLiteral("unlesbare Anleitung: ") + QString::fromUtf8(e.what()));
  }
}

Rezept Rezept::_lies(const json::Json& wurzel) {
  const json::Json* v = json::findMember(wurzel, "v");
  const std::optional<std::int64_t> fassung = v ? json::intValue(*v) : std::nullopt;
  // An empty optional also differs from 1, so a missing or non-integer version is refused here as
  // well.
  if (fassung != 1) {
    falsch(QStringLiteral("unbekannte Fassung ") + (v ? QString::fromUtf8(json::compact(*v)) : QStringLiteral("null")));
  }
  const json::Json* st = json::findMember(wurzel, "st");
  if (!st || !st->is_array() || st->empty()) falsch(QStringLiteral("keine Stuecke"));
  // Checked before memory is reserved and pieces are decoded. The limit also keeps the sum below
  // exact: 256 sizes under 2^63 stay under 2^71.
  if (st->size() > kMaxStuecke) falsch(QStringLiteral("zu viele Stuecke"));
  std::vector<Stueck> stuecke;
  stuecke.reserve(st->size());
  for (const json::Json& eintrag : *st) {
    if (!eintrag.is_object()) falsch(QStringLiteral("ein Stueck ist kein Objekt"));
    stuecke.push_back(Stueck::ausJson(eintrag));
  }
  const std::optional<std::int64_t> groesse = positiv(wurzel, "g");
  if (!groesse) falsch(QStringLiteral("Gesamtgroesse ungueltig"));
  Summe summe = 0;
  // In 64 bits, large sizes could wrap around and match a small total. Pieces of 1048576 and 500
  // bytes need a "g" of exactly 1049076.
  for (const Stueck& s : stuecke) summe += static_cast<Summe>(s.groesse());
  if (summe != static_cast<Summe>(*groesse)) {
    falsch(QStringLiteral("Stuecke ergeben %1 Byte, angekuendigt sind %2").arg(dezimal(summe)).arg(*groesse));
  }
  QSet<QString> kennungen;
  for (const Stueck& s : stuecke) {
    // Each piece must have its own storage id, even if key and nonce differ.
    if (kennungen.contains(s.kennung())) falsch(QStringLiteral("doppelte Kennung"));
    kennungen.insert(s.kennung());
  }
  const std::optional<QByteArray> pruefsumme = base64(wurzel, "p");
  if (!pruefsumme) falsch(QStringLiteral("Pruefsumme unlesbar"));
  if (pruefsumme->size() != 32) falsch(QStringLiteral("Pruefsumme ist nicht 32 Byte"));
  const json::Json* n = json::findMember(wurzel, "n");
  const std::optional<QString> name = n ? json::stringValue(*n) : std::nullopt;
  // The limit counts UTF-16 units, so a name of 255 umlauts passes although it takes 510 bytes in
  // UTF-8.
  if (!name || name->isEmpty() || name->size() > 255) falsch(QStringLiteral("Name fehlt oder ist zu lang"));
  const json::Json* e = json::findMember(wurzel, "e");
  // The flag is optional: a missing "e" or one that is not a boolean counts as false and does not
  // fail the recipe.
  const bool einmal = e && e->is_boolean() && e->get<bool>();
  return Rezept(einmal, *name, *groesse, *pruefsumme, std::move(stuecke));
}

}  // namespace kelto
