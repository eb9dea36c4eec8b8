#include "support/sicht_pruefung.h"

#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/routen.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>

namespace kelto::test {

namespace {

bool interaktiv(const QWidget* w) {
  if (!w->isEnabled()) return false;
  if (const auto* b = qobject_cast<const Bedienbar*>(w)) return b->aktiv();
  if (qobject_cast<const QScrollBar*>(w)) return false;  // part of its scroll area, shown when needed
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QAbstractItemView*>(w);
}

QString textVon(const QWidget* w) {
  if (const auto* t = qobject_cast<const TextAnsicht*>(w)) return t->text();
  if (const auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
    if (!b->text().isEmpty()) return b->text();
  }
  if (const auto* f = qobject_cast<const QLineEdit*>(w)) return f->text().isEmpty() ? f->placeholderText() : f->text();
  return w->accessibleName();
}

bool beschriftet(const QWidget* w) {
  if (const auto* t = qobject_cast<const TextAnsicht*>(w)) return !t->text().trimmed().isEmpty();
  if (const auto* l = qobject_cast<const QLabel*>(w)) return !l->text().trimmed().isEmpty();
  return false;
}

QString nameVon(const QWidget* w) {
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

QRect imFenster(const QWidget* w, const QWidget* fenster) { return {w->mapTo(fenster, QPoint(0, 0)), w->size()}; }

// The viewport of a scroll area clips what scrolls; anything else that clips cuts.
bool istAnsichtsfenster(const QWidget* w) {
  const auto* flaeche = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
  return flaeche && flaeche->viewport() == w;
}

// A child that lets clicks through (a label drawn in a button) is on top where its
// clickable ancestor is.
bool durchlaessigBis(const QWidget* w, const QWidget* vorfahr) {
  for (const QWidget* a = w; a && a != vorfahr; a = a->parentWidget())
    if (a->testAttribute(Qt::WA_TransparentForMouseEvents)) return true;
  return false;
}

// Whether the window's widget at a point is the widget, one of its children, or the control
// it lets clicks through to.
bool obenAn(const QWidget* w, const QWidget* fenster, QPoint punkt) {
  const QWidget* oben = fenster->childAt(punkt);
  if (!oben) return durchlaessigBis(w, fenster);
  return oben == w || w->isAncestorOf(oben) || (oben->isAncestorOf(w) && durchlaessigBis(w, oben));
}

const QWidget* ebeneVon(const QWidget* w, const QWidget* fenster) {
  while (w && w->parentWidget() != fenster) w = w->parentWidget();
  return w;
}

// The text a label needs and what it has, or nothing when it shows all of it.
std::optional<QString> textAbgeschnitten(const QWidget* w) {
  if (const auto* t = qobject_cast<const TextAnsicht*>(w)) {
    const int noetig = t->heightForWidth(t->width());
    if (noetig > t->height() + 1)
      return QStringLiteral("text cut: needs %1 px of height at width %2, has %3")
          .arg(noetig)
          .arg(t->width())
          .arg(t->height());
    return std::nullopt;
  }
  if (const auto* l = qobject_cast<const QLabel*>(w)) {
    const QRect innen = l->contentsRect();
    if (l->wordWrap()) {
      const int noetig = l->heightForWidth(l->width());
      if (noetig > l->height() + 1)
        return QStringLiteral("text cut: needs %1 px of height at width %2, has %3")
            .arg(noetig)
            .arg(l->width())
            .arg(l->height());
      return std::nullopt;
    }
    const QSize noetig = l->sizeHint();
    const QSize rand = l->size() - innen.size();
    if (noetig.width() > innen.width() + rand.width() + 1 || noetig.height() > innen.height() + rand.height() + 1)
      return QStringLiteral("text cut: needs %1 x %2 px, has %3 x %4")
          .arg(noetig.width())
          .arg(noetig.height())
          .arg(l->width())
          .arg(l->height());
  }
  return std::nullopt;
}

}  // namespace

bool erreichbar(const QWidget* w) { return obenAn(w, w->window(), w->mapTo(w->window(), w->rect().center())); }

SichtBefund pruefeSicht(QWidget* fenster, const QList<SichtAusnahme>& ausnahmen) {
  SichtBefund befund;
  // With a route open, what lies behind it is dimmed and out of reach; the route's own
  // widgets must be on top.
  const RoutenStapel* stapel = fenster->findChild<RoutenStapel*>(QString(), Qt::FindDirectChildrenOnly);
  const QWidget* route = stapel ? stapel->oben() : nullptr;
  const QRect ganz = fenster->rect();
  for (QWidget* w : fenster->findChildren<QWidget*>()) {
    if (w->window() != fenster || !w->isVisibleTo(fenster)) continue;
    if (!interaktiv(w) && !beschriftet(w)) continue;
    if (route && w != route && !route->isAncestorOf(w)) continue;
    const auto melde = [&](const QString& grund) {
      SichtFehler f{nameVon(w), textVon(w), grund};
      for (const QWidget* a = w; a && a != fenster; a = a->parentWidget()) {
        for (const SichtAusnahme& aus : ausnahmen) {
          if (!a->objectName().isEmpty() && a->objectName() == aus.objekt) {
            f.grund += QStringLiteral(" (expected: ") + aus.grund + u')';
            befund.erwartet.append(f);
            return;
          }
        }
      }
      befund.fehler.append(f);
    };
    if (w->width() <= 0 || w->height() <= 0) {
      ++befund.geprueft;
      melde(QStringLiteral("no size (%1 x %2)").arg(w->width()).arg(w->height()));
      continue;
    }
    // Clipped by the scroll areas it lies in; cut by anything else that holds it.
    const QRect eigen = imFenster(w, fenster);
    QRect sichtbar = eigen;
    QString geschnitten;
    const QWidget* darunter = w;
    for (const QWidget* a = w->parentWidget(); a; darunter = a, a = a == fenster ? nullptr : a->parentWidget()) {
      const QRect bereich = a == fenster ? ganz : imFenster(a, fenster);
      // A holder whose content is larger than itself scrolls it (our own lists and pages
      // scroll that way too).
      const bool rollt = darunter != w && !a->rect().contains(a->childrenRect());
      if (istAnsichtsfenster(a) || rollt) {
        sichtbar &= bereich;
        if (sichtbar.isEmpty()) break;  // scrolled out of sight
      } else if (!bereich.adjusted(-1, -1, 1, 1).contains(sichtbar) && geschnitten.isEmpty()) {
        geschnitten = nameVon(a);
        sichtbar &= bereich;
      }
    }
    if (sichtbar.isEmpty() && geschnitten.isEmpty()) continue;  // scrolled out of sight
    ++befund.geprueft;
    if (!geschnitten.isEmpty()) {
      melde(QStringLiteral("cut by %1: at (%2, %3) %4 x %5 in the window")
                .arg(geschnitten)
                .arg(eigen.x())
                .arg(eigen.y())
                .arg(eigen.width())
                .arg(eigen.height()));
      if (sichtbar.isEmpty()) continue;
    }
    const QPoint mitte = sichtbar.center();
    const QWidget* oben = fenster->childAt(mitte);
    if (!obenAn(w, fenster, mitte)) {
      // A layer over the whole window that lies above (a screen over another, an overlay)
      // hides what is under it on purpose, unless the widget is in the open route.
      const QWidget* deckel = oben ? ebeneVon(oben, fenster) : nullptr;
      const bool ganzVerdeckt = !route && deckel && deckel != ebeneVon(w, fenster) && deckel->geometry() == ganz;
      if (ganzVerdeckt) {
        --befund.geprueft;
        continue;
      }
      melde(QStringLiteral("covered at (%1, %2) by %3")
                .arg(mitte.x())
                .arg(mitte.y())
                .arg(oben ? nameVon(oben) : QStringLiteral("nothing")));
    }
    if (const auto schnitt = textAbgeschnitten(w)) melde(*schnitt);
  }
  return befund;
}

QString beschreibe(const QString& szene, QWidget* fenster, const SichtBefund& befund, const QString& ordner) {
  QStringList zeilen;
  for (const SichtFehler& f : befund.fehler)
    zeilen << QStringLiteral("%1: %2 \"%3\": %4").arg(szene, f.objekt, f.text.left(80), f.grund);
  if (zeilen.isEmpty()) return {};
  QDir().mkpath(ordner);
  QString datei = szene;
  datei.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9@._-]")), QStringLiteral("_"));
  const QString pfad = QDir(ordner).absoluteFilePath(datei + QStringLiteral(".png"));
  if (fenster->grab().toImage().save(pfad)) zeilen << QStringLiteral("%1: the window is in %2").arg(szene, pfad);
  return zeilen.join(u'\n');
}

}  // namespace kelto::test
