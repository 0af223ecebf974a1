// The receipt reader and its two writers.
//
// Properties, for every input that DecodeReceipt accepts:
// - the file form and the line form of the decoded receipt both decode to
//   the same receipt;
// - the line form is the file form without its white space between tokens:
//   one line, ending in its only line feed;
// - the decoded receipt, written and read again, is written identically.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "release/receipt.h"

namespace image::fuzzing {
namespace {

// `json` without the blanks and line feeds between its tokens.
std::string Compact(std::string_view json) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\n') {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

void Run(std::string_view input) {
  const Result<BinaryReceipt> decoded = DecodeReceipt(input);
  if (!decoded) {
    Check(!decoded.error().message.empty(), "a refusal has a message");
    return;
  }
  const std::string file = EncodeReceiptFile(*decoded);
  const std::string line = EncodeReceiptLine(*decoded);

  const Result<BinaryReceipt> from_file = DecodeReceipt(file);
  Check(from_file.has_value(), "the file form decodes", file);
  Check(*from_file == *decoded, "the file form decodes to the same receipt", file);
  const Result<BinaryReceipt> from_line = DecodeReceipt(line);
  Check(from_line.has_value(), "the line form decodes", line);
  Check(*from_line == *decoded, "the line form decodes to the same receipt", line);

  Check(line.find('\n') == line.size() - 1, "the line form is one line", line);
  Check(Compact(file) + "\n" == line, "the line form is the file form without blanks", file);
  Check(EncodeReceiptFile(*from_line) == file, "writing is stable", file);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
