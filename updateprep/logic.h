// updateprep: the launcher's logic on texts and platform answers, free of Win32 so it is tested natively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace updateprep {

// Buffer sizes, each including the terminating NUL.
constexpr std::size_t kProgramFolderSize = 255;    // folder of the program, at most 254 characters
constexpr std::size_t kUpdateFolderSize = 512;     // current directory at start-up
constexpr std::size_t kInstallationDirSize = 512;  // data of the registry value Path
constexpr std::size_t kListPieceSize = 512;        // one entry of the refresh list
constexpr std::size_t kTargetPathSize = 612;       // installation directory, backslash, entry
constexpr std::size_t kListBufferSize = 512;       // raw bytes of the refresh list read at once
constexpr std::size_t kErrorTextSize = 64;         // stand-in for a missing system message text
constexpr std::size_t kModulePathSize = 512;       // the program's own path (GetModuleFileNameA)
// "_setup.exe", a blank and the update folder.
constexpr std::size_t kSetupCommandLineSize = 11 + kUpdateFolderSize;

// Win32 error codes the launcher reports for names it refuses itself (winerror.h values).
constexpr std::uint32_t kErrorBadPathname = 161;         // ERROR_BAD_PATHNAME
constexpr std::uint32_t kErrorFilenameExcedRange = 206;  // ERROR_FILENAME_EXCED_RANGE

// True for a lead byte of a double-byte character in the active ANSI code page.
using LeadByteTest = bool (*)(unsigned char byte);

// Folder of the running program, trailing separator kept, never taken from the arguments. The
// shell's form of the command line (the program path in double quotes) gives the folder inside the
// quotes; every other form gives the folder of modulePath, the program's own path. A folder of 254
// characters comes without its trailing separator, which alone does not fit; empty when the path
// has no folder or a longer one. Returns the folder's length.
std::size_t ProgramFolderFromCommandLine(std::string_view commandLine, std::string_view modulePath,
                                         LeadByteTest isLeadByte,
                                         std::array<char, kProgramFolderSize>& folder) noexcept;

// GetModuleFileNameA's answer for a buffer of kModulePathSize bytes as a text: empty when the call
// failed (0) or cut the path at the buffer's end (kModulePathSize, with or without a NUL).
std::string_view ModulePathFromAnswer(std::span<const char, kModulePathSize> buffer,
                                      std::uint32_t result) noexcept;

// Raw bytes of the refresh list: fills up to capacity bytes and returns how many, 0 at the end of
// the file, or kListReadFailed when the read failed.
using ListFill = std::size_t (*)(void* source, unsigned char* buffer, std::size_t capacity);
constexpr std::size_t kListReadFailed = SIZE_MAX;

// What ReadListEntry found.
enum class ListRead {
  kEntry,   // the next entry, in the caller's buffer
  kEnd,     // end of file or Ctrl-Z: the list is complete
  kFailed,  // a read failed: the list is incomplete, and a piece begun before the failure is dropped
};

// The open refresh list, read through StartListStream and ReadListEntry only.
struct ListStream {
  ListFill fill;
  void* source;
  std::array<unsigned char, kListBufferSize> buffer;
  std::size_t length;
  std::size_t position;
  bool ended;   // end of file, read error or Ctrl-Z: nothing more is read
  bool failed;  // ended by a read error
};

// A list stream at the start of the data that fill delivers from source.
ListStream StartListStream(ListFill fill, void* source) noexcept;

// Next entry of the list as text: CR LF reads as LF, Ctrl-Z ends the data, pieces of at most 511
// characters, the line feed dropped. The entry is empty unless the result is kEntry; the end and a
// failure are lasting.
ListRead ReadListEntry(ListStream& list, std::array<char, kListPieceSize>& entry) noexcept;

// True unless the entry would leave the installation directory: absolute, drive-qualified or with a
// parent component. Subfolders and the empty entry are allowed.
bool IsSafeListEntry(std::string_view name) noexcept;

// Target of a listed file: installation directory, one backslash, the name. Returns 0, or
// kErrorBadPathname for an unsafe name, or kErrorFilenameExcedRange when it exceeds 611 characters;
// the target is then empty.
std::uint32_t ComposeTargetPath(std::string_view installationDirectory, std::string_view name,
                                std::array<char, kTargetPathSize>& target) noexcept;

// Setup command line: the arguments joined by single blanks, unquoted; an empty last argument adds
// nothing. Returns false, with an empty text, when it does not fit.
bool ComposeSetupCommandLine(std::span<const std::string_view> arguments,
                             std::array<char, kSetupCommandLineSize>& commandLine) noexcept;

// GetCurrentDirectoryA's answer for a 512-byte buffer: true when the directory does not fit.
bool UpdateFolderTooLong(std::uint32_t currentDirectoryResult) noexcept;

// Path as read into its zeroed 512-byte buffer: usable when read, NUL-terminated and not empty.
bool InstallationDirectoryUsable(bool valueRead, std::span<const char, kInstallationDirSize> data) noexcept;

// RunSetup's result once its wait has returned: the exit code as a signed number when the wait saw
// the process end (WAIT_OBJECT_0, 0) and the code could be read; -1 otherwise, since after a failed
// wait the code read would be STILL_ACTIVE (259), which counts as success.
std::int32_t SetupResultAfterWait(std::uint32_t waitResult, bool exitCodeRead,
                                  std::uint32_t exitCode) noexcept;

// The setup program's result as the launcher counts it: 0 or more is success.
bool SetupSucceeded(std::int32_t setupResult) noexcept;

// Exit code of the fresh-installation branch: 0 after success, -1 (with its message) otherwise.
int FreshInstallExitCode(std::int32_t setupResult) noexcept;

// Short text naming an error code that has no system message text.
void ErrorCodeText(std::uint32_t code, std::array<char, kErrorTextSize>& text) noexcept;

}  // namespace updateprep
