#pragma once

#include "core/fido/ctap2.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <functional>
#include <vector>

namespace kelto {

// CTAP2 messages in ISO 7816-4 APDUs to the FIDO applet of an ISO-DEP tag.
class CtapNfcTransport final : public CtapTransport {
 public:
  // One APDU out, the tag's response (data and status word) back.
  using Austausch = std::function<QCoro::Task<QByteArray>(QByteArray apdu)>;

  // The most data one short APDU carries; longer messages are sent as a chain.
  static constexpr qsizetype kKurzGrenze = 255;
  // A reply that keeps announcing more data is given up after this many GET RESPONSEs.
  static constexpr int kWeiterGrenze = 512;

  explicit CtapNfcTransport(Austausch austausch) : _austausch(std::move(austausch)) {}

  static const QByteArray& fidoAid();

  QCoro::Task<> verbinde() override;
  QCoro::Task<QByteArray> sende(QByteArray anfrage) override;
  QCoro::Task<> trenne() override { co_return; }

  // The APDUs of one message: one short APDU up to 255 bytes, otherwise blocks of 255
  // bytes with CLA 0x90 and a final block with CLA 0x80.
  static std::vector<QByteArray> _apdus(const QByteArray& nachricht);
  // Fails unless the response ends in 90 00 or 61 xx.
  static void _pruefeStatuswort(const QByteArray& antwort);

 private:
  Austausch _austausch;
};

}  // namespace kelto
