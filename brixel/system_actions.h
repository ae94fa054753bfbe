// Process and system actions: registering a COM server.
#pragma once
#include <cstdint>

namespace system_actions {
// Loads the server library at `path`, calls its DllRegisterServer and unloads it, inside the
// single-threaded COM apartment. Returns the entry point's HRESULT on success; 1 when the thread
// cannot enter the apartment; otherwise the last-error value of the step that failed.
std::uint32_t RegisterComServer(const char* path) noexcept;
}  // namespace system_actions
