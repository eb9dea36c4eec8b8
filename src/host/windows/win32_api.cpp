/*
 * Supplies the table of system calls that the host uses, and the COM objects behind two of its
 * entries. system() fills the table with thin lambdas over the real functions; win32() hands out
 * the one shared instance, and ScopedWin32Api swaps its contents for a while. The dialog and the
 * attachment check are wrapped in classes that own their COM pointer, so callers deal only with
 * the plain interfaces and unique_ptr.
 */
#include "host/windows/win32_api.h"

#include <dwmapi.h>
#include <shobjidl.h>

namespace kelto::win {
namespace {

// Deleter that gives back one COM reference instead of calling delete, which lets unique_ptr own
// an interface pointer.
template <typename T>
struct ComRelease {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

class SystemFileOpenDialog : public FileOpenDialog {
 public:
  // Takes over the caller's reference without adding one; the caller must not release it as well.
  explicit SystemFileOpenDialog(IFileOpenDialog* dialog) : _dialog(dialog) {}

  DWORD options() override {
    // Starts at 0 so that a failed query gives no options and not an undefined value.
    FILEOPENDIALOGOPTIONS current = 0;
    _dialog->GetOptions(&current);
    return current;
  }
  void setOptions(DWORD options) override { _dialog->SetOptions(options); }
  HRESULT show(HWND owner) override { return _dialog->Show(owner); }

  std::optional<std::wstring> chosenPath() override {
    IShellItem* raw = nullptr;
    // GetResult hands over a reference, which item takes at once so that the early return below
    // releases it too.
    if (FAILED(_dialog->GetResult(&raw)) || !raw) return std::nullopt;
    ComPtr<IShellItem> item(raw);
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
    // The path is allocated by the shell and has to be freed with CoTaskMemFree, so the text is
    // copied first.
    std::wstring copy(path);
    CoTaskMemFree(path);
    return copy;
  }

 private:
  ComPtr<IFileOpenDialog> _dialog;
};

class SystemAttachmentCheck : public AttachmentCheck {
 public:
  // Takes over the caller's reference, as the dialog wrapper does.
  explicit SystemAttachmentCheck(IAttachmentExecute* services) : _services(services) {}

  void setClientGuid(const GUID& guid) override { _services->SetClientGuid(guid); }
  void setClientTitle(const wchar_t* title) override { _services->SetClientTitle(title); }
  void setLocalPath(const wchar_t* path) override { _services->SetLocalPath(path); }
  void setFileName(const wchar_t* name) override { _services->SetFileName(name); }
  void setSource(const wchar_t* source) override { _services->SetSource(source); }
  HRESULT saveWithUi(HWND owner) override { return _services->SaveWithUI(owner); }

 private:
  ComPtr<IAttachmentExecute> _services;
};

// Creates a COM object inside this process and returns it with one reference that the caller owns,
// or nullptr on any failure, such as COM not being initialised on this thread. interfaceId has to
// be the id of Interface, because the cast to void** hides a mismatch from the compiler.
template <typename Interface>
Interface* createInProcess(const CLSID& classId, const IID& interfaceId) {
  Interface* object = nullptr;
  if (FAILED(
          CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, interfaceId, reinterpret_cast<void**>(&object)))) {
    return nullptr;
  }
  return object;
}

// Built from the system calls on first use. It is returned by reference so that a replacement is
// seen by every later win32() call.
Win32Api& current() {
  static Win32Api table = Win32Api::system();
  return table;
}

}  // namespace

Win32Api Win32Api::system() {
  Win32Api api;
  api.attachConsole = [](DWORD id) { return AttachConsole(id); };
  api.isDebuggerPresent = [] { return IsDebuggerPresent(); };
  api.allocConsole = [] { return AllocConsole(); };
  api.commandLine = [] { return static_cast<const wchar_t*>(GetCommandLineW()); };
  api.setWindowDisplayAffinity = [](HWND window, DWORD affinity) { return SetWindowDisplayAffinity(window, affinity); };
  api.dwmSetWindowAttribute = [](HWND window, DWORD attribute, const void* value, DWORD size) {
    return DwmSetWindowAttribute(window, attribute, value, size);
  };
  api.createFileOpenDialog = []() -> std::unique_ptr<FileOpenDialog> {
    IFileOpenDialog* dialog = createInProcess<IFileOpenDialog>(CLSID_FileOpenDialog, IID_IFileOpenDialog);
    // The wrapper receives the only reference; a null pointer becomes an empty unique_ptr, which
    // the files channel tests for.
    return dialog ? std::make_unique<SystemFileOpenDialog>(dialog) : nullptr;
  };
  api.createAttachmentCheck = []() -> std::unique_ptr<AttachmentCheck> {
    IAttachmentExecute* services =
        createInProcess<IAttachmentExecute>(CLSID_AttachmentServices, IID_IAttachmentExecute);
    return services ? std::make_unique<SystemAttachmentCheck>(services) : nullptr;
  };
  api.shellExecuteEx = [](SHELLEXECUTEINFOW* info) { return ShellExecuteExW(info); };
  api.getFileAttributes = [](const wchar_t* path) { return GetFileAttributesW(path); };
  api.getFileAttributesEx = [](const wchar_t* path, GET_FILEEX_INFO_LEVELS level, void* data) {
    return GetFileAttributesExW(path, level, data);
  };
  api.openClipboard = [](HWND owner) { return OpenClipboard(owner); };
  api.setClipboardData = [](UINT format, HANDLE data) { return SetClipboardData(format, data); };
  api.sleep = [](DWORD milliseconds) { Sleep(milliseconds); };
  return api;
}

Win32Api& win32() { return current(); }

// The old table is moved out before the replacement moves in. The table object itself stays put,
// so a reference obtained from win32() remains valid and sees the new functions. Nested
// replacements have to end in reverse order, as scopes do, for each to restore the right table.
ScopedWin32Api::ScopedWin32Api(Win32Api replacement) : _saved(std::move(current())) {
  current() = std::move(replacement);
}

ScopedWin32Api::~ScopedWin32Api() { current() = std::move(_saved); }

}  // namespace kelto::win
