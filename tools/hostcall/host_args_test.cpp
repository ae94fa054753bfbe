// Argument handling of the host caller tool, and the export table it is driven by.
#include "host_args.h"

#include <gtest/gtest.h>

#include "export_table.h"

namespace {

// Checks the parsers and the quoting against literal cases, and runs the argument string of each
// entry in the export table through ParseKinds, so an entry with an unknown kind fails here.
// Inputs are written as C++ literals, so a doubled backslash is the single one a user would type.
TEST(HostArgs, KindsOfEveryExportParse) {
  std::vector<hostcall::ArgKind> kinds;
  for (const exports::Export& e : exports::kExports) {
    EXPECT_TRUE(hostcall::ParseKinds(e.args, kinds)) << e.name;
    EXPECT_LE(kinds.size(), 6u) << e.name;
  }
  ASSERT_TRUE(hostcall::ParseKinds("oooob128", kinds));
  ASSERT_EQ(kinds.size(), 5u);
  EXPECT_EQ(kinds[4].kind, 'b');
  EXPECT_EQ(kinds[4].bufferSize, 128u);
}

TEST(HostArgs, MalformedKindsAreRejected) {
  std::vector<hostcall::ArgKind> kinds;
  // Covers a missing size, a zero size, unknown kinds, and a size of ten digits, one more than the
  // parser reads.
  for (const char* bad : {"b", "tb", "b0", "x", "tq", "b1234567890"}) {
    EXPECT_FALSE(hostcall::ParseKinds(bad, kinds)) << bad;
  }
}

TEST(HostArgs, TextEscapes) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"a\\r\\nb", true, "a\r\nb"},
      {"\\xE4\\xdf", true, "\xE4\xDF"},
      {"tab\\tback\\\\", true, "tab\tback\\"},
      {"end\\0", true, "end"},
      {"\\0more", false, ""},
      {"\\x4", false, ""},
      {"\\xZZ", false, ""},
      {"trailing\\", false, ""},
      {"\\q", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(hostcall::DecodeText(c.in, out), c.ok) << c.in;
    // Compared only on success, since a failed decode can leave a prefix: "trailing\\" leaves
    // "trailing".
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(HostArgs, Integers) {
  struct Case {
    const char* in;
    bool ok;
    std::uint32_t value;
  };
  // The limits come in pairs: 4294967295 and -2147483648 are the last values accepted, and one
  // step beyond each is refused.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-1", true, 0xFFFFFFFF},
      {"-2147483648", true, 0x80000000},
      {"0x80040154", true, 0x80040154},
      {"4294967295", true, 0xFFFFFFFF},
      {"4294967296", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"12a", false, 0},
  };
  for (const Case& c : cases) {
    // A nonzero start value ensures that the "0" case passes only if the parser really stores its
    // result.
    std::uint32_t v = 12345;
    EXPECT_EQ(hostcall::ParseInt32(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

TEST(HostArgs, QuotedOutputShowsControlAndHighBytes) {
  EXPECT_EQ(hostcall::QuoteText("a\r\nb\"\x84"), "\"a\\r\\nb\\\"\\x84\"");
}

}  // namespace
