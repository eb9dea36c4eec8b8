// kelto-bildschirmfotos OUTPUT_DIR: renders the home view's screens in every theme at
// scale 1 and 2 on the offscreen platform, with the system's fonts as a user's machine
// has them, as OUTPUT_DIR/<theme>/<screen>@<scale>x.png.
#include "oberflaeche/home/grund_bildschirme.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/thema/anwendung.h"

#include <QApplication>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <functional>

namespace {

using namespace kelto;

// A still application state: set the flags, the view reads them.
class Standbild : public HomeDienste {
 public:
  bool bereit_ = true, identitaet = false, gesperrt_ = false, speicherFehlt = false;
  HomeEinstellungen e;
  std::function<void()> hoerer;

  bool bereit() const override { return bereit_; }
  bool hatIdentitaet() const override { return identitaet; }
  bool gesperrt() const override { return gesperrt_; }
  bool schluesselspeicherFehlt() const override { return speicherFehlt; }
  bool testLaeuft() const override { return false; }
  HomeEinstellungen einstellungen() const override { return e; }
  void horche(QObject*, std::function<void()> f) override { hoerer = std::move(f); }
  void hoereAuf(QObject*) override { hoerer = nullptr; }
  QCoro::Task<> boot() override { co_return; }
  QCoro::Task<> setzeEinstellungen(HomeEinstellungen neu) override {
    e = neu;
    melde();
    co_return;
  }
  QCoro::Task<> identitaetAnlegen() override { co_return; }
  void geheimnisSichtbar(bool) override {}
  void setzeOffenerChat(std::optional<QString>) override {}
  void phraseBestaetigt() override {}
  void verbindungPruefen() override {}
  void pruefeFunk() override {}
  void pruefeSprache() override {}
  void vordergrund(bool) override {}
  void raeumeGeheimeAblage() override {}
  void setzeMeldetexte(Meldetexte) override {}
  void setzeMetadatenFrage(const void*, std::function<QCoro::Task<bool>(QString)>) override {}
  void loescheMetadatenFrage(const void*) override {}
  void melde() {
    if (hoerer) hoerer();
  }
};

struct Szene {
  const char* name;
  QSize groesse;
  std::function<void(Standbild&, Home&)> stelle;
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
      {"onboard", {420, 860}, [](Standbild&, Home& h) { h.go(QStringLiteral("onboard")); }},
      {"onboard-breit", {1000, 760}, [](Standbild&, Home& h) { h.go(QStringLiteral("onboard")); }},
      {"creating", {420, 860}, [](Standbild&, Home& h) { h.go(QStringLiteral("creating")); }},
      {"chats-zwei-spalten",
       {1100, 720},
       [](Standbild& s, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("chats"));
       }},
      {"set-telefon",
       {420, 860},
       [](Standbild& s, Home& h) {
         s.identitaet = true;
         s.melde();
         h.go(QStringLiteral("set"));
       }},
      {"gesperrt",
       {420, 860},
       [](Standbild& s, Home&) {
         s.identitaet = true;
         s.gesperrt_ = true;
         s.melde();
       }},
      {"schluesselspeicher",
       {420, 860},
       [](Standbild& s, Home&) {
         s.bereit_ = false;
         s.speicherFehlt = true;
         s.melde();
       }},
      {"themen-wahl",
       {420, 560},
       [](Standbild&, Home& h) {
         h.setzeBauer(QStringLiteral("onboard"), [](Home& home) { return home.themenWahl(); });
         h.go(QStringLiteral("onboard"));
       }},
  };

  int fehler = 0;
  for (const auto& thema : themen::bauThemen()) {
    ziel.mkpath(thema->id);
    for (const Szene& szene : szenen) {
      Standbild st;
      st.e.thema = thema->id;
      st.e.sprache = sprache;
      Home home(st);
      registriereGrundBildschirme(home);
      home.resize(szene.groesse);
      home.show();
      QCoreApplication::processEvents();
      szene.stelle(st, home);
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
