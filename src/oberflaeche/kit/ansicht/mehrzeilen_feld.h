#pragma once

#include <QPlainTextEdit>

namespace kelto {

// The one multi-line input of the interface. A paste or a drop takes only plain text: other
// content is ignored, and a clipboard that offers nothing at all (another program gave it up,
// or it was emptied) pastes nothing; the toolkit's own reader dereferences the first format of
// such an empty offer.
class MehrzeilenFeld : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit MehrzeilenFeld(QWidget* eltern = nullptr);

 protected:
  bool canInsertFromMimeData(const QMimeData* quelle) const override;
  void insertFromMimeData(const QMimeData* quelle) override;
};

}  // namespace kelto
