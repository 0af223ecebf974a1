// A tar stream read in pieces as it arrives, entry by entry.
//
// The reader takes ustar headers, GNU long names and link names ('L', 'K')
// and PAX extended headers ('x'; of their records path, linkpath and size),
// and skips PAX global headers ('g'). A name comes from a PAX "path"
// record, else a GNU long name, else the ustar prefix and name fields;
// entries of the types '1' to '6' carry no content whatever their size field
// says. The archive ends with a zero block followed by another or by the end
// of the stream, or with the stream's end between two entries; what follows
// the zero blocks is ignored.
//
// Memory stays flat: the content of entries goes to the sink as it arrives,
// and only tar metadata (long names, PAX records, at most
// kMaxTarMetadataSize bytes per entry) is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace image {

/// The most bytes a GNU long name or a PAX header may hold.
inline constexpr uint64_t kMaxTarMetadataSize = uint64_t{1} << 20;

/// An entry as its headers (ustar, GNU and PAX) describe it.
struct TarEntry {
  std::string name;  // as the archive names it
  char type = '0';
  uint64_t size = 0;
  std::string link;
  bool directory = false;  // type '5', or an old-style regular entry (NUL) whose name ends in "/"
};

/// What a TarReader hands each entry to.
class TarEntrySink {
 public:
  virtual ~TarEntrySink() = default;
  /// An entry's headers have been read; returns whether its content is
  /// wanted (then WriteContent gets it, in pieces, before the next Enter).
  virtual Result<bool> Enter(const TarEntry& entry) = 0;
  virtual Result<void> WriteContent(std::string_view bytes) = 0;
};

/// A streaming tar reader. Feed the archive through Consume in pieces of any
/// size, then call Finish; the outcome does not depend on how the bytes were
/// cut. The sink's failures are returned as they are.
///
/// Failures:
///   "tar header at byte N has checksum C, computed D",
///   "tar header at byte N has an invalid checksum field" (or size field),
///   "tar header at byte N ends after K of 512 bytes",
///   "tar header at byte N (type 'x') holds K bytes, more than 1048576",
///   "tar header at byte N (type 'x') has a malformed record" (or an invalid size),
///   "tar header at byte N (type 'x') is not followed by an entry",
///   "tar has a lone zero block at byte N",
///   "tar entry %q ends after K of N bytes", "tar entry %q ends inside its padding".
class TarReader {
 public:
  explicit TarReader(TarEntrySink& sink) : sink_(sink) {}

  /// Takes the next bytes of the archive.
  Result<void> Consume(std::string_view bytes);
  /// The stream has ended: it must end between two entries.
  Result<void> Finish() const;

 private:
  static constexpr size_t kBlockSize = 512;
  using Block = std::array<char, kBlockSize>;

  enum class Phase {
    kHeader,      // filling a header block
    kSecondZero,  // filling the block after a zero block
    kMetadata,    // the content of a GNU long name or a PAX header, kept
    kContent,     // the content of an entry, skipped or the sink's
    kPadding,     // the zeros up to the next block
    kEnd,         // after the end-of-archive blocks: ignored
  };

  // One function per phase: each takes what it can of `bytes` from the front.
  Result<void> ConsumeHeader(std::string_view& bytes);
  Result<void> ConsumeSecondZero(std::string_view& bytes);
  Result<void> ConsumeMetadata(std::string_view& bytes);
  Result<void> ConsumeContent(std::string_view& bytes);
  void ConsumePadding(std::string_view& bytes);
  void ConsumeEnd(std::string_view& bytes);

  bool FillBlock(std::string_view& bytes);
  std::string_view TakeData(std::string_view& bytes);
  void Advance(std::string_view& bytes, size_t n);

  Result<void> EndHeader();
  Result<void> CheckChecksum() const;
  TarEntry TakeEntry(char type, uint64_t size);
  Result<void> BeginData(std::string_view name, uint64_t size, Phase phase);
  Result<void> EndData();
  Result<void> ReadMetadata();
  Result<void> ReadPaxRecords();
  std::unexpected<Error> Malformed(std::string_view what) const;
  std::unexpected<Error> NotFollowed() const;
  Result<void> EndSecondZero();

  TarEntrySink& sink_;
  Phase phase_ = Phase::kHeader;
  uint64_t offset_ = 0;  // tar bytes taken
  Block block_{};
  size_t block_fill_ = 0;
  uint64_t block_offset_ = 0;  // the start of the last complete header; in kSecondZero of the block after it

  // The content being read: the entry's name for messages, its size, and
  // whether it goes to the sink.
  std::string data_name_;
  uint64_t data_size_ = 0;
  uint64_t data_done_ = 0;
  uint64_t padding_left_ = 0;
  bool to_sink_ = false;

  // Metadata for the next entry, and the header that brought the last of it.
  std::string metadata_;
  bool pending_ = false;
  uint64_t pending_offset_ = 0;
  char pending_type_ = 0;
  std::optional<std::string> pax_path_, pax_linkpath_, gnu_name_, gnu_link_;
  std::optional<uint64_t> pax_size_;
};

}  // namespace image
