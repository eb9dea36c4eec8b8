/*
 * Exports a backup to a place the user picks and reads one back in. Both ways go through a system
 * dialog and hold back any exception until the borrowed file is removed or released. After an
 * import _spieleEin reloads contacts, groups, open chats, previews and unread counts, and notifies
 * the listeners once at the end.
 */
#include "app_state/app_state.h"
#include "app_state/dienste.h"
#include "app_state/private_ablage.h"
#include "core/anhang/ruhe_datei.h"
#include "core/errors/fehler.h"

#include <QDate>
#include <QFile>

namespace kelto {

// Month and day are padded to two digits, so month 3 and day 5 give "03-05" and the names sort by
// date.
QString AppState::sicherungsName(const QDate& tag) {
  return QStringLiteral("kelto-sicherung-%1-%2-%3.kelto")
      .arg(tag.year())
      .arg(tag.month(), 2, 10, QLatin1Char('0'))
      .arg(tag.day(), 2, 10, QLatin1Char('0'));
}

QCoro::Task<std::optional<QString>> AppState::sichere(bool mitDateien) {
  const QByteArray daten = co_await _core->erstelleSicherung(mitDateien);
  // _jetzt() counts microseconds; the division gives the milliseconds Qt expects, and the date is
  // that of the local time zone.
  const QString name = sicherungsName(QDateTime::fromMSecsSinceEpoch(_jetzt() / 1000).date());
  // The copy lives in our private folder under a name nobody can guess or plant beforehand.
  const QString kopie =
      app_state::schreibeExklusiv(kurzOrdner, QStringLiteral("sicherung-%1.kelto").arg(_jetzt()), daten);
  std::optional<QString> ergebnis;
  std::exception_ptr fehlschlag;
  try {
    const std::vector<Dateien::OrdnerQuelle> orte = ablageOrte.empty() ? Dateien::standardOrdner() : ablageOrte;
    std::function<QCoro::Task<std::optional<QString>>()> speichern = [this, kopie, name, orte] {
      return Dateien::speichere(_kanaele, kopie, name, orte);
    };
    ergebnis = co_await imSystemDialog(std::move(speichern));
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  // Runs after success, cancel and failure alike, so the copy does not outlive the dialog. If
  // writing the copy fails, control never gets here, and schreibeExklusiv has already removed its
  // partial file.
  QFile::remove(kopie);
  if (fehlschlag) std::rethrow_exception(fehlschlag);
  co_return ergebnis;
}

QCoro::Task<std::optional<std::int64_t>> AppState::spieleSicherungEin() {
  const async::LivenessToken::Watch w = _leben.watch();
  std::function<QCoro::Task<std::optional<GewaehlteDatei>>()> waehlen = [this] { return Dateien::waehlen(_kanaele); };
  const std::optional<GewaehlteDatei> datei = co_await imSystemDialog(std::move(waehlen));
  if (!datei || !_lebt(w)) co_return std::nullopt;
  std::optional<std::int64_t> ergebnis;
  std::exception_ptr fehlschlag;
  try {
    // The dialog may have outlasted the lock delay.
    const bool offen = co_await wartBisOffen();
    // If the app stays locked, the import ends with nullopt and sets no error.
    if (offen && _lebt(w)) {
      QFile f(datei->pfad);
      if (!f.open(QIODevice::ReadOnly))
        throw DateiSystemFehler(QStringLiteral("nicht lesbar: ") + datei->pfad + QStringLiteral(": ") +
                                f.errorString());
      // Checked before readAll, so an oversized file is never loaded into memory; a file of
      // exactly the limit is still accepted.
      if (f.size() > kSicherungHoechstens) {
        setzeFehler(QStringLiteral("sicherungPasstNicht"));
      } else {
        ergebnis = co_await _spieleEin(f.readAll());
      }
    }
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is kept until the chosen file has
    // been released below.
    fehlschlag = std::current_exception();
  }
  co_await Dateien::gibFrei(_kanaele, datei->zettel);
  if (fehlschlag) std::rethrow_exception(fehlschlag);
  co_return ergebnis;
}

QCoro::Task<std::optional<std::int64_t>> AppState::_spieleEin(QByteArray daten) {
  const async::LivenessToken::Watch w = _leben.watch();
  std::int64_t neu = 0;
  try {
    neu = co_await _core->spieleSicherungEin(std::move(daten));
  } catch (const SicherungPasstNichtException&) {
    if (_lebt(w)) setzeFehler(QStringLiteral("sicherungPasstNicht"));
    co_return std::nullopt;
  }
  // The import is already done in _core, so its number is returned even when the state has ended;
  // only the reloading is dropped.
  if (!_lebt(w)) co_return neu;
  co_await _ladeKontakteNeu();
  if (!_lebt(w)) co_return neu;
  co_await _ladeGruppenNeu();
  if (!_lebt(w)) co_return neu;
  // The chat ids are copied first because nachrichten may change while _ladeNeu is suspended,
  // which could invalidate an iterator into it.
  std::vector<QString> geladen;
  for (const auto& eintrag : nachrichten) geladen.push_back(eintrag.first);
  for (const QString& chatId : geladen) {
    co_await _ladeNeu(chatId);
    if (!_lebt(w)) co_return neu;
  }
  // Chats not opened since the start show their newest message and unread count in the
  // list, as after an unlock.
  co_await _ladeVorschauen();
  if (!_lebt(w)) co_return neu;
  co_await _ladeUngelesen();
  if (!_lebt(w)) co_return neu;
  notifyListeners();
  co_return neu;
}

}  // namespace kelto
