#pragma once

#include "host/windows/embedding.h"
#include "host/windows/files_channel.h"

#include <windows.h>

#include <memory>

namespace kelto::win {

// Host end of "kelto/ablage": puts a secret text on the clipboard, marked so that history,
// cloud synchronisation and clipboard monitors leave it alone, and empties it again.
class ClipboardChannel {
 public:
  ClipboardChannel(Messenger& messenger, WindowHandleSource windowHandle);

  void onCall(const MethodCall& call, std::unique_ptr<MethodResult> result);
  static bool putFlag(const wchar_t* formatName, std::int32_t value);
  static bool putText(UINT format, const void* data, std::size_t size);

 private:
  bool copy(const std::string& text);
  bool clear();

  MethodChannel _channel;
  WindowHandleSource _windowHandle;
};

inline constexpr int kClipboardOpenAttempts = 5;
inline constexpr DWORD kClipboardRetryMilliseconds = 20;

}  // namespace kelto::win
