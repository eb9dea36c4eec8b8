#pragma once

#include "base/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kelto {

// A file the user picked; `zettel` goes back through Dateien::gibFrei when done.
struct GewaehlteDatei {
  QString pfad;
  QString name;
  std::int64_t groesse = 0;
  QString zettel;
};

// The native file services behind "kelto/dateien". A missing handler or a platform error
// counts as "not available" where the callers fall back.
class Dateien {
 public:
  static constexpr auto kKanal = "kelto/dateien";
  // A folder getter: none when the platform has no such folder.
  using OrdnerQuelle = std::function<std::optional<QString>()>;

  // None when the user cancelled or no dialog could be shown; an answer of the wrong shape
  // is a TypeError.
  static QCoro::Task<std::optional<GewaehlteDatei>> waehlen(ChannelRegistry& kanaele);
  static QCoro::Task<> gibFrei(ChannelRegistry& kanaele, QString zettel);
  // Opens with another application; html-like names open as plain text.
  static QCoro::Task<bool> oeffne(ChannelRegistry& kanaele, QString pfad, QString name);
  // The name (saved natively), the full path of the copy (no native save) or none.
  static QCoro::Task<std::optional<QString>> speichere(ChannelRegistry& kanaele, QString pfad, QString name,
                                                       std::vector<OrdnerQuelle> ordner);
  static bool aktiverInhalt(const QString& name);
  // The first folder a getter gives, created when missing; DateiSystemFehler when none.
  static QString ablageOrdner(const std::vector<OrdnerQuelle>& quellen);
  // HOME, else USERPROFILE.
  static std::optional<QString> _heimordner();
  // Downloads, documents, home, application data: where a copy is placed without a native save.
  static std::vector<OrdnerQuelle> standardOrdner();
  // A name not taken in `ordner`: the name itself, else "stem (2).ext", "stem (3).ext", ...
  static QString freierName(const QString& ordner, const QString& name);
};

// Voice recording and playback behind "kelto/sprache" (not registered on the desktop).
class Sprache {
 public:
  static constexpr auto kKanal = "kelto/sprache";
  static QCoro::Task<bool> verfuegbar(ChannelRegistry& kanaele);
  // A missing handler reaches the caller.
  static QCoro::Task<bool> starte(ChannelRegistry& kanaele);
  static QCoro::Task<bool> spiele(ChannelRegistry& kanaele, QString pfad);
};

// Window services behind "kelto/fenster".
class Fenster {
 public:
  static constexpr auto kKanal = "kelto/fenster";
  static QCoro::Task<bool> screenshotSperre(ChannelRegistry& kanaele, bool an);
  static QCoro::Task<bool> oeffneApp(ChannelRegistry& kanaele, QString paket);
  // The system accent colour as ARGB, or none.
  static QCoro::Task<std::optional<std::uint32_t>> systemAkzent(ChannelRegistry& kanaele);
};

}  // namespace kelto
