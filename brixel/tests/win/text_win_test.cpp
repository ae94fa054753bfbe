// Text utilities under Wine through brixel.dll: sizes asked of the host, code pages and pattern
// search through gnuregex.dll (a refused host string: frame_win_test.cpp).
#include "host_test_util.h"

#include <cstdint>
#include <string>

namespace {

using TextWinTest = HostTest;

// One string created at the size the rules give, holding the result; no length set.
void ExpectOneString(HostString handle, std::uint32_t size, const std::string& text) {
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(HostStubCreateCount(), 1);
  EXPECT_EQ(HostStubCreateSize(0), size);
  EXPECT_EQ(HostText(handle), text);
  EXPECT_EQ(HostStubSetLengthCount(), 0);
}

TEST_F(TextWinTest, SearchAndReplaceAsksForTheExactSize) {
  auto replace = BRIXEL_FN(WinApiSearchAndReplace);
  const struct {
    const char* source;
    const char* search;
    const char* replacement;
    const char* expected;
    std::uint32_t size;
  } cases[] = {
      {"aaa", "aa", "X", "Xa", 3},         {"xaxa", "a", "aa", "xaaxaa", 7}, {"abcabc", "abc", "", "", 1},
      {"hello", "Hello", "X", "hello", 6}, {"hello", "", "X", "hello", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    HostStubReset();
    ExpectOneString(replace(c.source, c.search, c.replacement), c.size, c.expected);
  }
}

// 70,000 occurrences: a 16-bit count would ask for 70,000 + 4,464 + 1 bytes; the result
// needs 140,001.
TEST_F(TextWinTest, SearchAndReplaceHoldsManyOccurrences) {
  auto replace = BRIXEL_FN(WinApiSearchAndReplace);
  const std::string source(70000, 'a');
  ExpectOneString(replace(source.c_str(), "a", "bb"), 140001, std::string(140000, 'b'));
}

TEST_F(TextWinTest, LineBreakAsksForTheFormulaSize) {
  auto lineBreak = BRIXEL_FN(WinApiLineBreak);
  const struct {
    const char* source;
    std::int32_t width;
    const char* expected;
    std::uint32_t size;
  } cases[] = {
      {"the quick brown fox jumps over the lazy dog", 10,
       "the quick\r\nbrown fox\r\njumps over\r\nthe lazy\r\ndog", 91},
      {"abcde", 5, "abcde", 41},
      {"", 5, "", 32},
      {"ab cd", 0, "ab cd", 6},  // no width: the text unchanged, its own size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    HostStubReset();
    ExpectOneString(lineBreak(c.source, c.width), c.size, c.expected);
  }
}

// Wine, like a German or US Windows, runs with the ANSI code page 1252 and the OEM code
// page 437 (850 maps these letters alike).
TEST_F(TextWinTest, AnsiOemConversionFollowsTheCodePages) {
  if (GetACP() != 1252 || (GetOEMCP() != 437 && GetOEMCP() != 850)) {
    GTEST_SKIP() << "code pages " << GetACP() << "/" << GetOEMCP();
  }
  auto toOem = BRIXEL_FN(WinApiAnsiToOem);
  auto toAnsi = BRIXEL_FN(WinApiOemToAnsi);
  const struct {
    decltype(&WinApiAnsiToOem) convert;  // or WinApiOemToAnsi, of the same type
    const char* source;
    const char* expected;
  } cases[] = {
      {toOem, "\xE4", "\x84"},  // a umlaut
      {toOem, "\xDF", "\xE1"},  // sharp s
      {toOem,
       "Gr\xFC\xDF"
       "e \xE4!",
       "Gr\x81\xE1"
       "e \x84!"},
      {toAnsi, "\x84", "\xE4"},
      {toAnsi, "\xE1", "\xDF"},
      {toAnsi,
       "Gr\x81\xE1"
       "e \x84!",
       "Gr\xFC\xDF"
       "e \xE4!"},
      {toOem, "", ""},
      {toAnsi, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    HostStubReset();
    const std::string source = c.source;
    ExpectOneString(c.convert(c.source), static_cast<std::uint32_t>(source.size() + 1), c.expected);
  }
}

TEST_F(TextWinTest, PatternSearchReportsThroughGnuRegex) {
  auto search = BRIXEL_FN(WinApiPatternSearch);
  constexpr std::int32_t kUntouched = 0x5A5A5A5A;
  const struct {
    const char* source;
    const char* pattern;
    std::int32_t status;
    std::int32_t start;
    std::int32_t length;
  } cases[] = {
      {"abc123def", "[0-9]+", 0, 3, 3},
      {"ab", "a|ab", 0, 0, 2},                     // leftmost, then longest
      {"abc", "x", 1, kUntouched, kUntouched},     // REG_NOMATCH in GNU numbering
      {"abc", "(ab", -8, kUntouched, kUntouched},  // -REG_EPAREN
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::int32_t start = kUntouched;
    std::int32_t length = kUntouched;
    EXPECT_EQ(search(c.source, c.pattern, &start, &length), c.status);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(HostStubCreateCount(), 0) << "the pattern search makes no host string";
  // The regex functions are the ones shipped beside the library, bound when it loaded.
  EXPECT_NE(GetModuleHandleA("gnuregex.dll"), nullptr);
}

}  // namespace
