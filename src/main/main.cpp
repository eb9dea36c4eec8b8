// The program's entry: builds the long-lived objects in their fixed order (vault store, core,
// notifications, application state, push binding), fixes the desktop configuration and
// shows the home view.

#include "app_state/app_state.h"
#include "app_state/benachrichtigungen.h"
#include "app_state/push_anbindung.h"
#include "base/async/spawn.h"
#include "core/fido/stick_zugang.h"
#include "core/geheime_ablage/geheime_ablage.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "core/messenger_core/echter_kern.h"
#include "core/net/netzweg.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/secret_store/installation.h"
#include "core/secret_store/keychain_speicher.h"
#include "core/wallet/wallet_daten.h"
#include "host/dateien_kanal.h"
#include "host/einzelstart.h"
#include "host/usb_hid_kanal.h"
#include "main/fenster.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/kit/thema/schrift.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace kelto::programm {

namespace {

// Addresses of the relay, its onion service and the storage server. Each is a setting of the
// installation (kelto.ini in the data folder) that the environment overrides.
struct Adressen {
  QUrl relay;
  QUrl torRelay;
  std::optional<QUrl> lager;
  std::optional<QString> relayCa;
};

QString einstellung(const QSettings& ini, const char* schluessel, const char* umgebung, const QString& standard) {
  const QByteArray wert = qgetenv(umgebung);
  if (!wert.isEmpty()) return QString::fromUtf8(wert);
  return ini.value(QString::fromLatin1(schluessel), standard).toString();
}

Adressen leseAdressen(const QString& ordner) {
  const QSettings ini(ordner + QStringLiteral("/kelto.ini"), QSettings::IniFormat);
  Adressen a;
  a.relay = QUrl(einstellung(ini, "relay", "KELTO_RELAY", QStringLiteral("https://relay.kelto.app")), QUrl::StrictMode);
  a.torRelay = QUrl(einstellung(ini, "torRelay", "KELTO_TOR_RELAY",
                                QStringLiteral("https://keltorelayvmxq4dnz5yfvt3lqevnqyzrj7wcnmvbqcw4gbgbp5mqd.onion")),
                    QUrl::StrictMode);
  const QString lager = einstellung(ini, "lager", "KELTO_LAGER", QString());
  if (!lager.isEmpty()) a.lager = QUrl(lager, QUrl::StrictMode);
  const QString ca = einstellung(ini, "relayCa", "KELTO_RELAY_CA", QString());
  if (!ca.isEmpty()) a.relayCa = ca;
  return a;
}

// The data folder, made when missing; empty when the platform gives none.
QString datenOrdner() {
  const QString ordner = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (ordner.isEmpty() || !QDir().mkpath(ordner)) return {};
  return ordner;
}

// Tells the person why the program does not go on, on the terminal and, with a screen, in a
// box; the exit code once it is read.
int sageUndEnde(const QString& text) {
  std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
  // Without a screen to show it on (offscreen) the terminal is where it is read.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return 1;
  // Shown by the program's own event loop, which ends when the box closes; the path is plain text.
  auto* box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, box, [] { QCoreApplication::exit(1); });
  box->open();
  return QCoreApplication::exec();
}

// The text of `key` in the system's language with the folder `ordner` as {f}.
QString startText(QStringView key, const QString& ordner) {
  return data::textFuer(data::startSprache(QLocale::system()), key)
      .replace(QStringLiteral("{f}"), QDir::toNativeSeparators(ordner));
}

// A second start in a folder whose process runs: that window comes to the front, or the
// person is told. Nothing in the folder is touched.
int schonGestartet(const QString& ordner) {
  if (host::FensterRuf::holeNachVorn(ordner)) return 0;
  return sageUndEnde(startText(u"alreadyRunning", ordner));
}

// A data folder that cannot be locked: the reason, in the person's words.
int ordnerUnbrauchbar(const QString& ordner, const host::OrdnerFehler& fehler) {
  switch (fehler.grund()) {
    case host::OrdnerFehler::Grund::fremderBesitzer:
      return sageUndEnde(startText(u"folderOfAnotherUser", ordner));
    case host::OrdnerFehler::Grund::sperreIstVerweis:
      return sageUndEnde(startText(u"folderLockIsLink", ordner));
    case host::OrdnerFehler::Grund::system:
      break;
  }
  return sageUndEnde(startText(u"folderUnusable", ordner)
                         .replace(QStringLiteral("{e}"), QString::fromLocal8Bit(std::strerror(fehler.fehlernummer()))));
}

// Everything that lives as long as the program.
struct Programm {
  std::unique_ptr<InstallationsAblage> schluesselbund;
  std::shared_ptr<VaultSecretStore> vault;
  std::unique_ptr<AppState> app;
  std::unique_ptr<PushAnbindung> push;
  std::unique_ptr<Hauptfenster> fenster;
};

QCoro::Task<> starte(Programm& p, QString ordner, Adressen adressen) {
  // The keyring entries of this data folder (an installation of its own).
  p.schluesselbund = std::make_unique<InstallationsAblage>(
      ordner, [](const QString& dienst) { return std::make_shared<KeychainSpeicher>(dienst); },
      KeychainSpeicher::diensteMit);
  p.vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(*p.schluesselbund),
                                               vault_store::vaultDateiIn(ordner), async::systemClock());
  const QString dbPfad = installation::datenbankIn(ordner);
  if (adressen.relayCa) {
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(*adressen.relayCa, QSsl::Pem);
    if (!ca.isEmpty()) Netzweg::zusatzCa = ca.front();
  }
  auto kern = std::make_unique<RealMessengerCore>(dbPfad, adressen.lager, adressen.relay, adressen.torRelay, p.vault);

  AppDienste dienste;
  dienste.walletAblage = std::make_shared<wallet::GeraeteWalletAblage>(*p.schluesselbund);
  dienste.datenOrdner = ordner;
  dienste.installation = p.schluesselbund.get();
  AppState::FachFabrik fabrik = [ordner](UnlockFactorKind art) {
    return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner);
  };
  AppState::StickZugang zugang = [](StickWeg weg) {
    return weg == StickWeg::usb ? stick_zugang::_ueberUsb() : stick_zugang::_ueberNfc();
  };
  p.app = std::make_unique<AppState>(std::make_unique<EchterKern>(std::move(kern)), std::move(fabrik),
                                     std::move(zugang), p.vault, dienste);
  // The desktop: no background receive service, the connection stays in the background, no
  // nearby radio.
  p.app->empfangsDienst = nullptr;
  p.app->verbundenBleiben = true;
  AppState* app = p.app.get();
  p.push = std::make_unique<PushAnbindung>(
      [app](QString endpunkt) { async::spawn(app->nimmPushEndpunkt(std::move(endpunkt)), QStringLiteral("Push")); },
      [app] { async::spawn(app->beiAnstoss(), QStringLiteral("Push-Anstoss")); },
      [app] { async::spawn(app->setzeEmpfangsTakt(EmpfangsTakt::aus), QStringLiteral("Push abgemeldet")); });
  p.app->push = p.push.get();
  p.fenster = std::make_unique<Hauptfenster>(*p.app, Vordergrund::Busse::desDesktops());
  p.fenster->show();
  // The window is there at once; the desktop's services are asked behind it (a notification
  // service the bus starts but that never answers would otherwise hold it up for the call's
  // whole time-out).
  co_await Benachrichtigungen::instanz().starte();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication anwendung(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("com.kelto"));
  QCoreApplication::setApplicationName(QStringLiteral("kelto"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Kelto"));
  schriften::lade();
  app_thema::folgeAnzeigeThema(anwendung);

  const QString ordner = datenOrdner();
  if (ordner.isEmpty()) {
    return sageUndEnde(startText(u"noDataFolder", QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
  }
  // One process per data folder, decided before anything in it is read or written (the
  // folder's owner is checked and its mode set first); the lock is held until the process ends.
  std::optional<host::OrdnerSperre> sperre;
  try {
    sperre = host::OrdnerSperre::nimm(ordner);
  } catch (const host::OrdnerFehler& e) {
    return ordnerUnbrauchbar(ordner, e);
  }
  if (!sperre) return schonGestartet(ordner);
  // The desktop's native services; voice, push and the radio have none here.
  ChannelRegistry& kanaele = ChannelRegistry::instance();
  Programm p;
  host::DateienHost dateien;
  // The notice of a file not opened speaks the window's language.
  dateien.text = [&p](const QString& key) {
    return data::textFuer(p.fenster ? p.fenster->home().sprache : data::startSprache(QLocale::system()), key);
  };
  host::registriereDateien(kanaele, std::move(dateien));
  host::registriereUsbHid(kanaele);
  registriereAblageKanal(kanaele);
  const host::FensterRuf ruf(ordner, [&p] {
    if (!p.fenster) return;
    p.fenster->showNormal();
    p.fenster->raise();
    p.fenster->activateWindow();
  });
  async::spawn(starte(p, ordner, leseAdressen(ordner)), QStringLiteral("Programmstart"));
  const int ende = QApplication::exec();
  if (p.app) p.app->dispose();
  p.fenster.reset();
  // Lets the core's dispose finish before its objects go.
  QCoreApplication::processEvents();
  return ende;
}

}  // namespace kelto::programm

int main(int argc, char** argv) { return kelto::programm::main(argc, argv); }
