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

// How the runtime refuses a string: it cannot create it, or it creates it and its lock gives no
// buffer.
enum class Refusal { kCreate, kLock };

// Makes the runtime refuse the next string, calls a text export through `call` and checks that
// it returns 0 after one create and writes nothing: no lock follows a failed create, and the
// string whose lock failed is left as the runtime made it.
template <class Call>
void ExpectZeroWhenTheRuntimeRefuses(const char* what, Refusal refusal, Call call) {
  SCOPED_TRACE(std::string(what) + (refusal == Refusal::kCreate ? ", create refused" : ", lock refused"));
  HostStubReset();
  if (refusal == Refusal::kCreate) {
    HostStubFailNextCreates(1);
  } else {
    HostStubFailNextLocks(1);
  }
  EXPECT_EQ(call(), 0u);
  EXPECT_EQ(HostStubCreateCount(), 1);
  EXPECT_EQ(HostStubLockCount(), refusal == Refusal::kCreate ? 0 : 1) << "no lock after a failed create";
  EXPECT_EQ(HostStubSetLengthCount(), 0);
  if (refusal == Refusal::kLock) {
    EXPECT_EQ(HostText(1), "") << "the created string was written";
  }
}

// Every test starts with a fresh record of the runtime's calls.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { HostStubReset(); }
};
