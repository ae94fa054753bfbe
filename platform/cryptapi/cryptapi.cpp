// Stand-in for the external encryption component cryptapi.dll: Encode and Decode as the bridge
// uses them, backed by a real COM activation of the CryptoTools class, and a record of every call.
#include <windows.h>
#include <objbase.h>

#include <cstring>

#include "cryptapi_control.h"
#include "cryptotools_stub.h"

namespace {

// Encode and Decode only pack their arguments; run does the work for both: it activates the COM
// class, applies the transform if that succeeded, and notes the call whatever the outcome. The
// mode and the call records are process-wide, shared with the control functions, and last until
// CryptStubReset. Both transforms draw the same key stream from the same key, which is why Decode
// undoes Encode.
constexpr std::uint32_t kTooSmall = 0x8007007A;  // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
constexpr std::uint32_t kBadInput = 0x80070057;  // E_INVALIDARG
constexpr int kMaxCalls = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

int g_mode = kCryptStubNormal;
int g_calls = 0;
CryptStubCall g_record[kMaxCalls];

// The component's class must be creatable, exactly as a COM client finds it.
std::uint32_t activate_class() {
  HRESULT entered = CoInitialize(nullptr);
  // RPC_E_CHANGED_MODE means the thread already belongs to another kind of apartment. COM is
  // usable there, so activation goes on.
  if (FAILED(entered) && entered != RPC_E_CHANGED_MODE) return static_cast<std::uint32_t>(entered);
  IUnknown* tool = nullptr;
  HRESULT hr = CoCreateInstance(cryptotools_stub::kClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&tool));
  if (tool != nullptr) tool->Release();
  // Only a successful entry, S_FALSE included, is balanced here, and only after the object has
  // been released.
  if (SUCCEEDED(entered)) CoUninitialize();
  return SUCCEEDED(hr) ? 0 : static_cast<std::uint32_t>(hr);
}

// A byte of the key stream (a 32-bit linear congruential sequence seeded by the key).
unsigned char next_key_byte(std::uint32_t& state) {
  // Unsigned arithmetic wraps at 32 bits. Key 1 gives state 0x41C67EA6 and so the byte 0xC6; 'A'
  // (0x41) then encodes as "87".
  state = state * 1103515245u + 12345u;
  return static_cast<unsigned char>(state >> 16);
}

int hex_value(char c) {
  // strchr also finds the terminating NUL, which would yield 16, so '\0' is excluded first.
  // Lower-case digits give -1.
  const char* p = c != '\0' ? std::strchr(kHexDigits, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kHexDigits) : -1;
}

// The component's values carry 32-bit addresses, as the host's own do.
const char* text_at(std::uint32_t address) {
  return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
}

std::uint32_t encode(const char* text, std::uint32_t length, std::uint32_t key, char* buffer,
                     std::uint32_t size) {
  // Dividing avoids the overflow that 2 * length + 1 could have. With size 7 at most 3 bytes fit:
  // six digits and the NUL.
  if (size == 0 || length > (size - 1) / 2) return kTooSmall;
  std::uint32_t state = key;
  for (std::uint32_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]) ^ next_key_byte(state);
    buffer[2 * i] = kHexDigits[byte >> 4];
    buffer[2 * i + 1] = kHexDigits[byte & 0xF];
  }
  buffer[2 * length] = '\0';
  return 0;
}

std::uint32_t decode(const char* text, std::uint32_t length, std::uint32_t key, char* buffer,
                     std::uint32_t size) {
  if (length % 2 != 0) return kBadInput;
  if (size == 0 || length / 2 > size - 1) return kTooSmall;
  std::uint32_t state = key;
  for (std::uint32_t i = 0; i < length / 2; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    // Bytes decoded before the bad digit stay in the buffer, without a NUL after them.
    if (high < 0 || low < 0) return kBadInput;
    buffer[i] = static_cast<char>((high << 4 | low) ^ next_key_byte(state));
  }
  buffer[length / 2] = '\0';
  return 0;
}

using Transform = std::uint32_t (*)(const char*, std::uint32_t, std::uint32_t, char*, std::uint32_t);

std::uint32_t run(char function, Transform transform, const std::uint32_t (&values)[4], char* buffer,
                  std::uint32_t size) {
  std::uint32_t result = 0;
  if (g_mode == kCryptStubNeverRegistered) {
    result = static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG);
  } else {
    result = activate_class();
  }
  if (result == 0) {
    if (g_mode == kCryptStubNoTerminator) {
      // The input is not looked at in this mode, but the activation above must still have
      // succeeded.
      std::memset(buffer, '#', size);
    } else {
      result = transform(text_at(values[0]), values[1], values[2], buffer, size);
    }
  }
  // The first 16 calls are kept; later ones are still counted, so the count can exceed the number
  // of records.
  if (g_calls < kMaxCalls) {
    CryptStubCall& call = g_record[g_calls];
    call.function = function;
    std::memcpy(call.values, values, sizeof call.values);
    call.buffer = buffer;
    call.size = size;
    call.result = result;
  }
  ++g_calls;
  return result;
}

}  // namespace

extern "C" {

std::uint32_t __cdecl Encode(std::uint32_t text, std::uint32_t length, std::uint32_t key,
                             std::uint32_t reserved, char* buffer, std::uint32_t size) {
  return run('E', encode, {text, length, key, reserved}, buffer, size);
}

std::uint32_t __cdecl Decode(std::uint32_t text, std::uint32_t length, std::uint32_t key,
                             std::uint32_t reserved, char* buffer, std::uint32_t size) {
  return run('D', decode, {text, length, key, reserved}, buffer, size);
}

void __cdecl CryptStubReset() {
  g_mode = kCryptStubNormal;
  g_calls = 0;
}

void __cdecl CryptStubSetMode(int mode) { g_mode = mode; }

int __cdecl CryptStubCallCount() { return g_calls; }

int __cdecl CryptStubGetCall(int index, CryptStubCall* call) {
  // After 20 calls, index 15 is the last one answered. The test against g_calls also hides records
  // from before a reset.
  if (index < 0 || index >= g_calls || index >= kMaxCalls) return 0;
  *call = g_record[index];
  return 1;
}

}  // extern "C"
