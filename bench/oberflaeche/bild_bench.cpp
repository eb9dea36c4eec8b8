// Frame times offscreen: a theme switch of the home view frame by frame, and a list of
// 1,000 keyed rows of our text view scrolled 40 px per frame, against the same list of
// plain QLabels. Each iteration renders one frame; the p99 of the frame times is reported
// and, at the end, the ratio of the keyed list to the labels, both from this run.
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/ansicht/schluessel_liste.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/standbild_sicherheit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kelto;

// The p99 values by name, kept beyond the benchmark functions so that main can form the ratio
// after the runs. The names given to Bilder must match the keys read there.
std::map<std::string, double> gP99;

// Times each frame and reports its 99th percentile in microseconds.
class Bilder {
 public:
  Bilder(benchmark::State& s, std::string name) : _s(s), _name(std::move(name)) {}
  // The library may call a benchmark function several times with different iteration counts; each
  // call makes its own Bilder, so a later one overwrites the earlier value. The index is cut to a
  // whole number: for 1,000 frames 0.99 * 999 = 989.01 gives index 989, the 990th smallest time.
  // Without the empty check size() - 1 would wrap around.
  ~Bilder() {
    if (_zeiten.empty()) return;
    std::sort(_zeiten.begin(), _zeiten.end());
    const double p99 = _zeiten[static_cast<std::size_t>(0.99 * static_cast<double>(_zeiten.size() - 1))];
    _s.counters["p99_us"] = p99;
    gP99[_name] = p99;  // the last run is the measured one
  }
  template <typename Fn>
  void bild(Fn&& fn) {
    QElapsedTimer t;
    t.start();
    fn();
    _zeiten.push_back(static_cast<double>(t.nsecsElapsed()) / 1000.0);
  }

 private:
  benchmark::State& _s;
  std::string _name;
  std::vector<double> _zeiten;
};

void render(QWidget& w, QImage& ziel) {
  w.render(&ziel, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
}

void ThemaWechsel(benchmark::State& state) {
  uhr::setzeManuell(1'000'000);
  Taktgeber::instanz().setzeManuell(true);
  StandbildDienste st;
  StandbildSicherheit si;
  Home home(st);
  registriereSicherheit(home, si);
  home.resize(420, 860);
  QImage ziel(home.size(), QImage::Format_ARGB32_Premultiplied);
  const auto themen = home.themen;
  int i = 0;
  Bilder bilder(state, "ThemaWechsel");
  for (auto _ : state) {
    // Starting a switch stays outside the timed frame. A new one begins once the last has ended,
    // with index 1 first and back to 0 after the last theme.
    if (!home.wechselLaeuft()) home.wechsleThema(themen[++i % themen.size()]);
    bilder.bild([&] {
      // The clock moves before the tick and by a fixed 16 per frame, however long the rendering
      // takes.
      uhr::vor(16);
      Taktgeber::instanz().tick();
      render(home, ziel);
    });
  }
  // Clock and Taktgeber are shared by the whole process, so both leave manual mode for the
  // benchmarks that follow.
  uhr::setzeManuell(std::nullopt);
  Taktgeber::instanz().setzeManuell(false);
}
BENCHMARK(ThemaWechsel)->Unit(benchmark::kMicrosecond);

class Zeile : public TextAnsicht {
 public:
  using TextAnsicht::TextAnsicht;
};

template <bool kSchluessel>
void ListeScrollen(benchmark::State& state) {
  QScrollArea flaeche;
  auto* inhalt = new QWidget;
  auto* l = new QVBoxLayout(inhalt);
  l->setSpacing(4);
  QStringList ids;
  for (int i = 0; i < 1000; ++i) ids.append(QStringLiteral("zeile-%1").arg(i));
  SchriftStil stil;
  stil.familie = QStringLiteral("Chivo Mono");
  stil.groesse = 12;
  stil.zeilenhoehe = 1.4;
  stil.farbe = 0xFFE0E0E0;
  const auto text = [](const QString& id) { return id + QStringLiteral(": Nachricht mit etwas Text, der umbricht"); };
  if constexpr (kSchluessel) {
    const std::function<TextAnsicht*(const QString&)> mache = [&](const QString& id) {
      return new TextAnsicht(text(id), stil);
    };
    const std::function<void(TextAnsicht&, const QString&)> erneuere = [&](TextAnsicht& z, const QString& id) {
      z.setzeText(text(id));
    };
    gleicheAb<TextAnsicht>(*l, ids, mache, erneuere);
  } else {
    for (const QString& id : ids) {
      auto* label = new QLabel(text(id));
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setFont(stil.font());
      l->addWidget(label);
    }
  }
  flaeche.setWidget(inhalt);
  flaeche.setWidgetResizable(true);
  flaeche.resize(420, 860);
  flaeche.show();
  // Processing the events lets the layout settle, so that the scroll bar has its range; with a
  // maximum of 0 every frame would stay at the top.
  QCoreApplication::processEvents();
  QImage ziel(flaeche.size(), QImage::Format_ARGB32_Premultiplied);
  QScrollBar* leiste = flaeche.verticalScrollBar();
  Bilder bilder(state, kSchluessel ? "ListeScrollen/schluessel" : "ListeScrollen/qlabel");
  for (auto _ : state) {
    bilder.bild([&] {
      // With a maximum of 1,000 the value 960 still moves to 1,000, and the next frame jumps back
      // to 0. The move is timed together with the painting.
      leiste->setValue(leiste->value() + 40 > leiste->maximum() ? 0 : leiste->value() + 40);
      render(*flaeche.viewport(), ziel);
    });
  }
}
BENCHMARK_TEMPLATE(ListeScrollen, true)->Name("ListeScrollen/schluessel")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(ListeScrollen, false)->Name("ListeScrollen/qlabel")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen when QApplication is constructed, so the variable must be set
  // before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  schriften::lade();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark left out by a filter reads as 0 here, and the check below then skips the division.
  // 300 us against 200 us prints 1.50x; above 1 our rows are the slower ones.
  const double ours = gP99["ListeScrollen/schluessel"];
  const double labels = gP99["ListeScrollen/qlabel"];
  if (ours > 0 && labels > 0) {
    std::printf("\np99 frame, keyed list of our text views: %.1f us; plain QLabels: %.1f us; ratio %.2fx\n", ours,
                labels, ours / labels);
  }
  if (gP99.count("ThemaWechsel") > 0) std::printf("p99 frame during a theme switch: %.1f us\n", gP99["ThemaWechsel"]);
  return 0;
}
