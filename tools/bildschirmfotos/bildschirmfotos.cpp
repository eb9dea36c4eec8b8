// kelto-bildschirmfotos OUTPUT_DIR: renders the home view's screens in every theme at
// scale 1 and 2 on the offscreen platform, with the system's fonts as a user's machine
// has them, as OUTPUT_DIR/<theme>/<screen>@<scale>x.png.
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/thema/anwendung.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"

#include <QApplication>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <functional>

namespace {

using namespace kelto;

struct Szene {
  const char* name;
  QSize groesse;
  std::function<void(StandbildDienste&, StandbildSicherheit&, Home&)> stelle;
};

bool speichere(Home& home, const QString& datei, double skala) {
  QImage bild(home.size() * skala, QImage::Format_ARGB32_Premultiplied);
  bild.setDevicePixelRatio(skala);
  bild.fill(Qt::transparent);
  home.render(&bild);
  return bild.save(datei);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [de|en]\n", argv[0]);
    return 2;
  }
  const QDir ziel(QString::fromLocal8Bit(argv[1]));
  const QString sprache = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("de");
  schriften::lade();
  bewegung::setzeAus(true);  // stills: every switch lands at once
  app_thema::folgeAnzeigeThema(app);

  const QList<Szene> szenen{
      {"onboard",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.go(QStringLiteral("onboard")); }},
      {"onboard-breit",
       {1000, 760},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.go(QStringLiteral("onboard")); }},
      {"creating",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) { h.go(QStringLiteral("creating")); }},
      {"onboard-abgemeldet",
       {420, 1000},
       [](StandbildDienste&, StandbildSicherheit& si, Home& h) {
         si.abgemeldet_ = true;
         si.abmelder = QStringLiteral("Laptop");
         h.geloescht = true;
         h.go(QStringLiteral("onboard"));
       }},
      {"phrase",
       {420, 860},
       [](StandbildDienste&, StandbildSicherheit& si, Home& h) {
         si.phrase = QStringLiteral(
                         "abandon ability able about above absent absorb abstract absurd abuse access "
                         "accident")
                         .split(u' ');
         h.woerterKopiert = true;
         h.go(QStringLiteral("phrase"));
       }},
      {"restore",
       {420, 1100},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         h.woerterEingabe->setPlainText(QStringLiteral("abandon ability able abuot above absent absorb"));
         h.wiederherstellFehler = h.t(QStringLiteral("restoreUnknownWord"));
         h.go(QStringLiteral("restore"));
       }},
      {"gesperrt-alle",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         si.faktoren = {UnlockFactorKind::biometric, UnlockFactorKind::deviceCredential, UnlockFactorKind::hardwareKey};
         si.passwort = true;
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
         h.modalMeldung = h.t(QStringLiteral("unlockFailed"));
       }},
      {"gesperrt-passwort",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit& si, Home& h) {
         si.passwort = true;
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
         h.findChild<Sicherheit*>()->fragePasswort();
       }},
      {"chats-zwei-spalten",
       {1100, 720},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("chats"));
       }},
      {"set-telefon",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("set"));
       }},
      {"gesperrt",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home&) {
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
       }},
      {"schluesselspeicher",
       {420, 860},
       [](StandbildDienste& s, StandbildSicherheit&, Home&) {
         s.bereit_ = false;
         s.speicherFehlt = true;
         s.melde();
       }},
      {"themen-wahl",
       {420, 560},
       [](StandbildDienste&, StandbildSicherheit&, Home& h) {
         h.setzeBauer(QStringLiteral("onboard"), [](Home& home) { return home.themenWahl(); });
         h.go(QStringLiteral("onboard"));
       }},
  };

  int fehler = 0;
  for (const auto& thema : themen::bauThemen()) {
    ziel.mkpath(thema->id);
    for (const Szene& szene : szenen) {
      StandbildDienste st;
      st.e.thema = thema->id;
      st.e.sprache = sprache;
      StandbildSicherheit si;
      Home home(st);
      registriereSicherheit(home, si);
      home.resize(szene.groesse);
      home.show();
      QCoreApplication::processEvents();
      szene.stelle(st, si, home);
      st.melde();
      QCoreApplication::processEvents();
      for (const double skala : {1.0, 2.0}) {
        const QString datei = ziel.filePath(thema->id + u'/' + QString::fromLatin1(szene.name) + u'@' +
                                            QString::number(skala) + QStringLiteral("x.png"));
        if (!speichere(home, datei, skala)) {
          std::fprintf(stderr, "cannot write %s\n", qPrintable(datei));
          ++fehler;
        }
      }
    }
  }
  std::printf("%s\n", qPrintable(ziel.absolutePath()));
  return fehler == 0 ? 0 : 1;
}
