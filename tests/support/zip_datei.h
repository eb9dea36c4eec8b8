#pragma once

#include <QByteArray>

#include <utility>
#include <vector>

namespace kelto::test {

// A ZIP archive of stored entries, with the central directory a reader of its names looks at.
// Checksums are left zero: no check reads them.
inline QByteArray zipAus(const std::vector<std::pair<QByteArray, QByteArray>>& eintraege) {
  const auto zahl = [](quint32 wert, int laenge) {
    QByteArray b;
    for (int i = 0; i < laenge; ++i) b += static_cast<char>((wert >> (8 * i)) & 0xff);
    return b;
  };
  QByteArray datei;
  QByteArray verzeichnis;
  for (const auto& [name, inhalt] : eintraege) {
    const quint32 lage = quint32(datei.size());
    const QByteArray groessen = zahl(0, 4) + zahl(quint32(inhalt.size()), 4) + zahl(quint32(inhalt.size()), 4);
    datei += QByteArray("PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14) + groessen +
             zahl(quint32(name.size()), 2) + zahl(0, 2) + name + inhalt;
    verzeichnis += QByteArray("PK\x01\x02\x14\x00\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16) + groessen +
                   zahl(quint32(name.size()), 2) + zahl(0, 2) + zahl(0, 2) + zahl(0, 2) + zahl(0, 2) + zahl(0, 4) +
                   zahl(lage, 4) + name;
  }
  const quint32 anzahl = quint32(eintraege.size());
  return datei + verzeichnis + QByteArray("PK\x05\x06\x00\x00\x00\x00", 8) + zahl(anzahl, 2) + zahl(anzahl, 2) +
         zahl(quint32(verzeichnis.size()), 4) + zahl(quint32(datei.size()), 4) + zahl(0, 2);
}

}  // namespace kelto::test
