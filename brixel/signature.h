// signature.h: keyed text signatures (digest, single DES, hex coding) behind CreateSignature and
// CheckSignature.
//
// A signature is the 16-byte digest of a text, each 8-byte half enciphered on its own with DES under the
// 8-byte signature key, written as 32 upper-case hexadecimal characters and a NUL.
//
// The digest's work state exists once per module: none of these functions is re-entrant, and the host
// calls them from one thread, one call at a time. None of them fails, allocates or throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace signature {

inline constexpr std::size_t kDigestSize = 16;                   // bytes of a digest and of a sealed digest
inline constexpr std::size_t kKeySize = 8;                       // bytes of a DES key, parity bits included
inline constexpr std::size_t kBlockSize = 8;                     // bytes of a DES block
inline constexpr std::size_t kRoundCount = 16;                   // DES rounds, one round key each
inline constexpr std::size_t kSignatureChars = 2 * kDigestSize;  // hexadecimal characters of a signature
inline constexpr std::size_t kSignatureTextSize = kSignatureChars + 1;  // the characters and the NUL

// Digest of the first (length mod 65536) bytes: MD5 with the signature format's final block for remainders
// 56 to 63, each 32-bit result word written most significant byte first.
void SignatureDigest(const std::uint8_t* bytes, std::size_t length,
                     std::span<std::uint8_t, kDigestSize> digest) noexcept;

// The DES round keys K1 to K16, each as two words laid out for the round function: the standard's 6-bit
// groups 1, 3, 5, 7 of the key in the low six bits of bytes 3, 2, 1, 0 of the first word, groups 2, 4, 6, 8
// likewise in the second.
using KeySchedule = std::array<std::array<std::uint32_t, 2>, kRoundCount>;

namespace detail {

// Key schedule tables (FIPS 46-3), here so that a fixed key's schedule can be made while compiling; entries
// are the standard's 1-based bit numbers, bit 1 most significant.
inline constexpr std::array<std::uint8_t, 56> kPermutedChoice1{
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
static_assert(kPermutedChoice1.size() == 56);

inline constexpr std::array<std::uint8_t, 48> kPermutedChoice2{
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
static_assert(kPermutedChoice2.size() == 48);

inline constexpr std::array<std::uint8_t, kRoundCount> kKeyShifts{1, 1, 2, 2, 2, 2, 2, 2,
                                                                  1, 2, 2, 2, 2, 2, 2, 1};
static_assert(kKeyShifts.size() == kRoundCount);

// Output bit i (most significant first) is input bit table[i] of an inputWidth-bit value.
template <std::size_t N>
constexpr std::uint64_t Permute(std::uint64_t input, unsigned inputWidth,
                                const std::array<std::uint8_t, N>& table) noexcept {
  std::uint64_t output = 0;
  for (const std::uint8_t bit : table) {
    output = (output << 1) | ((input >> (inputWidth - bit)) & 1u);
  }
  return output;
}

constexpr std::uint32_t RotateLeft28(std::uint32_t value, unsigned count) noexcept {
  return ((value << count) | (value >> (28 - count))) & 0x0FFFFFFF;
}

// A 48-bit round key (bit 1 most significant) in the two-word layout of KeySchedule.
constexpr std::array<std::uint32_t, 2> PackRoundKey(std::uint64_t roundKey) noexcept {
  std::array<std::uint32_t, 2> packed{};
  for (unsigned group = 0; group < 8; ++group) {
    const auto bits = static_cast<std::uint32_t>(roundKey >> (42 - 6 * group)) & 0x3F;
    packed[group % 2] |= bits << (24 - 8 * (group / 2));
  }
  return packed;
}

}  // namespace detail

// DES round keys from an 8-byte key (PC-1, left shifts, PC-2); the lowest bit of every key byte is ignored.
// Usable while compiling: the library seals under a schedule made once from its fixed key.
constexpr void SignatureKeySchedule(std::span<const std::uint8_t, kKeySize> key,
                                    KeySchedule& schedule) noexcept {
  std::uint64_t keyBits = 0;
  for (const std::uint8_t byte : key) {
    keyBits = (keyBits << 8) | byte;
  }
  const std::uint64_t chosen = detail::Permute(keyBits, 64, detail::kPermutedChoice1);
  auto c = static_cast<std::uint32_t>(chosen >> 28) & 0x0FFFFFFF;
  auto d = static_cast<std::uint32_t>(chosen) & 0x0FFFFFFF;
  for (std::size_t round = 0; round < kRoundCount; ++round) {
    c = detail::RotateLeft28(c, detail::kKeyShifts[round]);
    d = detail::RotateLeft28(d, detail::kKeyShifts[round]);
    schedule[round] =
        detail::PackRoundKey(detail::Permute((std::uint64_t{c} << 28) | d, 56, detail::kPermutedChoice2));
  }
}

// DES on one block, byte 0 holding the standard's bits 1 to 8; nonzero direction enciphers, zero deciphers.
// Input and output may be the same block.
void SignatureCipherBlock(std::span<const std::uint8_t, kBlockSize> input,
                          std::span<std::uint8_t, kBlockSize> output, const KeySchedule& schedule,
                          int direction) noexcept;

// 16 bytes into 32 upper-case hexadecimal characters and a NUL, high half of each byte first.
void SignatureHexEncode(std::span<const std::uint8_t, kDigestSize> bytes,
                        std::span<char, kSignatureTextSize> text) noexcept;

// 32 characters into 16 bytes; rejects nothing: each character c (signed) counts c - 48 up to '9', else c -
// 55, and a byte is (16 * first | second) cut to 8 bits, so a lower-case second letter also sets bit 5.
void SignatureHexDecode(std::span<const char, kSignatureChars> text,
                        std::span<std::uint8_t, kDigestSize> bytes) noexcept;

// Seals a NUL-terminated text under key: writes exactly kSignatureTextSize bytes to buffer, returns buffer.
char* SignatureCreate(const char* text, std::span<const std::uint8_t, kKeySize> key, char* buffer) noexcept;
// The same under a key's schedule made beforehand, which saves building it for every text.
char* SignatureCreate(const char* text, const KeySchedule& schedule, char* buffer) noexcept;

// 1 when the first 32 characters of signatureText seal text under key, else 0; a signature text that ends
// before 32 characters is read only up to its NUL and gives 0.
int SignatureCheck(const char* text, const char* signatureText,
                   std::span<const std::uint8_t, kKeySize> key) noexcept;
// The same under a key's schedule made beforehand.
int SignatureCheck(const char* text, const char* signatureText, const KeySchedule& schedule) noexcept;

}  // namespace signature
