// Encryption bridge: the host's four values go to the external component (cryptapi.dll), which
// writes its output text straight into a host string in the caller's handle variable. When the
// component's COM class is not registered, the bridge registers "CryptoTools.dll" once and calls
// the component once more.
#pragma once
#include <cstdint>

#include "host_string.h"

namespace crypt_bridge {

// Result codes the bridge itself gives; every other result comes unchanged from the component
// or, after a failed registration, from the registration.
inline constexpr std::uint32_t kNoOutput = 10001;                 // the output string could not be created
inline constexpr std::uint32_t kClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG, from the component

// The output string holds at least this many bytes, whatever size the caller gives.
inline constexpr std::uint32_t kMinOutputSize = 100;

#if defined(_WIN32)
// Encode (Encrypt) or Decode (Decrypt) of the component into a new host string of
// max(size, 100) bytes in *output; the component is told `size` itself. The string's length is
// set to its text's length + 1. Returns the component's result, the registration's code when
// registering failed (the output then holds the system's message for it), or kNoOutput.
std::uint32_t Encrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3, std::uint32_t value4,
                      HostString* output, std::uint32_t size) noexcept;
std::uint32_t Decrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3, std::uint32_t value4,
                      HostString* output, std::uint32_t size) noexcept;
#endif

}  // namespace crypt_bridge
