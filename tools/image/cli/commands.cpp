// The seven command handlers. Each one defines its options, checks its
// positional arguments, calls one domain operation and writes the success
// output; the work itself lives in the domain files.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "attest/signing_key.h"
#include "attest/slsa_provenance.h"
#include "base/paths.h"
#include "base/text.h"
#include "http/http_transport.h"
#include "oci/oci_index_check.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci/oci_source.h"
#include "proof/release_attestations.h"
#include "proof/release_copy.h"
#include "attest/verification_summary.h"
#include "proof/release_image.h"
#include "proof/release_proof.h"
#include "proof/release_rebuild.h"
#include "proof/signed_publish.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "release/binary_verification.h"
#include "release/receipt.h"
#include "release/release_build.h"
#include "release/source_version.h"
#include "sys/clock.h"
#include "sys/file_system.h"

namespace image {

Result<void> WriteReceiptLine(const BinaryReceipt& receipt, OutputStream& out) {
  return out.Write(EncodeReceiptLine(receipt));
}

Result<void> RunBuildAll(const RunContext& ctx, Args args, OutputStream& out, InputStream&) {
  OptionSet options("build-all");
  options.DefineString("output", "dist");        // artifact directory
  options.DefineBool("require-clean", false);    // reject dirty source versions
  if (auto parsed = options.Parse(args); !parsed) return parsed;

  return ReleaseAllTargets(ctx, options.String("output"), options.Bool("require-clean"),
                           [&out](const BinaryReceipt& receipt) {
                             // The binary is stored whether or not its line can be shown.
                             (void)out.Write(receipt.Path + " " + receipt.GOOS + "/" + receipt.GOARCH +
                                             " " + receipt.Version + "\n");
                           });
}

Result<void> RunVerifyStatic(const RunContext&, Args args, OutputStream& out, InputStream&) {
  OptionSet options("verify-static");
  options.DefineString("arch", "");  // expected Go architecture
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  const std::string& arch = options.String("arch");
  if (arch.empty() || options.Positional().size() != 1) {
    return Fail("usage: image verify-static --arch <amd64|arm64> <binary>");
  }

  auto receipt = VerifyStatic(options.Positional()[0], arch);
  if (!receipt) return Fail(receipt.error());
  return WriteReceiptLine(*receipt, out);
}

Result<void> RunVerifyArtifact(const RunContext&, Args args, OutputStream& out, InputStream&) {
  OptionSet options("verify-artifact");
  options.DefineString("arch", "");    // expected Go architecture
  options.DefineString("commit", "");  // expected source commit
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  const std::string& arch = options.String("arch");
  const std::string& commit = options.String("commit");
  const std::vector<std::string>& positional = options.Positional();
  if (arch.empty() || commit.empty() || positional.size() != 2) {
    return Fail(
        "usage: image verify-artifact --arch <amd64|arm64> --commit <sha> <binary> <receipt.json>");
  }

  if (auto verified = VerifyArtifact(positional[0], positional[1], arch, commit); !verified) {
    return Fail(verified.error());
  }
  return out.Write("verified " + positional[0] + " linux/" + arch + " at " + commit + "\n");
}

Result<void> RunVerifyIndex(const RunContext&, Args args, OutputStream& out, InputStream& in) {
  OptionSet options("verify-index");
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  const std::vector<std::string>& positional = options.Positional();

  // No argument or a first "-" reads standard input (later arguments are
  // ignored); exactly one other argument names the file.
  Result<std::string> manifest;
  if (positional.empty() || positional[0] == "-") {
    manifest = in.ReadAll();
  } else if (positional.size() == 1) {
    // A pipe such as `<(command)` names a document as well as a file does.
    manifest = ReadFile(positional[0], {.accept_pipe = true});
  } else {
    return Fail("usage: image verify-index [manifest.json|-]");
  }
  if (!manifest) return Fail(Wrap("read OCI index: ", manifest.error()));

  if (auto verified = VerifyOCIIndex(*manifest); !verified) return verified;
  return out.Write("OCI index contains linux/amd64 and linux/arm64\n");
}

namespace {

// One usage line for every form, as verify-release names all its options.
constexpr char kPublishUsage[] =
    "usage: image publish-oci ([--platform linux/amd64] | --all-platforms [--sign-key <private-key.pem> "
    "[--receipts <dir>]]) <layout-directory> <registry-reference>";

// The lines of an index publication's images: "<name> <os>/<arch> <digest>"
// each ("unknown/unknown" for an entry without a platform).
Result<std::string> PublishedImageLines(const std::string& name, const PlatformIndex& index) {
  std::string lines;
  for (const SelectedImage& image : index.images) {
    auto digest = image.ManifestDigest();
    if (!digest) return Fail(Wrap("published image digest: ", digest.error()));
    const std::optional<DescriptorPlatform>& platform = image.descriptor().platform;
    lines += name + " " + (platform ? platform->os + "/" + platform->architecture : "unknown/unknown") + " " +
             digest->String() + "\n";
  }
  return lines;
}

// The release's receipts directory: `given`, or dist under the repository root.
Result<std::string> ReceiptsDirectory(const OptionSet& options) {
  if (options.IsSet("receipts")) return options.String("receipts");
  auto root = repositoryRoot();
  if (!root) return Fail(root.error().message + ": run inside the repository, or pass --receipts <dir>");
  return JoinPath({*root, "dist"});
}

// The registry client's options of a command: the bounds of its exchanges
// (IMAGE_HTTP_TIMEOUT), read before the command does anything else, so that
// a value that is no bound fails it at once.
Result<RegistryClientOptions> CommandClientOptions() {
  auto bounds = TransportBoundsFromProcess();
  if (!bounds) return Fail(bounds.error());
  RegistryClientOptions options;
  options.bounds = *bounds;
  return options;
}

// What an index publication starts from: the platform index of the layout
// and the reference it is published under.
struct IndexPublication {
  PlatformIndex index;
  ImageReference ref;
};

Result<IndexPublication> OpenIndexPublication(const std::string& layout_path, const std::string& reference) {
  auto layout = OpenLayout(layout_path);
  if (!layout) return Fail(layout.error());
  auto index = SelectPlatformIndex(*layout);
  if (!index) return Fail(index.error());
  auto ref = parseImageReference(reference);
  if (!ref) return Fail(Wrap("parse registry reference: ", ref.error()));
  return IndexPublication{std::move(*index), std::move(*ref)};
}

// Writes the lines of a published index: one per image, then `more`, then
// the index's.
Result<void> WriteIndexPublication(const IndexPublication& publication, std::string_view more, OutputStream& out) {
  const std::string name = FullName(publication.ref);
  auto lines = PublishedImageLines(name, publication.index);
  if (!lines) return Fail(lines.error());
  return out.Write(*lines + std::string(more) + name + " index " + publication.index.digest.String() + "\n");
}

// publish-oci --all-platforms: every image of the layout's platform index,
// then the index under the reference; one line per image, then the index's.
Result<void> PublishAllPlatforms(const std::string& layout_path, const std::string& reference,
                                 const RegistryClientOptions& client, OutputStream& out) {
  auto publication = OpenIndexPublication(layout_path, reference);
  if (!publication) return Fail(publication.error());
  if (auto pushed = PushImageIndex(publication->ref, publication->index, client); !pushed) {
    return Fail(Wrap("publish OCI image: ", pushed.error()));
  }
  return WriteIndexPublication(*publication, "", out);
}

// publish-oci --all-platforms --sign-key: the key first, before the layout
// is read or a request sent; then the signed publication. After the image
// lines, one line per referrer pushed.
Result<void> PublishSignedPlatforms(const RunContext& ctx, const OptionSet& options,
                                    const RegistryClientOptions& client, OutputStream& out) {
  auto key = LoadSigningKey(options.String("sign-key"), Getenv(kSigningKeyPasswordVariable.data()));
  if (!key) return Fail(key.error());
  auto receipts = ReceiptsDirectory(options);
  if (!receipts) return Fail(receipts.error());
  const std::vector<std::string>& positional = options.Positional();
  auto publication = OpenIndexPublication(positional[0], positional[1]);
  if (!publication) return Fail(publication.error());

  SignedPublishRequest request{.reference = publication->ref, .index = publication->index,
                               .receipts_dir = *receipts, .ci = ReadReleaseCiEnvironment(), .client = client};
  auto published = PublishSignedRelease(ctx, request, std::move(*key));
  if (!published) return Fail(published.error());
  const std::string name = FullName(publication->ref);
  std::string referrers;
  for (const PushedReferrer& referrer : published->pushed) {
    referrers += name + " " + referrer.subject + " " + referrer.kind + " " + referrer.referrer.String() + "\n";
  }
  return WriteIndexPublication(*publication, referrers, out);
}

}  // namespace

Result<void> RunPublishOci(const RunContext& ctx, Args args, OutputStream& out, InputStream&) {
  OptionSet options("publish-oci");
  options.DefineString("platform", "linux/amd64");  // platform image to publish
  options.DefineBool("all-platforms", false);       // publish every platform of the layout's index
  options.DefineString("sign-key", "");             // PKCS#8 key that signs the release's statements (--all-platforms)
  options.DefineString("receipts", "");  // directory of the release's receipts (--sign-key; default: dist under the repository root)
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  auto client = CommandClientOptions();
  if (!client) return Fail(client.error());
  const std::vector<std::string>& positional = options.Positional();
  if (options.IsSet("sign-key") || options.IsSet("receipts")) {
    if (!options.Bool("all-platforms") || options.IsSet("platform") || options.String("sign-key").empty() ||
        positional.size() != 2) {
      return Fail(kPublishUsage);
    }
    return PublishSignedPlatforms(ctx, options, *client, out);
  }
  if (options.Bool("all-platforms")) {
    if (options.IsSet("platform") || positional.size() != 2) {
      return Fail(kPublishUsage);
    }
    return PublishAllPlatforms(positional[0], positional[1], *client, out);
  }
  if (positional.size() != 2) {
    return Fail(kPublishUsage);
  }

  auto platform = parsePlatform(options.String("platform"));
  if (!platform) return Fail(platform.error());
  auto layout = OpenLayout(positional[0]);
  if (!layout) return Fail(layout.error());
  auto image = imageForPlatform(*layout, platform->osName, platform->architecture);
  if (!image) return Fail(image.error());
  auto ref = parseImageReference(positional[1]);
  if (!ref) return Fail(Wrap("parse registry reference: ", ref.error()));

  if (auto pushed = pushImage(*ref, *image, *client); !pushed) return Fail(Wrap("publish OCI image: ", pushed.error()));
  auto digest = image->ManifestDigest();
  if (!digest) return Fail(Wrap("published image digest: ", digest.error()));
  return out.Write(FullName(*ref) + " " + platform->osName + "/" + platform->architecture + " " +
                   digest->String() + "\n");
}

Result<void> RunVerifyRelease(const RunContext& ctx, Args args, OutputStream& out, InputStream&) {
  OptionSet options("verify-release");
  options.DefineString("commit", "");    // expected source commit (with --key: by default the signed one)
  options.DefineString("receipts", "");  // directory of the release's receipts (default: dist under the repository root; with --key: none)
  options.DefineString("key", "");       // public key that signed the release's statements
  options.DefineString("version", "");   // with --key: the signed version (default: a tag reference's tag)
  options.DefineString("source", "");    // with --key: the signed source repository
  options.DefineString("builder", "");   // with --key: the signed builder id
  options.DefineString("rebuilt-by", "");  // with --key, repeatable: public key of a rebuilder that must have vouched
  options.DefineBool("rebuild", false);    // rebuild both binaries from the local repository and compare
  options.DefineString("attest-key", "");  // with --rebuild and --key: private key that signs a verification summary
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  auto client = CommandClientOptions();
  if (!client) return Fail(client.error());
  const std::string& commit = options.String("commit");
  const bool keyed = options.IsSet("key");
  const bool rebuild = options.Bool("rebuild");
  const std::vector<std::string>& positional = options.Positional();
  bool usable = (keyed ? !options.String("key").empty() : !commit.empty()) &&
                !(keyed && options.IsSet("commit") && commit.empty()) && positional.size() == 1;
  ReleasePolicy policy;
  for (auto [name, field] : {std::pair{"version", &policy.version}, std::pair{"source", &policy.source},
                             std::pair{"builder", &policy.builder}}) {
    if (!options.IsSet(name)) continue;
    if (!keyed || options.String(name).empty()) usable = false;
    *field = options.String(name);
  }
  const std::vector<std::string>& rebuilders = options.Strings("rebuilt-by");
  for (const std::string& rebuilder : rebuilders) {
    if (!keyed || rebuilder.empty()) usable = false;
  }
  if (options.IsSet("attest-key") && (!rebuild || !keyed || options.String("attest-key").empty())) usable = false;
  if (!usable) {
    return Fail(
        "usage: image verify-release (--commit <sha> | --key <public-key.pem> [--version <version>] "
        "[--source <repository-uri>] [--builder <builder-id>] [--rebuilt-by <rebuilder-key.pem>]... "
        "[--commit <sha>]) [--receipts <dir>] [--rebuild [--attest-key <private-key.pem>]] <registry-reference>");
  }

  // Every key is read before anything else, so that one that cannot be used
  // stops the run before a request is sent or anything is built.
  std::optional<SigningKey> attest_key;
  if (options.IsSet("attest-key")) {
    auto loaded = LoadSigningKey(options.String("attest-key"), Getenv(kSigningKeyPasswordVariable.data()));
    if (!loaded) return Fail(loaded.error());
    attest_key.emplace(std::move(*loaded));
  }
  std::optional<PublicKey> key;
  if (keyed) {
    auto loaded = LoadPublicKey(options.String("key"));
    if (!loaded) return Fail(loaded.error());
    key.emplace(std::move(*loaded));
  }
  std::vector<PublicKey> rebuilder_keys;
  for (const std::string& path : rebuilders) {
    auto loaded = LoadPublicKey(path);
    if (!loaded) return Fail(loaded.error());
    rebuilder_keys.push_back(std::move(*loaded));
  }
  auto location = ParseReleaseLocation(positional[0]);
  if (!location) return Fail(location.error());
  const ImageReference* ref = &location->reference;
  // A commit is compared whole: a short one could never match, so it fails
  // now, before any request.
  if (!commit.empty() && !IsGitObjectName(commit)) {
    return Fail("--commit " + Quote(commit) +
                " is not a full commit: give all 40 hex digits, as git rev-parse <tag>^{commit} prints them");
  }
  ReleaseProofRequest request{.reference = *ref,
                              .commit = commit,
                              .receipts_dir = std::nullopt,
                              .key = key ? &*key : nullptr,
                              .policy = std::move(policy),
                              .client = *client};
  for (const PublicKey& rebuilder : rebuilder_keys) request.rebuilders.push_back(&rebuilder);
  std::unique_ptr<ReleaseSource> layout;
  if (location->IsLayout()) {
    // A summary is attached in a registry, beside the release it vouches for.
    if (attest_key) return Fail("verify release: --attest-key needs a registry reference, not a layout location");
    auto opened = OpenLayoutSource(location->layout);
    if (!opened) return Fail(Wrap("verify release: ", opened.error()));
    layout = std::move(*opened);
    request.source = layout.get();
  }
  if (!keyed || options.IsSet("receipts")) {
    auto receipts = ReceiptsDirectory(options);
    if (!receipts) return Fail(receipts.error());
    request.receipts_dir = *receipts;
  }
  auto proof = VerifyRelease(ctx, request);
  if (!proof) return Fail(Wrap("verify release: ", proof.error()));
  const std::string name = LocationName(*location);
  std::string lines;
  for (const ProvedImage& image : proof->images) {
    lines += "verified " + name + " linux/" + image.architecture + " " + image.manifest.String() + " at " +
             proof->commit + "\n";
    if (keyed) lines += "signed " + name + " linux/" + image.architecture + " sbom provenance\n";
  }
  lines += "verified " + name + " index " + proof->index.String() + "\n";
  if (keyed) lines += "signed " + name + " index\n";
  if (proof->identity) {
    const ReleaseIdentity& release = *proof->identity;
    lines += "release " + name + " " + release.version + " from " + release.repository + " " + release.ref + " at " +
             release.commit + " built by " + release.builder;
    // A copy (a mirror) keeps the statements of the repository it was signed for.
    if (proof->signed_for != RepositoryName(*ref)) lines += " (signed for " + proof->signed_for + ")";
    lines += "\n";
  }
  for (const std::string& hint : proof->rebuilt_by) lines += "reproduced " + name + " index attested by " + hint + "\n";
  if (!rebuild) return out.Write(lines);

  // Without a key, the version the binaries were built as is their receipts'.
  std::string version;
  bool dirty = false;
  if (proof->identity) {
    version = proof->identity->version;
    dirty = proof->identity->dirty;
  } else {
    auto receipt = ReadReleaseReceipt(*request.receipts_dir, proof->images.front().architecture);
    if (!receipt) return Fail(Wrap("verify release: ", receipt.error()));
    version = receipt->Version;
    dirty = version.ends_with(".dirty");
  }
  auto rebuilt = RebuildRelease(ctx, *proof, version, dirty);
  if (!rebuilt) return Fail(Wrap("verify release: ", rebuilt.error()));
  for (const RebuiltBinary& binary : rebuilt->binaries) {
    lines += "reproduced " + name + " linux/" + binary.architecture + " sha256:" + binary.sha256 + " from " +
             rebuilt->commit + " with " + rebuilt->go_version + "\n";
  }
  if (attest_key) {
    const std::string verifier = Getenv("IMAGE_VERIFIER_ID").value_or("");
    const InTotoStatement statement = RebuildSummaryStatement(
        *ref, *proof, verifier.empty() ? std::string(kDefaultVerifierId) : verifier, UtcTimestampNow());
    auto attached = AttachRebuildSummary(*ref, *proof, statement, *attest_key, request.client);
    if (!attached) return Fail(Wrap("verify release: ", attached.error()));
  }
  return out.Write(lines);
}

Result<void> RunCopyRelease(const RunContext& ctx, Args args, OutputStream& out, InputStream&) {
  OptionSet options("copy-release");
  options.DefineString("key", "");      // public key that signed the release's statements: prove it before anything is committed
  options.DefineString("version", "");  // with --key: the signed version, which then stands for the tags
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  const std::vector<std::string>& positional = options.Positional();
  const bool keyed = options.IsSet("key");
  if ((keyed && options.String("key").empty()) || (options.IsSet("version") && (!keyed || options.String("version").empty())) ||
      positional.size() < 2) {
    return Fail("usage: image copy-release [--key <public-key.pem> [--version <v>]] <source> <destination>...");
  }
  ReleaseCopyRequest request;
  auto source = ParseReleaseLocation(positional[0]);
  if (!source) return Fail(source.error());
  request.source = std::move(*source);
  for (size_t i = 1; i < positional.size(); ++i) {
    auto destination = ParseReleaseLocation(positional[i]);
    if (!destination) return Fail(destination.error());
    request.destinations.push_back(std::move(*destination));
  }
  std::optional<PublicKey> key;
  if (keyed) {
    auto loaded = LoadPublicKey(options.String("key"));
    if (!loaded) return Fail(loaded.error());
    key.emplace(std::move(*loaded));
    request.key = &*key;
    if (options.IsSet("version")) request.version = options.String("version");
  }
  auto copied = CopyRelease(ctx, request);
  if (!copied) return Fail(Wrap("copy release: ", copied.error()));
  const std::string name = LocationName(request.source);
  std::string lines;
  for (const CopiedRelease& c : *copied) {
    lines += "copied " + name + " to " + c.destination + " index " + c.index.String() + " (" +
             std::to_string(c.referrers) + " referrers)\n";
  }
  return out.Write(lines);
}

}  // namespace image
