/*
 * Builds the attachment and voice widgets of a conversation and runs the coroutines behind their
 * buttons. anhangInhalt chooses what a message shows from the attachment's state, and its buttons
 * start tasks such as oeffneAnhang, zeigeBild or oeffneEinmal, which work through
 * GespraechDienste. Since the view can vanish during an await, the coroutines guard their later
 * use of Home with a UiWache, while the services must outlive them. A file or ticket obtained from
 * the services is given back before a caught exception is rethrown. Recording state lives in Home:
 * aufnahmeSeit chooses the controls, and a named timer rebuilds them each second.
 */
#include "oberflaeche/gespraech/anhaenge.h"

#include "oberflaeche/gespraech/anhaenge_logik.h"
#include "oberflaeche/gespraech/gespraech_logik.h"
#include "oberflaeche/gespraech/gespraech_teile.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <qcoro/qcorosignal.h>

namespace kelto::gespraech {
namespace {

using namespace gespraech_teile;
using Z = GAnhang::Zustand;

// An image preview that fills itself once its bytes arrive; nothing while they load,
// when there are none or when they cannot be decoded.
class AnhangVorschau : public Bedienbar {
 public:
  AnhangVorschau(const Aussehen& aus, GespraechDienste& st, QString chatId, GAnhang a, std::function<void()> tippe)
      : _aus(aus) {
    setzeAktion(std::move(tippe));
    // Takes up no area until zeige gives it a size, so a failed or slow load leaves no empty
    // frame.
    setFixedSize(0, 0);
    // The widget may be deleted while the bytes are on their way, so the task holds it through a
    // QPointer and checks that after the await. The chat id and attachment are copied in; st is
    // held by reference and has to outlive the task.
    starteAufgabe("preview", [self = QPointer<AnhangVorschau>(this), &st, chatId, a]() -> QCoro::Task<> {
      const auto bytes = co_await st.anhangVorschau(chatId, a);
      if (!self || !bytes) co_return;
      self->zeige(anhaenge::dekodiereBild(*bytes));
    });
  }
  bool hatBild() const { return !_bild.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_bild.isNull()) return;
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    m.setRenderHint(QPainter::SmoothPixmapTransform);
    m.setClipPath(Kasten::umriss(QRectF(rect()), Kasten::Ecken::alle(6)));
    m.drawImage(QRectF(rect()), _bild);
    m.setClipping(false);
    bausteine::maleZustand(m, _aus.p(), QRectF(rect()), Kasten::Ecken::alle(6), fokussiert(), schwebt(), _aus.p().bg);
  }

 private:
  void zeige(QImage bild) {
    if (bild.isNull()) return;
    _bild = std::move(bild);
    const int breite = 230;
    // Keeps the proportions at a width of 230 within heights of 40 to 300: 1000 by 500 pixels
    // gives 115, while 100 by 1000 would give 2300 and is held to 300. The max avoids dividing by
    // zero.
    setFixedSize(breite, std::clamp(breite * _bild.height() / std::max(1, _bild.width()), 40, 300));
    updateGeometry();
  }
  const Aussehen& _aus;
  QImage _bild;
};

// The viewer's image: fitted into the page, zoomed with the wheel between 0.8 and 2.5
// times and panned by dragging.
class BildFlaeche : public QWidget {
 public:
  explicit BildFlaeche(QImage bild) : _bild(std::move(bild)) { setObjectName(QStringLiteral("bild")); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter m(this);
    m.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fits first, then applies the zoom: a 4000 by 3000 image in an 800 by 800 page becomes 800 by
    // 600, and 920 by 690 at zoom 1.15. Smaller images are scaled up to the page as well.
    const QSizeF passend = QSizeF(_bild.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * _zoom;
    const QPointF mitte = QRectF(rect()).center() + _versatz;
    m.drawImage(QRectF(mitte - QPointF(passend.width() / 2, passend.height() / 2), passend), _bild);
  }
  void wheelEvent(QWheelEvent* e) override {
    // Each upward event multiplies by 1.15: from 1, six reach about 2.31 and the seventh stops at
    // 2.5.
    _zoom = std::clamp(_zoom * (e->angleDelta().y() > 0 ? 1.15 : 1 / 1.15), 0.8, 2.5);
    update();
  }
  void mousePressEvent(QMouseEvent* e) override { _griff = e->position(); }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!_griff) return;
    // Adds the distance since the last event, not since the press, which is why the grip moves
    // along on the next line.
    _versatz += e->position() - *_griff;
    _griff = e->position();
    update();
  }
  void mouseReleaseEvent(QMouseEvent*) override { _griff.reset(); }

 private:
  QImage _bild;
  double _zoom = 1;
  QPointF _versatz;
  std::optional<QPointF> _griff;
};

QWidget* bildAnsichtSeite(Home& h, const QImage& bild, bool einmal) {
  auto* seite = new Flaeche([](QPainter& m, const QRectF& r) { m.fillRect(r, Qt::black); });
  seite->setObjectName(QStringLiteral("bildansicht"));
  auto* stapel = new QGridLayout(seite);
  stapel->setContentsMargins(0, 0, 0, 0);
  if (!bild.isNull()) {
    stapel->addWidget(new BildFlaeche(bild), 0, 0);
  } else {
    auto* t = new TextAnsicht(h.t(QStringLiteral("imageUnreadable")), h.mono(qRgba(255, 255, 255, 179), 13));
    t->setObjectName(QStringLiteral("bild-unlesbar"));
    t->setzeAusrichtung(Qt::AlignHCenter);
    stapel->addWidget(t, 0, 0, Qt::AlignCenter);
  }
  auto* oben = new QHBoxLayout;
  oben->setContentsMargins(8, 8, 12, 8);
  auto* zurueck = new bausteine::SymbolKnopf(h, [&h] { h.routen().nimmOben(false); });
  zurueck->setObjectName(QStringLiteral("bild-zurueck"));
  oben->addWidget(zurueck, 0, Qt::AlignTop);
  oben->addStretch(1);
  if (einmal) {
    auto* marke = new bausteine::Marke(h, h.t(QStringLiteral("onceTag")));
    marke->setObjectName(QStringLiteral("bild-einmal"));
    oben->addWidget(marke, 0, Qt::AlignTop);
  }
  // The bar shares the grid cell with the image and is added after it, so its buttons are stacked
  // above the picture and get the clicks.
  stapel->addLayout(oben, 0, 0, Qt::AlignTop);
  return seite;
}

// Pushes the viewer and completes when it is closed.
QCoro::Task<> zeigeBildRoute(Home& h, QImage bild, bool einmal) {
  auto* zusage = new Zusage;
  h.routen().schiebe(bildAnsichtSeite(h, bild, einmal), [zusage](bool antwort) {
    // The zero timer puts the signal off to the event loop. Even if the page were closed inside
    // schiebe, the await below would already be listening; a signal sent earlier would be lost and
    // the coroutine would never resume.
    QTimer::singleShot(0, zusage, [zusage, antwort] { zusage->erfuelle(antwort); });
  });
  co_await qCoro(zusage, &Zusage::erfuellt);
  // The coroutine may be resumed from inside this object's own signal, so it is freed later rather
  // than deleted here.
  zusage->deleteLater();
}

bool anhangLaeuftNoch(const GNachricht& n, const GAnhang& a) {
  return a.zustand == Z::laedt || (n.eigen && n.status == GNachricht::Status::sending);
}

// Without progress, or with a total of 0, the share is 0, which also avoids dividing by zero; 25
// of 100 gives 0.25.
double anhangAnteil(const std::optional<GFortschritt>& f) {
  return f && f->gesamt > 0 ? static_cast<double>(f->erledigt) / static_cast<double>(f->gesamt) : 0.0;
}

QWidget* anhangBalken(const Home& h, double anteil, int breite, bool mitZahl) {
  auto* b = new bausteine::FortschrittsBalken(h, anteil, mitZahl);
  b->setObjectName(QStringLiteral("anhang-balken"));
  b->setProperty("anteil", anteil);
  b->setFixedWidth(breite);
  return b;
}

TextAnsicht* anhangKlein(const Home& h, const QString& key, const char* name) {
  auto* t = text(h, h.t(key), h.mono(h.p().textFaint, 11), &Pal::textFaint);
  t->setObjectName(QString::fromLatin1(name));
  return t;
}

// The timer is kept nowhere but as a child of Home, and its object name is the key to it.
QTimer* aufnahmeTaktVon(Home& h) { return h.findChild<QTimer*>(QStringLiteral("aufnahmeTakt")); }

void beendeAufnahmeTakt(Home& h) {
  if (QTimer* t = aufnahmeTaktVon(h)) {
    t->stop();
    t->deleteLater();
    // deleteLater leaves the timer among the children until the event loop runs. Without its name,
    // aufnahmeTaktVon no longer finds it, and a new timer created at once is not confused with the
    // dying one.
    t->setObjectName(QString());
  }
}

}  // namespace

// Lets the user pick a file, sends it, and gives its ticket back whether it was refused, sent or
// failed with an exception. A vanished view only skips the hint and the geradeGesendet mark; the
// sending goes on without it.
QCoro::Task<> anhangWaehlen(Home& h, GespraechDienste& st, QString chatId, bool einmal) {
  UiWache<Home> wache(&h);
  vergissAltenFehler(st);
  const std::optional<GDatei> datei = co_await st.waehleDatei();
  if (!datei) co_return;
  // A coroutine cannot await inside a catch block, so the exception is parked here, the ticket
  // released below, and then rethrown. The other coroutines here with a release step do the same.
  std::exception_ptr fehlschlag;
  try {
    if (einmal && !anhaenge::istBildName(datei->name)) {
      if (wache) h.hinweis(h.t(QStringLiteral("onceOnlyImages")));
    } else {
      if (wache) h.geradeGesendet = true;
      if (co_await st.wartBisOffen()) {
        co_await st.anhangSenden(chatId, datei->pfad, einmal, datei->groesse, datei->name);
      }
    }
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  co_await st.gibFrei(datei->ticket);
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

QWidget* endungsKaestchen(const Home& h, const QString& name) {
  const QString s = anhaenge::endungsText(name);
  auto* k = new Flaeche([&h, s](QPainter& m, const QRectF& r) {
    // Reads the palette at paint time, so a repaint picks up changed colours; the reference to h
    // means the widget must not paint after Home is gone.
    const Pal p = h.p();
    Kasten{Kasten::Ecken::alle(4), std::nullopt, p.line, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
    bausteine::maleText(m, r,
                        h.mono(p.textDim, anhaenge::endungsGroesse(s),
                               {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
                        s);
  });
  k->setObjectName(QStringLiteral("endung"));
  k->setProperty("text", s);
  k->setProperty("groesse", anhaenge::endungsGroesse(s));
  k->setFixedSize(34, 34);
  return k;
}

// statt replaces the size text where no size is known, as in schwebenderAnhang before the first
// progress. The name may be 186 pixels wide: 252 - 22 - 34 - 10.
QWidget* anhangKopf(const Home& h, const QString& name, std::int64_t groesse, const std::optional<QString>& statt) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("anhang-kopf"));
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  l->addWidget(endungsKaestchen(h, name), 0, Qt::AlignTop);
  auto* sp = new QVBoxLayout;
  sp->setSpacing(2);
  auto* n = text(h, name, h.mono(h.p().text, 12.5), &Pal::text);
  n->setObjectName(QStringLiteral("anhang-name"));
  n->setzeZeilenGrenze(2);
  // As wide as the widest card leaves it (252 less 11 on each side, the box and the gap):
  // a long name takes its two lines there.
  n->setMaximumWidth(252 - 2 * 11 - 34 - 10);
  sp->addWidget(n);
  auto* g = text(h, statt.value_or(anhaenge::groesseText(groesse)), h.mono(h.p().textFaint, 10.5), &Pal::textFaint);
  g->setObjectName(QStringLiteral("anhang-groesse"));
  sp->addWidget(g);
  l->addLayout(sp);
  w->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return w;
}

QWidget* anhangKnopf(const Home& h, const QString& label, std::function<void()> aktion, bool betont) {
  // Must be read before the action is moved into the button. Without an action the label is
  // painted faint.
  const bool aktiv = static_cast<bool>(aktion);
  const QString gross = label.toUpper();
  auto* k = new Taste(h, std::move(aktion), [&h, gross, betont, aktiv](QPainter& m, const QRectF& r) {
    const Pal p = h.p();
    // The drawn box is about 30 pixels high inside a 48 pixel press area: with r 48 high it runs
    // from 9.5 to 38.5.
    const QRectF box(r.left() + 0.5, r.center().y() - 15 + 0.5, r.width() - 1, 29);
    Kasten{Kasten::Ecken::alle(4), std::nullopt, betont ? p.accent : p.line, 1}.male(m, box);
    bausteine::maleText(
        m, box, h.mono(aktiv ? p.text : p.textFaint, 10.5, {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600}),
        gross);
  });
  k->setAccessibleName(label);
  k->setProperty("betont", betont);
  // Measures with the same font, spacing and capitals the painter uses, so that the label fits; a
  // label of 60 pixels gives a width of 88, one of 10 gets the minimum of 48.
  const int breite = QFontMetrics(h.mono(0, 10.5, {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600}).font())
                         .horizontalAdvance(gross) +
                     28;
  k->setFixedSize(std::max(48, breite), 48);
  return k;
}

QWidget* schwebenderAnhang(Home& h, GespraechDienste& st) {
  const auto id = st.anhangLaeuft();
  if (!id || st.anhangChat() != h.chatId) return nullptr;
  const auto f = st.fortschritt(*id);
  auto* zeile = new QWidget;
  zeile->setObjectName(QStringLiteral("upload-karte"));
  auto* zl = new QHBoxLayout(zeile);
  zl->setContentsMargins(0, 0, 0, 8);
  zl->addStretch(1);
  auto* karte = new Flaeche([&h](QPainter& m, const QRectF& r) {
    const Pal p = h.p();
    Kasten::Ecken e = Kasten::Ecken::alle(8);
    e.untenRechts = 2;
    Kasten{e, p.accentBox, p.accentLine, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
  });
  karte->setMaximumWidth(252);
  karte->setMinimumWidth(200);
  auto* l = new QVBoxLayout(karte);
  l->setContentsMargins(11, 8, 11, 6);
  l->setSpacing(4);
  // Until the services report progress, the total is unknown, so the header shows the attachSend
  // text in place of a size and the bar stands at 0.
  l->addWidget(anhangKopf(h, st.anhangName().value_or(QStringLiteral("…")), f ? f->gesamt : 0,
                          f ? std::nullopt : std::optional<QString>(h.t(QStringLiteral("attachSend")))));
  auto* reihe = new QHBoxLayout;
  reihe->setSpacing(6);
  auto* b = new bausteine::FortschrittsBalken(h, anhangAnteil(f), true);
  b->setObjectName(QStringLiteral("anhang-balken"));
  b->setProperty("anteil", anhangAnteil(f));
  reihe->addWidget(b, 1, Qt::AlignVCenter);
  auto* weg = new Taste(
      h, [&st] { starteAufgabe("cancel upload", [&st] { return st.brichAnhangAb(); }); },
      [&h](QPainter& m, const QRectF& r) {
        bausteine::maleText(m, r, h.mono(h.p().onAccentBox, 15), QStringLiteral("×"));
      });
  weg->setObjectName(QStringLiteral("anhang-abbrechen"));
  weg->setToolTip(h.t(QStringLiteral("attachCancel")));
  weg->setAccessibleName(h.t(QStringLiteral("attachCancel")));
  weg->setFixedSize(32, 32);
  reihe->addWidget(weg);
  l->addLayout(reihe);
  zl->addWidget(karte);
  return zeile;
}

// Joins the attachment's values and progress into one string that can be compared to see whether
// they changed. No record gives a dash, missing progress -1 twice, which differs from a reported 0
// of 0. The message's own fields, such as n.status, are not part of it although anhangInhalt reads
// them.
QString anhangSignatur(const GespraechDienste& st, const QString& chatId, const GNachricht& n) {
  const auto a = st.anhangZu(chatId, n.id);
  if (!a) return QStringLiteral("-");
  const auto f = st.fortschritt(n.id);
  return QStringList{QString::number(int(a->zustand)),   a->pfad.value_or(QString()),
                     QString::number(a->groesse),        a->name,
                     QString::number(a->einmal),         QString::number(f ? f->erledigt : -1),
                     QString::number(f ? f->gesamt : -1)}
      .join(u'|');
}

QWidget* anhangInhalt(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n) {
  auto [w, l] = spalte(QStringLiteral("anhang"), 6);
  const auto a = st.anhangZu(chatId, n.id);
  // Without a record the message body stands in for the file name and a question mark for the
  // size.
  if (!a) {
    l->addWidget(anhangKopf(h, n.body, 0, QStringLiteral("?")));
    return w;
  }
  const bool laeuft = anhangLaeuftNoch(n, *a);
  const double anteil = anhangAnteil(st.fortschritt(n.id));
  // A view-once attachment returns from this branch before preview, file name or size are added,
  // so none of them shows before opening. A running transfer comes first, then own messages, then
  // the states of a received one.
  if (a->einmal) {
    auto* marke = new bausteine::Marke(h, h.t(QStringLiteral("onceTag")));
    marke->setObjectName(QStringLiteral("einmal-marke"));
    l->addWidget(marke, 0, Qt::AlignLeft);
    if (laeuft) {
      l->addWidget(anhangBalken(h, anteil, 120, false));
    } else if (n.eigen) {
      l->addWidget(anhangKlein(
          h, a->zustand == Z::verbraucht ? QStringLiteral("onceViewed") : QStringLiteral("onceSent"), "einmal-stand"));
    } else if (a->zustand == Z::verbraucht) {
      l->addWidget(anhangKlein(h, QStringLiteral("onceViewed"), "einmal-stand"));
    } else if (a->zustand == Z::weg) {
      l->addWidget(anhangKlein(h, QStringLiteral("attachGone"), "einmal-stand"));
    } else {
      // Also reached for a received attachment that is only announced or whose fetch failed:
      // oeffneEinmal fetches it before showing or playing.
      auto* k = anhangKnopf(
          h, h.t(istSprachName(a->name) ? QStringLiteral("oncePlay") : QStringLiteral("onceView")),
          [&h, &st, chatId, n] {
            starteAufgabe("view once", [&h, &st, chatId, n] { return oeffneEinmal(h, st, chatId, n); });
          },
          true);
      k->setObjectName(QStringLiteral("einmal-oeffnen"));
      l->addWidget(k, 0, Qt::AlignLeft);
    }
    return w;
  }
  if (a->zustand == Z::da && a->pfad && anhaenge::istBildName(a->name)) {
    auto* v = new AnhangVorschau(h, st, chatId, *a, [&h, &st, chatId, a = *a] {
      starteAufgabe("image", [&h, &st, chatId, a] { return zeigeBild(h, st, chatId, a); });
    });
    v->setObjectName(QStringLiteral("bild-") + n.id);
    l->addWidget(v);
  }
  l->addWidget(anhangKopf(h, a->name, a->groesse));
  if (laeuft) {
    l->addWidget(anhangBalken(h, anteil, 200, true));
    return w;
  }
  auto* reihe = new QHBoxLayout;
  reihe->setSpacing(8);
  const auto knopf = [&](const char* key, std::function<void()> aktion, bool betont) {
    auto* k = anhangKnopf(h, h.t(QString::fromLatin1(key)), std::move(aktion), betont);
    k->setObjectName(QStringLiteral("anhang-") + QString::fromLatin1(key));
    reihe->addWidget(k);
  };
  // Copies the ids because it runs on a click, after this function has returned; the first fetch
  // and the retry share it.
  const auto holen = [&st, chatId, id = n.id] {
    starteAufgabe("fetch", [&st, chatId, id] { return st.anhangHolen(chatId, id); });
  };
  switch (a->zustand) {
    case Z::angekuendigt:
      knopf("attachGet", holen, true);
      break;
    // Already handled by the progress branch above, since anhangLaeuftNoch is true for laedt.
    case Z::laedt:
      break;
    case Z::da:
      if (istSprachName(a->name)) {
        knopf(
            "voicePlay",
            [&h, &st, chatId, a = *a] {
              starteAufgabe("play", [&h, &st, chatId, a] { return spieleSprache(h, st, chatId, a); });
            },
            true);
      } else {
        knopf(
            "attachOpen",
            [&h, &st, chatId, a = *a] {
              starteAufgabe("open", [&h, &st, chatId, a] { return oeffneAnhang(h, st, chatId, a); });
            },
            false);
      }
      reihe->addWidget(anhangKlein(h, QStringLiteral("attachHere"), "anhang-hier"), 0, Qt::AlignVCenter);
      break;
    case Z::gescheitert:
      knopf("attachAgain", holen, false);
      break;
    case Z::weg: {
      auto* sp = new QVBoxLayout;
      sp->addWidget(anhangKlein(h, QStringLiteral("attachGone"), "anhang-weg"));
      auto* warum = anhangKlein(h, QStringLiteral("attachGoneWhy"), "anhang-weg-warum");
      warum->setFixedWidth(200);
      sp->addWidget(warum);
      reihe->addLayout(sp);
      break;
    }
    case Z::verbraucht:
      reihe->addWidget(anhangKlein(h, QStringLiteral("onceViewed"), "anhang-verbraucht"));
      break;
  }
  reihe->addStretch(1);
  l->addLayout(reihe);
  return w;
}

QCoro::Task<> oeffneAnhang(Home& h, GespraechDienste& st, QString chatId, GAnhang a) {
  UiWache<Home> wache(&h);
  if (!a.pfad) co_return;
  vergissAltenFehler(st);
  const bool offen = co_await st.anhangOeffnen(chatId, a);
  if (!offen && wache) st.setzeFehler(QStringLiteral("anhangKeineApp"));
}

// Plays the attachment from a file the services hand out. When they report that it was not played,
// the attachment is opened like any other; an exception is passed on instead. The file is given
// back before either.
QCoro::Task<> spieleSprache(Home& h, GespraechDienste& st, QString chatId, GAnhang a) {
  UiWache<Home> wache(&h);
  if (!a.pfad) co_return;
  const auto datei = co_await st.anhangAlsDatei(chatId, a.nachrichtId);
  if (!datei) co_return;
  bool gespielt = false;
  std::exception_ptr fehlschlag;
  try {
    gespielt = co_await st.spiele(*datei);
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  co_await st.gibAnhangFrei(*datei);
  if (fehlschlag) std::rethrow_exception(fehlschlag);
  if (!gespielt && wache) co_await oeffneAnhang(h, st, chatId, a);
}

QCoro::Task<> zeigeBild(Home& h, GespraechDienste& st, QString chatId, GAnhang a) {
  UiWache<Home> wache(&h);
  HomeDienste& hd = h.st();  // outlives the view
  if (!a.pfad) co_return;
  std::optional<QByteArray> bytes;
  // Images up to the limit are decoded from memory. Larger ones, and small ones whose bytes do not
  // come, go through a file that has to be given back below.
  if (a.groesse <= anhaenge::kSpeicherGrenze) {
    // Two awaits in one conditional expression miscompile with GCC 12: one per statement.
    if (a.einmal) {
      bytes = co_await st.anhangBytes(chatId, a.nachrichtId);
    } else {
      bytes = co_await st.anhangVorschau(chatId, a);
    }
  }
  std::optional<QString> datei;
  if (!bytes) {
    datei = co_await st.anhangAlsDatei(chatId, a.nachrichtId);
    if (!datei) co_return;
  }
  // Paired with the call below that passes false. Nothing in between may return early, and
  // exceptions from decoding or the viewer are held back until the flag is cleared.
  if (a.einmal) hd.geheimnisSichtbar(true);
  std::exception_ptr fehlschlag;
  if (wache) {
    try {
      const QImage bild = bytes ? anhaenge::dekodiereBild(*bytes) : anhaenge::dekodiereBildDatei(*datei);
      co_await zeigeBildRoute(h, bild, a.einmal);
    } catch (...) {
      fehlschlag = std::current_exception();
    }
  }
  if (datei) co_await st.gibAnhangFrei(*datei);
  if (a.einmal) {
    hd.geheimnisSichtbar(false);
    co_await st.verbraucheEinmal(chatId, a.nachrichtId, a.pfad);
  }
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

QCoro::Task<> oeffneEinmal(Home& h, GespraechDienste& st, QString chatId, GNachricht n) {
  UiWache<Home> wache(&h);
  auto a = st.anhangZu(chatId, n.id);
  if (!a) co_return;
  // The record is a snapshot, so it is read again after the fetch. If the attachment is still not
  // there, the coroutine returns without consuming it, and the user can try again.
  if (a->zustand != Z::da) {
    co_await st.anhangHolen(chatId, n.id);
    a = st.anhangZu(chatId, n.id);
    if (!a || a->zustand != Z::da) co_return;
  }
  // Images are consumed inside zeigeBild, so this branch must not call verbraucheEinmal itself.
  if (!istSprachName(a->name)) {
    // Never shown while the view is gone, so not consumed either.
    if (wache) co_await zeigeBild(h, st, chatId, *a);
    co_return;
  }
  const auto datei = co_await st.anhangAlsDatei(chatId, n.id);
  if (!datei) co_return;
  std::exception_ptr fehlschlag;
  try {
    // The result of spiele is ignored: once playback has been tried, verbraucheEinmal follows,
    // even after an exception. Unlike spieleSprache there is no fallback to oeffneAnhang.
    co_await st.spiele(*datei);
  } catch (...) {
    fehlschlag = std::current_exception();
  }
  co_await st.gibAnhangFrei(*datei);
  co_await st.verbraucheEinmal(chatId, n.id, a->pfad);
  if (fehlschlag) std::rethrow_exception(fehlschlag);
}

// --- voice ---

QWidget* sprachSteuerung(Home& h, GespraechDienste& st, const QString& chatId) {
  if (!st.spracheVerfuegbar() || h.bearbeitet) return nullptr;
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("sprache"));
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  const auto eingabeKasten = [&h](QPainter& m, const QRectF& r) {
    Kasten{Kasten::Ecken::alle(6), h.p().card, h.p().line, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
  };
  const auto akzentKasten = [&h](QPainter& m, const QRectF& r) {
    Kasten{Kasten::Ecken::alle(6), h.p().accentBox, h.p().accentLine, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
  };
  if (!h.aufnahmeSeit) {
    auto* mikro = new Taste(
        h, [&h, &st] { starteAufgabe("record", [&h, &st] { return starteAufnahme(h, st); }); },
        [&h, eingabeKasten](QPainter& m, const QRectF& r) {
          eingabeKasten(m, r);
          m.setPen(Qt::NoPen);
          m.setBrush(QColor::fromRgba(h.p().textDim));
          m.drawEllipse(r.center(), 5, 5);
        });
    mikro->setObjectName(QStringLiteral("mikro-bereit"));
    mikro->setAccessibleName(h.t(QStringLiteral("voice")));
    mikro->setFixedSize(48, 48);
    l->addWidget(mikro);
    return w;
  }
  // Painting uses this copy, not the live flag, so a toggle shows only through the rebuild that
  // the action starts.
  const bool einmal = h.aufnahmeEinmal;
  auto* schalter = new Taste(
      h,
      [&h] {
        h.aufnahmeEinmal = !h.aufnahmeEinmal;
        h.baue();
      },
      [&h, einmal, eingabeKasten, akzentKasten](QPainter& m, const QRectF& r) {
        if (einmal) {
          akzentKasten(m, r);
        } else {
          eingabeKasten(m, r);
        }
        bausteine::maleText(m, r, h.mono(einmal ? h.p().onAccentBox : h.p().textDim, 12), QStringLiteral("1×"));
      });
  schalter->setObjectName(QStringLiteral("sprache-einmal"));
  schalter->setAccessibleName(h.t(QStringLiteral("onceToggle")));
  schalter->setProperty("an", einmal);
  schalter->setzeArt(Bedienbar::Art::schalter);
  schalter->setzeMarkiert(einmal);
  schalter->setFixedSize(48, 48);
  l->addWidget(schalter);
  auto* weg = new Taste(
      h, [&h, &st] { starteAufgabe("discard", [&h, &st] { return verwirfAufnahme(h, st); }); },
      [&h, eingabeKasten](QPainter& m, const QRectF& r) {
        eingabeKasten(m, r);
        bausteine::maleText(m, r, h.mono(h.p().textDim, 16), QStringLiteral("×"));
      });
  weg->setObjectName(QStringLiteral("sprache-verwerfen"));
  weg->setAccessibleName(h.t(QStringLiteral("voiceDiscard")));
  weg->setFixedSize(48, 48);
  l->addWidget(weg);
  // The duration is fixed text for this build; it advances because the timer from starteAufnahme
  // calls baue every second.
  const QString dauer = anhaenge::aufnahmeDauer(uhr::jetztMs() - *h.aufnahmeSeit);
  auto* laeuft = new Taste(
      h,
      [&h, &st, chatId] { starteAufgabe("send voice", [&h, &st, chatId] { return schickeAufnahme(h, st, chatId); }); },
      [&h, dauer, akzentKasten](QPainter& m, const QRectF& r) {
        akzentKasten(m, r);
        m.fillRect(QRectF(r.left() + 12, r.center().y() - 4, 8, 8), QColor::fromRgba(h.p().onAccentBox));
        bausteine::maleText(m, r.adjusted(26, 0, -8, 0), h.mono(h.p().onAccentBox, 11), dauer,
                            Qt::AlignVCenter | Qt::AlignLeft);
      });
  laeuft->setObjectName(QStringLiteral("mikro-laeuft"));
  laeuft->setAccessibleName(h.t(QStringLiteral("voiceSend")));
  laeuft->setProperty("dauer", dauer);
  laeuft->setFixedSize(QFontMetrics(h.mono(0, 11).font()).horizontalAdvance(dauer) + 40, 48);
  l->addWidget(laeuft);
  return w;
}

QCoro::Task<> starteAufnahme(Home& h, GespraechDienste& st) {
  UiWache<Home> wache(&h);
  vergissAltenFehler(st);
  const GMikrofon recht = co_await st.mikrofonRechte();
  if (recht == GMikrofon::dauerhaft) {
    st.setzeFehler(QStringLiteral("mikrofonDauerhaft"));
    co_return;
  }
  if (recht != GMikrofon::ja) {
    st.setzeFehler(QStringLiteral("mikrofonNein"));
    co_return;
  }
  if (!co_await st.starteAufnahme()) {
    st.setzeFehler(QStringLiteral("aufnahmeFehler"));
    co_return;
  }
  if (!wache) co_return;
  h.aufnahmeSeit = uhr::jetztMs();
  // Clears a leftover timer first so that at most one ticks.
  beendeAufnahmeTakt(h);
  auto* t = new QTimer(&h);
  t->setObjectName(QStringLiteral("aufnahmeTakt"));
  QObject::connect(t, &QTimer::timeout, &h, [&h] { h.baue(); });
  t->start(1000);
  h.baue();
}

// The state is cleared and the controls rebuilt before the first await, so the running controls
// are gone while the services finish the recording. Without a recording, or without the view,
// nothing is sent.
QCoro::Task<> schickeAufnahme(Home& h, GespraechDienste& st, QString chatId) {
  UiWache<Home> wache(&h);
  beendeAufnahmeTakt(h);
  h.aufnahmeSeit.reset();
  h.baue();
  const auto aufnahme = co_await st.stoppeAufnahme();
  if (!aufnahme || !wache) co_return;
  h.geradeGesendet = true;
  // Reads and resets the flag in one step, so this message keeps the choice and the next recording
  // starts without it.
  const bool einmal = std::exchange(h.aufnahmeEinmal, false);
  h.baue();
  co_await st.sendeSprachnachricht(chatId, *aufnahme, einmal);
}

// Discards without rebuilding the view. The task captures only st, so it can run on after h is
// gone.
void verwirfAufnahmeStill(Home& h, GespraechDienste& st) {
  beendeAufnahmeTakt(h);
  h.aufnahmeSeit.reset();
  starteAufgabe("discard the recording", [&st] { return st.verwirfAufnahme(); });
}

// Unlike verwirfAufnahmeStill it rebuilds the controls, before the await, and a caller can wait
// until the services are done.
QCoro::Task<> verwirfAufnahme(Home& h, GespraechDienste& st) {
  UiWache<Home> wache(&h);
  beendeAufnahmeTakt(h);
  if (wache) {
    h.aufnahmeSeit.reset();
    h.baue();
  }
  co_await st.verwirfAufnahme();
}

}  // namespace kelto::gespraech
