#pragma once

#include <QString>

namespace kelto::wallet::esplora {

// Whether an Esplora base address may be used: https anywhere; plain http only to this
// machine, an onion service or a private IPv4 address written as an address.
bool esploraUrlTaugt(const QString& text);

}  // namespace kelto::wallet::esplora
