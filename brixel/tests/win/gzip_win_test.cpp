// File compression under Wine through brixel.dll: both exports, their codes, and GNU gzip's output.
#include "host_test_util.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Written by GNU gzip 1.12 and checked with `gzip -t`: "Hello, " with the name hello.txt in its header,
// then a second member with "world!\r\n" (printf 'Hello, ' > hello.txt; gzip -6 -c hello.txt;
// printf 'world!\r\n' | gzip -n -9).
constexpr unsigned char kGnuTwoMembers[] = {
    0x1f, 0x8b, 0x08, 0x08, 0x40, 0x50, 0x09, 0x66, 0x00, 0x03, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2e, 0x74,
    0x78, 0x74, 0x00, 0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x00, 0x00, 0x05, 0x6f, 0x57, 0xde, 0x07,
    0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x2b, 0xcf, 0x2f, 0xca,
    0x49, 0x51, 0xe4, 0xe5, 0x02, 0x00, 0xba, 0x96, 0xd1, 0x7c, 0x08, 0x00, 0x00, 0x00};

// Positive like a byte count, so a sound file of 999 bytes gives the same result; RoundTrip
// includes that size.
constexpr std::int32_t kDamaged = 999;
constexpr std::uint32_t kChunk = 65535;

// Deterministic data: lines of text broken by runs of pseudo-random bytes.
std::string MakeBytes(std::size_t size, std::uint32_t seed) {
  // The + 1 lets seed 0 start at state 1. The shifts and xors below would keep a zero state at
  // zero forever.
  std::uint32_t state = seed * 2654435761u + 1;
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    if (state % 4 == 0) {
      // The shift takes the state's four bytes in turn (0, 8, 16, 24 bits) and binds tighter than
      // the xor with i, which keeps the 16 repeats of those bytes from being identical.
      for (int i = 0; i < 64; ++i) out += static_cast<char>(state >> (i % 4 * 8) ^ i);
    } else {
      out += "Buchung 2024-03-31 Konto 0815 EUR ";
      out += std::to_string(state % 100000);
      out += "\r\n";
    }
  }
  // The loop appends whole lines or 64-byte runs and can overshoot, so the surplus is cut here.
  // Size 0 never enters the loop.
  out.resize(size);
  return out;
}

class GzipWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    dir_ = std::string(temp) + "brixel_gzip_" + std::to_string(GetCurrentProcessId()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Process id and test name keep parallel runs apart. A folder left by an earlier run under the
    // same id is reused.
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    gzip_ = BRIXEL_FN(WinApiGzipFile);
    gunzip_ = BRIXEL_FN(WinApiGunzipFile);
    ASSERT_NE(gzip_, nullptr);
    ASSERT_NE(gunzip_, nullptr);
  }
  void TearDown() override {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir_ + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string path = dir_ + "\\" + found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryA(path.c_str());  // "." and ".." fail harmlessly
        } else {
          DeleteFileA(path.c_str());
        }
      } while (FindNextFileA(search, &found));
      // The search must be closed and the folder emptied before RemoveDirectoryA below can remove
      // it.
      FindClose(search);
    }
    RemoveDirectoryA(dir_.c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }
  static void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before an
    // export opens it. Binary mode keeps "\r\n" as it is.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file also reads as an empty string; tests that must tell the two apart ask Exists.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string dir_;
  decltype(&WinApiGzipFile) gzip_ = nullptr;
  decltype(&WinApiGunzipFile) gunzip_ = nullptr;
};

TEST_F(GzipWinTest, RoundTrip) {
  struct Case {
    std::size_t size;
    const char* name;
  };
  static const Case kCases[] = {
      {0, "empty"},
      {1, "one"},
      {999, "reads like the damage code"},
      {kChunk, "one chunk"},
      {kChunk + 1, "one chunk and a byte"},
      {200000, "Bericht \xC4nderung 2024.txt"},  // an ANSI name: the paths go to gzopen and fopen unchanged
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string("case ") + std::to_string(i) + ": " + c.name);
    // A different seed for each case, so output left from one case cannot pass for another's.
    const std::string original = MakeBytes(c.size, static_cast<std::uint32_t>(i + 1));
    const std::string plain = Path(c.name);
    const std::string packed = plain + ".gz";
    const std::string back = plain + ".back";
    Write(plain, original);

    // The result counts uncompressed bytes, not the size of the packed file.
    EXPECT_EQ(gzip_(plain.c_str(), packed.c_str()), static_cast<std::int32_t>(c.size));
    EXPECT_EQ(Read(packed).compare(0, 3, "\x1f\x8b\x08"), 0) << "a gzip member, deflate";
    EXPECT_EQ(gunzip_(packed.c_str(), back.c_str()), static_cast<std::int32_t>(c.size));
    // EXPECT_TRUE rather than EXPECT_EQ keeps up to 200,000 bytes of data out of a failure
    // message.
    EXPECT_TRUE(Read(back) == original);
  }
}

TEST_F(GzipWinTest, DecompressesTwoMembersWrittenByGnuGzip) {
  Write(Path("two.gz"), std::string(reinterpret_cast<const char*>(kGnuTwoMembers), sizeof kGnuTwoMembers));
  // 7 bytes from the first member and 8 from the second; stopping after the first would give 7.
  EXPECT_EQ(gunzip_(Path("two.gz").c_str(), Path("two").c_str()), 15);
  EXPECT_EQ(Read(Path("two")), "Hello, world!\r\n");
}

TEST_F(GzipWinTest, MissingSource) {
  // The gzip destination is opened first and stays: a complete gzip file holding nothing.
  EXPECT_EQ(gzip_(Path("none").c_str(), Path("out.gz").c_str()), -2);
  ASSERT_TRUE(Exists(Path("out.gz")));
  EXPECT_EQ(gunzip_(Path("out.gz").c_str(), Path("empty").c_str()), 0);

  // The codes follow the order of opening: -1 for the file opened first, -2 for the second. gunzip
  // opens its source first, gzip its destination, so a missing source is -1 here and -2 above.
  EXPECT_EQ(gunzip_(Path("none.gz").c_str(), Path("out").c_str()), -1);
  EXPECT_FALSE(Exists(Path("out"))) << "nothing is created when the source is missing";
}

TEST_F(GzipWinTest, DestinationThatCannotBeCreated) {
  ASSERT_TRUE(CreateDirectoryA(Path("folder").c_str(), nullptr));
  Write(Path("plain"), "some text");
  // A valid archive is needed so that the gunzip failures below can come only from the
  // destination.
  ASSERT_EQ(gzip_(Path("plain").c_str(), Path("plain.gz").c_str()), 9);
  // One path lies in a folder that does not exist, the other names an existing folder.
  static const char* const kDestinations[] = {"missing\\out", "folder"};
  for (const char* name : kDestinations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gzip_(Path("plain").c_str(), Path(name).c_str()), -1);
    EXPECT_EQ(gunzip_(Path("plain.gz").c_str(), Path(name).c_str()), -2);
  }
  EXPECT_FALSE(Exists(Path("missing")));
}

TEST_F(GzipWinTest, NonGzipSourceIsCopiedUnchanged) {
  const std::string original = "PK\x03\x04 not gzip at all\r\n" + MakeBytes(100000, 5);
  Write(Path("in"), original);
  EXPECT_EQ(gunzip_(Path("in").c_str(), Path("out").c_str()), static_cast<std::int32_t>(original.size()));
  EXPECT_TRUE(Read(Path("out")) == original);
}

TEST_F(GzipWinTest, DamagedOrTruncatedGzipReturns999) {
  const std::string original = MakeBytes(200000, 7);
  Write(Path("plain"), original);
  ASSERT_EQ(gzip_(Path("plain").c_str(), Path("good.gz").c_str()), 200000);
  const std::string good = Read(Path("good.gz"));

  std::string badCrc = good;
  // A gzip member ends with a 4-byte CRC and a 4-byte length, so size - 8 is the CRC's first byte.
  // The deflate data stays intact and the damage shows only at the end.
  badCrc[good.size() - 8] = static_cast<char>(badCrc[good.size() - 8] ^ 0x01);
  struct Case {
    const char* what;
    std::string bytes;
    // For the CRC case, 200,000 bytes are three chunks of 65,535 (196,605) plus 3,395; at least
    // the three must survive. 0 demands no minimum.
    std::size_t keptAtLeast;
  };
  const Case kCases[] = {
      {"CRC", badCrc, 3 * kChunk},  // every chunk but the one that ends at the bad trailer
      {"header only", good.substr(0, 10), 0},
      {"cut in the middle", good.substr(0, good.size() / 2), 0},
      {"trailer missing", good.substr(0, good.size() - 8), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Write(Path("bad.gz"), c.bytes);
    EXPECT_EQ(gunzip_(Path("bad.gz").c_str(), Path("out").c_str()), kDamaged);
    const std::string kept = Read(Path("out"));
    EXPECT_GE(kept.size(), c.keptAtLeast);
    // An empty result passes, but one byte that differs from the original or runs beyond its end
    // fails.
    EXPECT_EQ(original.compare(0, kept.size(), kept), 0)
        << "the destination keeps the data before the damage";
  }
}

// 2 GiB and more: the 64-bit offsets on the Windows side and the clamp to 2,147,483,647. Slow (about a
// minute, 2 GiB of disk): set BRIXEL_LARGE_FILE_TESTS=1.
TEST_F(GzipWinTest, FilesOf2GiBAndMoreReportTheLargestCount) {
  if (std::getenv("BRIXEL_LARGE_FILE_TESTS") == nullptr) GTEST_SKIP() << "set BRIXEL_LARGE_FILE_TESTS=1";
  // 2,147,483,649, two more than INT32_MAX. The shift needs a 64-bit operand because 1 << 31 does
  // not fit an int.
  const LONGLONG size = (LONGLONG{1} << 31) + 1;
  HANDLE file = CreateFileA(Path("big").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER end;
  end.QuadPart = size;
  const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  // Closed before the assertion so a failure leaks no handle, and because share mode 0 would keep
  // the export from opening the file.
  CloseHandle(file);
  ASSERT_TRUE(sized);

  EXPECT_EQ(gzip_(Path("big").c_str(), Path("big.gz").c_str()), INT32_MAX);
  // Removed before unpacking so that two 2 GiB files never take up the disk together.
  DeleteFileA(Path("big").c_str());
  EXPECT_EQ(gunzip_(Path("big.gz").c_str(), Path("big.out").c_str()), INT32_MAX);

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExA(Path("big.out").c_str(), GetFileExInfoStandard, &data));
  // The clamped result cannot show whether every byte arrived, so the true size is put together
  // from its two 32-bit halves.
  EXPECT_EQ((static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow, size);
}

}  // namespace
