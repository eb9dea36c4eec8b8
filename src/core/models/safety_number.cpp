/*
 * Cuts a safety number into pieces of five characters; 12 characters give 5, 5 and 2.
 */
#include "core/models/safety_number.h"

namespace kelto {

QStringList SafetyNumber::groups() const {
  constexpr qsizetype kGruppe = 5;
  QStringList out;
  for (qsizetype i = 0; i < _value.size(); i += kGruppe) out.append(_value.mid(i, kGruppe));
  return out;
}

}  // namespace kelto
