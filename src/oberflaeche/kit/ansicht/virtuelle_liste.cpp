#include "oberflaeche/kit/ansicht/virtuelle_liste.h"

#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>

#include <algorithm>
#include <climits>
#include <utility>

namespace kelto {

namespace {
// The height counted for every row before any row was measured.
constexpr int kErsteSchaetzung = 60;
}  // namespace

VirtuelleListe::VirtuelleListe(QScrollArea& flaeche, Mache mache, Fuelle fuelle, QWidget* eltern)
    : QWidget(eltern),
      _flaeche(flaeche),
      _sicht(flaeche.viewport()),
      _mache(std::move(mache)),
      _fuelle(std::move(fuelle)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  _summen.assign(1, 0);
  connect(flaeche.verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { ordne(); });
  flaeche.viewport()->installEventFilter(this);
}

void VirtuelleListe::setzeIds(const QList<QString>& ids, const QString& fest) {
  if (ids == _ids && fest == _fest) {
    // The same rows: only their content may have changed.
    for (auto it = _gebaut.begin(); it != _gebaut.end(); ++it) _fuelle(*it.value(), it.key());
    ordne();
    return;
  }
  _halten.clear();
  // The topmost row in sight keeps its place on screen when rows come or go above it (an
  // older page put before the loaded rows).
  const int sichtOben = mapFrom(_sicht, QPoint(0, 0)).y();
  int ankerOben = INT_MAX;
  for (auto it = _gebaut.cbegin(); it != _gebaut.cend(); ++it) {
    const QRect r = it.value()->geometry();
    if (r.bottom() >= sichtOben && r.top() < sichtOben + _sicht->height() && r.top() < ankerOben) {
      ankerOben = r.top();
      _halten = it.key();
      _halteAbstand = r.top() - sichtOben;
    }
  }
  _ids = ids;
  _fest = fest;
  _index.clear();
  _index.reserve(ids.size());
  for (int i = 0; i < ids.size(); ++i) _index.insert(ids[i], i);
  for (auto it = _gebaut.begin(); it != _gebaut.end();) {
    if (_index.contains(it.key())) {
      ++it;
      continue;
    }
    it.value()->hide();
    it.value()->deleteLater();
    it = _gebaut.erase(it);
  }
  for (auto it = _hoehen.begin(); it != _hoehen.end();) {
    if (_index.contains(it.key())) {
      ++it;
      continue;
    }
    _gemesseneSumme -= it.value();
    --_gemesseneZahl;
    it = _hoehen.erase(it);
  }
  _px.assign(ids.size(), -1);
  for (int i = 0; i < ids.size(); ++i) _px[i] = _hoehen.value(ids[i], -1);
  for (auto it = _gebaut.begin(); it != _gebaut.end(); ++it) _fuelle(*it.value(), it.key());
  ordne();
}

QWidget* VirtuelleListe::zeigeZeile(const QString& id) {
  const auto stelle = _index.constFind(id);
  if (stelle == _index.cend()) return nullptr;
  const int i = *stelle;
  QScrollBar* sb = _flaeche.verticalScrollBar();
  // Rows measured on the way move the target: a few rounds until it stays where it is.
  for (int runde = 0; runde < 4; ++runde) {
    rechneSummen();
    const int oben = mapTo(_flaeche.widget(), QPoint(0, _summen[i])).y();
    const int hoehe = _summen[i + 1] - _summen[i];
    int wert = sb->value();
    if (oben < wert || hoehe > _sicht->height()) {
      wert = oben;
    } else if (oben + hoehe > wert + _sicht->height()) {
      wert = oben + hoehe - _sicht->height();
    }
    const bool gleich = wert == sb->value() && _gebaut.contains(id);
    sb->setValue(wert);
    ordne();
    if (gleich) break;
  }
  return _gebaut.value(id);
}

QList<QString> VirtuelleListe::inSicht() const {
  const int oben = mapFrom(_sicht, QPoint(0, 0)).y();
  const int unten = oben + _sicht->height();
  std::vector<int> stellen;
  for (auto it = _gebaut.cbegin(); it != _gebaut.cend(); ++it) {
    const QRect r = it.value()->geometry();
    if (r.bottom() >= oben && r.top() < unten) stellen.push_back(_index.value(it.key()));
  }
  std::sort(stellen.begin(), stellen.end());
  QList<QString> ids;
  for (const int i : stellen) ids << _ids[i];
  return ids;
}

QSize VirtuelleListe::sizeHint() const { return {0, _summen.back()}; }

bool VirtuelleListe::event(QEvent* e) {
  // A row's size hint changed (its content grew or shrank).
  if (e->type() == QEvent::LayoutRequest) ordne();
  return QWidget::event(e);
}

bool VirtuelleListe::eventFilter(QObject* o, QEvent* e) {
  // A built row's content changed after it was placed (rebuilt, shown later, grown): its layout
  // asks to be laid out again, which the list does not hear of by itself. It is measured anew
  // once the row has settled, after this request is handled; many requests cost one pass.
  if (e->type() == QEvent::LayoutRequest && o->parent() == this && _gebaut.value(o->objectName()) == o &&
      !_nachmessen) {
    _nachmessen = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          _nachmessen = false;
          ordne();
        },
        Qt::QueuedConnection);
  }
  // Only the pointer is compared: the scroll area may be on its way out.
  if (e->type() == QEvent::Resize && o == _sicht) ordne();
  return QWidget::eventFilter(o, e);
}

void VirtuelleListe::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ordne();
}

int VirtuelleListe::schaetzung() const {
  return _gemesseneZahl > 0 ? static_cast<int>(_gemesseneSumme / _gemesseneZahl) : kErsteSchaetzung;
}

void VirtuelleListe::rechneSummen() {
  const int s = schaetzung();
  _summen.resize(_px.size() + 1);
  _summen[0] = 0;
  for (std::size_t i = 0; i < _px.size(); ++i) _summen[i + 1] = _summen[i] + (_px[i] < 0 ? s : _px[i]);
}

int VirtuelleListe::indexBei(int y) const {
  if (_px.empty()) return -1;
  const auto it = std::upper_bound(_summen.begin(), _summen.end() - 1, y);
  return std::clamp(static_cast<int>(it - _summen.begin()) - 1, 0, static_cast<int>(_px.size()) - 1);
}

int VirtuelleListe::miss(int index, QWidget& zeile) {
  zeile.ensurePolished();
  int h = zeile.hasHeightForWidth() ? zeile.heightForWidth(_breite) : -1;
  if (h < 0) h = zeile.sizeHint().height();
  // A row's fixed or bounded height wins over its layout's wish.
  h = std::clamp(h, zeile.minimumHeight(), std::max(zeile.minimumHeight(), zeile.maximumHeight()));
  const QString& id = _ids[index];
  const auto alt = _hoehen.constFind(id);
  if (alt != _hoehen.cend()) {
    _gemesseneSumme -= *alt;
  } else {
    ++_gemesseneZahl;
  }
  _gemesseneSumme += h;
  _hoehen.insert(id, h);
  _px[index] = h;
  return h;
}

void VirtuelleListe::ordne() {
  if (_imOrdnen) {
    _nochmal = true;
    return;
  }
  _imOrdnen = true;
  // Placing rows moves the scroll position, which asks again; a few rounds settle it.
  for (int runde = 0; runde < 4; ++runde) {
    _nochmal = false;
    ordneEinmal();
    if (!_nochmal) break;
  }
  _imOrdnen = false;
}

void VirtuelleListe::ordneEinmal() {
  _breite = width();
  QScrollBar* sb = _flaeche.verticalScrollBar();
  QWidget* sicht = _sicht;
  const int n = static_cast<int>(_ids.size());
  rechneSummen();
  const int sichtOben = mapFrom(sicht, QPoint(0, 0)).y();
  const int sichtHoehe = sicht->height();
  const int rand = sichtHoehe;
  // The row on screen keeps its place while heights are learnt: the topmost built row in
  // sight (what the user sees), else the row counted at the sight's top.
  int anker = -1;
  for (auto it = _gebaut.cbegin(); it != _gebaut.cend(); ++it) {
    const int i = _index.value(it.key());
    if (_summen[i + 1] > sichtOben && _summen[i] < sichtOben + sichtHoehe && (anker < 0 || i < anker)) anker = i;
  }
  if (anker < 0) anker = indexBei(sichtOben);
  int ankerVorher = anker >= 0 ? _summen[anker] : 0;
  // The row that was in sight before the ids changed: it goes back to where it was.
  if (const auto gehalten = _index.constFind(std::exchange(_halten, QString())); gehalten != _index.cend()) {
    anker = *gehalten;
    ankerVorher = sichtOben + _halteAbstand;
  }

  QSet<QString> bleiben;
  if (_breite > 0 && n > 0) {
    // Rows taken relative to the anchor's top.
    const int abstand = sichtOben - ankerVorher;
    const auto baue = [&](int i) {
      const QString& id = _ids[i];
      QWidget* z = _gebaut.value(id);
      if (!z) {
        z = _mache(id);
        z->setObjectName(id);
        z->setParent(this);
        z->installEventFilter(this);
        _fuelle(*z, id);
        _gebaut.insert(id, z);
      }
      bleiben.insert(id);
      return miss(i, *z);
    };
    int y = 0;
    for (int i = anker; i < n && y < abstand + sichtHoehe + rand; ++i) y += baue(i);
    y = 0;
    for (int i = anker - 1; i >= 0 && y > abstand - rand; --i) y -= baue(i);
    const auto fest = _index.constFind(_fest);
    if (!_fest.isEmpty() && fest != _index.cend()) baue(*fest);
  }
  // Rows out of reach go, unless they hold the focus.
  QWidget* fokus = QApplication::focusWidget();
  for (auto it = _gebaut.begin(); it != _gebaut.end();) {
    QWidget* z = it.value();
    if (bleiben.contains(it.key()) || (fokus && z->isAncestorOf(fokus))) {
      if (!bleiben.contains(it.key())) miss(_index.value(it.key()), *z);
      ++it;
      continue;
    }
    z->hide();
    z->deleteLater();
    it = _gebaut.erase(it);
  }
  const int hoeheVorher = _summen.back();
  rechneSummen();
  for (auto it = _gebaut.cbegin(); it != _gebaut.cend(); ++it) {
    const int i = _index.value(it.key());
    it.value()->setGeometry(0, _summen[i], _breite, _summen[i + 1] - _summen[i]);
    it.value()->show();
  }
  if (_summen.back() != hoeheVorher || height() != _summen.back()) {
    updateGeometry();
    // The scroll area takes the new height through a chain of posted layout requests; taken
    // now, the position below is set against the new range.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  if (anker >= 0 && _summen[anker] != ankerVorher) sb->setValue(sb->value() + _summen[anker] - ankerVorher);
}

}  // namespace kelto
