// gzip.h: file compression, a plain file into a gzip file and a gzip file back into a plain file.
//
// Both functions stream through one 65,536-byte buffer on the call's stack, read 65,535 bytes at a
// time, and allocate nothing themselves (zlib keeps its own stream state). The gzip stream is
// opened first and closed first; every stream is closed before the call returns, on every path. A
// destination that was created stays, whatever the outcome, holding what was written up to then.
// Paths go unchanged to zlib's gzopen and to fopen: ANSI, relative to the current directory.
//
// Results, signed 32-bit:
//   n >= 0  success: the number of uncompressed bytes. A count of 2^31 or more is reported as
//           kLargestCount (2,147,483,647); the streams themselves are not limited in size.
//   -1      GzipFile: the destination cannot be created. GunzipFile: the source cannot be opened.
//   -2      GzipFile: the source cannot be opened or read. GunzipFile: the destination cannot be created.
//   -3      writing the destination failed: fewer bytes taken than given, or the final flush or
//           close of the written stream failed, so the destination is incomplete.
//   999     GunzipFile: the gzip data is damaged or ends before its gzip member does (zlib's -1
//           plus 1000). A successful result of exactly 999 bytes looks the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gzip {

inline constexpr std::size_t kBufferSize = 65536;           // the one buffer of a call
inline constexpr std::size_t kChunkSize = kBufferSize - 1;  // bytes asked for by each read

inline constexpr std::int32_t kCannotOpenGzip = -1;   // gzopen failed
inline constexpr std::int32_t kCannotOpenPlain = -2;  // fopen failed, or the plain source cannot be read
inline constexpr std::int32_t kWriteFailed = -3;      // the destination took fewer bytes than given
inline constexpr std::int32_t kReadErrorBase = 1000;  // GunzipFile returns gzread's negative result plus this
inline constexpr std::int32_t kDamagedGzip = kReadErrorBase - 1;  // 999: zlib's -1, damaged or truncated data
inline constexpr std::int32_t kLargestCount = INT32_MAX;          // reported for 2 GiB and more

// A byte count as a result: counts of 2^31 and more give kLargestCount, so that they stay
// positive instead of wrapping into the error codes.
std::int32_t CountResult(std::uint64_t count) noexcept;

// Compresses the plain file source into the gzip file destination (created or truncated, zlib's
// default level 6). Returns the number of bytes compressed, or -1, -2, -3.
std::int32_t GzipFile(const char* source, const char* destination) noexcept;

// Decompresses the gzip file source (one member or several in a row; a file that is not gzip is
// copied unchanged) into the plain file destination (created or truncated). Returns the length
// of the destination, or -1, -2, -3, 999.
std::int32_t GunzipFile(const char* source, const char* destination) noexcept;

}  // namespace gzip
