// The device pages: the devices dialog, the code dialog and the join card.
#include "oberflaeche/sicherheit/geraete_seite.h"

#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/sicherheit/einstellungen.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// The pages keep no device data of their own: they read the service when built and read it again
// when the home view signals that it was built. The devices dialog starts sign-outs and opens the
// code dialog, while the join card takes a code on a device that wants in. Clicks start coroutines
// that can outlast the widget that began them, so these take what they still need before a wait
// and test a weak pointer after it. A successful action therefore shows up through the service's
// new state and the next rebuild.
constexpr int kGeraeteHoechstens = 5;

TextAnsicht* geraetText(const QString& inhalt, const SchriftStil& stil) { return new TextAnsicht(inhalt, stil); }

// A small ring that stands for a wait (14 by 14, stroke 2).
class WarteRing : public QWidget {
 public:
  // The fixed size matches the numbers in paintEvent; another size would still draw a ring, since
  // the arc follows rect().
  explicit WarteRing(QRgb farbe) : _farbe(farbe) { setFixedSize(14, 14); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    maler.setPen(QPen(QColor::fromRgba(_farbe), 2));
    // Qt counts arc angles in sixteenths of a degree, and a negative span runs clockwise. The arc
    // starts at twelve o'clock (90 * 16 = 1440) and covers 270 degrees, which leaves the upper
    // left quarter open. The inset of 1 is half the stroke, so the line fills the 14 pixels
    // without being cut off.
    maler.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
  }

 private:
  QRgb _farbe;
};

// A framed box; the frame in the accent for this device.
class GeraetRahmen : public QWidget {
 public:
  // Both colours are copied here, so painting needs neither the palette nor the device entry,
  // which is gone once the list has been built.
  GeraetRahmen(const Pal& pal, bool dieses) : _hinter(pal.card), _rahmen(dieses ? pal.accent : pal.line) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(8), _hinter, _rahmen, 1}.male(maler, rect());
  }

 private:
  QRgb _hinter;
  QRgb _rahmen;
};

// The code dialog's content: the code and the wait, or the notice that the device is in; it
// rebuilds whenever the home view was built.
class CodeInhalt : public QWidget {
 public:
  // The code is kept as a copy because the service may stop reporting one while the dialog is
  // still open.
  CodeInhalt(Einstellungen& ei, bausteine::GeraeteStil stil, QString code)
      : _e(ei), _stil(std::move(stil)), _code(std::move(code)) {
    setFixedWidth(340);
    _l = new QVBoxLayout(this);
    _l->setContentsMargins(0, 0, 0, 0);
    _l->setSpacing(10);
    baue();
    connect(&ei.h, &Home::gebaut, this, [this] { baue(); });
  }

 private:
  // Chooses between two views. The notice needs both signs: no running code and a device that was
  // added. A code that has merely run out has no added device, so the code view stays. Being read
  // afresh on each call, the view changes by itself once the other device has joined.
  void baue() {
    // Without emptying first, a rebuild would append a second set of widgets below the old one.
    leereLayout(_l);
    const std::optional<QString> jetzt = _e.e.beitrittscode();
    if (!jetzt && _e.e.zuletztHinzugefuegt()) {
      auto* fertig =
          new TextAnsicht(_stil.t(QStringLiteral("geraeteHinzugefuegt")), _stil.mono(14, _stil.pal.accentText, true));
      fertig->setObjectName(QStringLiteral("geraet-hinzugefuegt"));
      _l->addWidget(fertig);
      return;
    }
    _l->addWidget(
        new TextAnsicht(_stil.t(QStringLiteral("geraeteCodeText")), _stil.mono(12, _stil.pal.textDim, false)));
    // After the ten minutes the first code stays on show until the dialog closes.
    auto* feld = waehlbarerText(_e.h, jetzt.value_or(_code), 22, &Pal::text);
    feld->setObjectName(QStringLiteral("beitrittscode"));
    feld->setAlignment(Qt::AlignCenter);
    feld->setFont(_stil.doto(22, _stil.pal.text).font());
    _l->addWidget(feld);
    auto* warte = new QHBoxLayout;
    warte->setSpacing(8);
    warte->addWidget(new WarteRing(_stil.pal.accent), 0, Qt::AlignVCenter);
    warte->addWidget(
        new TextAnsicht(_stil.t(QStringLiteral("geraeteCodeWartet")), _stil.mono(12, _stil.pal.textDim, false)), 1);
    _l->addLayout(warte);
  }

  Einstellungen& _e;
  bausteine::GeraeteStil _stil;
  QString _code;
  QVBoxLayout* _l;
};

// The content of the devices dialog; it rebuilds whenever the home view was built.
class GeraeteInhalt : public QWidget {
 public:
  GeraeteInhalt(Einstellungen& ei, bausteine::GeraeteStil stil) : _e(ei), _stil(std::move(stil)) {
    setObjectName(QStringLiteral("geraete-inhalt"));
    _l = new QVBoxLayout(this);
    _l->setContentsMargins(0, 0, 0, 0);
    _l->setSpacing(8);
    baue();
    // Using this as the context ends the connection with the widget, so a later rebuild of the
    // home view cannot reach a closed dialog.
    connect(&ei.h, &Home::gebaut, this, [this] { baue(); });
  }

 private:
  QString t(const char* key) const { return _stil.t(QString::fromLatin1(key)); }
  void hinweis(const QString& text, bool warnend, const char* name = nullptr) {
    QWidget* k = _stil.hinweis(text, warnend);
    if (name) k->setObjectName(QString::fromLatin1(name));
    _l->addWidget(k);
  }
  QWidget* textKnopf(const QString& label, std::function<void()> aktion, const QString& name) {
    auto* k = new bausteine::KleinKnopf(_e.h, label, std::move(aktion));
    k->setObjectName(name);
    return k;
  }
  // Runs a sign-out after its question and a fresh confirmation; a failure is told while the
  // dialog is still shown.
  void abmelden(QString frageText, QString ja, std::function<QCoro::Task<>()> aktion) {
    // The weak pointer is tested after the question and again after the confirmation, because the
    // dialog can be closed during either wait. The action itself reaches back into this widget, so
    // it must not start once the widget is gone.
    starteAufgabe(
        "sign a device out",
        [this, wache = QPointer<GeraeteInhalt>(this), frageText, ja, aktion = std::move(aktion)]() -> QCoro::Task<> {
          // Taken out before the first wait: the error path below then uses locals and not members
          // of a widget that may have been deleted meanwhile.
          Einstellungen& ei = _e;
          const bausteine::GeraeteStil stil = _stil;
          if (!co_await ei.frage(QStringLiteral("geraete-frage"), std::nullopt, frageText, ja) || !wache) co_return;
          if (!co_await stil.frischBestaetigt() || !wache) co_return;
          try {
            co_await aktion();
          } catch (...) {
            if (wache) ei.h.hinweis(stil.t(QStringLiteral("geraeteFehler")));
          }
        });
  }
  // Builds the whole content anew: warnings first, then a frame per device, then the buttons for
  // the list as a whole, then the notes. What appears depends on the service's answers at this
  // moment, so a change in the service needs another call to become visible.
  void baue() {
    leereLayout(_l);
    EinstellungenDienste& st = _e.e;
    const bool liste = _e.s.d.hatGeraeteliste();
    if (!liste) hinweis(t("geraeteKeineListe"), true, "hinweis-keine-liste");
    if (st.relayVerschweigtListe()) hinweis(t("geraeteRelayVerschweigt"), true, "hinweis-relay-verschweigt");
    const std::vector<GeraetAnzeige> geraete = st.eigeneGeraete();
    for (const GeraetAnzeige& g : geraete) {
      auto* rahmen = new GeraetRahmen(_stil.pal, g.diesesGeraet);
      rahmen->setObjectName(QStringLiteral("geraet-") + QString::number(g.id));
      auto* zeile = new QHBoxLayout(rahmen);
      zeile->setContentsMargins(12, 10, 8, 10);
      auto* spalte = new QVBoxLayout;
      spalte->setSpacing(2);
      spalte->addWidget(geraetText(geraete_seite::geraeteName(g, _stil.t), _stil.mono(14, _stil.pal.text, true)));
      // The second line is put together from the parts that apply: this device with a known time
      // gets both, joined by a dot, and another device without a time gets no second line at all.
      QStringList unter;
      if (g.diesesGeraet) unter.append(t("geraeteDieses"));
      if (g.zeit) unter.append(fuelle(t("geraeteSeit"), u"{d}", geraete_seite::beitrittsDatum(*g.zeit)));
      if (!unter.isEmpty())
        spalte->addWidget(geraetText(unter.join(QStringLiteral(" · ")), _stil.mono(11.5, _stil.pal.textDim, false)));
      zeile->addLayout(spalte, 1);
      if (!g.diesesGeraet) {
        // The id and the name are copied for the click handler, because g points into a vector
        // that ends with this call while the button lives on.
        const int id = g.id;
        const QString name = geraete_seite::geraeteName(g, _stil.t);
        zeile->addWidget(textKnopf(
                             t("geraeteAbmelden"),
                             [this, id, name] {
                               abmelden(fuelle(t("geraeteAbmeldenFrage"), u"{name}", name), t("geraeteAbmelden"),
                                        [this, id] { return _e.e.meldeGeraetAb(id); });
                             },
                             QStringLiteral("abmelden-") + QString::number(id)),
                         0, Qt::AlignVCenter);
      }
      _l->addWidget(rahmen);
    }
    const auto n = static_cast<int>(geraete.size());
    // Changes to the list as a whole are offered just to a member of it. With 1 device the adding
    // button stands alone, with 2 to 4 all three buttons show, and with 5 the adding button gives
    // way to the note below.
    if (st.geraeteStand() == ListenStand::mitglied) {
      // One under the other: the labels are long and the dialog narrow.
      auto* reihe = new QVBoxLayout;
      reihe->setSpacing(6);
      reihe->setAlignment(Qt::AlignLeft);
      if (n < kGeraeteHoechstens) {
        reihe->addWidget(textKnopf(
            t("geraeteHinzufuegen"), [this] { zeigeCode(); }, QStringLiteral("geraet-hinzufuegen")));
      }
      if (n > 1) {
        reihe->addWidget(textKnopf(
            t("geraeteAlleAnderen"),
            [this] {
              abmelden(t("geraeteAlleAnderenFrage"), t("geraeteAlleAnderen"),
                       [this] { return _e.e.meldeAlleAnderenAb(); });
            },
            QStringLiteral("alle-anderen-abmelden")));
        reihe->addWidget(textKnopf(
            t("geraeteDiesesAbmelden"), [this] { diesesAbmelden(); }, QStringLiteral("dieses-abmelden")));
      }
      _l->addLayout(reihe);
    }
    if (n >= kGeraeteHoechstens) hinweis(t("geraeteVoll"), false, "hinweis-voll");
    hinweis(t("geraeteWoerterHinweis"), false);
  }
  void diesesAbmelden() {
    starteAufgabe("sign this device out", [this, wache = QPointer<GeraeteInhalt>(this)]() -> QCoro::Task<> {
      Einstellungen& ei = _e;
      const QString fehlerText = t("geraeteFehler");
      if (!co_await ei.frage(QStringLiteral("geraete-frage"), std::nullopt, t("geraeteDiesesAbmeldenFrage"),
                             t("geraeteDiesesAbmelden")) ||
          !wache)
        co_return;
      // The question has closed by now, so the top route is the devices dialog. Taking it away can
      // delete this widget, which is why the error text was fetched earlier and the code from here
      // on uses ei and home alone.
      ei.h.routen().nimmOben(false);
      UiWache<Home> home(&ei.h);
      try {
        co_await ei.e.meldeDiesesGeraetAb();
      } catch (...) {
        // The devices dialog is gone by now: the failure goes to the home view.
        if (home) home->hinweis(fehlerText);
      }
    });
  }
  void zeigeCode() {
    starteAufgabe("add a device", [this, wache = QPointer<GeraeteInhalt>(this)]() -> QCoro::Task<> {
      Einstellungen& ei = _e;
      const bausteine::GeraeteStil stil = _stil;
      QString code;
      try {
        code = co_await ei.e.starteHinzufuegen();
      } catch (...) {
        if (wache) ei.h.hinweis(stil.t(QStringLiteral("geraeteFehler")));
        co_return;
      }
      // An empty code means there is nothing to show, and without the devices dialog there is
      // nothing left for the code dialog to belong to.
      if (code.isEmpty() || !wache) co_return;
      auto* karte = new DialogKarte(ei.h, QStringLiteral("beitrittscode-dialog"),
                                    stil.t(QStringLiteral("geraeteCodeTitel")), 380);
      auto* inhalt = new CodeInhalt(ei, stil, code);
      karte->inhalt->addWidget(inhalt);
      karte->knopf(
          stil.t(QStringLiteral("close")), [&ei] { ei.h.routen().nimmOben(false); }, "beitrittscode-schliessen");
      // The settings object belongs to the home view, so a living home view also vouches for ei
      // after the wait.
      UiWache<Home> home(&ei.h);
      co_await ei.zeigeDialog(karte);
      // Runs however the code dialog was closed, with or without a new device, so the adding does
      // not go on in the service after its code has left the screen.
      if (home) ei.e.beendeHinzufuegen();
    });
  }

  Einstellungen& _e;
  bausteine::GeraeteStil _stil;
  QVBoxLayout* _l;
};

}  // namespace

namespace geraete_seite {

// A missing name and an empty one are treated alike: device 3 without a name gets the general text
// filled with "3".
QString geraeteName(const GeraetAnzeige& g, const std::function<QString(const QString&)>& t) {
  if (g.name && !g.name->isEmpty()) return data::isoliert(*g.name);
  return fuelle(t(QStringLiteral("geraeteOhneName")), u"{n}", QString::number(g.id));
}

// The day is that of the local time zone: 23:30 UTC on 5 March 2024 gives "6.3.2024" one hour east
// of UTC. Day and month carry no leading zero.
QString beitrittsDatum(const Zeit& zeit) {
  const QDate tag = QDateTime::fromMSecsSinceEpoch(
                        std::chrono::duration_cast<std::chrono::milliseconds>(zeit.time_since_epoch()).count())
                        .toLocalTime()
                        .date();
  return QStringLiteral("%1.%2.%3").arg(tag.day()).arg(tag.month()).arg(tag.year());
}

// The style comes by value, so it lives in the coroutine for as long as the dialog is open. The
// call finishes when the dialog closes, and its result is not used.
QCoro::Task<> zeigeGeraete(Einstellungen& ei, bausteine::GeraeteStil stil) {
  // As wide as the other wide dialogs: at a phone's width of 420 it keeps a margin to the edges.
  auto* karte = new DialogKarte(ei.h, QStringLiteral("geraete-dialog"), stil.t(QStringLiteral("geraeteTitel")), 380);
  karte->inhalt->addWidget(new GeraeteInhalt(ei, stil));
  karte->knopf(
      stil.t(QStringLiteral("close")), [&ei] { ei.h.routen().nimmOben(false); }, "geraete-schliessen");
  co_await ei.zeigeDialog(karte);
}

}  // namespace geraete_seite

// --- the join card ---

BeitrittsKarte::BeitrittsKarte(Einstellungen& ei, bausteine::GeraeteStil stil, QWidget* eltern)
    : QWidget(eltern), _e(ei), _stil(std::move(stil)) {
  setObjectName(QStringLiteral("beitritts-karte"));
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(28, 18, 28, 18);
  l->setSpacing(8);
  l->addWidget(geraetText(_stil.t(QStringLiteral("beitrittTitel")), _stil.mono(14, _stil.pal.onAccentBox, true)));
  l->addWidget(geraetText(_stil.t(QStringLiteral("beitrittText")), _stil.mono(12, _stil.pal.onAccentBox, false)));
  // The field in its box: the box (its parentWidget()) is what the card places and keeps.
  codeEingabe = bausteine::feld(ei.h, QStringLiteral("ABCD-EFGH-IJKL-MNOP"), QStringLiteral("beitrittscode-eingabe"));
  codeEingabe->setAccessibleName(_stil.t(QStringLiteral("beitrittTitel")));
  codeEingabe->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  codeEingabe->setFont(_stil.doto(15, _stil.pal.text).font());
  // textEdited reports typing but not setText, so the handler does not call itself. setText puts
  // the cursor at the end, hence the saved position; without it, a letter typed in the middle
  // would send the cursor away.
  connect(codeEingabe, &QLineEdit::textEdited, codeEingabe, [f = codeEingabe](const QString& text) {
    const int stelle = f->cursorPosition();
    f->setText(text.toUpper());
    f->setCursorPosition(stelle);
  });
  connect(codeEingabe, &QLineEdit::returnPressed, this, [this] { bestaetigen(); });
  _inhalt = new QWidget;
  l->addWidget(_inhalt);
  // baue() casts this layout and moves the code field into it, so the layout and the field must
  // both exist before the first call.
  new QVBoxLayout(_inhalt);
  _inhalt->layout()->setContentsMargins(0, 0, 0, 0);
  baue();
  connect(&ei.h, &Home::gebaut, this, [this] {
    // A rebuild takes the field out of the card for a moment and so costs it the focus. Skipping
    // it while the list state is unchanged lets the user go on typing.
    if (_gebaut != _e.e.geraeteStand()) baue();
  });
}

void BeitrittsKarte::baue() {
  auto* l = static_cast<QVBoxLayout*>(_inhalt->layout());
  QWidget* codeKasten = codeEingabe->parentWidget();
  // The field's box must leave before the layout is emptied, or it would be deleted with the other
  // widgets and codeEingabe would point to nothing. It is the one part that survives a rebuild,
  // along with the text typed into it.
  codeKasten->setParent(nullptr);
  leereLayout(l);
  l->setSpacing(8);
  _gebaut = _e.e.geraeteStand();
  const QRgb auf = _stil.pal.onAccentBox;
  if (_gebaut == ListenStand::wartetAufBestaetigung) {
    auto* reihe = new QHBoxLayout;
    reihe->setSpacing(8);
    reihe->addWidget(new WarteRing(auf), 0, Qt::AlignVCenter);
    reihe->addWidget(geraetText(_stil.t(QStringLiteral("beitrittWartet")), _stil.mono(12, auf, false)), 1);
    auto* abbrechen = new bausteine::KleinKnopf(_e.h, _stil.t(QStringLiteral("beitrittAbbrechen")),
                                                [this] { _e.e.brichBeitrittAb(); });
    abbrechen->setObjectName(QStringLiteral("beitritt-abbrechen"));
    reihe->addWidget(abbrechen);
    l->addLayout(reihe);
    codeKasten->hide();
    // While waiting, the box is hidden and stays out of the layout, but it gets its parent back,
    // so the card still owns it and the next rebuild finds it.
    codeKasten->setParent(_inhalt);
    return;
  }
  l->addWidget(geraetText(_stil.t(QStringLiteral("beitrittCode")), _stil.mono(11.5, auf, true)));
  codeKasten->setParent(_inhalt);
  codeEingabe->setEnabled(!laeuft);
  codeKasten->show();
  l->addWidget(codeKasten);
  if (fehler) {
    auto* f = geraetText(*fehler, _stil.mono(11.5, _stil.pal.accentText, true));
    f->setObjectName(QStringLiteral("beitritt-fehler"));
    l->addWidget(f);
  }
  auto* senden = hauptKnopf(
      _e.h, _stil.t(QStringLiteral("beitrittSenden")), [this] { bestaetigen(); }, "beitritt-senden");
  senden->setEnabled(!laeuft);
  l->addWidget(senden);
  l->addWidget(geraetText(_stil.t(QStringLiteral("beitrittKeinGeraet")), _stil.mono(11.5, auf, false)));
  auto* zurueck =
      new bausteine::KleinKnopf(_e.h, _stil.t(QStringLiteral("beitrittZuruecksetzen")), [this] { zuruecksetzen(); });
  zurueck->setObjectName(QStringLiteral("beitritt-zuruecksetzen"));
  zurueck->setEnabled(!laeuft);
  l->addWidget(zurueck, 0, Qt::AlignLeft);
}

// Reached from the return key and from the button; laeuft turns a second call away while the first
// still waits. The rebuild before the task clears the old error and locks the controls.
void BeitrittsKarte::bestaetigen() {
  if (laeuft) return;
  fehler.reset();
  laeuft = true;
  baue();
  starteAufgabe("join", [this, wache = QPointer<BeitrittsKarte>(this), text = codeEingabe->text()]() -> QCoro::Task<> {
    const QString falsch = _stil.t(QStringLiteral("beitrittCodeFalsch"));
    const QString fehlerText = _stil.t(QStringLiteral("geraeteFehler"));
    std::optional<QString> meldung;
    try {
      // Two failures are kept apart: false means the text is no well-formed code, and an exception
      // means that joining failed. The typed text stays in the field either way, so it can be
      // corrected.
      if (!co_await _e.e.trittBei(text)) meldung = falsch;
    } catch (...) {
      meldung = fehlerText;
    }
    if (!wache) co_return;
    fehler = meldung;
    laeuft = false;
    // This rebuild reads the list state again, so a join that now awaits confirmation goes
    // straight to the waiting view, and otherwise the controls are unlocked.
    baue();
  });
}

// laeuft is set after the question is answered with yes, so a cancelled question leaves the card
// as it was. The title text also serves as the label of the confirm button.
void BeitrittsKarte::zuruecksetzen() {
  if (laeuft) return;
  starteAufgabe("reset the devices", [this, wache = QPointer<BeitrittsKarte>(this)]() -> QCoro::Task<> {
    Einstellungen& ei = _e;
    const QString titel = _stil.t(QStringLiteral("beitrittZuruecksetzen"));
    const QString fehlerText = _stil.t(QStringLiteral("geraeteFehler"));
    if (!co_await ei.frage(QStringLiteral("zuruecksetzen-frage"), titel,
                           _stil.t(QStringLiteral("beitrittZuruecksetzenFrage")), titel) ||
        !wache)
      co_return;
    laeuft = true;
    baue();
    std::optional<QString> meldung;
    try {
      co_await ei.e.setzeZurueck();
    } catch (...) {
      meldung = fehlerText;
    }
    if (!wache) co_return;
    if (meldung) fehler = meldung;
    laeuft = false;
    baue();
  });
}

void BeitrittsKarte::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  // The box is drawn 12 and 4 pixels inside the widget, while the content margins are 28 and 18.
  // That leaves a padding of 16 at the sides and 14 above and below, so both sets of numbers have
  // to change together.
  Kasten{Kasten::Ecken::alle(10), _stil.pal.accentBox, _stil.pal.accentLine, 1}.male(maler,
                                                                                     rect().adjusted(12, 4, -12, -4));
}

}  // namespace kelto
