#pragma once

#include "base/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kelto::host {

// Hands a file to another program of the desktop. The system one starts programs with
// argument lists, never through a shell.
class Oeffner {
 public:
  virtual ~Oeffner() = default;
  // Opens the file with the desktop's program for its type; false when none took it.
  virtual bool mitStandard(const QString& pfad) = 0;
  // Opens the file with the desktop's program for plain text, whatever its own type.
  virtual bool alsText(const QString& pfad) = 0;

  static Oeffner& system();
};

// How a received file may be handed to another program. Executables, scripts, desktop
// entries, AppImages and Windows programs never (told by content and by the path's and the
// shown name's extensions). Active content the application names (`alsText`) opens with the
// desktop's text program, and so does plain text that has no extension to tell a program by.
// Anything else opens with its registered program only when content and extensions agree on a
// type shown without running code: a named list of image, audio and video types (no playlists,
// no PostScript), PDF, plain text, office documents without macros (a ZIP archive only when it
// holds the parts of the document type its name says; no macro part in either family).
// `art` names the type of a refusal, `grund` why it was refused.
struct Pruefung {
  enum class Weg { mitStandard, alsText, keiner };
  enum class Grund {
    keiner,
    startetProgramm,  // a program, a script, a launcher or PostScript
    holtVomServer,    // a playlist: the player fetches its entries from the sender's server
    makros,           // an office document that carries macros, or a format that hides them
    passtNicht,       // content and name tell different types
    unbekannt,        // a type not known to open without running code
  };
  Weg weg;
  QString art;
  Grund grund = Grund::keiner;
};
Pruefung pruefeOeffnen(const QString& pfad, const QString& name, bool alsText);

// What serves "kelto/dateien" in this process; unset parts are the desktop's own.
struct DateienHost {
  Oeffner* oeffner = nullptr;
  // Lets the user pick one file; none when cancelled. Must not run an event loop of its own.
  std::function<QCoro::Task<std::optional<QString>>()> waehle;
  // Tells the user why a file was not opened.
  std::function<void(const Pruefung&)> hinweis;
  // For the default notice: the text of a key in the user's language, one of "openRefusedProgram",
  // "openRefusedPlaylist", "openRefusedMacros", "openRefusedMismatch" and "openRefusedUnknown".
  std::function<QString(const QString&)> text;
};

// Serves "kelto/dateien": "waehlen" through an asynchronous file dialog, "gibFrei" (nothing
// to release here), "oeffne" after the content check. "speichern" is not served: the
// application then copies the file itself.
void registriereDateien(ChannelRegistry& kanaele, DateienHost host = {});

}  // namespace kelto::host
