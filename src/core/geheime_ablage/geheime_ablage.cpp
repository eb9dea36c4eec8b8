/*
 * Puts a text on the clipboard and removes it after a time limit, provided the clipboard still
 * holds that same text. kopiere tries the platform channel first and the ordinary clipboard
 * second, then remembers the text and arms a timer; the timer or raeumeJetzt leads to _raeume,
 * which compares and clears. All of it works on one process-wide Zustand, so there is a single
 * remembered text and a single timer. registriereAblageKanal supplies a Qt handler for that
 * channel and has to run before kopiere for the channel way to be used.
 */
#include "core/geheime_ablage/geheime_ablage.h"

#include "base/async/spawn.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QVariantMap>

namespace kelto {

namespace {

class QtAblage final : public GewoehnlicheAblage {
 public:
  std::optional<QString> text() override {
    QClipboard* ablage = clipboard();
    if (!ablage) return std::nullopt;
    return ablage->text();
  }
  bool setzeText(const QString& text) override {
    QClipboard* ablage = clipboard();
    if (!ablage) return false;
    ablage->setText(text);
    return true;
  }

  static QClipboard* clipboard() {
    // A program without a QGuiApplication has no clipboard, and neither has one without an
    // application object, since qobject_cast gives null for null.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::clipboard();
  }
};

struct Zustand {
  GewoehnlicheAblage* ablage = &GewoehnlicheAblage::system();
  ChannelRegistry* kanaele = &ChannelRegistry::instance();
  async::Clock* uhr = &async::systemClock();
  async::TimerHandle timer;
  std::optional<QString> text;
  // Completed at the end of the next clearing and replaced by a new one each time.
  async::Completer<> raeumung;
};

Zustand& zustand() {
  static Zustand z;
  return z;
}

QString kanal() { return QString::fromLatin1(GeheimeAblage::kKanal); }

// Only a real boolean counts. A null reply, or a string that toBool would convert to true, is
// treated as failure.
bool istWahr(const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); }

}  // namespace

GewoehnlicheAblage& GewoehnlicheAblage::system() {
  static QtAblage ablage;
  return ablage;
}

void GeheimeAblage::_setzeUmgebung(GewoehnlicheAblage& ablage, ChannelRegistry& kanaele, async::Clock& uhr) {
  Zustand& z = zustand();
  // A timer from the old surroundings would otherwise clear the new clipboard.
  z.timer.cancel();
  z.text.reset();
  z.ablage = &ablage;
  z.kanaele = &kanaele;
  z.uhr = &uhr;
}

// The returned copy shares its result with the stored completer. Fetch it before the clearing
// starts, because _raeume swaps in a new one at its beginning.
async::Completer<> GeheimeAblage::_naechsteRaeumung() { return zustand().raeumung; }

bool GeheimeAblage::_scharf() { return zustand().timer.isSet(); }

QCoro::Task<bool> GeheimeAblage::kopiere(QString text, std::chrono::seconds frist) {
  Zustand& z = zustand();
  // Stops the earlier countdown before the first suspension, so it cannot fire while the channel
  // is still answering.
  z.timer.cancel();
  z.text.reset();

  bool platziert = false;
  const QVariantMap argumente{{QStringLiteral("text"), text},
                              {QStringLiteral("sekunden"), static_cast<qlonglong>(frist.count())}};
  try {
    platziert = istWahr(co_await z.kanaele->call(kanal(), QStringLiteral("kopiere"), argumente));
  } catch (const ChannelException&) {
    // An error reply or no handler: the ordinary clipboard takes it.
  }
  // With neither way successful nothing is remembered and no timer is armed.
  if (!platziert && !z.ablage->setzeText(text)) co_return false;

  // A copy that overtook this one while the channel answered owns the state now.
  z.timer.cancel();
  z.text = text;
  // The timer callback cannot await, so the clearing is started as a task of its own.
  std::function<void()> fire = [] { async::spawn(_raeume(), QStringLiteral("GeheimeAblage")); };
  z.timer = z.uhr->after(std::chrono::duration_cast<std::chrono::milliseconds>(frist), std::move(fire));
  co_return true;
}

QCoro::Task<> GeheimeAblage::raeumeJetzt() {
  // The remembered text is dropped by the clearing, so calling this twice finds nothing left to
  // compare the second time.
  zustand().timer.cancel();
  co_await _raeume();
}

QCoro::Task<> GeheimeAblage::_raeume() {
  Zustand& z = zustand();
  const std::optional<QString> gemerkt = std::move(z.text);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
  z.text.reset();
  z.timer.cancel();
  // Swapped before the first co_await: whoever asks during this clearing gets the completer of the
  // next one.
  async::Completer<> fertig = std::exchange(z.raeumung, async::Completer<>());
  if (gemerkt) {
    try {
      // An unreadable clipboard gives no value here and is left untouched as well.
      const std::optional<QString> jetzt = z.ablage->text();
      // Something else was copied meanwhile, or it is already empty: leave it alone.
      if (jetzt && *jetzt == *gemerkt && !(co_await _leereNativ())) z.ablage->setzeText(QString());
    } catch (...) {
    }
  }
  // Reached after an error too, since everything above is caught; those waiting are released in
  // any case.
  fertig.complete();
}

QCoro::Task<bool> GeheimeAblage::_leereNativ() {
  try {
    co_return istWahr(co_await zustand().kanaele->call(kanal(), QStringLiteral("leere")));
  } catch (...) {
    // Any failure counts as "not cleared", which makes _raeume empty the ordinary clipboard
    // itself.
    co_return false;
  }
}

void registriereAblageKanal(ChannelRegistry& kanaele) {
  ChannelRegistry::Handler handler = [](QString methode, QVariant argument) -> QCoro::Task<QVariant> {
    QClipboard* ablage =
        qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
    if (!ablage) throw ChannelException(QStringLiteral("NICHT_VERFUEGBAR"), QStringLiteral("keine Zwischenablage"));
    if (methode == QStringLiteral("kopiere")) {
      // setMimeData takes ownership, so the object is not deleted here.
      auto* daten = new QMimeData;
      daten->setText(argument.toMap().value(QStringLiteral("text")).toString());
      // Clipboard managers keep entries with this hint out of their history.
      daten->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
      ablage->setMimeData(daten);
      // The "sekunden" argument is not used by this handler; the countdown runs in kopiere. The
      // reply has to be a boolean for istWahr to accept it.
      co_return true;
    }
    if (methode == QStringLiteral("leere")) {
      // An empty text rather than no owner: a clipboard nobody owns offers pasting programs
      // data without a single format, which some of them cannot take.
      ablage->setText(QString());
      co_return true;
    }
    // Arrives in kopiere as a ChannelException, the one type it catches before turning to the
    // ordinary clipboard.
    throw ChannelException(QStringLiteral("UNBEKANNT"), QStringLiteral("unbekannte Methode ") + methode);
  };
  kanaele.setHandler(kanal(), std::move(handler));
}

}  // namespace kelto
