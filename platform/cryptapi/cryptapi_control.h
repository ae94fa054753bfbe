// The stand-in encryption component cryptapi.dll: its two functions as the bridge calls them,
// and its test controls (cdecl exports).
//
// Encode(text, length, key, reserved, buffer, size) writes the `length` bytes at the 32-bit
// address `text`, each combined with a key stream drawn from `key`, as upper-case hexadecimal
// with a NUL; Decode(...) takes such hexadecimal text and writes the original text and a NUL.
// Both first activate the CryptoTools class through COM and return its failure unchanged
// (0x80040154 while the class is not registered); 0 on success, 0x8007007A when the result
// and its NUL do not fit into `size`, 0x80070057 for input that is not such hexadecimal.
#pragma once
#include <cstdint>

extern "C" {
std::uint32_t __cdecl Encode(std::uint32_t text, std::uint32_t length, std::uint32_t key,
                             std::uint32_t reserved, char* buffer, std::uint32_t size);
std::uint32_t __cdecl Decode(std::uint32_t text, std::uint32_t length, std::uint32_t key,
                             std::uint32_t reserved, char* buffer, std::uint32_t size);

// How the component behaves until the next reset.
enum CryptStubMode : int {
  kCryptStubNormal = 0,
  kCryptStubNeverRegistered = 1,  // answers 0x80040154 on every call, whatever the registry says
  kCryptStubNoTerminator = 2,     // fills all `size` bytes it was told with '#', no NUL; returns 0
};

// One call of Encode or Decode, as the component received it.
struct CryptStubCall {
  char function;  // 'E' or 'D'
  std::uint32_t values[4];
  char* buffer;
  std::uint32_t size;
  std::uint32_t result;
};

void __cdecl CryptStubReset();                                 // normal mode, no calls recorded
void __cdecl CryptStubSetMode(int mode);                       // one of CryptStubMode
int __cdecl CryptStubCallCount();                              // calls of Encode and Decode since the reset
int __cdecl CryptStubGetCall(int index, CryptStubCall* call);  // 1 and the record, or 0 past the end
}
