// The exports of brixel.dll. The host pushes the arguments and removes them after the call
// (cdecl); names and ordinals come from brixel.def alone, so nothing here is dllexport.
// Each export hands its work to its family and never lets anything unwind into the host.
#include "crypt_bridge.h"
#include "environment.h"
#include "gzip.h"
#include "host_string.h"
#include "signature.h"
#include "signature_key.h"
#include "system_actions.h"
#include "text.h"

#define BRIXEL_EXPORT extern "C" __cdecl

namespace {
constexpr char kVersionText[] = "4.57";

// The signature key is fixed for a build, so its round keys are made while compiling, not in every call.
constexpr signature::KeySchedule MakeSignatureSchedule() {
  signature::KeySchedule schedule{};
  signature::SignatureKeySchedule(kSignatureKey, schedule);
  return schedule;
}
constexpr signature::KeySchedule kSignatureSchedule = MakeSignatureSchedule();
}  // namespace

/***********************************************************************
 *  CheckSignature (brixel.@1)
 *
 * 1 when the first 32 characters of the signature text seal the text under the library's key,
 * else 0 (also for a signature text shorter than 32 characters).
 */
BRIXEL_EXPORT int CheckSignature(const char* text, const char* signatureText) noexcept {
  return signature::SignatureCheck(text, signatureText, kSignatureSchedule);
}

/***********************************************************************
 *  CreateSignature (brixel.@2)
 *
 * Writes the text's signature (32 upper-case hex characters and a NUL, exactly 33 bytes) into
 * the caller's buffer and returns the buffer.
 */
BRIXEL_EXPORT char* CreateSignature(const char* text, char* buffer) noexcept {
  return signature::SignatureCreate(text, kSignatureSchedule, buffer);
}

/***********************************************************************
 *  WinApiVersion (brixel.@19)
 *
 * The library's version as a host string of exactly 5 bytes; 0 when the runtime cannot
 * create it.
 */
BRIXEL_EXPORT HostString WinApiVersion() noexcept {
  return HostStringFromText(kVersionText, sizeof kVersionText - 1);
}

/* Text utilities ******************************************************/

/***********************************************************************
 *  WinApiAnsiToOem (brixel.@3)
 *
 * The text converted from the ANSI to the OEM code page, in L + 1 bytes; 0 without a string.
 */
BRIXEL_EXPORT HostString WinApiAnsiToOem(const char* text) noexcept { return text::ConvertAnsiToOem(text); }

/***********************************************************************
 *  WinApiLineBreak (brixel.@10)
 *
 * Blanks turned into CR LF so that no line is longer than the width, in
 * L + 4 * (L / width) + 32 bytes; 0 without a string.
 */
BRIXEL_EXPORT HostString WinApiLineBreak(const char* text, std::int32_t width) noexcept {
  return text::LineBreak(text, width);
}

/***********************************************************************
 *  WinApiOemToAnsi (brixel.@12)
 *
 * The text converted from the OEM to the ANSI code page, in L + 1 bytes; 0 without a string.
 */
BRIXEL_EXPORT HostString WinApiOemToAnsi(const char* text) noexcept { return text::ConvertOemToAnsi(text); }

/***********************************************************************
 *  WinApiPatternSearch (brixel.@13)
 *
 * First match of a POSIX extended pattern: 0 with start and length stored, REG_NOMATCH or
 * another positive regexec code, or the negated regcomp code; out-values untouched unless 0.
 */
BRIXEL_EXPORT std::int32_t WinApiPatternSearch(const char* text, const char* pattern, std::int32_t* start,
                                               std::int32_t* length) noexcept {
  return text::PatternSearch(text, pattern, start, length);
}

/***********************************************************************
 *  WinApiSearchAndReplace (brixel.@15)
 *
 * Every occurrence of the search text replaced, left to right, never re-searched; the result
 * in exactly its own size; 0 without a string.
 */
BRIXEL_EXPORT HostString WinApiSearchAndReplace(const char* source, const char* search,
                                                const char* replacement) noexcept {
  return text::SearchAndReplace(source, search, replacement);
}

/* File compression ****************************************************/

/***********************************************************************
 *  WinApiGunzipFile (brixel.@8)
 *
 * Decompresses a gzip file into a plain file; its length, or a negative code, or 1000 plus a
 * negative zlib code for damaged data.
 */
BRIXEL_EXPORT std::int32_t WinApiGunzipFile(const char* source, const char* destination) noexcept {
  return gzip::GunzipFile(source, destination);
}

/***********************************************************************
 *  WinApiGzipFile (brixel.@9)
 *
 * Compresses a plain file into a gzip file; the number of bytes compressed, or a negative code.
 */
BRIXEL_EXPORT std::int32_t WinApiGzipFile(const char* source, const char* destination) noexcept {
  return gzip::GzipFile(source, destination);
}

/* Environment queries *************************************************/

/***********************************************************************
 *  WinApiDllPath (brixel.@5)
 *
 * Full path of a module loaded in the host's process, or "** NICHT GELADEN **".
 */
BRIXEL_EXPORT HostString WinApiDllPath(const char* moduleName) noexcept {
  return environment::DllPath(moduleName);
}

/***********************************************************************
 *  WinApiGetSpezialFolder (brixel.@7)
 *
 * File-system path of a shell special folder, or the empty text.
 */
BRIXEL_EXPORT HostString WinApiGetSpezialFolder(void* owner, std::int32_t folder) noexcept {
  return environment::GetSpezialFolder(owner, folder);
}

/***********************************************************************
 *  WinApiSystemDir (brixel.@17)
 *
 * The system directory; 0 when it cannot be read.
 */
BRIXEL_EXPORT HostString WinApiSystemDir() noexcept { return environment::SystemDir(); }

/***********************************************************************
 *  WinApiSystemInfo (brixel.@18)
 *
 * OS version numbers into the caller's variables, the service-pack text into its 128-byte
 * buffer; returns the text's length plus one.
 */
BRIXEL_EXPORT std::uint32_t WinApiSystemInfo(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build,
                                             std::uint32_t* platform, char* servicePack) noexcept {
  return environment::SystemInfo(major, minor, build, platform, servicePack);
}

/***********************************************************************
 *  WinApiWindowsDir (brixel.@20)
 *
 * The Windows directory; 0 when it cannot be read.
 */
BRIXEL_EXPORT HostString WinApiWindowsDir() noexcept { return environment::WindowsDir(); }

/* System actions ******************************************************/

/***********************************************************************
 *  WinApiMapDrive (brixel.@11)
 *
 * Remembered connection of a local device to a network share; the connection service's result.
 */
BRIXEL_EXPORT std::uint32_t WinApiMapDrive(const char* localName, const char* remoteName) noexcept {
  return system_actions::MapDrive(localName, remoteName);
}

/***********************************************************************
 *  WinApiRegisterCOMServer (brixel.@14)
 *
 * Runs a COM server library's DllRegisterServer; its HRESULT on success, else an error code.
 */
BRIXEL_EXPORT std::uint32_t WinApiRegisterCOMServer(const char* path) noexcept {
  return system_actions::RegisterComServer(path);
}

/***********************************************************************
 *  WinApiShellExecuteAndWait (brixel.@16)
 *
 * Starts a document or program through the shell and returns once it has ended, dispatching
 * the calling thread's messages meanwhile; 0, or the error code of the start.
 */
BRIXEL_EXPORT std::uint32_t WinApiShellExecuteAndWait(void* owner, const char* verb, const char* file,
                                                      const char* parameters, const char* directory,
                                                      std::int32_t show) noexcept {
  return system_actions::ShellExecuteAndWait(owner, verb, file, parameters, directory, show);
}

/* Encryption bridge *************************************************/

/***********************************************************************
 *  WinApiDecrypt (brixel.@4)
 *
 * Decode of the encryption component into a new host string in *output (at least 100 bytes);
 * the component's result, the registration's code, or 10001 when no string could be created.
 */
BRIXEL_EXPORT std::uint32_t WinApiDecrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                                          std::uint32_t value4, HostString* output,
                                          std::uint32_t size) noexcept {
  return crypt_bridge::Decrypt(value1, value2, value3, value4, output, size);
}

/***********************************************************************
 *  WinApiEncrypt (brixel.@6)
 *
 * Encode of the encryption component, otherwise as WinApiDecrypt.
 */
BRIXEL_EXPORT std::uint32_t WinApiEncrypt(std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                                          std::uint32_t value4, HostString* output,
                                          std::uint32_t size) noexcept {
  return crypt_bridge::Encrypt(value1, value2, value3, value4, output, size);
}
