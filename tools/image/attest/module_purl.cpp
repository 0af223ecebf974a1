/*
 * Derives the names that attestations give to a Go binary's modules. ResolveModule and
 * GoStandardLibrary both build their package URLs through GoModulePurl, so one escaping rule
 * covers dependencies and the standard library alike. ResolveModule first settles whether a
 * replacement is a directory, since that decides whether a version and a URL exist.
 */
#include "attest/module_purl.h"

#include "base/text.h"

namespace image {
namespace {

bool IsPurlUnreserved(char c) { return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

void AppendPercentEncoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (IsPurlUnreserved(c)) {
      out += c;
      continue;
    }
    // A plain char may be signed, and a byte above 0x7f would then give a negative table index.
    // "+" is 0x2b, so the indexes 2 and 11 give "%2B".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kUpperHexDigits[byte >> 4];
    out += kUpperHexDigits[byte & 15];
  }
}

}  // namespace

std::string PercentEncodeSegments(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      AppendPercentEncoded(out, path.substr(start));
      return out;
    }
    AppendPercentEncoded(out, path.substr(start, slash - start));
    out += '/';
    // Empty segments survive, so "a//b" comes back as "a//b".
    start = slash + 1;
  }
}

std::string GoModulePurl(std::string_view path, std::string_view version) {
  std::string out = "pkg:golang/" + PercentEncodeSegments(path);
  if (!version.empty()) {
    out += '@';
    AppendPercentEncoded(out, version);
  }
  return out;
}

GoStdlib GoStandardLibrary(std::string_view go_version) {
  // With no blank in the text, find_first_of returns npos and the whole text is the word.
  std::string_view word = go_version.substr(0, go_version.find_first_of(" \t"));
  GoStdlib out{"stdlib", std::string(word), ""};
  // A bare "go" is kept whole, as removing it would leave no version.
  if (word.starts_with("go") && word.size() > 2) word.remove_prefix(2);
  out.purl = GoModulePurl("stdlib", word);
  return out;
}

bool IsDirectoryPath(std::string_view path) {
  for (std::string_view prefix : {"./", "../", "/", ".\\", "..\\", "\\"}) {
    if (path.starts_with(prefix)) return true;
  }
  const bool drive = path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':';
  return path == "." || path == ".." || drive;
}

ResolvedModule ResolveModule(const ModuleRecord& module) {
  ResolvedModule out;
  // Path, sum and version are all taken from this one record, so they describe the same code.
  const ModuleRecord& built = module.replacement ? *module.replacement : module;
  out.path = built.path;
  out.sum = built.checksum;
  if (module.replacement) {
    out.replaces = module.path + "@" + module.version;
    out.local = IsDirectoryPath(built.path);
  }
  if (!out.local) {
    out.version = built.version;
    out.purl = GoModulePurl(out.path, out.version);
  }
  return out;
}

std::optional<std::string> BuildSetting(const BuildInformation& info, std::string_view key) {
  std::optional<std::string> value;
  for (const auto& [name, setting] : info.settings) {
    // No early exit: a later setting of the same name overwrites the earlier one.
    if (name == key) value = setting;
  }
  return value;
}

}  // namespace image
