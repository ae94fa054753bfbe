// Environment queries: loaded module paths, the Windows and system directories, the OS
// version and shell special folders. Each is one query of the system; texts go back as host
// strings (0 when the runtime cannot create one).
#pragma once
#include <cstddef>
#include <cstdint>

#include "host_string.h"

namespace environment {

constexpr std::size_t kModulePathSize = 256;     // a module path of at most 255 characters and its NUL
constexpr std::size_t kDirectorySize = 260;      // a directory path of at most 259 characters and its NUL
constexpr std::size_t kSpecialFolderSize = 260;  // what the shell writes for a folder's path
constexpr std::size_t kServicePackSize = 128;    // the version record's service-pack text

// The text for a module that is not loaded; its host string is asked one byte larger than the
// text and its NUL.
constexpr char kNotLoadedText[] = "** NICHT GELADEN **";
constexpr std::uint32_t kNotLoadedSize = sizeof kNotLoadedText + 1;
static_assert(sizeof kNotLoadedText == 20 && kNotLoadedSize == 21);

// Full path of a module loaded in this process (cut to its first 255 characters), or
// kNotLoadedText when it is not loaded or its path cannot be read.
HostString DllPath(const char* moduleName) noexcept;

// The Windows directory as the system reports it; 0 when the query fails or the path does not
// fit into kDirectorySize bytes.
HostString WindowsDir() noexcept;

// The system directory, on the same terms as WindowsDir.
HostString SystemDir() noexcept;

// Stores the OS version's major, minor, full 32-bit build number and platform identifier and
// copies the service-pack text with its NUL into `servicePack` (kServicePackSize bytes).
// Returns the bytes copied: the text's length plus one (1 without a service pack). Should the
// query ever fail, the numbers are 0, nothing is written into `servicePack` and the result is 0,
// which no answer of the system gives.
std::uint32_t SystemInfo(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build,
                         std::uint32_t* platform, char* servicePack) noexcept;

// File-system path of the shell folder `folder` (a CSIDL value), or the empty text (a 1-byte
// string) for a folder the system does not know or one without a file-system path.
// `owner` is a window handle, passed on to the shell unchanged.
HostString GetSpezialFolder(void* owner, std::int32_t folder) noexcept;

}  // namespace environment
