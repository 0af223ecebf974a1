/*
 * Formats the system clock's current second as UTC text, whatever time zone the process runs in.
 */
#include "sys/clock.h"

#include <ctime>

namespace image {

std::string UtcTimestampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace image
