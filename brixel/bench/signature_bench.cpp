// signature_bench.cpp: creating and checking a signature beside the same work done with OpenSSL, in the
// same run, with a table of our time over OpenSSL's at each text size (best of interleaved rounds).
//
// The OpenSSL side (the peer) does what a signature costs with a well-tuned library: the length of the
// text, MD5 of its bytes, two DES-ECB blocks under a key schedule made beforehand, and the hexadecimal
// coding (for a check: the decoding, the two blocks deciphered and a 16-byte comparison). Ours runs as the
// exports run, under a key schedule made while compiling.
//
// The largest size is 65,535 bytes: the format digests only (length mod 65,536) bytes, so a text of exactly
// 64 KiB would be digested as the empty text and say nothing about the digest's speed.
#include "signature.h"

#include <benchmark/benchmark.h>

// MD5() and the DES_* calls are marked deprecated in OpenSSL 3 but stay the plain, allocation-free calls,
// which are the fairest baseline; EVP would add a context allocation per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md5.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "best_of.h"

namespace {

constexpr std::array<std::uint8_t, signature::kKeySize> kBenchKey{0x13, 0x34, 0x57, 0x79,
                                                                  0x9B, 0xBC, 0xDF, 0xF1};

constexpr signature::KeySchedule MakeBenchSchedule() {
  signature::KeySchedule schedule{};
  signature::SignatureKeySchedule(kBenchKey, schedule);
  return schedule;
}
constexpr signature::KeySchedule kBenchSchedule = MakeBenchSchedule();

constexpr int kSizes[] = {0, 16, 64, 1024, 65535};

std::string MakeText(std::size_t length) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('!' + (i * 7) % 94);  // printable, never NUL
  }
  return text;
}

// ---- The OpenSSL peer ----

DES_key_schedule PeerSchedule() {
  DES_cblock key;
  std::memcpy(key, kBenchKey.data(), sizeof key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  return schedule;
}

void PeerCreate(const char* text, DES_key_schedule& schedule, char* buffer) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest);
  unsigned char sealed[MD5_DIGEST_LENGTH];
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(digest), reinterpret_cast<DES_cblock*>(sealed),
                  &schedule, DES_ENCRYPT);
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(digest + 8), reinterpret_cast<DES_cblock*>(sealed + 8),
                  &schedule, DES_ENCRYPT);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    buffer[2 * i] = kDigits[sealed[i] >> 4];
    buffer[2 * i + 1] = kDigits[sealed[i] & 0x0F];
  }
  buffer[2 * MD5_DIGEST_LENGTH] = '\0';
}

int PeerHexValue(char ch) { return ch <= '9' ? ch - '0' : ch - 'A' + 10; }

int PeerCheck(const char* text, const char* signatureText, DES_key_schedule& schedule) {
  unsigned char sealed[MD5_DIGEST_LENGTH];
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    if (signatureText[2 * i] == '\0' || signatureText[2 * i + 1] == '\0') return 0;
    sealed[i] = static_cast<unsigned char>(16 * PeerHexValue(signatureText[2 * i]) +
                                           PeerHexValue(signatureText[2 * i + 1]));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(text), std::strlen(text), digest);
  unsigned char opened[MD5_DIGEST_LENGTH];
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(sealed), reinterpret_cast<DES_cblock*>(opened),
                  &schedule, DES_DECRYPT);
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(sealed + 8), reinterpret_cast<DES_cblock*>(opened + 8),
                  &schedule, DES_DECRYPT);
  return CRYPTO_memcmp(opened, digest, MD5_DIGEST_LENGTH) == 0 ? 1 : 0;
}

// Both sides encipher the worked example of J. O. Grabbe's "The DES Algorithm Illustrated" alike, so the
// peer runs under the same key as ours.
bool PeerMatchesOurCipher() {
  DES_key_schedule schedule = PeerSchedule();
  std::array<std::uint8_t, 8> plain{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::array<std::uint8_t, 8> peer{};
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(plain.data()),
                  reinterpret_cast<DES_cblock*>(peer.data()), &schedule, DES_ENCRYPT);
  std::array<std::uint8_t, 8> ours{};
  signature::SignatureCipherBlock(plain, ours, kBenchSchedule, 1);
  return peer == ours && peer == std::array<std::uint8_t, 8>{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
}

// ---- Benchmarks ----

void BM_SignatureCreate(benchmark::State& state) {
  const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
  std::array<char, signature::kSignatureTextSize> buffer{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(signature::SignatureCreate(text.c_str(), kBenchSchedule, buffer.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PeerCreate(benchmark::State& state) {
  if (!PeerMatchesOurCipher()) {
    state.SkipWithError("OpenSSL's DES differs from ours under the bench key");
    return;
  }
  const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
  DES_key_schedule schedule = PeerSchedule();
  std::array<char, signature::kSignatureTextSize> buffer{};
  for (auto _ : state) {
    PeerCreate(text.c_str(), schedule, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SignatureCheck(benchmark::State& state) {
  const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
  std::array<char, signature::kSignatureTextSize> sealed{};
  signature::SignatureCreate(text.c_str(), kBenchSchedule, sealed.data());
  if (signature::SignatureCheck(text.c_str(), sealed.data(), kBenchSchedule) != 1) {
    state.SkipWithError("our own signature does not check");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(signature::SignatureCheck(text.c_str(), sealed.data(), kBenchSchedule));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PeerCheck(benchmark::State& state) {
  const std::string text = MakeText(static_cast<std::size_t>(state.range(0)));
  DES_key_schedule schedule = PeerSchedule();
  std::array<char, signature::kSignatureTextSize> sealed{};
  PeerCreate(text.c_str(), schedule, sealed.data());
  if (PeerCheck(text.c_str(), sealed.data(), schedule) != 1) {
    state.SkipWithError("the peer's own signature does not check");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(PeerCheck(text.c_str(), sealed.data(), schedule));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const int size : kSizes) b->Arg(size);
  bench::WithMinimum(b);
}

BENCHMARK(BM_SignatureCreate)->Apply(Sizes);
BENCHMARK(BM_PeerCreate)->Apply(Sizes);
BENCHMARK(BM_SignatureCheck)->Apply(Sizes);
BENCHMARK(BM_PeerCheck)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  const bench::BestTimes best = bench::RunBestOf(argc, argv);
  std::printf("\nBest of the rounds, CPU ns per call; ratio = ours / OpenSSL peer\n\n");
  std::printf("| bytes | create | peer | ratio | check | peer | ratio |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const int size : kSizes) {
    const std::string arg = "/" + std::to_string(size);
    const auto find = [&](const char* name) {
      const auto it = best.find(name + arg);
      return it == best.end() ? 0.0 : it->second;
    };
    const double create = find("BM_SignatureCreate");
    const double peerCreate = find("BM_PeerCreate");
    const double check = find("BM_SignatureCheck");
    const double peerCheck = find("BM_PeerCheck");
    if (create == 0 && peerCreate == 0 && check == 0 && peerCheck == 0) continue;  // filtered out
    std::printf("| %d | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n", size, create, peerCreate,
                peerCreate > 0 ? create / peerCreate : 0.0, check, peerCheck,
                peerCheck > 0 ? check / peerCheck : 0.0);
  }
  return 0;
}
