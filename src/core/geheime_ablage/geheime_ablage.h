#pragma once

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/channels.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelto {

// The toolkit's ordinary plain-text clipboard.
class GewoehnlicheAblage {
 public:
  virtual ~GewoehnlicheAblage() = default;
  // Nothing when the clipboard cannot be read.
  virtual std::optional<QString> text() = 0;
  // False when the clipboard refused the text.
  virtual bool setzeText(const QString& text) = 0;

  // The application's clipboard; refuses everything without a GUI application.
  static GewoehnlicheAblage& system();
};

// Copies secrets (recovery words, shares) to the clipboard in the most private way the
// platform offers and clears them after a while, but only if the clipboard still holds
// that very text. One secret is tracked at a time; a new copy replaces the old one and its
// timer. The platform side is the channel "kelto/ablage"; without it the ordinary
// clipboard is used.
class GeheimeAblage {
 public:
  static constexpr auto kKanal = "kelto/ablage";

  // True when the text is on the clipboard and the clearing timer runs.
  static QCoro::Task<bool> kopiere(QString text, std::chrono::seconds frist = std::chrono::seconds(60));
  // Cancels the timer and clears now (with the same check as the timer).
  static QCoro::Task<> raeumeJetzt();

  // Where the clipboard, the channel and the timer come from; tests and the host set them.
  static void _setzeUmgebung(GewoehnlicheAblage& ablage, ChannelRegistry& kanaele, async::Clock& uhr);
  // Completes when the clearing step that runs now or next has ended.
  static async::Completer<> _naechsteRaeumung();
  static bool _scharf();

 private:
  static QCoro::Task<> _raeume();
  static QCoro::Task<bool> _leereNativ();
};

// Serves "kelto/ablage" in this process on desktops whose clipboard managers honour the
// "x-kde-passwordManagerHint" entry: "kopiere" sets the text marked as a secret (kept out
// of clipboard histories), "leere" empties the clipboard. The host registers it at
// start-up.
void registriereAblageKanal(ChannelRegistry& kanaele = ChannelRegistry::instance());

}  // namespace kelto
