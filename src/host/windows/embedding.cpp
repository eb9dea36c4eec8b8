/*
 * Derives the engine's paths from the data folder, ties a handler to a named channel and looks up
 * call arguments by text key.
 */
#include "host/windows/embedding.h"

namespace kelto::win {

Project makeProject(const std::wstring& dataFolder) {
  Project project;
  project.dataFolder = dataFolder;
  project.assetsPath = dataFolder + L"\\" + kAssetFolderName;
  project.icuDataPath = dataFolder + L"\\icudtl.dat";
  project.appLibraryPath = dataFolder + L"\\app.so";
  return project;
}

MethodChannel::MethodChannel(Messenger& messenger, std::string name) : _messenger(&messenger), _name(std::move(name)) {}

void MethodChannel::setHandler(MethodHandler handler) {
  // The messenger holds the handler weakly, so this member keeps it alive; setting another
  // releases the earlier one.
  _handler = std::make_shared<const MethodHandler>(std::move(handler));
  _messenger->setMethodHandler(_name, _handler);
}

const EncodableValue* findArgument(const EncodableValue& arguments, const char* key) {
  const auto* map = std::get_if<EncodableMap>(&arguments);
  if (!map) return nullptr;
  // The first match wins, and the returned pointer is valid only as long as `arguments` is.
  for (const auto& [k, v] : *map) {
    const auto* text = std::get_if<std::string>(&k);
    if (text && *text == key) return &v;
  }
  return nullptr;
}

}  // namespace kelto::win
