#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include "oberflaeche/home/navigation.h"
#include "oberflaeche/kit/bausteine/bausteine.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>

namespace kelto::sicherheit_teile {

QWidget* spalte(QVBoxLayout*& l, const QString& name) {
  auto* bereich = new QScrollArea;
  bereich->setObjectName(name);
  bereich->setFrameShape(QFrame::NoFrame);
  bereich->setWidgetResizable(true);
  bereich->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  bereich->setFocusPolicy(Qt::NoFocus);
  bereich->setAutoFillBackground(false);
  bereich->viewport()->setAutoFillBackground(false);
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("spalte"));
  w->setAutoFillBackground(false);
  l = new QVBoxLayout(w);
  l->setContentsMargins(24, 40, 24, 24);
  l->setSpacing(0);
  l->setAlignment(Qt::AlignTop);
  bereich->setWidget(w);
  return bereich;
}

TextAnsicht* text(const Home& h, const QString& inhalt, const SchriftStil& stil, Slot slot) {
  auto* t = new TextAnsicht(inhalt, stil);
  t->setzeFarbQuelle([&h, slot] { return h.p().*slot; });
  return t;
}

TextAnsicht* fliesstext(const Home& h, const QString& inhalt) {
  return text(h, inhalt, h.mono(h.p().textDim, 12, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}),
              &Pal::textDim);
}

TextAnsicht* notiz(const Home& h, const QString& inhalt) {
  return text(h, inhalt, h.mono(h.p().textFaint, 11, {.hoehe = 1.5, .abstand = std::nullopt, .gewicht = 400}),
              &Pal::textFaint);
}

QWidget* knopfBreite(QWidget* knopf) {
  auto* zeile = new QWidget;
  auto* l = new QHBoxLayout(zeile);
  l->setContentsMargins(0, 0, 0, 0);
  knopf->setMaximumWidth(rahmen::kKnopfHoechstens);
  l->addWidget(knopf, 1);
  l->addStretch(0);
  return zeile;
}

QWidget* hauptKnopf(Home& h, const QString& label, std::function<void()> aktion, const char* name) {
  auto* k = new bausteine::UmrissKnopf(h, label, std::move(aktion),
                                       {.accent = true,
                                        .fontSize = 12,
                                        .fuellung = &Pal::accentBox,
                                        .padding = std::nullopt,
                                        .rahmen = std::nullopt,
                                        .textColor = &Pal::onAccentBox,
                                        .weight = 500});
  k->setObjectName(QString::fromLatin1(name));
  return k;
}

QWidget* umrissKnopf(Home& h, const QString& label, std::function<void()> aktion, const char* name) {
  auto* k = new bausteine::UmrissKnopf(h, label, std::move(aktion),
                                       {.accent = false,
                                        .fontSize = 12,
                                        .fuellung = std::nullopt,
                                        .padding = std::nullopt,
                                        .rahmen = std::nullopt,
                                        .textColor = std::nullopt,
                                        .weight = 400});
  k->setObjectName(QString::fromLatin1(name));
  return k;
}

QString fuelle(QString text, QStringView platzhalter, const QString& wert) {
  const qsizetype i = text.indexOf(platzhalter);
  if (i >= 0) text.replace(i, platzhalter.size(), wert);
  return text;
}

QWidget* woerterGitter(const Home& h, const QStringList& woerter, double groesse, double abstand) {
  auto* gitter = new QWidget;
  gitter->setObjectName(QStringLiteral("woerter-gitter"));
  auto* g = new QGridLayout(gitter);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(static_cast<int>(rahmen::kGitterAbstand));
  g->setColumnStretch(0, 1);
  g->setColumnStretch(1, 1);
  for (qsizetype i = 0; i < woerter.size(); ++i) {
    auto* zelle = new QWidget;
    zelle->setObjectName(QStringLiteral("wort-") + QString::number(i + 1));
    auto* z = new QHBoxLayout(zelle);
    z->setContentsMargins(0, 4, 0, 4);
    z->setSpacing(0);
    auto* nummer = text(h, QString::number(i + 1), h.mono(h.p().textFaint, 10.5), &Pal::textFaint);
    nummer->setFixedWidth(20);
    z->addWidget(nummer);
    z->addWidget(
        text(h, woerter[i], h.doto(h.p().text, groesse, {.hoehe = std::nullopt, .abstand = abstand, .gewicht = 600}),
             &Pal::text),
        1);
    g->addWidget(zelle, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  return gitter;
}

}  // namespace kelto::sicherheit_teile
