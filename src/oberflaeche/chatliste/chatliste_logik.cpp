/*
 * Turns plain records of contacts, groups and lists into the ordered rows of the chat list, and
 * works out the view mode, the connection label and the written forms of an ID. The row builder
 * takes its chats from the two visibility functions, which settle archive and pinning, and then
 * puts each through the filter test. Mode and filter test share one override for the archive view,
 * so they can't disagree about the filter in force. No result is kept between calls; unread counts
 * come in through a callback.
 */
#include "oberflaeche/chatliste/chatliste_logik.h"

#include "oberflaeche/kit/data/texte.h"

#include <QRegularExpression>

#include <algorithm>

namespace kelto::chatliste {
namespace {

template <typename T>
std::vector<T> sichtbare(const std::vector<T>& alle, bool archiv, const std::function<bool(const T&)>& dabei) {
  // Two buckets instead of a sort keep the incoming order within the pinned and the unpinned part.
  std::vector<T> oben, rest;
  for (const T& x : alle) {
    if (!dabei(x) || x.archiviert != archiv) continue;
    (x.angeheftet ? oben : rest).push_back(x);
  }
  oben.insert(oben.end(), rest.begin(), rest.end());
  return oben;
}

}  // namespace

QString effektiverFilter(const QString& filter, bool archiv) { return archiv ? QStringLiteral("alle") : filter; }

bool passt(const QString& filter, bool archiv, bool istGruppe, int ungelesen) {
  // The archive overrides the filter, so a choice of "ungelesen" made earlier doesn't hide
  // archived chats that are read.
  const QString f = effektiverFilter(filter, archiv);
  if (f == u"gruppen") return istGruppe;
  if (f == u"ungelesen") return ungelesen > 0;
  // Other values, "alle" and "stern" among them, let every chat through.
  return true;
}

// Open requests in either direction are left out here, because they get rows of their own.
std::vector<ListenKontakt> sichtbareKontakte(const std::vector<ListenKontakt>& alle, bool archiv) {
  return sichtbare<ListenKontakt>(alle, archiv,
                                  [](const ListenKontakt& k) { return k.stand == ListenKontakt::Stand::aktiv; });
}

// Groups that were left stay in the list; `verlassen` plays no part.
std::vector<ListenGruppe> sichtbareGruppen(const std::vector<ListenGruppe>& alle, bool archiv) {
  return sichtbare<ListenGruppe>(alle, archiv, [](const ListenGruppe&) { return true; });
}

Modus modus(const QString& suchText, const QString& filter, bool archiv) {
  // A search wins over the star filter and the archive, but a text of blanks alone counts as no
  // search.
  if (!suchText.trimmed().isEmpty()) return Modus::suche;
  if (effektiverFilter(filter, archiv) == u"stern") return Modus::sterne;
  return Modus::chats;
}

std::vector<Eintrag> eintraege(const ListenDaten& d, const QString& filter, bool archiv) {
  using A = Eintrag::Art;
  using S = ListenKontakt::Stand;
  std::vector<Eintrag> aus;
  // Without a callback every chat counts as read, so the filter "ungelesen" then passes none.
  const auto ungelesen = [&d](const QString& id) { return d.ungelesen ? d.ungelesen(id) : 0; };
  if (archiv) aus.push_back({A::zurueck, {}});
  if (!archiv) {
    for (const auto& k : d.kontakte)
      if (k.stand == S::anfrageEin) aus.push_back({A::anfrage, k.adresse});
    for (const auto& k : d.kontakte)
      if (k.stand == S::anfrageAus) aus.push_back({A::eigeneAnfrage, k.adresse});
    if (filter == u"alle")
      for (const auto& v : d.verteiler) aus.push_back({A::verteiler, v.id});
  }
  const auto gruppen = sichtbareGruppen(d.gruppen, archiv);
  const auto kontakte = sichtbareKontakte(d.kontakte, archiv);
  // Two passes put pinned contacts ahead of unpinned groups: pinned G1 and K1 with unpinned G2 and
  // K2 come out as G1, K1, G2, K2.
  for (const bool oben : {true, false}) {
    for (const auto& g : gruppen)
      if (g.angeheftet == oben && passt(filter, archiv, true, ungelesen(g.id))) aus.push_back({A::gruppe, g.id});
    for (const auto& k : kontakte)
      if (k.angeheftet == oben && passt(filter, archiv, false, ungelesen(k.adresse)))
        aus.push_back({A::kontakt, k.adresse});
  }
  if (!archiv) {
    // Looks at all contacts, so a notes chat that is archived or filtered out still suppresses the
    // row for creating one.
    const bool notizenDa = std::any_of(d.kontakte.begin(), d.kontakte.end(),
                                       [&d](const ListenKontakt& k) { return k.adresse == d.eigeneAdresse; });
    if (!notizenDa && !d.eigeneAdresse.isEmpty()) aus.push_back({A::notizen, {}});
    if (!d.eigeneAdresse.isEmpty()) {
      aus.push_back({A::gruppeNeu, {}});
      aus.push_back({A::verteilerNeu, {}});
    }
    int archiviert = 0;
    // Each true condition adds 1; the tests match those of the archive view, so the number equals
    // the chats found there.
    for (const auto& k : d.kontakte) archiviert += k.stand == S::aktiv && k.archiviert;
    for (const auto& g : d.gruppen) archiviert += g.archiviert;
    if (archiviert > 0) aus.push_back({A::archiv, {}, archiviert});
  }
  const bool keineKontakte = std::none_of(d.kontakte.begin(), d.kontakte.end(), [](const ListenKontakt& k) {
    return k.stand == S::aktiv || k.stand == S::anfrageEin || k.stand == S::anfrageAus;
  });
  if (keineKontakte) aus.push_back({A::keineChats, {}});
  aus.push_back({A::keineNamen, {}});
  return aus;
}

VerbindungsAnzeige verbindungsAnzeige(ListenVerbindung v, bool beitrittOffen, bool abgewiesen) {
  using F = VerbindungsAnzeige::Farbe;
  switch (v) {
    case ListenVerbindung::getrennt:
      return {QStringLiteral("connOffline"), F::textFaint, false};
    case ListenVerbindung::verbindet:
      return {QStringLiteral("connConnecting"), F::textDim, true};
    case ListenVerbindung::online:
      return {QStringLiteral("connOnline"), F::accentText, false};
    case ListenVerbindung::fehler:
      break;
  }
  // An open join outranks a rejection when both are set.
  const QString key = beitrittOffen ? QStringLiteral("connBeitritt")
                      : abgewiesen  ? QStringLiteral("connGeraeteVoll")
                                    : QStringLiteral("connError");
  return {key, F::textFaint, false};
}

QString bereinige(const QString& text) {
  // With Unicode properties `\s` also matches characters such as the no-break space, which pasted
  // text can carry.
  static const QRegularExpression muster(QStringLiteral("[\\s\\-]"), QRegularExpression::UseUnicodePropertiesOption);
  QString aus = text;
  aus.remove(muster);
  return aus;
}

QString adresseFormatiert(const QString& adresse) {
  const QString gross = adresse.toUpper();
  QString aus;
  // Room for the separators: 56 characters reserve 70 and need 69, as 14 groups have 13 dashes
  // between them.
  aus.reserve(gross.size() + gross.size() / 4);
  for (qsizetype i = 0; i < gross.size(); ++i) {
    if (i > 0 && i % 4 == 0) aus += u'-';
    aus += gross[i];
  }
  return aus;
}

QString kurzform(const QString& adresse) { return data::shortId(adresseFormatiert(adresse)); }

}  // namespace kelto::chatliste
