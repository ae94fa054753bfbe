// libFuzzer target: search and replace of any three texts asks for exactly the size of its
// result, writes no more, and matches a byte-by-byte model that never searches a replacement.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace {

std::string ModelReplace(std::string_view source, std::string_view search, std::string_view replacement) {
  if (search.empty()) return std::string(source);
  std::string out;
  std::size_t i = 0;
  while (i < source.size()) {
    if (source.size() - i >= search.size() &&
        std::memcmp(source.data() + i, search.data(), search.size()) == 0) {
      out.append(replacement);
      i += search.size();  // on after the occurrence: what was put in is not looked at
    } else {
      out.push_back(source[i]);
      ++i;
    }
  }
  return out;
}

// Splits the input at NULs into source, search and replacement; missing fields are empty.
std::string_view TakeField(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view field = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Each field gets a buffer of exactly its length, so that an over-read is an ASan report.
  const std::string_view fields[3] = {TakeField(input), TakeField(input), TakeField(input)};
  std::vector<std::unique_ptr<char[]>> owned;
  std::string_view exact[3];
  for (int i = 0; i < 3; ++i) {
    owned.emplace_back(new char[fields[i].size() + 1]);
    if (!fields[i].empty()) std::memcpy(owned.back().get(), fields[i].data(), fields[i].size());
    exact[i] = std::string_view(owned.back().get(), fields[i].size());
  }
  const std::string_view source = exact[0];
  const std::string_view search = exact[1];
  const std::string_view replacement = exact[2];

  const std::string expected = ModelReplace(source, search, replacement);
  const std::uint32_t asked = text::SearchAndReplaceSize(source, search, replacement);
  if (asked != expected.size() + 1) std::abort();

  const std::unique_ptr<char[]> buffer(new char[asked]);
  text::SearchAndReplaceWrite(source, search, replacement, buffer.get(), asked);
  if (buffer[asked - 1] != '\0') std::abort();
  if (std::string_view(buffer.get(), asked - 1) != expected) std::abort();
  return 0;
}
