#pragma once

#include <QWidget>

#include <functional>

namespace kelto {
class Steuerung;

// The focusable, hoverable button base. With a tap action it takes keyboard focus (in the
// Tab order), runs the action on Enter, keypad Enter, Space and a click, and shows the
// click cursor; without one it takes no focus, reacts to nothing and keeps the cursor of
// what lies below. Subclasses paint from fokussiert() and schwebt().
class Bedienbar : public QWidget {
  Q_OBJECT
 public:
  explicit Bedienbar(QWidget* eltern = nullptr);

  void setzeAktion(std::function<void()> aktion);
  bool aktiv() const { return static_cast<bool>(_aktion); }
  // The focus highlight shows (only while enabled) and the pointer hovers.
  bool fokussiert() const { return _fokussiert && aktiv(); }
  bool schwebt() const { return _schwebt && aktiv(); }
  // Runs the action as a tap would.
  void ausloesen();
  // A press held for the platform's hold interval (timed by the interface clock) and a
  // secondary click run `lang`; the release that ends a long press is no tap.
  void setzeLangDruck(std::function<void()> lang);

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  std::function<void()> _aktion;
  std::function<void()> _lang;
  Steuerung* _halten = nullptr;
  bool _gehalten = false;
  bool _fokussiert = false;
  bool _schwebt = false;
  bool _gedrueckt = false;
};

// The activation keys: Enter, keypad Enter and Space without modifiers.
bool istAktivierung(const QKeyEvent* e);

}  // namespace kelto
