#pragma once

#include <QByteArray>
#include <QString>

namespace kelto::app_state {

// Short-lived plaintext (cleaned attachments, backup copies) lives only in a folder of mode
// 0700 that belongs to us, in files created exclusively with mode 0600: another local user
// can neither read them nor plant a link under a name we are about to write.

// The folder `ordner`, created (with its parents) when missing and set to 0700. Refuses a
// link or a folder of another owner with DateiSystemFehler.
QString privaterOrdner(const QString& ordner);

// Writes `daten` (flushed to disk) into a new file `name` inside the private folder; an
// existing entry of that name, a link included, is never followed or replaced:
// DateiSystemFehler. The full path.
QString schreibeExklusiv(const QString& ordner, const QString& name, const QByteArray& daten);

// Deletes every entry of the private folder `ordner` (links themselves, never their targets).
// A missing folder, a link or a folder of another owner is left alone.
void leere(const QString& ordner);

// Where the installation with the data folder `datenOrdner` (empty: the app data folder)
// keeps such files: under $XDG_RUNTIME_DIR, one folder per data folder, else in the data
// folder. Each installation clears its own at start, so one may never share another's.
QString standardOrdner(const QString& datenOrdner = {});

}  // namespace kelto::app_state
