/*
 * Sends, fetches, previews, opens and uses up the attachments of a chat, leaving transfer and
 * storage to `_core`. A send runs alone, guarded by `anhangLaeuft`, and first passes through
 * `_ohneMetadaten`, which may put a cleaned copy from `kurzOrdner` in the file's place. After the
 * core has changed an attachment, the chat's list is read anew into `anhaenge`. The object can be
 * gone after a co_await, so coroutines take a watch on `_leben` beforehand and ask `_lebt(w)`
 * whether its members may still be touched.
 */
#include "app_state/app_state.h"
#include "app_state/dienste.h"
#include "app_state/private_ablage.h"
#include "core/anhang/anhang_empfang.h"
#include "core/anhang/anhang_versand.h"
#include "core/anhang/lager_client.h"
#include "core/anhang/metadaten.h"
#include "core/anhang/ruhe_datei.h"
#include "core/errors/fehler.h"
#include "core/net/relay_client/relay_client.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace kelto {

namespace {

// The path is part of the key, so an attachment that gets another path is loaded afresh instead of
// meeting the preview, or the cached lack of one, from before.
QString vorschauSchluessel(const QString& chatId, const AnhangEintrag& e) {
  return QStringList{chatId, e.senderId(), e.messageId(), e.pfad().value_or(QString())}.join(QLatin1Char('|'));
}

// The result of the removal is dropped: a file that is already gone is no error for the clean-up
// paths that call this.
void loescheStill(const QString& pfad) { QFile::remove(pfad); }

// Whether the file's content, told as the open check tells it, is of a kind that carries
// metadata nothing here removes: documents (PDF, ZIP-based and older office files), GIF,
// TIFF, audio and video. Catches what the leading-byte signatures miss, such as a PDF whose
// marker stands after a newline.
bool inhaltTraegtMetadaten(const QString& pfad) {
  const QMimeType typ = QMimeDatabase().mimeTypeForFile(pfad, QMimeDatabase::MatchContent);
  // Content that Qt cannot tell gets the default type and counts as carrying nothing, so it raises
  // no warning.
  if (!typ.isValid() || typ.isDefault()) return false;
  const QString name = typ.name();
  if (name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/"))) return true;
  static constexpr std::array kFamilien = {"application/pdf", "application/zip", "application/x-ole-storage",
                                           "image/gif", "image/tiff"};
  // `inherits` also matches derived types, so an office format registered as a kind of ZIP is
  // caught without being listed.
  return std::any_of(kFamilien.begin(), kFamilien.end(),
                     [&typ](const char* familie) { return typ.inherits(QString::fromLatin1(familie)); });
}

}  // namespace

// The pattern in `istSprachName` must follow any change here. A name it no longer matched would be
// replaced by `anhangSenden` wherever a neutral one is offered.
QString sprache::sprachDateiname(const QDateTime& zeit) {
  return QStringLiteral("Sprachnachricht-") + zeit.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".m4a");
}

bool sprache::istSprachName(const QString& name) {
  static const QRegularExpression muster(QStringLiteral("^Sprachnachricht-\\d{8}-\\d{6}\\.m4a$"));
  return muster.match(name).hasMatch();
}

// ---- Sending ----

QCoro::Task<> AppState::anhangSenden(QString chatId, QString pfad, bool einmal, std::int64_t groesse, QString name) {
  // A second send is refused with an error and leaves the state of the running one untouched.
  if (anhangLaeuft) {
    setzeFehler(QStringLiteral("anhangLaeuft"));
    co_return;
  }
  // A file of exactly the limit still passes. The error text carries size and limit after the
  // colons.
  if (groesse > kAnhangHoechstens) {
    setzeFehler(QStringLiteral("anhangZuGross:%1:%2").arg(groesse).arg(kAnhangHoechstens));
    co_return;
  }
  const async::LivenessToken::Watch w = _leben.watch();
  // Serves both as the busy mark and as a key into `fortschritt`, hence the time in microseconds
  // instead of a plain flag.
  anhangLaeuft = QString::number(_uhr.nowMicros());
  anhangName = name;
  anhangChat = chatId;
  anhangAbgebrochen = false;
  notifyListeners();

  // Decided before `name` can be exchanged for a neutral one. Voice messages keep their name and
  // raise no metadata question.
  const bool sprachnachricht = sprache::istSprachName(name);
  // The cleaned copy goes however this ends, an early return after disposal included.
  struct Kopie {
    std::optional<QString> pfad;
    ~Kopie() {
      if (pfad) loescheStill(*pfad);
    }
  } reinDatei;
  std::exception_ptr entkommen;
  try {
    const OhneMetadaten ohne = co_await _ohneMetadaten(pfad);
    // Handed to the guard before the liveness check, so that the early return removes the copy
    // too.
    reinDatei.pfad = ohne.datei;
    if (!_lebt(w)) co_return;
    QString sendePfad = pfad;
    std::int64_t sendeGroesse = groesse;
    if (ohne.datei) {
      sendePfad = *ohne.datei;
      // Cleaning can change the length, so the caller's size no longer holds for the copy.
      sendeGroesse = QFile(*ohne.datei).size();
    }
    if (ohne.name && !sprachnachricht) {
      name = *ohne.name;
      anhangName = name;
    }
    bool senden = true;
    if (ohne.warnung && !sprachnachricht) {
      // With nobody there to ask, the file is not sent: metadata leaves only after an explicit
      // yes.
      if (!metadatenFrage) {
        setzeFehler(QStringLiteral("metaNichtEntfernt"));
        senden = false;
      } else {
        senden = co_await metadatenFrage(*ohne.warnung);
        if (!_lebt(w)) co_return;
      }
    }
    // The core clears its own cancel flag when a send starts: a cancel given meanwhile
    // counts only here.
    if (senden && !anhangAbgebrochen) {
      Message m = co_await _core->sendeAnhang(chatId, sendePfad, einmal, sendeGroesse, name);
      if (!_lebt(w)) co_return;
      _haengeEigeneAn(chatId, std::move(m));
      Anhaenge neu = co_await _core->getAnhaenge(chatId);
      if (!_lebt(w)) co_return;
      anhaenge[chatId] = std::move(neu);
    }
  } catch (const AnhangAbgebrochen&) {
  } catch (const AnhangZuGross& e) {
    // Only the field is set. The notification at the end announces it together with the cleared
    // send state.
    if (_lebt(w)) fehler = QStringLiteral("anhangZuGross:%1:%2").arg(e.groesse()).arg(e.erlaubt());
  } catch (const LagerVoll&) {
    if (_lebt(w)) fehler = QStringLiteral("lagerVoll");
  } catch (...) {
    entkommen = std::current_exception();
  }
  if (entkommen && _lebt(w)) {
    fehler = _anhangFehler(entkommen);
    _merkeTechnisch(entkommen);
    entkommen = nullptr;
  }
  // The exchange empties the guard, so its destructor does not delete a second time, and the copy
  // is gone before listeners hear that the send is over.
  if (reinDatei.pfad) loescheStill(*std::exchange(reinDatei.pfad, std::nullopt));
  if (!_lebt(w)) co_return;
  // The keys come from the fields themselves, so the progress entries must go before the fields
  // are reset.
  if (anhangLaeuft) fortschritt.erase(*anhangLaeuft);
  if (anhangNachricht) fortschritt.erase(*anhangNachricht);
  anhangNachricht.reset();
  anhangLaeuft.reset();
  anhangName.reset();
  anhangChat.reset();
  notifyListeners();
}

QCoro::Task<> AppState::sendeSprachnachricht(QString chatId, Aufnahme aufnahme, bool einmal) {
  // Microseconds to milliseconds: 5,000,000 becomes 5,000.
  const QString name = sprache::sprachDateiname(QDateTime::fromMSecsSinceEpoch(_jetzt() / 1000));
  std::exception_ptr fehlschlag;
  try {
    co_await anhangSenden(chatId, aufnahme.pfad, einmal, QFileInfo(aufnahme.pfad).size(), name);
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  // The recording is deleted however the send ended, also when it was refused. An escaped
  // exception is therefore held back until the file is gone.
  loescheStill(aufnahme.pfad);
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

// The result holds the cleaned copy to send, a neutral name and a reason to ask the user first,
// each optional. With all three empty the file goes out as it is, under its own name.
QCoro::Task<OhneMetadaten> AppState::_ohneMetadaten(QString pfad) {
  QFile datei(pfad);
  if (!datei.open(QIODevice::ReadOnly)) co_return OhneMetadaten{};
  const std::int64_t laenge = datei.size();
  const QByteArray kopf = datei.read(metadaten::kKopfLaenge);
  if (!metadaten::istBereinigbar(kopf)) {
    if (metadaten::traegtUnentfernteMetadaten(kopf) || inhaltTraegtMetadaten(pfad))
      co_return OhneMetadaten{std::nullopt, std::nullopt, QStringLiteral("metaUnbekannt")};
    co_return OhneMetadaten{};
  }
  // `bounded` leaves out its upper end, so the number lies between 0 and 65535.
  const QString neutral = metadaten::neutralerBildname(kopf, QRandomGenerator::system()->bounded(65536));
  const std::int64_t grenze = metadaten::istVideo(kopf) ? metadaten::kVideoGrenze : metadaten::kBildGrenze;
  // Cleaning needs the whole file in memory, so anything above the limit for its kind is not read.
  // The neutral name is still offered beside the warning.
  if (laenge > grenze) co_return OhneMetadaten{std::nullopt, neutral, QStringLiteral("metaZuGross")};
  try {
    datei.seek(0);
    QByteArray alles = datei.readAll();
    // A short read must not be cleaned, or a truncated file would be sent. The throw lands in the
    // catch below and ends as `metaFehler`.
    if (alles.size() != laenge) throw DateiSystemFehler(QStringLiteral("unvollstaendig gelesen: ") + pfad);
    datei.close();
    const BereinigungsErgebnis ergebnis = metadaten::bereinige(std::move(alles));
    if (const auto* rein = std::get_if<Bereinigt>(&ergebnis)) {
      // Named from the cleaned bytes and not from the earlier `neutral`, so the name fits what is
      // actually sent.
      const QString name = metadaten::neutralerBildname(rein->daten.left(metadaten::kKopfLaenge),
                                                        QRandomGenerator::system()->bounded(65536));
      const QString kopie = app_state::schreibeExklusiv(
          kurzOrdner, QStringLiteral("kelto-rein-%1-%2").arg(_uhr.nowMicros()).arg(name), rein->daten);
      co_return OhneMetadaten{kopie, name, std::nullopt};
    }
    // The original is sent, yet under the neutral name, since a file name can give something away
    // too.
    if (std::holds_alternative<NichtsZuTun>(ergebnis)) co_return OhneMetadaten{std::nullopt, neutral, std::nullopt};
    if (std::holds_alternative<Unlesbar>(ergebnis)) {
      co_return OhneMetadaten{std::nullopt, neutral, QStringLiteral("metaFehler")};
    }
    co_return OhneMetadaten{};
  } catch (...) {
  }
  co_return OhneMetadaten{std::nullopt, neutral, QStringLiteral("metaFehler")};
}

QCoro::Task<> AppState::brichAnhangAb() {
  if (!anhangLaeuft) co_return;
  // Both steps are needed: the flag stops a send still busy with cleaning or the question, the
  // core call one that is already running.
  anhangAbgebrochen = true;
  _core->brichAnhangVersandAb();
}

QString AppState::_anhangFehler(const std::exception_ptr& fehlschlag) {
  try {
    std::rethrow_exception(fehlschlag);
  } catch (const NurNahbereichException&) {
    return QStringLiteral("nurNahbereich");
  } catch (const KeltoException& e) {
    // Looked at before the types, because a relay or storage error that speaks of the daily quota
    // would otherwise be reported as a mere network failure.
    if (e.text().contains(QStringLiteral("Tagesmenge"))) return QStringLiteral("tagesmenge");
    if (dynamic_cast<const RelayException*>(&e) || dynamic_cast<const LagerException*>(&e)) {
      return QStringLiteral("anhangNetz");
    }
    if (dynamic_cast<const AnhangKaputt*>(&e)) return QStringLiteral("anhangKaputt");
  } catch (const std::exception& e) {
    if (QString::fromUtf8(e.what()).contains(QStringLiteral("Tagesmenge"))) return QStringLiteral("tagesmenge");
  } catch (...) {
  }
  // Also reached by exceptions that were caught above but matched none of the cases.
  return QStringLiteral("anhangFehler");
}

// ---- Receiving and reading ----

std::optional<AnhangEintrag> AppState::anhangZu(const QString& chatId, const QString& messageId) const {
  const auto it = anhaenge.find(chatId);
  if (it == anhaenge.end()) return std::nullopt;
  const AnhangEintrag* e = it->second.finde(messageId);
  if (!e) return std::nullopt;
  // Returned as a copy, so it stays valid when the chat's list is replaced.
  return *e;
}

QCoro::Task<> AppState::anhangHolen(QString chatId, QString messageId) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::exception_ptr fehlschlag;
  try {
    co_await _core->holeAnhang(chatId, messageId);
  } catch (const LagerLeer&) {
    // The core has marked the attachment gone; the reload shows it.
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (!_lebt(w)) co_return;
  if (fehlschlag) {
    fehler = _anhangFehler(fehlschlag);
    _merkeTechnisch(fehlschlag);
  }
  // Read again after a failure as well, so the list shows whatever the core has recorded by then.
  Anhaenge neu = co_await _core->getAnhaenge(chatId);
  if (!_lebt(w)) co_return;
  anhaenge[chatId] = std::move(neu);
  notifyListeners();
}

QCoro::Task<std::optional<QByteArray>> AppState::anhangVorschau(QString chatId, AnhangEintrag eintrag) {
  // No preview for attachments without a stored file, for view-once ones, or for those too large
  // to hold in memory.
  if (!eintrag.pfad() || eintrag.einmal() || eintrag.groesse() > kImSpeicherHoechstens) co_return std::nullopt;
  const QString schluessel = vorschauSchluessel(chatId, eintrag);
  const auto da =
      std::find_if(vorschauen.begin(), vorschauen.end(), [&](const auto& v) { return v.first == schluessel; });
  Vorschau ergebnis;
  if (da != vorschauen.end()) {
    ergebnis = da->second;
    // The list is ordered by use, with the newest at the end. `splice` moves the entry there
    // without copying it.
    vorschauen.splice(vorschauen.end(), vorschauen, da);
  } else {
    // Entered before loading starts: a second call for the same key then waits on the same result,
    // and `_ladeVorschau` finds the key when it wants to note the size.
    vorschauen.emplace_back(schluessel, ergebnis);
    _nebenbei(_ladeVorschau(schluessel, chatId, eintrag.messageId(), ergebnis), "Vorschau laden");
  }
  co_return co_await ergebnis;
}

QCoro::Task<> AppState::_ladeVorschau(QString schluessel, QString chatId, QString messageId, Vorschau ergebnis) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::optional<QByteArray> bytes;
  try {
    bytes = co_await _core->anhangInhalt(chatId, messageId, kImSpeicherHoechstens);
  } catch (...) {
    // No preview; the null stays cached until evicted.
  }
  if (_lebt(w)) {
    // The entry may have been evicted during the load. A size noted for it then would count
    // towards the total with nothing left to evict.
    const bool nochDa =
        std::any_of(vorschauen.begin(), vorschauen.end(), [&](const auto& v) { return v.first == schluessel; });
    if (nochDa) {
      vorschauGroessen[schluessel] = bytes ? bytes->size() : 0;
      _kuerzeVorschau(schluessel);
    }
  }
  // Completed in every case, after disposal or a failed load too, since callers are waiting on it.
  ergebnis.complete(std::move(bytes));
}

// Evicts from the front, the least recently used, until the total fits. With a limit of 100 and
// sizes 50, 40 and 30, the total of 120 falls to 70 once the first is gone, and the other two
// stay.
void AppState::_kuerzeVorschau(const QString& behalten) {
  std::int64_t gesamt = 0;
  for (const auto& [schluessel, groesse] : vorschauGroessen) gesamt += groesse;
  for (auto it = vorschauen.begin(); it != vorschauen.end();) {
    if (gesamt <= kVorschauenHoechstens) break;
    // The preview just loaded is kept even if it alone exceeds the limit.
    if (it->first == behalten) {
      ++it;
      continue;
    }
    const auto groesse = vorschauGroessen.find(it->first);
    // An entry still loading has no size yet, so dropping it does not lower the total.
    if (groesse != vorschauGroessen.end()) {
      gesamt -= groesse->second;
      vorschauGroessen.erase(groesse);
    }
    it = vorschauen.erase(it);
  }
}

// Failure of any kind gives an empty result and sets no error, unlike `anhangAlsDatei`.
QCoro::Task<std::optional<QByteArray>> AppState::anhangBytes(QString chatId, QString messageId) {
  try {
    co_return co_await _core->anhangInhalt(chatId, messageId, kImSpeicherHoechstens);
  } catch (...) {
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AppState::anhangAlsDatei(QString chatId, QString messageId) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::exception_ptr fehlschlag;
  bool fehlt = false;
  try {
    co_return co_await _core->entschluesselterAnhang(chatId, messageId);
  } catch (const AnhangFehltException&) {
    // Only noted here, because C++ allows no co_await inside a catch handler and the reload below
    // needs one.
    fehlt = true;
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  if (!_lebt(w)) co_return std::nullopt;
  if (fehlt) {
    fehler = QStringLiteral("anhangFehlt");
    Anhaenge neu = co_await _core->getAnhaenge(chatId);
    if (!_lebt(w)) co_return std::nullopt;
    anhaenge[chatId] = std::move(neu);
  } else {
    fehler = QStringLiteral("anhangUnlesbar");
    _merkeTechnisch(fehlschlag);
  }
  notifyListeners();
  co_return std::nullopt;
}

QCoro::Task<> AppState::gibAnhangFrei(QString pfad) {
  _gibFrei(pfad);
  co_return;
}

void AppState::_gibFrei(const QString& pfad) {
  // Both sides are made absolute and cleaned, otherwise `..` or a trailing slash would make the
  // same folder look different. Only files directly in `kurzOrdner` are deleted here; other paths
  // go back to the core.
  const QString sauber = QDir::cleanPath(QFileInfo(pfad).absoluteFilePath());
  if (QFileInfo(sauber).absolutePath() == QDir::cleanPath(QFileInfo(kurzOrdner).absoluteFilePath())) {
    loescheStill(sauber);
  } else if (_core) {
    _core->gibAnhangFrei(sauber);
  }
}

void AppState::_leereKurzOrdner() { app_state::leere(kurzOrdner); }

// Empty means no readable file could be produced, false that it could not be opened.
QCoro::Task<std::optional<bool>> AppState::anhangOeffnen(AnhangEintrag eintrag) {
  const async::LivenessToken::Watch w = _leben.watch();
  const std::optional<QString> pfad = co_await anhangAlsDatei(eintrag.chatId(), eintrag.messageId());
  if (!pfad) co_return std::nullopt;
  const bool geoeffnet = co_await Dateien::oeffne(_kanaele, *pfad, eintrag.name());
  // The other program reads the copy later; it goes when we next come to the foreground.
  if (geoeffnet && _lebt(w)) {
    externeDateien.push_back(*pfad);
  } else {
    _gibFrei(*pfad);
  }
  co_return geoeffnet;
}

void AppState::_gibExterneFrei() {
  // The list is emptied before the first release, so no path is released twice.
  const QStringList alle = std::exchange(externeDateien, QStringList());
  for (const QString& pfad : alle) _gibFrei(pfad);
}

QCoro::Task<> AppState::verbraucheEinmal(QString chatId, QString messageId, std::optional<QString> pfad) {
  const async::LivenessToken::Watch w = _leben.watch();
  // While locked or without an identity the core is not asked at all, and the use is noted for
  // later like a failed one.
  bool gescheitert = gesperrt || !hatIdentitaet;
  if (!gescheitert) {
    try {
      co_await _core->verbraucheEinmal(chatId, messageId);
      if (!_lebt(w)) co_return;
      Anhaenge neu = co_await _core->getAnhaenge(chatId);
      if (!_lebt(w)) co_return;
      anhaenge[chatId] = std::move(neu);
      notifyListeners();
    } catch (...) {
      gescheitert = true;
    }
  }
  if (!gescheitert || !_lebt(w)) co_return;
  // `_holeEinmalNach` makes up for this later. Until then the attachment is not marked as used, so
  // at least the readable file at `pfad` is removed.
  einmalNachholen.emplace(chatId, messageId);
  if (pfad) loescheStill(*pfad);
}

QCoro::Task<> AppState::_holeEinmalNach() {
  const async::LivenessToken::Watch w = _leben.watch();
  // A copy, because entries are erased in the loop and others may be added during a co_await,
  // which would upset iteration over the member itself.
  const std::set<std::pair<QString, QString>> offen = einmalNachholen;
  for (const auto& [chatId, messageId] : offen) {
    try {
      co_await _core->verbraucheEinmal(chatId, messageId);
    } catch (...) {
      // Stays for the next unlock.
      continue;
    }
    if (!_lebt(w)) co_return;
    // Struck off only after the core has succeeded, so a failed entry is tried again.
    einmalNachholen.erase({chatId, messageId});
    // Chats whose attachments were not loaded need no refresh.
    if (anhaenge.contains(chatId)) {
      Anhaenge neu = co_await _core->getAnhaenge(chatId);
      if (!_lebt(w)) co_return;
      anhaenge[chatId] = std::move(neu);
    }
  }
}

}  // namespace kelto
