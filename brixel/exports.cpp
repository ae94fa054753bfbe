// The exports of brixel.dll. The host pushes the arguments and removes them after the call
// (cdecl); names and ordinals come from brixel.def alone, so nothing here is dllexport.
// Each export hands its work to its family and never lets anything unwind into the host.
#include "host_string.h"
#include "signature.h"
#include "signature_key.h"

#define BRIXEL_EXPORT extern "C" __cdecl

namespace {
constexpr char kVersionText[] = "4.57";
}  // namespace

/***********************************************************************
 *  CheckSignature (brixel.@1)
 *
 * 1 when the first 32 characters of the signature text seal the text under the library's key,
 * else 0 (also for a signature text shorter than 32 characters).
 */
BRIXEL_EXPORT int CheckSignature(const char* text, const char* signatureText) noexcept {
  return signature::SignatureCheck(text, signatureText, kSignatureKey);
}

/***********************************************************************
 *  CreateSignature (brixel.@2)
 *
 * Writes the text's signature (32 upper-case hex characters and a NUL, exactly 33 bytes) into
 * the caller's buffer and returns the buffer.
 */
BRIXEL_EXPORT char* CreateSignature(const char* text, char* buffer) noexcept {
  return signature::SignatureCreate(text, kSignatureKey, buffer);
}

/***********************************************************************
 *  WinApiVersion (brixel.@19)
 *
 * The library's version as a host string of exactly 5 bytes; 0 when the runtime cannot
 * create it.
 */
BRIXEL_EXPORT HostString WinApiVersion() noexcept {
  return HostStringFromText(kVersionText, sizeof kVersionText - 1);
}
