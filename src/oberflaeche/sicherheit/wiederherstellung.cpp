// The restore from the twelve words or from the parts trusted contacts hold.
#include "core/crypto/bip39.h"
#include "core/crypto/teilgeheimnis.h"
#include "oberflaeche/kit/ansicht/fluss_layout.h"
#include "oberflaeche/kit/ansicht/mehrzeilen_feld.h"
#include "oberflaeche/kit/ansicht/ui_aufgabe.h"
#include "oberflaeche/kit/ansicht/zugang.h"
#include "oberflaeche/kit/bausteine/bausteine.h"
#include "oberflaeche/sicherheit/sicherheit.h"
#include "oberflaeche/sicherheit/sicherheit_identitaet.h"
#include "oberflaeche/sicherheit/sicherheit_teile.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>

#include <variant>

namespace kelto {

using namespace sicherheit_teile;

namespace {

const QString kTeilMarke = QStringLiteral("KELTO-TEIL");

std::variant<QStringList, QString> ausTeilen(const Aussehen& a, const QString& text);

// The words the field holds as the restore reads them: parts give the words they combine
// to (none while they do not), and no chips, for they are not words to check one by one.
struct FeldWoerter {
  QStringList woerter;
  bool teile = false;
};
FeldWoerter feldWoerter(const Aussehen& a, const QString& text) {
  if (!text.toUpper().contains(kTeilMarke)) return {phraseWoerter(text), false};
  auto ergebnis = ausTeilen(a, text);
  if (auto* woerter = std::get_if<QStringList>(&ergebnis)) return {std::move(*woerter), true};
  return {{}, true};
}

// A numbered word as a chip; words outside the list in the warning style.
class WortChip : public QWidget {
 public:
  WortChip(const Home& h, QString text, bool unbekannt) : _h(h), _text(std::move(text)), _unbekannt(unbekannt) {
    setObjectName(unbekannt ? QStringLiteral("wort-unbekannt") : QStringLiteral("wort-chip"));
    setAccessibleName(_text);
  }
  SchriftStil stil() const {
    const Pal p = _h.p();
    return _h.mono(_unbekannt ? p.onAccentBox : p.textDim, 11.5);
  }
  QSize sizeHint() const override {
    const QFontMetricsF m(stil().font());
    return {static_cast<int>(std::ceil(m.horizontalAdvance(_text))) + 18,
            static_cast<int>(std::ceil(bausteine::zeilenHoehe(stil()))) + 10};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(6), _unbekannt ? p.accentBox : p.card, _unbekannt ? p.accentLine : p.line, 1}.male(
        maler, rect());
    bausteine::maleText(maler, rect(), stil(), _text);
  }

 private:
  const Home& _h;
  QString _text;
  bool _unbekannt;
};

// The box around the words field: its border in the accent while the field has the focus.
class FeldKasten : public QWidget {
 public:
  FeldKasten(const Home& h, QPlainTextEdit* feld) : _h(h), _feld(feld) {
    setObjectName(QStringLiteral("woerter-kasten"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 8, 12, 8);
    l->addWidget(feld);
    feld->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) update();
    return QWidget::eventFilter(o, e);
  }
  void paintEvent(QPaintEvent*) override {
    const Pal p = _h.p();
    QPainter maler(this);
    Kasten{Kasten::Ecken::alle(8), p.card, _feld->hasFocus() ? p.accent : p.line, 1}.male(maler, rect());
  }

 private:
  const Home& _h;
  QPlainTextEdit* _feld;
};

// Keeps the reason under the field in view: below the field it may lie under the window's
// lower edge, so whenever the layout moves it while it shows, its scroll area brings it up.
class HaeltImBlick : public QObject {
 public:
  explicit HaeltImBlick(QWidget* platz) : QObject(platz), _platz(platz) { platz->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    const QEvent::Type art = e->type();
    if (o == _platz && (art == QEvent::Move || art == QEvent::Resize || art == QEvent::Show)) {
      QTimer::singleShot(0, _platz, [platz = _platz] {
        if (!platz->isVisible()) return;
        for (QWidget* a = platz->parentWidget(); a; a = a->parentWidget()) {
          if (auto* bereich = qobject_cast<QScrollArea*>(a)) {
            bereich->ensureWidgetVisible(platz, 0, 0);
            return;
          }
        }
      });
    }
    return QObject::eventFilter(o, e);
  }

 private:
  QWidget* _platz;
};

// The words field. Ctrl+Enter restores; it keeps the home view's field in step, which
// the view empties on a lock.
class WoerterFeld : public MehrzeilenFeld {
 public:
  WoerterFeld(Sicherheit& s) : _s(s) {
    setObjectName(QStringLiteral("woerter-feld"));
    setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(true);
    const Home& h = s.h;
    setFont(h.mono(h.p().text, 13).font());
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, QColor::fromRgba(h.p().text));
    pal.setColor(QPalette::PlaceholderText, QColor::fromRgba(h.p().textFaint));
    setPalette(pal);
    setPlaceholderText(h.t(QStringLiteral("restoreHint")));
    setAccessibleName(h.t(QStringLiteral("phraseTitle")));
    setAccessibleDescription(placeholderText());
    setPlainText(h.woerterEingabe->toPlainText());
    moveCursor(QTextCursor::End);
    const int zeile = QFontMetrics(font()).lineSpacing();
    setFixedHeight(zeile * 4 + 2 * static_cast<int>(document()->documentMargin()) + 2);
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
      e->accept();
      _s.stelleWieder();
      return;
    }
    MehrzeilenFeld::keyPressEvent(e);
  }

 private:
  Sicherheit& _s;
};

QWidget* wiederherstellen(Sicherheit& s) {
  Home& h = s.h;
  QVBoxLayout* l = nullptr;
  QWidget* w = spalte(l, QStringLiteral("restore"));
  auto* kopf = new QHBoxLayout;
  kopf->setSpacing(6);
  auto* zurueck = new bausteine::SymbolKnopf(h, [&h] {
    h.wiederherstellFehler.reset();
    h.go(QStringLiteral("onboard"));
  });
  zurueck->setObjectName(QStringLiteral("zurueck"));
  kopf->addWidget(zurueck);
  kopf->addWidget(bausteine::h2(h, h.t(QStringLiteral("restoreTitle")), 24), 1);
  l->addLayout(kopf);
  l->addSpacing(12);
  // From the "out of reach" screen the words open this folder's identity with its messages.
  const bool ausOrdner = h.st().ordnerHinweis().has_value();
  l->addWidget(fliesstext(h, h.t(ausOrdner ? QStringLiteral("restoreIntroFolder") : QStringLiteral("restoreIntro"))));
  l->addSpacing(10);
  l->addWidget(notiz(h, h.t(QStringLiteral("restoreParts"))));
  l->addSpacing(14);
  auto* feld = new WoerterFeld(s);
  l->addWidget(new FeldKasten(h, feld));
  l->addSpacing(8);

  auto* zeile = new QHBoxLayout;
  auto* einfuegen = new bausteine::KleinKnopf(h, h.t(QStringLiteral("paste")), [&h, feld] {
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text.isEmpty()) return;
    h.wiederherstellFehler.reset();
    feld->setPlainText(text);
  });
  einfuegen->setObjectName(QStringLiteral("einfuegen"));
  zeile->addWidget(einfuegen);
  zeile->addStretch(1);
  auto* zaehler = new TextAnsicht;
  zaehler->setObjectName(QStringLiteral("woerter-zaehler"));
  zeile->addWidget(zaehler);
  l->addLayout(zeile);

  // The chips and the error follow the field without rebuilding the screen, so that the
  // cursor stays where the user types.
  auto* chips = new QWidget;
  chips->setObjectName(QStringLiteral("woerter-chips"));
  auto* fluss = new FlussLayout(6, 6, chips);
  fluss->setContentsMargins(0, 10, 0, 0);
  l->addWidget(chips);
  auto* fehlerPlatz = new QWidget;
  new HaeltImBlick(fehlerPlatz);
  auto* fehlerL = new QVBoxLayout(fehlerPlatz);
  fehlerL->setContentsMargins(0, 0, 0, 0);
  l->addWidget(fehlerPlatz);

  const auto zeige = [&h, feld, zaehler, chips, fluss, fehlerPlatz, fehlerL] {
    const auto [woerter, teile] = feldWoerter(h, feld->toPlainText());
    const QSet<int> unbekannt = unbekannteWoerter(woerter);
    const bool gut = woerter.size() == 12 && unbekannt.isEmpty();
    zaehler->setzeText(QString::number(woerter.size()) + QStringLiteral(" / 12"));
    zaehler->setzeStil(h.mono(gut ? h.p().accentText : h.p().textFaint, 11.5));
    zaehler->setzeFarbQuelle([&h, gut] { return gut ? h.p().accentText : h.p().textFaint; });
    while (QLayoutItem* alt = fluss->takeAt(0)) {
      delete alt->widget();
      delete alt;
    }
    if (!teile) {
      for (qsizetype i = 0; i < woerter.size(); ++i)
        fluss->addWidget(new WortChip(h, QString::number(i + 1) + QLatin1Char(' ') + woerter[i],
                                      unbekannt.contains(static_cast<int>(i))));
    }
    chips->setVisible(!teile && !woerter.isEmpty());
    while (QLayoutItem* alt = fehlerL->takeAt(0)) {
      delete alt->widget();
      delete alt;
    }
    if (h.wiederherstellFehler) {
      auto* k = new bausteine::HinweisKasten(h, *h.wiederherstellFehler, true);
      k->setObjectName(QStringLiteral("wiederherstell-fehler"));
      fehlerL->addSpacing(12);
      fehlerL->addWidget(k);
    }
    fehlerPlatz->setVisible(h.wiederherstellFehler.has_value());
  };
  zeige();
  QObject::connect(feld, &QPlainTextEdit::textChanged, feld, [&h, feld, zeige] {
    if (h.woerterEingabe->toPlainText() != feld->toPlainText()) h.woerterEingabe->setPlainText(feld->toPlainText());
    h.wiederherstellFehler.reset();
    zeige();
  });
  // A failure set while the screen stands (the restore path) shows at once.
  QObject::connect(&h, &Home::gebaut, feld, zeige);

  l->addSpacing(16);
  l->addWidget(knopfBreite(hauptKnopf(
      h, h.t(QStringLiteral("restoreDo")), [&s] { s.stelleWieder(); }, "wiederherstellen")));
  if (!ausOrdner) {
    l->addSpacing(12);
    l->addWidget(notiz(h, h.t(QStringLiteral("restoreNote"))));
  }
  l->addStretch(1);
  QTimer::singleShot(0, feld, [feld] { feld->setFocus(Qt::OtherFocusReason); });
  return w;
}

// The twelve words from the parts in the text; the error's text when they do not fit.
std::variant<QStringList, QString> ausTeilen(const Aussehen& a, const QString& text) {
  QStringList stuecke;
  qsizetype anfang = 0;
  for (;;) {
    const qsizetype naechste = text.indexOf(kTeilMarke, anfang + 1, Qt::CaseInsensitive);
    if (naechste < 0) break;
    stuecke.append(text.mid(anfang, naechste - anfang));
    anfang = naechste;
  }
  stuecke.append(text.mid(anfang));
  try {
    std::vector<Teil> teile;
    for (const QString& stueck : std::as_const(stuecke)) {
      const QString t = stueck.trimmed();
      if (!t.isEmpty()) teile.push_back(Teil::ausText(t));
    }
    return woerterAusTeilen(teile);
  } catch (...) {
    return fehlerText(a, std::current_exception());
  }
}

}  // namespace

QStringList phraseWoerter(const QString& text) {
  static const QRegularExpression trenner(QStringLiteral("[^a-z]+"));
  return text.toLower().split(trenner, Qt::SkipEmptyParts);
}

QSet<int> unbekannteWoerter(const QStringList& woerter) {
  const QStringList& liste = Bip39::wordList();
  QSet<int> aus;
  for (qsizetype i = 0; i < woerter.size(); ++i) {
    if (!liste.contains(woerter[i])) aus.insert(static_cast<int>(i));
  }
  return aus;
}

namespace {

// Why the words were refused: shown under the field and read out.
void setzeFehler(Home& h, const QString& text) {
  h.wiederherstellFehler = text;
  zugang::sage(&h, text);
}

}  // namespace

void Sicherheit::stelleWieder() {
  const QString text = h.woerterEingabe->toPlainText();
  QStringList woerter = phraseWoerter(text);
  h.wiederherstellFehler.reset();
  if (text.toUpper().contains(kTeilMarke)) {
    auto ergebnis = ausTeilen(h, text);
    if (const auto* fehler = std::get_if<QString>(&ergebnis)) {
      setzeFehler(h, h.t(QStringLiteral("restorePartsBad")) + QLatin1Char(' ') + *fehler);
      h.baue();
      return;
    }
    woerter = std::get<QStringList>(std::move(ergebnis));
  } else if (woerter.size() != 12) {
    setzeFehler(h, fuelle(fuelle(h.t(QStringLiteral("restoreCount")), u"{n}", QString::number(woerter.size())),
                          u"{soll}", QStringLiteral("12")));
    h.baue();
    return;
  } else if (!unbekannteWoerter(woerter).isEmpty()) {
    setzeFehler(h, h.t(QStringLiteral("restoreUnknownWord")));
    h.baue();
    return;
  }
  h.go(QStringLiteral("creating"));
  starteAufgabe("restore identity", [wache = UiWache<Home>(&h), this, woerter]() -> QCoro::Task<> {
    std::exception_ptr fehler;
    bool ok = false;
    try {
      ok = co_await d.identitaetWiederherstellen(woerter);
    } catch (...) {
      fehler = std::current_exception();
    }
    if (!wache) co_return;
    if (ok) {
      wache->woerterEingabe->clear();
      wache->go(QStringLiteral("chats"));
      co_return;
    }
    // Back to the words, which stay as typed, with the reason; a key store that did not answer
    // has a screen of its own, which says so.
    if (!wache->st().schluesselspeicherFehlt()) {
      setzeFehler(*wache.get(),
                  fehler ? fehlerText(*wache.get(), fehler) : wache->t(QStringLiteral("restoreChecksum")));
    }
    wache->go(QStringLiteral("restore"));
  });
}

void registriereWiederherstellung(Sicherheit& s) {
  s.h.setzeHauptaktion(QStringLiteral("restore"), [&s] { s.stelleWieder(); });
  s.h.setzeBauer(QStringLiteral("restore"), [&s](Home&) { return wiederherstellen(s); });
}

}  // namespace kelto
