#include "core/messenger_core/echter_kern.h"
#include "app_state/app_state.h"
#include "app_state/app_test_hilfe.h"
#include "app_state/benachrichtigungen.h"
#include "core/crypto/kelto_address.h"
#include "core/errors/fehler.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/wire/payload.h"
#include "support/fehler_text.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::runTask;

// The application state on the real core: a real encrypted database and a real vault file
// in a temp folder, the secret storage in memory, a manual clock. The relay address is a
// closed loopback port, so that the connect after every opening fails at once.
class MitEchtemKern : public ::testing::Test {
 protected:
  MitEchtemKern() : _scoped(uhr) { starte(); }
  // The program as it starts on the folder: a new vault, core and state over the same files.
  void starte() {
    vault = std::make_shared<VaultSecretStore>(std::make_shared<DeviceSecretStore>(speicher),
                                               vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
    auto kern = std::make_unique<RealMessengerCore>(ordner.path() + QStringLiteral("/kelto.db"), std::nullopt,
                                                    QUrl(QStringLiteral("https://127.0.0.1:1")),
                                                    QUrl(QStringLiteral("https://kelto.onion")), vault);
    echt = kern.get();
    auto schnittstelle = std::make_unique<EchterKern>(std::move(kern));
    schnitt = schnittstelle.get();
    AppDienste dienste;
    dienste.uhr = &uhr;
    dienste.meldungen = &meldungen;
    dienste.kanaele = &kanaele;
    dienste.datenOrdner = ordner.path();
    app = test::appOhneStick(std::move(schnittstelle), ordner.path(), kanaele, vault, dienste);
  }
  ~MitEchtemKern() override {
    app.reset();
    test::AppUmgebung::laufen();
  }

  QStringList dateien() const {
    return QDir(ordner.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  Benachrichtigungen meldungen{QDBusConnection(QStringLiteral("kein-bus"))};
  std::shared_ptr<VaultSecretStore> vault;
  RealMessengerCore* echt = nullptr;
  // The interface the application state calls, over `echt`.
  MessengerCore* schnitt = nullptr;
  std::unique_ptr<AppState> app;

 private:
  async::ScopedClock _scoped;
};

TEST_F(MitEchtemKern, ConstructionTouchesNoFileAndBootFindsNoIdentity) {
  EXPECT_TRUE(dateien().isEmpty());
  EXPECT_TRUE(speicher.eintraege.isEmpty());
  runTask(app->boot());
  EXPECT_TRUE(app->bereit);
  EXPECT_FALSE(app->hatIdentitaet);
  EXPECT_FALSE(dateien().contains(QStringLiteral("kelto.db")));
}

// A locked start cannot read the database: the lock screen still gets the language and
// theme chosen last, and forgetting the identity forgets them too.
TEST_F(MitEchtemKern, ALockedStartKeepsTheChosenLanguageAndTheme) {
  runTask(app->boot());
  runTask(app->identitaetAnlegen());
  runTask(app->fuegePasswortHinzu(test::kPasswort));
  AppPreferences::Aenderung wahl;
  wahl.sprache = QStringLiteral("de");
  wahl.thema = QStringLiteral("papier");
  runTask(app->setzeEinstellungen(app->einstellungen.copyWith(wahl)));

  app.reset();
  test::AppUmgebung::laufen();
  starte();
  runTask(app->boot());
  ASSERT_TRUE(app->gesperrt);
  EXPECT_EQ(app->einstellungen.sprache(), std::optional<QString>(QStringLiteral("de")));
  EXPECT_EQ(app->einstellungen.thema(), QStringLiteral("papier"));

  EXPECT_TRUE(runTask(app->entsperreMitPasswort(test::kPasswort)));
  EXPECT_EQ(app->einstellungen.sprache(), std::optional<QString>(QStringLiteral("de")));
  runTask(app->allesLoeschen());
  app.reset();
  test::AppUmgebung::laufen();
  starte();
  runTask(app->boot());
  EXPECT_FALSE(app->hatIdentitaet);
  EXPECT_EQ(app->einstellungen.thema(), AppPreferences().thema());
  EXPECT_EQ(app->einstellungen.sprache(), std::nullopt);
}

TEST_F(MitEchtemKern, CreateLockAndUnlockWithAPassphraseBringTheDataBack) {
  runTask(app->boot());
  runTask(app->identitaetAnlegen());
  ASSERT_TRUE(app->frischePhrase.has_value());
  const QString adresse = app->eigeneAdresse;
  EXPECT_EQ(adresse, echt->_eigeneAdresse());
  EXPECT_TRUE(dateien().contains(QStringLiteral("kelto.db")));
  EXPECT_TRUE(app->hatAbos());
  runTask(app->fuegePasswortHinzu(test::kPasswort));
  const QString peer = QString(56, QLatin1Char('d'));
  echt->_chatRepo()->speichereKontakt(Contact(peer, zeitAusMillis(1000), ContactState::active));

  runTask(app->sperreWieder());
  EXPECT_TRUE(app->gesperrt);
  EXPECT_FALSE(echt->istOffen());
  EXPECT_TRUE(app->kontakte.empty());

  // A new boot of the locked program finds the lock screen.
  runTask(app->boot());
  EXPECT_TRUE(app->gesperrt);
  EXPECT_TRUE(app->hatIdentitaet);

  EXPECT_TRUE(runTask(app->entsperreMitPasswort(test::kPasswort)));
  EXPECT_FALSE(app->gesperrt);
  EXPECT_EQ(app->eigeneAdresse, adresse);
  ASSERT_EQ(app->kontakte.size(), 1U);
  EXPECT_EQ(app->kontakte.front().address(), peer);
}

// An open core with one contact that wrote three messages.
class EchterKernOffen : public MitEchtemKern {
 protected:
  EchterKernOffen() {
    runTask(app->boot());
    runTask(app->identitaetAnlegen());
    ChatRepository& repo = *echt->_chatRepo();
    repo.speichereKontakt(Contact(kPeer, zeitAusMillis(1000), ContactState::active));
    for (int i = 0; i < 3; ++i) {
      const Message m(QStringLiteral("m%1").arg(i), kPeer, kPeer, QStringLiteral("hallo %1").arg(i), MessageKind::text,
                      false, zeitAusMillis(2000 + i), MessageStatus::delivered);
      repo.speichereEmpfangen(m, *echt->_signalStore(), std::nullopt);
    }
  }

  std::int64_t ungelesen(const QString& chat) {
    const std::map<QString, std::int64_t> je = runTask(schnitt->ungelesenJeChat());
    const auto it = je.find(chat);
    return it == je.end() ? 0 : it->second;
  }

  const QString kPeer = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x07'));
};

// The local queries and marks reach the core, which checks the chat before the repository is
// asked: an unknown chat is refused instead of answered with an empty history.
TEST_F(EchterKernOffen, QueriesAndMarksGoThroughTheCore) {
  const std::vector<Message> verlauf = runTask(schnitt->getMessages(kPeer, 2));
  ASSERT_EQ(verlauf.size(), 2U);
  EXPECT_EQ(verlauf.front().id(), QStringLiteral("m1"));
  EXPECT_EQ(verlauf.back().id(), QStringLiteral("m2"));
  EXPECT_EQ(ungelesen(kPeer), 3);
  runTask(schnitt->markRead(kPeer));
  EXPECT_EQ(ungelesen(kPeer), 0);

  runTask(schnitt->setzeStern(kPeer, QStringLiteral("m1"), true));
  const std::vector<Message> sterne = runTask(schnitt->sterne());
  ASSERT_EQ(sterne.size(), 1U);
  EXPECT_EQ(sterne.front().id(), QStringLiteral("m1"));
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->setzeStern(kPeer, QStringLiteral("weg"), true)); }),
            QStringLiteral("BearbeitungNichtMoeglichException: keine solche Nachricht"));

  runTask(schnitt->setzeChatFrist(kPeer, std::chrono::hours(1)));
  EXPECT_EQ(echt->_fordereKontakt(kPeer).fristSekunden(), std::optional<std::int64_t>(3600));
  runTask(schnitt->setzeChatFrist(kPeer, std::nullopt));
  EXPECT_FALSE(echt->_fordereKontakt(kPeer).fristSekunden().has_value());

  const QString niemand = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x09'));
  const QString unbekannt = QStringLiteral("UnknownContactException: unknown contact: ") + niemand;
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->getMessages(niemand, 50)); }), unbekannt);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->markRead(niemand)); }), unbekannt);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->setzeOrdnung(niemand, true, std::nullopt, std::nullopt)); }),
            unbekannt);

  runTask(schnitt->lock());
  ASSERT_FALSE(echt->istOffen());
  EXPECT_EQ(runTask(schnitt->naechsterVerfall()), std::nullopt);
  EXPECT_EQ(runTask(schnitt->purgeExpiredMessages()), 0);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->getMessages(kPeer, 50)); }),
            QStringLiteral("NotInitializedException: ") + QString::fromLatin1(RealMessengerCore::kNichtInitialisiert));
}

// Without a relay line the core's own sending steps store what they send and keep it as
// sending; contacts are made and removed through them.
TEST_F(EchterKernOffen, SendingAndContactsUseTheCoresSendingSteps) {
  const Message gesendet =
      runTask(schnitt->sendMessage(kPeer, QStringLiteral("servus"), QStringLiteral("m2"), false, std::nullopt));
  EXPECT_EQ(gesendet.status(), MessageStatus::sending);
  const std::vector<Message> verlauf = runTask(schnitt->getMessages(kPeer, 1));
  ASSERT_EQ(verlauf.size(), 1U);
  EXPECT_EQ(verlauf.front().id(), gesendet.id());
  EXPECT_EQ(verlauf.front().body(), QStringLiteral("servus"));
  EXPECT_TRUE(verlauf.front().isMine());
  EXPECT_EQ(verlauf.front().status(), MessageStatus::sending);
  EXPECT_EQ(test::fehlerTextVon([&] {
              runTask(schnitt->sendMessage(kPeer, QString(4097, QLatin1Char('x')), std::nullopt, false, std::nullopt));
            }).section(QLatin1Char(':'), 0, 0),
            QStringLiteral("MessageTooLargeException"));

  const QString neu = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x0b'));
  const QString bittet = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x0c'));
  const QString abgelehnt = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x0d'));
  for (const QString& a : {bittet, abgelehnt}) {
    echt->_chatRepo()->speichereKontakt(Contact(a, zeitAusMillis(3000), ContactState::incomingPending));
  }
  EXPECT_EQ(runTask(schnitt->addContact(neu)).state(), ContactState::outgoingPending);
  EXPECT_EQ(runTask(schnitt->addContact(kPeer)).state(), ContactState::active);
  EXPECT_EQ(
      test::fehlerTextVon([&] { runTask(schnitt->addContact(app->eigeneAdresse)); }).section(QLatin1Char(':'), 0, 0),
      QStringLiteral("InvalidAddressException"));
  runTask(schnitt->acceptRequest(bittet));
  runTask(schnitt->declineRequest(abgelehnt));
  runTask(schnitt->removeContact(neu));
  runTask(schnitt->oeffneNotizen());

  std::map<QString, ContactState> zustaende;
  for (const Contact& c : runTask(schnitt->getContacts())) zustaende.emplace(c.address(), c.state());
  const std::map<QString, ContactState> erwartet{
      {kPeer, ContactState::active}, {bittet, ContactState::active}, {app->eigeneAdresse, ContactState::active}};
  EXPECT_EQ(zustaende, erwartet);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->acceptRequest(neu)); }),
            QStringLiteral("UnknownContactException: unknown contact: ") + neu);
}

// The group operations reach the core's own: the new group's id and the core's checks. One
// state goes out, as one message would; the later steps send nothing.
TEST_F(EchterKernOffen, GroupOperationsGoThroughTheCore) {
  const QString fremd = KeltoAddress::encode(QByteArray(KeltoAddress::kKeyBytes, '\x0f'));
  const QString id = runTask(schnitt->legeGruppeAn(QStringLiteral("Runde"), {kPeer}));
  const std::vector<Gruppe> gruppen = runTask(schnitt->getGruppen());
  ASSERT_EQ(gruppen.size(), 1U);
  EXPECT_EQ(gruppen[0].id(), id);
  EXPECT_EQ(gruppen[0].mitglieder(), (QStringList{app->eigeneAdresse, kPeer}));
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->fuegeZuGruppeHinzu(id, {fremd})); }),
            QStringLiteral("ArgumentError: mitglied: kein aktiver Kontakt: ") + fremd);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->benenneGruppe(id, QStringLiteral(" "))); }),
            QStringLiteral("ArgumentError: name: leer oder zu lang:  "));
  // Removing the own address changes nothing.
  runTask(schnitt->entferneAusGruppe(id, app->eigeneAdresse));
  const QString unbekannt = QStringLiteral("g-AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->verlasseGruppe(unbekannt)); }),
            QStringLiteral("UnknownContactException: unknown contact: ") + unbekannt);
  EXPECT_EQ(runTask(schnitt->getGruppen())[0].version(), 1);
}

// Remote wipe and attachments reach the core's own operations: the quorum rule, the code word,
// the request through the outbox, and the limit the interface puts on an attachment read.
TEST_F(EchterKernOffen, RemoteWipeAndAttachmentsGoThroughTheCore) {
  Fernloeschung::Werte w;
  w.an = true;
  w.schwelle = 1;
  w.vertraute = {kPeer};
  runTask(schnitt->setzeFernloeschung(Fernloeschung(w)));
  EXPECT_EQ(runTask(schnitt->getFernloeschung()).schwelle(), 2);
  EXPECT_FALSE(runTask(schnitt->hatFernCodewort()));
  runTask(schnitt->setzeFernCodewort(QStringLiteral("geheimes Wort")));
  EXPECT_TRUE(runTask(schnitt->hatFernCodewort()));
  runTask(schnitt->sendeLoeschanfrage(kPeer));
  const std::vector<AusgangEintrag> ausgang = echt->_chatRepo()->ausgang();
  ASSERT_EQ(ausgang.size(), 1U);
  EXPECT_EQ(Payload::fromBytes(ausgang.front().nutzlast).art(), PayloadKind::loeschanfrage);

  // An own attachment whose file is no file at rest is read as it lies.
  const QString datei = ordner.filePath(QStringLiteral("eigen.txt"));
  QFile f(datei);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("zehn Bytes");
  f.close();
  const Message eigen(QStringLiteral("a1"), kPeer, app->eigeneAdresse, QStringLiteral("eigen.txt"), MessageKind::anhang,
                      true, zeitAusMillis(5000), MessageStatus::sent);
  echt->_chatRepo()->speichereEigene(
      eigen, std::nullopt,
      NeuerAnhang{AnhangEintrag(eigen.id(), kPeer, app->eigeneAdresse, eigen.body(), 10, AnhangZustand::da, datei),
                  QStringLiteral("{}")});
  EXPECT_EQ(runTask(schnitt->anhangInhalt(kPeer, eigen.id(), 10)), QByteArray("zehn Bytes"));
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->anhangInhalt(kPeer, eigen.id(), 9)); }),
            QStringLiteral("RuheDateiZuGross: mehr als 9 Byte"));
  EXPECT_EQ(runTask(schnitt->entschluesselterAnhang(kPeer, eigen.id())), datei);
  runTask(schnitt->holeAnhang(kPeer, eigen.id()));
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->holeAnhang(kPeer, QStringLiteral("m0"))); }),
            QStringLiteral("StateError: kein Anhang zu m0"));
}

// The own devices and backups reach the core: a device that is on no list cannot admit another
// and a text that is no code is refused before the relay is asked; a backup played back brings a
// message deleted since then back, and only that one counts as new.
TEST_F(EchterKernOffen, DevicesAndBackupsGoThroughTheCore) {
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->starteHinzufuegen()); }),
            QStringLiteral("StateError: nur ein Geraet der Liste kann Geraete hinzufuegen"));
  EXPECT_EQ(schnitt->beitrittscode(), std::nullopt);
  EXPECT_EQ(test::fehlerTextVon([&] { runTask(schnitt->trittBei(QStringLiteral("kein Code"))); }),
            QStringLiteral("FormatError: kein Beitrittscode"));

  const QByteArray sicherung = runTask(schnitt->erstelleSicherung(false));
  EXPECT_FALSE(sicherung.isEmpty());
  runTask(schnitt->loescheFuerMich(kPeer, QStringLiteral("m1")));
  ASSERT_EQ(runTask(schnitt->getMessages(kPeer, 50)).size(), 2U);
  EXPECT_EQ(runTask(schnitt->spieleSicherungEin(sicherung)), 1);
  QStringList ids;
  for (const Message& m : runTask(schnitt->getMessages(kPeer, 50))) ids << m.id();
  ids.sort();
  EXPECT_EQ(ids, (QStringList{QStringLiteral("m0"), QStringLiteral("m1"), QStringLiteral("m2")}));
}

// A message whose commit the process outlived by too little to announce it (its mark is still
// there) is announced by the next start's opening: the state shows it as the chat's newest,
// counts it with the others and tells of it, each once; the start after that tells nothing.
TEST_F(EchterKernOffen, AMessageStoredButNeverAnnouncedIsShownCountedAndNotifiedOnceAfterTheOpening) {
  const Message neu(QStringLiteral("m3"), kPeer, kPeer, QStringLiteral("hallo 3"), MessageKind::text, false,
                    zeitAusMillis(2003), MessageStatus::delivered);
  {
    RealMessengerCore::SammelAbschnitt abschnitt(*echt);
    echt->_chatRepo()->speichereEmpfangen(neu, *echt->_signalStore(), std::nullopt);
    echt->_chatRepo()->merkeUnangekuendigt(neu);
  }
  echt->_machDauerhaft();
  for (const int start : {1, 2}) {
    SCOPED_TRACE(start);
    app.reset();
    test::AppUmgebung::laufen();
    starte();
    int geoeffnet = 0;
    QObject::connect(schnitt, &MessengerCore::oeffnungGemeldet, [&] { ++geoeffnet; });
    app->vordergrund(false);
    runTask(app->boot());
    ASSERT_TRUE(app->hatIdentitaet);
    ASSERT_TRUE(test::waitUntil([&] { return geoeffnet == 1; }));
    test::AppUmgebung::laufen();
    ASSERT_FALSE(app->nachrichten[kPeer].empty());
    EXPECT_EQ(app->nachrichten[kPeer].back().id(), neu.id());
    EXPECT_EQ(std::count_if(app->nachrichten[kPeer].begin(), app->nachrichten[kPeer].end(),
                            [&](const Message& m) { return m.id() == neu.id(); }),
              1);
    EXPECT_EQ(app->ungelesen[kPeer], 4);
    EXPECT_EQ(app->meldungZahl, start == 1 ? 1 : 0);
    EXPECT_EQ(app->neueNachrichten.contains(neu.id()), start == 1);
  }
}

// Connecting reaches the core's relay connection: the attempt against the closed port is told
// on the interface's signal and ends without a line.
TEST_F(EchterKernOffen, ConnectGoesToTheCoresRelayConnection) {
  std::vector<ConnectionState> zustaende;
  QObject::connect(schnitt, &MessengerCore::connectionStateChanges,
                   [&](ConnectionState zustand) { zustaende.push_back(zustand); });
  // The application state connected after the opening; that attempt ends first.
  ASSERT_TRUE(test::waitUntil([&] { return echt->verbindung() != ConnectionState::connecting; }));
  QCoreApplication::processEvents();
  zustaende.clear();
  runTask(schnitt->connect());
  ASSERT_TRUE(test::waitUntil([&] { return zustaende.size() >= 2; }));
  EXPECT_EQ(zustaende.front(), ConnectionState::connecting);
  EXPECT_EQ(zustaende.back(), echt->verbindung());
  EXPECT_NE(echt->verbindung(), ConnectionState::online);
  EXPECT_EQ(echt->relay(), nullptr);
}

// The connection test reads the real core's view: the identity is there, there is no radio,
// and the closed relay port fails the relay step, so the steps after it are skipped.
TEST_F(EchterKernOffen, TheConnectionTestRunsOnTheCoresViewAndTheListStartsEmpty) {
  ASSERT_TRUE(test::waitUntil([&] { return echt->verbindung() != ConnectionState::connecting; }));
  runTask(app->verbindungPruefen());
  std::vector<std::pair<QString, Befund>> schritte;
  for (const Schritt& s : app->testSchritte) schritte.emplace_back(s.pruefung, s.befund);
  const std::vector<std::pair<QString, Befund>> erwartet = {
      {QStringLiteral("pruefIdentitaet"), Befund::gut},      {QStringLiteral("pruefFunk"), Befund::uebersprungen},
      {QStringLiteral("pruefRelay"), Befund::schlecht},      {QStringLiteral("pruefAngemeldet"), Befund::uebersprungen},
      {QStringLiteral("pruefLager"), Befund::uebersprungen},
  };
  EXPECT_EQ(schritte, erwartet);
  EXPECT_FALSE(app->testLaeuft);
  // A new identity that never reached the relay has no device list yet.
  EXPECT_FALSE(app->hatGeraeteliste());
  EXPECT_TRUE(app->eigeneGeraete().empty());
}

}  // namespace
}  // namespace kelto
