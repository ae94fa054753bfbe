/* brixel.h: the exports of brixel.dll, the host function library of Ledgora, as C prototypes.
 *
 * Every export is cdecl (the caller removes the arguments) and exported undecorated; every argument
 * and result is 32 bits wide in the shipped i686 DLL. brixel.def gives each name its ordinal.
 * Prototypes follow brixel.def's order (grouped by family), one line of contract each.
 *
 * - A text is the address of a NUL-terminated string of 8-bit characters in the ANSI code page
 *   (paths, names and patterns included); L is the length of the text argument.
 * - A text result is a host string: created through the host runtime (cdlli15.dll) at the size
 *   stated, written with its NUL, and the host's from then on. 0 ("without a string") when the
 *   runtime cannot create it; nothing is written then.
 * - The exports do not test their arguments: addresses are valid, buffers have the sizes stated.
 *   Nothing is thrown, logged or shown: every outcome is the result.
 */
#ifndef BRIXEL_H
#define BRIXEL_H

/* brixel.dll is a 32-bit DLL, which a 64-bit program cannot load. BRIXEL_INTERNAL_X86_64_TEST_TWIN is
 * not for programs that use brixel.dll: only this project's own x86_64 test builds define it, for
 * the 64-bit twin of the DLL that they test and that is never shipped. */
#if defined(_WIN64) && !defined(BRIXEL_INTERNAL_X86_64_TEST_TWIN)
#error "brixel.dll is a 32-bit DLL: build this program for 32-bit x86 (i686, Win32), not for 64-bit Windows"
#endif

#include <stdint.h>

/* The library's version, as WinApiVersion answers it and the CMake package and the release archive
 * carry it: a minor release only appends exports, a major one may change them. */
#define BRIXEL_VERSION "4.57"
#define BRIXEL_VERSION_MAJOR 4
#define BRIXEL_VERSION_MINOR 57

/* The calling convention of every export. Native (non-Windows) builds read the header only for
 * the prototypes' types. */
#if defined(_WIN32)
#define BRIXEL_CALL __cdecl
#else
#define BRIXEL_CALL
#endif

#ifdef __cplusplus
#define BRIXEL_NOTHROW noexcept
extern "C" {
#else
#define BRIXEL_NOTHROW
#endif

/* A string owned by the host runtime, named by an opaque 32-bit handle; 0 is no handle. */
typedef uint32_t BrixelHostString;

/* ---- String signatures ---- */

/* 1 when the first 32 characters of signatureText seal text under the library's key, else 0 (also for a
 * signature text shorter than 32 characters). */
int32_t BRIXEL_CALL CheckSignature(const char* text, const char* signatureText) BRIXEL_NOTHROW;

/* Writes the signature of text (32 upper-case hex digits and a NUL, exactly 33 bytes) into buffer; returns
 * buffer. */
char* BRIXEL_CALL CreateSignature(const char* text, char* buffer) BRIXEL_NOTHROW;

/* ---- Library frame ---- */

/* The library's version BRIXEL_VERSION ("4.57") in a host string of exactly 5 bytes; 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiVersion(void) BRIXEL_NOTHROW;

/* ---- Text utilities ---- */

/* text converted from the ANSI to the OEM code page, in L + 1 bytes; 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiAnsiToOem(const char* text) BRIXEL_NOTHROW;

/* text with blanks turned into CR LF: a line that reaches width breaks at its last blank, a word longer than
 * width stays whole up to its next blank; L + 4 * (L / width) + 32 bytes. A width below 1 (L + 1 bytes) or
 * above 65535 gives the text unchanged. 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiLineBreak(const char* text, int32_t width) BRIXEL_NOTHROW;

/* text converted from the OEM to the ANSI code page, in L + 1 bytes; 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiOemToAnsi(const char* text) BRIXEL_NOTHROW;

/* First match of the POSIX extended pattern in text (leftmost, then longest): 0 with its byte offset and
 * length stored; REG_NOMATCH (1) when it does not occur; REG_ESPACE (12) when memory ran out in the search;
 * the negated regcomp code when the pattern does not compile (-REG_ESPACE, -12, when memory ran out while
 * compiling). Memory that runs out never gives another match. *start and *length are untouched unless the
 * result is 0. */
int32_t BRIXEL_CALL WinApiPatternSearch(const char* text, const char* pattern, int32_t* start,
                                        int32_t* length) BRIXEL_NOTHROW;

/* source with every occurrence of search replaced, left to right, the replacement never searched again (an
 * empty search changes nothing), in exactly its own size; 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiSearchAndReplace(const char* source, const char* search,
                                                    const char* replacement) BRIXEL_NOTHROW;

/* ---- File compression ---- */

/* Decompresses the gzip file source (a file that is not gzip is copied) into destination: the byte count
 * (2147483647 for 2 GiB or more); -1 source, -2 destination cannot be opened; -3 a write failed; 1000 + n
 * for a negative zlib code n (999: damaged or truncated data). */
int32_t BRIXEL_CALL WinApiGunzipFile(const char* source, const char* destination) BRIXEL_NOTHROW;

/* Compresses the file source into the gzip file destination: the byte count (2147483647 for 2 GiB or
 * more); -1 destination, -2 source cannot be opened or read; -3 a write or the final close failed. */
int32_t BRIXEL_CALL WinApiGzipFile(const char* source, const char* destination) BRIXEL_NOTHROW;

/* ---- Environment queries ---- */

/* Full path of a module loaded in the host's process (its first 255 characters), else "** NICHT GELADEN
 * **" in 21 bytes; 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiDllPath(const char* moduleName) BRIXEL_NOTHROW;

/* File-system path of the shell special folder (a CSIDL value), else the empty text; owner is a window
 * handle passed on to the shell. 0 without a string. */
BrixelHostString BRIXEL_CALL WinApiGetSpezialFolder(void* owner, int32_t folder) BRIXEL_NOTHROW;

/* The system directory; 0 when it cannot be read or without a string. */
BrixelHostString BRIXEL_CALL WinApiSystemDir(void) BRIXEL_NOTHROW;

/* OS version numbers into the four variables, the service-pack text and its NUL into the 128-byte
 * servicePack buffer; returns the text's length plus one. 0, with the numbers 0 and nothing written into
 * servicePack, should the system not tell its version. */
uint32_t BRIXEL_CALL WinApiSystemInfo(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* platform,
                                      char* servicePack) BRIXEL_NOTHROW;

/* The Windows directory; 0 when it cannot be read or without a string. */
BrixelHostString BRIXEL_CALL WinApiWindowsDir(void) BRIXEL_NOTHROW;

/* ---- System actions ---- */

/* Connects localName (may be empty) to the share remoteName, remembered in the user's profile: 0, or the
 * connection service's Win32 error code. */
uint32_t BRIXEL_CALL WinApiMapDrive(const char* localName, const char* remoteName) BRIXEL_NOTHROW;

/* Runs the DllRegisterServer of the COM server library at path: its HRESULT when it succeeds, else a Win32
 * error code (1 when the thread cannot enter the single-threaded apartment). */
uint32_t BRIXEL_CALL WinApiRegisterCOMServer(const char* path) BRIXEL_NOTHROW;

/* Starts file through the shell and waits for the process, dispatching the thread's messages meanwhile (a
 * quit request is kept and posted again at the end): 0 once it has ended or when no process was started; else
 * the error code of the start or of the wait. */
uint32_t BRIXEL_CALL WinApiShellExecuteAndWait(void* owner, const char* verb, const char* file,
                                               const char* parameters, const char* directory,
                                               int32_t show) BRIXEL_NOTHROW;

/* ---- Encryption bridge ---- */

/* Decode of the encryption component into a new host string of max(size, 100) bytes in *output, length set
 * to the text's + 1: the component's result, a failed registration's code, or 10001 without a string. */
uint32_t BRIXEL_CALL WinApiDecrypt(uint32_t value1, uint32_t value2, uint32_t value3, uint32_t value4,
                                   BrixelHostString* output, uint32_t size) BRIXEL_NOTHROW;

/* Encode of the encryption component, otherwise as WinApiDecrypt. */
uint32_t BRIXEL_CALL WinApiEncrypt(uint32_t value1, uint32_t value2, uint32_t value3, uint32_t value4,
                                   BrixelHostString* output, uint32_t size) BRIXEL_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* BRIXEL_H */
