/*
 * Cuts one text into views of host and port, beginning with the whole text as host so that an
 * early return still gives a usable result.
 */
#include "http/host_port.h"

#include <string>

#include "base/text.h"

namespace image {

Result<HostPort> SplitHostPort(std::string_view text, const HostPortRules& rules) {
  HostPort out{text, {}, false};
  if (text.starts_with('[')) {
    size_t close = rules.bracket_closes_at_last ? text.rfind(']') : text.find(']');
    if (close == std::string_view::npos) {
      if (!rules.lenient_brackets) return Fail("missing ']' in host");
      return out;
    }
    // "[::1]:5000" gives host "[::1]" and port "5000"; "[::1]:" sets has_port with an empty port.
    out.host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        if (!rules.lenient_brackets) return Fail("invalid port after host");
        return out;
      }
      out.has_port = true;
      out.port = after.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // For "::1" the last colon is at 2 and the first at 0, so nothing is split.
    if (rules.single_colon_only && text.find(':') != colon) return out;
    out.host = text.substr(0, colon);
    out.port = text.substr(colon + 1);
    out.has_port = true;
  }
  if (rules.digits_only_port && !IsDigits(out.port)) {
    return Fail("invalid port " + Quote(out.port) + " after host");
  }
  return out;
}

}  // namespace image
