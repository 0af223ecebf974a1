#include "proof/signed_publish.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "attest/in_toto_statement.h"
#include "attest/module_purl.h"
#include "attest/release_statements.h"
#include "attest/sigstore_bundle.h"
#include "base/parallel.h"
#include "base/text.h"
#include "oci/oci_layer.h"
#include "oci/oci_publish.h"
#include "oci/oci_referrer.h"
#include "proof/release_image.h"
#include "release/binary_verification.h"
#include "sys/file_hash.h"

namespace image {
namespace {

// A release image of the index, verified from the layout.
struct LayoutImage {
  const SelectedImage* image = nullptr;
  PlatformRelease release;
};

std::string LayoutBlobFault(const Digest& digest) { return "layout holds bytes with digest " + digest.String(); }

// A layer of a release image from the layout, checked against its
// descriptor (size, then digest) and scanned for the entrypoint.
Result<LayerOutcome> ReadLayoutLayer(const RunContext& ctx, const Layer& layer, std::string_view compression_type,
                                     const std::string& entrypoint) {
  auto compression = LayerCompressionOf(compression_type);
  if (!compression) return Fail(compression.error());
  auto file = layer.Open();
  if (!file) return Fail(file.error());
  auto info = file->Stat();
  if (!info) return Fail(info.error());
  if (static_cast<int64_t>(info->size) != layer.size) {
    return Fail("layout holds " + std::to_string(info->size) + " bytes, the manifest says " +
                std::to_string(layer.size));
  }
  // Hashed in the calling thread: several layers are read at once already.
  auto hex = Sha256File(*file, FileHashReading::kSequential);
  if (!hex) return Fail(hex.error());
  const Digest held{"sha256", *hex};
  if (held != layer.digest) return Fail(LayoutBlobFault(held));
  LayerOutcome outcome;
  auto effect = ScanLayerFile(*file, *compression, entrypoint, UnnamedContentFactory(ctx, outcome));
  if (!effect) return Fail(effect.error());
  outcome.effect = std::move(*effect);
  if (outcome.effect.kind != LayerEntryKind::kRegular) outcome.content.reset();
  return outcome;
}

// At most this many layers of the layout are read at once. One: they are
// read while the push uploads the same bytes, which it then does at the
// speed of a push without signatures; reading more at once takes memory
// bandwidth and processor time from the uploads, and the registry's own
// work, and slows the whole.
constexpr size_t kMaxParallelLayoutReads = 1;

// An image of linux/`arch` of the layout up to its layers: its manifest and
// configuration checked, its entrypoint found.
struct LayoutImagePlan {
  const SelectedImage* image = nullptr;
  size_t arch = 0;  // in kReleaseArchitectures
  std::string platform;
  std::string label;  // "linux/<arch> manifest sha256:<hex>: "
  ImageManifest manifest;
  ImageConfiguration config;
  std::string entrypoint;
  std::vector<Layer> layers;
};

// Step 2 for one image of linux/`arch`, before its layers.
Result<LayoutImagePlan> PlanLayoutImage(const SelectedImage& image, size_t arch_index) {
  const std::string_view arch = kReleaseArchitectures[arch_index];
  LayoutImagePlan plan;
  plan.image = &image;
  plan.arch = arch_index;
  plan.platform = "linux/" + std::string(arch);
  const Descriptor& descriptor = image.descriptor();
  plan.label = plan.platform + " manifest " + descriptor.digest.String() + ": ";
  const std::string& label = plan.label;
  auto raw = image.RawManifest();
  if (!raw) return Fail(Wrap(label, raw.error()));
  const Digest held = ComputeSha256Digest(*raw);
  if (held != descriptor.digest) return Fail(label + LayoutBlobFault(held));
  if (static_cast<int64_t>(raw->size()) != descriptor.size) {
    return Fail(label + "is " + std::to_string(raw->size()) + " bytes, the index says " +
                std::to_string(descriptor.size));
  }
  auto manifest = DecodeImageManifest(*raw, json::Mode::kWholeDocument);
  if (!manifest) return Fail(Wrap(label, manifest.error()));
  plan.manifest = std::move(*manifest);

  const std::string config_label = plan.platform + " configuration " + plan.manifest.config.digest.String() + ": ";
  auto config_blob = image.ReadConfig();
  if (!config_blob) return Fail(Wrap(config_label, config_blob.error()));
  if (config_blob->digest != plan.manifest.config.digest) {
    return Fail(config_label + LayoutBlobFault(config_blob->digest));
  }
  auto config = DecodeImageConfiguration(config_blob->bytes);
  if (!config) return Fail(Wrap(config_label, config.error()));
  plan.config = std::move(*config);
  auto entrypoint = ReleaseEntrypoint(plan.config, arch);
  if (!entrypoint) return Fail(Wrap(config_label, entrypoint.error()));
  plan.entrypoint = std::move(*entrypoint);

  auto layers = image.ReadLayers();
  if (!layers) return Fail(Wrap(label, layers.error()));
  plan.layers = std::move(*layers);
  return plan;
}

// Step 2 for one image after its layers, `outcomes` (ReadLayoutLayer's, in
// manifest order): the first failed layer, else the binary at the entrypoint
// against `receipt`.
Result<PlatformRelease> VerifyLayoutBinary(LayoutImagePlan& plan, std::vector<Result<LayerOutcome>>& outcomes,
                                           const BinaryReceipt& receipt, const std::string& repository) {
  std::vector<LayerOutcome> layers;
  for (size_t n = 0; n < outcomes.size(); ++n) {
    if (!outcomes[n]) {
      return Fail(Wrap(plan.platform + " layer " + std::to_string(n + 1) + " " +
                           plan.manifest.layers[n].digest.String() + ": ",
                       outcomes[n].error()));
    }
    layers.push_back(std::move(*outcomes[n]));
  }
  const std::string_view arch = kReleaseArchitectures[plan.arch];
  const std::string& label = plan.label;
  auto binary = VerifyEntrypointBinary(layers, plan.entrypoint, arch);
  if (!binary) return Fail(Wrap(label, binary.error()));
  if (auto matched = VerifyAgainstReceipt(receipt, binary->verified, ReleaseBinaryName(arch), receipt.GitCommit);
      !matched) {
    return Fail(Wrap(label, matched.error()));
  }
  // The commit the provenance will name is the receipt's: it must be the one
  // the binary itself records.
  if (std::optional<std::string> revision = BuildSetting(binary->build, "vcs.revision");
      revision && *revision != receipt.GitCommit) {
    return Fail(label + "receipt commit " + Quote(receipt.GitCommit) + " does not match the binary's vcs.revision " +
                Quote(*revision));
  }
  return PlatformRelease{repository,
                         std::string(arch),
                         plan.image->descriptor().digest,
                         receipt,
                         std::move(binary->build),
                         std::move(plan.config)};
}

// The position in kReleaseArchitectures of `image`'s platform, or nullopt
// when it is not a release platform.
std::optional<size_t> ReleaseArchitectureOf(const SelectedImage& image) {
  const std::optional<DescriptorPlatform>& platform = image.descriptor().platform;
  if (!platform || platform->os != "linux") return std::nullopt;
  for (size_t i = 0; i < std::size(kReleaseArchitectures); ++i) {
    if (platform->architecture == kReleaseArchitectures[i]) return i;
  }
  return std::nullopt;
}

// Step 1 and the first part of step 2: the receipts, and the release
// images of the index up to the first whose manifest or configuration fails
// (no layer after it can make the result).
struct LayoutPlans {
  std::vector<BinaryReceipt> receipts;  // by architecture
  std::vector<Result<LayoutImagePlan>> plans;

  bool AllPlanned() const {
    return std::all_of(plans.begin(), plans.end(), [](const Result<LayoutImagePlan>& p) { return p.has_value(); });
  }
};

Result<LayoutPlans> PlanLayoutImages(const SignedPublishRequest& request) {
  LayoutPlans out;
  for (std::string_view arch : kReleaseArchitectures) {
    auto receipt = ReadReleaseReceipt(request.receipts_dir, arch);
    if (!receipt) return Fail(receipt.error());
    out.receipts.push_back(std::move(*receipt));
  }
  for (const SelectedImage& image : request.index.images) {
    const std::optional<size_t> arch = ReleaseArchitectureOf(image);
    if (!arch) continue;
    out.plans.push_back(PlanLayoutImage(image, *arch));
    if (!out.plans.back()) break;
  }
  return out;
}

// The rest of step 2: the release images of the index, verified. The layers
// of every image are read together, a few at a time, and the outcomes are
// then taken in index and manifest order: the failure reported is the one
// that reading the images one after the other would meet first.
Result<std::vector<LayoutImage>> VerifyLayoutImages(const RunContext& ctx, const SignedPublishRequest& request,
                                                    LayoutPlans& planned) {
  std::vector<Result<LayoutImagePlan>>& plans = planned.plans;
  std::vector<std::vector<Result<LayerOutcome>>> outcomes(plans.size());
  std::vector<std::pair<size_t, size_t>> jobs;  // (plan, layer)
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i]) continue;
    outcomes[i].resize(plans[i]->layers.size());
    for (size_t n = 0; n < plans[i]->layers.size(); ++n) jobs.emplace_back(i, n);
  }
  // Each job keeps its own outcome, so that a failure stops none of the
  // others: one before it in the order may fail too.
  auto read = RunJobs(jobs.size(), kMaxParallelLayoutReads, [&](size_t job, std::stop_token) -> Result<void> {
    const auto [i, n] = jobs[job];
    const LayoutImagePlan& plan = *plans[i];
    outcomes[i][n] = ReadLayoutLayer(ctx, plan.layers[n], plan.manifest.layers[n].mediaType, plan.entrypoint);
    return Ok();
  });
  if (!read) return Fail(read.error());

  const std::string repository = RepositoryName(request.reference);
  std::vector<LayoutImage> images;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i]) return Fail(plans[i].error());
    LayoutImagePlan& plan = *plans[i];
    auto release = VerifyLayoutBinary(plan, outcomes[i], planned.receipts[plan.arch], repository);
    if (!release) return Fail(release.error());
    images.push_back({plan.image, std::move(*release)});
  }
  return images;
}

// The public half of `key`, as a key of its own that outlives it.
Result<PublicKey> PublicHalf(const SigningKey& key) {
  return ParsePublicKey(EncodePem("PUBLIC KEY", key.public_key().spki_der()));
}

// One statement to sign and attach, and what its referrer stands for.
struct Attachment {
  std::string subject;  // as PushedReferrer names it
  std::string kind;
  Descriptor descriptor;  // of the subject
  std::string title;
  InTotoStatement statement;
};

Descriptor SubjectOf(const Descriptor& entry) {
  Descriptor subject;
  subject.mediaType = entry.mediaType;
  subject.digest = entry.digest;
  subject.size = entry.size;
  return subject;
}

// The first field in which the identity of the image of `platform` differs
// from that of `first`'s.
Result<void> SameIdentity(const ReleaseIdentity& got, const std::string& platform, const ReleaseIdentity& want,
                          const std::string& first) {
  for (const IdentityField& field : IdentityFields(got, want)) {
    if (field.got == field.want) continue;
    return Fail(platform + " is release " + std::string(field.name) + " " + field.got + ", " + first + " " +
                field.want + ": the images of one index must be one release");
  }
  return Ok();
}

// Step 3 without the signatures: every statement, in the order attached.
Result<std::vector<Attachment>> MakeAttachments(const SignedPublishRequest& request,
                                                const std::vector<LayoutImage>& images) {
  std::vector<Attachment> attachments;
  for (const LayoutImage& image : images) {
    const std::string platform = "linux/" + image.release.architecture;
    auto statements = MakePlatformStatements(image.release, request.ci);
    if (!statements) {
      return Fail(Wrap(platform + " manifest " + image.release.manifest.String() + ": ", statements.error()));
    }
    const Descriptor subject = SubjectOf(image.image->descriptor());
    const std::string name = image.release.receipt.Path + ".";
    attachments.push_back({platform, "sbom", subject, name + std::string(kSbomBundleTitle), statements->sbom});
    attachments.push_back(
        {platform, "provenance", subject, name + std::string(kProvenanceBundleTitle), statements->provenance});
  }
  const PlatformIndex& index = request.index;
  const std::string index_label = "index " + index.digest.String() + ": ";
  // One release: every image must state the same identity, which the
  // index's statement states too.
  std::optional<ReleaseIdentity> identity;
  std::string first_platform;
  for (const LayoutImage& image : images) {
    const std::string platform = "linux/" + image.release.architecture;
    auto own = ReleaseIdentityOf(image.release, request.ci);
    if (!own) return Fail(Wrap(platform + " manifest " + image.release.manifest.String() + ": ", own.error()));
    if (!identity) {
      identity = std::move(*own);
      first_platform = platform;
      continue;
    }
    if (auto same = SameIdentity(*own, platform, *identity, first_platform); !same) {
      return Fail(Wrap(index_label, same.error()));
    }
  }
  if (!identity) return Fail(index_label + "names no release image");
  std::vector<Descriptor> entries;
  for (const SelectedImage& image : index.images) entries.push_back(image.descriptor());
  auto statement = ReleaseIndexStatement(
      index.digest.String(), {RepositoryName(request.reference), std::move(*identity), IndexPlatforms(entries)});
  if (!statement) return Fail(Wrap(index_label, statement.error()));
  Descriptor subject;
  subject.mediaType = index.mediaType;
  subject.digest = index.digest;
  subject.size = static_cast<int64_t>(index.document.size());
  attachments.push_back({"index", "signature", subject, std::string(kIndexBundleTitle), std::move(*statement)});
  return attachments;
}

// Whether the bundle `existing` holds `statement`'s bytes, verified under `key`.
bool HoldsStatement(std::string_view existing, const std::string& statement, const PublicKey& key) {
  auto bundle = DecodeSigstoreBundle(existing);
  if (!bundle || bundle->dsseEnvelope.payload != statement) return false;
  return VerifyStatementBundle(*bundle, key).has_value();
}

}  // namespace

Result<SignedPublication> PublishSignedRelease(const RunContext& ctx, const SignedPublishRequest& request,
                                               SigningKey key) {
  const auto sign_failure = [](const Error& error) { return Wrap("sign OCI image: ", error); };
  // What fails without reading a layer fails before any request.
  auto plans = PlanLayoutImages(request);
  if (!plans) return Fail(sign_failure(plans.error()));
  if (!plans->AllPlanned()) {
    auto images = VerifyLayoutImages(ctx, request, *plans);
    return Fail(sign_failure(images ? MakeError("no release image failed") : images.error()));
  }
  // The layers, the binaries and the signatures while the push sends the
  // images' blobs, which it commits only once they have succeeded.
  std::optional<Error> signing_failed;
  std::vector<Attachment> attachments;
  std::optional<SigningKey> signer(std::move(key));
  auto make = [&]() -> Result<std::vector<ReferrerAttachment>> {
    auto fail = [&](const Error& error) {
      signer.reset();
      signing_failed = sign_failure(error);
      return Fail(*signing_failed);
    };
    auto images = VerifyLayoutImages(ctx, request, *plans);
    if (!images) return fail(images.error());
    auto made = MakeAttachments(request, *images);
    if (!made) return fail(made.error());
    attachments = std::move(*made);

    // Signed, the key goes: the push needs its public half only.
    auto public_key = PublicHalf(*signer);
    if (!public_key) return fail(public_key.error());
    auto verifier = std::make_shared<const PublicKey>(std::move(*public_key));
    std::vector<ReferrerAttachment> referrers;
    for (const Attachment& a : attachments) {
      auto bundle = SignStatementBundle(a.statement, *signer);
      if (!bundle) return fail(bundle.error());
      referrers.push_back(
          {MakeBundleReferrer(EncodeSigstoreBundle(*bundle), a.statement.predicateType, a.title, a.descriptor),
           [verifier, statement = bundle->dsseEnvelope.payload](std::string_view existing) {
             return HoldsStatement(existing, statement, *verifier);
           }});
    }
    signer.reset();
    return referrers;
  };

  auto published = PushImageIndexWithReferrersMade(request.reference, request.index, make, request.client);
  if (signing_failed) return Fail(*signing_failed);
  if (!published) return Fail(Wrap("publish OCI image: ", published.error()));
  SignedPublication publication;
  publication.unchanged = published->unchanged;
  for (size_t i = 0; i < attachments.size() && i < published->attachments.size(); ++i) {
    const AttachmentOutcome& outcome = published->attachments[i];
    if (outcome.state != AttachmentState::kPushed) continue;
    const Attachment& a = attachments[i];
    publication.pushed.push_back({a.subject, a.kind, outcome.referrer});
  }
  return publication;
}

}  // namespace image
