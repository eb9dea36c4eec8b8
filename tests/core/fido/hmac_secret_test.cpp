/*
 * Checks the hmac-secret extension, the PIN client and HardwareKeyFactor against a software stick,
 * and against scripted replies where the form is wrong. The usual path is this: ClientPin agrees a
 * shared secret with the stick, HmacSecret makes a credential and asks for its 32-byte output, and
 * the factor seals or opens a slot with that output. StickFaktorTest counts connections and
 * releases, which have to match after success and failure alike. The last test runs the factor
 * inside a VaultSecretStore.
 */
#include "core/fido/hmac_secret.h"

#include "base/codec.h"
#include "core/lock/hardware_key_factor.h"
#include "core/lock/lock_test_hilfe.h"
#include "core/lock/vault_store/vault_secret_store.h"
#include "support/run_task.h"
#include "support/software_stick.h"

#include <QCborArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using test::DirekterTransport;
using test::runTask;
using test::SoftwareStick;

// Yields the bytes 0x40 to 0x4F, the same on each call. Tests can hand one copy away and compare
// the result with a new one.
SecretBytes entropie() {
  SecretBytes e(16);
  for (std::size_t i = 0; i < 16; ++i) e[i] = static_cast<std::uint8_t>(0x40 + i);
  return e;
}

// `transport` must stay declared above `ctap`: members are initialised in order of declaration,
// and `ctap` is built on the transport.
struct Verbindung {
  explicit Verbindung(SoftwareStick& stick) : transport(stick), ctap(transport) {}
  DirekterTransport transport;
  Ctap2 ctap;
};

// A software stick with the PIN client and hmac-secret over one direct connection.
class HmacSecretAmStick : public ::testing::Test {
 protected:
  // The order matters here too: connection, PIN client and hmac-secret are each built on a member
  // above them.
  SoftwareStick stick;
  Verbindung v{stick};
  ClientPin pin{v.ctap};
  HmacSecret hmac{v.ctap};
};

TEST_F(HmacSecretAmStick, GleicherZugangGleichesGeheimnisUndEchteSignatur) {
  const PinProtocolV1 protokoll = runTask(pin.holeSchluesselAustausch());
  const StickZugang a = runTask(hmac.legeZugangAn(protokoll, std::nullopt));
  EXPECT_EQ(a.kennung.size(), 32);
  const QByteArray signiert = stick.letzteSigniertDaten;
  EXPECT_TRUE(crypto::p256Verify(stick.zugangsSchluesselX, stick.zugangsSchluesselY, signiert, stick.letzteSignatur));
  // One byte more in the signed data must break the signature; otherwise the check above would
  // prove nothing.
  EXPECT_FALSE(
      crypto::p256Verify(stick.zugangsSchluesselX, stick.zugangsSchluesselY, signiert + "x", stick.letzteSignatur));

  // Reading the secret signs anew, so the stick's last data and signature now belong to this
  // request and are verified again with the same credential key.
  const SecretBytes erstes = runTask(hmac.holeGeheimnis(protokoll, std::nullopt, a));
  EXPECT_TRUE(crypto::p256Verify(stick.zugangsSchluesselX, stick.zugangsSchluesselY, stick.letzteSigniertDaten,
                                 stick.letzteSignatur));
  // A new key agreement, the same credential: the same 32 bytes.
  const PinProtocolV1 neu = runTask(pin.holeSchluesselAustausch());
  EXPECT_EQ(runTask(hmac.holeGeheimnis(neu, std::nullopt, a)).view(), erstes.view());
  // A second credential on the same stick has its own secret, so the same salt gives another
  // output.
  const StickZugang b = runTask(hmac.legeZugangAn(protokoll, std::nullopt));
  EXPECT_NE(runTask(hmac.holeGeheimnis(protokoll, std::nullopt, b)).view(), erstes.view());
  // Two credentials made and three secrets read. The two key agreements cost no touch.
  EXPECT_EQ(stick.beruehrungen, 5);
  // An id of the right length that the stick never issued is refused rather than answered with
  // some output.
  EXPECT_THROW(runTask(hmac.holeGeheimnis(protokoll, std::nullopt, StickZugang{QByteArray(32, 'x')})), CtapException);
}

// A getAssertion with hmac-secret over any salt, as a platform other than ours would send it:
// the first 32 bytes of the authenticator's output.
QByteArray ausgabeFuerSalz(Ctap2& ctap, const PinProtocolV1& protokoll, const StickZugang& zugang,
                           const QByteArray& salz) {
  // The salt travels encrypted under the shared secret, and the output comes back encrypted the
  // same way. So one and the same `protokoll` has to serve both ends of this function.
  const QByteArray saltEnc = protokoll.verschluessele(salz);
  QCborMap hmac;
  // Inside the extension, 1 is the platform's public key, 2 the encrypted salt and 3 its
  // authentication code, which is computed over the ciphertext and not over the plain salt.
  hmac.insert(1, protokoll.plattformSchluessel());
  hmac.insert(2, saltEnc);
  hmac.insert(3, PinProtocolV1::beglaubige(protokoll.gemeinsamesGeheimnis().view(), saltEnc));
  QCborMap erweiterungen;
  erweiterungen.insert(QStringLiteral("hmac-secret"), hmac);
  QCborMap zugangKarte;
  zugangKarte.insert(QStringLiteral("id"), zugang.kennung);
  zugangKarte.insert(QStringLiteral("type"), QStringLiteral("public-key"));
  QCborMap anfrage;
  // The relying party has to be the one the credential was made for, or the stick would not find
  // it. In the request 1 is that name, 2 the client data hash, 3 the list of allowed credentials
  // and 4 the extensions.
  anfrage.insert(1, HmacSecret::rpId());
  anfrage.insert(2, HmacSecret::oeffnungsHash());
  anfrage.insert(3, QCborArray{zugangKarte});
  anfrage.insert(4, erweiterungen);
  // Command 0x02 is getAssertion, and key 2 of its reply holds the authData with the encrypted
  // output in its extension part.
  const QCborMap antwort = runTask(ctap.befehl(0x02, CtapCbor::kodiere(anfrage)));
  return protokoll.entschluessele(HmacSecret::_findeHmacAusgabe(ctapBytes(antwort.value(2)))).first(32);
}

TEST_F(HmacSecretAmStick, DieAusgabeFolgtDemSalz) {
  const PinProtocolV1 protokoll = runTask(pin.holeSchluesselAustausch());
  const StickZugang zugang = runTask(hmac.legeZugangAn(protokoll, std::nullopt));
  const QByteArray unserSalz = HmacSecret::salz();
  const QByteArray anderesSalz(32, '\x11');

  const QByteArray unsere = ausgabeFuerSalz(v.ctap, protokoll, zugang, unserSalz);
  // Ties the hand-built request to HmacSecret: with our salt both give the same bytes, so the
  // difference below comes from the salt alone.
  EXPECT_EQ(QByteArrayView(unsere), runTask(hmac.holeGeheimnis(protokoll, std::nullopt, zugang)).view());
  const QByteArray andere = ausgabeFuerSalz(v.ctap, protokoll, zugang, anderesSalz);
  EXPECT_NE(andere, unsere);
  // The same salt again, under a new key agreement: the same output.
  const PinProtocolV1 neu = runTask(pin.holeSchluesselAustausch());
  EXPECT_EQ(ausgabeFuerSalz(v.ctap, neu, zugang, anderesSalz), andere);
}

TEST(HmacSecret, AntwortenDerFalschenForm) {
  const QByteArray vorn(32, '\0');
  struct Fall {
    const char* name;
    QByteArray authData;
    const char* text;
  };
  // authData begins with a 32-byte hash, one byte of flags and a 4-byte counter, 37 bytes in all,
  // so 36 is one too few. Flag 0x80 announces extensions and 0x40 a credential: 0x01 has neither,
  // 0xC1 both, 0x81 only extensions. The closing A0 is an empty CBOR map, so the last row has the
  // announcement but no entry.
  const Fall faelle[] = {
      {"kurz", QByteArray(36, '\0'), "authData zu kurz"},
      {"ohne Erweiterung", vorn + QByteArray("\x01", 1) + QByteArray(4, '\0') + "\xa0",
       "Der Stick lieferte kein hmac-secret. Kennt er die Erweiterung?"},
      {"mit Zugang", vorn + QByteArray("\xc1", 1) + QByteArray(4, '\0') + "\xa0",
       "Unerwarteter Zugang in der Antwort, nicht behandelt"},
      {"ohne Eintrag", vorn + QByteArray("\x81", 1) + QByteArray(4, '\0') + "\xa0", "hmac-secret fehlt in der Antwort"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    try {
      HmacSecret::_findeHmacAusgabe(f.authData);
      ADD_FAILURE();
    } catch (const CtapFormatException& e) {
      EXPECT_EQ(e.message(), QString::fromLatin1(f.text));
    }
  }

  // makeCredential: an id length of 0 in exactly 55 bytes, and one of 64 in 100 bytes.
  test::SkriptTransport skript;
  Ctap2 ctap(skript);
  HmacSecret hmac(ctap);
  // A reply with status byte 0 and a map that holds only authData under key 2.
  const auto antwort = [](const QByteArray& authData) {
    QCborMap a;
    a.insert(2, authData);
    return QByteArray(1, '\0') + CtapCbor::kodiere(a);
  };
  QByteArray lang(100, '\0');
  // The id length stands big-endian in bytes 53 and 54, after the 37 bytes of the head and a
  // 16-byte identifier. 64 bytes of id would end at 55 + 64 = 119, past the 100 that are there. In
  // the other reply the length is 0 and the data ends exactly where the id would begin.
  lang[54] = 64;
  skript.antworten = {antwort(QByteArray(55, '\0')), antwort(lang)};
  // Only fills the parameter: without a token there is no pinAuth to compute from it.
  const PinProtocolV1 egal(std::make_shared<SecretBytes>(32), QCborMap());
  EXPECT_TRUE(runTask(hmac.legeZugangAn(egal, std::nullopt)).kennung.isEmpty());
  try {
    runTask(hmac.legeZugangAn(egal, std::nullopt));
    FAIL();
  } catch (const CtapFormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("authData kuerzer als angekuendigt"));
  }
  // Without a token neither pinAuth (8) nor the protocol (9) goes out.
  const QCborMap gesendet = QCborValue::fromCbor(skript.anfragen.at(0).mid(1)).toMap();
  EXPECT_FALSE(gesendet.contains(8));
  EXPECT_FALSE(gesendet.contains(9));
}

TEST(ClientPin, FalschePinZaehltBisZurSperre) {
  SoftwareStick stick;
  stick.setzePin(QStringLiteral("1234"));
  // With three tries left, the third wrong PIN uses up the last one. It is then reported as
  // blocked and not as a wrong PIN with 0 tries left.
  stick.pinVersuche = 3;
  Verbindung v(stick);
  ClientPin pin(v.ctap);
  const SecretBytes falsch = SecretBytes::copyOf(QByteArray("9999"));
  const QString erwartet[] = {QStringLiteral("PinFalschException: PIN falsch, noch 2 Versuche"),
                              QStringLiteral("PinFalschException: PIN falsch, noch 1 Versuche"),
                              QStringLiteral("CtapException: PIN gesperrt, Stick aus- und wieder einstecken"),
                              QStringLiteral("CtapException: PIN gesperrt, Stick aus- und wieder einstecken")};
  for (const QString& text : erwartet) {
    try {
      // holeToken takes the PIN over, so each round hands in a clone.
      runTask(pin.holeToken(falsch.clone()));
      ADD_FAILURE();
    } catch (const KeltoException& e) {
      EXPECT_EQ(e.text(), text);
    }
  }
  // Blocked: not even the right PIN helps.
  EXPECT_THROW(runTask(pin.holeToken(SecretBytes::copyOf(QByteArray("1234")))), CtapException);
}

// Three wrong PINs in a row block PIN use until the key is plugged in again, even for the
// right PIN; that is no wrong PIN, so the user is not led to think the PIN is forgotten.
TEST(ClientPin, DreiFehlversucheSperrenBisZumNeuEinstecken) {
  SoftwareStick stick;
  stick.setzePin(QStringLiteral("1234"));
  Verbindung v(stick);
  ClientPin pin(v.ctap);
  // Turns each attempt into one text, the word for success or the text of the failure, so that the
  // table can list both alike.
  const auto versuch = [&](const char* text) {
    try {
      runTask(pin.holeToken(SecretBytes::copyOf(QByteArray(text))));
      return QStringLiteral("Token");
    } catch (const KeltoException& e) {
      return e.text();
    }
  };
  const QString gesperrt = QStringLiteral("CtapException: Zu viele Fehlversuche seit dem Einstecken");
  struct Schritt {
    const char* pin;
    QString text;
  };
  // The count goes 8 to 7, back to 8 with the right PIN, then 7, 6 and 5. The third failure in a
  // row still uses up a try, but the text names the block instead of the remaining 5. The last two
  // rows meet a key that is already blocked.
  const Schritt schritte[] = {
      {"9999", QStringLiteral("PinFalschException: PIN falsch, noch 7 Versuche")},
      {"1234", QStringLiteral("Token")},  // the right PIN ends a run of failures
      {"9999", QStringLiteral("PinFalschException: PIN falsch, noch 7 Versuche")},
      {"9999", QStringLiteral("PinFalschException: PIN falsch, noch 6 Versuche")},
      {"9999", gesperrt},
      {"1234", gesperrt},
      {"9999", gesperrt},
  };
  for (const Schritt& s : schritte) {
    SCOPED_TRACE(s.pin);
    EXPECT_EQ(versuch(s.pin), s.text);
  }
  // Tries while blocked count nothing against the PIN.
  EXPECT_EQ(runTask(pin.verbleibendeVersuche()), 5);
  // Plugging in again ends the block but does not give back the lost tries; it takes the right PIN
  // to bring the count from 5 to 8.
  stick.neuEinstecken();
  EXPECT_EQ(versuch("1234"), QStringLiteral("Token"));
  EXPECT_EQ(runTask(pin.verbleibendeVersuche()), 8);
}

TEST(ClientPin, SchluesselUndTokenForm) {
  test::SkriptTransport skript;
  Ctap2 ctap(skript);
  ClientPin pin(ctap);
  const crypto::P256KeyPair stick = crypto::p256Generate();
  // Wraps a COSE key in a key agreement reply: -2 and -3 are the coordinates, and the reply
  // carries the key under 1. `x` is a parameter so that it can be given the wrong length.
  const auto mitSchluessel = [&](const QByteArray& x) {
    QCborMap k;
    k.insert(-2, x);
    k.insert(-3, stick.y);
    QCborMap a;
    a.insert(1, k);
    return QByteArray(1, '\0') + CtapCbor::kodiere(a);
  };
  // Four replies, used in this order: a coordinate of 31 bytes, a map without a key, a proper key,
  // and a token of 20 bytes. The last two belong to one holeToken call, which runs its own key
  // agreement before it asks for the token.
  skript.antworten = {mitSchluessel(stick.x.first(31)), QByteArray(1, '\0') + CtapCbor::kodiere(QCborMap{{2, 1}}),
                      mitSchluessel(stick.x),
                      QByteArray(1, '\0') + CtapCbor::kodiere(QCborMap{{2, QByteArray(20, 't')}})};
  try {
    runTask(pin.holeSchluesselAustausch());
    FAIL();
  } catch (const CtapFormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Der Stick nannte einen Schluessel mit falscher Groesse"));
  }
  try {
    runTask(pin.holeSchluesselAustausch());
    FAIL();
  } catch (const CtapFormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Der Stick nannte keinen Schluessel"));
  }
  try {
    // 20 bytes are not a multiple of the 16-byte AES block, so the token is refused before it is
    // decrypted. The request has gone out by then and can be examined below.
    runTask(pin.holeToken(SecretBytes::copyOf(QByteArray("ä€"))));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("CTAP2 entschluesselt nur Vielfache von 16 Byte"));
  }
  // getPinToken: keys 1, 2, 3, 6; the COSE key inside as 1, 3, -1, -2, -3.
  const QByteArray anfrage = skript.anfragen.at(3);
  // 06 is the command and A4 a map of four entries: protocol 1, subcommand 5, and under 3 the key
  // as a map of five. The final 21 58 20 introduces the 32 bytes of x.
  EXPECT_EQ(codec::hexEncode(anfrage.left(18)), QStringLiteral("06a40101020503a501020338182001215820"));
  // After x comes 22 58 20, key -3 with the 32 bytes of y.
  EXPECT_EQ(codec::hexEncode(anfrage.mid(18 + 32, 3)), QStringLiteral("225820"));
  // Key 6 with a byte string of 16: the first half of the PIN's SHA-256 hash, encrypted.
  EXPECT_EQ(codec::hexEncode(anfrage.mid(18 + 32 + 3 + 32, 2)), QStringLiteral("0650"));
}

class StickFaktorTest : public ::testing::Test {
 protected:
  SoftwareStick stick;
  int verbunden = 0;
  int getrennt = 0;
  // Builds a new factor on each call, so nothing can be carried over in the object between sealing
  // and opening. The source refers to the fixture, so a factor must not outlive the test.
  std::shared_ptr<HardwareKeyFactor> faktor(std::optional<QString> pin) {
    HardwareKeyFactor::TransportQuelle quelle = [this]() -> QCoro::Task<std::unique_ptr<CtapTransport>> {
      // Counts connecting and releasing and passes messages straight through. The counters lie in
      // the fixture because a transport lives only as long as one attempt.
      class Zaehler final : public CtapTransport {
       public:
        Zaehler(StickFaktorTest& t) : _t(t), _innen(t.stick) {}
        QCoro::Task<> verbinde() override {
          ++_t.verbunden;
          co_return;
        }
        QCoro::Task<QByteArray> sende(QByteArray a) override { co_return co_await _innen.sende(std::move(a)); }
        QCoro::Task<> trenne() override {
          ++_t.getrennt;
          co_return;
        }

       private:
        StickFaktorTest& _t;
        DirekterTransport _innen;
      };
      co_return std::make_unique<Zaehler>(*this);
    };
    return std::make_shared<HardwareKeyFactor>(quelle, pin);
  }
};

TEST_F(StickFaktorTest, OhnePinVersiegelnUndOeffnen) {
  const KeySlot slot = runTask(faktor(std::nullopt)->createSlot(entropie(), 7));
  EXPECT_EQ(slot.kind, UnlockFactorKind::hardwareKey);
  EXPECT_EQ(slot.label, QStringLiteral("Sicherheitsschluessel"));
  // False rather than unset: the slot records that its output was taken without a PIN, so opening
  // it later needs no second try.
  EXPECT_EQ(slot.uv, false);
  ASSERT_TRUE(slot.handle);
  const FachOeffnung offen = runTask(faktor(std::nullopt)->oeffne(slot));
  EXPECT_EQ(offen.klartext.view(), entropie().view());
  // The slot already carries its uv flag, so there is nothing to write back.
  EXPECT_FALSE(offen.neuesFach);
  EXPECT_EQ(verbunden, 2);
  EXPECT_EQ(getrennt, 2);
  // Another key does not know the credential.
  stick = SoftwareStick();
  EXPECT_THROW(runTask(faktor(std::nullopt)->oeffne(slot)), CtapException);
  // The failed attempt released its connection as well.
  EXPECT_EQ(getrennt, 3);
}

TEST_F(StickFaktorTest, MitPinUndOhnePinVorDerBeruehrung) {
  stick.setzePin(QStringLiteral("2580"));
  // The missing PIN must be noticed before the user is asked for a touch that would be in vain.
  EXPECT_THROW(runTask(faktor(std::nullopt)->createSlot(entropie(), 7)), StickPinNoetigException);
  EXPECT_EQ(stick.beruehrungen, 0);
  const KeySlot slot = runTask(faktor(QStringLiteral("2580"))->createSlot(entropie(), 7));
  EXPECT_EQ(slot.uv, true);
  const int vorher = stick.beruehrungen;
  try {
    // The slot says uv, so its output can only be had with a PIN token; asking without one would
    // give a different secret.
    runTask(faktor(std::nullopt)->oeffne(slot));
    FAIL();
  } catch (const StickPinNoetigException& e) {
    EXPECT_EQ(e.text(), QStringLiteral("StickPinNoetigException: dieser Stick hat eine PIN"));
  }
  EXPECT_EQ(stick.beruehrungen, vorher);
  EXPECT_EQ(verbunden, getrennt);
  EXPECT_EQ(runTask(faktor(QStringLiteral("2580"))->oeffne(slot)).klartext.view(), entropie().view());
  EXPECT_THROW(runTask(faktor(QStringLiteral("0000"))->oeffne(slot)), PinFalschException);

  // Resetting removes the PIN from the stick. The slot needs the output taken with a PIN, which
  // this stick can no longer give, so the user is told that the PIN is gone and not merely that
  // opening failed.
  stick.zuruecksetzen();
  try {
    runTask(faktor(QStringLiteral("2580"))->oeffne(slot));
    FAIL();
  } catch (const StickUngeeignetException& e) {
    EXPECT_EQ(e.text(), StickUngeeignetException::pinWeg().text());
  }
  KeySlot ohneGriff = slot;
  // Without the credential id there is nothing to ask the stick for, so the slot is rejected
  // before a connection is made.
  ohneGriff.handle.reset();
  const int vorherVerbunden = verbunden;
  EXPECT_THROW(runTask(faktor(QStringLiteral("2580"))->oeffne(ohneGriff)), VaultFormatException);
  EXPECT_EQ(verbunden, vorherVerbunden);
}

TEST_F(StickFaktorTest, AltesFachOhneUvWirdNachgetragen) {
  // A slot of an older version: no uv flag, sealed with the output taken without the PIN.
  Verbindung v(stick);
  ClientPin pin(v.ctap);
  HmacSecret hmac(v.ctap);
  const PinProtocolV1 protokoll = runTask(pin.holeSchluesselAustausch());
  const StickZugang zugang = runTask(hmac.legeZugangAn(protokoll, std::nullopt));
  const SecretBytes kek = runTask(hmac.holeGeheimnis(protokoll, std::nullopt, zugang));
  // Only the handle is given, so `uv` stays unset. The sealing key is the output without a token,
  // taken while the stick had no PIN yet.
  const KeySlot alt = KeyVault::sealSlot(7, kek, UnlockFactorKind::hardwareKey, QStringLiteral("Sicherheitsschluessel"),
                                         entropie(), SlotAngaben{.handle = zugang.kennung});
  // The key has a PIN now: the first try with the token fails, the one without opens.
  stick.setzePin(QStringLiteral("2580"));
  const FachOeffnung offen = runTask(faktor(QStringLiteral("2580"))->oeffne(alt));
  EXPECT_EQ(offen.klartext.view(), entropie().view());
  ASSERT_TRUE(offen.neuesFach);
  // The stick gives different outputs with and without the PIN token, and the one without opened
  // the slot. The replacement slot records that.
  EXPECT_EQ(offen.neuesFach->uv, false);
  // Opens without a PIN although the stick has one: with `uv` set to false the factor knows that
  // no token is wanted.
  EXPECT_EQ(runTask(faktor(std::nullopt)->oeffne(*offen.neuesFach)).klartext.view(), entropie().view());
  // Without the PIN given, the key's PIN is wanted first.
  EXPECT_THROW(runTask(faktor(std::nullopt)->oeffne(alt)), StickPinNoetigException);
}

TEST_F(StickFaktorTest, StickOhneHmacSecret) {
  // This stick lacks the hmac-secret extension, so no slot can be sealed with it and the factor
  // has to say why.
  stick = SoftwareStick(false);
  try {
    runTask(faktor(std::nullopt)->createSlot(entropie(), 7));
    FAIL();
  } catch (const StickUngeeignetException& e) {
    EXPECT_EQ(e.text(), StickUngeeignetException::keinHmacSecret().text());
  }
  // The connection was made to learn what the stick can do, so it has to be released although no
  // credential was made.
  EXPECT_EQ(getrennt, 1);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

TEST_F(StickFaktorTest, TresorMitSicherheitsschluessel) {
  QTemporaryDir ordner;
  async::ManualClock uhr;
  ChannelRegistry kanaele;
  test::SpeicherImSpeicher speicher;
  auto geraet = std::make_shared<DeviceSecretStore>(speicher);
  // The store is declared last because it works with the folder, clock, channels and device store
  // above it, and so it is destroyed before them.
  VaultSecretStore store(geraet, vault_store::vaultDateiIn(ordner.path()), uhr, kanaele);
  runTask(store.write(entropie()));
  const KeySlot slot = runTask(store.fuegeHinzu(faktor(std::nullopt)));
  // The written secret has to be forgotten first; otherwise the next line would not prove that it
  // comes out of the new slot.
  store._vergiss();
  EXPECT_EQ(runTask(store.entsperreMit(faktor(std::nullopt))).view(), entropie().view());
  EXPECT_EQ(store.faecher()->slots().size(), 1u);  // no decoy without a passphrase slot
  // Unlocking leaves the slot in place under its id and does not replace it with a new one.
  EXPECT_EQ(store.faecher()->slots()[0].id, slot.id);
  // Adding the factor and unlocking with it both released their connections.
  EXPECT_EQ(verbunden, getrennt);
}

}  // namespace
}  // namespace kelto
