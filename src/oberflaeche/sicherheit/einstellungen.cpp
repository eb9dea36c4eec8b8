// The settings screen, its receive card and the push guide.
#include "oberflaeche/sicherheit/einstellungen.h"

#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/bilder/schluesselbild.h"
#include "oberflaeche/sicherheit/geraete_seite.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimeEdit>
#include <QTimer>
#include <QUrl>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// Where the push guide's links lead and what it asks the host to start.
constexpr auto kPushFdroid = "https://f-droid.org/packages/io.heckel.ntfy/";
constexpr auto kPushPlay = "https://play.google.com/store/apps/details?id=io.heckel.ntfy";
constexpr auto kPushPaket = "io.heckel.ntfy";
// Named in the guide's warning as the host an address gets when the app still has its default
// server.
constexpr auto kPushStandardHost = "ntfy.sh";

QString einstT(const Home& h, const char* key) { return h.t(QString::fromLatin1(key)); }

bausteine::EinstellungsKarte* einstKarte(Home& h, QVBoxLayout* l, const char* name, std::function<void()> aktion = {}) {
  auto* k = new bausteine::EinstellungsKarte(h, std::move(aktion));
  k->setObjectName(QString::fromLatin1(name));
  l->addSpacing(3);
  l->addWidget(k);
  return k;
}

void einstAbschnitt(Home& h, QVBoxLayout* l, const char* key) {
  l->addSpacing(22);
  l->addWidget(bausteine::label6(h, einstT(h, key).toUpper()));
  l->addSpacing(6);
}

// A switch row that shows `wert` of the state: a change flips it in place.
bausteine::SchalterZeile* einstSchalter(Home& h, QVBoxLayout* l, const char* name, const QString& titel,
                                        const QString& unter, std::function<bool()> wert,
                                        std::function<void()> aktion) {
  // wert is asked for the first state here and then moved into the binding; the other order could
  // call a function that has been emptied.
  auto* z = new bausteine::SchalterZeile(h, titel, unter, wert(), std::move(aktion));
  z->setObjectName(QString::fromLatin1(name));
  h.bindungen().binde<bool, bausteine::SchalterZeile>(
      z, std::move(wert), [](bausteine::SchalterZeile& schalter, const bool& an) { schalter.setzeWert(an); });
  l->addSpacing(3);
  l->addWidget(z);
  return z;
}

// Segments that mark `gewaehlt` of the state: a change moves the mark in place.
bausteine::Segmente* einstSegmente(Home& h, QStringList keys, QStringList labels, std::function<QString()> gewaehlt,
                                   std::function<void(const QString&)> aktion) {
  // Keys and labels belong together by position, and aktion gets the key, not the label. As in
  // einstSchalter, gewaehlt is called before it is moved on.
  auto* seg = new bausteine::Segmente(h, std::move(keys), std::move(labels), gewaehlt(), std::move(aktion));
  h.bindungen().binde<QString, bausteine::Segmente>(
      seg, std::move(gewaehlt), [](bausteine::Segmente& s, const QString& key) { s.setzeGewaehlt(key); });
  return seg;
}

// A tappable row: title, sub line and "›".
void einstZeile(Home& h, QVBoxLayout* l, const char* name, const QString& titel, const QString& unter,
                std::function<void()> aktion) {
  auto* k = einstKarte(h, l, name, std::move(aktion));
  auto* zeile = new QHBoxLayout;
  zeile->setSpacing(12);
  zeile->addWidget(bausteine::settingHead(h, titel, unter), 1);
  zeile->addWidget(text(h, QStringLiteral("›"), h.mono(h.p().textDim, 18), &Pal::textDim), 0, Qt::AlignVCenter);
  k->inhalt()->addLayout(zeile);
}

// A button's action that starts a UI task.
std::function<void()> aufgabe(const char* wo, std::function<QCoro::Task<>()> f) {
  // f is passed on and not moved out, so the button can be pressed again and again. wo is kept as
  // a bare pointer and has to outlive the button; the callers here pass literals.
  return [wo, f = std::move(f)] { starteAufgabe(wo, f); };
}

// Buttons side by side with equal widths.
QHBoxLayout* einstKnopfReihe(const QList<QWidget*>& knoepfe) {
  auto* zeile = new QHBoxLayout;
  zeile->setSpacing(8);
  // Equal stretch shares the row out evenly; a single button gets the full width, as in fernTeil
  // without a code word.
  for (QWidget* k : knoepfe) zeile->addWidget(k, 1);
  return zeile;
}

// The segment of a message lifetime: the lifetime's text key names it.
QString fristSegment(const std::optional<std::chrono::minutes>& frist) {
  // Turns a text key into the segment key of the self-destruct card, for example h1 into 1h. A key
  // outside these three comes back unchanged.
  const QString key = bausteine::fristSchluessel(frist);
  if (key == QLatin1StringView("h1")) return QStringLiteral("1h");
  if (key == QLatin1StringView("h24")) return QStringLiteral("24h");
  if (key == QLatin1StringView("d7")) return QStringLiteral("7d");
  return key;
}

// The quiet-hours time picker: a time field in a dialog card.
class ZeitKarte : public DialogKarte {
 public:
  // minuten counts from midnight: 1350 gives 1350 / 60 = 22 and 1350 % 60 = 30, so the field
  // starts at 22:30. The value has to lie in 0 to 1439, as QTime is invalid from hour 24 on.
  ZeitKarte(Home& h, const QString& hilfe, std::int64_t minuten)
      : DialogKarte(h, QStringLiteral("zeit-dialog"), hilfe, 280) {
    feld = new QTimeEdit(QTime(static_cast<int>(minuten / 60), static_cast<int>(minuten % 60)));
    feld->setObjectName(QStringLiteral("zeit-feld"));
    feld->setDisplayFormat(QStringLiteral("HH:mm"));
    inhalt->addWidget(feld);
    // Both buttons end the dialog by taking its route off; the value passed is what the caller
    // waiting on zeigeDialog receives.
    knopf(
        h.t(QStringLiteral("cancel")), [&h] { h.routen().nimmOben(false); }, "zeit-abbrechen");
    knopf(
        QStringLiteral("OK"), [&h] { h.routen().nimmOben(true); }, "zeit-ok");
  }
  QTimeEdit* feld;
};

}  // namespace

// --- shared parts of the dialogs ---

DialogKarte::DialogKarte(Home& h, const QString& name, const QString& titel, int breite) : _h(h) {
  // Sets up the title, an empty content column and an empty button row; derived classes and
  // callers fill inhalt and call knopf afterwards. The stretch put first in the row keeps the
  // buttons at the right edge, in the order they are added.
  setObjectName(name);
  setMaximumWidth(breite);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(20, 20, 20, 16);
  l->setSpacing(0);
  l->addWidget(text(h, titel, h.doto(h.p().text, 17, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}),
                    &Pal::text));
  l->addSpacing(12);
  inhalt = new QVBoxLayout;
  inhalt->setSpacing(8);
  l->addLayout(inhalt);
  l->addSpacing(16);
  knoepfe = new QHBoxLayout;
  knoepfe->setSpacing(8);
  knoepfe->addStretch(1);
  l->addLayout(knoepfe);
}

QWidget* DialogKarte::knopf(const QString& label, std::function<void()> aktion, const char* name) {
  auto* k = new bausteine::KleinKnopf(_h, label, std::move(aktion));
  k->setObjectName(QString::fromLatin1(name));
  knoepfe->addWidget(k);
  return k;
}

// Colours are read from Home at each paint, so a repaint is enough to follow a new palette.
void DialogKarte::paintEvent(QPaintEvent*) {
  QPainter maler(this);
  Kasten{Kasten::Ecken::alle(12), _h.p().surface, _h.p().line, 1}.male(maler, rect());
}

// For text the user may mark and copy. PlainText matters: QLabel would otherwise guess the format
// and could render content that looks like markup instead of showing it.
QLabel* waehlbarerText(const Home& h, const QString& inhalt, double groesse, QRgb Pal::*farbe) {
  auto* t = new QLabel(inhalt);
  t->setTextFormat(Qt::PlainText);
  t->setWordWrap(true);
  t->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  t->setFont(h.mono(h.p().*farbe, groesse, {.hoehe = 1.45, .abstand = std::nullopt, .gewicht = 400}).font());
  // Just the font is taken from the text style, so the colour has to be set on the palette
  // separately.
  QPalette p = t->palette();
  p.setColor(QPalette::WindowText, QColor::fromRgba(h.p().*farbe));
  t->setPalette(p);
  return t;
}

// Empties a layout and the layouts nested in it. The recursion runs before the item is deleted,
// because deleting a nested layout leaves its widgets standing in the parent widget.
void leereLayout(QLayout* l) {
  while (QLayoutItem* alt = l->takeAt(0)) {
    if (QWidget* w = alt->widget()) {
      w->hide();
      w->deleteLater();
    }
    if (alt->layout()) leereLayout(alt->layout());
    delete alt;
  }
}

// "ABCD-EFGH-JKLM" has 14 characters and becomes "ABCD…JKLM". Up to 8 characters the text stays
// whole, since both ends together would already cover it.
QString kurzAdresse(const QString& formatiert) {
  if (formatiert.size() <= 8) return formatiert;
  return formatiert.left(4) + QStringLiteral("…") + formatiert.right(4);
}

// Cuts into groups of four from the left: "abcdefghij" gives "ABCD-EFGH-IJ". The last group may be
// shorter, and an empty address gives an empty text.
QString formatiereAdresse(const QString& adresse) {
  QStringList gruppen;
  for (qsizetype i = 0; i < adresse.size(); i += 4) gruppen.append(adresse.mid(i, 4).toUpper());
  return gruppen.join(u'-');
}

// Minutes from midnight as two padded pairs: 425 is 425 / 60 = 7 and 425 % 60 = 5, shown as
// "07:05".
QString uhrText(std::int64_t minuten) {
  return QStringLiteral("%1:%2").arg(minuten / 60, 2, 10, QLatin1Char('0')).arg(minuten % 60, 2, 10, QLatin1Char('0'));
}

// Home is the QObject parent and deletes this object. The timer fires once per start; its handler
// in registriereEinstellungen plans the next tick.
Einstellungen::Einstellungen(Sicherheit& si, EinstellungenDienste& dienste)
    : QObject(&si.h), s(si), h(si.h), e(dienste) {
  setObjectName(QStringLiteral("einstellungen"));
  fernTakt.setSingleShot(true);
}

// Puts the card on a scrim and waits until its route is taken off. A click beside the card answers
// false, the same as a cancel button.
QCoro::Task<bool> Einstellungen::zeigeDialog(QWidget* karte) {
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignCenter, [this] { h.routen().nimmOben(false); });
  return zeigeRoute(h, scrim);
}

// A yes-or-no dialog: ja is the label of the confirming button, and a missing titel leaves the
// heading empty. The confirming button gives true; cancel and a click beside the card both give
// false.
QCoro::Task<bool> Einstellungen::frage(QString name, std::optional<QString> titel, QString inhalt, QString ja) {
  auto* karte = new DialogKarte(h, name, titel.value_or(QString()));
  karte->inhalt->addWidget(text(h, inhalt, h.mono(h.p().text, 13), &Pal::text));
  karte->knopf(
      einstT(h, "cancel"), [this] { h.routen().nimmOben(false); }, "frage-nein");
  karte->knopf(
      ja, [this] { h.routen().nimmOben(true); }, "frage-ja");
  co_return co_await zeigeDialog(karte);
}

// --- the settings screen ---

void Einstellungen::speichere(const AppPreferences::Aenderung& aenderung) {
  // The change is laid over the settings as they are now, so fields it does not name keep their
  // value. neu goes into the task as a copy, because aenderung is a reference to the caller's
  // object.
  const AppPreferences neu = e.einstellungen().copyWith(aenderung);
  starteAufgabe("store a preference", [wache = UiWache<Home>(&h), this, neu]() -> QCoro::Task<> {
    try {
      co_await e.setzeEinstellungen(neu);
    } catch (...) {
      // The control keeps showing what is stored; the user learns why.
      if (wache) wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
    }
  });
}

// Asks for the start or the end of the quiet hours and stores that one. The two are not compared,
// so a start later than the end, such as 22:00 to 07:00, can be set.
QCoro::Task<> Einstellungen::waehleRuhe(bool start) {
  UiWache<Home> wache(&h);
  const AppPreferences p = e.einstellungen();
  auto* karte = new ZeitKarte(h, einstT(h, start ? "quietFrom" : "quietTo"), start ? p.ruheVon() : p.ruheBis());
  // The field's time is kept as it changes: the card is gone when the answer comes.
  auto gewaehlt = std::make_shared<QTime>(karte->feld->time());
  QObject::connect(karte->feld, &QTimeEdit::timeChanged, karte, [gewaehlt](QTime t) { *gewaehlt = t; });
  const bool ok = co_await zeigeDialog(karte);
  // The guard is asked first: if Home has gone, nothing else here may be used. A cancelled dialog
  // stores nothing.
  if (!wache || !ok) co_return;
  // Back to minutes from midnight: 22:30 gives 22 * 60 + 30 = 1350.
  const std::int64_t minuten = gewaehlt->hour() * 60 + gewaehlt->minute();
  AppPreferences::Aenderung a;
  if (start) {
    a.ruheVon = minuten;
  } else {
    a.ruheBis = minuten;
  }
  try {
    // The settings are read again instead of reusing p: the dialog may have stood for a while, and
    // a change stored meanwhile must not be overwritten.
    const AppPreferences neu = e.einstellungen().copyWith(a);
    co_await e.setzeEinstellungen(neu);
  } catch (...) {
    if (wache) wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
  }
}

// sekunden is a segment key of the lock delay card, where -1 stands for delayNever. Picking the
// current value ends before the confirmation, so the user is not asked for nothing; a refused
// confirmation stores nothing.
QCoro::Task<> Einstellungen::setzeSperrfrist(std::int64_t sekunden) {
  UiWache<Home> wache(&h);
  if (sekunden == e.sperrfrist()) co_return;
  if (!co_await s.frischBestaetigt()) co_return;
  if (!wache) co_return;
  try {
    co_await e.setzeSperrfrist(sekunden);
  } catch (...) {
    if (!wache) co_return;
    h.modalMeldung = fehlerText(h, std::current_exception());
    h.neuBauen();
  }
}

// Asks whether files go in, then writes the backup. There are three quiet ends: the question is
// dismissed, Home is gone, or sichere returns no value. A thrown error gets a hint.
QCoro::Task<> Einstellungen::sichern() {
  UiWache<Home> wache(&h);
  const QList<std::pair<QString, QString>> wahl{{QStringLiteral("ohne-dateien"), einstT(h, "backupNoFiles")},
                                                {QStringLiteral("mit-dateien"), einstT(h, "backupWithFiles")}};
  const auto antwort = co_await s.frageAuswahl(QStringLiteral("sicherung-frage"), einstT(h, "backup"),
                                               einstT(h, "backupFilesAsk"), wahl);
  if (!wache || !antwort) co_return;
  std::optional<QString> ergebnis;
  try {
    ergebnis = co_await e.sichere(*antwort == QStringLiteral("mit-dateien"));
  } catch (...) {
    if (wache) wache->hinweis(einstT(*wache.get(), "backupFailed"));
    co_return;
  }
  if (wache && ergebnis) h.hinweis(einstT(h, "backupSaved") + u' ' + *ergebnis);
}

QCoro::Task<> Einstellungen::einspielen() {
  UiWache<Home> wache(&h);
  std::optional<std::int64_t> neu;
  try {
    neu = co_await e.spieleSicherungEin();
  } catch (...) {
    // A backup of another identity shows on the card through the state; anything else (an
    // unreadable file, a failing store) is told here.
    if (wache && e.fehler() != QStringLiteral("sicherungPasstNicht"))
      wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
    co_return;
  }
  if (wache && neu) h.hinweis(einstT(h, "backupRestored") + u' ' + QString::number(*neu));
}

// Turning the panic word on and off both need a fresh confirmation. The state is read after it, so
// what holds at that moment decides between removing and setting up.
QCoro::Task<> Einstellungen::panikSchalter() {
  UiWache<Home> wache(&h);
  if (!co_await s.frischBestaetigt()) co_return;
  if (!wache) co_return;
  if (e.hatPanikPasswort()) {
    try {
      co_await e.entfernePanikPasswort();
    } catch (...) {
      if (wache) wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
    }
    co_return;
  }
  co_await richtePanikPasswortEin();
}

// Builds the screen's frame; bindings keep the values in it up to date. What is decided here by a
// plain if, or written as fixed text from the state, changes with a new build and not before, so
// it needs an entry in the folgeZustand key in registriereEinstellungen.
QWidget* Einstellungen::settingsScreen() {
  QVBoxLayout* l = nullptr;
  // spalte sets l, so it has to run before the lambda below copies the pointer.
  QWidget* w = spalte(l, QStringLiteral("set"));
  // A stored preference as a switch: it shows the stored value and stores its opposite.
  auto praeferenz = [this, l](const char* name, const QString& titel, const QString& unter,
                              bool (AppPreferences::*lies)() const,
                              std::optional<bool> AppPreferences::Aenderung::*feld) {
    // lies and feld have to name the same preference: one reads it, the other is where the change
    // is written. The opposite is worked out at the press, not at the build, so it starts from the
    // value stored by then.
    return einstSchalter(
        h, l, name, titel, unter, [this, lies] { return (e.einstellungen().*lies)(); },
        [this, lies, feld] {
          AppPreferences::Aenderung a;
          a.*feld = !(e.einstellungen().*lies)();
          speichere(a);
        });
  };
  l->addWidget(bausteine::h2(h, einstT(h, "settings")));

  einstAbschnitt(h, l, "general");
  auto* sprache = einstKarte(h, l, "sprache-karte");
  sprache->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "language"), einstT(h, "languageSub")));
  sprache->inhalt()->addWidget(new bausteine::Segmente(
      h, {QStringLiteral("en"), QStringLiteral("de")}, {QStringLiteral("English"), QStringLiteral("Deutsch")},
      h.sprache, [this](const QString& v) {
        // The new language has to be in h before the next two calls, which are to work with it.
        // The whole view is rebuilt because titles and labels are fixed when built; storing comes
        // last and does not hold up the display.
        h.sprache = v;
        h.setzeMeldetexte();
        h.neuBauen();
        HomeEinstellungen neu = h.st().einstellungen();
        neu.sprache = v;
        starteAufgabe("store the language", [&st = h.st(), neu]() { return st.setzeEinstellungen(neu); });
      }));
  auto* aussehen = einstKarte(h, l, "aussehen-karte");
  aussehen->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "appearance"), einstT(h, "appearanceSub")));
  aussehen->inhalt()->addWidget(h.themenWahl());
  aussehen->inhalt()->addSpacing(10);
  aussehen->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "themeDrift"), einstT(h, "themeDriftSub")));
  // The keys are minutes, "60" being shown as 1 h and "0" as off; the same number is stored and
  // compared.
  aussehen->inhalt()->addWidget(einstSegmente(
      h, {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("10"), QStringLiteral("60")},
      {einstT(h, "off"), QStringLiteral("1 min"), QStringLiteral("10 min"), QStringLiteral("1 h")},
      [this] { return QString::number(h.st().einstellungen().themaWandern); },
      [this](const QString& v) {
        HomeEinstellungen neu = h.st().einstellungen();
        neu.themaWandern = v.toInt();
        starteAufgabe("store the drift", [wache = UiWache<Home>(&h), neu]() -> QCoro::Task<> {
          try {
            co_await wache->st().setzeEinstellungen(neu);
          } catch (...) {
            if (wache) wache->hinweis(fehlerText(*wache.get(), std::current_exception()));
          }
        });
      }));
  auto* ruhe = praeferenz("ruhezeit", einstT(h, "quietHours"), einstT(h, "quietHoursSub"), &AppPreferences::ruheAn,
                          &AppPreferences::Aenderung::ruheAn);
  // The times show while quiet hours are on.
  ruhe->inhalt()->addWidget(h.bindungen().teil<QString>(
      [this] {
        // The part's key is the text of both times, for example "22:00-07:00", so a changed time
        // rebuilds the buttons that show it. Switched off gives an empty key, and the builder then
        // adds nothing.
        const AppPreferences p = e.einstellungen();
        return p.ruheAn() ? uhrText(p.ruheVon()) + u'-' + uhrText(p.ruheBis()) : QString();
      },
      [this](QVBoxLayout& inhalt, const QString& zeiten) {
        if (zeiten.isEmpty()) return;
        const AppPreferences p = e.einstellungen();
        auto* von = umrissKnopf(h, einstT(h, "quietFrom") + u' ' + uhrText(p.ruheVon()),
                                aufgabe("quiet hours", [this] { return waehleRuhe(true); }), "ruhe-von");
        auto* bis = umrissKnopf(h, einstT(h, "quietTo") + u' ' + uhrText(p.ruheBis()),
                                aufgabe("quiet hours", [this] { return waehleRuhe(false); }), "ruhe-bis");
        inhalt.addLayout(einstKnopfReihe({von, bis}));
      }));
  praeferenz("entschluesseln", einstT(h, "decryptFx"), einstT(h, "decryptFxSub"), &AppPreferences::entschluesseln,
             &AppPreferences::Aenderung::entschluesseln);
  praeferenz("auto-scroll", einstT(h, "autoScroll"), einstT(h, "autoScrollSub"), &AppPreferences::autoScroll,
             &AppPreferences::Aenderung::autoScroll);

  einstAbschnitt(h, l, "access");
  l->addWidget(h.bindungen().teil<QString>(
      [this] { return zugriffsStand(s); },
      [this](QVBoxLayout& inhalt, const QString&) { inhalt.addWidget(zugriffsBlock(s, false)); }));
  l->addSpacing(6);
  l->addWidget(notiz(h, einstT(h, "minOne")));
  if (s.d.hatFaecher()) {
    auto* frist = einstKarte(h, l, "sperrfrist-karte");
    frist->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "lockDelay"), einstT(h, "lockDelaySub")));
    frist->inhalt()->addWidget(einstSegmente(
        h, {QStringLiteral("0"), QStringLiteral("60"), QStringLiteral("300"), QStringLiteral("-1")},
        {einstT(h, "delayNow"), einstT(h, "delay1m"), einstT(h, "delay5m"), einstT(h, "delayNever")},
        [this] { return QString::number(e.sperrfrist()); },
        [this](const QString& v) {
          // Inside the inner lambda s is the number of seconds and hides the member s.
          starteAufgabe("lock delay", [this, s = v.toLongLong()] { return setzeSperrfrist(s); });
        }));
  }

  einstAbschnitt(h, l, "receiving");
  l->addWidget(empfangsKarte());

  einstAbschnitt(h, l, "security");
  praeferenz("screenshot", einstT(h, "screenshot"), einstT(h, "screenshotSub"), &AppPreferences::blockScreenshots,
             &AppPreferences::Aenderung::blockScreenshots);
  praeferenz("lesebestaetigung", einstT(h, "readReceipts"), einstT(h, "readReceiptsSub"), &AppPreferences::readReceipts,
             &AppPreferences::Aenderung::readReceipts);

  auto* wipe = einstKarte(h, l, "fern-karte");
  wipe->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "wipeTitle"), einstT(h, "wipeSub")));
  wipe->inhalt()->addWidget(h.bindungen().teil<QString>(
      [this] {
        // The key lists what fernTeil shows, for example "1|2|3|0": on, threshold 2, three
        // entries, no code word. It is compared, not displayed; a value newly shown in fernTeil
        // has to be added here too.
        const Fernloeschung fern = e.fernloeschung();
        return QStringList{QString::number(fern.an()), QString::number(fern.schwelle()),
                           QString::number(fern.vertraute().size()), QString::number(e.hatFernCodewort())}
            .join(u'|');
      },
      [this](QVBoxLayout& inhalt, const QString&) { fernTeil(inhalt); }));

  auto* trust = einstKarte(h, l, "teile-karte");
  trust->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "trustTitle"), einstT(h, "trustSub")));
  trust->inhalt()->addWidget(umrissKnopf(
      h, einstT(h, "trustCreate"), aufgabe("recovery parts", [this] { return erzeugeTeile(); }), "teile-erzeugen"));

  // The port is written into the text when the row is built and has no binding, which is why
  // torPort is part of the screen's folgeZustand key.
  praeferenz("tor", einstT(h, "torTitle"),
             fuelle(einstT(h, "torSub"), u"{port}", QString::number(e.einstellungen().torPort())), &AppPreferences::tor,
             &AppPreferences::Aenderung::tor);
  praeferenz("tarnverkehr", einstT(h, "coverTitle"), einstT(h, "coverSub"), &AppPreferences::tarnverkehr,
             &AppPreferences::Aenderung::tarnverkehr);

  auto* backup = einstKarte(h, l, "sicherung-karte");
  backup->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "backup"), einstT(h, "backupSub")));
  backup->inhalt()->addLayout(einstKnopfReihe(
      {umrissKnopf(h, einstT(h, "backupCreate"), aufgabe("backup", [this] { return sichern(); }),
                   "sicherung-erstellen"),
       umrissKnopf(h, einstT(h, "backupRestore"), aufgabe("restore backup", [this] { return einspielen(); }),
                   "sicherung-einspielen")}));
  backup->inhalt()->addWidget(h.bindungen().teil<bool>(
      [this] { return e.fehler() == QStringLiteral("sicherungPasstNicht"); },
      [this](QVBoxLayout& inhalt, const bool& passtNicht) {
        if (!passtNicht) return;
        auto* falsch = text(h, einstT(h, "backupWrong"), h.mono(h.p().accentText, 11.5), &Pal::accentText);
        falsch->setObjectName(QStringLiteral("sicherung-falsch"));
        inhalt.addWidget(falsch);
      }));
  // The row exists while hatSichtbareFaktoren() holds. A press starts panikSchalter, which can end
  // without a change when the confirmation is refused; the binding shows what really holds.
  if (e.hatSichtbareFaktoren()) {
    einstSchalter(
        h, l, "panik-wort", einstT(h, "panicPw"), einstT(h, "panicPwSub"), [this] { return e.hatPanikPasswort(); },
        aufgabe("panic word", [this] { return panikSchalter(); }));
  }
  praeferenz("tipp-anzeige", einstT(h, "typingSetting"), einstT(h, "typingSettingSub"), &AppPreferences::tippAnzeige,
             &AppPreferences::Aenderung::tippAnzeige);
  auto* frist = einstKarte(h, l, "selbstloeschung-karte");
  frist->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "selfDestruct"), einstT(h, "selfDestructSub")));
  frist->inhalt()->addWidget(einstSegmente(
      h, {QStringLiteral("off"), QStringLiteral("1h"), QStringLiteral("24h"), QStringLiteral("7d")},
      {einstT(h, "off"), einstT(h, "h1"), einstT(h, "h24"), einstT(h, "d7")},
      [this] {
        const AppPreferences p = e.einstellungen();
        std::optional<std::chrono::minutes> lebensdauer;
        if (p.messageLifetime()) lebensdauer = std::chrono::duration_cast<std::chrono::minutes>(*p.messageLifetime());
        return fristSegment(lebensdauer);
      },
      [this](const QString& v) {
        AppPreferences::Aenderung a;
        // "off" has a flag of its own, because a change with messageLifetime left unset leaves the
        // stored lifetime alone.
        if (v == QLatin1StringView("off")) {
          a.loescheLebensdauer = true;
        } else {
          // One hour, 24 * 3600 = 86400 and 7 * 86400 = 604800 seconds. "7d" is the rest case, so
          // a further segment needs its own branch or it would be stored as seven days.
          a.messageLifetime = std::chrono::seconds(v == QLatin1StringView("1h")    ? 3600
                                                   : v == QLatin1StringView("24h") ? 86400
                                                                                   : 604800);
        }
        speichere(a);
      }));
  einstZeile(h, l, "verbindung-pruefen", einstT(h, "connTestRow"), einstT(h, "connTestRowSub"), [this] {
    h.go(QStringLiteral("test"));
    h.st().verbindungPruefen();
  });

  einstAbschnitt(h, l, "identity");
  const QString formatiert = s.d.eigeneAdresseFormatiert();
  einstZeile(h, l, "meine-id", einstT(h, "myIdQr"), kurzAdresse(formatiert), [this] { h.go(QStringLiteral("id")); });
  einstZeile(h, l, "woerter-zeigen", einstT(h, "phraseShow"), einstT(h, "phraseShowSub"),
             aufgabe("words", [this] { return s.zeigeWoerter(); }));
  // Without an address there is nothing to draw the picture from. The address is part of the
  // folgeZustand key, so the card appears once there is one.
  if (!s.d.eigeneAdresse().isEmpty()) {
    auto* bild = einstKarte(h, l, "schluesselbild-karte");
    auto* zeile = new QHBoxLayout;
    zeile->setSpacing(14);
    zeile->addWidget(new SchluesselbildAnsicht(s.d.eigeneAdresse(), QColor::fromRgba(h.p().accent),
                                               QColor::fromRgba(h.p().line), einstT(h, "keyArtLabel"), 7),
                     0, Qt::AlignTop);
    zeile->addWidget(bausteine::settingHead(h, einstT(h, "keyArt"), einstT(h, "keyArtSelf")), 1);
    bild->inhalt()->addLayout(zeile);
  }

  einstAbschnitt(h, l, "wallet");
  einstZeile(h, l, "wallet-zeile", einstT(h, "wallet"), einstT(h, "walletSub"), [this] {
    // Looked up at the press, so the function may be set after the screen is built; until then the
    // row does nothing.
    if (oeffneWallet) oeffneWallet();
  });

  einstAbschnitt(h, l, "emergency");
  auto* panik = einstKarte(h, l, "panik-karte", [this] {
    h.panikOffen = true;
    h.baue();
  });
  panik->inhalt()->addWidget(text(h, einstT(h, "panic"), h.schlicht(h.p().accentText, 13.5), &Pal::accentText));
  panik->inhalt()->addWidget(notiz(h, einstT(h, "panicSub")));
  l->addStretch(1);
  return w;
}

// The remote wipe card's state: its set-up and the code word.
void Einstellungen::fernTeil(QVBoxLayout& inhalt) {
  const Fernloeschung fern = e.fernloeschung();
  // {k} takes the threshold and {n} the number of entries, 2 and 3 for instance. Without a set-up
  // the same button invites to one.
  const QString wipeLabel = fern.an() ? fuelle(fuelle(einstT(h, "wipeOn"), u"{k}", QString::number(fern.schwelle())),
                                               u"{n}", QString::number(fern.vertraute().size()))
                                      : einstT(h, "wipeSetup");
  inhalt.addWidget(umrissKnopf(h, wipeLabel, aufgabe("remote wipe", [this] { return richteFernloeschungEin(); }),
                               "fern-einrichten"));
  inhalt.addSpacing(6);
  inhalt.addWidget(text(h, einstT(h, "wipeCode"), h.schlicht(h.p().text, 13), &Pal::text));
  auto* stand = notiz(h, einstT(h, e.hatFernCodewort() ? "wipeCodeIsSet" : "wipeCodeNone"));
  stand->setObjectName(QStringLiteral("codewort-stand"));
  inhalt.addWidget(stand);
  QList<QWidget*> codeKnoepfe{umrissKnopf(h, einstT(h, e.hatFernCodewort() ? "wipeCodeChange" : "wipeCodeSet"),
                                          aufgabe("code word", [this] { return richteCodewortEin(); }),
                                          "codewort-setzen")};
  if (e.hatFernCodewort()) {
    codeKnoepfe.append(umrissKnopf(h, einstT(h, "wipeCodeRemove"),
                                   aufgabe("code word", [this] { return entferneCodewort(); }), "codewort-entfernen"));
  }
  inhalt.addLayout(einstKnopfReihe(codeKnoepfe));
  inhalt.addWidget(
      umrissKnopf(h, einstT(h, "wipeHow"), aufgabe("wipe help", [this] { return zeigeFernErklaerung(); }), "fern-wie"));
}

// --- receiving ---

QString Einstellungen::empfangErklaerung() const {
  // Positive values are minutes, -1 is the live connection, -2 push; 0 and any value not listed
  // get the "off" note. 240 and -2 have no segment in empfangsKarte but are explained if the state
  // holds them.
  switch (e.empfangsMinuten()) {
    case -1:
      return einstT(h, "bgLiveNote");
    case 15:
      return einstT(h, "bg15Note");
    case 60:
      return einstT(h, "bg60Note");
    case 240:
      return einstT(h, "bg240Note");
    case -2: {
      // Just the host goes into the text; an address QUrl cannot read gives an empty one.
      const QString host = QUrl(e.pushServer()).host();
      if (h.sprache == QLatin1StringView("de"))
        return QStringLiteral(
                   "Lohnt sich nur, wenn du OHNEHIN eine Push-App für andere Apps nutzt (Element, Tusky, "
                   "FluffyChat). Dann ist Kelto gratis dabei; die Verbindung steht sowieso. Nur für Kelto die "
                   "ntfy-App zu installieren bringt wenig: dann hält eben eine andere App die Verbindung. Nicht "
                   "Google, so oder so: der Anstoß läuft über ") +
               host + QStringLiteral(", denselben Betreiber wie der Relay.");
      return QStringLiteral(
                 "Only worth it if you ALREADY use a push app for other apps (Element, Tusky, FluffyChat). Then "
                 "Kelto comes along for free; the connection is there anyway. Installing ntfy just for Kelto "
                 "buys you little: one app holds a connection instead of another. NOT Google either way: the "
                 "nudge goes through ") +
             host + QStringLiteral(", the same operator as the relay.");
    }
    default:
      return einstT(h, "bgOffNote");
  }
}

QWidget* Einstellungen::empfangsKarte() {
  auto* k = new bausteine::EinstellungsKarte(h);
  k->setObjectName(QStringLiteral("empfang-karte"));
  k->inhalt()->addWidget(bausteine::settingHead(h, einstT(h, "bgReceive"), einstT(h, "bgReceiveSub")));
  auto* segmente = einstSegmente(
      h, {QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("15"), QStringLiteral("60")},
      {einstT(h, "bgOff"), einstT(h, "bgLive"), einstT(h, "bg15"), einstT(h, "bg60")},
      [this] { return QString::number(e.empfangsMinuten()); },
      [this](const QString& v) {
        starteAufgabe("receive mode", [this, m = v.toInt()] { return setzeEmpfangsTakt(m); });
      });
  segmente->setObjectName(QStringLiteral("empfang-takt"));
  k->inhalt()->addWidget(segmente);
  // What the mode means and what stands in its way, made anew when either changes.
  auto* teil = h.bindungen().teil<QString>(
      [this] {
        // Mode, both conditions and the push server make up the key, since each of them can change
        // the note or the box below. The builder reads them again rather than taking the key
        // apart.
        return QStringList{QString::number(e.empfangsMinuten()), QString::number(e.empfangMoeglich()),
                           QString::number(e.empfangEndetMitFrist()), e.pushServer()}
            .join(u'|');
      },
      [this](QVBoxLayout& inhalt, const QString&) {
        const int minuten = e.empfangsMinuten();
        auto* erklaerung = notiz(h, empfangErklaerung());
        erklaerung->setObjectName(QStringLiteral("empfang-erklaerung"));
        inhalt.addWidget(erklaerung);
        if (minuten == -2) {
          inhalt.addWidget(verweis(
              h, einstT(h, "pushGuideLink"),
              [this] {
                // einrichten() answers this modal with the pushHilfe hook instead of one of its
                // own cards.
                h.modal = QStringLiteral("pushHilfe");
                h.baue();
              },
              "push-anleitung"));
        }
        std::optional<QString> hinweis;
        // With reception off there can be no conflict, so that case asks just whether it ends with
        // the lock delay. Example: 15 with empfangMoeglich() false gives bgConflict, while 0 with
        // the same answer gives bgUntilLock or nothing.
        if (minuten == 0 || e.empfangMoeglich()) {
          if (e.empfangEndetMitFrist()) hinweis = einstT(h, "bgUntilLock");
        } else {
          hinweis = einstT(h, "bgConflict");
        }
        if (hinweis) {
          auto* kasten = new bausteine::HinweisKasten(h, *hinweis, false);
          kasten->setObjectName(QStringLiteral("empfang-hinweis"));
          inhalt.addWidget(kasten);
        }
      });
  k->inhalt()->addWidget(teil);
  return k;
}

// Clears the old message, then tries the mode. An empty result means no obstacle; otherwise the
// obstacle decides what the user sees. Home is checked after each wait, since it can go during any
// of them.
QCoro::Task<> Einstellungen::setzeEmpfangsTakt(int minuten) {
  UiWache<Home> wache(&h);
  h.modalMeldung.reset();
  h.neuBauen();
  std::optional<PushFehlschlag> hindernis;
  try {
    hindernis = co_await e.setzeEmpfangsMinuten(minuten);
  } catch (...) {
    if (!wache) co_return;
    h.modalMeldung = fehlerText(h, std::current_exception());
    h.neuBauen();
    co_return;
  }
  if (!wache || !hindernis) co_return;
  // Without a distributor push cannot deliver, so reception is set back to off (0) before the
  // guide opens. The other failure leaves the mode alone here and gives a message.
  if (hindernis->keinVerteiler) {
    co_await e.setzeEmpfangsMinuten(0);
    if (!wache) co_return;
    // Where no push client can exist (this desktop) the user also learns why, under the
    // factor rows once the guide is closed.
    h.modalMeldung = einstT(h, "pushNoDistributor");
    h.modal = QStringLiteral("pushHilfe");
  } else {
    h.modalMeldung = einstT(h, "pushFailed");
  }
  h.neuBauen();
}

QWidget* Einstellungen::pushHilfe() {
  auto* karte = new bausteine::BlattKarte(h);
  karte->setObjectName(QStringLiteral("push-hilfe-karte"));
  QVBoxLayout* l = karte->inhalt();
  l->addWidget(bausteine::h2(h, einstT(h, "pushGuideTitle"), 20));
  l->addWidget(fliesstext(h, einstT(h, "pushGuideIntro")));
  // Makes one click action per store address. oeffneLink returns a text when it fails, so success
  // leaves the view as it is. adresse is kept as a bare pointer, which holds because both
  // addresses are constants.
  auto link = [this](const char* adresse) {
    return [this, adresse] {
      if (const auto fehler = bausteine::oeffneLink(QString::fromLatin1(adresse))) {
        h.modalMeldung = *fehler;
        h.neuBauen();
      }
    };
  };
  auto* fdroid = new bausteine::KleinKnopf(h, QStringLiteral("F-DROID"), link(kPushFdroid));
  fdroid->setObjectName(QStringLiteral("push-fdroid"));
  auto* play = new bausteine::KleinKnopf(h, QStringLiteral("PLAY STORE"), link(kPushPlay));
  play->setObjectName(QStringLiteral("push-play"));
  l->addWidget(bausteine::schritt(h, 1, einstT(h, "pushStep1"), einstT(h, "pushStep1Sub"), {fdroid, play}));
  // The address box reads "copied" for a moment after the copy.
  auto* adresse = new bausteine::EinstellungsKarte(h);
  adresse->setObjectName(QStringLiteral("push-adresse"));
  // Made before step 2, whose copy button changes this label, but put into the layout after it.
  auto* adressText = text(h, e.pushServer(), h.mono(h.p().text, 12.5), &Pal::text);
  adressText->setObjectName(QStringLiteral("push-adresse-text"));
  adresse->inhalt()->addWidget(adressText);
  auto* kopie = new bausteine::KleinKnopf(h, einstT(h, "copy"), [this, adressText = QPointer<TextAnsicht>(adressText)] {
    // Taken from the services and not from the label, which may read "copied" when the button is
    // pressed again.
    QGuiApplication::clipboard()->setText(e.pushServer());
    h.kopiert = true;
    if (adressText) adressText->setzeText(einstT(h, "copied"));
    zugang::sage(&h, einstT(h, "copied"));
    QTimer::singleShot(1400, adressText, [this, adressText] {
      h.kopiert = false;
      if (adressText) adressText->setzeText(e.pushServer());
    });
  });
  auto* oeffne = new bausteine::KleinKnopf(h, einstT(h, "pushOpenNtfy"), [this] {
    starteAufgabe("open the push app", [wache = UiWache<Home>(&h), this]() -> QCoro::Task<> {
      bool offen = false;
      try {
        offen = co_await e.oeffneApp(QString::fromLatin1(kPushPaket));
      } catch (...) {
        // An error counts as not opened, so both ways end in the same message.
        offen = false;
      }
      if (!wache || offen) co_return;
      h.modalMeldung = einstT(h, "pushNoNtfy");
      h.neuBauen();
    });
  });
  oeffne->setObjectName(QStringLiteral("push-oeffnen"));
  l->addWidget(bausteine::schritt(h, 2, einstT(h, "pushStep2"), einstT(h, "pushStep2Sub"), {kopie, oeffne}));
  l->addWidget(adresse);
  l->addWidget(bausteine::schritt(h, 3, einstT(h, "pushStep3"), einstT(h, "pushStep3Sub")));
  l->addWidget(bausteine::schritt(h, 4, einstT(h, "pushStep4"), einstT(h, "pushStep4Sub")));
  const QString reihenfolge =
      h.sprache == QLatin1StringView("de")
          ? QStringLiteral(
                "Die Reihenfolge zählt. ntfy baut die Anstoß-Adresse aus dem Server, der IM MOMENT DES "
                "ANMELDENS eingestellt ist. Wer erst hier Anstoß wählt, bekommt eine Adresse auf ") +
                QString::fromLatin1(kPushStandardHost) +
                QStringLiteral(". Kelto lehnt sie ab, weil der Relay nur den eigenen Push-Server annimmt.")
          : QStringLiteral(
                "The order matters. ntfy builds the push address from the server that is set AT THE "
                "MOMENT OF REGISTERING. Pick Push first and you get an address on ") +
                QString::fromLatin1(kPushStandardHost) +
                QStringLiteral(". Kelto rejects it, because the relay only accepts its own push server.");
  l->addWidget(new bausteine::HinweisKasten(h, reihenfolge, false));
  // Serves the close button and the click beside the card. Unlike Sicherheit::schliesseBlatt it
  // leaves modalMeldung in place, so the reason set by setzeEmpfangsTakt can still be read after
  // the guide is closed.
  auto schliesse = [this] {
    h.modal.reset();
    h.baue();
  };
  auto* zu = umrissKnopf(h, einstT(h, "close"), schliesse, "push-schliessen");
  l->addWidget(zu);
  auto* scrim = new bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter, schliesse);
  scrim->setObjectName(QStringLiteral("push-hilfe"));
  return scrim;
}

// --- registration ---

Einstellungen& registriereEinstellungen(Sicherheit& s, EinstellungenDienste& dienste) {
  // Home owns the object through its QObject parent, so the bare ei in the builders and hooks
  // below holds as long as Home does.
  auto* ei = new Einstellungen(s, dienste);
  Home& h = s.h;
  h.setzeBauer(QStringLiteral("set"), [ei](Home&) { return ei->settingsScreen(); });
  // Built anew only when a part of its frame comes or goes; values follow through bindings.
  h.folgeZustand(QStringLiteral("set"), [ei] {
    // These are the values settingsScreen tests or writes without a binding, joined into one text
    // for comparison. Booleans become "1" or "0".
    return QStringList{QString::number(ei->s.d.hatFaecher()), QString::number(ei->e.hatSichtbareFaktoren()),
                       ei->s.d.eigeneAdresse(), ei->s.d.eigeneAdresseFormatiert(),
                       QString::number(ei->e.einstellungen().torPort())}
        .join(u'|');
  });
  h.setzeBauer(QStringLiteral("test"), [ei](Home&) { return ei->testScreen(); });
  // Built once: its steps, the running note and the last report follow through bindings.
  h.folgeZustand(QStringLiteral("test"), [] { return QString(); });
  h.setzeBauer(QStringLiteral("nahHilfe"), [ei](Home&) { return ei->nahHilfeScreen(); });
  h.setzeBauer(QStringLiteral("#panic"), [ei](Home&) { return ei->panicModal(); });
  // Fills the hook that einrichten() tests before calling, which is how the push guide reaches the
  // modal view.
  s.pushHilfe = [ei] { return ei->pushHilfe(); };
  s.zeigeGeraete = [ei] {
    starteAufgabe("devices", [ei] {
      return geraete_seite::zeigeGeraete(*ei, bausteine::geraeteStil(ei->h, [ei] { return ei->s.frischBestaetigt(); }));
    });
  };
  // The banner's repaint follows every change of the state and each of its own ticks.
  QObject::connect(&h, &Home::gebaut, ei, [ei] { ei->planeFernAnzeige(); });
  QObject::connect(&ei->fernTakt, &QTimer::timeout, ei, [ei] {
    // The tick goes out first, then the next one is planned; without the second call the
    // single-shot timer would stand still after one tick until Home is built again.
    Q_EMIT ei->fernTick();
    ei->planeFernAnzeige();
  });
  return *ei;
}

QWidget* Einstellungen::beitrittsKarte() {
  // Returns a new card on each call; the confirmation goes in as a callback, so it is asked for
  // when the card needs it.
  return new BeitrittsKarte(*this, bausteine::geraeteStil(h, [this] { return s.frischBestaetigt(); }));
}

}  // namespace kelto
