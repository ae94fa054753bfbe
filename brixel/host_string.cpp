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

char* HostStringNewInPlace(HostString* handle, std::uint32_t size) noexcept {
  if (HostStringCreate(handle, size) == 0) return nullptr;
  std::int32_t scratch = 0;
  return HostStringLock(*handle, &scratch);
}

void HostStringSetTextLength(HostString* handle, char* buffer, std::uint32_t capacity) noexcept {
  // What lies in the buffer may come from a component or a message lookup that wrote no NUL:
  // never look past the string, and terminate inside it.
  const void* nul = std::memchr(buffer, '\0', capacity);
  std::uint32_t length = capacity - 1;
  if (nul != nullptr) {
    length = static_cast<std::uint32_t>(static_cast<const char*>(nul) - buffer);
  } else {
    buffer[length] = '\0';
  }
  HostStringSetLength(handle, length + 1);
}
