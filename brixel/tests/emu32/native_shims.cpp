// The native reference for the emulated exports: portable family sources behind extern "C"
// functions that the tests call through ctypes.
//
// The signature functions use the key the i686 build embeds (the same generated header), so
// the tests compare both builds without the key itself ever reaching them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "signature.h"
#include "signature_key.h"
#include "text.h"

extern "C" {

char* NativeCreateSignature(const char* text, char* buffer) {
  return signature::SignatureCreate(text, kSignatureKey, buffer);
}

int NativeCheckSignature(const char* text, const char* signatureText) {
  return signature::SignatureCheck(text, signatureText, kSignatureKey);
}

// The digest a signature text seals under the build's key: published digests can then be
// checked against the emulated seals whatever the key is.
void NativeOpenSignature(const char* signatureText, std::uint8_t* digest) {
  std::array<std::uint8_t, signature::kDigestSize> sealed{};
  signature::SignatureHexDecode(
      std::span<const char, signature::kSignatureChars>(signatureText, signature::kSignatureChars), sealed);
  signature::KeySchedule schedule{};
  signature::SignatureKeySchedule(kSignatureKey, schedule);
  for (std::size_t half = 0; half < signature::kDigestSize; half += signature::kBlockSize) {
    signature::SignatureCipherBlock(
        std::span<const std::uint8_t, signature::kBlockSize>(sealed.data() + half, signature::kBlockSize),
        std::span<std::uint8_t, signature::kBlockSize>(digest + half, signature::kBlockSize), schedule, 0);
  }
}

// The text exports' results: each returns the size the export asks of the host and writes the
// text when it fits into `size` bytes.
std::uint32_t NativeSearchAndReplace(const char* source, const char* search, const char* replacement,
                                     char* out, std::uint32_t size) {
  const std::uint32_t need = text::SearchAndReplaceSize(source, search, replacement);
  if (need != 0 && need <= size) text::SearchAndReplaceWrite(source, search, replacement, out, need);
  return need;
}

std::uint32_t NativeLineBreak(const char* source, std::int32_t width, char* out, std::uint32_t size) {
  const std::uint32_t need = text::LineBreakSize(std::strlen(source), width);
  if (need != 0 && need <= size) text::LineBreakWrite(source, width, out, need);
  return need;
}

// glibc's regex, in the locale the caller set.
std::int32_t NativePatternSearch(const char* source, const char* pattern, std::int32_t* start,
                                 std::int32_t* length) {
  return text::PatternSearch(source, pattern, start, length);
}

}  // extern "C"
