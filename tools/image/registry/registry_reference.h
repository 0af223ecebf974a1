// Registry references such as "app", "team/app:v1" or
// "localhost:5000/team/app@sha256:<64 hex>", and the texts derived from them.
// Parsing is pure text work.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace image {

/// Host of the public default registry, used when a reference names none.
inline constexpr std::string_view defaultRegistryHost = "index.docker.io";
/// A second name of the default registry; rewritten to defaultRegistryHost.
inline constexpr std::string_view defaultRegistryAliasHost = "docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

enum class ReferenceKind { kTag, kDigest };

struct ImageReference {
  /// Host with optional ":port", as written, after defaulting and the alias
  /// rewrite. Never empty.
  std::string registry;
  /// The repository component as parsed; RepositoryPath adds the "library/"
  /// prefix where it applies. A digest reference is parsed from its base's
  /// repository name, so one on the default registry written without a
  /// namespace holds the prefix ("app@sha256:..." gives "library/app").
  std::string repository;
  ReferenceKind kind = ReferenceKind::kTag;
  /// The tag (given or "latest"), or the whole "sha256:<hex>" digest.
  std::string identifier;
  /// The argument exactly as written.
  std::string text;
};

/// Parses a reference in tag form, else in digest form.
/// Error: "could not parse reference: %s" (the whole text).
Result<ImageReference> parseImageReference(std::string_view text);

/// What makes `text` no usable reference, in words, for the commands that
/// explain a refusal (the grammar itself has one message for every fault);
/// "" when none of these is found. In this order: a scheme ("it names a
/// scheme (%q): name the registry host alone"), upper case in the repository
/// path ("its repository path has upper case (%q): repository paths are lower
/// case"), an empty component of the path ("its repository path has an empty
/// component"), another character a path may not hold ("its repository path
/// holds %q, which a repository path may not (...)"), a digest that is not
/// one ("its digest %q is not sha256:<64 lower-case hex digits>"), a tag that
/// is not one ("its tag %q is not 1 to 128 letters, digits, \"_\", \".\" or
/// \"-\""). A scheme and an empty component are found in texts that
/// parseImageReference accepts too.
std::string ReferenceFault(std::string_view text);

/// "library/" + repository on the default registry for a one-component
/// repository; otherwise the repository unchanged. Used in URLs and scopes.
std::string RepositoryPath(const ImageReference& ref);
/// registry + "/" + repository path.
std::string RepositoryName(const ImageReference& ref);
/// Repository name + ":" + tag, or + "@" + digest.
std::string FullName(const ImageReference& ref);
/// "repository:" + repository path + ":push,pull".
std::string PushScope(const ImageReference& ref);
/// "repository:" + repository path + ":pull".
std::string PullScope(const ImageReference& ref);

/// Whether plain HTTP may be tried beside HTTPS for `registry`: private IPv4
/// ranges, "localhost:", names ending in ".local"/".localhost" (with an
/// optional port), or texts containing "127.0.0.1" or "::1".
bool IsPlainHttpCandidate(std::string_view registry);

}  // namespace image
