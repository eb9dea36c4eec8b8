#pragma once

#include "base/errors.h"
#include "base/json.h"
#include "core/models/zeit.h"
#include "core/zahlung/zahlungsanfrage.h"
#include "core/zahlung/zahlungsbeleg.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kelto {

// Unreadable payload bytes; the receive path treats the message as unreadable.
KELTO_FAILURE_KIND(PayloadFormatException, KeltoException);

// What a payload says. The wire code of a kind is its declaration index + 1, so the
// order of the values is part of the format.
class PayloadKind {
 public:
  enum Wert : std::uint8_t {
    text,
    contactRequest,
    contactAccept,
    contactDecline,
    deliveryReceipt,
    readReceipt,
    anhang,
    spiegel,
    reaktion,
    bearbeitung,
    widerruf,
    tippt,
    anheften,
    umfrage,
    stimme,
    gruppe,
    gruppenStand,
    gruppenAustritt,
    loeschanfrage,
    geraeteliste,
  };
  static constexpr int kAnzahl = 20;

  constexpr PayloadKind(Wert wert) : _wert(wert) {}  // implicit: PayloadKind::text is a PayloadKind

  constexpr Wert wert() const { return _wert; }
  constexpr int code() const { return static_cast<int>(_wert) + 1; }
  QString name() const;
  QString toString() const;  // "PayloadKind.text"

  static std::optional<PayloadKind> byCode(int code);
  static const std::array<PayloadKind, kAnzahl>& values();

  friend constexpr bool operator==(PayloadKind a, PayloadKind b) { return a._wert == b._wert; }

 private:
  Wert _wert;
};

// The plaintext of one Signal message: a kind byte, a compact JSON object, the end mark
// 0x80 and zero padding to a multiple of 256 bytes. Immutable; the factories and
// `gestempelt` make new payloads.
class Payload {
 public:
  using Lebensdauer = std::optional<std::chrono::microseconds>;

  // ---- factories (the caller passes ids the core made and times in UTC) ----
  static Payload text(const QString& id, const QString& text, Zeit zeit, const std::optional<QString>& antwortAuf,
                      Lebensdauer lebensdauer);
  static Payload umfrage(const QString& id, const QString& umfrageJson, Zeit zeit,
                         const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer);
  static Payload anhang(const QString& id, const QString& rezept, Zeit zeit, Lebensdauer lebensdauer,
                        const std::optional<QString>& antwortAuf = std::nullopt);
  static Payload zahlung(const QString& id, const Zahlungsanfrage& anfrage, Zeit zeit,
                         const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer);
  static Payload beleg(const QString& id, const Zahlungsbeleg& beleg, Zeit zeit,
                       const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer);
  static Payload spiegel(const QString& zielChat, const Payload& innere);
  static Payload inGruppe(const QString& gruppe, const Payload& innere);
  static Payload geraeteliste(const QString& id, const json::Json& liste, Zeit zeit);
  static Payload reaktion(const QString& id, const QString& ziel, const QString& reaktion, Zeit zeit);
  static Payload stimme(const QString& id, const QString& umfrageId, const QList<std::int64_t>& auswahl, Zeit zeit);
  static Payload widerruf(const QString& id, const QString& ziel, Zeit zeit);
  static Payload anheften(const QString& id, const QString& ziel, bool anheften, Zeit zeit);
  static Payload bearbeitung(const QString& id, const QString& ziel, const QString& neuerText, Zeit zeit);
  static Payload tippt(const QString& id, bool tippt, Zeit zeit);
  static Payload gruppenStand(const QString& id, const QString& gruppe, const QString& stand, Zeit zeit);
  static Payload gruppenAustritt(const QString& id, const QString& gruppe, Zeit zeit);
  // `gruppe` only for a delivery receipt of a group message.
  static Payload control(PayloadKind art, const QString& id, Zeit zeit, const QStringList& refs = {},
                         const QString& text = {}, const std::optional<QString>& gruppe = std::nullopt);

  // A copy with the device-list stamps and the session proof replaced (nullopt clears).
  Payload gestempelt(std::optional<std::int64_t> bekannteEpoche, std::optional<std::int64_t> listenEpoche,
                     const std::optional<QString>& listenHash,
                     const std::optional<QString>& sitzungsNachweis = std::nullopt) const;

  QByteArray toBytes() const;
  static Payload fromBytes(QByteArrayView bytes);

  // ---- fields ----
  PayloadKind art() const { return _art; }
  const QString& id() const { return _id; }
  Zeit zeit() const { return _zeit; }
  const QString& text() const { return _text; }
  const QStringList& refs() const { return _refs; }
  std::optional<std::int64_t> lebensdauer() const { return _lebensdauer; }
  const std::optional<QString>& zielChat() const { return _zielChat; }
  const std::optional<QString>& antwortAuf() const { return _antwortAuf; }
  const std::optional<QString>& gruppe() const { return _gruppe; }
  std::optional<std::int64_t> listenEpoche() const { return _listenEpoche; }
  const std::optional<QString>& listenHash() const { return _listenHash; }
  std::optional<std::int64_t> bekannteEpoche() const { return _bekannteEpoche; }
  const std::optional<QString>& sitzungsNachweis() const { return _sitzungsNachweis; }
  const std::optional<QString>& zahlungJson() const { return _zahlungJson; }
  const std::optional<QString>& belegJson() const { return _belegJson; }

  // ---- derived reads ----
  // The wrapped payload of a spiegel or gruppe payload; PayloadFormatException otherwise.
  Payload innere() const;
  // `text` as a JSON array of at most 10 integers, whatever the kind; nullopt otherwise.
  std::optional<QList<std::int64_t>> auswahl() const;
  // `text` of a geraeteliste payload as a JSON object; nullopt otherwise.
  std::optional<json::Json> geraetelisteRoh() const;
  // The payment request or receipt of a text payload; nullopt when absent or unreadable.
  std::optional<Zahlungsanfrage> zahlungsanfrage() const;
  std::optional<Zahlungsbeleg> zahlungsbeleg() const;

  bool operator==(const Payload&) const = default;

  // A message id: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
  static bool istKennung(QStringView text);
  // A group id: "g-" and 22 of those characters.
  static bool istGruppenKennung(QStringView text);

 private:
  Payload(PayloadKind art, QString id, Zeit zeit) : _art(art), _id(std::move(id)), _zeit(zeit) {}

  static Payload lies(QByteArrayView bytes);
  static Payload huelle(PayloadKind art, const Payload& innere);
  static Payload mitText(PayloadKind art, const QString& id, const QString& text, Zeit zeit,
                         const std::optional<QString>& antwortAuf, Lebensdauer lebensdauer);
  static Payload mitZiel(PayloadKind art, const QString& id, const QString& ziel, const QString& text, Zeit zeit);

  PayloadKind _art;
  QString _id;
  Zeit _zeit;
  QString _text;
  QStringList _refs;
  std::optional<std::int64_t> _lebensdauer;
  std::optional<QString> _zielChat;
  std::optional<QString> _antwortAuf;
  std::optional<QString> _gruppe;
  std::optional<std::int64_t> _listenEpoche;
  std::optional<QString> _listenHash;
  std::optional<std::int64_t> _bekannteEpoche;
  std::optional<QString> _sitzungsNachweis;
  std::optional<QString> _zahlungJson;
  std::optional<QString> _belegJson;
};

}  // namespace kelto
