/*
 * Builds the command and mention bars above the input, runs typed slash commands, and shows and
 * creates polls. Both bars derive their entries from the input's current text, and a tap writes
 * text back and rebuilds the view, which closes the loop. The parsing, matching and vote
 * arithmetic sit in the befehle functions, while this code supplies widgets and passes results to
 * the GespraechDienste. Longer work runs as coroutines that hold a UiWache on Home and test it
 * after waiting, before they touch the view again. Poll creation is reached both from the "poll"
 * command and from the plus menu.
 */
#include "oberflaeche/gespraech/befehle.h"

#include "oberflaeche/gespraech/anhaenge.h"
#include "oberflaeche/gespraech/befehle_logik.h"
#include "oberflaeche/gespraech/gespraech_logik.h"
#include "oberflaeche/gespraech/gespraech_teile.h"
#include "oberflaeche/gespraech/unterhaltung.h"
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/kasten.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/kit/thema/themen.h"
#include "oberflaeche/zahlung/zahlung.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTextCharFormat>
#include <QVBoxLayout>

namespace kelto::gespraech {
namespace {

using namespace gespraech_teile;

// The box both bars stand in: card colour, line border, radius 8, 17 in from the sides.
QWidget* befehlsLeistenKasten(Home& h, const char* name, QLayout* inhalt) {
  auto* aussen = new QWidget;
  aussen->setObjectName(QString::fromLatin1(name));
  auto* al = new QVBoxLayout(aussen);
  al->setContentsMargins(17, 0, 17, 8);
  // Colours are read from h.p() at each paint rather than stored, so a repaint takes the current
  // palette. The half-unit inset keeps the one-wide border inside the widget's rectangle.
  auto* box = new Flaeche([&h](QPainter& m, const QRectF& r) {
    Kasten{Kasten::Ecken::alle(8), h.p().card, h.p().line, 1}.male(m, r.adjusted(0.5, 0.5, -0.5, -0.5));
  });
  box->setLayout(inhalt);
  al->addWidget(box);
  return aussen;
}

QString eingabeTextVon(const Home& h) { return h.eingabe->toPlainText(); }

// The rebuild follows the text change because the bars are computed from the input; in the other
// order they would still match the old text.
void ersetzeEingabeNeu(Home& h, const QString& s) {
  setzeEingabe(h, s);
  h.baue();
}

// The field sits in its box, the box's parentWidget() is what the dialog places.
QLineEdit* umfrageFeld(Home& h, const QString& hinweis, int hoechstens, const QString& name) {
  QLineEdit* f = bausteine::feld(h, hinweis, name);
  f->setMaxLength(hoechstens);
  return f;
}

}  // namespace

// --- commands ---

QWidget* befehlsLeiste(Home& h, GespraechDienste&) {
  const QStringList treffer = befehle::passendeBefehle(eingabeTextVon(h));
  if (treffer.isEmpty()) return nullptr;
  auto* l = new QVBoxLayout;
  l->setContentsMargins(0, 4, 0, 4);
  l->setSpacing(0);
  // The theme command has no fixed description: its line lists the ids that can be typed, in lower
  // case, joined by dots. The other commands take their text from the "cmd_" keys.
  QStringList themen;
  for (const ThemaRef& t : h.themen) themen << t->id.toLower();
  for (const QString& b : treffer) {
    const QString beschreibung =
        b == QLatin1StringView("theme") ? themen.join(QStringLiteral(" · ")) : h.t(QStringLiteral("cmd_") + b);
    // The trailing blank makes the next keystroke an argument. It also decides what the bar does
    // next: after "/timer " or "/theme " the command still matches and its row stays, after "/poll
    // " nothing matches and the bar goes. The paint function is empty because the labels in the
    // row's layout draw everything.
    auto* zeile = new Taste(
        h, [&h, b] { ersetzeEingabeNeu(h, u'/' + b + u' '); }, [](QPainter&, const QRectF&) {});
    zeile->setObjectName(QStringLiteral("befehl-") + b);
    zeile->setAccessibleName(u'/' + b);
    auto* zl = new QHBoxLayout(zeile);
    zl->setContentsMargins(12, 7, 12, 7);
    zl->setSpacing(12);
    auto* name = text(h, u'/' + b,
                      h.mono(h.p().accentText, 12.5, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600}),
                      &Pal::accentText);
    // Each name gets the width of "/verify" plus 4, so the descriptions of all rows start in one
    // column.
    name->setFixedWidth(QFontMetrics(name->stil().font()).horizontalAdvance(QStringLiteral("/verify")) + 4);
    zl->addWidget(name, 0, Qt::AlignTop);
    auto* was = text(h, beschreibung, h.mono(h.p().textFaint, 11), &Pal::textFaint);
    was->setzeZeilenGrenze(2);
    was->setObjectName(QStringLiteral("befehl-text"));
    zl->addWidget(was, 1);
    l->addWidget(zeile);
  }
  return befehlsLeistenKasten(h, "befehlsleiste", l);
}

// The result tells the caller whether the input was used up. A known command returns true even
// when its argument is bad, the chat is of the wrong kind or the question is declined, so its text
// does not go out as a message. Without an open chat, or with an unknown word, the result is
// false.
QCoro::Task<bool> fuehreBefehlAus(Home& h, GespraechDienste& st, QString getrimmt) {
  UiWache<Home> wache(&h);
  if (!h.chatId) co_return false;
  // A copy, because the open chat may change while the coroutine waits; the command stays with the
  // chat it was typed in.
  const QString chat = *h.chatId;
  const befehle::Befehl b = befehle::zerlege(getrimmt);
  const auto t = [&h](const QString& k) { return h.t(k); };
  const auto hinweis = [&wache](const QString& text) {
    if (wache) wache->hinweis(text);
  };
  // True only for a chat that is neither a group nor the notes; verify and wipe need exactly one
  // other party.
  const bool einzeln = !st.gruppeZu(chat) && !st.istNotizen(chat);
  if (b.wort == QLatin1StringView("timer")) {
    // Two levels of optional: an empty outer one means the word is unknown, while an empty inner
    // one is the valid value for "std" and is passed on. For "/timer 7d" the value is 604800.
    const auto wert = befehle::timerWert(b.argument);
    if (!wert) {
      hinweis(t(QStringLiteral("cmdTimerBad")));
      co_return true;
    }
    co_await st.setzeChatFrist(chat, *wert);
    // The notice reads the limit back from st after the wait instead of repeating the typed value.
    // The test of wache comes first because t uses h.
    if (wache) hinweis(t(QStringLiteral("selfDestruct")) + QStringLiteral(": ") + fristText(st.fristFuer(chat), t));
    co_return true;
  }
  if (b.wort == QLatin1StringView("verify")) {
    if (!einzeln) {
      hinweis(t(QStringLiteral("cmdVerifyNone")));
      co_return true;
    }
    // The sheet is opened and drawn before the number is there; loading runs as its own task, so
    // the command finishes without waiting for it.
    h.blattOffen = true;
    h.baue();
    starteAufgabe("safety number", [&h, &st, chat] { return ladePruefnummer(h, st, chat); });
    co_return true;
  }
  if (b.wort == QLatin1StringView("poll")) {
    starteAufgabe("poll", [&h, &st, chat] { return legeUmfrageAn(h, st, chat); });
    co_return true;
  }
  if (b.wort == QLatin1StringView("theme")) {
    QList<befehle::ThemaName> themen;
    // A theme can be named by its id or by any of its translated names, whatever the current
    // language is.
    for (const ThemaRef& th : h.themen) themen.append({th->id, th->namen.values()});
    const auto id = befehle::themaZu(b.argument, themen);
    if (!id) {
      hinweis(t(QStringLiteral("cmdThemeBad")));
      co_return true;
    }
    co_await h.waehleThema(*id);
    co_return true;
  }
  if (b.wort == QLatin1StringView("wipe")) {
    if (!einzeln) {
      hinweis(t(QStringLiteral("cmdVerifyNone")));
      co_return true;
    }
    const QString frageText =
        t(QStringLiteral("wipeAskText")).replace(QStringLiteral("{id}"), data::shortId(st.adresseFormatiert(chat)));
    QWidget* karte = dialogKarte(h, t(QStringLiteral("wipeAskTitle")), frageText, nullptr,
                                 t(QStringLiteral("wipeSend")), "loeschanfrage-frage");
    const bool ja = co_await frage(h, karte);
    // Home may have gone while the question was open, so a yes counts only if it is still there;
    // otherwise nothing is requested.
    if (!ja || !wache) co_return true;
    co_await st.sendeLoeschanfrage(chat);
    if (wache) hinweis(t(QStringLiteral("wipeSent")));
    co_return true;
  }
  if (b.wort == QLatin1StringView("shrug")) {
    // Gets the whole input instead of b.argument, which holds just one lower-case word and would
    // lose the rest of the message.
    co_await st.senden(chat, befehle::shrugText(getrimmt), std::nullopt, std::nullopt);
    co_return true;
  }
  // Any other word after the slash, such as "/hallo", is ordinary text.
  co_return false;
}

// Each entry is a row on a bottom sheet that is pushed as a route; a tap on a row closes the sheet
// first and then starts its action as a task. Entries that can't work right now stay visible but
// get no action.
void plusMenue(Home& h, GespraechDienste& st, const QString& chatId) {
  auto* karte = new bausteine::BlattKarte(h);
  karte->setObjectName(QStringLiteral("plus-menue"));
  auto* l = karte->inhalt();
  l->setSpacing(0);
  l->addSpacing(8);
  const bool ohneAuswahl = st.dateiAuswahlFehlt();
  // An empty function marks an inert entry. Its state is taken before tu is moved away, since the
  // paint function needs it to choose the faint colour.
  const auto eintrag = [&](const char* key, std::function<void()> tu) {
    const bool aktiv = static_cast<bool>(tu);
    std::function<void()> aktion;
    if (aktiv) {
      aktion = [&h, tu = std::move(tu)] {
        // The menu leaves the route stack before the action runs. The other way round, a dialog
        // pushed by the action would be on top and be removed in its place.
        h.routen().nimmOben(false);
        tu();
      };
    }
    auto* zeile = new Taste(
        h, std::move(aktion), [&h, label = h.t(QString::fromLatin1(key)), aktiv](QPainter& m, const QRectF& r) {
          bausteine::maleText(m, r.adjusted(20, 0, -20, 0), h.mono(aktiv ? h.p().text : h.p().textFaint, 13), label,
                              Qt::AlignLeft | Qt::AlignVCenter);
        });
    zeile->setObjectName(QStringLiteral("plus-") + QString::fromLatin1(key));
    zeile->setAccessibleName(h.t(QString::fromLatin1(key)));
    zeile->setFixedHeight(48);
    l->addWidget(zeile);
  };
  // Builds the action for one of the two attachment entries, which differ only in the view-once
  // flag. The chat id is copied into it, as the tap comes after this method has returned.
  const auto anhang = [&h, &st, chatId](bool einmal) -> std::function<void()> {
    return [&h, &st, chatId, einmal] {
      starteAufgabe("attach", [&h, &st, chatId, einmal] { return anhangWaehlen(h, st, chatId, einmal); });
    };
  };
  eintrag("attach", ohneAuswahl ? std::function<void()>() : anhang(false));
  eintrag("attachOnce", ohneAuswahl ? std::function<void()>() : anhang(true));
  // Without a file picker both attachment rows are inert, and this line below them gives the
  // reason.
  if (ohneAuswahl) {
    auto* grund = text(h, h.t(QStringLiteral("attachNoPicker")), h.mono(h.p().textDim, 11), &Pal::textDim);
    grund->setObjectName(QStringLiteral("anhang-grund"));
    grund->setContentsMargins(20, 0, 20, 8);
    l->addWidget(grund);
  }
  eintrag("pollNew",
          [&h, &st, chatId] { starteAufgabe("poll", [&h, &st, chatId] { return legeUmfrageAn(h, st, chatId); }); });
  // The payment request dialog belongs to the wallet screens; without them the entry shows, inert.
  eintrag(
      "payReqNew", zahlungVon(h) == nullptr ? std::function<void()>() : [&h, chatId] {
        starteAufgabe("payReq", [&h, chatId] { return zahlungVon(h)->legeZahlungsanfrageAn(chatId); });
      });
  l->addSpacing(10);
  // A tap outside the card takes the same route off the stack as choosing an entry does.
  h.routen().schiebe(
      new bausteine::Scrim(h, karte, Qt::AlignBottom | Qt::AlignHCenter, [&h] { h.routen().nimmOben(false); }));
}

// --- mentions ---

QStringList passendeErwaehnungen(const Home& h, const GespraechDienste& st) {
  // Mentions exist only in groups: in any other chat the list is empty, and so the bar is not
  // built.
  const auto gruppe = st.gruppeZu(h.chatId.value_or(QString()));
  if (!gruppe) return {};
  // Members are kept as addresses, so each one is turned into "@" plus its short id before it is
  // compared with the typed text.
  return befehle::passendeErwaehnungen(
      eingabeTextVon(h), gruppe->mitglieder, st.eigeneAdresse(),
      [&st](const QString& a) { return u'@' + data::shortId(st.adresseFormatiert(a)); });
}

QWidget* erwaehnungsLeiste(Home& h, GespraechDienste& st) {
  const QStringList treffer = passendeErwaehnungen(h, st);
  if (treffer.isEmpty()) return nullptr;
  auto* innen = new QWidget;
  auto* fluss = new FlussLayout(6, 6, innen);
  fluss->setContentsMargins(0, 0, 0, 0);
  const SchriftStil stil =
      h.mono(h.p().accentText, 12, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 600});
  for (const QString& e : treffer) {
    // The input is read when the chip is tapped, not when it is built, so the mention goes into
    // the text as it then stands.
    auto* chip = new Taste(
        h, [&h, e] { ersetzeEingabeNeu(h, befehle::setzeErwaehnung(eingabeTextVon(h), e)); },
        [&h, e, stil](QPainter& m, const QRectF& r) {
          Kasten{Kasten::Ecken::alle(r.height() / 2), std::nullopt, h.p().accentLine, 1}.male(
              m, r.adjusted(0.5, 0.5, -0.5, -0.5));
          SchriftStil s = stil;
          // stil was made when the bar was built; only its font is kept, and the colour is renewed
          // at each paint from the current palette.
          s.farbe = h.p().accentText;
          bausteine::maleText(m, r, s, e);
        });
    chip->setObjectName(QStringLiteral("erwaehne-") + e);
    chip->setAccessibleName(e);
    // The fixed width leaves 12 on either side of the text, and the height of 30 gives the border
    // a corner radius of 15, hence round ends.
    chip->setFixedSize(QFontMetrics(stil.font()).horizontalAdvance(e) + 24, 30);
    fluss->addWidget(chip);
  }
  auto* l = new QVBoxLayout;
  l->setContentsMargins(10, 8, 10, 8);
  l->addWidget(innen);
  return befehlsLeistenKasten(h, "erwaehnungsleiste", l);
}

// --- polls ---

QString umfrageSignatur(const GespraechDienste& st, const QString& chatId, const GNachricht& n) {
  // Voter, chosen option numbers and a closing ";" are strung together for each vote: A with
  // options 0 and 2 and B with 1 give "A,0,2,;,B,1,;". The ";" ends each voter's part, so the
  // string changes with any change in who voted for what.
  QStringList teile;
  for (const auto& [wer, wahl] : st.stimmenZu(chatId, n.id)) {
    teile << wer;
    for (int i : wahl) teile << QString::number(i);
    teile << QStringLiteral(";");
  }
  return teile.join(u',');
}

// Reads the poll from the message body and the votes from st, then draws one tappable row per
// option with mark, count and bar. A body that can't be read as a poll yields the empty column.
QWidget* umfrageInhalt(Home& h, GespraechDienste& st, const QString& chatId, const GNachricht& n) {
  auto [w, l] = spalte(QStringLiteral("umfrage"), 4);
  const auto u = st.umfrageLesen(n.body);
  if (!u) return w;
  const auto stimmen = st.stimmenZu(chatId, n.id);
  QList<QList<int>> alle;
  // The user's own choice is kept apart from the count: it sets the marks and is the starting
  // point for the next vote.
  QList<int> eigene;
  for (const auto& [wer, wahl] : stimmen) {
    alle << wahl;
    if (wer == st.eigeneAdresse()) eigene = wahl;
  }
  // Counts voters, not votes. With several choices allowed, two voters who both pick options 0 and
  // 1 give each bar the full share, so the shares may add up to more than one.
  const int waehler = static_cast<int>(stimmen.size());
  const QList<int> zahl = befehle::stimmenJeOption(static_cast<int>(u->optionen.size()), alle);
  auto* frage = text(h, u->frage, h.schlicht(h.p().text, 13.5), &Pal::text);
  frage->setObjectName(QStringLiteral("umfrage-frage"));
  QTextCharFormat fett;
  fett.setFontWeight(QFont::Bold);
  frage->setzeLaeufe({{0, static_cast<int>(u->frage.size()), fett}});
  l->addWidget(frage);
  auto* art = text(h, h.t(u->mehrere ? QStringLiteral("pollMulti") : QStringLiteral("pollSingle")),
                   h.mono(h.p().textFaint, 10.5), &Pal::textFaint);
  art->setObjectName(QStringLiteral("umfrage-art"));
  l->addWidget(art);
  l->addSpacing(4);
  for (int i = 0; i < u->optionen.size(); ++i) {
    const bool gewaehlt = eigene.contains(i);
    auto* zeile = new Taste(
        h,
        [&st, chatId, id = n.id, eigene, i, mehrere = u->mehrere] {
          // The complete new choice is sent, not just the tapped option. It is worked out from the
          // votes this bubble was built with, so the bubble has to be rebuilt after a vote;
          // umfrageSignatur reflects that change.
          starteAufgabe("vote", [&st, chatId, id, neu = befehle::neueStimme(eigene, i, mehrere)] {
            return st.stimme(chatId, id, neu);
          });
        },
        [](QPainter&, const QRectF&) {});
    zeile->setObjectName(QStringLiteral("option-%1").arg(i));
    zeile->setAccessibleName(u->optionen[i] + QStringLiteral(", ") + QString::number(zahl[i]));
    zeile->setProperty("ausgewaehlt", gewaehlt);
    zeile->setzeArt(u->mehrere ? Bedienbar::Art::schalter : Bedienbar::Art::wahl);
    zeile->setzeMarkiert(gewaehlt);
    auto* zs = new QVBoxLayout(zeile);
    zs->setContentsMargins(0, 4, 0, 4);
    zs->setSpacing(4);
    auto* reihe = new QHBoxLayout;
    reihe->setSpacing(8);
    auto* zeichen = new bausteine::WahlZeichen(h, gewaehlt, u->mehrere);
    // The name carries message, option and state, so a mark that flips has a different name after
    // the rebuild, ending in "an" or "aus".
    zeichen->setObjectName(
        QStringLiteral("wahl-%1-%2-%3").arg(n.id).arg(i).arg(gewaehlt ? QStringLiteral("an") : QStringLiteral("aus")));
    reihe->addWidget(zeichen, 0, Qt::AlignVCenter);
    auto* o = text(h, u->optionen[i], h.mono(h.p().text, 12), &Pal::text);
    reihe->addWidget(o, 1);
    auto* z = text(h, QString::number(zahl[i]), h.mono(h.p().textDim, 10.5), &Pal::textDim);
    z->setObjectName(QStringLiteral("anzahl"));
    reihe->addWidget(z);
    zs->addLayout(reihe);
    // With no voters yet the share is set to zero instead of dividing by zero.
    auto* b = new bausteine::FortschrittsBalken(h, waehler > 0 ? double(zahl[i]) / waehler : 0.0, false);
    b->setObjectName(QStringLiteral("umfrage-balken"));
    b->setProperty("anteil", waehler > 0 ? double(zahl[i]) / waehler : 0.0);
    zs->addWidget(b);
    l->addWidget(zeile);
  }
  w->setMinimumWidth(200);
  return w;
}

// The dialog's state lives in shared pointers, because the button actions, the check and this
// coroutine all use it. The check builds the poll and leaves it in gebaut, where the coroutine
// picks it up once the question has been answered. The chat id is a value parameter and so
// outlasts the wait.
QCoro::Task<> legeUmfrageAn(Home& h, GespraechDienste& st, QString chatId) {
  UiWache<Home> wache(&h);
  auto* mitte = new QWidget;
  auto* l = new QVBoxLayout(mitte);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(8);
  auto* frageFeld = umfrageFeld(h, h.t(QStringLiteral("pollQuestion")), 300, QStringLiteral("umfrage-frage-feld"));
  l->addWidget(frageFeld->parentWidget());
  auto* optionen = new QVBoxLayout;
  optionen->setSpacing(8);
  l->addLayout(optionen);
  // Weak pointers, since the dialog's widgets can be destroyed while a closure still holds the
  // list.
  auto mehrFelder = std::make_shared<QList<QPointer<QLineEdit>>>();
  const auto neuesFeld = [&h, optionen, mehrFelder] {
    // The label counts from one and the object name from zero: the first field is number 1 on
    // screen and "umfrage-option-0" by name.
    auto* f = umfrageFeld(h, h.t(QStringLiteral("pollOption")) + u' ' + QString::number(mehrFelder->size() + 1), 120,
                          QStringLiteral("umfrage-option-%1").arg(mehrFelder->size()));
    // Must be taken before the append below, or it would be the new field itself.
    const QPointer<QLineEdit> vorige = mehrFelder->isEmpty() ? nullptr : mehrFelder->back();
    mehrFelder->append(f);
    optionen->addWidget(f->parentWidget());
    // A field added to the open dialog follows the last option in the Tab order, as it does on
    // the screen, rather than the dialog's buttons.
    if (vorige) QWidget::setTabOrder(vorige, f);
  };
  // The dialog starts with two option fields.
  neuesFeld();
  neuesFeld();
  auto mehrere = std::make_shared<bool>(false);
  auto* dazu = new Taste(h, {}, [&h](QPainter& m, const QRectF& r) {
    bausteine::maleText(m, r, h.mono(h.p().accentText, 12), QStringLiteral("+ ") + h.t(QStringLiteral("pollOption")),
                        Qt::AlignLeft | Qt::AlignVCenter);
  });
  dazu->setObjectName(QStringLiteral("umfrage-dazu"));
  dazu->setAccessibleName(QStringLiteral("+ ") + h.t(QStringLiteral("pollOption")));
  dazu->setFixedHeight(36);
  QPointer<Taste> dazuZeiger(dazu);
  // Set after construction so that the action can hold a weak pointer to its own button. Eight
  // taps bring the two starting fields to ten, and then the button hides.
  dazu->setzeAktion([neuesFeld, mehrFelder, dazuZeiger] {
    neuesFeld();
    if (mehrFelder->size() >= 10 && dazuZeiger) dazuZeiger->hide();
  });
  l->addWidget(dazu);
  auto* wahl = new Taste(h, {}, [](QPainter&, const QRectF&) {});
  wahl->setObjectName(QStringLiteral("umfrage-mehrere"));
  wahl->setAccessibleName(h.t(QStringLiteral("pollMulti")));
  auto* wl = new QHBoxLayout(wahl);
  wl->setContentsMargins(0, 6, 0, 6);
  wl->setSpacing(10);
  auto* zeichen = new bausteine::WahlZeichen(h, false, true);
  wl->addWidget(zeichen, 0, Qt::AlignVCenter);
  auto* wahlText = text(h, h.t(QStringLiteral("pollMulti")), h.mono(h.p().text, 12), &Pal::text);
  wahlText->setObjectName(QStringLiteral("umfrage-mehrere-text"));
  wl->addWidget(wahlText, 1, Qt::AlignVCenter);
  wahl->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  QPointer<Taste> wahlZeiger(wahl);
  wahl->setzeAktion([&h, mehrere, wahlZeiger] {
    *mehrere = !*mehrere;
    if (!wahlZeiger) return;
    wahlZeiger->setProperty("an", *mehrere);
    wahlZeiger->setzeMarkiert(*mehrere);
    // The mark takes its state at construction, so a new one replaces it at the same place in the
    // row. replaceWidget hands back the old layout item, which belongs to the caller and is
    // deleted here; the old widget itself is removed later by the event loop.
    auto* alt = wahlZeiger->findChild<bausteine::WahlZeichen*>();
    auto* neu = new bausteine::WahlZeichen(h, *mehrere, true);
    delete static_cast<QHBoxLayout*>(wahlZeiger->layout())->replaceWidget(alt, neu);
    alt->deleteLater();
  });
  wahl->setProperty("an", false);
  wahl->setzeArt(Bedienbar::Art::schalter);
  wahl->setzeMarkiert(false);
  l->addWidget(wahl);
  auto* fehler = text(h, QString(), h.mono(h.p().onAccentBox, 11), &Pal::onAccentBox);
  fehler->setObjectName(QStringLiteral("umfrage-fehler"));
  fehler->hide();
  l->addWidget(fehler);
  // Room left over in the dialog stays below the rows.
  l->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(mitte);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Tab goes to the fields and rows inside, never to the area around them.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setMaximumHeight(440);
  // The extra 120 leaves room for fields added later, up to the maximum: a content height of 200
  // gives 320, and from 320 on it is 440.
  scroll->setMinimumHeight(std::min(440, mitte->sizeHint().height() + 120));
  scroll->viewport()->setAutoFillBackground(false);
  mitte->setAutoFillBackground(false);

  auto gebaut = std::make_shared<std::optional<GUmfrage>>();
  QPointer<QLineEdit> frageZeiger(frageFeld);
  QPointer<TextAnsicht> fehlerZeiger(fehler);
  // Reports whether the input makes a valid poll. A refusal shows its reason in the dialog and
  // leaves gebaut untouched.
  const auto pruefe = [&st, frageZeiger, mehrFelder, mehrere, fehlerZeiger, gebaut, &h] {
    if (!frageZeiger) return false;
    GUmfrage u{frageZeiger->text().trimmed(), {}, *mehrere};
    for (const auto& f : *mehrFelder) {
      // Blank fields are skipped and the later ones move up, so "Ja", blank, "Nein" become options
      // 0 and 1. Votes refer to these positions, not to the field numbers.
      if (f && !f->text().trimmed().isEmpty()) u.optionen << f->text().trimmed();
    }
    if (const auto fehlerKey = st.umfrageFehler(u)) {
      if (fehlerZeiger) {
        fehlerZeiger->setzeText(h.t(*fehlerKey));
        fehlerZeiger->setProperty("key", *fehlerKey);
        fehlerZeiger->show();
      }
      return false;
    }
    *gebaut = u;
    return true;
  };
  QWidget* karte = dialogKarte(h, h.t(QStringLiteral("pollNew")), QString(), scroll, h.t(QStringLiteral("send")),
                               "umfrage-dialog", pruefe);
  const bool ja = co_await frage(h, karte);
  // Both are needed: gebaut stays empty until the check has accepted a poll, and a filled one is
  // still dropped when the answer is no.
  if (!ja || !*gebaut) co_return;
  // Only the flag needs Home; the poll is sent through st even if the view has gone in the
  // meantime.
  if (wache) h.geradeGesendet = true;
  co_await st.sendeUmfrage(chatId, **gebaut);
}

}  // namespace kelto::gespraech
