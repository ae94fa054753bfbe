// signature_test.cpp: native tests of the signature family against published MD5 and DES values.
#include "signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using signature::kDigestSize;
using signature::KeySchedule;
using signature::kKeySize;
using signature::kSignatureChars;
using signature::kSignatureTextSize;

using Digest = std::array<std::uint8_t, kDigestSize>;
using Block = std::array<std::uint8_t, 8>;

// The tests' own fixed key (the worked example of J. O. Grabbe's "The DES Algorithm Illustrated");
// never a deployment key.
constexpr std::array<std::uint8_t, kKeySize> kTestKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

// ---------------------------------------------------------------------------------------------------------
// Helpers

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  ADD_FAILURE() << "bad hex digit in a test vector: " << ch;
  return 0;
}

template <std::size_t N>
std::array<std::uint8_t, N> FromHex(std::string_view hex) {
  EXPECT_EQ(hex.size(), 2 * N) << hex;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(16 * HexValue(hex[2 * i]) + HexValue(hex[2 * i + 1]));
  }
  return bytes;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += "0123456789ABCDEF"[byte >> 4];
    text += "0123456789ABCDEF"[byte & 0x0F];
  }
  return text;
}

Digest DigestOf(std::string_view text) {
  Digest digest{};
  signature::SignatureDigest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest);
  return digest;
}

// RFC 1321 writes each word least significant byte first; the signature digest writes it the other way.
std::string WordsReversed(std::string_view rfcHex) {
  Digest bytes = FromHex<kDigestSize>(rfcHex);
  for (std::size_t word = 0; word < kDigestSize; word += 4) {
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(word),
                 bytes.begin() + static_cast<std::ptrdiff_t>(word + 4));
  }
  return ToHex(bytes);
}

std::string Create(const std::string& text, std::span<const std::uint8_t, kKeySize> key = kTestKey) {
  std::array<char, kSignatureTextSize> buffer{};
  signature::SignatureCreate(text.c_str(), key, buffer.data());
  return std::string(buffer.data());
}

int Check(const std::string& text, const std::string& signatureText,
          std::span<const std::uint8_t, kKeySize> key = kTestKey) {
  return signature::SignatureCheck(text.c_str(), signatureText.c_str(), key);
}

// ---------------------------------------------------------------------------------------------------------
// Digest

TEST(SignatureDigest, PublishedSignatureDigests) {
  struct Case {
    std::string text;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "D98C1DD404B2008F980980E97E42F8EC"},
      {"abc", "98500190B04FD23C7D3F96D6727FE128"},
      {std::string(56, 'a'), "24EE92785C4818EB12583B7CDCCB9F38"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(DigestOf(c.text)), c.digest) << "text of " << c.text.size() << " bytes";
  }
}

// RFC 1321 appendix A.5; the last-block rule makes remainders 56 to 63 differ from MD5.
TEST(SignatureDigest, Rfc1321SuiteWithEachWordReversed) {
  struct Case {
    std::string_view text;
    std::string_view md5;
  };
  constexpr Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    const std::string digest = ToHex(DigestOf(c.text));
    if (c.text.size() % 64 >= 56) {
      EXPECT_NE(digest, WordsReversed(c.md5)) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(digest, WordsReversed(c.md5)) << '"' << c.text << '"';
    }
  }
}

// MD5 values from GNU md5sum for runs of the letter a around the block boundaries.
TEST(SignatureDigest, BlockBoundaries) {
  struct Case {
    std::size_t count;
    std::string_view md5;
  };
  constexpr Case cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {60, "cc7ed669cf88f201c3297c6a91e1d18d"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"}, {127, "020406e1d05cdc2aa287641f7ae2cc39"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const Case& c : cases) {
    const std::string digest = ToHex(DigestOf(std::string(c.count, 'a')));
    if (c.count % 64 >= 56) {
      EXPECT_NE(digest, WordsReversed(c.md5)) << c.count << " letters a";
    } else {
      EXPECT_EQ(digest, WordsReversed(c.md5)) << c.count << " letters a";
    }
  }
}

// For remainders 56 to 63 the last block is 56 zero bytes and then bytes 56 to 63 of the block before it
// (the text's trailing bytes, 0x80, zeros); the bit count appears nowhere. Expected values were computed
// with OpenSSL's MD5 block function over exactly those blocks.
TEST(SignatureDigest, LastBlockRepeatsTrailingBytesInsteadOfBitCount) {
  struct Case {
    std::string text;
    std::string_view digest;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "616B6055CEE8DCD81D0D0324A858DDDC"},
      {std::string(63, 'a'), "DDE01BF03AF06EBB8D5B46E1352F6900"},
      {std::string(120, 'a'), "7C0BD3260A5FECE0CED6226BA0653CBC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(DigestOf(c.text)), c.digest) << "text of " << c.text.size() << " bytes";
  }
}

TEST(SignatureDigest, OnlyTheLow16BitsOfTheLengthCount) {
  EXPECT_EQ(DigestOf(std::string(65536, 'x')), DigestOf(""));
  EXPECT_EQ(DigestOf("abc" + std::string(65536, 'x')), DigestOf("abc"));
  EXPECT_EQ(DigestOf(std::string(65536 + 56, 'a')), DigestOf(std::string(56, 'a')));
  EXPECT_EQ(DigestOf(std::string(2 * 65536 + 3, 'a')), DigestOf("aaa"));
  // The largest length that still counts in full.
  EXPECT_NE(DigestOf(std::string(65535, 'x')), DigestOf(std::string(65535 - 64, 'x')));
  EXPECT_NE(DigestOf(std::string(65535, 'x')), DigestOf(""));
}

// Every call starts afresh, whatever the shared work state holds from the call before.
TEST(SignatureDigest, CallsDoNotInfluenceEachOther) {
  const std::vector<std::string> texts{"",
                                       "abc",
                                       std::string(55, 'q'),
                                       std::string(56, 'q'),
                                       std::string(63, 'r'),
                                       std::string(64, 's'),
                                       std::string(119, 't'),
                                       std::string(1000, 'u')};
  std::vector<Digest> forward;
  for (const std::string& text : texts) {
    forward.push_back(DigestOf(text));
  }
  for (std::size_t i = texts.size(); i-- > 0;) {
    EXPECT_EQ(DigestOf(texts[i]), forward[i]) << "text " << i;
    EXPECT_EQ(DigestOf(texts[i]), forward[i]) << "text " << i << " twice in a row";
  }
}

// ---------------------------------------------------------------------------------------------------------
// Cipher: known answers of NIST SP 800-20 appendix A (tables A.1 to A.4) and Rivest's iteration.

Block Encipher(const Block& key, const Block& input, int direction = 1) {
  KeySchedule schedule{};
  signature::SignatureKeySchedule(key, schedule);
  Block output{};
  signature::SignatureCipherBlock(input, output, schedule, direction);
  return output;
}

void ExpectKnownAnswer(std::string_view keyHex, const Block& plain, std::string_view cipherHex,
                       std::size_t row) {
  const Block key = FromHex<8>(keyHex);
  const Block cipher = FromHex<8>(cipherHex);
  EXPECT_EQ(ToHex(Encipher(key, plain, 1)), ToHex(cipher)) << "row " << row << ", enciphering";
  EXPECT_EQ(ToHex(Encipher(key, cipher, 0)), ToHex(plain)) << "row " << row << ", deciphering";
}

Block SingleBit(std::size_t bit) {
  Block block{};
  block[bit / 8] = static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return block;
}

// Table A.1: key 01 01 01 01 01 01 01 01, plaintext with only bit i + 1 set.
constexpr std::string_view kVariablePlaintext[64] = {
    "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F", "20B9E767B2FB1456",
    "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260", "D9031B0271BD5A0A", "424250B37C3DD951",
    "B8061B7ECD9A21E5", "F15D0F286B65BD28", "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E",
    "F356834379D165CD", "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
    "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72", "750D079407521363",
    "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852", "D106FF0BED5255D7", "E1652C6B138C64A5",
    "E428581186EC8F46", "AEB5F5EDE22D1A36", "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F",
    "FA0752B07D9C4AB8", "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
    "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E", "8B54536F2F3E64A8",
    "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C", "1029D55E880EC2D0", "5D86CB23639DBEA9",
    "1D1CA853AE7C0C5F", "CE332329248F3228", "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23",
    "DD7C0BBD61FAFD54", "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
    "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6",
};

// Table A.2: plaintext zero, key 01 ... 01 with one of its 56 key bits set, in order.
constexpr std::string_view kVariableKey[56] = {
    "95A8D72813DAA94D", "0EEC1487DD8C26D5", "7AD16FFB79C45926", "D3746294CA6A6CF3", "809F5F873C1FD761",
    "C02FAFFEC989D1FC", "4615AA1D33E72F10", "2055123350C00858", "DF3B99D6577397C8", "31FE17369B5288C9",
    "DFDD3CC64DAE1642", "178C83CE2B399D94", "50F636324A9B7F80", "A8468EE3BC18F06D", "A2DC9E92FD3CDE92",
    "CAC09F797D031287", "90BA680B22AEB525", "CE7A24F350E280B6", "882BFF0AA01A0B87", "25610288924511C2",
    "C71516C29C75D170", "5199C29A52C9F059", "C22F0A294A71F29F", "EE371483714C02EA", "A81FBD448F9E522F",
    "4F644C92E192DFED", "1AFA9A66A6DF92AE", "B3C1CC715CB879D8", "19D032E64AB0BD8B", "3CFAA7A7DC8720DC",
    "B7265F7F447AC6F3", "9DB73B3C0D163F54", "8181B65BABF4A975", "93C9B64042EAA240", "5570530829705592",
    "8638809E878787A0", "41B9A79AF79AC208", "7A9BE42F2009A892", "29038D56BA6D2745", "5495C6ABF1E5DF51",
    "AE13DBD561488933", "024D1FFA8904E389", "D1399712F99BF02E", "14C1D7C1CFFEC79E", "1DE5279DAE3BED6F",
    "E941A33F85501303", "DA99DBBC9A03F379", "B7FC92F91D8E92E9", "AE8E5CAA3CA04E85", "9CC62DF43B6EED74",
    "D863DBB5C59A91A0", "A1AB2190545B91D7", "0875041E64C570F7", "5A594528BEBEF1CC", "FCDB3291DE21F0C0",
    "869EFD7F9F265A09",
};

struct KeyAndCipher {
  std::string_view key;
  std::string_view cipher;
};

// Table A.3: plaintext zero.
constexpr KeyAndCipher kPermutationOperation[] = {
    {"1046913489980131", "88D55E54F54C97B4"}, {"1007103489988020", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "83BC8EF3A6570183"}, {"1046103489988020", "DF725DCAD94EA2E9"},
    {"1086911519190101", "E652B53B550BE8B0"}, {"1086911519580101", "AF527120C485CBB0"},
    {"5107B01519580101", "0F04CE393DB926D5"}, {"1007B01519190101", "C9F00FFC74079067"},
    {"3107915498080101", "7CFD82A593252B4E"}, {"3107919498080101", "CB49A2F9E91363E3"},
    {"10079115B9080140", "00B588BE70D23F56"}, {"3107911598080140", "406A9A6AB43399AE"},
    {"1007D01589980101", "6CB773611DCA9ADA"}, {"9107911589980101", "67FD21C17DBB5D70"},
    {"9107D01589190101", "9592CB4110430787"}, {"1007D01598980120", "A6B7FF68A318DDD3"},
    {"1007940498190101", "4D102196C914CA16"}, {"0107910491190401", "2DFA9F4573594965"},
    {"0107910491190101", "B46604816C0E0774"}, {"0107940491190401", "6E7E6221A4F34E87"},
    {"19079210981A0101", "AA85E74643233199"}, {"1007911998190801", "2E5A19DB4D1962D6"},
    {"10079119981A0801", "23A866A809D30894"}, {"1007921098190101", "D812D961F017D320"},
    {"100791159819010B", "055605816E58608F"}, {"1004801598190101", "ABD88E8B1B7716F1"},
    {"1004801598190102", "537AC95BE69DA1E1"}, {"1004801598190108", "AED0F6AE3C25CDD8"},
    {"1002911598100104", "B3E35A5EE53E7B8D"}, {"1002911598190104", "61C79C71921A2EF8"},
    {"1002911598100201", "E2F5728F0995013C"}, {"1002911698100101", "1AEAC39A61F0A464"},
};

struct KnownAnswer {
  std::string_view key;
  std::string_view plain;
  std::string_view cipher;
};

// Table A.4, whose rows between them use every entry of the eight S-boxes.
constexpr KnownAnswer kSubstitutionTable[] = {
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
};

TEST(SignatureCipher, VariablePlaintextKnownAnswers) {
  for (std::size_t bit = 0; bit < 64; ++bit) {
    ExpectKnownAnswer("0101010101010101", SingleBit(bit), kVariablePlaintext[bit], bit);
    // 01..01 is a weak key: enciphering the cipher text gives the plaintext back (the inverse
    // permutation test of the same table).
    EXPECT_EQ(Encipher(FromHex<8>("0101010101010101"), FromHex<8>(kVariablePlaintext[bit])), SingleBit(bit))
        << "row " << bit;
  }
}

TEST(SignatureCipher, VariableKeyKnownAnswers) {
  for (std::size_t row = 0; row < 56; ++row) {
    // Key bit row + 1 among the 56 that count: bits 1 to 7 of each byte, the parity bit 8 staying 1.
    Block key{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    key[row / 7] = static_cast<std::uint8_t>(key[row / 7] | (0x80u >> (row % 7)));
    ExpectKnownAnswer(ToHex(key), Block{}, kVariableKey[row], row);
  }
}

TEST(SignatureCipher, PermutationOperationKnownAnswers) {
  std::size_t row = 0;
  for (const KeyAndCipher& c : kPermutationOperation) {
    ExpectKnownAnswer(c.key, Block{}, c.cipher, row++);
  }
}

TEST(SignatureCipher, SubstitutionTableKnownAnswers) {
  std::size_t row = 0;
  for (const KnownAnswer& c : kSubstitutionTable) {
    ExpectKnownAnswer(c.key, FromHex<8>(c.plain), c.cipher, row++);
  }
}

TEST(SignatureCipher, WorkedExampleAndRivestIteration) {
  EXPECT_EQ(ToHex(Encipher(kTestKey, FromHex<8>("0123456789ABCDEF"))), "85E813540F0AB405");

  // R. L. Rivest, "Testing implementations of DES": X(i+1) = E(X(i), X(i)) for even i, D for odd i.
  Block x = FromHex<8>("9474B8E8C73BCA7D");
  for (int i = 0; i < 16; ++i) {
    x = Encipher(x, x, i % 2 == 0 ? 1 : 0);
  }
  EXPECT_EQ(ToHex(x), "1B1A2DDB4C642438");
}

TEST(SignatureCipher, ParityBitsAreIgnored) {
  for (const KnownAnswer& c : kSubstitutionTable) {
    const Block key = FromHex<8>(c.key);
    Block allFlipped = key;
    for (std::uint8_t& byte : allFlipped) {
      byte ^= 0x01;
    }
    Block someCleared = key;
    for (std::size_t i = 0; i < someCleared.size(); i += 2) {
      someCleared[i] &= 0xFE;
    }
    KeySchedule expected{};
    signature::SignatureKeySchedule(key, expected);
    for (const Block& altered : {allFlipped, someCleared}) {
      KeySchedule actual{};
      signature::SignatureKeySchedule(altered, actual);
      EXPECT_EQ(actual, expected) << "key " << c.key << " altered to " << ToHex(altered);
      EXPECT_EQ(ToHex(Encipher(altered, FromHex<8>(c.plain))), c.cipher) << "key " << ToHex(altered);
    }
  }
}

TEST(SignatureCipher, InputAndOutputMayBeTheSameBlock) {
  const KnownAnswer& c = kSubstitutionTable[0];
  KeySchedule schedule{};
  signature::SignatureKeySchedule(FromHex<8>(c.key), schedule);
  Block block = FromHex<8>(c.plain);
  signature::SignatureCipherBlock(block, block, schedule, 1);
  EXPECT_EQ(ToHex(block), c.cipher);
  signature::SignatureCipherBlock(block, block, schedule, 0);
  EXPECT_EQ(ToHex(block), c.plain);
}

// ---------------------------------------------------------------------------------------------------------
// Hex coding

TEST(SignatureHexEncode, UpperCaseHighHalfFirstThenNul) {
  const Digest bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                        0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::array<char, kSignatureTextSize> text;
  text.fill('#');
  signature::SignatureHexEncode(bytes, text);
  EXPECT_EQ(std::string_view(text.data(), kSignatureChars), "0123456789ABCDEFFEDCBA9876543210");
  EXPECT_EQ(text[kSignatureChars], '\0');
}

TEST(SignatureHexDecode, EveryByteRoundTrips) {
  for (unsigned first = 0; first < 256; first += kDigestSize) {
    Digest bytes{};
    for (std::size_t i = 0; i < kDigestSize; ++i) {
      bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    std::array<char, kSignatureTextSize> text{};
    signature::SignatureHexEncode(bytes, text);
    Digest decoded{};
    signature::SignatureHexDecode(std::span<const char, kSignatureChars>(text.data(), kSignatureChars),
                                  decoded);
    EXPECT_EQ(decoded, bytes) << text.data();
  }
}

// Each character c, taken as signed, counts c - 48 up to '9' and c - 55 above; a byte is
// (16 * first | second) cut to 8 bits. Nothing is rejected.
TEST(SignatureHexDecode, LenientRule) {
  struct Case {
    const char* pair;
    std::uint8_t byte;
  };
  constexpr Case cases[] = {
      {"00", 0x00},
      {"09", 0x09},
      {"9A", 0x9A},
      {"FF", 0xFF},
      {"af", 0xAF},  // a first decodes like A; f second sets bit 5, already set in A0
      {"fA", 0xFA},  // a lower-case first letter alone changes nothing
      {"1a", 0x3A},  // 0x10 | 42
      {"0f", 0x2F},  // 0 | 47
      {"ff", 0xFF},  // 0x2F0 | 0x2F
      {"G0", 0x00},  // 16 * 16 = 0x100
      {"0G", 0x10},
      {"0Z", 0x23},     // 'Z' counts 35
      {"::", 0x33},     // ':' lies above '9' and counts 58 - 55
      {" 0", 0x00},     // 16 * -16 = -256
      {"0 ", 0xF0},     // -16
      {"0\x80", 0x50},  // -128 - 48 = -176 = ...FF50
      {"\x80"
       "0",
       0x00},              // 16 * -176 = ...F500
      {"\xFF\xFF", 0xFF},  // 16 * -49 | -49 = -1
      {"\xFF"
       "0",
       0xF0},  // 16 * -49 = ...FCF0
  };
  for (const Case& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < kDigestSize; ++i) {
      text += c.pair;
    }
    Digest decoded{};
    signature::SignatureHexDecode(std::span<const char, kSignatureChars>(text.data(), kSignatureChars),
                                  decoded);
    Digest expected{};
    expected.fill(c.byte);
    EXPECT_EQ(ToHex(decoded), ToHex(expected)) << "pair \"" << c.pair << '"';
  }
}

// ---------------------------------------------------------------------------------------------------------
// Create and check

// Published digests enciphered with OpenSSL's DES-ECB under the test key, half by half.
TEST(SignatureCreate, KnownSignatures) {
  EXPECT_EQ(Create(""), "1A45005AD5DA1FD316DC577E906D4BDD");
  EXPECT_EQ(Create("abc"), "469C6166D7A454D9C534B43B4758DED8");
  EXPECT_EQ(Create(std::string(56, 'a')), "23A7ACC257EE635763E63ADCF47131FD");
}

// The exports seal under a schedule made while compiling from the build's key; here the test key's, checked
// against the round keys K1 and K16 of the worked example (groups 1, 3, 5, 7 in the first word, 2, 4, 6, 8
// in the second), then used the way the exports use it.
TEST(SignatureCreate, UnderAScheduleMadeWhileCompiling) {
  constexpr KeySchedule kSchedule = [] {
    KeySchedule schedule{};
    signature::SignatureKeySchedule(kTestKey, schedule);
    return schedule;
  }();
  // K1 = 000110 110000 001011 101111 111111 000111 000001 110010
  static_assert(kSchedule[0] == std::array<std::uint32_t, 2>{0x060B3F01, 0x302F0732});
  // K16 = 110010 110011 110110 001011 000011 100001 011111 110101
  static_assert(kSchedule[15] == std::array<std::uint32_t, 2>{0x3236031F, 0x330B2135});

  const struct {
    std::string text;
    const char* signature;
  } cases[] = {
      {"", "1A45005AD5DA1FD316DC577E906D4BDD"},
      {"abc", "469C6166D7A454D9C534B43B4758DED8"},
      {std::string(56, 'a'), "23A7ACC257EE635763E63ADCF47131FD"},
  };
  for (const auto& c : cases) {
    std::array<char, kSignatureTextSize> buffer{};
    EXPECT_EQ(signature::SignatureCreate(c.text.c_str(), kSchedule, buffer.data()), buffer.data());
    EXPECT_STREQ(buffer.data(), c.signature) << "text of " << c.text.size() << " bytes";
    EXPECT_EQ(signature::SignatureCheck(c.text.c_str(), c.signature, kSchedule), 1);
    EXPECT_EQ(signature::SignatureCheck((c.text + "!").c_str(), c.signature, kSchedule), 0);
  }
}

TEST(SignatureCreate, WritesExactly33BytesWhateverTheBufferHeld) {
  std::string first;
  for (const unsigned char fill : {0x00, 0xA5, 0xFF}) {
    std::array<char, 64> buffer;
    buffer.fill(static_cast<char>(fill));
    char* result = signature::SignatureCreate("some text", kTestKey, buffer.data());
    EXPECT_EQ(result, buffer.data());
    for (std::size_t i = 0; i < kSignatureChars; ++i) {
      EXPECT_TRUE((buffer[i] >= '0' && buffer[i] <= '9') || (buffer[i] >= 'A' && buffer[i] <= 'F'))
          << "character " << i << " is " << static_cast<int>(buffer[i]);
    }
    EXPECT_EQ(buffer[kSignatureChars], '\0');
    for (std::size_t i = kSignatureTextSize; i < buffer.size(); ++i) {
      EXPECT_EQ(static_cast<unsigned char>(buffer[i]), fill) << "byte " << i << " was touched";
    }
    if (first.empty()) {
      first = buffer.data();
    }
    EXPECT_EQ(std::string(buffer.data()), first) << "fill " << static_cast<int>(fill);
  }
}

TEST(SignatureCheck, AcceptsItsOwnSignatures) {
  const std::vector<std::string> texts{
      "",
      "abc",
      std::string(55, 'a'),
      std::string(56, 'a'),
      std::string(63, 'a'),
      std::string(64, 'a'),
      "\xC4\xD6\xDC\xE4\xF6\xFC\xDF \x80\xFF",  // bytes above 0x7F, as in code page 1252
      std::string(1000, 'z'),
      std::string(65535, 'y'),
      std::string(65536, 'w'),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(Check(text, Create(text)), 1) << "text of " << text.size() << " bytes";
  }
}

TEST(SignatureCheck, AnyChangedByteFails) {
  for (const std::size_t length : {std::size_t{1}, std::size_t{60}, std::size_t{130}}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text += static_cast<char>('A' + i % 26);
    }
    const std::string sealed = Create(text);
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_EQ(Check(changed, sealed), 0) << "length " << length << ", byte " << i;
    }
    EXPECT_EQ(Check(text + "!", sealed), 0) << "length " << length << " plus one byte";
    EXPECT_EQ(Check(text.substr(0, length - 1), sealed), 0) << "length " << length << " less one byte";
  }
  std::string longest(65535, 'k');
  const std::string sealed = Create(longest);
  for (const std::size_t i : {std::size_t{0}, std::size_t{32768}, std::size_t{65534}}) {
    std::string changed = longest;
    changed[i] = 'l';
    EXPECT_EQ(Check(changed, sealed), 0) << "65535 bytes, byte " << i;
  }
}

// The format seals only the first (length mod 65536) bytes; this pins that, since changing it would
// invalidate every signature already issued.
TEST(SignatureCheck, BytesBeyondTheCountedLengthAreNotSealed) {
  EXPECT_EQ(Create(std::string(65536, 'w')), Create(""));
  EXPECT_EQ(Create("abc" + std::string(65536, 'w')), Create("abc"));
  std::string text(65536 + 10, 'v');
  const std::string sealed = Create(text);
  text[65540] = 'u';
  EXPECT_EQ(Check(text, sealed), 1);
}

TEST(SignatureCheck, CharactersAfterThe32ndAreIgnored) {
  const std::string sealed = Create("abc");
  EXPECT_EQ(Check("abc", sealed + "X"), 1);
  EXPECT_EQ(Check("abc", sealed + sealed), 1);
  EXPECT_EQ(Check("abc", sealed + "\xFF\x01 trailing text"), 1);
}

// Each short text is copied into a heap block of exactly its size, so reading past its NUL shows as a
// heap-buffer-overflow under AddressSanitizer.
TEST(SignatureCheck, ShorterSignatureTextFailsWithoutReadingPastItsEnd) {
  const std::string sealed = Create("abc");
  for (std::size_t length = 0; length < kSignatureChars; ++length) {
    auto text = std::make_unique<char[]>(length + 1);
    std::memcpy(text.get(), sealed.data(), length);
    text[length] = '\0';
    EXPECT_EQ(signature::SignatureCheck("abc", text.get(), kTestKey), 0) << "length " << length;
  }
}

TEST(SignatureCheck, WrongSignatureOrKeyFails) {
  const std::string sealed = Create("abc");
  EXPECT_EQ(Check("abd", sealed), 0);
  EXPECT_EQ(Check("abc", Create("abd")), 0);
  for (std::size_t i = 0; i < kSignatureChars; ++i) {
    std::string changed = sealed;
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_EQ(Check("abc", changed), 0) << "character " << i;
  }
  // One key bit that counts (bit 7 of byte 3) changed.
  std::array<std::uint8_t, kKeySize> otherKey = kTestKey;
  otherKey[3] ^= 0x02;
  EXPECT_NE(Create("abc", otherKey), sealed);
  EXPECT_EQ(Check("abc", sealed, otherKey), 0);
}

// Seals a digest as SignatureCreate does: each half enciphered on its own under the test key, then hex.
std::string SealOfDigest(const Digest& digest) {
  using signature::kBlockSize;
  KeySchedule schedule{};
  signature::SignatureKeySchedule(kTestKey, schedule);
  Digest sealed{};
  for (std::size_t half = 0; half < kDigestSize; half += kBlockSize) {
    signature::SignatureCipherBlock(
        std::span<const std::uint8_t, kBlockSize>(digest.data() + half, kBlockSize),
        std::span<std::uint8_t, kBlockSize>(sealed.data() + half, kBlockSize), schedule, 1);
  }
  std::array<char, kSignatureTextSize> text{};
  signature::SignatureHexEncode(sealed, text);
  return std::string(text.data());
}

// A forged seal that opens to the right digest but for one bit: changing a signature character changes a
// whole deciphered half, so only this shows that every one of the 16 bytes is compared.
TEST(SignatureCheck, SealOfADigestOneBitOffFails) {
  for (const std::string& text :
       {std::string(""), std::string("abc"), std::string(63, 'a'), std::string("Rechnung 4711")}) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
    const Digest digest = DigestOf(text);
    ASSERT_EQ(SealOfDigest(digest), Create(text)) << "not sealed the way SignatureCreate seals";
    for (std::size_t i = 0; i < kDigestSize; ++i) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        Digest forged = digest;
        forged[i] = static_cast<std::uint8_t>(forged[i] ^ (1u << bit));
        EXPECT_EQ(Check(text, SealOfDigest(forged)), 0)
            << "digest byte " << i << " (cipher half " << i / signature::kBlockSize << "), bit " << bit;
      }
    }
  }
}

TEST(SignatureCheck, KeysDifferingOnlyInParityBitsAreTheSameKey) {
  std::array<std::uint8_t, kKeySize> flipped = kTestKey;
  for (std::uint8_t& byte : flipped) {
    byte ^= 0x01;
  }
  std::array<std::uint8_t, kKeySize> someFlipped = kTestKey;
  someFlipped[0] ^= 0x01;
  someFlipped[5] ^= 0x01;
  for (const std::string& text : {std::string(""), std::string("abc"), std::string(300, 'p')}) {
    const std::string sealed = Create(text);
    EXPECT_EQ(Create(text, flipped), sealed);
    EXPECT_EQ(Create(text, someFlipped), sealed);
    EXPECT_EQ(Check(text, sealed, flipped), 1);
  }
}

char LowerCase(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

// A pair whose first letter is lower case decodes unchanged; one whose second letter is lower case gains
// bit 5, so it still decodes unchanged only when the byte has bit 5 set (first digit 2, 3, 6, 7, A, B, E
// or F). The check succeeds exactly when every pair decodes unchanged.
TEST(SignatureCheck, LowerCaseLetters) {
  bool sawAccepted = false;
  bool sawRejected = false;
  for (int n = 0; n < 16; ++n) {
    const std::string text = "text " + std::to_string(n);
    const std::string sealed = Create(text);

    std::string firstLower = sealed;
    std::string allLower = sealed;
    bool allUnchanged = true;
    for (std::size_t pair = 0; pair < kDigestSize; ++pair) {
      const std::size_t high = 2 * pair;
      const std::size_t low = high + 1;
      firstLower[high] = LowerCase(firstLower[high]);
      allLower[high] = LowerCase(allLower[high]);
      allLower[low] = LowerCase(allLower[low]);
      if (sealed[low] < 'A') {
        continue;
      }
      const bool unchanged = (HexValue(sealed[high]) & 0x2) != 0;
      allUnchanged = allUnchanged && unchanged;
      std::string oneLower = sealed;
      oneLower[low] = LowerCase(oneLower[low]);
      EXPECT_EQ(Check(text, oneLower), unchanged ? 1 : 0) << oneLower;
      (unchanged ? sawAccepted : sawRejected) = true;
    }
    EXPECT_EQ(Check(text, firstLower), 1) << firstLower;
    EXPECT_EQ(Check(text, allLower), allUnchanged ? 1 : 0) << allLower;
  }
  // The texts above give pairs of both kinds.
  EXPECT_TRUE(sawAccepted);
  EXPECT_TRUE(sawRejected);
}

}  // namespace
