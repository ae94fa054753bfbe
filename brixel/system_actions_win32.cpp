// Process and system actions: the Win32 side.
#include <windows.h>
#include <objbase.h>

#include "system_actions.h"

namespace system_actions {

namespace {
using RegisterEntry = HRESULT(STDAPICALLTYPE*)();
}  // namespace

std::uint32_t RegisterComServer(const char* path) noexcept {
  // A thread that lives in the multithreaded apartment cannot enter the single-threaded one.
  if (FAILED(CoInitialize(nullptr))) return 1;

  std::uint32_t result = 0;
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) {
    result = GetLastError();
  } else {
    auto entry = reinterpret_cast<RegisterEntry>(
        reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
    if (entry == nullptr) {
      result = GetLastError();
      FreeLibrary(library);
    } else {
      HRESULT hr = entry();
      if (FAILED(hr)) {
        // The server's own reason, not the HRESULT; read before anything else can change it.
        result = GetLastError();
        FreeLibrary(library);
      } else {
        result = static_cast<std::uint32_t>(hr);
        if (!FreeLibrary(library)) result = GetLastError();
      }
    }
  }
  CoUninitialize();  // balances our own CoInitialize, also when it reported S_FALSE
  return result;
}

}  // namespace system_actions
