/*
 * Shows a full page that reads the CTAP info of a FIDO key over NFC or USB and tells whether the
 * key offers hmac-secret. The constructor builds the fixed frame and starts one of two coroutines;
 * their outcome lands in _info or _fehler, and zeige() rebuilds the changing part from these two
 * and _laeuft. A coroutine can outlive the page, so each keeps a QPointer to it and checks that
 * after waiting before it touches members. pruefeStick() puts the page on the route stack and
 * resumes its caller once the page has gone.
 */
#include "oberflaeche/sicherheit/stick_probe.h"

#include "core/fido/ctap_hid.h"
#include "core/fido/ctap_nfc.h"
#include "core/fido/stick_zugang.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/bedienbar.h"
#include "oberflaeche/kit/ansicht/routen.h"
#include "oberflaeche/kit/ansicht/text_ansicht.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bewegung/bewegung.h"
#include "oberflaeche/sicherheit/sicherheit.h"

#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <exception>
#include <memory>

namespace kelto {
namespace {

// The page keeps its own dark colours whatever the theme.
constexpr QRgb kGrund = 0xFF0B0C0E;
constexpr QRgb kWeiss = 0xFFFFFFFF;
constexpr QRgb kGrau = 0xFF9A9DA3;
// The leading byte is alpha: 0x55 is 85 of 255, so the border is white at one third strength.
constexpr QRgb kRand = 0x55FFFFFF;
constexpr QRgb kOrange = 0xFFFF9F45;
constexpr QRgb kJa = 0xFF10331F;
constexpr QRgb kNein = 0xFF33201A;

// The widget is created without a parent; the layout it is added to gives it one, and with that an
// owner.
TextAnsicht* textIn(const Aussehen& a, const QString& s, QRgb farbe, double groesse, double abstand = 0) {
  auto* t = new TextAnsicht(s, a.mono(farbe, groesse, {.hoehe = 1.35, .abstand = abstand, .gewicht = 400}));
  return t;
}

// A bordered full-width box with a centred label; dimmed while it does nothing.
class RandKnopf : public Bedienbar {
 public:
  RandKnopf(const Aussehen& a, QString label, double groesse) : _aus(a), _label(std::move(label)), _groesse(groesse) {
    setAccessibleName(_label);
    setFixedHeight(46);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so border, state layer and label fade together.
    if (!aktiv()) m.setOpacity(0.4);
    // Half a pixel inwards on each side puts the 1 wide border on pixel centres: a 100 × 46 button
    // gets a 99 × 45 frame, and no part of the line is cut off at the edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    Kasten{Kasten::Ecken::alle(6), std::nullopt, kRand, 1}.male(m, r);
    // The probe has colours of its own: white on its dark ground.
    Pal zustand = _aus.p();
    zustand.focus = kWeiss;
    zustand.accentSoft = 0x18FFFFFF;
    bausteine::maleZustand(m, zustand, r, Kasten::Ecken::alle(6), fokussiert(), schwebt(), kGrund);
    bausteine::maleText(m, QRectF(rect()),
                        _aus.mono(kWeiss, _groesse, {.hoehe = std::nullopt, .abstand = 1.2, .gewicht = 600}), _label);
  }

 private:
  // Held by reference, so the Aussehen must outlive the button.
  const Aussehen& _aus;
  QString _label;
  double _groesse;
};

// A 20 × 20 arc that turns on the interface clock while motion is on.
class Drehkreis : public QWidget {
 public:
  Drehkreis() : _lauf(new Steuerung(1000, this)) {
    setObjectName(QStringLiteral("probe-kreisel"));
    setFixedSize(20, 20);
    connect(_lauf, &Steuerung::wertGeaendert, this, qOverload<>(&QWidget::update));
    // With motion off the controller is never started, and the arc stays where it is as a still
    // sign of work.
    if (!bewegung::aus()) _lauf->wiederhole();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter m(this);
    m.setRenderHint(QPainter::Antialiasing);
    QPen stift(QColor::fromRgba(kWeiss), 2);
    stift.setCapStyle(Qt::RoundCap);
    m.setPen(stift);
    // Qt counts arcs in sixteenths of a degree and counter-clockwise, so the minus sign turns it
    // clockwise. At wert() 0.25 the start is -1440, which is -90 degrees or six o'clock; the span
    // stays at 270 degrees.
    m.drawArc(QRectF(2, 2, 16, 16), static_cast<int>(-_lauf->wert() * 360 * 16), 270 * 16);
  }

 private:
  Steuerung* _lauf;
};

QString hex(const QByteArray& b) { return QString::fromLatin1(b.toHex()); }

}  // namespace

StickProbe::StickProbe(const Aussehen& a, StickProbeTexte texte, std::function<void()> schliessen, NfcZugang& nfc,
                       ChannelRegistry& kanaele, async::Clock& uhr)
    : GanzeSeite(a), _aus(a), _texte(std::move(texte)), _nfc(nfc), _kanaele(kanaele), _uhr(uhr) {
  setObjectName(QStringLiteral("stick-probe"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor::fromRgba(kGrund));
  setPalette(pal);
  auto* l = new QVBoxLayout(inhalt());
  l->setContentsMargins(24, 24, 24, 24);
  l->setSpacing(0);
  auto* titel = textIn(a, _texte.titel.toUpper(), kWeiss, 14, 1.6);
  titel->setObjectName(QStringLiteral("probe-titel"));
  l->addWidget(titel);
  l->addSpacing(18);
  auto* rolle = new QScrollArea;
  rolle->setFrameShape(QFrame::NoFrame);
  rolle->setWidgetResizable(true);
  rolle->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // An unfilled viewport lets the page's dark ground show through.
  rolle->viewport()->setAutoFillBackground(false);
  auto* innen = new QWidget;
  innen->setObjectName(QStringLiteral("probe-inhalt"));
  _inhalt = new QVBoxLayout(innen);
  _inhalt->setContentsMargins(0, 0, 0, 0);
  _inhalt->setSpacing(0);
  rolle->setWidget(innen);
  l->addWidget(rolle, 1);
  l->addSpacing(12);
  auto* kabel = new RandKnopf(a, _texte.kabelText.toUpper(), 12);
  kabel->setObjectName(QStringLiteral("probe-kabel"));
  _kabel = kabel;
  l->addWidget(kabel);
  l->addSpacing(10);
  auto* zu = new RandKnopf(a, _texte.schliessenText.toUpper(), 12);
  zu->setObjectName(QStringLiteral("probe-schliessen"));
  zu->setzeAktion(std::move(schliessen));
  l->addWidget(zu);
  // _inhalt and _kabel must exist by now because zeige() uses both. This first call also gives the
  // cable button its action, and it comes before the tasks below, which call zeige() themselves.
  zeige();
  // Without an NFC service there is nothing to hold a key against: the cable is the only way,
  // and the page reads an attached key at once.
  if (_nfc.vorhanden()) {
    starteAufgabe("probe nfc", [wache = QPointer<StickProbe>(this)]() -> QCoro::Task<> {
      if (wache) co_await wache->starteNfc();
    });
  } else {
    starteAufgabe("probe usb", [wache = QPointer<StickProbe>(this)]() -> QCoro::Task<> {
      if (wache) co_await wache->ueberUsb();
    });
  }
}

// _nfcWartet is true only between the start of the reader and the first tag. After that lies()
// ends the reader, even if the page is destroyed meanwhile.
StickProbe::~StickProbe() {
  // Leaving the page ends the NFC wait.
  if (_nfcWartet) _nfc.beendeLeser();
}

QCoro::Task<> StickProbe::starteNfc() {
  QPointer<StickProbe> wache(this);
  NfcZugang& nfc = _nfc;
  std::exception_ptr fehler;
  bool an = false;
  try {
    an = co_await nfc.istAn();
  } catch (const MissingPluginException&) {
    an = false;  // no NFC access on this platform: NFC is missing
  } catch (...) {
    fehler = std::current_exception();
  }
  if (!wache) co_return;
  if (!fehler && !an) {
    _fehler = _texte.keinNfcText;
    zeige();
    co_return;
  }
  if (!fehler) {
    // Both flags are set before starteLeser(), so a tag reported from inside that call finds them
    // ready and its clearing of _nfcWartet is not overwritten. While _laeuft is true, the cable
    // button has no action and ueberUsb() returns at once.
    _laeuft = true;
    _nfcWartet = true;
    zeige();
    try {
      nfc.starteLeser([wache](NfcEtikett etikett) {
        // Further tags are dropped, so two runs of lies() never compete for _info and _fehler.
        if (!wache || wache->_etikettGesehen) return;
        wache->_etikettGesehen = true;
        wache->_nfcWartet = false;
        // The callback is a plain function and cannot wait, so the reading runs as a task of its
        // own with its own copy of the tag.
        starteAufgabe("probe tag", [wache, etikett]() -> QCoro::Task<> {
          if (wache) co_await wache->lies(etikett);
        });
      });
    } catch (...) {
      fehler = std::current_exception();
    }
  }
  // A failure of the NFC access itself shows its text instead of the instruction forever.
  if (fehler && wache) {
    // Clearing _laeuft gives the cable button its action back, and clearing _nfcWartet keeps the
    // destructor from ending a reader whose start failed.
    _laeuft = false;
    _nfcWartet = false;
    _fehler = fehlerText(_aus, fehler);
    zeige();
  }
}

QCoro::Task<> StickProbe::lies(NfcEtikett etikett) {
  QPointer<StickProbe> wache(this);
  // Copied into the coroutine frame because beendeLeser() below runs even when the page, and _nfc
  // with it, is gone.
  NfcZugang& nfc = _nfc;
  std::optional<CtapInfo> ergebnis;
  std::exception_ptr fehler;
  try {
    // Thrown inside the try, so a tag without ISO-DEP takes the same path to fehlerText() as a
    // failed transfer.
    if (!etikett.isoDep) throw KeinStickException::keinIsoDep();
    CtapNfcTransport transport(*etikett.isoDep);
    co_await transport.verbinde();
    Ctap2 ctap(transport);
    ergebnis = co_await ctap.holeInfo();
  } catch (...) {
    fehler = std::current_exception();
  }
  if (wache) {
    // At most one of _info and _fehler is set afterwards. The result is shown while _laeuft is
    // still true, so the cable button stays without action until the reader has been ended and the
    // second zeige() runs.
    _info = fehler ? std::nullopt : ergebnis;
    _fehler = fehler ? std::optional<QString>(fehlerText(_aus, fehler)) : std::nullopt;
    zeige();
  }
  // One tag ends the wait: reading another key by NFC means opening the page again.
  nfc.beendeLeser();
  if (wache) {
    _laeuft = false;
    zeige();
  }
}

QCoro::Task<> StickProbe::ueberUsb() {
  // No suspension point lies between this check and setting _laeuft, so a second call on the same
  // thread cannot slip in and open the device twice.
  if (_laeuft) co_return;
  QPointer<StickProbe> wache(this);
  ChannelRegistry& kanaele = _kanaele;
  async::Clock& uhr = _uhr;
  _fehler.reset();
  _info.reset();
  _laeuft = true;
  zeige();
  // Declared outside the try so that the device can still be closed after a failure.
  std::unique_ptr<CtapHidTransport> transport;
  bool getrennt = false;
  std::optional<CtapInfo> ergebnis;
  std::exception_ptr fehler;
  try {
    const std::vector<UsbStick> sticks = co_await UsbHidGeraet::liste(kanaele);
    if (sticks.empty()) throw KeinStickException::keinerEingesteckt();
    // With several keys attached the first in the list is read and the others are ignored.
    std::unique_ptr<UsbHidGeraet> geraet = co_await UsbHidGeraet::oeffne(sticks.front().name, kanaele);
    transport = std::make_unique<CtapHidTransport>(std::move(geraet), uhr);
    co_await transport->verbinde();
    Ctap2 ctap(*transport);
    ergebnis = co_await ctap.holeInfo();
    // Set before the close, so a close that throws is not tried a second time below. Its exception
    // still lands in fehler, and the page then shows the error instead of the info.
    getrennt = true;
    co_await transport->trenne();
  } catch (...) {
    // C++ forbids co_await inside a handler, so the exception is only stored here and the closing
    // follows outside.
    fehler = std::current_exception();
  }
  // An opened device is closed also when the read failed; a failing close adds nothing.
  if (transport && !getrennt) {
    try {
      co_await transport->trenne();
    } catch (...) {
    }
  }
  if (!wache) co_return;
  _info = fehler ? std::nullopt : ergebnis;
  _fehler = fehler ? std::optional<QString>(fehlerText(_aus, fehler)) : std::nullopt;
  // Must be false before zeige(), which decides by it whether the cable button gets its action
  // back.
  _laeuft = false;
  zeige();
}

void StickProbe::zeige() {
  // takeAt() hands over the layout item but not its widget, so both are freed separately. Spacers
  // have no widget. hide() takes the old widget off the screen at once, while deleteLater() leaves
  // its destruction to the event loop.
  while (QLayoutItem* alt = _inhalt->takeAt(0)) {
    if (QWidget* w = alt->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete alt;
  }
  auto* kabel = static_cast<Bedienbar*>(_kabel);
  if (_laeuft) {
    kabel->setzeAktion({});
  } else {
    kabel->setzeAktion([wache = QPointer<StickProbe>(this)] {
      starteAufgabe("probe usb", [wache]() -> QCoro::Task<> {
        if (wache) co_await wache->ueberUsb();
      });
    });
  }
  // An error goes before a result. With neither, the arc appears only while something runs and the
  // hold text only with an NFC service, so a USB read on a device without NFC shows the arc alone.
  if (_fehler) {
    auto* t = textIn(_aus, *_fehler, kOrange, 12.5);
    t->setObjectName(QStringLiteral("probe-fehler"));
    _inhalt->addWidget(t);
  } else if (!_info) {
    if (_laeuft) {
      _inhalt->addWidget(new Drehkreis, 0, Qt::AlignLeft);
      _inhalt->addSpacing(14);
    }
    if (_nfc.vorhanden()) {
      auto* t = textIn(_aus, _texte.halteText, kGrau, 13);
      t->setObjectName(QStringLiteral("probe-halten"));
      _inhalt->addWidget(t);
    }
  } else {
    zeigeErgebnis(*_info);
  }
  // Takes up the spare height so the content stays at the top; the next rebuild removes it like
  // any other item.
  _inhalt->addStretch(1);
}

void StickProbe::zeigeErgebnis(const CtapInfo& info) {
  const bool ja = info.kannHmacSecret();
  auto* urteil = new QWidget;
  urteil->setObjectName(QStringLiteral("probe-urteil"));
  // Makes the verdict readable from the widget without parsing its German text.
  urteil->setProperty("hmacSecret", ja);
  urteil->setAutoFillBackground(false);
  auto* ul = new QVBoxLayout(urteil);
  ul->setContentsMargins(14, 12, 14, 12);
  auto* ut = textIn(_aus,
                    ja ? QStringLiteral("hmac-secret: JA\n\nAuf diesen Stick laesst sich die App-Sperre bauen.")
                       : QStringLiteral("hmac-secret: NEIN\n\nDieser Stick kann anmelden, aber nichts berechnen. Fuer "
                                        "eine App-Sperre reicht das nicht."),
                    kWeiss, 13);
  ut->setObjectName(QStringLiteral("probe-urteil-text"));
  ul->addWidget(ut);
  // The box is painted behind its text.
  class Hinter : public QObject {
   public:
    // The filter is a child of the widget it watches, so it is deleted along with it and needs no
    // other owner.
    Hinter(QWidget* w, QRgb farbe) : QObject(w), _farbe(farbe) { w->installEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint) {
        auto* w = static_cast<QWidget*>(o);
        // The filter runs during the widget's paint event, where Qt allows painting on it. The
        // label is a child and is painted after its parent, so it ends up on top.
        QPainter m(w);
        m.setRenderHint(QPainter::Antialiasing);
        Kasten{Kasten::Ecken::alle(8), _farbe, std::nullopt, 0}.male(m, QRectF(w->rect()));
      }
      // Letting the event through keeps the widget's normal handling, including its own painting.
      return false;
    }

   private:
    QRgb _farbe;
  };
  new Hinter(urteil, ja ? kJa : kNein);
  _inhalt->addWidget(urteil);

  QStringList eigenschaften;
  for (auto it = info.optionen.cbegin(); it != info.optionen.cend(); ++it) {
    // One line per option: an option rk that is true becomes "rk: true".
    eigenschaften << it.key() + QStringLiteral(": ") + (it.value() ? QStringLiteral("true") : QStringLiteral("false"));
  }
  const std::pair<QString, QString> zeilen[] = {
      {QStringLiteral("Protokoll"), info.versionen.join(QStringLiteral(", "))},
      {QStringLiteral("Erweiterungen"),
       info.erweiterungen.isEmpty() ? QStringLiteral("(keine)") : info.erweiterungen.join(u'\n')},
      {QStringLiteral("Eigenschaften"), eigenschaften.join(u'\n')},
      {QStringLiteral("Kennung (AAGUID)"), hex(info.aaguid)},
  };
  int i = 0;
  for (const auto& [label, wert] : zeilen) {
    _inhalt->addSpacing(16);
    auto* l = textIn(_aus, label.toUpper(), kGrau, 10, 1.2);
    _inhalt->addWidget(l);
    _inhalt->addSpacing(4);
    auto* w = textIn(_aus, wert, kWeiss, 13);
    // The names follow the order of zeilen, probe-wert-0 for the protocol up to probe-wert-3 for
    // the AAGUID, so reordering the rows changes which value a name finds.
    w->setObjectName(QStringLiteral("probe-wert-%1").arg(i++));
    _inhalt->addWidget(w);
  }
}

QCoro::Task<> pruefeStick(Home& h, NfcZugang& nfc, ChannelRegistry& kanaele) {
  auto* zusage = new Zusage;
  // Filled by position, so the order here must match the fields of StickProbeTexte.
  const StickProbeTexte texte{h.t(QStringLiteral("fidoProbe")), h.t(QStringLiteral("fidoHold")),
                              h.t(QStringLiteral("fidoNoNfc")), h.t(QStringLiteral("close")),
                              h.t(QStringLiteral("fidoCable"))};
  // The page and its close action both refer to h, which therefore has to outlive the page.
  auto* seite = new StickProbe(
      h, texte, [&h] { h.routen().nimmOben(false); }, nfc, kanaele);
  // The zero timer moves the signal to a later turn of the event loop. qCoro() below notices only
  // signals sent after it starts to listen, so one sent during schiebe() would be lost and the
  // wait would never end. The route's result is ignored.
  h.routen().schiebe(seite, [zusage](bool) { QTimer::singleShot(0, zusage, [zusage] { zusage->erfuelle(true); }); });
  co_await qCoro(zusage, &Zusage::erfuellt);
  // The wait may resume from inside a signal of zusage itself, so it is not deleted on the spot.
  zusage->deleteLater();
}

}  // namespace kelto
