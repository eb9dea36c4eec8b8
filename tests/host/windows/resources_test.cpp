// The program file's resources, read back from kelto.exe the way the system and the
// application logic read them.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Expects kelto.exe in the folder of the test program. Without a separator find_last_of gives
// npos, and npos + 1 wraps to 0, which leaves the bare file name.
std::wstring programPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"kelto.exe";
}

// VerQueryValueW hands out a pointer into info, so the text is copied before returning. A missing
// key gives a readable marker, which then appears in the failed comparison.
std::wstring queryString(const std::vector<char>& info, const wchar_t* key) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), key, &value, &length) || !value || length == 0) return L"<missing>";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ProgramResources, VersionInformationNamesTheDataFolderAndVersion) {
  const std::wstring path = programPath();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_NE(size, 0u) << "no version information in kelto.exe";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  struct Row {
    const wchar_t* key;
    const wchar_t* expected;
  };
  const Row rows[] = {
      {L"CompanyName", L"com.kelto"},      {L"ProductName", L"kelto"},     {L"FileVersion", L"2.1.0+24"},
      {L"ProductVersion", L"2.1.0+24"},    {L"FileDescription", L"kelto"}, {L"InternalName", L"kelto"},
      {L"OriginalFilename", L"kelto.exe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key, row.key + wcslen(row.key)));
    // The block name is language and code page in hexadecimal, 0409 and 04e4. It has to agree with
    // the Translation entry checked below, through which other programs find the block.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904e4\\") + row.key;
    EXPECT_EQ(queryString(info, key.c_str()), row.expected);
  }

  struct Translation {
    WORD language;
    WORD codePage;
  };
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  // Exactly one pair; a second language would double the length.
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(static_cast<Translation*>(value)->language, 0x0409);
  EXPECT_EQ(static_cast<Translation*>(value)->codePage, 0x04e4);

  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  // Each half packs two 16-bit numbers: 0x00020001 is 2.1 and 0x00000018 is 0.24, together the
  // 2.1.0+24 from the texts above.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000018u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00020001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000018u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
}

TEST(ProgramResources, IconGroupHoldsSevenPngImagesAndManifestAsksForPerMonitorDpi) {
  // Loaded as data, so none of the program's code runs.
  HMODULE program =
      LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr);

#pragma pack(push, 2)
  // Packed to 2 bytes an entry takes 14 bytes, as in the resource. With normal alignment it would
  // take 16, and every entry after the first would be read from the wrong place.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
  };
  struct GroupHeader {
    WORD reserved, type, count;
  };
#pragma pack(pop)
  HRSRC group = FindResourceW(program, MAKEINTRESOURCEW(101), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
  ASSERT_NE(group, nullptr);
  const auto* header = static_cast<const GroupHeader*>(LockResource(LoadResource(program, group)));
  ASSERT_EQ(header->count, 7);
  const auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
  const int sides[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(sides[i]);
    // A byte can't hold 256, so the icon format writes 0 for it.
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sides[i]);
    EXPECT_EQ(entries[i].bitCount, 32);
    HRSRC image = FindResourceW(program, MAKEINTRESOURCEW(entries[i].id), reinterpret_cast<LPCWSTR>(RT_ICON));
    ASSERT_NE(image, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(program, image)));
    // A PNG begins with the byte 0x89, followed by these three letters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 1, 3), "PNG");
  }

  HRSRC manifest = FindResourceW(program, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
  ASSERT_NE(manifest, nullptr);
  // The resource has no terminating zero, so the length must come from SizeofResource.
  const std::string text(static_cast<const char*>(LockResource(LoadResource(program, manifest))),
                         SizeofResource(program, manifest));
  EXPECT_NE(text.find(">PerMonitorV2<"), std::string::npos);
  EXPECT_NE(text.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
  EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
  // Resource pointers are invalid from here on; the manifest text was copied.
  FreeLibrary(program);
}

}  // namespace
