// publish-oci end to end against Debian's real docker-registry, and the
// publication's answers to registry behaviour that only a scripted server
// produces on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "http_test_server.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry/registry_client.h"
#include "registry/registry_credentials.h"
#include "registry/registry_reference.h"
#include "registry_server.h"
#include "test_support.h"

namespace image::testing {
namespace {

// Compared byte for byte with stderr, trailing newline included. By the bracket nesting,
// --sign-key is accepted only together with --all-platforms, and --receipts only inside
// --sign-key.
constexpr char kPublishUsage[] =
    "image: usage: image publish-oci ([--platform linux/amd64] | --all-platforms [--sign-key <private-key.pem> "
    "[--receipts <dir>]]) <layout-directory> <registry-reference>\n";

// WriteTestImage leaves layers of this type out of `uploaded`, so they appear in the manifest
// content but not in the expected blob traffic.
constexpr char kForeignLayerType[] = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";

// A layout with one linux/amd64 image.
struct TestImage {
  std::string layout;
  std::string manifest;                // raw manifest bytes
  std::string digest;                  // of the manifest
  std::string config_digest;
  // Layers keep the order of their first appearance, so uploaded[0] is the image's first layer and
  // uploaded.back() is the configuration. The damage cases below rely on the first of these.
  std::vector<OciDescriptor> uploaded;  // distinct distributable layers, then the config
};

// Builds the layout around blobs the caller has already added through its own OciLayoutWriter on
// the same directory; only descriptors arrive here, so a descriptor without a blob makes an image
// whose layer file is absent. With a subject the image becomes a referrer, which brings the
// referrers steps into the push.
TestImage WriteTestImage(const std::string& dir, const std::vector<OciDescriptor>& layers,
                         std::optional<OciDescriptor> subject = std::nullopt) {
  OciLayoutWriter writer(dir);
  ImageContent content;
  content.layers = layers;
  content.subject = subject;
  TestImage image;
  image.layout = dir;
  // ManifestFor and AddImage must be given the same content. The tests compare the bytes kept here
  // with what the registry received, and any change to `content` between the two calls would make
  // those comparisons fail.
  image.manifest = writer.ManifestFor(content);
  image.digest = Sha256Digest(image.manifest);
  OciDescriptor manifest = writer.AddImage(content);
  writer.WriteIndex({manifest});
  for (const OciDescriptor& layer : layers) {
    if (layer.media_type == kForeignLayerType) continue;
    // A blob is uploaded once however often the manifest lists it. Layers {one, two, one} give
    // one, two and then the configuration, three entries in all.
    bool seen = std::any_of(image.uploaded.begin(), image.uploaded.end(),
                            [&](const OciDescriptor& d) { return d.digest == layer.digest; });
    if (!seen) image.uploaded.push_back(layer);
  }
  image.config_digest = Sha256Digest(content.config);
  image.uploaded.push_back(
      MakeDescriptor(kOciConfigType, image.config_digest, static_cast<int64_t>(content.config.size())));
  return image;
}

// The registry's view of a first push of `image` to repository team/app.
std::vector<std::string> FirstPushLines(const TestImage& image, const std::string& tag, int check_status) {
  // The three lines that occur once per push: the API check, the existence check of the tag and
  // the manifest upload. Each blob adds four more, so an image with two distinct layers and a
  // configuration gives 3 + 3 * 4 = 15 lines.
  std::vector<std::string> lines{"GET /v2/ " + std::to_string(check_status),
                                 "HEAD /v2/team/app/manifests/" + tag + " 404",
                                 "PUT /v2/team/app/manifests/" + tag + " 201"};
  for (const OciDescriptor& blob : image.uploaded) {
    lines.push_back("HEAD /v2/team/app/blobs/" + blob.digest + " 404");
    lines.push_back("POST /v2/team/app/blobs/uploads/ 202");
    // The registry picks the upload's identifier, so the expected line has * in its place. It can
    // be compared only with request lines that went through Normalize.
    lines.push_back("PATCH /v2/team/app/blobs/uploads/* 202");
    lines.push_back("PUT /v2/team/app/blobs/uploads/*?digest=" + blob.digest + " 201");
  }
  // Blobs are uploaded in parallel and their requests interleave differently from run to run.
  // Sorting drops the order, so this comparison proves which requests were made and how often, but
  // not their sequence.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- Against the real registry ----

TEST(PublishOciRegistry, PushesReadsBackAndSkipsWhatIsThere) {
  // Where the command has to find its credentials. kNone goes with a registry that has no user,
  // and the other two each need a config.json written before the command runs.
  enum class Auth { kNone, kConfigFile, kHelper };
  struct Case {
    const char* name;
    RegistryOptions options;
    Auth auth;
  };
  const Case cases[] = {
      {"anonymous over http", {}, Auth::kNone},
      {"basic auth from config.json", {"alice", "pa55 word", false}, Auth::kConfigFile},
      {"basic auth from a credential helper", {"bob", "helper-secret", false}, Auth::kHelper},
      {"https trusted through SSL_CERT_FILE", {"", "", true}, Auth::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry. The first push is expected to see 404 for the tag and for
    // every blob, which a registry shared between the cases could not promise.
    auto server = StartRegistry(c.options);
    ASSERT_NE(server, nullptr);
    TempDir work;
    std::filesystem::create_directories(work.Sub("cwd"));
    std::filesystem::create_directories(work.Sub("docker"));

    OciLayoutWriter blobs(work.Sub("layout"));
    OciDescriptor one = blobs.AddBlob("first layer", kOciLayerType);
    OciDescriptor two = blobs.AddRandomBlob(3 << 20, 7, kOciLayerType);
    // The first layer is listed twice on purpose: the expected lines contain a single upload of
    // it, so a client that uploaded each list entry would send four requests too many.
    TestImage image = WriteTestImage(work.Sub("layout"), {one, two, one});

    RunOptions run;
    run.dir = work.Sub("cwd");
    run.timeout_seconds = 60;
    std::vector<std::string> extra;
    if (c.options.tls) extra.push_back("SSL_CERT_FILE=" + server->ca_file());
    if (c.auth == Auth::kConfigFile) {
      // The entry is keyed by the registry's host as it appears in the reference, and its value is
      // base64 of "user:password". A different key would leave the command without credentials for
      // this registry.
      WriteFileOrDie(work.Sub("docker/config.json"),
                     R"({"auths":{")" + server->host() + R"(":{"auth":")" +
                         Base64Encode(c.options.user + ":" + c.options.password) + R"("}}})");
    }
    if (c.auth == Auth::kHelper) {
      std::filesystem::create_directories(work.Sub("bin"));
      // The helper reads the registry's name on stdin and answers with JSON only if it equals the
      // host exactly; otherwise it prints the not-found message and exits with 1. A push that
      // succeeds therefore also proves that the right key was sent. The file needs mode 0755
      // because it is run as a program.
      WriteFileOrDie(work.Sub("bin/docker-credential-testpass"),
                     "#!/bin/sh\n"
                     "key=$(cat)\n"
                     "if [ \"$key\" = \"" + server->host() + "\" ]; then\n"
                     "  printf '{\"ServerURL\":\"%s\",\"Username\":\"" + c.options.user + "\",\"Secret\":\"" +
                         c.options.password + "\"}' \"$key\"\n"
                     "  exit 0\n"
                     "fi\n"
                     "echo 'credentials not found in native keychain'\n"
                     "exit 1\n",
                     0755);
      // No auths entry is written in this case, so the credentials can come only from the helper.
      // The name "testpass" selects the program docker-credential-testpass, which is looked up on
      // PATH.
      WriteFileOrDie(work.Sub("docker/config.json"), R"({"credsStore":"testpass"})");
      // The test's directory goes in front and the old PATH is kept behind it, since the script
      // itself needs cat.
      extra.push_back("PATH=" + work.Sub("bin") + ":" + std::string(getenv("PATH")));
    }
    run.env = PublishEnv(work, extra);
    // Taken before the first of four runs and compared after the last, so none of them may add,
    // change or remove anything in the layout.
    const auto layout_before = Snapshot(image.layout);
    const std::string reference = server->host() + "/team/app:v1";
    const std::string want_out = reference + " linux/amd64 " + image.digest + "\n";
    // A registry with a user answers the API check with 401, and one without answers 200. The
    // value holds for every run below because each is a new process that starts again with the
    // check and has nothing remembered from the run before.
    const int check_status = c.options.user.empty() ? 200 : 401;

    RunResult first = RunImage({"publish-oci", image.layout, reference}, run);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, want_out);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(Normalize(server->Requests()), FirstPushLines(image, "v1", check_status));

    // Docker's registry chooses its answer by the Accept header, so the request has to name the
    // OCI manifest type to get the stored bytes back as they were pushed.
    RunResult manifest = server->Curl({"-H", std::string("Accept: ") + kOciManifestType, "/v2/team/app/manifests/v1"});
    EXPECT_EQ(manifest.out, image.manifest);
    for (const OciDescriptor& blob : image.uploaded) {
      RunResult got = server->Curl({"/v2/team/app/blobs/" + blob.digest});
      // Comparing digests covers the whole content of a blob without printing megabytes of binary
      // data when it differs.
      EXPECT_EQ(Sha256Digest(got.out), blob.digest);
    }

    // The tag already holds the manifest: the API check and one HEAD.
    size_t before = server->Requests().size();
    RunResult again = RunImage({"publish-oci", image.layout, reference}, run);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, want_out);
    // Compared without sorting: with the manifest in place no blob upload starts, so nothing runs
    // in parallel and the order of the two requests is fixed.
    EXPECT_EQ(Since(server->Requests(), before),
              (std::vector<std::string>{"GET /v2/ " + std::to_string(check_status),
                                        "HEAD /v2/team/app/manifests/v1 200"}));

    // Another tag: every blob is there, so one HEAD per blob and the manifest.
    before = server->Requests().size();
    // Also covers the explicit --platform flag, which for this layout selects the same image as
    // the default does; the output line differs from the first run only in the tag.
    RunResult other = RunImage({"publish-oci", "--platform", "linux/amd64", image.layout, server->host() + "/team/app:v2"}, run);
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.out, server->host() + "/team/app:v2 linux/amd64 " + image.digest + "\n");
    std::vector<std::string> want{"GET /v2/ " + std::to_string(check_status), "HEAD /v2/team/app/manifests/v2 404",
                                  "PUT /v2/team/app/manifests/v2 201"};
    // A blob found by HEAD needs no POST, PATCH or PUT. With three blobs the second tag costs 3 +
    // 3 = 6 requests instead of the 15 of the first push.
    for (const OciDescriptor& blob : image.uploaded) want.push_back("HEAD /v2/team/app/blobs/" + blob.digest + " 200");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Normalize(Since(server->Requests(), before)), want);

    // By digest: the registry has it under its digest already.
    before = server->Requests().size();
    // The manifest was pushed under tags only, yet the HEAD by digest is expected to find it,
    // because a registry addresses a stored manifest by its digest as well.
    const std::string by_digest = server->host() + "/team/app@" + image.digest;
    RunResult digest = RunImage({"publish-oci", image.layout, by_digest}, run);
    EXPECT_EQ(digest.err, "");
    EXPECT_EQ(digest.out, by_digest + " linux/amd64 " + image.digest + "\n");
    EXPECT_EQ(Since(server->Requests(), before),
              (std::vector<std::string>{"GET /v2/ " + std::to_string(check_status),
                                        "HEAD /v2/team/app/manifests/" + image.digest + " 200"}));

    EXPECT_EQ(Snapshot(image.layout), layout_before);
    EXPECT_TRUE(std::filesystem::is_empty(work.Sub("cwd")));
  }
}

// One registry serves all cases under the same tag. That works because every case fails before a
// manifest is stored, so the next one still finds v1 absent; a case that succeeded would change
// what the later ones see.
TEST(PublishOciRegistry, ReportsFailuresWithoutCredentials) {
  auto server = StartRegistry({"carol", "do-not-show-me", false});
  ASSERT_NE(server, nullptr);
  const std::string host = server->host();

  struct Case {
    const char* name;
    std::string password;                                  // written to config.json
    // Runs after the layout is complete and before the command; null leaves the layout whole.
    std::function<void(const TestImage&)> damage;          // applied to the layout
    // A function, because the messages contain the host, the temporary directory or a digest,
    // which are known only once the image exists.
    std::function<std::string(const TestImage&)> want_err;
    // Appended to the manifest's layer list without a blob being written for them.
    std::vector<OciDescriptor> extra_layers;
  };
  const Case cases[] = {
      {"wrong password", "not-the-password", nullptr,
       [&](const TestImage&) {
         // The failure is reported for the manifest HEAD and not for GET /v2/: a 401 there is the
         // normal answer to the check without credentials. As a HEAD response has no body to take
         // an error code from, the message falls back to the status line.
         return "image: publish OCI image: HEAD http://" + host +
                "/v2/team/app/manifests/v1: unexpected status code 401 Unauthorized (HEAD responses have no "
                "body, use GET for details)\n";
       },
       {}},
      {"manifest blob missing", "do-not-show-me",
       [](const TestImage& image) { std::filesystem::remove(LayoutBlobPath(image.layout, image.digest)); },
       [](const TestImage& image) {
         return "image: publish OCI image: open " + LayoutBlobPath(image.layout, image.digest) +
                ": no such file or directory\n";
       },
       {}},
      {"layer blob missing", "do-not-show-me",
       [](const TestImage& image) {
         std::filesystem::remove(LayoutBlobPath(image.layout, image.uploaded[0].digest));
       },
       [](const TestImage& image) {
         return "image: publish OCI image: open " + LayoutBlobPath(image.layout, image.uploaded[0].digest) +
                ": no such file or directory\n";
       },
       {}},
      {"registry lacks a non-distributable layer", "do-not-show-me", nullptr,
       [&](const TestImage&) {
         // The client does not upload a non-distributable layer, but the manifest still names it,
         // and this registry refuses a manifest with an unknown blob. The digest of 64 fours is
         // well formed and belongs to no blob pushed here.
         return "image: publish OCI image: PUT http://" + host +
                "/v2/team/app/manifests/v1: MANIFEST_BLOB_UNKNOWN: blob unknown to registry; \"sha256:" +
                std::string(64, '4') + "\"\n";
       },
       {MakeDescriptor(kNonDistributableLayerType, "sha256:" + std::string(64, '4'), 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    std::filesystem::create_directories(work.Sub("cwd"));
    OciLayoutWriter blobs(work.Sub("layout"));
    // The case's name is the layer's content, so every case has a layer digest of its own. With
    // shared content an upload from an earlier case could make the blob present in the registry,
    // and the missing layer file would then never be opened.
    std::vector<OciDescriptor> layers{blobs.AddBlob(c.name, kOciLayerType)};
    layers.insert(layers.end(), c.extra_layers.begin(), c.extra_layers.end());
    TestImage image = WriteTestImage(work.Sub("layout"), layers);
    if (c.damage) c.damage(image);
    RunOptions run;
    run.dir = work.Sub("cwd");
    run.env = PublishEnv(work);
    run.timeout_seconds = 60;
    WriteFileOrDie(work.Sub("docker/config.json"),
                   R"({"auths":{")" + host + R"(":{"auth":")" + Base64Encode("carol:" + c.password) + R"("}}})");
    // Taken after the damage, so the later comparison detects changes by the command and not the
    // file removed by the test.
    const auto layout_before = Snapshot(image.layout);
    RunResult r = RunImage({"publish-oci", image.layout, host + "/team/app:v1"}, run);
    EXPECT_EQ(r.err, c.want_err(image));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find(c.password), std::string::npos);
    // The encoded form has to be searched for separately: it gives the password away just as well,
    // but the plain-text search above would not find it.
    EXPECT_EQ(r.err.find(Base64Encode("carol:" + c.password)), std::string::npos);
    EXPECT_EQ(Snapshot(image.layout), layout_before);
    EXPECT_TRUE(std::filesystem::is_empty(work.Sub("cwd")));
  }
}

TEST(PublishOciRegistry, FallbackReferrersEntryTakesTheManifestsArtifactTypeAndAnnotations) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    std::string artifact_type;
    std::vector<std::pair<std::string, std::string>> annotations;
    // The annotations are expected in key order and before artifactType: the first case gives
    // org.example.kind and then dev.example.predicate, and wants dev first. The bytes are compared
    // exactly, so both the order and the lack of blanks matter.
    std::string want_members;  // of the entry, after its digest
  };
  const Case cases[] = {
      {"artifact type and annotations",
       "application/vnd.example.signature+json",
       {{"org.example.kind", "sbom"}, {"dev.example.predicate", "https://example.com/bom"}},
       R"("annotations":{"dev.example.predicate":"https://example.com/bom","org.example.kind":"sbom"},)"
       R"("artifactType":"application/vnd.example.signature+json")"},
      {"annotations, no artifact type",
       "",
       {{"org.example.kind", "attestation"}},
       R"("annotations":{"org.example.kind":"attestation"},"artifactType":"application/vnd.oci.image.config.v1+json")"},
      {"neither: the configuration's media type",
       "",
       {},
       R"("artifactType":"application/vnd.oci.image.config.v1+json")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    std::filesystem::create_directories(work.Sub("cwd"));
    // Only a descriptor: the subject is never pushed, and the publication must not need it. Its
    // digest is derived from the case's name, so each case writes to a fallback tag of its own and
    // finds no entries from the others in the shared registry.
    const OciDescriptor subject =
        MakeDescriptor(kOciManifestType, Sha256Digest(std::string("subject of ") + c.name), 321);
    OciLayoutWriter writer(work.Sub("layout"));
    ImageContent content;
    content.layers = {writer.AddBlob(std::string("payload of ") + c.name, "application/vnd.example.payload")};
    content.subject = subject;
    content.artifact_type = c.artifact_type;
    content.annotations = c.annotations;
    const std::string manifest = writer.ManifestFor(content);
    writer.WriteIndex({writer.AddImage(content)});

    RunOptions run;
    run.dir = work.Sub("cwd");
    run.env = PublishEnv(work);
    run.timeout_seconds = 60;
    const std::string reference = server->host() + "/team/app:referrer";
    RunResult r = RunImage({"publish-oci", work.Sub("layout"), reference}, run);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reference + " linux/amd64 " + Sha256Digest(manifest) + "\n");
    // The remaining check reads what this push wrote, so it has no meaning after a failure.
    ASSERT_EQ(r.exit_code, 0);

    // docker-registry has no referrers API: the entry is in the fallback tag's index.
    const std::string fallback = "/v2/team/app/manifests/sha256-" + subject.digest.substr(7);
    // The tag is the subject's digest with the colon replaced by a hyphen, since a tag cannot
    // contain a colon. substr(7) cuts off "sha256:", which is seven characters long.
    RunResult index = server->Curl({"-H", std::string("Accept: ") + kOciIndexType, fallback});
    EXPECT_EQ(index.out, R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
                         R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" +
                             std::to_string(manifest.size()) + R"(,"digest":")" + Sha256Digest(manifest) + "\"," +
                             c.want_members + "}]}");
  }
}

// ---- Command-line and layout failures (no registry is contacted) ----

TEST(PublishOciCommand, RejectsBadInputBeforeAnyRequest) {
  TempDir work;
  std::filesystem::create_directories(work.Sub("cwd"));
  OciLayoutWriter blobs(work.Sub("layout"));
  TestImage image = WriteTestImage(work.Sub("layout"), {blobs.AddBlob("layer", kOciLayerType)});
  const std::string layout = image.layout;
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  // Several cases turn on how flags are parsed. Options are recognised only before the first
  // positional argument, so a trailing --platform counts as a third operand and yields the usage
  // text, while --platform as the last flag yields the missing-argument message, which writes the
  // flag with one dash.
  const Case cases[] = {
      {{"publish-oci", layout},
       kPublishUsage},
      {{"publish-oci", layout, "localhost:5000/app", "extra"},
       kPublishUsage},
      {{"publish-oci", layout, "localhost:5000/app", "--platform"},
       kPublishUsage},
      {{"publish-oci", "--platform"}, "image: flag needs an argument: -platform\n"},
      {{"publish-oci", "--platform", "linux/arm64/v8", layout, "localhost:5000/app"},
       "image: platform \"linux/arm64/v8\" must be os/architecture\n"},
      {{"publish-oci", "--platform", "linux/arm64", layout, "localhost:5000/app"},
       "image: OCI layout does not contain linux/arm64\n"},
      {{"publish-oci", work.Sub("nowhere"), "localhost:5000/app"},
       "image: open OCI layout: stat " + work.Sub("nowhere") + "/index.json: no such file or directory\n"},
      {{"publish-oci", layout, "localhost:5000/App"},
       "image: parse registry reference: could not parse reference: localhost:5000/App\n"},
  };
  const auto layout_before = Snapshot(layout);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_err);
    RunOptions run;
    run.dir = work.Sub("cwd");
    run.env = PublishEnv(work);
    RunResult r = RunImage(c.args, run);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
  // The layout is shared by all the cases, so one comparison at the end covers them together.
  EXPECT_EQ(Snapshot(layout), layout_before);
  EXPECT_TRUE(std::filesystem::is_empty(work.Sub("cwd")));
}

// ---- Against a scripted registry ----

// Answers the push protocol like an empty registry for repository team/app;
// `answer` may take any request first. Manifests PUT are kept and served.
class ScriptedRegistry {
 public:
  using Override = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  explicit ScriptedRegistry(Override answer = nullptr) : answer_(std::move(answer)) {
    // The handler keeps a pointer to this object, so a registry must stay where it was
    // constructed. It is installed in the constructor's body, when all the members it uses already
    // exist.
    server_.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
  }
  HttpTestServer& server() { return server_; }
  std::string host() const { return server_.Authority(); }
  // Method and target of each request in order of arrival, without the status codes that the real
  // registry's lines carry.
  std::vector<std::string> Lines() const { return server_.RequestLines(); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  ScriptedResponse Answer(const RecordedRequest& r) {
    if (answer_) {
      // An empty optional passes the request on to the default protocol, so a test has to script
      // only the answers it wants to differ.
      if (auto a = answer_(r)) return *a;
    }
    const std::string& t = r.target;
    const std::string manifests = "/v2/team/app/manifests/";
    if (r.method == "GET" && t == "/v2/") return Respond(200, "{}");
    if (t.starts_with(manifests)) {
      // The id is whatever follows the prefix: a tag, a digest or a fallback tag such as
      // sha256-555. A manifest is kept only under the id it was PUT to, so one stored as v1 is not
      // found by its digest.
      std::string id = t.substr(manifests.size());
      if (r.method == "PUT") {
        stored_[id] = r.body;
        return Respond(201);
      }
      auto it = stored_.find(id);
      if (it == stored_.end()) {
        return Respond(404, r.method == "HEAD" ? "" : R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})");
      }
      // Whatever was stored is served with the index media type, while the digest is computed from
      // the stored bytes.
      return Respond(200, r.method == "HEAD" ? "" : it->second,
                     {{"Content-Type", kOciIndexType}, {"Docker-Content-Digest", Sha256Digest(it->second)}});
    }
    // Blobs are reported absent even after a complete upload, so an upload that is run a second
    // time goes through all its steps again.
    if (r.method == "HEAD" && t.starts_with("/v2/team/app/blobs/")) return Respond(404);
    if (r.method == "POST" && t == "/v2/team/app/blobs/uploads/") {
      // Identifiers count up from u1, which lets the request lines show which upload a PATCH or
      // PUT belongs to. The Location is a bare path that the client has to resolve against the
      // registry's address.
      return Respond(202, "", {{"Location", "/v2/team/app/blobs/uploads/u" + std::to_string(++uploads_)}});
    }
    if (r.method == "PATCH" && t.starts_with("/v2/team/app/blobs/uploads/u")) {
      // The new Location carries a query. The closing PUT has to use this address and not the one
      // from the POST, and must add its digest with & and keep _state.
      return Respond(202, "", {{"Location", t + "?_state=s"}});
    }
    if (r.method == "PUT" && t.starts_with("/v2/team/app/blobs/uploads/u")) return Respond(201);
    // A plain 404 stands for a registry without the referrers API and sends the client to the
    // fallback tag.
    if (r.method == "GET" && t.starts_with("/v2/team/app/referrers/")) return Respond(404, "404 page not found\n");
    // A request outside the protocol fails visibly with 405 and does not look like an absent blob
    // or manifest.
    return Respond(405, "unexpected request");
  }

  HttpTestServer server_;
  Override answer_;
  std::map<std::string, std::string> stored_;
  int uploads_ = 0;
};

// Opens the layout's linux/amd64 image and pushes it to `reference` with
// the given credentials; the client's waits are recorded, not slept, unless
// `real_waits` asks for the real ones.
struct PushOutcome {
  Result<void> result;
  // The retry delays the client asked for, in order. It stays empty when the real waits are used,
  // because nothing records them then.
  std::vector<std::chrono::milliseconds> waits;
};

PushOutcome Push(const TestImage& image, const std::string& reference,
                 std::optional<RegistryCredentials> credentials = std::nullopt, bool real_waits = false) {
  auto layout = OpenLayout(image.layout);
  // EXPECT and not ASSERT, because the ASSERT macros of GoogleTest can be used only in functions
  // that return void.
  EXPECT_TRUE(layout.has_value());
  auto selected = imageForPlatform(*layout, "linux", "amd64");
  EXPECT_TRUE(selected.has_value());
  auto ref = parseImageReference(reference);
  EXPECT_TRUE(ref.has_value());
  // Held through shared pointers captured by value, so the sleep callback stays valid in any copy
  // of the options. The mutex is there because uploads running in parallel may wait at the same
  // time.
  auto waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto mu = std::make_shared<std::mutex>();
  RegistryClientOptions options;
  if (!real_waits) {
    options.clock.sleep = [waits, mu](std::chrono::milliseconds d) {
      std::lock_guard lock(*mu);
      waits->push_back(d);
    };
  }
  // A constant in place of randomness gives the same delay on every run, so the bounds checked for
  // a wait cannot fail by chance.
  options.clock.random_fraction = [] { return 0.05; };
  options.credentials = [credentials](const ImageReference&) -> Result<std::optional<RegistryCredentials>> {
    return credentials;
  };
  options.http_race_delay = std::chrono::milliseconds(0);
  Result<void> result = pushImage(*ref, *selected, options);
  return {std::move(result), *waits};
}

TEST(PublishOciScripted, RetriesWholeUploadAfterServerError) {
  int patches = 0;
  ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // The counter moves only on a PATCH, since && stops at the method otherwise. The first PATCH
    // gets 500 and the second falls through to the normal answer.
    if (r.method == "PATCH" && ++patches == 1) return Respond(500);
    return std::nullopt;
  });
  TempDir work;
  TestImage image = WriteTestImage(work.Sub("layout"), {});
  const std::string c = image.config_digest;
  PushOutcome got = Push(image, registry.host() + "/team/app:v1");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message;
  // The second run starts again with the HEAD and a new POST, not with the failed PATCH: u1 is
  // abandoned and u2 completes. With the configuration as the only blob nothing runs in parallel,
  // so the order is exact. Index 7 in this list is the second PATCH, whose body is checked below.
  EXPECT_EQ(registry.Lines(), (std::vector<std::string>{
                                  "GET /v2/",
                                  "HEAD /v2/team/app/manifests/v1",
                                  "HEAD /v2/team/app/blobs/" + c,
                                  "POST /v2/team/app/blobs/uploads/",
                                  "PATCH /v2/team/app/blobs/uploads/u1",
                                  "HEAD /v2/team/app/blobs/" + c,
                                  "POST /v2/team/app/blobs/uploads/",
                                  "PATCH /v2/team/app/blobs/uploads/u2",
                                  "PUT /v2/team/app/blobs/uploads/u2?_state=s&digest=sha256%3A" + c.substr(7),
                                  "PUT /v2/team/app/manifests/v1",
                              }));
  ASSERT_EQ(got.waits.size(), 1u);
  // The first delay is one second plus a small random share, so it has to lie between 1000 and
  // 1100 ms.
  EXPECT_GE(got.waits[0].count(), 1000);
  EXPECT_LE(got.waits[0].count(), 1100);
  // The body went out whole on the second run.
  EXPECT_EQ(registry.Requests()[7].body, ReadFileOrDie(LayoutBlobPath(image.layout, c)));
}

TEST(PublishOciScripted, AnswersToTheManifestAndBlobRequests) {
  struct Case {
    const char* name;
    // Takes the image because one case has to answer with the image's own digest, which exists
    // only after the layout has been written.
    std::function<ScriptedRegistry::Override(const TestImage&)> answer;
    std::function<std::string(const std::string& host, const TestImage&)> want_error;  // null: success
    std::function<std::vector<std::string>(const TestImage&)> want_lines;
    // The number of retry delays, which tells a request that was tried once from one that was
    // repeated.
    size_t want_waits;
  };
  auto error_body = [](const char* code, const char* message) {
    return std::string(R"({"errors":[{"code":")") + code + R"(","message":")" + message + R"("}]})";
  };
  // Builds in two steps: the result takes an image, ignores it and returns the override. Both
  // lambdas copy what they capture, because they are called long after the arguments of `on` are
  // gone.
  auto on = [](std::string method, std::string prefix, ScriptedResponse response) {
    return [=](const TestImage&) -> ScriptedRegistry::Override {
      return [=](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
        if (r.method == method && r.target.starts_with(prefix)) return response;
        return std::nullopt;
      };
    };
  };
  // The complete push of an image with no layers, seven requests in a fixed order. Cases whose
  // manifest PUT is refused expect it too, since that PUT is the last request either way.
  auto full_push = [](const TestImage& image) {
    const std::string c = image.config_digest;
    return std::vector<std::string>{"GET /v2/",
                                    "HEAD /v2/team/app/manifests/v1",
                                    "HEAD /v2/team/app/blobs/" + c,
                                    "POST /v2/team/app/blobs/uploads/",
                                    "PATCH /v2/team/app/blobs/uploads/u1",
                                    "PUT /v2/team/app/blobs/uploads/u1?_state=s&digest=sha256%3A" + c.substr(7),
                                    "PUT /v2/team/app/manifests/v1"};
  };
  // The push ends at the existence check, either because the manifest is already there or because
  // the answer is reported as an error.
  auto check_only = [](const TestImage&) {
    return std::vector<std::string>{"GET /v2/", "HEAD /v2/team/app/manifests/v1"};
  };
  const Case cases[] = {
      {"manifest rejected, not retried",
       on("PUT", "/v2/team/app/manifests/", Respond(400, error_body("MANIFEST_INVALID", "manifest invalid"))),
       [](const std::string& host, const TestImage&) {
         return "PUT http://" + host + "/v2/team/app/manifests/v1: MANIFEST_INVALID: manifest invalid";
       },
       full_push, 0},
      {"manifest rejected with a retriable and a non-retriable code, not retried",
       on("PUT", "/v2/team/app/manifests/",
          Respond(400, R"({"errors":[{"code":"UNAVAILABLE","message":"unavailable"},)"
                       R"({"code":"MANIFEST_INVALID","message":"manifest invalid"}]})")),
       [](const std::string& host, const TestImage&) {
         // UNAVAILABLE alone would be worth a retry, but one code in the list that is not
         // retriable is enough to make the whole answer final. Both errors appear in the message,
         // in the order the registry sent them.
         return "PUT http://" + host +
                "/v2/team/app/manifests/v1: multiple errors returned: UNAVAILABLE: unavailable; MANIFEST_INVALID: "
                "manifest invalid";
       },
       full_push, 0},
      {"existence check 403 counts as absent", on("HEAD", "/v2/team/app/manifests/", Respond(403)), nullptr,
       full_push, 0},
      {"existence check 200 with the same digest",
       [on](const TestImage& image) -> ScriptedRegistry::Override {
         // The digest comes from the image, so the override is built here and called at once with
         // the same image.
         return on("HEAD", "/v2/team/app/manifests/",
                   Respond(200, "", {{"Content-Type", kOciManifestType}, {"Docker-Content-Digest", image.digest}}))(
             image);
       },
       nullptr, check_only, 0},
      {"existence check 200 without headers", on("HEAD", "/v2/team/app/manifests/", Respond(200)),
       [](const std::string& host, const TestImage&) {
         // A 200 that cannot be checked is an error and does not count as absent, so nothing is
         // uploaded after it. The missing Content-Type is reported first, although the digest
         // header is missing as well.
         return "HEAD http://" + host + "/v2/team/app/manifests/v1: response did not include Content-Type header";
       },
       check_only, 0},
      {"existence check 200 without a digest",
       on("HEAD", "/v2/team/app/manifests/", Respond(200, "", {{"Content-Type", kOciManifestType}})),
       [](const std::string& host, const TestImage&) {
         return "HEAD http://" + host +
                "/v2/team/app/manifests/v1: response did not include Docker-Content-Digest header";
       },
       check_only, 0},
      {"existence check 200 with a malformed digest",
       on("HEAD", "/v2/team/app/manifests/",
          Respond(200, "", {{"Content-Type", kOciManifestType}, {"Docker-Content-Digest", "sha256:XYZ"}})),
       [](const std::string&, const TestImage&) { return std::string("found non-hex character in hash: X"); },
       check_only, 0},
      {"existence check 500 retried by request, then reported",
       on("HEAD", "/v2/team/app/manifests/", Respond(500)),
       [](const std::string& host, const TestImage&) {
         // Only the HEAD is repeated, not the whole push: GET /v2/ appears once and the HEAD three
         // times, with a delay between each two attempts, hence two waits.
         return "HEAD http://" + host +
                "/v2/team/app/manifests/v1: unexpected status code 500 Internal Server Error (HEAD responses have "
                "no body, use GET for details)";
       },
       [](const TestImage&) {
         return std::vector<std::string>{"GET /v2/", "HEAD /v2/team/app/manifests/v1",
                                         "HEAD /v2/team/app/manifests/v1", "HEAD /v2/team/app/manifests/v1"};
       },
       2},
      {"upload POST answered 201",
       on("POST", "/v2/team/app/blobs/uploads/", Respond(201)), nullptr,
       [](const TestImage& image) {
         // A 201 to the POST means that the registry already has the blob, so the PATCH and the
         // closing PUT are left out and the manifest follows directly.
         return std::vector<std::string>{"GET /v2/", "HEAD /v2/team/app/manifests/v1",
                                         "HEAD /v2/team/app/blobs/" + image.config_digest,
                                         "POST /v2/team/app/blobs/uploads/", "PUT /v2/team/app/manifests/v1"};
       },
       0},
      {"upload without Location", on("POST", "/v2/team/app/blobs/uploads/", Respond(202)),
       [](const std::string&, const TestImage&) { return std::string("missing Location header"); },
       [](const TestImage& image) {
         // Without a Location there is nowhere to send the content. The error is final: no second
         // POST and no wait.
         return std::vector<std::string>{"GET /v2/", "HEAD /v2/team/app/manifests/v1",
                                         "HEAD /v2/team/app/blobs/" + image.config_digest,
                                         "POST /v2/team/app/blobs/uploads/"};
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    TestImage image = WriteTestImage(work.Sub("layout"), {});
    ScriptedRegistry registry(c.answer(image));
    PushOutcome got = Push(image, registry.host() + "/team/app:v1");
    if (c.want_error) {
      ASSERT_FALSE(got.result.has_value());
      // The whole message is compared, so a wrong method, host or path in an error fails the case
      // too.
      EXPECT_EQ(got.result.error().message, c.want_error(registry.host(), image));
    } else {
      EXPECT_TRUE(got.result.has_value()) << got.result.error().message;
    }
    EXPECT_EQ(registry.Lines(), c.want_lines(image));
    EXPECT_EQ(got.waits.size(), c.want_waits);
  }
}

TEST(PublishOciScripted, UploadsFourBlobsAtOnceAndTheConfigurationLast) {
  TempDir work;
  OciLayoutWriter blobs(work.Sub("layout"));
  std::vector<OciDescriptor> layers;
  for (int i = 0; i < 6; ++i) layers.push_back(blobs.AddBlob("layer " + std::to_string(i), kOciLayerType));
  TestImage image = WriteTestImage(work.Sub("layout"), layers);
  // Every blob is present, but the k-th blob HEAD is answered only after
  // k * 100 ms: the uploads overlap, and they end one at a time, 100 ms apart.
  int heads = 0;
  ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method != "HEAD" || !r.target.starts_with("/v2/team/app/blobs/")) return std::nullopt;
    ScriptedResponse present = Respond(200);
    // Layers 1 to 4 start together and end at about 100, 200, 300 and 400 ms. The fifth HEAD
    // starts when the first ends and takes 500 ms, so it ends at about 600; the sixth runs from
    // 200 to 800 and the seventh from 300 to 1000. Four requests are therefore open together for a
    // while, and a higher limit would show as a higher peak.
    present.delay = std::chrono::milliseconds(100 * ++heads);
    return present;
  });
  PushOutcome got = Push(image, registry.host() + "/team/app:v1");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message;
  EXPECT_EQ(registry.server().PeakInFlight(), 4);
  std::vector<std::string> first_requests;  // digests, in the order of their first request
  const std::string head = "HEAD /v2/team/app/blobs/";
  for (const std::string& line : registry.Lines()) {
    if (!line.starts_with(head)) continue;
    std::string digest = line.substr(head.size());
    // Only the first request for a digest counts, so a repeated HEAD could not shift the order.
    if (std::find(first_requests.begin(), first_requests.end(), digest) == first_requests.end()) {
      first_requests.push_back(digest);
    }
  }
  // Six layers and the configuration. The check also guards the call to back() that follows.
  ASSERT_EQ(first_requests.size(), 7u);
  EXPECT_EQ(first_requests.back(), image.config_digest);
  // The manifest goes last because a registry may refuse one that names blobs it does not have
  // yet.
  EXPECT_EQ(registry.Lines().back(), "PUT /v2/team/app/manifests/v1");
}

// A refusal that is not retriable, so the push has to end with it. Two tests share the body.
constexpr char kDeniedBody[] =
    R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"}]})";

TEST(PublishOciScripted, FirstFailureStopsTheOtherUploadsAtOnce) {
  TempDir work;
  OciLayoutWriter blobs(work.Sub("layout"));
  TestImage image = WriteTestImage(work.Sub("layout"), {blobs.AddBlob("one", kOciLayerType),
                                                        blobs.AddBlob("two", kOciLayerType),
                                                        blobs.AddBlob("three", kOciLayerType)});
  // The first three blob HEADs are never answered; the fourth blob's upload
  // is refused.
  std::mutex mu;
  // Guarded by `mu` together with denied_at, as the handler and the test's own thread both use
  // them.
  int heads = 0;
  std::chrono::steady_clock::time_point denied_at;
  ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    std::lock_guard lock(mu);
    // The fourth HEAD falls through to the default 404 and goes on to its POST. That is the
    // configuration or a layer, depending on arrival; together the four blobs fill all four upload
    // places.
    if (r.method == "HEAD" && r.target.starts_with("/v2/team/app/blobs/") && ++heads <= 3) {
      ScriptedResponse held;
      held.hold = true;
      return held;
    }
    // Only the fourth blob can get here, because the other three never receive the answer to their
    // HEAD. The time is taken just before the refusal is sent.
    if (r.method == "POST") {
      denied_at = std::chrono::steady_clock::now();
      return Respond(400, kDeniedBody);
    }
    return std::nullopt;
  });
  PushOutcome got = Push(image, registry.host() + "/team/app:v1");
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().message, "POST http://" + registry.host() +
                                            "/v2/team/app/blobs/uploads/: DENIED: requested access to the resource "
                                            "is denied");
  const auto refused = [&] {
    std::lock_guard lock(mu);
    return denied_at;
  }();
  // Measured from the refusal and not from the start of the push, so a slow start of the test does
  // not count against the limit.
  EXPECT_LT(ended - refused, std::chrono::milliseconds(1500));
  // The held requests were given up by the client as soon as the refusal
  // came, not ended by the server.
  auto hangups = registry.server().ClientHangups(3, std::chrono::milliseconds(1000));
  // All three held requests must have been closed from the client's side; with fewer, the loop
  // below would check too little without failing.
  ASSERT_EQ(hangups.size(), 3u);
  for (const auto& at : hangups) EXPECT_LT(at - refused, std::chrono::milliseconds(500));
  // A request given up because of another upload's failure is not treated as a retriable error, so
  // no delay was asked for.
  EXPECT_EQ(got.waits, std::vector<std::chrono::milliseconds>{});
}

TEST(PublishOciScripted, FirstFailureEndsTheRetryWaitOfAnotherUpload) {
  TempDir work;
  OciLayoutWriter blobs(work.Sub("layout"));
  TestImage image = WriteTestImage(work.Sub("layout"), {blobs.AddBlob("layer", kOciLayerType)});
  // One upload fails retriably and waits about a second before its next run;
  // the other is refused 200 ms after the push has started.
  int posts = 0;
  ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method == "PATCH") return Respond(500);
    // Both blobs are absent, so each sends a POST. Which one is second is not fixed, but the
    // expected message names only the uploads path, so it is the same in either case.
    if (r.method == "POST" && ++posts == 2) {
      ScriptedResponse denied = Respond(400, kDeniedBody);
      denied.delay = std::chrono::milliseconds(200);
      return denied;
    }
    return std::nullopt;
  });
  const auto started = std::chrono::steady_clock::now();
  // Real waits are needed here: the recording clock returns at once, so there would be no wait for
  // the refusal to cut short.
  PushOutcome got = Push(image, registry.host() + "/team/app:v1", std::nullopt, /*real_waits=*/true);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().message, "POST http://" + registry.host() +
                                            "/v2/team/app/blobs/uploads/: DENIED: requested access to the resource "
                                            "is denied");
  // The refusal comes after about 200 ms and the retry delay is at least 1000 ms. A limit of 800
  // ms lies between the two, so a push that sat out the delay would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(800));
  // The upload that failed first was not run again.
  std::vector<std::string> lines = registry.Lines();
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("PATCH "), 1);
  // One HEAD for each of the two blobs. A second run would begin with another HEAD, so it would
  // show here even if it never reached its PATCH.
  EXPECT_EQ(count("HEAD /v2/team/app/blobs/"), 2);
}

TEST(PublishOciScripted, DigestReferenceMustMatchTheAnsweredDigest) {
  TempDir work;
  TestImage image = WriteTestImage(work.Sub("layout"), {});
  const std::string answered = "sha256:" + std::string(64, 'a');
  ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // The answered digest is well formed but differs from the one in the reference, so this
    // reaches the comparison of digests and not the parsing error for a malformed one.
    if (r.method != "HEAD" || !r.target.starts_with("/v2/team/app/manifests/")) return std::nullopt;
    return Respond(200, "", {{"Content-Type", kOciManifestType}, {"Docker-Content-Digest", answered}});
  });
  const std::string reference = registry.host() + "/team/app@" + image.digest;
  PushOutcome got = Push(image, reference);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().message, "manifest digest: \"" + answered + "\" does not match requested digest: \"" +
                                            image.digest + "\" for \"" + reference + "\"");
}

TEST(PublishOciScripted, SkipsNonDistributableAndDuplicateLayers) {
  TempDir work;
  OciLayoutWriter blobs(work.Sub("layout"));
  OciDescriptor layer = blobs.AddBlob("shared layer", kOciLayerType);
  // Never read: its blob is not even in the layout.
  OciDescriptor foreign = MakeDescriptor(kForeignLayerType, "sha256:" + std::string(64, 'f'), 10);
  // Like the foreign layer, a descriptor with no blob behind it. Trying to upload it would fail on
  // opening the file, so a successful push already shows that it was skipped.
  OciDescriptor nondist = MakeDescriptor(kNonDistributableLayerType, "sha256:" + std::string(64, 'd'), 10);
  TestImage image = WriteTestImage(work.Sub("layout"), {layer, foreign, layer, nondist});
  ScriptedRegistry registry;
  PushOutcome got = Push(image, registry.host() + "/team/app:v1");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message;
  std::vector<std::string> heads;
  for (const std::string& line : registry.Lines()) {
    if (line.starts_with("HEAD /v2/team/app/blobs/")) heads.push_back(line);
  }
  // Four layer entries come down to two blobs: the shared layer once and the configuration.
  std::vector<std::string> want{"HEAD /v2/team/app/blobs/" + layer.digest,
                                "HEAD /v2/team/app/blobs/" + image.config_digest};
  // The two uploads run in parallel, so their HEADs can arrive in either order.
  std::sort(heads.begin(), heads.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heads, want);
  EXPECT_EQ(registry.Lines().back(), "PUT /v2/team/app/manifests/v1");
  // Skipping layers must not change the manifest: it is sent byte for byte as it is in the layout,
  // or its digest would no longer match.
  EXPECT_EQ(registry.Requests().back().body, image.manifest);
}

TEST(PublishOciScripted, KeepsTheFallbackReferrersIndex) {
  const std::string subject_hex(64, '5');
  const OciDescriptor subject = MakeDescriptor(kOciManifestType, "sha256:" + subject_hex, 123);
  const std::string fallback = "/v2/team/app/manifests/sha256-" + subject_hex;
  // Digests of all zeros and all f's enclose any real digest, so the new entry has to be placed
  // between the two whatever the image's digest turns out to be.
  const std::string before = "sha256:" + std::string(64, '0');
  const std::string after = "sha256:" + std::string(64, 'f');
  // The annotations and the artifact type are there to show that existing entries are written back
  // with all their members.
  auto entry = [](const std::string& digest) {
    return R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":7,"digest":")" + digest +
           R"(","annotations":{"k":"v"},"artifactType":"application/example"})";
  };
  auto index = [](int version, const char* media_type, const std::string& entries) {
    return "{\"schemaVersion\":" + std::to_string(version) + ",\"mediaType\":\"" + media_type +
           "\",\"manifests\":[" + entries + "]}";
  };
  struct Case {
    const char* name;
    // The answer to the referrers query that decides between the API and the fallback tag: 200
    // means the registry keeps the list itself, while both 404 and 400 lead to the fallback index.
    std::optional<ScriptedResponse> referrers;  // nullopt: 404
    std::optional<std::string> existing;        // fallback index held by the registry
    std::string want_error;
    // Whether the fallback tag is written. It is false where the referrers API exists and where
    // the existing index is one the client must not overwrite.
    bool want_put;
    bool keeps_existing;  // the existing index's two entries stay, sorted around the new one
  };
  const Case cases[] = {
      {"created", std::nullopt, std::nullopt, "", true, false},
      {"extended in digest order", std::nullopt, index(2, kOciIndexType, entry(after) + "," + entry(before)), "", true,
       true},
      {"referrers API present", Respond(200, index(2, kOciIndexType, "")), std::nullopt, "", false, false},
      {"referrers 400", Respond(400), std::nullopt, "", true, false},
      {"wrong version", std::nullopt, index(1, kOciIndexType, ""), "fallback tag manifest is not a schema version 2: 1",
       false, false},
      {"wrong media type", std::nullopt, index(2, "application/vnd.docker.distribution.manifest.list.v2+json", ""),
       "fallback tag manifest is not an OCI image index: application/vnd.docker.distribution.manifest.list.v2+json",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    TestImage image = WriteTestImage(work.Sub("layout"), {}, subject);
    ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
      // Each answer applies only if the case sets it; otherwise the default 404 says that there is
      // no referrers API or no fallback index yet.
      if (r.method == "GET" && r.target.starts_with("/v2/team/app/referrers/") && c.referrers) return *c.referrers;
      if (r.method == "GET" && r.target == fallback && c.existing) return Respond(200, *c.existing);
      return std::nullopt;
    });
    PushOutcome got = Push(image, registry.host() + "/team/app:v1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.result.has_value()) << got.result.error().message;
    } else {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error().message, c.want_error);
    }
    std::vector<std::string> lines = registry.Lines();
    // Guards the iterator arithmetic below, which needs at least two lines.
    ASSERT_GE(lines.size(), 2u);
    std::vector<std::string> tail(lines.end() - 2, lines.end());
    if (!c.want_put) {
      // An index that cannot be extended must stay as it is, so it is not enough that an error was
      // returned: no PUT to the fallback tag may appear anywhere.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "PUT " + fallback), 0);
      continue;
    }
    // The index is read and then written as a whole, so the GET has to come directly before the
    // PUT; without it the entries already there would be lost.
    EXPECT_EQ(tail, (std::vector<std::string>{"GET " + fallback, "PUT " + fallback}));
    const RecordedRequest put = registry.Requests().back();
    EXPECT_EQ(put.Header("Content-Type"), std::optional<std::string>(kOciIndexType));
    // The image has neither annotations nor an artifact type, so its entry has no annotations
    // member and takes the configuration's media type.
    std::string mine = R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" +
                       std::to_string(image.manifest.size()) + R"(,"digest":")" + image.digest +
                       R"(","artifactType":"application/vnd.oci.image.config.v1+json"})";
    std::vector<std::pair<std::string, std::string>> entries{{image.digest, mine}};
    if (c.keeps_existing) {
      entries.push_back({before, entry(before)});
      entries.push_back({after, entry(after)});
    }
    // Pairs compare by their first member, the digest, so this gives digest order: zeros, the new
    // image, then f's.
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& [digest, text] : entries) joined += (joined.empty() ? "" : ",") + text;
    EXPECT_EQ(put.body, index(2, kOciIndexType, joined));
  }
}

TEST(PublishOciScripted, RedirectedUploadCarriesNoAuthorization) {
  // A second server on its own port stands for separate blob storage. It is declared before the
  // registry because the registry's handler uses its address.
  HttpTestServer storage;
  ScriptedRegistry registry([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method == "PATCH") {
      // 307 obliges the client to repeat the same method with the same body at the new address, so
      // the content has to be sent a second time from its beginning.
      return Respond(307, "", {{"Location", "http://" + storage.Authority() + "/storage/u1"}});
    }
    return std::nullopt;
  });
  storage.SetHandler([&](const RecordedRequest&) {
    // The Location is a full address that leads back to the registry, so the closing PUT goes
    // there and needs the credentials again.
    return Respond(202, "", {{"Location", "http://" + registry.host() + "/v2/team/app/blobs/uploads/u1?_state=s"}});
  });
  TempDir work;
  TestImage image = WriteTestImage(work.Sub("layout"), {});
  RegistryCredentials credentials;
  credentials.username = "dave";
  credentials.password = "hunter2";
  PushOutcome got = Push(image, registry.host() + "/team/app:v1", credentials);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().message;

  std::vector<RecordedRequest> stored = storage.Requests();
  // Only the redirected PATCH may reach the storage server; a second request here would mean that
  // the client stayed on the wrong host.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Line(), "PATCH /storage/u1");
  // The credentials belong to the registry. A header copied along with the redirect would hand the
  // password to another host.
  EXPECT_EQ(stored[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(stored[0].body, ReadFileOrDie(LayoutBlobPath(image.layout, image.config_digest)));
  const std::string basic = "Basic " + Base64Encode("dave:hunter2");
  std::vector<RecordedRequest> sent = registry.Requests();
  // Ensures that the loop below has requests to check and cannot pass on an empty range.
  ASSERT_GT(sent.size(), 1u);
  for (size_t i = 1; i < sent.size(); ++i) {  // after the unauthorised API check
    SCOPED_TRACE(sent[i].Line());
    EXPECT_EQ(sent[i].Header("Authorization"), std::optional<std::string>(basic));
  }
  EXPECT_EQ(sent.back().Line(), "PUT /v2/team/app/manifests/v1");
}

}  // namespace
}  // namespace image::testing
