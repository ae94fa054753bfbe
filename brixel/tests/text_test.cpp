// Unit tests of the text rules: search and replace, line breaking, pattern search.
#include "text.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kSentinel = '\x5A';

// Runs a writer into a buffer of `size` bytes followed by guard bytes, all pre-filled, and
// returns the text it wrote; fails if a guard byte changed or no NUL lies within `size`.
template <class Writer>
std::string WriteInto(std::uint32_t size, Writer write) {
  constexpr std::size_t kGuard = 16;
  std::vector<char> buffer(size + kGuard, kSentinel);
  write(buffer.data(), size);
  for (std::size_t i = size; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kSentinel) << "byte " << i << " written past a buffer of " << size;
  }
  const auto* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', size));
  EXPECT_TRUE(size == 0 || end != nullptr) << "no NUL within " << size << " bytes";
  return end ? std::string(static_cast<const char*>(buffer.data()), end) : std::string();
}

// The writers get an exact-length copy of the source, so that the sanitizer catches a read
// past its end (a std::string would hide one in its spare capacity).
std::string Replace(std::string_view source, std::string_view search, std::string_view replacement,
                    std::uint32_t size) {
  const std::vector<char> exact(source.begin(), source.end());
  return WriteInto(size, [&](char* out, std::uint32_t n) {
    text::SearchAndReplaceWrite({exact.data(), exact.size()}, search, replacement, out, n);
  });
}

std::string Break(std::string_view source, std::int32_t width, std::uint32_t size) {
  const std::vector<char> exact(source.begin(), source.end());
  return WriteInto(size, [&](char* out, std::uint32_t n) {
    text::LineBreakWrite({exact.data(), exact.size()}, width, out, n);
  });
}

std::uint32_t ReplaceSize(std::string_view source, std::string_view search, std::string_view replacement) {
  const std::vector<char> exact(source.begin(), source.end());
  return text::SearchAndReplaceSize({exact.data(), exact.size()}, search, replacement);
}

// ---- Search and replace ----

struct ReplaceCase {
  const char* source;
  const char* search;
  const char* replacement;
  const char* expected;
  std::uint32_t size;
};

const ReplaceCase kReplaceCases[] = {
    {"aaa", "aa", "X", "Xa", 3},          // left to right, never overlapping
    {"xaxa", "a", "aa", "xaaxaa", 7},     // inserted text is not searched again
    {"abcabc", "abc", "", "", 1},         // everything removed
    {"hello", "", "X", "hello", 6},       // empty search: a copy, replacement unused
    {"hello", "Hello", "X", "hello", 6},  // byte-exact: no case folding
    {"", "a", "b", "", 1},
    {"ab", "abc", "x", "ab", 3},  // search longer than the source
    {"abc", "abc", "xyz", "xyz", 4},
    {"ababab", "aba", "X", "Xbab", 5},
    {"abXab", "ab", "", "X", 2},  // at the start and at the end
    {"Stra\xDF"
     "e",
     "\xDF", "ss", "Strasse", 8},  // 8-bit characters compare as bytes
    {"a.b.c", ".", "::", "a::b::c", 8},
};

TEST(SearchAndReplace, Examples) {
  for (std::size_t i = 0; i < std::size(kReplaceCases); ++i) {
    const ReplaceCase& c = kReplaceCases[i];
    const std::uint32_t size = ReplaceSize(c.source, c.search, c.replacement);
    EXPECT_EQ(size, c.size) << "case " << i;
    EXPECT_EQ(Replace(c.source, c.search, c.replacement, size), c.expected) << "case " << i;
  }
}

// The search reads eight positions at a time: occurrences and near misses at every offset
// around those words and at the very end must be found exactly as a byte-by-byte scan does.
// The decoys of "qzqxz" differ from it only in the byte that a match of four bytes skips.
TEST(SearchAndReplace, EveryPlacementIsFound) {
  const char* const patterns[] = {
      "q",     "qz",        "qzq",          "qqz",
      "qzqxz", "qzzzzzzzq", "qzqzqzqzqzqz", "qzzqzzqzzqzzqzzqzzqzq"};  // longer than a 16-byte step
  for (const char* pattern : patterns) {
    const std::string_view search = pattern;
    for (std::size_t length = 0; length <= 64; ++length) {
      for (std::size_t at = 0; at + search.size() <= length; ++at) {
        // Decoys share the pattern's first and last bytes but not the whole of it.
        std::string source(length, 'q');
        for (std::size_t i = 1; i < length; i += 3) source[i] = 'z';
        source.replace(at, search.size(), search);

        std::string expected;
        std::size_t from = 0;
        for (std::size_t i = 0; i + search.size() <= source.size();) {
          if (source.compare(i, search.size(), search) == 0) {
            expected.append(source, from, i - from).append("<>");
            i += search.size();
            from = i;
          } else {
            ++i;
          }
        }
        expected.append(source, from);

        const std::uint32_t size = ReplaceSize(source, search, "<>");
        EXPECT_EQ(size, expected.size() + 1) << pattern << " in " << source;
        EXPECT_EQ(Replace(source, search, "<>", size), expected) << pattern << " in " << source;
      }
    }
  }
}

// A buffer smaller than the result (never asked for by the exports) is filled and ended,
// not overrun.
TEST(SearchAndReplace, ShortBufferIsNeverOverrun) {
  const struct {
    std::uint32_t size;
    const char* expected;
  } cases[] = {{1, ""}, {2, "x"}, {6, "xaaxa"}, {7, "xaaxaa"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Replace("xaxa", "a", "aa", c.size), c.expected) << "size " << c.size;
  }
  Replace("xaxa", "a", "aa", 0);  // size 0: nothing written, guard checked
}

// Texts long enough for the writer's chunked copies (a whole chunk is stored where the rest of
// the result overwrites the surplus): every buffer size from none to a few bytes beyond the
// result gets a prefix of the result and its NUL, and nothing after the NUL or past the buffer
// is written.
TEST(SearchAndReplace, ChunkedCopiesStayWithinTheResult) {
  std::string words;
  for (int i = 0; i < 12; ++i) words += "a bb ccc dddd eeeee ";
  const struct {
    std::string search;
    std::string replacement;
  } cases[] = {
      {"a", "[a]"},      // longer replacement
      {"bb", "BB"},      // same length
      {"ccc", "c"},      // shorter: the surplus could outrun the result, so no chunks
      {"dddd", ""},      // removed
      {" ", "<blank>"},  // dense, short gaps
      {"eeeee ", "E"},   // ends the text
      {"a bb ccc dddd eeeee", std::string(32, 'x')},  // as long as a chunk
  };
  for (const auto& c : cases) {
    const std::string& search = c.search;
    std::string expected;
    for (std::size_t at = 0, from = 0;; from = at + search.size()) {
      at = words.find(search, from);
      expected.append(words, from, at == std::string::npos ? std::string::npos : at - from);
      if (at == std::string::npos) break;
      expected += c.replacement;
    }
    const std::uint32_t size = ReplaceSize(words, c.search, c.replacement);
    ASSERT_EQ(size, expected.size() + 1) << c.search;
    for (std::uint32_t n = 0; n <= size + 40; ++n) {
      const std::vector<char> exact(words.begin(), words.end());
      std::vector<char> buffer(n + 16, kSentinel);
      text::SearchAndReplaceWrite({exact.data(), exact.size()}, c.search, c.replacement, buffer.data(), n);
      if (n == 0) {
        EXPECT_EQ(buffer[0], kSentinel) << c.search << ": size 0";
        continue;
      }
      const std::size_t length = std::min<std::size_t>(n - 1, expected.size());
      EXPECT_EQ(std::string(buffer.data(), length), expected.substr(0, length)) << c.search << ", size " << n;
      EXPECT_EQ(buffer[length], '\0') << c.search << ", size " << n;
      for (std::size_t i = length + 1; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], kSentinel) << c.search << ", size " << n << ": byte " << i << " written";
      }
    }
  }
}

// With 65,536 or more occurrences a 16-bit count wraps; the size must still hold the result.
TEST(SearchAndReplace, ManyOccurrencesGetTheirTrueSize) {
  const struct {
    std::size_t occurrences;
    const char* search;
    const char* replacement;
  } cases[] = {
      {65535, "a", "bb"},
      {65536, "a", "bb"},
      {70000, "a", "bb"},
      {70000, "aa", "b"},
  };
  for (const auto& c : cases) {
    std::string source;
    for (std::size_t i = 0; i < c.occurrences; ++i) source += c.search;
    std::string expected;
    for (std::size_t i = 0; i < c.occurrences; ++i) expected += c.replacement;

    const std::uint32_t size = ReplaceSize(source, c.search, c.replacement);
    EXPECT_EQ(size, expected.size() + 1) << c.occurrences << " x " << c.search;
    EXPECT_EQ(Replace(source, c.search, c.replacement, size), expected) << c.occurrences << " x " << c.search;
  }
}

// Below 65,536 occurrences the size is the host-visible formula computed in 32 bits.
TEST(SearchAndReplace, SizeFollowsTheFormulaBelow65536Occurrences) {
  const std::string source = "one two one three one";
  const struct {
    const char* search;
    const char* replacement;
  } cases[] = {{"one", "1"}, {"one", "uno!"}, {"one", "eins"}, {"t", ""}, {"zzz", "y"}};
  for (const auto& c : cases) {
    std::uint32_t count = 0;
    for (auto at = source.find(c.search); at != std::string::npos;
         at = source.find(c.search, at + std::strlen(c.search))) {
      ++count;
    }
    const std::uint32_t formula = static_cast<std::uint32_t>(source.size()) +
                                  (static_cast<std::uint32_t>(std::strlen(c.replacement)) -
                                   static_cast<std::uint32_t>(std::strlen(c.search))) *
                                      (count % 65536u) +
                                  1;
    EXPECT_EQ(ReplaceSize(source, c.search, c.replacement), formula) << c.search;
  }
}

// A result beyond 4 GiB cannot be asked of the host: size 0 says so instead of wrapping.
TEST(SearchAndReplace, ResultBeyond32BitsHasNoSize) {
  const std::string source(1u << 20, 'a');
  const std::string replacement(5000, 'b');
  EXPECT_EQ(text::SearchAndReplaceSize(source, "a", replacement), 0u);
  // 4 GiB and its NUL is one byte too many; 4095 bytes per occurrence still fit.
  EXPECT_EQ(text::SearchAndReplaceSize(source, "a", std::string(4096, 'b')), 0u);
  EXPECT_EQ(text::SearchAndReplaceSize(source, "a", std::string(4095, 'b')), (1u << 20) * 4095u + 1);
}

// ---- Line breaking ----

struct BreakCase {
  const char* source;
  std::int32_t width;
  const char* expected;
};

const BreakCase kBreakCases[] = {
    {"the quick brown fox jumps over the lazy dog", 10,
     "the quick\r\nbrown fox\r\njumps over\r\nthe lazy\r\ndog"},
    {"abcde", 5, "abcde"},
    {"abcde fgh", 5, "abcde\r\nfgh"},  // a blank exactly at the width
    {"abcde ", 5, "abcde\r\n"},
    {"ab\r\ncd ef gh", 4, "ab\r\ncd\r\nef\r\ngh"},  // an existing line end restarts the count
    {"ab\rcd ef", 10, "ab\rcd ef"},                 // CR and the character after it go as a pair
    {" abc def", 3, "\r\nabc\r\ndef"},              // a blank at position 0 of the first line counts
    {"abcde \r\nxyz", 5, "abcde\r\n\r\nxyz"},       // the CR after a break is an ordinary character
    {"", 5, ""},
    {"ab cd\r\nxy", 5, "ab cd\r\nxy"},  // a CR at the width ends the line, no break
    {"a b c", 1, "a\r\nb\r\nc"},
    {"a   b", 2, "a \r\n b"},  // a new line's first character is never a candidate
    // A run that reaches the width without a blank of its line stays whole to its next blank.
    {"abcdefgh ij", 4, "abcdefgh\r\nij"},
    {"abcdefgh", 4, "abcdefgh"},
    {"ab cd\r\nefghij kl", 4, "ab\r\ncd\r\nefghij\r\nkl"},  // no stale blank from line one
    {"abcde  fghij", 5, "abcde\r\n fghij"},  // the new line's only blank is its first character
    // A CR that ends the text is copied alone; nothing past the terminator is read.
    {"ab\r", 5, "ab\r"},
    {"\r", 1, "\r"},
    {"ab cd\r", 2, "ab\r\ncd\r"},
    {"abcdef\r", 3, "abcdef\r"},
    // The character after a CR ends the line with it, whether LF or not, and is not counted on the
    // next line: a CR below, at and beyond the width, then a line that fills the width exactly.
    {"ab\r\ncd ef gh", 5, "ab\r\ncd ef\r\ngh"},
    {"abcd\r\nef gh ij", 5, "abcd\r\nef gh\r\nij"},
    {"abcde\r\nef gh ij", 5, "abcde\r\nef gh\r\nij"},
    {"abcdef\r\nef gh ij", 5, "abcdef\r\nef gh\r\nij"},
    {"abcd\rxef gh ij", 5, "abcd\rxef gh\r\nij"},
    {"abcde\rxef gh ij", 5, "abcde\rxef gh\r\nij"},
    {"abcdef\rxef gh ij", 5, "abcdef\rxef gh\r\nij"},
};

TEST(LineBreak, Examples) {
  for (std::size_t i = 0; i < std::size(kBreakCases); ++i) {
    const BreakCase& c = kBreakCases[i];
    const std::uint32_t size = text::LineBreakSize(std::strlen(c.source), c.width);
    EXPECT_EQ(Break(c.source, c.width, size), c.expected) << "case " << i;
  }
}

TEST(LineBreak, SizeAsked) {
  const struct {
    std::size_t length;
    std::int32_t width;
    std::uint32_t size;
  } cases[] = {
      {43, 10, 91},    {5, 5, 41},        {0, 5, 32},        {9, 5, 45}, {7, 1, 7 + 28 + 32},
      {10, 0, 11},     {10, -3, 11},      {10, INT_MIN, 11}, {0, 0, 1},  // no division by zero
      {10, 65536, 42}, {10, INT_MAX, 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::LineBreakSize(c.length, c.width), c.size) << c.length << " / " << c.width;
  }
  if constexpr (sizeof(std::size_t) > 4) {
    EXPECT_EQ(text::LineBreakSize(std::size_t{1} << 31, 1), 0u);  // 5 x 2 GiB has no 32-bit size
  }
}

// Widths outside 1 to 65,535 give the text back unbroken.
TEST(LineBreak, WidthOutOfRangeLeavesTextAlone) {
  const char* const source = "ab cd ef\r\ngh";
  for (const std::int32_t width : {0, -1, INT_MIN, 65536, INT_MAX}) {
    const std::uint32_t size = text::LineBreakSize(std::strlen(source), width);
    EXPECT_EQ(Break(source, width, size), source) << "width " << width;
  }
}

// The position is not 16 bits wide: a width of 65,535 still breaks a line beyond 65,536.
TEST(LineBreak, WidestLine) {
  const std::string source = std::string(65535, 'x') + " yy " + std::string(70000, 'z');
  const std::string expected = std::string(65535, 'x') + "\r\nyy\r\n" + std::string(70000, 'z');
  const std::uint32_t size = text::LineBreakSize(source.size(), 65535);
  const std::string result = Break(source, 65535, size);
  EXPECT_TRUE(result == expected) << "result of " << result.size() << " bytes differs";
}

// Texts built to break as often as possible still fit the size asked for every width.
TEST(LineBreak, DenseBreaksFitTheSize) {
  auto repeat = [](std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
  };
  std::string words;  // words of 0 to 6 letters
  for (int i = 0; i < 60; ++i) words += std::string(i % 7, 'w') + ' ';
  const std::string sources[] = {repeat(" ", 300), repeat("\r", 300), repeat("a ", 150), repeat(" \r\n", 100),
                                 words};
  for (const std::string& source : sources) {
    for (std::int32_t width = 1; width <= 12; ++width) {
      const std::uint32_t size = text::LineBreakSize(source.size(), width);
      const std::string result = Break(source, width, size);
      EXPECT_LT(result.size(), size) << "width " << width;
      // Only blanks turned into CR LF: every other character arrives, in order.
      std::string kept;
      for (std::size_t i = 0, j = 0; i < source.size(); ++i) {
        if (source[i] == ' ' && j < result.size() && result[j] == '\r' && j + 1 < result.size() &&
            result[j + 1] == '\n') {
          j += 2;
          continue;
        }
        ASSERT_LT(j, result.size()) << "width " << width;
        ASSERT_EQ(result[j], source[i]) << "width " << width << " at " << i;
        ++j;
      }
    }
  }
}

TEST(LineBreak, ShortBufferIsNeverOverrun) {
  const char* const source = "the quick brown fox";
  const struct {
    std::uint32_t size;
    const char* expected;
  } cases[] = {{1, ""}, {4, "the"}, {12, "the quick\r\n"}, {13, "the quick\r\nb"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Break(source, 10, c.size), c.expected) << "size " << c.size;
  }
  Break(source, 10, 0);  // size 0: nothing written, guard checked
}

// ---- Pattern search ----

TEST(PatternSearch, StatusesAndMatch) {
  constexpr std::int32_t kUntouched = -77;
  const struct {
    const char* source;
    const char* pattern;
    std::int32_t status;
    std::int32_t start;
    std::int32_t length;
  } cases[] = {
      {"abc123def", "[0-9]+", 0, 3, 3},
      {"xabcabcy", "(abc)+", 0, 1, 6},
      {"ab", "a|ab", 0, 0, 2},   // leftmost, then longest
      {"a\nb", "a.b", 0, 0, 3},  // a newline is an ordinary character
      {"abc", "x*", 0, 0, 0},    // an empty match
      {"abc", "c$", 0, 2, 1},
      {"a\nb", "^b", REG_NOMATCH, kUntouched, kUntouched},  // ^ only at the start of the text
      {"ABC", "abc", REG_NOMATCH, kUntouched, kUntouched},  // case-sensitive
      {"abc", "x", REG_NOMATCH, kUntouched, kUntouched},
      {"abc", "(ab", -REG_EPAREN, kUntouched, kUntouched},
      {"abc", "[ab", -REG_EBRACK, kUntouched, kUntouched},
  };
  for (const auto& c : cases) {
    std::int32_t start = kUntouched;
    std::int32_t length = kUntouched;
    EXPECT_EQ(text::PatternSearch(c.source, c.pattern, &start, &length), c.status) << c.pattern;
    EXPECT_EQ(start, c.start) << c.pattern;
    EXPECT_EQ(length, c.length) << c.pattern;
  }
}

}  // namespace
