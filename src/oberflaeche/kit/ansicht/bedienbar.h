#pragma once

#include <QWidget>

#include <functional>
#include <optional>

namespace kelto {
class Steuerung;

// The focusable, hoverable button base. With a tap action it takes keyboard focus (in the
// Tab order), runs the action on Enter, keypad Enter, Space and a click, and shows the
// click cursor; without one it takes no focus, reacts to nothing and keeps the cursor of
// what lies below. Subclasses paint from fokussiert() and schwebt().
//
// Assistive technology sees one node per control: its art as the role, the accessible name
// (else the texts inside it) as the name, the state set with setzeMarkiert, and with an
// action "press" (and "toggle" for a switch). A control without action is a disabled
// control, or a plain text with Art::text; one that merely holds other controls is a group.
class Bedienbar : public QWidget {
  Q_OBJECT
 public:
  enum class Art {
    knopf,     // a button
    schalter,  // on or off: a check box
    wahl,      // one of several choices (a chip, a segment, a reaction)
    reiter,    // a tab of a tab bar
    verweis,   // a link
    text,      // a label that reacts only with an action
  };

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

  void setzeArt(Art art) { _art = art; }
  Art art() const { return _art; }
  // Checked (a switch, a choice) or selected (a tab); none for a control without that state.
  // A change is announced.
  void setzeMarkiert(std::optional<bool> an);
  std::optional<bool> markiert() const { return _markiert; }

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
  Art _art = Art::knopf;
  std::optional<bool> _markiert;
};

// The activation keys: Enter, keypad Enter and Space without modifiers.
bool istAktivierung(const QKeyEvent* e);

}  // namespace kelto
