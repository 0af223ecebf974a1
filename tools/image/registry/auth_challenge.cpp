/*
 * Reads challenges by consuming a string_view from the front: each helper takes its piece off the
 * view, and ParseChallenge strings them together into a scheme and parameters. PickChallenge
 * parses every header value before choosing one. For example, `Bearer realm="r", service=s` gives
 * scheme "bearer" with realm "r" and service "s".
 */
#include "registry/auth_challenge.h"

#include "base/text.h"

namespace image {
namespace {

bool IsTokenChar(char c) {
  if (IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// Returns "" and leaves the view unmoved when no token character is in front; callers use that as
// their end or error signal.
std::string TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string token(s.substr(0, n));
  s.remove_prefix(n);
  return token;
}

// A quoted string with backslash escapes, at s[0] == '"'.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\') {
      // Skips the backslash so that the next character is taken literally, even a quote; one that
      // ends the input leaves the string unterminated.
      if (++i == s.size()) return std::nullopt;
    }
    out += s[i];
  }
  return std::nullopt;
}

}  // namespace

std::optional<Challenge> ParseChallenge(std::string_view s) {
  Challenge c;
  SkipSpace(s);
  c.scheme = LowerAscii(TakeToken(s));
  if (c.scheme.empty()) return std::nullopt;
  for (;;) {
    SkipSpace(s);
    std::string name = LowerAscii(TakeToken(s));
    // Also reached after a trailing comma; the parameters read so far are kept.
    if (name.empty()) break;
    SkipSpace(s);
    if (s.empty() || s[0] != '=') break;
    s.remove_prefix(1);
    SkipSpace(s);
    std::string value;
    if (!s.empty() && s[0] == '"') {
      std::optional<std::string> quoted = TakeQuoted(s);
      if (!quoted) break;
      value = std::move(*quoted);
    } else {
      value = TakeToken(s);
      if (value.empty()) break;
    }
    // A repeated name keeps its last value.
    c.params[name] = std::move(value);
    SkipSpace(s);
    if (s.empty() || s[0] != ',') break;
    s.remove_prefix(1);
  }
  return c;
}

Challenge PickChallenge(const std::vector<std::string>& values) {
  std::vector<Challenge> parsed;
  for (const std::string& v : values) {
    if (std::optional<Challenge> c = ParseChallenge(v)) parsed.push_back(std::move(*c));
  }
  for (const Challenge& c : parsed) {
    if (c.scheme == "basic" || c.scheme == "bearer") return c;
  }
  // An unsupported scheme is still returned, leaving the caller to decide on it.
  if (!parsed.empty()) return parsed.front();
  return Challenge{values.empty() ? std::string() : values.front(), {}};
}

std::string FormatChallengeParams(const std::map<std::string, std::string>& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + value;
  }
  return out + "]";
}

}  // namespace image
