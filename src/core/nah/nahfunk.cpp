/*
 * Carries frames between the platform's radio channel and the rest of the program. Going out, a
 * frame is cut into chunks that fit the size learned for the device and handed over in one channel
 * call. Coming in, event maps are sorted by kind, and chunks go to one reassembler per device
 * until a whole frame can be put on the stream. Nothing comes in before horcheAuf has subscribed.
 * A timer and a byte cap bound what unfinished frames may hold.
 */
#include "core/nah/nahfunk.h"

#include <QRegularExpression>
#include <QVariantMap>

#include <algorithm>

namespace kelto {
namespace {

QString ohneAngabe(const QString& text) { return text.isEmpty() ? QStringLiteral("ohne Angabe") : text; }

FunkFehler alsFunkFehler(const ChannelException& e) { return FunkFehler(e.code(), ohneAngabe(e.detail())); }

// A map entry of the given type, else none (a mistyped value counts as absent).
bool istWahr(const QVariantMap& m, const char* schluessel) {
  const QVariant v = m.value(QString::fromLatin1(schluessel));
  return v.typeId() == QMetaType::Bool && v.toBool();
}
bool istFalsch(const QVariantMap& m, const char* schluessel) {
  const QVariant v = m.value(QString::fromLatin1(schluessel));
  return v.typeId() == QMetaType::Bool && !v.toBool();
}
bool istZahl(const QVariant& v) {
  return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::UInt ||
         v.typeId() == QMetaType::ULongLong;
}
QString text(const QVariantMap& m, const char* schluessel) {
  const QVariant v = m.value(QString::fromLatin1(schluessel));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QString jaNein(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// An answer that is no map, or lacks a key, yields the defaults: the first four flags need an
// explicit true, while werber and erweitert stay true unless the answer explicitly says false.
Funkzustand Funkzustand::aus(const QVariant& antwort) {
  const QVariantMap m = antwort.typeId() == QMetaType::QVariantMap ? antwort.toMap() : QVariantMap();
  Funkzustand z;
  z.zuAlt = istWahr(m, "zuAlt");
  z.vorhanden = istWahr(m, "vorhanden");
  z.an = istWahr(m, "an");
  z.rechte = istWahr(m, "rechte");
  const QVariant je = m.value(QStringLiteral("jeWerbung"));
  z.jeWerbung = istZahl(je) ? je.toInt() : 40;
  z.werber = !istFalsch(m, "werberVorhanden");
  z.erweitert = !istFalsch(m, "erweitert");
  return z;
}

QString toString(const Funkzustand& z) {
  return QStringLiteral(
             "Funkzustand(zuAlt: %1, vorhanden: %2, an: %3, rechte: %4, werber: %5, erweitert: %6, "
             "jeWerbung: %7)")
      .arg(jaNein(z.zuAlt), jaNein(z.vorhanden), jaNein(z.an), jaNein(z.rechte), jaNein(z.werber), jaNein(z.erweitert))
      .arg(z.jeWerbung);
}

Nahfunk::Nahfunk(async::Clock& uhr, ChannelRegistry& kanaele) : _uhr(uhr), _kanaele(kanaele) {}

QCoro::Task<QVariant> Nahfunk::_rufe(QString methode, QVariant argument) {
  // Only a platform error of the channel becomes a FunkFehler; a missing plug-in and any
  // other failure pass through, so a platform without a radio just has none.
  std::optional<FunkFehler> fehler;
  try {
    co_return co_await _kanaele.call(QString::fromLatin1(kNahfunkKanal), methode, argument);
  } catch (const MissingPluginException&) {
    throw;
  } catch (const ChannelException& e) {
    fehler = alsFunkFehler(e);
  }
  throw *fehler;
}

// If the channel call throws, the reassemblers and the timer stay as they are. After success
// half-collected frames are lost, while learned MTUs, the message counter and the event
// subscription remain.
QCoro::Task<> Nahfunk::allesAus() {
  co_await _rufe(QStringLiteral("allesAus"));
  _sammlerJeGeraet.clear();
  _aufraeumen.cancel();
}

QCoro::Task<> Nahfunk::sucheAn() { co_await _rufe(QStringLiteral("sucheAn")); }

QCoro::Task<> Nahfunk::postfachAuf() { co_await _rufe(QStringLiteral("postfachAuf")); }

QCoro::Task<> Nahfunk::werbeAn(QList<QByteArray> leuchtfeuer) {
  QVariantList liste;
  for (const QByteArray& f : leuchtfeuer) liste.append(f);
  QVariantMap argument;
  argument.insert(QStringLiteral("leuchtfeuer"), liste);
  co_await _rufe(QStringLiteral("werbeAn"), argument);
}

QCoro::Task<Funkzustand> Nahfunk::zustand() {
  const QVariant antwort = co_await _kanaele.call(QString::fromLatin1(kNahfunkKanal), QStringLiteral("zustand"));
  co_return Funkzustand::aus(antwort);
}

QCoro::Task<> Nahfunk::sende(QString geraet, QByteArray frame) {
  // Wraps from 65535 to 0 to fit the two header bytes. The copy below is taken before the first
  // suspension, so another send that starts meanwhile cannot change this frame's number.
  _zaehler = static_cast<std::uint16_t>(_zaehler + 1);
  const std::uint16_t nummer = _zaehler;
  int mtu = mtuFuer(geraet);
  static const QRegularExpression kZuGross(QStringLiteral("^ZU_GROSS:(\\d+)$"));
  for (bool wiederholt = false;; wiederholt = true) {
    QList<QByteArray> stuecke;
    try {
      // The header takes 9 bytes of each chunk: the standard MTU of 500 leaves 491, so a frame of
      // 1000 bytes becomes three chunks of 491, 491 and 18.
      stuecke = funk::stueckelung::zerlege(frame, mtu - funk::Stueck::kKopf, nummer);
    } catch (const funk::SendungZuGross& e) {
      throw FunkFehler(QStringLiteral("ZU_GROSS"), e.message());
    } catch (const funk::StueckKaputt& e) {
      throw FunkFehler(QStringLiteral("ZERLEGEN"), e.message());
    }
    QVariantList liste;
    for (const QByteArray& s : stuecke) liste.append(s);
    QVariantMap argument;
    argument.insert(QStringLiteral("geraet"), geraet);
    argument.insert(QStringLiteral("stuecke"), liste);
    std::optional<ChannelException> fehler;
    try {
      co_await _kanaele.call(QString::fromLatin1(kNahfunkKanal), QStringLiteral("sende"), argument);
    } catch (const MissingPluginException&) {
      throw;
    } catch (const ChannelException& e) {
      fehler = e;
    }
    if (!fehler) {
      _mtuJeGeraet.insert(geraet, mtu);
      co_return;
    }
    const QRegularExpressionMatch treffer = kZuGross.match(fehler->detail());
    bool ok = false;
    const qint64 n = treffer.hasMatch() ? treffer.captured(1).toLongLong(&ok) : 0;
    // Gives up on a second refusal, on any other error text, on a number too large to parse, and
    // on a limit not below the size just tried, where cutting again would gain nothing.
    if (wiederholt || !ok || n >= mtu) throw alsFunkFehler(*fehler);
    // A refusal naming 185 leaves 176 payload bytes, so 1000 bytes are now cut into six chunks.
    // The lower bound of 20 keeps the payload at 11 or more; zerlege throws below 1.
    mtu = static_cast<int>(std::clamp<qint64>(n, 20, 512));
    // Stored before the retry, so the next frame to this device starts with the smaller size even
    // if the retry fails.
    _mtuJeGeraet.insert(geraet, mtu);
  }
}

void Nahfunk::horcheAuf() {
  if (_horcht) return;
  _abo = _kanaele.listen(QString::fromLatin1(kNahfunkEreignisse), [this](const QVariant& e) { _ereignis(e); });
  _horcht = true;
}

void Nahfunk::_ereignis(const QVariant& ereignis) {
  if (ereignis.typeId() != QMetaType::QVariantMap) return;
  const QVariantMap m = ereignis.toMap();
  const QString art = text(m, "art");
  if (art == QLatin1String("gesehen")) {
    Gesehen g;
    g.geraet = text(m, "geraet");
    const QVariant rssi = m.value(QStringLiteral("rssi"));
    g.rssi = istZahl(rssi) ? rssi.toInt() : 0;
    const QVariant liste = m.value(QStringLiteral("leuchtfeuer"));
    if (liste.typeId() == QMetaType::QVariantList) {
      for (const QVariant& f : liste.toList()) {
        if (f.typeId() == QMetaType::QByteArray && f.toByteArray().size() == 6) g.leuchtfeuer.append(f.toByteArray());
      }
    }
    _gesehen.add(std::move(g));
  } else if (art == QLatin1String("stueck")) {
    const QString geraet = text(m, "geraet");
    const QVariant daten = m.value(QStringLiteral("daten"));
    if (daten.typeId() != QMetaType::QByteArray || geraet.isEmpty()) return;
    _nimmStueck(geraet, daten.toByteArray());
  } else if (art == QLatin1String("gegenstelle")) {
    // A missing or mistyped "verbunden" counts as disconnected and discards the device's
    // half-collected frames.
    if (!istWahr(m, "verbunden")) _sammlerJeGeraet.remove(text(m, "geraet"));
  }
}

std::int64_t Nahfunk::offeneBytes() const {
  std::int64_t summe = 0;
  for (const Sammelstelle& stelle : _sammlerJeGeraet) summe += stelle.sammler->offeneBytes();
  return summe;
}

void Nahfunk::_nimmStueck(const QString& geraet, const QByteArray& daten) {
  Sammelstelle& stelle = _sammlerJeGeraet[geraet];
  if (!stelle.sammler) stelle.sammler = std::make_shared<funk::Sammler>(_uhr);
  stelle.zuletzt = _uhr.nowMillis();
  // This copy keeps the reassembler alive even if its hash entry disappears while a frame is being
  // delivered; stelle could dangle then and is not used past this point.
  const std::shared_ptr<funk::Sammler> sammler = stelle.sammler;
  try {
    if (std::optional<QByteArray> frame = sammler->nimm(daten)) _eingang.add(Eingegangen{geraet, std::move(*frame)});
  } catch (const funk::StueckKaputt&) {
    // A broken chunk is dropped; the frames being collected stay.
  } catch (const funk::SendungZuGross&) {
    _sammlerJeGeraet.remove(geraet);
  }
  _haltSammlerKlein(geraet);
  // A running timer is not pushed back by new chunks; _raeumeSammlerAuf works out the remaining
  // time itself when it fires.
  if (!_aufraeumen.isSet() && !_sammlerJeGeraet.isEmpty()) {
    _aufraeumen = _uhr.after(kSammlerRuhe, [this] { _raeumeSammlerAuf(); });
  }
}

void Nahfunk::_haltSammlerKlein(const QString& geraet) {
  std::int64_t offen = offeneBytes();
  // The cap is 786432 bytes and one device may hold 196608, so four full devices just fit, and a
  // fifth with open bytes forces the longest silent one out.
  while (offen > kHoechstBytesOffen) {
    auto aeltester = _sammlerJeGeraet.end();
    for (auto it = _sammlerJeGeraet.begin(); it != _sammlerJeGeraet.end(); ++it) {
      if (it.key() == geraet) continue;
      if (aeltester == _sammlerJeGeraet.end() || it->zuletzt < aeltester->zuletzt) aeltester = it;
    }
    // One device alone stays within its own limits, which are below the cap.
    if (aeltester == _sammlerJeGeraet.end()) return;
    offen -= aeltester->sammler->offeneBytes();
    _sammlerJeGeraet.erase(aeltester);
  }
}

void Nahfunk::_raeumeSammlerAuf() {
  // The old handle is given up first: if no reassembler remains, no new timer follows, and
  // _nimmStueck arms one only while none is set.
  _aufraeumen.cancel();
  const std::int64_t jetzt = _uhr.nowMillis();
  const std::int64_t ruhe = kSammlerRuhe.count();
  std::optional<std::int64_t> naechste;
  for (auto it = _sammlerJeGeraet.begin(); it != _sammlerJeGeraet.end();) {
    if (jetzt - it->zuletzt >= ruhe) {
      it = _sammlerJeGeraet.erase(it);
      continue;
    }
    naechste = std::min(naechste.value_or(it->zuletzt), it->zuletzt);
    ++it;
  }
  if (!naechste) return;
  // Positive, since the entries left were heard less than 30000 ms ago: last heard at 10000 and
  // now 30000, the timer runs another 10000 ms.
  const auto bis = std::chrono::milliseconds(*naechste + ruhe - jetzt);
  _aufraeumen = _uhr.after(bis, [this] { _raeumeSammlerAuf(); });
}

}  // namespace kelto
