// WWW-Authenticate challenges, on header values split from the input at
// line feeds.
//
// Properties of ParseChallenge, for a value that parses:
// - the scheme and the parameter names are non-empty lower-case tokens;
// - the challenge written again (the scheme, then name=value pairs joined by
//   ", ", a value quoted with backslash escapes unless it is a non-empty
//   token) parses to the same challenge;
// PickChallenge returns the first parsed challenge with scheme basic or
// bearer, else the first parsed one, else the first raw value as scheme.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "registry/auth_challenge.h"

namespace image::fuzzing {
namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiAlnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsLowerToken(std::string_view s) { return IsToken(s) && LowerAscii(s) == s; }

std::string Write(const Challenge& c) {
  std::string out = c.scheme;
  bool first = true;
  for (const auto& [name, value] : c.params) {
    out += first ? " " : ", ";
    first = false;
    out += name;
    out += '=';
    if (IsToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char ch : value) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out;
}

bool Same(const Challenge& a, const Challenge& b) { return a.scheme == b.scheme && a.params == b.params; }

void Run(std::string_view input) {
  const std::vector<std::string> values = SplitAll(input, '\n');
  std::vector<Challenge> parsed;
  for (const std::string& value : values) {
    std::optional<Challenge> c = ParseChallenge(value);
    if (!c) continue;
    Check(IsLowerToken(c->scheme), "the scheme is a lower-case token", c->scheme);
    for (const auto& [name, param] : c->params) {
      Check(IsLowerToken(name), "parameter names are lower-case tokens", name);
    }
    const std::string written = Write(*c);
    const std::optional<Challenge> again = ParseChallenge(written);
    Check(again.has_value() && Same(*again, *c), "a challenge written again parses to itself", written);
    const std::string shown = FormatChallengeParams(c->params);
    Check(shown.starts_with("map[") && shown.ends_with("]"), "parameters print as a map", shown);
    parsed.push_back(std::move(*c));
  }

  Challenge expected{values.empty() ? std::string() : values.front(), {}};
  if (!parsed.empty()) expected = parsed.front();
  for (const Challenge& c : parsed) {
    if (c.scheme == "basic" || c.scheme == "bearer") {
      expected = c;
      break;
    }
  }
  Check(Same(PickChallenge(values), expected), "PickChallenge prefers basic and bearer, then the first");
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
