#pragma once

#include "core/zahlung/bech32.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace kelto::test {

// Tab-separated rows of a vector file, without comment lines.
QList<QStringList> tabZeilen(const QString& relative);
// "\xNN" written in a vector file stands for the single character NN.
QString entschluesselEscapes(const QString& text);

// Writers the program does not need, for building test inputs.
QString bech32Schreiben(const QString& hrp, const std::vector<int>& daten, Bech32Art art = Bech32Art::bech32);
QString segwitAdresse(const QString& hrp, int version, const QByteArray& programm, Bech32Art art);
QString moneroBase58(const QByteArray& bytes);

// Lightning invoices built field by field; the signature is zero words (it is never checked).
struct Feld {
  char typ;
  std::vector<int> daten;
};
inline constexpr std::int64_t kZeit = 1496314658;
std::vector<int> zahl(std::uint64_t wert, int worte);  // big-endian 5-bit words
Feld feld(char typ, int worte);
Feld beschreibung(const QByteArray& text);
std::vector<Feld> pflichtfelder();  // payment hash, payment secret and a description
QString rechnung(const QString& hrp, const std::vector<Feld>& felder, std::int64_t zeit = kZeit);

}  // namespace kelto::test
