/*
 * Assembles the main window: it creates the home view, registers the feature screens on it with
 * their adapters, and stacks it with a page for boot failures. AppState's change signal drives
 * _zeige, which picks the page from bootFehler and the retry button from bootLaeuft. The
 * foreground watcher feeds the view's lifecycle through a callback. The view uses the adapters
 * held as members, so the destructor takes it down before they go.
 */
#include "main/fenster.h"

#include "app_state/app_state.h"
#include "base/async/spawn.h"
#include "oberflaeche/chatliste/chatliste.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/gruppen/gruppen.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/sicherheit/einstellungen.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/wallet/wallet.h"
#include "oberflaeche/zahlung/zahlung.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kelto {

Hauptfenster::Hauptfenster(AppState& app, std::optional<Vordergrund::Busse> busse)
    : _app(app),
      _anbindung(app),
      _sicherheit(app),
      _einstellungen(app),
      _chatliste(app),
      _gespraech(app),
      _gruppen(app),
      _wallet(app),
      _seiten(new QStackedLayout(this)),
      _home(nullptr),
      _fehlerSeite(new QWidget(this)),
      _fehlerText(new QLabel(_fehlerSeite)),
      _nochmal(new QPushButton(_fehlerSeite)),
      _vordergrund(nullptr) {
  setWindowTitle(QStringLiteral("Kelto"));
  resize(420, 640);

  auto* spalte = new QVBoxLayout(_fehlerSeite);
  spalte->addStretch();
  _titel = new QLabel(_fehlerSeite);
  QFont gross = _titel->font();
  // Scales the title from the platform's default size, so 10 points become 16.
  gross.setPointSizeF(gross.pointSizeF() * 1.6);
  gross.setBold(true);
  _titel->setFont(gross);
  for (QLabel* l : {_titel, _fehlerText}) {
    // Plain text keeps a failure message that contains markup characters from being interpreted as
    // rich text.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    spalte->addWidget(l);
  }
  _nochmal->setObjectName(QStringLiteral("nochmal"));
  spalte->addWidget(_nochmal, 0, Qt::AlignCenter);
  spalte->addStretch();
  connect(_nochmal, &QPushButton::clicked, this, [this] { async::spawn(_app.boot(), QStringLiteral("Start")); });

  // The view starts the boot itself; a failure that lands before the pages are in place is
  // read by the first _zeige below.
  _home = new Home(_anbindung, this);
  // The security screens are registered first because their result is an argument of the settings
  // registration. The lambdas below keep a reference to the returned object, so it has to live as
  // long as they can be called.
  Einstellungen& einstellungen = registriereEinstellungen(registriereSicherheit(*_home, _sicherheit), _einstellungen);
  ChatlisteTeile listenTeile;
  listenTeile.fernBanner = [&einstellungen](Home&) { return einstellungen.fernBanner(); };
  listenTeile.beitrittsKarte = [&einstellungen](Home&) { return einstellungen.beitrittsKarte(); };
  GespraechTeile gespraechTeile;
  // Adds the group parts to both structures, and so must run before they are moved into the
  // registrations below.
  gruppen::fuelleTeile(_gruppen, listenTeile, gespraechTeile);
  registriereChatliste(*_home, _chatliste, std::move(listenTeile));
  registriereGespraech(*_home, _gespraech, std::move(gespraechTeile));
  registriereWallet(*_home, _wallet);
  registriereZahlung(*_home, _wallet);
  // The wallet is looked up when the callback runs, not when it is set.
  einstellungen.oeffneWallet = [this] { walletVon(*_home)->oeffneWallet(); };
  // Building comes after the registrations, so the view has its screens at hand by then.
  _home->baue();
  _seiten->addWidget(_home);
  _seiten->addWidget(_fehlerSeite);
  // A direct connection runs _zeige inside the emit, so the page has already changed when the
  // emitting code continues.
  connect(&_app, &AppState::geaendert, this, &Hauptfenster::_zeige, Qt::DirectConnection);
  _zeige();
  // Created last because its callback uses _home. In front maps to ApplicationActive, everything
  // else to ApplicationHidden.
  _vordergrund = new Vordergrund(
      *this, [this](bool vorn) { _home->lebenszyklus(vorn ? Qt::ApplicationActive : Qt::ApplicationHidden); },
      std::move(busse));
}

// The view goes before the services it listens through.
Hauptfenster::~Hauptfenster() {
  // The watcher goes first, as its callback dereferences _home. Leaving both to Qt's parent
  // cleanup would be too late: that runs in the QWidget destructor, after the adapter members are
  // gone.
  delete _vordergrund;
  delete _home;
}

bool Hauptfenster::zeigtBootFehler() const { return _seiten->currentWidget() == _fehlerSeite; }

void Hauptfenster::_zeige() {
  const bool fehler = _app.bootFehler != nullptr;
  // The texts are fetched anew on each pass with a failure, through the view's own translation;
  // without one the old texts stay on the hidden page.
  if (fehler) {
    // The page speaks the person's language; the failure's text form is for the log.
    _titel->setText(_home->t(QStringLiteral("startFehler")));
    _fehlerText->setText(fehlerText(*_home, _app.bootFehler));
    _nochmal->setText(_home->t(QStringLiteral("startNochmal")).toUpper());
  }
  // Set on both paths, so the button is disabled whenever this runs during a boot, including one
  // started by the button itself.
  _nochmal->setEnabled(!_app.bootLaeuft());
  _seiten->setCurrentWidget(fehler ? _fehlerSeite : static_cast<QWidget*>(_home));
}

}  // namespace kelto
