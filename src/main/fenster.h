#pragma once

#include "main/chatliste_anbindung.h"
#include "main/einstellungen_anbindung.h"
#include "main/gespraech_anbindung.h"
#include "main/gruppen_anbindung.h"
#include "main/home_anbindung.h"
#include "main/sicherheit_anbindung.h"
#include "main/vordergrund.h"
#include "main/wallet_anbindung.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace kelto {

class AppState;
class Home;

// The main window: the home view over the application state, and in its place a page with
// the failure text and a retry while the last boot failed for a reason none of the view's
// screens describes. Whether the window is in front reaches the view as its lifecycle; with
// `busse` the session's screen saver and lock count too.
class Hauptfenster final : public QWidget {
  Q_OBJECT

 public:
  explicit Hauptfenster(AppState& app, std::optional<Vordergrund::Busse> busse = std::nullopt);
  ~Hauptfenster() override;

  Home& home() const { return *_home; }
  bool zeigtBootFehler() const;

 private:
  void _zeige();

  AppState& _app;
  HomeAnbindung _anbindung;
  SicherheitAnbindung _sicherheit;
  EinstellungenAnbindung _einstellungen;
  ChatlisteAnbindung _chatliste;
  GespraechAnbindung _gespraech;
  GruppenAnbindung _gruppen;
  WalletAnbindung _wallet;
  QStackedLayout* _seiten;
  Home* _home;
  QWidget* _fehlerSeite;
  QLabel* _titel = nullptr;
  QLabel* _fehlerText;
  QPushButton* _nochmal;
  Vordergrund* _vordergrund;
};

}  // namespace kelto
