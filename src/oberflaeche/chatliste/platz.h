#pragma once

#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace kelto {

// One keyed place of a reconciled list: it keeps its content while the content's
// signature stays, and builds it anew when the signature changes. Rows that read the
// state when they paint keep their signature and are only repainted.
class Platz : public QWidget {
  Q_OBJECT
 public:
  explicit Platz(QWidget* eltern = nullptr) : QWidget(eltern) {
    _l = new QVBoxLayout(this);
    _l->setContentsMargins(0, 0, 0, 0);
    _l->setSpacing(0);
  }
  void setze(const QString& signatur, const std::function<QWidget*()>& mache) {
    if (_inhalt && signatur == _signatur) {
      _inhalt->update();
      for (QWidget* kind : _inhalt->findChildren<QWidget*>()) kind->update();
      return;
    }
    if (_inhalt) {
      _inhalt->hide();
      _inhalt->deleteLater();
    }
    _signatur = signatur;
    _inhalt = mache();
    _l->addWidget(_inhalt);
  }
  QWidget* inhalt() const { return _inhalt; }

 private:
  QVBoxLayout* _l;
  QWidget* _inhalt = nullptr;
  QString _signatur;
};

}  // namespace kelto
