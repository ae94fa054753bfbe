// CreateSignature and CheckSignature through the DLL, built with the fixed test key.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "host_test_util.h"
#include "signature.h"

namespace {

// Signatures under the test key 13 34 57 79 9B BC DF F1, the same values as the unit tests.
struct Known {
  std::string text;
  const char* signature;
};
const Known kKnown[] = {
    {"", "1A45005AD5DA1FD316DC577E906D4BDD"},
    {"abc", "469C6166D7A454D9C534B43B4758DED8"},
    {std::string(56, 'a'), "23A7ACC257EE635763E63ADCF47131FD"},
};

TEST(SignatureExports, KnownSignaturesUnderTheTestKey) {
  auto create = BRIXEL_FN(CreateSignature);
  auto check = BRIXEL_FN(CheckSignature);
  for (const Known& k : kKnown) {
    std::array<char, 64> buffer;
    buffer.fill('\x5A');
    EXPECT_EQ(create(k.text.c_str(), buffer.data()), buffer.data());
    EXPECT_STREQ(buffer.data(), k.signature) << "text of " << k.text.size() << " bytes";
    for (std::size_t i = 33; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], '\x5A') << "byte " << i << " of the caller's buffer was touched";
    }
    EXPECT_EQ(check(k.text.c_str(), k.signature), 1);
  }
}

TEST(SignatureExports, ChangedTextOrSignatureFails) {
  auto create = BRIXEL_FN(CreateSignature);
  auto check = BRIXEL_FN(CheckSignature);
  char sealed[33];
  create("Rechnung 4711", sealed);
  EXPECT_EQ(check("Rechnung 4711", sealed), 1);
  EXPECT_EQ(check("Rechnung 4712", sealed), 0);
  std::string trailing = std::string(sealed) + "trailing characters";
  EXPECT_EQ(check("Rechnung 4711", trailing.c_str()), 1) << "characters after the 32nd are ignored";
  sealed[31] = sealed[31] == '0' ? '1' : '0';
  EXPECT_EQ(check("Rechnung 4711", sealed), 0);
}

// A seal that opens to the text's digest with one bit of one byte flipped, sealed with the family's own
// functions as the export seals; every byte of both halves has to count.
TEST(SignatureExports, SealOfADigestOneBitOffFails) {
  using signature::kBlockSize;
  using signature::kDigestSize;
  constexpr std::array<std::uint8_t, signature::kKeySize> kTestKey{0x13, 0x34, 0x57, 0x79,
                                                                   0x9B, 0xBC, 0xDF, 0xF1};
  signature::KeySchedule schedule{};
  signature::SignatureKeySchedule(kTestKey, schedule);
  const auto seal = [&schedule](const std::array<std::uint8_t, kDigestSize>& digest) {
    std::array<std::uint8_t, kDigestSize> sealed{};
    for (std::size_t half = 0; half < kDigestSize; half += kBlockSize) {
      signature::SignatureCipherBlock(
          std::span<const std::uint8_t, kBlockSize>(digest.data() + half, kBlockSize),
          std::span<std::uint8_t, kBlockSize>(sealed.data() + half, kBlockSize), schedule, 1);
    }
    std::array<char, signature::kSignatureTextSize> text{};
    signature::SignatureHexEncode(sealed, text);
    return std::string(text.data());
  };
  auto check = BRIXEL_FN(CheckSignature);
  for (const Known& k : kKnown) {
    SCOPED_TRACE("text of " + std::to_string(k.text.size()) + " bytes");
    std::array<std::uint8_t, kDigestSize> digest{};
    signature::SignatureDigest(reinterpret_cast<const std::uint8_t*>(k.text.data()), k.text.size(), digest);
    ASSERT_EQ(seal(digest), k.signature) << "not sealed the way the export seals";
    for (std::size_t i = 0; i < kDigestSize; ++i) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        std::array<std::uint8_t, kDigestSize> forged = digest;
        forged[i] = static_cast<std::uint8_t>(forged[i] ^ (1u << bit));
        EXPECT_EQ(check(k.text.c_str(), seal(forged).c_str()), 0)
            << "digest byte " << i << " (cipher half " << i / kBlockSize << "), bit " << bit;
      }
    }
  }
}

TEST(SignatureExports, ShortSignatureTextDoesNotCheck) {
  auto check = BRIXEL_FN(CheckSignature);
  // A short text at the very end of a committed page: reading past its NUL would fault.
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  auto* pages = static_cast<char*>(
      VirtualAlloc(nullptr, 2 * info.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + info.dwPageSize, info.dwPageSize, PAGE_NOACCESS, &old));
  const char prefix[] = "1A45005AD5DA1FD3";  // the first half of the empty text's signature
  char* text = pages + info.dwPageSize - sizeof prefix;
  std::memcpy(text, prefix, sizeof prefix);
  EXPECT_EQ(check("", text), 0);
  VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
