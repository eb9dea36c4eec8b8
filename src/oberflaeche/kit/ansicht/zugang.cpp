#include "oberflaeche/kit/ansicht/zugang.h"

#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/formatierter_text.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>

#include <utility>

namespace kelto::zugang {
namespace {

std::function<void(QAccessibleEvent&)>& beobachter() {
  static std::function<void(QAccessibleEvent&)> b;
  return b;
}

// The texts inside a widget, in the order of its children: the name of a control that has
// none of its own (a row of a title and a sub line). The texts of the controls inside a control
// are theirs, not its.
QStringList texteIn(const QWidget* w) {
  QStringList texte;
  for (const QObject* o : w->children()) {
    const auto* kind = qobject_cast<const QWidget*>(o);
    if (!kind || kind->isHidden()) continue;
    if (const auto* b = qobject_cast<const Bedienbar*>(kind); b && b->aktiv()) continue;
    if (const auto* t = qobject_cast<const TextAnsicht*>(kind)) {
      // A soft hyphen marks where a long word may break; it is not read.
      const QString s =
          t->accessibleName().isEmpty() ? QString(t->text()).remove(QChar::SoftHyphen) : t->accessibleName();
      if (!s.isEmpty()) texte << s;
    } else if (const auto* l = qobject_cast<const QLabel*>(kind)) {
      if (!l->text().isEmpty()) texte << (l->accessibleName().isEmpty() ? l->text() : l->accessibleName());
    } else {
      texte << texteIn(kind);
    }
  }
  return texte;
}

constexpr const char* kAnsage = "zugang-ansage";
constexpr const char* kListe = "zugang-liste";
constexpr const char* kEbene = "zugang-ebene";
constexpr const char* kAlsText = "zugang-als-text";
constexpr const char* kWahlGruppe = "zugang-wahlgruppe";
constexpr const char* kTitel = "zugang-titel";

// A row of choices, named by the label above it.
class WahlGruppenZugang : public QAccessibleWidget {
 public:
  explicit WahlGruppenZugang(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
  QString text(QAccessible::Text art) const override {
    if (art != QAccessible::Name) return QAccessibleWidget::text(art);
    if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
    const QWidget* eltern = widget()->parentWidget();
    if (!eltern) return {};
    const QWidget* davor = nullptr;
    for (const QObject* o : eltern->children()) {
      if (o == widget()) break;
      if (const auto* w = qobject_cast<const QWidget*>(o); w && !w->isHidden()) davor = w;
    }
    if (!davor) return {};
    if (const auto* t = qobject_cast<const TextAnsicht*>(davor)) return t->text();
    const QStringList texte = texteIn(davor);
    return texte.isEmpty() ? QString() : texte.front();
  }
};

// What a root of layers shows to assistive technology while a layer lies on top.
class Ebenen : public QObject {
 public:
  Ebenen(QWidget* wurzel, std::function<QList<QWidget*>()> f) : QObject(wurzel), oben(std::move(f)) {
    setObjectName(QStringLiteral("zugang-ebenen"));
  }
  std::function<QList<QWidget*>()> oben;
};

QList<QWidget*> obenAuf(const QWidget* wurzel) {
  const auto* e = wurzel->findChild<Ebenen*>(QStringLiteral("zugang-ebenen"), Qt::FindDirectChildrenOnly);
  return e && e->oben ? e->oben() : QList<QWidget*>();
}

// A root of layers: while layers lie on top, they are its only children.
class WurzelZugang : public QAccessibleWidget {
 public:
  explicit WurzelZugang(QWidget* w) : QAccessibleWidget(w) {}
  QAccessible::Role role() const override { return widget()->isWindow() ? QAccessible::Window : QAccessible::Client; }
  int childCount() const override {
    const QList<QWidget*> oben = obenAuf(widget());
    return oben.isEmpty() ? QAccessibleWidget::childCount() : static_cast<int>(oben.size());
  }
  QAccessibleInterface* child(int i) const override {
    const QList<QWidget*> oben = obenAuf(widget());
    if (oben.isEmpty()) return QAccessibleWidget::child(i);
    return i >= 0 && i < oben.size() ? QAccessible::queryAccessibleInterface(oben[i]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* kind) const override {
    const QList<QWidget*> oben = obenAuf(widget());
    if (oben.isEmpty()) return QAccessibleWidget::indexOfChild(kind);
    return kind ? static_cast<int>(oben.indexOf(qobject_cast<QWidget*>(kind->object()))) : -1;
  }
};

// A sheet, dialog or page, named by its title.
class EbenenZugang : public QAccessibleWidget {
 public:
  EbenenZugang(QWidget* w, QAccessible::Role rolle) : QAccessibleWidget(w, rolle) {}
  QString text(QAccessible::Text art) const override {
    if (art != QAccessible::Name) return QAccessibleWidget::text(art);
    if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
    return titelVon(widget());
  }
};

// A widget of our own right on QWidget: as a top-level window (the main window) it is a frame to
// the desktop's tools, not a bare client area. Asked each time: the node may be made before the
// widget has its parent.
bool istSchlichtesWidget(const QWidget* w) {
  const QMetaObject* m = w->metaObject();
  while (m && !QByteArray(m->className()).startsWith('Q')) m = m->superClass();
  return m == &QWidget::staticMetaObject;
}

class SchlichtZugang : public QAccessibleWidget {
 public:
  explicit SchlichtZugang(QWidget* w) : QAccessibleWidget(w) {}
  QAccessible::Role role() const override {
    const QWidget* w = widget();
    return w->isWindow() && w->windowType() == Qt::Window ? QAccessible::Window : QAccessibleWidget::role();
  }
};

constexpr const char* kRegion = "zugang-region";
// The words a live region says last.
constexpr const char* kRegionText = "zugang-region-text";

// Hands a notice over as an alert when it shows.
class AnsageBeimZeigen : public QObject {
 public:
  explicit AnsageBeimZeigen(QWidget* hinweis) : QObject(hinweis) { hinweis->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* objekt, QEvent* e) override {
    if (e->type() == QEvent::Show) {
      QAccessibleEvent ereignis(objekt, QAccessible::Alert);
      melde(ereignis);
      auto* w = static_cast<QWidget*>(objekt);
      sage(w, w->accessibleName());
    }
    return false;
  }
};

// A text view, and the decrypting text whose noise is hidden behind its plain text.
class TextZugang : public QAccessibleWidget {
 public:
  explicit TextZugang(QWidget* w)
      : QAccessibleWidget(w, w->property(kAnsage).toBool() ? QAccessible::AlertMessage : QAccessible::StaticText) {}
  QString text(QAccessible::Text art) const override {
    if (art != QAccessible::Name) return QAccessibleWidget::text(art);
    if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
    if (const auto* t = qobject_cast<const TextAnsicht*>(widget())) return QString(t->text()).remove(QChar::SoftHyphen);
    return widget()->property(kRegionText).toString();
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

class BedienbarZugang : public QAccessibleWidget {
 public:
  explicit BedienbarZugang(Bedienbar* b) : QAccessibleWidget(b, QAccessible::Button) {}

  QAccessible::Role role() const override {
    const Bedienbar* b = knopf();
    if (!b->aktiv()) {
      // A card that holds controls of its own is their group.
      if (haeltBedienbare()) return QAccessible::Grouping;
      if (b->art() == Bedienbar::Art::text) return QAccessible::StaticText;
    }
    switch (b->art()) {
      case Bedienbar::Art::schalter:
        return QAccessible::CheckBox;
      case Bedienbar::Art::wahl:
        return QAccessible::RadioButton;
      case Bedienbar::Art::reiter:
        return QAccessible::PageTab;
      case Bedienbar::Art::verweis:
        return QAccessible::Link;
      case Bedienbar::Art::text:
        return QAccessible::StaticText;
      case Bedienbar::Art::knopf:
        break;
    }
    return QAccessible::Button;
  }

  QString text(QAccessible::Text art) const override {
    if (art == QAccessible::Name) {
      if (!widget()->accessibleName().isEmpty()) return widget()->accessibleName();
      if (rolleJetzt() != Rolle::gruppe) return texteIn(widget()).join(QStringLiteral(", "));
      return {};
    }
    return QAccessibleWidget::text(art);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    const Bedienbar* b = knopf();
    const Rolle r = rolleJetzt();
    if (!b->aktiv() && r == Rolle::steuerung) s.disabled = true;
    if (const auto an = b->markiert()) {
      // A switch and a choice (a radio button) are checked or not; a tab is selected.
      if (b->art() == Bedienbar::Art::schalter || b->art() == Bedienbar::Art::wahl) {
        s.checkable = true;
        s.checked = *an;
      } else {
        s.selectable = true;
        s.selected = *an;
      }
    }
    return s;
  }

  // A control is one node: what it holds is read as its name. A group shows its controls, and so
  // does a control that holds controls of its own (a switch row with its time buttons).
  int childCount() const override { return zeigtKinder() ? QAccessibleWidget::childCount() : 0; }
  QAccessibleInterface* child(int i) const override { return zeigtKinder() ? QAccessibleWidget::child(i) : nullptr; }
  int indexOfChild(const QAccessibleInterface* kind) const override {
    return zeigtKinder() ? QAccessibleWidget::indexOfChild(kind) : -1;
  }

  QStringList actionNames() const override {
    const Bedienbar* b = knopf();
    // A control under a page, sheet or dialog does nothing until the layer closes.
    if (!b->aktiv() || !b->isEnabled() || verdeckt(b)) return {};
    QStringList namen{pressAction()};
    if (b->art() == Bedienbar::Art::schalter) namen << toggleAction();
    namen << setFocusAction();
    return namen;
  }
  void doAction(const QString& name) override {
    if (verdeckt(knopf())) return;
    if ((name == pressAction() || name == toggleAction()) && actionNames().contains(name)) {
      knopf()->ausloesen();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  enum class Rolle { steuerung, text, gruppe };
  Bedienbar* knopf() const { return static_cast<Bedienbar*>(widget()); }
  // Whether controls lie inside: a control with an action, or another Tab stop (a text one can
  // select by keys).
  bool haeltBedienbare() const {
    for (const QWidget* innen : widget()->findChildren<QWidget*>()) {
      if (innen->isHidden()) continue;
      if (const auto* b = qobject_cast<const Bedienbar*>(innen) ? static_cast<const Bedienbar*>(innen) : nullptr) {
        if (b->aktiv()) return true;
      } else if ((innen->focusPolicy() & Qt::TabFocus) && innen->isEnabled()) {
        return true;
      }
    }
    return false;
  }
  bool zeigtKinder() const {
    const Rolle r = rolleJetzt();
    return r == Rolle::gruppe || (r == Rolle::steuerung && haeltBedienbare());
  }
  Rolle rolleJetzt() const {
    const QAccessible::Role r = role();
    if (r == QAccessible::Grouping) return Rolle::gruppe;
    if (r == QAccessible::StaticText) return Rolle::text;
    return Rolle::steuerung;
  }
};

QAccessibleInterface* fabrik(const QString& klasse, QObject* objekt) {
  Q_UNUSED(klasse);
  auto* w = qobject_cast<QWidget*>(objekt);
  if (!w) return nullptr;
  if (auto* b = qobject_cast<Bedienbar*>(w)) return new BedienbarZugang(b);
  if (qobject_cast<TextAnsicht*>(w) || qobject_cast<EntschluesselnderText*>(w) || w->property(kAlsText).toBool() ||
      w->objectName() == QLatin1StringView(kRegion))
    return new TextZugang(w);
  if (w->property(kListe).toBool()) return new QAccessibleWidget(w, QAccessible::List);
  if (w->property(kWahlGruppe).toBool()) return new WahlGruppenZugang(w);
  if (const QVariant ebene = w->property(kEbene); ebene.isValid())
    return new EbenenZugang(w, static_cast<QAccessible::Role>(ebene.toInt()));
  if (w->findChild<Ebenen*>(QStringLiteral("zugang-ebenen"), Qt::FindDirectChildrenOnly)) return new WurzelZugang(w);
  if (istSchlichtesWidget(w)) return new SchlichtZugang(w);
  return nullptr;
}

}  // namespace

void installiere() {
  static const bool einmal = [] {
    QAccessible::installFactory(&fabrik);
    return true;
  }();
  Q_UNUSED(einmal);
}

void alsListe(QWidget* flaeche, const QString& name) {
  installiere();
  flaeche->setProperty(kListe, true);
  flaeche->setAccessibleName(name);
}

bool verdeckt(const QWidget* w) {
  // Under some root of layers, the child it lies in is not among the layers on top.
  for (const QWidget* a = w; a && !a->isWindow(); a = a->parentWidget()) {
    const QList<QWidget*> oben = obenAuf(a->parentWidget());
    if (!oben.isEmpty() && !oben.contains(a)) return true;
  }
  return false;
}

void alsTitel(QWidget* w) {
  installiere();
  w->setProperty(kTitel, true);
}

QString titelVon(const QWidget* w) {
  if (!w) return {};
  // A title the screen marks comes first, even when it is a control (the chat's header).
  for (const QWidget* kind : w->findChildren<QWidget*>()) {
    if (!kind->property(kTitel).toBool()) continue;
    bool gezeigt = true;
    for (const QWidget* a = kind; a && a != w; a = a->parentWidget()) gezeigt = gezeigt && !a->isHidden();
    if (!gezeigt) continue;
    if (!kind->accessibleName().isEmpty()) return kind->accessibleName();
    if (const QStringList texte = texteIn(kind); !texte.isEmpty()) return texte.front();
  }
  const QStringList texte = texteIn(w);
  return texte.isEmpty() ? QString() : texte.front();
}

void alsText(QWidget* w, const QString& text) {
  installiere();
  w->setProperty(kAlsText, true);
  w->setAccessibleName(text);
}

void alsWahlGruppe(QWidget* gruppe) {
  installiere();
  gruppe->setProperty(kWahlGruppe, true);
}

void alsDialog(QWidget* ebene) {
  installiere();
  ebene->setProperty(kEbene, static_cast<int>(QAccessible::Dialog));
}

void alsSeite(QWidget* seite) {
  installiere();
  seite->setProperty(kEbene, static_cast<int>(QAccessible::Pane));
}

void alsEbenenWurzel(QWidget* wurzel, std::function<QList<QWidget*>()> oben) {
  installiere();
  if (auto* e = wurzel->findChild<Ebenen*>(QStringLiteral("zugang-ebenen"), Qt::FindDirectChildrenOnly)) {
    e->oben = std::move(oben);
    return;
  }
  new Ebenen(wurzel, std::move(oben));
}

void melde(QAccessibleEvent& ereignis) {
  if (const auto& b = beobachter()) b(ereignis);
  QAccessible::updateAccessibility(&ereignis);
}

void kuendigeAn(QWidget* hinweis) {
  if (!hinweis || hinweis->property(kAnsage).toBool()) return;
  hinweis->setProperty(kAnsage, true);
  new AnsageBeimZeigen(hinweis);
  if (hinweis->isVisible()) {
    QAccessibleEvent ereignis(hinweis, QAccessible::Alert);
    melde(ereignis);
  }
}

void sage(QWidget* bezug, const QString& text) {
  if (!bezug || text.isEmpty()) return;
  QWidget* fenster = bezug->window();
  auto* region = fenster->findChild<QWidget*>(QLatin1StringView(kRegion), Qt::FindDirectChildrenOnly);
  if (!region) {
    installiere();
    region = new QWidget(fenster);
    region->setObjectName(QLatin1StringView(kRegion));
    region->setProperty(kAnsage, true);
    region->setFocusPolicy(Qt::NoFocus);
    region->setAttribute(Qt::WA_TransparentForMouseEvents);
    region->setGeometry(0, 0, 1, 1);
  }
  // Below everything else of the window, where nothing of it can be seen or hit.
  region->lower();
  region->hide();
  // The name is set without Qt's own event: the one below is handed over with it.
  region->setProperty(kRegionText, text);
  region->show();
  QAccessibleEvent ereignis(region, QAccessible::NameChanged);
  melde(ereignis);
}

void _beobachte(std::function<void(QAccessibleEvent&)> b) { beobachter() = std::move(b); }

}  // namespace kelto::zugang
