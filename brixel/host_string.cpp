// Host string layer: creating, locking and filling strings of the host runtime.
#include "host_string.h"

#include <cstring>

char* HostStringNew(HostString* handle, std::uint32_t size) noexcept {
  *handle = 0;
  if (HostStringCreate(handle, size) == 0) return nullptr;
  std::int32_t scratch = 0;  // the runtime may write it; we never read it
  return HostStringLock(*handle, &scratch);
}

HostString HostStringFromText(const char* text, std::uint32_t length) noexcept {
  HostString handle = 0;
  char* buffer = HostStringNew(&handle, length + 1);
  if (buffer == nullptr) return 0;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return handle;
}
