// signature_bench.cpp: whole signature creation beside OpenSSL's MD5 over the same bytes, in the same run.
//
// The largest size is 65,535 bytes: the format digests only (length mod 65,536) bytes, so a text of exactly
// 64 KiB would be digested as the empty text and say nothing about the digest's speed.
#include "signature.h"

#include <benchmark/benchmark.h>

// MD5() is marked deprecated in OpenSSL 3 but stays the plain, allocation-free one-shot call, which is the
// fairest baseline; EVP would add a context allocation per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

constexpr std::array<std::uint8_t, signature::kKeySize> kBenchKey{0x13, 0x34, 0x57, 0x79,
                                                                  0x9B, 0xBC, 0xDF, 0xF1};

std::string MakeText(std::size_t length) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('!' + (i * 7) % 94);  // printable, never NUL
  }
  return text;
}

void BM_SignatureCreate(benchmark::State& state) {
  const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
  std::array<char, signature::kSignatureTextSize> buffer{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(signature::SignatureCreate(text.c_str(), kBenchKey, buffer.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslMd5(benchmark::State& state) {
  const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
  std::array<unsigned char, MD5_DIGEST_LENGTH> digest{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SignatureCreate)->Arg(64)->Arg(1024)->Arg(65535);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1024)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
