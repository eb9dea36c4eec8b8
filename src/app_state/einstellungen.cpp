// Settings, the screen-capture block, the version notice and the voice check.

#include "app_state/app_state.h"
#include "app_state/fassung.h"
#include "core/errors/fehler.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QVariantMap>

namespace kelto {

QString AppState::_anzeigeDatei() const {
  return datenOrdner.isEmpty() ? QString() : datenOrdner + QStringLiteral("/anzeige.json");
}

// Mirrors theme and language from the settings into a small JSON file that _ladeAnzeige can read
// without asking the core. Without a data folder both do nothing.
void AppState::_merkeAnzeige() const {
  const QString pfad = _anzeigeDatei();
  if (pfad.isEmpty()) return;
  QJsonObject j{{QStringLiteral("thema"), einstellungen.thema()}};
  // An unset language is left out of the file, and _ladeAnzeige then leaves that setting as it is.
  if (einstellungen.sprache()) j.insert(QStringLiteral("sprache"), *einstellungen.sprache());
  const QByteArray inhalt = QJsonDocument(j).toJson(QJsonDocument::Compact);
  QFile alt(pfad);
  // QJsonObject keeps its keys sorted, so equal settings give equal bytes and the file is not
  // written again.
  if (alt.open(QIODevice::ReadOnly) && alt.readAll() == inhalt) return;
  alt.close();
  // Written whole or not at all; a failure only costs the lock screen its looks.
  QSaveFile datei(pfad);
  // Without commit the QSaveFile discards its temporary file, so a short write leaves the old
  // content in place.
  if (datei.open(QIODevice::WriteOnly) && datei.write(inhalt) == inhalt.size()) datei.commit();
}

void AppState::_ladeAnzeige() {
  const QString pfad = _anzeigeDatei();
  if (pfad.isEmpty()) return;
  QFile datei(pfad);
  if (!datei.open(QIODevice::ReadOnly) || datei.size() > 4096) return;
  // Unreadable JSON gives an empty object; neither key is found then and the settings stay
  // unchanged. Each key is taken only if it is a string.
  const QJsonObject j = QJsonDocument::fromJson(datei.readAll()).object();
  AppPreferences::Aenderung aenderung;
  if (j.value(QStringLiteral("thema")).isString()) aenderung.thema = j.value(QStringLiteral("thema")).toString();
  if (j.value(QStringLiteral("sprache")).isString()) aenderung.sprache = j.value(QStringLiteral("sprache")).toString();
  einstellungen = einstellungen.copyWith(aenderung);
}

QCoro::Task<> AppState::_ladeEinstellungen() {
  const async::LivenessToken::Watch w = _leben.watch();
  AppPreferences geladen = co_await _core->getPreferences();
  // The wait may outlast the state this task was started for, so members are touched only after
  // this check; the watch has to be taken before the wait.
  if (!_lebt(w)) co_return;
  einstellungen = std::move(geladen);
  _merkeAnzeige();
  co_await _wendeSchutzAn();
}

QCoro::Task<> AppState::setzeEinstellungen(AppPreferences neu) {
  const async::LivenessToken::Watch w = _leben.watch();
  // The core stores first: if it throws, the settings in memory and the display file keep their
  // old values.
  co_await _core->setPreferences(neu);
  if (!_lebt(w)) co_return;
  einstellungen = std::move(neu);
  _merkeAnzeige();
  co_await _wendeSchutzAn();
}

QCoro::Task<> AppState::_merkeEinstellung(AppPreferences::Aenderung aenderung) {
  try {
    co_await setzeEinstellungen(einstellungen.copyWith(aenderung));
  } catch (const MessengerException&) {
    // Remembered next time.
  }
}

QCoro::Task<bool> AppState::_kanalFlag(QString kanal, QString methode, QVariant argument) {
  try {
    const QVariant antwort = co_await _kanaele.call(std::move(kanal), std::move(methode), std::move(argument));
    co_return antwort.typeId() == QMetaType::Bool&& antwort.toBool();
  } catch (const ChannelException&) {
    // No handler or a refusal: the service is not available.
    co_return false;
  }
}

QCoro::Task<> AppState::_wendeSchutzAn() {
  const async::LivenessToken::Watch w = _leben.watch();
  // One switch serves two reasons, the user's setting and any secret now on screen, so hiding the
  // last secret does not lift a block the user asked for.
  const bool sperre = einstellungen.blockScreenshots() || geheimnisZahl > 0;
  const QVariantMap argument{{QStringLiteral("an"), sperre}};
  const QString kanal = QStringLiteral("kelto/fenster");
  const QString methode = QStringLiteral("setzeScreenshotSperre");
  const bool bestaetigt = co_await _kanalFlag(kanal, methode, argument);
  if (!_lebt(w)) co_return;
  // True only when the block was wanted and confirmed, so the flag does not promise a protection
  // the platform lacks.
  screenshotSperre = sperre && bestaetigt;
  notifyListeners();
}

QCoro::Task<> AppState::geheimnisSichtbar(bool sichtbar) {
  // A count, not a flag: with two secrets visible, hiding one leaves 1 and the block stays. The
  // floor at 0 keeps a surplus "hidden" from cancelling the next "visible" (-1 + 1 would be 0).
  geheimnisZahl = std::max(0, geheimnisZahl + (sichtbar ? 1 : -1));
  co_await _wendeSchutzAn();
}

std::optional<QString> AppState::updateHinweis() const {
  if (!neuesteFassung || !hatIdentitaet || gesperrt) return std::nullopt;
  if (!fassung::istNeuereFassung(*neuesteFassung, QString::fromLatin1(kEigeneFassung))) return std::nullopt;
  // Putting off holds for this one version; the next newer one is shown again. neuesteFassung is
  // set here, so an unset fassungSpaeter cannot match.
  if (einstellungen.fassungSpaeter() == neuesteFassung) return std::nullopt;
  return neuesteFassung;
}

void AppState::_nimmNeuesteFassung(QString fassungText) {
  neuesteFassung = std::move(fassungText);
  const std::optional<QString> hinweis = updateHinweis();
  // The reported version is stored once, so hearing of the same one again causes no further write.
  if (hinweis && hinweis != einstellungen.fassungGemeldet()) {
    AppPreferences::Aenderung aenderung;
    aenderung.fassungGemeldet = *hinweis;
    _nebenbei(_merkeEinstellung(aenderung), "Gemeldete Fassung merken");
  }
  notifyListeners();
}

QCoro::Task<> AppState::pruefeSprache() {
  const async::LivenessToken::Watch w = _leben.watch();
  const QString kanal = QStringLiteral("kelto/sprache");
  const QString methode = QStringLiteral("verfuegbar");
  const bool da = co_await _kanalFlag(kanal, methode, QVariant());
  if (!_lebt(w)) co_return;
  spracheVerfuegbar = da;
  notifyListeners();
}

}  // namespace kelto
