// libFuzzer target: the program-folder rule on any command line and module path gives a folder
// that is empty or a prefix of the program path ending in a separator (or, at 254 characters,
// followed by one), fits its buffer, and agrees with a model that splits the path into characters
// first.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "logic.h"

namespace {

using namespace updateprep;

bool NoLeadBytes(unsigned char) { return false; }

// Shift-JIS: trail bytes include 0x5C (backslash) and 0x2F is none, but 0x22 (quote) is no lead.
bool ShiftJisLeadByte(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Every byte with the high bit set: any byte can follow as a trail byte. (No code page has a quote,
// a backslash or a slash as lead byte.)
bool HighLeadBytes(unsigned char byte) { return byte >= 0x80; }

constexpr LeadByteTest kLeadByteTests[] = {NoLeadBytes, ShiftJisLeadByte, HighLeadBytes};

// The path as characters (one or two bytes each); the folder ends after the last character that is
// a separator, before any character that is a quote when the path came from a quoted command line.
std::size_t ModelFolderLength(std::string_view path, bool quoted, LeadByteTest isLeadByte) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < path.size();) {
    starts.push_back(i);
    i += isLeadByte(static_cast<unsigned char>(path[i])) && i + 1 < path.size() ? 2 : 1;
  }
  std::size_t end = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t i = starts[k];
    const bool single = k + 1 == starts.size() ? i + 1 == path.size() : starts[k + 1] == i + 1;
    if (!single) continue;
    if (quoted && path[i] == '"') break;
    if (path[i] == '\\' || path[i] == '/') end = i + 1;
  }
  // Where the separator alone does not fit, the folder comes without it; a longer one not at all.
  if (end == kProgramFolderSize) return end - 1;
  return end < kProgramFolderSize ? end : 0;
}

// A copy of exactly the text's bytes on the heap, without NUL, so that a read past it is an ASan report.
std::unique_ptr<char[]> ExactCopy(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

// Up to the next NUL (texts of the system hold none), and the input after it.
std::string_view TakeText(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view text = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return text;
}

}  // namespace

// Input: a byte choosing the lead-byte rule, the command line, a NUL, the module path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const LeadByteTest isLeadByte = kLeadByteTests[data[0] % 3];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view lineField = TakeText(input);
  const std::string_view moduleField = TakeText(input);
  const auto line = ExactCopy(lineField);
  const auto module = ExactCopy(moduleField);
  const std::string_view commandLine(line.get(), lineField.size());
  const std::string_view modulePath(module.get(), moduleField.size());

  // On the heap too: a write past the 255 bytes is an ASan report.
  const auto folder = std::make_unique<std::array<char, kProgramFolderSize>>();
  folder->fill('\x7F');
  const std::size_t length = ProgramFolderFromCommandLine(commandLine, modulePath, isLeadByte, *folder);

  const bool quoted = !commandLine.empty() && commandLine[0] == '"';
  const std::string_view path = quoted ? commandLine.substr(1) : modulePath;
  if (length >= kProgramFolderSize) std::abort();
  if ((*folder)[length] != '\0' || std::strlen(folder->data()) != length) std::abort();
  if (length > path.size() || std::memcmp(folder->data(), path.data(), length) != 0) std::abort();
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  const bool separatorCut =
      length == kProgramFolderSize - 1 && length < path.size() && isSeparator(path[length]);
  if (length > 0 && !isSeparator((*folder)[length - 1]) && !separatorCut) std::abort();
  if (length != ModelFolderLength(path, quoted, isLeadByte)) std::abort();
  return 0;
}
