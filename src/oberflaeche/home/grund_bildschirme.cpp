/*
 * Builds the basic screens of the home view: the welcome, the wait during creation, the lock and
 * the closed key store. The last function registers the builders with Home under string keys, and
 * they share small helpers for the column, translated texts and button width. Creating an identity
 * moves through go() from "creating" to "phrase" once the awaited work is done. Tasks that wait
 * hold a UiWache and test it afterwards, because the widgets may be gone by then.
 */
#include "oberflaeche/home/grund_bildschirme.h"

#include "oberflaeche/home/home.h"
#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kelto {
namespace {

using bausteine::UmrissKnopf;

// A step screen: a scrollable column with 24 of margin.
QWidget* spalte(QVBoxLayout*& l, const char* name) {
  // The widget is created without a parent, so ownership passes to the caller; the layout goes
  // back through the reference for the builder to fill.
  auto* w = new QWidget;
  w->setObjectName(QString::fromLatin1(name));
  l = new QVBoxLayout(w);
  l->setContentsMargins(24, 40, 24, 24);
  l->setSpacing(0);
  l->setAlignment(Qt::AlignTop);
  return w;
}

TextAnsicht* text(const Home& h, const QString& key, const SchriftStil& stil, Slot slot) {
  // The translation is looked up once, at build time. The colour is a function that reads the
  // palette through the member pointer when called, so it is not tied to the palette of the build;
  // it keeps a reference to h, which must outlive the text.
  auto* t = new TextAnsicht(h.t(key), stil);
  t->setzeFarbQuelle([&h, slot] { return h.p().*slot; });
  return t;
}

// A button limited to 320 wide at the start of its line.
QWidget* knopfBreite(QWidget* knopf) {
  auto* zeile = new QWidget;
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(0, 0, 0, 0);
  knopf->setMaximumWidth(rahmen::kKnopfHoechstens);
  // The factor 1 lets the button take the width first, and the stretch behind it gets what exceeds
  // the maximum: in a line of 500 the button is 320 wide and 180 stay empty.
  l->addWidget(knopf, 1);
  l->addStretch(0);
  return zeile;
}

// Run by the button on the welcome screen and by its main action, so both take the same path.
void erstelle(Home& h) {
  h.geloescht = false;
  h.woerterKopiert = false;
  h.go(QStringLiteral("creating"));
  starteAufgabe("create identity", [wache = UiWache<Home>(&h)]() -> QCoro::Task<> {
    co_await wache->st().identitaetAnlegen();
    // Home can be destroyed during the wait; without this test go() would be called on a dead
    // object.
    if (!wache) co_return;
    wache->go(QStringLiteral("phrase"));
  });
}

QWidget* onboard(Home& h) {
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, "onboard");
  // The styles below take their colour from this copy, and the member pointer passed beside each
  // names the same colour for later reads. Change both together.
  const Pal p = h.p();
  auto* logo = new bausteine::Marke(h, QStringLiteral("K"));
  logo->setObjectName(QStringLiteral("logo"));
  l->addWidget(logo, 0, Qt::AlignLeft);
  l->addSpacing(20);
  l->addWidget(text(h, QStringLiteral("h1a"),
                    h.doto(p.text, 34, {.hoehe = 1.05, .abstand = std::nullopt, .gewicht = 700}), &Pal::text));
  l->addWidget(text(h, QStringLiteral("h1b"),
                    h.doto(p.accentText, 34, {.hoehe = 1.05, .abstand = std::nullopt, .gewicht = 700}),
                    &Pal::accentText));
  l->addSpacing(16);
  l->addWidget(text(h, QStringLiteral("intro"),
                    h.mono(p.textDim, 12, {.hoehe = 1.6, .abstand = std::nullopt, .gewicht = 400}), &Pal::textDim));
  l->addSpacing(18);
  for (const char* b : {"b1", "b2", "b3"}) {
    auto* zeile = new QHBoxLayout;
    zeile->setSpacing(10);
    auto* punkt = new QWidget;
    punkt->setFixedSize(5, 5);
    punkt->setObjectName(QStringLiteral("punkt"));
    auto* spalteL = new QVBoxLayout;
    // The margin above and the stretch below keep the square near the first line when the text
    // wraps.
    spalteL->setContentsMargins(0, 7, 0, 0);
    spalteL->addWidget(punkt);
    spalteL->addStretch(1);
    zeile->addLayout(spalteL);
    zeile->addWidget(text(h, QString::fromLatin1(b), h.mono(p.textFaint, 12), &Pal::textFaint), 1);
    l->addLayout(zeile);
    l->addSpacing(8);
    // The bullet square is painted in the accent.
    struct Maler : QObject {
      const Home& h;
      explicit Maler(const Home& hh, QObject* o) : QObject(o), h(hh) {}
      bool eventFilter(QObject* o, QEvent* e) override {
        // Other events go on to the widget; a handled paint returns true, which stops the widget's
        // own painting.
        if (e->type() != QEvent::Paint) return false;
        auto* wid = static_cast<QWidget*>(o);
        QPainter maler(wid);
        // The accent is read at each paint, so a changed palette shows at the next repaint.
        Kasten{Kasten::Ecken::alle(1), h.p().accent, std::nullopt, 0}.male(maler, wid->rect());
        return true;
      }
    };
    // installEventFilter takes no ownership, so the square is also the filter's parent and deletes
    // it.
    punkt->installEventFilter(new Maler(h, punkt));
  }
  l->addSpacing(22);
  auto* erstellen = new UmrissKnopf(h, h.t(QStringLiteral("create")), [&h] { erstelle(h); },
                                    {.accent = true,
                                     .fontSize = 12,
                                     .fuellung = &Pal::accentBox,
                                     .padding = std::nullopt,
                                     .rahmen = std::nullopt,
                                     .textColor = &Pal::onAccentBox,
                                     .weight = 600});
  erstellen->setObjectName(QStringLiteral("erstellen"));
  l->addWidget(knopfBreite(erstellen));
  l->addSpacing(8);
  l->addWidget(text(h, QStringLiteral("createNote"), h.mono(p.textFaint, 11), &Pal::textFaint));
  l->addSpacing(26);
  auto* karte = new bausteine::EinstellungsKarte(h, [&h] {
    // Cleared before the switch, so the restore screen does not start with an error left from
    // before.
    h.wiederherstellFehler.reset();
    h.go(QStringLiteral("restore"));
  });
  karte->setObjectName(QStringLiteral("wiederherstellen-link"));
  karte->inhalt()->addWidget(text(h, QStringLiteral("restoreLink"), h.schlicht(p.text, 13.5), &Pal::text));
  karte->inhalt()->addWidget(text(h, QStringLiteral("restoreLinkSub"), h.mono(p.textFaint, 11), &Pal::textFaint));
  l->addWidget(karte);
  l->addStretch(1);
  return w;
}

// Offers no control of its own: the task started in erstelle() leads on from here.
QWidget* arbeitet(Home& h) {
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, "creating");
  l->addStretch(1);
  auto* t = text(h, QStringLiteral("creating"),
                 h.mono(h.p().textDim, 12, {.hoehe = std::nullopt, .abstand = 1.8, .gewicht = 400}), &Pal::textDim);
  t->setzeGrossbuchstaben(true);
  t->setzeAusrichtung(Qt::AlignHCenter);
  l->addWidget(t);
  l->addStretch(1);
  return w;
}

QWidget* gesperrt(Home& h) {
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, "gesperrt");
  // One part of the free height goes above and two below: of 300 spare, 100 are above the text and
  // 200 under it.
  l->addStretch(1);
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("locked"))));
  l->addSpacing(10);
  l->addWidget(text(h, QStringLiteral("lockedSub"),
                    h.mono(h.p().textDim, 12, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}), &Pal::textDim));
  if (h.modalMeldung) {
    l->addSpacing(14);
    auto* meldung = new TextAnsicht(*h.modalMeldung, h.mono(h.p().accentText, 11.5));
    meldung->setObjectName(QStringLiteral("sperre-meldung"));
    l->addWidget(meldung);
  }
  l->addStretch(2);
  return w;
}

// The key store's retry: boots again; while a boot runs it reads "trying" and does nothing.
// It follows the state on every rebuild of the home view, and its own boot.
QWidget* nochmalKnopf(Home& h) {
  auto* halter = new QWidget;
  auto* l = new QHBoxLayout(halter);
  l->setContentsMargins(0, 0, 0, 0);
  // Shared, because the flag must survive the exchange of the button and is used by the click
  // action, the task and the redraw function.
  auto laeuft = std::make_shared<bool>(false);
  // The function refers to itself only through a weak pointer; a strong one would form a cycle and
  // never be freed.
  auto zeige = std::make_shared<std::function<void()>>();
  *zeige = [&h, halter, l, laeuft, selbst = std::weak_ptr(zeige)] {
    // True for a boot started by this button and for one the state reports from elsewhere.
    const bool bootLaeuft = *laeuft || h.st().bootLaeuft();
    auto* alt = halter->findChild<QWidget*>(QStringLiteral("schluesselspeicher-nochmal"));
    // The button already shows this state, so repeated signals do not replace it.
    if (alt && alt->property("laeuft").toBool() == bootLaeuft) return;
    std::function<void()> aktion;
    if (!bootLaeuft) {
      aktion = [&h, halter, laeuft, selbst] {
        *laeuft = true;
        // Swaps in the "trying" button, which has an empty action, before the boot starts, so a
        // second press cannot start another.
        if (auto z = selbst.lock()) (*z)();
        starteAufgabe("boot again", [wache = UiWache<QWidget>(halter), &h, laeuft, selbst]() -> QCoro::Task<> {
          co_await h.st().boot();
          // The guard watches the holder, since a rebuild may have removed this screen while the
          // boot ran.
          if (!wache) co_return;
          *laeuft = false;
          if (auto z = selbst.lock()) (*z)();
        });
      };
    }
    auto* knopf = new UmrissKnopf(
        h, h.t(bootLaeuft ? QStringLiteral("keyStoreTrying") : QStringLiteral("keyStoreRetry")), std::move(aktion));
    knopf->setObjectName(QStringLiteral("schluesselspeicher-nochmal"));
    knopf->setProperty("laeuft", bootLaeuft);
    knopf->setMaximumWidth(rahmen::kKnopfHoechstens);
    if (alt) {
      // replaceWidget returns the old layout item, which the caller must delete; the old button
      // itself is not deleted by it.
      delete l->replaceWidget(alt, knopf);
      // The old button remains a child of the holder until the event loop deletes it. Without its
      // name, findChild cannot pick it up if the function runs again before then. The deletion is
      // deferred because this can run inside that button's own click action.
      alt->setObjectName(QString());
      alt->deleteLater();
    } else {
      l->addWidget(knopf, 1);
      l->addStretch(0);
    }
  };
  (*zeige)();
  // The connection holds the strong pointer that keeps the function alive after this method
  // returns. With the holder as context it ends when the holder is destroyed, which also releases
  // the function.
  QObject::connect(&h, &Home::gebaut, halter, [zeige] { (*zeige)(); });
  return halter;
}

QWidget* schluesselspeicher(Home& h) {
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, "schluesselspeicher-zu");
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("keyStoreTitle"))));
  l->addSpacing(14);
  l->addWidget(text(h, QStringLiteral("keyStoreLinux"),
                    h.mono(h.p().textDim, 12, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}), &Pal::textDim));
  l->addSpacing(14);
  l->addWidget(new bausteine::HinweisKasten(h, h.t(QStringLiteral("keyStoreSafe")), false));
  l->addSpacing(22);
  l->addWidget(nochmalKnopf(h));
  l->addStretch(1);
  return w;
}

}  // namespace

void registriereGrundBildschirme(Home& home) {
  home.setzeHauptaktion(QStringLiteral("onboard"), [&home] { erstelle(home); });
  home.setzeBauer(QStringLiteral("onboard"), onboard);
  // The key must match the string that erstelle() passes to go().
  home.setzeBauer(QStringLiteral("creating"), arbeitet);
  home.setzeBauer(QStringLiteral("#gesperrt"), gesperrt);
  home.setzeBauer(QStringLiteral("#schluesselspeicher"), schluesselspeicher);
}

}  // namespace kelto
