// Portable probe functions: built into emu32_probe.dll and natively into the oracle library, so
// that the emulated i686 results can be compared with the native ones.
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define PROBE_EXPORT extern "C" __cdecl
#else
#define PROBE_EXPORT extern "C"
#endif

// Order and sign of the arguments show in the result.
PROBE_EXPORT std::int32_t Subtract(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Low and high words of a double computed from a and b: they differ from the native result as
// soon as the x87 unit works at another precision than double's 53 bits.
PROBE_EXPORT std::uint32_t DoubleBits(std::uint32_t a, std::uint32_t b, std::int32_t high) {
  volatile double x = static_cast<double>(a) / static_cast<double>(b | 1u);
  volatile double y = x * x + 1.0 / 3.0;
  double z = y;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &z, sizeof bits);
  return static_cast<std::uint32_t>(high ? bits >> 32 : bits);
}
