// The own ID screen and the recovery-words dialog.
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/qr_bild.h"
#include "oberflaeche/kit/bilder/schluesselbild.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// The QR code's box: fixed light colours, whatever the theme.
constexpr QRgb kQrDunkel = 0xFF0B0B10;
constexpr QRgb kQrHell = 0xFFF2F2F2;

// The light box behind the QR code. It paints its own background, so the code keeps its contrast
// on dark themes, while the border colour is read from the current theme at each paint.
class QrKasten : public QWidget {
 public:
  QrKasten(const Home& h, const QString& adresse) : _h(h) {
    setObjectName(QStringLiteral("id-qr"));
    auto* l = new QVBoxLayout(this);
    // The margin lets the light box show around the code as the quiet zone that QR readers need.
    // With the fixed 220 pixel code the box comes to 220 + 2 × 14 = 248 pixels.
    l->setContentsMargins(14, 14, 14, 14);
    auto* qr = new QrBild(adresse, QColor::fromRgba(kQrDunkel), QColor::fromRgba(kQrHell), 220);
    qr->setFixedSize(220, 220);
    l->addWidget(qr);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(8), kQrHell, _h.p().line, 1}.male(maler, rect());
  }

 private:
  const Home& _h;
};

// One group of the address on a small box.
class Gruppe : public QWidget {
 public:
  Gruppe(const Home& h, QString text) : _h(h), _text(std::move(text)) {}
  // Made anew for each size query and paint, not stored, so a change of theme or font shows
  // without rebuilding the widget.
  SchriftStil stil() const { return _h.doto(_h.p().text, 16, {.hoehe = std::nullopt, .abstand = 1.4, .gewicht = 600}); }
  // The line height is rounded up before the 12 pixels of padding are added, so a fractional
  // height cannot clip the glyphs: 22.4 becomes 23 + 12 = 35.
  QSize sizeHint() const override { return {60, static_cast<int>(std::ceil(bausteine::zeilenHoehe(stil()))) + 12}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(6), _h.p().card, _h.p().line, 1}.male(maler, rect());
    bausteine::maleText(maler, rect(), stil(), _text);
  }

 private:
  const Home& _h;
  QString _text;
};

// How many devices use the identity: the entries of the signed list, else the count the
// relay reported; nothing while neither is known. Several devices are a warning.
QWidget* geraeteKachel(Sicherheit& s) {
  Home& h = s.h;
  const bool liste = s.d.hatGeraeteliste();
  // The signed list wins even when the relay reports another number. An empty optional here means
  // that neither source has an answer, and the caller gets nullptr instead of a tile.
  const std::optional<int> zahl = liste ? std::optional<int>(s.d.eigeneGeraeteAnzahl()) : s.d.geraeteZahl();
  if (!zahl) return nullptr;
  const int n = *zahl;
  // A count of 0 shares the text for one device. From 2 on the wording depends on the source, and
  // {n} is replaced by the count.
  const QString inhalt = n <= 1
                             ? h.t(QStringLiteral("geraeteEins"))
                             : fuelle(h.t(liste ? QStringLiteral("geraeteVieleListe") : QStringLiteral("geraeteViele")),
                                      u"{n}", QString::number(n));
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("geraete-kachel"));
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  auto* kasten = new bausteine::HinweisKasten(h, inhalt, n > 1);
  kasten->setObjectName(QStringLiteral("geraete-hinweis"));
  l->addWidget(kasten);
  // Managing devices needs the signed list and a handler to open; with just the relay's count the
  // tile stays purely informative.
  if (liste && s.zeigeGeraete) {
    l->addWidget(umrissKnopf(
        h, h.t(QStringLiteral("geraeteVerwalten")), [&s] { s.zeigeGeraete(); }, "geraete-verwalten"));
  }
  return w;
}

// Builds the whole screen from the current state. Without an address it stops after a hint, so the
// code below can rely on a non-empty one for the QR code and the key picture.
QWidget* idScreen(Sicherheit& s) {
  Home& h = s.h;
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("id"));
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("myId")).toUpper()));
  const QString adresse = s.d.eigeneAdresse();
  if (adresse.isEmpty()) {
    l->addSpacing(14);
    auto* leer = new bausteine::HinweisKasten(h, h.t(QStringLiteral("myIdEmpty")), false);
    leer->setObjectName(QStringLiteral("id-leer"));
    l->addWidget(leer);
    l->addStretch(1);
    return w;
  }
  l->addSpacing(6);
  l->addWidget(notiz(h, h.t(QStringLiteral("myIdSub"))));
  l->addSpacing(18);
  l->addWidget(new QrKasten(h, adresse), 0, Qt::AlignHCenter);
  l->addSpacing(18);
  const QString formatiert = s.d.eigeneAdresseFormatiert();
  auto* gitter = new QWidget;
  gitter->setObjectName(QStringLiteral("id-gruppen"));
  // Assistive technology reads the whole address once, not the groups.
  gitter->setAccessibleName(formatiert);
  auto* g = new QGridLayout(gitter);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(static_cast<int>(rahmen::kGitterAbstand));
  // Each part between hyphens becomes one box, two to a row: index 5 lands in row 5 / 2 = 2,
  // column 5 % 2 = 1.
  const QStringList gruppen = formatiert.split(u'-');
  for (qsizetype i = 0; i < gruppen.size(); ++i) {
    auto* zelle = new Gruppe(h, gruppen[i]);
    zelle->setAccessibleName(QString());
    g->addWidget(zelle, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  l->addWidget(gitter);
  l->addSpacing(18);
  auto* bildZeile = new QHBoxLayout;
  bildZeile->setSpacing(14);
  auto* bild = new SchluesselbildAnsicht(adresse, QColor::fromRgba(h.p().accent), QColor::fromRgba(h.p().line),
                                         h.t(QStringLiteral("keyArtLabel")), 9);
  bild->setObjectName(QStringLiteral("id-schluesselbild"));
  bildZeile->addWidget(bild, 0, Qt::AlignTop);
  bildZeile->addWidget(notiz(h, h.t(QStringLiteral("keyArtSelf"))), 1);
  l->addLayout(bildZeile);
  l->addSpacing(18);
  // The first label also depends on the flag, since the screen may be built anew while the copied
  // notice is still showing.
  auto* kopieren = umrissKnopf(
      h, h.t(h.kopiert ? QStringLiteral("copied") : QStringLiteral("copy")), [&s] { s.kopiereId(); }, "id-kopieren");
  // The label follows the copied flag without a rebuild: the focus stays on the button.
  h.bindungen().binde<bool, bausteine::UmrissKnopf>(
      static_cast<bausteine::UmrissKnopf*>(kopieren), [&h] { return h.kopiert; },
      [&h](bausteine::UmrissKnopf& k, const bool& kopiert) {
        k.setzeLabel(h.t(kopiert ? QStringLiteral("copied") : QStringLiteral("copy")));
      });
  l->addWidget(kopieren);
  // The spacing belongs inside the condition, so a missing tile leaves no double gap.
  if (QWidget* kachel = geraeteKachel(s)) {
    l->addSpacing(14);
    l->addWidget(kachel);
  }
  l->addSpacing(14);
  l->addWidget(notiz(h, h.t(QStringLiteral("idNote"))));
  l->addStretch(1);
  return w;
}

// The dialog of the recovery words; its copied flag is its own.
class WoerterDialog : public QWidget {
 public:
  // Takes the words by value and moves them into the member; from here on the code has to use
  // _woerter, as the parameter is left moved-from. The Sicherheit object is held by reference and
  // must outlive the dialog.
  WoerterDialog(Sicherheit& s, QStringList woerter) : _s(s), _woerter(std::move(woerter)) {
    Home& h = s.h;
    setObjectName(QStringLiteral("woerter-dialog"));
    setFixedWidth(380);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 20, 20, 16);
    l->setSpacing(0);
    l->addWidget(text(h, h.t(QStringLiteral("phraseTitle")),
                      h.doto(h.p().text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                      &Pal::text));
    l->addSpacing(12);
    l->addWidget(fliesstext(h, h.t(QStringLiteral("phraseShowWarn"))));
    l->addSpacing(14);
    l->addWidget(woerterGitter(h, _woerter, 14, 0.6));
    l->addSpacing(14);
    // The copy area has a layout of its own, so zeigeKopie can replace that part while the words
    // and the other widgets stay in place.
    _kopie = new QVBoxLayout;
    l->addLayout(_kopie);
    zeigeKopie();
    l->addSpacing(14);
    auto* zu = new bausteine::KleinKnopf(h, h.t(QStringLiteral("close")), [&h] { h.routen().nimmOben(false); });
    zu->setObjectName(QStringLiteral("woerter-schliessen"));
    l->addWidget(zu, 0, Qt::AlignRight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(12), _s.h.p().surface, _s.h.p().line, 1}.male(maler, rect());
  }

 private:
  // Empties the copy area and fills it again for the present state of _kopiert. It runs once from
  // the constructor and again from the callback handed to woerterKopierknopf.
  void zeigeKopie() {
    while (QLayoutItem* alt = _kopie->takeAt(0)) {
      // deleteLater instead of delete, because this can run inside a signal of the very button
      // being removed; destroying it at once would pull the object away under its own handler. The
      // layout item is not a QObject in use there and is deleted directly, as takeAt hands over
      // its ownership.
      if (alt->widget()) alt->widget()->deleteLater();
      delete alt;
    }
    // The callback holds a QPointer, which turns null when the dialog is destroyed, so a late call
    // after closing does nothing.
    for (QWidget* teil : woerterKopierknopf(_s, _woerter, _kopiert, [dialog = QPointer<WoerterDialog>(this)] {
           if (!dialog) return;
           dialog->_kopiert = true;
           dialog->zeigeKopie();
         }))
      _kopie->addWidget(teil);
  }
  Sicherheit& _s;
  QStringList _woerter;
  bool _kopiert = false;
  QVBoxLayout* _kopie;
};

}  // namespace

// Copies the address in its grouped form. The flag is set before baue(), so that the label reads
// "copied" by then, and the spoken message tells the same to people who cannot see the label
// change.
void Sicherheit::kopiereId() {
  const QString formatiert = d.eigeneAdresseFormatiert();
  if (d.eigeneAdresse().isEmpty()) return;
  QGuiApplication::clipboard()->setText(formatiert);
  h.kopiert = true;
  h.baue();
  zugang::sage(&h, h.t(QStringLiteral("copied")));
  // Home is the timer's context object, so the reset is dropped if Home is destroyed within the
  // 1.4 seconds. The lambda captures just Home and does not depend on this object.
  QTimer::singleShot(1400, &h, [home = &h] {
    home->kopiert = false;
    home->baue();
  });
}

// Confirms the person first, then fetches the words, then shows them. Each of the first two steps
// may suspend for long, so the guard is tested after each before anything of Home is touched.
QCoro::Task<> Sicherheit::zeigeWoerter() {
  UiWache<Home> wache(&h);
  if (!co_await frischBestaetigt()) co_return;
  if (!wache) co_return;
  QStringList woerter;
  try {
    woerter = co_await d.phraseAusEinstellungen();
  } catch (...) {
    woerter.clear();
  }
  if (!wache) co_return;
  if (woerter.isEmpty()) {
    h.hinweis(h.t(QStringLiteral("phraseShowFailed")));
    co_return;
  }
  // Set before the dialog is built, so the state already counts the secret as visible when the
  // words first appear. It comes after the early exits, which therefore have nothing to undo.
  h.st().geheimnisSichtbar(true);
  auto* dialog = new WoerterDialog(*this, woerter);
  auto* scrim = new bausteine::Scrim(h, dialog, Qt::AlignCenter, [this] { h.routen().nimmOben(false); });
  // However it closes (button, outside tap, Escape, a lock), the secret leaves the screen.
  const std::function<void(bool)> verbirg = [&st = h.st()](bool) { st.geheimnisSichtbar(false); };
  // The callback that clears the flag goes along with the route. It captures the state object, not
  // this one, so that state has to outlive the route.
  co_await zeigeRoute(h, scrim, verbirg);
}

// Registers the builder of the "id" screen together with a text that sums up the state it shows.
// Both lambdas keep a reference to s, which must live as long as they can be called.
void registriereEigeneId(Sicherheit& s) {
  s.h.setzeBauer(QStringLiteral("id"), [&s](Home&) { return idScreen(s); });
  s.h.folgeZustand(QStringLiteral("id"), [&s] {
    const std::optional<int> zahl = s.d.geraeteZahl();
    // Holds each value that idScreen reads from d; one added there belongs here too. -1 tells a
    // missing list from a list with 0 entries, and an empty last field means no relay count:
    // without a list and with 3 reported devices the text ends in "|-1|3".
    return QStringList{s.d.eigeneAdresse(), s.d.eigeneAdresseFormatiert(),
                       QString::number(s.d.hatGeraeteliste() ? s.d.eigeneGeraeteAnzahl() : -1),
                       zahl ? QString::number(*zahl) : QString()}
        .join(u'|');
  });
}

}  // namespace kelto
