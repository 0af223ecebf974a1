/*
 * Builds tar archives and compressed streams in memory, so that tests can make valid input as well
 * as deliberately malformed input. TarWriter's entry methods describe an entry as a
 * TarHeaderRecipe and hand it to Add(), which appends what TarHeaderBlock() renders, while Raw()
 * appends bytes directly. The writer's only state is the growing byte string, and Archive()
 * returns a copy with the end marker, so more entries can still follow. The gzip and zstd helpers
 * do not depend on the writer. A value too wide for its octal field, or a compression error,
 * aborts the process through Die().
 */
#include "tar_writer.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace image::testing {
namespace {

constexpr size_t kBlock = 512;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tar_writer: %s\n", what.c_str());
  std::abort();
}

// Copies at most `length` bytes and adds no NUL. Bytes after a shorter text keep what the block
// already held.
void PutText(std::string& block, size_t offset, size_t length, std::string_view text) {
  std::memcpy(block.data() + offset, text.data(), std::min(length, text.size()));
}

// `value` in octal, `length` - 1 digits and a NUL.
void PutOctal(std::string& block, size_t offset, size_t length, uint64_t value) {
  // The buffer holds any 64-bit value (at most 22 octal digits), so an overlong number is caught
  // by its length instead of being cut. For length 8, 0644 becomes "0000644" and a NUL.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(length - 1),
                static_cast<unsigned long long>(value));
  if (std::strlen(digits) > length - 1) Die("octal field too small for " + std::to_string(value));
  std::memcpy(block.data() + offset, digits, length - 1);
  block[offset + length - 1] = '\0';
}

void PutBase256(std::string& block, size_t offset, size_t length, uint64_t value) {
  // Fills big-endian from the last byte down to byte 1, leaving byte 0 for the base-256 flag. For
  // length 12 and value 513, bytes 10 and 11 become 2 and 1.
  for (size_t i = length; i-- > 1;) {
    block[offset + i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  block[offset] = static_cast<char>(0x80);
}

// The outer modulo keeps a full block from gaining another: size 512 gives 0 bytes, size 513 gives
// 511.
std::string Padding(size_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

}  // namespace

std::string TarHeaderBlock(const TarHeaderRecipe& recipe) {
  std::string block(kBlock, '\0');
  PutText(block, 0, 100, recipe.name);
  PutOctal(block, 100, 8, recipe.type == '5' ? 0755 : 0644);
  PutOctal(block, 108, 8, 0);
  PutOctal(block, 116, 8, 0);
  // Only the field follows recipe.size. The bytes and padding appended below follow the content,
  // so the two can disagree on purpose.
  const uint64_t size = recipe.size.value_or(recipe.content.size());
  if (recipe.base256_size) {
    PutBase256(block, 124, 12, size);
  } else {
    PutOctal(block, 124, 12, size);
  }
  // Written over the number above. A text shorter than 12 bytes leaves the end of that number in
  // place.
  if (recipe.size_field) PutText(block, 124, 12, *recipe.size_field);
  PutOctal(block, 136, 12, 0);
  block[156] = recipe.type;
  PutText(block, 157, 100, recipe.link);
  if (recipe.gnu_magic) {
    PutText(block, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    PutText(block, 257, 8, std::string_view("ustar\0" "00", 8));
  }
  PutText(block, 345, 155, recipe.prefix);

  // The checksum is defined with its own field read as eight spaces, so this comes after the other
  // fields are written and before the sum.
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (char c : block) {
    unsigned_sum += static_cast<unsigned char>(c);
    // The sums differ only when the header has bytes above 0x7f: 0xC3 adds 195 to the first and
    // -61 to this one.
    signed_sum += static_cast<signed char>(c);
  }
  uint64_t checksum = unsigned_sum;
  if (recipe.checksum == TarChecksum::kSigned) {
    if (signed_sum < 0) Die("negative signed checksum");
    checksum = static_cast<uint64_t>(signed_sum);
  } else if (recipe.checksum == TarChecksum::kWrong) {
    checksum = unsigned_sum + 1;
  }
  // Six digits, a NUL and a space, as most writers do.
  PutOctal(block, 148, 7, checksum);
  block[155] = ' ';
  // This comes after the sum, so the override is stored as given and does not affect the
  // calculation.
  if (recipe.checksum_field) PutText(block, 148, 8, *recipe.checksum_field);
  block += recipe.content;
  if (recipe.pad) block += Padding(recipe.content.size());
  return block;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length counts its own digits, so it is raised until it agrees with itself. With key "path"
  // and a 91-byte value, body is 98 and length goes 99, 100, 101, where 3 + 98 matches.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

TarWriter& TarWriter::Add(const TarHeaderRecipe& recipe) {
  bytes_ += TarHeaderBlock(recipe);
  return *this;
}

TarWriter& TarWriter::File(const std::string& name, const std::string& content) {
  return Add({.name = name, .type = '0', .content = content});
}

TarWriter& TarWriter::Directory(const std::string& name) { return Add({.name = name, .type = '5'}); }

TarWriter& TarWriter::Symlink(const std::string& name, const std::string& target) {
  return Add({.name = name, .type = '2', .link = target});
}

TarWriter& TarWriter::HardLink(const std::string& name, const std::string& target) {
  return Add({.name = name, .type = '1', .link = target});
}

TarWriter& TarWriter::Device(const std::string& name, char type) { return Add({.name = name, .type = type}); }

TarWriter& TarWriter::Fifo(const std::string& name) { return Add({.name = name, .type = '6'}); }

TarWriter& TarWriter::Whiteout(const std::string& path) {
  // "a/b" becomes "a/.wh.b" and a bare "b" becomes ".wh.b". The path is expected without a
  // trailing slash, since the base is what follows the last one.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return File(dir + ".wh." + base, "");
}

TarWriter& TarWriter::Opaque(const std::string& dir) { return File(dir + "/.wh..wh..opq", ""); }

TarWriter& TarWriter::GnuLong(const std::string& value, char type) {
  // The closing NUL is part of the content and so counts in the size field.
  return Add({.name = "././@LongLink", .type = type, .content = value + std::string(1, '\0'), .gnu_magic = true});
}

TarWriter& TarWriter::Pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string content;
  // Records keep the caller's order, and repeated keys are all written.
  for (const auto& [key, value] : records) content += PaxRecord(key, value);
  return Add({.name = "PaxHeaders.0/entry", .type = type, .content = content});
}

TarWriter& TarWriter::Raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

std::string TarWriter::Archive() const { return bytes_ + TarEndMarker(); }

std::string TarEndMarker() { return std::string(2 * kBlock, '\0'); }

std::string Gzip(std::string_view data, int level) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized for the worst case, so one call with Z_FINISH must reach the end of the
  // stream. Any other result is an error.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string GzipMembers(const std::vector<std::string>& parts, int level) {
  std::string out;
  for (const std::string& part : parts) out += Gzip(part, level);
  return out;
}

std::string Zstd(std::string_view data, bool checksum) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) Die("ZSTD_createCCtx");
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t written = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  // The context can go before the check because `written` itself carries the error code.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) Die(std::string("ZSTD_compress2: ") + ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

std::string ZstdFrames(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += Zstd(part);
  return out;
}

std::string ZstdSkippableFrame(std::string_view payload) {
  std::string out;
  const auto put32 = [&out](uint32_t v) {
    // Zstd frame fields are little-endian, so the low byte goes first: 0x184D2A50 is stored as 50
    // 2A 4D 18.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(0x184D2A50);
  put32(static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

}  // namespace image::testing
