/*
 * Works out what a stack of image layers leaves at one target path. For each layer a LayerScan
 * passes the bytes through a decompressor and a tar reader into TargetTracker, which turns the
 * entries into one LayerEffect and copies the target's content out if asked. LayerScan is used as
 * Start, any number of Writes, then one Finish; ScanLayerFile runs that sequence over a file.
 * FoldLayerEffects then combines the effects, lowest layer first, and DescribeTargetState words
 * the result. An effect keeps what a layer puts at the target apart from what it hides below, as
 * both can occur.
 */
#include "oci/oci_layer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace image {

// The match is exact, including case. A type outside the table is an error and is not taken for a
// plain tar.
Result<LayerCompression> LayerCompressionOf(std::string_view media_type) {
  struct Known {
    std::string_view media_type;
    LayerCompression compression;
  };
  static constexpr Known kKnown[] = {
      {"application/vnd.oci.image.layer.v1.tar", LayerCompression::kNone},
      {"application/vnd.oci.image.layer.v1.tar+gzip", LayerCompression::kGzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", LayerCompression::kZstd},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", LayerCompression::kNone},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", LayerCompression::kGzip},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", LayerCompression::kZstd},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", LayerCompression::kGzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", LayerCompression::kGzip},
  };
  for (const Known& known : kKnown) {
    if (known.media_type == media_type) return known.compression;
  }
  return Fail("unsupported layer media type " + Quote(media_type));
}

namespace {

// The content of a layer file is read in pieces of this size.
constexpr size_t kFileChunkSize = 256 * 1024;

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kWhiteoutMetaPrefix = ".wh..wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";

// ---------------------------------------------------------------------------
// Paths inside a layer: relative to the root, cleaned, "." for the root.

// Whether `ancestor` is `path` or a directory above it.
bool IsAncestorOrSelf(std::string_view ancestor, std::string_view path) {
  if (ancestor == ".") return true;
  // The character after the prefix must be a slash, or "usr/bin" would count as above
  // "usr/binary", where it is an 'a'. The size test comes first and keeps that index in range.
  return path.starts_with(ancestor) && (path.size() == ancestor.size() || path[ancestor.size()] == '/');
}

bool IsStrictAncestor(std::string_view ancestor, std::string_view path) {
  return ancestor != path && IsAncestorOrSelf(ancestor, path);
}

// An archive name as a path inside the layer: a leading "/" or "./" dropped,
// cleaned. The name must have no ".." segment.
std::string LayerPath(std::string_view name) {
  // Joining onto "/" lets absolute and relative names clean to the same form: "./usr/bin/" and
  // "/usr/bin" both give "usr/bin". Cleaning would also resolve "..", which is why such names are
  // refused before they get here.
  const std::string absolute = JoinPath({"/", name});
  return absolute == "/" ? "." : absolute.substr(1);
}

// Compares whole segments, so "a/../b" is caught and "a..b" is not. The loop runs while pos is at
// most the size, so that the segment after a trailing slash is looked at too; after the last one
// pos is size + 1 and the loop ends.
bool HasDotDotSegment(std::string_view name) {
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// The directory of a layer path, "." at the top.
std::string_view LayerDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::string_view LayerBase(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path one level below the strict ancestor `dir` on the way to `path`.
std::string ChildToward(std::string_view dir, std::string_view path) {
  // For `dir` "usr" and `path` "usr/lib/os" the search starts at 4, finds the slash at 7 and
  // returns "usr/lib". With "." it starts at 0 and returns "usr". With no further slash the path
  // itself is the child.
  const size_t start = dir == "." ? 0 : dir.size() + 1;
  const size_t slash = path.find('/', start);
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

// ---------------------------------------------------------------------------
// The effect of one layer's entries on the target, entry by entry.

LayerEntryKind KindOf(char type) {
  switch (type) {
    // In the tar format a NUL type is the old form of a regular file, and '7' is a contiguous
    // file, which is read like a regular one.
    case '0':
    case '\0':
    case '7':
      return LayerEntryKind::kRegular;
    case '1':
      return LayerEntryKind::kHardLink;
    case '2':
      return LayerEntryKind::kSymbolicLink;
    case '3':
    case '4':
      return LayerEntryKind::kDevice;
    case '5':
      return LayerEntryKind::kDirectory;
    case '6':
      return LayerEntryKind::kFifo;
    default:
      return LayerEntryKind::kOther;
  }
}

// Receives the entries of one layer in archive order and keeps in effect_ what they amount to for
// the target, later entries overriding earlier ones. Hiding is recorded apart from the kind,
// because a whiteout acts on lower layers and leaves what this layer itself puts at the target.
class TargetTracker final : public TarEntrySink {
 public:
  TargetTracker(std::string target, ContentFactory content)
      : target_(std::move(target)), content_(std::move(content)) {}

  // Applies `entry`; returns whether its content is the target's.
  Result<bool> Enter(const TarEntry& entry) override {
    const LayerEntryKind kind = entry.directory ? LayerEntryKind::kDirectory : KindOf(entry.type);
    // Tested on the raw name, for entries unrelated to the target too, so one such name fails the
    // whole scan.
    if (HasDotDotSegment(entry.name)) return Fail("tar entry " + Quote(entry.name) + " has a \"..\" segment");
    const std::string path = LayerPath(entry.name);
    // An entry below the target makes it a directory even when the layer has no entry for the
    // target itself: for "etc/app", the entry "etc/app/conf" is enough. This comes before the
    // whiteout test, so a whiteout below the target counts as well.
    if (IsStrictAncestor(target_, path)) SetKind(LayerEntryKind::kDirectory);
    const std::string_view base = LayerBase(path);
    // A name with the prefix is a marker, not a file, so it is handled before the comparison with
    // the target; a target with such a name is never matched as a file.
    if (base.starts_with(kWhiteoutPrefix)) {
      Result<void> applied = EnterWhiteout(entry, path, base);
      if (!applied) return Fail(applied.error());
      return false;
    }
    if (path == target_) return EnterTarget(entry, kind);
    if (IsStrictAncestor(path, target_)) EnterAncestor(entry, path, kind);
    return false;
  }

  Result<void> WriteContent(std::string_view bytes) override {
    // Counted even with no destination open, so the effect has the size when no content was asked
    // for.
    effect_.size += bytes.size();
    if (!destination_.IsOpen()) return Ok();
    return destination_.WriteAll(bytes);
  }

  // Closes the destination and returns the effect.
  Result<LayerEffect> Finish() {
    Result<void> closed = CloseDestination();
    if (!closed) return Fail(closed.error());
    return effect_;
  }

 private:
  Result<void> EnterWhiteout(const TarEntry& entry, std::string_view path, std::string_view base) {
    const std::string_view dir = LayerDir(path);
    // Tested before the plain prefix is cut off, since ".wh..wh..opq" starts with ".wh." too and
    // would be read as deleting ".wh..opq". Other names with this longer prefix have no effect on
    // lower layers.
    if (base.starts_with(kWhiteoutMetaPrefix)) {
      // An opaque marker empties its directory but leaves the directory itself, hence the strict
      // test. For a marker in "usr" and the target "usr/lib/os", the path recorded as hidden is
      // "usr/lib".
      if (base == kOpaqueMarker && IsStrictAncestor(dir, target_)) {
        Hide(LowerHiding::kWhiteout, ChildToward(dir, target_), entry.name);
      }
      return Ok();
    }
    const std::string_view name = base.substr(kWhiteoutPrefix.size());
    // The names ".wh.", ".wh.." and ".wh..." leave "", "." and "..", none of which names a file to
    // delete.
    if (name.empty() || name == "." || name == "..") {
      return Fail("tar entry " + Quote(entry.name) + " is a whiteout without a file name");
    }
    // "etc/.wh.app" deletes "etc/app". At the top the name stands alone, because "./app" would not
    // match the cleaned paths it is compared with.
    const std::string deleted = dir == "." ? std::string(name) : std::string(dir) + "/" + std::string(name);
    if (IsAncestorOrSelf(deleted, target_)) Hide(LowerHiding::kWhiteout, deleted, entry.name);
    return Ok();
  }

  Result<bool> EnterTarget(const TarEntry& entry, LayerEntryKind kind) {
    // Resets size, link and type first, so a second entry for the target replaces the first
    // instead of adding to it.
    SetKind(kind);
    switch (kind) {
      case LayerEntryKind::kRegular: {
        // A repeated regular entry closes the earlier file and asks content_ for another. If a
        // link or a directory follows instead, the file already written stays, so a caller has to
        // go by the effect's kind and not by the presence of the file.
        Result<void> closed = CloseDestination();
        if (!closed) return Fail(closed.error());
        if (content_) {
          Result<File> opened = content_();
          if (!opened) return Fail(opened.error());
          destination_ = std::move(*opened);
        }
        return true;
      }
      case LayerEntryKind::kSymbolicLink:
      case LayerEntryKind::kHardLink:
        effect_.link_target = entry.link;
        break;
      case LayerEntryKind::kOther:
        effect_.type_flag = entry.type;
        break;
      default:
        break;
    }
    return false;
  }

  // A directory on an ancestor merges with it, unless the ancestor is the
  // non-directory this layer put there: then the fresh directory holds
  // nothing of what was below it. A non-directory makes the target
  // unreachable and removes what lower layers had below it.
  void EnterAncestor(const TarEntry& entry, const std::string& path, LayerEntryKind kind) {
    if (kind == LayerEntryKind::kDirectory) {
      // Listed once per path; FoldLayerEffects uses the list to see that a directory has replaced
      // a blocking ancestor from a lower layer.
      if (std::find(effect_.directory_ancestors.begin(), effect_.directory_ancestors.end(), path) ==
          effect_.directory_ancestors.end()) {
        effect_.directory_ancestors.push_back(path);
      }
      // If a layer has "opt" as a file and then as a directory, the target "opt/tool" goes back to
      // kNone. The hiding noted for "opt" remains, so a copy in a lower layer still counts as
      // removed.
      if (blocker_ == path) {
        blocker_.reset();
        SetKind(LayerEntryKind::kNone);
      }
      return;
    }
    // SetKind clears the blocking fields, so it has to run before they are filled in.
    SetKind(LayerEntryKind::kUnreachable);
    effect_.blocking_entry = entry.name;
    effect_.blocking_path = path;
    blocker_ = path;
    Hide(LowerHiding::kReplacedAncestor, path, entry.name);
  }

  // Notes that lower layers lose `path` and everything below it, unless a
  // path above it is lost already.
  void Hide(LowerHiding how, std::string path, const std::string& entry) {
    // Hidden paths are the target or lie above it, so any two of them are on one line and the
    // higher one covers the other. After "usr/lib", "usr" takes over; after "usr", "usr/lib" is
    // ignored, and so is an equal path.
    if (effect_.hiding != LowerHiding::kNone && !IsStrictAncestor(path, effect_.hidden_path)) return;
    effect_.hiding = how;
    effect_.hidden_path = std::move(path);
    effect_.hiding_entry = entry;
  }

  // Clears what belonged to the former kind but leaves the hiding fields and directory_ancestors,
  // which matter to lower layers whatever the target becomes.
  void SetKind(LayerEntryKind kind) {
    if (kind == effect_.kind && kind == LayerEntryKind::kDirectory) return;
    effect_.kind = kind;
    effect_.blocking_entry.clear();
    effect_.blocking_path.clear();
    effect_.size = 0;
    effect_.link_target.clear();
    effect_.type_flag = 0;
  }

  Result<void> CloseDestination() {
    if (!destination_.IsOpen()) return Ok();
    return destination_.Close();
  }

  const std::string target_;  // relative, cleaned
  ContentFactory content_;
  File destination_;
  std::optional<std::string> blocker_;  // the ancestor this layer made a non-directory
  LayerEffect effect_;
};

}  // namespace

// ---------------------------------------------------------------------------
// LayerScan

struct LayerScan::State {
  // The tar reader is given the tracker and the decompressor's callback holds `this`, so a State
  // must not move. LayerScan keeps it behind a unique_ptr, and moving a scan leaves these links
  // valid.
  State(LayerCompression compression, std::string target, ContentFactory content, uint64_t limit)
      : tracker(std::move(target), std::move(content)), tar(tracker),
        decompressor(compression, limit, [this](std::string_view bytes) { return tar.Consume(bytes); }) {}

  Result<void> Write(std::string_view bytes) { return decompressor.Write(bytes); }

  Result<LayerEffect> Finish() {
    // The stages finish in the order the bytes flow, so each has had its input before it is asked
    // to end. An error in an earlier stage is returned without finishing the later ones.
    Result<void> decoded = decompressor.Finish();
    if (!decoded) return Fail(decoded.error());
    Result<void> read = tar.Finish();
    if (!read) return Fail(read.error());
    return tracker.Finish();
  }

  TargetTracker tracker;
  TarReader tar;
  LayerDecompressor decompressor;
  std::optional<Error> failure;  // the first failure, returned by every later call
  bool finished = false;
};

LayerScan::LayerScan(std::unique_ptr<State> state) : state_(std::move(state)) {}
LayerScan::LayerScan(LayerScan&&) noexcept = default;
LayerScan& LayerScan::operator=(LayerScan&&) noexcept = default;
// Defined here, where State is complete, as unique_ptr needs the full type to delete it. A scan
// that was moved from has no state and must not be used.
LayerScan::~LayerScan() = default;

Result<LayerScan> LayerScan::Start(LayerCompression compression, std::string_view target_path,
                                   ContentFactory content, const LayerScanOptions& options) {
  // The tracker compares paths as strings, so a target that cleaning would change could miss its
  // own entry. An accepted path loses its leading slash: "/usr/bin/env" is tracked as
  // "usr/bin/env".
  if (!target_path.starts_with('/') || target_path == "/" || JoinPath({target_path}) != target_path) {
    return Fail("target path " + Quote(target_path) + " is not a clean absolute path below \"/\"");
  }
  return LayerScan(std::make_unique<State>(compression, std::string(target_path.substr(1)), std::move(content),
                                           options.max_expanded_size));
}

Result<void> LayerScan::Write(std::string_view bytes) {
  if (state_->failure) return Fail(*state_->failure);
  if (state_->finished) return Fail("layer scan already finished");
  Result<void> written = state_->Write(bytes);
  // The failure is kept because the decoders have stopped partway; further bytes would be read at
  // the wrong place, so later calls repeat this error.
  if (!written) state_->failure = written.error();
  return written;
}

Result<LayerEffect> LayerScan::Finish() {
  if (state_->failure) return Fail(*state_->failure);
  if (state_->finished) return Fail("layer scan already finished");
  Result<LayerEffect> effect = state_->Finish();
  if (!effect) {
    state_->failure = effect.error();
  } else {
    // Set only on success; after a failed Finish the stored error answers instead.
    state_->finished = true;
  }
  return effect;
}

Result<LayerEffect> ScanLayerFile(const File& file, LayerCompression compression, std::string_view target_path,
                                  ContentFactory content, const LayerScanOptions& options) {
  Result<LayerScan> scan = LayerScan::Start(compression, target_path, std::move(content), options);
  if (!scan) return Fail(scan.error());
  std::vector<char> buffer(kFileChunkSize);
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> got = file.ReadAt(offset, buffer);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    Result<void> written = scan->Write(std::string_view(buffer.data(), *got));
    if (!written) return Fail(written.error());
    offset += *got;
    // A short read is taken as the end, which relies on ReadAt filling the buffer while the file
    // has that much left. A 600 KiB file takes reads of 256, 256 and 88 KiB; one of exactly 512
    // KiB ends on the empty read above.
    if (*got < buffer.size()) break;
  }
  return scan->Finish();
}

// ---------------------------------------------------------------------------
// Folding

namespace {

TargetKind TargetKindOf(LayerEntryKind kind) {
  switch (kind) {
    case LayerEntryKind::kRegular:
      return TargetKind::kRegular;
    case LayerEntryKind::kDirectory:
      return TargetKind::kDirectory;
    case LayerEntryKind::kSymbolicLink:
      return TargetKind::kSymbolicLink;
    case LayerEntryKind::kHardLink:
      return TargetKind::kHardLink;
    case LayerEntryKind::kDevice:
      return TargetKind::kDevice;
    case LayerEntryKind::kFifo:
      return TargetKind::kFifo;
    case LayerEntryKind::kOther:
      return TargetKind::kOther;
    case LayerEntryKind::kUnreachable:
      return TargetKind::kUnreachable;
    case LayerEntryKind::kNone:
      break;
  }
  return TargetKind::kMissing;
}

bool IsPresent(TargetKind kind) {
  return kind != TargetKind::kMissing && kind != TargetKind::kDeleted && kind != TargetKind::kUnreachable;
}

}  // namespace

// Expects the effects lowest layer first; state.layer is an index into them. A file in layer 0, a
// whiteout in layer 1 and nothing in layer 2 give kDeleted with layer 1.
TargetState FoldLayerEffects(std::span<const LayerEffect> effects) {
  TargetState state;
  std::string blocking_path;  // kUnreachable: the ancestor's path
  for (size_t i = 0; i < effects.size(); ++i) {
    const LayerEffect& effect = effects[i];
    if (effect.kind != LayerEntryKind::kNone) {
      // What the layer leaves replaces what was there (a directory on a
      // directory stays a directory).
      state = TargetState{};
      state.kind = TargetKindOf(effect.kind);
      state.layer = i;
      state.size = effect.size;
      state.link_target = effect.link_target;
      state.type_flag = effect.type_flag;
      state.entry = effect.blocking_entry;
      blocking_path = effect.blocking_path;
      // The layer's own hiding is passed over: it concerns layers below, and what they held has
      // just been replaced.
      continue;
    }
    // Only a target that is there can be deleted, so a second whiteout in a higher layer changes
    // nothing and the state keeps the layer that removed it.
    if (IsPresent(state.kind) && effect.hiding != LowerHiding::kNone) {
      state = TargetState{};
      state.kind = TargetKind::kDeleted;
      state.layer = i;
      state.hiding = effect.hiding;
      state.entry = effect.hiding_entry;
      continue;
    }
    if (state.kind == TargetKind::kUnreachable) {
      // The blocking ancestor goes with a removal at or above it, or when a
      // directory replaces it; the target was not there before either.
      const bool removed = effect.hiding != LowerHiding::kNone && IsAncestorOrSelf(effect.hidden_path, blocking_path);
      const bool replaced = std::find(effect.directory_ancestors.begin(), effect.directory_ancestors.end(),
                                      blocking_path) != effect.directory_ancestors.end();
      // The target becomes missing, not deleted. With "opt" a file in layer 0 and the target
      // "opt/tool", a whiteout of "opt" in layer 1 lifts the block; one of "opt/tool" alone does
      // not, as it leaves "opt" in place.
      if (removed || replaced) {
        state = TargetState{};
        blocking_path.clear();
      }
    }
  }
  return state;
}

// Returns a predicate for the caller to put after the path. Layers are counted from one in the
// text, so index 1 reads as "layer 2".
std::string DescribeTargetState(const TargetState& state) {
  const std::string layer = std::to_string(state.layer + 1);
  switch (state.kind) {
    case TargetKind::kMissing:
      return "is missing";
    case TargetKind::kDeleted:
      if (state.hiding == LowerHiding::kReplacedAncestor) {
        return "was removed in layer " + layer + " by the replacement of its ancestor " + Quote(state.entry);
      }
      return "was deleted by a whiteout in layer " + layer;
    case TargetKind::kUnreachable:
      return "is unreachable: its ancestor " + Quote(state.entry) + " in layer " + layer + " is not a directory";
    case TargetKind::kRegular:
      return "is a regular file";
    case TargetKind::kDirectory:
      return "is a directory";
    case TargetKind::kSymbolicLink:
      return "is a symbolic link to " + Quote(state.link_target);
    case TargetKind::kHardLink:
      return "is a hard link to " + Quote(state.link_target);
    case TargetKind::kDevice:
      return "is a device";
    case TargetKind::kFifo:
      return "is a FIFO";
    case TargetKind::kOther:
      return "is a tar entry of type " + QuoteByte(static_cast<unsigned char>(state.type_flag));
  }
  // Reached only for a value outside the enumeration, as each listed kind returns above.
  return "is missing";
}

}  // namespace image
