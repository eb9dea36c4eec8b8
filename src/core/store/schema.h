#pragma once

#include "core/store/sqlite_verbindung.h"

namespace kelto::schema {

// The only schema version this program writes; older files are migrated up to it step by step.
inline constexpr int kVersion = 22;

// The value of meta "signal_bibliothek": the Signal-protocol layer that wrote the Signal state.
inline constexpr char kSignalBibliothek[] = "kelto_signal (eigene Signal-Schicht, PQXDH mit ML-KEM-1024)";

// The statements of the migration step to version `ziel` (1..kVersion), without the
// transaction around them and without the version upsert.
void migrationNach(SqliteVerbindung& db, int ziel);

}  // namespace kelto::schema
