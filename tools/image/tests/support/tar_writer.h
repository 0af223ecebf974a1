// Writes tar streams for tests, entry by entry: files, directories, links,
// devices, whiteouts, GNU long names and PAX headers, with header fields
// that can be overridden to make broken archives (a wrong checksum, a size
// past the end, base-256 sizes). Also compresses byte strings with gzip
// (one or several members) and zstd (one or several frames, skippable ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace image::testing {

/// How a header's checksum field is written.
enum class TarChecksum {
  kUnsigned,  // the sum of the bytes as unsigned values (the standard)
  kSigned,    // the sum of the bytes as signed values (old writers)
  kWrong,     // the standard sum plus one
};

/// One header block and the content after it (padded to 512 bytes).
struct TarHeaderRecipe {
  std::string name{};  // written into the 100-byte name field, cut to fit
  char type = '0';
  std::string content{};
  std::string link{};    // the 100-byte link name field, cut to fit
  std::string prefix{};  // the ustar prefix field (155 bytes)
  std::optional<uint64_t> size{};  // the size field; default content.size()
  bool base256_size = false;     // write the size field in GNU base-256
  std::optional<std::string> size_field{};      // the size field's 12 bytes as they are
  std::optional<std::string> checksum_field{};  // the checksum field's 8 bytes as they are
  bool gnu_magic = false;        // "ustar  \0" (GNU) instead of "ustar\0" "00"
  TarChecksum checksum = TarChecksum::kUnsigned;
  bool pad = true;  // pad the content to a whole block
};

/// One header block (with its content) as bytes.
std::string TarHeaderBlock(const TarHeaderRecipe& recipe);

/// A PAX record "<length> key=value\n".
std::string PaxRecord(std::string_view key, std::string_view value);

class TarWriter {
 public:
  TarWriter& Add(const TarHeaderRecipe& recipe);
  TarWriter& File(const std::string& name, const std::string& content);
  TarWriter& Directory(const std::string& name);
  TarWriter& Symlink(const std::string& name, const std::string& target);
  TarWriter& HardLink(const std::string& name, const std::string& target);
  /// A character device ('3') or block device ('4').
  TarWriter& Device(const std::string& name, char type = '3');
  TarWriter& Fifo(const std::string& name);
  /// The whiteout that deletes `path`: "dir/.wh.base".
  TarWriter& Whiteout(const std::string& path);
  /// The opaque marker of `dir`: "dir/.wh..wh..opq".
  TarWriter& Opaque(const std::string& dir);
  /// A GNU long name ('L') or long link name ('K') header for the next entry.
  TarWriter& GnuLong(const std::string& value, char type = 'L');
  /// A PAX header of `type` ('x' or 'g') holding `records` as key/value pairs.
  TarWriter& Pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  /// Bytes as they are.
  TarWriter& Raw(std::string_view bytes);

  /// What was added, without an end marker.
  const std::string& bytes() const { return bytes_; }
  /// What was added and the end-of-archive marker (two zero blocks).
  std::string Archive() const;

 private:
  std::string bytes_;
};

/// Two zero blocks.
std::string TarEndMarker();

/// `data` as one gzip member (zlib's deflate at `level`, 0 for stored blocks).
std::string Gzip(std::string_view data, int level = 6);
/// Each part as its own gzip member, one after the other.
std::string GzipMembers(const std::vector<std::string>& parts, int level = 6);

/// `data` as one zstd frame, with a content checksum when `checksum`.
std::string Zstd(std::string_view data, bool checksum = true);
/// Each part as its own zstd frame, one after the other.
std::string ZstdFrames(const std::vector<std::string>& parts);
/// A skippable zstd frame carrying `payload`.
std::string ZstdSkippableFrame(std::string_view payload);

}  // namespace image::testing
