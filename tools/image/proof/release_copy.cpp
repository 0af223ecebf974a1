#include "proof/release_copy.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/parallel.h"
#include "base/text.h"
#include "oci/oci_destination.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "proof/release_proof.h"
#include "registry/registry_client.h"

namespace image {
namespace {

/// Layers the proof reads at the same time while they stream to a
/// destination: each upload goes at the pace its registry takes it in, so
/// more of them at once keep the source's reads busy.
constexpr size_t kMaxParallelStreams = 8;
/// Commits and manifests sent at the same time, over all destinations.
constexpr size_t kMaxParallelWrites = 8;
/// Blobs made sure of at the same time once the release is proved: mostly
/// mounts and checks, each a small request; the blobs still to read are
/// few (those the proof does not read: a referrer's configuration).
constexpr size_t kMaxParallelMounts = 16;

// One destination and what the copy knows of it.
struct Target {
  ReleaseLocation location;
  std::string name;
  std::unique_ptr<ReleaseDestination> dest;
  std::string mount_from;  // the source repository, when the destination is in its registry

  std::mutex mutex;
  std::map<std::string, bool> blobs;                             // digest -> held
  std::vector<std::pair<std::string, std::unique_ptr<BlobWriter>>> held;  // finished, not committed
  std::map<std::string, Error> failures;                          // digest -> why it was not written
  std::map<std::string, bool> manifests;                          // digest -> held, as looked up

  std::string Label() const { return "destination " + name + ": "; }

  // Whether the destination lacks `blob`: asked once, then remembered.
  Result<bool> Lacks(const Descriptor& blob) {
    const std::string key = blob.digest.String();
    {
      std::lock_guard lock(mutex);
      if (auto known = blobs.find(key); known != blobs.end()) return !known->second;
    }
    auto has = dest->HasBlob(blob);
    if (!has) return Fail(has.error());
    std::lock_guard lock(mutex);
    return !blobs.emplace(key, *has).first->second;
  }
  void Held(const std::string& digest) {
    std::lock_guard lock(mutex);
    blobs[digest] = true;
  }
  void Failed(const std::string& digest, Error error) {
    std::lock_guard lock(mutex);
    failures.insert_or_assign(digest, std::move(error));
  }
};

// The source as the proof and the copy read it: every blob read goes, as
// it arrives, to the destinations that lack it; every manifest read is
// kept. Until Open, the written blobs are held uncommitted; after it, each
// is committed as soon as it has been read and checked.
class CopyingSource : public ReleaseSource {
 public:
  CopyingSource(const RunContext& ctx, ReleaseSource& source, std::vector<Target*> targets)
      : ctx_(ctx), source_(source), targets_(std::move(targets)) {}

  Result<FetchedManifest> FetchManifest(std::string_view identifier, size_t max_bytes,
                                        std::stop_token cancel) override {
    const std::string key(identifier);
    // A tag is read once, and the proof and the copy see the same bytes
    // under it even when it moves meanwhile.
    std::unique_lock<std::mutex> tag_read;
    if (!ParseDigest(identifier)) tag_read = std::unique_lock(tag_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (auto kept = manifests_.find(key); kept != manifests_.end()) return kept->second;
    }
    auto fetched = source_.FetchManifest(identifier, max_bytes, std::move(cancel));
    if (!fetched) return Fail(fetched.error());
    std::lock_guard lock(mutex_);
    manifests_.emplace(fetched->digest.String(), *fetched);
    manifests_.emplace(key, *fetched);  // a tag reads as the same bytes for the whole copy
    return fetched;
  }

  // Every referrer is listed once, whatever its type: the copy carries them
  // all, and the proof's listing of one type is a part of it.
  Result<ReferrerListing> ListReferrers(const Digest& subject, std::string_view artifact_type,
                                        std::stop_token cancel) override {
    std::optional<ReferrerListing> listing;
    {
      std::lock_guard lock(mutex_);
      if (auto kept = listings_.find(subject.String()); kept != listings_.end()) listing = kept->second;
    }
    if (!listing) {
      auto listed = source_.ListReferrers(subject, {}, std::move(cancel));
      if (!listed) return Fail(listed.error());
      std::lock_guard lock(mutex_);
      listing = listings_.emplace(subject.String(), std::move(*listed)).first->second;
    }
    if (!artifact_type.empty()) {
      std::erase_if(listing->referrers, [&](const Descriptor& d) { return d.artifactType != artifact_type; });
    }
    return *listing;
  }

  // The proof's reads: the first read of a blob carries it to every
  // destination that lacks it and cannot mount it.
  Result<void> FetchBlob(const Descriptor& blob, const BlobSinkFactory& sinks, std::stop_token cancel) override {
    {
      std::lock_guard lock(mutex_);
      if (!claimed_.insert(blob.digest.String()).second) return source_.FetchBlob(blob, sinks, cancel);
    }
    std::vector<Target*> lacking;  // those a mount cannot serve
    for (Target* target : targets_) {
      auto lacks = target->Lacks(blob);
      if (!lacks) {
        target->Failed(blob.digest.String(), lacks.error());
        continue;
      }
      if (*lacks && target->mount_from.empty()) lacking.push_back(target);
    }
    auto carried = Carry(blob, sinks, cancel, lacking);
    if (!carried) {
      std::lock_guard lock(mutex_);
      claimed_.erase(blob.digest.String());
    }
    return carried;
  }

  // Reads `blob` once, writing it to each of `lacking` as it arrives; once
  // read and checked, each writer is committed (after Open) or held. A
  // destination's failure is noted for it, and does not fail the read.
  Result<void> Carry(const Descriptor& blob, const BlobSinkFactory& sinks, const std::stop_token& cancel,
                     const std::vector<Target*>& lacking) {
    const std::string key = blob.digest.String();
    std::vector<std::pair<Target*, std::unique_ptr<BlobWriter>>> writers;
    auto drop = [&] {
      for (auto& [target, writer] : writers) writer->Abort();
      writers.clear();
    };
    BlobSinkFactory carrying = [&]() -> Result<BlobSink> {
      drop();
      for (Target* target : lacking) {
        auto writer = target->dest->StartBlob(blob);
        if (!writer) {
          target->Failed(key, writer.error());
          continue;
        }
        writers.emplace_back(target, std::move(*writer));
      }
      auto inner = sinks();
      if (!inner) return Fail(inner.error());
      return BlobSink([&, inner = std::move(*inner)](std::string_view bytes) -> Result<void> {
        // An interrupted run stops reading, so that what it wrote is undone.
        if (ctx_.Cancelled()) return Fail("context canceled");
        if (auto taken = inner(bytes); !taken) return taken;
        for (auto it = writers.begin(); it != writers.end();) {
          if (auto written = it->second->Write(bytes); !written) {
            it->first->Failed(key, written.error());
            it->second->Abort();
            it = writers.erase(it);
          } else {
            ++it;
          }
        }
        return Ok();
      });
    };
    if (auto fetched = source_.FetchBlob(blob, carrying, cancel); !fetched) {
      drop();
      return fetched;
    }
    for (auto& [target, writer] : writers) {
      if (auto finished = writer->Finish(); !finished) {
        target->Failed(key, finished.error());
        writer->Abort();
        continue;
      }
      if (!open_) {
        std::lock_guard lock(target->mutex);
        target->blobs[key] = true;
        target->held.emplace_back(key, std::move(writer));
        continue;
      }
      if (auto committed = writer->Commit(); !committed) {
        target->Failed(key, committed.error());
        writer->Abort();
        continue;
      }
      target->Held(key);
    }
    return Ok();
  }

  void Open() { open_ = true; }

 private:
  RunContext ctx_;
  ReleaseSource& source_;
  std::vector<Target*> targets_;
  std::atomic<bool> open_ = false;
  std::mutex tag_mutex_;  // held while a tag is read
  std::mutex mutex_;
  std::map<std::string, FetchedManifest> manifests_;  // by digest, and by the tag read
  std::map<std::string, ReferrerListing> listings_;   // by subject
  std::set<std::string> claimed_;                     // blobs read once already
};

// Drops every write held back at every destination.
void AbortHeld(std::vector<std::unique_ptr<Target>>& targets) {
  for (auto& target : targets) {
    std::lock_guard lock(target->mutex);
    for (auto& [digest, writer] : target->held) writer->Abort();
    target->held.clear();
  }
}

// Commits the writes held back at every destination, a few at a time. A
// commit that fails leaves its blob lacking there, to be sent again (and
// that failure to be reported) by EnsureBlob.
void CommitHeld(std::vector<std::unique_ptr<Target>>& targets) {
  std::vector<std::pair<Target*, size_t>> commits;
  for (auto& target : targets) {
    for (size_t i = 0; i < target->held.size(); ++i) commits.emplace_back(target.get(), i);
  }
  (void)RunJobs(commits.size(), kMaxParallelWrites, [&](size_t job, std::stop_token) -> Result<void> {
    auto& [target, i] = commits[job];
    auto& [digest, writer] = target->held[i];
    if (auto done = writer->Commit(); !done) {
      writer->Abort();
      target->Failed(digest, done.error());
      std::lock_guard lock(target->mutex);
      target->blobs[digest] = false;
    }
    return Ok();
  });
  for (auto& target : targets) target->held.clear();
}

// A manifest of the release and where it stands.
struct CopiedManifest {
  Descriptor descriptor;  // media type, digest, size (and a referrer's artifact type and annotations)
  std::string bytes;
};

// Everything the copy writes, in the order it goes up at a destination.
struct ReleaseObjects {
  CopiedManifest index;
  std::vector<CopiedManifest> manifests;                          // the index's, in its order
  std::vector<std::pair<Digest, std::vector<CopiedManifest>>> referrers;  // by subject
  std::vector<Descriptor> blobs;                                   // each digest once
  size_t ReferrerCount() const {
    size_t n = 0;
    for (const auto& [subject, list] : referrers) n += list.size();
    return n;
  }
};

// Reads `descriptor`'s manifest through `source` and adds its blobs.
Result<CopiedManifest> ReadManifestOf(CopyingSource& source, const Descriptor& descriptor,
                                      std::vector<Descriptor>& blobs, std::set<std::string>& seen) {
  const std::string label = descriptor.mediaType + " " + descriptor.digest.String() + ": ";
  auto fetched = source.FetchManifest(descriptor.digest.String(), kMaxResponseBody, {});
  if (!fetched) return Fail(Wrap(label, fetched.error()));
  if (static_cast<int64_t>(fetched->bytes.size()) != descriptor.size) {
    return Fail(label + "is " + std::to_string(fetched->bytes.size()) + " bytes, its descriptor says " +
                std::to_string(descriptor.size));
  }
  auto manifest = DecodeImageManifest(fetched->bytes, json::Mode::kWholeDocument);
  if (!manifest) return Fail(Wrap(label, manifest.error()));
  auto add = [&](const Descriptor& blob) {
    if (IsNonDistributableMediaType(blob.mediaType)) return;
    if (seen.insert(blob.digest.String()).second) blobs.push_back(blob);
  };
  add(manifest->config);
  for (const Descriptor& layer : manifest->layers) add(layer);
  return CopiedManifest{descriptor, std::move(fetched->bytes)};
}

// The release's objects: the index, its manifests, and the referrers of
// each, with their blobs.
Result<ReleaseObjects> ReadObjects(CopyingSource& source, const ImageReference& ref) {
  ReleaseObjects objects;
  auto read = FetchImageIndex(source, ref);
  if (!read) return Fail(read.error());
  const FetchedManifest* index = &read->fetched;
  const ImageIndexDocument* document = &read->document;
  const std::string label = "index " + index->digest.String() + ": ";
  objects.index.descriptor.mediaType = read->media_type;
  objects.index.descriptor.digest = index->digest;
  objects.index.descriptor.size = static_cast<int64_t>(index->bytes.size());
  objects.index.bytes = index->bytes;

  std::set<std::string> seen;
  std::vector<Descriptor> subjects = {objects.index.descriptor};
  for (const Descriptor& entry : document->manifests) {
    auto manifest = ReadManifestOf(source, entry, objects.blobs, seen);
    if (!manifest) return Fail(Wrap(label, manifest.error()));
    objects.manifests.push_back(std::move(*manifest));
    subjects.push_back(entry);
  }
  for (const Descriptor& subject : subjects) {
    const std::string subject_label = subject.mediaType + " " + subject.digest.String() + ": ";
    auto listing = source.ListReferrers(subject.digest, {}, {});
    if (!listing) return Fail(Wrap(subject_label + "list referrers: ", listing.error()));
    std::vector<CopiedManifest> referrers;
    for (const Descriptor& entry : listing->referrers) {
      auto referrer = ReadManifestOf(source, entry, objects.blobs, seen);
      if (!referrer) return Fail(Wrap(subject_label + "referrer ", referrer.error()));
      referrers.push_back(std::move(*referrer));
    }
    objects.referrers.emplace_back(subject.digest, std::move(referrers));
  }
  return objects;
}

/// Runs of a blob's copy to a destination that fails retriably.
constexpr size_t kBlobRuns = 3;

// Makes every destination hold `blob`: mounted where it can be, else read
// once from the source for every destination that still lacks it.
Result<void> EnsureBlob(CopyingSource& source, std::vector<std::unique_ptr<Target>>& targets, const Descriptor& blob,
                        const std::stop_token& stop) {
  const std::string key = blob.digest.String();
  std::vector<Target*> lacking;
  for (auto& target : targets) {
    auto lacks = target->Lacks(blob);
    if (!lacks) return Fail(Wrap(target->Label() + "blob " + key + ": ", lacks.error()));
    if (!*lacks) continue;
    if (!target->mount_from.empty()) {
      auto mounted = target->dest->MountBlob(blob, target->mount_from);
      if (!mounted) return Fail(Wrap(target->Label() + "blob " + key + ": ", mounted.error()));
      if (*mounted) {
        target->Held(key);
        continue;
      }
    }
    lacking.push_back(target.get());
  }
  auto discard = []() -> Result<BlobSink> { return BlobSink([](std::string_view) -> Result<void> { return Ok(); }); };
  // A destination that failed for a reason worth another run (IsRetriable)
  // gets the blob again, after 1 s and then 3 s, as publish-oci's uploads do.
  for (size_t run = 0; !lacking.empty(); ++run) {
    if (run > 0) {
      std::this_thread::sleep_for(run == 1 ? std::chrono::seconds(1) : std::chrono::seconds(3));
      if (stop.stop_requested()) return Fail("context canceled");
    }
    if (auto carried = source.Carry(blob, discard, stop, lacking); !carried) {
      return Fail(Wrap(blob.mediaType + " " + key + ": ", carried.error()));
    }
    std::vector<Target*> again;
    for (Target* target : lacking) {
      std::lock_guard lock(target->mutex);
      if (auto held = target->blobs.find(key); held != target->blobs.end() && held->second) continue;
      auto failure = target->failures.find(key);
      if (failure == target->failures.end()) return Fail(target->Label() + "blob " + key + ": not written");
      if (run + 1 < kBlobRuns && IsRetriable(failure->second)) {
        again.push_back(target);
        continue;
      }
      return Fail(Wrap(target->Label() + "blob " + key + ": ", failure->second));
    }
    lacking = std::move(again);
  }
  return Ok();
}

// Whether `target` holds `manifest`: looked up once, then remembered.
Result<bool> HoldsManifest(Target& target, const CopiedManifest& manifest) {
  const std::string key = manifest.descriptor.digest.String();
  {
    std::lock_guard lock(target.mutex);
    if (auto known = target.manifests.find(key); known != target.manifests.end()) return known->second;
  }
  auto has = target.dest->HasManifest(manifest.descriptor.digest);
  if (!has) return Fail(has.error());
  std::lock_guard lock(target.mutex);
  return target.manifests.emplace(key, *has).first->second;
}

// Puts `manifest` under its digest unless the destination holds it.
Result<void> EnsureManifest(Target& target, const CopiedManifest& manifest) {
  const std::string label = target.Label() + manifest.descriptor.mediaType + " " + manifest.descriptor.digest.String() + ": ";
  auto has = HoldsManifest(target, manifest);
  if (!has) return Fail(Wrap(label, has.error()));
  if (*has) return Ok();
  if (auto put = target.dest->PutManifest(manifest.descriptor.digest, manifest.descriptor.mediaType, manifest.bytes);
      !put) {
    return Fail(Wrap(label, put.error()));
  }
  return Ok();
}

// Everything but the tags at every destination, in order, each step a few
// requests at a time: the platform manifests and the referrer manifests,
// the referrers' listings, the indexes.
Result<void> WriteManifests(std::vector<std::unique_ptr<Target>>& targets, const ReleaseObjects& objects) {
  std::vector<std::pair<Target*, const CopiedManifest*>> manifests;
  std::vector<std::pair<Target*, size_t>> listings;  // target, subject
  for (auto& target : targets) {
    for (const CopiedManifest& manifest : objects.manifests) manifests.emplace_back(target.get(), &manifest);
    for (size_t s = 0; s < objects.referrers.size(); ++s) {
      for (const CopiedManifest& referrer : objects.referrers[s].second) manifests.emplace_back(target.get(), &referrer);
      listings.emplace_back(target.get(), s);
    }
  }
  auto put = RunJobs(manifests.size(), kMaxParallelWrites, [&](size_t i, std::stop_token) {
    return EnsureManifest(*manifests[i].first, *manifests[i].second);
  });
  if (!put) return put;
  auto listed = RunJobs(listings.size(), kMaxParallelWrites, [&](size_t i, std::stop_token) -> Result<void> {
    Target& target = *listings[i].first;
    const auto& [subject, referrers] = objects.referrers[listings[i].second];
    std::vector<Descriptor> entries;
    for (const CopiedManifest& referrer : referrers) entries.push_back(referrer.descriptor);
    if (auto added = target.dest->AddReferrers(subject, entries); !added) {
      return Fail(Wrap(target.Label() + "referrers of " + subject.String() + ": ", added.error()));
    }
    return Ok();
  });
  if (!listed) return listed;
  return RunJobs(targets.size(), kMaxParallelWrites,
                 [&](size_t i, std::stop_token) { return EnsureManifest(*targets[i], objects.index); });
}

// What the copy will write, read and looked up at every destination: the
// release's objects (through `source`, which keeps them for the proof), and
// which manifests and referrer listings each destination holds. Nothing is
// written: with a key, this runs while the release is proved.
Result<ReleaseObjects> Prepare(CopyingSource& source, std::vector<std::unique_ptr<Target>>& targets,
                               const ImageReference& ref) {
  auto objects = ReadObjects(source, ref);
  if (!objects) return Fail(objects.error());
  std::vector<std::pair<Target*, const CopiedManifest*>> manifests;
  std::vector<std::pair<Target*, const Digest*>> subjects;
  for (auto& target : targets) {
    manifests.emplace_back(target.get(), &objects->index);
    for (const CopiedManifest& manifest : objects->manifests) manifests.emplace_back(target.get(), &manifest);
    for (const auto& [subject, referrers] : objects->referrers) {
      for (const CopiedManifest& referrer : referrers) manifests.emplace_back(target.get(), &referrer);
      if (!referrers.empty()) subjects.emplace_back(target.get(), &subject);
    }
  }
  auto looked_up = RunJobs(manifests.size() + subjects.size(), kMaxParallelWrites,
                           [&](size_t i, std::stop_token) -> Result<void> {
    if (i >= manifests.size()) {
      auto& [target, subject] = subjects[i - manifests.size()];
      if (auto listed = target->dest->LookUpReferrers(*subject); !listed) {
        return Fail(Wrap(target->Label() + "referrers of " + subject->String() + ": ", listed.error()));
      }
      return Ok();
    }
    auto& [target, manifest] = manifests[i];
    if (auto has = HoldsManifest(*target, *manifest); !has) {
      return Fail(Wrap(target->Label() + manifest->descriptor.mediaType + " " + manifest->descriptor.digest.String() +
                           ": ",
                       has.error()));
    }
    return Ok();
  });
  if (!looked_up) return Fail(looked_up.error());
  return objects;
}

}  // namespace

Result<std::vector<CopiedRelease>> CopyRelease(const RunContext& ctx, const ReleaseCopyRequest& request) {
  for (const ReleaseLocation& location : request.destinations) {
    if (location.reference.kind != ReferenceKind::kTag) {
      return Fail("destination " + LocationName(location) + " names no tag");
    }
  }
  // The destinations and the source are opened at once, each a registry's
  // API check (and first token) or a layout's index.json; the first
  // failure in the order given is the result.
  std::vector<std::unique_ptr<Target>> targets;
  for (const ReleaseLocation& location : request.destinations) {
    auto target = std::make_unique<Target>();
    target->location = location;
    target->name = LocationName(location);
    if (!request.source.IsLayout() && !location.IsLayout() &&
        location.reference.registry == request.source.reference.registry &&
        RepositoryPath(location.reference) != RepositoryPath(request.source.reference)) {
      target->mount_from = RepositoryPath(request.source.reference);
    }
    targets.push_back(std::move(target));
  }
  std::unique_ptr<ReleaseSource> opened_source;
  std::vector<std::optional<Error>> open_errors(targets.size() + 1);
  (void)RunJobs(targets.size() + 1, targets.size() + 1, [&](size_t i, std::stop_token) -> Result<void> {
    if (i == targets.size()) {
      auto source = OpenReleaseSource(request.source, request.client);
      if (!source) open_errors[i] = source.error();
      else opened_source = std::move(*source);
      return Ok();
    }
    Target& target = *targets[i];
    auto dest = target.location.IsLayout() ? OpenLayoutDestination(ctx, target.location.layout)
                                           : OpenRegistryDestination(target.location.reference, request.client);
    if (!dest) open_errors[i] = Wrap(target.Label(), dest.error());
    else target.dest = std::move(*dest);
    return Ok();
  });
  for (const std::optional<Error>& error : open_errors) {
    if (error) return Fail(*error);
  }
  std::vector<Target*> plain;
  for (auto& target : targets) plain.push_back(target.get());
  CopyingSource copying(ctx, *opened_source, plain);

  // The objects and the destinations' state are read while the proof runs.
  std::future<Result<ReleaseObjects>> prepared = std::async(std::launch::async, [&] {
    return Prepare(copying, targets, request.source.reference);
  });
  if (request.key != nullptr) {
    ReleasePolicy policy;
    policy.version = request.version;
    ReleaseProofRequest proof_request{.reference = request.source.reference,
                                      .commit = "",
                                      .receipts_dir = std::nullopt,
                                      .key = request.key,
                                      .policy = policy,
                                      .client = request.client,
                                      .source = &copying};
    const bool streams = std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t->mount_from.empty(); });
    if (streams) proof_request.parallel_layers = kMaxParallelStreams;
    auto proof = VerifyRelease(ctx, proof_request);
    if (!proof) {
      prepared.wait();
      AbortHeld(targets);
      return Fail(proof.error());
    }
    // The tag rule at every destination, as at the source.
    for (auto& target : targets) {
      if (auto allowed = CheckReleasePolicy(policy, target->location.reference, *proof->identity);
          !allowed) {
        prepared.wait();
        AbortHeld(targets);
        return Fail(Wrap(target->Label(), allowed.error()));
      }
    }
  }
  auto objects = prepared.get();
  if (!objects) {
    AbortHeld(targets);
    return Fail(objects.error());
  }
  copying.Open();
  CommitHeld(targets);

  if (auto blobs = RunJobs(objects->blobs.size(), kMaxParallelMounts,
                           [&](size_t i, std::stop_token stop) { return EnsureBlob(copying, targets, objects->blobs[i], stop); });
      !blobs) {
    return Fail(blobs.error());
  }
  if (auto manifests = WriteManifests(targets, *objects); !manifests) return Fail(manifests.error());

  std::vector<CopiedRelease> copied;
  for (auto& target : targets) {
    if (auto tagged = target->dest->Tag(target->location.reference.identifier, objects->index.descriptor,
                                        objects->index.bytes);
        !tagged) {
      return Fail(Wrap(target->Label() + "tag " + target->location.reference.identifier + ": ", tagged.error()));
    }
    copied.push_back({target->name, objects->index.descriptor.digest, objects->ReferrerCount()});
  }
  return copied;
}

}  // namespace image
