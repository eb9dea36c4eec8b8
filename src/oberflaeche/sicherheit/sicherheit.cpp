/*
 * Sets up the security object of the main window and turns failures into texts a person can read.
 * registriereSicherheit creates the object, hands it to the registration functions of the single
 * areas and returns it; Home owns it from then on. fehlerText takes any exception, asks its
 * handlers from the particular to the general, and uses the tables and stickKey overloads above it
 * to find a text key. Whatever fits nowhere ends in one general text, so callers always get
 * something to show.
 */
#include "oberflaeche/sicherheit/sicherheit.h"

#include "base/async/spawn.h"
#include "base/errors.h"
#include "core/anhang/lager_client.h"
#include "core/crypto/bip39.h"
#include "core/errors/fehler.h"
#include "core/fido/client_pin.h"
#include "core/fido/stick_zugang.h"
#include "core/lock/geraete_fach.h"
#include "core/lock/hardware_key_factor.h"
#include "core/lock/key_vault/key_vault.h"
#include "core/net/netz_fehler.h"
#include "core/net/relay_client/relay_client.h"
#include "core/wallet/esplora.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

namespace kelto {

// Home becomes the QObject parent and so deletes this object. The services and the NFC access are
// kept as references and have to outlive it.
Sicherheit::Sicherheit(Home& home, SicherheitDienste& dienste, NfcZugang& nfcZugang)
    : QObject(&home), h(home), d(dienste), nfc(nfcZugang) {
  setObjectName(QStringLiteral("sicherheit"));
}

QString Sicherheit::stickText(const QString& key) const {
  QString text = h.t(key);
  // With NFC present the text stays whole; the table below is only for cutting the NFC offer out
  // of it.
  if (nfc.vorhanden()) return text;
  // The parts of the texts that offer NFC beside the cable, by language.
  struct NfcTeil {
    const char16_t* sprache;
    const char16_t* key;
    const char16_t* nfc;
  };
  static constexpr NfcTeil kTeile[] = {{u"en", u"hwSub", u" or NFC"},
                                       {u"de", u"hwSub", u" oder NFC"},
                                       {u"en", u"enrollHw", u" or tap"},
                                       {u"de", u"enrollHw", u" oder auflegen"}};
  for (const NfcTeil& teil : kTeile) {
    // Language and key must both fit, as each fragment is worded for one text: in English, "hwSub"
    // loses " or NFC". If a translation is reworded, its fragment here has to follow, otherwise
    // nothing is removed.
    if (h.sprache == QStringView(teil.sprache) && key == QStringView(teil.key))
      text.remove(QString::fromUtf16(teil.nfc));
  }
  return text;
}

Sicherheit& registriereSicherheit(Home& home, SicherheitDienste& dienste, NfcZugang& nfc) {
  // No delete is needed, since Home is the parent; the returned reference is valid as long as that
  // Home lives.
  auto* s = new Sicherheit(home, dienste, nfc);
  registriereIdentitaet(*s);
  registriereWiederherstellung(*s);
  registriereSperre(*s);
  registriereEigeneId(*s);
  registriereZugriff(*s);
  registriereEinrichten(*s);
  return *s;
}

namespace {

template <typename Art>
bool ist(const KeltoException& e) {
  // dynamic_cast also accepts classes derived from Art, so one entry for a base class covers all
  // its kinds.
  return dynamic_cast<const Art*>(&e) != nullptr;
}

// Failure kinds and their texts, the first that fits counts: a kind before the kinds it is
// derived from.
struct FehlerArt {
  bool (*passt)(const KeltoException&);
  const char* key;
};
// Searched from top to bottom. A new kind must stand above any base class of it in the list, or
// the base's text would win.
constexpr FehlerArt kFehlerArten[] = {
    {ist<StickPinNoetigException>, "stickPinNeeded"},
    {ist<UnlockFailedException>, "unlockFailed"},
    {ist<AnmeldungFehlgeschlagen>, "deviceAuthFailed"},
    {ist<InvalidRecoveryPhraseException>, "phraseInvalid"},
    {ist<FremdeWoerterException>, "restoreWrongWords"},
    {ist<MnemonicException>, "phraseInvalid"},
    {ist<InvalidAddressException>, "badAddress"},
    {ist<MessageTooLargeException>, "tooLong"},
    {ist<SchluesselspeicherException>, "keyStoreTitle"},
    {ist<wallet::TorGesperrt>, "walletTor"},
    {ist<LagerVoll>, "attachFull"},
    // The way to a server failed: the person can check the connection.
    {ist<RelayException>, "geraeteFehler"},
    {ist<LagerException>, "geraeteFehler"},
    {ist<wallet::EsploraFehler>, "geraeteFehler"},
    {ist<SocketException>, "geraeteFehler"},
    {ist<WsException>, "geraeteFehler"},
    {ist<NetzNichtErreichbar>, "geraeteFehler"},
    {ist<SocksException>, "geraeteFehler"},
    {ist<TlsHandshakeException>, "geraeteFehler"},
    {ist<HttpException>, "geraeteFehler"},
    {ist<async::TimeoutException>, "geraeteFehler"},
};

// The security key's own failures by their reason or CTAP status.
const char* stickKey(KeinStickException::Grund grund) {
  switch (grund) {
    case KeinStickException::Grund::keinerEingesteckt:
      return "stickKeinerDa";
    case KeinStickException::Grund::nfcAus:
      return "fidoNoNfc";
    case KeinStickException::Grund::keinerAufgelegt:
      return "stickNichtAufgelegt";
    case KeinStickException::Grund::keinIsoDep:
      return "stickKeinIsoDep";
  }
  // Reached by a value outside the listed reasons; a newly added one gets the general text until
  // it has its own case.
  return "fehlerAllgemein";
}

const char* stickKey(StickUngeeignetException::Grund grund) {
  return grund == StickUngeeignetException::Grund::keinHmacSecret ? "stickKeinHmac" : "stickPinWeg";
}

struct CtapText {
  int code;
  const char* key;
};
constexpr CtapText kCtapTexte[] = {
    {0x01, "ctapBefehl"},          {0x02, "ctapParameter"},       {0x12, "ctapAntwort"},    {0x16, "ctapErweiterung"},
    {0x21, "ctapBeschaeftigt"},    {0x2E, "ctapKeinZugang"},      {0x31, "stickPinWrong"},  {0x32, "ctapPinGesperrt"},
    {0x34, "ctapZuVieleVersuche"}, {0x35, "ctapPinNichtGesetzt"}, {0x36, "stickPinNeeded"},
};

QString ctapText(const Aussehen& a, int code) {
  for (const CtapText& c : kCtapTexte) {
    if (c.code == code) return a.t(QString::fromLatin1(c.key));
  }
  // An unlisted status is shown as its low byte in two hex digits, padded with a zero: 5 becomes
  // "05" and 0x2B becomes "2b".
  return sicherheit_teile::fuelle(a.t(QStringLiteral("ctapFehler")), u"{n}",
                                  QStringLiteral("%1").arg(code & 0xFF, 2, 16, QLatin1Char('0')));
}

}  // namespace

QString fehlerText(const Aussehen& a, std::exception_ptr fehler) {
  // The kind of failure picks the text; its class name and its German message are for the
  // log, never for the person.
  try {
    // Throwing the stored exception again is the way to learn its type. The first handler that
    // fits wins, so those that read details such as a reason or a code stand before the general
    // KeltoException.
    std::rethrow_exception(fehler);
  } catch (const PinFalschException& e) {
    // The number of tries left is optional; without it the text that names no number is used.
    if (!e.versuche()) return a.t(QStringLiteral("stickPinWrong"));
    return sicherheit_teile::fuelle(a.t(QStringLiteral("stickPinWrongLeft")), u"{n}", QString::number(*e.versuche()));
  } catch (const KeinStickException& e) {
    return a.t(QString::fromLatin1(stickKey(e.grund())));
  } catch (const StickUngeeignetException& e) {
    return a.t(QString::fromLatin1(stickKey(e.grund())));
  } catch (const CtapException& e) {
    return ctapText(a, e.code());
  } catch (const KeltoException& e) {
    // If no entry fits, the loop simply ends and control runs on to the general text at the
    // bottom, just as it does after the empty handler for foreign exceptions.
    for (const FehlerArt& art : kFehlerArten) {
      if (art.passt(e)) return a.t(QString::fromLatin1(art.key));
    }
  } catch (...) {
  }
  return a.t(QStringLiteral("fehlerAllgemein"));
}

}  // namespace kelto
