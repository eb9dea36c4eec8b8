/*
 * Looks reasons up in one table whose rows stand in enum order, so a reason's value is its index,
 * and derives the client's text and the counter key from that row.
 */
#include "grund.h"

#include <array>

namespace kelto::relay {

namespace {

constexpr qsizetype kPeerTextMax = 64;

struct Eintrag {
  const char* name;
  const char* text;
};

constexpr std::array<Eintrag, kGrundZahl> kGruende = {{
#define KELTO_RELAY_GRUND_EINTRAG(name, text) {#name, text},
    KELTO_RELAY_GRUENDE(KELTO_RELAY_GRUND_EINTRAG)
#undef KELTO_RELAY_GRUND_EINTRAG
}};

}  // namespace

QString text(Grund grund) { return QString::fromLatin1(kGruende[static_cast<std::size_t>(grund)].text); }

QString schluessel(Grund grund) {
  const Eintrag& e = kGruende[static_cast<std::size_t>(grund)];
  QString t = QString::fromLatin1(e.text);
  if (t.isEmpty()) return QString::fromLatin1(e.name);
  // A key carries no suffix, so the separator goes: "fehlt: " becomes "fehlt".
  if (t.endsWith(QLatin1String(": "))) t.chop(2);
  return t;
}

std::map<QString, std::int64_t> Ablehnungen::gegeben() const {
  std::map<QString, std::int64_t> liste;
  for (std::size_t i = 0; i < kGrundZahl; ++i) {
    if (_zahl[i] > 0) liste[schluessel(static_cast<Grund>(i))] = _zahl[i];
  }
  return liste;
}

QString peerText(const QString& text) {
  // Sizes count UTF-16 units: 64 pass unchanged, 65 become the first 64 plus an ellipsis.
  if (text.size() <= kPeerTextMax) return text;
  return text.left(kPeerTextMax) + QStringLiteral("\u2026");
}

}  // namespace kelto::relay
