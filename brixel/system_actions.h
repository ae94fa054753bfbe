// Process and system actions: registering an in-process COM server, starting a document or
// program through the shell and waiting for it, and mapping a network drive. Each returns a
// numeric code: 0 (or the server's success HRESULT) on success, else a Win32 error code.
// A failure never comes back as 0, even where the failing call leaves no last-error value.
#pragma once
#include <cstdint>

namespace system_actions {

// Result of RegisterComServer when the calling thread cannot enter the single-threaded COM
// apartment (it already lives in the multithreaded one).
constexpr std::uint32_t kNoApartment = 1;

// Loads the library at `path`, calls its DllRegisterServer inside the single-threaded
// apartment and unloads it again. Returns the entry point's HRESULT when it succeeds (0, or
// another success value such as 1); otherwise kNoApartment, or the last-error value of the
// load, of the entry-point lookup, of the failed registration (its HRESULT when it set none),
// or of the release after a successful registration.
std::uint32_t RegisterComServer(const char* path) noexcept;

// Hands `file` to the shell (SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT) and waits for
// the started process, dispatching the calling thread's messages meanwhile. Returns 0 once the
// process has ended (whatever its exit code) or at once when the shell started no new process;
// the error code of the start when the shell fails; the error code of a failed wait.
std::uint32_t ShellExecuteAndWait(void* owner, const char* verb, const char* file, const char* parameters,
                                  const char* directory, std::int32_t show) noexcept;

// Waits until `process` is signalled, removing, translating and dispatching every message of
// the calling thread whenever one arrives; a quit request (WM_QUIT) is kept instead and posted
// again with its exit code just before the return. Returns 0 when the process has ended, or the
// error code of the wait when it fails (a null or invalid handle fails at once; it is never retried).
std::uint32_t WaitForProcess(void* process) noexcept;

// Connects `localName` (may be empty: no local device) to the share `remoteName` with the
// user's own credentials, remembered in the profile. Returns WNetAddConnection2A's result.
std::uint32_t MapDrive(const char* localName, const char* remoteName) noexcept;

}  // namespace system_actions
