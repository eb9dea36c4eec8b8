/*
 * Copies text to the clipboard or empties it at the application's call and answers with a bool for
 * success. Both paths open the clipboard with retries, change it and close it again. Copying
 * places three marker formats and then the text, each in a global memory block of its own.
 */
#include "host/windows/clipboard_channel.h"

#include "host/windows/text.h"
#include "host/windows/win32_api.h"

#include <cstring>

namespace kelto::win {
namespace {

// Another program may hold the clipboard for a moment; give it up to 5 x 20 ms.
bool openClipboard(HWND owner) {
  for (int attempt = 0; attempt < kClipboardOpenAttempts; ++attempt) {
    if (win32().openClipboard(owner)) return true;
    win32().sleep(kClipboardRetryMilliseconds);
  }
  return false;
}

bool putBlock(UINT format, const void* data, std::size_t size) {
  // SetClipboardData requires movable memory. Until it succeeds the block is ours and every
  // failure frees it; afterwards it must not be freed here.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return false;
  void* target = GlobalLock(block);
  if (!target) {
    GlobalFree(block);
    return false;
  }
  std::memcpy(target, data, size);
  GlobalUnlock(block);
  if (win32().setClipboardData(format, block)) return true;  // the block now belongs to the system
  GlobalFree(block);
  return false;
}

}  // namespace

ClipboardChannel::ClipboardChannel(Messenger& messenger, WindowHandleSource windowHandle)
    : _channel(messenger, "kelto/ablage"), _windowHandle(std::move(windowHandle)) {
  _channel.setHandler(
      [this](const MethodCall& call, std::unique_ptr<MethodResult> result) { onCall(call, std::move(result)); });
}

void ClipboardChannel::onCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method == "kopiere") {
    const EncodableValue* value = findArgument(call.arguments, "text");
    const auto* text = value ? std::get_if<std::string>(value) : nullptr;
    // A missing or non-text argument answers false, not an error.
    result->success(text ? copy(*text) : false);
  } else if (call.method == "leere") {
    result->success(clear());
  } else {
    result->notImplemented();
  }
}

bool ClipboardChannel::copy(const std::string& text) {
  const std::wstring wide = toUtf16(text);
  HWND owner = _windowHandle();
  // Leaves before the clipboard is opened, so an empty text keeps what is there.
  if (wide.empty()) return false;
  if (!openClipboard(owner)) return false;
  // Order matters: emptying makes the owner window the clipboard's owner and drops the old
  // content, and the text goes in only after all three markers. The size counts the terminator:
  // "abc" gives (3 + 1) * 2 = 8 bytes.
  const bool done = EmptyClipboard() && putFlag(L"ExcludeClipboardContentFromMonitorProcessing", 1) &&
                    putFlag(L"CanIncludeInClipboardHistory", 0) && putFlag(L"CanUploadToCloudClipboard", 0) &&
                    putText(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  // Half a secret's markings must not stay behind: without them the text could reach the history.
  if (!done) EmptyClipboard();
  CloseClipboard();
  return done;
}

bool ClipboardChannel::clear() {
  HWND owner = _windowHandle();
  if (!openClipboard(owner)) return false;
  const bool emptied = EmptyClipboard() != 0;
  CloseClipboard();
  return emptied;
}

bool ClipboardChannel::putFlag(const wchar_t* formatName, std::int32_t value) {
  // Registering a name again yields the same format number, so nothing needs to be cached.
  const UINT format = RegisterClipboardFormatW(formatName);
  if (format == 0) return false;
  return putBlock(format, &value, sizeof(value));
}

bool ClipboardChannel::putText(UINT format, const void* data, std::size_t size) {
  if (format == 0) return false;
  return putBlock(format, data, size);
}

}  // namespace kelto::win
