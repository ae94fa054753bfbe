// libFuzzer target: CheckSignature on any text and any signature text (any length, any bytes)
// reads nothing past either NUL and agrees with a model: the signature text must hold 32
// characters before its NUL, and they must decode, character by character as the format counts
// them, to the same 16 bytes as the seal that CreateSignature writes for the text.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "signature.h"

namespace {

using signature::kDigestSize;
using signature::kKeySize;
using signature::kSignatureChars;
using signature::kSignatureTextSize;

// One character's value: the byte as a signed number, minus 48 up to '9', else minus 55.
int ModelValue(char c) {
  const int signedChar = static_cast<signed char>(c);
  return signedChar <= '9' ? signedChar - 48 : signedChar - 55;
}

std::array<std::uint8_t, kDigestSize> ModelDecode(const char* text) {
  std::array<std::uint8_t, kDigestSize> bytes{};
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(((ModelValue(text[2 * i]) * 16) | ModelValue(text[2 * i + 1])) & 0xFF);
  }
  return bytes;
}

// Up to the next NUL, and the input after it.
std::string_view TakeText(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view text = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return text;
}

// The text and its NUL at the end of a heap block of exactly that size: a read past the NUL is an
// ASan report.
std::unique_ptr<char[]> ExactCopy(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

// Input: a mode byte, the 8 key bytes, the text up to a NUL, then the signature text. With bit 0
// of the mode set, the signature text is the text's own seal with the rest of the input applied as
// (position, byte) edits, so that near matches (lower case, a NUL inside, other digits) come up.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kKeySize) return 0;
  const std::uint8_t mode = data[0];
  std::array<std::uint8_t, kKeySize> key{};
  std::memcpy(key.data(), data + 1, kKeySize);
  std::string_view input(reinterpret_cast<const char*>(data + 1 + kKeySize), size - 1 - kKeySize);
  const auto text = ExactCopy(TakeText(input));

  std::array<char, kSignatureTextSize> seal{};
  if (signature::SignatureCreate(text.get(), key, seal.data()) != seal.data()) std::abort();
  if (std::strlen(seal.data()) != kSignatureChars) std::abort();
  if (signature::SignatureCheck(text.get(), seal.data(), key) != 1) std::abort();

  std::string candidate;
  if ((mode & 1) != 0) {
    candidate.assign(seal.data(), kSignatureChars);
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
      const std::size_t position = static_cast<unsigned char>(input[i]) % (kSignatureChars + 2);
      if (position >= candidate.size()) {
        candidate.push_back(input[i + 1]);
      } else {
        candidate[position] = input[i + 1];
      }
    }
    candidate.resize(std::strlen(candidate.c_str()));  // a NUL put inside ends the text there
  } else {
    candidate.assign(TakeText(input));
  }
  const auto signatureText = ExactCopy(candidate);

  int expected = 0;
  if (candidate.size() >= kSignatureChars) {
    expected = ModelDecode(signatureText.get()) == ModelDecode(seal.data()) ? 1 : 0;
  }
  if (signature::SignatureCheck(text.get(), signatureText.get(), key) != expected) std::abort();

  // The decoding on its own, on the first 32 characters when there are that many.
  if (candidate.size() >= kSignatureChars) {
    std::array<std::uint8_t, kDigestSize> bytes{};
    signature::SignatureHexDecode(
        std::span<const char, kSignatureChars>(signatureText.get(), kSignatureChars), bytes);
    if (bytes != ModelDecode(signatureText.get())) std::abort();
  }
  return 0;
}
