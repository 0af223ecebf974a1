// Authentication challenges: the values of a 401 response's WWW-Authenticate
// headers, each a scheme followed by comma-separated name=value parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image {

/// An authentication challenge: scheme and parameter names lower-cased.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};

/// Reads one WWW-Authenticate value: a scheme token, then parameters whose
/// value is a token or a quoted string with backslash escapes. The
/// parameters end at the first malformed one. nullopt when no scheme token
/// begins the value.
std::optional<Challenge> ParseChallenge(std::string_view value);

/// The challenge of a 401's WWW-Authenticate values: the first that parses
/// with scheme basic or bearer, else the first that parses; when none
/// parses, a challenge whose scheme is the first raw value ("" if none).
Challenge PickChallenge(const std::vector<std::string>& values);

/// The parameters as "map[k1:v1 k2:v2]", names in byte order.
std::string FormatChallengeParams(const std::map<std::string, std::string>& params);

}  // namespace image
