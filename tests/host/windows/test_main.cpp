#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Second role of the test program: another process that holds the clipboard open until told
// to let go. Arguments: the names of the "holding" and the "let go" events.
int holdClipboard(const wchar_t* holdingName, const wchar_t* letGoName) {
  HANDLE holding = OpenEventW(EVENT_MODIFY_STATE, FALSE, holdingName);
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, letGoName);
  if (!holding || !letGo) return 2;
  if (!OpenClipboard(nullptr)) return 3;
  SetEvent(holding);
  WaitForSingleObject(letGo, INFINITE);
  CloseClipboard();
  return 0;
}

LONG WINAPI endOnCrash(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "crash: exception %08lx at %p\n", exception->ExceptionRecord->ExceptionCode,
               exception->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  // A crash ends the process at once instead of waiting for a debugger or a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(endOnCrash);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide && count == 4 && std::wstring(wide[1]) == L"--halte-ablage") return holdClipboard(wide[2], wide[3]);
  LocalFree(wide);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
