#include "oberflaeche/kit/ansicht/zugang.h"

#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/formatierter_text.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>

#include <utility>

namespace kelto::zugang {
namespace {

std::function<void(QAccessibleEvent&)>& beobachter() {
  static std::function<void(QAccessibleEvent&)> b;
  return b;
}

// The texts inside a widget, in the order of its children: the name of a control that has
// none of its own (a row of a title and a sub line).
QStringList texteIn(const QWidget* w) {
  QStringList texte;
  for (const QObject* o : w->children()) {
    const auto* kind = qobject_cast<const QWidget*>(o);
    if (!kind || kind->isHidden()) continue;
    if (const auto* t = qobject_cast<const TextAnsicht*>(kind)) {
      const QString s = t->accessibleName().isEmpty() ? t->text() : t->accessibleName();
      if (!s.isEmpty()) texte << s;
    } else {
      texte << texteIn(kind);
    }
  }
  return texte;
}

constexpr const char* kAnsage = "zugang-ansage";
constexpr const char* kListe = "zugang-liste";
constexpr const char* kRegion = "zugang-region";
constexpr const char* kText = "zugang-text";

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
    if (const auto* t = qobject_cast<const TextAnsicht*>(widget())) return t->text();
    return widget()->property(kText).toString();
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
      if (b->art() == Bedienbar::Art::text) return QAccessible::StaticText;
      // A card that holds controls of its own is their group.
      if (haeltBedienbare()) return QAccessible::Grouping;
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
      if (!haeltBedienbare()) return texteIn(widget()).join(QStringLiteral(", "));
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
      if (b->art() == Bedienbar::Art::schalter) {
        s.checkable = true;
        s.checked = *an;
      } else {
        s.selectable = true;
        s.selected = *an;
      }
    }
    return s;
  }

  // A control is one node: what it holds is read as its name. A group shows its controls.
  int childCount() const override { return rolleJetzt() == Rolle::gruppe ? QAccessibleWidget::childCount() : 0; }
  QAccessibleInterface* child(int i) const override {
    return rolleJetzt() == Rolle::gruppe ? QAccessibleWidget::child(i) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* kind) const override {
    return rolleJetzt() == Rolle::gruppe ? QAccessibleWidget::indexOfChild(kind) : -1;
  }

  QStringList actionNames() const override {
    const Bedienbar* b = knopf();
    if (!b->aktiv() || !b->isEnabled()) return {};
    QStringList namen{pressAction()};
    if (b->art() == Bedienbar::Art::schalter) namen << toggleAction();
    namen << setFocusAction();
    return namen;
  }
  void doAction(const QString& name) override {
    if ((name == pressAction() || name == toggleAction()) && actionNames().contains(name)) {
      knopf()->ausloesen();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  enum class Rolle { steuerung, text, gruppe };
  Bedienbar* knopf() const { return static_cast<Bedienbar*>(widget()); }
  bool haeltBedienbare() const {
    for (const Bedienbar* innen : widget()->findChildren<Bedienbar*>()) {
      if (innen->aktiv() && !innen->isHidden()) return true;
    }
    return false;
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
  if (qobject_cast<TextAnsicht*>(w) || qobject_cast<EntschluesselnderText*>(w)) return new TextZugang(w);
  if (w->property(kListe).toBool()) return new QAccessibleWidget(w, QAccessible::List);
  if (w->objectName() == QLatin1StringView(kRegion)) return new TextZugang(w);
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
  region->setProperty(kText, text);
  region->show();
  QAccessibleEvent ereignis(region, QAccessible::NameChanged);
  melde(ereignis);
}

void _beobachte(std::function<void(QAccessibleEvent&)> b) { beobachter() = std::move(b); }

}  // namespace kelto::zugang
