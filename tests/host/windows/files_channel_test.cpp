/*
 * Exercises the channel kelto/dateien: choosing a file, releasing it and opening it. The fixture
 * replaces four entries of the system table with lambdas that read steering fields set by the test
 * and record what the channel asked for. A call goes through the stub messenger into the channel,
 * from there into the table, and comes back as an Answer with the result and the number of times
 * it was given. Steering fields have to be set before the call, since the lambdas read them while
 * they run. One last test uses the system's own dialog, without showing it.
 */
#include "host/windows/files_channel.h"
#include "host/windows/win32_api.h"
#include "stub_embedding.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelto::win {
namespace {

using test::Answer;
using test::StubMessenger;

// A made-up handle that the scripted calls only compare and store.
const HWND kOwner = reinterpret_cast<HWND>(0x4242);

// A file dialog whose outcome the test decides.
struct DialogScript {
  // Not zero, so a test can tell options that were kept from options that were replaced.
  DWORD initialOptions = 0x40000;
  HRESULT show = S_OK;
  std::optional<std::wstring> path;
  std::function<void()> whileOpen;  // runs inside show(), like calls arriving during the modal loop
  // What the host did with it.
  std::vector<DWORD> setOptions;
  std::vector<HWND> owners;
  // Counted by the fixture's factory, so a choice refused before a dialog is made leaves it
  // unchanged.
  int created = 0;
};

// Works on a reference to the fixture's script, so what it records is still there after the
// channel has dropped the dialog object.
class ScriptedDialog : public FileOpenDialog {
 public:
  explicit ScriptedDialog(DialogScript& script) : _script(script) {}
  DWORD options() override { return _script.initialOptions; }
  void setOptions(DWORD options) override { _script.setOptions.push_back(options); }
  HRESULT show(HWND owner) override {
    _script.owners.push_back(owner);
    // Once only, and taken out first: the script may be changed from inside.
    auto whileOpen = std::move(_script.whileOpen);
    // A moved-from std::function is in an unspecified state. Only this assignment guarantees that
    // a nested show() does not run the script again.
    _script.whileOpen = nullptr;
    if (whileOpen) whileOpen();
    // Read after the nested calls, so an outcome they set takes effect here.
    return _script.show;
  }
  std::optional<std::wstring> chosenPath() override { return _script.path; }

 private:
  DialogScript& _script;
};

struct AttachmentScript {
  bool available = true;
  HRESULT save = S_OK;
  // One list for all steps, because the tests compare the order of the steps as well as their
  // values.
  std::vector<std::wstring> calls;
};

class ScriptedAttachmentCheck : public AttachmentCheck {
 public:
  explicit ScriptedAttachmentCheck(AttachmentScript& script) : _script(script) {}
  void setClientGuid(const GUID& guid) override {
    _script.calls.push_back(IsEqualGUID(guid, kAttachmentClientGuid) ? L"guid" : L"other guid");
  }
  void setClientTitle(const wchar_t* title) override { _script.calls.push_back(std::wstring(L"title ") + title); }
  void setLocalPath(const wchar_t* path) override { _script.calls.push_back(std::wstring(L"path ") + path); }
  void setFileName(const wchar_t* name) override { _script.calls.push_back(std::wstring(L"name ") + name); }
  void setSource(const wchar_t* source) override { _script.calls.push_back(std::wstring(L"source ") + source); }
  HRESULT saveWithUi(HWND owner) override {
    _script.calls.push_back(owner == kOwner ? L"save" : L"save with another owner");
    return _script.save;
  }

 private:
  AttachmentScript& _script;
};

// Apart from the counter, every field is overwritten by each ShellExecuteEx call, so it describes
// the latest one.
struct ShellRecord {
  int calls = 0;
  ULONG mask = 0;
  std::wstring file;
  std::wstring className;
  HWND owner = nullptr;
  int show = 0;
  DWORD size = 0;
  bool verb = false;
};

class FilesChannelTest : public testing::Test {
 protected:
  FilesChannelTest() : _scoped(api()), channel(messenger, [] { return kOwner; }) {}

  Win32Api api() {
    // Starts from the system's table, so the entries not replaced below still reach Windows.
    Win32Api table = Win32Api::system();
    table.createFileOpenDialog = [this]() -> std::unique_ptr<FileOpenDialog> {
      // Leaves before counting: created is the number of dialogs handed out, not of attempts.
      if (!dialogAvailable) return nullptr;
      ++dialog.created;
      return std::make_unique<ScriptedDialog>(dialog);
    };
    table.getFileAttributesEx = [this](const wchar_t* path, GET_FILEEX_INFO_LEVELS level, void* data) -> BOOL {
      // Noted before the outcome is decided, so a failing query is recorded too.
      attributesAsked.push_back(path);
      // The buffer has the layout used below only at the standard level, so nothing may be written
      // for another one.
      if (!fileSize || level != GetFileExInfoStandard) return FALSE;
      auto* info = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(data);
      // Windows reports the size in two halves: 5368709120 is 0x140000000, which gives high 1 and
      // low 0x40000000. A channel that ignored the high half would answer 1 GiB for that row.
      info->nFileSizeHigh = static_cast<DWORD>(*fileSize >> 32);
      info->nFileSizeLow = static_cast<DWORD>(*fileSize & 0xffffffffu);
      return TRUE;
    };
    table.createAttachmentCheck = [this]() -> std::unique_ptr<AttachmentCheck> {
      // Logged even when no check is handed out, so an empty list proves that the channel never
      // asked for one.
      attachment.calls.push_back(L"create");
      if (!attachment.available) return nullptr;
      return std::make_unique<ScriptedAttachmentCheck>(attachment);
    };
    table.shellExecuteEx = [this](SHELLEXECUTEINFOW* info) -> BOOL {
      ++shell.calls;
      shell.size = info->cbSize;
      shell.mask = info->fMask;
      shell.file = info->lpFile ? info->lpFile : L"";
      // Windows reads lpClass only when the mask has SEE_MASK_CLASSNAME, so a class given without
      // the flag is recorded as none.
      shell.className = (info->fMask & SEE_MASK_CLASSNAME) && info->lpClass ? info->lpClass : L"";
      shell.owner = info->hwnd;
      shell.show = info->nShow;
      shell.verb = info->lpVerb != nullptr;
      if (shellError == 0) return TRUE;
      // Set directly before returning. Both a cancelled choice and a real failure return FALSE,
      // and the last error is what tells them apart.
      SetLastError(shellError);
      return FALSE;
    };
    return table;
  }

  Answer call(const std::string& method, EncodableValue arguments = {}) {
    return messenger.call("kelto/dateien", method, std::move(arguments));
  }

  // Steering
  bool dialogAvailable = true;
  DialogScript dialog;
  // Without a value the attribute query fails, as for a file that can't be read.
  std::optional<std::uint64_t> fileSize = 1234;
  AttachmentScript attachment;
  // 0 lets ShellExecuteEx succeed; any other value becomes the last error of a failing call.
  DWORD shellError = 0;
  // Records
  std::vector<std::wstring> attributesAsked;
  ShellRecord shell;

 private:
  // The position matters: members are built in order of declaration and destroyed in reverse. The
  // steering fields and records the lambdas use come before this one, the messenger and the
  // channel after it, so the table is in place before the channel is built and goes only after the
  // channel is gone.
  ScopedWin32Api _scoped;

 protected:
  StubMessenger messenger;
  FilesChannel channel;
};

// The name is what follows the last slash of either kind, or the whole path if there is none. A
// path that can't be turned into UTF-8 still succeeds and keeps its size, but path and name are
// both empty.
TEST_F(FilesChannelTest, ChosenFileIsAnsweredWithPathNameAndSize) {
  struct Row {
    const char* name;
    std::wstring path;
    std::uint64_t size;
    std::string pfad;
    std::string fileName;
  };
  const std::vector<Row> rows = {
      {"5 GiB", L"C:\\Daten\\Bericht.pdf", 5368709120ull, "C:\\Daten\\Bericht.pdf", "Bericht.pdf"},
      {"empty file", L"C:\\leer.txt", 0, "C:\\leer.txt", "leer.txt"},
      {"forward slash", L"C:\\Daten/Unter/bild.jpg", 7, "C:\\Daten/Unter/bild.jpg", "bild.jpg"},
      {"no slash at all", L"datei", 1, "datei", "datei"},
      {"umlaut", L"C:\\M\u00fcll.txt", 2, "C:\\M\xc3\xbcll.txt", "M\xc3\xbcll.txt"},
      {"unpaired surrogate", std::wstring(L"C:\\a") + wchar_t(0xD800) + L".txt", 3, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dialog.path = row.path;
    fileSize = row.size;
    const Answer answer = call("waehlen");
    EXPECT_EQ(answer.count, 1);
    ASSERT_EQ(answer.kind, Answer::Kind::Success);
    // Compared as a whole map, so a missing key, an extra key or a size of another integer type
    // fails the test.
    const EncodableValue expected = EncodableMap{{"pfad", row.pfad},
                                                 {"name", row.fileName},
                                                 {"groesse", static_cast<std::int64_t>(row.size)},
                                                 {"zettel", ""},
                                                 {"kopiert", false}};
    EXPECT_EQ(answer.value, expected);
    // The size is asked for with the path exactly as the dialog gave it, which is why the row with
    // the unpaired surrogate still gets its 3 bytes.
    EXPECT_EQ(attributesAsked.back(), row.path);
  }
  // Owned by the top-level window; the dialog's own options kept and ours added.
  EXPECT_EQ(dialog.owners.back(), kOwner);
  // The two values share no bit, so the sum 0x2041848 shows that neither side was lost.
  EXPECT_EQ(dialog.setOptions.back(), 0x40000u | 0x2001848u);
}

// The rows for a cancelled and a failed dialog carry a path all the same, so they show that the
// result of show() decides and the path is then ignored. Cancelling is a success with null; the
// other rows are errors with a code and a message.
TEST_F(FilesChannelTest, DialogFailuresAreAnsweredAsErrorsAndCancelAsNull) {
  struct Row {
    const char* name;
    bool available;
    HRESULT show;
    std::optional<std::wstring> path;
    std::optional<std::uint64_t> size;
    Answer::Kind kind;
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no dialog", false, S_OK, L"C:\\a", 1, Answer::Kind::Error, "keineAuswahl",
       "Kein Dateidialog auf diesem Rechner"},
      {"cancelled", true, static_cast<HRESULT>(0x800704C7), L"C:\\a", 1, Answer::Kind::Success, "", ""},
      {"dialog failed", true, E_FAIL, L"C:\\a", 1, Answer::Kind::Error, "keineAuswahl",
       "Der Dateidialog lieferte keinen Pfad"},
      {"no path", true, S_OK, std::nullopt, 1, Answer::Kind::Error, "keineAuswahl",
       "Der Dateidialog lieferte keinen Pfad"},
      {"unreadable", true, S_OK, L"C:\\a", std::nullopt, Answer::Kind::Error, "unlesbar",
       "Die gewaehlte Datei laesst sich nicht lesen"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dialogAvailable = row.available;
    dialog.show = row.show;
    dialog.path = row.path;
    fileSize = row.size;
    const Answer answer = call("waehlen");
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.code, row.code);
    EXPECT_EQ(answer.message, row.message);
    if (row.kind == Answer::Kind::Success) {
      EXPECT_TRUE(answer.value.isNull());
    }
  }
  // None of those leaves the channel busy.
  dialogAvailable = true;
  dialog.show = S_OK;
  dialog.path = L"C:\\b.txt";
  fileSize = 1;
  EXPECT_EQ(call("waehlen").kind, Answer::Kind::Success);
}

// The script runs inside the first call's show(), so both nested calls arrive while that call is
// unanswered. The second choice is refused before a dialog is made, hence created stays 1, while
// gibFrei is answered as usual.
TEST_F(FilesChannelTest, SecondChoiceWhileTheDialogIsOpenIsRefused) {
  dialog.path = L"C:\\a.txt";
  std::optional<Answer> during;
  std::optional<Answer> releaseDuring;
  dialog.whileOpen = [&] {
    during = call("waehlen");
    releaseDuring = call("gibFrei", EncodableMap{{"zettel", ""}});
  };
  const Answer first = call("waehlen");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->count, 1);
  EXPECT_EQ(during->kind, Answer::Kind::Error);
  EXPECT_EQ(during->code, "laeuft");
  EXPECT_EQ(during->message, "Es ist schon eine Auswahl offen");
  ASSERT_TRUE(releaseDuring);
  EXPECT_EQ(releaseDuring->kind, Answer::Kind::Success);
  EXPECT_EQ(first.kind, Answer::Kind::Success);
  EXPECT_EQ(dialog.created, 1);

  // The refusal ends with the first dialog. The script was used up by then, so this call runs
  // without nested ones.
  EXPECT_EQ(call("waehlen").kind, Answer::Kind::Success);
  EXPECT_EQ(dialog.created, 2);
}

// gibFrei answers null even for a ticket that was never given out. Method names are compared with
// their case, so Waehlen is unknown.
TEST_F(FilesChannelTest, OtherMethods) {
  const Answer release = call("gibFrei", EncodableMap{{"zettel", "x"}});
  EXPECT_EQ(release.kind, Answer::Kind::Success);
  EXPECT_TRUE(release.value.isNull());
  EXPECT_EQ(call("speichern", EncodableMap{{"pfad", "C:\\a"}}).kind, Answer::Kind::NotImplemented);
  EXPECT_EQ(call("Waehlen").kind, Answer::Kind::NotImplemented);
  EXPECT_EQ(dialog.created, 0);
}

// A real file of the test, so that the host's own attribute check finds it.
class TempFile {
 public:
  explicit TempFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    _path = std::wstring(folder) + name;
    // The share mode 0 locks others out while the handle is open, so it is closed at once. What
    // remains is an empty file, which is enough for an existence check.
    HANDLE file = CreateFileW(_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(file);
  }
  ~TempFile() { DeleteFileW(_path.c_str()); }
  const std::wstring& path() const { return _path; }
  std::string utf8() const { return std::string(_path.begin(), _path.end()); }  // the temp path is ASCII here

 private:
  std::wstring _path;
};

// A bad path of whatever kind is answered with a plain false, not with an error. The empty
// attachment list shows that this is decided before the attachment check is even created.
TEST_F(FilesChannelTest, OpenWithoutAnExistingFileGivesFalseAndOpensNothing) {
  const std::vector<std::pair<const char*, EncodableValue>> rows = {
      {"missing path", EncodableMap{{"pfad", "C:\\gibt\\es\\nicht.pdf"}, {"name", "nicht.pdf"}}},
      {"empty path", EncodableMap{{"pfad", ""}}},
      {"path not a text", EncodableMap{{"pfad", 5}}},
      {"invalid UTF-8", EncodableMap{{"pfad", "C:\\\xff.txt"}}},
      {"no arguments", EncodableValue()},
  };
  for (const auto& [name, arguments] : rows) {
    SCOPED_TRACE(name);
    const Answer answer = call("oeffne", arguments);
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.kind, Answer::Kind::Success);
    EXPECT_EQ(answer.value, EncodableValue(false));
  }
  EXPECT_TRUE(attachment.calls.empty());
  EXPECT_EQ(shell.calls, 0);
}

// A refusal by the check answers true although nothing is opened, and so does a cancelled program
// choice. False is left for missing attachment services and for other shell errors. The name sent
// differs from the file's real name, which proves that setFileName gets the argument and not the
// end of the path.
TEST_F(FilesChannelTest, OpenChecksTheAttachmentAsFromTheInternetThenOpens) {
  TempFile file(L"kelto_seite.html");
  struct Row {
    const char* name;
    bool available;
    HRESULT save;
    DWORD shellError;
    bool asText;
    bool answer;
    int shellCalls;
  };
  const Row rows[] = {
      {"opened", true, S_OK, 0, false, true, 1},
      {"opened as text", true, S_OK, 0, true, true, 1},
      {"check refuses", true, E_FAIL, 0, false, true, 0},
      {"no attachment services", false, S_OK, 0, false, false, 0},
      {"user cancels the program choice", true, S_OK, ERROR_CANCELLED, false, true, 1},
      {"shell fails", true, S_OK, ERROR_NO_ASSOCIATION, false, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh records for each row; otherwise calls of earlier rows would be compared as well.
    attachment = AttachmentScript{row.available, row.save, {}};
    shell = ShellRecord{};
    shellError = row.shellError;
    const Answer answer =
        call("oeffne", EncodableMap{{"pfad", file.utf8()}, {"name", "seite.html"}, {"alsText", row.asText}});
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.value, EncodableValue(row.answer));
    EXPECT_EQ(shell.calls, row.shellCalls);
    // Without a check object the list holds just "create", so the full sequence can't be expected.
    if (!row.available) continue;
    const std::vector<std::wstring> expected = {
        L"create", L"guid", L"title Kelto", L"path " + file.path(), L"name seite.html", L"source about:internet",
        L"save"};
    EXPECT_EQ(attachment.calls, expected);
    if (row.shellCalls == 0) continue;
    // The size of SHELLEXECUTEINFOW with 8-byte pointers, so this number holds for a 64-bit build
    // only.
    EXPECT_EQ(shell.size, 112u);
    EXPECT_EQ(shell.file, file.path());
    EXPECT_EQ(shell.owner, kOwner);
    EXPECT_EQ(shell.show, SW_SHOWNORMAL);
    EXPECT_FALSE(shell.verb);
    EXPECT_EQ(shell.mask, row.asText ? static_cast<ULONG>(SEE_MASK_CLASSNAME) : 0u);
    EXPECT_EQ(shell.className, row.asText ? L".txt" : L"");
  }
}

// With no name the step is left out altogether; setFileName is not called with an empty text.
TEST_F(FilesChannelTest, OpenWithoutANameLeavesTheFileNameUnset) {
  TempFile file(L"kelto_ohne_name.bin");
  const Answer answer = call("oeffne", EncodableMap{{"pfad", file.utf8()}, {"alsText", "ja"}});
  EXPECT_EQ(answer.value, EncodableValue(true));
  const std::vector<std::wstring> expected = {
      L"create", L"guid", L"title Kelto", L"path " + file.path(), L"source about:internet", L"save"};
  EXPECT_EQ(attachment.calls, expected);
  EXPECT_EQ(shell.mask, 0u) << "alsText given as a text counts as false";
}

// The system's own dialog behind the table: created in this thread's apartment, and the
// options the channel sets are the ones it reads back.
TEST(SystemFileOpenDialog, TakesTheChannelsOptions) {
  // SUCCEEDED also accepts S_FALSE, the answer when the thread was already initialised; that one
  // needs its CoUninitialize too.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    // Lives in its own block so that the COM object is released before CoUninitialize ends the
    // apartment.
    std::unique_ptr<FileOpenDialog> dialog = Win32Api::system().createFileOpenDialog();
    ASSERT_NE(dialog, nullptr);
    const DWORD before = dialog->options();
    dialog->setOptions(before | kFileDialogOptions);
    EXPECT_EQ(dialog->options(), before | kFileDialogOptions);
    EXPECT_FALSE(dialog->chosenPath()) << "a path before anything was chosen";
  }
  CoUninitialize();
}

}  // namespace
}  // namespace kelto::win
