// What the fuzz targets share: the property check that stops the run, a
// reader of structured pieces from the fuzzer's bytes, an in-memory file with
// a path, and field-by-field comparisons of decoded documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oci/oci_layout.h"
#include "release/receipt.h"

namespace image::fuzzing {

/// Stops the run when a property does not hold: prints `what` (and `detail`,
/// if any) to standard error, then traps so that libFuzzer saves the input.
void Check(bool holds, std::string_view what, std::string_view detail = {});

/// Takes pieces off the front of the fuzzer's bytes.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  /// The next byte, or 0 when none is left.
  uint8_t Byte();
  /// The text up to the next `separator` (which is consumed), or the rest.
  std::string_view Piece(char separator);
  /// Everything that is left.
  std::string_view Rest();

 private:
  std::string_view rest_;
};

/// Splits `text` at every `separator` (an empty text gives no pieces).
std::vector<std::string> SplitAll(std::string_view text, char separator);

/// An anonymous in-memory file (memfd) that the code under test opens by the
/// path "/proc/self/fd/<n>", as it would open a file on disk. One per target,
/// its content replaced for each input.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  /// Makes `bytes` the whole content of the file.
  void Replace(std::string_view bytes);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

/// A fresh directory under the system's temporary directory ($TMPDIR, else
/// /tmp), named `prefix` and six random characters, that does not outlive
/// the process: it is removed with its content at exit() (as libFuzzer ends
/// a run), and by a watcher process when the process ends otherwise (a
/// crash, a kill).
std::string MakeTemporaryDirectory(const char* prefix);

/// True when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

/// Writes `bytes` as the whole content of `path`, creating the file.
void WriteWholeFile(const std::string& path, std::string_view bytes);

bool SameDescriptor(const Descriptor& a, const Descriptor& b);
bool SameIndex(const ImageIndexDocument& a, const ImageIndexDocument& b);
bool SameManifest(const ImageManifest& a, const ImageManifest& b);

/// Whether every descriptor of the document, the subject included, has a
/// digest (only such a document can be written and read back).
bool AllDigestsSet(const ImageIndexDocument& index);

}  // namespace image::fuzzing
