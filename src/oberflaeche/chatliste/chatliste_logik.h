#pragma once

#include "oberflaeche/chatliste/chatliste_dienste.h"

#include <functional>
#include <vector>

// The chat list's decisions as plain functions: what the list shows, in which order, under
// which filter; the connection label; the forms of an ID.
namespace kelto::chatliste {

// "alle" while the archive view is on, else the chosen filter.
QString effektiverFilter(const QString& filter, bool archiv);
bool passt(const QString& filter, bool archiv, bool istGruppe, int ungelesen);

// Active contacts whose archive flag equals the view, pinned first, each part in its order.
std::vector<ListenKontakt> sichtbareKontakte(const std::vector<ListenKontakt>& alle, bool archiv);
std::vector<ListenGruppe> sichtbareGruppen(const std::vector<ListenGruppe>& alle, bool archiv);

enum class Modus { suche, sterne, chats };
Modus modus(const QString& suchText, const QString& filter, bool archiv);

// One entry of the chat list; `id` is the address, group or list id where there is one.
struct Eintrag {
  enum class Art {
    zurueck,
    anfrage,
    eigeneAnfrage,
    verteiler,
    gruppe,
    kontakt,
    notizen,
    gruppeNeu,
    verteilerNeu,
    archiv,
    keineChats,
    keineNamen
  };
  Art art;
  QString id;
  int zahl = 0;  // the archive link's count
  bool operator==(const Eintrag&) const = default;
};

struct ListenDaten {
  std::vector<ListenKontakt> kontakte;
  std::vector<ListenGruppe> gruppen;
  std::vector<ListenVerteiler> verteiler;
  QString eigeneAdresse;
  std::function<int(const QString&)> ungelesen;
};
std::vector<Eintrag> eintraege(const ListenDaten& d, const QString& filter, bool archiv);

// The connection dot: label key, colour slot name and whether it breathes.
struct VerbindungsAnzeige {
  QString key;
  enum class Farbe { textFaint, textDim, accentText } farbe;
  bool atmet = false;
};
VerbindungsAnzeige verbindungsAnzeige(ListenVerbindung v, bool beitrittOffen, bool abgewiesen);

// The text with every whitespace character and hyphen-minus removed; case kept.
QString bereinige(const QString& text);
// Upper case, groups of four joined by "-".
QString adresseFormatiert(const QString& adresse);
// The short form of the formatted address: first four, "…", last four.
QString kurzform(const QString& adresse);

}  // namespace kelto::chatliste
