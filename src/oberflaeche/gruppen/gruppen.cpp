/*
 * Builds the bottom sheets and dialogs for groups and distribution lists, from creating one to
 * showing whom a message reached. fuelleTeile hands these entry points to the chat list and the
 * conversation as callbacks, which start them as tasks. A dialog task builds a card, awaits frage
 * and then calls the service; what the person entered lives in shared pointers, so it is read
 * without touching the card's widgets again. Home and the services are held by reference
 * throughout and must outlive every running task. Code that uses Home after a wait checks a
 * UiWache first.
 */
#include "oberflaeche/gruppen/gruppen.h"

#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/gespraech/gespraech_teile.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/mehrzeilen_feld.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/identicon.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/themen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace kelto::gruppen {
namespace {

using namespace gespraech_teile;

// The address is formatted before it is shortened, so the short form is cut from the formatted
// text. Rows, chips, questions and accessible names all go through here, which keeps one member
// readable as the same person everywhere.
QString kurzVon(const GruppenDienste& st, const QString& adresse) {
  return data::shortId(st.adresseFormatiert(adresse));
}

// The colours are copied from the theme when the picture is made. A theme change therefore needs a
// new widget, which the group sheet gets because the theme id is part of its stand().
QWidget* gruppenIdenticon(const Home& h, const QString& adresse, double kante, double radius) {
  QList<QColor> farben;
  for (QRgb f : h.schriftThema().avatarFarben) farben << QColor::fromRgba(f);
  auto* i = new Identicon(adresse, kante, farben, radius);
  i->setFixedSize(static_cast<int>(kante), static_cast<int>(kante));
  return i;
}

// A member's row: its identicon, then what the caller adds.
std::pair<QWidget*, QHBoxLayout*> mitgliedsZeile(const Home& h, const QString& name, const QString& adresse,
                                                 double kante, double radius, int rand) {
  // The row has no parent yet; the caller must put it into a layout, which then takes it over.
  auto* zeile = new QWidget;
  // `name` is a prefix ending in a dash, so that with the address each row in a sheet gets its own
  // object name.
  zeile->setObjectName(name + adresse);
  auto* zl = new QHBoxLayout(zeile);
  zl->setContentsMargins(0, rand, 0, rand);
  zl->setSpacing(10);
  zl->addWidget(gruppenIdenticon(h, adresse, kante, radius));
  return {zeile, zl};
}

// A sheet's card named `name` and its column.
std::pair<bausteine::BlattKarte*, QVBoxLayout*> blattKarte(const Home& h, const QString& name, int abstand) {
  auto* karte = new bausteine::BlattKarte(h);
  karte->setObjectName(name);
  karte->inhalt()->setSpacing(abstand);
  return {karte, karte->inhalt()};
}

// A sheet on the route stack; `karte` holds the content.
QWidget* schiebeBlatt(Home& h, bausteine::BlattKarte* karte) {
  // The callback pops whatever route is on top, so it counts on this sheet being the top one when
  // it fires. Code that closes the sheet after a wait uses schliesseWennOben instead.
  auto* scrim =
      new bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter, [&h] { h.routen().nimmOben(false); });
  h.routen().schiebe(scrim);
  return scrim;
}

// Pops the route when it is still the top one.
void schliesseWennOben(Home& h, const QPointer<QWidget>& route) {
  // The pointer is null once the sheet is destroyed, and the comparison spares a route that was
  // opened above it in the meantime.
  if (route && h.routen().oben() == route) h.routen().nimmOben(false);
}

// A checklist of addresses by short form; the selection keeps the order of ticking.
QWidget* auswahlListe(Home& h, const GruppenDienste& st, const QStringList& kandidaten,
                      const std::shared_ptr<QStringList>& auswahl) {
  // `auswahl` is shared with the caller: the rows change it on each press, and the caller reads it
  // after the dialog has closed, when the rows may be gone.
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("auswahl"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  // With nobody to choose, the selection stays empty. The create dialogs then refuse the input and
  // the add dialog ends without a change.
  if (kandidaten.isEmpty()) {
    auto* t = text(h, h.t(QStringLiteral("groupNoContacts")), h.mono(h.p().textDim, 12), &Pal::textDim);
    t->setObjectName(QStringLiteral("keine-kontakte"));
    l->addWidget(t);
    return w;
  }
  for (const QString& a : kandidaten) {
    const QString kurz = kurzVon(st, a);
    // The row paints from the shared selection and the current palette each time, so a repaint is
    // enough to show a new tick. The action is left empty here because it needs a pointer to this
    // very button.
    auto* zeile = new Taste(h, {}, [&h, a, kurz, auswahl](QPainter& m, const QRectF& r) {
      const Pal p = h.p();
      const bool an = auswahl->contains(a);
      // The box spans 2 to 18 from the left edge and the name starts at 30, which leaves a gap of
      // 12 between them.
      const QRectF box(r.left() + 2, r.center().y() - 8, 16, 16);
      Kasten{Kasten::Ecken::alle(3), an ? std::optional<QRgb>(p.accent) : std::nullopt, p.accentText, 1.4}.male(m, box);
      if (an) bausteine::maleText(m, box, h.mono(p.onAccent, 11), QStringLiteral("✓"));
      bausteine::maleText(m, r.adjusted(30, 0, 0, 0), h.mono(p.text, 13), kurz, Qt::AlignLeft | Qt::AlignVCenter);
    });
    QPointer<Taste> z(zeile);
    zeile->setzeAktion([a, auswahl, z] {
      // removeOne reports false when the address was not ticked, so this one line toggles. Ticking
      // A, then B, then A twice more gives [A], [A, B], [B] and [B, A].
      if (!auswahl->removeOne(a)) auswahl->append(a);
      if (z) {
        z->setProperty("an", auswahl->contains(a));
        z->setzeMarkiert(auswahl->contains(a));
        z->update();
      }
    });
    zeile->setObjectName(QStringLiteral("waehle-") + a);
    zeile->setAccessibleName(kurz);
    zeile->setProperty("an", false);
    zeile->setzeArt(Bedienbar::Art::schalter);
    zeile->setzeMarkiert(auswahl->contains(a));
    zeile->setFixedHeight(40);
    l->addWidget(zeile);
  }
  return w;
}

// The field in its box: the box (parentWidget()) is what a dialog places.
QLineEdit* namensFeld(Home& h, const QString& hinweis, const QString& inhalt = {}) {
  QLineEdit* f = bausteine::feld(h, hinweis, QStringLiteral("name-feld"));
  // The limit also holds for a prefilled name: a longer one is cut to its first 64 UTF-16 units.
  f->setMaxLength(64);
  f->setText(inhalt);
  return f;
}

// Hidden at first, so it takes no room in the column until the check in anlageDialog refuses the
// input, sets the text and shows it.
TextAnsicht* fehlerText(Home& h) {
  auto* t = text(h, QString(), h.mono(h.p().onAccentBox, 11.5), &Pal::onAccentBox);
  t->setObjectName(QStringLiteral("dialog-fehler"));
  t->hide();
  return t;
}

// Call this only when `inhalt` has all its rows: its height is measured here once and not again.
// The scroll area takes ownership of it.
QWidget* rollend(QWidget* inhalt) {
  auto* scroll = new QScrollArea;
  scroll->setWidget(inhalt);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Tab goes to the fields and rows inside, never to the area around them.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setFixedWidth(300);  // the dialog card is 340 wide with 20 of margin
  scroll->setMaximumHeight(420);
  // The height its lines take at that width (wrapped explanations included), so that the
  // contacts are seen without scrolling while they fit.
  const int hoehe = inhalt->hasHeightForWidth() ? inhalt->heightForWidth(300) : inhalt->sizeHint().height();
  // Content 300 high gives a minimum of 304. From 416 on the minimum meets the maximum of 420, and
  // the rest is reached by scrolling.
  scroll->setMinimumHeight(std::min(420, hoehe + 4));
  scroll->viewport()->setAutoFillBackground(false);
  // Must come after setWidget, which turns the background fill of its widget on; otherwise the
  // content would paint over the card's own background.
  inhalt->setAutoFillBackground(false);
  return scroll;
}

// The create dialogs: a name field, optionally an explanation, the checklist and the
// error text; "actCreate" closes only when `gueltig` accepts the input.
struct Anlage {
  // The name as typed: the validators trim only for their check, so spaces around it are kept.
  QString name;
  QStringList auswahl;
};
// Gives the accepted input, or nothing when the person cancels. The const char* arguments are kept
// as bare pointers across the wait and inside the check, so pass literals or text that outlives
// the dialog.
QCoro::Task<std::optional<Anlage>> anlageDialog(Home& h, GruppenDienste& st, const char* titel, const char* hinweis,
                                                const char* erklaerung, const char* ungueltig,
                                                bool (*gueltig)(const QString&, int), const char* name) {
  auto* inhalt = new QWidget;
  auto* l = new QVBoxLayout(inhalt);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  if (erklaerung)
    l->addWidget(text(h, h.t(QString::fromLatin1(erklaerung)), h.mono(h.p().textDim, 11.5), &Pal::textDim));
  auto* feld = namensFeld(h, h.t(QString::fromLatin1(hinweis)));
  l->addWidget(feld->parentWidget());
  auto auswahl = std::make_shared<QStringList>();
  l->addWidget(auswahlListe(h, st, kandidaten(st), auswahl));
  auto* fehler = fehlerText(h);
  l->addWidget(fehler);
  QPointer<QLineEdit> feldZeiger(feld);
  QPointer<TextAnsicht> fehlerZeiger(fehler);
  // Filled by the check at the moment the input is accepted, so nothing has to be read from the
  // field once frage has returned.
  auto ergebnis = std::make_shared<std::optional<Anlage>>();
  const auto pruefe = [&h, feldZeiger, fehlerZeiger, auswahl, gueltig, ungueltig, ergebnis] {
    // A field that is gone counts as an empty name, which both validators refuse.
    const QString n = feldZeiger ? feldZeiger->text() : QString();
    if (!gueltig(n, static_cast<int>(auswahl->size()))) {
      if (fehlerZeiger) {
        fehlerZeiger->setzeText(h.t(QString::fromLatin1(ungueltig)));
        fehlerZeiger->show();
      }
      return false;
    }
    *ergebnis = Anlage{n, *auswahl};
    return true;
  };
  QWidget* karte = dialogKarte(h, h.t(QString::fromLatin1(titel)), QString(), rollend(inhalt),
                               h.t(QStringLiteral("actCreate")), name, pruefe);
  const bool ja = co_await frage(h, karte);
  co_return ja ? *ergebnis : std::nullopt;
}

// --- the group sheet ---

// Removing a member asks first; true when the person confirms.
QCoro::Task<bool> frageEntfernen(Home& h, const GruppenDienste& st, const QString& mitglied) {
  QString frageText = h.t(QStringLiteral("groupRemoveAsk"));
  // Only the first marker is replaced, by position: found at 7, the six characters 7 to 12 give
  // way to the short address. A translation without the marker is shown unchanged.
  const qsizetype stelle = frageText.indexOf(u"{name}");
  if (stelle >= 0) frageText.replace(stelle, 6, kurzVon(st, mitglied));
  QWidget* karte = dialogKarte(h, h.t(QStringLiteral("groupRemove")), frageText, nullptr, h.t(QStringLiteral("remove")),
                               "entfernen-frage");
  // This is a plain function that passes on frage's task. The text is finished before the first
  // wait, so `mitglied` need not outlive the call.
  return frage(h, karte);
}

// The sheet follows the group as the state holds it: a member removed here or elsewhere leaves
// its list, and the focus stays on the sheet while its rows are made anew.
class GruppenBlatt : public bausteine::Scrim {
 public:
  GruppenBlatt(Home& h, GruppenDienste& st, QString id, bausteine::BlattKarte* karte)
      : bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter, [&h] { h.routen().nimmOben(false); }),
        _h(h),
        _st(st),
        _id(std::move(id)),
        _karte(karte) {
    setObjectName(QStringLiteral("gruppen-blatt"));
    // With `this` as the context, the connection ends with the sheet, so a later build of Home
    // cannot call into a destroyed object.
    connect(&h, &Home::gebaut, this, [this] { fuelle(); });
    fuelle();
  }

  void fuelle() {
    const auto g = _st.gruppeZu(_id);
    const QString jetzt = stand(g);
    // Home may signal a build that changes nothing here; returning early then keeps the rows and
    // the focus untouched. The first call always gets past this, because _stand starts empty and
    // stand() never returns an empty text.
    if (jetzt == _stand) return;
    _stand = jetzt;
    auto* l = _karte->inhalt();
    // The scrim holds the keys while the rows are replaced; then the control of the same name
    // takes them back, else the sheet's first.
    QWidget* fokus = QApplication::focusWidget();
    const bool fokusHier = fokus && _karte->isAncestorOf(fokus);
    const QString fokusName = fokusHier ? fokus->objectName() : QString();
    if (fokusHier) setFocus(Qt::OtherFocusReason);
    leere(l);
    l->setSpacing(0);
    // When the group no longer exists the card stays empty, and the sheet remains open until it is
    // closed.
    if (g) baue(*g);
    if (!fokusHier) return;
    // The new rows show now rather than a moment later, when the layout would show them.
    for (int i = 0; i < l->count(); ++i) {
      QWidget* w = l->itemAt(i)->widget();
      // Widgets whose visibility was already set by code keep it; only the untouched ones are
      // shown.
      if (w && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
    }
    const QList<QWidget*> stellen = fokusStellen(_karte);
    // The first control is the fallback, or null when there is none. It is used, for example, when
    // the focus was on the remove button of a member who has just left the list.
    QWidget* ziel = stellen.value(0);
    for (QWidget* w : stellen) {
      if (!fokusName.isEmpty() && w->objectName() == fokusName) ziel = w;
    }
    if (ziel) ziel->setFocus(Qt::OtherFocusReason);
  }

 private:
  // What the sheet shows of the group; another answer than last time builds it anew.
  QString stand(const std::optional<GGruppe>& g) const {
    if (!g) return QStringLiteral("-");
    // Everything baue() draws from must be listed here, or a change to it would not reach the
    // sheet. The own address decides the "you" row and the admin controls. The separator keeps
    // neighbours apart: name "ab" with admin "c" must differ from "a" with "bc".
    return QStringList{g->name,
                       g->admin,
                       g->aktiv ? QStringLiteral("a") : QString(),
                       g->mitglieder.join(u','),
                       _st.eigeneAdresse(),
                       _h.schriftThema().id,
                       _h.sprache}
        .join(QChar(0x1f));
  }

  // Expects an empty column and is called only from fuelle(), which clears it first.
  void baue(const GGruppe& g) {
    auto* l = _karte->inhalt();
    const Pal p = _h.p();
    const QString eigene = _st.eigeneAdresse();
    // False for an inactive group as well, so such a group shows neither remove buttons nor the
    // add and rename entries.
    const bool admin = istAdmin(g, eigene);
    l->addSpacing(10);
    auto* titel = bausteine::h2(_h, data::isoliert(g.name), 20);
    titel->setObjectName(QStringLiteral("gruppen-name"));
    l->addWidget(titel);
    l->addSpacing(4);
    auto* zahl = text(_h,
                      QString::number(g.mitglieder.size()) + QStringLiteral(" / ") +
                          QString::number(kHoechstMitglieder) + u' ' + _h.t(QStringLiteral("groupMembers")),
                      _h.mono(p.textFaint, 11.5), &Pal::textFaint);
    zahl->setObjectName(QStringLiteral("gruppen-zahl"));
    l->addWidget(zahl);
    l->addSpacing(10);
    for (const QString& m : g.mitglieder) {
      auto [zeile, zl] = mitgliedsZeile(_h, QStringLiteral("mitglied-"), m, 24, 6, 4);
      auto* name =
          text(_h, m == eigene ? _h.t(QStringLiteral("groupYou")) : kurzVon(_st, m), _h.mono(p.text, 13), &Pal::text);
      name->setObjectName(QStringLiteral("mitglied-name"));
      zl->addWidget(name, 1, Qt::AlignVCenter);
      // Compares with the group's admin, not with the own rights, so every viewer sees who the
      // admin is, in an inactive group too.
      if (m == g.admin) {
        auto* a =
            text(_h, _h.t(QStringLiteral("groupAdmin")),
                 _h.mono(p.accentText, 10, {.hoehe = std::nullopt, .abstand = 1, .gewicht = 600}), &Pal::accentText);
        a->setObjectName(QStringLiteral("mitglied-admin"));
        zl->addWidget(a);
      }
      // The admin has no remove button in the own row; the way out is the leave button below.
      if (admin && m != eigene) {
        auto* weg = new Taste(
            _h,
            [this, m] {
              // The sheet can close while the question is open. The task therefore copies what it
              // needs out of `this` and holds the sheet only through a QPointer.
              starteAufgabe("remove member",
                            [self = QPointer<GruppenBlatt>(this), &h = _h, &st = _st, id = _id, m]() -> QCoro::Task<> {
                              UiWache<Home> wache(&h);
                              // The order matters: `wache` is tested after the answer has come, so
                              // it also notices a Home that went away during the wait.
                              if (!co_await frageEntfernen(h, st, m) || !wache) co_return;
                              co_await st.entferneAusGruppe(id, m);
                              // Shows the shorter list at once. If a build of Home has already
                              // refilled the sheet, stand() is unchanged and this call does
                              // nothing.
                              if (self) self->fuelle();
                            });
            },
            [&h = _h](QPainter& m2, const QRectF& r) {
              bausteine::maleText(m2, r, h.mono(h.p().textDim, 16), QStringLiteral("×"));
            });
        weg->setObjectName(QStringLiteral("entfernen-") + m);
        weg->setToolTip(_h.t(QStringLiteral("groupRemove")));
        // Each member's button says whom it removes.
        weg->setAccessibleName(_h.t(QStringLiteral("groupRemove")) + QStringLiteral(": ") + kurzVon(_st, m));
        weg->setFixedSize(40, 40);
        zl->addWidget(weg);
      }
      l->addWidget(zeile);
    }
    l->addSpacing(12);
    // Closes the sheet and then starts the task, so the dialog does not open on top of it. For
    // that reason `danach` must not capture `this`; the callers below pass h, st and a copy of the
    // id.
    const auto knopf = [&](const char* key, const char* name, bool akzent, std::function<QCoro::Task<>()> danach) {
      auto* k = new bausteine::UmrissKnopf(
          _h, _h.t(QString::fromLatin1(key)),
          [&h = _h, danach = std::move(danach)] {
            h.routen().nimmOben(false);
            starteAufgabe("group", danach);
          },
          akzent ? bausteine::UmrissOptionen{} : kSchlicht);
      k->setObjectName(QString::fromLatin1(name));
      l->addWidget(k);
      l->addSpacing(8);
    };
    if (admin) {
      knopf("groupAdd", "gruppe-hinzufuegen", true,
            [&h = _h, &st = _st, id = _id] { return fuegeMitgliederHinzuDialog(h, st, id); });
      knopf("groupRename", "gruppe-umbenennen", false,
            [&h = _h, &st = _st, id = _id] { return benenneGruppeDialog(h, st, id); });
    }
    // An inactive group gets no button at all, since the admin entries above are left out as well.
    if (g.aktiv) {
      knopf("groupLeave", "gruppe-verlassen", false,
            [&h = _h, &st = _st, id = _id] { return verlasseGruppeNachRueckfrage(h, st, id); });
    }
  }

  Home& _h;
  GruppenDienste& _st;
  // Only the id is kept; fuelle() looks the group up anew each time, so no stale copy is shown.
  QString _id;
  bausteine::BlattKarte* _karte;
  QString _stand;  // what the card showed when it was filled
};

}  // namespace

// `gewaehlt` leaves out the person creating the group, hence the + 1. Were the limit 10, 9 chosen
// members would pass and 10 would not.
bool gruppeGueltig(const QString& name, int gewaehlt) {
  return !name.trimmed().isEmpty() && gewaehlt >= 1 && gewaehlt + 1 <= kHoechstMitglieder;
}

// Unlike a group, a list has no upper limit, and its owner is not counted.
bool verteilerGueltig(const QString& name, int gewaehlt) { return !name.trimmed().isEmpty() && gewaehlt >= 1; }

bool istAdmin(const GGruppe& g, const QString& eigene) { return g.aktiv && g.admin == eigene; }

// Keeps the order of the active contacts and leaves out the notes entry. The add dialog passes the
// present members as `ohne`, so nobody is offered twice.
QStringList kandidaten(const GruppenDienste& st, const QStringList& ohne) {
  QStringList k;
  for (const QString& a : st.aktiveKontakte()) {
    if (!st.istNotizen(a) && !ohne.contains(a)) k << a;
  }
  return k;
}

QString verteilerHinweis(const GVerteilerErgebnis& e, const std::function<QString(const QString&)>& t) {
  const auto ersetzeErstes = [](QString s, const QString& marke, int wert) {
    const qsizetype i = s.indexOf(marke);
    // `s` is a copy, so the translation itself stays as it is. A text without the marker comes
    // back unchanged.
    return i < 0 ? s : s.replace(i, marke.size(), QString::number(wert));
  };
  // A single failure selects the text with both numbers. With 3 sent and 1 failed, "{n} sent, {f}
  // failed" would become "3 sent, 1 failed"; with no failure only {n} is filled in.
  if (e.gescheitert > 0) {
    return ersetzeErstes(ersetzeErstes(t(QStringLiteral("listSentFailed")), QStringLiteral("{n}"), e.gesendet),
                         QStringLiteral("{f}"), e.gescheitert);
  }
  return ersetzeErstes(t(QStringLiteral("listSent")), QStringLiteral("{n}"), e.gesendet);
}

void gruppenBlatt(Home& h, GruppenDienste& st, const QString& id) {
  auto* karte = new bausteine::BlattKarte(h);
  h.routen().schiebe(new GruppenBlatt(h, st, id, karte));
}

// The id is taken by value because the coroutine still needs it after the wait, when a caller's
// reference could be dead.
QCoro::Task<> fuegeMitgliederHinzuDialog(Home& h, GruppenDienste& st, QString id) {
  const auto g = st.gruppeZu(id);
  if (!g) co_return;
  auto auswahl = std::make_shared<QStringList>();
  auto* liste = auswahlListe(h, st, kandidaten(st, g->mitglieder), auswahl);
  auto* inhalt = new QWidget;
  auto* l = new QVBoxLayout(inhalt);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(liste);
  QWidget* karte = dialogKarte(h, h.t(QStringLiteral("groupAdd")), QString(), rollend(inhalt),
                               h.t(QStringLiteral("add")), "mitglieder-dialog");
  const bool ja = co_await frage(h, karte);
  // Confirming with nothing ticked ends like a cancel, without a call to the service.
  if (!ja || auswahl->isEmpty()) co_return;
  co_await st.fuegeZuGruppeHinzu(id, *auswahl);
}

QCoro::Task<> benenneGruppeDialog(Home& h, GruppenDienste& st, QString id) {
  const auto g = st.gruppeZu(id);
  auto* feld = namensFeld(h, QString(), g ? g->name : QString());
  QPointer<QLineEdit> zeiger(feld);
  auto name = std::make_shared<QString>();
  QWidget* karte = dialogKarte(h, h.t(QStringLiteral("groupRename")), QString(), feld->parentWidget(),
                               h.t(QStringLiteral("actSave")), "umbenennen-dialog", [zeiger, name] {
                                 // The name is copied out while the field still exists. The check
                                 // accepts any text, so the dialog closes even on a blank name,
                                 // which is then dropped below.
                                 if (zeiger) *name = zeiger->text();
                                 return true;
                               });
  const bool ja = co_await frage(h, karte);
  if (!ja || name->trimmed().isEmpty()) co_return;
  co_await st.benenneGruppe(id, *name);
}

QCoro::Task<> verlasseGruppeNachRueckfrage(Home& h, GruppenDienste& st, QString id) {
  UiWache<Home> wache(&h);
  QWidget* karte = dialogKarte(h, h.t(QStringLiteral("groupLeaveAsk")), h.t(QStringLiteral("groupLeaveBody")), nullptr,
                               h.t(QStringLiteral("groupLeave")), "verlassen-frage");
  const bool ja = co_await frage(h, karte);
  if (!ja || !wache) co_return;
  co_await st.verlasseGruppe(id);
}

QCoro::Task<> legeGruppeAnDialog(Home& h, GruppenDienste& st, std::function<void(QString)> oeffne) {
  UiWache<Home> wache(&h);
  const auto a = co_await anlageDialog(h, st, "groupCreate", "groupName", nullptr, "groupInvalid", &gruppeGueltig,
                                       "gruppe-anlegen");
  if (!a) co_return;
  const Anlage anlage = *a;
  const QString id = co_await st.legeGruppeAn(anlage.name, anlage.auswahl);
  // The group has been created by now in any case; only opening it depends on Home still being
  // there and on a callback having been given.
  if (wache && oeffne) oeffne(id);
}

QCoro::Task<> legeVerteilerAnDialog(Home& h, GruppenDienste& st) {
  const auto a = co_await anlageDialog(h, st, "listCreate", "listName", "listExplain", "listInvalid", &verteilerGueltig,
                                       "verteiler-anlegen");
  if (!a) co_return;
  co_await st.legeVerteilerAn(a->name, a->auswahl);
}

// Shows the list as it is at this moment; unlike the group sheet, it does not follow later
// changes. An unknown id opens nothing.
void verteilerBlatt(Home& h, GruppenDienste& st, const QString& id) {
  const auto v = st.verteilerZu(id);
  if (!v) return;
  auto [karte, l] = blattKarte(h, QStringLiteral("verteiler-blatt"), 10);
  const Pal p = h.p();
  auto* titel = text(h, v->name, h.doto(p.text, 20, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                     &Pal::text);
  titel->setObjectName(QStringLiteral("verteiler-name"));
  l->addWidget(titel);
  l->addWidget(text(h, h.t(QStringLiteral("listExplain")), h.mono(p.textDim, 11.5), &Pal::textDim));
  auto* marken = new QWidget;
  marken->setObjectName(QStringLiteral("verteiler-mitglieder"));
  auto* fluss = new FlussLayout(6, 6, marken);
  fluss->setContentsMargins(0, 0, 0, 0);
  for (const QString& a : v->adressen) fluss->addWidget(new bausteine::Marke(h, kurzVon(st, a)));
  l->addWidget(marken);
  auto* feld = new MehrzeilenFeld;
  feld->setObjectName(QStringLiteral("verteiler-text"));
  feld->setPlaceholderText(h.t(QStringLiteral("message")));
  feld->setAccessibleName(h.t(QStringLiteral("message")));
  // Asks the input method not to suggest words and not to store what is typed. These are hints,
  // which an input method may ignore.
  feld->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  feld->setFont(h.mono(p.text, 13).font());
  // Measured after setFont, because the heights depend on it. The field grows from one line to
  // five: at a line spacing of 18 that is 32 to 104.
  const int zeile = QFontMetrics(feld->font()).lineSpacing();
  feld->setMinimumHeight(zeile + 14);
  feld->setMaximumHeight(5 * zeile + 14);
  l->addWidget(feld);
  auto* knoepfe = new QHBoxLayout;
  // The buttons need the sheet in order to close it, but it is made only after them. They share
  // this slot, which is filled on the last line, before anyone can press.
  auto route = std::make_shared<QPointer<QWidget>>();
  auto* loeschen = new bausteine::UmrissKnopf(
      h, h.t(QStringLiteral("listDelete")),
      [&h, &st, id, route] {
        schliesseWennOben(h, *route);
        starteAufgabe("delete list", [&st, id] { return st.loescheVerteiler(id); });
      },
      kSchlicht);
  loeschen->setObjectName(QStringLiteral("verteiler-loeschen"));
  QPointer<QPlainTextEdit> feldZeiger(feld);
  auto* senden = new bausteine::UmrissKnopf(h, h.t(QStringLiteral("send")), [&h, &st, id, route, feldZeiger] {
    // Read at the press, not inside the task, so later typing or a closed sheet cannot change what
    // is sent.
    const QString text = feldZeiger ? feldZeiger->toPlainText() : QString();
    starteAufgabe("send list", [&h, &st, id, route, text]() -> QCoro::Task<> {
      UiWache<Home> wache(&h);
      // The sheet stays open while this runs. It is closed only afterwards, and only if it is
      // still on top; the result notice is shown either way.
      const GVerteilerErgebnis e = co_await st.sendeAnVerteiler(id, text);
      if (!wache) co_return;
      schliesseWennOben(h, *route);
      h.hinweis(verteilerHinweis(e, [&h](const QString& k) { return h.t(k); }));
    });
  });
  senden->setObjectName(QStringLiteral("verteiler-senden"));
  knoepfe->addWidget(loeschen, 1);
  knoepfe->addWidget(senden, 1);
  l->addLayout(knoepfe);
  l->addSpacing(6);
  *route = schiebeBlatt(h, karte);
}

// Nothing is shown until the delivery answer is in, and then the sheet is built in one go. The
// members are those from before the wait.
QCoro::Task<> zeigeZustellung(Home& h, GruppenDienste& st, QString gruppenId, QString nachrichtId) {
  UiWache<Home> wache(&h);
  const auto g = st.gruppeZu(gruppenId);
  if (!g) co_return;
  const QSet<QString> zugestellt = co_await st.zugestelltAn(gruppenId, nachrichtId);
  if (!wache) co_return;
  auto [karte, l] = blattKarte(h, QStringLiteral("zustellung"), 6);
  const Pal p = h.p();
  l->addSpacing(8);
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("msgInfo")), 20));
  l->addWidget(text(h, h.t(QStringLiteral("msgInfoSub")), h.mono(p.textDim, 11.5), &Pal::textDim));
  l->addSpacing(6);
  for (const QString& m : g->mitglieder) {
    if (m == st.eigeneAdresse()) continue;
    auto [zeile, zl] = mitgliedsZeile(h, QStringLiteral("zustellung-"), m, 22, 5, 3);
    zl->addWidget(text(h, kurzVon(st, m), h.mono(p.text, 13), &Pal::text), 1);
    // Only present members get a row, so a recipient who has left the group does not appear even
    // if the answer names them.
    const bool da = zugestellt.contains(m);
    auto* haken = text(h, da ? QStringLiteral("✓✓") : QStringLiteral("✓"), h.mono(da ? p.accentText : p.textFaint, 12),
                       da ? &Pal::accentText : &Pal::textFaint);
    haken->setObjectName(QStringLiteral("haken"));
    zl->addWidget(haken);
    l->addWidget(zeile);
  }
  l->addSpacing(10);
  schiebeBlatt(h, karte);
}

// The callbacks keep a reference to `st`, so it must outlive both `liste` and `gespraech`. Home
// comes with each call instead.
void fuelleTeile(GruppenDienste& st, ChatlisteTeile& liste, GespraechTeile& gespraech) {
  liste.verteilerBlatt = [&st](Home& h, const QString& id) { verteilerBlatt(h, st, id); };
  liste.legeGruppeAn = [&st](Home& h) {
    starteAufgabe("new group", [&h, &st] {
      return legeGruppeAnDialog(h, st, [&h](QString id) {
        // Looked up only when the group exists, because the chat list may have been replaced while
        // the dialog was open. Without one, the new group is simply not opened.
        if (auto* c = h.findChild<Chatliste*>(QStringLiteral("chatliste"))) {
          starteAufgabe("open chat", [wache = UiWache<Chatliste>(c), id]() -> QCoro::Task<> {
            if (wache) co_await wache->oeffneChat(id);
          });
        }
      });
    });
  };
  liste.legeVerteilerAn = [&st](Home& h) {
    starteAufgabe("new list", [&h, &st] { return legeVerteilerAnDialog(h, st); });
  };
  gespraech.gruppenBlatt = [&st](Home& h, const QString& id) { gruppenBlatt(h, st, id); };
  gespraech.zustellung = [&st](Home& h, const QString& id, const GNachricht& n) {
    // Only the message id is copied; `n` is a reference that may be gone by the time the task
    // resumes.
    starteAufgabe("delivery", [&h, &st, id, nid = n.id] { return zeigeZustellung(h, st, id, nid); });
  };
}

}  // namespace kelto::gruppen
