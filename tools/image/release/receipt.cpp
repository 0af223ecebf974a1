/*
 * Converts binary receipts to and from JSON and reads stored ones. Both encoders share Encode and
 * differ in style alone, while DecodeReceipt reads through the same key table, so the written and
 * the accepted names agree. ReadReceiptFile puts a size-limited file read in front of
 * DecodeReceipt and gives read and decode failures different prefixes.
 */
#include "release/receipt.h"

#include <array>
#include <cstdint>

#include "base/json.h"
#include "sys/file_system.h"

namespace image {
namespace {

// A receipt is about 400 bytes; a file longer than this is not one, and is
// not read into memory to find that out.
constexpr uint64_t kMaxReceiptSize = 16 * 1024 * 1024;

// The position of a key is its meaning: Encode indexes this table, and the case labels in
// DecodeReceipt use the same numbers. Inserting or moving a key requires changing both.
constexpr std::array<std::string_view, 10> kKeys = {
    "path",       "goos",        "goarch",      "git_commit",          "go_version",
    "version",    "cgo_enabled", "has_elf_interpreter", "imported_libraries", "sha256",
};

// Writes the object in `style`, then a line feed.
std::string Encode(const BinaryReceipt& r, json::Style style) {
  std::string out = json::WriteObject(style, [&r](json::ObjectWriter& o) {
    o.String(kKeys[0], r.Path);
    o.String(kKeys[1], r.GOOS);
    o.String(kKeys[2], r.GOARCH);
    o.String(kKeys[3], r.GitCommit);
    o.String(kKeys[4], r.GoVersion);
    o.String(kKeys[5], r.Version);
    o.Bool(kKeys[6], r.CGOEnabled);
    o.Bool(kKeys[7], r.HasELFInterpreter);
    o.Array(kKeys[8], [&r](json::ArrayWriter& libraries) {
      for (const std::string& library : r.ImportedLibraries) libraries.String(library);
    });
    o.String(kKeys[9], r.SHA256);
  });
  out += '\n';
  return out;
}

}  // namespace

std::string EncodeReceiptFile(const BinaryReceipt& receipt) { return Encode(receipt, json::Style::kIndented); }

std::string EncodeReceiptLine(const BinaryReceipt& receipt) { return Encode(receipt, json::Style::kCompact); }

Result<BinaryReceipt> DecodeReceipt(std::string_view data) {
  BinaryReceipt r;
  auto decoded = json::Decode(data, json::Mode::kWholeDocument, [&r](json::Decoder& d) {
    d.ReadObject(kKeys, [&r, &d](size_t field) {
      switch (field) {
        case 0: d.ReadString(r.Path); break;
        case 1: d.ReadString(r.GOOS); break;
        case 2: d.ReadString(r.GOARCH); break;
        case 3: d.ReadString(r.GitCommit); break;
        case 4: d.ReadString(r.GoVersion); break;
        case 5: d.ReadString(r.Version); break;
        case 6: d.ReadBool(r.CGOEnabled); break;
        case 7: d.ReadBool(r.HasELFInterpreter); break;
        case 8:
          // Clearing first makes a repeated key replace the earlier list instead of adding to it.
          r.ImportedLibraries.clear();
          d.ReadArray([&r, &d] {
            // A fresh string for each element keeps the previous element's text from being carried
            // over; a mismatched element is not added.
            std::string name;
            if (d.ReadString(name) != json::Got::kMismatch) r.ImportedLibraries.push_back(name);
          });
          break;
        case 9: d.ReadString(r.SHA256); break;
        // Steps over the value of a key outside the table, so that reading can go on behind it.
        default: d.Skip(); break;
      }
    });
  });
  if (!decoded) return Fail(decoded.error());
  return r;
}

Result<BinaryReceipt> ReadReceiptFile(const std::string& path) {
  auto data = ReadFile(path, {.max_size = kMaxReceiptSize, .accept_pipe = true});
  if (!data) return Fail(Wrap("image: read artifact receipt: ", data.error()));
  auto receipt = DecodeReceipt(*data);
  if (!receipt) return Fail(Wrap("image: decode artifact receipt: ", receipt.error()));
  return receipt;
}

}  // namespace image
