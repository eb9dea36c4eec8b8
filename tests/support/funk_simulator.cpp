/*
 * Simulates radio devices that exchange events in memory. Calls from the program enter through a
 * device's method channel and change its state or, for "sende", look up the receiver in the shared
 * Funkraum and raise events there. Scans and link changes do not happen by themselves: a test sets
 * up the devices and then calls sichtungen() or verbindung().
 */
#include "support/funk_simulator.h"

#include <QVariantMap>

namespace kelto::test {

FunkGeraet::FunkGeraet(Funkraum& raum, QString id) : _raum(raum), _id(std::move(id)) {
  _kanaele.setHandler(QStringLiteral("kelto/nahfunk"),
                      [this](const QString& m, const QVariant& a) { return _rufe(m, a); });
  _kanaele.setEventSource(QStringLiteral("kelto/nahfunk_ereignisse"),
                          [this](ChannelRegistry::EventSink onEvent, ChannelRegistry::ErrorSink) {
                            // The listener entry and the returned Subscription share this flag,
                            // and ereignis() reads it before each delivery. Entries stay in
                            // _hoerer even when it is false.
                            auto aktiv = std::make_shared<bool>(true);
                            _hoerer.emplace_back(std::move(onEvent), aktiv);
                            return async::Subscription(aktiv);
                          });
}

void FunkGeraet::ereignis(const QVariant& e) {
  // Iterates over a copy, since a sink may add a listener and so reallocate _hoerer during the
  // loop.
  const auto hoerer = _hoerer;
  for (const auto& [sink, aktiv] : hoerer) {
    if (*aktiv) sink(e);
  }
}

QCoro::Task<QVariant> FunkGeraet::_rufe(QString methode, QVariant argument) {
  aufrufe.append(methode);
  // The call is already recorded in aufrufe, so a scripted failure shows up there too. take()
  // removes it, so it strikes once.
  if (naechsterFehler.contains(methode)) {
    const auto [code, text] = naechsterFehler.take(methode);
    throw ChannelException(code, text);
  }
  const QVariantMap m = argument.toMap();
  if (methode == QLatin1String("allesAus")) {
    sucht = false;
    postfach = false;
    werbung.clear();
  } else if (methode == QLatin1String("sucheAn")) {
    sucht = true;
  } else if (methode == QLatin1String("postfachAuf")) {
    postfach = true;
  } else if (methode == QLatin1String("werbeAn")) {
    if (werbeTor) {
      // The copy lives in the coroutine frame, so a test may reset or replace werbeTor while this
      // call waits. Until the gate opens, sichtungen() still reports the previous werbung.
      const async::Completer<> tor = *werbeTor;
      co_await tor;
    }
    werbung.clear();
    for (const QVariant& f : m.value(QStringLiteral("leuchtfeuer")).toList()) {
      if (f.typeId() != QMetaType::QByteArray)
        throw ChannelException(QStringLiteral("FORM"), QStringLiteral("kein Byte-Feld"));
      werbung.append(f.toByteArray());
    }
    ++beworben;
  } else if (methode == QLatin1String("zustand")) {
    co_return zustand;
  } else if (methode == QLatin1String("sende")) {
    const QString ziel = m.value(QStringLiteral("geraet")).toString();
    QList<QByteArray> stuecke;
    for (const QVariant& s : m.value(QStringLiteral("stuecke")).toList()) stuecke.append(s.toByteArray());
    sendungen.append(stuecke);
    FunkGeraet* empfaenger = _raum.finde(ziel);
    if (!empfaenger || !_raum.inReichweite(_id, ziel)) {
      throw ChannelException(QStringLiteral("VOR_SENDEN"), ziel + QStringLiteral(" nicht erreichbar"));
    }
    // Sizes are checked for the whole list before the first delivery: with mtu 512, chunks of 512
    // and 513 bytes deliver nothing and fail with ZU_GROSS:512.
    for (const QByteArray& s : stuecke) {
      if (s.size() > empfaenger->mtu) {
        throw ChannelException(QStringLiteral("FUNK"), QStringLiteral("ZU_GROSS:%1").arg(empfaenger->mtu));
      }
    }
    for (const QByteArray& s : stuecke) {
      // A lost chunk raises no error, so the sender still sees success; the same holds when the
      // receiver's mailbox is closed.
      if (verliere && verliere(s)) continue;
      if (empfaenger->postfach) {
        empfaenger->ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("stueck")},
                                         {QStringLiteral("geraet"), _id},
                                         {QStringLiteral("daten"), s}});
      }
    }
  } else {
    throw ChannelException(QStringLiteral("FORM"), QStringLiteral("unbekannte Methode ") + methode);
  }
  co_return QVariant();
}

FunkGeraet& Funkraum::neu(const QString& id) {
  // unique_ptr keeps each device at a fixed address, so returned references survive growth of the
  // vector.
  _geraete.push_back(std::make_unique<FunkGeraet>(*this, id));
  return *_geraete.back();
}

FunkGeraet* Funkraum::finde(const QString& id) {
  for (const auto& g : _geraete) {
    if (g->id() == id) return g.get();
  }
  return nullptr;
}

void Funkraum::trenne(const QString& a, const QString& b) { _getrennt.append({a, b}); }

bool Funkraum::inReichweite(const QString& a, const QString& b) const {
  return !_getrennt.contains({a, b}) && !_getrennt.contains({b, a});
}

void Funkraum::sichtungen() {
  for (const auto& sucher : _geraete) {
    if (!sucher->sucht) continue;
    for (const auto& werber : _geraete) {
      if (werber.get() == sucher.get() || werber->werbung.isEmpty() || !inReichweite(sucher->id(), werber->id()))
        continue;
      QVariantList feuer;
      for (const QByteArray& f : werber->werbung) feuer.append(f);
      sucher->ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("gesehen")},
                                   {QStringLiteral("geraet"), werber->id()},
                                   {QStringLiteral("rssi"), -60},
                                   {QStringLiteral("leuchtfeuer"), feuer}});
    }
  }
}

void Funkraum::verbindung(const QString& a, const QString& b, bool verbunden) {
  // Each side is told the other's id: for A and B, A's event names B and B's names A. An unknown
  // id is skipped.
  for (const auto& [hier, dort] : {std::pair{a, b}, std::pair{b, a}}) {
    if (FunkGeraet* g = finde(hier)) {
      g->ereignis(QVariantMap{{QStringLiteral("art"), QStringLiteral("gegenstelle")},
                              {QStringLiteral("geraet"), dort},
                              {QStringLiteral("verbunden"), verbunden}});
    }
  }
}

}  // namespace kelto::test
