#include "release/receipt.h"

#include <array>

#include "base/json.h"

namespace image {
namespace {

constexpr std::array<std::string_view, 10> kKeys = {
    "path",       "goos",        "goarch",      "git_commit",          "go_version",
    "version",    "cgo_enabled", "has_elf_interpreter", "imported_libraries", "sha256",
};

// Writes the object. With `indent` the members go one per line, indented by
// two blanks per level; without it no white space separates any tokens.
std::string Encode(const BinaryReceipt& r, bool indent) {
  std::string out = "{";
  const char* newline = indent ? "\n" : "";
  size_t field = 0;
  auto key = [&](std::string_view name) {
    if (field++ > 0) out += ",";
    out += newline;
    if (indent) out += "  ";
    json::AppendString(out, name);
    out += indent ? ": " : ":";
  };
  auto text = [&](std::string_view name, const std::string& value) {
    key(name);
    json::AppendString(out, value);
  };
  auto boolean = [&](std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  };
  text(kKeys[0], r.Path);
  text(kKeys[1], r.GOOS);
  text(kKeys[2], r.GOARCH);
  text(kKeys[3], r.GitCommit);
  text(kKeys[4], r.GoVersion);
  text(kKeys[5], r.Version);
  boolean(kKeys[6], r.CGOEnabled);
  boolean(kKeys[7], r.HasELFInterpreter);
  key(kKeys[8]);
  out += "[";
  for (size_t i = 0; i < r.ImportedLibraries.size(); ++i) {
    if (i > 0) out += ",";
    if (indent) out += "\n    ";
    json::AppendString(out, r.ImportedLibraries[i]);
  }
  if (indent && !r.ImportedLibraries.empty()) out += "\n  ";
  out += "]";
  text(kKeys[9], r.SHA256);
  out += newline;
  out += "}\n";
  return out;
}

}  // namespace

std::string EncodeReceiptFile(const BinaryReceipt& receipt) { return Encode(receipt, true); }

std::string EncodeReceiptLine(const BinaryReceipt& receipt) { return Encode(receipt, false); }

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
          r.ImportedLibraries.clear();
          d.ReadArray([&r, &d] {
            std::string name;
            if (d.ReadString(name) != json::Got::kMismatch) r.ImportedLibraries.push_back(name);
          });
          break;
        case 9: d.ReadString(r.SHA256); break;
        default: d.Skip(); break;
      }
    });
  });
  if (!decoded) return Fail(decoded.error());
  return r;
}

}  // namespace image
