/*
 * Pins down the JSON form of the key vault and the sealing of its slots: what reading refuses,
 * what it replaces by a default, which bytes writing gives, and which fields the seal and the
 * settings MAC cover. Reading tests feed hand-built text to fromJsonString. Sealing tests make a
 * slot with sealSlot and open it with oeffneFach or with oeffneUndErneuere, which may also hand
 * back a resealed slot in neuesFach for the caller to keep. A changed vault is a new object:
 * mitSlot, _kopie and mitEinstellungsMac return one, so calls can be chained.
 */
#include "core/lock/key_vault/key_vault.h"

#include "base/codec.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/lock/unlock_factor.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelto {
namespace {

using test::entropieMuster;
using test::runTask;

// Takes the slot as raw JSON text, so tests can write slots that KeySlot itself would not produce.
QByteArray vaultMitSlot(const std::string& slot) {
  return QByteArray::fromStdString(R"({"version":2,"slots":[)" + slot + "]}");
}
// Puts a raw kdf object into an otherwise readable slot. nonce, cipherText and mac may stay empty,
// because reading does not check their lengths; wrong ones show up when the slot is opened.
QByteArray vaultMitKdf(const std::string& kdf) {
  return vaultMitSlot(R"({"id":"AAAAAAAAAAAAAAAA","kind":"passphrase","kdf":)" + kdf +
                      R"(,"nonce":"","cipherText":"","mac":""})");
}

// Base64 of 16 bytes, 22 characters and two of padding. That lies within the allowed 8 to 64, so
// rows using it fail for another field.
const std::string kSalz16 = "AAAAAAAAAAAAAAAAAAAAAA==";

TEST(KeyVaultLesen, FormatFehlerNennenIhrenGrund) {
  struct Fall {
    const char* name;
    QByteArray text;
    QString erwartet;
  };
  // Each row breaks one rule, so the message shows which check caught it. The lower memory bound
  // is 8 KiB per lane: with parallelism 4 it is 32, so 31 fails, and with parallelism 1 it is 8.
  // The row with parallelism 17 gives 1024 KiB, well above 8 * 17 = 136, so that memory cannot be
  // the reason. "AAAAAAAAAA==" decodes to 7 bytes, one below the minimum for a salt.
  const Fall faelle[] = {
      {"kein Objekt", "[]", "VaultFormatException: kein Objekt"},
      {"ohne Fassung", R"({"slots":[]})", "VaultFormatException: Fassung fehlt"},
      {"Fassung als Text", R"({"version":"2","slots":[]})", "VaultFormatException: Fassung fehlt"},
      {"Fassung 3", R"({"version":3,"slots":[]})",
       "VaultFormatException: Faecher stammen aus einer neueren App-Fassung (3, diese App kennt 2)"},
      {"ohne slots", R"({"version":2})", "VaultFormatException: slots fehlt"},
      {"slots als Objekt", R"({"version":2,"slots":{}})", "VaultFormatException: slots fehlt"},
      {"Faktor pin", vaultMitSlot(R"({"id":"x","kind":"pin"})"), "VaultFormatException: unbekannter Faktor: pin"},
      {"ohne Faktor", vaultMitSlot(R"({"id":"x"})"), "VaultFormatException: unbekannter Faktor: null"},
      {"scrypt", vaultMitKdf(R"({"algorithm":"scrypt"})"), "VaultFormatException: unbekannte Ableitung: scrypt"},
      {"ohne Salz", vaultMitKdf(R"({"algorithm":"argon2id","memory":64,"iterations":1,"parallelism":1})"),
       "VaultFormatException: Ableitung unvollstaendig"},
      {"Speicher als Text",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":"64","iterations":1,"parallelism":1,"salt":")" + kSalz16 +
                   "\"}"),
       "VaultFormatException: Ableitung unvollstaendig"},
      {"Salz kein base64",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":64,"iterations":1,"parallelism":1,"salt":"%%%%"})"),
       "VaultFormatException: Salz nicht lesbar"},
      {"Parallelitaet 17",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":1024,"iterations":1,"parallelism":17,"salt":")" + kSalz16 +
                   "\"}"),
       "VaultFormatException: Parallelitaet ausserhalb 1..16"},
      {"Runden 11",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":64,"iterations":11,"parallelism":1,"salt":")" + kSalz16 + "\"}"),
       "VaultFormatException: Runden ausserhalb 1..10"},
      {"Speicher 31 bei 4",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":31,"iterations":1,"parallelism":4,"salt":")" + kSalz16 + "\"}"),
       "VaultFormatException: Speicher ausserhalb 32..262144 KiB"},
      {"Speicher zu gross",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":262145,"iterations":1,"parallelism":1,"salt":")" + kSalz16 +
                   "\"}"),
       "VaultFormatException: Speicher ausserhalb 8..262144 KiB"},
      {"Salz 7 Bytes",
       vaultMitKdf(R"({"algorithm":"argon2id","memory":64,"iterations":1,"parallelism":1,"salt":"AAAAAAAAAA=="})"),
       "VaultFormatException: Salz ausserhalb 8..64 Bytes"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    try {
      KeyVault::fromJsonString(f.text);
      // Unlike FAIL, this does not return from the test, so the remaining rows still run.
      ADD_FAILURE() << "gelesen";
    } catch (const VaultFormatException& e) {
      EXPECT_EQ(e.text(), f.erwartet);
    }
  }
}

TEST(KeyVaultLesen, KaputtesJsonNenntDenParser) {
  try {
    KeyVault::fromJsonString("{\"version\":");
    FAIL();
  } catch (const VaultFormatException& e) {
    // Just the fixed prefix is compared, since the rest is the JSON parser's own wording.
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("kein gueltiges JSON: "))) << e.text().toStdString();
  }
}

// A wrong JSON type gives TypeError and unreadable base64 in the nonce gives FormatError, whereas
// an unreadable salt is already reported as VaultFormatException by the reader itself.
TEST(KeyVaultLesen, FremdeTypenImFachGehenAlsIhreArtWeiter) {
  // The vault store turns these into VaultFormatException with the type's name.
  EXPECT_THROW(KeyVault::fromJsonString(vaultMitSlot(R"({"id":5,"kind":"passphrase"})")), TypeError);
  EXPECT_THROW(KeyVault::fromJsonString(vaultMitSlot(
                   R"({"id":"AAAAAAAAAAAAAAAA","kind":"passphrase","nonce":"%","cipherText":"","mac":""})")),
               FormatError);
  EXPECT_THROW(KeyVault::fromJsonString(R"({"version":2,"slots":[5]})"), TypeError);
}

// The accepted side of the limits tested above: memory 32 is exactly 8 * 4 for four lanes, 10
// iterations and a salt of 64 bytes are the upper ends. A version below 2, even 0, is read and
// kept as it stands.
TEST(KeyVaultLesen, GrenzwerteDieGelesenWerden) {
  EXPECT_EQ(KeyVault::fromJsonString(R"({"version":0,"slots":[]})").version(), 0);
  const KeyVault p4 = KeyVault::fromJsonString(
      vaultMitKdf(R"({"algorithm":"argon2id","memory":32,"iterations":10,"parallelism":4,"salt":")" + kSalz16 + "\"}"));
  EXPECT_EQ(p4.slots().at(0).kdf->memory, 32);
  const std::string salz64 = codec::base64Encode(QByteArray(64, 'x')).toStdString();
  const KeyVault langesSalz = KeyVault::fromJsonString(
      vaultMitKdf(R"({"algorithm":"argon2id","memory":64,"iterations":1,"parallelism":1,"salt":")" + salz64 + "\"}"));
  EXPECT_EQ(langesSalz.slots().at(0).kdf->salt.size(), 64);
}

// A bad setting must not make the vault unreadable, since the slots beside it are needed to
// unlock. It falls back to its default instead, 0 for the lock delay and 15 for the polling
// interval.
TEST(KeyVaultLesen, EinstellungenAusserhalbFallenZurueck) {
  struct Fall {
    const char* key;
    const char* wert;
    std::int64_t gelesen;
  };
  // Both ends of each range are tested from inside and outside: -1 and 3600 are kept for the
  // delay, -2 and 1440 for the interval. Numbers written as text count as bad, as does 60.0, which
  // is not an integer in JSON. The number with twenty digits does not fit into 64 bits and gives
  // the default too.
  const Fall faelle[] = {
      {"lockDelaySeconds", "-2", 0},           {"lockDelaySeconds", "3601", 0},
      {"lockDelaySeconds", "-1", -1},          {"lockDelaySeconds", "3600", 3600},
      {"lockDelaySeconds", "\"5\"", 0},        {"lockDelaySeconds", "99999999999999999999", 0},
      {"backgroundPollMinutes", "-3", 15},     {"backgroundPollMinutes", "1441", 15},
      {"backgroundPollMinutes", "-2", -2},     {"backgroundPollMinutes", "1440", 1440},
      {"backgroundPollMinutes", "\"60\"", 15}, {"backgroundPollMinutes", "60.0", 15},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(std::string(f.key) + " " + f.wert);
    // The first row, for example, gives {"version":2,"slots":[],"lockDelaySeconds":-2}.
    const QByteArray text = QByteArray(R"({"version":2,"slots":[],")") + f.key + "\":" + f.wert + "}";
    const KeyVault v = KeyVault::fromJsonString(text);
    EXPECT_EQ(QByteArray(f.key) == "lockDelaySeconds" ? v.sperrfristSekunden() : v.empfangsTaktMinuten(), f.gelesen);
  }
  // Text that is not base64 leaves a MAC that is present but empty; a value that is not text
  // counts as no MAC at all.
  EXPECT_EQ(KeyVault::fromJsonString(R"({"version":2,"slots":[],"settingsMac":"%%"})").einstellungsMac(), QByteArray());
  EXPECT_EQ(KeyVault::fromJsonString(R"({"version":2,"slots":[],"settingsMac":7})").einstellungsMac(), std::nullopt);
}

// Fixes the indentation, the member order and the missing final newline. settingsMac is left out
// entirely when there is none, not written as null.
TEST(KeyVaultSchreiben, LeererTresorByteGenau) {
  EXPECT_EQ(KeyVault::leer().toJsonString(), QByteArray("{\n"
                                                        "  \"version\": 2,\n"
                                                        "  \"lockDelaySeconds\": 0,\n"
                                                        "  \"backgroundPollMinutes\": 15,\n"
                                                        "  \"slots\": []\n"
                                                        "}"));
}

TEST(KeyVaultSchreiben, HinUndZurueckMitAllenFeldern) {
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  const SecretBytes geheim = entropieMuster();
  // These parameters are just stored data here: sealSlot gets the kek ready-made.
  Argon2Params kdf{64, 1, 1, QByteArray(16, 's')};
  const KeySlot a = KeyVault::sealSlot(1700, kek, UnlockFactorKind::passphrase, QStringLiteral("Passwort"), geheim,
                                       SlotAngaben{.kdf = kdf});
  // Slot a carries a kdf and slot b a handle with uv, so the key lists below also show that fields
  // without a value are not written. A uv of false is a value and does appear.
  const KeySlot b =
      KeyVault::sealSlot(1800, kek, UnlockFactorKind::hardwareKey, QStringLiteral("Sicherheitsschluessel"), geheim,
                         SlotAngaben{.handle = QByteArray("griff"), .uv = false});
  const KeyVault v = KeyVault::leer().mitSlot(a).mitSlot(b)._kopie(
      {.sperrfristSekunden = -1, .empfangsTaktMinuten = 60, .einstellungsMac = QByteArray(32, 'm')});
  const QByteArray text = v.toJsonString();
  EXPECT_EQ(KeyVault::fromJsonString(text), v);
  EXPECT_FALSE(text.endsWith('\n'));
  // Member order of the vault, of the slots and of a kdf object.
  const auto schluessel = [](const json::Json& j) {
    QStringList namen;
    for (const auto& [k, w] : j.items()) namen << QString::fromStdString(k);
    return namen.join(QLatin1Char(','));
  };
  const json::Json geschrieben = json::parse(text);
  EXPECT_EQ(schluessel(geschrieben),
            QStringLiteral("version,lockDelaySeconds,backgroundPollMinutes,settingsMac,slots"));
  EXPECT_EQ(schluessel(geschrieben["slots"][0]), QStringLiteral("id,kind,label,createdAt,kdf,nonce,cipherText,mac"));
  EXPECT_EQ(schluessel(geschrieben["slots"][0]["kdf"]), QStringLiteral("algorithm,memory,iterations,parallelism,salt"));
  EXPECT_EQ(schluessel(geschrieben["slots"][1]),
            QStringLiteral("id,kind,label,createdAt,handle,uv,nonce,cipherText,mac"));
  EXPECT_EQ(a.id.size(), 16);
  // Generated ids must pass the same check that refuses malformed ones.
  EXPECT_TRUE(key_vault::istFachKennung(a.id));
}

TEST(KeySlotVersiegeln, OeffnenGibtDasGeheimnisZurueck) {
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  const SecretBytes geheim = entropieMuster();
  const KeySlot slot = KeyVault::sealSlot(5, kek, UnlockFactorKind::biometric, QStringLiteral("Fingerabdruck"), geheim);
  // The authentication tag is kept in mac, apart from the ciphertext, and each slot carries its
  // own nonce.
  EXPECT_EQ(slot.cipherText.size(), 16);
  EXPECT_EQ(slot.mac.size(), 16);
  EXPECT_EQ(slot.nonce.size(), 12);
  const FachOeffnung offen = KeyVault::oeffneUndErneuere(slot, kek);
  // A slot in the present format that needs no change comes back without a replacement, so there
  // is nothing to write.
  EXPECT_TRUE(offen.aktuell);
  EXPECT_FALSE(offen.neuesFach);
  EXPECT_EQ(offen.klartext.view(), geheim.view());
  EXPECT_THROW(KeyVault::oeffneFach(slot, key_vault::zufallsGeheimnis(32)), UnlockFailedException);
}

// A key of the wrong length is a caller's mistake when sealing and gives ArgumentError. When
// opening, it counts as a key that does not fit and gives the same exception as any other wrong
// key.
TEST(KeySlotVersiegeln, SchluesselMit31Bytes) {
  const SecretBytes kurz = key_vault::zufallsGeheimnis(31);
  try {
    KeyVault::sealSlot(0, kurz, UnlockFactorKind::biometric, QString(), entropieMuster());
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.text(), QStringLiteral("ArgumentError: kek: Fachschluessel muss 32 Bytes haben, hat 31"));
  }
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  const KeySlot slot = KeyVault::sealSlot(0, kek, UnlockFactorKind::biometric, QString(), entropieMuster());
  // The first 31 bytes of the right key must not open the slot either.
  EXPECT_THROW(KeyVault::oeffneFach(slot, kek.slice(0, 31)), UnlockFailedException);
  try {
    KeyVault::oeffneFach(slot, kurz);
  } catch (const UnlockFailedException& e) {
    // The text names neither the length nor another cause.
    EXPECT_EQ(e.text(), QStringLiteral("UnlockFailedException: das Fach liess sich nicht oeffnen"));
  }
}

TEST(KeySlotVersiegeln, ZugeordneteDatenSchuetzenIdArtAbleitungUndUv) {
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  // Sets kdf, handle and uv in a single slot, so that every row below has its field to change.
  const KeySlot slot = KeyVault::sealSlot(
      100, kek, UnlockFactorKind::hardwareKey, QStringLiteral("Sicherheitsschluessel"), entropieMuster(),
      SlotAngaben{.kdf = Argon2Params{64, 1, 1, QByteArray(16, 's')}, .handle = QByteArray("griff"), .uv = true});
  struct Fall {
    const char* name;
    std::function<void(KeySlot&)> aendere;
    bool oeffnet;
  };
  // label and createdAt lie outside the seal and may be edited freely; a change to any other field
  // listed makes opening fail. The id row swaps A and B so that the random id changes whatever it
  // starts with. uv has three states, and a missing uv is not the same as false. A shortened nonce
  // must end in the usual exception as well.
  const Fall faelle[] = {
      {"label", [](KeySlot& s) { s.label = QStringLiteral("anders"); }, true},
      {"createdAt", [](KeySlot& s) { s.createdAt = 999; }, true},
      {"id", [](KeySlot& s) { s.id[0] = s.id[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A'); }, false},
      {"kind", [](KeySlot& s) { s.kind = UnlockFactorKind::biometric; }, false},
      {"memory", [](KeySlot& s) { s.kdf->memory = 128; }, false},
      {"iterations", [](KeySlot& s) { s.kdf->iterations = 2; }, false},
      {"parallelism", [](KeySlot& s) { s.kdf->parallelism = 2; }, false},
      {"salt", [](KeySlot& s) { s.kdf->salt[0] = 't'; }, false},
      {"handle", [](KeySlot& s) { s.handle = QByteArray("griff2"); }, false},
      {"uv false", [](KeySlot& s) { s.uv = false; }, false},
      {"uv fehlt", [](KeySlot& s) { s.uv.reset(); }, false},
      {"Chiffrat", [](KeySlot& s) { s.cipherText[0] = static_cast<char>(s.cipherText[0] ^ 1); }, false},
      {"mac", [](KeySlot& s) { s.mac[15] = static_cast<char>(s.mac[15] ^ 0x80); }, false},
      {"nonce kurz", [](KeySlot& s) { s.nonce.chop(1); }, false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // A fresh copy for each row, so exactly one field differs from the intact slot.
    KeySlot kopie = slot;
    f.aendere(kopie);
    // Through the file form, as a changed file would be read.
    const KeySlot gelesen = KeySlot::fromJson(kopie.toJson());
    if (f.oeffnet) {
      EXPECT_EQ(KeyVault::oeffneFach(gelesen, kek).klartext.view(), entropieMuster().view());
    } else {
      EXPECT_THROW(KeyVault::oeffneFach(gelesen, kek), UnlockFailedException);
    }
  }
}

// uv is part of the sealed data, so it cannot simply be flipped in a stored slot. When the uv
// passed in differs from the stored one, the opened secret is sealed again with the new value.
TEST(KeySlotVersiegeln, UvWechselVersiegeltNeu) {
  const SecretBytes kek = key_vault::zufallsGeheimnis(32);
  const KeySlot slot =
      KeyVault::sealSlot(7, kek, UnlockFactorKind::hardwareKey, QStringLiteral("Sicherheitsschluessel"),
                         entropieMuster(), SlotAngaben{.handle = QByteArray("h"), .uv = true});
  EXPECT_FALSE(KeyVault::oeffneUndErneuere(slot, kek, true).neuesFach);
  const FachOeffnung ohnePin = KeyVault::oeffneUndErneuere(slot, kek, false);
  ASSERT_TRUE(ohnePin.neuesFach);
  // aktuell speaks of the slot's format, not of uv, so it stays true although there is a
  // replacement.
  EXPECT_TRUE(ohnePin.aktuell);
  EXPECT_EQ(ohnePin.neuesFach->uv, false);
  EXPECT_EQ(ohnePin.neuesFach->id, slot.id);
  EXPECT_EQ(ohnePin.neuesFach->createdAt, slot.createdAt);
  EXPECT_EQ(ohnePin.neuesFach->handle, slot.handle);
  // The same kek seals again, and a nonce must not be used twice under one key.
  EXPECT_NE(ohnePin.neuesFach->nonce, slot.nonce);
  // The replacement matches uv = false, so the renewal settles after one round.
  EXPECT_FALSE(KeyVault::oeffneUndErneuere(*ohnePin.neuesFach, kek, false).neuesFach);
}

// KELTO_VAULT_DATEN has to be a string literal, because it is joined with "/" at compile time.
QByteArray fixture(const char* name) { return test::dateiBytes(QStringLiteral(KELTO_VAULT_DATEN "/") + name); }

TEST(KeySlotVersiegeln, Fassung1OeffnetAlsVeraltetUndWirdFassung2) {
  const KeyVault alt = KeyVault::fromJsonString(fixture("fassung1.json"));
  ASSERT_EQ(alt.version(), 1);
  const KeySlot slot = alt.slots().at(0);
  auto faktor = std::make_shared<PassphraseFactor>(QStringLiteral("Sommerwiese-42-Kelto"));
  // Opening goes through the factor here, which has to derive the key from the passphrase first;
  // hence the generous time limit.
  const FachOeffnung offen = runTask(faktor->oeffne(slot), std::chrono::minutes(1));
  // A version 1 slot still yields its secret, but is marked as outdated and comes with a version 2
  // replacement.
  EXPECT_FALSE(offen.aktuell);
  EXPECT_EQ(offen.klartext.view(), entropieMuster().view());
  ASSERT_TRUE(offen.neuesFach);
  EXPECT_EQ(offen.neuesFach->id, slot.id);
  EXPECT_EQ(offen.neuesFach->createdAt, slot.createdAt);
  EXPECT_EQ(offen.neuesFach->label, slot.label);
  // The kdf, salt included, is carried over, so the same passphrase leads to the same key for the
  // new slot.
  EXPECT_EQ(offen.neuesFach->kdf, slot.kdf);
  const FachOeffnung erneut = runTask(faktor->oeffne(*offen.neuesFach), std::chrono::minutes(1));
  EXPECT_TRUE(erneut.aktuell);
  EXPECT_FALSE(erneut.neuesFach);
  EXPECT_EQ(erneut.klartext.view(), entropieMuster().view());
}

// The MAC is computed with the vault's entropy as secret, so settings edited in the file without
// it no longer match.
TEST(KeyVaultEinstellungen, MacDecktBeideEinstellungen) {
  const SecretBytes entropie = entropieMuster();
  const KeyVault v = KeyVault::leer()._kopie({.sperrfristSekunden = 300, .empfangsTaktMinuten = 60});
  EXPECT_FALSE(v.einstellungenEcht(entropie));  // no MAC
  // Computing and attaching are two steps: berechneEinstellungsMac reads the settings of v, and a
  // new vault then carries the result.
  const KeyVault mitMac = v.mitEinstellungsMac(v.berechneEinstellungsMac(entropie));
  EXPECT_EQ(mitMac.einstellungsMac()->size(), 32);
  EXPECT_TRUE(mitMac.einstellungenEcht(entropie));
  EXPECT_FALSE(mitMac.einstellungenEcht(entropieMuster(0x20)));
  // _kopie keeps the old MAC while one setting changes, from 300 to -1 here and from 60 to 15
  // below. Changing one at a time shows that each is covered.
  EXPECT_FALSE(mitMac._kopie({.sperrfristSekunden = -1}).einstellungenEcht(entropie));
  EXPECT_FALSE(mitMac._kopie({.empfangsTaktMinuten = 15}).einstellungenEcht(entropie));
  // "30|0" and "3|00" must not collide: the separator is part of the text.
  const KeyVault x = KeyVault::leer()._kopie({.sperrfristSekunden = 30, .empfangsTaktMinuten = 0});
  const KeyVault y = KeyVault::leer()._kopie({.sperrfristSekunden = 3, .empfangsTaktMinuten = 0});
  EXPECT_NE(x.berechneEinstellungsMac(entropie), y.berechneEinstellungsMac(entropie));
  // Passing nullopt removes the MAC, after which the vault counts as having none.
  EXPECT_FALSE(mitMac.mitEinstellungsMac(std::nullopt).einstellungsMac());
}

TEST(KeyVaultHelfer, KonstanteZeitUndKennungen) {
  EXPECT_TRUE(key_vault::gleichInKonstanterZeit(QByteArray(), QByteArray()));
  // Inputs of different length are unequal, not an error, even where one is the start of the
  // other.
  EXPECT_FALSE(key_vault::gleichInKonstanterZeit(QByteArray("ab"), QByteArray("abc")));
  EXPECT_FALSE(key_vault::gleichInKonstanterZeit(QByteArray("abd"), QByteArray("abc")));
  // Algorithm, memory, iterations, parallelism and the base64 salt, joined by colons in this
  // order. Changing this text form would change what stands for the parameters wherever it is
  // used.
  EXPECT_EQ(Argon2Params({19456, 2, 1, QByteArray(16, '\0')}).canonical(),
            QStringLiteral("argon2id:19456:2:1:AAAAAAAAAAAAAAAAAAAAAA=="));
  // 19456 KiB is 19 MiB; with 2 iterations and 1 lane this is a parameter set OWASP recommends for
  // Argon2id.
  const Argon2Params owasp = Argon2Params::owasp();
  EXPECT_EQ(owasp.memory, 19456);
  EXPECT_EQ(owasp.iterations, 2);
  EXPECT_EQ(owasp.parallelism, 1);
  EXPECT_EQ(owasp.salt.size(), 16);
  // An id must have exactly 16 characters. Most of these do and fail for a slash, dot, equals sign
  // or line break; two have 15 and 17. The line break at the end matters because a pattern ending
  // in $ can match just before it.
  for (const char* id : {"../../etc/passwd", "abc/defghijklmno", "..AAAAAAAAAAAAAA", "AAAAAAAAAAAAAAA",
                         "AAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAA\n", "AAAAAAAAAAAAAA=="}) {
    EXPECT_FALSE(key_vault::istFachKennung(QString::fromLatin1(id))) << id;
  }
  // Letters, digits, underscore and hyphen are the characters allowed, none of which can form a
  // path.
  EXPECT_TRUE(key_vault::istFachKennung(QStringLiteral("Ab0_-Ab0_-Ab0_-x")));
  EXPECT_EQ(UnlockFactorKindName::byId(QStringLiteral("device_credential")), UnlockFactorKind::deviceCredential);
  // The lookup is case-sensitive, and an unknown name gives no value instead of throwing.
  EXPECT_EQ(UnlockFactorKindName::byId(QStringLiteral("Passphrase")), std::nullopt);
}

}  // namespace
}  // namespace kelto
