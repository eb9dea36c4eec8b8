// The application state on the real core against kelto-relay as its own process, as the program
// runs it: installation A is the application state over the real core with its own folder,
// vault and database file; the people it writes with are further installations of the real
// core (tests/core/real_messenger_core/kern_relay_hilfe.h). A's texts, contacts, lock,
// attachments, backups and groups go through the application state only.
#include "app_state/app_test_hilfe.h"
#include "app_state/dienste.h"
#include "core/messenger_core/echter_kern.h"
#include "core/real_messenger_core/kern_relay_hilfe.h"
#include "support/fehler_text.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace kelto {
namespace {

using test::kPasswort;
using test::Person;
using test::runTask;

// The program's objects over the real core, in the order the program builds them; the core is
// pointed at the test's relay. The clock is the test's.
class ProgrammAmRelay {
 public:
  ProgrammAmRelay(const test::RelayProzess& r, async::ManualClock& uhr) {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto k = std::make_unique<RealMessengerCore>(ordner.filePath(QStringLiteral("kelto.db")), r.lager, r.relay,
                                                 QUrl(QStringLiteral("https://kelto.onion")), vault);
    kern = k.get();
    // Receipts go out at once, so that nothing waits on the manual clock.
    kern->setzeQuittungsVerzug([] { return std::chrono::milliseconds(0); });
    auto schnitt = std::make_unique<EchterKern>(std::move(k));
    QObject::connect(schnitt.get(), &QObject::destroyed, [weg = _kernWeg] { *weg = true; });
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = &meldungen;
    dienste.kanaele = &kanaele;
    dienste.walletAblage = std::make_shared<test::WalletFach>();
    dienste.kurzOrdner = ordner.filePath(QStringLiteral("kurz"));
    app = std::make_unique<AppState>(
        std::move(schnitt),
        [this](UnlockFactorKind art) {
          return std::make_shared<GeraeteFach>(GeraeteFach::artFuer(art), ordner.path(), kanaele);
        },
        [](StickWeg) -> QCoro::Task<std::unique_ptr<CtapTransport>> { throw StateError(QStringLiteral("kein Stick")); },
        vault, dienste);
    // As on the desktop: the connection stays while the window is in the background.
    app->verbundenBleiben = true;
  }
  ~ProgrammAmRelay() { schliesse(); }
  ProgrammAmRelay(const ProgrammAmRelay&) = delete;
  ProgrammAmRelay& operator=(const ProgrammAmRelay&) = delete;

  // Ends the application state and waits until its core was disposed and destroyed.
  void schliesse() {
    if (!app) return;
    app->dispose();
    EXPECT_TRUE(test::waitUntil([&] { return *_kernWeg; }));
    app.reset();
    kern = nullptr;
  }

  QTemporaryDir ordner;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* kern = nullptr;  // owned by the application state
  std::unique_ptr<AppState> app;

 private:
  std::shared_ptr<bool> _kernWeg = std::make_shared<bool>(false);
};

QStringList texte(const std::vector<Message>& verlauf) {
  QStringList t;
  for (const Message& m : verlauf) t << m.body();
  return t;
}

class AppAmRelay : public test::KernRelayTest {
 protected:
  void SetUp() override {
    KernRelayTest::SetUp();
    if (HasFatalFailure()) return;
    // Below every installation's clock, and in force while no other installation exists.
    _scoped.emplace(appUhr);
  }
  void TearDown() override {
    a.reset();
    KernRelayTest::TearDown();
    _scoped.reset();
  }

  // A new program installation, booted, with a new identity and a passphrase, online.
  ProgrammAmRelay& neuesProgramm() {
    a = std::make_unique<ProgrammAmRelay>(r, appUhr);
    runTask(a->app->boot());
    runTask(a->app->identitaetAnlegen());
    EXPECT_TRUE(a->app->frischePhrase.has_value());
    woerter = a->app->frischePhrase.value_or(QStringList());
    runTask(a->app->fuegePasswortHinzu(kPasswort));
    EXPECT_TRUE(warte([&] { return a->app->verbindung == ConnectionState::online; }));
    return *a;
  }

  // Waits, letting timers that are due fire on every clock.
  bool warte(const std::function<bool()>& bedingung) {
    return test::waitUntil([&] {
      appUhr.advance(std::chrono::microseconds(0));
      for (Person& p : leute) p.inst->uhr.advance(std::chrono::microseconds(0));
      return bedingung();
    });
  }

  static std::optional<ContactState> zustand(const Person& p, const QString& adresse) {
    const std::optional<Contact> c = p.repo().kontakt(adresse);
    return c ? std::optional(c->state()) : std::nullopt;
  }
  bool istKontaktVonA(const QString& adresse) const {
    return std::any_of(a->app->kontakte.begin(), a->app->kontakte.end(),
                       [&](const Contact& c) { return c.address() == adresse && c.state() == ContactState::active; });
  }

  // A adds `p` by its address the way the user does; `p` accepts.
  void aKennt(Person& p) {
    const KontaktErgebnis e = runTask(a->app->kontaktHinzufuegen(p.adresse()));
    EXPECT_EQ(e.art, Hinzugefuegt::angefragt);
    ASSERT_TRUE(warte([&] { return zustand(p, a->app->eigeneAdresse) == ContactState::incomingPending; }));
    runTask(p.schritte->acceptRequest(a->app->eigeneAdresse));
    ASSERT_TRUE(warte([&] { return istKontaktVonA(p.adresse()); }));
  }

  // What A's open conversation shows.
  QStringList beiA(const QString& chat) const { return texte(a->app->verlaufVon(chat)); }
  static QStringList bei(const Person& p, const QString& chat) { return texte(p.repo().verlauf(chat, 100)); }

  async::ManualClock appUhr;
  std::unique_ptr<ProgrammAmRelay> a;
  QStringList woerter;

 private:
  std::optional<async::ScopedClock> _scoped;
};

// The user's first steps: an identity, online, a contact of another installation, texts both
// ways, the lock, and the unlock with the passphrase bringing the history back together with
// what arrived at the relay in the meantime.
TEST_F(AppAmRelay, ContactTextsLockAndUnlockWithAPassphrase) {
  neuesProgramm();
  Person& b = neu();
  aKennt(b);
  const QString chatB = b.adresse();
  // A's address, which the locked state does not show.
  const QString adresseA = a->app->eigeneAdresse;

  runTask(a->app->unterhaltungOeffnen(chatB));
  runTask(a->app->senden(chatB, QStringLiteral("Hallo B")));
  ASSERT_TRUE(warte([&] { return bei(b, a->app->eigeneAdresse) == QStringList{QStringLiteral("Hallo B")}; }));
  ASSERT_TRUE(warte([&] {
    const std::vector<Message> v = a->app->verlaufVon(chatB);
    return v.size() == 1 && v.front().status() == MessageStatus::delivered;
  }));
  runTask(b.schritte->sendMessage(a->app->eigeneAdresse, QStringLiteral("Hallo A"), std::nullopt, false, std::nullopt));
  const QStringList zwei{QStringLiteral("Hallo B"), QStringLiteral("Hallo A")};
  ASSERT_TRUE(warte([&] { return beiA(chatB) == zwei; })) << beiA(chatB).join(u'|').toStdString();
  EXPECT_FALSE(a->app->verlaufVon(chatB).back().isMine());

  runTask(a->app->sperreWieder());
  EXPECT_TRUE(a->app->gesperrt);
  EXPECT_FALSE(a->kern->istOffen());
  EXPECT_TRUE(a->app->nachrichten.empty());
  EXPECT_TRUE(a->app->kontakte.empty());
  EXPECT_FALSE(a->app->hatAbos());

  // B writes while A is locked: the text waits at the relay.
  EXPECT_TRUE(a->app->eigeneAdresse.isEmpty());
  runTask(b.schritte->sendMessage(adresseA, QStringLiteral("Bist du da?"), std::nullopt, false, std::nullopt));
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(a->app->entsperreMitPasswort(QStringLiteral("falsch"))); }),
            QStringLiteral("UnlockFailedException: das Fach liess sich nicht oeffnen"));
  EXPECT_TRUE(a->app->gesperrt);
  ASSERT_TRUE(runTask(a->app->entsperreMitPasswort(kPasswort)));
  EXPECT_FALSE(a->app->gesperrt);
  ASSERT_TRUE(warte([&] { return a->app->verbindung == ConnectionState::online; }));
  EXPECT_TRUE(istKontaktVonA(chatB));
  runTask(a->app->unterhaltungOeffnen(chatB));
  const QStringList drei{QStringLiteral("Hallo B"), QStringLiteral("Hallo A"), QStringLiteral("Bist du da?")};
  ASSERT_TRUE(warte([&] { return beiA(chatB) == drei; })) << beiA(chatB).join(u'|').toStdString();

  // And the line works both ways after the unlock.
  runTask(a->app->senden(chatB, QStringLiteral("Wieder da")));
  ASSERT_TRUE(warte([&] { return bei(b, adresseA).contains(QStringLiteral("Wieder da")); }));
}

// The GPS tags of a JPEG as exiftool reads them ("GPS:GPSLatitude" and the like).
QStringList gpsFelder(const QString& datei) {
  QProcess p;
  p.start(QStringLiteral("exiftool"), {QStringLiteral("-json"), QStringLiteral("-a"), QStringLiteral("-G1"), datei});
  if (!p.waitForFinished(60'000) || p.exitStatus() != QProcess::NormalExit) {
    ADD_FAILURE() << "exiftool lief nicht: " << p.errorString().toStdString();
    return {QStringLiteral("kein exiftool")};
  }
  const QJsonArray alle = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
  if (alle.size() != 1) {
    ADD_FAILURE() << "exiftool gab keine Angaben zu " << datei.toStdString();
    return {QStringLiteral("keine Angaben")};
  }
  QStringList gps;
  for (const QString& feld : alle.first().toObject().keys()) {
    if (feld.contains(QStringLiteral("GPS"), Qt::CaseInsensitive)) gps << feld;
  }
  return gps;
}

// A photo as a camera writes it: a JPEG with the place it was taken in its Exif GPS tags.
QString fotoMitOrt(const QString& pfad) {
  QImage bild(64, 48, QImage::Format_RGB32);
  bild.fill(QColor(30, 120, 200));
  {
    QPainter maler(&bild);
    maler.fillRect(8, 8, 24, 16, Qt::yellow);
  }
  EXPECT_TRUE(bild.save(pfad, "JPEG", 90));
  QProcess p;
  p.start(QStringLiteral("exiftool"),
          {QStringLiteral("-overwrite_original"), QStringLiteral("-Make=Kamera"),
           QStringLiteral("-GPSLatitude=48.2082"), QStringLiteral("-GPSLatitudeRef=N"),
           QStringLiteral("-GPSLongitude=16.3738"), QStringLiteral("-GPSLongitudeRef=E"), pfad});
  EXPECT_TRUE(p.waitForFinished(60'000) && p.exitCode() == 0) << p.readAllStandardError().toStdString();
  return pfad;
}

// A photo with its location sent through the application state arrives at the receiver, who
// fetches it through the relay's storage, without any location tag, and still a picture.
TEST_F(AppAmRelay, APhotosLocationDoesNotReachTheReceiver) {
  neuesProgramm();
  Person& b = neu();
  aKennt(b);
  const QString foto = fotoMitOrt(a->ordner.filePath(QStringLiteral("urlaub.jpg")));
  ASSERT_FALSE(gpsFelder(foto).isEmpty()) << "the photo carries no location to begin with";

  runTask(a->app->anhangSenden(b.adresse(), foto, false, QFile(foto).size(), QStringLiteral("urlaub.jpg")));
  EXPECT_EQ(a->app->fehler, std::nullopt);
  EXPECT_FALSE(a->app->anhangLaeuft);
  ASSERT_EQ(a->app->verlaufVon(b.adresse()).size(), 1U);
  const Message gesendet = a->app->verlaufVon(b.adresse()).front();
  // The cleaned copy went as soon as it was sent.
  EXPECT_TRUE(QDir(a->app->kurzOrdner).entryList(QDir::Files).isEmpty());

  const QString vonA = a->app->eigeneAdresse;
  ASSERT_TRUE(warte([&] { return b.repo().anhaenge(vonA).finde(gesendet.id()) != nullptr; }));
  const AnhangEintrag geholt = runTask(b.kern().holeAnhang(vonA, gesendet.id()));
  EXPECT_EQ(geholt.zustand(), AnhangZustand::da);
  EXPECT_TRUE(geholt.name().startsWith(QStringLiteral("bild-"))) << geholt.name().toStdString();
  const QString kopie = runTask(b.kern().entschluesselterAnhang(vonA, gesendet.id()));
  EXPECT_EQ(gpsFelder(kopie), QStringList());
  const QImage empfangen(kopie);
  EXPECT_EQ(empfangen.size(), QSize(64, 48));
  b.kern().gibAnhangFrei(kopie);
}

// A backup written through the application state into the user's folder; the installation is
// lost; a fresh one restored from the words plays the backup in and shows the history again,
// then starts its device list anew, and the contact's texts reach it once the new list did.
TEST_F(AppAmRelay, ABackupPlayedIntoAFreshInstallationRestoredFromTheWords) {
  neuesProgramm();
  Person& b = neu();
  aKennt(b);
  const QString adresse = a->app->eigeneAdresse;
  runTask(a->app->unterhaltungOeffnen(b.adresse()));
  runTask(a->app->senden(b.adresse(), QStringLiteral("Vor der Sicherung")));
  runTask(b.schritte->sendMessage(adresse, QStringLiteral("Gut gesichert"), std::nullopt, false, std::nullopt));
  const QStringList zwei{QStringLiteral("Vor der Sicherung"), QStringLiteral("Gut gesichert")};
  ASSERT_TRUE(warte([&] { return beiA(b.adresse()) == zwei; })) << beiA(b.adresse()).join(u'|').toStdString();

  // No native save dialog here: the copy goes into the user's folder.
  QTemporaryDir nutzerOrdner;
  a->app->ablageOrte = {[&] { return std::optional<QString>(nutzerOrdner.path()); }};
  const std::optional<QString> sicherung = runTask(a->app->sichere(false));
  ASSERT_TRUE(sicherung.has_value());
  ASSERT_TRUE(QFile::exists(*sicherung)) << sicherung->toStdString();
  EXPECT_TRUE(QDir(a->app->kurzOrdner).entryList(QDir::Files).isEmpty());
  a->schliesse();

  // A fresh installation of the same person.
  a = std::make_unique<ProgrammAmRelay>(r, appUhr);
  runTask(a->app->boot());
  EXPECT_FALSE(a->app->hatIdentitaet);
  ASSERT_TRUE(runTask(a->app->identitaetWiederherstellen(woerter)));
  EXPECT_EQ(a->app->eigeneAdresse, adresse);
  runTask(a->app->fuegePasswortHinzu(kPasswort));
  EXPECT_TRUE(a->app->verlaufVon(b.adresse()).empty());

  // The user picks the backup file.
  QStringList freigegeben;
  a->kanaele.setHandler(QString::fromLatin1(Dateien::kKanal),
                        [&](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
                          if (methode == QStringLiteral("gibFrei")) {
                            freigegeben << argument.toMap().value(QStringLiteral("zettel")).toString();
                            co_return QVariant();
                          }
                          co_return QVariantMap{{QStringLiteral("pfad"), *sicherung},
                                                {QStringLiteral("name"), QFileInfo(*sicherung).fileName()},
                                                {QStringLiteral("groesse"), qint64(QFile(*sicherung).size())},
                                                {QStringLiteral("zettel"), QStringLiteral("zettel-1")}};
                        });
  const std::optional<std::int64_t> neu = runTask(a->app->spieleSicherungEin());
  ASSERT_TRUE(neu.has_value()) << a->app->fehler.value_or(QString()).toStdString();
  EXPECT_EQ(*neu, 2);
  EXPECT_EQ(freigegeben, QStringList{QStringLiteral("zettel-1")});
  EXPECT_TRUE(istKontaktVonA(b.adresse()));
  runTask(a->app->unterhaltungOeffnen(b.adresse()));
  EXPECT_EQ(beiA(b.adresse()), zwei);

  // The relay still lists the lost installation's device: this one has to join, and with no
  // other device left the user starts the list anew.
  ASSERT_TRUE(warte([&] { return a->app->geraeteStand() == ListenStand::beitrittNoetig; }));
  EXPECT_NE(a->app->verbindung, ConnectionState::online);
  runTask(a->app->setzeZurueck());
  ASSERT_TRUE(warte([&] { return a->app->verbindung == ConnectionState::online; }));
  EXPECT_EQ(a->app->geraeteStand(), ListenStand::mitglied);

  // The new list reaches the contact, whose next text then reaches this installation.
  const std::optional<int> geraet = a->kern->geraetId();
  ASSERT_TRUE(geraet.has_value());
  ASSERT_TRUE(warte([&] {
    const auto geraete = b.kern()._signalStore()->geraeteVon(adresse);
    return geraete.size() == 1 && static_cast<int>(geraete.front()) == *geraet;
  }));
  runTask(b.schritte->sendMessage(adresse, QStringLiteral("Willkommen zurueck"), std::nullopt, false, std::nullopt));
  ASSERT_TRUE(warte([&] { return beiA(b.adresse()).contains(QStringLiteral("Willkommen zurueck")); }))
      << beiA(b.adresse()).join(u'|').toStdString();
}

// A creates a group of three through the application state; the members get it, A's text
// reaches both, and a member's answer reaches A and the other member.
TEST_F(AppAmRelay, AGroupOfThreeIsCreatedAndUsed) {
  neuesProgramm();
  Person& b = neu();
  Person& c = neu();
  aKennt(b);
  aKennt(c);
  const QString id = runTask(a->app->legeGruppeAn(QStringLiteral("Runde"), {b.adresse(), c.adresse()}));
  ASSERT_EQ(a->app->gruppen.size(), 1U);
  EXPECT_EQ(a->app->gruppen.front().id(), id);
  ASSERT_TRUE(warte([&] { return b.repo().gruppe(id) && c.repo().gruppe(id); }));
  EXPECT_EQ(b.repo().gruppe(id)->name(), QStringLiteral("Runde"));
  QStringList mitglieder = c.repo().gruppe(id)->mitglieder();
  mitglieder.sort();
  QStringList erwartet{a->app->eigeneAdresse, b.adresse(), c.adresse()};
  erwartet.sort();
  EXPECT_EQ(mitglieder, erwartet);

  runTask(a->app->unterhaltungOeffnen(id));
  runTask(a->app->senden(id, QStringLiteral("Hallo Runde")));
  const QStringList eins{QStringLiteral("Hallo Runde")};
  ASSERT_TRUE(warte([&] { return bei(b, id) == eins && bei(c, id) == eins; }));
  ASSERT_TRUE(warte([&] {
    const std::vector<Message> v = a->app->verlaufVon(id);
    return v.size() == 1 && v.front().status() == MessageStatus::delivered;
  }));

  runTask(b.schritte->sendMessage(id, QStringLiteral("Hallo von B"), std::nullopt, false, std::nullopt));
  const QStringList zwei{QStringLiteral("Hallo Runde"), QStringLiteral("Hallo von B")};
  ASSERT_TRUE(warte([&] { return beiA(id) == zwei && bei(c, id) == zwei; }))
      << beiA(id).join(u'|').toStdString() << " / " << bei(c, id).join(u'|').toStdString();
  EXPECT_EQ(a->app->verlaufVon(id).back().senderId(), b.adresse());

  runTask(a->app->benenneGruppe(id, QStringLiteral("Runde der Drei")));
  ASSERT_TRUE(warte([&] {
    return b.repo().gruppe(id)->name() == QStringLiteral("Runde der Drei") &&
           c.repo().gruppe(id)->name() == QStringLiteral("Runde der Drei");
  }));
}

}  // namespace
}  // namespace kelto
