// File compression speed on 64 MiB of mixed text and binary: ours beside a plain zlib gz* loop at
// the same level (6) and beside GNU gzip, all timed on the wall clock. Rates count uncompressed bytes.
#include "gzip.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr std::size_t kPlainLoopBuffer = 16384;  // zlib's minigzip

fs::path g_dir;
std::string g_plain;   // the 64 MiB source
std::string g_packed;  // the same, compressed once at level 6
std::string g_out;     // every benchmark's destination

// Account books more than anything: text lines, little-endian records, and some noise.
void WriteMixedFile(const std::string& path) {
  std::uint32_t state = 2463534242u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::string data;
  data.reserve(kFileSize + 8192);
  while (data.size() < kFileSize) {
    const std::uint32_t pick = next() % 8;
    const std::size_t run = 256 + next() % 4096;
    const std::size_t end = data.size() + run;
    if (pick < 5) {
      while (data.size() < end) {
        data += "Buchung ";
        data += std::to_string(next() % 1000000);
        data += next() % 2 ? " Konto 0815 Rechnung EUR " : " ledger posted net total ";
        data += std::to_string(next() % 100000);
        data += "\r\n";
      }
    } else if (pick < 7) {
      for (std::uint32_t record = next() % 1000; data.size() < end; ++record) {
        const std::uint32_t fields[] = {record, record * 3 + 17, next() % 256, 0};
        for (std::uint32_t field : fields) {
          for (int b = 0; b < 4; ++b) data += static_cast<char>(field >> (8 * b));
        }
      }
    } else {
      while (data.size() < end) data += static_cast<char>(next());
    }
  }
  data.resize(kFileSize);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void Check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kFileSize));
}

void BM_GzipFile(benchmark::State& state) {
  for (auto _ : state) {
    Check(state, gzip::GzipFile(g_plain.c_str(), g_out.c_str()) == static_cast<std::int32_t>(kFileSize),
          "GzipFile");
  }
  Finish(state);
}

void BM_ZlibLoopCompress(benchmark::State& state) {
  std::array<char, kPlainLoopBuffer> buffer;
  for (auto _ : state) {
    gzFile out = gzopen(g_out.c_str(), "wb6");
    std::FILE* in = std::fopen(g_plain.c_str(), "rb");
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
      gzwrite(out, buffer.data(), static_cast<unsigned>(n));
    std::fclose(in);
    Check(state, gzclose(out) == Z_OK, "gzclose");
  }
  Finish(state);
}

void BM_GnuGzipCompress(benchmark::State& state) {
  const std::string command = "gzip -6 -c '" + g_plain + "' > '" + g_out + "'";
  for (auto _ : state) Check(state, std::system(command.c_str()) == 0, "gzip -6");
  Finish(state);
}

void BM_GunzipFile(benchmark::State& state) {
  for (auto _ : state) {
    Check(state, gzip::GunzipFile(g_packed.c_str(), g_out.c_str()) == static_cast<std::int32_t>(kFileSize),
          "GunzipFile");
  }
  Finish(state);
}

void BM_ZlibLoopDecompress(benchmark::State& state) {
  std::array<char, kPlainLoopBuffer> buffer;
  for (auto _ : state) {
    gzFile in = gzopen(g_packed.c_str(), "rb");
    std::FILE* out = std::fopen(g_out.c_str(), "wb");
    int n;
    while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out);
    }
    gzclose(in);
    const bool closed = std::fclose(out) == 0;
    Check(state, n == 0 && closed, "gzread");
  }
  Finish(state);
}

void BM_GnuGzipDecompress(benchmark::State& state) {
  const std::string command = "gzip -d -c '" + g_packed + "' > '" + g_out + "'";
  for (auto _ : state) Check(state, std::system(command.c_str()) == 0, "gzip -d");
  Finish(state);
}

// Real time: the commands run in a child process. Each group shares source and destination.
BENCHMARK(BM_GzipFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ZlibLoopCompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GnuGzipCompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GunzipFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ZlibLoopDecompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GnuGzipDecompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_dir = fs::temp_directory_path() / ("brixel_gzip_bench_" + std::to_string(getpid()));
  fs::create_directories(g_dir);
  g_plain = (g_dir / "mixed.dat").string();
  g_packed = g_plain + ".gz";
  g_out = (g_dir / "out").string();
  WriteMixedFile(g_plain);
  if (gzip::GzipFile(g_plain.c_str(), g_packed.c_str()) != static_cast<std::int32_t>(kFileSize)) return 1;
  std::printf("64 MiB mixed file, compressed at level 6 to %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(g_packed)));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
