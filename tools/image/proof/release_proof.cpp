/*
 * Proves a release image by reading its index, then the manifest and configuration of each
 * platform image, then the layers in parallel, and checking the binary found at each entrypoint
 * against receipts, signed statements or both. VerifyRelease drives the steps and hands one list
 * of ReleaseImage records through them, each step filling in fields that the next one reads. With
 * a key, the signed index statement is read first and fixes the identity and commit that the later
 * checks compare with. The first failure ends the proof, and its message is prefixed with the
 * index, manifest, configuration or layer concerned.
 */
#include "proof/release_proof.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/parallel.h"
#include "base/text.h"
#include "oci/oci_layer.h"
#include "oci/oci_layout.h"
#include "oci/oci_pull.h"
#include "oci/oci_source.h"
#include "proof/attestation_check.h"
#include "proof/release_attestations.h"
#include "release/binary_verification.h"
#include "release/receipt.h"
#include "sys/file_system.h"

namespace image {
namespace {

// One platform image of the release, as it is proved.
struct ReleaseImage {
  std::string architecture;
  // An empty digest here means that the index has not named this platform yet; ReadReleaseIndex
  // relies on that to find duplicates and gaps.
  Descriptor descriptor;  // its entry in the index
  // Stays empty when no receipts directory is given; VerifyImage then skips the receipt comparison
  // and takes the version from the signed identity.
  std::optional<BinaryReceipt> receipt;
  std::string binary_name;  // the name the receipt must state: "plinthcove-linux-<arch>"
  ImageManifest manifest;
  std::string entrypoint;  // the configuration's, cleaned
  // One slot per manifest layer, in manifest order, sized before the parallel reads start so that
  // each job writes to its own slot.
  std::vector<LayerOutcome> layers;

  std::string Platform() const { return "linux/" + architecture; }
  std::string ManifestLabel() const { return Platform() + " manifest " + descriptor.digest.String() + ": "; }
};

// The release's images, with the receipt of each from `dir` when given.
Result<std::vector<ReleaseImage>> ReleaseImages(const std::optional<std::string>& dir) {
  std::vector<ReleaseImage> images;
  for (std::string_view arch : kReleaseArchitectures) {
    ReleaseImage image;
    image.architecture = std::string(arch);
    image.binary_name = ReleaseBinaryName(arch);
    // Receipts are read before the registry is touched, so an unreadable one fails the proof
    // without any download.
    if (dir) {
      auto receipt = ReadReleaseReceipt(*dir, arch);
      if (!receipt) return Fail(receipt.error());
      image.receipt = std::move(*receipt);
    }
    images.push_back(std::move(image));
  }
  return images;
}

// The index of the release as read.
struct ReleaseIndex {
  Digest digest;
  std::vector<IndexPlatform> platforms;  // its entries with a platform, as its statement lists them
  std::string media_type;
  int64_t size = 0;
};

// Step 1: the reference's index, and the index entry of every image (in the
// index's order, which becomes the order of `images`).
Result<ReleaseIndex> ReadReleaseIndex(ReleaseSource& source, const ImageReference& ref,
                                      std::vector<ReleaseImage>& images) {
  auto read = FetchImageIndex(source, ref);
  if (!read) return Fail(read.error());
  const FetchedManifest* index = &read->fetched;
  const ImageIndexDocument* document = &read->document;
  const std::string& media_type = read->media_type;
  const std::string label = "index " + index->digest.String() + ": ";

  // The loop matches index entries to expected images, and the one after it finds images left
  // unmatched. Together they require exactly one entry per release platform: an index with
  // linux/amd64 alone fails for lack of linux/arm64, and one with linux/s390x as well fails as
  // naming a foreign platform.
  for (const Descriptor& entry : document->manifests) {
    if (!entry.platform) continue;  // attestations and other artifacts
    const std::string platform = entry.platform->os + "/" + entry.platform->architecture;
    auto image = std::find_if(images.begin(), images.end(), [&](const ReleaseImage& i) {
      // The operating system is compared too, so windows/amd64 does not pass for the amd64 image.
      return entry.platform->os == "linux" && i.architecture == entry.platform->architecture;
    });
    if (image == images.end()) {
      return Fail(label + "names " + platform + ", which is not a platform of the release");
    }
    if (!image->descriptor.digest.empty()) return Fail(label + "names " + platform + " twice");
    if (!IsManifestMediaType(entry.mediaType)) {
      return Fail(label + "names " + platform + " with media type " + Quote(entry.mediaType) +
                  ", not an image manifest");
    }
    image->descriptor = entry;
  }
  for (const ReleaseImage& image : images) {
    if (image.descriptor.digest.empty()) return Fail(label + "names no " + image.Platform() + " image");
  }
  // Puts the images in index order by the position of their digests. If the index lists arm64 at 0
  // and amd64 at 1, arm64 comes first, although kReleaseArchitectures starts with amd64. The layer
  // jobs and the proof's image list follow this order.
  std::sort(images.begin(), images.end(), [&](const ReleaseImage& a, const ReleaseImage& b) {
    auto position = [&](const ReleaseImage& i) {
      for (size_t n = 0; n < document->manifests.size(); ++n) {
        if (document->manifests[n].digest == i.descriptor.digest) return n;
      }
      return document->manifests.size();
    };
    return position(a) < position(b);
  });
  return ReleaseIndex{index->digest, IndexPlatforms(document->manifests), media_type,
                      static_cast<int64_t>(index->bytes.size())};
}

// Step 2, without the layers: the image's manifest and configuration.
Result<void> ReadImage(ReleaseSource& source, ReleaseImage& image) {
  const std::string label = image.ManifestLabel();
  auto fetched = source.FetchManifest(image.descriptor.digest.String());
  if (!fetched) return Fail(Wrap(label, fetched.error()));
  // The size stated in the index must match the bytes received exactly; a difference in either
  // direction is an error, reported before the manifest is decoded.
  if (static_cast<int64_t>(fetched->bytes.size()) != image.descriptor.size) {
    return Fail(label + "is " + std::to_string(fetched->bytes.size()) + " bytes, the index says " +
                std::to_string(image.descriptor.size));
  }
  auto manifest = DecodeImageManifest(fetched->bytes, json::Mode::kWholeDocument);
  if (!manifest) return Fail(Wrap(label, manifest.error()));
  image.manifest = std::move(*manifest);

  const Descriptor& config_descriptor = image.manifest.config;
  const std::string config_label = image.Platform() + " configuration " + config_descriptor.digest.String() + ": ";
  auto config_bytes = FetchSmallBlob(source, config_descriptor);
  if (!config_bytes) return Fail(Wrap(config_label, config_bytes.error()));
  auto config = DecodeImageConfiguration(*config_bytes);
  if (!config) return Fail(Wrap(config_label, config.error()));
  // The cleaned path is kept because the layer scans look for the entrypoint under it, so this
  // must succeed before any layer of the image is read.
  auto entrypoint = ReleaseEntrypoint(*config, image.architecture);
  if (!entrypoint) return Fail(Wrap(config_label, entrypoint.error()));
  image.entrypoint = std::move(*entrypoint);
  return Ok();
}

// Step 2, one layer: streamed from the registry through the layer reader.
// When the scan finds a fault, the download still goes on to its end, so
// that bytes which are not the layer's are reported as such.
Result<LayerOutcome> ReadLayer(const RunContext& ctx, ReleaseSource& source, const ReleaseImage& image, size_t number,
                               std::stop_token stop) {
  const Descriptor& layer = image.manifest.layers[number];
  // Layers are counted from 1 in messages: number 0 is reported as "layer 1".
  const std::string label =
      image.Platform() + " layer " + std::to_string(number + 1) + " " + layer.digest.String() + ": ";
  auto compression = LayerCompressionOf(layer.mediaType);
  if (!compression) return Fail(Wrap(label, compression.error()));

  LayerOutcome outcome;
  std::optional<LayerScan> scan;
  std::optional<Error> scan_error;
  ContentFactory content = UnnamedContentFactory(ctx, outcome);
  BlobSinkFactory sinks = [&]() -> Result<BlobSink> {
    // Each call of the factory starts from nothing: content and scan error of an earlier attempt
    // are dropped and a new scan replaces the old one, so a blob that is streamed again is not
    // judged by its previous bytes.
    outcome.content.reset();
    scan_error.reset();
    auto started = LayerScan::Start(*compression, image.entrypoint, content);
    if (!started) return Fail(started.error());
    scan.emplace(std::move(*started));
    return BlobSink([&](std::string_view bytes) -> Result<void> {
      // After a scan error the remaining bytes are accepted and ignored. Returning the error from
      // the sink would end the download before the whole blob had been seen.
      if (scan_error) return Ok();
      if (auto written = scan->Write(bytes); !written) scan_error = written.error();
      return Ok();
    });
  };
  // The fetch error is examined before the scan error, so a damaged download is reported as that
  // and not as a malformed layer. Finish runs only when both are absent.
  if (auto fetched = source.FetchBlob(layer, sinks, stop); !fetched) return Fail(Wrap(label, fetched.error()));
  if (scan_error) return Fail(Wrap(label, *scan_error));
  auto effect = scan->Finish();
  if (!effect) return Fail(Wrap(label, effect.error()));
  outcome.effect = std::move(*effect);
  // Content matters only when the layer leaves a regular file at the entrypoint; for other
  // outcomes the temporary file is released now instead of being held until all layers are read.
  if (outcome.effect.kind != LayerEntryKind::kRegular) outcome.content.reset();
  return outcome;
}

// Step 3 for one image: its binary, its signed statements with a key, and
// its receipt, against `proof`'s commit and identity.
Result<ProvedImage> VerifyImage(ReleaseSource& source, const ReleaseProofRequest& request, const ReleaseImage& image,
                                const ReleaseProof& proof) {
  const std::string label = image.ManifestLabel();
  // This moves the content file out of the layer that supplies the entrypoint, even though `image`
  // is const, because the layers hold their files through shared pointers. An image can therefore
  // be verified only once.
  auto binary = VerifyEntrypointBinary(image.layers, image.entrypoint, image.architecture);
  if (!binary) return Fail(Wrap(label, binary.error()));
  ProvedImage proved{image.architecture, image.descriptor.digest, binary->verified.receipt.SHA256,
                     binary->build.goVersion, {}};
  std::optional<SignedPlatformStatements> statements;
  if (request.key != nullptr) {
    // The statements are looked up for the manifest digest and the hash of the binary just
    // extracted, which is why the binary has to be verified first.
    auto read = ReadSignedPlatformStatements(source, image.descriptor.digest,
                                             binary->verified.receipt.SHA256, *request.key);
    if (!read) return Fail(Wrap(label, read.error()));
    statements = std::move(*read);
  }
  if (image.receipt) {
    if (auto matched = VerifyAgainstReceipt(*image.receipt, binary->verified, image.binary_name, proof.commit);
        !matched) {
      return Fail(Wrap(label, matched.error()));
    }
  }
  // Without a key there are no statements, and the receipt comparison above is the whole check;
  // `provenances` stays empty.
  if (!statements) return proved;
  // Present whenever statements are: both depend on the key, and VerifyRelease sets the identity
  // before any image is verified.
  const ReleaseIdentity& identity = *proof.identity;
  // A receipt's version takes precedence as the expected one, so with both a receipt and a key the
  // signed statements are held to what the receipt says. The expectation points at `binary` and
  // `identity`, which must outlive the check.
  const PlatformExpectation expected{image.architecture, proof.commit,
                                     image.receipt ? image.receipt->Version : identity.version, &*binary, &identity};
  if (auto agreed = CheckPlatformStatements(*statements, expected); !agreed) return Fail(Wrap(label, agreed.error()));
  for (const SignedProvenance& provenance : statements->provenances) {
    proved.provenances.push_back({provenance.referrer, provenance.bundle});
  }
  return proved;
}

// An absent requirement accepts whatever was signed; a present one needs an exact, case-sensitive
// match. `option` only names the command-line flag in the message.
Result<void> CheckPolicyValue(std::string_view what, const std::string& signed_value,
                              const std::optional<std::string>& required, std::string_view option) {
  if (!required || *required == signed_value) return Ok();
  return Fail("signed " + std::string(what) + " " + Quote(signed_value) + " does not match " + std::string(option) +
              " " + Quote(*required));
}

}  // namespace

// A required version replaces the tag comparison altogether. With no version given, tag "v1.2.0"
// must hold a release signed as "v1.2.0", so a tag such as "latest" fails; a reference by digest
// has no tag to compare and passes this step.
Result<void> CheckReleasePolicy(const ReleasePolicy& policy, const ImageReference& ref,
                                const ReleaseIdentity& identity) {
  if (policy.version) {
    if (auto same = CheckPolicyValue("version", identity.version, policy.version, "--version"); !same) return same;
  } else if (ref.kind == ReferenceKind::kTag && ref.identifier != identity.version) {
    return Fail("tag " + Quote(ref.identifier) + " holds the signed release " + Quote(identity.version) +
                ": a release is verified under its own version's tag (or pass --version " + identity.version + ")");
  }
  if (auto same = CheckPolicyValue("source repository", identity.repository, policy.source, "--source"); !same) {
    return same;
  }
  return CheckPolicyValue("builder", identity.builder, policy.builder, "--builder");
}

Result<ReleaseProof> VerifyRelease(const RunContext& ctx, const ReleaseProofRequest& request) {
  // Either receipts or a key must be given, since otherwise nothing independent of the registry
  // would be there to compare the binaries with.
  if (request.key == nullptr && !request.receipts_dir) return Fail("no receipts and no key to hold the binaries against");
  auto images = ReleaseImages(request.receipts_dir);
  if (!images) return Fail(images.error());
  std::unique_ptr<ReleaseSource> opened;
  if (request.source == nullptr) {
    auto source = OpenRegistrySource(request.reference, request.client);
    if (!source) return Fail(source.error());
    opened = std::move(*source);
  }
  // A source supplied by the caller is used as it is and stays the caller's; one opened here is
  // owned by `opened` and lives until the function returns.
  ReleaseSource& source = request.source != nullptr ? *request.source : *opened;
  const ImageReference& ref = request.reference;

  auto index = ReadReleaseIndex(source, ref, *images);
  if (!index) return Fail(index.error());
  ReleaseProof proof;
  proof.index = index->digest;
  proof.index_media_type = index->media_type;
  proof.index_size = index->size;
  proof.commit = request.commit;
  if (request.key != nullptr) {
    // What the release says it is, and whether that is what is asked for,
    // before a layer is read.
    const std::string label = "index " + index->digest.String() + ": ";
    auto statement = ReadSignedIndexStatement(source, index->digest, index->platforms, *request.key);
    if (!statement) return Fail(Wrap(label, statement.error()));
    proof.identity = statement->predicate.identity;
    proof.signed_for = statement->predicate.reference;
    if (auto allowed = CheckReleasePolicy(request.policy, ref, *proof.identity); !allowed) return Fail(allowed.error());
    // With no commit requested, the signed one is adopted and the comparison below passes
    // trivially. With one requested, it must equal the signed commit. Either way `proof.commit`
    // then holds the value that receipts and platform statements are checked against.
    if (proof.commit.empty()) proof.commit = proof.identity->commit;
    if (auto same = CheckPolicyValue("commit", proof.identity->commit, proof.commit, "--commit"); !same) {
      return Fail(same.error());
    }
  }
  for (ReleaseImage& image : *images) {
    if (auto read = ReadImage(source, image); !read) return Fail(read.error());
    // The vector must have its final size before the jobs run, as they assign to its elements
    // concurrently and a later resize would move them.
    image.layers.resize(image.manifest.layers.size());
  }

  // Every layer of both images, a few at a time.
  std::vector<std::pair<size_t, size_t>> jobs;  // image, layer
  for (size_t i = 0; i < images->size(); ++i) {
    for (size_t l = 0; l < (*images)[i].layers.size(); ++l) jobs.emplace_back(i, l);
  }
  // A limit of 0 is raised to 1, so that the jobs always have at least one worker. Jobs share
  // `source` but write to separate layer slots, and need no lock for those.
  auto layers = RunJobs(jobs.size(), std::max<size_t>(request.parallel_layers, 1), [&](size_t job, std::stop_token stop) -> Result<void> {
    auto [i, l] = jobs[job];
    ReleaseImage& image = (*images)[i];
    auto outcome = ReadLayer(ctx, source, image, l, stop);
    if (!outcome) return Fail(outcome.error());
    image.layers[l] = std::move(*outcome);
    return Ok();
  });
  if (!layers) return Fail(layers.error());

  // Runs only after every layer has been read, because the file at an entrypoint depends on all
  // the layers of its image together.
  for (const ReleaseImage& image : *images) {
    auto verified = VerifyImage(source, request, image, proof);
    if (!verified) return Fail(verified.error());
    proof.images.push_back(std::move(*verified));
  }
  // Summaries by rebuilders are checked against the provenance bundles gathered under the key, so
  // without a key the rebuilders are not consulted.
  if (request.key == nullptr || request.rebuilders.empty()) return proof;
  std::vector<PlatformProvenanceBundles> provenances;
  for (const ProvedImage& image : proof.images) {
    PlatformProvenanceBundles& of = provenances.emplace_back();
    of.platform = "linux/" + image.architecture;
    for (const ProvedProvenance& provenance : image.provenances) of.bundles.push_back(provenance.bundle);
  }
  // Each rebuilder given must vouch for the release; one failure fails the whole proof, and there
  // is no quorum. The hints in `rebuilt_by` keep the order of the request.
  for (const PublicKey* rebuilder : request.rebuilders) {
    if (auto vouched = CheckVerificationSummary(source, proof.index, provenances, *rebuilder); !vouched) {
      return Fail(Wrap("index " + proof.index.String() + ": ", vouched.error()));
    }
    proof.rebuilt_by.push_back(rebuilder->Hint());
  }
  return proof;
}

}  // namespace image
