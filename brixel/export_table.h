// What brixel.h cannot say about the exports: the kind of each argument and of the result, for
// callers that build arguments from text (the host caller tool; the emulator tests read this
// file too). A row's position gives its ordinal (position + 1), as brixel.def does; each row is
// tied to its prototype in brixel.h, so a kinds string that disagrees with it does not compile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "brixel.h"

namespace exports {

// Argument kinds, one character each:
//   t  text (const char*)             b  address of a caller's buffer of N bytes, written "bN" (char*)
//   i  signed 32-bit integer          u  unsigned 32-bit integer
//   w  window handle (void*)
//   o  address of a 32-bit integer the export writes (the caller's variable)
//   h  address of the caller's host string handle variable
// Result kinds: 'h' host string handle, 'i' signed, 'u' unsigned, 'b' address of the buffer argument.
struct Export {
  std::string_view name;
  std::string_view args;
  char result;
  bool tied;  // the kinds fit the prototype, argument for argument
};

// Takes the next argument kind off `kinds` and tells whether it fits a parameter of type T.
template <class T>
constexpr bool NextKindFits(std::string_view& kinds) {
  if (kinds.empty()) return false;
  const char kind = kinds.front();
  kinds.remove_prefix(1);
  switch (kind) {
    case 't': return std::is_same_v<T, const char*>;
    case 'i': return std::is_same_v<T, std::int32_t>;
    case 'u': return std::is_same_v<T, std::uint32_t>;
    case 'w': return std::is_same_v<T, void*>;
    case 'o': return std::is_same_v<T, std::int32_t*> || std::is_same_v<T, std::uint32_t*>;
    case 'h': return std::is_same_v<T, BrixelHostString*>;
    case 'b': {
      std::size_t digits = 0;
      while (digits < kinds.size() && kinds[digits] >= '0' && kinds[digits] <= '9') ++digits;
      kinds.remove_prefix(digits);
      return digits > 0 && std::is_same_v<T, char*>;
    }
    default: return false;
  }
}

template <class R>
constexpr bool ResultKindFits(char kind) {
  switch (kind) {
    case 'h': return std::is_same_v<R, BrixelHostString>;
    case 'i': return std::is_same_v<R, std::int32_t>;
    case 'u': return std::is_same_v<R, std::uint32_t>;
    case 'b': return std::is_same_v<R, char*>;
    default: return false;
  }
}

// True when `kinds` describes exactly the parameters of `fn`, one kind each, and `result` its
// result; so the argument count of the kinds is the prototype's.
template <class R, class... A>
constexpr bool KindsFit(R (*)(A...) noexcept, std::string_view kinds, char result) {
  bool fits = ResultKindFits<R>(result);
  ((fits = NextKindFits<A>(kinds) && fits), ...);
  return fits && kinds.empty();
}

#define BRIXEL_EXPORT_ROW(fn, args, result) \
  Export { #fn, args, result, KindsFit(&fn, args, result) }

// The exports by ordinal. Ordinals 1 to 20 are fixed forever, in the alphabetical order of these
// twenty names; a new export is appended as the next ordinal (@21, ...) whatever its name, and
// nothing is ever renumbered.
inline constexpr Export kExports[] = {
    BRIXEL_EXPORT_ROW(CheckSignature, "tt", 'i'),
    BRIXEL_EXPORT_ROW(CreateSignature, "tb33", 'b'),
    BRIXEL_EXPORT_ROW(WinApiAnsiToOem, "t", 'h'),
    BRIXEL_EXPORT_ROW(WinApiDecrypt, "uuuuhu", 'u'),
    BRIXEL_EXPORT_ROW(WinApiDllPath, "t", 'h'),
    BRIXEL_EXPORT_ROW(WinApiEncrypt, "uuuuhu", 'u'),
    BRIXEL_EXPORT_ROW(WinApiGetSpezialFolder, "wi", 'h'),
    BRIXEL_EXPORT_ROW(WinApiGunzipFile, "tt", 'i'),
    BRIXEL_EXPORT_ROW(WinApiGzipFile, "tt", 'i'),
    BRIXEL_EXPORT_ROW(WinApiLineBreak, "ti", 'h'),
    BRIXEL_EXPORT_ROW(WinApiMapDrive, "tt", 'u'),
    BRIXEL_EXPORT_ROW(WinApiOemToAnsi, "t", 'h'),
    BRIXEL_EXPORT_ROW(WinApiPatternSearch, "ttoo", 'i'),
    BRIXEL_EXPORT_ROW(WinApiRegisterCOMServer, "t", 'u'),
    BRIXEL_EXPORT_ROW(WinApiSearchAndReplace, "ttt", 'h'),
    BRIXEL_EXPORT_ROW(WinApiShellExecuteAndWait, "wtttti", 'u'),
    BRIXEL_EXPORT_ROW(WinApiSystemDir, "", 'h'),
    BRIXEL_EXPORT_ROW(WinApiSystemInfo, "oooob128", 'u'),
    BRIXEL_EXPORT_ROW(WinApiVersion, "", 'h'),
    BRIXEL_EXPORT_ROW(WinApiWindowsDir, "", 'h'),
};

#undef BRIXEL_EXPORT_ROW

inline constexpr std::size_t kFixedExports = 20;  // ordinals 1 to 20, in alphabetical order

// The position (ordinal - 1) of the first row whose kinds do not fit its prototype, or the
// table's size when every row fits.
constexpr std::size_t FirstUntiedRow() {
  std::size_t row = 0;
  while (row < std::size(kExports) && kExports[row].tied) ++row;
  return row;
}
static_assert(FirstUntiedRow() == std::size(kExports), "argument kinds that disagree with brixel.h");

// The fixed twenty are all there and in alphabetical order; rows after them (appended exports)
// may have any name not taken yet. (The ABI check also holds the twenty names themselves.)
constexpr bool OrdinalsAsFixed() {
  if (std::size(kExports) < kFixedExports) return false;
  for (std::size_t i = 1; i < std::size(kExports); ++i) {
    if (i < kFixedExports && !(kExports[i - 1].name < kExports[i].name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kExports[j].name == kExports[i].name) return false;
    }
  }
  return true;
}
static_assert(OrdinalsAsFixed(), "ordinals 1 to 20 are fixed in the alphabetical order of the names");

}  // namespace exports
