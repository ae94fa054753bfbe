// Test controls of the stand-in host runtime (cdecl exports of our cdlli15.dll).
#pragma once
#include <cstdint>

#include "host_string.h"

extern "C" {
void HostStubReset();                               // forget every string and record
void HostStubFailNextCreates(int count);            // the next `count` creates report failure
void HostStubFailNextLocks(int count);              // the next `count` locks give no buffer
int HostStubCreateCount();                          // creates asked since the reset, failed ones included
std::uint32_t HostStubCreateSize(int index);        // size asked by create number `index` (0-based)
int HostStubSetLengthCount();                       // lengths set since the reset
std::uint32_t HostStubSetLengthValue(int index);    // length given to set-length number `index`
int HostStubLockCount();                            // locks since the reset
const char* HostStubBuffer(HostString handle);      // the string's storage, or nullptr for an unknown handle
std::uint32_t HostStubCapacity(HostString handle);  // bytes the string's buffer holds
std::uint32_t HostStubLength(HostString handle);    // length last set, 0 when never set
}
