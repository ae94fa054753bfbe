// File compression against GNU gzip: what we write it accepts, what it writes we read, and every result code.
#include "gzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Content { kText, kNoise, kZeros, kMixed };

// Deterministic test data: text, incompressible noise, zeros, or a mix of text, noise and records.
std::string MakeBytes(Content kind, std::size_t size, std::uint32_t seed = 1) {
  static const char* const kWords[] = {"Rechnung", "Buchung",    "ledger",  "total", "0815", "Konto",  "EUR",
                                       "posted",   "2024-03-31", "Velmora", "net",   "Mwst", "invoice"};
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    Content part = kind;
    if (kind == Content::kMixed) part = static_cast<Content>(next() % 3);
    std::size_t run = kind == Content::kMixed ? 512 + next() % 8192 : size;
    for (std::size_t i = 0; i < run && out.size() < size; ++i) {
      switch (part) {
        case Content::kText: {
          const char* word = kWords[next() % std::size(kWords)];
          out += word;
          out += next() % 9 == 0 ? '\n' : ' ';
          i += std::char_traits<char>::length(word);
          break;
        }
        case Content::kNoise: out += static_cast<char>(next()); break;
        default: {  // zeros alone, or little-endian records with a counter inside the mix
          std::uint32_t record = kind == Content::kZeros ? 0 : static_cast<std::uint32_t>(out.size() / 16);
          for (int b = 0; b < 4; ++b) out += static_cast<char>(record >> (8 * b));
          i += 3;
          break;
        }
      }
    }
  }
  out.resize(size);
  return out;
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// Exit status of a shell command, -1 when it did not exit normally.
int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("brixel_gzip_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // GNU gzip's verdict on a file: true when `gzip -t` accepts it without a warning.
  static bool GnuAccepts(const std::string& path) {
    return Shell("gzip -t " + Quote(path) + " 2>/dev/null") == 0;
  }
  // What GNU gzip decompresses from a file; fails the test when gzip reports anything.
  std::string GnuDecompress(const std::string& path) {
    const std::string out = path + ".gnu";
    EXPECT_EQ(Shell("gzip -dc " + Quote(path) + " > " + Quote(out)), 0) << path;
    return Read(out);
  }
  void GnuCompress(const std::string& source, const std::string& destination, const std::string& options) {
    ASSERT_EQ(Shell("gzip -c " + options + " " + Quote(source) + " > " + Quote(destination)), 0);
  }

  fs::path dir_;
};

// Checks that the destination holds the start of `original` and nothing else.
::testing::AssertionResult IsPrefixOf(const std::string& kept, const std::string& original) {
  if (kept.size() > original.size())
    return ::testing::AssertionFailure() << "kept " << kept.size() << " bytes of " << original.size();
  if (original.compare(0, kept.size(), kept) != 0)
    return ::testing::AssertionFailure() << "kept bytes differ from the original";
  return ::testing::AssertionSuccess();
}

TEST_F(GzipTest, RoundTripAgreesWithGnuGzip) {
  struct Case {
    std::size_t size;
    Content content;
  };
  static const Case kCases[] = {
      {0, Content::kText},  // a complete gzip file holding no data
      {1, Content::kText},
      {999, Content::kMixed},  // a success that reads like the damage code
      {gzip::kChunkSize - 1, Content::kMixed},
      {gzip::kChunkSize, Content::kMixed},
      {gzip::kChunkSize + 1, Content::kMixed},
      {2 * gzip::kChunkSize, Content::kText},
      {200000, Content::kMixed},   // chunks of 65,535 x 3 and 3,395
      {1000000, Content::kNoise},  // incompressible: zlib writes while we stream
      {3000000, Content::kZeros},  // long matches, tiny output
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ", " + std::to_string(c.size) + " bytes");
    const std::string original = MakeBytes(c.content, c.size, static_cast<std::uint32_t>(i + 1));
    const std::string plain = Path("plain" + std::to_string(i));
    const std::string packed = plain + ".gz";
    const std::string back = plain + ".back";
    Write(plain, original);

    EXPECT_EQ(gzip::GzipFile(plain.c_str(), packed.c_str()), static_cast<std::int32_t>(c.size));
    EXPECT_TRUE(GnuAccepts(packed));
    const std::string packedBytes = Read(packed);
    ASSERT_GT(packedBytes.size(), 9u);
    EXPECT_EQ(packedBytes[8], 0) << "header XFL: zlib's default level, neither fastest nor best";
    EXPECT_TRUE(GnuDecompress(packed) == original) << "gzip -dc gives back other bytes";

    EXPECT_EQ(gzip::GunzipFile(packed.c_str(), back.c_str()), static_cast<std::int32_t>(c.size));
    EXPECT_TRUE(Read(back) == original);
    EXPECT_EQ(Read(plain), original) << "the source is only read";
  }
}

TEST_F(GzipTest, DecompressesWhatGnuGzipWrites) {
  // Levels differ in block layout; without -n, gzip stores the name and time in the header.
  static const char* const kOptions[] = {"-1", "-6 -n", "-9", "-6 --rsyncable"};
  const std::string original = MakeBytes(Content::kMixed, 300000, 7);
  const std::string plain = Path("report.dat");
  Write(plain, original);
  for (const char* options : kOptions) {
    SCOPED_TRACE(options);
    const std::string packed = Path("gnu.gz");
    const std::string back = Path("back");
    GnuCompress(plain, packed, options);
    EXPECT_EQ(gzip::GunzipFile(packed.c_str(), back.c_str()), 300000);
    EXPECT_TRUE(Read(back) == original);
  }
}

TEST_F(GzipTest, ConcatenatedGzipMembersBecomeOneFile) {
  const std::string first = MakeBytes(Content::kMixed, 70000, 3);
  const std::string second = MakeBytes(Content::kText, 100000, 4);
  Write(Path("a"), first);
  Write(Path("b"), second);
  GnuCompress(Path("a"), Path("a.gz"), "-6");
  GnuCompress(Path("b"), Path("b.gz"), "-9");
  Write(Path("ab.gz"), Read(Path("a.gz")) + Read(Path("b.gz")));

  EXPECT_EQ(gzip::GunzipFile(Path("ab.gz").c_str(), Path("ab").c_str()), 170000);
  EXPECT_TRUE(Read(Path("ab")) == first + second);
}

TEST_F(GzipTest, MissingSource) {
  const std::string missing = Path("no such file");
  const std::string packed = Path("out.gz");
  const std::string plain = Path("out");

  // The gzip destination is opened first, so it stays: a complete, empty gzip file.
  EXPECT_EQ(gzip::GzipFile(missing.c_str(), packed.c_str()), gzip::kCannotOpenPlain);
  ASSERT_TRUE(fs::exists(packed));
  EXPECT_TRUE(GnuAccepts(packed));
  EXPECT_EQ(GnuDecompress(packed), "");

  // The gzip source is opened first, so the destination is never created.
  EXPECT_EQ(gzip::GunzipFile(missing.c_str(), plain.c_str()), gzip::kCannotOpenGzip);
  EXPECT_FALSE(fs::exists(plain));
}

TEST_F(GzipTest, DestinationThatCannotBeCreated) {
  fs::create_directory(Path("folder"));
  static const char* const kDestinations[] = {"missing folder/out", "folder"};
  const std::string original = MakeBytes(Content::kText, 5000);
  Write(Path("plain"), original);
  GnuCompress(Path("plain"), Path("plain.gz"), "-6");
  const std::string packedBytes = Read(Path("plain.gz"));

  for (const char* name : kDestinations) {
    SCOPED_TRACE(name);
    const std::string destination = Path(name);
    EXPECT_EQ(gzip::GzipFile(Path("plain").c_str(), destination.c_str()), gzip::kCannotOpenGzip);
    EXPECT_EQ(gzip::GunzipFile(Path("plain.gz").c_str(), destination.c_str()), gzip::kCannotOpenPlain);
  }
  EXPECT_FALSE(fs::exists(Path("missing folder")));
  EXPECT_TRUE(fs::is_empty(Path("folder")));
  EXPECT_EQ(Read(Path("plain")), original);
  EXPECT_EQ(Read(Path("plain.gz")), packedBytes);
}

TEST_F(GzipTest, NonGzipSourceIsCopiedUnchanged) {
  static const std::string kSources[] = {
      "plain text, not compressed\r\n",
      std::string("\x1f", 1),                        // half a gzip magic
      std::string("\x1f\x9d\x90\x41\x00", 5),        // compress(1) .Z magic
      std::string("PK\x03\x04\x14\x00\x00\x00", 8),  // a zip archive's start
      "x" + MakeBytes(Content::kNoise, 200000, 9),
  };
  for (std::size_t i = 0; i < std::size(kSources); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string& original = kSources[i];
    Write(Path("in"), original);
    EXPECT_EQ(gzip::GunzipFile(Path("in").c_str(), Path("out").c_str()),
              static_cast<std::int32_t>(original.size()));
    EXPECT_TRUE(Read(Path("out")) == original);
  }
}

// A gzip file whose data breaks after good data: zlib's -1 gives 999 and the destination keeps every
// chunk delivered before the damage.
TEST_F(GzipTest, DamagedGzipReturns999AndKeepsWhatCameBefore) {
  const std::string original = MakeBytes(Content::kMixed, 1000000, 11);
  Write(Path("plain"), original);
  ASSERT_EQ(gzip::GzipFile(Path("plain").c_str(), Path("good.gz").c_str()), 1000000);
  const std::string good = Read(Path("good.gz"));
  const std::size_t size = good.size();

  // A second member after 200,000 good bytes whose first deflate block has the reserved type 3.
  Write(Path("head"), original.substr(0, 200000));
  GnuCompress(Path("head"), Path("head.gz"), "-6 -n");
  const std::string badMember(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

  struct Case {
    const char* what;
    std::string bytes;
    std::string expectedStart;  // the original data the damaged file starts with
    std::size_t keptAtLeast;
  };
  std::string badCrc = good;
  badCrc[size - 8] = static_cast<char>(badCrc[size - 8] ^ 0x01);
  std::string badLength = good;
  badLength[size - 1] = static_cast<char>(badLength[size - 1] ^ 0x40);
  std::string overwritten = good;
  for (std::size_t k = size / 2; k < size / 2 + 64; ++k) overwritten[k] = '\xff';
  const Case kCases[] = {
      {"invalid block in second member", Read(Path("head.gz")) + badMember, original.substr(0, 200000),
       3 * gzip::kChunkSize},
      {"CRC", badCrc, original, original.size() - gzip::kChunkSize},
      {"length", badLength, original, original.size() - gzip::kChunkSize},
      // Damaged deflate data may decode to wrong bytes before zlib notices, so only the code is sure.
      {"overwritten middle", overwritten, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Write(Path("bad.gz"), c.bytes);
    ASSERT_FALSE(GnuAccepts(Path("bad.gz"))) << "the fixture is not damaged";
    EXPECT_EQ(gzip::GunzipFile(Path("bad.gz").c_str(), Path("out").c_str()), gzip::kDamagedGzip);
    const std::string kept = Read(Path("out"));
    EXPECT_EQ(kept.size() % gzip::kChunkSize, 0u) << "only whole chunks that gzread delivered";
    EXPECT_GE(kept.size(), c.keptAtLeast);
    if (!c.expectedStart.empty()) {
      EXPECT_TRUE(IsPrefixOf(kept, c.expectedStart));
    }
  }
}

// zlib ends a read of a truncated file without an error; the cut must still not pass for a good file.
TEST_F(GzipTest, TruncatedGzipReturns999) {
  const std::string original = MakeBytes(Content::kMixed, 200000, 13);
  Write(Path("plain"), original);
  ASSERT_EQ(gzip::GzipFile(Path("plain").c_str(), Path("good.gz").c_str()), 200000);
  const std::string good = Read(Path("good.gz"));
  const std::size_t kCuts[] = {5, 10, good.size() / 2, good.size() - 8, good.size() - 1};
  for (std::size_t cut : kCuts) {
    SCOPED_TRACE("cut to " + std::to_string(cut) + " of " + std::to_string(good.size()) + " bytes");
    Write(Path("cut.gz"), good.substr(0, cut));
    ASSERT_FALSE(GnuAccepts(Path("cut.gz")));
    EXPECT_EQ(gzip::GunzipFile(Path("cut.gz").c_str(), Path("out").c_str()), gzip::kDamagedGzip);
    EXPECT_TRUE(IsPrefixOf(Read(Path("out")), original));
  }
}

TEST_F(GzipTest, ExistingDestinationIsReplacedWhole) {
  const std::string junk = MakeBytes(Content::kNoise, 300000, 17);
  Write(Path("small"), "ten bytes!");

  Write(Path("small.gz"), junk);
  EXPECT_EQ(gzip::GzipFile(Path("small").c_str(), Path("small.gz").c_str()), 10);
  EXPECT_TRUE(GnuAccepts(Path("small.gz"))) << "old bytes left behind the new member";
  EXPECT_LT(fs::file_size(Path("small.gz")), 100u);

  Write(Path("back"), junk);
  EXPECT_EQ(gzip::GunzipFile(Path("small.gz").c_str(), Path("back").c_str()), 10);
  EXPECT_EQ(Read(Path("back")), "ten bytes!");
}

// A full disk shows in different places: in gzwrite or fwrite for large data, only in the final
// close or flush for small data. Each must say the destination is incomplete.
TEST_F(GzipTest, FullDiskReturnsMinus3) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Write(Path("small"), "ten bytes!");
  Write(Path("large"), MakeBytes(Content::kNoise, 1000000, 19));
  ASSERT_EQ(gzip::GzipFile(Path("small").c_str(), Path("small.gz").c_str()), 10);
  ASSERT_EQ(gzip::GzipFile(Path("large").c_str(), Path("large.gz").c_str()), 1000000);

  EXPECT_EQ(gzip::GzipFile(Path("small").c_str(), "/dev/full"), gzip::kWriteFailed) << "close";
  EXPECT_EQ(gzip::GzipFile(Path("large").c_str(), "/dev/full"), gzip::kWriteFailed) << "gzwrite";
  EXPECT_EQ(gzip::GunzipFile(Path("small.gz").c_str(), "/dev/full"), gzip::kWriteFailed) << "flush";
  EXPECT_EQ(gzip::GunzipFile(Path("large.gz").c_str(), "/dev/full"), gzip::kWriteFailed) << "fwrite";
}

// Reads a FIFO to its end on a thread of its own, which opens it for reading and so waits for a writer.
class FifoReader {
 public:
  explicit FifoReader(std::string path) : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    done_ = state_->done.get_future();
    thread_ = std::thread([state = state_] {
      const int fd = open(state->path.c_str(), O_RDONLY);
      state->opened = true;
      if (fd >= 0) {
        char chunk[4096];
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
          state->received.append(chunk, static_cast<std::size_t>(got));
        close(fd);
      }
      state->done.set_value();
    });
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() {
    if (thread_.joinable()) thread_.detach();
  }

  // Once the writer is done: what the reader got, or nothing when it is still reading after `timeout`
  // (the thread is then left behind; it holds its own state). A writer that failed before its open
  // leaves the reader in its open: a non-blocking open for writing succeeds against that waiting reader
  // and lets it see the end at once. The reader may not be in its open yet, so that is retried until it
  // is past it.
  std::optional<std::string> Finish(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!state_->opened && std::chrono::steady_clock::now() < deadline) {
      const int fd = open(state_->path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        close(fd);
        break;
      }
      if (errno != ENXIO) break;  // no reader waits yet
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done_.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    thread_.join();
    return std::move(state_->received);
  }

 private:
  struct State {
    std::string path;
    std::atomic<bool> opened{false};
    std::string received;
    std::promise<void> done;
  };
  std::shared_ptr<State> state_;
  std::future<void> done_;
  std::thread thread_;
};

// A pipe has no position to read the length from: the count is then the bytes written into it.
TEST_F(GzipTest, PipeDestinationReportsTheBytesWritten) {
  const std::size_t kSizes[] = {1, gzip::kChunkSize + 1, 200000};
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string original = MakeBytes(Content::kMixed, size, 23);
    Write(Path("plain"), original);
    GnuCompress(Path("plain"), Path("plain.gz"), "-6");
    const std::string fifo = Path("fifo");
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The reader drains the pipe while the call writes into it; each side's open waits for the other.
    FifoReader reader(fifo);
    const std::int32_t result = gzip::GunzipFile(Path("plain.gz").c_str(), fifo.c_str());
    const std::optional<std::string> received = reader.Finish(std::chrono::seconds(10));
    EXPECT_EQ(result, static_cast<std::int32_t>(size));
    ASSERT_TRUE(received.has_value()) << "the reader still waited 10 seconds after the call";
    EXPECT_TRUE(*received == original);
  }
}

// On Linux a folder opens for reading and fails on the first read: a read error, not an empty source.
TEST_F(GzipTest, SourceReadErrorIsNotTakenForTheEnd) {
  fs::create_directory(Path("folder"));
  EXPECT_EQ(gzip::GzipFile(Path("folder").c_str(), Path("out.gz").c_str()), gzip::kCannotOpenPlain);
  EXPECT_TRUE(GnuAccepts(Path("out.gz"))) << "the gzip file is still closed properly";
  EXPECT_EQ(gzip::GunzipFile(Path("folder").c_str(), Path("out").c_str()), gzip::kDamagedGzip);
}

// The clamp behind every successful result, on 64-bit counts around 2^31 and 2^32: the counts that
// a plain cast to 32 bits would turn into -1, 0 or a small size come out as kLargestCount.
TEST(GzipCountResult, CountsOf2GiBAndMoreBecomeTheLargestCount) {
  constexpr std::uint64_t k2G = std::uint64_t{1} << 31;
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  const struct {
    std::uint64_t count;
    std::int32_t result;
  } kCases[] = {
      {0, 0},
      {1, 1},
      {999, 999},
      {k2G - 2, 2147483646},
      {k2G - 1, gzip::kLargestCount},  // the largest count that is exact
      {k2G, gzip::kLargestCount},
      {k2G + 1, gzip::kLargestCount},
      {k4G - 1, gzip::kLargestCount},  // -1 in 32 bits
      {k4G, gzip::kLargestCount},      // 0 in 32 bits
      {k4G + 5, gzip::kLargestCount},  // 5 in 32 bits
      {k4G + k2G - 1, gzip::kLargestCount},
      {UINT64_MAX, gzip::kLargestCount},
  };
  static_assert(gzip::kLargestCount == 2147483647);
  for (const auto& c : kCases) EXPECT_EQ(gzip::CountResult(c.count), c.result) << "count " << c.count;
}

// End to end: sizes from 2 GiB up stay positive. Slow (tens of seconds, 2 GiB of disk): set
// BRIXEL_LARGE_FILE_TESTS=1.
TEST_F(GzipTest, FilesOf2GiBAndMoreReportTheLargestCount) {
  if (std::getenv("BRIXEL_LARGE_FILE_TESTS") == nullptr) GTEST_SKIP() << "set BRIXEL_LARGE_FILE_TESTS=1";
  const std::uintmax_t size = (std::uintmax_t{1} << 31) + 1;
  { std::ofstream(Path("big"), std::ios::binary).put('x'); }
  fs::resize_file(Path("big"), size);  // sparse: zeros after the first byte

  EXPECT_EQ(gzip::GzipFile(Path("big").c_str(), Path("big.gz").c_str()), gzip::kLargestCount);
  fs::remove(Path("big"));
  EXPECT_EQ(gzip::GunzipFile(Path("big.gz").c_str(), Path("big.out").c_str()), gzip::kLargestCount);
  EXPECT_EQ(fs::file_size(Path("big.out")), size);
}

}  // namespace
