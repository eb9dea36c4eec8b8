#pragma once

#include "base/errors.h"
#include "base/json.h"
#include "base/secret.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace kelto {

// A recipe text that cannot be used. Its messages never carry bytes of the text, which
// holds the piece keys.
KELTO_FAILURE_KIND(RezeptFormatException, KeltoException);

// One piece of an attachment on the storage server: where it lies, how to open it, how
// much plaintext it holds. Copies share the key, which is wiped when the last copy goes.
class Stueck {
 public:
  Stueck(QString kennung, SecretBytes schluessel, QByteArray nonce, std::int64_t groesse);

  const QString& kennung() const { return _kennung; }
  const SecretBytes& schluessel() const { return *_schluessel; }
  const QByteArray& nonce() const { return _nonce; }
  std::int64_t groesse() const { return _groesse; }

  json::Json alsJson() const;
  // A decoded piece object; RezeptFormatException when it does not check out.
  static Stueck ausJson(const json::Json& objekt);

  // "^[a-z2-7]{52}$": the storage id of a piece.
  static const QRegularExpression& _kennungMuster();

  bool operator==(const Stueck& other) const;

 private:
  QString _kennung;
  std::shared_ptr<const SecretBytes> _schluessel;
  QByteArray _nonce;
  std::int64_t _groesse;
};

// What a recipient needs to fetch, open and check an attachment.
class Rezept {
 public:
  static constexpr int kMaxStuecke = 256;
  // Longer texts are refused before parsing; 256 pieces take about 40 KB.
  static constexpr qsizetype kMaxText = 256 * 1024;

  Rezept(bool einmal, QString name, std::int64_t groesse, QByteArray pruefsumme, std::vector<Stueck> stuecke);

  bool einmal() const { return _einmal; }
  const QString& name() const { return _name; }
  std::int64_t groesse() const { return _groesse; }
  const QByteArray& pruefsumme() const { return _pruefsumme; }
  const std::vector<Stueck>& stuecke() const { return _stuecke; }

  // Compact JSON; "e" only when einmal.
  QString alsText() const;
  // Every failure leaves as RezeptFormatException.
  static Rezept ausText(const QString& text);
  Rezept alsEinmal() const;

  bool operator==(const Rezept& other) const = default;

 private:
  static Rezept _lies(const json::Json& wurzel);

  bool _einmal;
  QString _name;
  std::int64_t _groesse;
  QByteArray _pruefsumme;
  std::vector<Stueck> _stuecke;
};

}  // namespace kelto
