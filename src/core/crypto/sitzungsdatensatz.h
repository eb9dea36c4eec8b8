#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// A minimal reader of serialised Signal session records (protobuf): record field 1 = current
// session, session field 9 = pending pre-key, pending-pre-key field 2 = base key. It never
// throws; malformed input gives none.
namespace kelto::sitzungsdatensatz {

// The base key of the current session's pending pre-key (set until the peer has answered),
// or none when there is none or the record cannot be read.
std::optional<QByteArray> offenerBasisschluessel(QByteArrayView record);

// The content of the first length-delimited field with this number at the top level of a
// protobuf message, or none.
std::optional<QByteArray> _feld(QByteArrayView bytes, std::uint32_t feldnummer);

}  // namespace kelto::sitzungsdatensatz
