// The toolkit adapter of a build without the toolkit's engine: the program starts, finds
// no engine and ends with exit code 1 before any window is shown. The build with the
// toolkit links its own adapter in place of this file.
#include "host/windows/embedding.h"

#include <shellscalingapi.h>

namespace kelto::win {
namespace {

class NoEngineController : public ViewController {
 public:
  Engine* engine() override { return nullptr; }
  HWND viewHandle() override { return nullptr; }
  void forceRedraw() override {}
  std::optional<LRESULT> handleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override { return std::nullopt; }
};

class EmbeddingWithoutEngine : public Embedding {
 public:
  std::unique_ptr<ViewController> createViewController(int, int, const Project&) override {
    return std::make_unique<NoEngineController>();
  }
  UINT dpiForMonitor(HMONITOR monitor) override {
    UINT x = 96;
    UINT y = 96;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return 96;
    return x;
  }
  void resyncOutputStreams() override {}
  std::vector<NativePlugin> nativePlugins() override { return {}; }
};

}  // namespace

Embedding& toolkitEmbedding() {
  static EmbeddingWithoutEngine embedding;
  return embedding;
}

}  // namespace kelto::win
