// The OCI layer scan for the target "/plinthcove".
//
// Input: a flags byte (bits 0-1: compression, 0 plain tar, 1 gzip, 2 zstd,
// 3 plain tar; bits 2-3: how the built archive names the target, plain, GNU
// long name, PAX path or ustar prefix), a piece-size byte, then the layer.
//
// Properties:
// - the outcome (the error text, or the effect and the content written) is
//   the same whether the layer is fed whole or in pieces of the size the
//   second byte gives (1 to 256 bytes);
// - a failure is one of the documented texts;
// - a regular file's size is the byte count of the content written;
// - an archive built from the input's bytes (entries made from its pieces,
//   then the target with the layer bytes as content, the end marker, and the
//   input again as trailing bytes), compressed as the flags say, is read in
//   pieces to the target: a regular file with exactly that content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "oci/oci_layer.h"
#include "tar_writer.h"

namespace image::fuzzing {
namespace {

constexpr char kTarget[] = "/plinthcove";

struct Outcome {
  Result<LayerEffect> effect;
  std::string content;
};

MemoryFile& Destination() {
  static MemoryFile file("layer-fuzz");
  return file;
}

// Scans `layer` in pieces of `piece` bytes (0: whole).
Outcome Scan(std::string_view layer, LayerCompression compression, size_t piece) {
  MemoryFile& destination = Destination();
  destination.Replace("");
  bool opened = false;
  Result<LayerScan> scan = LayerScan::Start(compression, kTarget, [&]() -> Result<File> {
    opened = true;
    return File::Create(destination.path(), 0600);
  });
  Check(scan.has_value(), "the target is accepted");
  Result<void> written = Ok();
  const size_t step = piece == 0 ? std::max<size_t>(layer.size(), 1) : piece;
  for (size_t pos = 0; pos < layer.size() && written; pos += step) written = scan->Write(layer.substr(pos, step));
  Outcome outcome{written ? scan->Finish() : Result<LayerEffect>(Fail(written.error())), ""};
  if (opened) {
    Result<std::string> content = ReadFile(destination.path());
    Check(content.has_value(), "the destination reads back");
    outcome.content = *content;
  }
  return outcome;
}

bool SameEffect(const LayerEffect& a, const LayerEffect& b) {
  return a.hiding == b.hiding && a.hidden_path == b.hidden_path && a.hiding_entry == b.hiding_entry &&
         a.kind == b.kind && a.blocking_entry == b.blocking_entry && a.blocking_path == b.blocking_path &&
         a.size == b.size && a.link_target == b.link_target && a.type_flag == b.type_flag &&
         a.directory_ancestors == b.directory_ancestors;
}

std::string Describe(const Outcome& o) {
  if (!o.effect) return "error: " + o.effect.error().message;
  return "kind " + std::to_string(static_cast<int>(o.effect->kind)) + " size " + std::to_string(o.effect->size) +
         " content " + Quote(o.content);
}

bool IsDocumentedFailure(const std::string& message) {
  static constexpr std::string_view kStarts[] = {
      "gzip: ", "zstd: ", "expands past ", "tar header at byte ", "tar has a lone zero block at byte ",
      "tar ends at byte ", "tar entry ",
  };
  for (std::string_view start : kStarts) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

std::string Compress(const std::string& tar, LayerCompression compression, uint8_t level) {
  switch (compression) {
    case LayerCompression::kNone:
      return tar;
    case LayerCompression::kGzip:
      return testing::Gzip(tar, level % 10);
    case LayerCompression::kZstd:
      return testing::Zstd(tar, (level & 1) != 0);
  }
  return tar;
}

// Entries from the pieces of `bytes` (split at 0xff), none of which can
// touch the target, then the target named as `naming` says.
std::string BuildArchive(std::string_view bytes, uint8_t naming) {
  testing::TarWriter tar;
  const std::vector<std::string> pieces = SplitAll(bytes.substr(0, 2048), '\xff');
  for (size_t i = 0; i < pieces.size() && i < 16; ++i) {
    const std::string& piece = pieces[i];
    const std::string name = "d" + std::to_string(i) + "/" + LowerHex(std::span(
                                 reinterpret_cast<const unsigned char*>(piece.data()), std::min<size_t>(piece.size(), 8)));
    switch (piece.empty() ? 0 : static_cast<uint8_t>(piece[0]) % 8) {
      case 0:
        tar.File(name, piece);
        break;
      case 1:
        tar.Directory(name + "/");
        break;
      case 2:
        tar.Symlink(name, piece.substr(0, 100));
        break;
      case 3:
        tar.Whiteout(name);
        break;
      case 4:
        tar.Opaque(name);
        break;
      case 5:
        tar.GnuLong(name + "/" + std::string(120, 'l')).File("ignored", piece);
        break;
      case 6:
        tar.Pax({{"path", name + "/pax"}, {"comment", piece}}).File("ignored", piece);
        break;
      default:
        tar.Pax({{"comment", piece}}, 'g').Fifo(name);
        break;
    }
  }
  const std::string content(bytes);
  switch (naming) {
    case 0:
      tar.File("./plinthcove", content);
      break;
    case 1:
      tar.GnuLong("./plinthcove").File("ignored", content);
      break;
    case 2:
      tar.Pax({{"path", "/plinthcove"}, {"size", std::to_string(content.size())}})
          .Add({.name = "ignored", .content = content, .size = 0});
      break;
    default:
      tar.Add({.name = "plinthcove", .content = content, .prefix = "."});
      break;
  }
  return tar.Archive() + content;
}

void Run(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const uint8_t flags = input.Byte();
  const size_t piece = 1 + input.Byte();
  const std::string_view layer = input.Rest();
  static constexpr LayerCompression kCompressions[] = {LayerCompression::kNone, LayerCompression::kGzip,
                                                       LayerCompression::kZstd, LayerCompression::kNone};
  const LayerCompression compression = kCompressions[flags & 3];

  const Outcome whole = Scan(layer, compression, 0);
  const Outcome pieces = Scan(layer, compression, piece);
  const bool same = whole.effect.has_value() == pieces.effect.has_value() &&
                    (whole.effect ? SameEffect(*whole.effect, *pieces.effect) && whole.content == pieces.content
                                  : whole.effect.error().message == pieces.effect.error().message);
  Check(same, "the outcome does not depend on the pieces", Describe(whole) + " | " + Describe(pieces));
  if (!whole.effect) {
    Check(IsDocumentedFailure(whole.effect.error().message), "a documented failure", whole.effect.error().message);
  } else if (whole.effect->kind == LayerEntryKind::kRegular) {
    Check(whole.effect->size == whole.content.size(), "the size is the content's", Describe(whole));
  }

  const std::string built = Compress(BuildArchive(layer, (flags >> 2) & 3), compression, flags >> 4);
  const Outcome found = Scan(built, compression, piece);
  Check(found.effect.has_value(), "a built archive is read", Describe(found));
  Check(found.effect->kind == LayerEntryKind::kRegular && found.content == layer, "the target is found",
        Describe(found));
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(data, size);
  return 0;
}
