// Command-line arguments of the host caller tool.
#include "host_args.h"

#include <cstdio>

namespace hostcall {

namespace {

// Converts between command-line text and the values hostcall passes and prints. The three parsers
// return false at the first malformed piece; ParseKinds and DecodeText clear their output first
// and may leave a partial result in it, while ParseInt32 writes its value only on success.
// QuoteText goes the other way, using escapes that DecodeText mostly shares.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseKinds(std::string_view kinds, std::vector<ArgKind>& out) {
  out.clear();
  for (std::size_t i = 0; i < kinds.size();) {
    char kind = kinds[i++];
    if (kind == 'b') {
      std::uint64_t size = 0;
      std::size_t digits = 0;
      // Nine digits always fit into 32 bits. A tenth is left for the outer loop, which rejects it
      // because a digit is no kind.
      while (i < kinds.size() && kinds[i] >= '0' && kinds[i] <= '9' && digits < 9) {
        size = size * 10 + static_cast<std::uint64_t>(kinds[i++] - '0');
        ++digits;
      }
      if (digits == 0 || size == 0) return false;
      out.push_back({kind, static_cast<std::uint32_t>(size)});
    } else if (std::string_view("tiuwoh").find(kind) != std::string_view::npos) {
      out.push_back({kind, 0});
    } else {
      return false;
    }
  }
  return true;
}

bool DecodeText(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      // Accepted only as the last escape; no NUL is appended to the text.
      case '0': return i + 1 == in.size();
      case 'x': {
        if (i + 2 >= in.size()) return false;
        int high = hex_value(in[i + 1]);
        int low = hex_value(in[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool ParseInt32(std::string_view in, std::uint32_t& value) {
  bool negative = false;
  std::size_t i = 0;
  unsigned base = 10;
  if (!in.empty() && in[0] == '-') {
    negative = true;
    i = 1;
  }
  if (in.size() >= i + 2 && in[i] == '0' && (in[i + 1] == 'x' || in[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == in.size()) return false;
  std::uint64_t v = 0;
  for (; i < in.size(); ++i) {
    int d = hex_value(in[i]);
    // hex_value also knows letters, so the base check is what rejects the 'a' in "12a".
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    v = v * base + static_cast<unsigned>(d);
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot overflow.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (negative) {
    if (v > 0x80000000ull) return false;
    // Two's complement cut to 32 bits: "-1" becomes 0xFFFFFFFF, and "-2147483648" becomes
    // 0x80000000, the largest magnitude allowed.
    v = (~v + 1) & 0xFFFFFFFFull;
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned so that a byte such as 0x84 prints as \x84 and is not sign-extended.
  for (unsigned char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        }
    }
  }
  return out + "\"";
}

}  // namespace hostcall
