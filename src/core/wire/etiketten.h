#pragma once

#include <QByteArrayView>

#include <array>
#include <string_view>

// Every label that binds a signature, proof, MAC or associated data of this program to its use,
// in one place, so that no two uses can ever share one. Each is fixed ASCII and part of a format:
// the relay protocol's and the device list's are the same on every device and on the relay (the
// relay server includes this header too); the vault's are part of the vault file, so changing one
// makes existing slots or settings unreadable. Never change any of them.
namespace kelto::etiketten {

// Relay protocol and device list: each ends in a line feed.
inline constexpr std::string_view kAnmeldung = "KELTO-RELAY-ANMELDUNG-V1\n";
inline constexpr std::string_view kGeraeteAnmeldung = "KELTO-GERAET-ANMELDUNG-V1\n";
inline constexpr std::string_view kRegistrierung = "KELTO-RELAY-REGISTRIERUNG-V1\n";
inline constexpr std::string_view kGeraeteliste = "KELTO-GERAETELISTE-V1\n";
inline constexpr std::string_view kBeitritt = "KELTO-BEITRITT-V1\n";
inline constexpr std::string_view kBeitrittsnachweis = "KELTO-BEITRITTSNACHWEIS-V1\n";
inline constexpr std::string_view kVorschluessel = "KELTO-PREKEY-V1\n";
inline constexpr std::string_view kSitzung = "KELTO-SITZUNG-V1\n";

// Vault file: associated data of a slot sealed in format 1 and format 2, the key of the
// settings MAC (derived from the entropy), the prefix of the text that MAC covers, and the
// keyed id of a decoy passphrase slot.
inline constexpr std::string_view kFachLabelV1 = "KELTO-FACH-v1-AD|";
inline constexpr std::string_view kFachLabelV2 = "KELTO-FACH-v2-AD|";
inline constexpr std::string_view kEinstellungsSchluesselLabel = "KELTO-FACH-EINSTELLUNGEN-v1";
inline constexpr std::string_view kEinstellungsLabel = "KELTO-SPERRE-TAKT-MAC-1|";
inline constexpr std::string_view kAttrappenLabel = "KELTO-ATTRAPPE-v1|";

static_assert(kAnmeldung.size() == 25);
static_assert(kGeraeteAnmeldung.size() == 26);
static_assert(kRegistrierung.size() == 29);
static_assert(kGeraeteliste.size() == 22);
static_assert(kBeitritt.size() == 18);
static_assert(kBeitrittsnachweis.size() == 27);
static_assert(kVorschluessel.size() == 16);
static_assert(kSitzung.size() == 17);
static_assert(kFachLabelV1.size() == 17 && kFachLabelV1.back() == '|');
static_assert(kFachLabelV2.size() == 17 && kFachLabelV2.back() == '|');
static_assert(kEinstellungsSchluesselLabel.size() == 27);
static_assert(kEinstellungsLabel.size() == 24 && kEinstellungsLabel.back() == '|');
static_assert(kAttrappenLabel.size() == 18 && kAttrappenLabel.back() == '|');

inline constexpr std::array kAlle = {kAnmeldung,
                                     kGeraeteAnmeldung,
                                     kRegistrierung,
                                     kGeraeteliste,
                                     kBeitritt,
                                     kBeitrittsnachweis,
                                     kVorschluessel,
                                     kSitzung,
                                     kFachLabelV1,
                                     kFachLabelV2,
                                     kEinstellungsSchluesselLabel,
                                     kEinstellungsLabel,
                                     kAttrappenLabel};

// A signature or MAC made for one use must never verify for another: no label may equal another.
constexpr bool alleVerschieden() {
  for (std::size_t i = 0; i < kAlle.size(); ++i) {
    for (std::size_t j = i + 1; j < kAlle.size(); ++j) {
      if (kAlle[i] == kAlle[j]) return false;
    }
  }
  return true;
}
static_assert(alleVerschieden());

constexpr bool nurAscii(std::string_view etikett) {
  for (const char c : etikett) {
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  return !etikett.empty();
}
constexpr bool alleNurAscii() {
  for (const std::string_view etikett : kAlle) {
    if (!nurAscii(etikett)) return false;
  }
  return true;
}
static_assert(alleNurAscii());

constexpr bool nurAsciiMitZeilenende(std::string_view etikett) { return nurAscii(etikett) && etikett.back() == '\n'; }
static_assert(nurAsciiMitZeilenende(kAnmeldung) && nurAsciiMitZeilenende(kGeraeteAnmeldung) &&
              nurAsciiMitZeilenende(kRegistrierung) && nurAsciiMitZeilenende(kGeraeteliste) &&
              nurAsciiMitZeilenende(kBeitritt) && nurAsciiMitZeilenende(kBeitrittsnachweis) &&
              nurAsciiMitZeilenende(kVorschluessel) && nurAsciiMitZeilenende(kSitzung));

// The label as bytes, to prefix signed data.
inline QByteArrayView alsBytes(std::string_view etikett) {
  return QByteArrayView(etikett.data(), static_cast<qsizetype>(etikett.size()));
}

}  // namespace kelto::etiketten
