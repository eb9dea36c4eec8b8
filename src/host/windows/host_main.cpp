/*
 * Runs the program from start to exit code: console, COM, project, window, then the message loop
 * until WM_QUIT arrives. The arguments pass from the command line into the project before the
 * window is built, because HostWindow takes its copy of the project in its constructor.
 */
#include "host/windows/host_main.h"

#include "host/windows/host_window.h"
#include "host/windows/text.h"
#include "host/windows/win32_api.h"

#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace kelto::win {

void openConsole(Embedding& embedding) {
  // The streams are redirected only once this process has a new console; otherwise they stay as
  // they were.
  if (!win32().allocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
  embedding.resyncOutputStreams();
}

std::vector<std::string> commandLineArguments() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(win32().commandLine(), &count);
  if (!arguments) return {};
  std::vector<std::string> result;
  // Starts at 1 to skip the program's own name. Arguments that do not convert still take up a
  // place, so the positions of the others hold.
  for (int i = 1; i < count; ++i) result.push_back(toUtf8(arguments[i]));
  // CommandLineToArgvW returns the pointers and the strings in one block, so a single LocalFree
  // releases everything.
  LocalFree(arguments);
  return result;
}

int hostMain(Embedding& embedding) {
  // The parent's console is tried first. A new one is opened only when that fails and a debugger
  // is attached, so a normal start from the desktop shows no console.
  if (!win32().attachConsole(ATTACH_PARENT_PROCESS) && win32().isDebuggerPresent()) openConsole(embedding);
  // Start-up goes on without COM; only the file dialog and the attachment check need it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  Project project = makeProject(L"data");
  project.entryPointArguments = commandLineArguments();

  auto window = std::make_unique<HostWindow>(embedding, project);
  if (!window->create(L"kelto", POINT{10, 10}, SIZE{1280, 720})) {
    window.reset();
    return 1;
  }
  // Set only after create succeeded, so tearing down a window that failed to start posts no quit
  // message. From here on WM_DESTROY posts WM_QUIT, which makes GetMessageW return 0 and ends the
  // loop.
  window->setQuitWhenClosed(true);

  MSG message;
  // GetMessageW gives -1 on a fault; looping on it would spin forever.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  CoUninitialize();
  window.reset();
  return 0;
}

}  // namespace kelto::win
