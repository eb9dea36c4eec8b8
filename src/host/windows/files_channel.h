#pragma once

#include "host/windows/embedding.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace kelto::win {

using WindowHandleSource = std::function<HWND()>;

// Host end of "kelto/dateien": the system's file-open dialog, and opening a file with the
// user's program for it after the attachment check.
class FilesChannel {
 public:
  FilesChannel(Messenger& messenger, WindowHandleSource windowHandle);

  void onCall(const MethodCall& call, std::unique_ptr<MethodResult> result);
  void choose(HWND owner, MethodResult& result);
  static bool open(HWND owner, const std::wstring& path, const std::wstring& name, bool asText);

 private:
  MethodChannel _channel;
  WindowHandleSource _windowHandle;
  bool _busy = false;
};

// Options added to the dialog's own: one existing file-system file, the current folder left
// alone, nothing added to the recent documents.
inline constexpr DWORD kFileDialogOptions = 0x2001848;
// Identifies this program to the attachment services.
inline constexpr GUID kAttachmentClientGuid = {
    0x6B1D5E0A, 0x3C2F, 0x4E57, {0x9A, 0x8D, 0x2F, 0x4B, 0x7C, 0x1E, 0x9D, 0x30}};

}  // namespace kelto::win
