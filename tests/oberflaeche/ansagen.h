#pragma once

// What the program has assistive technology read out: the texts its window's live region
// takes while an `Ansagen` lives.
#include "oberflaeche/kit/ansicht/zugang.h"

#include <QAccessible>
#include <QStringList>

namespace kelto::test {

class Ansagen {
 public:
  Ansagen() {
    zugang::_beobachte([this](QAccessibleEvent& e) {
      if (e.type() != QAccessible::NameChanged || e.object()->objectName() != QLatin1StringView("zugang-region"))
        return;
      QAccessibleInterface* k = QAccessible::queryAccessibleInterface(e.object());
      _texte << (k ? k->text(QAccessible::Name) : QString());
    });
  }
  ~Ansagen() { zugang::_beobachte({}); }
  Ansagen(const Ansagen&) = delete;
  Ansagen& operator=(const Ansagen&) = delete;

  const QStringList& texte() const { return _texte; }
  void vergiss() { _texte.clear(); }

 private:
  QStringList _texte;
};

}  // namespace kelto::test
