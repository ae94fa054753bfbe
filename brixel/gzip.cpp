// gzip.cpp: file compression, a plain file into a gzip file and back, through zlib's gzip streams.
#include "gzip.h"

#include <zlib.h>

#include <array>
#include <cstdio>

namespace gzip {
namespace {

// Moves a written file to its end and returns its length; -1 when it cannot seek (a device).
// The 64-bit calls matter on Windows, where the long of ftell wraps negative past 2 GiB.
std::int64_t LengthAtEnd(std::FILE* file) noexcept {
#if defined(_WIN32)
  if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
  return _ftelli64(file);
#else
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
#endif
}

}  // namespace

std::int32_t CountResult(std::uint64_t count) noexcept {
  return count > static_cast<std::uint64_t>(kLargestCount) ? kLargestCount : static_cast<std::int32_t>(count);
}

std::int32_t GzipFile(const char* source, const char* destination) noexcept {
  gzFile out = gzopen(destination, "wb");
  if (out == nullptr) return kCannotOpenGzip;
  std::FILE* in = std::fopen(source, "rb");
  if (in == nullptr) {
    (void)gzclose(out);  // leaves a complete, empty gzip file behind
    return kCannotOpenPlain;
  }

  std::array<char, kBufferSize> buffer;
  // What gztell would report, kept in 64 bits: zlib's offsets are a 32-bit long on Windows, and
  // gztell wraps negative past 2 GiB.
  std::uint64_t total = 0;
  std::int32_t error = 0;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, kChunkSize, in);
    if (got == 0) break;
    if (gzwrite(out, buffer.data(), static_cast<unsigned>(got)) != static_cast<int>(got)) {
      error = kWriteFailed;
      break;
    }
    total += got;
  }
  // A read error is not the end of the source: the shorter gzip file must not pass for the whole.
  if (error == 0 && std::ferror(in) != 0) error = kCannotOpenPlain;
  // gzclose writes the last block and the trailer; when that fails the gzip file is incomplete.
  if (gzclose(out) != Z_OK && error == 0) error = kWriteFailed;
  (void)std::fclose(in);
  return error != 0 ? error : CountResult(total);
}

std::int32_t GunzipFile(const char* source, const char* destination) noexcept {
  gzFile in = gzopen(source, "rb");
  if (in == nullptr) return kCannotOpenGzip;
  std::FILE* out = std::fopen(destination, "wb");
  if (out == nullptr) {
    (void)gzclose(in);
    return kCannotOpenPlain;
  }

  std::array<char, kBufferSize> buffer;
  std::uint64_t written = 0;
  std::int32_t error = 0;
  for (;;) {
    const int got = gzread(in, buffer.data(), static_cast<unsigned>(kChunkSize));
    if (got == 0) break;
    if (got < 0) {
      error = got + kReadErrorBase;  // zlib's -1 gives 999, a positive number the host knows
      break;
    }
    const auto size = static_cast<std::size_t>(got);
    if (std::fwrite(buffer.data(), 1, size, out) != size) {
      error = kWriteFailed;
      break;
    }
    written += size;
  }
  if (error == 0) {
    // At the end of the file zlib returns 0 even inside a gzip member and only records
    // Z_BUF_ERROR: a truncated file would pass for a shorter good one.
    int zlibError = Z_OK;
    (void)gzerror(in, &zlibError);
    if (zlibError == Z_BUF_ERROR) error = kDamagedGzip;
  }

  std::int64_t length = -1;
  if (error == 0) {
    // The flush is where a full disk shows for the last buffered bytes.
    if (std::fflush(out) != 0) {
      error = kWriteFailed;
    } else {
      length = LengthAtEnd(out);
      if (length < 0) length = static_cast<std::int64_t>(written);
    }
  }
  (void)gzclose(in);
  if (std::fclose(out) != 0 && error == 0) error = kWriteFailed;
  return error != 0 ? error : CountResult(static_cast<std::uint64_t>(length));
}

}  // namespace gzip
