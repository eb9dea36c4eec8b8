/*
 * Logs what `starteAufgabe` catches as a warning.
 */
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"

Q_LOGGING_CATEGORY(kelUi, "kelto.ui")

namespace kelto::ui_aufgabe {

void melde(const char* wo, const std::exception* fehler) {
  // Null `fehler`: the thrown value was no std::exception.
  qCWarning(kelUi) << wo << "failed:" << (fehler ? fehler->what() : "unknown failure");
}

}  // namespace kelto::ui_aufgabe
