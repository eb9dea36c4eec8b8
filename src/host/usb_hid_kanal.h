#pragma once

#include "base/channels.h"

namespace kelto::host {

// Serves the channel "kelto/usb_hid" on Linux through hidapi (hidraw): lists the attached
// FIDO security keys, keeps one device open, and writes and reads raw 64-byte reports.
// Reads wait on a worker thread, so the event loop never blocks on a silent key.
void registriereUsbHid(ChannelRegistry& kanaele);

}  // namespace kelto::host
