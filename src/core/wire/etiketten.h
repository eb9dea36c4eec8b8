#pragma once

#include <QByteArrayView>

#include <array>
#include <string_view>

// The labels that bind every signature, proof and MAC of the relay protocol and the device
// list to its use. Each is fixed ASCII ending in a line feed, the same on every device and on
// the relay; their lengths are part of the format. The relay server includes this header too.
namespace kelto::etiketten {

inline constexpr std::string_view kAnmeldung = "KELTO-RELAY-ANMELDUNG-V1\n";
inline constexpr std::string_view kGeraeteAnmeldung = "KELTO-GERAET-ANMELDUNG-V1\n";
inline constexpr std::string_view kRegistrierung = "KELTO-RELAY-REGISTRIERUNG-V1\n";
inline constexpr std::string_view kGeraeteliste = "KELTO-GERAETELISTE-V1\n";
inline constexpr std::string_view kBeitritt = "KELTO-BEITRITT-V1\n";
inline constexpr std::string_view kBeitrittsnachweis = "KELTO-BEITRITTSNACHWEIS-V1\n";
inline constexpr std::string_view kVorschluessel = "KELTO-PREKEY-V1\n";
inline constexpr std::string_view kSitzung = "KELTO-SITZUNG-V1\n";

static_assert(kAnmeldung.size() == 25);
static_assert(kGeraeteAnmeldung.size() == 26);
static_assert(kRegistrierung.size() == 29);
static_assert(kGeraeteliste.size() == 22);
static_assert(kBeitritt.size() == 18);
static_assert(kBeitrittsnachweis.size() == 27);
static_assert(kVorschluessel.size() == 16);
static_assert(kSitzung.size() == 17);

inline constexpr std::array kAlle = {kAnmeldung, kGeraeteAnmeldung,  kRegistrierung, kGeraeteliste,
                                     kBeitritt,  kBeitrittsnachweis, kVorschluessel, kSitzung};

// A signature made for one use must never verify for another: no label may equal another.
constexpr bool alleVerschieden() {
  for (std::size_t i = 0; i < kAlle.size(); ++i) {
    for (std::size_t j = i + 1; j < kAlle.size(); ++j) {
      if (kAlle[i] == kAlle[j]) return false;
    }
  }
  return true;
}
static_assert(alleVerschieden());

constexpr bool nurAsciiMitZeilenende(std::string_view etikett) {
  for (const char c : etikett) {
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  return !etikett.empty() && etikett.back() == '\n';
}
static_assert(nurAsciiMitZeilenende(kAnmeldung) && nurAsciiMitZeilenende(kGeraeteAnmeldung) &&
              nurAsciiMitZeilenende(kRegistrierung) && nurAsciiMitZeilenende(kGeraeteliste) &&
              nurAsciiMitZeilenende(kBeitritt) && nurAsciiMitZeilenende(kBeitrittsnachweis) &&
              nurAsciiMitZeilenende(kVorschluessel) && nurAsciiMitZeilenende(kSitzung));

// The label as bytes, to prefix signed data.
inline QByteArrayView alsBytes(std::string_view etikett) {
  return QByteArrayView(etikett.data(), static_cast<qsizetype>(etikett.size()));
}

}  // namespace kelto::etiketten
