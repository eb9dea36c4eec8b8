/*
 * Shows and withdraws desktop notifications through asynchronous D-Bus calls. starte() has to get
 * a reply first, because until then showing and closing return without sending anything. After
 * that, each request passes through the serial executor to a step that builds the D-Bus message
 * and awaits the answer. These steps share one stored id per kind, which showing writes and
 * closing reads.
 */
#include "app_state/benachrichtigungen.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorodbuspendingcall.h>

namespace kelto {

namespace {

// The service name is passed twice because the interface has the same name as the service.
QDBusMessage aufruf(const QString& methode) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(Benachrichtigungen::kDienst),
                                        QString::fromLatin1(Benachrichtigungen::kPfad),
                                        QString::fromLatin1(Benachrichtigungen::kDienst), methode);
}

}  // namespace

Benachrichtigungen::Benachrichtigungen(QDBusConnection bus) : _bus(std::move(bus)) {}

Benachrichtigungen& Benachrichtigungen::instanz() {
  static Benachrichtigungen eine(QDBusConnection::sessionBus());
  return eine;
}

QCoro::Task<> Benachrichtigungen::starte() {
  // A failed attempt leaves _bereit false, so a later call asks again; after a success, further
  // calls return here.
  if (_bereit || !_bus.isConnected()) co_return;
  const QDBusPendingCall laeuft = _bus.asyncCall(aufruf(QStringLiteral("GetServerInformation")));
  const QDBusMessage antwort = co_await laeuft;
  _bereit = antwort.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<bool> Benachrichtigungen::frageErlaubnis() { co_return _bereit; }

QCoro::Task<> Benachrichtigungen::zeigeNeueNachricht(QString text) { co_await _zeige(neueNachricht, std::move(text)); }

QCoro::Task<> Benachrichtigungen::zeigeWarnung(QString text) { co_await _zeige(warnung, std::move(text)); }

QCoro::Task<> Benachrichtigungen::raeumeAuf() { co_await _schliesse(neueNachricht); }

QCoro::Task<> Benachrichtigungen::nimmWarnungWeg() { co_await _schliesse(warnung); }

QCoro::Task<> Benachrichtigungen::_zeige(Art art, QString text) {
  if (!_bereit) co_return;
  // The text is captured by value because the step may run only after earlier requests have
  // finished.
  std::function<QCoro::Task<>()> schritt = [this, art, text] { return _sendeZeige(art, text); };
  co_await _kette.run<void>(std::move(schritt));
}

QCoro::Task<> Benachrichtigungen::_schliesse(Art art) {
  if (!_bereit) co_return;
  std::function<QCoro::Task<>()> schritt = [this, art] { return _sendeSchliesse(art); };
  co_await _kette.run<void>(std::move(schritt));
}

QCoro::Task<> Benachrichtigungen::_sendeZeige(Art art, QString text) {
  // Both kinds are urgent; the warning stays until it is taken away (critical urgency
  // never expires), a message notification follows the server's usual expiry.
  QVariantMap hinweise;
  // The urgency hint must travel as a D-Bus byte; a plain int would be marshalled as a 32-bit
  // integer.
  hinweise.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(art == warnung ? 2 : 1));
  if (art == neueNachricht) hinweise.insert(QStringLiteral("category"), QStringLiteral("im.received"));
  QDBusMessage nachricht = aufruf(QStringLiteral("Notify"));
  nachricht << QStringLiteral("Kelto") << _ids.at(art) << QString() << text << QString() << QStringList() << hinweise
            << qint32(-1);
  const QDBusPendingCall laeuft = _bus.asyncCall(nachricht);
  const QDBusPendingReply<uint> antwort = co_await laeuft;
  // Id 0 requests a new notification: the first call sends 0, and if the server answers 7, the
  // next call of that kind sends 7 and replaces it. An error reply keeps the previous id.
  if (antwort.isValid()) _ids.at(art) = antwort.value();
}

QCoro::Task<> Benachrichtigungen::_sendeSchliesse(Art art) {
  // Zero means no notification of this kind has been acknowledged. Testing it here, inside the
  // queued step, lets a close see the id from a show queued just before it.
  if (_ids.at(art) == 0) co_return;
  QDBusMessage nachricht = aufruf(QStringLiteral("CloseNotification"));
  nachricht << _ids.at(art);
  const QDBusPendingCall laeuft = _bus.asyncCall(nachricht);
  co_await laeuft;
}

}  // namespace kelto
