// The connection-test screen and the nearby guide.
#include "oberflaeche/home/home.h"
#include "oberflaeche/kit/ansicht/schluessel_liste.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/kit/data/texte.h"
#include "oberflaeche/sicherheit/einstellungen.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QHBoxLayout>

namespace kelto {

using namespace sicherheit_teile;

namespace {

// Lets the tables and helpers below hold their keys as plain char literals. The keys are ASCII, so
// Latin-1 is enough.
QString nahT(const Home& h, const char* key) { return h.t(QString::fromLatin1(key)); }

// The colour is a pointer to a palette member, not a colour value, so it is resolved against the
// palette in use when the mark is built. The sign is UTF-8, since "·" lies outside ASCII.
struct BefundZeichen {
  const char* zeichen;
  Slot farbe;
};

// A step's result in words, for those who hear the screen.
const char* befundWort(Befund b) {
  // There is no default branch, so a compiler can warn about a Befund added later. Until it has
  // its own case, such a value would be read out as a note, like hinweis.
  switch (b) {
    case Befund::gut:
      return "connTestOk";
    case Befund::schlecht:
      return "connTestBad";
    case Befund::uebersprungen:
      return "connTestSkipped";
    case Befund::hinweis:
      break;
  }
  return "connTestNote";
}

// The visible counterpart to befundWort; both need a case for a new Befund. The "?" at the end is
// reached only by a value without one.
BefundZeichen befundZeichen(Befund b) {
  switch (b) {
    case Befund::gut:
      return {"OK", &Pal::accentText};
    case Befund::schlecht:
      return {"!", &Pal::accent};
    case Befund::uebersprungen:
      return {"-", &Pal::textDim};
    case Befund::hinweis:
      return {"·", &Pal::accentText};
  }
  return {"?", &Pal::textDim};
}

// The texts for the reasons of a step, and the placeholders its values fill in order.
struct GrundText {
  SchrittGrund grund;
  const char* key;
  // The order matters: the first name takes the first value of the step, the second name the next.
  // Names must match the placeholders in the translated text exactly.
  std::initializer_list<const char16_t*> platzhalter;
};
// One row per reason. A reason without a row yields no text, and the card then shows no detail
// line. For funkLaeuft with the values 3 and 5, {n} becomes 3 and {m} becomes 5. The torStumm row
// names only {ort}; the {f} in its text is filled later by schrittDetail.
const GrundText kGrundTexte[] = {
    {SchrittGrund::keineIdentitaet, "pruefGrundKeineIdentitaet", {}},
    {SchrittGrund::funkAus, "pruefGrundFunkAus", {}},
    {SchrittGrund::funkLaeuft, "pruefGrundFunkLaeuft", {u"{n}", u"{m}"}},
    {SchrittGrund::funkSteht, "pruefGrundFunkSteht", {}},
    {SchrittGrund::keineAntwort, "pruefGrundKeineAntwort", {u"{s}"}},
    {SchrittGrund::torStumm, "pruefGrundTorStumm", {u"{ort}"}},
    {SchrittGrund::torAntwortet, "pruefGrundTorAntwortet", {u"{ort}"}},
    {SchrittGrund::socksAbgelehnt, "pruefGrundSocksAbgelehnt", {}},
    {SchrittGrund::socksStumm, "pruefGrundSocksStumm", {}},
    {SchrittGrund::keinSocks, "pruefGrundKeinSocks", {}},
    {SchrittGrund::relayZu, "pruefGrundRelayZu", {}},
    {SchrittGrund::lagerVoll, "pruefGrundLagerVoll", {}},
    {SchrittGrund::lagerFehler, "pruefGrundLagerFehler", {}},
    {SchrittGrund::relayFehler, "pruefGrundRelayFehler", {}},
    {SchrittGrund::netzFehler, "pruefGrundNetzFehler", {}},
    {SchrittGrund::tlsFehler, "pruefGrundTlsFehler", {}},
    {SchrittGrund::httpFehler, "pruefGrundHttpFehler", {}},
    {SchrittGrund::unbekannt, "pruefGrundUnbekannt", {}},
};

// The text for a reason with its values filled in; the values it does not name are left for
// the reason's cause (a failed proxy probe names its own). None for `keiner`.
std::optional<QString> grundText(const Home& h, SchrittGrund grund, QStringList& werte) {
  for (const GrundText& g : kGrundTexte) {
    if (g.grund != grund) continue;
    QString text = nahT(h, g.key);
    // Each value used is removed from the caller's list, which is how the remaining ones stay
    // available for the cause. If there are too few values, the placeholder is filled with an
    // empty string rather than left visible.
    for (const char16_t* name : g.platzhalter)
      text = fuelle(text, name, werte.isEmpty() ? QString() : werte.takeFirst());
    return text;
  }
  return std::nullopt;
}

// What a step's detail says in the person's language: the core's text is German and for
// the log.
std::optional<QString> schrittDetail(const Home& h, const Schritt& schritt) {
  // A copy, because grundText takes the values out of the list it is given.
  QStringList werte = schritt.werte;
  std::optional<QString> text = grundText(h, schritt.grund, werte);
  // The cause is worded from the values left over. With the values "A" and "7" and the cause
  // keineAntwort, "A" fills {ort}, "7" fills {s} in the text of the cause, and that text then
  // replaces {f}. A cause without a text leaves {f} empty.
  if (text && schritt.grund == SchrittGrund::torStumm)
    text = fuelle(*text, u"{f}", grundText(h, schritt.ursache, werte).value_or(QString()));
  return text;
}

// The back button and a heading of size 20.
void nahKopf(Home& h, QVBoxLayout* l, const char* titel) {
  // Shared by both pages of this screen group; back leads to "set" whichever page was opened. The
  // stretch gives the heading the rest of the row.
  auto* kopf = new QHBoxLayout;
  kopf->setSpacing(6);
  auto* zurueck = new bausteine::SymbolKnopf(h, [&h] { h.go(QStringLiteral("set")); });
  zurueck->setObjectName(QStringLiteral("zurueck"));
  kopf->addWidget(zurueck);
  kopf->addWidget(bausteine::h2(h, nahT(h, titel), 20), 1);
  l->addLayout(kopf);
}

}  // namespace

// Puts together four bound parts: the step cards, the running line, the start button and the last
// failure. Each has one function that reads its state and one that builds from the value read, so
// anything a part shows should come from its own reader.
QWidget* Einstellungen::testScreen() {
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("test"));
  nahKopf(h, l, "connTest");
  l->addSpacing(4);
  l->addWidget(notiz(h, nahT(h, "connTestSub")));
  l->addSpacing(14);
  // One card per step, keyed by its check: a card is refilled only when its own step changed.
  auto* liste = new QWidget;
  liste->setObjectName(QStringLiteral("test-schritte"));
  auto* zeilen = new QVBoxLayout(liste);
  zeilen->setContentsMargins(0, 0, 0, 0);
  zeilen->setSpacing(3);
  // Shared by the two lambdas below, which are used long after this function has returned. It
  // belongs to this build of the page, so a page built anew starts without remembered steps.
  auto gezeigt = std::make_shared<QHash<QString, Schritt>>();  // what each card shows
  h.bindungen().binde<std::vector<Schritt>, QWidget>(
      liste, [this] { return e.testSchritte(); },
      [this, gezeigt](QWidget& behaelter, const std::vector<Schritt>& schritte) {
        QList<QString> ids;
        // The pointers lead into schritte and are valid only during this call; they must not be
        // kept. The ids must be unique: two steps with the same check would share an id, and the
        // hash would keep only the later one.
        QHash<QString, const Schritt*> nachId;
        for (const Schritt& schritt : schritte) {
          ids.append(QStringLiteral("schritt-") + schritt.pruefung);
          nachId.insert(ids.back(), &schritt);
        }
        gleicheAb<bausteine::EinstellungsKarte>(
            static_cast<QVBoxLayout&>(*behaelter.layout()), ids,
            [this, gezeigt](const QString& id) {
              // A new card is empty, so the step remembered under its id has to go. Otherwise a
              // step that disappears and returns with the same result would count as already
              // shown, and its card would stay blank.
              gezeigt->remove(id);
              return new bausteine::EinstellungsKarte(h);
            },
            [this, gezeigt, &nachId](bausteine::EinstellungsKarte& karte, const QString& id) {
              const Schritt& schritt = *nachId.value(id);
              const auto alt = gezeigt->constFind(id);
              // Stops for an unchanged step, which avoids both rebuilding the card and reading it
              // out again.
              if (alt != gezeigt->constEnd() && *alt == schritt) return;
              // A result that comes in while the page shows is read out; a page built anew
              // over old results is not.
              const bool neu = alt != gezeigt->constEnd() || h.st().testLaeuft();
              // Must come after neu is worked out: inserting can invalidate the iterator alt, and
              // the old entry would be overwritten. A finished test seen on opening the page has
              // no old entry and no running test, so it stays silent; a first result during a run
              // is spoken, as is a changed one.
              gezeigt->insert(id, schritt);
              fuelleSchritt(*karte.inhalt(), schritt);
              if (neu) {
                // Spoken as one sentence: the name of the check, its result in words and the
                // detail if there is one.
                QStringList teile{data::textFuer(h.sprache, schritt.pruefung), nahT(h, befundWort(schritt.befund))};
                if (const std::optional<QString> detail = schrittDetail(h, schritt)) teile << *detail;
                zugang::sage(&karte, teile.join(QStringLiteral(", ")));
              }
            });
      });
  l->addWidget(liste);
  l->addWidget(h.bindungen().teil<bool>([this] { return h.st().testLaeuft(); },
                                        [this](QVBoxLayout& inhalt, const bool& laeuft) {
                                          // The gap is added only below this check, so the part
                                          // takes no extra spacing while no test runs.
                                          if (!laeuft) return;
                                          inhalt.addSpacing(10);
                                          auto* lauf = notiz(h, nahT(h, "connTestRunning"));
                                          lauf->setObjectName(QStringLiteral("test-laeuft"));
                                          inhalt.addWidget(lauf);
                                        }));
  l->addSpacing(14);
  // Both values are bound together because the button needs both: the running test decides action
  // and look, the empty step list decides between "start" and "again".
  l->addWidget(h.bindungen().teil<std::pair<bool, bool>>(
      [this] {
        return std::pair{h.st().testLaeuft(), e.testSchritte().empty()};
      },
      [this](QVBoxLayout& inhalt, const std::pair<bool, bool>& stand) {
        const auto [laeuft, keineSchritte] = stand;
        auto* knopf = new bausteine::UmrissKnopf(
            h, nahT(h, keineSchritte ? "connTestStart" : "connTestAgain"),
            laeuft ? std::function<void()>() : std::function<void()>([this] { h.st().verbindungPruefen(); }),
            laeuft ? bausteine::UmrissOptionen{.accent = false,
                                               .fontSize = 12,
                                               .fuellung = &Pal::card,
                                               .padding = std::nullopt,
                                               .rahmen = &Pal::line,
                                               .textColor = &Pal::textFaint,
                                               .weight = 600}
                   : bausteine::UmrissOptionen{});
        knopf->setObjectName(QStringLiteral("test-starten"));
        inhalt.addWidget(knopfBreite(knopf));
      }));
  // The last failure as the text for its kind in the person's language; its technical form
  // (class and message, for whoever looks into it) only below, dim.
  using Technisch = std::optional<std::pair<QString, QString>>;
  l->addWidget(h.bindungen().teil<Technisch>(
      [this]() -> Technisch {
        const std::optional<QString> technisch = e.technisch();
        if (!technisch) return std::nullopt;
        const std::exception_ptr fehlschlag = e.technischerFehlschlag();
        // The text for the failure is used if the exception is still at hand; otherwise the
        // general error text stands in, and the technical form is shown in either case.
        return std::pair{fehlschlag ? fehlerText(h, fehlschlag) : nahT(h, "fehlerAllgemein"), *technisch};
      },
      [this](QVBoxLayout& inhalt, const Technisch& technisch) {
        // Without a failure even the heading is left out.
        if (!technisch) return;
        inhalt.addSpacing(20);
        inhalt.addWidget(bausteine::label6(h, nahT(h, "connLast").toUpper()));
        inhalt.addSpacing(6);
        auto* kasten = new bausteine::EinstellungsKarte(h);
        kasten->setObjectName(QStringLiteral("test-technisch"));
        auto* art = waehlbarerText(h, technisch->first, 12, &Pal::text);
        art->setObjectName(QStringLiteral("technisch-art"));
        kasten->inhalt()->addWidget(art);
        auto* detail = waehlbarerText(h, technisch->second, 10, &Pal::textDim);
        detail->setObjectName(QStringLiteral("technisch-detail"));
        kasten->inhalt()->addWidget(detail);
        inhalt.addWidget(kasten);
      }));
  l->addStretch(1);
  return w;
}

// Rebuilds the content of one card, so it has to empty the layout first: the same card comes back
// here when its step changes. testScreen skips the call for an equal step, so anything shown here
// that is not part of Schritt would not be refreshed by a new result.
void Einstellungen::fuelleSchritt(QVBoxLayout& inhalt, const Schritt& schritt) {
  leereLayout(&inhalt);
  auto* zeile = new QHBoxLayout;
  zeile->setSpacing(8);
  const BefundZeichen z = befundZeichen(schritt.befund);
  auto* marke =
      text(h, QString::fromUtf8(z.zeichen),
           h.mono(h.p().*z.farbe, 13, {.hoehe = std::nullopt, .abstand = std::nullopt, .gewicht = 700}), z.farbe);
  marke->setObjectName(QStringLiteral("befund"));
  // The sign alone says little when read out, so the mark carries the result as a word.
  marke->setAccessibleName(nahT(h, befundWort(schritt.befund)));
  // A fixed width makes the names of the checks start at the same place on all cards, whether the
  // sign is "OK" or "-".
  marke->setFixedWidth(28);
  zeile->addWidget(marke, 0, Qt::AlignTop);
  zeile->addWidget(text(h, data::textFuer(h.sprache, schritt.pruefung), h.schlicht(h.p().text, 13), &Pal::text), 1);
  // The count is printed without conversion, so the duration has to be held in milliseconds: a
  // count of 120 appears as "120 ms". A step without a duration gets no label.
  if (schritt.dauer) {
    auto* dauer = notiz(h, QString::number(schritt.dauer->count()) + QStringLiteral(" ms"));
    dauer->setObjectName(QStringLiteral("dauer"));
    zeile->addWidget(dauer, 0, Qt::AlignTop);
  }
  inhalt.addLayout(zeile);
  if (const std::optional<QString> text = schrittDetail(h, schritt)) {
    auto* detail = waehlbarerText(h, *text, 11, &Pal::textDim);
    detail->setObjectName(QStringLiteral("detail"));
    inhalt.addWidget(detail);
  }
  // Only the nearby check gets this extra explanation, and only when its result is a note.
  if (schritt.pruefung == QLatin1StringView("pruefNahbereich") && schritt.befund == Befund::hinweis)
    inhalt.addWidget(notiz(h, nahT(h, "pruefNahbereichWas")));
}

// Unlike the test page this one binds no state: its texts are fetched once, when the page is
// built.
QWidget* Einstellungen::nahHilfeScreen() {
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("nahHilfe"));
  nahKopf(h, l, "nearGuide");
  l->addSpacing(12);
  // No radio for the nearby transport exists on this desktop: the guide says so first.
  auto* hier = new bausteine::HinweisKasten(h, nahT(h, "nearGuideHierNicht"), false);
  hier->setObjectName(QStringLiteral("nah-nicht-hier"));
  l->addWidget(hier);
  l->addSpacing(8);
  l->addWidget(new bausteine::HinweisKasten(h, nahT(h, "nearGuideKurz"), true));
  // A null body gives a heading alone, which the steps section uses because its numbered rows
  // follow separately.
  auto abschnitt = [this, l](const char* titel, const char* inhalt) {
    l->addSpacing(20);
    l->addWidget(bausteine::label6(h, nahT(h, titel).toUpper()));
    l->addSpacing(6);
    if (inhalt) l->addWidget(fliesstext(h, nahT(h, inhalt)));
  };
  abschnitt("nearGuideWhat", "nearGuideWhatBody");
  abschnitt("nearGuideSteps", nullptr);
  // The text keys are put together from the number: 3 gives "nearStep3" for the title and
  // "nearStep3Body" for the text. A further step needs both texts and a higher limit here.
  for (int i = 1; i <= 5; ++i) {
    const QString key = QStringLiteral("nearStep") + QString::number(i);
    l->addWidget(bausteine::schritt(h, i, h.t(key), h.t(key + QStringLiteral("Body"))));
  }
  abschnitt("nearGuideBack", "nearGuideBackBody");
  abschnitt("nearGuideLimits", "nearGuideLimitsBody");
  l->addStretch(1);
  return w;
}

}  // namespace kelto
