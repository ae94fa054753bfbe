// Command-line arguments of the host caller tool: argument kinds, escaped texts, integers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostcall {

struct ArgKind {
  char kind;                 // one of t i u w o h b (see export_table.h)
  std::uint32_t bufferSize;  // for 'b' only
};

// Splits a kinds string such as "tb33" into its arguments; false when it is malformed.
bool ParseKinds(std::string_view kinds, std::vector<ArgKind>& out);

// Decodes \r \n \t \\ \0 and \xHH in a text given on the command line; false on a bad escape.
// \0 ends the text early, so that a text can be shorter than its buffer.
bool DecodeText(std::string_view in, std::string& out);

// A 32-bit value in decimal (optionally negative) or 0x hexadecimal; false when malformed
// or out of the 32-bit range.
bool ParseInt32(std::string_view in, std::uint32_t& value);

// Quotes a text for printing: printable ASCII as it is, everything else escaped.
std::string QuoteText(std::string_view text);

}  // namespace hostcall
