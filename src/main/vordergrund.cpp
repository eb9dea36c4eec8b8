/*
 * Folds window events, the application state, the screen saver and logind's session into one yes
 * or no and reports it through a callback. Each source updates its own flag, if it has one, and
 * then calls _pruefe(), which compares vorn() with the value reported last. On the buses the
 * signals are subscribed first and the present state is asked for afterwards, without blocking, so
 * the answers arrive later through the event loop.
 */
#include "main/vordergrund.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace kelto {

namespace {

const QString kSchoner = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSitzung = QStringLiteral("org.freedesktop.login1.Session");
const QString kEigenschaften = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kGesperrtHinweis = QStringLiteral("LockedHint");

// Calls `nachricht` and hands the reply's first value to `weiter` when it is a `T`; a missing
// service or a failed call leaves things as they are.
template <typename T, typename Weiter>
void frage(QObject* besitzer, QDBusConnection bus, const QDBusMessage& nachricht, Weiter weiter) {
  // The watcher belongs to `besitzer`, so an owner destroyed before the reply takes it along and
  // `weiter` is not called. After a reply it removes itself with deleteLater(), since it is still
  // emitting its signal at that moment.
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(nachricht), besitzer);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, besitzer, [w, weiter] {
    w->deleteLater();
    const QDBusPendingReply<T> antwort = *w;
    // A reply whose type does not match `T` is invalid too and is dropped like an error.
    if (antwort.isValid()) weiter(antwort.value());
  });
}

}  // namespace

Vordergrund::Busse Vordergrund::Busse::desDesktops() {
  return {QDBusConnection::sessionBus(), QDBusConnection::systemBus()};
}

Vordergrund::Vordergrund(QWidget& fenster, std::function<void(bool)> melde, std::optional<Busse> busse)
    : QObject(&fenster), _fenster(fenster), _melde(std::move(melde)) {
  // A window that is already visible sends no further Show event, so its state is read here once.
  _gezeigt = fenster.isVisible();
  fenster.installEventFilter(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &Vordergrund::_pruefe);
  // Without buses _schoner and _gesperrt keep their initial false, and the window and application
  // state decide alone.
  if (busse) {
    _beobachteSchoner(busse->sitzung);
    _beobachteSitzung(busse->system);
  }
  // _gemeldet starts as true, so this calls `melde` only if the answer is already false; the
  // callback must be ready to run during construction.
  _pruefe();
}

bool Vordergrund::vorn() const {
  const Qt::ApplicationState zustand = QGuiApplication::applicationState();
  const bool versteckt = zustand == Qt::ApplicationHidden || zustand == Qt::ApplicationSuspended;
  // Before the first Show the window counts as present although isVisible() is false. Once shown
  // and then minimised, the term is !true || (true && !true), which is false.
  const bool fensterDa = !_gezeigt || (_fenster.isVisible() && !_fenster.isMinimized());
  return fensterDa && !versteckt && !_schoner && !_gesperrt;
}

// Only watches: the event goes on to the window. _gezeigt is set before _pruefe() because vorn()
// reads it.
bool Vordergrund::eventFilter(QObject* o, QEvent* e) {
  if (o == &_fenster) {
    const QEvent::Type art = e->type();
    if (art == QEvent::Show) _gezeigt = true;
    if (art == QEvent::Show || art == QEvent::Hide || art == QEvent::WindowStateChange) _pruefe();
  }
  return QObject::eventFilter(o, e);
}

void Vordergrund::schonerGeaendert(bool aktiv) {
  _schoner = aktiv;
  _pruefe();
}

void Vordergrund::sitzungGesperrt() {
  _gesperrt = true;
  _pruefe();
}

void Vordergrund::sitzungEntsperrt() {
  _gesperrt = false;
  _pruefe();
}

void Vordergrund::sitzungsEigenschaften(const QString& schnittstelle, const QVariantMap& geaendert,
                                        const QStringList& /*ungueltig*/) {
  // PropertiesChanged is sent for any interface of the session object; changes of the others are
  // ignored.
  if (schnittstelle != kSitzung) return;
  if (geaendert.contains(kGesperrtHinweis)) {
    _gesperrt = geaendert.value(kGesperrtHinweis).toBool();
    _pruefe();
  }
}

// Screen savers announce themselves under one interface name on differing paths: any sender,
// any path.
void Vordergrund::_beobachteSchoner(QDBusConnection bus) {
  if (!bus.isConnected()) return;
  // Subscribed before GetActive is sent, so a change between the two is not missed.
  bus.connect(QString(), QString(), kSchoner, QStringLiteral("ActiveChanged"), this, SLOT(schonerGeaendert(bool)));
  frage<bool>(this, bus,
              QDBusMessage::createMethodCall(kSchoner, QStringLiteral("/org/freedesktop/ScreenSaver"), kSchoner,
                                             QStringLiteral("GetActive")),
              [this](bool aktiv) { schonerGeaendert(aktiv); });
}

// logind's own session of this process ("auto"); its Lock and Unlock ask the session to lock,
// LockedHint says whether it is.
void Vordergrund::_beobachteSitzung(QDBusConnection bus) {
  if (!bus.isConnected()) return;
  QDBusMessage suche =
      QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                     QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSession"));
  suche << QStringLiteral("auto");
  frage<QDBusObjectPath>(this, bus, suche,
                         [this, bus](const QDBusObjectPath& pfad) { _folgeSitzung(bus, pfad.path()); });
}

void Vordergrund::_folgeSitzung(QDBusConnection bus, const QString& pfad) {
  // The three subscriptions come before the query below, which covers a session that was already
  // locked when the program started.
  bus.connect(kLogind, pfad, kSitzung, QStringLiteral("Lock"), this, SLOT(sitzungGesperrt()));
  bus.connect(kLogind, pfad, kSitzung, QStringLiteral("Unlock"), this, SLOT(sitzungEntsperrt()));
  bus.connect(kLogind, pfad, kEigenschaften, QStringLiteral("PropertiesChanged"), this,
              SLOT(sitzungsEigenschaften(QString, QVariantMap, QStringList)));
  QDBusMessage hinweis = QDBusMessage::createMethodCall(kLogind, pfad, kEigenschaften, QStringLiteral("Get"));
  hinweis << kSitzung << kGesperrtHinweis;
  frage<QDBusVariant>(this, bus, hinweis, [this](const QDBusVariant& wert) {
    // The value arrives wrapped in a D-Bus variant and has to be unpacked before toBool().
    _gesperrt = wert.variant().toBool();
    _pruefe();
  });
}

void Vordergrund::_pruefe() {
  const bool jetzt = vorn();
  if (jetzt == _gemeldet) return;
  // Stored before the callback runs, so a nested call to _pruefe() does not report the same value
  // twice. Example: Lock turns vorn() to false and reports it; a LockedHint of true right after
  // leaves it false, and nothing more is reported.
  _gemeldet = jetzt;
  _melde(jetzt);
}

}  // namespace kelto
