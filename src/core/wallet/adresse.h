#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace kelto::wallet {

// The four networks, in this order (index 0 to 3).
enum class BitcoinNetz { mainnet, testnet, signet, regtest };

// "BitcoinNetz.mainnet" and so on.
QString toString(BitcoinNetz netz);

namespace netz {
// The network's name in the wallet record, payment texts and the network badge.
QString code(BitcoinNetz netz);
// The bech32 prefix ("bc", "tb", "bcrt").
QString praefix(BitcoinNetz netz);
// The BIP44 coin type.
int muenzTyp(BitcoinNetz netz);
// Base58Check version bytes of P2PKH and P2SH addresses.
int p2pkhVersion(BitcoinNetz netz);
int p2shVersion(BitcoinNetz netz);
// The default Esplora base address.
QString esploraStandard(BitcoinNetz netz);
// "m/84'/" + coin type + "'/0'".
QString kontoPfad(BitcoinNetz netz);
// The network whose code equals `code` exactly (case-sensitive); none for any other text.
std::optional<BitcoinNetz> vonCode(QStringView code);
}  // namespace netz

namespace adresse {
// The bech32 P2WPKH address of a 33-byte compressed public key.
QString p2wpkhAdresse(const QByteArray& oeffentlicherSchluessel, BitcoinNetz netz);
// Prefix, "1", the data words and their six bech32 (constant 1) checksum words.
QString bech32Kodieren(const QString& praefix, const std::vector<int>& daten);
// The output script paying to `adresse` on `netz` (P2WPKH, P2WSH, P2TR, P2PKH, P2SH), or
// none when the text is no address of this network in one of these forms.
std::optional<QByteArray> skriptFuer(const QString& adresse, BitcoinNetz netz);
}  // namespace adresse

}  // namespace kelto::wallet
