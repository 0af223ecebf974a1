// The wall clock, for the few records that say when something happened.
#pragma once

#include <string>

namespace image {

/// The current time in UTC as RFC 3339 with whole seconds,
/// "2027-01-04T23:34:14Z".
std::string UtcTimestampNow();

}  // namespace image
