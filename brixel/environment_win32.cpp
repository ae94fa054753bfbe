// Environment queries through Win32: module paths, directories, version and shell folders.
#include <windows.h>
#include <shlobj.h>

#include <array>
#include <cstring>

#include "environment.h"

namespace environment {
namespace {

static_assert(sizeof(OSVERSIONINFOA) == 148, "the plain ANSI version record");
static_assert(sizeof(OSVERSIONINFOA::szCSDVersion) == kServicePackSize);

using DirectoryQuery = UINT(WINAPI*)(LPSTR buffer, UINT size);

HostString NotLoadedText() noexcept {
  HostString handle = 0;
  char* buffer = HostStringNew(&handle, kNotLoadedSize);
  if (buffer == nullptr) return 0;
  std::memcpy(buffer, kNotLoadedText, sizeof kNotLoadedText);
  return handle;
}

HostString DirectoryText(DirectoryQuery query) noexcept {
  std::array<char, kDirectorySize> path;
  UINT length = query(path.data(), static_cast<UINT>(path.size()));
  // A path that does not fit comes back as the size it would need, with nothing written:
  // treat it like a failed query rather than copy from the unfilled buffer.
  if (length == 0 || length >= path.size()) return 0;
  return HostStringFromText(path.data(), length);
}

// Item lists come from the shell's allocator, which is the COM task allocator; should the
// shell not hand it out, free the list through COM directly rather than leak it.
void ReleaseItemList(PIDLIST_ABSOLUTE list) noexcept {
  IMalloc* allocator = nullptr;
  if (SUCCEEDED(SHGetMalloc(&allocator))) {
    allocator->Free(list);
    allocator->Release();
  } else {
    CoTaskMemFree(list);
  }
}

}  // namespace

HostString DllPath(const char* moduleName) noexcept {
  HMODULE module = GetModuleHandleA(moduleName);  // never loads the module
  if (module == nullptr) return NotLoadedText();
  std::array<char, kModulePathSize> path;
  DWORD length = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0) return NotLoadedText();
  // A path cut at the buffer may fill it without a NUL (Windows XP, Wine): keep 255 characters.
  if (length > path.size() - 1) length = static_cast<DWORD>(path.size() - 1);
  return HostStringFromText(path.data(), length);
}

HostString WindowsDir() noexcept { return DirectoryText(GetWindowsDirectoryA); }

HostString SystemDir() noexcept { return DirectoryText(GetSystemDirectoryA); }

std::uint32_t SystemInfo(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build,
                         std::uint32_t* platform, char* servicePack) noexcept {
  OSVERSIONINFOA record{};
  record.dwOSVersionInfoSize = sizeof record;
  if (!GetVersionExA(&record)) {
    // No version is no Windows 0.0 without a service pack: say that nothing was written.
    *major = 0;
    *minor = 0;
    *build = 0;
    *platform = 0;
    return 0;
  }
  *major = record.dwMajorVersion;
  *minor = record.dwMinorVersion;
  *build = record.dwBuildNumber;  // full 32 bits: Windows 9x keeps the version in the high word
  *platform = record.dwPlatformId;
  std::size_t length = strnlen(record.szCSDVersion, sizeof record.szCSDVersion - 1);
  std::memcpy(servicePack, record.szCSDVersion, length);
  servicePack[length] = '\0';
  return static_cast<std::uint32_t>(length + 1);
}

HostString GetSpezialFolder(void* owner, std::int32_t folder) noexcept {
  std::array<char, kSpecialFolderSize> path{};
  PIDLIST_ABSOLUTE list = nullptr;
  HRESULT found = SHGetSpecialFolderLocation(static_cast<HWND>(owner), folder, &list);
  // Only S_OK counts; a folder without a file-system path (My Computer) stays empty.
  if (found == S_OK && !SHGetPathFromIDListA(list, path.data())) path[0] = '\0';
  if (list != nullptr) ReleaseItemList(list);  // whatever the result, a list handed back is ours
  path.back() = '\0';
  std::size_t length = strnlen(path.data(), path.size());
  return HostStringFromText(path.data(), static_cast<std::uint32_t>(length));
}

}  // namespace environment
