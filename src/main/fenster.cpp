#include "main/fenster.h"

#include "app_state/app_state.h"
#include "base/async/spawn.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelto {

Fenster::Fenster(AppState& app)
    : _app(app), _titel(new QLabel(this)), _text(new QLabel(this)), _nochmal(new QPushButton(this)) {
  setWindowTitle(QStringLiteral("Kelto"));
  resize(420, 640);
  auto* spalte = new QVBoxLayout(this);
  spalte->addStretch();
  for (QLabel* l : {_titel, _text}) {
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    spalte->addWidget(l);
  }
  QFont gross = _titel->font();
  gross.setPointSizeF(gross.pointSizeF() * 1.6);
  gross.setBold(true);
  _titel->setFont(gross);
  _nochmal->setText(QStringLiteral("NOCHMAL VERSUCHEN"));
  spalte->addWidget(_nochmal, 0, Qt::AlignCenter);
  spalte->addStretch();
  connect(_nochmal, &QPushButton::clicked, this, [this] { async::spawn(_app.boot(), QStringLiteral("Start")); });
  connect(&_app, &AppState::geaendert, this, &Fenster::_zeige);
  _zeige();
  async::spawn(_app.boot(), QStringLiteral("Start"));
}

void Fenster::_zeige() {
  QString titel;
  QString text;
  bool nochmal = false;
  if (_app.bootFehler) {
    titel = QStringLiteral("Kelto konnte nicht starten");
    text = *_app.bootFehler;
    nochmal = true;
  } else if (_app.schluesselspeicherFehlt) {
    titel = QStringLiteral("Der Schluesselspeicher antwortet nicht");
    text = QStringLiteral("Kelto braucht den Schluesselbund des Systems (Secret Service).");
    nochmal = true;
  } else if (!_app.bereit) {
    titel = QStringLiteral("Kelto");
  } else if (!_app.hatIdentitaet) {
    titel = QStringLiteral("Willkommen bei Kelto");
    text = QStringLiteral("Keine Konten, keine Nummern: deine Identitaet entsteht auf diesem Geraet.");
  } else if (_app.gesperrt) {
    titel = QStringLiteral("Gesperrt");
  } else {
    titel = QStringLiteral("Chats");
    text = _app.eigeneAdresse;
  }
  _titel->setText(titel);
  _text->setText(text);
  _nochmal->setVisible(nochmal);
  _nochmal->setEnabled(!_app.bootLaeuft());
}

void Fenster::_meldeVordergrund() { _app.vordergrund(isVisible() && !isMinimized()); }

void Fenster::changeEvent(QEvent* ereignis) {
  QWidget::changeEvent(ereignis);
  if (ereignis->type() == QEvent::WindowStateChange) _meldeVordergrund();
}

void Fenster::showEvent(QShowEvent* ereignis) {
  QWidget::showEvent(ereignis);
  _meldeVordergrund();
}

void Fenster::hideEvent(QHideEvent* ereignis) {
  QWidget::hideEvent(ereignis);
  _meldeVordergrund();
}

}  // namespace kelto
