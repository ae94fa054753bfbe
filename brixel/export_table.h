// The export table of brixel.dll as data: name, ordinal, arguments and result of every export.
// The host caller tool and the ABI check read it; brixel.def gives the same names their ordinals.
#pragma once
#include <array>
#include <string_view>

namespace exports {

// Argument kinds, one character each:
//   t  text (address of a NUL-terminated string)
//   i  signed 32-bit integer          u  unsigned 32-bit integer
//   w  window handle
//   o  address of a 32-bit integer the export writes (the caller's variable)
//   h  address of the caller's host string handle variable
//   bN address of a caller's buffer of N bytes
// Result kinds: 'h' host string handle, 'i' signed, 'u' unsigned, 'b' address of the buffer argument.
struct Export {
  int ordinal;
  std::string_view name;
  std::string_view args;
  char result;
};

inline constexpr std::array<Export, 20> kExports{{
    {1, "CheckSignature", "tt", 'i'},
    {2, "CreateSignature", "tb33", 'b'},
    {3, "WinApiAnsiToOem", "t", 'h'},
    {4, "WinApiDecrypt", "uuuuhu", 'u'},
    {5, "WinApiDllPath", "t", 'h'},
    {6, "WinApiEncrypt", "uuuuhu", 'u'},
    {7, "WinApiGetSpezialFolder", "wi", 'h'},
    {8, "WinApiGunzipFile", "tt", 'i'},
    {9, "WinApiGzipFile", "tt", 'i'},
    {10, "WinApiLineBreak", "ti", 'h'},
    {11, "WinApiMapDrive", "tt", 'u'},
    {12, "WinApiOemToAnsi", "t", 'h'},
    {13, "WinApiPatternSearch", "ttoo", 'i'},
    {14, "WinApiRegisterCOMServer", "t", 'u'},
    {15, "WinApiSearchAndReplace", "ttt", 'h'},
    {16, "WinApiShellExecuteAndWait", "wtttti", 'u'},
    {17, "WinApiSystemDir", "", 'h'},
    {18, "WinApiSystemInfo", "oooob128", 'u'},
    {19, "WinApiVersion", "", 'h'},
    {20, "WinApiWindowsDir", "", 'h'},
}};

// The ordinals follow the alphabetical order of the names, one to twenty.
constexpr bool table_is_ordered() {
  for (std::size_t i = 0; i < kExports.size(); ++i) {
    if (kExports[i].ordinal != static_cast<int>(i) + 1) return false;
    if (i > 0 && !(kExports[i - 1].name < kExports[i].name)) return false;
  }
  return true;
}
static_assert(table_is_ordered());

}  // namespace exports
