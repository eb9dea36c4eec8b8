#pragma once

#include <QByteArray>
#include <QStringView>

#include <optional>

// Base58 as Bitcoin writes it (with and without the Base58Check checksum), Monero's
// block-wise Base58, and the two hashes their checksums need. Readers answer malformed
// input with nullopt and never throw.
namespace kelto::base58 {

// Whether `text` is non-empty and written in the Base58 alphabet only.
bool istBase58Form(QStringView text);

std::optional<QByteArray> base58Lesen(QStringView text);
// The payload without its four checksum bytes (version byte included).
std::optional<QByteArray> base58CheckLesen(QStringView text);
std::optional<QByteArray> moneroBase58Lesen(QStringView text);

QByteArray sha256(QByteArrayView bytes);
// Keccak-256 with the original padding byte 0x01, not SHA3-256.
QByteArray keccak256(QByteArrayView bytes);

}  // namespace kelto::base58
