#pragma once

#include "base/errors.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelto::host {

// Why a data folder cannot be locked: it belongs to another user, its lock file is a link,
// or the system refused (`fehlernummer`, an errno).
class OrdnerFehler : public StateError {
 public:
  enum class Grund { fremderBesitzer, sperreIstVerweis, system };
  OrdnerFehler(Grund grund, int fehlernummer, QString message);
  Grund grund() const { return _grund; }
  int fehlernummer() const { return _fehlernummer; }

 private:
  Grund _grund;
  int _fehlernummer;
};

// One process per data folder: the first start holds an exclusive lock on a file in the
// folder for its whole life (the kernel lets go when the process ends, however it ends);
// a second start in the same folder finds it held and touches nothing there.
class OrdnerSperre {
 public:
  static constexpr auto kDatei = "kelto.lock";

  // The folder's lock, or none while another process holds it. The folder must belong to
  // this user and is set to 0700 before its lock file is opened; the lock file is never
  // followed when it is a link. Anything else is an OrdnerFehler, and then nothing in the
  // folder was changed.
  static std::optional<OrdnerSperre> nimm(const QString& ordner);

  OrdnerSperre(OrdnerSperre&& andere) noexcept;
  OrdnerSperre& operator=(OrdnerSperre&& andere) noexcept;
  OrdnerSperre(const OrdnerSperre&) = delete;
  ~OrdnerSperre();

 private:
  explicit OrdnerSperre(int fd) : _fd(fd) {}
  int _fd;
};

// The process of a data folder serves its window on the session bus under a name of the
// folder's own, so that a second start can bring it to the front instead.
class FensterRuf {
 public:
  // The bus name for `ordner` (the same for the same folder, whatever path leads to it).
  static QString busName(const QString& ordner);

  // Serves the call that runs `zeige`; inactive when the session bus is missing or the name
  // is taken. Ends with the object.
  FensterRuf(const QString& ordner, std::function<void()> zeige);
  ~FensterRuf();
  bool aktiv() const { return _aktiv; }

  // Asks the process of `ordner` to show its window; true once it answered.
  static bool holeNachVorn(const QString& ordner);

 private:
  class Objekt;
  QString _name;
  std::unique_ptr<Objekt> _objekt;
  bool _aktiv = false;
};

}  // namespace kelto::host
