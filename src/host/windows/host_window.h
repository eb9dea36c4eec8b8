#pragma once

#include "host/windows/clipboard_channel.h"
#include "host/windows/embedding.h"
#include "host/windows/files_channel.h"
#include "host/windows/win32_window.h"

#include <memory>

namespace kelto::win {

// The program's window: runs the engine in its client area, serves the three channels and
// shows itself once the engine has drawn a frame.
class HostWindow : public Win32Window {
 public:
  HostWindow(Embedding& embedding, const Project& project);
  ~HostWindow() override;

  void onWindowCall(const MethodCall& call, std::unique_ptr<MethodResult> result);

 protected:
  LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool afterCreate() override;
  void beforeDestroy() override;

 private:
  Project _project;
  std::unique_ptr<ViewController> _viewController;
  std::unique_ptr<MethodChannel> _windowChannel;
  std::unique_ptr<FilesChannel> _filesChannel;
  std::unique_ptr<ClipboardChannel> _clipboardChannel;
};

void registerNativePlugins(Embedding& embedding, Engine& engine);

}  // namespace kelto::win
