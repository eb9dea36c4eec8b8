#pragma once

// Counts the syncs (fsync, fdatasync) that reach the kernel: in this process by the file they
// sync, in a child process started with `kindUmgebung()` in its environment all together. The
// benchmark sets its figures against them: a text that costs one sync on each machine is the
// floor.

#include <QString>

#include <cstdint>
#include <utility>

namespace kelto::bench::sync_zaehler {

// Syncs of this process on files below `ordner` since the start.
std::uint64_t unter(const QString& ordner);

// The environment entries (name, value) that make a child process count its syncs; empty names
// when the counting library is not there (a sanitizer build cannot preload it).
std::pair<QByteArray, QByteArray> kindVorladen();
std::pair<QByteArray, QByteArray> kindZaehler();
// Syncs of the child processes started with those entries since the first call of kindZaehler.
std::uint64_t kinder();

}  // namespace kelto::bench::sync_zaehler
