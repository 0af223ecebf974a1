/*
 * Turns a Go binary's build information into a CycloneDX document, reads names, versions and
 * package URLs back out of one, and lists the components to expect in it. Encoding validates its
 * inputs and resolves the modules first; nested writer callbacks then emit the members in the
 * order of the calls. The application, the standard library and the libraries are referred to
 * again in the dependency entry, so both places must use the same reference strings.
 * SbomComponents follows the encoder's component order and resolution rules, and a change to one
 * needs the same change in the other.
 */
#include "attest/cyclonedx_sbom.h"

#include <openssl/evp.h>

#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/module_purl.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"

namespace image {
namespace {

// The build settings that have names of CycloneDX's Go taxonomy.
constexpr std::string_view kTaxonomySettings[] = {"GOOS", "GOARCH", "CGO_ENABLED"};

// The match is exact and case-sensitive. WriteApplication uses it to leave out of the project's
// own properties the settings that it has already written under their taxonomy names.
bool IsTaxonomySetting(std::string_view key) {
  for (std::string_view name : kTaxonomySettings) {
    if (key == name) return true;
  }
  return false;
}

// The value of `digits` decimal digits at `text[at]`, or -1.
int DecimalAt(std::string_view text, size_t at, size_t digits) {
  // The length is tested before the loop, so a short text gives -1 instead of a read past its end.
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (!IsDigit(text[i])) return -1;
    // "05" goes 0, then 0 * 10 + 5 = 5. Digits cannot produce a negative value, which keeps -1
    // free as the failure mark.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// `month` must be 1 to 12, as it indexes the table directly; IsUtcTimestamp tests that range
// before it calls here.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is a leap year, 1900 is not (divisible by 100 but not by 400), and 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

void AddProperty(json::ArrayWriter& a, std::string_view name, std::string_view value) {
  a.Object([&](json::ObjectWriter& p) {
    p.String("name", name);
    p.String("value", value);
  });
}

// A library component's bom-ref: its purl, or for a local replacement
// "local:" and the directory.
std::string LibraryReference(const ResolvedModule& module) {
  // A local replacement has an empty purl, so two of them would share one reference if the purl
  // were used; the directory keeps them apart, as in "local:../lib".
  return module.local ? "local:" + module.path : module.purl;
}

void WriteLibrary(json::ArrayWriter& a, const ResolvedModule& module) {
  a.Object([&](json::ObjectWriter& c) {
    c.String("type", "library");
    c.String("bom-ref", LibraryReference(module));
    c.String("name", module.path);
    // Both texts are empty for a local replacement, and an absent member then stands for "none"
    // instead of an empty string. The decoder turns the absence back into "".
    if (!module.version.empty()) c.String("version", module.version);
    if (!module.purl.empty()) c.String("purl", module.purl);
    // Leaves the component's callback early, so that a module with neither value gets no
    // "properties" member rather than an empty array.
    if (module.sum.empty() && module.replaces.empty()) return;
    c.Array("properties", [&](json::ArrayWriter& properties) {
      const std::string prefix = std::string(kProjectPropertyPrefix) + "gomod:";
      if (!module.sum.empty()) AddProperty(properties, prefix + "sum", module.sum);
      if (!module.replaces.empty()) AddProperty(properties, prefix + "replaces", module.replaces);
    });
  });
}

// Fills an object the caller has already opened, unlike WriteLibrary, which opens its own. `purl`
// is passed in so that the bom-ref here and the "ref" of the dependency entry are one string.
void WriteApplication(json::ObjectWriter& c, const BuildInformation& build, const SbomRelease& release,
                      const std::string& purl) {
  c.String("type", "application");
  c.String("bom-ref", purl);
  c.String("name", build.mainModule.path);
  if (!release.version.empty()) c.String("version", release.version);
  c.Array("hashes", [&](json::ArrayWriter& hashes) {
    hashes.Object([&](json::ObjectWriter& h) {
      h.String("alg", "SHA-256");
      h.String("content", release.binary_sha256);
    });
  });
  c.String("purl", purl);
  c.Array("properties", [&](json::ArrayWriter& properties) {
    for (std::string_view key : kTaxonomySettings) {
      // A setting recorded twice yields its last value here. The test is for presence, not for
      // text, so a setting recorded with an empty value is still written.
      const std::optional<std::string> value = BuildSetting(build, key);
      if (value) AddProperty(properties, "cdx:gomod:build:env:" + std::string(key), *value);
    }
    AddProperty(properties, "cdx:gomod:build:env:GOVERSION", build.goVersion);
    AddProperty(properties, "cdx:gomod:binary:name", release.binary_name);
    AddProperty(properties, "cdx:gomod:binary:hash:SHA-256", release.binary_sha256);
    // Walks the recorded list itself rather than asking BuildSetting by key, which would collapse
    // repeated settings into one.
    for (const auto& [key, value] : build.settings) {
      if (!IsTaxonomySetting(key)) AddProperty(properties, std::string(kProjectPropertyPrefix) + "build:" + key, value);
    }
  });
}

// The component has no properties, since GoStdlib carries neither a sum nor a replaced module.
void WriteStandardLibrary(json::ArrayWriter& a, const GoStdlib& stdlib) {
  a.Object([&](json::ObjectWriter& c) {
    c.String("type", "library");
    c.String("bom-ref", stdlib.purl);
    c.String("name", stdlib.name);
    if (!stdlib.version.empty()) c.String("version", stdlib.version);
    c.String("purl", stdlib.purl);
  });
}

void ReadComponent(json::Decoder& d, SbomComponent& out) {
  static constexpr std::string_view kKeys[] = {"name", "version", "purl"};
  d.ReadObject(kKeys, [&](size_t i) {
    // ReadObject passes the position of the matched key in kKeys, so this array must keep the same
    // order. A member that is absent leaves its field as it was, which is "" for a fresh
    // component.
    std::string* const fields[] = {&out.name, &out.version, &out.purl};
    d.ReadString(*fields[i]);
  });
}

}  // namespace

// A local replacement comes out with an empty version and purl, just what ReadComponent leaves for
// the members WriteLibrary omits; this is what lets the result equal a decoded list.
std::vector<SbomComponent> SbomComponents(const BuildInformation& build) {
  std::vector<SbomComponent> out;
  GoStdlib stdlib = GoStandardLibrary(build.goVersion);
  out.push_back({std::move(stdlib.name), std::move(stdlib.version), std::move(stdlib.purl)});
  for (const ModuleRecord& dependency : build.dependencies) {
    ResolvedModule module = ResolveModule(dependency);
    out.push_back({std::move(module.path), std::move(module.version), std::move(module.purl)});
  }
  return out;
}

// Parsing only collects values; the checks run afterwards in a fixed order, so which error is
// reported does not depend on the order of members in the document.
Result<SbomModules> DecodeSbomModules(std::string_view json) {
  static constexpr std::string_view kKeys[] = {"bomFormat", "specVersion", "metadata", "components"};
  static constexpr std::string_view kMetadataKeys[] = {"component"};
  SbomModules out;
  std::string format, spec_version;
  bool has_application = false;
  Result<void> decoded = json::Decode(json, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: d.ReadString(format); break;
        case 1: d.ReadString(spec_version); break;
        case 2:
          d.ReadObject(kMetadataKeys, [&](size_t) {
            // A repeated "component" starts from empty fields, so that values of an earlier one do
            // not show through where the later one lacks a member.
            out.application = {};
            // The type has to be noted before ReadComponent consumes the value. It tells a real
            // object from another value, which would otherwise look like a component with empty
            // fields.
            has_application = d.Peek() == json::Type::kObject;
            ReadComponent(d, out.application);
          });
          break;
        case 3:
          // A repeated "components" member replaces the earlier list instead of adding to it.
          out.components.clear();
          // The reference from emplace_back is used up before the next element is added, so growth
          // of the vector cannot leave it dangling.
          d.ReadArray([&] { ReadComponent(d, out.components.emplace_back()); });
          break;
      }
    });
  });
  const auto fail = [](const std::string& message) { return Fail("SBOM: " + message); };
  // This comes before the other checks because a failed decode may have filled the values only in
  // part.
  if (!decoded) return Fail(Wrap("SBOM: ", decoded.error()));
  if (format != "CycloneDX") return fail("bomFormat " + Quote(format) + " is not \"CycloneDX\"");
  if (spec_version != "1.5") return fail("specVersion " + Quote(spec_version) + " is not \"1.5\"");
  if (!has_application) return fail("no metadata component");
  for (size_t i = 0; i < out.components.size(); ++i) {
    if (out.components[i].name.empty()) return fail("component " + std::to_string(i + 1) + " has no name");
  }
  return out;
}

// Hashes the namespace's 16 raw bytes followed by the name, keeps the first 16 of SHA-1's 20
// bytes, and overwrites the version and variant bits.
std::string NameBasedUuid(const Uuid& name_space, std::string_view name) {
  // The explicit length keeps zero bytes of the namespace from ending the string early.
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input += name;
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), sha1, &size, EVP_sha1(), nullptr);
  // The high half of byte 6 becomes the version, 5, and the top two bits of byte 8 become binary
  // 10: 0xa7 turns into 0x57, and 0xff into 0xbf.
  sha1[6] = static_cast<unsigned char>((sha1[6] & 0x0f) | 0x50);
  sha1[8] = static_cast<unsigned char>((sha1[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendLowerHex(out, sha1[i], 2);
  }
  return out;
}

bool IsUtcTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return false;
  }
  const int year = DecimalAt(text, 0, 4);
  const int month = DecimalAt(text, 5, 2);
  const int day = DecimalAt(text, 8, 2);
  const int hour = DecimalAt(text, 11, 2);
  const int minute = DecimalAt(text, 14, 2);
  const int second = DecimalAt(text, 17, 2);
  // A field with a non-digit arrives as -1 and fails its lower bound. The month's bounds must stay
  // ahead of the DaysInMonth call, which relies on them.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  // Drops the 19 characters of date and time and the final "Z": a 23-character text ending in
  // "00.25Z" leaves 23 - 20 = 3 characters, ".25".
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (fraction.empty()) return true;
  // At least one digit must follow the point, so "." alone is refused.
  return fraction.size() >= 2 && fraction[0] == '.' && IsDigits(fraction.substr(1));
}

Result<std::string> EncodeCycloneDxSbom(const BuildInformation& build, const SbomRelease& release) {
  if (!IsSha256Hex(release.binary_sha256)) {
    return Fail("SBOM: binary SHA-256 " + Quote(release.binary_sha256) + " is not 64 lower-case hex digits");
  }
  // The parsed digest serves as a check; the serial number below is derived from the digest text
  // as given.
  Result<Digest> manifest = ParseDigest(release.manifest_digest);
  if (!manifest) return Fail(Wrap("SBOM: manifest digest: ", manifest.error()));
  if (!release.timestamp.empty() && !IsUtcTimestamp(release.timestamp)) {
    return Fail("SBOM: timestamp " + Quote(release.timestamp) +
                " is not an RFC 3339 time in UTC (YYYY-MM-DDTHH:MM:SSZ)");
  }
  const std::string main_purl = GoModulePurl(build.mainModule.path, release.version);
  std::vector<ResolvedModule> libraries;
  // Resolved once, ahead of writing, so that the component list and the "dependsOn" list below run
  // over the same modules in the same order.
  for (const ModuleRecord& dependency : build.dependencies) libraries.push_back(ResolveModule(dependency));
  const GoStdlib stdlib = GoStandardLibrary(build.goVersion);
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.String("bomFormat", "CycloneDX");
    o.String("specVersion", "1.5");
    o.String("serialNumber", "urn:uuid:" + NameBasedUuid(kSbomSerialNamespace, release.manifest_digest));
    o.Int("version", 1);
    o.Object("metadata", [&](json::ObjectWriter& metadata) {
      if (!release.timestamp.empty()) metadata.String("timestamp", release.timestamp);
      // Without a tool name the whole "tools" member is left out, even if a tool version is set.
      if (!release.tool_name.empty()) {
        metadata.Object("tools", [&](json::ObjectWriter& tools) {
          tools.Array("components", [&](json::ArrayWriter& components) {
            components.Object([&](json::ObjectWriter& tool) {
              tool.String("type", "application");
              tool.String("name", release.tool_name);
              if (!release.tool_version.empty()) tool.String("version", release.tool_version);
            });
          });
        });
      }
      metadata.Object("component", [&](json::ObjectWriter& c) { WriteApplication(c, build, release, main_purl); });
    });
    o.Array("components", [&](json::ArrayWriter& a) {
      WriteStandardLibrary(a, stdlib);
      for (const ResolvedModule& library : libraries) WriteLibrary(a, library);
    });
    o.Array("dependencies", [&](json::ArrayWriter& a) {
      a.Object([&](json::ObjectWriter& entry) {
        entry.String("ref", main_purl);
        entry.Array("dependsOn", [&](json::ArrayWriter& refs) {
          refs.String(stdlib.purl);
          for (const ResolvedModule& library : libraries) refs.String(LibraryReference(library));
        });
      });
    });
  });
}

}  // namespace image
