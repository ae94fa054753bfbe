// Text utilities: search and replace, line breaking, ANSI/OEM conversion, pattern search.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host_string.h"

namespace text {

// Line breaking works on widths 1 to kLineWidthMax; any other width leaves the text as it is.
inline constexpr std::int32_t kLineWidthMax = 65535;

// ---- Portable rules (text.cpp) ----
// A size of 0 from the *Size functions means the result cannot be sized in 32 bits; a real
// size is never 0, since it counts the terminating NUL.

// Bytes, NUL included, of `source` with every occurrence of `search` (taken left to right,
// never overlapping) replaced by `replacement`; an empty `search` leaves the source as it is.
std::uint32_t SearchAndReplaceSize(std::string_view source, std::string_view search,
                                   std::string_view replacement) noexcept;
// Writes that text and its NUL into `out`, never more than `size` bytes and nothing after the
// NUL; the replacement text is never searched.
void SearchAndReplaceWrite(std::string_view source, std::string_view search, std::string_view replacement,
                           char* out, std::uint32_t size) noexcept;

// Bytes to ask for a line-broken text of `length` characters: length + 4 * (length / width)
// + 32, or length + 1 for a width below 1.
std::uint32_t LineBreakSize(std::size_t length, std::int32_t width) noexcept;
// Writes `text` with blanks turned into CR LF so that lines keep within `width`, and its NUL,
// into `out`, never more than `size` bytes. A run that reaches the width without a blank of
// its line stays whole up to its next blank.
void LineBreakWrite(std::string_view text, std::int32_t width, char* out, std::uint32_t size) noexcept;

// First match of the POSIX extended regular expression `pattern` in `text` (leftmost, then
// longest). Returns 0 and stores the match's byte offset and length; REG_NOMATCH (1) when
// it does not occur, or another regexec code (REG_ESPACE when memory ran out: our build of GNU
// regex says so, where glibc's says REG_NOMATCH); the negated regcomp code when the pattern
// does not compile. On a nonzero status *start and *length are left as they are.
std::int32_t PatternSearch(const char* text, const char* pattern, std::int32_t* start,
                           std::int32_t* length) noexcept;

#if defined(_WIN32)
// ---- Host-facing operations (text_win32.cpp) ----
// Each returns a new host string holding its result, or 0 when the runtime cannot create it.

HostString SearchAndReplace(const char* source, const char* search, const char* replacement) noexcept;
HostString LineBreak(const char* text, std::int32_t width) noexcept;
HostString ConvertAnsiToOem(const char* text) noexcept;  // ANSI code page to OEM code page
HostString ConvertOemToAnsi(const char* text) noexcept;  // OEM code page to ANSI code page
#endif

}  // namespace text
