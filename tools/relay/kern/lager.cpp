// Storage tokens and the storage server for attachment pieces.
#include "lager.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "bremse.h"
#include "haken.h"
#include "kern.h"
#include "pruefung.h"
#include "speicher.h"
#include "zeit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

namespace kelto::relay {

using json::Json;

namespace {

using namespace grenzen;
// Private to the server: binds the token MAC to its use.
constexpr QByteArrayView kMarkenEtikett = "KELTO-LAGERMARKE-V1\n";

// fsync of a folder, so that a rename in it survives a crash.
bool ordnerSynchron(const QString& ordner) {
  // The folder is opened only to get a descriptor for fsync, so reading rights are enough;
  // O_DIRECTORY makes the open fail on anything that is no folder.
  const int fd = ::open(QFile::encodeName(ordner).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Plain decimal of 1..20 digits (any 64-bit number) without sign.
std::optional<std::int64_t> dezimal(const std::optional<QByteArray>& wert) {
  constexpr qsizetype kZiffernMax = 20;
  if (!wert || wert->isEmpty() || wert->size() > kZiffernMax) return std::nullopt;
  // toLongLong would accept signs and surrounding spaces, so those are refused here first. "+5"
  // and "-5" give nothing, "007" gives 7, and a result is never negative.
  for (const char c : *wert) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  bool ok = false;
  const qint64 n = wert->toLongLong(&ok);
  // Twenty digits can still be too many: 9223372036854775808 passes the digit check but does not
  // fit into a signed 64-bit number.
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

// The arguments are kept by reference and must outlive this object. A key file that cannot be read
// or written, or has the wrong length, ends construction with a StateError.
Lager::Lager(const Optionen& o, Speicher& speicher, Haken& haken, Log& log, const Serverzeit& zeit,
             const Bremsen& bremsen)
    : _o(o), _speicher(speicher), _haken(haken), _log(log), _zeit(zeit), _bremsen(bremsen) {
  if (_o.daten.isEmpty()) {
    // Pieces are files in memory mode too; their temporary folder goes with this object. The key
    // is fresh, so tokens of an earlier run do not verify.
    _temp = std::make_unique<QTemporaryDir>();
    _ordner = _temp->path() + QStringLiteral("/lager");
    _markenSchluessel = randomSecret(kMarkenSchluessel);
  } else {
    _ordner = _o.daten + QStringLiteral("/lager");
    // Kept in the data folder, so tokens survive a restart.
    const QString schluesselDatei = _o.daten + QStringLiteral("/marken.schluessel");
    QFile f(schluesselDatei);
    if (f.exists()) {
      if (!f.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("marken.schluessel nicht lesbar"));
      QByteArray roh = f.readAll();
      // A key of the wrong length is refused instead of replaced, since a new key would void the
      // tokens already given out.
      if (roh.size() != kMarkenSchluessel) throw StateError(QStringLiteral("marken.schluessel hat nicht 32 Byte"));
      _markenSchluessel = SecretBytes::copyOf(roh);
      wipe(roh);
    } else {
      _markenSchluessel = randomSecret(kMarkenSchluessel);
      // QSaveFile writes beside the target and renames on commit, so a half-written key never
      // stands under the final name. A failed write also shows up as a failed commit.
      QSaveFile neu(schluesselDatei);
      if (!neu.open(QIODevice::WriteOnly)) throw StateError(QStringLiteral("marken.schluessel nicht schreibbar"));
      neu.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
      neu.write(reinterpret_cast<const char*>(_markenSchluessel.data()), static_cast<qint64>(_markenSchluessel.size()));
      if (!neu.commit()) throw StateError(QStringLiteral("marken.schluessel nicht schreibbar"));
    }
  }
  // Parts lie below the piece folder so that storing one is a rename within the same tree. mkpath
  // creates the piece folder along the way.
  QDir().mkpath(_ordner + QStringLiteral("/.teil"));
  // The counts live only in memory and are rebuilt from the store's rows, not from the files on
  // disk.
  _belegt = _speicher.stuecke().bytes;
  for (const Speicher::StueckZeile& z : _speicher.stueckInhaber()) zaehle(z.konto, z.peer, z.groesse);
}

// Books bytes onto both owners, with a negative amount when a piece goes. An empty name is
// skipped, and an entry that falls to zero is erased, so the maps hold only owners with stored
// bytes.
void Lager::zaehle(const QString& konto, const QString& peer, std::int64_t bytes) {
  const auto buche = [&](std::map<QString, std::int64_t>& m, const QString& k) {
    if (k.isEmpty()) return;
    std::int64_t& summe = m[k];
    summe += bytes;
    if (summe <= 0) m.erase(k);
  };
  buche(_jeKonto, konto);
  buche(_jePeer, peer);
}

std::int64_t Lager::vonKonto(const QString& konto) const {
  const auto it = _jeKonto.find(konto);
  return it == _jeKonto.end() ? 0 : it->second;
}

std::int64_t Lager::vonPeer(const QString& peer) const {
  const auto it = _jePeer.find(peer);
  return it == _jePeer.end() ? 0 : it->second;
}

// Remembering the account serves only the share count; the token itself is verified by its MAC. If
// an entry is pushed out early, the upload still works but no longer counts toward an account.
void Lager::merkeMarke(const QString& kennung, const QString& konto, std::int64_t ablauf) {
  const std::int64_t jetzt = _zeit.jetzt();
  while (!_markenFolge.empty() &&
         (_markenFolge.front().first < jetzt || _markenFolge.size() >= grenzen::kMarkenInhaberMax)) {
    const auto it = _marken.find(_markenFolge.front().second);
    // An id may have been given a token twice. With expiries 100 and then 200, the queue holds
    // both but the map only 200, so dropping the older queue entry must leave the map alone.
    if (it != _marken.end() && it->second.second == _markenFolge.front().first) _marken.erase(it);
    _markenFolge.pop_front();
  }
  _marken[kennung] = {konto, ablauf};
  _markenFolge.emplace_back(ablauf, kennung);
}

// An empty account or peer means that this share is neither checked nor charged.
Lager::Inhaber Lager::inhaber(const QString& kennung, const Anfrage& a) const {
  Inhaber wer;
  if (const auto it = _marken.find(kennung); it != _marken.end()) wer.konto = it->second.first;
  wer.peer = _bremsen.peer(a.gegenstelle).value_or(QString());
  return wer;
}

// Own stored bytes are added back to the free space, which gives what the others leave. With a
// maximum of 1000, 600 used, 100 of them own, and 25 percent, the share is 25 percent of 500, or
// 125: 25 more bytes fit, 26 do not. Uploads under way reduce the free space whoever sends them.
bool Lager::passt(const Inhaber& wer, std::int64_t groesse, std::int64_t unterwegs) const {
  const std::int64_t frei = _o.lagerMax - _belegt - unterwegs;
  const auto teil = [&](std::int64_t eigen) {
    return (eigen + groesse) * 100 <= _o.lagerAnteil * std::max<std::int64_t>(0, frei + eigen);
  };
  return (wer.konto.isEmpty() || teil(vonKonto(wer.konto))) && (wer.peer.isEmpty() || teil(vonPeer(wer.peer)));
}

// The book of uploads under way stays, because each of them gives back its own entry when it ends.
void Lager::vergiss() {
  _belegt = 0;
  _jeKonto.clear();
  _jePeer.clear();
  _marken.clear();
  _markenFolge.clear();
}

QString Lager::marke(const QString& kennung, std::int64_t groesse, std::int64_t ablauf) const {
  // The line breaks keep the fields apart: without them, size 12 with expiry 3 would give the same
  // input as size 1 with expiry 23.
  const QByteArray daten = kMarkenEtikett.toByteArray() + kennung.toUtf8() + '\n' + QByteArray::number(groesse) + '\n' +
                           QByteArray::number(ablauf);
  return codec::base64UrlEncode(crypto::hmacSha256(_markenSchluessel.view(), daten));
}

// Builds the path from the id as it stands, so an id must have passed istKennung before the path
// is used. The first two characters name the subfolder.
QString Lager::pfad(const QString& kennung) const {
  return _ordner + QLatin1Char('/') + kennung.left(2) + QLatin1Char('/') + kennung;
}

// The token is checked before the store is asked, so only the holder of a valid token learns
// whether an id is taken or room is short.
std::int64_t Lager::pruefeKopf(const QString& kennung, const Anfrage& a) const {
  const std::int64_t beginn = _zeit.jetzt();
  if (!pruefung::istKennung(kennung)) lehneAb(400, Grund::kennungUngueltig);
  const auto te = a.kopfWert("transfer-encoding");
  if ((te && te->toLower().contains("chunked")) || !a.kopfWert("content-length")) {
    lehneAb(411, Grund::laengeFehlt);
  }
  const auto groesse = dezimal(a.kopfWert("x-kelto-size"));
  if (!groesse) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("X-Kelto-Size"));
  const auto ablauf = dezimal(a.kopfWert("x-kelto-expires"));
  if (!ablauf) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("X-Kelto-Expires"));
  const auto token = a.kopfWert("x-kelto-token");
  if (!token || token->isEmpty()) lehneAb(400, Grund::kopfzeileUngueltig, QStringLiteral("X-Kelto-Token"));
  const auto laenge = dezimal(a.kopfWert("content-length"));
  // The token covers the announced size, so tying that to Content-Length ties the token to the
  // length of the body.
  if (!laenge || *groesse != *laenge) lehneAb(400, Grund::groessePasstNicht);
  if (*groesse > kStueckMax) lehneAb(413, Grund::stueckZuGross);
  // The token is recomputed from the head's own values, so a changed id, size or expiry no longer
  // matches. The constant-time comparison does not show how much of a guess was right.
  if (!constantTimeEquals(marke(kennung, *groesse, *ablauf).toLatin1(), *token)) {
    lehneAb(403, Grund::markeUngueltig);
  }
  // A token is still good in the very second it expires.
  if (*ablauf < beginn) lehneAb(403, Grund::markeAbgelaufen);
  if (_speicher.stueck(kennung) != Speicher::Stueck::keins || _unterwegs->stuecke.count(kennung) != 0) {
    lehneAb(409, Grund::kennungBelegt);
  }
  if (_belegt + _unterwegs->bytes + *groesse > _o.lagerMax ||
      !passt(inhaber(kennung, a), *groesse, _unterwegs->bytes)) {
    lehneAb(507, Grund::keinPlatz);
  }
  return *groesse;
}

// Checks and reservation run in one go, so no other upload can take the id or room in between. A
// refusal throws before anything is booked.
std::unique_ptr<Lager::Unterwegs> Lager::beginne(const QString& kennung, const Anfrage& a) {
  const std::int64_t groesse = pruefeKopf(kennung, a);
  _unterwegs->stuecke.emplace(kennung, groesse);
  _unterwegs->bytes += groesse;
  // The random suffix keeps a new attempt apart from the part an abandoned upload of the same id
  // left behind.
  const QString teil =
      _ordner + QStringLiteral("/.teil/") + kennung + QLatin1Char('.') + QString::fromLatin1(randomBytes(8).toHex());
  return std::unique_ptr<Unterwegs>(new Unterwegs(_unterwegs, kennung, teil));
}

// Gives back id and room, whether the piece was stored or given up. The weak pointer lets an
// upload outlive the storage server; there is then no book to correct. The part file is not
// touched here.
Lager::Unterwegs::~Unterwegs() {
  const auto buch = _buch.lock();
  if (!buch) return;
  const auto it = buch->stuecke.find(_kennung);
  if (it == buch->stuecke.end()) return;
  buch->bytes -= it->second;
  buch->stuecke.erase(it);
}

Antwort Lager::ablegen(const QString& kennung, const Anfrage& a) {
  Merkmale m{.route = QStringLiteral("ablegen"), .kennung = kennung};
  const AntwortEingriff eingriff = _haken.antwort(AntwortOrt::ablegen, m);
  if (eingriff.statt) return *eingriff.statt;
  const QString ziel = pfad(kennung);
  QString teil = a.koerperDatei;
  std::int64_t groesse = 0;
  if (teil.isEmpty()) {
    groesse = pruefeKopf(kennung, a);
    if (groesse != a.body.size()) lehneAb(400, Grund::groessePasstNicht);
    teil = _ordner + QStringLiteral("/.teil/") + kennung;
    QFile f(teil);
    // flush hands Qt's buffer to the system first; fsync alone would miss bytes still held in it.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(a.body) != a.body.size() || !f.flush() ||
        ::fsync(f.handle()) != 0) {
      QFile::remove(teil);
      lehneAb(500, Grund::stueckNichtGeschrieben);
    }
  } else {
    // Checked from its head when the request began; the id and the room may have gone since.
    groesse = dezimal(a.kopfWert("x-kelto-size")).value_or(-1);
    QFile f(teil);
    // A missing or malformed size became -1, which no file size equals, so it is refused here as
    // well.
    if (!f.open(QIODevice::ReadWrite) || f.size() != groesse) lehneAb(400, Grund::groessePasstNicht);
    // Its own room is held among the uploads under way since then.
    if (_speicher.stueck(kennung) != Speicher::Stueck::keins) lehneAb(409, Grund::kennungBelegt);
    if (_belegt + groesse > _o.lagerMax || !passt(inhaber(kennung, a), groesse, 0)) lehneAb(507, Grund::keinPlatz);
    if (::fsync(f.handle()) != 0) lehneAb(500, Grund::stueckNichtGeschrieben);
  }
  // The owner must be read before the token's entry is erased below, or the account would be lost.
  const Inhaber wer = inhaber(kennung, a);
  const QString ordner = _ordner + QLatin1Char('/') + kennung.left(2);
  QDir().mkpath(ordner);
  // QFile::rename does not overwrite, so a file left without a row would block this id.
  QFile::remove(ziel);
  // The rename is durable only once its folder is synced; the 200 promises that.
  if (!QFile::rename(teil, ziel)) {
    QFile::remove(teil);
    lehneAb(500, Grund::stueckNichtGeschrieben);
  }
  if (!ordnerSynchron(ordner)) {
    QFile::remove(ziel);
    lehneAb(500, Grund::stueckNichtGeschrieben);
  }
  try {
    // The row comes after the durable file, so a crash in between leaves a file without a row, not
    // a row without its file.
    _speicher.legeStueckAn(kennung, groesse, _zeit.jetzt(), _zeit.jetzt() + _o.lagerFrist, wer.konto, wer.peer);
  } catch (const std::exception&) {
    // No row, no piece: the file would otherwise lie around outside every count.
    QFile::remove(ziel);
    ordnerSynchron(ordner);
    throw;
  }
  // Counted only once the row stands, so a failure above leaves the totals as they were.
  _belegt += groesse;
  zaehle(wer.konto, wer.peer, groesse);
  _marken.erase(kennung);
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("abgelegt groesse=%1").arg(groesse));
  Antwort ok = Antwort::ok(Json::object());
  eingriff.wendeAn(ok);
  return ok;
}

Antwort Lager::holen(const QString& kennung, bool dateiErlaubt) {
  if (!pruefung::istKennung(kennung)) lehneAb(400, Grund::kennungUngueltig);
  Merkmale m{.route = QStringLiteral("holen"), .kennung = kennung};
  const AntwortEingriff eingriff = _haken.antwort(AntwortOrt::holen, m);
  if (eingriff.statt) return *eingriff.statt;
  if (!_speicher.stueckGroesse(kennung, _zeit.jetzt())) lehneAb(404, Grund::gibtEsNicht);
  QFile f(pfad(kennung));
  if (!f.open(QIODevice::ReadOnly)) lehneAb(404, Grund::gibtEsNicht);
  Antwort a;
  a.inhaltsArt = "application/octet-stream";
  // An answer that may be changed needs its bytes in memory; otherwise only the file's name and
  // size are passed on.
  if (!dateiErlaubt || eingriff.aendert()) {
    // A fault rule works on the bytes themselves.
    a.body = f.readAll();
    eingriff.wendeAn(a);
  } else {
    // Sent from the file as the socket takes it.
    a.datei = f.fileName();
    a.dateiGroesse = f.size();
  }
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("geholt groesse=%1").arg(f.size()));
  return a;
}

Antwort Lager::wegwerfen(const QString& kennung) {
  if (!pruefung::istKennung(kennung)) lehneAb(400, Grund::kennungUngueltig);
  // The row is read before it is deleted because its size and owners are needed to correct the
  // counts.
  const auto zeile = _speicher.stueckZeile(kennung);
  if (!zeile) lehneAb(404, Grund::gibtEsNicht);
  // The id stays blocked as long as a token for it could still be valid.
  _speicher.loescheStueck(kennung, _zeit.jetzt());
  QFile::remove(pfad(kennung));
  _belegt -= zeile->groesse;
  zaehle(zeile->konto, zeile->peer, -zeile->groesse);
  _log.schreibe(LogStufe::info, "lager", QStringLiteral("weggeworfen"));
  return Antwort::ok(Json::object());
}

void Lager::fege() {
  const std::int64_t t = _zeit.jetzt();
  std::vector<Speicher::StueckZeile> alte;
  try {
    // The store goes first, and the rows it returns decide which files and counts go. The second
    // bound lies one token lifetime back: at time 10000 with the default 3600 it is 6400.
    alte = _speicher.fegeStuecke(t, t - _o.markenFrist);
  } catch (const std::exception& e) {
    _log.schreibe(LogStufe::fehler, "lager", QStringLiteral("Fegen fehlgeschlagen: ") + QString::fromUtf8(e.what()));
    return;
  }
  for (const Speicher::StueckZeile& z : alte) {
    _belegt -= z.groesse;
    zaehle(z.konto, z.peer, -z.groesse);
    QFile::remove(pfad(z.kennung));
  }
  const QDir teile(_ordner + QStringLiteral("/.teil"));
  for (const QFileInfo& f : teile.entryInfoList(QDir::Files)) {
    // File times come from the system clock, so the age is measured against that and not against
    // the server clock, which the control port can move.
    if (f.lastModified().toSecsSinceEpoch() < QDateTime::currentSecsSinceEpoch() - kTeilFrist) {
      QFile::remove(f.filePath());
    }
  }
}

// `stelle` counts bits from the start of the piece, lowest bit of a byte first: 13 means byte 1,
// bit 5, so the mask is 32.
bool Lager::kippe(const QString& kennung, std::int64_t stelle) {
  QFile f(pfad(kennung));
  if (!pruefung::istKennung(kennung) || !f.open(QIODevice::ReadWrite) || stelle / 8 >= f.size()) return false;
  f.seek(stelle / 8);
  char c = 0;
  f.getChar(&c);
  c = static_cast<char>(c ^ (1 << (stelle % 8)));
  // Reading moved the position on by one, so it is set back to overwrite the same byte.
  f.seek(stelle / 8);
  f.putChar(c);
  return true;
}

std::int64_t Lager::stuecke() const { return _speicher.stuecke().anzahl; }

}  // namespace kelto::relay
