// The CycloneDX 1.5 SBOM of a release binary, from the Go build information
// it carries: the main module as the application, one library per
// dependency module, and the build settings as properties.
//
// The document, compact, members in this order:
//   bomFormat "CycloneDX", specVersion "1.5", serialNumber, version 1,
//   metadata {timestamp, component}, components [...], dependencies [...].
// - serialNumber: "urn:uuid:" and the name-based (version 5, SHA-1) UUID of
//   the platform manifest's digest text in kSbomSerialNamespace: one image,
//   one serial number, whenever the document is made.
// - metadata.component: type "application", bom-ref and purl the main
//   module's package URL at the release version (module_purl.h), name its
//   path, version the release version, hashes [{"alg":"SHA-256","content":
//   the binary's SHA-256}], and properties: cdx:gomod:build:env:GOOS,
//   :GOARCH, :CGO_ENABLED (each when recorded), cdx:gomod:build:env:GOVERSION
//   (the Go version), cdx:gomod:binary:name, cdx:gomod:binary:hash:SHA-256,
//   then every other build setting as "plinthcove:build:<key>", in the order
//   the binary records them (duplicates kept).
// - metadata.tools: {"components":[{"type":"application","name":...,
//   "version":...}]}, the tool that made the document, when named.
// - components: first the Go standard library (GoStandardLibrary of the Go
//   version: type "library", bom-ref and purl "pkg:golang/stdlib@1.22.1",
//   name "stdlib", version "go1.22.1"), as vulnerability scanners match it;
//   then one per dependency, in the binary's order: type "library",
//   bom-ref and purl the package URL of the module that provided the code
//   (the replacement when replaced), name its path, version its version,
//   properties "plinthcove:gomod:sum" (its "h1:" sum, when recorded; the
//   schema's hashes take hex digests only) and "plinthcove:gomod:replaces"
//   ("<path>@<version>" of the replaced module). A local replacement (a
//   directory, module_purl.h) has no version and no purl (nothing outside the
//   build holds that code): its name is the directory as written and its
//   bom-ref "local:<directory>".
// - dependencies: one entry, the main module depending on every library
//   (the standard library first).
//   The libraries have no entries of their own: the binary does not record
//   which module needs which, and an entry with an empty dependsOn would say
//   "depends on nothing".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "elf/go_build_info.h"

namespace image {

/// The CycloneDX predicate type of an in-toto statement.
inline constexpr std::string_view kCycloneDxPredicateType = "https://cyclonedx.org/bom";

/// The prefix of the project's own property names.
inline constexpr std::string_view kProjectPropertyPrefix = "plinthcove:";

using Uuid = std::array<unsigned char, 16>;

/// The namespace of the SBOM serial numbers: the name-based UUID of
/// "https://example.com/plinthcove/release/sbom" in the URL namespace,
/// c51d4e40-7531-508f-b22b-46d36de81103.
inline constexpr Uuid kSbomSerialNamespace = {0xc5, 0x1d, 0x4e, 0x40, 0x75, 0x31, 0x50, 0x8f,
                                              0xb2, 0x2b, 0x46, 0xd3, 0x6d, 0xe8, 0x11, 0x03};

/// The RFC 4122 name-based UUID (version 5, SHA-1) of `name` in `name_space`,
/// in its lower-case text form ("886313e1-3b8a-5372-9b90-0c9aee199e5d").
std::string NameBasedUuid(const Uuid& name_space, std::string_view name);

/// What the SBOM says of the release besides the build information.
struct SbomRelease {
  std::string version;          // the release version (the receipt's)
  std::string binary_name;      // the binary's file name, "plinthcove-linux-amd64"
  std::string binary_sha256;    // the binary's SHA-256 (the receipt's), 64 lower-case hex digits
  std::string manifest_digest;  // the platform manifest's digest, "sha256:<hex>"
  /// metadata.timestamp: the commit time in RFC 3339, UTC, as the binary's
  /// vcs.time build setting records it ("2024-05-01T12:00:00Z", fractions of a
  /// second allowed). Which time to give when the binary records none is the
  /// caller's decision; "" leaves the member out (it is optional).
  std::string timestamp;
  /// metadata.tools: the tool that made the document; "" for none.
  std::string tool_name = {};
  std::string tool_version = {};
};

/// Whether `text` is an RFC 3339 time in UTC: "YYYY-MM-DDTHH:MM:SS", an
/// optional fraction of a second, "Z"; a real date and time of day.
bool IsUtcTimestamp(std::string_view text);

/// The SBOM of the binary with build information `build`, as described
/// above. The same inputs give the same bytes. Errors, each after "SBOM: ":
/// "binary SHA-256 %q is not 64 lower-case hex digits", "manifest digest:
/// <ParseDigest's message>" (which takes sha256 digests only), "timestamp %q is not an RFC 3339 time in UTC (YYYY-MM-DDTHH:MM:SSZ)".
Result<std::string> EncodeCycloneDxSbom(const BuildInformation& build, const SbomRelease& release);

/// A component as verify-release reads it.
struct SbomComponent {
  std::string name;
  std::string version;  // "" when absent
  std::string purl;     // "" when absent

  bool operator==(const SbomComponent&) const = default;
};

/// What verify-release reads from an SBOM: the application (metadata.component)
/// and the components, in document order.
struct SbomModules {
  SbomComponent application;
  std::vector<SbomComponent> components;

  bool operator==(const SbomModules&) const = default;
};

/// Reads the modules of an SBOM (one JSON object; members in any order,
/// matched as the JSON reader matches them; unknown members ignored). Errors,
/// each after "SBOM: ": the JSON reader's message, "bomFormat %q is not
/// \"CycloneDX\"", "specVersion %q is not \"1.5\"", "no metadata component",
/// "component N has no name" (N counting from 1).
Result<SbomModules> DecodeSbomModules(std::string_view json);

/// The components EncodeCycloneDxSbom lists for `build` (the standard
/// library, then the modules), as DecodeSbomModules reads them back.
std::vector<SbomComponent> SbomComponents(const BuildInformation& build);

}  // namespace image
