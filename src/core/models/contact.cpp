/*
 * Builds contact values. The short constructor delegates to the full one with default options, and
 * copyWith goes through the full one too, so a new field has to be carried through both it and
 * copyWith.
 */
#include "core/models/contact.h"

namespace kelto {

Contact::Contact(QString address, Zeit addedAt, ContactState state)
    : Contact(std::move(address), addedAt, state, Optionen{}) {}

Contact::Contact(QString address, Zeit addedAt, ContactState state, Optionen optionen)
    : _address(std::move(address)),
      _displayName(std::move(optionen.displayName)),
      _addedAt(addedAt),
      _state(state),
      _verified(optionen.verified),
      _zeigtAnwesenheit(optionen.zeigtAnwesenheit),
      _angeheftet(optionen.angeheftet),
      _archiviert(optionen.archiviert),
      _stumm(optionen.stumm),
      _fristSekunden(optionen.fristSekunden),
      _brauchtNeuereApp(optionen.brauchtNeuereApp) {}

Contact Contact::copyWith(const Aenderung& a) const {
  // A null displayName keeps the old name, so a name can be replaced here but not taken back to
  // null. The designated initializers must stay in the order in which Optionen declares its
  // fields.
  return Contact(_address, _addedAt, a.state.value_or(_state),
                 Optionen{
                     .displayName = a.displayName ? a.displayName : _displayName,
                     .verified = _verified,
                     .zeigtAnwesenheit = a.zeigtAnwesenheit.value_or(_zeigtAnwesenheit),
                     .angeheftet = a.angeheftet.value_or(_angeheftet),
                     .archiviert = a.archiviert.value_or(_archiviert),
                     .stumm = a.stumm.value_or(_stumm),
                     .fristSekunden = a.fristSekunden.anwenden(_fristSekunden),
                     .brauchtNeuereApp = _brauchtNeuereApp,
                 });
}

}  // namespace kelto
