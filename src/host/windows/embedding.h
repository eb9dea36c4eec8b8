#pragma once

// What the host uses of the UI toolkit's Windows embedding. The embedding itself lives
// outside this program's sources; the host sees only these operations.

#include "host/windows/encodable_value.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelto::win {

// What the engine runs: paths under the data folder and the arguments for the app's entry point.
struct Project {
  std::wstring dataFolder;
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring appLibraryPath;
  std::string entryPoint;
  std::vector<std::string> entryPointArguments;
};

// Folder name of the engine's assets inside the data folder.
inline constexpr wchar_t kAssetFolderName[] = L"app_assets";

// Builds the project over `dataFolder`; the arguments stay empty.
Project makeProject(const std::wstring& dataFolder);

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// The answer to one method call. Exactly one of the three is called, exactly once.
class MethodResult {
 public:
  virtual ~MethodResult() = default;
  virtual void success(EncodableValue value = {}) = 0;
  virtual void error(const std::string& code, const std::string& message) = 0;
  virtual void notImplemented() = 0;
};

using MethodHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// The engine's messenger, with the standard method codec already applied: calls arrive decoded.
// It holds handlers weakly, so a channel that goes first simply stops being served and a
// channel that outlives the engine never touches a messenger that is gone.
class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual void setMethodHandler(const std::string& channel, std::weak_ptr<const MethodHandler> handler) = 0;
};

// The host end of one named method channel.
class MethodChannel {
 public:
  MethodChannel(Messenger& messenger, std::string name);
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return _name; }
  void setHandler(MethodHandler handler);

 private:
  Messenger* _messenger;
  std::string _name;
  std::shared_ptr<const MethodHandler> _handler;
};

class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Messenger& messenger() = 0;
  virtual PluginRegistrar* registrar(const std::string& name) = 0;
  // Runs `callback` once on the UI thread after the next frame has been drawn.
  virtual void setNextFrameCallback(std::function<void()> callback) = 0;
  virtual void reloadSystemFonts() = 0;
};

// Owns the engine and its view; destroying it removes the view and stops the engine.
class ViewController {
 public:
  virtual ~ViewController() = default;
  virtual Engine* engine() = 0;   // nullptr when the engine did not start
  virtual HWND viewHandle() = 0;  // nullptr when there is no view
  virtual void forceRedraw() = 0;
  // A top-level window message offered to the engine first; a value when it handled it.
  virtual std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
};

// A native plug-in library, known by the registrar name it expects and its registration function.
struct NativePlugin {
  std::string registrarName;
  std::function<void(PluginRegistrar* registrar)> registerWith;
};

class Embedding {
 public:
  virtual ~Embedding() = default;
  virtual std::unique_ptr<ViewController> createViewController(int width, int height, const Project& project) = 0;
  virtual UINT dpiForMonitor(HMONITOR monitor) = 0;
  virtual void resyncOutputStreams() = 0;
  // The five native plug-ins in registration order: secure storage, screen information, URL
  // launching, web cryptography, window management.
  virtual std::vector<NativePlugin> nativePlugins() = 0;
};

// The embedding the program runs on, provided by the toolkit adapter linked into the program.
Embedding& toolkitEmbedding();

}  // namespace kelto::win
