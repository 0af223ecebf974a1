#include "oci/oci_layer.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace image {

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

// Decompressed bytes are handed on in pieces of this size; the content of a
// layer file is read in pieces of the second.
constexpr size_t kExpandedChunkSize = 64 * 1024;
constexpr size_t kFileChunkSize = 256 * 1024;

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kWhiteoutMetaPrefix = ".wh..wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";

// ---------------------------------------------------------------------------
// Paths inside a layer: relative to the root, cleaned, "." for the root.

// Whether `ancestor` is `path` or a directory above it.
bool IsAncestorOrSelf(std::string_view ancestor, std::string_view path) {
  if (ancestor == ".") return true;
  return path.starts_with(ancestor) && (path.size() == ancestor.size() || path[ancestor.size()] == '/');
}

bool IsStrictAncestor(std::string_view ancestor, std::string_view path) {
  return ancestor != path && IsAncestorOrSelf(ancestor, path);
}

// An archive name as a path inside the layer: a leading "/" or "./" dropped,
// cleaned. The name must have no ".." segment.
std::string LayerPath(std::string_view name) {
  const std::string absolute = JoinPath({"/", name});
  return absolute == "/" ? "." : absolute.substr(1);
}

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
  const size_t start = dir == "." ? 0 : dir.size() + 1;
  const size_t slash = path.find('/', start);
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

// ---------------------------------------------------------------------------
// The effect of one layer's entries on the target, entry by entry.

// An entry as its headers (ustar, GNU and PAX) describe it.
struct TarEntry {
  std::string name;  // as the archive names it
  char type = '0';
  uint64_t size = 0;
  std::string link;
};

LayerEntryKind KindOf(char type) {
  switch (type) {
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

class TargetTracker {
 public:
  TargetTracker(std::string target, ContentFactory content)
      : target_(std::move(target)), content_(std::move(content)) {}

  // Applies `entry`; returns whether its content is the target's.
  Result<bool> Enter(const TarEntry& entry, LayerEntryKind kind) {
    if (HasDotDotSegment(entry.name)) return Fail("tar entry " + Quote(entry.name) + " has a \"..\" segment");
    const std::string path = LayerPath(entry.name);
    if (IsStrictAncestor(target_, path)) SetKind(LayerEntryKind::kDirectory);
    const std::string_view base = LayerBase(path);
    if (base.starts_with(kWhiteoutPrefix)) {
      Result<void> applied = EnterWhiteout(entry, path, base);
      if (!applied) return Fail(applied.error());
      return false;
    }
    if (path == target_) return EnterTarget(entry, kind);
    if (IsStrictAncestor(path, target_)) EnterAncestor(entry, path, kind);
    return false;
  }

  Result<void> WriteContent(std::string_view bytes) {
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
    if (base.starts_with(kWhiteoutMetaPrefix)) {
      if (base == kOpaqueMarker && IsStrictAncestor(dir, target_)) {
        Hide(LowerHiding::kWhiteout, ChildToward(dir, target_), entry.name);
      }
      return Ok();
    }
    const std::string_view name = base.substr(kWhiteoutPrefix.size());
    if (name.empty() || name == "." || name == "..") {
      return Fail("tar entry " + Quote(entry.name) + " is a whiteout without a file name");
    }
    const std::string deleted = dir == "." ? std::string(name) : std::string(dir) + "/" + std::string(name);
    if (IsAncestorOrSelf(deleted, target_)) Hide(LowerHiding::kWhiteout, deleted, entry.name);
    return Ok();
  }

  Result<bool> EnterTarget(const TarEntry& entry, LayerEntryKind kind) {
    SetKind(kind);
    switch (kind) {
      case LayerEntryKind::kRegular: {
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
      if (std::find(effect_.directory_ancestors.begin(), effect_.directory_ancestors.end(), path) ==
          effect_.directory_ancestors.end()) {
        effect_.directory_ancestors.push_back(path);
      }
      if (blocker_ == path) {
        blocker_.reset();
        SetKind(LayerEntryKind::kNone);
      }
      return;
    }
    SetKind(LayerEntryKind::kUnreachable);
    effect_.blocking_entry = entry.name;
    effect_.blocking_path = path;
    blocker_ = path;
    Hide(LowerHiding::kReplacedAncestor, path, entry.name);
  }

  // Notes that lower layers lose `path` and everything below it, unless a
  // path above it is lost already.
  void Hide(LowerHiding how, std::string path, const std::string& entry) {
    if (effect_.hiding != LowerHiding::kNone && !IsStrictAncestor(path, effect_.hidden_path)) return;
    effect_.hiding = how;
    effect_.hidden_path = std::move(path);
    effect_.hiding_entry = entry;
  }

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

// ---------------------------------------------------------------------------
// The tar stream.

constexpr size_t kBlockSize = 512;

// Header fields: offset and length.
struct FieldSpan {
  size_t offset;
  size_t length;
};
constexpr FieldSpan kNameField{0, 100};
constexpr FieldSpan kSizeField{124, 12};
constexpr FieldSpan kChecksumField{148, 8};
constexpr size_t kTypeFlagOffset = 156;
constexpr FieldSpan kLinkNameField{157, 100};
constexpr FieldSpan kMagicField{257, 6};
constexpr FieldSpan kPrefixField{345, 155};
constexpr std::string_view kUstarMagic{"ustar\0", 6};

using Block = std::array<char, kBlockSize>;

std::string_view FieldBytes(const Block& block, FieldSpan field) {
  return std::string_view(block.data() + field.offset, field.length);
}

// A text field: up to its first NUL.
std::string_view TextField(const Block& block, FieldSpan field) {
  std::string_view bytes = FieldBytes(block, field);
  return bytes.substr(0, bytes.find('\0'));
}

// Octal digits between optional spaces and NULs; none is 0.
std::optional<uint64_t> ParseOctal(std::string_view field) {
  const size_t first = field.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return 0;
  field = field.substr(first, field.find_last_not_of(std::string_view(" \0", 2)) + 1 - first);
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '7' || value > (std::numeric_limits<uint64_t>::max() >> 3)) return std::nullopt;
    value = value << 3 | static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A size: octal, or base-256 (GNU) when the first byte's high bit is set; a
// negative or an out-of-range value is refused.
std::optional<uint64_t> ParseSize(std::string_view field) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto first = static_cast<unsigned char>(field[0]);
  if ((first & 0x80) == 0) {
    std::optional<uint64_t> value = ParseOctal(field);
    if (!value || *value > kMax) return std::nullopt;
    return value;
  }
  if ((first & 0x40) != 0) return std::nullopt;
  uint64_t value = first & 0x3f;
  for (char c : field.substr(1)) {
    if (value > (kMax >> 8)) return std::nullopt;
    value = value << 8 | static_cast<unsigned char>(c);
  }
  return value;
}

bool IsZeroBlock(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

bool IsMetadataType(char type) { return type == 'x' || type == 'L' || type == 'K'; }

// Types whose entries carry no content whatever their size field says, as
// container runtimes read them.
bool IsHeaderOnlyType(char type) { return type >= '1' && type <= '6'; }

std::string HeaderAt(uint64_t offset) { return "tar header at byte " + std::to_string(offset); }

class TarReader {
 public:
  explicit TarReader(TargetTracker& tracker) : tracker_(tracker) {}

  Result<void> Consume(std::string_view bytes) {
    while (!bytes.empty()) {
      if (phase_ == Phase::kEnd) {
        offset_ += bytes.size();
        return Ok();
      }
      if (phase_ == Phase::kHeader || phase_ == Phase::kSecondZero) {
        const size_t n = std::min(kBlockSize - block_fill_, bytes.size());
        std::memcpy(block_.data() + block_fill_, bytes.data(), n);
        block_fill_ += n;
        Advance(bytes, n);
        if (block_fill_ < kBlockSize) return Ok();
        block_fill_ = 0;
        Result<void> ended = phase_ == Phase::kHeader ? EndHeader() : EndSecondZero();
        if (!ended) return ended;
        continue;
      }
      const uint64_t left = phase_ == Phase::kPadding ? padding_left_ : data_size_ - data_done_;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
      const std::string_view piece = bytes.substr(0, n);
      Advance(bytes, n);
      if (phase_ == Phase::kPadding) {
        padding_left_ -= n;
        if (padding_left_ == 0) phase_ = Phase::kHeader;
        continue;
      }
      data_done_ += n;
      if (phase_ == Phase::kMetadata) {
        metadata_.append(piece);
      } else if (to_target_) {
        Result<void> written = tracker_.WriteContent(piece);
        if (!written) return written;
      }
      if (data_done_ == data_size_) {
        Result<void> ended = EndData();
        if (!ended) return ended;
      }
    }
    return Ok();
  }

  // The stream has ended: it must end between two entries.
  Result<void> Finish() const {
    switch (phase_) {
      case Phase::kEnd:
        return Ok();
      case Phase::kSecondZero:
        if (IsZeroBlock(std::string_view(block_.data(), block_fill_))) return Ok();
        return Fail("tar has a lone zero block at byte " + std::to_string(block_offset_ - kBlockSize));
      case Phase::kHeader:
        if (block_fill_ > 0) {
          return Fail(HeaderAt(offset_ - block_fill_) + " ends after " + std::to_string(block_fill_) +
                      " of 512 bytes");
        }
        if (pending_) return NotFollowed();
        // Runtimes' tar readers take the stream's end between two entries as
        // the archive's end, end-of-archive block or not.
        return Ok();
      case Phase::kMetadata:
      case Phase::kContent:
        return Fail("tar entry " + Quote(data_name_) + " ends after " + std::to_string(data_done_) + " of " +
                    std::to_string(data_size_) + " bytes");
      case Phase::kPadding:
        return Fail("tar entry " + Quote(data_name_) + " ends inside its padding");
    }
    return Ok();
  }

 private:
  enum class Phase {
    kHeader,      // filling a header block
    kSecondZero,  // filling the block after a zero block
    kMetadata,    // the content of a GNU long name or a PAX header, kept
    kContent,     // the content of an entry, skipped or the target's
    kPadding,     // the zeros up to the next block
    kEnd,         // after the end-of-archive blocks: ignored
  };

  void Advance(std::string_view& bytes, size_t n) {
    bytes.remove_prefix(n);
    offset_ += n;
  }

  Result<void> EndHeader() {
    block_offset_ = offset_ - kBlockSize;
    const std::string_view bytes(block_.data(), kBlockSize);
    if (IsZeroBlock(bytes)) {
      if (pending_) return NotFollowed();
      phase_ = Phase::kSecondZero;
      block_offset_ = offset_;
      return Ok();
    }
    Result<void> checked = CheckChecksum();
    if (!checked) return checked;
    const std::optional<uint64_t> size = ParseSize(FieldBytes(block_, kSizeField));
    if (!size) return Fail(HeaderAt(block_offset_) + " has an invalid size field");
    const char type = block_[kTypeFlagOffset];
    const std::string_view raw_name = TextField(block_, kNameField);
    if (IsMetadataType(type)) {
      if (*size > kMaxTarMetadataSize) {
        return Fail(HeaderAt(block_offset_) + " (type " + QuoteByte(static_cast<unsigned char>(type)) +
                    ") holds " + std::to_string(*size) + " bytes, more than " +
                    std::to_string(kMaxTarMetadataSize));
      }
      pending_ = true;
      pending_offset_ = block_offset_;
      pending_type_ = type;
      metadata_.clear();
      return BeginData(raw_name, *size, Phase::kMetadata);
    }
    if (type == 'g') {
      to_target_ = false;
      return BeginData(raw_name, *size, Phase::kContent);
    }
    TarEntry entry = TakeEntry(type, *size);
    LayerEntryKind kind = KindOf(type);
    if (type == '\0' && entry.name.ends_with('/')) kind = LayerEntryKind::kDirectory;
    Result<bool> to_target = tracker_.Enter(entry, kind);
    if (!to_target) return Fail(to_target.error());
    to_target_ = *to_target;
    const bool header_only = IsHeaderOnlyType(type) || kind == LayerEntryKind::kDirectory;
    return BeginData(entry.name, header_only ? 0 : entry.size, Phase::kContent);
  }

  // The header checksum: the sum of the header's bytes with the checksum
  // field taken as spaces, unsigned, or signed as some old writers summed.
  Result<void> CheckChecksum() const {
    const std::optional<uint64_t> stored = ParseOctal(FieldBytes(block_, kChecksumField));
    if (!stored) return Fail(HeaderAt(block_offset_) + " has an invalid checksum field");
    uint64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
      const bool in_field = i >= kChecksumField.offset && i < kChecksumField.offset + kChecksumField.length;
      const char c = in_field ? ' ' : block_[i];
      unsigned_sum += static_cast<unsigned char>(c);
      signed_sum += static_cast<signed char>(c);
    }
    if (*stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum) return Ok();
    return Fail(HeaderAt(block_offset_) + " has checksum " + std::to_string(*stored) + ", computed " +
                std::to_string(unsigned_sum));
  }

  // The entry of the header in the block, with the names and size the
  // metadata before it gave (PAX first, then GNU); clears that metadata.
  TarEntry TakeEntry(char type, uint64_t size) {
    TarEntry entry;
    entry.type = type;
    entry.size = pax_size_.value_or(size);
    if (pax_path_) {
      entry.name = *pax_path_;
    } else if (gnu_name_) {
      entry.name = *gnu_name_;
    } else {
      entry.name = std::string(TextField(block_, kNameField));
      const std::string_view prefix = TextField(block_, kPrefixField);
      if (FieldBytes(block_, kMagicField) == kUstarMagic && !prefix.empty()) {
        entry.name = std::string(prefix) + "/" + entry.name;
      }
    }
    if (pax_linkpath_) {
      entry.link = *pax_linkpath_;
    } else if (gnu_link_) {
      entry.link = *gnu_link_;
    } else {
      entry.link = std::string(TextField(block_, kLinkNameField));
    }
    pending_ = false;
    pax_path_.reset();
    pax_linkpath_.reset();
    pax_size_.reset();
    gnu_name_.reset();
    gnu_link_.reset();
    return entry;
  }

  Result<void> BeginData(std::string_view name, uint64_t size, Phase phase) {
    data_name_.assign(name);
    data_size_ = size;
    data_done_ = 0;
    phase_ = phase;
    if (size == 0) return EndData();
    return Ok();
  }

  Result<void> EndData() {
    if (phase_ == Phase::kMetadata) {
      Result<void> read = ReadMetadata();
      if (!read) return read;
    }
    padding_left_ = (kBlockSize - data_size_ % kBlockSize) % kBlockSize;
    phase_ = padding_left_ == 0 ? Phase::kHeader : Phase::kPadding;
    return Ok();
  }

  Result<void> ReadMetadata() {
    if (pending_type_ == 'L' || pending_type_ == 'K') {
      std::string value = metadata_.substr(0, metadata_.find('\0'));
      (pending_type_ == 'L' ? gnu_name_ : gnu_link_) = std::move(value);
      return Ok();
    }
    return ReadPaxRecords();
  }

  // PAX records: "<length> <key>=<value>\n", the length counting the whole
  // record. Of the keys only path, linkpath and size matter here; an empty
  // value leaves the header's field in force.
  Result<void> ReadPaxRecords() {
    std::string_view rest = metadata_;
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      const std::string_view digits = rest.substr(0, space);
      uint64_t length = 0;
      bool valid = space != std::string_view::npos && !digits.empty() && digits.size() <= 18 && IsDigits(digits);
      if (valid) {
        for (char c : digits) length = length * 10 + static_cast<uint64_t>(c - '0');
        valid = length > space + 1 && length <= rest.size() && rest[length - 1] == '\n';
      }
      const std::string_view record = valid ? rest.substr(space + 1, length - space - 2) : std::string_view();
      const size_t equals = record.find('=');
      if (!valid || equals == std::string_view::npos || equals == 0) return Malformed("a malformed record");
      const std::string_view key = record.substr(0, equals);
      const std::string_view value = record.substr(equals + 1);
      rest.remove_prefix(length);
      if (key == "path" || key == "linkpath") {
        if (value.find('\0') != std::string_view::npos) return Malformed("a malformed record");
        if (!value.empty()) (key == "path" ? pax_path_ : pax_linkpath_) = std::string(value);
      } else if (key == "size" && !value.empty()) {
        if (value.size() > 18 || !IsDigits(value)) return Malformed("an invalid size");
        uint64_t size = 0;
        for (char c : value) size = size * 10 + static_cast<uint64_t>(c - '0');
        pax_size_ = size;
      }
    }
    return Ok();
  }

  std::unexpected<Error> Malformed(std::string_view what) const {
    return Fail(HeaderAt(pending_offset_) + " (type " + QuoteByte(static_cast<unsigned char>(pending_type_)) +
                ") has " + std::string(what));
  }

  std::unexpected<Error> NotFollowed() const {
    return Fail(HeaderAt(pending_offset_) + " (type " + QuoteByte(static_cast<unsigned char>(pending_type_)) +
                ") is not followed by an entry");
  }

  Result<void> EndSecondZero() {
    if (!IsZeroBlock(std::string_view(block_.data(), kBlockSize))) {
      return Fail("tar has a lone zero block at byte " + std::to_string(block_offset_ - kBlockSize));
    }
    phase_ = Phase::kEnd;
    return Ok();
  }

  TargetTracker& tracker_;
  Phase phase_ = Phase::kHeader;
  uint64_t offset_ = 0;  // tar bytes taken
  Block block_{};
  size_t block_fill_ = 0;
  uint64_t block_offset_ = 0;  // the start of the last complete header; in kSecondZero of the block after it

  // The content being read: the entry's name for messages, its size, and
  // whether it is the target's.
  std::string data_name_;
  uint64_t data_size_ = 0;
  uint64_t data_done_ = 0;
  uint64_t padding_left_ = 0;
  bool to_target_ = false;

  // Metadata for the next entry, and the header that brought the last of it.
  std::string metadata_;
  bool pending_ = false;
  uint64_t pending_offset_ = 0;
  char pending_type_ = 0;
  std::optional<std::string> pax_path_, pax_linkpath_, gnu_name_, gnu_link_;
  std::optional<uint64_t> pax_size_;
};

// ---------------------------------------------------------------------------
// Decompression.

// The decompressed stream: counted against the bound, then read as tar.
class ExpandedStream {
 public:
  ExpandedStream(TarReader& tar, uint64_t limit) : tar_(tar), limit_(limit) {}

  // The bytes up to the bound are read before the bound fails, so that what
  // they hold is reported the same however the stream was cut.
  Result<void> Take(std::string_view bytes) {
    const bool past = bytes.size() > limit_ - count_;
    if (past) bytes = bytes.substr(0, static_cast<size_t>(limit_ - count_));
    count_ += bytes.size();
    Result<void> consumed = tar_.Consume(bytes);
    if (!consumed) return consumed;
    if (past) return Fail("expands past " + std::to_string(limit_) + " bytes");
    return Ok();
  }

 private:
  TarReader& tar_;
  const uint64_t limit_;
  uint64_t count_ = 0;
};

// gzip members, one after the other, as gzip readers take them.
class GzipDecoder {
 public:
  GzipDecoder() : buffer_(kExpandedChunkSize) { init_status_ = inflateInit2(&stream_, 16 + MAX_WBITS); }
  ~GzipDecoder() {
    if (init_status_ == Z_OK) inflateEnd(&stream_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  Result<void> Write(std::string_view input, ExpandedStream& out) {
    if (init_status_ != Z_OK) return Fail(std::string("gzip: ") + zError(init_status_));
    while (!input.empty()) {
      started_ = true;
      const size_t piece = std::min<size_t>(input.size(), std::numeric_limits<uInt>::max());
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = static_cast<uInt>(piece);
      Result<void> inflated = Inflate(out);
      if (!inflated) return inflated;
      input.remove_prefix(piece);
    }
    return Ok();
  }

  Result<void> Finish() const {
    if (!started_) return Fail("gzip: empty stream");
    if (!member_ended_) return Fail("gzip: stream ends inside a member");
    return Ok();
  }

 private:
  // Inflates the input set in the stream, all of it.
  Result<void> Inflate(ExpandedStream& out) {
    for (;;) {
      if (member_ended_) {
        if (stream_.avail_in == 0) return Ok();
        inflateReset(&stream_);
        member_ended_ = false;
      }
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = buffer_.size() - stream_.avail_out;
      // What was inflated before a fault is read first: zlib stops at the
      // same byte however the input was cut, and so the outcome does not
      // depend on the pieces.
      if (produced > 0) {
        Result<void> taken = out.Take(std::string_view(reinterpret_cast<const char*>(buffer_.data()), produced));
        if (!taken) return taken;
      }
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return Fail(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : zError(status)));
      }
      if (status == Z_STREAM_END) {
        member_ended_ = true;
        continue;
      }
      if (status == Z_BUF_ERROR || (stream_.avail_in == 0 && stream_.avail_out != 0)) return Ok();
    }
  }

  z_stream stream_{};
  int init_status_ = Z_OK;
  std::vector<Bytef> buffer_;
  bool started_ = false;
  bool member_ended_ = false;
};

// zstd frames (skippable frames among them), one after the other.
//
// libzstd is given exactly the input its next step asks for (a block, a frame
// header, the checksum), never less (unless the stream has ended) and never
// more, and after each step the output that step left inside libzstd is
// taken out without more input. So each call decodes at most one block, a
// call that fails has handed over the output of every step before it, and
// the calls are the same however the input was cut: a corrupt frame fails
// after the same output, whether its bytes come whole or in pieces.
class ZstdDecoder {
 public:
  // A frame starts with at least this much: the magic number and the first
  // byte of its header (or of a skippable frame's size).
  static constexpr size_t kZstdFrameStart = 5;

  ZstdDecoder() : stream_(ZSTD_createDStream()), buffer_(kExpandedChunkSize) {
    if (stream_ != nullptr) init_status_ = ZSTD_initDStream(stream_);
  }
  ~ZstdDecoder() { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Result<void> Write(std::string_view input, ExpandedStream& out) {
    if (stream_ == nullptr) return Fail("zstd: out of memory");
    if (ZSTD_isError(init_status_)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(init_status_));
    if (input.empty()) return Ok();
    started_ = true;
    if (pending_.empty()) {
      auto used = Decode(input, out, false);
      if (!used) return Fail(used.error());
      pending_.assign(input.substr(*used));
      return Ok();
    }
    pending_.append(input);
    auto used = Decode(pending_, out, false);
    if (!used) return Fail(used.error());
    pending_.erase(0, *used);
    return Ok();
  }

  // Ends the stream: what is left goes to libzstd though it asked for more.
  Result<void> Finish(ExpandedStream& out) {
    if (!started_) return Fail("zstd: empty stream");
    auto used = Decode(pending_, out, true);
    if (!used) return Fail(used.error());
    pending_.clear();
    if (next_step_ != 0) return Fail("zstd: stream ends inside a frame");
    return Ok();
  }

 private:
  // Runs libzstd's steps over `data` while it holds the input of the next
  // one (any rest, at `end`); returns the bytes used.
  Result<size_t> Decode(std::string_view data, ExpandedStream& out, bool end) {
    size_t used = 0;
    while (used < data.size()) {
      const size_t step = next_step_ == 0 ? kZstdFrameStart : next_step_;
      const size_t available = data.size() - used;
      if (available < step && !end) break;
      ZSTD_inBuffer in{data.data() + used, std::min(available, step), 0};
      bool produced = false;
      for (;;) {
        ZSTD_outBuffer piece{buffer_.data(), buffer_.size(), 0};
        const size_t status = ZSTD_decompressStream(stream_, &piece, &in);
        if (ZSTD_isError(status)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(status));
        next_step_ = status;
        if (piece.pos > 0) {
          produced = true;
          Result<void> taken = out.Take(std::string_view(buffer_.data(), piece.pos));
          if (!taken) return Fail(taken.error());
        }
        // A full output buffer may leave more inside libzstd: take it out
        // with no further input. Not after a complete frame (0) whose output
        // is all out: that call would look ahead to the next frame, and its
        // answer would stand for the step awaited.
        if (status == 0 || piece.pos < piece.size) break;
        in.size = in.pos;
      }
      // Nothing taken and nothing produced: the step needs what is not there.
      // A step that produced output without taking input is run again: at
      // the end of a frame whose output did not fit, libzstd gives back the
      // block's last byte until all of that output is out, and takes it then.
      if (in.pos == 0 && !produced) break;
      used += in.pos;
    }
    return used;
  }

  ZSTD_DStream* stream_;
  size_t init_status_ = 0;
  std::vector<char> buffer_;
  std::string pending_;  // input short of libzstd's next step
  bool started_ = false;
  size_t next_step_ = 0;  // libzstd's hint: the input its next step needs, 0 once a frame is complete
};

}  // namespace

// ---------------------------------------------------------------------------
// LayerScan

struct LayerScan::State {
  State(LayerCompression compression_in, std::string target, ContentFactory content, uint64_t limit)
      : compression(compression_in), tracker(std::move(target), std::move(content)), tar(tracker),
        expanded(tar, limit) {
    if (compression == LayerCompression::kGzip) gzip.emplace();
    if (compression == LayerCompression::kZstd) zstd.emplace();
  }

  Result<void> Write(std::string_view bytes) {
    switch (compression) {
      case LayerCompression::kNone:
        return expanded.Take(bytes);
      case LayerCompression::kGzip:
        return gzip->Write(bytes, expanded);
      case LayerCompression::kZstd:
        return zstd->Write(bytes, expanded);
    }
    return Ok();
  }

  Result<LayerEffect> Finish() {
    Result<void> decoded = compression == LayerCompression::kGzip   ? gzip->Finish()
                           : compression == LayerCompression::kZstd ? zstd->Finish(expanded)
                                                                    : Ok();
    if (!decoded) return Fail(decoded.error());
    Result<void> read = tar.Finish();
    if (!read) return Fail(read.error());
    return tracker.Finish();
  }

  const LayerCompression compression;
  TargetTracker tracker;
  TarReader tar;
  ExpandedStream expanded;
  std::optional<GzipDecoder> gzip;
  std::optional<ZstdDecoder> zstd;
  std::optional<Error> failure;  // the first failure, returned by every later call
  bool finished = false;
};

LayerScan::LayerScan(std::unique_ptr<State> state) : state_(std::move(state)) {}
LayerScan::LayerScan(LayerScan&&) noexcept = default;
LayerScan& LayerScan::operator=(LayerScan&&) noexcept = default;
LayerScan::~LayerScan() = default;

Result<LayerScan> LayerScan::Start(LayerCompression compression, std::string_view target_path,
                                   ContentFactory content, const LayerScanOptions& options) {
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
      continue;
    }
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
      if (removed || replaced) {
        state = TargetState{};
        blocking_path.clear();
      }
    }
  }
  return state;
}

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
  return "is missing";
}

}  // namespace image
