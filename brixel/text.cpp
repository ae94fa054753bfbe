// Text utilities: the search-and-replace and line-breaking rules, and the pattern search.
#include "text.h"

#include <regex.h>

#include <bit>
#include <cstring>
#include <limits>

// The test and fuzz builds check every write pass against its count pass
// (BRIXEL_CHECK_TEXT_WRITES). The check ends the process, which in the host would end the host
// application: never in a build of the DLL.
#if defined(BRIXEL_CHECK_TEXT_WRITES)
#if defined(_WIN32)
#error "BRIXEL_CHECK_TEXT_WRITES stops the process: test and fuzz builds only"
#endif
#include <cstdio>
#include <cstdlib>
#endif

// The host reads these codes unchanged, so the library must number them as GNU regex does.
static_assert(REG_NOMATCH == 1 && REG_EPAREN == 8, "regex library without GNU result codes");

namespace text {
namespace {

constexpr std::uint64_t kSizeMax = std::numeric_limits<std::uint32_t>::max();

// An output buffer being filled: `at` moves towards `last`, the byte kept for the NUL.
struct Output {
  char* at;
  char* last;
#if defined(BRIXEL_CHECK_TEXT_WRITES)
  std::uint64_t cut = 0;  // bytes that did not fit
#endif
};

// Copies `count` bytes, sizeof(Word) to twice that, as the first and the last Word, which may
// overlap; both are loaded before either is stored.
template <class Word>
inline void CopyHeadAndTail(char* to, const char* from, std::size_t count) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

// Copies `count` bytes. Up to 16 are moved in place by two loads and two stores that may
// overlap: dense occurrences make many short copies, where a library call costs more than the
// bytes.
inline void CopyBytes(char* to, const char* from, std::size_t count) noexcept {
  if (count > 16) {
    std::memcpy(to, from, count);
  } else if (count >= 8) {
    CopyHeadAndTail<std::uint64_t>(to, from, count);
  } else if (count >= 4) {
    CopyHeadAndTail<std::uint32_t>(to, from, count);
  } else if (count != 0) {
    // 1 to 3 bytes: the first, the middle and the last, some of them the same byte.
    const char first = from[0];
    const char middle = from[count / 2];
    const char last = from[count - 1];
    to[0] = first;
    to[count / 2] = middle;
    to[count - 1] = last;
  }
}

// Appends up to `count` bytes, cutting at the room left so nothing lands past the buffer.
inline void Put(Output& out, const char* bytes, std::size_t count) noexcept {
  const auto room = static_cast<std::size_t>(out.last - out.at);
  if (count > room) {
#if defined(BRIXEL_CHECK_TEXT_WRITES)
    out.cut += count - room;
#endif
    count = room;
  }
  CopyBytes(out.at, bytes, count);
  out.at += count;
}

void End(Output& out) noexcept { *out.at = '\0'; }

#if defined(BRIXEL_CHECK_TEXT_WRITES)
// A write pass given at least the size its count pass asks for must produce a result of that
// size exactly (`exact`), or at least one that fits it. A disagreement would reach the host as a
// cut result or as unwritten bytes, so here it stops the process.
void CheckAgainstCount(const char* writer, const Output& output, const char* out, std::uint32_t size,
                       std::uint32_t counted, bool exact) noexcept {
  if (counted == 0 || size < counted) return;  // not sized by the count pass
  const std::uint64_t made = static_cast<std::uint64_t>(output.at - out) + output.cut + 1;
  if (exact ? made == counted : made <= counted) return;
  std::fprintf(stderr, "%s: the write pass made %llu bytes where the count pass asked for %llu\n", writer,
               static_cast<unsigned long long>(made), static_cast<unsigned long long>(counted));
  std::abort();
}
#endif

std::uint32_t SizeOrZero(std::uint64_t size) noexcept {
  return size <= kSizeMax ? static_cast<std::uint32_t>(size) : 0;
}

// The searches read the text a 64-bit word at a time and flag the bytes of interest in it
// (ZeroBytes of the word XOR a byte repeated): eight positions per step, no library call.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

std::uint64_t Load64(const char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The high bit of each zero byte of `word`, exactly (no borrow between bytes).
std::uint64_t ZeroBytes(std::uint64_t word) noexcept {
  const std::uint64_t low = ~kHighBits;
  return ~(((word & low) + low) | word | low);
}

// Nonzero exactly when `word` has a zero byte. Cheaper than ZeroBytes, whose flags it may get
// wrong above a zero byte, so it only decides whether ZeroBytes is needed.
std::uint64_t HasZeroByte(std::uint64_t word) noexcept { return (word - kOnes) & ~word & kHighBits; }

// How many bytes `flags` (a ZeroBytes word) flags: the flags moved to the low bit of their
// bytes and summed into the top byte by one multiplication, with no carry beyond 8.
std::uint64_t FlagCount(std::uint64_t flags) noexcept { return ((flags >> 7) * kOnes) >> 56; }

// Index, in memory order, of the lowest-addressed byte flagged in `flags`.
std::size_t FirstFlaggedByte(std::uint64_t flags) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}

// The flag of byte `index` (memory order) in a word of ZeroBytes.
std::uint64_t ByteFlag(std::size_t index) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return std::uint64_t{0x80} << (8 * index);
  } else {
    return std::uint64_t{0x80} << (56 - 8 * index);
  }
}

// Whether the pattern lies at `at`, its first and last bytes being known to match. Short
// middles are compared in place: a library call costs more than the few bytes.
inline bool MiddleMatches(const char* at, std::string_view pattern) noexcept {
  const std::size_t length = pattern.size();
  if (length > 10) return std::memcmp(at + 1, pattern.data() + 1, length - 2) == 0;
  for (std::size_t i = 1; i + 1 < length; ++i) {
    if (at[i] != pattern[i]) return false;
  }
  return true;
}

// Calls visit(offset) for each occurrence of the nonempty `pattern`, left to right and never
// overlapping. A start is compared in full only where both the pattern's first byte and the
// byte under its last one match, which in text is rare even for short, common patterns: both
// are XORed with the byte wanted and ORed, so a zero byte marks a start where both match, and
// one test per sixteen starts says whether there is any. The scan goes on through a block after
// an occurrence instead of starting over behind it.
template <class Visit>
void ForEachOccurrence(std::string_view source, std::string_view pattern, Visit visit) noexcept {
  const std::size_t length = pattern.size();
  if (source.size() < length) return;
  const char* const base = source.data();
  std::size_t at = 0;
  if (length == 1) {
    // Eight bytes at a time: a single letter can be common, and a library search per
    // occurrence would cost more than the bytes between them.
    const std::uint64_t wanted = kOnes * static_cast<unsigned char>(pattern[0]);
    for (; source.size() - at >= 8; at += 8) {
      const std::uint64_t word = Load64(base + at) ^ wanted;
      if (HasZeroByte(word) == 0) continue;
      for (std::uint64_t flags = ZeroBytes(word); flags != 0; flags &= ~ByteFlag(FirstFlaggedByte(flags))) {
        visit(at + FirstFlaggedByte(flags));
      }
    }
    for (; at < source.size(); ++at) {
      if (base[at] == pattern[0]) visit(at);
    }
    return;
  }

  const std::size_t stop = source.size() - length;  // last possible start
  const std::size_t lastAt = length - 1;
  const std::uint64_t firsts = kOnes * static_cast<unsigned char>(pattern[0]);
  const std::uint64_t lasts = kOnes * static_cast<unsigned char>(pattern[lastAt]);
  std::size_t next = 0;  // first start allowed: behind the last occurrence
  auto check = [&](std::size_t start) {
    if (start >= next && MiddleMatches(base + start, pattern)) {
      visit(start);
      next = start + length;
    }
  };
  for (; at + 15 <= stop; at += 16) {  // sixteen possible starts at a time, rarely any flagged
    const char* const block = base + at;
    const std::uint64_t low = (Load64(block) ^ firsts) | (Load64(block + lastAt) ^ lasts);
    const std::uint64_t high = (Load64(block + 8) ^ firsts) | (Load64(block + 8 + lastAt) ^ lasts);
    if ((HasZeroByte(low) | HasZeroByte(high)) == 0) continue;
    for (std::uint64_t flags = ZeroBytes(low); flags != 0; flags &= ~ByteFlag(FirstFlaggedByte(flags))) {
      check(at + FirstFlaggedByte(flags));
    }
    for (std::uint64_t flags = ZeroBytes(high); flags != 0; flags &= ~ByteFlag(FirstFlaggedByte(flags))) {
      check(at + 8 + FirstFlaggedByte(flags));
    }
    if (next > at + 16) at = next - 16;  // a long occurrence: go on behind it
  }
  for (; at <= stop; ++at) {
    if (base[at] == pattern[0] && base[at + lastAt] == pattern[lastAt]) check(at);
  }
}

// Whether two occurrences of `pattern` could overlap: a proper prefix is also a suffix.
bool SelfOverlapping(std::string_view pattern) noexcept {
  for (std::size_t shift = 1; shift < pattern.size(); ++shift) {
    if (pattern.substr(shift) == pattern.substr(0, pattern.size() - shift)) return true;
  }
  return false;
}

// Occurrences of the nonempty `pattern`, taken left to right and never overlapping.
std::uint64_t CountOccurrences(std::string_view source, std::string_view pattern) noexcept {
  std::uint64_t count = 0;
  const std::size_t length = pattern.size();
  const char* const base = source.data();
  if (length == 1) {
    // Single bytes cannot overlap: count them eight at a time.
    const std::uint64_t wanted = kOnes * static_cast<unsigned char>(pattern[0]);
    std::size_t at = 0;
    for (; source.size() - at >= 8; at += 8) {
      count += FlagCount(ZeroBytes(Load64(base + at) ^ wanted));
    }
    for (; at < source.size(); ++at) count += base[at] == pattern[0];
    return count;
  }
  if (length <= 4 && length <= source.size() && !SelfOverlapping(pattern)) {
    // Occurrences of such a pattern cannot overlap, so every match counts: whole matches are
    // flagged eight starts at a time (a shorter pattern checks its last byte more than once;
    // the four bytes' differences ORed, so a zero byte is a start where all four match) and
    // counted without a branch, which dense occurrences would keep mispredicting.
    const std::size_t second = 1;
    const std::size_t third = length > 2 ? 2 : length - 1;
    const std::size_t last = length - 1;
    const std::uint64_t bytes0 = kOnes * static_cast<unsigned char>(pattern[0]);
    const std::uint64_t bytes1 = kOnes * static_cast<unsigned char>(pattern[second]);
    const std::uint64_t bytes2 = kOnes * static_cast<unsigned char>(pattern[third]);
    const std::uint64_t bytes3 = kOnes * static_cast<unsigned char>(pattern[last]);
    const std::size_t stop = source.size() - length;
    std::size_t at = 0;
    for (; at + 7 <= stop; at += 8) {
      const char* const word = base + at;
      count += FlagCount(ZeroBytes((Load64(word) ^ bytes0) | (Load64(word + second) ^ bytes1) |
                                   (Load64(word + third) ^ bytes2) | (Load64(word + last) ^ bytes3)));
    }
    for (; at <= stop; ++at) count += std::memcmp(base + at, pattern.data(), length) == 0;
    return count;
  }
  ForEachOccurrence(source, pattern, [&count](std::size_t) { ++count; });
  return count;
}

// Offset of the first `byte` at or after `from`, or the text's length.
std::size_t FindByte(std::string_view text, char byte, std::size_t from) noexcept {
  if (from >= text.size()) return text.size();
  const void* found = std::memchr(text.data() + from, byte, text.size() - from);
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

}  // namespace

/***********************************************************************
 *  Search and replace
 */

std::uint32_t SearchAndReplaceSize(std::string_view source, std::string_view search,
                                   std::string_view replacement) noexcept {
  if (search.empty()) return SizeOrZero(std::uint64_t{source.size()} + 1);

  // The count is wide: a 16-bit count would lose occurrences past 65,535 and leave the
  // buffer short of the result whenever the replacement is the longer text.
  const std::uint64_t count = CountOccurrences(source, search);

  if (replacement.size() <= search.size()) {
    // Occurrences never overlap, so the shrink is at most the source's own length.
    const std::uint64_t shrink = (search.size() - replacement.size()) * count;
    return SizeOrZero(source.size() - shrink + 1);
  }
  const std::uint64_t growth = replacement.size() - search.size();
  const std::uint64_t base = std::uint64_t{source.size()} + 1;
  if (base > kSizeMax || (count != 0 && growth > (kSizeMax - base) / count)) return 0;
  return static_cast<std::uint32_t>(base + growth * count);
}

// Short pieces are moved a whole chunk at a time, which needs no branch on their length: the
// surplus lands where the rest of the result goes and is overwritten by it. That holds when the
// replacement is not shorter than the search text (the result from any point on is then at
// least as long as the source from there) and the source has a chunk left to read and the
// buffer a chunk left to fill; elsewhere the bytes are copied exactly.
void SearchAndReplaceWrite(std::string_view source, std::string_view search, std::string_view replacement,
                           char* out, std::uint32_t size) noexcept {
  if (size == 0) return;
  Output output{out, out + size - 1};
  std::size_t from = 0;  // first byte of the source not written yet
  if (!search.empty()) {
    constexpr std::size_t kChunk = 32;
    const bool chunked = replacement.size() >= search.size() && replacement.size() <= kChunk;
    char padded[kChunk] = {};  // the replacement and zeros, a whole chunk to read
    if (chunked) std::memcpy(padded, replacement.data(), replacement.size());
    // Whether a chunk may be written at the output's end, which stands for source offset `at`.
    const auto chunkFits = [&](std::size_t at) {
      return chunked && source.size() - at >= kChunk &&
             static_cast<std::size_t>(output.last - output.at) >= kChunk;
    };
    ForEachOccurrence(source, search, [&](std::size_t at) {
      const std::size_t gap = at - from;
      if (gap <= kChunk && chunkFits(from)) {
        std::memcpy(output.at, source.data() + from, kChunk);
        output.at += gap;
      } else {
        Put(output, source.data() + from, gap);
      }
      if (chunkFits(at)) {
        std::memcpy(output.at, padded, kChunk);
        output.at += replacement.size();
      } else {
        Put(output, replacement.data(), replacement.size());
      }
      from = at + search.size();
    });
  }
  Put(output, source.data() + from, source.size() - from);
#if defined(BRIXEL_CHECK_TEXT_WRITES)
  CheckAgainstCount("search and replace", output, out, size,
                    SearchAndReplaceSize(source, search, replacement), true);
#endif
  End(output);
}

/***********************************************************************
 *  Line breaking
 */

std::uint32_t LineBreakSize(std::size_t length, std::int32_t width) noexcept {
  if (width < 1) return SizeOrZero(std::uint64_t{length} + 1);
  const std::uint64_t wide = length;
  return SizeOrZero(wide + 4 * (wide / static_cast<std::uint64_t>(width)) + 32);
}

// A line is scanned from its first character; a CR ends it together with the character that
// follows, and once the position reaches the width the line is broken at its last blank:
// the blank becomes CR LF. After such a break the first character of the new line is never a
// candidate and never taken as a CR. A line that has reached the width without a blank of its
// own (a stale candidate from an earlier line would cut a word and drop a letter) is left
// whole up to its next blank or CR.
//
// Rather than stepping one position at a time, each line is taken as the window of positions
// up to the width: a CR in it ends the line, else its last blank is the break. The positions
// between that blank and the width were examined already (no blank, no CR), so the next line
// goes on after them, and the text's next CR is searched for only once it has been passed.
void LineBreakWrite(std::string_view text, std::int32_t width, char* out, std::uint32_t size) noexcept {
  if (size == 0) return;
  Output output{out, out + size - 1};
  const char* const source = text.data();
  const std::size_t length = text.size();
  if (width < 1 || width > kLineWidthMax) {
    Put(output, source, length);
    End(output);
    return;
  }
  const auto limit = static_cast<std::size_t>(width);

  std::size_t line = 0;                          // offset of the current line's first character
  std::size_t position = 0;                      // first position of the line not examined yet
  std::size_t nextCr = FindByte(text, '\r', 0);  // offset of the next CR not yet passed
  while (line + position < length) {
    const char* const start = source + line;
    const std::size_t remaining = length - line;
    const std::size_t window = remaining <= limit ? remaining : limit + 1;  // up to the width
    // A CR that opens a line after a break is never examined; look past it.
    if (nextCr < line + position) nextCr = FindByte(text, '\r', line + position);

    std::size_t cr = remaining;     // a CR that ends the line, when below `remaining`
    std::size_t blank = remaining;  // else the blank that becomes CR LF
    if (nextCr - line < window) {
      cr = nextCr - line;
    } else if (window <= limit) {
      break;  // the rest of the text fits within the width
    } else {
      for (std::size_t p = window; p > position;) {
        if (start[--p] == ' ') {
          blank = p;
          break;
        }
      }
      if (blank == remaining) {
        // No blank of this line up to the width: the run stays whole to its next blank or CR.
        std::size_t p = window;
        while (p < remaining && start[p] != ' ' && start[p] != '\r') ++p;
        if (p == remaining) break;
        if (start[p] == '\r') {
          cr = p;
        } else {
          blank = p;
        }
      }
    }

    if (cr < remaining) {
      // The CR and whatever follows it end the line; a CR that ends the text goes alone.
      const std::size_t count = cr + 2 < remaining ? cr + 2 : remaining;
      Put(output, start, count);
      line += count;
      position = 0;
    } else {
      Put(output, start, blank);
      Put(output, "\r\n", 2);
      // The positions after the blank up to the width were examined already and hold no
      // blank and no CR; the new line's first character is never examined.
      const std::size_t examined = blank < limit ? limit - blank : 0;
      line += blank + 1;
      position = examined > 1 ? examined : 1;
    }
  }
  Put(output, source + line, length - line);
#if defined(BRIXEL_CHECK_TEXT_WRITES)
  CheckAgainstCount("line breaking", output, out, size, LineBreakSize(length, width), false);
#endif
  End(output);
}

/***********************************************************************
 *  Pattern search
 */

std::int32_t PatternSearch(const char* text, const char* pattern, std::int32_t* start,
                           std::int32_t* length) noexcept {
  regex_t compiled;
  const int compileStatus = regcomp(&compiled, pattern, REG_EXTENDED);
  if (compileStatus != 0) return -compileStatus;  // regcomp keeps nothing to free on failure

  regmatch_t match[1];
  const int status = regexec(&compiled, text, 1, match, 0);
  regfree(&compiled);
  if (status != 0) return status;

  *start = static_cast<std::int32_t>(match[0].rm_so);
  *length = static_cast<std::int32_t>(match[0].rm_eo - match[0].rm_so);
  return 0;
}

}  // namespace text
