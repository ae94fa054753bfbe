// Calls brixel.dll the way the host does: loaded by name, exports looked up by name.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "brixel.h"
#include "cdlli15_control.h"

inline HMODULE BrixelModule() {
  static HMODULE module = LoadLibraryA("brixel.dll");
  return module;
}

// The export `name` as a cdecl function of type Fn; fails the test when it is missing.
template <class Fn>
Fn BrixelExport(const char* name) {
  HMODULE module = BrixelModule();
  EXPECT_NE(module, nullptr) << "brixel.dll did not load, error " << GetLastError();
  FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
  EXPECT_NE(proc, nullptr) << "no export " << name;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

// The export `fn` of brixel.dll, typed by its prototype in brixel.h.
#define BRIXEL_FN(fn) BrixelExport<decltype(&fn)>(#fn)

// The text of a host string, as far as its NUL within its capacity.
inline std::string HostText(HostString handle) {
  const char* buffer = HostStubBuffer(handle);
  if (buffer == nullptr) return "<no string>";
  std::uint32_t capacity = HostStubCapacity(handle);
  std::uint32_t n = 0;
  while (n < capacity && buffer[n] != '\0') ++n;
  return std::string(buffer, n);
}

// Makes the runtime refuse the next string, calls a text export through `call` and checks that
// it returns 0 after one create and locks (so writes) nothing.
template <class Call>
void ExpectZeroWhenTheRuntimeRefuses(const char* what, Call call) {
  SCOPED_TRACE(what);
  HostStubReset();
  HostStubFailNextCreates(1);
  EXPECT_EQ(call(), 0u);
  EXPECT_EQ(HostStubCreateCount(), 1);
  EXPECT_EQ(HostStubLockCount(), 0) << "nothing is locked or written after a failed create";
}

// Every test starts with a fresh record of the runtime's calls.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { HostStubReset(); }
};
