// The exports of brixel.dll, in the order of brixel.def; their contracts are in brixel.h, whose
// prototypes the compiler holds every definition to. The host pushes the arguments and removes
// them after the call (cdecl); names and ordinals come from brixel.def alone, so nothing here is
// dllexport. Each export hands its work to its family and never lets anything unwind into the host.
#include "brixel.h"

#include "crypt_bridge.h"
#include "environment.h"
#include "gzip.h"
#include "host_string.h"
#include "signature.h"
#include "signature_key.h"
#include "system_actions.h"
#include "text.h"

// The deliverables build must never seal with the public test key, which only the test builds
// (BRIXEL_TEST_SIGNATURE_KEY) may use; the i686 test build, whose programs run in the emulated PC, may.
#ifdef BRIXEL_DELIVERABLES_BUILD
static_assert(!kSignatureKeyIsTestKey, "the deliverables' build must not use the test signature key");
#endif

#define BRIXEL_EXPORT extern "C" __cdecl

namespace {
constexpr char kVersionText[] = BRIXEL_VERSION;

// The signature key is fixed for a build, so its round keys are made while compiling, not in every call.
constexpr signature::KeySchedule MakeSignatureSchedule() {
  signature::KeySchedule schedule{};
  signature::SignatureKeySchedule(kSignatureKey, schedule);
  return schedule;
}
constexpr signature::KeySchedule kSignatureSchedule = MakeSignatureSchedule();
}  // namespace

/* String signatures ***************************************************/

BRIXEL_EXPORT std::int32_t CheckSignature(const char* text, const char* signatureText) noexcept {
  return signature::SignatureCheck(text, signatureText, kSignatureSchedule);
}

BRIXEL_EXPORT char* CreateSignature(const char* text, char* buffer) noexcept {
  return signature::SignatureCreate(text, kSignatureSchedule, buffer);
}

/* Library frame *******************************************************/

BRIXEL_EXPORT HostString WinApiVersion() noexcept {
  return HostStringFromText(kVersionText, sizeof kVersionText - 1);
}

/* Text utilities ******************************************************/

BRIXEL_EXPORT HostString WinApiAnsiToOem(const char* text) noexcept { return text::ConvertAnsiToOem(text); }

BRIXEL_EXPORT HostString WinApiLineBreak(const char* text, std::int32_t width) noexcept {
  return text::LineBreak(text, width);
}

BRIXEL_EXPORT HostString WinApiOemToAnsi(const char* text) noexcept { return text::ConvertOemToAnsi(text); }

BRIXEL_EXPORT std::int32_t WinApiPatternSearch(const char* text, const char* pattern, std::int32_t* start,
                                               std::int32_t* length) noexcept {
  return text::PatternSearch(text, pattern, start, length);
}

BRIXEL_EXPORT HostString WinApiSearchAndReplace(const char* source, const char* search,
                                                const char* replacement) noexcept {
  return text::SearchAndReplace(source, search, replacement);
}

/* File compression ****************************************************/

BRIXEL_EXPORT std::int32_t WinApiGunzipFile(const char* source, const char* destination) noexcept {
  return gzip::GunzipFile(source, destination);
}

BRIXEL_EXPORT std::int32_t WinApiGzipFile(const char* source, const char* destination) noexcept {
  return gzip::GzipFile(source, destination);
}

/* Environment queries *************************************************/

BRIXEL_EXPORT HostString WinApiDllPath(const char* moduleName) noexcept {
  return environment::DllPath(moduleName);
}

BRIXEL_EXPORT HostString WinApiGetSpezialFolder(void* owner, std::int32_t folder) noexcept {
  return environment::GetSpezialFolder(owner, folder);
}

BRIXEL_EXPORT HostString WinApiSystemDir() noexcept { return environment::SystemDir(); }

BRIXEL_EXPORT std::uint32_t WinApiSystemInfo(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build,
                                             std::uint32_t* platform, char* servicePack) noexcept {
  return environment::SystemInfo(major, minor, build, platform, servicePack);
}

BRIXEL_EXPORT HostString WinApiWindowsDir() noexcept { return environment::WindowsDir(); }

/* System actions ******************************************************/

BRIXEL_EXPORT std::uint32_t WinApiMapDrive(const char* localName, const char* remoteName) noexcept {
  return system_actions::MapDrive(localName, remoteName);
}

BRIXEL_EXPORT std::uint32_t WinApiRegisterCOMServer(const char* path) noexcept {
  return system_actions::RegisterComServer(path);
}

BRIXEL_EXPORT std::uint32_t WinApiShellExecuteAndWait(void* owner, const char* verb, const char* file,
                                                      const char* parameters, const char* directory,
                                                      std::int32_t show) noexcept {
  return system_actions::ShellExecuteAndWait(owner, verb, file, parameters, directory, show);
}

/* Encryption bridge *************************************************/

BRIXEL_EXPORT std::uint32_t WinApiDecrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                                          std::uint32_t value4, HostString* output,
                                          std::uint32_t size) noexcept {
  return crypt_bridge::Decrypt(value1, value2, value3, value4, output, size);
}

BRIXEL_EXPORT std::uint32_t WinApiEncrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                                          std::uint32_t value4, HostString* output,
                                          std::uint32_t size) noexcept {
  return crypt_bridge::Encrypt(value1, value2, value3, value4, output, size);
}
