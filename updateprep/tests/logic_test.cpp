// Unit tests of the launcher's logic: program folder, refresh-list reader, composing, decisions.
#include "logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace updateprep;

bool NoLeadBytes(unsigned char) { return false; }

// Shift-JIS (code page 932): its trail bytes include 0x5C, the backslash.
bool ShiftJisLeadByte(unsigned char byte) {
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// The module path of the rows whose command line is the shell's: it is not read for that form.
constexpr char kOtherModule[] = R"(E:\elsewhere\updateprep.exe)";

std::string Folder(std::string_view commandLine, std::string_view modulePath,
                   LeadByteTest isLeadByte = NoLeadBytes) {
  std::array<char, kProgramFolderSize> folder;
  folder.fill('\x7F');
  const std::size_t length = ProgramFolderFromCommandLine(commandLine, modulePath, isLeadByte, folder);
  EXPECT_EQ(length, std::strlen(folder.data()));
  return folder.data();
}

// ---- ProgramFolderFromCommandLine ----

struct FolderCase {
  const char* commandLine;
  const char* modulePath;  // what GetModuleFileNameA reports for that start
  const char* folder;
};

TEST(ProgramFolderFromCommandLine, TakesTheFolderOfTheProgramPathOnly) {
  const FolderCase cases[] = {
      // The shell's form: the quoted program path, then any arguments.
      {R"("D:\Update\updateprep.exe")", kOtherModule, R"(D:\Update\)"},
      {R"("D:\Update\updateprep.exe" )", kOtherModule, R"(D:\Update\)"},
      {R"("C:\Program Files\Ledgora Update\updateprep.exe")", kOtherModule,
       R"(C:\Program Files\Ledgora Update\)"},
      {R"("D:/Update/updateprep.exe")", kOtherModule, R"(D:/Update/)"},
      {R"("\\server\share\update\updateprep.exe")", kOtherModule, R"(\\server\share\update\)"},
      {R"("D:\updateprep.exe")", kOtherModule, R"(D:\)"},
      {R"("updateprep.exe")", kOtherModule, ""},
      {R"("D:\Update\updateprep.exe)", kOtherModule, R"(D:\Update\)"},  // closing quote missing
      {"\"", kOtherModule, ""},
      // Arguments with separators must not pull the folder into them.
      {R"("D:\Update\updateprep.exe" C:\other\file.txt)", kOtherModule, R"(D:\Update\)"},
      {R"("D:\Update\updateprep.exe" /x/y)", kOtherModule, R"(D:\Update\)"},
      {R"("updateprep.exe" C:\other\)", kOtherModule, ""},
      // Every other form: the command line cannot say where the program path ends, the module
      // path can. Cut at the first blank, C:\Program Files\Upd\updateprep would give C:\, and
      // the first ".exe" would find setup.exe in the arguments.
      {R"(C:\Program Files\Upd\updateprep)", R"(C:\Program Files\Upd\updateprep.exe)",
       R"(C:\Program Files\Upd\)"},
      {R"(D:\Update\updateprep C:\x\setup.exe)", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {R"(D:\Update\updateprep.exe)", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {R"(D:\Update\updateprep.exe C:\other\file.txt)", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {"D:\\Update\\updateprep.exe\tC:\\other\\", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {R"(updateprep.exe C:\other\file.txt)", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {R"(D:updateprep.exe)", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {R"(\Update\updateprep.exe)", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {R"(C:\Program Files\Ledgora Update\updateprep.exe)",
       R"(C:\Program Files\Ledgora Update\updateprep.exe)", R"(C:\Program Files\Ledgora Update\)"},
      {R"(C:\Program Files\Upd\UPDATEPREP.EXE D:\x\y.txt)", R"(C:\Program Files\Upd\UPDATEPREP.EXE)",
       R"(C:\Program Files\Upd\)"},
      {R"(D:\Update\updateprep.exe.bak\x.exe)", R"(D:\Update\updateprep.exe.bak\x.exe)",
       R"(D:\Update\updateprep.exe.bak\)"},
      {R"(\\server\share\upd\updateprep)", R"(\\server\share\upd\updateprep.exe)", R"(\\server\share\upd\)"},
      {"", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      {" \"D:\\Update\\updateprep.exe\"", R"(D:\Update\updateprep.exe)", R"(D:\Update\)"},
      // No usable module path: no folder, the start directory stays current.
      {R"(D:\Update\updateprep.exe)", "", ""},
      {R"(D:\Update\updateprep.exe)", "updateprep.exe", ""},
  };
  for (const FolderCase& c : cases) {
    EXPECT_EQ(Folder(c.commandLine, c.modulePath), c.folder)
        << "command line: " << c.commandLine << ", module path: " << c.modulePath;
  }
}

TEST(ProgramFolderFromCommandLine, TrailByteEqualToBackslashIsNoSeparator) {
  // "\x95\x5C" is one Shift-JIS character whose second byte is 0x5C.
  const std::string inName =
      "\"D:\\Upd\x95\x5C"
      "ate.exe\" x";
  EXPECT_EQ(Folder(inName, kOtherModule, ShiftJisLeadByte), "D:\\");
  EXPECT_EQ(Folder(inName, kOtherModule, NoLeadBytes),
            "D:\\Upd\x95\\");  // where 0x95 is a single-byte character

  const std::string inFolder = "\"D:\\\x95\x5C\\updateprep.exe\"";
  EXPECT_EQ(Folder(inFolder, kOtherModule, ShiftJisLeadByte), "D:\\\x95\x5C\\");

  // The module path follows the same rule.
  const std::string unquoted =
      "D:\\Upd\x95\x5C"
      "ate.exe";
  EXPECT_EQ(Folder(unquoted, unquoted, ShiftJisLeadByte), "D:\\");
  EXPECT_EQ(Folder("x", "D:\\\x95\x5C\\updateprep.exe", ShiftJisLeadByte), "D:\\\x95\x5C\\");

  // A lead byte as the very last byte must not make the scan step past the text.
  const std::string leadAtEnd = "\"D:\\Update\\\x95";
  EXPECT_EQ(Folder(std::string_view(leadAtEnd), kOtherModule, ShiftJisLeadByte), "D:\\Update\\");
  const std::string moduleLeadAtEnd = "D:\\Update\\\x95";
  EXPECT_EQ(Folder("x", std::string_view(moduleLeadAtEnd), ShiftJisLeadByte), "D:\\Update\\");
}

TEST(ProgramFolderFromCommandLine, LongFolderIsCutOnlyAtItsTrailingSeparator) {
  // The folder buffer holds 254 characters: the shell's directory part cut to 255 (the opening
  // quote, then the folder). A folder of 254 characters loses only its separator and still names
  // itself; one of 255 would lose a character of its name, and is not taken. (characters of the
  // folder without its separator, whether it is taken, and with its separator)
  const struct {
    std::size_t length;
    bool taken;
    bool separatorKept;
  } cases[] = {
      {253, true, true}, {254, true, false}, {255, false, false}, {256, false, false}, {400, false, false}};
  for (const bool quoted : {true, false}) {
    for (const char separator : {'\\', '/'}) {
      for (const auto& c : cases) {
        const std::string folder = "D:" + std::string(1, separator) + std::string(c.length - 3, 'a');
        ASSERT_EQ(folder.size(), c.length);
        const std::string path = folder + separator + "updateprep.exe";
        const std::string commandLine = quoted ? "\"" + path + "\" arg" : path + " arg";
        const std::string expected = !c.taken ? "" : c.separatorKept ? folder + separator : folder;
        EXPECT_EQ(Folder(commandLine, quoted ? std::string(kOtherModule) : path), expected)
            << "quoted " << quoted << ", separator " << separator << ", length " << c.length;
      }
    }
  }
}

TEST(ModulePathFromAnswer, CutOrFailedPathIsNoPath) {
  std::array<char, kModulePathSize> buffer;
  buffer.fill('m');
  const struct {
    std::uint32_t result;
    std::size_t length;
  } cases[] = {{0, 0}, {1, 1}, {30, 30}, {511, 511}, {512, 0}, {513, 0}};
  for (const auto& c : cases) {
    const std::string_view path = ModulePathFromAnswer(buffer, c.result);
    EXPECT_EQ(path.size(), c.length) << "result " << c.result;
    if (!path.empty()) {
      EXPECT_EQ(path.data(), buffer.data());
    }
  }
}

// ---- ReadListEntry ----

// Feeds a text in chunks of a chosen size, optionally failing once a number of bytes is delivered.
struct MemorySource {
  std::string_view data;
  std::size_t chunk;
  std::size_t failAt;  // bytes delivered before every further read fails; SIZE_MAX: none fails
  std::size_t offset;
  int fills;
};

std::size_t FillFromMemory(void* source, unsigned char* buffer, std::size_t capacity) {
  MemorySource& s = *static_cast<MemorySource*>(source);
  ++s.fills;
  if (s.offset >= s.failAt) {
    return kListReadFailed;
  }
  const std::size_t limit = std::min(s.data.size(), s.failAt);
  const std::size_t n = std::min({capacity, s.chunk, limit - s.offset});
  std::memcpy(buffer, s.data.data() + s.offset, n);
  s.offset += n;
  return n;
}

// Every entry up to the list's last result, which must be `last` and lasting, without further reads.
std::vector<std::string> ReadAll(MemorySource& source, ListRead last = ListRead::kEnd) {
  ListStream list = StartListStream(FillFromMemory, &source);
  std::vector<std::string> entries;
  std::array<char, kListPieceSize> entry;
  for (int guard = 0; guard < 100; ++guard) {
    entry.fill('\x7F');
    const ListRead read = ReadListEntry(list, entry);
    if (read != ListRead::kEntry) {
      EXPECT_EQ(read, last);
      EXPECT_EQ(entry[0], '\0');
      const int fills = source.fills;
      EXPECT_EQ(ReadListEntry(list, entry), read);
      EXPECT_EQ(source.fills, fills) << "read on after the list ended";
      return entries;
    }
    entries.emplace_back(entry.data(), std::strlen(entry.data()));
  }
  ADD_FAILURE() << "the list never ended";
  return entries;
}

std::vector<std::string> ReadAll(std::string_view data, std::size_t chunk) {
  MemorySource source{data, chunk, SIZE_MAX, 0, 0};
  return ReadAll(source);
}

struct ListCase {
  const char* name;
  std::string data;
  std::vector<std::string> entries;
};

const std::string k510(510, 'a');
const std::string k511(511, 'b');

const ListCase kListCases[] = {
    {"LF line ends", "a.dll\nsub\\b.dll\n", {"a.dll", "sub\\b.dll"}},
    {"CR LF line ends", "a.dll\r\nsub\\b.dll\r\n", {"a.dll", "sub\\b.dll"}},
    {"mixed line ends", "a\r\nb\nc\r\n", {"a", "b", "c"}},
    {"last line without line end", "a.dll\nb.dll", {"a.dll", "b.dll"}},
    {"single line without line end", "a.dll", {"a.dll"}},
    {"lone CR is part of the line", "a\rb\n", {"a\rb"}},
    {"lone CR at the end of data", "a\r", {"a\r"}},
    {"CR before CR LF", "a\r\r\nb", {"a\r", "b"}},
    {"CR CR at the end", "a\r\r", {"a\r\r"}},
    {"blanks are kept", " a.dll \n", {" a.dll "}},
    {"empty lines are entries", "\n\na\n\n", {"", "", "a", ""}},
    {"CR LF alone is one empty entry", "\r\n", {""}},
    {"empty file", "", {}},
    {"Ctrl-Z ends the data",
     "a\nb\x1A"
     "c\nd\n",
     {"a", "b"}},
    {"Ctrl-Z at the start of a line",
     "a\n\x1A"
     "b\n",
     {"a"}},
    {"Ctrl-Z first",
     "\x1A"
     "a\n",
     {}},
    {"Ctrl-Z after CR", "a\r\x1A\n", {"a\r"}},
    {"510 characters and a line end are one entry", k510 + "\n" + "x", {k510, "x"}},
    {"511 characters and a line end give an empty entry", k511 + "\n" + "x", {k511, "", "x"}},
    {"511 characters and CR LF likewise", k511 + "\r\n", {k511, ""}},
    {"511 characters without line end", k511, {k511}},
    {"a long line is cut into 511-character pieces",
     std::string(1100, 'c') + "\nz",
     {std::string(511, 'c'), std::string(511, 'c'), std::string(78, 'c'), "z"}},
    // CR LF counts as one character: 510 characters, CR LF fill exactly one piece.
    {"CR LF at the piece boundary", k510 + "\r\n" + "y\r\n", {k510, "y"}},
    // A lone CR as the 511th character ends its piece; the byte after it begins the next.
    {"lone CR as the 511th character", k510 + "\rz\n", {k510 + "\r", "z"}},
    {"lone CR as the 511th character at the end of data", k510 + "\r", {k510 + "\r"}},
};

TEST(ReadListEntry, ReadsEntriesWhateverTheChunkSize) {
  // Chunks of 1 and 2 bytes put CR and LF into different reads; 512 is the stream's own buffer.
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{512}, SIZE_MAX}) {
    for (const ListCase& c : kListCases) {
      EXPECT_EQ(ReadAll(c.data, chunk), c.entries) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(ReadListEntry, ReadErrorIsReportedApartFromTheEnd) {
  const std::string data = "a.dll\nb.dll\nc.dll\n";
  const std::string longLine = k511 + "cdef\n";
  // The CR completes a 511-character piece, but only the byte after it says whether the CR ends
  // the line: a failure there leaves the piece unfinished, to be dropped like any other.
  const std::string crAt511 = k510 + "\r\nnext\n";
  const std::string crAt511AfterEntry = "x\n" + crAt511;
  struct {
    std::string_view data;
    std::size_t failAt;
    std::vector<std::string> entries;
    ListRead last;
  } const cases[] = {
      {data, 0, {}, ListRead::kFailed},
      {data, 6, {"a.dll"}, ListRead::kFailed},
      // A piece that the failure cut off may be the front of a longer name: it is no entry.
      {data, 9, {"a.dll"}, ListRead::kFailed},
      {data, 11, {"a.dll"}, ListRead::kFailed},
      {data, 12, {"a.dll", "b.dll"}, ListRead::kFailed},
      {data, data.size(), {"a.dll", "b.dll", "c.dll"}, ListRead::kFailed},  // the end of file never came
      {"a\r\nb\n", 2, {}, ListRead::kFailed},  // CR, then the failure where its LF would be
      {longLine, 511, {k511}, ListRead::kFailed},
      {longLine, 513, {k511}, ListRead::kFailed},
      {crAt511, 511, {}, ListRead::kFailed},
      {crAt511AfterEntry, 513, {"x"}, ListRead::kFailed},
      // Nothing is read after Ctrl-Z, so a failure behind it is never met.
      {"a\n\x1A"
       "b\n",
       3,
       {"a"},
       ListRead::kEnd},
  };
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{512}}) {
    for (const auto& c : cases) {
      MemorySource source{c.data, chunk, c.failAt, 0, 0};
      EXPECT_EQ(ReadAll(source, c.last), c.entries) << "fail at " << c.failAt << ", chunk " << chunk;
    }
  }
}

TEST(ReadListEntry, NothingIsReadAfterCtrlZ) {
  MemorySource source{
      "a\n\x1A"
      "b\n",
      1, SIZE_MAX, 0, 0};
  EXPECT_EQ(ReadAll(source), std::vector<std::string>{"a"});
  EXPECT_EQ(source.offset, 3u);
}

// ---- Composing ----

std::string Target(std::string_view installationDirectory, std::string_view name,
                   std::uint32_t expectedCode) {
  std::array<char, kTargetPathSize> target;
  target.fill('\x7F');
  EXPECT_EQ(ComposeTargetPath(installationDirectory, name, target), expectedCode) << "name " << name;
  return target.data();
}

TEST(ComposeTargetPath, JoinsWithOneBackslash) {
  const struct {
    const char* directory;
    const char* name;
    const char* target;
  } cases[] = {
      {R"(C:\Ledgora)", "a.dll", R"(C:\Ledgora\a.dll)"},
      {R"(C:\Ledgora)", R"(runtime\b.dll)", R"(C:\Ledgora\runtime\b.dll)"},
      {R"(C:\Ledgora)", "runtime/b.dll", R"(C:\Ledgora\runtime/b.dll)"},
      {R"(C:\Ledgora)", R"(.\a.dll)", R"(C:\Ledgora\.\a.dll)"},
      {R"(C:\Ledgora)", "", R"(C:\Ledgora\)"},  // an empty line names the directory itself
      {R"(C:\Ledgora\)", "a.dll", R"(C:\Ledgora\\a.dll)"},
      {R"(C:\Program Files\Ledgora)", "a b.dll", R"(C:\Program Files\Ledgora\a b.dll)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Target(c.directory, c.name, 0), c.target);
  }
}

TEST(ComposeTargetPath, RefusesNamesThatLeaveTheInstallationDirectory) {
  const char* const refused[] = {
      "..",
      R"(..\a.dll)",
      "../a.dll",
      R"(sub\..\..\a.dll)",
      R"(sub\..)",
      R"(sub/../a.dll)",
      R"(\a.dll)",
      "/a.dll",
      R"(\\server\share\a.dll)",
      R"(C:\Windows\a.dll)",
      "C:a.dll",
      "c:",
      "...",
      R"(.. \a.dll)",
      R"(sub\. .\a.dll)",  // Windows trims trailing dots and blanks to ".."
  };
  for (const char* name : refused) {
    EXPECT_FALSE(IsSafeListEntry(name)) << name;
    EXPECT_EQ(Target(R"(C:\Ledgora)", name, kErrorBadPathname), "") << name;
  }
  const char* const allowed[] = {
      "",    "a.dll",     R"(sub\a.dll)", R"(sub\deeper\a.dll)", R"(.\a.dll)",   "..a",
      "a..", R"(a..b\c)", ".hidden",      R"(sub\.\a.dll)",      "a.dll:stream",
  };
  for (const char* name : allowed) {
    EXPECT_TRUE(IsSafeListEntry(name)) << name;
  }
}

TEST(ComposeTargetPath, RefusesTargetsLongerThan611Characters) {
  const std::string directory = "C:\\" + std::string(97, 'd');  // 100 characters
  const struct {
    std::size_t nameLength;
    std::uint32_t code;
  } cases[] = {{510, 0}, {511, kErrorFilenameExcedRange}, {600, kErrorFilenameExcedRange}};
  for (const auto& c : cases) {
    const std::string name(c.nameLength, 'n');
    const std::string target = Target(directory, name, c.code);
    EXPECT_EQ(target, c.code == 0 ? directory + "\\" + name : "") << c.nameLength;
  }
  // The longest installation directory with a name that still fits exactly.
  const std::string longest(511, 'L');
  EXPECT_EQ(Target(longest, std::string(99, 'n'), 0).size(), 611u);
  EXPECT_EQ(Target(longest, std::string(100, 'n'), kErrorFilenameExcedRange), "");
}

std::string SetupCommandLine(std::vector<std::string_view> arguments, bool expectFits = true) {
  std::array<char, kSetupCommandLineSize> commandLine;
  commandLine.fill('\x7F');
  EXPECT_EQ(ComposeSetupCommandLine(arguments, commandLine), expectFits);
  return commandLine.data();
}

TEST(ComposeSetupCommandLine, JoinsArgumentsUnquoted) {
  EXPECT_EQ(SetupCommandLine({"_setup.exe"}), "_setup.exe");
  EXPECT_EQ(SetupCommandLine({"_setup.exe", R"(D:\Update)"}), R"(_setup.exe D:\Update)");
  EXPECT_EQ(SetupCommandLine({"_setup.exe", R"(D:\Ledgora Update 2)"}), R"(_setup.exe D:\Ledgora Update 2)");
  // An update folder that could not be read adds neither text nor blank.
  EXPECT_EQ(SetupCommandLine({"_setup.exe", ""}), "_setup.exe");

  const std::string longestFolder(511, 'u');
  EXPECT_EQ(SetupCommandLine({"_setup.exe", longestFolder}), "_setup.exe " + longestFolder);
  EXPECT_EQ(SetupCommandLine({"_setup.exe", longestFolder + "u"}, false), "");
}

// ---- Decisions ----

TEST(Decisions, UpdateFolderLength) {
  // GetCurrentDirectoryA: characters written when the text fits, the size needed when not, 0 on failure.
  const struct {
    std::uint32_t result;
    bool tooLong;
  } cases[] = {{0, false}, {3, false}, {511, false}, {512, true}, {513, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateFolderTooLong(c.result), c.tooLong) << c.result;
  }
}

TEST(Decisions, InstallationDirectory) {
  std::array<char, kInstallationDirSize> data{};
  std::memcpy(data.data(), "C:\\Ledgora", 10);
  EXPECT_TRUE(InstallationDirectoryUsable(true, data));
  EXPECT_FALSE(InstallationDirectoryUsable(false, data));

  data.fill('P');
  data[511] = '\0';
  EXPECT_TRUE(InstallationDirectoryUsable(true, data));  // 511 characters and the NUL
  data[511] = 'P';
  EXPECT_FALSE(InstallationDirectoryUsable(true, data));  // 512 bytes without NUL

  data.fill('\0');
  EXPECT_FALSE(InstallationDirectoryUsable(true, data));
}

TEST(Decisions, SetupResultAfterWait) {
  // WaitForSingleObject: 0 the process ended, 0x80 abandoned, 258 timeout, 0xFFFFFFFF failed.
  const struct {
    std::uint32_t waitResult;
    bool exitCodeRead;
    std::uint32_t exitCode;
    std::int32_t result;
  } cases[] = {
      {0, true, 0, 0},
      {0, true, 1, 1},
      {0, true, 0x7FFFFFFF, 0x7FFFFFFF},
      {0, true, 0xFFFFFFFF, -1},
      {0, true, 0x80000000, INT32_MIN},
      {0, false, 0, -1},
      {0xFFFFFFFF, true, 259, -1},  // a failed wait: the process is still active
      {0xFFFFFFFF, false, 0, -1},
      {258, true, 259, -1},
      {0x80, true, 0, -1},
      {1, true, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetupResultAfterWait(c.waitResult, c.exitCodeRead, c.exitCode), c.result)
        << "wait " << c.waitResult << ", read " << c.exitCodeRead << ", code " << c.exitCode;
  }
}

TEST(Decisions, SetupResults) {
  const struct {
    std::int32_t result;
    int freshExitCode;
  } cases[] = {{0, 0}, {1, 0}, {0x7FFFFFFF, 0}, {-1, -1}, {INT32_MIN, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(SetupSucceeded(c.result), c.freshExitCode == 0) << c.result;
    EXPECT_EQ(FreshInstallExitCode(c.result), c.freshExitCode) << c.result;
  }
}

TEST(ErrorCodeText, NamesTheCode) {
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0, "Systemfehler 0 (0x00000000)"},
      {1234, "Systemfehler 1234 (0x000004D2)"},
      {0xFFFFFFFFu, "Systemfehler 4294967295 (0xFFFFFFFF)"},
  };
  for (const auto& c : cases) {
    std::array<char, kErrorTextSize> text;
    text.fill('\x7F');
    ErrorCodeText(c.code, text);
    EXPECT_STREQ(text.data(), c.text);
  }
}

}  // namespace
