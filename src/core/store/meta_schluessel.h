#pragma once

// Every key of the database's meta table. Values are always text; numbers are decimal.

#include <QString>

namespace kelto {

// A key of the table as the text the table is asked with.
inline QString meta(const char* key) { return QString::fromLatin1(key); }

}  // namespace kelto

namespace kelto::meta_schluessel {

// Database frame and schema.
inline constexpr char kSchemaVersion[] = "schema_version";
inline constexpr char kGeneration[] = "generation";
// Names the Signal-protocol implementation that wrote the Signal state; read by nothing.
inline constexpr char kSignalBibliothek[] = "signal_bibliothek";
// Left by older files; dropped together with their Signal state.
inline constexpr char kSignalArchivBereinigtV1[] = "signal_archiv_bereinigt_v1";

// Signal store.
inline constexpr char kRegistrationId[] = "registration_id";

// The user's settings: every key begins with this prefix.
inline constexpr char kPrefPrefix[] = "pref_";
inline constexpr char kPrefReadReceipts[] = "pref_read_receipts";
inline constexpr char kPrefLifetimeSeconds[] = "pref_lifetime_seconds";
inline constexpr char kPrefBlockScreenshots[] = "pref_block_screenshots";
inline constexpr char kPrefNurNahbereich[] = "pref_nur_nahbereich";
inline constexpr char kPrefNaheAn[] = "pref_nahe_an";
inline constexpr char kPrefAutoScroll[] = "pref_auto_scroll";
inline constexpr char kPrefTippAnzeige[] = "pref_tipp_anzeige";
inline constexpr char kPrefPanikFach[] = "pref_panik_fach";
inline constexpr char kPrefFassungSpaeter[] = "pref_fassung_spaeter";
inline constexpr char kPrefFassungGemeldet[] = "pref_fassung_gemeldet";
inline constexpr char kPrefThema[] = "pref_thema";
inline constexpr char kPrefThemaWandern[] = "pref_thema_wandern";
inline constexpr char kPrefSprache[] = "pref_sprache";
inline constexpr char kPrefEntschluesseln[] = "pref_entschluesseln";
inline constexpr char kPrefTor[] = "pref_tor";
inline constexpr char kPrefTorPort[] = "pref_tor_port";
inline constexpr char kPrefTarnverkehr[] = "pref_tarnverkehr";
inline constexpr char kPrefRuheAn[] = "pref_ruhe_an";
inline constexpr char kPrefRuheVon[] = "pref_ruhe_von";
inline constexpr char kPrefRuheBis[] = "pref_ruhe_bis";

// Chat repository.
inline constexpr char kGeheim[] = "geheim";
inline constexpr char kFernloeschung[] = "fernloeschung";
inline constexpr char kFernCodewort[] = "fern_codewort";
inline constexpr char kVerteiler[] = "verteiler";
// View-once attachments whose content was handed out and not yet consumed: [[chat, id], ...].
inline constexpr char kEinmalGezeigt[] = "einmal_gezeigt";
// A received message stored and not yet announced: the prefix followed by its row number.
inline constexpr char kUnangekuendigtPrefix[] = "unangekuendigt:";

// Own device and relay registration.
inline constexpr char kDeviceId[] = "device_id";
inline constexpr char kGeraetelisteMitglied[] = "geraeteliste_mitglied";
inline constexpr char kGeraeteschluessel[] = "geraeteschluessel";
inline constexpr char kGeraeteAbgemeldet[] = "geraete_abgemeldet";
inline constexpr char kRelayAngemeldetBei[] = "relay_angemeldet_bei";
inline constexpr char kRelayPrekeyCount[] = "relay_prekey_count";
inline constexpr char kPrekeyGemeldetBis[] = "prekey_gemeldet_bis";
inline constexpr char kKyberGemeldetBis[] = "kyber_gemeldet_bis";

// Pre-key stock: the highest id ever used per kind.
inline constexpr char kPrekeyIdHoch[] = "prekey_id_hoch";
inline constexpr char kKyberIdHoch[] = "kyber_id_hoch";
inline constexpr char kSpkIdHoch[] = "spk_id_hoch";

// Restore of the identity.
inline constexpr char kWiederherstellungOffen[] = "wiederherstellung_offen";
inline constexpr char kWiederherstellungUnbekannt[] = "wiederherstellung_unbekannt";

// Per-address keys: the prefix followed by the address.
inline constexpr char kGeraetelistePrefix[] = "geraeteliste:";
inline constexpr char kGeraetelisteAnkPrefix[] = "geraeteliste_ank:";
inline constexpr char kGeraetelisteWiderspruchPrefix[] = "geraeteliste_widerspruch:";

}  // namespace kelto::meta_schluessel
