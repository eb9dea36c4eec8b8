#pragma once

#include "base/async/clock.h"
#include "base/channels.h"
#include "core/fido/ctap2.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelto {

// An open HID device that exchanges 64-byte reports.
class HidGeraet {
 public:
  virtual ~HidGeraet() = default;
  // The next input report, waiting at most `frist`; fails when none arrives.
  virtual QCoro::Task<QByteArray> lies(std::chrono::milliseconds frist) = 0;
  virtual QCoro::Task<> schreibe(QByteArray bericht) = 0;
  virtual QCoro::Task<> schliesse() = 0;
};

struct UsbStick {
  QString name;
};

// The security key behind the channel "kelto/usb_hid"; the native side keeps the one open
// device.
class UsbHidGeraet final : public HidGeraet {
 public:
  static constexpr auto kKanal = "kelto/usb_hid";

  static QCoro::Task<std::vector<UsbStick>> liste(ChannelRegistry& kanaele = ChannelRegistry::instance());
  static QCoro::Task<std::unique_ptr<UsbHidGeraet>> oeffne(QString name,
                                                           ChannelRegistry& kanaele = ChannelRegistry::instance());

  explicit UsbHidGeraet(ChannelRegistry& kanaele) : _kanaele(kanaele) {}
  QCoro::Task<QByteArray> lies(std::chrono::milliseconds frist) override;
  QCoro::Task<> schreibe(QByteArray bericht) override;
  QCoro::Task<> schliesse() override;

 private:
  ChannelRegistry& _kanaele;
};

// CTAPHID: CTAP messages cut into 64-byte reports on a channel the key allocates.
class CtapHidTransport final : public CtapTransport {
 public:
  static constexpr std::uint32_t kRundruf = 0xFFFFFFFF;
  static constexpr qsizetype kGroessteNachricht = 57 + 128 * 59;
  // Command bytes of initialisation reports.
  static constexpr std::uint8_t kInit = 0x86;
  static constexpr std::uint8_t kCbor = 0x90;
  static constexpr std::uint8_t kKeepalive = 0xBB;
  static constexpr std::uint8_t kFehler = 0xBF;

  CtapHidTransport(std::unique_ptr<HidGeraet> geraet, async::Clock& uhr = async::systemClock());

  QCoro::Task<> verbinde() override;
  QCoro::Task<QByteArray> sende(QByteArray anfrage) override;
  QCoro::Task<> trenne() override;
  std::uint32_t kanal() const { return _kanal; }

  // The reports of one message (exposed for the framing tests).
  static std::vector<QByteArray> _berichte(std::uint32_t kanal, std::uint8_t kommando, const QByteArray& daten);
  // One report: channel, byte 4, then `rest`, zero-filled to 64 bytes.
  static QByteArray _bericht(std::uint32_t kanal, std::uint8_t art, QByteArrayView rest = {});
  static std::uint32_t _kanalVon(const QByteArray& bericht);
  QCoro::Task<> _schreibeNachricht(std::uint32_t kanal, std::uint8_t kommando, QByteArray daten);
  QCoro::Task<QByteArray> _leseNachricht(std::uint32_t kanal, std::uint8_t kommando);

 private:
  std::unique_ptr<HidGeraet> _geraet;
  async::Clock& _uhr;
  std::uint32_t _kanal = kRundruf;
};

}  // namespace kelto
