#pragma once

#include <string_view>

// Labels mixed into the vault's associated data and MACs. They are part of the file
// format: once a vault file exists, changing any of them makes its slots or settings
// unreadable. Never change them.
namespace kelto::key_vault {

// Associated data of a slot sealed in format 1 and format 2.
inline constexpr std::string_view kFachLabelV1 = "KELTO-FACH-v1-AD|";
inline constexpr std::string_view kFachLabelV2 = "KELTO-FACH-v2-AD|";
// Key of the settings MAC, derived from the entropy.
inline constexpr std::string_view kEinstellungsSchluesselLabel = "KELTO-FACH-EINSTELLUNGEN-v1";
// Prefix of the text the settings MAC covers.
inline constexpr std::string_view kEinstellungsLabel = "KELTO-SPERRE-TAKT-MAC-1|";
// Keyed id of a decoy passphrase slot.
inline constexpr std::string_view kAttrappenLabel = "KELTO-ATTRAPPE-v1|";

static_assert(kFachLabelV1.size() == 17 && kFachLabelV1.back() == '|');
static_assert(kFachLabelV2.size() == 17 && kFachLabelV2.back() == '|');
static_assert(kFachLabelV1 != kFachLabelV2);
static_assert(kEinstellungsSchluesselLabel.size() == 27);
static_assert(kEinstellungsLabel.size() == 24 && kEinstellungsLabel.back() == '|');
static_assert(kAttrappenLabel.size() == 18 && kAttrappenLabel.back() == '|');

}  // namespace kelto::key_vault
