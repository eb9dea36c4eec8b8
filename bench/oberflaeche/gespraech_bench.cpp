// A conversation of 10,000 messages (KELTO_BENCH_NACHRICHTEN in the smoke run): opening it to
// its first painted frame, and scrolling it from the first message to the last a viewport per
// frame (p99 of the frame times), each against reading the same messages from the chat
// repository of an encrypted database file in this run.
#include "base/async/clock.h"
#include "base/secret.h"
#include "core/store/chat_repository/chat_repository.h"
#include "core/store/encrypted_database.h"
#include "oberflaeche/gespraech/standbild_gespraech.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/home/standbild_dienste.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/kit/thema/schrift.h"
#include "ratio_report.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace kelto {
namespace {

constexpr std::int64_t kStart = 1'760'000'000'000;
const QString kChat = QStringLiteral("bbbbcccc");

int nachrichtenZahl() {
  bool ok = false;
  const int zahl = qEnvironmentVariableIntValue("KELTO_BENCH_NACHRICHTEN", &ok);
  return ok && zahl > 0 ? zahl : 10'000;
}

SecretBytes schluessel() {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

// One chat of alternating own and received texts of varying length, in a real database file.
struct Daten {
  Daten()
      : uhr(kStart * 1000),
        db(EncryptedDatabase::open(ordner.filePath(QStringLiteral("kelto.db")), schluessel())),
        repo(*db, uhr) {
    for (int i = 0; i < nachrichtenZahl(); ++i) {
      const bool eigen = i % 2 == 0;
      const QString text = QStringLiteral("Nachricht %1: ").arg(i) +
                           QStringLiteral("Treffen wir uns morgen am Bahnhof? ").repeated(1 + i % 4);
      repo.speichereEigene(
          Message(QStringLiteral("m%1").arg(i), kChat, eigen ? QStringLiteral("ich") : kChat, text, MessageKind::text,
                  eigen, zeitAusMillis(kStart + i * 1000LL), eigen ? MessageStatus::read : MessageStatus::delivered),
          std::nullopt);
    }
  }
  QTemporaryDir ordner;
  async::ManualClock uhr;
  std::unique_ptr<EncryptedDatabase> db;
  ChatRepository repo;
};

Daten& daten() {
  static Daten d;
  return d;
}

// What the application state hands the screens: the repository's messages as records.
QList<GNachricht> alsVerlauf(const std::vector<Message>& nachrichten) {
  QList<GNachricht> aus;
  aus.reserve(static_cast<qsizetype>(nachrichten.size()));
  for (const Message& m : nachrichten) {
    GNachricht n;
    n.id = m.id();
    n.senderId = m.senderId();
    n.body = m.body();
    n.eigen = m.isMine();
    n.gesendetMs = millisVon(m.sentAt());
    n.status = n.eigen ? GNachricht::Status::read : GNachricht::Status::delivered;
    aus << n;
  }
  return aus;
}

struct Bildschirm {
  Bildschirm() : home(dienste), ziel(QSize(420, 860), QImage::Format_ARGB32_Premultiplied) {
    dienste.identitaet = true;
    st.verlauf.insert(kChat, alsVerlauf(daten().repo.verlauf(kChat, nachrichtenZahl())));
    registriereGespraech(home, st);
    home.resize(ziel.size());
    home.show();
    QCoreApplication::processEvents();
  }
  // Opens the chat and paints the first frame that shows its newest message; false when
  // it never shows.
  bool oeffne() {
    home.chatId = kChat;
    home.go(QStringLiteral("chat"));
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents();
      if (neuesteImBild()) {
        male();
        return true;
      }
    }
    return false;
  }
  bool neuesteImBild() const {
    auto* flaeche = home.findChild<QScrollArea*>(QStringLiteral("nachrichten"));
    QWidget* z = nullptr;
    if (flaeche) {
      for (QWidget* w : flaeche->findChildren<QWidget*>(QStringLiteral("m%1").arg(nachrichtenZahl() - 1)))
        if (w->isVisibleTo(flaeche)) z = w;
    }
    if (!z) return false;
    const QRect r(z->mapTo(flaeche->viewport(), QPoint(0, 0)), z->size());
    return flaeche->viewport()->rect().contains(r.bottomLeft());
  }
  void schliesse() {
    home.go(QStringLiteral("chats"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  void male() { home.render(&ziel, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren); }
  StandbildDienste dienste;
  StandbildGespraech st;
  Home home;
  QImage ziel;
};

double gScrollP99 = -1;

void RepositoryLesen(benchmark::State& state) {
  Daten& d = daten();
  for (auto _ : state) benchmark::DoNotOptimize(d.repo.verlauf(kChat, nachrichtenZahl()));
  state.counters["nachrichten"] = nachrichtenZahl();
}
BENCHMARK(RepositoryLesen)->Unit(benchmark::kMillisecond)->UseRealTime();

void ChatOeffnen(benchmark::State& state) {
  Bildschirm b;
  for (auto _ : state) {
    if (!b.oeffne()) {
      state.SkipWithError("the newest message is not in sight");
      return;
    }
    state.PauseTiming();
    b.schliesse();
    state.ResumeTiming();
  }
}
BENCHMARK(ChatOeffnen)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration scrolls the whole conversation; the p99 frame is reported.
void ChatScrollen(benchmark::State& state) {
  Bildschirm b;
  if (!b.oeffne()) {
    state.SkipWithError("the newest message is not in sight");
    return;
  }
  auto* flaeche = b.home.findChild<QScrollArea*>(QStringLiteral("nachrichten"));
  if (!flaeche) {
    state.SkipWithError("no message list");
    return;
  }
  QScrollBar* leiste = flaeche->verticalScrollBar();
  std::vector<double> zeiten;
  for (auto _ : state) {
    // As a user scrolls: the list then stops following its end.
    leiste->triggerAction(QAbstractSlider::SliderToMinimum);
    QCoreApplication::processEvents();
    do {
      QElapsedTimer t;
      t.start();
      // A frame: the scroll, what it posts (layout, new rows), the paint.
      leiste->triggerAction(QAbstractSlider::SliderPageStepAdd);
      QCoreApplication::processEvents();
      // Rows that left are deleted as the running event loop would (none runs here).
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      b.male();
      zeiten.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
    } while (leiste->value() < leiste->maximum());
  }
  std::sort(zeiten.begin(), zeiten.end());
  gScrollP99 = zeiten.empty() ? -1 : zeiten[static_cast<std::size_t>(0.99 * static_cast<double>(zeiten.size() - 1))];
  state.counters["p99_us"] = gScrollP99 * 1e6;
  state.counters["bilder"] = static_cast<double>(zeiten.size());
}
BENCHMARK(ChatScrollen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kelto::schriften::lade();
  kelto::bewegung::setzeAus(true);  // no slide-in or reveal: the frames show the list itself
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelto::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios({{"open the chat to first paint / repository read",
                         "ChatOeffnen/real_time",
                         {{"RepositoryLesen/real_time", 1}},
                         true}});
  const double lesen = reporter.seconds("RepositoryLesen/real_time", true);
  if (kelto::gScrollP99 > 0 && lesen > 0) {
    std::printf("scroll end to end, p99 frame: %.1f us = %.3fx the repository read (%.1f us)\n",
                kelto::gScrollP99 * 1e6, kelto::gScrollP99 / lesen, lesen * 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
