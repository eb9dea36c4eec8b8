// The program's start from the command to its first painted window, each run a new process with
// a new data folder (the onboarding view), against an empty Qt widget program started the same
// way, in the same run. Both are built with a hook that reports the first paint on standard
// output (erstes_bild.cpp); the time ends when that line is read. Offscreen platform, and no
// session bus, so that neither waits on services the machine may lack. The file cache is warm
// after the first run: this is the start a user sees the second time, not one from a cold disk.
#include "ratio_report.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace kelto {
namespace {

// Seconds from the start to the "gemalt" line; negative when the program ended or hung first.
double bisZumBild(const QString& programm) {
  QTemporaryDir ordner;
  QProcessEnvironment umgebung = QProcessEnvironment::systemEnvironment();
  umgebung.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  umgebung.insert(QStringLiteral("HOME"), ordner.path());
  umgebung.insert(QStringLiteral("XDG_DATA_HOME"), ordner.filePath(QStringLiteral("daten")));
  umgebung.insert(QStringLiteral("XDG_CONFIG_HOME"), ordner.filePath(QStringLiteral("einstellungen")));
  const QString laufzeit = ordner.filePath(QStringLiteral("laufzeit"));
  QDir().mkpath(laufzeit);
  QFile::setPermissions(laufzeit, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  umgebung.insert(QStringLiteral("XDG_RUNTIME_DIR"), laufzeit);
  umgebung.insert(QStringLiteral("XDG_CACHE_HOME"), ordner.filePath(QStringLiteral("zwischen")));
  umgebung.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                  QStringLiteral("unix:path=") + ordner.filePath(QStringLiteral("kein-bus")));
  umgebung.insert(QStringLiteral("KELTO_RELAY"), QStringLiteral("https://127.0.0.1:1"));
  QProcess p;
  p.setProcessEnvironment(umgebung);
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer zeit;
  zeit.start();
  p.start(programm, {});
  QByteArray gelesen;
  double sekunden = -1;
  while (p.waitForReadyRead(60'000)) {
    gelesen += p.readAllStandardOutput();
    if (gelesen.contains("gemalt\n")) {
      sekunden = static_cast<double>(zeit.nsecsElapsed()) / 1e9;
      break;
    }
  }
  if (!p.waitForFinished(60'000)) p.kill();
  p.waitForFinished();
  return sekunden;
}

void messe(benchmark::State& state, const char* programm) {
  for (auto _ : state) {
    const double sekunden = bisZumBild(QString::fromUtf8(programm));
    if (sekunden < 0) {
      state.SkipWithError("kein erstes Bild");
      break;
    }
    state.SetIterationTime(sekunden);
  }
}

void Kaltstart(benchmark::State& state) { messe(state, KELTO_STARTBILD_PROGRAMM); }
BENCHMARK(Kaltstart)->Unit(benchmark::kMillisecond)->UseManualTime();

void LeeresFenster(benchmark::State& state) { messe(state, KELTO_LEERES_FENSTER); }
BENCHMARK(LeeresFenster)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  QCoreApplication anwendung(argc, argv);
  return kelto::bench::runWithRatios(argc, argv,
                                     {{"start to first paint / empty Qt widget program",
                                       "Kaltstart/manual_time",
                                       {{"LeeresFenster/manual_time", 1}},
                                       true}});
}
