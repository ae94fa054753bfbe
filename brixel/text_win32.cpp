// Text utilities, host side: each result goes into one host string whose size is fixed
// before the first byte is written.
#include <windows.h>

#include "host_string.h"
#include "text.h"

namespace text {
namespace {

std::string_view View(const char* text) noexcept {
  return std::string_view(text, static_cast<std::size_t>(lstrlenA(text)));
}

using CodePageConversion = BOOL(WINAPI*)(LPCSTR source, LPSTR target);

// One host string of the source's length + 1, filled by the conversion, terminator included.
HostString ConvertCodePage(const char* text, CodePageConversion convert) noexcept {
  const auto size = static_cast<std::uint32_t>(lstrlenA(text)) + 1;
  HostString handle = 0;
  char* const buffer = HostStringNew(&handle, size);
  if (buffer == nullptr) return 0;
  (void)convert(text, buffer);
  return handle;
}

}  // namespace

/***********************************************************************
 *  SearchAndReplace (WinApiSearchAndReplace)
 *
 * Counts the occurrences first, so the host string is created at the exact size of the
 * result (a 0 size means the result exceeds 4 GiB and no string is asked for).
 */
HostString SearchAndReplace(const char* source, const char* search, const char* replacement) noexcept {
  const std::string_view sourceText = View(source);
  const std::string_view searchText = View(search);
  // An empty search copies the source and never looks at the replacement.
  const std::string_view replacementText = searchText.empty() ? std::string_view() : View(replacement);

  const std::uint32_t size = SearchAndReplaceSize(sourceText, searchText, replacementText);
  if (size == 0) return 0;
  HostString handle = 0;
  char* const buffer = HostStringNew(&handle, size);
  if (buffer == nullptr) return 0;
  SearchAndReplaceWrite(sourceText, searchText, replacementText, buffer, size);
  return handle;
}

/***********************************************************************
 *  LineBreak (WinApiLineBreak)
 *
 * The buffer is sized by formula, not by counting; the text ends at its NUL and the bytes
 * after it are left unwritten.
 */
HostString LineBreak(const char* text, std::int32_t width) noexcept {
  const std::string_view source = View(text);
  const std::uint32_t size = LineBreakSize(source.size(), width);
  if (size == 0) return 0;
  HostString handle = 0;
  char* const buffer = HostStringNew(&handle, size);
  if (buffer == nullptr) return 0;
  LineBreakWrite(source, width, buffer, size);
  return handle;
}

/***********************************************************************
 *  ConvertAnsiToOem (WinApiAnsiToOem), ConvertOemToAnsi (WinApiOemToAnsi)
 *
 * The system's single-byte code pages map character for character, so the result has the
 * source's length; the conversion writes the terminator too. Its result is not looked at.
 */
HostString ConvertAnsiToOem(const char* text) noexcept { return ConvertCodePage(text, CharToOemA); }

HostString ConvertOemToAnsi(const char* text) noexcept { return ConvertCodePage(text, OemToCharA); }

}  // namespace text
