// libFuzzer target: GunzipFile on damaged files (random bytes, and gzip files made from the input
// and then cut, flipped or doubled) never crashes, returns a code of its results table, and leaves a
// destination holding exactly what zlib delivers for the same bytes, read in the same chunks.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gzip.h"

namespace {

std::string g_folder;
std::string g_source;
std::string g_destination;

// A folder of its own for the two files, in memory where the system offers it (a disk makes
// the runs several times slower); TMPDIR chooses another place.
void MakeFolder() {
  if (!g_folder.empty()) return;
  const char* temp = std::getenv("TMPDIR");
  const char* base = temp != nullptr && *temp != '\0' ? temp
                     : access("/dev/shm", W_OK) == 0  ? "/dev/shm"
                                                      : "/tmp";
  std::string pattern = std::string(base) + "/gunzip_fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  g_folder = pattern;
  g_source = g_folder + "/source.gz";
  g_destination = g_folder + "/destination";
  std::atexit([] {
    std::remove(g_source.c_str());
    std::remove(g_destination.c_str());
    rmdir(g_folder.c_str());
  });
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  std::string bytes;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

// A gzip member of the plain bytes at the given level, as zlib writes it.
std::string GzipMember(std::string_view plain, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, plain.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// What zlib's gzip reader delivers for the file, read in the chunks GunzipFile asks for: the bytes
// and the result the table gives for them.
std::int32_t ReferenceRead(const std::string& path, std::string& delivered) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) std::abort();
  static char buffer[gzip::kChunkSize];
  std::int32_t result = 0;
  for (;;) {
    const int got = gzread(in, buffer, static_cast<unsigned>(gzip::kChunkSize));
    if (got < 0) {
      result = gzip::kReadErrorBase + got;
      break;
    }
    if (got == 0) {
      int error = Z_OK;
      gzerror(in, &error);
      result = error == Z_BUF_ERROR ? gzip::kDamagedGzip : static_cast<std::int32_t>(delivered.size());
      break;
    }
    delivered.append(buffer, static_cast<std::size_t>(got));
  }
  gzclose(in);
  return result;
}

}  // namespace

// Input: a mode byte. Bit 0 clear: the rest is the file. Bit 0 set: the rest is plain data to
// compress at level (mode >> 4) % 10, followed after a NUL by edits (two position bytes and an XOR
// byte each); bit 1 cuts the file at the last edit's position, bit 2 puts a second member after it,
// bit 3 appends the edits' bytes as trailing data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  MakeFolder();
  const std::uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file;
  if ((mode & 1) == 0) {
    file.assign(rest);
  } else {
    const std::size_t split = rest.find('\0');
    const std::string_view plain = rest.substr(0, split);
    const std::string_view edits =
        split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    file = GzipMember(plain, (mode >> 4) % 10);
    if ((mode & 4) != 0) file += GzipMember(plain.substr(plain.size() / 2), 9);
    std::size_t position = 0;
    for (std::size_t i = 0; i + 2 < edits.size(); i += 3) {
      position = (static_cast<unsigned char>(edits[i]) | (static_cast<unsigned char>(edits[i + 1]) << 8)) %
                 (file.size() + 1);
      if (position < file.size()) file[position] = static_cast<char>(file[position] ^ edits[i + 2]);
    }
    if ((mode & 2) != 0) file.resize(position);
    if ((mode & 8) != 0) file.append(edits);
  }
  WriteFile(g_source, file);
  std::remove(g_destination.c_str());

  const std::int32_t result = gzip::GunzipFile(g_source.c_str(), g_destination.c_str());
  // Both files can be opened: the only codes left are a length, a write failure and zlib's errors.
  const bool fromTable = result >= 0 || result == gzip::kWriteFailed;
  if (!fromTable) std::abort();

  std::string delivered;
  const std::int32_t expected = ReferenceRead(g_source, delivered);
  if (result != expected) std::abort();
  if (ReadFile(g_destination) != delivered) std::abort();
  return 0;
}
