// Reading OCI image layers for one path: what a layer does at that path, and
// what a stack of layers leaves there as a container runtime sees it.
//
// A layer is a tar stream, plain or compressed, fed in pieces as it arrives.
// Its entries are applied as tar extraction applies them: a later entry at a
// path replaces an earlier one (a directory on a directory keeps the
// directory). Whiteout entries act on the layers below only: "dir/.wh.name"
// deletes "dir/name" and everything below it, "dir/.wh..wh..opq" everything
// below "dir"; entries of their own layer stay, whatever their order. An
// entry below the target, whiteouts included, makes it a directory. An
// ancestor entry that is not a directory makes the target unreachable, until
// a later entry at or below the target (which a runtime reaches through the
// ancestor) or a directory entry at that ancestor.
//
// Entry names are taken relative to the root ("/" and "./" in front dropped,
// cleaned); a name with a ".." segment is refused. A name comes from a PAX
// "path" record, else a GNU long name, else the ustar prefix and name fields;
// entries of the types '1' to '6' carry no content whatever their size
// field says. The archive ends with a zero block followed by another or by
// the end of the stream, or with the stream's end between two entries; what
// follows the zero blocks is read (decompressed) and ignored.
//
// Memory stays flat whatever the layer size: decompression uses fixed
// buffers (and the window a zstd frame declares, at most libzstd's default
// limit of 128 MiB), the content of other entries is skipped, the target's
// content is streamed to a file the caller provides, and only tar metadata
// (long names, PAX records, at most kMaxTarMetadataSize bytes per entry) is
// held. The tar stream is read by TarReader (oci/tar_reader.h), the
// decompression is LayerDecompressor's (oci/layer_decompression.h); this file
// holds what the entries do at the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "oci/layer_decompression.h"
#include "oci/tar_reader.h"
#include "sys/file_system.h"

namespace image {

/// The compression of a layer of `media_type`: the OCI layer types
/// (".tar", ".tar+gzip", ".tar+zstd"), their non-distributable variants and
/// Docker's layer and foreign layer types (gzip).
/// Error: "unsupported layer media type %q".
Result<LayerCompression> LayerCompressionOf(std::string_view media_type);

/// The most bytes a layer may expand to (64 GiB), well above any real image.
inline constexpr uint64_t kMaxExpandedLayerSize = uint64_t{64} << 30;

/// What a layer itself leaves at the target.
enum class LayerEntryKind {
  kNone,          // nothing
  kRegular,       // a regular file (tar types '0', NUL and '7')
  kDirectory,     // a directory, as an entry or implied by an entry below it
  kSymbolicLink,  // '2'
  kHardLink,      // '1'
  kDevice,        // '3' and '4'
  kFifo,          // '6'
  kOther,         // any other type flag
  kUnreachable,   // an ancestor of the target is an entry that is not a directory
};

/// How a layer removes what the layers below it left at the target.
enum class LowerHiding {
  kNone,
  kWhiteout,          // a whiteout of the target or of an ancestor, or an opaque marker of an ancestor
  kReplacedAncestor,  // an ancestor replaced by a non-directory, then by a directory again
};

/// What one layer does at the target.
struct LayerEffect {
  LowerHiding hiding = LowerHiding::kNone;
  /// With `hiding`: the highest path on the way to the target that is
  /// removed from the lower layers together with everything below it,
  /// relative to the root and cleaned ("a/b"; "." for the root itself), and
  /// the entry that removes it, as the archive names it.
  std::string hidden_path;
  std::string hiding_entry;

  /// What the layer leaves at the target, decided by the last entry that
  /// concerns it.
  LayerEntryKind kind = LayerEntryKind::kNone;
  /// kUnreachable: the ancestor entry that is not a directory, as the
  /// archive names it, and its path relative to the root, cleaned.
  std::string blocking_entry;
  std::string blocking_path;
  uint64_t size = 0;         // kRegular: the content's byte count
  std::string link_target;   // kSymbolicLink, kHardLink: the link name
  char type_flag = 0;        // kOther: the tar type flag

  /// The ancestors of the target (relative, cleaned) that are directory
  /// entries of the layer: each replaces a non-directory a lower layer left
  /// there.
  std::vector<std::string> directory_ancestors;
};

/// Where the target's content goes: called each time the target appears as
/// a regular file in the layer, before its content is written, it returns a
/// file open for writing that starts empty (File::Create truncates). The
/// scan writes the content from the start and closes the file before it
/// calls the factory again, and at Finish. When the layer's last word at the
/// target is not a regular file, the file's content means nothing. An empty
/// factory skips the content.
using ContentFactory = std::function<Result<File>()>;

struct LayerScanOptions {
  /// A layer whose decompressed stream has more bytes fails with "expands
  /// past N bytes".
  uint64_t max_expanded_size = kMaxExpandedLayerSize;
};

/// A streaming scan of one layer for one target path. Feed the layer's bytes
/// (compressed as `compression` says) through Write in pieces of any size,
/// then call Finish; the outcome does not depend on how the bytes were cut.
/// Decompression goes on after the tar end marker to the end of the
/// compressed stream, so that a broken frame or trailer there is noticed.
/// The first failure ends the scan: that call and every later one return it.
///
/// Failures say what is wrong with the layer (the caller names the layer):
///   "gzip: <zlib's text>", "gzip: stream ends inside a member", "gzip: empty stream",
///   "zstd: <libzstd's text>", "zstd: stream ends inside a frame", "zstd: empty stream",
///   "expands past N bytes",
///   "tar header at byte N has checksum C, computed D",
///   "tar header at byte N has an invalid checksum field" (or size field),
///   "tar header at byte N ends after K of 512 bytes",
///   "tar header at byte N (type 'x') holds K bytes, more than 1048576",
///   "tar header at byte N (type 'x') has a malformed record" (or an invalid size),
///   "tar header at byte N (type 'x') is not followed by an entry",
///   "tar has a lone zero block at byte N",
///   "tar entry %q ends after K of N bytes", "tar entry %q ends inside its padding",
///   "tar entry %q has a \"..\" segment", "tar entry %q is a whiteout without a name",
/// and the destination file's own errors ("write path: ...", "close path: ...").
class LayerScan {
 public:
  /// Starts a scan for `target_path`, an absolute path below "/" that
  /// lexical cleaning leaves unchanged ("/plinthcove").
  /// Error: "target path %q is not a clean absolute path below \"/\"".
  static Result<LayerScan> Start(LayerCompression compression, std::string_view target_path,
                                 ContentFactory content, const LayerScanOptions& options = {});

  LayerScan(LayerScan&&) noexcept;
  LayerScan& operator=(LayerScan&&) noexcept;
  ~LayerScan();

  /// Takes the next bytes of the layer.
  Result<void> Write(std::string_view bytes);
  /// Ends the input: the compressed stream and the tar stream must be
  /// complete. Returns what the layer does at the target.
  Result<LayerEffect> Finish();

 private:
  struct State;
  explicit LayerScan(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Scans the layer blob in `file` from its first byte to its end, read in
/// fixed chunks. Errors: those of LayerScan and "read path: ...".
Result<LayerEffect> ScanLayerFile(const File& file, LayerCompression compression, std::string_view target_path,
                                  ContentFactory content, const LayerScanOptions& options = {});

/// What the target is once every layer is applied.
enum class TargetKind {
  kMissing,      // no layer left anything there
  kDeleted,      // a layer removed what the layers below left
  kUnreachable,  // an ancestor is not a directory
  kRegular,
  kDirectory,
  kSymbolicLink,
  kHardLink,
  kDevice,
  kFifo,
  kOther,
};

/// The target after all layers.
struct TargetState {
  TargetKind kind = TargetKind::kMissing;
  /// The index (from 0, in manifest order) of the layer that decided; for
  /// kRegular the layer whose content is the result. Unused for kMissing.
  size_t layer = 0;
  LowerHiding hiding = LowerHiding::kNone;  // kDeleted: how
  std::string entry{};        // kDeleted: the hiding entry; kUnreachable: the blocking entry
  uint64_t size = 0;          // kRegular
  std::string link_target{};  // kSymbolicLink, kHardLink
  char type_flag = 0;       // kOther
};

/// Applies `effects`, one per layer from the lowest, in order.
TargetState FoldLayerEffects(std::span<const LayerEffect> effects);

/// The phrase that says what the target is, to follow its path in a
/// message; layers are counted from 1:
///   "is missing", "was deleted by a whiteout in layer 3",
///   "was removed in layer 3 by the replacement of its ancestor %q",
///   "is unreachable: its ancestor %q in layer 3 is not a directory",
///   "is a directory", "is a symbolic link to %q", "is a hard link to %q",
///   "is a device", "is a FIFO", "is a tar entry of type %q" (QuoteByte),
///   and "is a regular file".
std::string DescribeTargetState(const TargetState& state);

}  // namespace image
