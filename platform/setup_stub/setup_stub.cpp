// _setup.exe stand-in for the launcher's tests: records how it was started and ends with the exit
// code the test chose. Its settings come from the environment, which the launcher passes on:
//   SETUP_STUB_RECORD  file to which it appends its command line and its current directory, one line each
//   SETUP_STUB_EXIT    its exit code, a signed decimal number; 0 when unset
//   SETUP_STUB_HOLD    a file it waits for (at most 300 s, the e2e driver's limit for a whole launcher
//                      run) before it ends, so a test can look at the launcher while the setup program runs
#include <windows.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kTextSize = 1024;
constexpr DWORD kHoldLimitMs = 300000;
constexpr DWORD kHoldPollMs = 20;

bool ReadSetting(const char* name, std::array<char, kTextSize>& value) {
  const DWORD length = GetEnvironmentVariableA(name, value.data(), kTextSize);
  return length != 0 && length < kTextSize;
}

void AppendLine(HANDLE file, const char* text) {
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  WriteFile(file, "\n", 1, &written, nullptr);
}

void Record(const char* recordPath) {
  std::array<char, kTextSize> directory{};
  const DWORD length = GetCurrentDirectoryA(kTextSize, directory.data());
  if (length == 0 || length >= kTextSize) {
    directory[0] = '\0';
  }
  const HANDLE file = CreateFileA(recordPath, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  AppendLine(file, GetCommandLineA());
  AppendLine(file, directory.data());
  CloseHandle(file);
}

void WaitForFile(const char* path) {
  for (DWORD waited = 0; waited < kHoldLimitMs; waited += kHoldPollMs) {
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
      return;
    }
    Sleep(kHoldPollMs);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::array<char, kTextSize> value{};
  if (ReadSetting("SETUP_STUB_RECORD", value)) {
    Record(value.data());
  }
  if (ReadSetting("SETUP_STUB_HOLD", value)) {
    WaitForFile(value.data());
  }
  int exitCode = 0;
  if (ReadSetting("SETUP_STUB_EXIT", value)) {
    exitCode = static_cast<int>(std::strtol(value.data(), nullptr, 10));
  }
  return exitCode;
}
