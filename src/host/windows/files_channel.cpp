/*
 * Answers the calls on one method channel: picking a file through the system dialog, and opening a
 * file with the user's program for it. onCall sorts the calls by name, unpacks the arguments and
 * hands over to choose, which sends its own reply, or to open, whose bool becomes the reply. The
 * system calls that decide an outcome go through the win32() table, so a replaced table steers
 * both paths. The only state kept between calls is _busy, which holds the channel to one dialog at
 * a time.
 */
#include "host/windows/files_channel.h"

#include "host/windows/text.h"
#include "host/windows/win32_api.h"

namespace kelto::win {
namespace {

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);

// A missing key and a value of another type both end as an empty text, as does text that toUtf16
// cannot convert, so callers test only for empty.
std::wstring textArgument(const EncodableValue& arguments, const char* key) {
  const EncodableValue* value = findArgument(arguments, key);
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  return text ? toUtf16(*text) : std::wstring();
}

// True only for a bool that is present and set; a missing key or another type counts as false.
bool boolArgument(const EncodableValue& arguments, const char* key) {
  const EncodableValue* value = findArgument(arguments, key);
  const auto* flag = value ? std::get_if<bool>(value) : nullptr;
  return flag && *flag;
}

// Accepts both separators: "C:\a/b.txt" gives "b.txt". A path without a separator comes back
// whole, and one that ends in a separator gives an empty text.
std::wstring lastPathPart(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

FilesChannel::FilesChannel(Messenger& messenger, WindowHandleSource windowHandle)
    : _channel(messenger, "kelto/dateien"), _windowHandle(std::move(windowHandle)) {
  // The handler captures this, so the object has to stay at its address for as long as the channel
  // can call it.
  _channel.setHandler(
      [this](const MethodCall& call, std::unique_ptr<MethodResult> result) { onCall(call, std::move(result)); });
}

void FilesChannel::onCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method == "waehlen") {
    if (_busy) {
      result->error("laeuft", "Es ist schon eine Auswahl offen");
      return;
    }
    // The dialog's modal loop can deliver further calls on this channel before choose returns.
    _busy = true;
    // The owner window is asked for at the time of the call, not stored. choose only borrows the
    // result and answers it exactly once on each of its paths, so nothing may reply after it here.
    choose(_windowHandle(), *result);
    _busy = false;
  } else if (call.method == "gibFrei") {
    // choose hands out the picked file's own path and makes no copy, so there is nothing to
    // release and the call just succeeds.
    result->success();
  } else if (call.method == "oeffne") {
    const bool asText = boolArgument(call.arguments, "alsText");
    const std::wstring name = textArgument(call.arguments, "name");
    const std::wstring path = textArgument(call.arguments, "pfad");
    result->success(open(_windowHandle(), path, name, asText));
  } else {
    result->notImplemented();
  }
}

void FilesChannel::choose(HWND owner, MethodResult& result) {
  std::unique_ptr<FileOpenDialog> dialog = win32().createFileOpenDialog();
  if (!dialog) {
    result.error("keineAuswahl", "Kein Dateidialog auf diesem Rechner");
    return;
  }
  // The new flags are added to the dialog's current ones; setting them alone would drop its
  // defaults.
  dialog->setOptions(dialog->options() | kFileDialogOptions);
  const HRESULT shown = dialog->show(owner);
  // Cancelling is a normal outcome and gives a success without a value. It needs its own test
  // ahead of SUCCEEDED, because kCancelled is a failure code and would otherwise be reported as an
  // error.
  if (shown == kCancelled) {
    result.success();
    return;
  }
  std::optional<std::wstring> path;
  // A failed dialog and an item without a file-system path both leave path empty and share the
  // error below.
  if (SUCCEEDED(shown)) path = dialog->chosenPath();
  if (!path) {
    result.error("keineAuswahl", "Der Dateidialog lieferte keinen Pfad");
    return;
  }
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!win32().getFileAttributesEx(path->c_str(), GetFileExInfoStandard, &attributes)) {
    result.error("unlesbar", "Die gewaehlte Datei laesst sich nicht lesen");
    return;
  }
  // The size comes in two 32-bit halves. The high one is widened before the shift, since shifting
  // a 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301.
  const std::int64_t size =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow);
  const std::wstring name = lastPathPart(*path);
  result.success(EncodableMap{
      {"pfad", toUtf8(path->c_str())},
      {"name", toUtf8(name.c_str())},
      {"groesse", size},
      {"zettel", ""},
      {"kopiert", false},
  });
}

// False means the file could not be handed on: empty path, no such file, no attachment check
// available, or a shell failure. True also covers a refusal by the check and a cancel by the user,
// as both have already been dealt with on screen.
bool FilesChannel::open(HWND owner, const std::wstring& path, const std::wstring& name, bool asText) {
  if (path.empty()) return false;
  if (win32().getFileAttributes(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  std::unique_ptr<AttachmentCheck> check = win32().createAttachmentCheck();
  // Without the check the file is not opened at all; there is no way round it to the shell call.
  if (!check) return false;
  check->setClientGuid(kAttachmentClientGuid);
  check->setClientTitle(L"Kelto");
  check->setLocalPath(path.c_str());
  if (!name.empty()) check->setFileName(name.c_str());
  // Whatever its real origin, a received file is treated as coming from the internet.
  check->setSource(L"about:internet");
  // A refusal is explained to the user by the check itself; the call has still been served.
  if (FAILED(check->saveWithUi(owner))) return true;

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.hwnd = owner;
  info.lpFile = path.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (asText) {
    // lpClass is read only with this mask bit set; the file then opens with the program for .txt,
    // whatever its own extension.
    info.fMask |= SEE_MASK_CLASSNAME;
    info.lpClass = L".txt";
  }
  if (win32().shellExecuteEx(&info)) return true;
  // A user who cancels in a shell prompt has made a choice, so that counts as served. The error
  // code has to be read straight after the failed call, before another call can overwrite it.
  return GetLastError() == ERROR_CANCELLED;
}

}  // namespace kelto::win
