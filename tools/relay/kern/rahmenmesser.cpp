#include "rahmenmesser.h"

#include <QEvent>

#include <algorithm>
#include <utility>

namespace kelto::relay {

namespace {

// The length of a frame head once its first two bytes are known.
std::size_t kopfLaenge(std::uint8_t zweites) {
  const std::uint8_t laenge = zweites & 0x7F;
  const std::size_t erweitert = laenge == 126 ? 2 : laenge == 127 ? 8 : 0;
  return 2 + erweitert + ((zweites & 0x80) != 0 ? 4 : 0);
}

}  // namespace

Rahmenmesser::Ergebnis Rahmenmesser::miss(QByteArrayView stueck) {
  Ergebnis e;
  qsizetype i = 0;
  while (i < stueck.size()) {
    if (_nutzlastRest > 0) {
      const auto weiter = static_cast<qsizetype>(std::min<std::uint64_t>(_nutzlastRest, stueck.size() - i));
      _nutzlastRest -= static_cast<std::uint64_t>(weiter);
      i += weiter;
      continue;
    }
    _kopf[_kopfDa++] = static_cast<std::uint8_t>(stueck[i++]);
    if (_kopfDa >= 2 && _kopfDa == kopfLaenge(_kopf[1])) kopfFertig(e);
  }
  return e;
}

void Rahmenmesser::kopfFertig(Ergebnis& e) {
  const bool letzter = (_kopf[0] & 0x80) != 0;
  const auto art = static_cast<std::uint8_t>(_kopf[0] & 0x0F);
  std::uint64_t laenge = _kopf[1] & 0x7F;
  if (laenge >= 126) {
    const std::size_t bytes = laenge == 126 ? 2 : 8;
    laenge = 0;
    for (std::size_t k = 0; k < bytes; ++k) laenge = (laenge << 8) | _kopf[2 + k];
  }
  _kopfDa = 0;
  _nutzlastRest = laenge;
  ++e.rahmen;
  // A length beyond any limit is refused by the WebSocket layer from its head; it is not summed.
  const auto gezaehlt = static_cast<std::int64_t>(std::min<std::uint64_t>(laenge, std::uint64_t{1} << 40));
  if (art == text || art == binaer) {
    if (_stueckeln) e.beendet = true;
    _stueckeln = !letzter;
    _unfertig = _stueckeln ? gezaehlt : 0;
    e.begonnen = e.begonnen || _stueckeln;
  } else if (art == fortsetzung && _stueckeln) {
    _unfertig += gezaehlt;
    if (letzter) {
      _stueckeln = false;
      _unfertig = 0;
      e.beendet = true;
    }
  }
}

Messpunkt::Messpunkt(QAbstractSocket* socket, qint64 kopf) : QObject(socket), _socket(socket), _kopf(kopf) {
  connect(socket, &QIODevice::readyRead, this, &Messpunkt::kommt);
  // Under TLS the socket also decrypts what waits below on queued calls of its own (after a read
  // that left the buffer full, or a write), without any read notification.
  socket->installEventFilter(this);
  // What the socket holds already is measured now, before anything else looks at the buffer.
  kommt();
}

void Messpunkt::beobachte() {
  for (QSocketNotifier* n : _socket->findChildren<QSocketNotifier*>()) {
    if (n->type() != QSocketNotifier::Read || std::find(_beobachtet.begin(), _beobachtet.end(), n) != _beobachtet.end())
      continue;
    n->installEventFilter(this);
    _beobachtet.emplace_back(n);
  }
}

bool Messpunkt::eventFilter(QObject* o, QEvent* e) {
  if (o == _socket) {
    // A queued call of the socket may take in more: what its buffer holds until then was measured.
    if (e->type() == QEvent::MetaCall) gelesen();
    return false;
  }
  // The socket is about to take in more: what its buffer holds until then was measured, however
  // far its readers got meanwhile.
  if (e->type() == QEvent::SockAct) gelesen();
  return QObject::eventFilter(o, e);
}

Messpunkt::Gemessen Messpunkt::uebernimm(std::function<void(const Gemessen&)> melde) {
  _melde = std::move(melde);
  // Connected after the WebSocket layer's handler: what that left in the socket was seen here.
  connect(_socket, &QIODevice::readyRead, this, &Messpunkt::gelesen);
  gelesen();
  _kopf = 0;
  return std::exchange(_bisher, Gemessen{});
}

void Messpunkt::schweige() {
  disconnect(_socket, nullptr, this, nullptr);
  _socket->removeEventFilter(this);
  for (const QPointer<QSocketNotifier>& n : _beobachtet) {
    if (n) n->removeEventFilter(this);
  }
  _beobachtet.clear();
  _melde = {};
}

void Messpunkt::kommt() {
  beobachte();
  const qint64 da = _socket->bytesAvailable();
  const qint64 neu = da - _gesehen;
  _gesehen = da;
  if (neu <= 0) return;
  const QByteArray puffer = _socket->peek(da);
  QByteArrayView stueck = QByteArrayView(puffer).last(std::min<qint64>(neu, puffer.size()));
  // The upgrade request is read by the WebSocket server, not as frames.
  const qint64 kopf = std::min<qint64>(_kopf, stueck.size());
  stueck = stueck.sliced(kopf);
  _kopf -= kopf;
  const Rahmenmesser::Ergebnis e = _messer.miss(stueck);
  if (_melde) {
    _melde(Gemessen{stueck.size(), e});
    return;
  }
  _bisher.bytes += stueck.size();
  _bisher.e.rahmen += e.rahmen;
  _bisher.e.begonnen = _bisher.e.begonnen || e.begonnen;
  _bisher.e.beendet = _bisher.e.beendet || e.beendet;
}

}  // namespace kelto::relay
