// Nearby transport in the core: when the radio runs and for which contacts, what arrives over
// it, and sessions started over the radio from a pre-key bundle sent on request.

#include "base/async/clock.h"
#include "base/async/spawn.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/crypto/kelto_address.h"
#include "core/crypto/signal_identity_bridge.h"
#include "core/nah/nahbereich.h"
#include "core/nah/nahfunk.h"
#include "core/real_messenger_core/prekey_vorrat.h"
#include "core/real_messenger_core/real_messenger_core.h"
#include "core/real_messenger_core/versand.h"

#include <algorithm>

namespace kelto {

namespace {

// Minimum gap between two bundles for the same address: a request accepted at 100,000 ms blocks
// that address until 160,000 ms, where the next one is answered again.
constexpr std::int64_t kBuendelAbstandMs = 60'000;
// These two numbers travel as the kind of a special post, so both ends of the radio link must
// agree on them; a post of another kind is ignored on arrival.
constexpr int kBuendelBitte = 1;
constexpr int kBuendel = 2;

// Radio work nobody waits for: failures never reach the user.
QCoro::Task<> still(QCoro::Task<> arbeit) {
  try {
    // The task is a by-value parameter, so it lives in this coroutine's frame until it has
    // finished.
    co_await std::move(arbeit);
  } catch (...) {
    // Nearby stays off, or no session is built; nothing else shows.
  }
}

// The steps that handle radio traffic now; none when the core runs other steps.
std::shared_ptr<KernVersandSchritte> versandVon(const std::shared_ptr<KernSchritte>& schritte) {
  // The listeners call this for each event instead of keeping a pointer, so steps swapped in later
  // receive the traffic without subscribing again.
  return std::dynamic_pointer_cast<KernVersandSchritte>(schritte);
}

}  // namespace

std::shared_ptr<Nahbereich> RealMessengerCore::_neuerNahbereich() {
  if (_nahbereichFabrik) return _nahbereichFabrik();
  return std::make_shared<Nahbereich>(std::make_unique<Nahfunk>());
}

// An unknown device id counts as the first device; with a known id, only device 1 runs the radio.
bool RealMessengerCore::_darfFunken() const { return !_geraetId || *_geraetId == 1; }

int RealMessengerCore::_nahKontakteZahl() const {
  // The count comes from the text of the last successful start: "a\nb" gives 2. While a start is
  // pending, after a halt or without contacts there is no text and the count is 0.
  if (!_naheKontaktStand) return 0;
  return static_cast<int>(_naheKontaktStand->split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

// Key agreement between our identity key and the key contained in the address, cached per address.
// A failure is returned as null and not cached, so the next call tries again. A cached secret is
// returned before the check that the core is open.
std::shared_ptr<const SecretBytes> RealMessengerCore::_nahGeheimnis(const QString& address) {
  if (const auto it = _nahGeheimnisse.constFind(address); it != _nahGeheimnisse.constEnd()) return *it;
  try {
    _fordereOffen();
    const QByteArray peer = SignalIdentityBridge::rawPublicKeyOf(SignalIdentityBridge::publicKeyOfAddress(address));
    auto geheimnis = std::make_shared<const SecretBytes>(
        crypto::x25519(_store->identity().keyPair().privateKey().bytes().view(), peer));
    _nahGeheimnisse.insert(address, geheimnis);
    return geheimnis;
  } catch (...) {
    return nullptr;
  }
}

QList<NahKontakt> KernVersandSchritte::_nahKontakte() {
  RealMessengerCore& k = kern();
  QList<NahKontakt> kontakte;
  if (!k._chatRepo()) return kontakte;
  const QString eigene = k._eigeneAdresse();
  for (const Contact& c : k._chatRepo()->alleKontakte()) {
    // Left out are requests not yet accepted, contacts whose presence is not shown, and our own
    // address. A contact without a usable secret is dropped below without stopping the others.
    if (c.state() == ContactState::incomingPending || !c.zeigtAnwesenheit() || c.address() == eigene) continue;
    std::shared_ptr<const SecretBytes> geheimnis = k._nahGeheimnis(c.address());
    if (!geheimnis) continue;
    kontakte.append(NahKontakt{
        c.address(), SignalIdentityBridge::rawPublicKeyOf(SignalIdentityBridge::publicKeyOfAddress(c.address())),
        std::move(geheimnis)});
  }
  return kontakte;
}

// Brings the radio in line with the settings, the device and the contacts; it can be called
// repeatedly. It halts the radio when it may not run, does nothing when the contact set is
// unchanged, and otherwise starts it with the new list.
QCoro::Task<> KernVersandSchritte::_setzeNaheAuf() {
  RealMessengerCore& k = kern();
  if (!k.istOffen() || !k._einstellungen.naheAn() || !k._darfFunken()) {
    co_await _haltNahe();
    co_return;
  }
  const QList<NahKontakt> kontakte = _nahKontakte();
  QStringList adressen;
  for (const NahKontakt& c : kontakte) adressen << c.adresse;
  // Sorted, so that the same contacts in another order give the same text and cause no restart.
  adressen.sort();
  const QString text = adressen.join(QLatin1Char('\n'));
  // An unset state differs even from an empty text, so this returns only after a successful start
  // with the same contacts.
  if (k._naheKontaktStand == text) co_return;

  if (!k._nahbereich) k._nahbereich = k._neuerNahbereich();
  const std::shared_ptr<Nahbereich> nahe = k._nahbereich;
  RealMessengerCore* kp = &k;
  const std::shared_ptr<bool> lebt = k._lebt;
  // The listeners are attached before the start, so nothing that arrives during it is missed, and
  // only when inactive, so that a repeated set-up does not handle each event twice. Each checks
  // the shared life flag before it touches the core pointer.
  if (!k._naheEingangAbo.isActive()) {
    k._naheEingangAbo = nahe->eingang().listen([kp, lebt](const NahUmschlag& u) {
      if (!*lebt) return;
      if (const std::shared_ptr<KernVersandSchritte> v = versandVon(kp->_schritte)) v->_verarbeiteNaheEingang(u);
    });
  }
  if (!k._naheSonderpostAbo.isActive()) {
    k._naheSonderpostAbo = nahe->sonderpost().listen([kp, lebt](const NahSonderpost& post) {
      if (!*lebt) return;
      if (const std::shared_ptr<KernVersandSchritte> v = versandVon(kp->_schritte)) v->_verarbeiteSonderpost(post);
    });
  }
  if (!k._naheNeuAbo.isActive()) {
    // A contact that came into range may take what waits for it.
    k._naheNeuAbo = nahe->neuInReichweite().listen([kp, lebt](const QString&) {
      if (*lebt) kp->_stosseNachversandAn();
    });
  }

  // Both opening and closing the database raise this counter. A lock and reopening during the
  // await turns 5 into 7, which istOffen() alone would not reveal.
  const std::uint64_t stand = k.oeffnungsStand();
  // Forgotten before the start: if that fails, the comparison above must not take the old text for
  // a running radio.
  k._naheKontaktStand.reset();
  try {
    co_await nahe->starte(k._signalStore()->identity().rawPublicKey(), kontakte);
  } catch (...) {
    // No radio on this machine, or it refused: the next set-up tries again.
    co_return;
  }
  if (!*lebt) co_return;
  // The radio was started with the identity and contacts of an opening that may be over, or has
  // been switched off meanwhile, so it is stopped again.
  if (stand != k.oeffnungsStand() || !k.istOffen() || !k._einstellungen.naheAn()) {
    co_await _haltNahe();
    co_return;
  }
  // An empty contact list is not remembered; the next set-up starts again even if the list is
  // still empty.
  if (!text.isEmpty()) k._naheKontaktStand = text;
}

// Stops the radio but keeps the Nahbereich and its subscriptions for the next set-up;
// _entsorgeNahe is what gives them up. The local shared pointer keeps the object alive across the
// await.
QCoro::Task<> KernVersandSchritte::_haltNahe() {
  RealMessengerCore& k = kern();
  k._naheKontaktStand.reset();
  if (const std::shared_ptr<Nahbereich> nahe = k._nahbereich) co_await nahe->halt();
}

void KernVersandSchritte::_verarbeiteNaheEingang(const NahUmschlag& umschlag) {
  RealMessengerCore& k = kern();
  // Copied, because the work below captures the values and may run after the event's reference has
  // ended.
  const QString von = umschlag.von;
  const QByteArray bytes = umschlag.umschlag;
  std::function<QCoro::Task<>()> arbeit = [this, von, bytes] {
    return _nimmUmschlagJetzt(std::nullopt, true, bytes, von, 1);
  };
  k._imHintergrund(still(k._inEingangsKette(von, 1, std::move(arbeit))), QStringLiteral("Umschlag ueber Funk"));
}

void KernVersandSchritte::_verarbeiteSonderpost(const NahSonderpost& post) {
  if (!kern().istOffen()) return;
  // Both handlers take their arguments by value, since a coroutine that outlives this call could
  // not rely on references into the post.
  if (post.art == kBuendelBitte) {
    kern()._imHintergrund(still(_schickeBuendelUeberFunk(post.von)), QStringLiteral("Buendel funken"));
  } else if (post.art == kBuendel) {
    kern()._imHintergrund(still(_nimmBuendelUeberFunk(post.von, post.daten)), QStringLiteral("Buendel ueber Funk"));
  }
}

QCoro::Task<> KernVersandSchritte::_schickeBuendelUeberFunk(QString address) {
  RealMessengerCore& k = kern();
  KeltoSignalStore* store = k._signalStore();
  const std::shared_ptr<Nahbereich> nahe = k._nahbereich;
  if (!store || !nahe || !k._darfFunken()) co_return;
  const std::int64_t jetzt = async::systemClock().nowMillis();
  const auto naechstes = k._buendelGefunkt.find(address);
  if (naechstes != k._buendelGefunkt.end() && jetzt < naechstes->second) co_return;
  // Noted before the bundle is built, so an attempt that fails afterwards also uses up the minute.
  k._merkeBis(k._buendelGefunkt, address, jetzt + kBuendelAbstandMs);

  const std::optional<std::uint32_t> spkId = PreKeyVorrat::aktuellerSpkId(*store);
  const std::optional<std::uint32_t> rettungId = store->letzteRettungId();
  if (!spkId || !rettungId) throw StateError(QStringLiteral("kein vollstaendiger Vorrat"));
  const std::optional<signalproto::SignedPreKeyRecord> spk = store->loadSignedPreKey(*spkId);
  const std::optional<signalproto::KyberPreKeyRecord> rettung = store->loadKyberPreKey(*rettungId);
  if (!spk || !rettung) throw StateError(QStringLiteral("kein vollstaendiger Vorrat"));
  // Uses the signed pre-key and the last-resort Kyber key, which can serve many requests. No
  // one-time key is spent, hence the null one_time_prekey below.
  const RelayPreKeyBundle b = PreKeyBundleBridge::toRelay(store->identity(), *rettung, {}, *spk);
  const json::Json buendel{{"user_id", b.userId.toStdString()},
                           {"identity_key", b.identityKey.toStdString()},
                           {"registration_id", b.registrationId},
                           {"signed_prekey_id", b.signedPrekeyId},
                           {"signed_prekey", b.signedPrekey.toStdString()},
                           {"signed_prekey_sig", b.signedPrekeySig.toStdString()},
                           {"one_time_prekey", nullptr},
                           {"kyber_prekey_id", b.kyberPrekeyId},
                           {"kyber_prekey", b.kyberPrekey.toStdString()},
                           {"kyber_prekey_sig", b.kyberPrekeySig.toStdString()}};
  co_await nahe->_schickeRoh(address, kBuendel, json::compact(buendel));
}

// Builds a session from a bundle received by radio. An existing session with the peer's device 1
// is kept and the bundle ignored.
QCoro::Task<> KernVersandSchritte::_nimmBuendelUeberFunk(QString address, QByteArray daten) {
  RealMessengerCore& k = kern();
  KeltoSignalStore* store = k._signalStore();
  if (!store || store->containsSession(signalproto::ProtocolAddress{address, 1})) co_return;
  const json::Json wurzel = json::parse(daten);
  if (!wurzel.is_object()) throw TypeError(QStringLiteral("Buendel ist kein Objekt"));
  const RelayBundleResponse antwort = RelayBundleResponse::fromJson(wurzel);
  // The bundle names its owner itself; it must be the address the post came from, or a session
  // would be filed under the wrong contact. Both sides are normalised so that spelling alone does
  // not cause a refusal.
  if (KeltoAddress::normalize(antwort.userId()) != KeltoAddress::normalize(address)) {
    throw StateError(QStringLiteral("Buendel von ") + address + QStringLiteral(" gehoert zu ") + antwort.userId());
  }
  const std::uint64_t stand = k.oeffnungsStand();
  const std::shared_ptr<bool> lebt = k._lebt;
  co_await k._bauSitzungen(*store, address, antwort, true);
  // The store pointer may dangle after the await, so it is only compared, not used, until the same
  // opening is confirmed.
  if (!*lebt || stand != k.oeffnungsStand() || k._signalStore() != store) co_return;
  // Written now: a session kept only in memory would be lost if the program ended before the
  // next commit, and the peer's first message could no longer be read.
  k._signalRepository()->commit(*store);
  k._merkeAppFassung(address, false);
  k._stosseNachversandAn();
}

}  // namespace kelto
