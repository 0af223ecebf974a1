// Reading images back from a registry: against Debian's real
// docker-registry (what a push left there, what is not there, blobs whose
// stored bytes were changed behind the registry's back), and against the
// scripted server for what a real registry does not do on demand (a redirect
// to storage on another host, cut, endless and wrong bodies, a sink that
// fails, a large blob in flat memory).
#include "oci/oci_pull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/text.h"
#include "http_test_server.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "registry_server.h"
#include "client_harness.h"
#include "test_support.h"

namespace image::testing {
namespace {

using std::chrono::milliseconds;


ImageReference RefFor(const std::string& registry) {
  auto ref = parseImageReference(registry + "/team/app:v1");
  EXPECT_TRUE(ref.has_value());
  return *ref;
}

Descriptor BlobDescriptor(const std::string& digest, int64_t size) {
  Descriptor d;
  d.mediaType = kOciLayerType;
  d.size = size;
  auto parsed = ParseDigest(digest);
  EXPECT_TRUE(parsed.has_value()) << digest;
  if (parsed) d.digest = *parsed;
  return d;
}

// Sinks that collect each attempt's bytes, and count the attempts.
struct Collector {
  int attempts = 0;
  std::string bytes;  // of the last attempt

  BlobSinkFactory Factory() {
    return [this]() -> Result<BlobSink> {
      ++attempts;
      bytes.clear();
      return BlobSink([this](std::string_view piece) -> Result<void> {
        bytes.append(piece);
        return Ok();
      });
    };
  }
};

// ---- Against the real registry ----

// A two-platform layout (its platform manifests share a layer of 1 MiB)
// pushed to a real registry as team/app:v1.
struct PushedIndex {
  std::unique_ptr<RegistryServer> server;
  TempDir work;
  PlatformIndex index;
  ImageReference ref;
};

std::unique_ptr<PushedIndex> PushIndex(const RegistryOptions& options, const Harness& harness) {
  auto pushed = std::make_unique<PushedIndex>();
  pushed->server = StartRegistry(options);
  if (pushed->server == nullptr) return nullptr;
  const std::string dir = pushed->work.Sub("layout");
  OciLayoutWriter writer(dir);
  OciDescriptor shared = writer.AddRandomBlob(1 << 20, 11, kOciLayerType);
  std::vector<OciDescriptor> manifests;
  for (const std::string& arch : std::vector<std::string>{"amd64", "arm64"}) {
    ImageContent content;
    content.architecture = arch;
    content.config = R"({"architecture":")" + arch + R"(","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    content.layers = {shared, writer.AddBlob(arch + " layer", kOciLayerType)};
    manifests.push_back(writer.AddImage(content));
  }
  writer.WriteIndex({writer.AddIndex(manifests)});
  auto layout = OpenLayout(dir);
  EXPECT_TRUE(layout.has_value());
  auto index = SelectPlatformIndex(*layout);
  EXPECT_TRUE(index.has_value()) << index.error().message;
  if (!index) return nullptr;
  pushed->index = *index;
  pushed->ref = RefFor(pushed->server->host());
  Result<void> pushing = PushImageIndex(pushed->ref, pushed->index, harness.Options());
  EXPECT_TRUE(pushing.has_value()) << pushing.error().message;
  if (!pushing) return nullptr;
  return pushed;
}

// What the reads compare with: each image's manifest, decoded, and the bytes
// of its configuration and layers as the layout holds them.
struct LayoutImage {
  std::string raw;
  ImageManifest manifest;
  std::string config;
  std::vector<std::string> layers;
};

LayoutImage ReadLayoutImage(const SelectedImage& image) {
  LayoutImage out;
  out.raw = *image.RawManifest();
  out.manifest = *DecodeImageManifest(out.raw, json::Mode::kWholeDocument);
  out.config = image.ReadConfig()->bytes;
  const Result<std::vector<Layer>> layers = image.ReadLayers();
  EXPECT_TRUE(layers.has_value());
  if (!layers) return out;
  for (const Layer& layer : *layers) out.layers.push_back(ReadFileOrDie(layer.path));
  return out;
}

TEST(PullOciRegistry, ReadsBackWhatWasPushed) {
  struct Case {
    std::string name;
    RegistryOptions options;
    std::optional<RegistryCredentials> creds;
  };
  const std::vector<Case> cases = {
      {"anonymous", {}, std::nullopt},
      {"basic auth", {"alice", "pa55 word", false}, RegistryCredentials{"alice", "pa55 word", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h{c.creds};
    auto pushed = PushIndex(c.options, h);
    ASSERT_NE(pushed, nullptr);
    h.waits->clear();
    auto client = OpenPullClient(pushed->ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    RegistryClient& registry = **client;
    const size_t log_start = pushed->server->Requests().size();
    const std::string path = "GET /v2/team/app/";
    std::vector<std::string> want_log = {path + "manifests/v1 200",
                                         path + "manifests/" + pushed->index.digest.String() + " 200"};

    // The index, by tag and by digest: the bytes pushed.
    for (const std::string& identifier : {std::string("v1"), pushed->index.digest.String()}) {
      SCOPED_TRACE(identifier);
      auto index = FetchManifest(registry, pushed->ref, identifier);
      ASSERT_TRUE(index.has_value()) << index.error().message;
      EXPECT_EQ(index->bytes, pushed->index.document);
      EXPECT_EQ(index->mediaType, kOciIndexType);
      EXPECT_EQ(index->digest, pushed->index.digest);
      EXPECT_EQ(index->served_digest, pushed->index.digest.String());
    }
    // Each platform's manifest by digest, its configuration read whole and
    // its layers streamed.
    ASSERT_EQ(pushed->index.images.size(), 2u);
    for (const SelectedImage& image : pushed->index.images) {
      SCOPED_TRACE(image.descriptor().digest.String());
      const LayoutImage want = ReadLayoutImage(image);
      want_log.push_back(path + "manifests/" + image.descriptor().digest.String() + " 200");
      want_log.push_back(path + "blobs/" + want.manifest.config.digest.String() + " 200");
      for (const Descriptor& layer : want.manifest.layers) {
        want_log.insert(want_log.end(), 2, path + "blobs/" + layer.digest.String() + " 200");
      }
      auto manifest = FetchManifest(registry, pushed->ref, image.descriptor().digest.String());
      ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
      EXPECT_EQ(manifest->bytes, want.raw);
      EXPECT_EQ(manifest->mediaType, kOciManifestType);
      EXPECT_EQ(manifest->digest, image.descriptor().digest);

      auto config = FetchSmallBlob(registry, pushed->ref, want.manifest.config);
      ASSERT_TRUE(config.has_value()) << config.error().message;
      EXPECT_EQ(*config, want.config);
      ASSERT_EQ(want.manifest.layers.size(), 2u);
      for (size_t i = 0; i < want.manifest.layers.size(); ++i) {
        Collector collected;
        Result<void> layer = FetchBlob(registry, pushed->ref, want.manifest.layers[i], collected.Factory());
        ASSERT_TRUE(layer.has_value()) << layer.error().message;
        EXPECT_EQ(collected.attempts, 1);
        EXPECT_EQ(collected.bytes.size(), want.layers[i].size());
        EXPECT_TRUE(collected.bytes == want.layers[i]);
        auto whole = FetchSmallBlob(registry, pushed->ref, want.manifest.layers[i]);
        ASSERT_TRUE(whole.has_value()) << whole.error().message;
        EXPECT_TRUE(*whole == want.layers[i]);
      }
    }
    // This registry has no referrers API: it answers 404.
    auto referrers = FetchReferrers(registry, pushed->ref, pushed->index.digest);
    ASSERT_TRUE(referrers.has_value()) << referrers.error().message;
    EXPECT_EQ(*referrers, std::nullopt);

    want_log.push_back(path + "referrers/" + pushed->index.digest.String() + " 404");

    // Each read was one request, none of them refused or sent again. The
    // registry logs a request once it has answered it: its last line may
    // come a moment after the answer.
    std::vector<std::string> log = pushed->server->Requests();
    for (int i = 0; i < 100 && log.size() < log_start + want_log.size(); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      log = pushed->server->Requests();
    }
    EXPECT_EQ(Since(log, log_start), want_log);
    EXPECT_EQ(*h.waits, std::vector<milliseconds>{});
  }
}

TEST(PullOciRegistry, WhatIsNotThereIsTheRegistrysError) {
  Harness h;
  auto pushed = PushIndex({}, h);
  ASSERT_NE(pushed, nullptr);
  auto client = OpenPullClient(pushed->ref, h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  RegistryClient& registry = **client;
  const std::string base = "GET http://" + pushed->server->host() + "/v2/team/app/";
  const std::string absent = Sha256Digest("no such content");
  Descriptor unknown = BlobDescriptor(absent, 15);
  struct Case {
    std::string name;
    std::function<Result<void>()> read;
    std::string want;
  };
  auto manifest = [&](std::string identifier) {
    return [&registry, &pushed, identifier]() -> Result<void> {
      auto r = FetchManifest(registry, pushed->ref, identifier);
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  const std::vector<Case> cases = {
      {"manifest by tag", manifest("v2"),
       base + "manifests/v2: MANIFEST_UNKNOWN: manifest unknown; {\"Tag\":\"v2\"}"},
      {"manifest by digest", manifest(absent),
       base + "manifests/" + absent + ": MANIFEST_UNKNOWN: manifest unknown; {\"Name\":\"team/app\",\"Revision\":\"" +
           absent + "\"}"},
      {"blob streamed",
       [&]() -> Result<void> {
         Collector collected;
         return FetchBlob(registry, pushed->ref, unknown, collected.Factory());
       },
       base + "blobs/" + absent + ": BLOB_UNKNOWN: blob unknown to registry; \"" + absent + "\""},
      {"blob read whole",
       [&]() -> Result<void> {
         auto r = FetchSmallBlob(registry, pushed->ref, unknown);
         if (!r) return Fail(r.error());
         return Ok();
       },
       base + "blobs/" + absent + ": BLOB_UNKNOWN: blob unknown to registry; \"" + absent + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.waits->clear();
    Result<void> r = c.read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    const Error* refused = FindKind(r.error(), ErrorKind::kRegistry);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->http_status, 404);
    EXPECT_EQ(*h.waits, std::vector<milliseconds>{});
  }
}

// The registry serves what its storage holds: bytes changed there arrive as
// they are, and the download names what was served. Nothing of it is
// retried.
TEST(PullOciRegistry, BlobChangedInStorageFailsNamingWhatWasServed) {
  Harness h;
  auto pushed = PushIndex({}, h);
  ASSERT_NE(pushed, nullptr);
  const LayoutImage image = ReadLayoutImage(pushed->index.images[0]);
  const Descriptor& layer = image.manifest.layers[1];  // "amd64 layer"
  const std::string stored = pushed->server->storage_path() + "/docker/registry/v2/blobs/sha256/" +
                             layer.digest.hex.substr(0, 2) + "/" + layer.digest.hex + "/data";
  ASSERT_EQ(ReadFileOrDie(stored), image.layers[1]);
  std::string changed = image.layers[1];
  changed[0] = 'A';
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::string size = std::to_string(layer.size);
  const std::vector<Case> cases = {
      {"a byte changed", changed, "served bytes with digest " + Sha256Digest(changed)},
      {"cut short", image.layers[1].substr(1), "served " + std::to_string(layer.size - 1) + " of the descriptor's " +
                                                     size + " bytes"},
      {"grown", image.layers[1] + "!", "served more than the descriptor's " + size + " bytes"},
  };
  auto client = OpenPullClient(pushed->ref, h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.waits->clear();
    WriteFileOrDie(stored, c.content);
    Collector collected;
    Result<void> r = FetchBlob(**client, pushed->ref, layer, collected.Factory());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(collected.attempts, 1);
    EXPECT_LE(collected.bytes.size(), static_cast<size_t>(layer.size));
    EXPECT_EQ(*h.waits, std::vector<milliseconds>{});
    auto whole = FetchSmallBlob(**client, pushed->ref, layer);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().message, c.want);
  }
}

// ---- Against the scripted server ----

// A registry that serves one blob, `content`, under team/app: in basic mode
// (no challenge) or in bearer mode with a token service under /token.
// `blob_answer`, when set, answers the blob's GETs instead; `digest`, when
// set, is the blob's digest in place of the content's.
class ScriptedBlobRegistry {
 public:
  using Answer = std::function<ScriptedResponse(const RecordedRequest&)>;

  ScriptedBlobRegistry(std::string content, bool bearer, Answer blob_answer = nullptr, std::string digest = {})
      : content_(std::move(content)), bearer_(bearer), blob_answer_(std::move(blob_answer)) {
    digest_ = digest.empty() ? Sha256Digest(content_) : std::move(digest);
    server_.SetHandler([this](const RecordedRequest& r) { return Serve(r); });
  }
  HttpTestServer& server() { return server_; }
  std::string host() const { return server_.Authority(); }
  const std::string& digest() const { return digest_; }
  std::string BlobPath() const { return "/v2/team/app/blobs/" + digest_; }
  Descriptor Blob() const { return BlobDescriptor(digest_, static_cast<int64_t>(content_.size())); }
  // Requests for the blob, in order.
  std::vector<RecordedRequest> BlobRequests() const {
    std::vector<RecordedRequest> got;
    for (const RecordedRequest& r : server_.Requests()) {
      if (r.target == BlobPath()) got.push_back(r);
    }
    return got;
  }

 private:
  ScriptedResponse Serve(const RecordedRequest& r) {
    if (r.target == "/v2/") {
      if (!bearer_) return Respond(200, "{}");
      return Respond(401, "", {{"WWW-Authenticate", "Bearer realm=\"http://" + host() + "/token\",service=\"reg\""}});
    }
    if (r.target.starts_with("/token?")) return Respond(200, R"({"token":"t1"})");
    if (r.target == BlobPath()) return blob_answer_ ? blob_answer_(r) : Respond(200, content_);
    return Respond(404, R"({"errors":[{"code":"NAME_UNKNOWN","message":"unexpected"}]})");
  }

  HttpTestServer server_;
  std::string content_;
  std::string digest_;
  bool bearer_;
  Answer blob_answer_;
};

// A blob redirected to storage on another host:port arrives from there, and
// no Authorization header goes with it: neither the Basic credentials nor
// the bearer token that the registry's own requests carry.
TEST(PullOciScripted, RedirectedBlobCarriesNoAuthorizationToTheOtherHost) {
  const std::string content = "layer bytes kept in storage";
  struct Case {
    std::string name;
    bool bearer;
    std::string want_registry_auth;
  };
  const std::vector<Case> cases = {
      {"basic credentials", false, "Basic " + Base64Encode("alice:s3cret")},
      {"bearer token", true, "Bearer t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer storage;
    storage.SetHandler([&](const RecordedRequest&) { return Respond(200, content); });
    ScriptedBlobRegistry registry(content, c.bearer, [&](const RecordedRequest&) {
      return Respond(307, "", {{"Location", "http://" + storage.Authority() + "/bucket/blob?X-Amz-Signature=s1"}});
    });
    Harness h{RegistryCredentials{"alice", "s3cret", "", ""}};
    const ImageReference ref = RefFor(registry.host());
    auto client = OpenPullClient(ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Collector collected;
    Result<void> r = FetchBlob(**client, ref, registry.Blob(), collected.Factory());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(collected.bytes, content);

    std::vector<RecordedRequest> stored = storage.Requests();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Line(), "GET /bucket/blob?X-Amz-Signature=s1");
    EXPECT_EQ(stored[0].Header("Authorization"), std::nullopt);
    std::vector<RecordedRequest> asked = registry.BlobRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Header("Authorization"), c.want_registry_auth);
    // A pull client's token is for pulling only.
    std::vector<std::string> want_lines = {"GET /v2/"};
    if (c.bearer) want_lines.push_back("GET /token?scope=repository%3Ateam%2Fapp%3Apull&service=reg");
    want_lines.push_back("GET " + registry.BlobPath());
    EXPECT_EQ(registry.server().RequestLines(), want_lines);
  }
}

// A download that fails retriably (a cut transfer, a 5xx) is run again as a
// whole after 1 s and 3 s, each run with a new sink, and each request is sent
// once; the third failure stands.
TEST(PullOciScripted, RetriableFailuresRunTheDownloadAgainWithANewSink) {
  const std::string content(100000, 'c');
  ScriptedResponse cut = Respond(200, content);
  cut.close_mid_body = true;
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> answers;  // the blob GETs', in order
    std::string want_error;                 // after "GET "url": "; empty: succeeds
    int want_attempts;
    std::vector<milliseconds> want_waits;
  };
  const std::vector<Case> cases = {
      {"cut every time", {cut, cut, cut}, "transfer closed with 50000 bytes remaining to read", 3,
       {milliseconds(1050), milliseconds(3150)}},
      {"cut once", {cut, Respond(200, content)}, "", 2, {milliseconds(1050)}},
      {"503, then whole", {Respond(503), Respond(200, content)}, "", 2, {milliseconds(1050)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<std::vector<ScriptedResponse>>(c.answers);
    auto next = std::make_shared<size_t>(0);
    ScriptedBlobRegistry registry(content, false, [answers, next](const RecordedRequest&) {
      return (*answers)[std::min((*next)++, answers->size() - 1)];
    });
    Harness h;
    const ImageReference ref = RefFor(registry.host());
    auto client = OpenPullClient(ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Collector collected;
    Result<void> r = FetchBlob(**client, ref, registry.Blob(), collected.Factory());
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(collected.bytes == content);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "GET \"http://" + registry.host() + registry.BlobPath() + "\": " + c.want_error);
      EXPECT_TRUE(IsRetriable(r.error()));
    }
    EXPECT_EQ(collected.attempts, c.want_attempts);
    EXPECT_EQ(registry.BlobRequests().size(), static_cast<size_t>(c.want_attempts));
    EXPECT_EQ(*h.waits, c.want_waits);
  }
}

// An answer whose bytes do not fit the descriptor fails at once, without a
// second run: more bytes than the size (even a body that never ends), fewer,
// or other bytes. The caller's sink never takes more than the size.
TEST(PullOciScripted, BytesThatDoNotFitTheDescriptorAreFinal) {
  const std::string content(100000, 'c');
  const std::string digest = Sha256Digest(content);
  ScriptedResponse endless = Respond(200, std::string(16384, 'e'));
  endless.endless = true;
  std::string other = content;
  other[99999] = 'd';
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"endless body", endless, "served more than the descriptor's 100000 bytes"},
      {"one byte more", Respond(200, content + "x"), "served more than the descriptor's 100000 bytes"},
      {"one byte fewer", Respond(200, content.substr(1)), "served 99999 of the descriptor's 100000 bytes"},
      {"empty", Respond(200, ""), "served 0 of the descriptor's 100000 bytes"},
      {"other bytes", Respond(200, other), "served bytes with digest " + Sha256Digest(other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBlobRegistry registry(content, false, [&c](const RecordedRequest&) { return c.answer; });
    Harness h;
    const ImageReference ref = RefFor(registry.host());
    auto client = OpenPullClient(ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Collector collected;
    const auto started = std::chrono::steady_clock::now();
    Result<void> r = FetchBlob(**client, ref, registry.Blob(), collected.Factory());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_FALSE(IsRetriable(r.error()));
    EXPECT_LE(collected.bytes.size(), content.size());
    EXPECT_EQ(collected.attempts, 1);
    EXPECT_EQ(registry.BlobRequests().size(), 1u);
    EXPECT_EQ(*h.waits, std::vector<milliseconds>{});
    // The endless body is given up as soon as it passes the size, long
    // before the server would stop sending (kMaxHold).
    EXPECT_LT(took, milliseconds(2000));
  }
}

// A blob read whole (a configuration, a bundle) may be 64 MiB: its
// descriptor is asked for, and one of a byte more is refused before any
// request.
TEST(PullOciScripted, BlobsReadWholeAreBoundBeforeAnyRequest) {
  const std::string content = "configuration";
  struct Case {
    std::string name;
    int64_t size;
    std::string want;
    size_t requests;  // of the blob
  };
  const std::vector<Case> cases = {
      {"64 MiB", int64_t{67108864}, "served 13 of the descriptor's 67108864 bytes", 1},
      {"64 MiB and a byte", int64_t{67108865},
       "size 67108865 exceeds the limit of 67108864 bytes for a blob read whole", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBlobRegistry registry(content, false);
    Harness h;
    const ImageReference ref = RefFor(registry.host());
    auto client = OpenPullClient(ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Descriptor blob = registry.Blob();
    blob.size = c.size;
    auto r = FetchSmallBlob(**client, ref, blob);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(registry.BlobRequests().size(), c.requests);
  }
}

// A sink or a factory that fails ends the download at once with its own
// error, as it is; it is not run again.
TEST(PullOciScripted, FailingSinkEndsTheDownloadWithItsOwnError) {
  const std::string content(1 << 20, 's');
  const Error full = MakeError(ErrorKind::kFileSystem, "write /tmp/plinthcove: no space left on device");
  struct Case {
    std::string name;
    bool factory_fails;
  };
  const std::vector<Case> cases = {{"sink", false}, {"factory", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBlobRegistry registry(content, false, [](const RecordedRequest&) {
      ScriptedResponse endless = Respond(200, std::string(16384, 's'));
      endless.endless = true;
      return endless;
    });
    Harness h;
    const ImageReference ref = RefFor(registry.host());
    auto client = OpenPullClient(ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    int made = 0;
    int writes = 0;
    BlobSinkFactory sinks = [&]() -> Result<BlobSink> {
      ++made;
      if (c.factory_fails) return Fail(full);
      return BlobSink([&](std::string_view) -> Result<void> {
        ++writes;
        return Fail(full);
      });
    };
    const auto started = std::chrono::steady_clock::now();
    Result<void> r = FetchBlob(**client, ref, registry.Blob(), sinks);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, full.message);
    EXPECT_EQ(r.error().kind, ErrorKind::kFileSystem);
    EXPECT_EQ(r.error().cause, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(writes, c.factory_fails ? 0 : 1);
    EXPECT_EQ(registry.BlobRequests().size(), c.factory_fails ? 0u : 1u);
    EXPECT_EQ(*h.waits, std::vector<milliseconds>{});
    EXPECT_LT(took, milliseconds(2000));
  }
}

// The peak resident set of this process, in bytes, from /proc/self/status.
int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A blob of 256 MiB passes through without being held: the peak resident set
// (reset first) grows by far less than its size. The server sends it from
// one MiB held once.
TEST(PullOciScripted, LargeBlobStreamsInFlatMemory) {
  const std::string mib = [] {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
  }();
  constexpr uint64_t kCopies = 256;
  Sha256Hasher hasher;
  for (uint64_t i = 0; i < kCopies; ++i) hasher.Update(mib);
  const std::string digest = "sha256:" + LowerHex(hasher.Finish());
  ScriptedBlobRegistry registry(
      "", false,
      [&](const RecordedRequest&) {
        ScriptedResponse large = Respond(200, mib);
        large.repeat = kCopies;
        return large;
      },
      digest);
  Harness h;
  const ImageReference ref = RefFor(registry.host());
  auto client = OpenPullClient(ref, h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const Descriptor blob = BlobDescriptor(digest, static_cast<int64_t>(kCopies * mib.size()));
  // Writing 5 to clear_refs resets the peak to the current resident set.
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const int64_t before = PeakResidentBytes();
  ASSERT_GT(before, 0);
  uint64_t taken = 0;
  Result<void> r = FetchBlob(**client, ref, blob, [&]() -> Result<BlobSink> {
    taken = 0;
    return BlobSink([&](std::string_view piece) -> Result<void> {
      taken += piece.size();
      return Ok();
    });
  });
  const int64_t growth = PeakResidentBytes() - before;
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(taken, kCopies * mib.size());
  EXPECT_LT(growth, int64_t{32} << 20);
}

// Manifests are read with the request-level retry, within the bound asked
// for (16 MiB unless asked otherwise), and a digest asked for must be the
// digest of the bytes served.
TEST(PullOciScripted, ManifestAnswers) {
  const std::string document = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                               R"("manifests":[]})";
  const std::string digest = Sha256Digest(document);
  const HeaderList typed = {{"Content-Type", kOciIndexType}, {"Docker-Content-Digest", digest}};
  struct Case {
    std::string name;
    std::string identifier;
    std::vector<ScriptedResponse> answers;
    std::optional<size_t> max_bytes = std::nullopt;  // nullopt: FetchManifest's default
    std::string want_error = {};  // empty: the document
    std::string want_type = {};
    std::optional<std::string> want_served = std::nullopt;
    std::vector<milliseconds> want_waits = {};
  };
  const std::vector<Case> cases = {
      {.name = "by tag",
       .identifier = "v1",
       .answers = {Respond(200, document, typed)},
       .want_type = kOciIndexType,
       .want_served = digest},
      {.name = "by digest, without type and digest headers",
       .identifier = digest,
       .answers = {Respond(200, document)},
       .want_type = ""},
      {.name = "sent again after 503 and 502",
       .identifier = "v1",
       .answers = {Respond(503), Respond(502), Respond(200, document, typed)},
       .want_type = kOciIndexType,
       .want_served = digest,
       .want_waits = {milliseconds(105), milliseconds(315)}},
      {.name = "other bytes than the digest asked for",
       .identifier = Sha256Digest("another document"),
       .answers = {Respond(200, document, typed)},
       .want_error = "served bytes with digest " + digest},
      {.name = "larger than the bound",
       .identifier = "v1",
       .answers = {Respond(200, document, typed)},
       .max_bytes = 64,
       .want_error = "GET \"http://HOST/v2/team/app/manifests/v1\": response body larger than 64 bytes"},
      {.name = "16 MiB and a byte, without a bound asked for",
       .identifier = "v1",
       .answers = {Respond(200, std::string((size_t{16} << 20) + 1, ' '), typed)},
       .want_error = "GET \"http://HOST/v2/team/app/manifests/v1\": response body larger than 16777216 bytes"},
      {.name = "not found",
       .identifier = "v1",
       .answers = {Respond(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})")},
       .want_error = "GET http://HOST/v2/team/app/manifests/v1: MANIFEST_UNKNOWN: manifest unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    std::vector<ScriptedResponse> script = {Respond(200)};  // the API check
    script.insert(script.end(), c.answers.begin(), c.answers.end());
    server.Script(script);
    Harness h;
    const ImageReference ref = RefFor(server.Authority());
    auto client = OpenPullClient(ref, h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto r = c.max_bytes ? FetchManifest(**client, ref, c.identifier, *c.max_bytes)
                         : FetchManifest(**client, ref, c.identifier);
    EXPECT_EQ(*h.waits, c.want_waits);
    std::vector<RecordedRequest> sent = server.Requests();
    ASSERT_EQ(sent.size(), 1 + c.answers.size());
    EXPECT_EQ(sent.back().Line(), "GET /v2/team/app/manifests/" + c.identifier);
    EXPECT_EQ(sent.back().Header("Accept"), std::string(kPullManifestAcceptTypes));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value());
      std::string want = c.want_error;
      if (size_t at = want.find("HOST"); at != std::string::npos) want.replace(at, 4, server.Authority());
      EXPECT_EQ(r.error().message, want);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->bytes, document);
    EXPECT_EQ(r->digest.String(), digest);
    EXPECT_EQ(r->mediaType, c.want_type);
    EXPECT_EQ(r->served_digest, c.want_served);
  }
}

}  // namespace
}  // namespace image::testing
