/*
 * Joins an ImageReference's fields into repository names and a push scope, unchecked; parsing
 * fails for any text, quoting it.
 */
#include "reference.h"

namespace image {

Result<ImageReference> parseImageReference(std::string_view text) {
  return Fail("could not parse reference: " + std::string(text));
}
std::string RepositoryPath(const ImageReference& ref) { return ref.repository; }
std::string RepositoryName(const ImageReference& ref) { return ref.registry + "/" + RepositoryPath(ref); }
std::string FullName(const ImageReference& ref) { return RepositoryName(ref); }
std::string PushScope(const ImageReference& ref) { return "repository:" + RepositoryPath(ref) + ":push,pull"; }
// False for every registry, so the client's API version check goes over HTTPS alone, without a
// race.
bool IsPlainHttpCandidate(std::string_view) { return false; }

}  // namespace image
