// The exports of brixel.dll. The host pushes the arguments and removes them after the call
// (cdecl); names and ordinals come from brixel.def alone, so nothing here is dllexport.
// Each export hands its work to its family and never lets anything unwind into the host.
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
