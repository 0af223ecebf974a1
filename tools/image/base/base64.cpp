/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time through
 * a 24-bit number. The decoder looks characters up in a table built at compile time from the
 * encoder's alphabet, so the two cannot disagree. It accepts just one spelling for each byte
 * string and reports the offset at which a text departs from it.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace image {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero is the value of "A", so bytes outside the alphabet need a mark of their own.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

Error IllegalAt(size_t offset) {
  return MakeError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" alone gives 0x4D0000, so 19 and 16, written
    // "TQ==".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of four characters; the last may end in one or two "=".
    uint32_t v = 0;
    size_t have = 0;
    for (; have < 4; ++have) {
      size_t at = i + have;
      if (at >= text.size()) return Fail(IllegalAt(at));
      // A plain char may be negative from 0x80 up and would then index outside the table.
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '=') break;
      int8_t d = kDecode[c];
      if (d < 0) return Fail(IllegalAt(at));
      v = v << 6 | static_cast<uint32_t>(d);
    }
    if (have == 4) {
      out += static_cast<char>(v >> 16 & 0xff);
      out += static_cast<char>(v >> 8 & 0xff);
      out += static_cast<char>(v & 0xff);
      i += 4;
      continue;
    }
    // Padding at position `have` (0..3) of the quantum.
    size_t pad_at = i + have;
    // One character carries six bits, less than a byte, so padding needs at least two before it.
    if (have < 2) return Fail(IllegalAt(pad_at));
    if (have == 2) {
      if (pad_at + 1 >= text.size() || text[pad_at + 1] != '=') return Fail(IllegalAt(pad_at + 1));
      if (pad_at + 2 != text.size()) return Fail(IllegalAt(pad_at + 2));
      // Two characters hold 12 bits and only the upper 8 are data. "TQ==" passes, while "TR=="
      // leaves a 1 in the low four bits and fails at its second character.
      if ((v & 0xf) != 0) return Fail(IllegalAt(pad_at - 1));
      out += static_cast<char>(v >> 4 & 0xff);
    } else {
      if (pad_at + 1 != text.size()) return Fail(IllegalAt(pad_at + 1));
      // Three characters hold 18 bits for two bytes, which leaves two that must be zero.
      if ((v & 0x3) != 0) return Fail(IllegalAt(pad_at - 1));
      out += static_cast<char>(v >> 10 & 0xff);
      out += static_cast<char>(v >> 2 & 0xff);
    }
    return out;
  }
  return out;
}

}  // namespace image
