#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelto {

// One poll; it travels as the body of a poll message.
class Umfrage {
 public:
  static constexpr int kMaxFrage = 300;   // UTF-16 code units, untrimmed
  static constexpr int kMaxOption = 120;  // UTF-16 code units, untrimmed
  static constexpr int kMinOptionen = 2;
  static constexpr int kMaxOptionen = 10;

  Umfrage(QString frage, QStringList optionen, bool mehrfach = false)
      : _frage(std::move(frage)), _optionen(std::move(optionen)), _mehrfach(mehrfach) {}

  // The poll of a poll text, or nullopt when invalid. Reads peer input: never throws.
  static std::optional<Umfrage> lies(const QString& text);
  // {"f": question, "o": options} and "m": true for a multiple-choice poll; compact JSON.
  QString alsText() const;
  // Whether the option indexes are a valid vote: pairwise distinct, each an option, at
  // most one unless multiple choice. An empty vote is valid.
  bool gueltig(const std::vector<std::int64_t>& auswahl) const;

  const QString& frage() const { return _frage; }
  const QStringList& optionen() const { return _optionen; }
  bool mehrfach() const { return _mehrfach; }

 private:
  QString _frage;
  QStringList _optionen;
  bool _mehrfach;
};

}  // namespace kelto
