// updateprep: command-line folder, refresh-list reading, path and command-line composing, decisions.
#include "logic.h"

#include <cstring>

namespace updateprep {

namespace {

constexpr unsigned char kCtrlZ = 26;
constexpr int kEndOfData = -1;
constexpr int kReadFailed = -2;
constexpr std::uint32_t kWaitObject0 = 0;  // WAIT_OBJECT_0: the process has ended

bool IsSeparator(char c) noexcept { return c == '\\' || c == '/'; }

// Copies text and its NUL into buffer; the caller has checked that it fits.
void CopyText(std::string_view text, char* buffer) noexcept {
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

// Next byte of the list file, kEndOfData from the end of file or Ctrl-Z on, kReadFailed from a
// read error on.
int NextRawByte(ListStream& list) noexcept {
  if (list.ended) {
    return list.failed ? kReadFailed : kEndOfData;
  }
  if (list.position >= list.length) {
    const std::size_t filled = list.fill(list.source, list.buffer.data(), list.buffer.size());
    list.position = 0;
    list.length = 0;
    if (filled == kListReadFailed) {
      list.ended = true;
      list.failed = true;
      return kReadFailed;
    }
    list.length = filled > list.buffer.size() ? list.buffer.size() : filled;
    if (list.length == 0) {
      list.ended = true;
      return kEndOfData;
    }
  }
  const unsigned char byte = list.buffer[list.position++];
  if (byte == kCtrlZ) {
    list.ended = true;
    return kEndOfData;
  }
  return byte;
}

// Next character as a text-mode reader sees it: CR LF becomes LF, a lone CR stays.
int NextTextChar(ListStream& list) noexcept {
  const int c = NextRawByte(list);
  if (c != '\r') {
    return c;
  }
  const int next = NextRawByte(list);
  if (next == '\n' || next == kReadFailed) {
    return next;
  }
  if (next != kEndOfData) {
    --list.position;  // the byte just read is still in the buffer: read it again next time
  }
  return '\r';
}

// "..", and the forms Windows trims to it (trailing dots and blanks), name the parent folder.
bool IsParentComponent(std::string_view component) noexcept {
  std::size_t dots = 0;
  for (const char c : component) {
    if (c == '.') {
      ++dots;
    } else if (c != ' ') {
      return false;
    }
  }
  return dots >= 2;
}

}  // namespace

std::size_t ProgramFolderFromCommandLine(std::string_view commandLine, std::string_view modulePath,
                                         LeadByteTest isLeadByte,
                                         std::array<char, kProgramFolderSize>& folder) noexcept {
  folder[0] = '\0';
  // The shell quotes the program path, so its end is known. Without quotes it is not: the system
  // also starts C:\Program Files\Upd\updateprep, and D:\Update\updateprep C:\x\setup.exe, so
  // neither the first blank nor the first ".exe" marks it. The module path is always right there.
  const bool quoted = !commandLine.empty() && commandLine[0] == '"';
  const std::string_view path =
      quoted ? std::string_view(commandLine.data() + 1, commandLine.size() - 1) : modulePath;
  std::size_t end = 0;  // one past the last separator of the program path
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (quoted && c == '"') {
      break;  // the arguments are never looked at
    }
    if (IsSeparator(c)) {
      end = i + 1;
    } else if (isLeadByte(static_cast<unsigned char>(c)) && i + 1 < path.size()) {
      ++i;  // a trail byte is never a separator, even where it equals '\'
    }
  }
  // The folder is cut to fit, as the shell's directory part (opening quote, folder, separator) is
  // cut to 255 characters. A folder of 254 characters loses only its trailing separator and still
  // names itself; a longer one would lose part of its name and could name another folder (a
  // parent, where the cut meets a backslash), so it is not taken.
  std::size_t length = end;
  if (length == folder.size()) {
    --length;
  } else if (length > folder.size()) {
    return 0;
  }
  CopyText(std::string_view(path.data(), length), folder.data());
  return length;
}

std::string_view ModulePathFromAnswer(std::span<const char, kModulePathSize> buffer,
                                      std::uint32_t result) noexcept {
  // A cut path names another file, or a folder that is not ours.
  if (result == 0 || result >= buffer.size()) {
    return {};
  }
  return std::string_view(buffer.data(), result);
}

ListStream StartListStream(ListFill fill, void* source) noexcept {
  ListStream list{};
  list.fill = fill;
  list.source = source;
  return list;
}

ListRead ReadListEntry(ListStream& list, std::array<char, kListPieceSize>& entry) noexcept {
  std::size_t count = 0;
  while (count < entry.size() - 1) {
    const int c = NextTextChar(list);
    if (c == kReadFailed) {
      // The piece may be the front of a longer name: copying that would be a wrong file.
      entry[0] = '\0';
      return ListRead::kFailed;
    }
    if (c == kEndOfData) {
      break;
    }
    entry[count++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  if (count == 0) {
    entry[0] = '\0';
    return ListRead::kEnd;
  }
  if (entry[count - 1] == '\n') {
    --count;
  }
  entry[count] = '\0';
  return ListRead::kEntry;
}

bool IsSafeListEntry(std::string_view name) noexcept {
  // Bytes are scanned without regard to double-byte characters: a trail byte that looks like a
  // separator can only split a name further, which never hides a real parent component.
  if (!name.empty() && IsSeparator(name[0])) {
    return false;  // rooted on the current drive, or a UNC path
  }
  if (name.size() >= 2 && name[1] == ':') {
    return false;  // drive-qualified, with or without a backslash
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (IsParentComponent(std::string_view(name.data() + begin, i - begin))) {
        return false;
      }
      begin = i + 1;
    }
  }
  return true;
}

std::uint32_t ComposeTargetPath(std::string_view installationDirectory, std::string_view name,
                                std::array<char, kTargetPathSize>& target) noexcept {
  target[0] = '\0';
  if (!IsSafeListEntry(name)) {
    return kErrorBadPathname;
  }
  if (installationDirectory.size() + 1 + name.size() >= target.size()) {
    return kErrorFilenameExcedRange;
  }
  char* out = target.data();
  std::memcpy(out, installationDirectory.data(), installationDirectory.size());
  out += installationDirectory.size();
  *out++ = '\\';
  CopyText(name, out);
  return 0;
}

bool ComposeSetupCommandLine(std::span<const std::string_view> arguments,
                             std::array<char, kSetupCommandLineSize>& commandLine) noexcept {
  commandLine[0] = '\0';
  std::size_t length = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument.empty() && i + 1 == arguments.size()) {
      break;
    }
    const std::size_t blank = i == 0 ? 0 : 1;
    if (length + blank + argument.size() >= commandLine.size()) {
      commandLine[0] = '\0';
      return false;
    }
    if (blank != 0) {
      commandLine[length++] = ' ';
    }
    CopyText(argument, commandLine.data() + length);
    length += argument.size();
  }
  return true;
}

bool UpdateFolderTooLong(std::uint32_t currentDirectoryResult) noexcept {
  // Above 512 is the size needed; 512 itself would leave no room for the NUL either.
  return currentDirectoryResult >= kUpdateFolderSize;
}

bool InstallationDirectoryUsable(bool valueRead, std::span<const char, kInstallationDirSize> data) noexcept {
  // 512 bytes without a NUL are no text; an empty text would put the files in the drive's root.
  return valueRead && data[0] != '\0' && std::memchr(data.data(), '\0', data.size()) != nullptr;
}

std::int32_t SetupResultAfterWait(std::uint32_t waitResult, bool exitCodeRead,
                                  std::uint32_t exitCode) noexcept {
  if (waitResult != kWaitObject0 || !exitCodeRead) {
    return -1;
  }
  return static_cast<std::int32_t>(exitCode);
}

bool SetupSucceeded(std::int32_t setupResult) noexcept { return setupResult >= 0; }

int FreshInstallExitCode(std::int32_t setupResult) noexcept { return SetupSucceeded(setupResult) ? 0 : -1; }

void ErrorCodeText(std::uint32_t code, std::array<char, kErrorTextSize>& text) noexcept {
  // Written by hand: the launcher carries no C runtime formatting.
  constexpr std::string_view kPrefix = "Systemfehler ";
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  static_assert(kPrefix.size() + 10 + 4 + 8 + 1 < kErrorTextSize, "the longest text and its NUL fit");
  char* out = text.data();
  CopyText(kPrefix, out);
  out += kPrefix.size();
  std::array<char, 10> decimal;  // 4294967295 at most
  std::size_t digits = 0;
  std::uint32_t rest = code;
  do {
    decimal[digits++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (digits != 0) {
    *out++ = decimal[--digits];
  }
  CopyText(" (0x", out);
  out += 4;
  for (int shift = 28; shift >= 0; shift -= 4) {
    *out++ = kHexDigits[(code >> shift) & 0xF];
  }
  CopyText(")", out);
}

}  // namespace updateprep
