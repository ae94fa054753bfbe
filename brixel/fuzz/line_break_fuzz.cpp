// libFuzzer target: line breaking of any text at any width stays within the size asked,
// turns nothing but candidate blanks into CR LF, and agrees with a step-by-step model.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "text.h"

namespace {

// The rules walked one position at a time, re-examining a line after each break; a line
// without a blank of its own runs on to its next blank or CR.
std::string ModelLineBreak(std::string_view source, std::int32_t width) {
  if (width < 1 || width > text::kLineWidthMax) return std::string(source);
  const auto limit = static_cast<std::size_t>(width);
  std::string out;
  std::size_t line = 0;
  std::size_t position = 0;
  bool hasCandidate = false;
  std::size_t candidate = 0;
  while (position < source.size() - line) {
    const char c = source[line + position];
    if (c == '\r') {
      const std::size_t count = std::min(position + 2, source.size() - line);
      out.append(source.substr(line, count));
      line += count;
      position = 0;
      hasCandidate = false;
      continue;
    }
    if (c == ' ') {
      candidate = position;
      hasCandidate = true;
    }
    if (position >= limit && hasCandidate) {
      out.append(source.substr(line, candidate));
      out.append("\r\n");
      line += candidate + 1;
      position = 0;
      hasCandidate = false;
    }
    ++position;
  }
  out.append(source.substr(line));
  return out;
}

// The input's first byte picks the width: mostly small, else the next four bytes as a
// signed 32-bit value (zero, negative and huge widths included). The text runs to the
// first NUL, as the host passes it.
std::int32_t TakeWidth(const std::uint8_t*& data, std::size_t& size) {
  if (size == 0) return 0;
  const std::uint8_t selector = *data++;
  --size;
  if (selector < 0xF0 || size < 4) return selector % 40;
  std::uint32_t raw;
  std::memcpy(&raw, data, 4);
  data += 4;
  size -= 4;
  return static_cast<std::int32_t>(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int32_t width = TakeWidth(data, size);
  const auto* chars = reinterpret_cast<const char*>(data);
  const std::size_t length = strnlen(chars, size);
  // A buffer of exactly the text's length, so that a read past it is an ASan report.
  const std::unique_ptr<char[]> exact(new char[length + 1]);
  if (length != 0) std::memcpy(exact.get(), chars, length);
  const std::string_view source(exact.get(), length);

  const std::uint32_t asked = text::LineBreakSize(source.size(), width);
  if (asked == 0) std::abort();
  // Exactly the bytes asked for, on the heap: a write past them is an ASan report.
  const std::unique_ptr<char[]> buffer(new char[asked]);
  text::LineBreakWrite(source, width, buffer.get(), asked);
  const std::size_t written = strnlen(buffer.get(), asked);
  if (written == asked) std::abort();  // no terminator: the result was cut
  const std::string_view result(buffer.get(), written);

  // Every character arrives in order; a blank may become CR LF and nothing else changes.
  std::size_t j = 0;
  for (const char c : source) {
    if (j >= result.size()) std::abort();
    if (c == ' ' && result[j] == '\r') {
      if (j + 1 >= result.size() || result[j + 1] != '\n') std::abort();
      j += 2;
    } else if (result[j] == c) {
      ++j;
    } else {
      std::abort();
    }
  }
  if (j != result.size()) std::abort();

  if (result != ModelLineBreak(source, width)) std::abort();
  return 0;
}
