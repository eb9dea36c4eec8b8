#pragma once

#include "oberflaeche/home/home_dienste.h"
#include "oberflaeche/kit/ansicht/bindung.h"
#include "oberflaeche/kit/ansicht/routen.h"
#include "oberflaeche/kit/bausteine/aussehen.h"
#include "oberflaeche/kit/bewegung/bewegung.h"

#include <QHash>
#include <QLineEdit>
#include <QMap>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

namespace kelto {

// The one view under the application root. Its fields hold the view state of every
// screen; it rebuilds synchronously on every change of the application state, clears
// transient UI on lock or loss of the identity, and owns the theme switch, the key layer
// and the route stack. Screens are added by their issues through the builder table.
class Home : public QWidget, public Aussehen {
  Q_OBJECT
 public:
  using Bauer = std::function<QWidget*(Home&)>;

  explicit Home(HomeDienste& st, QWidget* eltern = nullptr);
  ~Home() override;

  HomeDienste& st() const { return _st; }
  QString t(const QString& key) const override;

  // Aussehen: the palette blends during a switch; fonts flip at half time.
  Pal p() const override;
  const Thema& schriftThema() const override;
  QString bildschirm() const override { return screen; }
  // The left pane for what lies in it, the column of a sheet for what lies on the sheet, else
  // the column of the current screen (the right pane on two panes).
  QRect spalteVon(const QWidget* ausloeser) const override;

  // --- navigation ---
  void go(const QString& key);
  std::optional<QString> zurueckZiel() const;
  void gehZurueck();
  void wischeZuReiter(int schritt);
  // --- theme ---
  void wechsleThema(const ThemaRef& ziel, std::int64_t dauerMs = 350, bool sofort = false);
  QCoro::Task<> waehleThema(QString id);
  void uebernimmEinstellungen();
  void planeWandern(int minuten);
  // One wander step: the next dark theme after the current one, over 7 s.
  void wanderSchritt();
  // The wander period, or none while it is off.
  std::optional<int> wanderPeriodeMs() const {
    return _wanderTakt.isActive() ? std::optional<int>(_wanderTakt.interval()) : std::nullopt;
  }
  bool wechselLaeuft() const { return static_cast<bool>(altesThema); }
  double wechselFortschritt() const { return _wechsel.wert(); }
  QWidget* themenWahl();
  // --- keys ---
  // The main action of the current screen, or none.
  std::function<void()> hauptKnopf();
  // --- services handed to the application state ---
  void setzeMeldetexte();
  QCoro::Task<bool> frageMetadaten(QString grund);
  // Boots the application state (again, after the key store failed); then the chats with
  // an identity, else onboarding.
  QCoro::Task<> starte();
  // --- lifecycle, as the window reports it (in front, or minimised, hidden or behind the
  // session's lock) ---
  void lebenszyklus(Qt::ApplicationState zustand);

  // Screens and overlays register their builders by key; the main actions of screens
  // built elsewhere too.
  void setzeBauer(const QString& key, Bauer bauer);
  void setzeHauptaktion(const QString& key, std::function<void()> aktion);

  RoutenStapel& routen() { return *_routen; }
  // A snack bar with the text for 2 s, replacing the current one.
  void hinweis(const QString& text);
  // Rebuilds the frame now (what every change of the state does).
  void baue();
  // Rebuilds the current screen although its key did not change (its own flags did).
  void neuBauen();
  // A screen whose builder reads the state: rebuilt on every notification.
  void folgeZustand(const QString& key);
  // A screen built once and rebuilt on a notification only when `stand` (a function of what it
  // shows) gives another value than when it was built; a notification that changes nothing it
  // shows leaves its widgets alone. A rebuild of the same screen keeps its scroll positions and
  // the focused field.
  void folgeZustand(const QString& key, std::function<QString()> stand);
  // How a running voice recording is discarded (the recorder stopped, its file dropped); the
  // conversation registers it. A lock, the loss of the identity and going to the background
  // discard a running recording.
  void setzeAufnahmeVerwerfer(std::function<void()> verwerfer) { _aufnahmeVerwerfer = std::move(verwerfer); }
  // Bindings of the screens' widgets to the state, renewed on every build.
  Bindungen& bindungen() { return _bindungen; }

  // --- fields (the screens read and write them) ---
  bool phraseSichtbar = false;
  bool warGesperrt = false;
  bool hatteIdentitaet = false;
  std::optional<QString> fokusFuer;
  int richtung = 1;
  ThemaRef altesThema;
  std::optional<QString> angewandtesThema;
  bool themaVomNutzer = false;
  std::optional<int> angewandtesWandern;
  std::optional<QString> faktorInArbeit;
  std::optional<QString> pruefnummer;
  std::optional<QString> pruefnummerFehler;
  int pruefnummerLauf = 0;  // the tag of the latest safety-number load
  int letzteAnzahl = 0;
  bool vorschlaegeOffen = false;
  int angeheftetIndex = 0;
  QMap<QString, qint64> enthuelltSeit;
  // Messages whose spoilers a tap revealed, until the conversation closes.
  QSet<QString> aufgedeckt;
  QMap<QString, QString> belegPruefung;
  QString screen = QStringLiteral("onboard");
  std::optional<QString> chatId;
  bool blattOffen = false;
  bool panikOffen = false;
  bool geloescht = false;
  bool kopiert = false;
  bool woerterKopiert = false;
  std::optional<QString> scrollChat;
  // The message of the open chat the conversation view brings into sight (and focuses) once
  // its history holds it: a search hit or a starred message that was tapped.
  std::optional<QString> sprungZiel;
  bool geradeGesendet = false;
  QString sprache;
  QList<ThemaRef> themen;
  ThemaRef thema;
  std::optional<QString> modal;
  std::optional<QString> modalMeldung;
  std::optional<QString> wiederherstellFehler;
  std::optional<QString> stickSchritt;
  std::optional<QString> antwortAuf;
  std::optional<QString> bearbeitet;
  bool archivAnsicht = false;
  QString filter = QStringLiteral("alle");
  std::optional<qint64> aufnahmeSeit;
  bool aufnahmeEinmal = false;
  // Text inputs the screens place; the view owns them and clears the secret ones.
  QPlainTextEdit* eingabe;
  QLineEdit* suchEingabe;
  QPlainTextEdit* adressEingabe;
  QLineEdit* pinEingabe;
  QLineEdit* passwortEingabe;
  QLineEdit* passwortWiederholung;
  QPlainTextEdit* woerterEingabe;
  QWidget* tastenfang;

  // The widgets of the current frame, for tests and the screenshot tool.
  QWidget* aktuellerBildschirm() const { return _bildschirm; }
  QWidget* reiterLeiste() const { return _reiter; }
  QRect spaltenRechteck() const { return _spalte; }
  bool zweiSpalten() const { return _amSchreibtisch; }

 Q_SIGNALS:
  void gebaut();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void aktualisiere();
  void raeumeOberflaecheAuf();
  void verwirfLaufendeAufnahme();
  void sorgeFuerFokus(bool zurueckholen = false);
  void fokusNachfassen(QWidget* alt, QWidget* neu);
  // The top route, else the open overlay: what the keys stay on while it shows.
  QWidget* obersteEbene() const;
  void wechselTakt(double wert);
  void ordne();
  QWidget* baueBildschirm(const QString& key);
  QWidget* baueReiter();
  QWidget* baueUeberlagerung();
  void starteUebergang(const QPixmap& alt, int schritt);

  HomeDienste& _st;
  RoutenStapel* _routen;
  Steuerung _wechsel;
  QTimer _wanderTakt;
  QHash<QString, Bauer> _bauer;
  QHash<QString, std::function<void()>> _hauptaktionen;
  QSet<QString> _folgen;
  QHash<QString, std::function<QString()>> _staende;
  std::optional<QString> _gebauterStand;  // what the current screen showed when it was built
  QString _zuletztGebaut;                 // the key of the last screen built
  Bindungen _bindungen;
  std::function<void()> _aufnahmeVerwerfer;

  QWidget* _bildschirm = nullptr;
  QWidget* _links = nullptr;  // the chat list pane of the two-pane frame
  QWidget* _reiter = nullptr;
  int _gebauterReiter = -1;  // the current tab when the bar was built, -1 without a bar
  QWidget* _ueberlagerung = nullptr;
  QPointer<QWidget> _oeffner;  // the control that had the focus when the overlay opened
  QString _oeffnerName;
  QString _gebauterSchluessel;
  QString _gebauteUeberlagerung;
  bool _amSchreibtisch = false;
  const Thema* _gebauteSchrift = nullptr;
  QString _gebauteSprache;
  QRect _spalte;
  QPointer<QWidget> _uebergang;
  std::optional<std::pair<QPointF, qint64>> _ziehen;  // where and when a drag began
};

}  // namespace kelto
