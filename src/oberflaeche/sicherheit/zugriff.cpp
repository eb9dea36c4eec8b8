// Securing the identity: the factor rows, their actions, and the way on from "secure".
#include "core/lock/geraete_fach.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QHBoxLayout>
#include <QPainter>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// One kind of factor together with the key that names it wherever text is needed: the object name,
// the translated title, the sub line (key plus "Sub"), the open sheet in h.modal, and
// h.faktorInArbeit.
struct FaktorArt {
  const char* key;
  UnlockFactorKind art;
};
// The order here sets the order of the rows and of the digits in zugriffsStand. The keys must stay
// distinct, since faktorAktion finds its entry by key alone.
constexpr FaktorArt kFaktoren[] = {{"bio", UnlockFactorKind::biometric},
                                   {"devpin", UnlockFactorKind::deviceCredential},
                                   {"hw", UnlockFactorKind::hardwareKey},
                                   {"pw", UnlockFactorKind::passphrase}};

// The mark at the start of a factor row: a 26 × 26 box, highlighted while the factor is set
// up, around "✓" or "·", or a small spinner while the factor's action runs.
class FaktorZeichen : public QWidget {
 public:
  FaktorZeichen(const Home& h, bool hat, bool laeuft) : _h(h), _hat(hat), _laeuft(laeuft) { setFixedSize(26, 26); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter maler(this);
    maler.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset turns the 26 × 26 widget into a 25 × 25 box whose edges run through
    // pixel centres, where a line one pixel wide covers whole pixels.
    Kasten{Kasten::Ecken::alle(6), _hat ? p.accentBox : p.card, _hat ? p.accentLine : p.line, 1}.male(
        maler, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    const QRgb farbe = _hat ? p.accentText : p.textDim;
    if (_laeuft) {
      maler.setPen(QPen(QColor::fromRgba(farbe), 2, Qt::SolidLine, Qt::RoundCap));
      // Qt counts angles in sixteenths of a degree: the arc starts at twelve o'clock (90°) and
      // runs 270° clockwise to nine o'clock. The early return keeps the mark from being drawn over
      // it.
      maler.drawArc(QRectF(7, 7, 12, 12), 90 * 16, -270 * 16);
      return;
    }
    bausteine::maleText(maler, rect(),
                        _h.doto(farbe, 12, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
                        _hat ? QStringLiteral("✓") : QStringLiteral("·"));
  }

 private:
  const Home& _h;
  bool _hat;
  bool _laeuft;
};

// One factor row: mark, title and sub line, and the action tag; the whole row a button.
class FaktorZeile : public Bedienbar {
 public:
  // The row reads its state once, here, and has no way to update itself; a change shows only when
  // the view is rebuilt.
  FaktorZeile(Sicherheit& s, const FaktorArt& f, bool onboarding) : _s(s) {
    Home& h = s.h;
    const QString key = QString::fromLatin1(f.key);
    setObjectName(QStringLiteral("faktor-") + key);
    _hat = s.d.hatFaktor(f.art);
    _laeuft = h.faktorInArbeit == key;
    // While one factor is in work, the others are locked. With faktorInArbeit at "pw", the "pw"
    // row says it is waiting and the rest are dimmed and disabled.
    _gesperrt = h.faktorInArbeit && !_laeuft;
    // Waiting comes before everything else. After that, onboarding names the state of the factor,
    // while elsewhere the tag names what a press will do.
    const QString tag = _laeuft      ? h.t(QStringLiteral("waiting"))
                        : onboarding ? h.t(_hat ? QStringLiteral("on2") : QStringLiteral("offMethod"))
                                     : h.t(_hat ? QStringLiteral("remove") : QStringLiteral("add"));
    setAccessibleName(h.t(key) + QStringLiteral(", ") + tag);
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(14, 12, 14, 12);
    l->setSpacing(12);
    auto* zeichen = new FaktorZeichen(h, _hat, _laeuft);
    zeichen->setObjectName(QStringLiteral("zeichen"));
    l->addWidget(zeichen, 0, Qt::AlignTop);
    auto* mitte = new QVBoxLayout;
    mitte->setSpacing(2);
    auto* titel = text(h, h.t(key), h.mono(h.p().text, 13.5), &Pal::text);
    titel->setObjectName(QStringLiteral("titel"));
    mitte->addWidget(titel);
    mitte->addWidget(notiz(h, s.stickText(key + QStringLiteral("Sub"))));
    l->addLayout(mitte, 1);
    auto* marke = new bausteine::Marke(h, tag);
    marke->setObjectName(QStringLiteral("tag"));
    l->addWidget(marke, 0, Qt::AlignVCenter);
    if (_gesperrt) {
      setEnabled(false);
    } else {
      // The running row keeps its action, but a press then does nothing, because faktorAktion
      // returns while faktorInArbeit is set. The key is captured by value, so the action does not
      // lean on the constructor's local.
      setzeAktion(
          [&s, key] { starteAufgabe("factor", [&s, key]() -> QCoro::Task<> { co_await s.faktorAktion(key); }); });
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _s.h.p();
    QPainter maler(this);
    if (_gesperrt) maler.setOpacity(0.4);
    Kasten k{Kasten::Ecken::alle(8), (schwebt() || fokussiert()) ? p.accentSoft : p.card, _hat ? p.accentLine : p.line,
             1};
    k.male(maler, rect());
    bausteine::maleZustand(maler, p, rect(), k.ecken, fokussiert(), false, *k.fuellung);
  }

 private:
  Sicherheit& _s;
  bool _hat = false;
  bool _laeuft = false;
  bool _gesperrt = false;
};

// Both buttons call weiterNachSchutz, so neither skips the question that comes when no protection
// is set up. Each may take at most half of the usual button width, as they share a row.
QWidget* secure(Sicherheit& s) {
  Home& h = s.h;
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("secure"));
  l->addWidget(bausteine::h2(h, h.t(QStringLiteral("secureTitle")).toUpper()));
  l->addSpacing(10);
  l->addWidget(fliesstext(h, h.t(QStringLiteral("secureSub"))));
  l->addSpacing(18);
  l->addWidget(zugriffsBlock(s, true));
  l->addSpacing(14);
  l->addWidget(notiz(h, h.t(QStringLiteral("secureFoot"))));
  l->addSpacing(20);
  auto* spaeter = umrissKnopf(
      h, h.t(QStringLiteral("secureSkip")), [&s] { s.weiterNachSchutz(); }, "schutz-spaeter");
  auto* weiter = hauptKnopf(
      h, h.t(QStringLiteral("secureDone")), [&s] { s.weiterNachSchutz(); }, "schutz-weiter");
  spaeter->setMaximumWidth(rahmen::kKnopfHoechstens / 2);
  weiter->setMaximumWidth(rahmen::kKnopfHoechstens / 2);
  l->addLayout(bausteine::knopfReihe({spaeter, weiter}));
  l->addStretch(1);
  return w;
}

}  // namespace

// Builds the rows for the factors that faktorGehtHier admits, then the last message, if there is
// one, below them. The onboarding flag changes only the wording of the tags.
QWidget* zugriffsBlock(Sicherheit& s, bool onboarding) {
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("zugriff"));
  auto* l = new QVBoxLayout(block);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(3);
  for (const FaktorArt& f : kFaktoren) {
    if (faktorGehtHier(f.art)) l->addWidget(new FaktorZeile(s, f, onboarding));
  }
  if (s.h.modalMeldung) {
    auto* k = new bausteine::HinweisKasten(s.h, *s.h.modalMeldung, true);
    k->setObjectName(QStringLiteral("faktor-meldung"));
    l->addSpacing(3);
    l->addWidget(k);
  }
  return block;
}

// Packs what the block shows into one text, so that a change in any part changes the text. With
// only the passphrase set up it is "0001||"; while that is being removed it is "0001|pw|". All
// four factors count, even those without a row here.
QString zugriffsStand(const Sicherheit& s) {
  QString stand;
  for (const FaktorArt& f : kFaktoren) stand += s.d.hatFaktor(f.art) ? u'1' : u'0';
  return stand + u'|' + s.h.faktorInArbeit.value_or(QString()) + u'|' + s.h.modalMeldung.value_or(QString());
}

// Decides between removing and setting up: a factor that already has an entry is removed,
// otherwise the sheet for its key opens. Both ways need the fresh confirmation first.
QCoro::Task<> Sicherheit::faktorAktion(QString key) {
  const FaktorArt* f = nullptr;
  for (const FaktorArt& k : kFaktoren) {
    // The pointer goes into the static table, so it stays valid across the co_await below.
    if (key == QLatin1StringView(k.key)) f = &k;
  }
  if (!f || h.faktorInArbeit) co_return;
  UiWache<Home> wache(&h);
  const QStringList faecher = d.faktorKennungen(f->art);
  if (!co_await frischBestaetigt()) co_return;
  // The home view may have gone during the confirmation, so the guard must be checked before h is
  // used again.
  if (!wache) co_return;
  if (!faecher.isEmpty()) {
    // Only the first entry goes. With two hardware keys set up, one press removes one of them and
    // the row still counts as set up.
    co_await entferneFaktor(key, faecher.front());
    co_return;
  }
  // The set-up sheets and the key-store set-up.
  if (f->art == UnlockFactorKind::passphrase || f->art == UnlockFactorKind::hardwareKey) {
    // The old message and key step are cleared before the rebuild, so the sheet does not open with
    // the remains of an earlier attempt.
    h.modalMeldung.reset();
    h.stickSchritt.reset();
    h.modal = key;
    h.baue();
  }
}

// Removes one entry by its id, with the rows locked meanwhile. The work state is set before the
// first rebuild and cleared before the second, so the rows show the waiting and then the outcome.
QCoro::Task<> Sicherheit::entferneFaktor(QString key, QString id) {
  UiWache<Home> wache(&h);
  h.modalMeldung.reset();
  h.faktorInArbeit = key;
  h.neuBauen();
  std::exception_ptr fehler;
  try {
    co_await d.entferneFaktor(id);
  } catch (...) {
    // The exception is kept rather than handled here, so that the guard is checked before any
    // message is written to the home view.
    fehler = std::current_exception();
  }
  if (!wache) co_return;
  if (fehler) {
    // A cancelled check on the device says nothing.
    try {
      // Thrown again only to tell the types apart: a cancelled sign-in stays silent, while every
      // other failure becomes a message under the rows.
      std::rethrow_exception(fehler);
    } catch (const AnmeldungFehlgeschlagen& e) {
      if (!e.abgebrochen()) h.modalMeldung = fehlerText(h, fehler);
    } catch (...) {
      h.modalMeldung = fehlerText(h, fehler);
    }
  }
  // Reached after success and failure alike. If the key stayed set, the other rows would remain
  // locked and faktorAktion would refuse every press.
  h.faktorInArbeit.reset();
  h.neuBauen();
}

void Sicherheit::weiterNachSchutz() {
  // With any protection in place the way on is direct; the question below is only for going on
  // without it.
  if (d.hatFaecher()) {
    h.go(QStringLiteral("id"));
    return;
  }
  starteAufgabe("skip protection", [wache = UiWache<Home>(&h), this]() -> QCoro::Task<> {
    const QString titel = h.t(QStringLiteral("secureSkipAsk"));
    const QList<std::pair<QString, QString>> wahl{
        {QStringLiteral("schutz-zurueck"), h.t(QStringLiteral("secureSkipBack"))},
        {QStringLiteral("ohne-schutz-weiter"), h.t(QStringLiteral("secureSkipYes"))}};
    const auto antwort =
        co_await frageAuswahl(QStringLiteral("ohne-schutz"), titel, h.t(QStringLiteral("secureSkipBody")), wahl);
    // Only the explicit yes leads on. Every other answer leaves the user on the screen, where a
    // factor can still be added.
    if (!wache || antwort != QStringLiteral("ohne-schutz-weiter")) co_return;
    wache->go(QStringLiteral("id"));
  });
}

// The main action is the same call as the two buttons, so it cannot get round the question either.
// zugriffsStand is handed over as the state the screen follows.
void registriereZugriff(Sicherheit& s) {
  s.h.setzeHauptaktion(QStringLiteral("secure"), [&s] { s.weiterNachSchutz(); });
  s.h.setzeBauer(QStringLiteral("secure"), [&s](Home&) { return secure(s); });
  s.h.folgeZustand(QStringLiteral("secure"), [&s] { return zugriffsStand(s); });
}

}  // namespace kelto
