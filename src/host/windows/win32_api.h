#pragma once

// The Win32 calls whose results decide what the host does. Everything goes through one
// table so that a test can steer a call the machine cannot (affinity, title-bar attribute,
// dialogs, shell, clipboard held by others, the clock of the clipboard retries).

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelto::win {

// The common file-open dialog, reduced to what the files channel does with it.
class FileOpenDialog {
 public:
  virtual ~FileOpenDialog() = default;
  virtual DWORD options() = 0;
  virtual void setOptions(DWORD options) = 0;
  // Modal; S_OK when a file was chosen.
  virtual HRESULT show(HWND owner) = 0;
  // The chosen item's file-system path; nullopt when there is no item or it has no such path.
  virtual std::optional<std::wstring> chosenPath() = 0;
};

// The system's attachment execution services for one file.
class AttachmentCheck {
 public:
  virtual ~AttachmentCheck() = default;
  virtual void setClientGuid(const GUID& guid) = 0;
  virtual void setClientTitle(const wchar_t* title) = 0;
  virtual void setLocalPath(const wchar_t* path) = 0;
  virtual void setFileName(const wchar_t* name) = 0;
  virtual void setSource(const wchar_t* source) = 0;
  // Failure: the check refused the file (and told the user why).
  virtual HRESULT saveWithUi(HWND owner) = 0;
};

struct Win32Api {
  // Start-up
  std::function<BOOL(DWORD processId)> attachConsole;
  std::function<BOOL()> isDebuggerPresent;
  std::function<BOOL()> allocConsole;
  std::function<const wchar_t*()> commandLine;

  // Window
  std::function<BOOL(HWND window, DWORD affinity)> setWindowDisplayAffinity;
  std::function<HRESULT(HWND window, DWORD attribute, const void* value, DWORD size)> dwmSetWindowAttribute;

  // Files: the factories give nullptr when the COM object cannot be created.
  std::function<std::unique_ptr<FileOpenDialog>()> createFileOpenDialog;
  std::function<std::unique_ptr<AttachmentCheck>()> createAttachmentCheck;
  std::function<BOOL(SHELLEXECUTEINFOW* info)> shellExecuteEx;
  std::function<DWORD(const wchar_t* path)> getFileAttributes;
  std::function<BOOL(const wchar_t* path, GET_FILEEX_INFO_LEVELS level, void* data)> getFileAttributesEx;

  // Clipboard
  std::function<BOOL(HWND owner)> openClipboard;
  std::function<HANDLE(UINT format, HANDLE data)> setClipboardData;
  std::function<void(DWORD milliseconds)> sleep;

  // The table of the real system calls.
  static Win32Api system();
};

// The table in use: the system's unless a test replaced it.
Win32Api& win32();

// Replaces the table in use for its lifetime.
class ScopedWin32Api {
 public:
  explicit ScopedWin32Api(Win32Api replacement);
  ~ScopedWin32Api();
  ScopedWin32Api(const ScopedWin32Api&) = delete;
  ScopedWin32Api& operator=(const ScopedWin32Api&) = delete;

 private:
  Win32Api _saved;
};

}  // namespace kelto::win
