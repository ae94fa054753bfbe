// The library frame under Wine: loading through the host runtime, every export at its ordinal,
// WinApiVersion, and every export that returns a host string when the runtime refuses it.
#include <windows.h>
#include <shlobj.h>

#include <set>
#include <string>
#include <string_view>

#include "export_table.h"
#include "host_test_util.h"

namespace {

using FrameTest = HostTest;

TEST_F(FrameTest, VersionAsksForFiveBytesAndHoldsTheVersion) {
  auto version = BRIXEL_FN(WinApiVersion);
  HostString handle = version();
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(HostStubCreateCount(), 1);
  EXPECT_EQ(HostStubCreateSize(0), 5u);
  EXPECT_EQ(HostText(handle), BRIXEL_VERSION) << "brixel.h's version";
  EXPECT_EQ(HostStubSetLengthCount(), 0) << "a text export sets no length";
}

// The host may call by ordinal: the ordinal of export_table.h (row + 1) and the name reach the
// same function.
TEST_F(FrameTest, EveryExportSitsAtItsOrdinal) {
  ASSERT_NE(BrixelModule(), nullptr) << "brixel.dll did not load";
  WORD ordinal = 0;
  for (const exports::Export& e : exports::kExports) {
    ++ordinal;
    const std::string name(e.name);
    SCOPED_TRACE(name);
    FARPROC byName = GetProcAddress(BrixelModule(), name.c_str());
    EXPECT_NE(byName, nullptr) << "not exported by name";
    EXPECT_EQ(GetProcAddress(BrixelModule(), MAKEINTRESOURCEA(ordinal)), byName) << "ordinal " << ordinal;
  }
}

// Every export that returns a host string returns 0 after one create, and writes nothing, when
// the runtime cannot create the string or its lock gives no buffer; one row per way of reaching
// the create.
TEST_F(FrameTest, EveryHostStringExportReturnsZeroWhenTheRuntimeRefuses) {
  struct Case {
    const char* name;
    const char* what;
    HostString (*call)();
  };
#define REFUSED(fn, what, ...)                           \
  Case {                                                 \
#fn, what, [] { return BRIXEL_FN(fn)(__VA_ARGS__); } \
  }
  const Case cases[] = {
      REFUSED(WinApiVersion, "the version"),
      REFUSED(WinApiSearchAndReplace, "two occurrences", "xa", "a", "aa"),
      REFUSED(WinApiLineBreak, "one break", "ab cd", 2),
      REFUSED(WinApiAnsiToOem, "a umlaut", "\xE4"),
      REFUSED(WinApiOemToAnsi, "a umlaut", "\x84"),
      REFUSED(WinApiDllPath, "loaded module", "kernel32.dll"),
      REFUSED(WinApiDllPath, "module not loaded", "no_such_module.dll"),
      REFUSED(WinApiWindowsDir, "Windows directory"),
      REFUSED(WinApiSystemDir, "system directory"),
      REFUSED(WinApiGetSpezialFolder, "known folder", nullptr, CSIDL_WINDOWS),
      REFUSED(WinApiGetSpezialFolder, "unknown folder", nullptr, 0x7FFF),
  };
#undef REFUSED
  std::set<std::string_view> covered;
  for (const Case& c : cases) {
    for (const Refusal refusal : {Refusal::kCreate, Refusal::kLock}) {
      ExpectZeroWhenTheRuntimeRefuses((std::string(c.name) + ", " + c.what).c_str(), refusal, c.call);
    }
    covered.insert(c.name);
  }
  for (const exports::Export& e : exports::kExports) {
    if (e.result == 'h') {
      EXPECT_EQ(covered.count(e.name), 1u) << e.name << " returns a host string: add its row";
    }
  }
}

}  // namespace
