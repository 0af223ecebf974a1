#include "oci/layer_decompression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace image {
namespace {

// Decompressed bytes are handed on in pieces of this size.
constexpr size_t kExpandedChunkSize = 64 * 1024;

// The decompressed stream: counted against the bound, then handed on.
class ExpandedStream {
 public:
  ExpandedStream(ExpandedSink sink, uint64_t limit) : sink_(std::move(sink)), limit_(limit) {}

  // The bytes up to the bound are handed on before the bound fails, so that
  // what they hold is reported the same however the stream was cut.
  Result<void> Take(std::string_view bytes) {
    const bool past = bytes.size() > limit_ - count_;
    if (past) bytes = bytes.substr(0, static_cast<size_t>(limit_ - count_));
    count_ += bytes.size();
    Result<void> consumed = sink_(bytes);
    if (!consumed) return consumed;
    if (past) return Fail("expands past " + std::to_string(limit_) + " bytes");
    return Ok();
  }

 private:
  ExpandedSink sink_;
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

struct LayerDecompressor::State {
  State(LayerCompression compression_in, uint64_t limit, ExpandedSink sink)
      : compression(compression_in), expanded(std::move(sink), limit) {
    if (compression == LayerCompression::kGzip) gzip.emplace();
    if (compression == LayerCompression::kZstd) zstd.emplace();
  }

  const LayerCompression compression;
  ExpandedStream expanded;
  std::optional<GzipDecoder> gzip;
  std::optional<ZstdDecoder> zstd;
};

LayerDecompressor::LayerDecompressor(LayerCompression compression, uint64_t max_expanded_size, ExpandedSink sink)
    : state_(std::make_unique<State>(compression, max_expanded_size, std::move(sink))) {}

LayerDecompressor::~LayerDecompressor() = default;

Result<void> LayerDecompressor::Write(std::string_view bytes) {
  switch (state_->compression) {
    case LayerCompression::kNone:
      return state_->expanded.Take(bytes);
    case LayerCompression::kGzip:
      return state_->gzip->Write(bytes, state_->expanded);
    case LayerCompression::kZstd:
      return state_->zstd->Write(bytes, state_->expanded);
  }
  return Ok();
}

Result<void> LayerDecompressor::Finish() {
  switch (state_->compression) {
    case LayerCompression::kNone:
      return Ok();
    case LayerCompression::kGzip:
      return state_->gzip->Finish();
    case LayerCompression::kZstd:
      return state_->zstd->Finish(state_->expanded);
  }
  return Ok();
}

}  // namespace image
