// IMAGE_HTTP_TIMEOUT values.
//
// Properties:
// - a value is accepted exactly when it is digits with up to three decimals
//   after a point and names 0.001 to 86400 seconds;
// - the bound accepted is the value's own: written back in seconds with its
//   decimals (no leading zeros, no zero decimals), it is the value written
//   so;
// - a refusal quotes the value in the one message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "http/http_transport.h"

namespace image::fuzzing {
namespace {

// "2.5" for 2500 ms, "60" for 60000 ms, "0.001" for 1 ms.
std::string SecondsText(int64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string decimals = std::to_string(1000 + ms % 1000).substr(1);
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return text;
}

// `value` (digits with an optional point and decimals) without leading
// zeros and without trailing zero decimals.
std::string Canonical(std::string_view value) {
  const size_t point = value.find('.');
  std::string whole(value.substr(0, point));
  std::string decimals(point == std::string_view::npos ? "" : value.substr(point + 1));
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  return decimals.empty() ? whole : whole + "." + decimals;
}

// Whether the canonical number `canonical` lies in [0.001, 86400].
bool InRange(const std::string& canonical) {
  const std::string whole = canonical.substr(0, canonical.find('.'));
  if (whole.size() > 5) return false;
  if (std::stoi(whole) > 86400) return false;
  if (whole == "86400") return canonical == "86400";
  return canonical != "0";
}

void Run(std::string_view input) {
  static const std::regex kGrammar("[0-9]+(\\.[0-9]{1,3})?");
  const std::string value(input);
  const bool want = std::regex_match(value, kGrammar) && InRange(Canonical(value));
  const Result<std::chrono::milliseconds> got = ParseHttpTimeout(input);
  Check(got.has_value() == want, want ? "a bound in the grammar and range is accepted" : "a refusal", value);
  if (got) {
    Check(got->count() >= 1 && got->count() <= 86400000, "the bound lies in the range", value);
    Check(SecondsText(got->count()) == Canonical(value), "the bound is the value's", value);
    return;
  }
  Check(got.error().message == "IMAGE_HTTP_TIMEOUT " + Quote(input) + " is not a number of seconds from 0.001 to 86400",
        "refusal message", got.error().message);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
