#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>

namespace kelto {

// A status byte of the security key other than 0.
class CtapException : public KeltoException {
 public:
  explicit CtapException(int code);
  int code() const noexcept { return _code; }
  // The user text of a status byte.
  static QString bedeutung(int code);

 private:
  int _code;
};

// A reply of the security key that does not have the form CTAP2 prescribes.
KELTO_FAILURE_KIND(CtapFormatException, KeltoException);
// Throws CtapFormatException with TEXT.
[[noreturn]] inline void ctapFormatFehler(const QString& text) { throw CtapFormatException(text); }

// One connection to one security key (USB HID or NFC).
class CtapTransport {
 public:
  virtual ~CtapTransport() = default;
  // Prepares the exchange; must run before sende().
  virtual QCoro::Task<> verbinde() = 0;
  // One request (command byte and CBOR parameters) in, the whole reply (status byte and
  // CBOR data) out.
  virtual QCoro::Task<QByteArray> sende(QByteArray anfrage) = 0;
  virtual QCoro::Task<> trenne() = 0;
};

// The result of authenticatorGetInfo.
struct CtapInfo {
  QStringList versionen;
  QStringList erweiterungen;
  QMap<QString, bool> optionen;
  QByteArray aaguid;

  bool kannHmacSecret() const { return erweiterungen.contains(QStringLiteral("hmac-secret")); }
  bool hatPin() const { return optionen.value(QStringLiteral("clientPin"), false); }
  QString toString() const;
};

// CTAP2's canonical CBOR for requests: shortest heads, map keys sorted by major type, then
// length, then bytes.
class CtapCbor {
 public:
  static QByteArray kodiere(const QCborValue& wert);
  static QByteArray _kopf(int major, std::uint64_t argument);
  // Negative when a sorts before b.
  static int _vergleiche(const QCborValue& a, const QCborValue& b);

 private:
  static void _schreibe(QByteArray& aus, const QCborValue& wert);
};

// The small reader for the extension map inside authenticator data: definite lengths only.
class CtapCborLeser {
 public:
  // The CBOR map that begins at byte 37; bytes after it are ignored.
  static QCborMap lies(const QByteArray& authData);
  struct Gelesen {
    QCborValue wert;
    qsizetype weiter;
  };
  static Gelesen _lies(const QByteArray& daten, qsizetype stelle, int tiefe = 0);
};

// The command layer over one connected transport.
class Ctap2 {
 public:
  // Replies larger than this are refused before they are decoded.
  static constexpr qsizetype kAntwortGrenze = 64 * 1024;

  explicit Ctap2(CtapTransport& transport) : _transport(transport) {}

  // The reply data after a status byte of 0.
  QCoro::Task<QByteArray> _befehl(QByteArray anfrage);
  // Command byte plus encoded parameters; the reply data as a map (empty data: empty map).
  QCoro::Task<QCborMap> befehl(std::uint8_t kommando, QByteArray parameter = {});
  QCoro::Task<CtapInfo> holeInfo();

  // Strict decoding of reply data: one definite item, nothing behind it.
  static QCborValue dekodiere(const QByteArray& daten);

 private:
  CtapTransport& _transport;
};

}  // namespace kelto
