// Referrers attached to a published index and its images: against Debian's
// real docker-registry, which has no referrers API (the order of the pushes
// as its access log shows them, the fallback tags' indexes, failures that
// leave the tag where it was, re-runs), and against a scripted registry that
// has the referrers API, which docker-registry does not offer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "client_harness.h"
#include "http_test_server.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "referrers_registry.h"
#include "registry_server.h"
#include "test_support.h"

namespace image::testing {
namespace {

constexpr char kSbomType[] = "https://cyclonedx.org/bom";
constexpr char kProvenanceType[] = "https://slsa.dev/provenance/v1";
constexpr char kReleaseType[] = "https://example.com/release/v1";

// A layout with a linux/amd64 and a linux/arm64 image sharing a layer, the
// index that names them, and every blob of the images.
struct ReleaseLayout {
  std::string dir;
  PlatformIndex index;
  std::vector<std::string> blobs;
};

ReleaseLayout WriteReleaseLayout(const std::string& dir) {
  ReleaseLayout layout;
  layout.dir = dir;
  OciLayoutWriter writer(dir);
  const OciDescriptor shared = writer.AddBlob("layer both platforms have", kOciLayerType);
  layout.blobs.push_back(shared.digest);
  std::vector<OciDescriptor> manifests;
  for (const std::string arch : {"amd64", "arm64"}) {
    ImageContent content;
    content.architecture = arch;
    content.config = R"({"architecture":")" + arch + R"(","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    content.layers = {shared, writer.AddBlob(arch + " program", kOciLayerType)};
    layout.blobs.push_back(content.layers[1].digest);
    layout.blobs.push_back(Sha256Digest(content.config));
    manifests.push_back(writer.AddImage(content));
  }
  writer.WriteIndex({writer.AddIndex(manifests)});
  auto opened = OpenLayout(dir);
  EXPECT_TRUE(opened.has_value());
  auto index = SelectPlatformIndex(*opened);
  EXPECT_TRUE(index.has_value()) << index.error().message;
  if (index) layout.index = *index;
  return layout;
}

Descriptor ImageSubject(const PlatformIndex& index, size_t i) {
  const Descriptor& entry = index.images[i].descriptor();
  Descriptor subject;
  subject.mediaType = entry.mediaType;
  subject.digest = entry.digest;
  subject.size = entry.size;
  return subject;
}

Descriptor IndexSubject(const PlatformIndex& index) {
  Descriptor subject;
  subject.mediaType = index.mediaType;
  subject.digest = index.digest;
  subject.size = static_cast<int64_t>(index.document.size());
  return subject;
}

// A bundle as the signing code makes one: its statement is the same from run
// to run, its signature is not.
std::string TestBundle(const std::string& statement, const std::string& signature) {
  return R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json","statement":")" + statement +
         R"(","signature":")" + signature + R"("})";
}

// The equivalence predicate of a run: records the bundles it is asked about
// and says `answer` for a bundle with the attachment's statement.
struct Judge {
  bool answer = true;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  std::function<bool(std::string_view)> For(const std::string& statement) const {
    return [asked = asked, answer = answer, statement](std::string_view existing) {
      asked->emplace_back(existing);
      return answer && existing.find("\"statement\":\"" + statement + "\"") != std::string_view::npos;
    };
  }
};

// What one attachment is, to name it in the expectations.
struct AttachmentFacts {
  std::string name;   // "amd64 sbom"
  Digest subject;
  std::string predicate_type;
  std::string bundle;
};

// A run's attachments: an SBOM and a provenance for each image, a release
// statement for the index; `signature` stands for what differs between runs.
struct RunAttachments {
  std::vector<AttachmentFacts> facts;
  std::vector<ReferrerAttachment> attachments;
};

RunAttachments MakeAttachments(const PlatformIndex& index, const std::string& signature, const Judge& judge) {
  RunAttachments run;
  auto add = [&](const std::string& name, const Descriptor& subject, const char* predicate_type, const char* title) {
    const std::string statement = name + " of " + subject.digest.String();
    const std::string bundle = TestBundle(statement, signature);
    run.facts.push_back(AttachmentFacts{name, subject.digest, predicate_type, bundle});
    run.attachments.push_back(
        ReferrerAttachment{MakeBundleReferrer(bundle, predicate_type, title, subject), judge.For(statement)});
  };
  const char* arch[] = {"amd64", "arm64"};
  for (size_t i = 0; i < 2; ++i) {
    add(std::string(arch[i]) + " sbom", ImageSubject(index, i), kSbomType, "sbom.sigstore.json");
    add(std::string(arch[i]) + " provenance", ImageSubject(index, i), kProvenanceType, "provenance.sigstore.json");
  }
  add("index release", IndexSubject(index), kReleaseType, "release.sigstore.json");
  return run;
}

std::string FallbackPath(const std::string& repo, const Digest& subject) {
  return "/v2/" + repo + "/manifests/" + ReferrersFallbackTag(subject);
}

// The registry's log from `from` on, once it holds at least `count` lines
// (it logs a request once it has answered it, a moment after the answer).
std::vector<std::string> SettledRequests(const RegistryServer& server, size_t from, size_t count) {
  std::vector<std::string> log = server.Requests();
  for (int i = 0; i < 100 && log.size() < from + count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = server.Requests();
  }
  return Since(log, from);
}

// The digest the registry holds under `repo`:`tag`, or "none".
std::string TagDigest(const RegistryServer& server, const std::string& repo, const std::string& tag) {
  RunResult r = server.Curl({"-I", "-H", "Accept: " + std::string(kManifestAcceptTypes),
                             "/v2/" + repo + "/manifests/" + tag});
  const std::string header = "docker-content-digest: ";
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    if (EqualFoldAscii(line.substr(0, header.size()), header)) {
      return std::string(TrimSpace(line.substr(header.size())));
    }
    at = end + 1;
  }
  return "none";
}

// The four log lines of a blob's first upload.
std::vector<std::string> UploadLines(const std::string& repo, const std::string& digest) {
  const std::string base = "/v2/" + repo + "/blobs/";
  return {"HEAD " + base + digest + " 404", "POST " + base + "uploads/ 202", "PATCH " + base + "uploads/* 202",
          "PUT " + base + "uploads/*?digest=" + digest + " 201"};
}

// `sent` with its run of blob uploads (HEAD, POST, PATCH and PUT of
// /blobs/, which go on in parallel) Normalize()d where it stands; a second
// run of uploads stays as it is.
std::vector<std::string> WithUploadsSorted(const std::vector<std::string>& sent) {
  auto is_upload = [](const std::string& line) {
    return line.find("/blobs/") != std::string::npos && !line.starts_with("GET ");
  };
  auto first = std::find_if(sent.begin(), sent.end(), is_upload);
  auto last = std::find_if_not(first, sent.end(), is_upload);
  std::vector<std::string> out(sent.begin(), first);
  for (std::string& line : Normalize({first, last})) out.push_back(std::move(line));
  out.insert(out.end(), last, sent.end());
  return out;
}

// The lines from `from` to `to` of `lines` sorted: requests sent a few at a
// time, in an order that nothing fixes.
void SortRun(std::vector<std::string>& lines, size_t from, size_t to) {
  if (to <= lines.size()) std::sort(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                    lines.begin() + static_cast<std::ptrdiff_t>(to));
}

// Appends `group` to `lines` and returns where it stands, for SortRun.
std::pair<size_t, size_t> AddGroup(std::vector<std::string>& lines, const std::vector<std::string>& group) {
  const size_t from = lines.size();
  lines.insert(lines.end(), group.begin(), group.end());
  return {from, lines.size()};
}

// Appends to `lines` the requests that attach all five referrers of `run`
// (two per image, then the index's) in `repo` without the referrers API,
// each fallback tag's GET answered with `fallback_status`: the images'
// referrer manifests a few at a time, their two fallback tags written once
// each, the index by digest, its referrer and its fallback tag. Returns the
// runs of lines in no fixed order, for SortRun.
std::vector<std::pair<size_t, size_t>> AddAttachLines(std::vector<std::string>& lines, const std::string& repo,
                                                      const RunAttachments& run, const Digest& index,
                                                      const std::string& fallback_status) {
  const std::string base = "/v2/" + repo + "/manifests/";
  auto manifest_line = [&](size_t i) {
    return "PUT " + base + Sha256Digest(run.attachments[i].artifact.manifest) + " 201";
  };
  auto fallback_lines = [&](const Digest& subject) {
    return std::vector<std::string>{"GET " + FallbackPath(repo, subject) + " " + fallback_status,
                                    "PUT " + FallbackPath(repo, subject) + " 201"};
  };
  std::vector<std::pair<size_t, size_t>> runs;
  runs.push_back(AddGroup(lines, {manifest_line(0), manifest_line(1), manifest_line(2), manifest_line(3)}));
  std::vector<std::string> fallbacks = fallback_lines(run.facts[0].subject);
  for (std::string& line : fallback_lines(run.facts[2].subject)) fallbacks.push_back(std::move(line));
  runs.push_back(AddGroup(lines, fallbacks));
  lines.push_back("PUT " + base + index.String() + " 201");
  lines.push_back(manifest_line(4));
  for (std::string& line : fallback_lines(run.facts[4].subject)) lines.push_back(std::move(line));
  return runs;
}

// `sent` and `want` compared with the `runs` of `want`'s last `after` lines
// (AddAttachLines') sorted in both.
void ExpectRequests(std::vector<std::string> sent, std::vector<std::string> want, size_t after,
                    const std::vector<std::pair<size_t, size_t>>& runs) {
  const size_t from = want.size() - after;
  for (const auto& [first, last] : runs) {
    SortRun(want, from + first, from + last);
    SortRun(sent, from + first, from + last);
  }
  EXPECT_EQ(sent, want);
}

// `before`, then `uploads` sorted, then `after`.
std::vector<std::string> Joined(std::vector<std::string> before, std::vector<std::string> uploads,
                                const std::vector<std::string>& after) {
  std::sort(uploads.begin(), uploads.end());
  before.insert(before.end(), uploads.begin(), uploads.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// ---- Against the real registry (no referrers API: fallback tags) ----

TEST(PublishReferrersRegistry, PushesBlobsManifestsReferrersIndexThenTheTag) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  TempDir work;
  const ReleaseLayout layout = WriteReleaseLayout(work.Sub("layout"));
  const PlatformIndex& index = layout.index;
  ASSERT_EQ(index.images.size(), 2u);
  const Judge judge;
  const RunAttachments run = MakeAttachments(index, "first run", judge);
  const std::string repo = "team/app";
  const ImageReference ref = ParsedReference(server->host() + "/" + repo + ":v1");

  auto published = PushImageIndexWithReferrers(ref, index, run.attachments, QuietOptions());
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_FALSE(published->unchanged);
  ASSERT_EQ(published->attachments.size(), run.facts.size());
  for (size_t i = 0; i < run.facts.size(); ++i) {
    SCOPED_TRACE(run.facts[i].name);
    EXPECT_EQ(published->attachments[i].state, AttachmentState::kPushed);
    EXPECT_EQ(published->attachments[i].referrer.String(), Sha256Digest(run.attachments[i].artifact.manifest));
  }
  // Nothing was there to compare with.
  EXPECT_EQ(*judge.asked, std::vector<std::string>{});

  const std::string base = "/v2/" + repo + "/manifests/";
  const std::string amd64 = index.images[0].descriptor().digest.String();
  const std::string arm64 = index.images[1].descriptor().digest.String();
  const std::string index_digest = index.digest.String();
  std::vector<std::string> want_before = {"GET /v2/ 200", "HEAD " + base + "v1 404",
                                          "HEAD " + base + amd64 + " 404", "HEAD " + base + arm64 + " 404"};
  // Each subject's referrers listed once, before anything is pushed.
  for (const std::string& subject : {amd64, arm64, index_digest}) {
    want_before.push_back("GET /v2/" + repo + "/referrers/" + subject + " 404");
    want_before.push_back("GET " + FallbackPath(repo, *ParseDigest(subject)) + " 404");
  }
  std::vector<std::string> blobs = layout.blobs;
  blobs.push_back(Sha256Digest("{}"));
  for (const AttachmentFacts& fact : run.facts) blobs.push_back(Sha256Digest(fact.bundle));
  std::vector<std::string> want_uploads;
  for (const std::string& blob : blobs) {
    for (std::string& line : UploadLines(repo, blob)) want_uploads.push_back(std::move(line));
  }
  std::vector<std::string> want_after = {"PUT " + base + amd64 + " 201", "PUT " + base + arm64 + " 201"};
  // The images' referrers under their digests, a few at a time, then each
  // subject's fallback index written once with both of its referrers (the
  // listing said the registry has no referrers API: it is not asked again).
  const auto runs = AddAttachLines(want_after, repo, run, index.digest, "404");
  want_after.push_back("PUT " + base + "v1 201");

  const std::vector<std::string> want = Joined(want_before, want_uploads, want_after);
  ExpectRequests(WithUploadsSorted(SettledRequests(*server, 0, want.size())), want, want_after.size(), runs);
  EXPECT_EQ(TagDigest(*server, repo, "v1"), index_digest);

  // Each subject's fallback index lists its referrers in digest order, with
  // their artifact type and annotations; the listing says where it looked.
  auto client = OpenPullClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const std::vector<std::pair<Digest, std::vector<size_t>>> subjects = {
      {index.images[0].descriptor().digest, {0, 1}},
      {index.images[1].descriptor().digest, {2, 3}},
      {index.digest, {4}},
  };
  for (const auto& [subject, of] : subjects) {
    SCOPED_TRACE(subject.String());
    std::vector<std::pair<std::string, std::string>> entries;  // digest, JSON
    for (size_t i : of) {
      const std::string& manifest = run.attachments[i].artifact.manifest;
      entries.emplace_back(Sha256Digest(manifest),
                           R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" +
                               std::to_string(manifest.size()) + R"(,"digest":")" + Sha256Digest(manifest) +
                               R"(","annotations":{"dev.sigstore.bundle.content":"dsse-envelope",)"
                               R"("dev.sigstore.bundle.predicateType":")" +
                               run.facts[i].predicate_type +
                               R"("},"artifactType":"application/vnd.dev.sigstore.bundle.v0.3+json"})");
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& [digest, json] : entries) joined += (joined.empty() ? "" : ",") + json;
    RunResult fallback = server->Curl({"-H", std::string("Accept: ") + kOciIndexType, FallbackPath(repo, subject)});
    EXPECT_EQ(fallback.out, R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                            R"("manifests":[)" + joined + "]}");

    auto listed = ListReferrers(**client, ref, subject, kSigstoreBundleMediaType);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(listed->source, ReferrersSource::kFallbackTag);
    std::vector<std::string> digests;
    for (const Descriptor& d : listed->referrers) {
      digests.push_back(d.digest.String());
      EXPECT_EQ(d.artifactType, kSigstoreBundleMediaType);
      EXPECT_EQ(d.annotations.at("dev.sigstore.bundle.content"), "dsse-envelope");
    }
    std::vector<std::string> want_digests;
    for (const auto& [digest, json] : entries) want_digests.push_back(digest);
    EXPECT_EQ(digests, want_digests);
    auto other = ListReferrers(**client, ref, subject, "application/vnd.example.other");
    ASSERT_TRUE(other.has_value()) << other.error().message;
    EXPECT_EQ(other->referrers.size(), 0u);

    // Each referrer's bundle reads back as it was attached.
    for (size_t i : of) {
      const Digest referrer = ComputeSha256Digest(run.attachments[i].artifact.manifest);
      auto bundle = FetchReferrerBundle(**client, ref, referrer);
      ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
      EXPECT_EQ(*bundle, run.facts[i].bundle);
    }
  }
}

TEST(PublishReferrersRegistry, ReRunsAttachWhatIsNotThereEvenUnderATagThatNamesTheIndex) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  TempDir work;
  const ReleaseLayout layout = WriteReleaseLayout(work.Sub("layout"));
  const PlatformIndex& index = layout.index;
  const std::string repo = "team/app";
  const RunAttachments first = MakeAttachments(index, "first run", Judge{});
  auto pushed = PushImageIndexWithReferrers(ParsedReference(server->host() + "/team/app:v1"), index, first.attachments,
                                            QuietOptions());
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;

  // Another tag, as after a failure: the manifests are there; the referrers
  // the predicate deems equivalent stay as they are, the others go up. The
  // tag that names the index already, as when a release published unsigned
  // is signed, or signed again with another key: the same, but the index is
  // not sent again and the tag does not move.
  struct Case {
    const char* name;
    const char* tag;
    bool equivalent;
  };
  const Case cases[] = {
      {"the predicate says equivalent", "v2", true},
      {"the predicate says not", "v3", false},
      {"the tag names the index, the predicate says equivalent", "v1", true},
      {"the tag names the index, the predicate says not", "v1", false},
  };
  // The runs whose referrers the subjects hold, in the order attached.
  std::vector<const RunAttachments*> attached = {&first};
  std::vector<RunAttachments> runs_made;
  runs_made.reserve(std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool index_there = std::string(c.tag) == "v1";
    const Judge judge{.answer = c.equivalent};
    const RunAttachments& run = runs_made.emplace_back(MakeAttachments(index, std::string("run for ") + c.name, judge));
    std::map<std::string, std::string> fallbacks_before;
    for (const AttachmentFacts& fact : run.facts) {
      fallbacks_before[fact.subject.String()] =
          server->Curl({"-H", std::string("Accept: ") + kOciIndexType, FallbackPath(repo, fact.subject)}).out;
    }
    const size_t before = SettledRequests(*server, 0, 0).size();
    auto published = PushImageIndexWithReferrers(ParsedReference(server->host() + "/team/app:" + c.tag), index,
                                                 run.attachments, QuietOptions());
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_EQ(published->unchanged, index_there && c.equivalent);

    // The predicate was asked about the bundles of the same subject and
    // predicate type, in the order listed, up to the first it accepted (the
    // first run's), and about nothing else.
    // Each attachment's candidates: the earlier runs' referrers of its
    // subject and type, as the fallback tag lists them (by digest); all of
    // them hold the statement that the predicate looks for.
    std::vector<std::vector<const RunAttachments*>> looked_at(run.facts.size());
    std::vector<std::string> want_asked;
    for (size_t i = 0; i < run.facts.size(); ++i) {
      looked_at[i] = attached;
      std::sort(looked_at[i].begin(), looked_at[i].end(), [i](const RunAttachments* a, const RunAttachments* b) {
        return Sha256Digest(a->attachments[i].artifact.manifest) < Sha256Digest(b->attachments[i].artifact.manifest);
      });
      if (c.equivalent) looked_at[i].resize(1);
      for (const RunAttachments* earlier : looked_at[i]) want_asked.push_back(earlier->facts[i].bundle);
    }
    EXPECT_EQ(*judge.asked, want_asked);

    ASSERT_EQ(published->attachments.size(), run.attachments.size());
    for (size_t i = 0; i < run.facts.size(); ++i) {
      SCOPED_TRACE(run.facts[i].name);
      const AttachmentOutcome& outcome = published->attachments[i];
      if (c.equivalent) {
        EXPECT_EQ(outcome.state, AttachmentState::kAlreadyThere);
        EXPECT_EQ(outcome.referrer.String(), Sha256Digest(looked_at[i][0]->attachments[i].artifact.manifest));
      } else {
        EXPECT_EQ(outcome.state, AttachmentState::kPushed);
        EXPECT_EQ(outcome.referrer.String(), Sha256Digest(run.attachments[i].artifact.manifest));
      }
    }
    // Requests: the manifests found, each subject listed once and each
    // same-typed referrer's manifest and bundle read, then only what was
    // missing (the empty configuration is there), and the tag last.
    const std::string base = "/v2/" + repo + "/manifests/";
    std::vector<std::string> want_before = {"GET /v2/ 200",
                                            "HEAD " + base + c.tag + (index_there ? " 200" : " 404")};
    for (const SelectedImage& image : index.images) {
      want_before.push_back("HEAD " + base + image.descriptor().digest.String() + " 200");
    }
    std::vector<std::string> want_uploads;
    for (size_t i = 0; i < run.facts.size(); ++i) {
      const Digest& subject = run.facts[i].subject;
      if (i == 0 || run.facts[i - 1].subject != subject) {
        want_before.push_back("GET /v2/" + repo + "/referrers/" + subject.String() + " 404");
        want_before.push_back("GET " + FallbackPath(repo, subject) + " 200");
      }
      for (const RunAttachments* earlier : looked_at[i]) {
        want_before.push_back("GET " + base + Sha256Digest(earlier->attachments[i].artifact.manifest) + " 200");
        want_before.push_back("GET /v2/" + repo + "/blobs/" + Sha256Digest(earlier->facts[i].bundle) + " 200");
      }
      if (c.equivalent) continue;
      for (std::string& line : UploadLines(repo, Sha256Digest(run.facts[i].bundle))) {
        want_uploads.push_back(std::move(line));
      }
    }
    // What is not there: the images' referrers a few at a time, then each
    // subject's fallback index once; the index's the same way.
    std::vector<std::string> want_after;
    std::vector<std::pair<size_t, size_t>> runs;
    if (!c.equivalent) {
      want_uploads.push_back("HEAD /v2/" + repo + "/blobs/" + Sha256Digest("{}") + " 200");
      runs = AddAttachLines(want_after, repo, run, index.digest, "200");
      if (index_there) std::erase(want_after, "PUT " + base + index.digest.String() + " 201");
      attached.push_back(&run);
    } else if (!index_there) {
      want_after.push_back("PUT " + base + index.digest.String() + " 201");
    }
    if (!index_there) want_after.push_back("PUT " + base + c.tag + " 201");
    const std::vector<std::string> want = Joined(want_before, want_uploads, want_after);
    ExpectRequests(WithUploadsSorted(SettledRequests(*server, before, want.size())), want, want_after.size(), runs);
    EXPECT_EQ(TagDigest(*server, repo, c.tag), index.digest.String());

    // The fallback indexes: unchanged, or with the new referrers beside the old.
    for (size_t i = 0; i < run.facts.size(); ++i) {
      SCOPED_TRACE(run.facts[i].name);
      const std::string now =
          server->Curl({"-H", std::string("Accept: ") + kOciIndexType, FallbackPath(repo, run.facts[i].subject)}).out;
      if (c.equivalent) {
        EXPECT_EQ(now, fallbacks_before[run.facts[i].subject.String()]);
        continue;
      }
      EXPECT_NE(now.find(Sha256Digest(first.attachments[i].artifact.manifest)), std::string::npos) << now;
      EXPECT_NE(now.find(Sha256Digest(run.attachments[i].artifact.manifest)), std::string::npos) << now;
    }
  }
}

TEST(PublishReferrersRegistry, AFailedReferrerPushLeavesTheTag) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  const std::string host = server->host();
  TempDir work;
  // An earlier one-platform image, which each case's tag holds first.
  OciLayoutWriter earlier(work.Sub("earlier"));
  ImageContent content;
  content.layers = {earlier.AddBlob("earlier layer", kOciLayerType)};
  earlier.WriteIndex({earlier.AddImage(content)});
  const std::string earlier_digest = Sha256Digest(earlier.ManifestFor(content));
  auto earlier_layout = OpenLayout(work.Sub("earlier"));
  ASSERT_TRUE(earlier_layout.has_value());
  auto earlier_image = imageForPlatform(*earlier_layout, "linux", "amd64");
  ASSERT_TRUE(earlier_image.has_value());
  const ReleaseLayout layout = WriteReleaseLayout(work.Sub("layout"));

  struct Case {
    const char* name;
    const char* repo;
    // Damages the run's attachments; returns the error that follows.
    std::function<std::string(RunAttachments&)> damage;
  };
  const Case cases[] = {
      {"a bundle blob whose bytes are not those of its digest", "team/blob",
       [&](RunAttachments& run) {
         ReferrerBlob& bundle = run.attachments[2].artifact.blobs[1];
         bundle.bytes = TestBundle("changed after signing", "x");
         return "PUT http://" + host + "/v2/team/blob/blobs/uploads/*digest=" + bundle.digest.String() +
                ": DIGEST_INVALID: provided digest did not match uploaded content; {\"Digest\":\"" +
                bundle.digest.String() + "\",\"Reason\":{}}";
       }},
      {"the index's referrer names a blob it does not carry", "team/manifest",
       [&](RunAttachments& run) {
         ReferrerArtifact& artifact = run.attachments[4].artifact;
         const std::string missing = artifact.blobs[1].digest.String();
         artifact.blobs.pop_back();
         return "PUT http://" + host + "/v2/team/manifest/manifests/" + Sha256Digest(artifact.manifest) +
                ": MANIFEST_BLOB_UNKNOWN: blob unknown to registry; \"" + missing + "\"";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = c.repo;
    const ImageReference ref = ParsedReference(host + "/" + repo + ":v1");
    ASSERT_TRUE(pushImage(ref, *earlier_image, QuietOptions()).has_value());
    ASSERT_EQ(TagDigest(*server, repo, "v1"), earlier_digest);

    RunAttachments run = MakeAttachments(layout.index, "first run", Judge{});
    const std::string want_error = c.damage(run);
    const size_t before = SettledRequests(*server, 0, 0).size();
    auto published = PushImageIndexWithReferrers(ref, layout.index, run.attachments, QuietOptions());
    ASSERT_FALSE(published.has_value());
    std::string got = published.error().message;
    // The upload session in a URL is the registry's choice; the digest
    // parameter is shown decoded.
    if (const size_t at = got.find("/blobs/uploads/"); at != std::string::npos) {
      const size_t digest = got.find("digest=", at);
      if (digest != std::string::npos) got.replace(at + 15, digest - at - 15, "*");
      if (const size_t colon = got.find("%3A", at); colon != std::string::npos) got.replace(colon, 3, ":");
    }
    EXPECT_EQ(got, want_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> sent = SettledRequests(*server, before, 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "PUT /v2/" + repo + "/manifests/v1 201"), 0);
    EXPECT_EQ(TagDigest(*server, repo, "v1"), earlier_digest);

    // Without the damage the same run moves the tag, and attaches every
    // referrer, though the images may be there already.
    const RunAttachments whole = MakeAttachments(layout.index, "first run", Judge{});
    auto again = PushImageIndexWithReferrers(ref, layout.index, whole.attachments, QuietOptions());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    ASSERT_EQ(again->attachments.size(), whole.attachments.size());
    for (size_t i = 0; i < whole.attachments.size(); ++i) {
      EXPECT_EQ(again->attachments[i].referrer.String(), Sha256Digest(whole.attachments[i].artifact.manifest));
    }
    EXPECT_EQ(TagDigest(*server, repo, "v1"), layout.index.digest.String());
    auto client = OpenPullClient(ref, QuietOptions());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    for (size_t i = 0; i < whole.facts.size(); ++i) {
      SCOPED_TRACE(whole.facts[i].name);
      auto listed = ListReferrers(**client, ref, whole.facts[i].subject);
      ASSERT_TRUE(listed.has_value()) << listed.error().message;
      const std::string digest = Sha256Digest(whole.attachments[i].artifact.manifest);
      EXPECT_EQ(std::count_if(listed->referrers.begin(), listed->referrers.end(),
                              [&](const Descriptor& d) { return d.digest.String() == digest; }),
                1);
    }
  }
}

TEST(PublishReferrersRegistry, RejectsAttachmentsThatNameNoImageOfTheIndexBeforeAnyRequest) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  TempDir work;
  const ReleaseLayout layout = WriteReleaseLayout(work.Sub("layout"));
  const std::string elsewhere = "sha256:" + std::string(64, 'c');
  auto with_manifest = [](std::string manifest) {
    ReferrerAttachment attachment;
    attachment.artifact.manifest = std::move(manifest);
    return attachment;
  };
  struct Case {
    const char* name;
    ReferrerAttachment attachment;
    std::string want_error;  // after the manifest's digest
  };
  Descriptor foreign = ImageSubject(layout.index, 0);
  foreign.digest = *ParseDigest(elsewhere);
  const std::string no_subject =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{)"
      R"("mediaType":"application/vnd.oci.empty.v1+json",)"
      R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},)"
      R"("layers":[]})";
  const Case cases[] = {
      {"not JSON", with_manifest("{\"schemaVersion\":2,"), ": unexpected end of JSON input"},
      {"a subject of another type", with_manifest(R"({"subject":"sha256:x"})"),
       ": json: cannot unmarshal string into field subject of type object"},
      {"no subject", with_manifest(no_subject), " names no subject"},
      {"a subject outside the index",
       ReferrerAttachment{MakeBundleReferrer(TestBundle("s", "x"), kSbomType, "sbom.sigstore.json", foreign), nullptr},
       " names subject " + elsewhere + ", neither the index nor one of its images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid attachment first: the check covers every one before anything is sent.
    std::vector<ReferrerAttachment> attachments = MakeAttachments(layout.index, "run", Judge{}).attachments;
    attachments.push_back(c.attachment);
    const size_t before = SettledRequests(*server, 0, 0).size();
    auto published =
        PushImageIndexWithReferrers(ParsedReference(server->host() + "/team/app:v1"), layout.index, attachments, QuietOptions());
    ASSERT_FALSE(published.has_value());
    const std::string digest = Sha256Digest(c.attachment.artifact.manifest);
    const bool decodes = c.want_error.starts_with(" ");
    EXPECT_EQ(published.error().message,
              (decodes ? "referrer manifest " : "read referrer manifest ") + digest + c.want_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(SettledRequests(*server, before, 0), std::vector<std::string>{});
  }
}

// ---- Against a scripted registry with the referrers API ----

TEST(PublishReferrersScripted, ARegistryWithTheReferrersApiIsAskedNotItsFallbackTags) {
  ReferrersApiRegistry registry;
  TempDir work;
  const ReleaseLayout layout = WriteReleaseLayout(work.Sub("layout"));
  const PlatformIndex& index = layout.index;
  const Judge judge;
  const RunAttachments run = MakeAttachments(index, "this run", judge);
  // The amd64 image has its SBOM from an earlier run, and a referrer of
  // another artifact type with the same predicate type, whose manifest the
  // registry does not even hold.
  const RunAttachments earlier = MakeAttachments(index, "earlier run", Judge{});
  registry.Hold(earlier.attachments[0].artifact);
  Descriptor other;
  other.mediaType = kOciManifestType;
  other.size = 10;
  other.digest = *ParseDigest("sha256:" + std::string(64, 'e'));
  other.artifactType = "application/vnd.example.other";
  other.annotations = {{"dev.sigstore.bundle.predicateType", kSbomType}};
  registry.List(run.facts[0].subject, other);

  const ImageReference ref = ParsedReference(registry.host() + "/team/app:v1");
  auto published = PushImageIndexWithReferrers(ref, index, run.attachments, QuietOptions());
  ASSERT_TRUE(published.has_value()) << published.error().message;
  ASSERT_EQ(published->attachments.size(), run.attachments.size());
  EXPECT_EQ(published->attachments[0].state, AttachmentState::kAlreadyThere);
  EXPECT_EQ(published->attachments[0].referrer.String(), Sha256Digest(earlier.attachments[0].artifact.manifest));
  for (size_t i = 1; i < run.attachments.size(); ++i) {
    SCOPED_TRACE(run.facts[i].name);
    EXPECT_EQ(published->attachments[i].state, AttachmentState::kPushed);
    EXPECT_EQ(published->attachments[i].referrer.String(), Sha256Digest(run.attachments[i].artifact.manifest));
  }
  EXPECT_EQ(*judge.asked, std::vector<std::string>{earlier.facts[0].bundle});

  // Apart from the uploads, request by request: no fallback tag is read or
  // written, and the API, which listed each subject's referrers, is not
  // asked again; the images' referrers go up a few at a time.
  const std::string m = "/v2/team/app/manifests/";
  const std::string amd64 = index.images[0].descriptor().digest.String();
  const std::string arm64 = index.images[1].descriptor().digest.String();
  const std::string referrers = "GET /v2/team/app/referrers/";
  auto referrer = [&](size_t i) { return "PUT " + m + Sha256Digest(run.attachments[i].artifact.manifest); };
  const std::vector<std::string> want = {
      "GET /v2/",
      "HEAD " + m + "v1",
      "HEAD " + m + amd64,
      "HEAD " + m + arm64,
      referrers + amd64,
      "GET " + m + Sha256Digest(earlier.attachments[0].artifact.manifest),
      "GET /v2/team/app/blobs/" + Sha256Digest(earlier.facts[0].bundle),
      referrers + arm64,
      referrers + index.digest.String(),
      "PUT " + m + amd64,
      "PUT " + m + arm64,
      referrer(1),
      referrer(2),
      referrer(3),
      "PUT " + m + index.digest.String(),
      referrer(4),
      "PUT " + m + "v1",
  };
  const size_t images_referrers = 11;  // where referrer(1) stands
  std::vector<std::string> others, heads;
  for (const std::string& line : registry.Lines()) {
    if (line.find("/blobs/") == std::string::npos || line.starts_with("GET ")) {
      others.push_back(line);
    } else if (line.starts_with("HEAD ")) {
      heads.push_back(line.substr(line.rfind('/') + 1));
    }
  }
  std::vector<std::string> sorted_want = want;
  SortRun(sorted_want, images_referrers, images_referrers + 3);
  SortRun(others, images_referrers, images_referrers + 3);
  EXPECT_EQ(others, sorted_want);
  // Every blob of the images and of the referrers pushed, each once; the
  // bundle already there is not among them.
  std::vector<std::string> want_heads = layout.blobs;
  want_heads.push_back(Sha256Digest("{}"));
  for (size_t i = 1; i < run.facts.size(); ++i) want_heads.push_back(Sha256Digest(run.facts[i].bundle));
  std::sort(heads.begin(), heads.end());
  std::sort(want_heads.begin(), want_heads.end());
  EXPECT_EQ(heads, want_heads);

  // Listing asks the API, and keeps the artifact type asked for.
  auto client = OpenPullClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const size_t before = registry.Lines().size();
  auto listed = ListReferrers(**client, ref, run.facts[0].subject, kSigstoreBundleMediaType);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->source, ReferrersSource::kReferrersApi);
  std::vector<std::string> digests;
  for (const Descriptor& d : listed->referrers) digests.push_back(d.digest.String());
  EXPECT_EQ(digests, (std::vector<std::string>{Sha256Digest(earlier.attachments[0].artifact.manifest),
                                               Sha256Digest(run.attachments[1].artifact.manifest)}));
  auto all = ListReferrers(**client, ref, run.facts[0].subject);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(all->referrers.size(), 3u);
  EXPECT_EQ(all->referrers[1].artifactType, "application/vnd.example.other");
  EXPECT_EQ(Since(registry.Lines(), before),
            (std::vector<std::string>{referrers + amd64, referrers + amd64}));
}

}  // namespace
}  // namespace image::testing
