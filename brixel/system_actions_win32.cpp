// Process and system actions through Win32: COM server registration, shell start with a
// message-pumping wait, and network-drive mapping.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <winnetwk.h>

#include <cstdint>

#include "system_actions.h"

namespace system_actions {
namespace {

using RegisterServerFn = HRESULT(STDAPICALLTYPE*)();

// Hand back the process handle, and finish any DDE conversation before returning (the bit
// later headers call SEE_MASK_NOASYNC).
constexpr ULONG kStartMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT;
static_assert(kStartMask == 0x140);

// Every kind of input but raw input: keys, mouse, posted and sent messages, timers, paint
// requests and hot keys.
constexpr DWORD kWakeMask = QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT |
                            QS_SENDMESSAGE | QS_HOTKEY;
static_assert(kWakeMask == 0xFF);

#if !defined(_WIN64)
static_assert(sizeof(SHELLEXECUTEINFOA) == 60, "the start request the shell expects");
#endif

// The last-error value of the call that just failed, or `fallback` when it left none: a
// failure must never reach the host as 0, which reads as success.
std::uint32_t FailureCode(std::uint32_t fallback) noexcept {
  DWORD code = GetLastError();
  return code != ERROR_SUCCESS ? code : fallback;
}

// Looks up and calls DllRegisterServer; `*registered` is set only when it succeeded.
std::uint32_t CallRegisterServer(HMODULE library, bool* registered) noexcept {
  FARPROC proc = GetProcAddress(library, "DllRegisterServer");
  if (proc == nullptr) return FailureCode(ERROR_PROC_NOT_FOUND);
  auto entry = reinterpret_cast<RegisterServerFn>(reinterpret_cast<void*>(proc));
  // Cleared first, so that the value read after a failure is the server's own.
  SetLastError(ERROR_SUCCESS);
  HRESULT result = entry();
  if (FAILED(result)) return FailureCode(static_cast<std::uint32_t>(result));
  *registered = true;
  return static_cast<std::uint32_t>(result);
}

// A quit request taken from the queue during the wait, kept to be posted again at its end.
struct QuitRequest {
  bool taken;
  int exitCode;
};

void DispatchQueuedMessages(QuitRequest& quit) noexcept {
  MSG message;
  // Everything is removed, so that the host's windows stay alive while we wait. A quit request
  // is not the host's to lose: it is noted instead of delivered, the later one's code winning
  // as with repeated PostQuitMessage calls.
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      quit.taken = true;
      quit.exitCode = static_cast<int>(message.wParam);
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

std::uint32_t RegisterComServer(const char* path) noexcept {
  // A positive result means the thread was in the apartment already; it still takes one
  // CoUninitialize, which leaves the caller's own entry standing.
  if (FAILED(CoInitialize(nullptr))) return kNoApartment;
  std::uint32_t result = 0;
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) {
    result = FailureCode(ERROR_MOD_NOT_FOUND);
  } else {
    bool registered = false;
    result = CallRegisterServer(library, &registered);
    // After a failed lookup or registration the first error stands, whatever the release does.
    if (!FreeLibrary(library) && registered) result = FailureCode(ERROR_INVALID_HANDLE);
  }
  CoUninitialize();
  return result;
}

std::uint32_t ShellExecuteAndWait(void* owner, const char* verb, const char* file, const char* parameters,
                                  const char* directory, std::int32_t show) noexcept {
  SHELLEXECUTEINFOA request{};  // instance, item list, class, hot key, icon, process: all 0
  request.cbSize = sizeof request;
  request.fMask = kStartMask;
  request.hwnd = static_cast<HWND>(owner);
  request.lpVerb = verb;
  request.lpFile = file;
  request.lpParameters = parameters;
  request.lpDirectory = directory;
  request.nShow = show;
  if (!ShellExecuteExA(&request)) return FailureCode(ERROR_GEN_FAILURE);
  // The shell handed the request to an application that was already running: no new process
  // exists, so there is nothing that could ever end a wait.
  if (request.hProcess == nullptr) return 0;
  std::uint32_t result = WaitForProcess(request.hProcess);
  CloseHandle(request.hProcess);
  return result;
}

std::uint32_t WaitForProcess(void* process) noexcept {
  HANDLE handle = static_cast<HANDLE>(process);
  QuitRequest quit{};
  std::uint32_t result = 0;
  for (;;) {
    DWORD outcome = MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, kWakeMask);
    if (outcome == WAIT_OBJECT_0) break;
    // Anything but "new input" is a failed wait, and waiting again would only fail again.
    if (outcome != WAIT_OBJECT_0 + 1) {
      result = FailureCode(ERROR_INVALID_HANDLE);
      break;
    }
    DispatchQueuedMessages(quit);
  }
  // The host closed its main window meanwhile: its own message loop must still see the request.
  if (quit.taken) PostQuitMessage(quit.exitCode);
  return result;
}

std::uint32_t MapDrive(const char* localName, const char* remoteName) noexcept {
  NETRESOURCEA resource{};  // scope, display type, usage and comment are not read
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpLocalName = const_cast<char*>(localName);  // the service only reads them
  resource.lpRemoteName = const_cast<char*>(remoteName);
  resource.lpProvider = nullptr;  // whichever provider knows the share
  return WNetAddConnection2A(&resource, nullptr, nullptr, CONNECT_UPDATE_PROFILE);
}

}  // namespace system_actions
