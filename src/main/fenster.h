#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace kelto {

class AppState;

// The main window until the screens exist: it shows which screen the state asks for
// (onboarding, lock screen, key-store retry, chats), starts the boot, offers the retry after a
// failed boot, and reports foreground and background to the state (minimised or hidden is
// background; focus elsewhere alone changes nothing).
class Fenster final : public QWidget {
  Q_OBJECT

 public:
  explicit Fenster(AppState& app);

 protected:
  void changeEvent(QEvent* ereignis) override;
  void showEvent(QShowEvent* ereignis) override;
  void hideEvent(QHideEvent* ereignis) override;

 private:
  void _zeige();
  void _meldeVordergrund();

  AppState& _app;
  QLabel* _titel;
  QLabel* _text;
  QPushButton* _nochmal;
};

}  // namespace kelto
