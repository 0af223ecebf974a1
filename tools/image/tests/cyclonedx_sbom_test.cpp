/*
 * Pins down the SBOM writer and reader by exact comparison. Build information and release values
 * go into EncodeCycloneDxSbom, whose text is compared with a whole literal document;
 * DecodeSbomModules then reads such text back into an application and its components. The serial
 * number is a UUID derived from the manifest digest, so equal inputs give equal text. Two refusal
 * tests feed bad input to the writer and the reader and compare the error messages.
 */
#include "attest/cyclonedx_sbom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attest_fixtures.h"

namespace image::testing {
namespace {

// The encoder takes only 64 lower-case hex digits here. This hash and the manifest digest use
// different letters, so a document that swapped them would not match.
const std::string kBinarySha256(64, 'b');
const std::string kManifestDigest = "sha256:" + std::string(64, 'c');

// Filled by position, so a change in the order of SbomRelease's fields changes what these values
// mean. Each call returns a new object, which a test can alter without affecting the others.
SbomRelease SampleRelease() {
  return {"v1.4.0", "plinthcove-linux-amd64", kBinarySha256, kManifestDigest, kSampleCommitTime, "image", "1.3.0"};
}

TEST(CycloneDxSbom, NameBasedUuid) {
  // RFC 4122's DNS and URL namespaces.
  constexpr Uuid kDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  constexpr Uuid kUrl = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // The 5 that opens the third group marks a version 5 UUID, made from a SHA-1 hash of namespace
  // and name; the 9 that opens the fourth (binary 1001) carries the variant bits 10.
  EXPECT_EQ(NameBasedUuid(kDns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The serial-number namespace is what its comment says it is.
  EXPECT_EQ(NameBasedUuid(kUrl, "https://example.com/plinthcove/release/sbom"),
            "c51d4e40-7531-508f-b22b-46d36de81103");
  // Serial numbers rest on both properties: the same name has to give the same UUID each time, and
  // different names different ones.
  EXPECT_EQ(NameBasedUuid(kSbomSerialNamespace, ""), NameBasedUuid(kSbomSerialNamespace, ""));
  EXPECT_NE(NameBasedUuid(kSbomSerialNamespace, "a"), NameBasedUuid(kSbomSerialNamespace, "b"));
}

TEST(CycloneDxSbom, IsUtcTimestamp) {
  struct Case {
    std::string text;
    bool want;
  };
  // The calendar is checked, not just the shape: 2024 divides by 4 and 2000 by 400, so both have a
  // 29 February, while 1900 divides by 100 but not by 400 and has none. The rules are narrower
  // than RFC 3339: an offset is refused rather than converted, a lower-case t fails, and so does
  // second 60, which the standard allows for leap seconds. A fraction needs a point and at least
  // one digit.
  const std::vector<Case> cases = {
      {"2024-05-01T12:34:56Z", true},
      {"2024-05-01T12:34:56.123456789Z", true},
      {"2024-02-29T00:00:00Z", true},
      {"2000-02-29T23:59:59Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:60:00Z", false},
      {"2024-05-01T12:34:60Z", false},
      {"2024-05-01T12:34:56+02:00", false},
      {"2024-05-01T12:34:56", false},
      {"2024-05-01 12:34:56Z", false},
      {"2024-05-01t12:34:56Z", false},
      {"2024-05-01T12:34:56.Z", false},
      {"2024-05-01T12:34:56,5Z", false},
      {"2024-5-01T12:34:56Z", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUtcTimestamp(c.text), c.want);
  }
}

// The whole document of a binary with dependencies of every kind.
TEST(CycloneDxSbom, DescribesTheBinaryAndItsModules) {
  Result<std::string> sbom = EncodeCycloneDxSbom(SampleBuildInformation(), SampleRelease());
  ASSERT_TRUE(sbom) << sbom.error().message;
  const std::string b = kBinarySha256;
  EXPECT_EQ(*sbom,
            R"({"bomFormat":"CycloneDX","specVersion":"1.5",)"
            R"("serialNumber":"urn:uuid:)" + NameBasedUuid(kSbomSerialNamespace, kManifestDigest) + R"(","version":1,)"
            R"("metadata":{"timestamp":"2024-05-01T12:34:56Z",)"
            R"("tools":{"components":[{"type":"application","name":"image","version":"1.3.0"}]},)"
            R"("component":{"type":"application",)"
            R"("bom-ref":"pkg:golang/example.com/plinthcove@v1.4.0","name":"example.com/plinthcove","version":"v1.4.0",)"
            R"("hashes":[{"alg":"SHA-256","content":")" + b + R"("}],"purl":"pkg:golang/example.com/plinthcove@v1.4.0",)"
            R"("properties":[{"name":"cdx:gomod:build:env:GOOS","value":"linux"},)"
            R"({"name":"cdx:gomod:build:env:GOARCH","value":"amd64"},)"
            R"({"name":"cdx:gomod:build:env:CGO_ENABLED","value":"0"},)"
            R"({"name":"cdx:gomod:build:env:GOVERSION","value":"go1.22.3"},)"
            R"({"name":"cdx:gomod:binary:name","value":"plinthcove-linux-amd64"},)"
            R"({"name":"cdx:gomod:binary:hash:SHA-256","value":")" + b + R"("},)"
            R"({"name":"plinthcove:build:-buildmode","value":"exe"},)"
            R"({"name":"plinthcove:build:-compiler","value":"gc"},)"
            R"({"name":"plinthcove:build:-tags","value":"netgo,osusergo"},)"
            R"({"name":"plinthcove:build:-trimpath","value":"true"},)"
            R"({"name":"plinthcove:build:GOAMD64","value":"v1"},)"
            R"({"name":"plinthcove:build:vcs","value":"git"},)"
            R"({"name":"plinthcove:build:vcs.revision","value":"0123456789abcdef0123456789abcdef01234567"},)"
            R"({"name":"plinthcove:build:vcs.time","value":"2024-05-01T12:34:56Z"},)"
            R"({"name":"plinthcove:build:vcs.modified","value":"false"}]}},)"
            R"("components":[)"
            R"({"type":"library","bom-ref":"pkg:golang/stdlib@1.22.3","name":"stdlib","version":"go1.22.3",)"
            R"("purl":"pkg:golang/stdlib@1.22.3"},)"
            R"({"type":"library","bom-ref":"pkg:golang/golang.org/x/sys@v0.20.0","name":"golang.org/x/sys",)"
            R"("version":"v0.20.0","purl":"pkg:golang/golang.org/x/sys@v0.20.0",)"
            R"("properties":[{"name":"plinthcove:gomod:sum","value":"h1:Od9JTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8Y="}]},)"
            R"({"type":"library","bom-ref":"pkg:golang/github.com/BurntSushi/toml@v1.3.2",)"
            R"("name":"github.com/BurntSushi/toml","version":"v1.3.2","purl":"pkg:golang/github.com/BurntSushi/toml@v1.3.2",)"
            R"("properties":[{"name":"plinthcove:gomod:sum","value":"h1:o7IhLm0Msx3BaB+n3Ag7L8EVlByGnpq14C4YWiu/gL8="}]},)"
            R"({"type":"library","bom-ref":"pkg:golang/github.com/new/mod@v1.1.0","name":"github.com/new/mod",)"
            R"("version":"v1.1.0","purl":"pkg:golang/github.com/new/mod@v1.1.0",)"
            R"("properties":[{"name":"plinthcove:gomod:sum","value":"h1:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ="},)"
            R"({"name":"plinthcove:gomod:replaces","value":"github.com/old/mod@v1.0.0"}]},)"
            R"({"type":"library","bom-ref":"pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible",)"
            R"("name":"github.com/legacy/lib","version":"v2.0.0+incompatible",)"
            R"("purl":"pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible",)"
            R"("properties":[{"name":"plinthcove:gomod:sum","value":"h1:ZZZZJTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8="}]},)"
            R"({"type":"library","bom-ref":"local:../vendored","name":"../vendored",)"
            R"("properties":[{"name":"plinthcove:gomod:replaces","value":"example.com/vendored@v0.3.0"}]}],)"
            R"("dependencies":[{"ref":"pkg:golang/example.com/plinthcove@v1.4.0","dependsOn":[)"
            R"("pkg:golang/stdlib@1.22.3","pkg:golang/golang.org/x/sys@v0.20.0","pkg:golang/github.com/BurntSushi/toml@v1.3.2",)"
            R"("pkg:golang/github.com/new/mod@v1.1.0","pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible",)"
            R"("local:../vendored"]}]})");
}

// A binary without dependencies or settings, without commit time, of a
// toolchain whose version has a suffix, made by no named tool: the standard
// library alone, no timestamp, no tools and only the properties of what the
// binary records.
TEST(CycloneDxSbom, DescribesABareBinary) {
  BuildInformation info;
  // The full text survives in the GOVERSION property, but the stdlib component takes only the part
  // before the space: version go1.19.8 and purl version 1.19.8.
  info.goVersion = "go1.19.8 X:boringcrypto";
  // The (devel) version does not reach the document: the application's version and purl take
  // v1.4.0 from the release.
  info.mainModule = {"example.com/plinthcove", "(devel)", "", nullptr};
  SbomRelease release = SampleRelease();
  // Empty stands for absent here: the encoder raises no error, although IsUtcTimestamp refuses an
  // empty text.
  release.timestamp = "";
  // The tool version from SampleRelease is still 1.3.0; the empty name alone drops the whole tools
  // member.
  release.tool_name = "";
  Result<std::string> sbom = EncodeCycloneDxSbom(info, release);
  ASSERT_TRUE(sbom) << sbom.error().message;
  EXPECT_EQ(*sbom,
            R"({"bomFormat":"CycloneDX","specVersion":"1.5",)"
            R"("serialNumber":"urn:uuid:)" + NameBasedUuid(kSbomSerialNamespace, kManifestDigest) + R"(","version":1,)"
            R"("metadata":{"component":{"type":"application",)"
            R"("bom-ref":"pkg:golang/example.com/plinthcove@v1.4.0","name":"example.com/plinthcove","version":"v1.4.0",)"
            R"("hashes":[{"alg":"SHA-256","content":")" + kBinarySha256 +
                R"("}],"purl":"pkg:golang/example.com/plinthcove@v1.4.0",)"
                R"("properties":[{"name":"cdx:gomod:build:env:GOVERSION","value":"go1.19.8 X:boringcrypto"},)"
                R"({"name":"cdx:gomod:binary:name","value":"plinthcove-linux-amd64"},)"
                R"({"name":"cdx:gomod:binary:hash:SHA-256","value":")" + kBinarySha256 + R"("}]}},)"
            R"("components":[{"type":"library","bom-ref":"pkg:golang/stdlib@1.19.8","name":"stdlib",)"
            R"("version":"go1.19.8","purl":"pkg:golang/stdlib@1.19.8"}],)"
            R"("dependencies":[{"ref":"pkg:golang/example.com/plinthcove@v1.4.0",)"
            R"("dependsOn":["pkg:golang/stdlib@1.19.8"]}]})");
}

// The same image gives the same document; another manifest another serial
// number and nothing else.
TEST(CycloneDxSbom, IsDeterministic) {
  Result<std::string> first = EncodeCycloneDxSbom(SampleBuildInformation(), SampleRelease());
  Result<std::string> second = EncodeCycloneDxSbom(SampleBuildInformation(), SampleRelease());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  SbomRelease other = SampleRelease();
  other.manifest_digest = "sha256:" + std::string(64, 'd');
  Result<std::string> third = EncodeCycloneDxSbom(SampleBuildInformation(), other);
  ASSERT_TRUE(third);
  const std::string first_serial = NameBasedUuid(kSbomSerialNamespace, kManifestDigest);
  const std::string third_serial = NameBasedUuid(kSbomSerialNamespace, other.manifest_digest);
  EXPECT_NE(first_serial, third_serial);
  // The expected text is the first document with its serial swapped, so the comparison fails if
  // the digest shows up anywhere else. Were the first serial missing, find would return npos and
  // replace would throw std::out_of_range.
  std::string expected = *first;
  expected.replace(expected.find(first_serial), first_serial.size(), third_serial);
  EXPECT_EQ(*third, expected);
}

// Each case spoils one field of an otherwise valid release, so the message can only come from the
// check of that field.
TEST(CycloneDxSbom, RefusesValuesTheSchemaRejects) {
  struct Case {
    std::string name;
    SbomRelease release;
    std::string want;
  };
  const auto with = [](auto change) {
    SbomRelease release = SampleRelease();
    change(release);
    return release;
  };
  // Upper-case B is a valid hex digit and the sha512 digest has its proper 128 digits, yet both
  // are refused. The manifest messages carry ParseDigest's wording after a prefix. The local time
  // is the same instant as 12:34:56Z, but it is not converted.
  const std::vector<Case> cases = {
      {"short SHA-256", with([](SbomRelease& r) { r.binary_sha256 = "abc"; }),
       "SBOM: binary SHA-256 \"abc\" is not 64 lower-case hex digits"},
      {"upper-case SHA-256", with([](SbomRelease& r) { r.binary_sha256 = std::string(64, 'B'); }),
       "SBOM: binary SHA-256 \"" + std::string(64, 'B') + "\" is not 64 lower-case hex digits"},
      {"no manifest digest", with([](SbomRelease& r) { r.manifest_digest = ""; }),
       "SBOM: manifest digest: cannot parse hash: \"\""},
      {"a sha512 manifest digest", with([](SbomRelease& r) { r.manifest_digest = "sha512:" + std::string(128, 'e'); }),
       "SBOM: manifest digest: unsupported hash: \"sha512\""},
      {"a local time", with([](SbomRelease& r) { r.timestamp = "2024-05-01T14:34:56+02:00"; }),
       "SBOM: timestamp \"2024-05-01T14:34:56+02:00\" is not an RFC 3339 time in UTC (YYYY-MM-DDTHH:MM:SSZ)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> sbom = EncodeCycloneDxSbom(SampleBuildInformation(), c.release);
    ASSERT_FALSE(sbom);
    EXPECT_EQ(sbom.error().message, c.want);
  }
}

// What the writer writes reads back as the modules of the build, the
// replaced and the local ones as the components name them; a document of
// other member order and unknown members reads the same.
TEST(CycloneDxSbom, ModulesReadBack) {
  Result<std::string> sbom = EncodeCycloneDxSbom(SampleBuildInformation(), SampleRelease());
  ASSERT_TRUE(sbom) << sbom.error().message;
  Result<SbomModules> modules = DecodeSbomModules(*sbom);
  ASSERT_TRUE(modules) << modules.error().message;
  EXPECT_EQ(modules->application, (SbomComponent{"example.com/plinthcove", "v1.4.0",
                                                 "pkg:golang/example.com/plinthcove@v1.4.0"}));
  // Order counts in this comparison: the standard library comes first, as in the document. The
  // local module has an empty version and purl, because the writer leaves both members out and the
  // reader then gives empty strings.
  const std::vector<SbomComponent> want = {
      {"stdlib", "go1.22.3", "pkg:golang/stdlib@1.22.3"},
      {"golang.org/x/sys", "v0.20.0", "pkg:golang/golang.org/x/sys@v0.20.0"},
      {"github.com/BurntSushi/toml", "v1.3.2", "pkg:golang/github.com/BurntSushi/toml@v1.3.2"},
      {"github.com/new/mod", "v1.1.0", "pkg:golang/github.com/new/mod@v1.1.0"},
      {"github.com/legacy/lib", "v2.0.0+incompatible", "pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible"},
      {"../vendored", "", ""},
  };
  EXPECT_EQ(modules->components, want);
  // The same list comes straight from the build information without passing through JSON, so a
  // decoded document can be compared with a build by plain equality.
  EXPECT_EQ(SbomComponents(SampleBuildInformation()), want);

  // The reader asks for little: tools is an array here where the writer emits an object, the
  // serial number is no real UUID and the top-level version is absent, yet the text is accepted.
  Result<SbomModules> reordered = DecodeSbomModules(
      R"({"components":[{"purl":"pkg:golang/a@v1","version":"v1","name":"a","type":"library","x":[1]}],)"
      R"("metadata":{"component":{"name":"example.com/plinthcove"},"tools":[]},"specVersion":"1.5",)"
      R"("bomFormat":"CycloneDX","serialNumber":"urn:uuid:x"})");
  ASSERT_TRUE(reordered) << reordered.error().message;
  // A name is enough for the application; the missing version and purl read as empty.
  EXPECT_EQ(reordered->application, (SbomComponent{"example.com/plinthcove", "", ""}));
  EXPECT_EQ(reordered->components, (std::vector<SbomComponent>{{"a", "v1", "pkg:golang/a@v1"}}));
}

TEST(CycloneDxSbom, ModulesReadRefusals) {
  struct Case {
    std::string name;
    std::string document;
    std::string want;
  };
  // An object left open, with a valid format and version, so that the cases completing it fail for
  // their own reason.
  const std::string head = R"({"bomFormat":"CycloneDX","specVersion":"1.5",)";
  // A type error names the full path of the member, metadata.component.name. Missing metadata and
  // a null component give the same message. Components are counted from 1: the empty object after
  // b has index 1 but is reported as component 2.
  const std::vector<Case> cases = {
      {"not JSON", "{", "SBOM: unexpected end of JSON input"},
      {"a component of the wrong type", head + R"("metadata":{"component":{"name":1}}})",
       "SBOM: json: cannot unmarshal number into field metadata.component.name of type string"},
      {"another format", R"({"bomFormat":"SPDX","specVersion":"1.5","metadata":{"component":{}}})",
       "SBOM: bomFormat \"SPDX\" is not \"CycloneDX\""},
      {"another version", R"({"bomFormat":"CycloneDX","specVersion":"1.4","metadata":{"component":{}}})",
       "SBOM: specVersion \"1.4\" is not \"1.5\""},
      {"no metadata", head + R"("components":[]})", "SBOM: no metadata component"},
      {"a null component", head + R"("metadata":{"component":null}})", "SBOM: no metadata component"},
      {"a component without a name", head + R"("metadata":{"component":{"name":"a"}},"components":[{"name":"b"},{}]})",
       "SBOM: component 2 has no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SbomModules> modules = DecodeSbomModules(c.document);
    ASSERT_FALSE(modules);
    EXPECT_EQ(modules.error().message, c.want);
  }
}

}  // namespace
}  // namespace image::testing
