// Text helpers: quoting in the tool's %q form, UTF-8 decoding, Unicode
// white-space trimming and simple case folding, small ASCII and hexadecimal
// helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace image {

/// One UTF-8 decoding step. An invalid or truncated sequence decodes as
/// U+FFFD with size 1 and valid false. Empty input gives size 0.
struct DecodedRune {
  char32_t rune = 0;
  size_t size = 0;
  bool valid = false;
};
DecodedRune DecodeRune(std::string_view s);

/// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past
/// U+10FFFF).
void AppendRune(std::string& out, char32_t r);

/// Printable: Unicode general category L, M, N, P or S, or U+0020.
bool IsPrintable(char32_t r);

/// Unicode White_Space property.
bool IsSpace(char32_t r);

/// %q of a text: double quotes; \" and \\; \a \b \f \n \r \t \v; other
/// controls and DEL as \xHH; invalid UTF-8 bytes as \xHH; other
/// non-printable characters as \uHHHH or \UHHHHHHHH; printable ones as is.
std::string Quote(std::string_view s);

/// %q of a single byte: the character between single quotes, escaped as by
/// Quote except that ' rather than " takes a backslash. A byte of 0x80 or
/// more stands for the character of that code point.
std::string QuoteByte(unsigned char c);

/// Removes White_Space characters at both ends; invalid UTF-8 stops the
/// trimming at the first invalid byte (from either end).
std::string_view TrimSpace(std::string_view s);

/// Removes blanks (space, tab) in front and blanks and line ends (CR, LF)
/// behind: the trimming of a header line's name and value, or of a list
/// entry.
std::string_view TrimBlanks(std::string_view s);

/// The sixteen lower-case hexadecimal digits, in the order of their values.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
/// The hexadecimal digits in upper case (percent-encoding writes these).
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

/// Value of a hexadecimal digit of either case, or -1 for any other byte.
int HexValue(char c);

/// Appends the low `digits` hexadecimal digits of `value` in lower case, the
/// most significant first ("00e9" for 0xE9 and 4 digits).
void AppendLowerHex(std::string& out, uint32_t value, int digits);

/// `bytes` as two lowercase hexadecimal digits each.
std::string LowerHex(std::span<const unsigned char> bytes);

/// `c` lowered when it is an ASCII letter A-Z, else unchanged.
constexpr char LowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Copy of `s` with ASCII letters A-Z lowered; other bytes unchanged.
std::string LowerAscii(std::string_view s);

/// Whether `a` and `b` are equal once ASCII letters are lowered.
bool EqualFoldAscii(std::string_view a, std::string_view b);

/// Whether `a` and `b` are equal under Unicode simple case folding (each
/// character compared by its simple case folding). Invalid UTF-8 bytes
/// compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

/// The texts of `parts` with `separator` between each two of them ("" for none).
std::string JoinStrings(std::span<const std::string> parts, std::string_view separator);

/// Whether `c` is an ASCII digit 0-9.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// Whether `c` is an ASCII letter a-z or A-Z.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Whether `c` is an ASCII letter or digit.
constexpr bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsDigit(c); }

/// Whether every byte of `s` is an ASCII digit (true for "").
bool IsDigits(std::string_view s);

}  // namespace image
