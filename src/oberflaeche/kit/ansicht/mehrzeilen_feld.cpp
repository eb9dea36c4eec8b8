/*
 * Limits pasted or dropped content to plain text; insertFromMimeData repeats the
 * canInsertFromMimeData test, so null or textless data and a read-only field leave the content
 * unchanged.
 */
#include "oberflaeche/kit/ansicht/mehrzeilen_feld.h"

#include <QMimeData>

namespace kelto {

MehrzeilenFeld::MehrzeilenFeld(QWidget* eltern) : QPlainTextEdit(eltern) {}

bool MehrzeilenFeld::canInsertFromMimeData(const QMimeData* quelle) const { return quelle && quelle->hasText(); }

void MehrzeilenFeld::insertFromMimeData(const QMimeData* quelle) {
  if (!canInsertFromMimeData(quelle) || isReadOnly()) return;
  const QString text = quelle->text();
  if (text.isEmpty()) return;
  insertPlainText(text);
  ensureCursorVisible();
}

}  // namespace kelto
