// Encryption bridge: the Win32 side (the component's import, registration, system messages).
#include <windows.h>

#include "crypt_bridge.h"
#include "system_actions.h"

// The external component, imported by name from cryptapi.dll and bound at load. The caller
// removes the arguments; the result is the component's 32-bit code.
extern "C" {
std::uint32_t __cdecl Encode(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                             std::uint32_t value4, char* buffer, std::uint32_t size);
std::uint32_t __cdecl Decode(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                             std::uint32_t value4, char* buffer, std::uint32_t size);
}

namespace crypt_bridge {

namespace {

using Component = std::uint32_t(__cdecl*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, char*,
                                          std::uint32_t);

// Given to the loader bare, so the system's library search decides which file is registered.
constexpr char kComServerFile[] = "CryptoTools.dll";
constexpr DWORD kMessageFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD kUserDefaultLanguage = 0x0400;  // LANG_USER_DEFAULT

std::uint32_t RunComponent(Component component, std::uint32_t value1, std::uint32_t value2,
                           std::uint32_t value3, std::uint32_t value4, HostString* output,
                           std::uint32_t size) noexcept {
  // Unsigned: a size with its top bit set is a large size, not a small one.
  const std::uint32_t capacity = size > kMinOutputSize ? size : kMinOutputSize;
  char* buffer = HostStringNewInPlace(output, capacity);
  if (buffer == nullptr) return kNoOutput;

  // The component is told the caller's own size, never the enlarged capacity.
  std::uint32_t result = component(value1, value2, value3, value4, buffer, size);
  if (result == kClassNotRegistered) {
    const std::uint32_t registration = system_actions::RegisterComServer(kComServerFile);
    if (registration == 0) {
      // One more call, whatever it answers; no further registration.
      result = component(value1, value2, value3, value4, buffer, size);
    } else {
      result = registration;
      // Not tested: without a message that fits, the buffer keeps what it held.
      FormatMessageA(kMessageFlags, nullptr, registration, kUserDefaultLanguage, buffer, size, nullptr);
    }
  }
  HostStringSetTextLength(output, buffer, capacity);
  return result;
}

}  // namespace

std::uint32_t Encrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3, std::uint32_t value4,
                      HostString* output, std::uint32_t size) noexcept {
  return RunComponent(Encode, value1, value2, value3, value4, output, size);
}

std::uint32_t Decrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3, std::uint32_t value4,
                      HostString* output, std::uint32_t size) noexcept {
  return RunComponent(Decode, value1, value2, value3, value4, output, size);
}

}  // namespace crypt_bridge
