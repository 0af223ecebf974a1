/*
 * Answers registry requests for one repository from maps in memory, so a test can push artifacts
 * and read them back as referrers. The HTTP server hands its requests to Answer, which picks a
 * branch by path and method; a pushed manifest and one given to Hold both go through Keep, which
 * lists it under its subject. Hold, List and Answer take mu_ before they touch the maps. A blob
 * arrives in three steps that share a session path: POST, PATCH, then a closing request with the
 * digest.
 */
#include "referrers_registry.h"

#include "base/json.h"
#include "oci_layout_writer.h"

namespace image::testing {

ReferrersApiRegistry::ReferrersApiRegistry() {
  server_.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
}

void ReferrersApiRegistry::Hold(const ReferrerArtifact& artifact) {
  std::lock_guard lock(mu_);
  for (const ReferrerBlob& blob : artifact.blobs) blobs_[blob.digest.String()] = blob.bytes;
  Keep(Sha256Digest(artifact.manifest), kOciManifestType, artifact.manifest);
}

void ReferrersApiRegistry::List(const Digest& subject, Descriptor entry) {
  std::lock_guard lock(mu_);
  referrers_[subject.String()].push_back(std::move(entry));
}

// Takes no lock: Hold and Answer already hold mu_, which is not recursive. Storing the body under
// its digest as well lets a manifest pushed by tag be fetched either way. A body that does not
// decode, or has no subject, is still served but not listed.
void ReferrersApiRegistry::Keep(const std::string& id, const std::string& media_type, const std::string& body) {
  manifests_[id] = {media_type, body};
  manifests_[Sha256Digest(body)] = {media_type, body};
  auto manifest = DecodeImageManifest(body, json::Mode::kWholeDocument);
  if (!manifest || !manifest->subject) return;
  Descriptor entry;
  entry.mediaType = manifest->mediaType;
  entry.size = static_cast<int64_t>(body.size());
  entry.digest = ComputeSha256Digest(body);
  entry.artifactType = manifest->artifactType.empty() ? manifest->config.mediaType : manifest->artifactType;
  entry.annotations = manifest->annotations;
  referrers_[manifest->subject->digest.String()].push_back(std::move(entry));
}

ScriptedResponse ReferrersApiRegistry::Answer(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  const std::string& t = r.target;
  if (r.method == "GET" && t == "/v2/") return Respond(200, "{}");
  if (!t.starts_with(kRepo)) return Respond(404);
  const std::string rest = t.substr(kRepo.size());
  if (rest.starts_with("manifests/")) {
    const std::string id = rest.substr(10);
    if (r.method == "PUT") {
      Keep(id, r.Header("Content-Type").value_or(""), r.body);
      return Respond(201, "", {{"Docker-Content-Digest", Sha256Digest(r.body)}});
    }
    auto it = manifests_.find(id);
    if (it == manifests_.end()) {
      if (r.method == "HEAD") return Respond(404);
      return Respond(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})");
    }
    const auto& [type, body] = it->second;
    ScriptedResponse found = Respond(200, r.method == "HEAD" ? "" : body,
                                     {{"Content-Type", type}, {"Docker-Content-Digest", Sha256Digest(body)}});
    if (r.method == "HEAD") found.headers.emplace_back("Content-Length", std::to_string(body.size()));
    return found;
  }
  if (rest.starts_with("referrers/") && r.method == "GET") {
    ImageIndexDocument index;
    index.schemaVersion = 2;
    index.mediaType = kOciIndexType;
    // An unknown subject gets an empty list from operator[], so the answer is 200 with an empty
    // index, not 404.
    index.manifests = referrers_[rest.substr(10)];
    return Respond(200, EncodeImageIndexDocument(index), {{"Content-Type", kOciIndexType}});
  }
  if (rest == "blobs/uploads/" && r.method == "POST") {
    return Respond(202, "", {{"Location", std::string(kRepo) + "blobs/uploads/u" + std::to_string(++uploads_)}});
  }
  // Must stand before the general blobs/ branch, which would take these paths for digests.
  if (rest.starts_with("blobs/uploads/u")) {
    const std::string id = rest.substr(0, rest.find('?'));
    if (r.method == "PATCH") {
      // Assigns rather than appends, so a blob has to come in one PATCH.
      sessions_[id] = r.body;
      return Respond(202, "", {{"Location", std::string(kRepo) + id + "?_state=s"}});
    }
    // The digest has to be the last parameter, with its colon escaped:
    // u1?_state=s&digest=sha256%3Aab gives sha256:ab.
    std::string digest = rest.substr(rest.find("digest=") + 7);
    digest.replace(digest.find("%3A"), 3, ":");
    blobs_[digest] = sessions_[id];
    return Respond(201);
  }
  if (rest.starts_with("blobs/")) {
    auto it = blobs_.find(rest.substr(6));
    if (it == blobs_.end()) return Respond(404);
    ScriptedResponse found = Respond(200, r.method == "HEAD" ? "" : it->second);
    if (r.method == "HEAD") found.headers.emplace_back("Content-Length", std::to_string(it->second.size()));
    return found;
  }
  return Respond(405, "unexpected request");
}

}  // namespace image::testing
