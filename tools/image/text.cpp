#include "text.h"

namespace image {

// Placeholder until the full quoting rules land.
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace image
