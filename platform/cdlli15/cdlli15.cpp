// Stand-in for the host runtime: real string storage behind 32-bit handles, and a record of
// every size asked and length set so that tests can check what the library did.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdlli15_control.h"

namespace {

struct StoredString {
  char* buffer = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
};

// A host refuses sizes it cannot hold; tests reach this with huge sizes.
constexpr std::uint32_t kLargestString = 64u << 20;
// Fill behind the leading NUL so that reads of unwritten bytes show up in tests.
constexpr unsigned char kUnwrittenByte = 0xCD;

std::vector<StoredString> g_strings;  // handle n names g_strings[n - 1]
std::vector<std::uint32_t> g_createSizes;
std::vector<std::uint32_t> g_setLengths;
int g_failCreates = 0;
int g_failLocks = 0;
int g_locks = 0;

StoredString* find_string(HostString handle) {
  if (handle == 0 || handle > g_strings.size()) return nullptr;
  return &g_strings[handle - 1];
}

}  // namespace

extern "C" {

int __stdcall HostStringCreate(HostString* handle, std::uint32_t size) {
  g_createSizes.push_back(size);
  if (g_failCreates > 0) {
    --g_failCreates;
    return 0;
  }
  if (size > kLargestString) return 0;
  StoredString s;
  s.capacity = size;
  s.buffer = static_cast<char*>(std::malloc(size ? size : 1));
  if (!s.buffer) return 0;
  std::memset(s.buffer, kUnwrittenByte, size ? size : 1);
  s.buffer[0] = '\0';
  g_strings.push_back(s);
  *handle = static_cast<HostString>(g_strings.size());
  return 1;
}

char* __stdcall HostStringLock(HostString handle, std::int32_t* scratch) {
  ++g_locks;
  if (g_failLocks > 0) {
    --g_failLocks;
    *scratch = 0;
    return nullptr;
  }
  StoredString* s = find_string(handle);
  *scratch = s ? static_cast<std::int32_t>(s->capacity) : 0;
  return s ? s->buffer : nullptr;
}

int __stdcall HostStringSetLength(HostString* handle, std::uint32_t length) {
  g_setLengths.push_back(length);
  StoredString* s = find_string(*handle);
  if (!s) return 0;
  s->length = length;
  return 1;
}

void HostStubReset() {
  for (StoredString& s : g_strings) std::free(s.buffer);
  g_strings.clear();
  g_createSizes.clear();
  g_setLengths.clear();
  g_failCreates = 0;
  g_failLocks = 0;
  g_locks = 0;
}

void HostStubFailNextCreates(int count) { g_failCreates = count; }
void HostStubFailNextLocks(int count) { g_failLocks = count; }
int HostStubCreateCount() { return static_cast<int>(g_createSizes.size()); }
std::uint32_t HostStubCreateSize(int index) {
  return index >= 0 && index < HostStubCreateCount() ? g_createSizes[index] : 0;
}
int HostStubSetLengthCount() { return static_cast<int>(g_setLengths.size()); }
std::uint32_t HostStubSetLengthValue(int index) {
  return index >= 0 && index < HostStubSetLengthCount() ? g_setLengths[index] : 0;
}
int HostStubLockCount() { return g_locks; }
const char* HostStubBuffer(HostString handle) {
  StoredString* s = find_string(handle);
  return s ? s->buffer : nullptr;
}
std::uint32_t HostStubCapacity(HostString handle) {
  StoredString* s = find_string(handle);
  return s ? s->capacity : 0;
}
std::uint32_t HostStubLength(HostString handle) {
  StoredString* s = find_string(handle);
  return s ? s->length : 0;
}

}  // extern "C"
