#pragma once

// The one place that picks the SQLite library's header. The program always uses the build
// with the cipher extension; only the binaries that prove the refusal of a library without
// encryption, or measure what encryption costs, define KELTO_SQLITE_OHNE_CIPHER and link plain
// SQLite. The two libraries export the same symbols and never meet in one binary.
#if defined(KELTO_SQLITE_OHNE_CIPHER)
#include <sqlite3.h>
#else
// Declares the key calls of the cipher extension.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>
#endif
