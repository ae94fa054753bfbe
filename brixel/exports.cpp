// The exports of brixel.dll. The host pushes the arguments and removes them after the call
// (cdecl); names and ordinals come from brixel.def alone, so nothing here is dllexport.
// Each export hands its work to its family and never lets anything unwind into the host.
#include "crypt_bridge.h"
#include "host_string.h"

#define BRIXEL_EXPORT extern "C" __cdecl

namespace {
constexpr char kVersionText[] = "4.57";
}  // namespace

/***********************************************************************
 *  WinApiVersion (brixel.@19)
 *
 * The library's version as a host string of exactly 5 bytes; 0 when the runtime cannot
 * create it.
 */
BRIXEL_EXPORT HostString WinApiVersion() noexcept {
  return HostStringFromText(kVersionText, sizeof kVersionText - 1);
}

/***********************************************************************
 *  WinApiDecrypt (brixel.@4)
 *
 * Decode of the encryption component into a new host string in *output (at least 100 bytes);
 * the component's result, the registration's code, or 10001 when no string could be created.
 */
BRIXEL_EXPORT std::uint32_t WinApiDecrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                                          std::uint32_t value4, HostString* output, std::uint32_t size) noexcept {
  return crypt_bridge::Decrypt(value1, value2, value3, value4, output, size);
}

/***********************************************************************
 *  WinApiEncrypt (brixel.@6)
 *
 * Encode of the encryption component, otherwise as WinApiDecrypt.
 */
BRIXEL_EXPORT std::uint32_t WinApiEncrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                                          std::uint32_t value4, HostString* output, std::uint32_t size) noexcept {
  return crypt_bridge::Encrypt(value1, value2, value3, value4, output, size);
}
