#include "oberflaeche/home/home.h"

#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/formatierter_text.h"
#include "oberflaeche/kit/ansicht/mehrzeilen_feld.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/kel_thema.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QWindow>

#include <qcoro/qcorosignal.h>

#include <cmath>

namespace kelto {
namespace {

// Marks an input so that the input method learns nothing from it.
template <typename Feld>
Feld* geheimesFeld(Feld* f, const char* name) {
  f->setObjectName(QString::fromLatin1(name));
  f->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  f->hide();
  return f;
}

// A widget of the last frame leaves the screen at once; it is deleted once control is
// back in the event loop (a button's own action may be running inside it).
void entsorge(QWidget* w) {
  if (!w) return;
  w->hide();
  w->deleteLater();
}

// Where a person was on a screen: the scroll position of each scroll area (in the order of
// the widget tree) and the focused widget's name.
struct Lage {
  QList<int> rollen;
  QString fokus;
};

Lage merkeLage(QWidget* bildschirm) {
  Lage l;
  for (auto* a : bildschirm->findChildren<QAbstractScrollArea*>()) l.rollen.append(a->verticalScrollBar()->value());
  QWidget* f = QApplication::focusWidget();
  if (f && bildschirm->isAncestorOf(f)) l.fokus = f->objectName();
  return l;
}

// Lays the rebuilt screen out now and puts the person back where they were.
void stelleLageHer(QWidget* bildschirm, const Lage& l) {
  QList<QWidget*> alle{bildschirm};
  alle += bildschirm->findChildren<QWidget*>();
  for (QWidget* w : alle) {
    if (w->layout()) w->layout()->activate();
  }
  const auto flaechen = bildschirm->findChildren<QAbstractScrollArea*>();
  for (qsizetype i = 0; i < flaechen.size() && i < l.rollen.size(); ++i) {
    flaechen[i]->verticalScrollBar()->setValue(l.rollen[i]);
  }
  if (!l.fokus.isEmpty()) {
    for (auto* w : bildschirm->findChildren<QWidget*>(l.fokus)) {
      if (w->isVisibleTo(bildschirm) && w->focusPolicy() != Qt::NoFocus) {
        w->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
}

ThemaRef themaMitId(const QList<ThemaRef>& liste, const QString& id) {
  for (const auto& t : liste) {
    if (t->id == id) return t;
  }
  return liste.isEmpty() ? nullptr : liste.front();
}

// The tab bar: three equal tabs, the current one in Pal::text under a 2 px accent line.
class ReiterLeiste : public QWidget {
 public:
  // `vorher` is the tab that was current when the bar was last built (-1: none); the labels
  // whose state changed fade to their new colour.
  ReiterLeiste(Home& home, int vorher) : QWidget(&home), _home(home) {
    setObjectName(QStringLiteral("reiter"));
    auto* zeile = new QHBoxLayout(this);
    zeile->setContentsMargins(0, 1, 0, 0);
    zeile->setSpacing(0);
    const char* texte[] = {"navChats", "navId", "navSet"};
    for (int i = 0; i < 3; ++i) {
      const QString key = navigation::kReiter[i];
      auto* tab = new Tab(home, home.t(QString::fromLatin1(texte[i])).toUpper(), i, vorher);
      tab->setObjectName(QStringLiteral("reiter-") + key);
      tab->setzeAktion([&home, key] { home.go(key); });
      zeile->addWidget(tab, 1);
    }
  }
  QSize sizeHint() const override { return {300, _hoehe()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _home.p();
    QPainter maler(this);
    maler.fillRect(rect(), QColor::fromRgba(p.bar));
    maler.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(p.divider));
  }

 private:
  class Tab : public Bedienbar {
   public:
    Tab(Home& home, QString label, int index, int vorher)
        : _home(home), _label(std::move(label)), _index(index), _warAktuell(vorher == index) {
      setAccessibleName(_label);
      setzeArt(Art::reiter);
      setzeMarkiert(aktuell());
      if (vorher >= 0 && _warAktuell != aktuell() && !bewegung::aus()) {
        _farbWechsel = new Steuerung(160, this);
        connect(_farbWechsel, &Steuerung::wertGeaendert, this, qOverload<>(&QWidget::update));
        _farbWechsel->vorwaerts();
      }
    }
    bool aktuell() const { return navigation::reiterVon(_home.screen) == _index; }
    QRgb farbe() const {
      const Pal p = _home.p();
      const QRgb jetzt = aktuell() ? p.text : p.textFaint;
      if (!_farbWechsel || !_farbWechsel->laeuft()) return jetzt;
      return mischeFarbe(_warAktuell ? p.text : p.textFaint, jetzt, bewegung::easeOutCubic(_farbWechsel->wert()));
    }
    SchriftStil stil() const {
      // The tab bar's text never grows on step screens: it shows only on tab keys.
      return schriften::stil(_home.schriftThema().monoSchrift, 500, farbe(), 1.2, 10.5, 1.4, u"chats");
    }
    QSize sizeHint() const override {
      return {std::max(80, minimumSizeHint().width()),
              static_cast<int>(std::ceil(11 + bausteine::zeilenHoehe(stil()) + 15))};
    }
    // The label and a gap on each side: a long label ("EINSTELLUNGEN") takes room from the
    // shorter ones instead of running into the pane's edge.
    QSize minimumSizeHint() const override {
      const double text = QFontMetricsF(stil().font()).horizontalAdvance(_label);
      return {static_cast<int>(std::ceil(text)) + 2 * kLuft, 0};
    }
    static constexpr int kLuft = 12;

   protected:
    void paintEvent(QPaintEvent*) override {
      const Pal p = _home.p();
      QPainter maler(this);
      if (aktuell()) {
        maler.fillRect(QRectF(0, 0, width(), 2), QColor::fromRgba(p.accent));
      }
      bausteine::maleZustand(maler, p, QRectF(0, 2, width(), height() - 2), Kasten::Ecken::alle(6), fokussiert(),
                             schwebt(), p.bar);
      bausteine::maleText(maler, QRectF(0, 11, width(), height() - 26), stil(), _label);
    }

   private:
    Home& _home;
    QString _label;
    int _index;
    bool _warAktuell;
    Steuerung* _farbWechsel = nullptr;
  };
  int _hoehe() const {
    const auto* tab = findChild<Bedienbar*>();
    return tab ? tab->sizeHint().height() + 1 : 50;
  }
  Home& _home;
};

// A screen that comes with its own issue: an empty view keyed by its screen key.
class LeererBildschirm : public QWidget {
 public:
  explicit LeererBildschirm(const QString& key) { setObjectName(QStringLiteral("bildschirm-") + key); }
};

// The right pane with nothing chosen, its text centred, 32 of margin: beside a list of chats
// the hint to choose one, beside an empty list how one comes.
QWidget* nichtsGewaehlt(Home& h) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("nichts-gewaehlt"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(32, 32, 32, 32);
  auto* text = new TextAnsicht(h.t(h.st().hatChats() ? QStringLiteral("chooseChat") : QStringLiteral("noChats")),
                               h.mono(h.p().textFaint, 12, {.hoehe = 1.6, .abstand = std::nullopt, .gewicht = 400}));
  text->setObjectName(QStringLiteral("nichts-gewaehlt-text"));
  text->setzeAusrichtung(Qt::AlignHCenter);
  text->setzeFarbQuelle([&h] { return h.p().textFaint; });
  l->addStretch(1);
  l->addWidget(text);
  l->addStretch(1);
  return w;
}

// The slide of a tab change: both screens as pictures, fading and sliding for 220 ms.
class Uebergang : public QWidget {
 public:
  Uebergang(QWidget* eltern, QPixmap alt, QPixmap neu, int richtung)
      : QWidget(eltern), _alt(std::move(alt)), _neu(std::move(neu)), _richtung(richtung), _lauf(220, this) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(&_lauf, &Steuerung::wertGeaendert, this, [this] { update(); });
    QObject::connect(&_lauf, &Steuerung::fertig, this, [this] { deleteLater(); });
    _lauf.vorwaerts();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const double v = _lauf.wert();
    QPainter maler(this);
    const double breite = width() * 0.06 * _richtung;
    maler.setOpacity(1 - bewegung::easeInCubic(v));
    maler.drawPixmap(QPointF(-breite * bewegung::easeInCubic(v), 0), _alt);
    const double rein = bewegung::easeOutCubic(v);
    maler.setOpacity(rein);
    maler.drawPixmap(QPointF(breite * (1 - rein), 0), _neu);
  }

 private:
  QPixmap _alt, _neu;
  int _richtung;
  Steuerung _lauf;
};

}  // namespace

Home::Home(HomeDienste& st, QWidget* eltern)
    : QWidget(eltern),
      eingabe(geheimesFeld(new MehrzeilenFeld(this), "eingabe")),
      suchEingabe(geheimesFeld(new QLineEdit(this), "suchEingabe")),
      adressEingabe(geheimesFeld(new MehrzeilenFeld(this), "adressEingabe")),
      pinEingabe(geheimesFeld(new QLineEdit(this), "pinEingabe")),
      passwortEingabe(geheimesFeld(new QLineEdit(this), "passwortEingabe")),
      passwortWiederholung(geheimesFeld(new QLineEdit(this), "passwortWiederholung")),
      woerterEingabe(geheimesFeld(new MehrzeilenFeld(this), "woerterEingabe")),
      tastenfang(new QWidget(this)),
      _st(st),
      _routen(new RoutenStapel(this)),
      _wechsel(350) {
  setObjectName(QStringLiteral("home"));
  sprache = data::startSprache(QLocale::system());
  themen = themen::bauThemen();
  thema = themen.front();
  tastenfang->setObjectName(QStringLiteral("Tastenfang"));
  tastenfang->setFocusPolicy(Qt::ClickFocus);  // never reached by Tab
  tastenfang->setGeometry(0, 0, 0, 0);
  // It takes the focus at every change of screen: a screen reader names the screen by it.
  zugang::alsSeite(tastenfang);
  setFocusPolicy(Qt::NoFocus);
  // A page, sheet or dialog on top keeps assistive technology to itself, with the snack bar.
  zugang::alsEbenenWurzel(this, [this] {
    QList<QWidget*> oben;
    if (QWidget* ebene = obersteEbene()) {
      oben << ebene;
      if (QWidget* hinweis = _routen->hinweis(); hinweis && hinweis->isVisible()) oben << hinweis;
    }
    return oben;
  });

  connect(&_wechsel, &Steuerung::wertGeaendert, this, &Home::wechselTakt);
  connect(&_wechsel, &Steuerung::fertig, this, [this] {
    altesThema.reset();
    app_thema::anzeigeThema().setze(thema);
    baue();
  });
  _st.horche(this, [this] { aktualisiere(); });
  connect(_routen, &RoutenStapel::geschlossen, this, [this](bool fokusZurueck) {
    if (!fokusZurueck) sorgeFuerFokus(true);
  });
  _st.setzeMetadatenFrage(this, [this](QString grund) { return frageMetadaten(std::move(grund)); });
  _st.pruefeSprache();
  connect(qApp, &QApplication::focusChanged, this, &Home::fokusNachfassen);
  _wanderTakt.setTimerType(Qt::CoarseTimer);
  connect(&_wanderTakt, &QTimer::timeout, this, &Home::wanderSchritt);
  setzeMeldetexte();
  // The placeholder changes its text with the first chat and the last.
  folgeZustand(QStringLiteral("#nichts"),
               [this] { return _st.hatChats() ? QStringLiteral("1") : QStringLiteral("0"); });
  baue();
  starteAufgabe("boot", [this] { return starte(); });
}

Home::~Home() {
  zugang::alsEbenenWurzel(this, {});
  _routen->nimmAlle();
  _wanderTakt.stop();
  _wechsel.stop();
  disconnect(qApp, nullptr, this, nullptr);
  _st.hoereAuf(this);
  _st.loescheMetadatenFrage(this);
}

QString Home::t(const QString& key) const { return data::textFuer(sprache, key); }

Pal Home::p() const {
  if (!altesThema) return thema->pal;
  return Pal::lerp(altesThema->pal, thema->pal, bewegung::easeInOut(_wechsel.wert()));
}

const Thema& Home::schriftThema() const {
  if (altesThema && _wechsel.wert() < 0.5) return *altesThema;
  return *thema;
}

void Home::setzeBauer(const QString& key, Bauer bauer) {
  _bauer.insert(key, std::move(bauer));
  _gebauterSchluessel.clear();
  baue();
}

void Home::setzeHauptaktion(const QString& key, std::function<void()> aktion) {
  _hauptaktionen.insert(key, std::move(aktion));
}

// --- start-up and changes ---

QCoro::Task<> Home::starte() {
  UiWache<Home> wache(this);
  co_await _st.boot();
  if (!wache) co_return;
  screen = _st.hatIdentitaet() ? QStringLiteral("chats") : QStringLiteral("onboard");
  baue();
}

void Home::aktualisiere() {
  const bool bereit = _st.bereit();
  const bool identitaet = _st.hatIdentitaet();
  const bool gesperrt = _st.gesperrt();
  const bool geradeGesperrt = gesperrt && !warGesperrt;
  const bool identitaetWeg = bereit && !identitaet && hatteIdentitaet;
  warGesperrt = gesperrt;
  hatteIdentitaet = identitaet;
  if (geradeGesperrt || identitaetWeg) raeumeOberflaecheAuf();
  if (identitaetWeg) {
    _st.raeumeGeheimeAblage();
    filter = QStringLiteral("alle");
    archivAnsicht = false;
  }
  if (bereit && !identitaet && !gesperrt && QStringList({"chats", "chat", "id", "set"}).contains(screen)) {
    screen = QStringLiteral("onboard");
    chatId.reset();
  }
  uebernimmEinstellungen();
  const QString gezeigt = _gebauterSchluessel.mid(2);
  if (const auto stand = _staende.value(gezeigt)) {
    if (stand() != _gebauterStand) _gebauterSchluessel.clear();
  } else if (_folgen.contains(gezeigt)) {
    _gebauterSchluessel.clear();
  }
  baue();
}

void Home::raeumeOberflaecheAuf() {
  _routen->nimmAlle();
  _routen->entferneHinweise();
  blattOffen = false;
  panikOffen = false;
  modalMeldung.reset();
  modal.reset();
  stickSchritt.reset();
  faktorInArbeit.reset();
  pruefnummer.reset();
  pruefnummerFehler.reset();
  antwortAuf.reset();
  bearbeitet.reset();
  suchEingabe->clear();
  belegPruefung.clear();
  aufgedeckt.clear();
  pinEingabe->clear();
  passwortEingabe->clear();
  passwortWiederholung->clear();
  adressEingabe->clear();
  woerterEingabe->clear();
  verwirfLaufendeAufnahme();
}

void Home::verwirfLaufendeAufnahme() {
  if (!aufnahmeSeit) return;
  aufnahmeSeit.reset();
  if (_aufnahmeVerwerfer) _aufnahmeVerwerfer();
}

void Home::setzeMeldetexte() {
  Meldetexte m;
  m.fernWarnung = t(QStringLiteral("wipeNotify"));
  m.einzelTitel = t(QStringLiteral("notifOne"));
  m.hintergrundTitel = t(QStringLiteral("bgNotifTitle"));
  m.hintergrundText = t(QStringLiteral("bgNotifText"));
  m.viele = [wache = QPointer<Home>(this), fallback = sprache](int n) {
    const QString text = data::textFuer(wache ? wache->sprache : fallback, u"notifMany");
    QString aus = text;
    const qsizetype i = aus.indexOf(u"{n}");
    if (i >= 0) aus.replace(i, 3, QString::number(n));
    return aus;
  };
  _st.setzeMeldetexte(std::move(m));
}

void Home::lebenszyklus(Qt::ApplicationState zustand) {
  if (zustand == Qt::ApplicationActive) {
    _st.vordergrund(true);
  } else if (zustand == Qt::ApplicationHidden || zustand == Qt::ApplicationSuspended) {
    verwirfLaufendeAufnahme();
    _st.vordergrund(false);
  }
}

// --- navigation ---

void Home::go(const QString& key) {
  if (screen == QLatin1StringView("chat") && key != QLatin1StringView("chat")) scrollChat.reset();
  // Leaving a conversation or opening one covers its spoilers again.
  aufgedeckt.clear();
  richtung = navigation::richtungNach(screen, key, richtung);
  screen = key;
  blattOffen = false;
  panikOffen = false;
  baue();
  if (key == QLatin1StringView("set")) _st.pruefeFunk();
}

std::optional<QString> Home::zurueckZiel() const {
  return navigation::zurueckZiel({screen, modal, panikOffen, blattOffen, _st.gesperrt()});
}

void Home::gehZurueck() {
  const auto ziel = zurueckZiel();
  if (!ziel) return;
  if (*ziel == QLatin1StringView("#enroll")) {
    modal.reset();
    stickSchritt.reset();
  } else if (*ziel == QLatin1StringView("#panic")) {
    panikOffen = false;
  } else if (*ziel == QLatin1StringView("#sheet")) {
    blattOffen = false;
  } else if (*ziel == QLatin1StringView("onboard")) {
    screen = *ziel;
    wiederherstellFehler.reset();
  } else if (*ziel == QLatin1StringView("id") && screen == QLatin1StringView("secure") &&
             _hauptaktionen.contains(QStringLiteral("secure"))) {
    _hauptaktionen.value(QStringLiteral("secure"))();
    return;
  } else {
    go(*ziel);
    return;
  }
  baue();
}

void Home::wischeZuReiter(int schritt) {
  const qsizetype i = navigation::kReiter.indexOf(screen);
  if (i < 0) return;
  const qsizetype neu = i + schritt;
  if (neu < 0 || neu >= navigation::kReiter.size()) return;
  richtung = schritt;
  screen = navigation::kReiter[neu];
  blattOffen = false;
  panikOffen = false;
  baue();
}

// --- keys ---

std::function<void()> Home::hauptKnopf() {
  // What lies under a route never acts on a key.
  if (!_st.bereit() || _st.gesperrt() || modal || panikOffen || blattOffen || _routen->anzahl() > 0) return {};
  if (screen == QLatin1StringView("phrase")) {
    return [this] {
      _st.phraseBestaetigt();
      go(QStringLiteral("secure"));
    };
  }
  if (screen == QLatin1StringView("test")) {
    if (_st.testLaeuft()) return {};
    return [this] { _st.verbindungPruefen(); };
  }
  for (const char* k : {"onboard", "secure", "restore", "add"}) {
    if (screen == QLatin1StringView(k)) return _hauptaktionen.value(screen);
  }
  return {};
}

void Home::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    e->accept();
    // A route above the home view closes first, as a dialog takes Escape itself.
    if (!_routen->nimmOben(false)) gehZurueck();
    return;
  }
  if (istAktivierung(e)) {
    if (const auto aktion = hauptKnopf()) {
      e->accept();
      aktion();
      return;
    }
  }
  QWidget::keyPressEvent(e);
}

bool Home::eventFilter(QObject* o, QEvent* e) {
  if (o == _bildschirm && (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease)) {
    const auto* m = static_cast<QMouseEvent*>(e);
    if (e->type() == QEvent::MouseButtonPress) {
      _ziehen = std::pair{m->globalPosition(), uhr::jetztMs()};
    } else if (_ziehen) {
      const double ms = std::max<qint64>(1, uhr::jetztMs() - _ziehen->second);
      const double weg = m->globalPosition().x() - _ziehen->first.x();
      _ziehen.reset();
      // A click that jitters a few pixels is no swipe, however quick it was.
      if (std::abs(weg) < QGuiApplication::styleHints()->startDragDistance()) return QWidget::eventFilter(o, e);
      if (const int schritt = wischSchritt(weg * 1000.0 / ms)) wischeZuReiter(schritt);
    }
  }
  return QWidget::eventFilter(o, e);
}

QWidget* Home::obersteEbene() const {
  if (QWidget* route = _routen->oben(); route && route->isVisible()) return route;
  if (_ueberlagerung && _ueberlagerung->isVisible()) return _ueberlagerung;
  return nullptr;
}

namespace {
// The first control of a sheet or dialog takes the focus, else the layer itself: Tab goes round
// its controls from there.
void fokusIn(QWidget* ebene) {
  const QList<QWidget*> stellen = fokusStellen(ebene);
  (stellen.isEmpty() ? ebene : stellen.front())->setFocus(Qt::OtherFocusReason);
}
}  // namespace

void Home::sorgeFuerFokus(bool zurueckholen) {
  if (fokusFuer == screen && !zurueckholen) return;
  fokusFuer = screen;
  // Where the focus fell as a route closed; a place chosen after that (the input after "reply")
  // is no fall.
  const QPointer<QWidget> gefallen = zurueckholen ? QApplication::focusWidget() : nullptr;
  QTimer::singleShot(0, this, [this, zurueckholen, gefallen] {
    QWidget* jetzt = QApplication::focusWidget();
    // A route or overlay keeps the focus it took, and gets it back where it lost it.
    if (QWidget* ebene = obersteEbene()) {
      if (jetzt != ebene && !ebene->isAncestorOf(jetzt)) fokusIn(ebene);
      return;
    }
    // The user or the screen put the focus somewhere: it stays, unless a route that held
    // it just closed, its former holder is gone and the focus is still where it fell (then the
    // catcher or the screen's input takes it back).
    const bool gesetzt = jetzt && jetzt != tastenfang && jetzt != this && isAncestorOf(jetzt) && jetzt->isVisible();
    if (gesetzt && (!zurueckholen || jetzt != gefallen)) return;
    QWidget* ziel = tastenfang;
    if (screen == QLatin1StringView("restore") && woerterEingabe->isVisible()) ziel = woerterEingabe;
    if (screen == QLatin1StringView("add") && adressEingabe->isVisible()) ziel = adressEingabe;
    ziel->setFocus(Qt::OtherFocusReason);
  });
}

void Home::fokusNachfassen(QWidget*, QWidget* neu) {
  if (!isVisible() || !isActiveWindow()) return;
  // The keys stay on the top sheet or dialog: when its focused control went away (removed,
  // hidden) or the focus moved behind it, its first control takes the focus.
  if (QWidget* ebene = obersteEbene()) {
    if (neu != ebene && !ebene->isAncestorOf(neu) && (!neu || neu->window() == window())) fokusIn(ebene);
    return;
  }
  // The focused element went away (a dialog closed, a field left the screen): care again.
  if (neu == nullptr) {
    fokusFuer.reset();
    sorgeFuerFokus();
  }
}

// --- theme ---

void Home::wechsleThema(const ThemaRef& ziel, std::int64_t dauerMs, bool sofort) {
  if (!ziel) return;
  if (ziel->id == thema->id && !altesThema) return;
  if (sofort || bewegung::aus()) {
    _wechsel.stop();
    altesThema.reset();
    thema = ziel;
    app_thema::anzeigeThema().setze(ziel);
    baue();
    return;
  }
  if (altesThema) {
    // Continue from what is on screen: the blended palette and the fonts showing now.
    auto zwischen = std::make_shared<Thema>(schriftThema());
    zwischen->id = QStringLiteral("_zwischen");
    zwischen->namen = {{QStringLiteral("en"), QString()}};
    zwischen->pal = p();
    zwischen->chiffreZeichen = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    altesThema = zwischen;
  } else {
    altesThema = thema;
  }
  thema = ziel;
  _wechsel.setzeDauer(dauerMs);
  _wechsel.vorwaerts();
}

void Home::wechselTakt(double wert) {
  if (wert >= 0.5 && app_thema::anzeigeThema().wert() != thema) app_thema::anzeigeThema().setze(thema);
  baue();
}

QCoro::Task<> Home::waehleThema(QString id) {
  auto e = _st.einstellungen();
  if (id != e.thema) {
    themaVomNutzer = true;
    e.thema = id;
    UiWache<Home> wache(this);
    std::exception_ptr fehler;
    try {
      co_await _st.setzeEinstellungen(e);
    } catch (...) {
      fehler = std::current_exception();
    }
    if (wache) wache->themaVomNutzer = false;
    if (fehler) std::rethrow_exception(fehler);
    co_return;
  }
  const ThemaRef ziel = themaMitId(themen, id);
  if (ziel->id != thema->id || altesThema) wechsleThema(ziel);
}

void Home::uebernimmEinstellungen() {
  const HomeEinstellungen e = _st.einstellungen();
  if (e.thema != angewandtesThema) {
    angewandtesThema = e.thema;
    const bool vomNutzer = std::exchange(themaVomNutzer, false);
    const ThemaRef ziel = themaMitId(themen, e.thema);
    if (ziel->id != thema->id) wechsleThema(ziel, 350, !vomNutzer);
  }
  if (e.themaWandern != angewandtesWandern) {
    angewandtesWandern = e.themaWandern;
    planeWandern(e.themaWandern);
  }
  if (e.sprache && *e.sprache != sprache) {
    sprache = data::gewaehlteSprache(sprache, e.sprache);
    setzeMeldetexte();
  }
}

void Home::planeWandern(int minuten) {
  _wanderTakt.stop();
  if (minuten > 0) _wanderTakt.start(std::chrono::minutes(minuten));
}

void Home::wanderSchritt() {
  const auto kreis = themen::wanderKreis(themen);
  if (kreis.isEmpty()) return;
  qsizetype i = -1;
  for (qsizetype k = 0; k < kreis.size(); ++k) {
    if (kreis[k]->id == thema->id) i = k;
  }
  wechsleThema(kreis[(i + 1) % kreis.size()], 7000);
}

QWidget* Home::themenWahl() {
  // Tiles in the themes' own colours; the chosen one carries a 2 px ring in the current
  // accent text colour.
  class Kachel : public Bedienbar {
   public:
    Kachel(Home& h, ThemaRef t, bool gewaehlt) : _h(h), _t(std::move(t)), _gewaehlt(gewaehlt) {
      setObjectName(QStringLiteral("thema-") + _t->id);
      setAccessibleName(_t->name(h.sprache));
      setzeArt(Art::wahl);
      setzeMarkiert(gewaehlt);
      setzeAktion([this] {
        starteAufgabe("theme choice", [wache = UiWache<Home>(&_h), id = _t->id]() -> QCoro::Task<> {
          if (wache) co_await wache->waehleThema(id);
        });
      });
    }
    SchriftStil name() const {
      SchriftStil s;
      s.familie = _t->monoSchrift;
      s.groesse = 10.5;
      s.gewicht = 600;
      s.farbe = _t->pal.text;
      return s;
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override {
      return static_cast<int>(std::ceil(8 + 14 + 5 + 3 + 7 + bausteine::zeilenHoehe(name()) + 8));
    }
    QSize sizeHint() const override { return {100, heightForWidth(100)}; }

   protected:
    void paintEvent(QPaintEvent*) override {
      const Pal& tp = _t->pal;
      QPainter maler(this);
      Kasten k;
      k.ecken = Kasten::Ecken::alle(8);
      k.fuellung = tp.bg;
      k.rand = _gewaehlt ? _h.p().accentText : tp.line;
      k.randBreite = _gewaehlt ? 2 : 1;
      k.male(maler, rect());
      const double innen = width() - 16.0;
      Kasten quadrat{Kasten::Ecken::alle(3), tp.accent, std::nullopt, 0};
      quadrat.male(maler, QRectF(8, 8, 14, 14));
      Kasten balken{Kasten::Ecken::alle(3), tp.surface, std::nullopt, 0};
      balken.male(maler, QRectF(8 + 14 + 5, 8 + 3, innen - 19, 8));
      Kasten strich{Kasten::Ecken::alle(2), tp.accentText, std::nullopt, 0};
      strich.male(maler, QRectF(8, 8 + 14 + 5, 0.45 * width(), 3));
      const SchriftStil s = name();
      maler.setFont(s.font());
      maler.setPen(QColor::fromRgba(tp.text));
      const QString text = QFontMetricsF(s.font()).elidedText(_t->name(_h.sprache), Qt::ElideRight, innen);
      maler.drawText(QRectF(8, 8 + 14 + 5 + 3 + 7, innen, bausteine::zeilenHoehe(s)), Qt::AlignLeft | Qt::AlignVCenter,
                     text);
      // The state in the colours of the screen around the tile: its ring must stand out from
      // the tile's own background, which is the tile theme's.
      Pal zustand = _h.p();
      zustand.accentSoft = themen::mitDeckkraft(tp.text, 0.1);
      bausteine::maleZustand(maler, zustand, rect(), k.ecken, fokussiert(), schwebt(), tp.bg);
    }

   private:
    Home& _h;
    ThemaRef _t;
    bool _gewaehlt;
  };
  auto* wahl = new QWidget;
  wahl->setObjectName(QStringLiteral("themen-wahl"));
  zugang::alsWahlGruppe(wahl);
  auto* fluss = new FlussLayout(8, 8, wahl);
  fluss->setzeSpalten(3);
  const QString gewaehlt = _st.einstellungen().thema;
  for (const auto& t : themen) fluss->addWidget(new Kachel(*this, t, t->id == gewaehlt));
  return wahl;
}

void Home::hinweis(const QString& text) {
  class Leiste : public QWidget {
   public:
    Leiste(Home& h, const QString& text) : _h(h) {
      setObjectName(QStringLiteral("snackbar"));
      auto* l = new QVBoxLayout(this);
      l->setContentsMargins(16, 12, 16, 12);
      auto* t = new TextAnsicht(text, h.schlicht(h.p().text, 12.5));
      t->setzeFarbQuelle([&h] { return h.p().text; });
      l->addWidget(t);
    }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter maler(this);
      Kasten{Kasten::Ecken::alle(8), _h.p().card, _h.p().line, 1}.male(maler, rect());
    }

   private:
    Home& _h;
  };
  _routen->zeigeHinweis(new Leiste(*this, text), 2000);
  zugang::sage(this, text);
}

// --- metadata question ---

QCoro::Task<bool> Home::frageMetadaten(QString grund) {
  UiWache<Home> wache(this);
  const QString body = grund == QLatin1StringView("metaZuGross")     ? t(QStringLiteral("metaTooBig"))
                       : grund == QLatin1StringView("metaUnbekannt") ? t(QStringLiteral("metaKept"))
                                                                     : t(QStringLiteral("metaFailed"));
  auto* karte = new bausteine::BlattKarte(*this);
  karte->setObjectName(QStringLiteral("meta-frage"));
  auto* titel = new TextAnsicht(t(QStringLiteral("metaAskTitle")),
                                mono(p().text, 15, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}));
  auto* text = new TextAnsicht(body, mono(p().textDim, 12, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}));
  karte->inhalt()->addWidget(titel);
  karte->inhalt()->addSpacing(12);
  karte->inhalt()->addWidget(text);
  karte->inhalt()->addSpacing(16);
  auto* knoepfe = new QHBoxLayout;
  knoepfe->addStretch(1);
  auto* nein = new bausteine::KleinKnopf(*this, t(QStringLiteral("cancel")), [this] { _routen->nimmOben(false); });
  nein->setObjectName(QStringLiteral("meta-abbrechen"));
  auto* ja = new bausteine::KleinKnopf(*this, t(QStringLiteral("sendAnyway")), [this] { _routen->nimmOben(true); });
  ja->setObjectName(QStringLiteral("meta-senden"));
  knoepfe->addWidget(nein);
  knoepfe->addWidget(ja);
  karte->inhalt()->addLayout(knoepfe);
  auto* scrim =
      new bausteine::Scrim(*this, karte, Qt::AlignBottom | Qt::AlignHCenter, [this] { _routen->nimmOben(false); });
  // The promise outlives the view: a view going away still ends the wait (with false).
  auto* zusage = new Zusage;
  _routen->schiebe(scrim, [zusage](bool antwort) {
    QTimer::singleShot(0, zusage, [zusage, antwort] { zusage->erfuelle(antwort); });
  });
  const bool antwort = co_await qCoro(zusage, &Zusage::erfuellt);
  zusage->deleteLater();
  if (!wache) co_return false;
  co_return antwort;
}

// --- the frame ---

QWidget* Home::baueBildschirm(const QString& key) {
  if (const auto b = _bauer.value(key)) {
    QWidget* w = b(*this);
    if (w->objectName().isEmpty()) w->setObjectName(QStringLiteral("bildschirm-") + key);
    return w;
  }
  auto* leer = new LeererBildschirm(key);
  // Before the boot ends (and the key store answers) the screen area is an empty view of
  // zero size.
  if (key == QLatin1StringView("#leer")) leer->setFixedSize(0, 0);
  return leer;
}

QWidget* Home::baueReiter() {
  const int vorher = _gebauterReiter;
  _gebauterReiter = navigation::reiterVon(screen);
  return new ReiterLeiste(*this, vorher);
}

QWidget* Home::baueUeberlagerung() {
  const char* key = nullptr;
  if (modal) {
    key = "#enroll";
  } else if (blattOffen && screen == QLatin1StringView("chat")) {
    key = "#sheet";
  } else if (panikOffen && screen == QLatin1StringView("set")) {
    key = "#panic";
  }
  const QString name = key ? QString::fromLatin1(key) : QString();
  if (name == _gebauteUeberlagerung && (_ueberlagerung || name.isEmpty())) return _ueberlagerung;
  const bool warOffen = _ueberlagerung != nullptr;
  QWidget* jetzt = window()->focusWidget();
  const bool fokusDrin = warOffen && jetzt && _ueberlagerung->isAncestorOf(jetzt);
  // The control that opened a sheet or dialog (a row of the screen) is remembered with its name:
  // the screen may be rebuilt while the layer is open.
  if (!warOffen && jetzt && jetzt != tastenfang && isAncestorOf(jetzt)) {
    _oeffner = jetzt;
    _oeffnerName = jetzt->objectName();
  }
  entsorge(_ueberlagerung);
  _ueberlagerung = nullptr;
  _gebauteUeberlagerung = name;
  if (!name.isEmpty()) {
    _ueberlagerung = baueBildschirm(name);
    _ueberlagerung->setParent(this);
    _ueberlagerung->show();
  } else if (warOffen) {
    // Closed: the focus goes back to the control that opened it, or to its successor of the same
    // name on the rebuilt screen.
    QWidget* zurueck = _oeffner && _oeffner->isVisible() ? _oeffner.data() : nullptr;
    if (!zurueck && !_oeffnerName.isEmpty()) {
      for (QWidget* w : findChildren<QWidget*>(_oeffnerName)) {
        if (!w->isHidden() && w->isVisibleTo(this) && (w->focusPolicy() & Qt::TabFocus)) {
          zurueck = w;
          break;
        }
      }
    }
    if (fokusDrin || !window()->focusWidget() || window()->focusWidget() == tastenfang) {
      if (zurueck) zurueck->setFocus(Qt::OtherFocusReason);
    }
    _oeffner.clear();
    _oeffnerName.clear();
  }
  if (_ueberlagerung) {
    // A sheet or dialog takes the focus as it opens: keys never act on what lies behind it.
    const QList<QWidget*> stellen = fokusStellen(_ueberlagerung);
    if (!stellen.isEmpty()) {
      QWidget* fokus = window()->focusWidget();
      if (!fokus || !_ueberlagerung->isAncestorOf(fokus)) stellen.front()->setFocus(Qt::OtherFocusReason);
    }
  }
  return _ueberlagerung;
}

void Home::baue() {
  const bool bereit = _st.bereit();
  const bool gesperrt = _st.gesperrt();
  const bool reiterFaellig = bereit && !gesperrt && QStringList({"chats", "id", "set"}).contains(screen);
  _st.setzeOffenerChat(screen == QLatin1StringView("chat") ? chatId : std::nullopt);
  const bool phrase = bereit && !gesperrt && screen == QLatin1StringView("phrase");
  if (phrase != phraseSichtbar) {
    phraseSichtbar = phrase;
    _st.geheimnisSichtbar(phrase);
  }
  const int fensterBreite = window() ? window()->width() : width();
  const bool schreibtisch = rahmen::amSchreibtisch(fensterBreite, bereit, gesperrt, screen);
  const QString dispatch = navigation::bildschirmFuer(bereit, _st.schluesselspeicherFehlt(),
                                                      _st.ordnerHinweis().has_value(), gesperrt, screen);
  // On two panes the right pane shows the chat, own ID, settings or the placeholder.
  const QString rechts =
      schreibtisch ? (QStringList({"chat", "id", "set"}).contains(screen) ? screen : QStringLiteral("#nichts"))
                   : dispatch;
  const QString schluessel = (schreibtisch ? QStringLiteral("2|") : QStringLiteral("1|")) + rechts;
  const Thema* schrift = &schriftThema();
  const bool neuBauen = schluessel != _gebauterSchluessel || schrift != _gebauteSchrift || sprache != _gebauteSprache;
  if (neuBauen) {
    const bool reiterWechsel = !schreibtisch && !_amSchreibtisch && navigation::istReiter(screen) &&
                               _gebauterSchluessel.startsWith(u"1|") &&
                               navigation::istReiter(_gebauterSchluessel.mid(2)) &&
                               _gebauterSchluessel.mid(2) != screen && schrift == _gebauteSchrift;
    QPixmap alt;
    if (reiterWechsel && _bildschirm && !bewegung::aus() && isVisible()) alt = _bildschirm->grab();
    const bool linksNeu =
        schreibtisch && (!_amSchreibtisch || !_links || schrift != _gebauteSchrift || sprache != _gebauteSprache);
    const bool derselbe = schluessel == _zuletztGebaut;
    const Lage lage = derselbe && _bildschirm ? merkeLage(_bildschirm) : Lage{};
    // A tab that chose the screen keeps the focus on the rebuilt bar.
    QWidget* fokus = QApplication::focusWidget();
    const QString fokusReiter = _reiter && fokus && _reiter->isAncestorOf(fokus) ? fokus->objectName() : QString();
    entsorge(_bildschirm);
    entsorge(_reiter);
    if (_links && (!schreibtisch || linksNeu)) {
      entsorge(_links);
      _links = nullptr;
    }
    _bildschirm = rechts == QLatin1StringView("#nichts") ? nichtsGewaehlt(*this) : baueBildschirm(rechts);
    _bildschirm->setParent(this);
    // Tab screens of the phone layout move to the neighbouring tab on a quick swipe.
    if (!schreibtisch && navigation::istReiter(screen)) _bildschirm->installEventFilter(this);
    if (schreibtisch && !_links) {
      _links = baueBildschirm(QStringLiteral("chats"));
      _links->setObjectName(QStringLiteral("links-chats"));
      _links->setParent(this);
    }
    _reiter = (reiterFaellig || schreibtisch) ? baueReiter() : nullptr;
    if (!_reiter) _gebauterReiter = -1;
    const auto stand = _staende.value(rechts);
    _gebauterStand = stand ? std::optional<QString>(stand()) : std::nullopt;
    _zuletztGebaut = schluessel;
    _gebauterSchluessel = schluessel;
    _gebauteSchrift = schrift;
    _gebauteSprache = sprache;
    _amSchreibtisch = schreibtisch;
    ordne();
    _bildschirm->show();
    if (_links) _links->show();
    if (_reiter) _reiter->show();
    if (_reiter && !fokusReiter.isEmpty()) {
      if (auto* tab = _reiter->findChild<QWidget*>(fokusReiter)) tab->setFocus(Qt::OtherFocusReason);
    }
    if (!alt.isNull()) starteUebergang(alt, richtung);
    if (derselbe) stelleLageHer(_bildschirm, lage);
  }
  _bindungen.erneuere();
  if (_bildschirm) tastenfang->setAccessibleName(zugang::titelVon(_bildschirm));
  baueUeberlagerung();
  ordne();
  if (_ueberlagerung) _ueberlagerung->raise();
  if (_uebergang) _uebergang->raise();
  // Pages, sheets and dialogs pushed over the frame stay above it until they close.
  _routen->hebe();
  sorgeFuerFokus();
  update();
  Q_EMIT gebaut();
}

void Home::neuBauen() {
  _gebauterSchluessel.clear();
  baue();
}

void Home::folgeZustand(const QString& key) { _folgen.insert(key); }

void Home::folgeZustand(const QString& key, std::function<QString()> stand) { _staende.insert(key, std::move(stand)); }

void Home::starteUebergang(const QPixmap& alt, int schritt) {
  entsorge(_uebergang);
  const QPixmap neu = _bildschirm->grab();
  auto* u = new Uebergang(this, alt, neu, schritt);
  u->setGeometry(_bildschirm->geometry());
  u->show();
  u->raise();
  _uebergang = u;
}

void Home::ordne() {
  const QRect r = rect();
  if (_amSchreibtisch) {
    _spalte = r;
    const int links = rahmen::kLinkeSpalte;
    const int reiterHoehe = _reiter ? _reiter->sizeHint().height() : 0;
    if (_links) _links->setGeometry(0, 0, links, r.height() - reiterHoehe);
    if (_reiter) _reiter->setGeometry(0, r.height() - reiterHoehe, links, reiterHoehe);
    const int pane = r.width() - links - 1;
    const rahmen::Spalte rechts = rahmen::rechteSpalte(pane);
    if (_bildschirm) _bildschirm->setGeometry(links + 1 + rechts.x, 0, rechts.breite, r.height());
  } else {
    const rahmen::Spalte s = rahmen::telefonSpalte(r.width());
    _spalte = QRect(s.x, 0, s.breite, r.height());
    const QRect innen = s.raender ? _spalte.adjusted(1, 0, -1, 0) : _spalte;
    const int reiterHoehe = _reiter ? _reiter->sizeHint().height() : 0;
    if (_bildschirm) {
      const QSize hoechstens = _bildschirm->maximumSize();
      _bildschirm->setGeometry(innen.x(), 0, std::min(innen.width(), hoechstens.width()),
                               std::min(r.height() - reiterHoehe, hoechstens.height()));
    }
    if (_reiter) _reiter->setGeometry(innen.x(), r.height() - reiterHoehe, innen.width(), reiterHoehe);
  }
  if (_ueberlagerung) {
    _ueberlagerung->setGeometry(r);
    QEvent neuAnlegen(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(_ueberlagerung, &neuAnlegen);
  }
  // A sheet keeps to the column it belongs to, wherever the columns went.
  _routen->legeNeuAn();
}

QRect Home::spalteVon(const QWidget* ausloeser) const {
  const QWidget* teil = ausloeser;
  while (teil && teil->parentWidget() != this) teil = teil->parentWidget();
  QRect spalte = _bildschirm ? _bildschirm->geometry() : rect();
  if (teil && teil == _links) {
    spalte = QRect(0, 0, rahmen::kLinkeSpalte, height());
  } else if (const auto* blatt = qobject_cast<const bausteine::Scrim*>(teil)) {
    spalte = blatt->kartenFeld();
  }
  return {mapTo(window(), QPoint(spalte.x(), 0)), QSize(spalte.width(), height())};
}

void Home::resizeEvent(QResizeEvent*) {
  // The layout choice depends on the window width.
  const int fensterBreite = window() ? window()->width() : width();
  if (rahmen::amSchreibtisch(fensterBreite, _st.bereit(), _st.gesperrt(), screen) != _amSchreibtisch) {
    baue();
  } else {
    ordne();
  }
}

void Home::paintEvent(QPaintEvent*) {
  const Pal pal = p();
  QPainter maler(this);
  maler.fillRect(rect(), QColor::fromRgba(pal.bg));
  const QColor linie = QColor::fromRgba(pal.divider);
  if (_amSchreibtisch) {
    maler.fillRect(QRect(rahmen::kLinkeSpalte, 0, 1, height()), linie);
  } else if (rahmen::telefonSpalte(width()).raender) {
    maler.fillRect(QRect(_spalte.left(), 0, 1, height()), linie);
    maler.fillRect(QRect(_spalte.right(), 0, 1, height()), linie);
  }
}

}  // namespace kelto
