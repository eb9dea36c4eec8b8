#pragma once

#include "oberflaeche/kit/thema/themen.h"
#include "oberflaeche/sicherheit/einstellungen_dienste.h"
#include "oberflaeche/sicherheit/sicherheit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace kelto {

class Home;
class TextAnsicht;

// The settings screen and what it leads to: the receive card and the push guide, the panic
// overlay and panic word, remote wipe with its code word and banner, the recovery parts,
// the connection test and the nearby guide. One per home view, owned by it.
class Einstellungen : public QObject {
  Q_OBJECT
 public:
  Einstellungen(Sicherheit& s, EinstellungenDienste& dienste);

  Sicherheit& s;
  Home& h;
  EinstellungenDienste& e;
  // The banner's one-shot repaint (running while a wipe is due).
  QTimer fernTakt;
  // Opens the wallet (set by the wallet screens); without it the row does nothing.
  std::function<void()> oeffneWallet;

  // --- settings (a copy of the preferences with one change goes back whole) ---
  QWidget* settingsScreen();
  void speichere(const AppPreferences::Aenderung& aenderung);
  QCoro::Task<> waehleRuhe(bool start);
  QCoro::Task<> setzeSperrfrist(std::int64_t sekunden);
  QCoro::Task<> sichern();
  QCoro::Task<> einspielen();
  QCoro::Task<> panikSchalter();
  // --- receiving ---
  QWidget* empfangsKarte();
  void fernTeil(QVBoxLayout& inhalt);
  void fuelleSchritt(QVBoxLayout& inhalt, const Schritt& schritt);
  QCoro::Task<> setzeEmpfangsTakt(int minuten);
  QString empfangErklaerung() const;
  QWidget* pushHilfe();
  // --- panic ---
  QWidget* panicModal();
  QCoro::Task<> doWipe();
  QCoro::Task<> richtePanikPasswortEin();
  // The panic word dialog's save: refusals land in `fehler`, success closes `karte`.
  QCoro::Task<> speicherePanikWort(QString text, QPointer<TextAnsicht> fehler, QPointer<QWidget> karte,
                                   std::shared_ptr<bool> laeuft);
  // --- remote wipe ---
  QCoro::Task<> richteFernloeschungEin();
  QCoro::Task<> zeigeFernErklaerung();
  QCoro::Task<> richteCodewortEin();
  QCoro::Task<> entferneCodewort();
  QWidget* fernBanner();
  // The join card of the chat list.
  QWidget* beitrittsKarte();
  QString fernBannerText() const;
  void planeFernAnzeige();
  // --- recovery parts ---
  QCoro::Task<> erzeugeTeile();
  QCoro::Task<> sendeTeil(QString teilText);
  // --- connection test and nearby guide ---
  QWidget* testScreen();
  QWidget* nahHilfeScreen();

  // A dialog card on the route stack; true when it closed with a true result.
  QCoro::Task<bool> zeigeDialog(QWidget* karte);
  // A question with cancel and a confirm label; true only for the confirm button.
  QCoro::Task<bool> frage(QString name, std::optional<QString> titel, QString text, QString ja);

 Q_SIGNALS:
  // The wipe banner's time moved on.
  void fernTick();

 private:
  std::optional<std::int64_t> fernFaellig() const;
};

// A titled dialog card in the surface colour; the caller fills `inhalt` and `knoepfe`.
class DialogKarte : public QWidget {
  Q_OBJECT
 public:
  DialogKarte(Home& h, const QString& name, const QString& titel, int breite = 360);
  QVBoxLayout* inhalt;
  QHBoxLayout* knoepfe;
  // A small text button in the button row.
  QWidget* knopf(const QString& label, std::function<void()> aktion, const char* name);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Home& _h;
};

// Empties a layout: its widgets leave the screen now and are deleted later.
void leereLayout(QLayout* l);
// The part of an address people compare: its first four characters, "…" and its last four.
QString kurzAdresse(const QString& formatiert);
// A stored address in groups of four, upper case, joined by "-".
QString formatiereAdresse(const QString& adresse);
// Selectable plain text in mono of a size, coloured from a palette slot when built.
QLabel* waehlbarerText(const Home& h, const QString& inhalt, double groesse, QRgb Pal::*farbe);
// "22:00" for 1320 minutes of the day.
QString uhrText(std::int64_t minuten);
// The banner's wait: r whole seconds left (cut toward zero) give the milliseconds to the next
// repaint.
int fernWarteMs(std::int64_t restSekunden);

// Registers the screens and overlays and hands back the parts the chat list shows.
Einstellungen& registriereEinstellungen(Sicherheit& s, EinstellungenDienste& dienste);

}  // namespace kelto
