// Environment queries under Wine, each answer compared with the system's own (a refused host
// string: frame_win_test.cpp).
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_test_util.h"

namespace {

// Nineteen characters, so the text with its NUL takes 20 bytes, one fewer than the 21 its test
// expects to be asked for.
constexpr char kNotLoaded[] = "** NICHT GELADEN **";
// The stand-in runtime fills new strings with this byte behind their leading NUL.
constexpr char kUnwritten = static_cast<char>(0xCD);

// A null module gives the path of the running executable, which TestFolder relies on. The returned
// length leaves out the NUL, and a failed query gives 0 and so an empty string. The buffer exceeds
// MAX_PATH so that the long paths of DeepModuleTest arrive uncut.
std::string ModulePath(HMODULE module) {
  char path[1024];
  DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return std::string(path, length);
}

std::string TestFolder() {
  std::string path = ModulePath(nullptr);
  // The trailing backslash stays, so a file name can be appended directly.
  return path.substr(0, path.find_last_of('\\') + 1);
}

// Expects `handle` to be the only string created since the reset, asked with `size` bytes and
// holding `text`.
void ExpectHostString(HostString handle, const std::string& text, std::uint32_t size) {
  // A failed ASSERT here leaves only this helper. The calling test runs on and must check the
  // handle itself before using its buffer.
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(HostStubCreateCount(), 1);
  EXPECT_EQ(HostStubCreateSize(0), size);
  EXPECT_EQ(HostText(handle), text);
}

using EnvironmentTest = HostTest;

TEST_F(EnvironmentTest, DllPathOfALoadedModuleIsItsFullPath) {
  auto dllPath = BRIXEL_FN(WinApiDllPath);
  for (const char* name : {"kernel32.dll", "brixel.dll", "cdlli15.dll"}) {
    SCOPED_TRACE(name);
    // ExpectHostString demands exactly one created string, so the count has to start from zero for
    // each name.
    HostStubReset();
    std::string expected = ModulePath(GetModuleHandleA(name));
    ASSERT_FALSE(expected.empty());
    ExpectHostString(dllPath(name), expected, static_cast<std::uint32_t>(expected.size() + 1));
  }
}

TEST_F(EnvironmentTest, DllPathOfAModuleNotLoadedIsTheNotLoadedTextInTwentyOneBytes) {
  auto dllPath = BRIXEL_FN(WinApiDllPath);
  // The file lies beside the test, so a lookup that loaded it would find it.
  ASSERT_EQ(GetModuleHandleA("com_server_noentry.dll"), nullptr);
  HostString handle = dllPath("com_server_noentry.dll");
  ExpectHostString(handle, kNotLoaded, 21);
  // The text fills bytes 0 to 18 and its NUL is byte 19. Byte 20 was asked for but must still hold
  // the runtime's fill.
  EXPECT_EQ(HostStubBuffer(handle)[20], kUnwritten) << "the text and its NUL are 20 bytes";
  EXPECT_EQ(GetModuleHandleA("com_server_noentry.dll"), nullptr) << "the query loaded the module";
}

// A copy of a small library loaded from a folder deep enough that its full path has exactly
// the length the case names.
class DeepModuleTest : public HostTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    constexpr std::size_t kFolderLength = 200;  // well inside what CreateDirectoryA accepts
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string folder = std::string(temp) + "brixel_deep_module";
    MakeFolder(folder);
    // Each round adds a backslash and up to 61 letters until the folder has exactly 200
    // characters. From 50 it grows to 111, 172 and 200. With 61 left, all are taken at once:
    // taking 60 would end the loop at 199, with no room for another backslash and letter.
    while (folder.size() + 1 < kFolderLength) {
      std::size_t remaining = kFolderLength - folder.size() - 1;  // after the next backslash
      folder += '\\' + std::string(remaining > 61 ? 60 : remaining, 'd');
      MakeFolder(folder);
    }
    // The name makes up the rest of the wanted length, less the backslash and the four characters
    // of ".dll". With a folder of 200, a length of 254 needs 49 letters.
    name_ = std::string(GetParam() - folder.size() - 1 - 4, 'm') + ".dll";
    file_ = folder + '\\' + name_;
    ASSERT_EQ(file_.size(), GetParam());
    std::string source = TestFolder() + "com_server_noentry.dll";
    ASSERT_TRUE(CopyFileA(source.c_str(), file_.c_str(), FALSE)) << "error " << GetLastError();
    module_ = LoadLibraryA(file_.c_str());
    ASSERT_NE(module_, nullptr) << file_ << " error " << GetLastError();
  }

  // Runs even when SetUp stopped early, hence the null check. The order matters: a loaded
  // library's file cannot be deleted, and only empty folders can be removed, so the innermost goes
  // first.
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    DeleteFileA(file_.c_str());
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder)
      RemoveDirectoryA(folder->c_str());
  }

  void MakeFolder(const std::string& folder) {
    // A folder left by an earlier run is accepted, and it is recorded as well so that TearDown
    // removes it.
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << folder << " error " << GetLastError();
    folders_.push_back(folder);
  }

  HMODULE module_ = nullptr;
  std::string name_;
  std::string file_;
  std::vector<std::string> folders_;
};

TEST_P(DeepModuleTest, DllPathKeepsTheFirst255CharactersAndTheirNul) {
  std::string full = ModulePath(module_);
  ASSERT_EQ(full.size(), GetParam()) << full;
  // Lengths 254 and 255 are kept whole and ask for 255 and 256 bytes; 256 and 259 are cut to 255
  // characters and also ask for 256.
  std::size_t kept = full.size() < 255 ? full.size() : 255;
  HostString handle = BRIXEL_FN(WinApiDllPath)(name_.c_str());
  ExpectHostString(handle, full.substr(0, kept), static_cast<std::uint32_t>(kept + 1));
  if (handle != 0) {
    EXPECT_EQ(HostStubBuffer(handle)[kept], '\0');
  }
}

// The lengths lie on both sides of the 255-character limit; 259 is the longest path that fits
// MAX_PATH with its NUL.
INSTANTIATE_TEST_SUITE_P(PathLengths, DeepModuleTest, ::testing::Values(254u, 255u, 256u, 259u));

TEST_F(EnvironmentTest, DirectoriesAreAsTheSystemReportsThem) {
  struct Case {
    const char* exportName;
    UINT(WINAPI* query)(LPSTR, UINT);
  };
  for (const Case& c :
       {Case{"WinApiWindowsDir", GetWindowsDirectoryA}, Case{"WinApiSystemDir", GetSystemDirectoryA}}) {
    SCOPED_TRACE(c.exportName);
    HostStubReset();
    char expected[MAX_PATH];
    UINT length = c.query(expected, sizeof expected);
    ASSERT_GT(length, 0u);
    // Both exports share one signature, so the type of the first serves for either name. The
    // system's length omits the NUL, hence the added 1.
    ExpectHostString(BrixelExport<decltype(&WinApiWindowsDir)>(c.exportName)(), expected, length + 1);
  }
}

TEST_F(EnvironmentTest, SystemInfoMatchesTheVersionRecord) {
  auto systemInfo = BRIXEL_FN(WinApiSystemInfo);
  // The fill pattern makes a variable that was never written differ from the system's answer,
  // where a zero could match by chance.
  std::uint32_t major = 0xEEEEEEEE, minor = 0xEEEEEEEE, build = 0xEEEEEEEE, platform = 0xEEEEEEEE;
  char servicePack[128];
  std::memset(servicePack, 0xEE, sizeof servicePack);
  std::uint32_t written = systemInfo(&major, &minor, &build, &platform, servicePack);

  OSVERSIONINFOA direct{};
  // GetVersionExA fails unless the structure's size is set beforehand.
  direct.dwOSVersionInfoSize = sizeof direct;
  ASSERT_TRUE(GetVersionExA(&direct));
  EXPECT_EQ(major, direct.dwMajorVersion);
  EXPECT_EQ(minor, direct.dwMinorVersion);
  EXPECT_EQ(build, direct.dwBuildNumber) << "the full 32-bit build number";
  EXPECT_EQ(platform, direct.dwPlatformId);
  EXPECT_STREQ(servicePack, direct.szCSDVersion);
  // Wine reports "Service Pack 1", so the count covers a real text as well as its NUL.
  EXPECT_EQ(written, std::strlen(direct.szCSDVersion) + 1);
  // For "Service Pack 1" the count is 15, so bytes 15 to 127 must still hold the fill.
  for (std::size_t i = written; i < sizeof servicePack; ++i) {
    EXPECT_EQ(servicePack[i], static_cast<char>(0xEE)) << "byte " << i << " written past the NUL";
  }
  EXPECT_EQ(HostStubCreateCount(), 0) << "the version goes into the caller's variables";
}

TEST_F(EnvironmentTest, SpecialFolderIsItsPathOrTheEmptyText) {
  // Any result but S_OK becomes the empty text, including S_FALSE for a valid identifier whose
  // folder does not exist.
  auto folderPath = [](int folder) {
    char path[MAX_PATH] = "";
    return SHGetFolderPathA(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK ? std::string(path)
                                                                                        : std::string();
  };
  struct Case {
    std::int32_t folder;
    std::string expected;
  };
  const Case cases[] = {
      {CSIDL_WINDOWS, folderPath(CSIDL_WINDOWS)},
      {CSIDL_SYSTEM, folderPath(CSIDL_SYSTEM)},
      {CSIDL_APPDATA, folderPath(CSIDL_APPDATA)},
      {CSIDL_DRIVES, ""},  // known to the shell, but without a file-system path
      {0x7FFF, ""},        // unknown identifiers
      {-1, ""},
  };
  auto specialFolder = BRIXEL_FN(WinApiGetSpezialFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    HostStubReset();
    // An empty answer is still a created string, asked for with one byte for its NUL, and not a
    // zero handle.
    ExpectHostString(specialFolder(nullptr, c.folder), c.expected,
                     static_cast<std::uint32_t>(c.expected.size() + 1));
  }
  // If the shell lookup failed for every folder, the expected texts would all be empty and the
  // loop would prove nothing about real paths.
  EXPECT_FALSE(cases[0].expected.empty()) << "the shell should know the Windows folder";
}

}  // namespace
