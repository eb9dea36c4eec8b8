#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelto {

// The remote-wipe code word, kept only as a random salt and a salted SHA-256 of its normal
// form; the word itself is never stored. An incoming text matches when its normal form hashes
// to the same value, compared in constant time.
class FernCodewort {
 public:
  static constexpr int kKuerzeste = 6;  // UTF-16 code units of the normal form
  static constexpr int kLaengste = 200;
  static constexpr int kSalzLaenge = 16;
  static constexpr int kHashLaenge = 32;

  // Whether the normal form has 6 to 200 code units.
  static bool taugt(const QString& text);
  // A new record with a fresh salt; ArgumentError when the word does not `taugt`.
  static FernCodewort aus(const QString& text);
  // The record of its stored form; none for anything else.
  static std::optional<FernCodewort> ausJson(const QString& text);
  // Trimmed, every run of white space one blank, lower case (locale-independent).
  static QString normalisiere(const QString& text);

  bool passt(const QString& text) const;
  // {"v":1,"s":base64 salt,"h":base64 hash}, compact.
  QString alsJson() const;

  const QByteArray& salz() const { return _salz; }
  const QByteArray& hash() const { return _hash; }

 private:
  FernCodewort(QByteArray salz, QByteArray hash) : _salz(std::move(salz)), _hash(std::move(hash)) {}
  // SHA-256 over the label, the salt and the UTF-8 normal form. Wipes what it copied.
  static QByteArray _rechne(const QByteArray& salz, const QString& normal);

  QByteArray _salz;
  QByteArray _hash;
};

}  // namespace kelto
