// A layer's stream decompressed as it arrives: plain, gzip (members one
// after the other) or zstd (frames one after the other, skippable frames
// among them), counted against a bound.
//
// Memory stays flat whatever the layer size: decompression uses fixed
// buffers (and the window a zstd frame declares, at most libzstd's default
// limit of 128 MiB).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/errors.h"

namespace image {

/// The compression of a layer's tar stream.
enum class LayerCompression {
  kNone,
  kGzip,
  kZstd,
};

/// Where decompressed bytes go, in pieces as they come out.
using ExpandedSink = std::function<Result<void>(std::string_view bytes)>;

/// A streaming decompressor. Feed the compressed bytes through Write in
/// pieces of any size, then call Finish; what reaches the sink, and where a
/// failure stops it, does not depend on how the bytes were cut. What a step
/// decompressed before a fault reaches the sink before the fault is
/// returned. The sink's failures are returned as they are.
///
/// Failures:
///   "gzip: <zlib's text>", "gzip: stream ends inside a member", "gzip: empty stream",
///   "zstd: <libzstd's text>", "zstd: stream ends inside a frame", "zstd: empty stream",
///   "expands past N bytes" (after the bytes up to the bound reached the sink).
class LayerDecompressor {
 public:
  LayerDecompressor(LayerCompression compression, uint64_t max_expanded_size, ExpandedSink sink);
  LayerDecompressor(const LayerDecompressor&) = delete;
  LayerDecompressor& operator=(const LayerDecompressor&) = delete;
  ~LayerDecompressor();

  /// Takes the next compressed bytes.
  Result<void> Write(std::string_view bytes);
  /// Ends the input: the compressed stream must be complete.
  Result<void> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace image
