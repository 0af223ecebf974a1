/*
 * A state machine that walks a tar stream one phase at a time, so that an archive can arrive in
 * pieces cut anywhere. Consume runs the step of the current phase until the piece is used up; a
 * full header block goes to EndHeader, which starts the data that follows through BeginData, and
 * EndData leads through the padding back to the next header. Values from metadata headers gather
 * in the reader until TakeEntry applies them to the next real entry and clears them. Finish judges
 * from the phase reached whether the stream may end there. A failure is not remembered, so a
 * caller must stop at the first one.
 */
#include "oci/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/text.h"

namespace image {
namespace {

using TarBlock = std::array<char, 512>;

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
// The explicit length keeps the trailing NUL in the comparison. GNU headers have a space there
// instead, so they do not match and their bytes at the prefix field are not taken for a path.
constexpr std::string_view kUstarMagic{"ustar\0", 6};

// No bounds check is made: a span must lie within the 512 bytes, as those above do (the last ends
// at 500).
std::string_view FieldBytes(const TarBlock& block, FieldSpan field) {
  return std::string_view(block.data() + field.offset, field.length);
}

// A text field: up to its first NUL.
std::string_view TextField(const TarBlock& block, FieldSpan field) {
  std::string_view bytes = FieldBytes(block, field);
  return bytes.substr(0, bytes.find('\0'));
}

// Octal digits between optional spaces and NULs; none is 0.
std::optional<uint64_t> ParseOctal(std::string_view field) {
  // The length 2 is needed, since a plain literal would end at its NUL. Only the ends are trimmed:
  // a space or NUL between digits fails in the loop.
  const size_t first = field.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return 0;
  field = field.substr(first, field.find_last_not_of(std::string_view(" \0", 2)) + 1 - first);
  uint64_t value = 0;
  for (char c : field) {
    // The limit is tested before the shift, so the three bits pushed out at the top are known to
    // be zero.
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
  // In base-256 the next bit is the sign, so a set bit means a negative number.
  if ((first & 0x40) != 0) return std::nullopt;
  uint64_t value = first & 0x3f;
  for (char c : field.substr(1)) {
    // A value of at most kMax >> 8 stays within kMax after another byte is added. The bytes are
    // big-endian: a field ending in 0x02 0x00, with zeros between the marker byte and these, gives
    // 512.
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

}  // namespace

// The loop ends because each step takes at least one byte: a phase is never left current with its
// block full, its data complete or its padding used up.
Result<void> TarReader::Consume(std::string_view bytes) {
  while (!bytes.empty()) {
    Result<void> step;
    switch (phase_) {
      case Phase::kHeader:
        step = ConsumeHeader(bytes);
        break;
      case Phase::kSecondZero:
        step = ConsumeSecondZero(bytes);
        break;
      case Phase::kMetadata:
        step = ConsumeMetadata(bytes);
        break;
      case Phase::kContent:
        step = ConsumeContent(bytes);
        break;
      case Phase::kPadding:
        ConsumePadding(bytes);
        break;
      case Phase::kEnd:
        ConsumeEnd(bytes);
        break;
    }
    if (!step) return step;
  }
  return Ok();
}

Result<void> TarReader::Finish() const {
  switch (phase_) {
    case Phase::kEnd:
      return Ok();
    case Phase::kSecondZero:
      // A second zero block that is cut short, or absent altogether, is accepted as long as the
      // bytes that did arrive are zeros.
      if (IsZeroBlock(std::string_view(block_.data(), block_fill_))) return Ok();
      return Fail("tar has a lone zero block at byte " + std::to_string(block_offset_ - kBlockSize));
    case Phase::kHeader:
      // A partly filled block is a cut header, which began block_fill_ bytes before the current
      // offset.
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

Result<void> TarReader::ConsumeHeader(std::string_view& bytes) {
  if (!FillBlock(bytes)) return Ok();
  return EndHeader();
}

Result<void> TarReader::ConsumeSecondZero(std::string_view& bytes) {
  if (!FillBlock(bytes)) return Ok();
  return EndSecondZero();
}

Result<void> TarReader::ConsumeMetadata(std::string_view& bytes) {
  // The size was checked against kMaxTarMetadataSize in EndHeader, which bounds this string.
  metadata_.append(TakeData(bytes));
  if (data_done_ == data_size_) return EndData();
  return Ok();
}

Result<void> TarReader::ConsumeContent(std::string_view& bytes) {
  const std::string_view piece = TakeData(bytes);
  if (to_sink_) {
    // The piece points into the caller's buffer and is not copied here, so a sink that needs it
    // later must keep its own copy.
    Result<void> written = sink_.WriteContent(piece);
    if (!written) return written;
  }
  if (data_done_ == data_size_) return EndData();
  return Ok();
}

void TarReader::ConsumePadding(std::string_view& bytes) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(padding_left_, bytes.size()));
  Advance(bytes, n);
  padding_left_ -= n;
  if (padding_left_ == 0) phase_ = Phase::kHeader;
}

// What follows the end-of-archive blocks is counted and ignored.
void TarReader::ConsumeEnd(std::string_view& bytes) { Advance(bytes, bytes.size()); }

// Copies bytes into the block; returns whether it is full (and starts the
// next one).
bool TarReader::FillBlock(std::string_view& bytes) {
  // With 500 bytes already held and 100 offered, 12 are taken and the other 88 stay in `bytes` for
  // the next phase.
  const size_t n = std::min(kBlockSize - block_fill_, bytes.size());
  std::memcpy(block_.data() + block_fill_, bytes.data(), n);
  block_fill_ += n;
  Advance(bytes, n);
  if (block_fill_ < kBlockSize) return false;
  // Only the fill count is reset. The block's contents stay until the next fill, and EndHeader and
  // EndSecondZero read them there.
  block_fill_ = 0;
  return true;
}

// The next bytes of the entry's data, as many as `bytes` holds of it.
std::string_view TarReader::TakeData(std::string_view& bytes) {
  // The minimum is taken in 64 bits, as an entry may be larger than size_t holds; the result never
  // exceeds bytes.size(), so the cast loses nothing.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(data_size_ - data_done_, bytes.size()));
  const std::string_view piece = bytes.substr(0, n);
  Advance(bytes, n);
  data_done_ += n;
  return piece;
}

// Bytes are taken from the input only here, which keeps offset_ exact for the positions in
// messages.
void TarReader::Advance(std::string_view& bytes, size_t n) {
  bytes.remove_prefix(n);
  offset_ += n;
}

Result<void> TarReader::EndHeader() {
  block_offset_ = offset_ - kBlockSize;
  const std::string_view bytes(block_.data(), kBlockSize);
  // This must come before the checksum test: a zero block stores 0 but sums to 256, the eight
  // checksum bytes counting as spaces.
  if (IsZeroBlock(bytes)) {
    if (pending_) return NotFollowed();
    phase_ = Phase::kSecondZero;
    // From here block_offset_ is the start of the following block, so messages subtract 512. For a
    // zero block at 1024 it is 1536, and 1024 is reported.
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
    // Only the raw text is cleared. Values parsed from earlier metadata headers remain, so an 'L'
    // and a 'K' header both apply to the same entry.
    metadata_.clear();
    return BeginData(raw_name, *size, Phase::kMetadata);
  }
  if (type == 'g') {
    // Global headers are passed over as unwanted content, so they need no size limit. Pending
    // metadata is left alone and still applies to the entry after them.
    to_sink_ = false;
    return BeginData(raw_name, *size, Phase::kContent);
  }
  TarEntry entry = TakeEntry(type, *size);
  Result<bool> wanted = sink_.Enter(entry);
  if (!wanted) return Fail(wanted.error());
  to_sink_ = *wanted;
  // The sink still sees the declared size. A hard link ('1') that declares 700 bytes is entered
  // with size 700, but the next header is read directly after its own.
  const bool header_only = IsHeaderOnlyType(type) || entry.directory;
  return BeginData(entry.name, header_only ? 0 : entry.size, Phase::kContent);
}

// The header checksum: the sum of the header's bytes with the checksum
// field taken as spaces, unsigned, or signed as some old writers summed.
Result<void> TarReader::CheckChecksum() const {
  const std::optional<uint64_t> stored = ParseOctal(FieldBytes(block_, kChecksumField));
  if (!stored) return Fail(HeaderAt(block_offset_) + " has an invalid checksum field");
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const bool in_field = i >= kChecksumField.offset && i < kChecksumField.offset + kChecksumField.length;
    const char c = in_field ? ' ' : block_[i];
    unsigned_sum += static_cast<unsigned char>(c);
    // The two sums differ by 256 for each byte from 0x80 up: 0xE9 counts as 233 unsigned and as
    // -23 signed.
    signed_sum += static_cast<signed char>(c);
  }
  if (*stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum) return Ok();
  return Fail(HeaderAt(block_offset_) + " has checksum " + std::to_string(*stored) + ", computed " +
              std::to_string(unsigned_sum));
}

// The entry of the header in the block, with the names and size the
// metadata before it gave (PAX first, then GNU); clears that metadata.
TarEntry TarReader::TakeEntry(char type, uint64_t size) {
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
    // A prefix "usr/share" and a name "doc" give "usr/share/doc".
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
  // This tests the final name, so a trailing slash that came from a PAX or GNU name counts too.
  entry.directory = type == '5' || (type == '\0' && entry.name.ends_with('/'));
  pending_ = false;
  pax_path_.reset();
  pax_linkpath_.reset();
  pax_size_.reset();
  gnu_name_.reset();
  gnu_link_.reset();
  return entry;
}

Result<void> TarReader::BeginData(std::string_view name, uint64_t size, Phase phase) {
  data_name_.assign(name);
  data_size_ = size;
  data_done_ = 0;
  phase_ = phase;
  // Without this, an archive that stops right after an empty entry would still be in a data phase,
  // and Finish would refuse it.
  if (size == 0) return EndData();
  return Ok();
}

Result<void> TarReader::EndData() {
  // The phase still tells whose data has ended, so this must run before phase_ changes below.
  if (phase_ == Phase::kMetadata) {
    Result<void> read = ReadMetadata();
    if (!read) return read;
  }
  // 1000 bytes leave 488 in the last block and need 24 of padding; 1024 bytes need none, which the
  // outer remainder turns from 512 into 0.
  padding_left_ = (kBlockSize - data_size_ % kBlockSize) % kBlockSize;
  phase_ = padding_left_ == 0 ? Phase::kHeader : Phase::kPadding;
  return Ok();
}

Result<void> TarReader::ReadMetadata() {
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
Result<void> TarReader::ReadPaxRecords() {
  std::string_view rest = metadata_;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view digits = rest.substr(0, space);
    uint64_t length = 0;
    // At most 18 digits keeps the sum below from overflowing.
    bool valid = space != std::string_view::npos && !digits.empty() && digits.size() <= 18 && IsDigits(digits);
    if (valid) {
      for (char c : digits) length = length * 10 + static_cast<uint64_t>(c - '0');
      // The length must exceed space + 1, or the subtraction for the record would wrap. In "12
      // path=a/b\n" the space is at 2, and the record is the 8 bytes "path=a/b".
      valid = length > space + 1 && length <= rest.size() && rest[length - 1] == '\n';
    }
    const std::string_view record = valid ? rest.substr(space + 1, length - space - 2) : std::string_view();
    // The first "=" divides the record, so a value may itself contain "=".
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

std::unexpected<Error> TarReader::Malformed(std::string_view what) const {
  return Fail(HeaderAt(pending_offset_) + " (type " + QuoteByte(static_cast<unsigned char>(pending_type_)) +
              ") has " + std::string(what));
}

std::unexpected<Error> TarReader::NotFollowed() const {
  return Fail(HeaderAt(pending_offset_) + " (type " + QuoteByte(static_cast<unsigned char>(pending_type_)) +
              ") is not followed by an entry");
}

Result<void> TarReader::EndSecondZero() {
  if (!IsZeroBlock(std::string_view(block_.data(), kBlockSize))) {
    return Fail("tar has a lone zero block at byte " + std::to_string(block_offset_ - kBlockSize));
  }
  phase_ = Phase::kEnd;
  return Ok();
}

}  // namespace image
