/*
 * Turns reference text into an ImageReference and builds registry names, paths and scopes from it.
 * parseImageReference tries the tag form first and the digest form second; both end in
 * ParseRepository, which separates the registry from the repository and applies the default
 * registry. The digest form also runs the tag form on its base and reparses the RepositoryName of
 * the result. ReferenceFault examines refused text with its own pass over the same character sets
 * and limits, so a change to the grammar has to be made in both places. No state is kept between
 * calls.
 */
#include "registry/registry_reference.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "http/host_port.h"

namespace image {
namespace {

constexpr std::string_view kTagChars =
    "abcdefghijklmnopqrstuvwxyz0123456789_-.ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kRepositoryChars = "abcdefghijklmnopqrstuvwxyz0123456789_-./";
constexpr size_t kMaxTagLength = 128;
// Both repository limits count bytes after the registry and its slash have been removed, so a
// one-letter repository is refused.
constexpr size_t kMinRepositoryLength = 2;
constexpr size_t kMaxRepositoryLength = 255;

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty input gives one empty piece, so
// back() is valid on every result. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// True for an empty string, so callers that need at least one character test for that separately.
bool AllOf(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// Whether a host byte may appear unescaped in the authority of a URL: the
// unreserved characters, the sub-delimiters, ":" and the brackets, and any
// byte of a multi-byte UTF-8 sequence.
bool IsHostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if (IsAsciiAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Reads `component` as the authority of a URL and reports whether that
// succeeds without user information and gives back exactly the same text.
bool IsPlainAuthority(std::string_view component) {
  // Control characters, user information, a query or a fragment would leave
  // the host different from the component; a percent escape would come back
  // decoded.
  for (unsigned char c : component) {
    if (!IsHostByte(c)) return false;
  }
  return SplitHostPort(component, {.bracket_closes_at_last = true, .digits_only_port = true}).has_value();
}

std::optional<ImageReference> ParseRepository(std::string_view base) {
  if (base.empty()) return std::nullopt;
  ImageReference ref;
  std::string_view repository = base;
  std::string_view registry;
  size_t slash = base.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = base.substr(0, slash);
    // Without a dot or colon the first component belongs to the repository: "team/app" stays whole
    // on the default registry, while "localhost:5000/app" gives registry "localhost:5000" and
    // repository "app".
    if (first.find_first_of(".:") != std::string_view::npos) {
      registry = first;
      repository = base.substr(slash + 1);
    }
  }
  if (repository.size() < kMinRepositoryLength || repository.size() > kMaxRepositoryLength ||
      !AllOf(repository, kRepositoryChars)) {
    return std::nullopt;
  }
  if (!registry.empty() && !IsPlainAuthority(registry)) return std::nullopt;
  // The alias is rewritten here because RepositoryPath compares with defaultRegistryHost alone; an
  // alias left in place would lose the "library/" prefix.
  if (registry.empty() || registry == defaultRegistryAliasHost) registry = defaultRegistryHost;
  ref.registry = std::string(registry);
  ref.repository = std::string(repository);
  return ref;
}

std::optional<ImageReference> ParseTagForm(std::string_view text) {
  std::vector<std::string_view> pieces = SplitAll(text, ':');
  std::string_view base = text;
  std::string_view tag = kDefaultTag;
  // A last piece with a slash means the colon introduced a port: "localhost:5000/app" ends in
  // "5000/app" and so gets the default tag.
  if (pieces.size() >= 2 && pieces.back().find('/') == std::string_view::npos) {
    tag = pieces.back();
    if (tag.empty() || tag.size() > kMaxTagLength || !AllOf(tag, kTagChars)) return std::nullopt;
    base = text.substr(0, text.size() - tag.size() - 1);
  }
  std::optional<ImageReference> ref = ParseRepository(base);
  if (!ref) return std::nullopt;
  ref->kind = ReferenceKind::kTag;
  ref->identifier = std::string(tag);
  return ref;
}

std::optional<ImageReference> ParseDigestForm(std::string_view text) {
  std::vector<std::string_view> pieces = SplitAll(text, '@');
  if (pieces.size() != 2) return std::nullopt;
  // The digest's own message is not shown: the reference's stands for it.
  std::string_view digest = pieces[1];
  if (!ParseDigest(digest)) return std::nullopt;
  std::string base(pieces[0]);
  // A tag before the digest is checked and then dropped: "app:v1@sha256:..." continues as
  // "index.docker.io/library/app". If the tag form refuses the base, it goes on unchanged to
  // ParseRepository.
  if (std::optional<ImageReference> tagged = ParseTagForm(base)) base = RepositoryName(*tagged);
  std::optional<ImageReference> ref = ParseRepository(base);
  if (!ref) return std::nullopt;
  ref->kind = ReferenceKind::kDigest;
  ref->identifier = std::string(digest);
  return ref;
}

// Dotted-decimal IPv4 without leading zeros.
std::optional<uint32_t> ParseIpv4(std::string_view s) {
  std::vector<std::string_view> parts = SplitAll(s, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t address = 0;
  for (std::string_view part : parts) {
    // Three digits at most keep the value at 999 or below, so the sum cannot overflow before the
    // range check.
    if (part.empty() || part.size() > 3 || !IsDigits(part)) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    uint32_t value = 0;
    for (char c : part) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
  }
  return address;
}

bool IsPrivateIpv4(std::string_view s) {
  std::optional<uint32_t> ip = ParseIpv4(s);
  if (!ip) return false;
  return (*ip >> 24) == 10 || (*ip >> 20) == ((172u << 4) | 1u) || (*ip >> 16) == ((192u << 8) | 168u);
}

// Ends with ".local" or ".localhost", optionally followed by ":" and one to
// five decimal digits.
bool HasLocalSuffix(std::string_view r) {
  size_t colon = r.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = r.substr(colon + 1);
    if (!port.empty() && port.size() <= 5 && IsDigits(port)) {
      std::string_view name = r.substr(0, colon);
      if (name.ends_with(".local") || name.ends_with(".localhost")) return true;
    }
  }
  return r.ends_with(".local") || r.ends_with(".localhost");
}

}  // namespace

Result<ImageReference> parseImageReference(std::string_view text) {
  std::optional<ImageReference> ref = ParseTagForm(text);
  // Text with "@" cannot pass the tag form, since neither a repository, a registry nor a tag may
  // hold that character, so trying tags first never misreads a digest.
  if (!ref) ref = ParseDigestForm(text);
  if (!ref) return Fail("could not parse reference: " + std::string(text));
  // Set last from the caller's text, because the digest form may have parsed a rewritten base.
  ref->text = std::string(text);
  return *ref;
}

std::string ReferenceFault(std::string_view text) {
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    return "it names a scheme (" + Quote(text.substr(0, scheme + 3)) + "): name the registry host alone";
  }
  // The repository path: after a first component that names a registry, up
  // to a digest or a tag.
  const size_t at = text.find('@');
  std::string_view path = text.substr(0, at);
  std::optional<std::string_view> tag;
  if (size_t colon = path.rfind(':'); at == std::string_view::npos && colon != std::string_view::npos &&
                                      path.substr(colon + 1).find('/') == std::string_view::npos) {
    tag = path.substr(colon + 1);
    path = path.substr(0, colon);
  }
  // The same registry test as in ParseRepository, so that a host is not judged by the rules for
  // paths.
  if (size_t slash = path.find('/'); slash != std::string_view::npos &&
                                     path.substr(0, slash).find_first_of(".:") != std::string_view::npos) {
    path = path.substr(slash + 1);
  }
  const std::vector<std::string_view> components = SplitAll(path, '/');
  for (std::string_view component : components) {
    if (component.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) {
      return "its repository path has upper case (" + Quote(component) + "): repository paths are lower case";
    }
  }
  // A separate loop, so that upper case anywhere outranks an empty component: "a//B" is reported
  // for "B".
  for (std::string_view component : components) {
    if (component.empty()) return "its repository path has an empty component";
  }
  if (size_t bad = path.find_first_not_of(kRepositoryChars); bad != std::string_view::npos) {
    return "its repository path holds " + Quote(path.substr(bad, 1)) +
           ", which a repository path may not (lower-case letters, digits, \"_\", \"-\", \".\" and \"/\")";
  }
  if (at != std::string_view::npos && !ParseDigest(text.substr(at + 1))) {
    return "its digest " + Quote(text.substr(at + 1)) + " is not sha256:<64 lower-case hex digits>";
  }
  if (tag && (tag->empty() || tag->size() > kMaxTagLength || !AllOf(*tag, kTagChars))) {
    return "its tag " + Quote(*tag) + " is not 1 to 128 letters, digits, \"_\", \".\" or \"-\"";
  }
  // An empty result does not prove that the text parses: the repository length limits and the
  // registry's form are not tested here, so "a" gets no explanation.
  return {};
}

std::string RepositoryPath(const ImageReference& ref) {
  // A repository from the digest form already holds "library/" and therefore a slash, so the
  // prefix is not added twice.
  if (ref.registry == defaultRegistryHost && ref.repository.find('/') == std::string::npos) {
    return "library/" + ref.repository;
  }
  return ref.repository;
}

std::string RepositoryName(const ImageReference& ref) {
  return ref.registry + "/" + RepositoryPath(ref);
}

// Fully qualified, unlike the text as written: "app" gives "index.docker.io/library/app:latest".
std::string FullName(const ImageReference& ref) {
  return RepositoryName(ref) + (ref.kind == ReferenceKind::kDigest ? "@" : ":") + ref.identifier;
}

std::string PushScope(const ImageReference& ref) {
  return "repository:" + RepositoryPath(ref) + ":push,pull";
}

std::string PullScope(const ImageReference& ref) { return "repository:" + RepositoryPath(ref) + ":pull"; }

bool IsPlainHttpCandidate(std::string_view registry) {
  std::string_view before_colon = registry.substr(0, registry.find(':'));
  return IsPrivateIpv4(before_colon) || registry.starts_with("localhost:") ||
         HasLocalSuffix(registry) || registry.find("127.0.0.1") != std::string_view::npos ||
         registry.find("::1") != std::string_view::npos;
}

}  // namespace image
