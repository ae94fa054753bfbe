// signature.h: keyed text signatures (digest, single DES, hex coding) behind CreateSignature and
// CheckSignature.
//
// A signature is the 16-byte digest of a text, each 8-byte half enciphered on its own with DES under the
// 8-byte signature key, written as 32 upper-case hexadecimal characters and a NUL.
//
// The digest and cipher work state exists once per module: none of these functions is re-entrant, and the
// host calls them from one thread, one call at a time. None of them fails, allocates or throws.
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

// The DES round keys K1 to K16, 48 bits each in the low bits, the standard's bit 1 most significant.
using KeySchedule = std::array<std::uint64_t, kRoundCount>;

// Digest of the first (length mod 65536) bytes: MD5 with the signature format's final block for remainders
// 56 to 63, each 32-bit result word written most significant byte first.
void SignatureDigest(const std::uint8_t* bytes, std::size_t length,
                     std::span<std::uint8_t, kDigestSize> digest) noexcept;

// DES round keys from an 8-byte key (PC-1, left shifts, PC-2); the lowest bit of every key byte is ignored.
void SignatureKeySchedule(std::span<const std::uint8_t, kKeySize> key, KeySchedule& schedule) noexcept;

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

// 1 when the first 32 characters of signatureText seal text under key, else 0; a signature text that ends
// before 32 characters is read only up to its NUL and gives 0.
int SignatureCheck(const char* text, const char* signatureText,
                   std::span<const std::uint8_t, kKeySize> key) noexcept;

}  // namespace signature
