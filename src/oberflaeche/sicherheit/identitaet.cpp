// The first start: onboarding, the busy screen and the twelve fresh words.
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// The bordered tile with the letter, 46 × 46.
class Logo : public QWidget {
 public:
  // The Home is kept by reference, so it has to outlive this widget. The same holds for the other
  // widgets and callbacks here that keep it.
  explicit Logo(const Home& h) : _h(h) {
    setObjectName(QStringLiteral("logo"));
    setFixedSize(46, 46);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The palette is fetched on each paint and not stored, so a repaint is enough to pick up
    // changed colours.
    const Pal p = _h.p();
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    Kasten{Kasten::Ecken::alle(8), std::nullopt, p.line, 1}.male(maler, rect());
    bausteine::maleText(maler, rect(),
                        _h.doto(p.accent, 22, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 900}),
                        QStringLiteral("K"));
  }

 private:
  const Home& _h;
};

// An 18 × 18 arc turning once a second while shown.
class Kreisel : public QWidget {
 public:
  explicit Kreisel(const Home& h) : _h(h) {
    setObjectName(QStringLiteral("kreisel"));
    setFixedSize(18, 18);
    // With motion switched off the timer is never started, and the arc stands still at its initial
    // angle.
    if (!bewegung::aus()) {
      connect(&_takt, &QTimer::timeout, this, [this] {
        // 18 degrees every 50 ms makes 20 steps, or 360 degrees, per second. The modulo keeps the
        // angle below 360: 342 + 18 becomes 0.
        _winkel = (_winkel + 18) % 360;
        update();
      });
      _takt.start(50);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    QPen stift(QColor::fromRgba(_h.p().accent), 1.6);
    stift.setCapStyle(Qt::RoundCap);
    maler.setPen(stift);
    // QPainter counts angles in sixteenths of a degree, anticlockwise, so the minus sign makes the
    // arc turn clockwise. A span of 270 leaves a quarter open. The inset of 1.5 leaves room for
    // half the pen width, 0.8, inside the 18 pixels.
    maler.drawArc(QRectF(1.5, 1.5, 15, 15), -_winkel * 16, 270 * 16);
  }

 private:
  const Home& _h;
  QTimer _takt;
  int _winkel = 90;
};

// Builds the start page from top to bottom. The notices depend on three states read once here:
// signed out, wiped and a failed creation. The string that registriereIdentitaet hands to
// folgeZustand is made of the same three, so a further notice needs its state added there too.
QWidget* onboard(Sicherheit& s) {
  Home& h = s.h;
  const Pal p = h.p();
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("onboard"));
  l->addWidget(new Logo(h), 0, Qt::AlignLeft);
  l->addSpacing(20);
  l->addWidget(text(h, h.t(QStringLiteral("h1a")) + QLatin1Char('\n') + h.t(QStringLiteral("h1b")),
                    h.doto(p.text, 28, {.hoehe = 1.1, .abstand = std::nullopt, .gewicht = 800}), &Pal::text));
  l->addSpacing(16);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("intro"))));
  l->addSpacing(18);
  for (const char* b : {"b1", "b2", "b3"}) l->addWidget(bausteine::bullet(h, h.t(QString::fromLatin1(b))));
  // Each box brings its own gap, so the page has no empty space when no notice applies.
  const auto kasten = [&](const QString& inhalt, const char* name) {
    l->addSpacing(10);
    auto* k = new bausteine::HinweisKasten(h, inhalt, true);
    k->setObjectName(QString::fromLatin1(name));
    l->addWidget(k);
  };
  // The three conditions are independent, so several boxes can appear at once, in this order.
  if (s.d.abgemeldet()) kasten(abgemeldetText(h, s.d.abmelderName()), "abgemeldet");
  if (h.geloescht) kasten(h.t(QStringLiteral("wiped")), "geloescht");
  if (s.anlegeFehler) kasten(*s.anlegeFehler, "anlege-fehler");
  l->addSpacing(22);
  l->addWidget(knopfBreite(hauptKnopf(
      h, h.t(QStringLiteral("create")), [&s] { s.erstelle(); }, "erstellen")));
  l->addSpacing(8);
  l->addWidget(notiz(h, h.t(QStringLiteral("createNote"))));
  l->addSpacing(26);
  auto* linie = new QWidget;
  linie->setObjectName(QStringLiteral("trennlinie"));
  linie->setFixedHeight(1);
  // A plain QWidget fills its background from the Window role only with this flag set; without it
  // the line would not show.
  linie->setAutoFillBackground(true);
  QPalette lp = linie->palette();
  lp.setColor(QPalette::Window, QColor::fromRgba(p.divider));
  linie->setPalette(lp);
  l->addWidget(linie);
  l->addSpacing(14);
  l->addWidget(verweis(
                   h, h.t(QStringLiteral("restoreLink")),
                   [&h, &s] {
                     // Everything left from an earlier attempt is cleared before the page changes,
                     // so the restore page starts with an empty field, and a failed creation is no
                     // longer reported on return to the start page.
                     h.woerterEingabe->clear();
                     h.wiederherstellFehler.reset();
                     s.anlegeFehler.reset();
                     h.go(QStringLiteral("restore"));
                   },
                   "wiederherstellen-link"),
               0, Qt::AlignLeft);
  l->addSpacing(2);
  l->addWidget(notiz(h, h.t(QStringLiteral("restoreLinkSub"))));
  l->addStretch(1);
  return w;
}

// The waiting page has no controls of its own: erstelle() opens it and leaves it again when the
// task ends. The stretches above and below keep the content centred vertically.
QWidget* arbeitet(Sicherheit& s) {
  Home& h = s.h;
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("creating"));
  l->addStretch(1);
  l->addWidget(new Kreisel(h), 0, Qt::AlignHCenter);
  l->addSpacing(14);
  auto* t = text(h, h.t(QStringLiteral("creating")),
                 h.mono(h.p().textDim, 12, {.hoehe = std::nullopt, .abstand = 1.8, .gewicht = 400}), &Pal::textDim);
  t->setzeGrossbuchstaben(true);
  t->setzeAusrichtung(Qt::AlignHCenter);
  l->addWidget(t);
  l->addStretch(1);
  return w;
}

// Shows the words and leads on to the "secure" page. If there is no fresh phrase, the list is
// empty, and woerterKopierknopf then returns a disabled button.
QWidget* phrase(Sicherheit& s) {
  Home& h = s.h;
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("phrase"));
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("phraseTitle")).toUpper()));
  l->addSpacing(10);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("phraseSub"))));
  l->addSpacing(18);
  const QStringList woerter = s.d.frischePhrase().value_or(QStringList());
  l->addWidget(woerterGitter(h, woerter, 15, 0));
  l->addSpacing(16);
  // The flag has to be set before the rebuild: the new pass through phrase() hands it in as
  // kopiert, and that is what makes the confirmation appear below the button.
  for (QWidget* teil : woerterKopierknopf(s, woerter, h.woerterKopiert, [&h] {
         h.woerterKopiert = true;
         h.neuBauen();
       }))
    l->addWidget(teil);
  l->addSpacing(16);
  l->addWidget(new bausteine::HinweisKasten(h, h.t(QStringLiteral("phraseWarn")), true));
  l->addSpacing(18);
  l->addWidget(knopfBreite(hauptKnopf(
      h, h.t(QStringLiteral("phraseDone")),
      [&h] {
        h.st().phraseBestaetigt();
        h.go(QStringLiteral("secure"));
      },
      "phrase-fertig")));
  l->addStretch(1);
  return w;
}

}  // namespace

// Filled in two stages: a known name first goes into its own phrase, which then replaces {von} in
// the full sentence. Without a name {von} is replaced by nothing, so the placeholder never reaches
// the screen.
QString abgemeldetText(const Home& h, const std::optional<QString>& von) {
  const QString name = von ? fuelle(h.t(QStringLiteral("abgemeldetVon")), u"{name}", data::isoliert(*von)) : QString();
  return fuelle(h.t(QStringLiteral("abgemeldetHinweis")), u"{von}", name);
}

// Returns the button and, if kopiert is set, the confirmation below it; the caller puts both into
// its layout. nachKopie runs only after a successful copy and only while the Home still exists.
QList<QWidget*> woerterKopierknopf(Sicherheit& s, const QStringList& woerter, bool kopiert,
                                   std::function<void()> nachKopie) {
  Home& h = s.h;
  std::function<void()> aktion;
  if (!woerter.isEmpty()) {
    aktion = [&s, woerter, nachKopie = std::move(nachKopie)] {
      // Words and callback are captured by value, so the running task does not depend on the
      // button, which a rebuild can remove in the meantime.
      starteAufgabe("copy words", [wache = UiWache<Home>(&s.h), &s, woerter, nachKopie]() -> QCoro::Task<> {
        bool ok = false;
        try {
          // An exception and a plain false are treated alike: both end in the failure hint.
          ok = co_await s.d.kopiereGeheim(woerter.join(QLatin1Char(' ')), SicherheitDienste::kWoerterFrist);
        } catch (const std::exception&) {
          ok = false;
        }
        // The Home may have gone during the wait, so this check must come before anything that
        // touches it.
        if (!wache) co_return;
        if (ok) {
          nachKopie();
        } else {
          wache->hinweis(wache->t(QStringLiteral("copySecretFailed")));
        }
      });
    };
  }
  QWidget* knopf = umrissKnopf(h, h.t(QStringLiteral("copy")), std::move(aktion), "woerter-kopieren");
  knopf->setEnabled(!woerter.isEmpty());
  QList<QWidget*> teile{knopfBreite(knopf)};
  if (kopiert) {
    // The 60 is written out here and not derived from kWoerterFrist, so a change to that constant
    // has to be repeated here.
    auto* notiz =
        text(h, fuelle(h.t(QStringLiteral("copiedWords")), u"{s}", QStringLiteral("60")),
             h.mono(h.p().accentText, 11, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}), &Pal::accentText);
    notiz->setObjectName(QStringLiteral("woerter-kopiert"));
    notiz->setAccessibleName(notiz->text());
    zugang::kuendigeAn(notiz);
    notiz->setContentsMargins(0, 8, 0, 0);
    teile.append(notiz);
  }
  return teile;
}

// Clears what an earlier attempt left, so that fresh words do not appear as already copied, then
// shows the busy page and starts the task. Success leads to "phrase", failure back to "onboard".
void Sicherheit::erstelle() {
  h.geloescht = false;
  h.woerterKopiert = false;
  anlegeFehler.reset();
  h.go(QStringLiteral("creating"));
  starteAufgabe("create identity", [wache = UiWache<Home>(&h), this]() -> QCoro::Task<> {
    std::exception_ptr fehler;
    // The exception is only stored here, so that the check of wache comes before either outcome
    // touches a page.
    try {
      co_await wache->st().identitaetAnlegen();
    } catch (...) {
      fehler = std::current_exception();
    }
    if (!wache) co_return;
    if (fehler) {
      // Back where it started, with the reason.
      anlegeFehler = fehlerText(h, fehler);
      // The error text has to be set by now, because onboard() reads it while building the page.
      wache->go(QStringLiteral("onboard"));
      co_return;
    }
    wache->go(QStringLiteral("phrase"));
  });
}

void registriereIdentitaet(Sicherheit& s) {
  s.h.setzeHauptaktion(QStringLiteral("onboard"), [&s] { s.erstelle(); });
  s.h.setzeBauer(QStringLiteral("onboard"), [&s](Home&) { return onboard(s); });
  // Joins the three states behind the notices into one comparable string. With none of them set it
  // is "||"; signed out by an unknown device gives "-||". The dash keeps that case apart from not
  // being signed out at all.
  s.h.folgeZustand(QStringLiteral("onboard"), [&s] {
    return QStringList{s.d.abgemeldet() ? s.d.abmelderName().value_or(QStringLiteral("-")) : QString(),
                       s.h.geloescht ? QStringLiteral("1") : QString(), s.anlegeFehler.value_or(QString())}
        .join(u'|');
  });
  // These two pages register no state to follow; phrase() asks for its rebuild itself after a
  // copy.
  s.h.setzeBauer(QStringLiteral("creating"), [&s](Home&) { return arbeitet(s); });
  s.h.setzeBauer(QStringLiteral("phrase"), [&s](Home&) { return phrase(s); });
}

}  // namespace kelto
