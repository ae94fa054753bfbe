// libFuzzer target: the refresh-list reader on any bytes, delivered in any chunk sizes and failing
// after any number of bytes, gives entries of at most 511 characters, reads nothing after Ctrl-Z
// or past the data, and agrees with a model that works on the whole text at once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logic.h"

namespace {

using namespace updateprep;

constexpr std::size_t kPieceChars = kListPieceSize - 1;
constexpr std::size_t kNeverFails = SIZE_MAX;

// The data in an exact-size heap block, so that a read past it is an ASan report.
struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t failAt;  // bytes delivered before every further read fails
  const std::size_t* chunks;
  std::size_t chunkCount;
  std::size_t offset;
  std::size_t fills;
  bool over;         // the end or a failure was reported
  bool ctrlZPassed;  // a chunk holding Ctrl-Z was delivered
};

std::size_t Fill(void* context, unsigned char* buffer, std::size_t capacity) {
  Source& s = *static_cast<Source*>(context);
  const std::size_t chunk = s.chunks[s.fills % s.chunkCount];
  ++s.fills;
  // The reader must not ask again after the end, a failure, or a chunk in which it met Ctrl-Z
  // (it asks for more only once the chunk before is used up).
  if (s.over || s.ctrlZPassed) std::abort();
  if (s.offset >= s.failAt) {
    s.over = true;
    return kListReadFailed;
  }
  const std::size_t limit = std::min(s.size, s.failAt);
  const std::size_t n = std::min({capacity, chunk, limit - s.offset});
  if (n == 0) s.over = true;
  std::memcpy(buffer, s.data + s.offset, n);
  s.ctrlZPassed = n > 0 && std::memchr(buffer, 0x1A, n) != nullptr;
  s.offset += n;
  return n;
}

struct ModelEntry {
  std::string text;
  std::size_t need;  // bytes that must have arrived before the reader can hand the entry out
};

// The list format on the whole data: CR LF reads as LF, a lone CR stays, Ctrl-Z ends the data,
// pieces end after a line feed or at 511 characters and lose their line feed. Each piece notes how
// many bytes the reader needs for it, including the look-ahead after a CR and the end of the data.
// `endNeed` is what the reader needs to see the end of the list (the Ctrl-Z byte, or a fill that
// reports the end).
std::vector<ModelEntry> ModelEntries(std::string_view data, std::size_t& endNeed) {
  const std::size_t ctrlZ = data.find('\x1A');
  const std::size_t cut = ctrlZ == std::string_view::npos ? data.size() : ctrlZ;
  endNeed = cut + 1;
  std::string text;
  std::vector<std::size_t> needs;  // per character of text
  for (std::size_t i = 0; i < cut; ++i) {
    if (data[i] == '\r' && i + 1 < cut && data[i + 1] == '\n') {
      text.push_back('\n');
      needs.push_back(i + 2);
      ++i;
    } else if (data[i] == '\r') {
      text.push_back('\r');
      needs.push_back(i + 1 < cut ? i + 2 : endNeed);  // the byte after it is looked at
    } else {
      text.push_back(data[i]);
      needs.push_back(i + 1);
    }
  }
  std::vector<ModelEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && end - start < kPieceChars && text[end] != '\n') ++end;
    // A full piece ends there, even where a line feed follows: that starts the next piece.
    const bool lineFeed = end - start < kPieceChars && end < text.size() && text[end] == '\n';
    const std::size_t pieceEnd = lineFeed ? end + 1 : end;
    std::size_t need = needs[pieceEnd - 1];
    // A short piece without a line feed is only known to be whole at the end of the data.
    if (!lineFeed && end - start < kPieceChars) need = std::max(need, endNeed);
    entries.push_back({text.substr(start, end - start), need});
    start = pieceEnd;
  }
  return entries;
}

}  // namespace

// Input: a byte giving the number of chunk sizes (1 to 8), the chunk sizes (one byte each), two
// bytes giving after how many bytes reading fails (0xFFFF: never), then the list's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunkCount = data[0] % 8 + 1;
  if (size < 1 + chunkCount + 2) return 0;
  std::size_t chunks[8];
  for (std::size_t i = 0; i < chunkCount; ++i) {
    const std::uint8_t b = data[1 + i];
    chunks[i] = b < 200 ? b % 64 + 1 : 300 + b;  // small ones, and some beyond the reader's buffer
  }
  const std::size_t failField = data[1 + chunkCount] | (data[2 + chunkCount] << 8);
  const std::size_t failAt = failField == 0xFFFF ? kNeverFails : failField;
  const std::size_t header = 3 + chunkCount;
  const std::size_t listSize = size - header;
  const std::unique_ptr<unsigned char[]> list(new unsigned char[listSize > 0 ? listSize : 1]);
  if (listSize > 0) std::memcpy(list.get(), data + header, listSize);

  std::size_t endNeed = 0;
  const std::vector<ModelEntry> expected =
      ModelEntries(std::string_view(reinterpret_cast<const char*>(list.get()), listSize), endNeed);

  Source source{list.get(), listSize, failAt, chunks, chunkCount, 0, 0, false, false};
  ListStream stream = StartListStream(Fill, &source);
  const auto entry = std::make_unique<std::array<char, kListPieceSize>>();
  std::size_t index = 0;
  for (;;) {
    entry->fill('\x7F');
    const ListRead read = ReadListEntry(stream, *entry);
    const bool modelHasEntry = index < expected.size() && expected[index].need <= failAt;
    if (read == ListRead::kEntry) {
      if (!modelHasEntry) std::abort();
      const std::string& text = expected[index].text;
      if (text.size() > kPieceChars) std::abort();
      if (std::memcmp(entry->data(), text.data(), text.size()) != 0 || (*entry)[text.size()] != '\0') {
        std::abort();
      }
      ++index;
      continue;
    }
    if (modelHasEntry || (*entry)[0] != '\0') std::abort();
    // The end needs every entry and the end itself; anything short of that is a failure.
    const bool complete = index == expected.size() && endNeed <= failAt;
    if (read != (complete ? ListRead::kEnd : ListRead::kFailed)) std::abort();
    // Lasting, and without another read.
    const std::size_t fills = source.fills;
    if (ReadListEntry(stream, *entry) != read || source.fills != fills) std::abort();
    break;
  }
  return 0;
}
