// The registry reference grammar and the platform text.
//
// Properties of parseImageReference, for an accepted text:
// - the reference keeps the text as written, and its parts obey the grammar
//   (registry never empty, repository of 2 to 255 repository characters, a
//   tag of 1 to 128 tag characters or a sha256 digest of 64 lower-case hex
//   digits);
// - its full name parses to a reference with the same registry, repository
//   path, kind and identifier, hence the same full name;
// - its repository name parses as a tag reference with the default tag and
//   the same repository name;
// - except when the repository path is longer than 255 characters (a
//   repository of 248 to 255 characters as written, on the default registry,
//   gains the namespace prefix): then the full name and the repository name
//   are both refused, since the length rule applies to what is written;
// - the push scope is built from the repository path;
// and a refused text gives "could not parse reference: " and the text.
// Properties of parsePlatform: it accepts exactly the texts with one "/"
// between two non-empty parts, and the parts joined by "/" give the text back;
// a refusal names the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "oci/oci_layout.h"
#include "registry/registry_reference.h"

namespace image::fuzzing {
namespace {

bool AllOf(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

void CheckReference(std::string_view text) {
  const Result<ImageReference> ref = parseImageReference(text);
  if (!ref) {
    Check(ref.error().message == "could not parse reference: " + std::string(text), "refusal message",
          ref.error().message);
    return;
  }
  Check(ref->text == text, "the reference keeps its text");
  Check(!ref->registry.empty(), "the registry is never empty");
  Check(ref->registry != defaultRegistryAliasHost, "the alias host is rewritten");
  Check(ref->repository.size() >= 2 && ref->repository.size() <= 255 &&
            AllOf(ref->repository, "abcdefghijklmnopqrstuvwxyz0123456789_-./"),
        "repository grammar", ref->repository);
  if (ref->kind == ReferenceKind::kTag) {
    Check(!ref->identifier.empty() && ref->identifier.size() <= 128 &&
              AllOf(ref->identifier, "abcdefghijklmnopqrstuvwxyz0123456789_-.ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
          "tag grammar", ref->identifier);
  } else {
    Check(ref->identifier.size() == 71 && ref->identifier.starts_with("sha256:") &&
              AllOf(ref->identifier.substr(7), "0123456789abcdef"),
          "digest grammar", ref->identifier);
    Check(text.ends_with("@" + ref->identifier), "the digest is the text after the @", ref->identifier);
  }

  const std::string full = FullName(*ref);
  const Result<ImageReference> again = parseImageReference(full);
  const std::string name = RepositoryName(*ref);
  // Exercised for memory safety; its rules are table-tested.
  (void)IsPlainHttpCandidate(ref->registry);
  Check(PushScope(*ref) == "repository:" + RepositoryPath(*ref) + ":push,pull", "push scope");
  if (RepositoryPath(*ref).size() > 255) {
    Check(!again.has_value(), "a full name with a repository path over 255 characters is refused", full);
    Check(!parseImageReference(name).has_value(), "a repository name over 255 characters is refused", name);
    return;
  }
  Check(again.has_value(), "the full name parses", full);
  Check(again->registry == ref->registry && RepositoryPath(*again) == RepositoryPath(*ref) &&
            again->kind == ref->kind && again->identifier == ref->identifier,
        "the full name parses to the same reference", full);
  Check(FullName(*again) == full, "the full name of the full name is itself", full);

  const Result<ImageReference> repository = parseImageReference(name);
  Check(repository.has_value() && repository->kind == ReferenceKind::kTag &&
            repository->identifier == kDefaultTag && RepositoryName(*repository) == name,
        "the repository name parses to itself with the default tag", name);
}

void CheckPlatform(std::string_view text) {
  const Result<Platform> platform = parsePlatform(text);
  const size_t slash = text.find('/');
  const bool valid = std::count(text.begin(), text.end(), '/') == 1 && slash > 0 && slash + 1 < text.size();
  Check(platform.has_value() == valid, "parsePlatform accepts exactly os/architecture", text);
  if (platform) {
    Check(platform->osName + "/" + platform->architecture == text, "the platform's parts give the text back");
  } else {
    Check(platform.error().message == "platform " + Quote(text) + " must be os/architecture", "platform refusal",
          platform.error().message);
  }
}

void Run(std::string_view input) {
  CheckReference(input);
  CheckPlatform(input);
  (void)IsPlainHttpCandidate(input);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
