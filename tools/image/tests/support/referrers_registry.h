// A scripted registry with the referrers API, which Debian's docker-registry
// does not offer: for the tests of what happens where a registry answers
// GET /v2/<name>/referrers/<digest>.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "http_test_server.h"
#include "oci/oci_layout.h"
#include "oci/oci_referrer.h"

namespace image::testing {

/// A registry for repository team/app that has the referrers API, as
/// docker-registry has not: blobs uploaded and manifests PUT are kept and
/// served, and a manifest with a subject is listed among the subject's
/// referrers at once (its artifact type, or its configuration's media type,
/// and its annotations).
class ReferrersApiRegistry {
 public:
  ReferrersApiRegistry();
  std::string host() const { return server_.Authority(); }
  std::vector<std::string> Lines() const { return server_.RequestLines(); }

  /// Holds `manifest` under its digest and lists it as a referrer, as if
  /// pushed earlier; its blobs too.
  void Hold(const ReferrerArtifact& artifact);
  /// Lists `entry` among `subject`'s referrers, whatever it names.
  void List(const Digest& subject, Descriptor entry);

 private:
  static constexpr std::string_view kRepo = "/v2/team/app/";

  void Keep(const std::string& id, const std::string& media_type, const std::string& body);
  ScriptedResponse Answer(const RecordedRequest& r);

  HttpTestServer server_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> manifests_;  // id -> media type, bytes
  std::map<std::string, std::string> blobs_;
  std::map<std::string, std::string> sessions_;
  std::map<std::string, std::vector<Descriptor>> referrers_;  // subject digest text -> entries
  int uploads_ = 0;
};

}  // namespace image::testing
