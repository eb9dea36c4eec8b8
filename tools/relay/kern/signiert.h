#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// The bytes the server verifies signatures over, built from the rules of the relay protocol.
namespace kelto::relay::signiert {

// [registration label || name || LF] || nonce || SHA-256(canonical bundle bytes).
QByteArray registrierung(const std::optional<QString>& name, const QByteArray& nonce, const QByteArray& kanonisch);
// The same from the hash of the canonical bytes, for trying one bundle against several nonces.
QByteArray registrierungMitHash(const std::optional<QString>& name, const QByteArray& nonce, const QByteArray& hash);
// Named: login label || name || LF || address || LF || device || LF || nonce. Unnamed: the nonce,
// followed by the device id as four bytes big-endian when the line named one.
QByteArray anmeldung(const std::optional<QString>& name, const QString& adresse, std::int64_t geraet, bool mitGeraetId,
                     const QByteArray& nonce);
// The device co-signature of a login or registration: device-login label || the signed bytes.
QByteArray geraeteMitzeichnung(const QByteArray& signiert);

}  // namespace kelto::relay::signiert
