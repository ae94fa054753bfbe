// The library frame under Wine: loading through the host runtime and WinApiVersion.
#include "host_test_util.h"

using VersionFn = HostString(__cdecl*)();

using FrameTest = HostTest;

TEST_F(FrameTest, VersionAsksForFiveBytesAndHoldsTheVersion) {
  auto version = BrixelExport<VersionFn>("WinApiVersion");
  HostString handle = version();
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(HostStubCreateCount(), 1);
  EXPECT_EQ(HostStubCreateSize(0), 5u);
  EXPECT_EQ(HostText(handle), "4.57");
  EXPECT_EQ(HostStubSetLengthCount(), 0) << "a text export sets no length";
}

TEST_F(FrameTest, VersionReturnsZeroWhenTheRuntimeCannotCreateTheString) {
  auto version = BrixelExport<VersionFn>("WinApiVersion");
  ExpectZeroWhenTheRuntimeRefuses("WinApiVersion", version);
}

TEST_F(FrameTest, VersionIsReachableByItsOrdinal) {
  EXPECT_EQ(GetProcAddress(BrixelModule(), MAKEINTRESOURCEA(19)),
            GetProcAddress(BrixelModule(), "WinApiVersion"));
}
