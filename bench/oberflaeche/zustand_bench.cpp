// What one notification of the application state costs the window: 200 chats in the list (40
// of them whose last text is 4,096 characters of "*a *a …", a text any peer can send) beside an
// open conversation of 10,000 messages (KELTO_BENCH_NACHRICHTEN in the smoke run), on the
// two-pane layout. Reported against painting the window once, and one frame of a theme switch
// with the crafted texts against the same frame with short texts, all measured in this run.
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/chatliste/standbild_chatliste.h"
#include "oberflaeche/gespraech/standbild_gespraech.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/thema/schrift.h"
#include "ratio_report.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace kelto {
namespace {

constexpr std::int64_t kStart = 1'760'000'000'000;
constexpr int kChats = 200;
constexpr int kGekuenstelt = 40;

int nachrichtenZahl() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_NACHRICHTEN", &ok);
  return ok && zahl > 0 ? zahl : 10'000;
}

QString adresse(int i) { return QStringLiteral("%1").arg(i, 56, 10, QLatin1Char('a')); }

// Openers that never close: the text a naive parser spends the square of its length on.
QString gekuenstelt() {
  QString text;
  while (text.size() + 3 <= 4096) text += QStringLiteral("*a ");
  return text;
}

struct Fenster {
  explicit Fenster(bool mitGekuenstelten) : home(dienste), ziel(QSize(1100, 860), QImage::Format_ARGB32_Premultiplied) {
    dienste.identitaet = true;
    for (int i = 0; i < kChats; ++i) {
      ListenKontakt k;
      k.adresse = adresse(i);
      liste.kontakte_.push_back(k);
      ListenNachricht n;
      n.id = QStringLiteral("letzte-%1").arg(i);
      n.chatId = k.adresse;
      n.gesendet = QDateTime::fromMSecsSinceEpoch(kStart + i * 60'000LL);
      n.text = mitGekuenstelten && i < kGekuenstelt ? gekuenstelt() : QStringLiteral("Bis morgen am Bahnhof");
      liste.letzte_.insert({k.adresse, n});
    }
    QList<GNachricht> verlauf;
    for (int i = 0; i < nachrichtenZahl(); ++i) {
      GNachricht n;
      n.id = QStringLiteral("m%1").arg(i);
      n.eigen = i % 2 == 0;
      n.senderId = n.eigen ? gespraech.eigene : adresse(0);
      n.body = QStringLiteral("Nachricht %1: ").arg(i) +
               QStringLiteral("Treffen wir uns *morgen* am Bahnhof? ").repeated(1 + i % 4);
      n.gesendetMs = kStart + i * 1000LL;
      n.status = n.eigen ? GNachricht::Status::read : GNachricht::Status::delivered;
      verlauf << n;
    }
    gespraech.verlauf.insert(adresse(0), verlauf);
    registriereChatliste(home, liste);
    registriereGespraech(home, gespraech);
    home.resize(ziel.size());
    home.show();
    QCoreApplication::processEvents();
    home.chatId = adresse(0);
    home.go(QStringLiteral("chat"));
    QCoreApplication::processEvents();
    male();
  }
  void male() { home.render(&ziel, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren); }
  // What arrives most often: a typing notice or a connection flip, nothing the list shows.
  void melde() {
    dienste.melde();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // One frame of a theme switch half-way: the view is asked to show the blended palette.
  void themenBild() {
    home.altesThema = home.themen.front();
    home.thema = home.themen.back();
    home.baue();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    male();
  }
  StandbildDienste dienste;
  StandbildChatliste liste;
  StandbildGespraech gespraech;
  Home home;
  QImage ziel;
};

void Malen(benchmark::State& state) {
  Fenster f(true);
  for (auto _ : state) f.male();
}
BENCHMARK(Malen)->Unit(benchmark::kMillisecond)->UseRealTime();

void Meldung(benchmark::State& state) {
  Fenster f(true);
  for (auto _ : state) f.melde();
}
BENCHMARK(Meldung)->Unit(benchmark::kMillisecond)->UseRealTime();

void ThemenBildGekuenstelt(benchmark::State& state) {
  Fenster f(true);
  for (auto _ : state) f.themenBild();
}
BENCHMARK(ThemenBildGekuenstelt)->Unit(benchmark::kMillisecond)->UseRealTime();

void ThemenBildSchlicht(benchmark::State& state) {
  Fenster f(false);
  for (auto _ : state) f.themenBild();
}
BENCHMARK(ThemenBildSchlicht)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kelto::schriften::lade();
  kelto::bewegung::setzeAus(true);  // no slide-in or reveal: the frames show the screens themselves
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelto::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(
      {{"one notification / painting the window once", "Meldung/real_time", {{"Malen/real_time", 1}}, true},
       {"theme-switch frame with crafted texts / with short texts",
        "ThemenBildGekuenstelt/real_time",
        {{"ThemenBildSchlicht/real_time", 1}},
        true}});
  // The bound for one notification with the whole history open: the view compares the history
  // it was handed with the one it showed, which costs nothing while the two share their data.
  const double meldung = reporter.seconds("Meldung/real_time", true);
  if (meldung > 0) {
    std::printf("one notification: %.1f us against a bound of 1500 us: %s\n", meldung * 1e6,
                meldung < 1.5e-3 ? "within" : "OVER THE BOUND");
  }
  benchmark::Shutdown();
  return 0;
}
