// What the stand-in COM server CryptoTools.dll shares with the stand-in cryptapi.dll and the
// tests: its class, where its registration lives, and the environment variables that steer it.
#pragma once
#include <windows.h>

namespace cryptotools_stub {

// The one class the server makes available.
inline constexpr CLSID kClassId = {
    0x37b35770, 0xbb10, 0x479f, {0xb5, 0x6d, 0x9d, 0xbf, 0xdf, 0x29, 0x4b, 0xd9}};
// Where the registration lives: the class's key below HKEY_CLASSES_ROOT, where servers
// conventionally register (Wine 8's COM does not consult HKCU\Software\Classes). Deleting the
// key makes the class unregistered again.
inline const HKEY kClassRoot = HKEY_CLASSES_ROOT;
inline constexpr char kClassKey[] = "CLSID\\{37B35770-BB10-479F-B56D-9DBFDF294BD9}";

// The server is loaded and unloaded within each registration, so it keeps its test controls in
// the process environment rather than in its own statics:
//   kFailRegistration  a decimal Win32 code: DllRegisterServer leaves it as the last error and fails
//   kRegistrations     the number of DllRegisterServer calls so far, counted by the server
inline constexpr char kFailRegistration[] = "CRYPTOTOOLS_STUB_FAIL_REGISTRATION";
inline constexpr char kRegistrations[] = "CRYPTOTOOLS_STUB_REGISTRATIONS";

}  // namespace cryptotools_stub
