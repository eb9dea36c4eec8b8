// What metadata stripping costs at the largest sizes the program cleans: a 40 MiB JPEG and
// a 300 MiB MP4. "spitze_MiB" is the process's peak resident size; run one benchmark per
// process (--benchmark_filter) to read the peak of that one alone.
#include "core/anhang/metadaten.h"

#include <QByteArray>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

namespace kelto {
namespace {

constexpr qsizetype kMiB = 1024 * 1024;

void be16(QByteArray& d, std::uint32_t v) {
  d.append(static_cast<char>(v >> 8));
  d.append(static_cast<char>(v));
}
void be32(QByteArray& d, std::uint32_t v) {
  be16(d, v >> 16);
  be16(d, v & 0xFFFF);
}

void segment(QByteArray& d, char marke, const QByteArray& inhalt) {
  d.append('\xFF');
  d.append(marke);
  be16(d, static_cast<std::uint32_t>(inhalt.size() + 2));
  d.append(inhalt);
}

// Scan data of pseudo-random bytes, every FF stuffed with 00 as an encoder does.
void scanDaten(QByteArray& d, qsizetype laenge) {
  std::uint32_t x = 0x12345678;
  const qsizetype ende = d.size() + laenge;
  while (d.size() < ende) {
    x = x * 1664525U + 1013904223U;
    const char c = static_cast<char>(x >> 24);
    d.append(c);
    if (c == '\xFF') d.append('\0');
  }
}

// A photo of `laenge` bytes: JFIF with a thumbnail, a large Exif segment with orientation 6,
// tables, one scan, end marker.
QByteArray grossesJpeg(qsizetype laenge) {
  QByteArray d("\xFF\xD8", 2);
  d.reserve(laenge + 16);
  QByteArray jfif("JFIF\0\x01\x02\x01\x00\x48\x00\x48\x40\x30", 14);
  jfif.append(QByteArray(3 * 64 * 48, '\x40'));
  segment(d, '\xE0', jfif);
  QByteArray exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  exif.append(QByteArray(60000, 'G'));
  segment(d, '\xE1', exif);
  segment(d, '\xDB', QByteArray(65, '\x01'));
  segment(d, '\xC0', QByteArray("\x08\x10\x00\x10\x00\x01\x01\x11\x00", 9));
  segment(d, '\xC4', QByteArray(18, '\x01'));
  segment(d, '\xDA', QByteArray("\x01\x01\x00\x00\x3F\x00", 6));
  scanDaten(d, laenge - d.size() - 2);
  d.append("\xFF\xD9", 2);
  return d;
}

QByteArray kasten(const char* typ, const QByteArray& inhalt) {
  QByteArray d;
  be32(d, static_cast<std::uint32_t>(inhalt.size() + 8));
  d.append(typ, 4);
  d.append(inhalt);
  return d;
}

// A film of `laenge` bytes: ftyp, moov with user data, times and 10,000 chunk offsets into
// mdat, then mdat.
QByteArray grossesMp4(qsizetype laenge) {
  constexpr std::uint32_t kStuecke = 10000;
  const QByteArray kopf = kasten("ftyp", QByteArray("isom\0\0\x02\0isommp41", 16));
  const auto moov = [&](std::uint32_t mdatDaten, std::uint32_t schritt) {
    QByteArray stco(4, '\0');
    be32(stco, kStuecke);
    for (std::uint32_t i = 0; i < kStuecke; ++i) be32(stco, mdatDaten + i * schritt);
    const QByteArray zeiten("\0\0\0\0\xD1\xA2\xB3\xC4\xD1\xA2\xB3\xC5", 12);
    const QByteArray trak =
        kasten("trak", kasten("tkhd", zeiten + QByteArray(68, '\x02')) +
                           kasten("udta", kasten("\xA9xyz", "+52.5200+013.4050/")) +
                           kasten("mdia", kasten("mdhd", zeiten + QByteArray(12, '\x03')) +
                                              kasten("minf", kasten("stbl", kasten("stco", stco)))));
    return kasten("moov", kasten("mvhd", zeiten + QByteArray(88, '\x01')) + trak +
                              kasten("udta", kasten("meta", QByteArray(4000, 'M'))));
  };
  const qsizetype vorMdat = kopf.size() + moov(0, 0).size();
  const qsizetype mdatLaenge = laenge - vorMdat;
  QByteArray d;
  d.reserve(laenge);
  d.append(kopf);
  d.append(moov(static_cast<std::uint32_t>(vorMdat + 8), static_cast<std::uint32_t>((mdatLaenge - 8) / kStuecke)));
  be32(d, static_cast<std::uint32_t>(mdatLaenge));
  d.append("mdat", 4);
  // Filled in place: a temporary of the media data would double the peak.
  const qsizetype anfang = d.size();
  d.resize(laenge);
  std::memset(d.data() + anfang, 0x33, static_cast<std::size_t>(laenge - anfang));
  return d;
}

void spitze(benchmark::State& state) {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  state.counters["spitze_MiB"] = static_cast<double>(r.ru_maxrss) / 1024.0;
}

void Jpeg40MiB(benchmark::State& state) {
  const QByteArray ein = grossesJpeg(40 * kMiB);
  for (auto _ : state) {
    BereinigungsErgebnis e = metadaten::bereinige(ein);
    if (!std::holds_alternative<Bereinigt>(e)) state.SkipWithError("not cleaned");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * ein.size());
  spitze(state);
}
BENCHMARK(Jpeg40MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void Mp4300MiB(benchmark::State& state) {
  const qsizetype laenge = 300 * kMiB;
  for (auto _ : state) {
    // A fresh file each time, handed over without a copy: the cleaner edits it in place.
    state.PauseTiming();
    QByteArray ein = grossesMp4(laenge);
    state.ResumeTiming();
    BereinigungsErgebnis e = metadaten::bereinige(std::move(ein));
    // Giving the 300 MiB back to the system is the caller's business, not the cleaner's.
    state.PauseTiming();
    if (!std::holds_alternative<Bereinigt>(e)) state.SkipWithError("not cleaned");
    e = NichtsZuTun{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * laenge);
  spitze(state);
}
BENCHMARK(Mp4300MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
