// signature.cpp: the signature family: MD5-based digest, single DES (FIPS 46-3), hex coding, create and
// check.
#include "signature.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace signature {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Digest constants (RFC 1321)

constexpr std::size_t kDigestBlockSize = 64;
constexpr std::size_t kCountOffset = 56;     // where RFC 1321 puts the bit count in the last block
constexpr std::size_t kLengthMask = 0xFFFF;  // only the low 16 bits of a text's length count

constexpr std::array<std::uint32_t, 4> kInitialChain{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::array<std::uint32_t, 64> kSine{
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391};
static_assert(kSine.size() == 64);

constexpr std::array<std::uint8_t, 64> kShift{7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
static_assert(kShift.size() == 64);

// Message word used by each step: i, then 1 + 5i, 5 + 3i and 7i (mod 16) in rounds 2 to 4.
constexpr std::array<std::uint8_t, 64> kWordIndex{
    0,  1,  2,  3,  4, 5, 6,  7, 8,  9,  10, 11, 12, 13, 14, 15, 1, 6,  11, 0, 5, 10,
    15, 4,  9,  14, 3, 8, 13, 2, 7,  12, 5,  8,  11, 14, 1,  4,  7, 10, 13, 0, 3, 6,
    9,  12, 15, 2,  0, 7, 14, 5, 12, 3,  10, 1,  8,  15, 6,  13, 4, 11, 2,  9};
static_assert(kWordIndex.size() == 64);

// ---------------------------------------------------------------------------------------------------------
// DES tables (FIPS 46-3); entries are the standard's 1-based bit numbers, bit 1 most significant.

constexpr std::array<std::uint8_t, 64> kInitialPermutation{
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
static_assert(kInitialPermutation.size() == 64);

constexpr std::array<std::uint8_t, 64> kFinalPermutation{
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
static_assert(kFinalPermutation.size() == 64);

constexpr std::array<std::uint8_t, 48> kExpansion{
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
static_assert(kExpansion.size() == 48);

constexpr std::array<std::uint8_t, 32> kPermutationP{16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                                     26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                                     3,  9, 19, 13, 30, 6,  22, 11, 4,  25};
static_assert(kPermutationP.size() == 32);

// PC-1, PC-2 and the left shifts live in the header (the key schedule can be made while compiling).
using detail::kKeyShifts;
using detail::kPermutedChoice1;
using detail::kPermutedChoice2;
using detail::Permute;

// S1 to S8, each four rows of sixteen, row-major.
constexpr std::array<std::array<std::uint8_t, 64>, 8> kSBoxes{{
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
}};
static_assert(kSBoxes.size() == 8 && kSBoxes[0].size() == 64);

// Guards against a mistyped table: a wrong entry would otherwise show only as a wrong cipher text.
template <std::size_t N>
constexpr bool HasDistinctEntriesUpTo(const std::array<std::uint8_t, N>& table, std::size_t limit) {
  std::array<bool, 65> seen{};
  for (const std::uint8_t entry : table) {
    if (entry < 1 || entry > limit || seen[entry]) {
      return false;
    }
    seen[entry] = true;
  }
  return true;
}

constexpr bool FinalUndoesInitial() {
  for (std::size_t i = 0; i < 64; ++i) {
    if (kFinalPermutation[kInitialPermutation[i] - 1] != i + 1) {
      return false;
    }
  }
  return true;
}

constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kSBoxes) {
    for (std::size_t row = 0; row < 4; ++row) {
      unsigned seen = 0;
      for (std::size_t column = 0; column < 16; ++column) {
        seen |= 1u << box[16 * row + column];
      }
      if (seen != 0xFFFF) {
        return false;
      }
    }
  }
  return true;
}

constexpr bool PermutedChoice1SkipsParityBits() {
  for (const std::uint8_t entry : kPermutedChoice1) {
    if (entry % 8 == 0) {
      return false;
    }
  }
  return true;
}

constexpr unsigned SumOfShifts() {
  unsigned sum = 0;
  for (const std::uint8_t shift : kKeyShifts) {
    sum += shift;
  }
  return sum;
}

static_assert(HasDistinctEntriesUpTo(kInitialPermutation, 64) && FinalUndoesInitial());
static_assert(HasDistinctEntriesUpTo(kPermutationP, 32));
static_assert(HasDistinctEntriesUpTo(kPermutedChoice1, 64) && PermutedChoice1SkipsParityBits());
static_assert(HasDistinctEntriesUpTo(kPermutedChoice2, 56));
static_assert(SBoxRowsArePermutations());
static_assert(SumOfShifts() == 28, "C and D must come back to their start after 16 rounds");

// The expansion E, taken as eight 6-bit groups: group j is bits 4j to 4j + 5 of R (bit 0 meaning 32 and
// bit 33 meaning 1), which a rotation brings to the low six bits.
constexpr std::uint32_t ExpansionGroup(std::uint32_t right, int group) {
  return std::rotr(right, 27 - 4 * group) & 0x3F;
}

constexpr bool ExpansionGroupsMatchTable() {
  // E is linear, so agreeing on every single-bit input proves the rotation equals the table.
  for (unsigned bit = 0; bit < 32; ++bit) {
    const std::uint32_t right = std::uint32_t{1} << bit;
    std::uint64_t expanded = 0;
    for (int group = 0; group < 8; ++group) {
      expanded = (expanded << 6) | ExpansionGroup(right, group);
    }
    if (expanded != Permute(right, 32, kExpansion)) {
      return false;
    }
  }
  return true;
}
static_assert(ExpansionGroupsMatchTable());

// S-box j followed by P, for each 6-bit input: the round function ORs eight lookups instead of
// substituting and then permuting 32 bits one by one.
using SpTable = std::array<std::array<std::uint32_t, 64>, 8>;

constexpr SpTable MakeSpTable() {
  SpTable table{};
  for (std::size_t box = 0; box < 8; ++box) {
    for (unsigned six = 0; six < 64; ++six) {
      const unsigned row = ((six >> 4) & 2u) | (six & 1u);
      const unsigned column = (six >> 1) & 0xFu;
      const std::uint32_t placed = std::uint32_t{kSBoxes[box][16 * row + column]} << (28 - 4 * box);
      table[box][six] = static_cast<std::uint32_t>(Permute(placed, 32, kPermutationP));
    }
  }
  return table;
}

constexpr SpTable kSpTable = MakeSpTable();

// f(R, K) with each S-box and P one lookup: rotating R right by 3 puts the groups of boxes 1, 3, 5 and 7
// into the low six bits of bytes 3 to 0, rotating it left by 1 those of boxes 2, 4, 6 and 8, and the round
// key waits in the same places (KeySchedule), so one XOR per word mixes in four groups of the key.
constexpr std::array<std::uint32_t, 8> SBoxInputs(std::uint32_t right,
                                                  const std::array<std::uint32_t, 2>& key) noexcept {
  const std::uint32_t odd = std::rotr(right, 3) ^ key[0];
  const std::uint32_t even = std::rotl(right, 1) ^ key[1];
  return {(odd >> 24) & 0x3F, (even >> 24) & 0x3F, (odd >> 16) & 0x3F, (even >> 16) & 0x3F,
          (odd >> 8) & 0x3F,  (even >> 8) & 0x3F,  odd & 0x3F,         even & 0x3F};
}

constexpr std::uint32_t RoundFunction(std::uint32_t right, const std::array<std::uint32_t, 2>& key) noexcept {
  const std::array<std::uint32_t, 8> six = SBoxInputs(right, key);
  return kSpTable[0][six[0]] | kSpTable[1][six[1]] | kSpTable[2][six[2]] | kSpTable[3][six[3]] |
         kSpTable[4][six[4]] | kSpTable[5][six[5]] | kSpTable[6][six[6]] | kSpTable[7][six[7]];
}

constexpr bool SBoxInputsMatchExpansionAndKey() {
  // The inputs are linear in R and K together, so agreeing on every single bit of either proves them.
  for (unsigned bit = 0; bit < 32 + 48; ++bit) {
    const std::uint32_t right = bit < 32 ? std::uint32_t{1} << bit : 0;
    const std::uint64_t roundKey = bit < 32 ? 0 : std::uint64_t{1} << (bit - 32);
    const std::array<std::uint32_t, 8> six = SBoxInputs(right, detail::PackRoundKey(roundKey));
    for (int box = 0; box < 8; ++box) {
      const auto keyBits = static_cast<std::uint32_t>(roundKey >> (42 - 6 * box)) & 0x3F;
      if (six[static_cast<std::size_t>(box)] != (ExpansionGroup(right, box) ^ keyBits)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(SBoxInputsMatchExpansionAndKey());

// f(R, K) bit by bit as the standard writes it: E, XOR with the key, the eight S-boxes, P.
constexpr std::uint32_t StandardRoundFunction(std::uint32_t right, std::uint64_t roundKey) {
  const std::uint64_t mixed = Permute(right, 32, kExpansion) ^ roundKey;
  std::uint64_t substituted = 0;
  for (std::size_t box = 0; box < 8; ++box) {
    const auto six = static_cast<unsigned>(mixed >> (42 - 6 * box)) & 0x3Fu;
    const unsigned row = ((six >> 4) & 2u) | (six & 1u);
    const unsigned column = (six >> 1) & 0xFu;
    substituted = (substituted << 4) | kSBoxes[box][16 * row + column];
  }
  return static_cast<std::uint32_t>(Permute(substituted, 32, kPermutationP));
}

constexpr bool RoundFunctionMatchesStandard() {
  std::uint64_t state = 0x0123456789ABCDEF;
  for (int sample = 0; sample < 256; ++sample) {
    state = state * 6364136223846793005u + 1442695040888963407u;  // Knuth's MMIX generator
    const auto right = static_cast<std::uint32_t>(state >> 32);
    const std::uint64_t roundKey = state & 0xFFFFFFFFFFFF;
    if (RoundFunction(right, detail::PackRoundKey(roundKey)) != StandardRoundFunction(right, roundKey)) {
      return false;
    }
  }
  return true;
}
static_assert(RoundFunctionMatchesStandard());

// The initial and final permutations by bytes. Both send every bit of input byte i to the same place
// within each output byte, so one table serves all eight input bytes: what a byte value gives at the
// lowest place, as the two output halves, shifted left by the input byte's place.
using ByteSpread = std::array<std::array<std::uint32_t, 2>, 256>;
using BytePlaces = std::array<unsigned, 8>;

constexpr BytePlaces kInitialPlaces{0, 1, 2, 3, 4, 5, 6, 7};
constexpr BytePlaces kFinalPlaces{6, 4, 2, 0, 7, 5, 3, 1};

constexpr ByteSpread MakeByteSpread(const std::array<std::uint8_t, 64>& table, const BytePlaces& places) {
  std::size_t lowest = 0;
  while (places[lowest] != 0) {
    ++lowest;
  }
  ByteSpread spread{};
  for (std::uint32_t value = 0; value < 256; ++value) {
    const std::uint64_t permuted = Permute(std::uint64_t{value} << (56 - 8 * lowest), 64, table);
    spread[value] = {static_cast<std::uint32_t>(permuted >> 32), static_cast<std::uint32_t>(permuted)};
  }
  return spread;
}

constexpr ByteSpread kInitialSpread = MakeByteSpread(kInitialPermutation, kInitialPlaces);
constexpr ByteSpread kFinalSpread = MakeByteSpread(kFinalPermutation, kFinalPlaces);

// The permutation of the block whose bytes 0 to 3 are high and 4 to 7 are low (most significant first),
// as its two output halves.
constexpr std::array<std::uint32_t, 2> PermuteByBytes(std::uint32_t high, std::uint32_t low,
                                                      const ByteSpread& spread,
                                                      const BytePlaces& places) noexcept {
  std::array<std::uint32_t, 2> halves{};
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint32_t word = i < 4 ? high : low;
    const std::size_t byte = (word >> (24 - 8 * (i % 4))) & 0xFF;
    halves[0] |= spread[byte][0] << places[i];
    halves[1] |= spread[byte][1] << places[i];
  }
  return halves;
}

// Each entry is the OR of the entries of its bits (a permutation is linear), and every single bit of the
// block lands where the bitwise permutation puts it; between them these prove the tables and places
// right for every block.
constexpr bool ByteSpreadMatchesTable(const std::array<std::uint8_t, 64>& table, const ByteSpread& spread,
                                      const BytePlaces& places) {
  for (std::size_t value = 0; value < 256; ++value) {
    std::array<std::uint32_t, 2> ored{};
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((value >> bit) & 1u) {
        ored[0] |= spread[std::size_t{1} << bit][0];
        ored[1] |= spread[std::size_t{1} << bit][1];
      }
    }
    if (spread[value] != ored) {
      return false;
    }
  }
  for (unsigned bit = 0; bit < 64; ++bit) {
    const std::uint64_t block = std::uint64_t{1} << bit;
    const std::array<std::uint32_t, 2> halves = PermuteByBytes(
        static_cast<std::uint32_t>(block >> 32), static_cast<std::uint32_t>(block), spread, places);
    if (((std::uint64_t{halves[0]} << 32) | halves[1]) != Permute(block, 64, table)) {
      return false;
    }
  }
  return true;
}
static_assert(ByteSpreadMatchesTable(kInitialPermutation, kInitialSpread, kInitialPlaces));
static_assert(ByteSpreadMatchesTable(kFinalPermutation, kFinalSpread, kFinalPlaces));

constexpr std::array<char, 16> kHexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// A pair of signature characters as one byte: each character c (signed) counts c - 48 up to '9', else
// c - 55, and the byte is (16 * first | second) cut to 8 bits.
constexpr std::uint8_t HexPairValue(char first, char second) noexcept {
  const auto value = [](char ch) {
    const int signedChar = static_cast<std::int8_t>(ch);
    return signedChar <= '9' ? signedChar - 48 : signedChar - 55;
  };
  return static_cast<std::uint8_t>((16 * value(first)) | value(second));
}

// ---------------------------------------------------------------------------------------------------------
// Work state: once per module, shared by CreateSignature and CheckSignature (the host calls one at a time).
// The cipher's two halves stay in registers through the rounds.

struct WorkState {
  std::array<std::uint32_t, 2> bitCount;             // 64-bit count of digested bits, low word first
  std::array<std::uint32_t, 4> chain;                // chaining values A, B, C, D
  std::array<std::uint8_t, kDigestBlockSize> block;  // bytes of the block being filled
  std::array<std::uint8_t, kDigestSize> result;      // the digest, cleared once copied out
};

constinit WorkState g_work{};

// Byte order goes through these helpers, never through pointer casts.
std::uint32_t LoadLe32(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

void StoreLe32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

void StoreBe32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t LoadBe32(const std::uint8_t* bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Clears through volatile stores, which the compiler may not drop as dead.
template <typename T, std::size_t N>
void ClearSecret(std::array<T, N>& values) noexcept {
  if constexpr (std::is_arithmetic_v<T>) {
    volatile T* target = values.data();
    for (std::size_t i = 0; i < N; ++i) {
      target[i] = T{};
    }
  } else {
    for (T& value : values) {
      ClearSecret(value);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Digest

// One MD5 step; the roles of A, B, C and D rotate through v by one place per step.
template <std::size_t I>
inline void DigestStep(std::array<std::uint32_t, 4>& v, const std::uint8_t* block) noexcept {
  constexpr std::size_t a = (64 - I) % 4;
  constexpr std::size_t b = (65 - I) % 4;
  constexpr std::size_t c = (66 - I) % 4;
  constexpr std::size_t d = (67 - I) % 4;
  // The message word and constant are added first: they do not wait for the step before.
  std::uint32_t sum = v[a] + LoadLe32(block + 4 * kWordIndex[I]) + kSine[I];
  if constexpr (I < 16) {
    sum += v[d] ^ (v[b] & (v[c] ^ v[d]));  // F = (B & C) | (~B & D)
  } else if constexpr (I < 32) {
    sum += (v[c] & ~v[d]) + (v[b] & v[d]);  // G = (B & D) | (C & ~D), the two parts share no bit
  } else if constexpr (I < 48) {
    sum += v[b] ^ v[c] ^ v[d];  // H
  } else {
    sum += v[c] ^ (v[b] | ~v[d]);  // I
  }
  v[a] = v[b] + std::rotl(sum, kShift[I]);
}

template <std::size_t... I>
[[gnu::always_inline]] inline void DigestSteps(std::array<std::uint32_t, 4>& v, const std::uint8_t* block,
                                               std::index_sequence<I...>) noexcept {
  (DigestStep<I>(v, block), ...);
}

// Runs the 64 steps over one 64-byte block, its message words read in place (little-endian): whole blocks
// of the text are never copied. The steps are inlined here and this function is not inlined into its
// callers: otherwise the compiler keeps the steps out of line and passes A to D through memory.
[[gnu::noinline]] void DigestTransform(const std::uint8_t* block) noexcept {
  std::array<std::uint32_t, 4> v = g_work.chain;
  DigestSteps(v, block, std::make_index_sequence<64>{});
  for (std::size_t i = 0; i < 4; ++i) {
    g_work.chain[i] += v[i];
  }
}

void DigestStart() noexcept {
  g_work.bitCount = {0, 0};
  g_work.chain = kInitialChain;
}

// Streams bytes: each completed block is processed, the rest kept in the block buffer.
void DigestAdd(const std::uint8_t* bytes, std::size_t length) noexcept {
  std::size_t used = (g_work.bitCount[0] >> 3) & (kDigestBlockSize - 1);
  const auto addedBits = static_cast<std::uint32_t>(length << 3);
  g_work.bitCount[0] += addedBits;
  g_work.bitCount[1] += static_cast<std::uint32_t>(length >> 29) + (g_work.bitCount[0] < addedBits ? 1u : 0u);

  if (used != 0) {
    const std::size_t taken = std::min(length, kDigestBlockSize - used);
    std::memcpy(g_work.block.data() + used, bytes, taken);
    used += taken;
    bytes += taken;
    length -= taken;
    if (used < kDigestBlockSize) {
      return;
    }
    DigestTransform(g_work.block.data());
  }
  for (; length >= kDigestBlockSize; bytes += kDigestBlockSize, length -= kDigestBlockSize) {
    DigestTransform(bytes);
  }
  std::memcpy(g_work.block.data(), bytes, length);
}

// The signature format's last step. With fewer than 56 bytes left, as in RFC 1321: the bytes, 0x80, zeros
// and the bit count (little-endian) at bytes 56 to 63. With 56 to 63 left, the 0x80 and zeros complete a
// block of their own, and the last block is 56 zero bytes followed by that block's bytes 56 to 63 (the
// text's last bytes, 0x80, zeros) in place of the bit count. The format fixed this long ago: its last block
// reuses the message words of the block before, with only words 0 to 13 filled in.
void DigestFinish(std::span<std::uint8_t, kDigestSize> digest) noexcept {
  std::uint8_t* const block = g_work.block.data();
  const std::size_t used = (g_work.bitCount[0] >> 3) & (kDigestBlockSize - 1);
  block[used] = 0x80;
  if (used < kCountOffset) {
    std::memset(block + used + 1, 0, kCountOffset - used - 1);
    StoreLe32(block + kCountOffset, g_work.bitCount[0]);
    StoreLe32(block + kCountOffset + 4, g_work.bitCount[1]);
  } else {
    std::memset(block + used + 1, 0, kDigestBlockSize - used - 1);
    DigestTransform(block);
    std::memset(block, 0, kCountOffset);
  }
  DigestTransform(block);

  for (std::size_t i = 0; i < 4; ++i) {
    StoreBe32(&g_work.result[4 * i], g_work.chain[i]);
  }
  std::copy(g_work.result.begin(), g_work.result.end(), digest.begin());
  ClearSecret(g_work.result);
}

// ---------------------------------------------------------------------------------------------------------
// Cipher

// DES on N consecutive blocks, each on its own (no chaining). Their rounds run side by side: no block waits
// for another, so the processor overlaps their lookups. Input and output may be the same bytes.
template <std::size_t N>
void CipherBlocks(const std::uint8_t* input, std::uint8_t* output, const KeySchedule& schedule,
                  int direction) noexcept {
  std::array<std::uint32_t, N> left;
  std::array<std::uint32_t, N> right;
#pragma GCC unroll 2
  for (std::size_t b = 0; b < N; ++b) {
    const std::uint8_t* block = input + kBlockSize * b;
    const std::array<std::uint32_t, 2> permuted =
        PermuteByBytes(LoadBe32(block), LoadBe32(block + 4), kInitialSpread, kInitialPlaces);
    left[b] = permuted[0];
    right[b] = permuted[1];
  }
  // Two rounds per step leave the halves in place: each half in turn takes f of the other. Deciphering
  // takes the round keys last to first.
  const bool enciphering = direction != 0;
  for (std::size_t round = 0; round < kRoundCount; round += 2) {
    const std::array<std::uint32_t, 2>& first = schedule[enciphering ? round : kRoundCount - 1 - round];
    const std::array<std::uint32_t, 2>& second = schedule[enciphering ? round + 1 : kRoundCount - 2 - round];
#pragma GCC unroll 2
    for (std::size_t b = 0; b < N; ++b) {
      left[b] ^= RoundFunction(right[b], first);
    }
#pragma GCC unroll 2
    for (std::size_t b = 0; b < N; ++b) {
      right[b] ^= RoundFunction(left[b], second);
    }
  }
  // The pre-output is R16 followed by L16.
#pragma GCC unroll 2
  for (std::size_t b = 0; b < N; ++b) {
    const std::array<std::uint32_t, 2> result = PermuteByBytes(right[b], left[b], kFinalSpread, kFinalPlaces);
    StoreBe32(output + kBlockSize * b, result[0]);
    StoreBe32(output + kBlockSize * b + 4, result[1]);
  }
}

// Both halves of the sealed digest go through DES on their own, with no chaining.
void CipherHalves(std::span<const std::uint8_t, kDigestSize> input,
                  std::span<std::uint8_t, kDigestSize> output, const KeySchedule& schedule,
                  int direction) noexcept {
  static_assert(kDigestSize == 2 * kBlockSize);
  CipherBlocks<2>(input.data(), output.data(), schedule, direction);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Family functions

void SignatureDigest(const std::uint8_t* bytes, std::size_t length,
                     std::span<std::uint8_t, kDigestSize> digest) noexcept {
  DigestStart();
  DigestAdd(bytes, length & kLengthMask);
  DigestFinish(digest);
}

void SignatureCipherBlock(std::span<const std::uint8_t, kBlockSize> input,
                          std::span<std::uint8_t, kBlockSize> output, const KeySchedule& schedule,
                          int direction) noexcept {
  CipherBlocks<1>(input.data(), output.data(), schedule, direction);
}

void SignatureHexEncode(std::span<const std::uint8_t, kDigestSize> bytes,
                        std::span<char, kSignatureTextSize> text) noexcept {
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  text[kSignatureChars] = '\0';
}

void SignatureHexDecode(std::span<const char, kSignatureChars> text,
                        std::span<std::uint8_t, kDigestSize> bytes) noexcept {
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    bytes[i] = HexPairValue(text[2 * i], text[2 * i + 1]);
  }
}

char* SignatureCreate(const char* text, const KeySchedule& schedule, char* buffer) noexcept {
  std::array<std::uint8_t, kDigestSize> digest{};
  SignatureDigest(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), digest);
  std::array<std::uint8_t, kDigestSize> sealed{};
  CipherHalves(digest, sealed, schedule, 1);
  SignatureHexEncode(sealed, std::span<char, kSignatureTextSize>(buffer, kSignatureTextSize));
  return buffer;
}

char* SignatureCreate(const char* text, std::span<const std::uint8_t, kKeySize> key, char* buffer) noexcept {
  KeySchedule schedule{};
  SignatureKeySchedule(key, schedule);
  SignatureCreate(text, schedule, buffer);
  ClearSecret(schedule);
  return buffer;
}

int SignatureCheck(const char* text, const char* signatureText, const KeySchedule& schedule) noexcept {
  // Decode the 32 characters a pair at a time, each checked for the NUL first, so that a shorter text is
  // never read past its end; no signature that SignatureCreate writes is that short.
  std::array<std::uint8_t, kDigestSize> sealed{};
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    const char first = signatureText[2 * i];
    if (first == '\0') {
      return 0;
    }
    const char second = signatureText[2 * i + 1];
    if (second == '\0') {
      return 0;
    }
    sealed[i] = HexPairValue(first, second);
  }

  std::array<std::uint8_t, kDigestSize> digest{};
  SignatureDigest(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), digest);
  std::array<std::uint8_t, kDigestSize> opened{};
  CipherHalves(sealed, opened, schedule, 0);

  // Compare all 16 bytes whatever the first difference, so the time taken says nothing about where it is.
  unsigned difference = 0;
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    difference |= static_cast<unsigned>(opened[i] ^ digest[i]);
  }
  return difference == 0 ? 1 : 0;
}

int SignatureCheck(const char* text, const char* signatureText,
                   std::span<const std::uint8_t, kKeySize> key) noexcept {
  KeySchedule schedule{};
  SignatureKeySchedule(key, schedule);
  const int result = SignatureCheck(text, signatureText, schedule);
  ClearSecret(schedule);
  return result;
}

}  // namespace signature
