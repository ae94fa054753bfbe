// Windows probe functions: calls that the harness must see arrive intact, and faults it must
// catch (wrong convention, clobbered registers, records of the wrong size, leaks, overruns).
#include <windows.h>
#include <shellapi.h>
#include <winnetwk.h>
#include <zlib.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_string.h"

#define PROBE_EXPORT extern "C" __cdecl

// ---- Calls done right ----

// 0 when the shell started the file; else the shell's last error. The process handle is waited
// for, its exit code stored, and closed.
PROBE_EXPORT DWORD StartDocument(HWND owner, const char* verb, const char* file, int show, DWORD* exitCode) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = owner;
  info.lpVerb = verb;
  info.lpFile = file;
  info.nShow = show;
  if (!ShellExecuteExA(&info)) return GetLastError();
  if (info.hProcess != nullptr) {
    WaitForSingleObject(info.hProcess, INFINITE);
    GetExitCodeProcess(info.hProcess, exitCode);
    CloseHandle(info.hProcess);
  }
  return 0;
}

// Major version times 100 plus minor version; 0 when the query fails.
PROBE_EXPORT DWORD VersionNumber() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) return 0;
  return version.dwMajorVersion * 100 + version.dwMinorVersion;
}

// WNetAddConnection2A's result for a persistent disk connection.
PROBE_EXPORT DWORD ConnectDrive(const char* local, const char* remote) {
  NETRESOURCEA resource{};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpLocalName = const_cast<char*>(local);
  resource.lpRemoteName = const_cast<char*>(remote);
  return WNetAddConnection2A(&resource, nullptr, nullptr, CONNECT_UPDATE_PROFILE);
}

// Through zlib1.dll, which the loader finds and loads on its own.
PROBE_EXPORT DWORD Crc32Of(const char* text) {
  return crc32(0, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(std::strlen(text)));
}

// Compresses the text and back on the heap; the compressed size, or -1 when the round trip fails.
PROBE_EXPORT int CompressRoundTrip(const char* text) {
  uLong length = std::strlen(text);
  uLongf packedSize = compressBound(length);
  uLongf unpackedSize = length + 1;
  Bytef* packed = static_cast<Bytef*>(std::malloc(packedSize));
  Bytef* unpacked = static_cast<Bytef*>(std::malloc(unpackedSize));
  int result = -1;
  if (packed != nullptr && unpacked != nullptr &&
      compress2(packed, &packedSize, reinterpret_cast<const Bytef*>(text), length, 9) == Z_OK &&
      uncompress(unpacked, &unpackedSize, packed, packedSize) == Z_OK && unpackedSize == length &&
      std::memcmp(unpacked, text, length) == 0) {
    result = static_cast<int>(packedSize);
  }
  std::free(packed);
  std::free(unpacked);
  return result;
}

// Writes the text gzip-compressed to path: the bytes written, or -1.
PROBE_EXPORT int GzipText(const char* path, const char* text) {
  gzFile file = gzopen(path, "wb");
  if (file == nullptr) return -1;
  int written = gzwrite(file, text, static_cast<unsigned>(std::strlen(text)));
  return gzclose(file) == Z_OK ? written : -1;
}

// Reads the gzip file at path into the caller's 256-byte buffer, NUL-terminated: the bytes read,
// or -1.
PROBE_EXPORT int GunzipText(const char* path, char* buffer) {
  gzFile file = gzopen(path, "rb");
  if (file == nullptr) return -1;
  int read = gzread(file, buffer, 255);
  gzclose(file);
  if (read < 0) return -1;
  buffer[read] = '\0';
  return read;
}

// Loads `dll` at run time and calls its export `name`, which takes no arguments: its result, or 0
// when the library or the export is missing.
PROBE_EXPORT DWORD CallByName(const char* dll, const char* name) {
  HMODULE module = LoadLibraryA(dll);
  if (module == nullptr) return 0;
  auto function = reinterpret_cast<DWORD(__cdecl*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  DWORD result = function != nullptr ? function() : 0;
  FreeLibrary(module);
  return result;
}

// A Win32 call that has no stub: the harness must stop, not return something.
PROBE_EXPORT DWORD Ticks() { return GetTickCount(); }

// ---- Faults the harness must catch ----

// Compiled with the wrong convention: removes its own arguments.
extern "C" int __stdcall SubtractStdcall(int a, int b) { return a - b; }

// One callee-saved register or flag each, changed and not restored.
asm(R"(
    .text
    .globl _ClobberEbx, _ClobberEsi, _ClobberEdi, _ClobberEbp, _LeaveDirectionFlag, _ChangeFpuControl
_ClobberEbx:
    movl $0x0BAD0001, %ebx
    xorl %eax, %eax
    ret
_ClobberEsi:
    movl $0x0BAD0002, %esi
    xorl %eax, %eax
    ret
_ClobberEdi:
    movl $0x0BAD0003, %edi
    xorl %eax, %eax
    ret
_ClobberEbp:
    movl $0x0BAD0004, %ebp
    xorl %eax, %eax
    ret
_LeaveDirectionFlag:
    std
    xorl %eax, %eax
    ret
_ChangeFpuControl:
    pushl $0x007F
    fldcw (%esp)
    addl $4, %esp
    xorl %eax, %eax
    ret
)");

// The record counted with a stray trailing member.
PROBE_EXPORT DWORD StartDocumentPadded(const char* file) {
  struct {
    SHELLEXECUTEINFOA info;
    DWORD spare;
  } padded{};
  padded.info.cbSize = sizeof padded;
  padded.info.lpFile = file;
  padded.info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExA(&padded.info) ? 0 : GetLastError();
}

// The size of the wide record in the ANSI one.
PROBE_EXPORT DWORD VersionNumberWideSize() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  if (!GetVersionExA(&version)) return 0;
  return version.dwMajorVersion * 100 + version.dwMinorVersion;
}

// The process handle is never closed.
PROBE_EXPORT DWORD StartDocumentKeepHandle(const char* file) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = file;
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExA(&info) ? 0 : GetLastError();
}

// The file is never closed.
PROBE_EXPORT int CreateFileLeftOpen(const char* path) {
  return _open(path, _O_CREAT | _O_WRONLY | _O_BINARY, _S_IWRITE);
}

// The stream is never closed.
PROBE_EXPORT int StreamLeftOpen(const char* path) { return std::fopen(path, "wb") != nullptr; }

// A text-mode stream: on Windows each line feed written would become CR LF.
PROBE_EXPORT int StreamInTextMode(const char* path) {
  std::FILE* file = std::fopen(path, "w");
  return file != nullptr && std::fclose(file) == 0;
}

// The stream is closed twice.
PROBE_EXPORT int StreamClosedTwice(const char* path) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 0;
  std::fclose(file);
  return std::fclose(file);
}

// The heap block is never freed.
PROBE_EXPORT int LeakHeapBlock() { return std::malloc(16) != nullptr; }

// One byte more than the caller's 33-byte buffer.
PROBE_EXPORT char* OverrunBuffer(const char*, char* buffer) {
  std::memset(buffer, 'x', 34);
  return buffer;
}

// Writes into the text it was given.
PROBE_EXPORT int WriteIntoText(char* text) {
  text[0] = 'X';
  return 0;
}

// ---- Faults that only a failing call shows (the fault sweep) ----

// Writes the text into a new file at path: its length, or -1 when the file cannot be made. A
// write or a close that fails is not looked at: the call reports the text written, the file cut short.
PROBE_EXPORT int WriteIgnoringErrors(const char* path, const char* text) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return -1;
  const std::size_t length = std::strlen(text);
  std::fwrite(text, 1, length, file);
  std::fclose(file);
  return static_cast<int>(length);
}

// The same done right: -1 when any step fails.
PROBE_EXPORT int WriteChecked(const char* path, const char* text) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return -1;
  const std::size_t length = std::strlen(text);
  const bool written = std::fwrite(text, 1, length, file) == length;
  const bool closed = std::fclose(file) == 0;
  return written && closed ? static_cast<int>(length) : -1;
}

// The bytes read from the start of the file at path (at most 64), or -1. The buffer is left
// allocated when the file cannot be opened.
PROBE_EXPORT int ReadLeakingOnError(const char* path) {
  char* buffer = static_cast<char*>(std::malloc(64));
  if (buffer == nullptr) return -1;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  const std::size_t got = std::fread(buffer, 1, 64, file);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  std::free(buffer);
  return read ? static_cast<int>(got) : -1;
}

// The text's length, counted in a copy on the heap that is used whatever malloc answered.
PROBE_EXPORT int CopyLengthUnchecked(const char* text) {
  const int length = lstrlenA(text);
  char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  std::memcpy(copy, text, static_cast<std::size_t>(length) + 1);
  const int counted = lstrlenA(copy);
  std::free(copy);
  return counted;
}

// The bytes read from the start of the file at path (at most 64), or -1. Where the file cannot be
// opened, a note of it is made on the heap and used whatever malloc answered: only a run whose
// fopen failed reaches that malloc.
PROBE_EXPORT int ReadNotingErrorsUnchecked(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    char* note = static_cast<char*>(std::malloc(16));
    std::memcpy(note, "not opened", 11);
    const int noted = lstrlenA(note);
    std::free(note);
    return noted > 0 ? -1 : -2;
  }
  char buffer[64];
  const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read ? static_cast<int>(got) : -1;
}

// Asks the runtime for the text's length and writes the NUL behind it.
PROBE_EXPORT HostString HostStringWithoutRoomForNul() {
  HostString handle = 0;
  if (HostStringCreate(&handle, 4) == 0) return 0;
  std::int32_t scratch = 0;
  std::memcpy(HostStringLock(handle, &scratch), "4.57", 5);
  return handle;
}
