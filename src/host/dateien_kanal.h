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

// What serves "kelto/dateien" in this process; unset parts are the desktop's own.
struct DateienHost {
  Oeffner* oeffner = nullptr;
  // Lets the user pick one file; none when cancelled. Must not run an event loop of its own.
  std::function<QCoro::Task<std::optional<QString>>()> waehle;
  // Tells the user why a file was not opened.
  std::function<void(const QString&)> hinweis;
};

// How a received file may be handed to another program. Executables, scripts, desktop
// entries, AppImages and Windows programs never (told by content and by the path's and the
// shown name's extensions). Active content the application names (`alsText`) opens with the
// desktop's text program. Anything else opens with its registered program only when content
// and extensions agree on a type shown without running code: a named list of image, audio
// and video types (no playlists, no PostScript), PDF, plain text, office documents without
// macros (a ZIP archive only when it holds the parts of the document type its name says).
// `art` names the type of a refusal.
struct Pruefung {
  enum class Weg { mitStandard, alsText, keiner };
  Weg weg;
  QString art;
};
Pruefung pruefeOeffnen(const QString& pfad, const QString& name, bool alsText);

// Serves "kelto/dateien": "waehlen" through an asynchronous file dialog, "gibFrei" (nothing
// to release here), "oeffne" after the content check. "speichern" is not served: the
// application then copies the file itself.
void registriereDateien(ChannelRegistry& kanaele, DateienHost host = {});

}  // namespace kelto::host
