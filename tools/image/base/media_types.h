// Media types that layers beside each other both name: the attestation
// formats (attest/) and the registry side that carries them (oci/).
#pragma once

#include <string_view>

namespace image {

/// The media type of a Sigstore bundle v0.3, and the artifact type of the
/// referrer manifest that attaches one.
inline constexpr std::string_view kSigstoreBundleMediaType = "application/vnd.dev.sigstore.bundle.v0.3+json";

}  // namespace image
