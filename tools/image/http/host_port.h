// Splitting a "host:port" text. The readers of such texts (URL authorities,
// keys of credential files, registry components of references, NO_PROXY
// entries) differ in a few deliberate ways; they share one splitter and name
// their differences in HostPortRules.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace image {

struct HostPortRules {
  /// A host in brackets ("[::1]") ends at the last "]" rather than the first.
  bool bracket_closes_at_last = false;
  /// A "[" without its "]" makes the whole text the host, and text after the
  /// "]" that does not begin with ":" is dropped; without this rule both fail.
  bool lenient_brackets = false;
  /// A text without brackets is split only when it holds exactly one ":" (an
  /// IPv6 address written without brackets is all host); without this rule
  /// it is split at its last ":".
  bool single_colon_only = false;
  /// The port must consist of decimal digits (it may be empty).
  bool digits_only_port = false;
};

struct HostPort {
  std::string_view host;  // an IPv6 literal keeps its brackets
  std::string_view port;  // without the ":"; possibly empty
  bool has_port = false;  // a ":" introduced a port, possibly an empty one
};

/// Splits `text` into host and port under `rules`; both views point into
/// `text`. Errors: "missing ']' in host", "invalid port after host" (text
/// after the "]" that does not begin with ":"), "invalid port %q after host"
/// (a port that is not all digits, under digits_only_port).
Result<HostPort> SplitHostPort(std::string_view text, const HostPortRules& rules);

}  // namespace image
