/*
 * Exercises reading an OCI image layout from disk: opening index.json, finding the image for a
 * platform through nested indexes, and reading that image's manifest, layers and configuration.
 * Layout tests write a small tree into a temporary directory, open it with OpenLayout, hand the
 * index to a selection function and compare digests or whole error messages, so a change in
 * wording fails here too. Inputs are pasted together as raw JSON text, which lets a case hold
 * malformed or inconsistent documents. Further tests call the platform parser and the index and
 * configuration codecs directly, without files.
 */
#include "oci/oci_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "test_support.h"
#include "unprivileged.h"

namespace image {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

const std::string kOciManifest = "application/vnd.oci.image.manifest.v1+json";
const std::string kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
const std::string kOciIndex = "application/vnd.oci.image.index.v1+json";
const std::string kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
const std::string kSchema1 = "application/vnd.docker.distribution.manifest.v1+json";

// Writes layouts the way an image builder would: index.json and blobs named
// by the SHA-256 of their content.
class LayoutWriter {
 public:
  // Creates the blob directory up front because Blob writes straight into it. index.json is not
  // created here, so a test must call Index, or write the file itself, before opening the layout.
  explicit LayoutWriter(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ + "/blobs/sha256");
  }
  const std::string& root() const { return root_; }

  // Stores `content` as a blob and returns its digest text.
  std::string Blob(const std::string& content) {
    // The name follows from the content, so equal contents share one blob and one digest. Tests
    // that need two distinct blobs must make their bytes differ.
    std::string hex = Sha256Hex(content);
    WriteFileOrDie(root_ + "/blobs/sha256/" + hex, content);
    return "sha256:" + hex;
  }
  // A digest whose blob is never written.
  static std::string MissingDigest(char fill) { return "sha256:" + std::string(64, fill); }

  // May be called repeatedly on one layout; several tests rely on the new text replacing the
  // former index while the blobs stay.
  void Index(const std::string& json) { WriteFileOrDie(root_ + "/index.json", json); }

 private:
  std::string root_;
};

// One descriptor; `platform` is the JSON of the platform member, or empty.
std::string Entry(const std::string& media_type, const std::string& digest, const std::string& platform = "",
                  int64_t size = 10) {
  // Arguments are pasted in without JSON escaping, so they must not contain quotes or backslashes.
  // The digest member is written even when empty, which differs from leaving it out: an empty
  // digest is a decoding error, while an absent one is accepted. The size need not match the blob.
  std::string out = "{\"mediaType\":\"" + media_type + "\",\"digest\":\"" + digest +
                    "\",\"size\":" + std::to_string(size);
  // Raw JSON, not a string value, so nothing may be written for the empty case: a bare "platform":
  // would break the document.
  if (!platform.empty()) out += ",\"platform\":" + platform;
  return out + "}";
}

// Gives a platform object for Entry. Plat("linux", "arm64", "v8") yields
// {"os":"linux","architecture":"arm64","variant":"v8"}; without a variant the member is left out.
std::string Plat(const std::string& os, const std::string& arch, const std::string& variant = "") {
  std::string out = "{\"os\":\"" + os + "\",\"architecture\":\"" + arch + "\"";
  if (!variant.empty()) out += ",\"variant\":\"" + variant + "\"";
  return out + "}";
}

std::string IndexJson(const std::vector<std::string>& entries) {
  std::string out = "{\"schemaVersion\":2,\"mediaType\":\"" + kOciIndex + "\",\"manifests\":[";
  // The comma goes before an entry and is skipped for the first, so an empty list gives
  // "manifests":[] and the text stays valid JSON.
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// The message of the error `r` holds, or "<succeeded>": a call that should
// fail but succeeds fails the comparison instead of reading an absent error.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error().message;
}

// Opens the layout and selects; the error text or the selected entry's digest.
std::string Select(const std::string& layout, const std::string& os, const std::string& arch) {
  // Both stages add the same "error: " prefix, so a failure cannot be mistaken for a digest. Which
  // stage failed shows in the message: "read OCI layout index" comes from opening, "read OCI index
  // manifest" from selecting.
  Result<ImageIndex> index = OpenLayout(layout);
  if (!index) return "error: " + index.error().message;
  Result<SelectedImage> image = imageForPlatform(*index, os, arch);
  if (!image) return "error: " + image.error().message;
  return image->descriptor().digest.String();
}

// The value must hold exactly one slash with text on both sides. The parts are taken as they
// stand: " linux/ arm64" keeps both spaces and "Linux" keeps its capital.
TEST(ParsePlatform, SplitsIntoTwoNonEmptyParts) {
  struct Case {
    std::string value;
    std::string os;
    std::string arch;
  };
  const std::vector<Case> good = {{"linux/amd64", "linux", "amd64"},
                                  {"windows/amd64", "windows", "amd64"},
                                  {"Linux/x", "Linux", "x"},
                                  {" linux/ arm64", " linux", " arm64"}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.value);
    Result<Platform> p = parsePlatform(c.value);
    // ASSERT rather than EXPECT, because the lines below dereference p. The streamed text is
    // evaluated only when the check fails, so error() is not called on a success.
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->osName, c.os);
    EXPECT_EQ(p->architecture, c.arch);
  }
  // The message quotes the rejected value and escapes control characters, so a tab in the input
  // appears as a backslash and a t.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"linux/arm64/v8", "platform \"linux/arm64/v8\" must be os/architecture"},
      {"linux/", "platform \"linux/\" must be os/architecture"},
      {"/amd64", "platform \"/amd64\" must be os/architecture"},
      {"linux", "platform \"linux\" must be os/architecture"},
      {"linux//amd64", "platform \"linux//amd64\" must be os/architecture"},
      {"", "platform \"\" must be os/architecture"},
      {"a\tb", "platform \"a\\tb\" must be os/architecture"},
  };
  for (const auto& [value, message] : bad) {
    SCOPED_TRACE(value);
    Result<Platform> p = parsePlatform(value);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, message);
  }
}

// Separates the two stages of opening. A missing index.json, or a layout path that is a plain
// file, fails in the stat step; an index.json that is itself a directory passes stat and fails in
// the read step, with another prefix.
TEST(OpenLayout, ReportsStatusAndReadFailures) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("empty"));
  WriteFileOrDie(tmp.Sub("plain"), "x");
  // Creates index.json as a directory. Its case passes the layout path with a trailing slash, and
  // the expected message shows a single slash before index.json.
  std::filesystem::create_directories(tmp.Sub("dirindex/index.json"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tmp.Sub("empty"), "open OCI layout: stat " + tmp.Sub("empty") + "/index.json: no such file or directory"},
      {tmp.Sub("plain"), "open OCI layout: stat " + tmp.Sub("plain") + "/index.json: not a directory"},
      {tmp.Sub("dirindex") + "/", "read OCI layout index: read " + tmp.Sub("dirindex") +
                                      "/index.json: is a directory"},
  };
  for (const auto& [layout, message] : cases) {
    SCOPED_TRACE(layout);
    Result<ImageIndex> index = OpenLayout(layout);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message, message);
  }
}

TEST(OpenLayout, ReportsUnreadableIndex) {
  // The unprivileged child must reach the layout wherever the build tree lives.
  TempDir tmp = TempDir::WorldReachable();
  LayoutWriter layout(tmp.Sub("l"));
  // Mode 0 denies reading even to the owner. A root user would get past the mode bits, hence the
  // unprivileged run below.
  WriteFileOrDie(tmp.Sub("l/index.json"), "{}", 0);
  // Opens the temporary directory to everybody so that the mode of index.json is what denies
  // access, not a directory on the way.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  // The callback reduces the outcome to a string and the comparison happens out here. "opened"
  // stands for an unexpected success, so it fails the comparison without touching an absent error.
  std::string message = testing::RunUnprivileged([&] {
    Result<ImageIndex> index = OpenLayout(layout.root());
    return index ? std::string("opened") : index.error().message;
  });
  EXPECT_EQ(message, "read OCI layout index: open " + layout.root() + "/index.json: permission denied");
}

// Broken top-level text makes the whole selection fail, unlike a broken nested index, which is
// skipped.
TEST(ImageForPlatform, ReportsUndecodableTopLevelIndex) {
  const std::string hex(64, 'a');
  const std::string image = Entry(kOciManifest, "sha256:" + hex, Plat("linux", "amd64"));
  // The base64 offsets count from zero within the data string: "YQ" ends where padding is due, at
  // byte 2, and in "YQ=", newline, "=" the newline is byte 3. A null digest gives the same error
  // as an empty one. The last case nests 20000 arrays and must meet the depth limit with an
  // ordinary error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {IndexJson({image}) + " x", "invalid character 'x' after top-level value"},
      {IndexJson({Entry(kOciManifest, "sha512:" + hex)}), "unsupported hash: \"sha512\""},
      {IndexJson({Entry(kOciManifest, "")}), "cannot parse hash: \"\""},
      {"{\"manifests\":[{\"digest\":null}]}", "cannot parse hash: \"\""},
      {"{\"manifests\":[{\"digest\":\"sha256:" + hex + "\",\"data\":\"YQ\"}]}",
       "illegal base64 data at input byte 2"},
      {"{\"manifests\":[{\"data\":\"YQ=\\n=\"}]}", "illegal base64 data at input byte 3"},
      // A broken digest wins over an earlier base64 failure.
      {"{\"manifests\":[{\"data\":\"!\"},{\"digest\":\"x\"}]}", "cannot parse hash: \"x\""},
      {std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
  };
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  for (const auto& [document, cause] : cases) {
    // Cut to 200 characters because the nesting case is 40000 characters long.
    SCOPED_TRACE(document.substr(0, 200));
    layout.Index(document);
    EXPECT_EQ(Select(layout.root(), "linux", "amd64"), "error: read OCI index manifest: " + cause);
  }
}

TEST(ImageForPlatform, ReportsTypeMismatchesAsUndecodable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "array into value of type object"},
      {"{\"manifests\":{}}", "object into field manifests of type array"},
      {"{\"manifests\":[{\"size\":\"10\"}]}", "string into field manifests.size of type int64"},
      {"{\"manifests\":[{\"size\":1.5}]}", "number 1.5 into field manifests.size of type int64"},
      {"{\"manifests\":[{\"platform\":{\"os\":1}}]}", "number into field manifests.platform.os of type string"},
      {"{\"manifests\":[{\"urls\":[1]}]}", "number into field manifests.urls of type string"},
      {"{\"manifests\":[{\"annotations\":{\"a\":true}}]}", "bool into field manifests.annotations of type string"},
      {"{\"schemaVersion\":\"2\",\"manifests\":[]}", "string into field schemaVersion of type int64"},
      {"{\"subject\":[],\"manifests\":[]}", "array into field subject of type object"},
      {"{\"manifests\":[{\"digest\":7}]}", "number into field manifests.digest of type string"},
  };
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  for (const auto& [document, want] : cases) {
    SCOPED_TRACE(document);
    layout.Index(document);
    // Opens and selects separately instead of calling Select, to show that OpenLayout accepts the
    // text and that decoding fails only later, in imageForPlatform.
    Result<ImageIndex> index = OpenLayout(layout.root());
    ASSERT_TRUE(index.has_value());
    Result<SelectedImage> image = imageForPlatform(*index, "linux", "amd64");
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, "read OCI index manifest: json: cannot unmarshal " + want);
  }
}

// Together the cases pin the search order: matching image entries of an index first, in listed
// order, then its nested indexes, going to the bottom of one before starting the next.
TEST(ImageForPlatform, SelectsByPlatformThroughNestedIndexes) {
  TempDir tmp;
  struct Case {
    std::string name = "";
    std::string os = "";
    std::string arch = "";
    // Builds the layout and returns the digest that must be selected, or
    // the whole error text prefixed with "error: ".
    std::function<std::string(LayoutWriter&)> build = nullptr;
  };
  const std::vector<Case> cases = {
      {.name = "variant ignored", .os = "linux", .arch = "arm64",
       .build = [](LayoutWriter& l) {
         // The blob is not a manifest at all. Selection goes by the descriptor in the index, so
         // short distinct texts are enough to tell images apart.
         std::string m = l.Blob("arm");
         l.Index(IndexJson({Entry(kOciManifest, m, Plat("linux", "arm64", "v8"))}));
         return m;
       }},
      {.name = "first of two variants", .os = "linux", .arch = "arm64",
       .build = [](LayoutWriter& l) {
         // Both entries count as linux/arm64 because the variant plays no part, so list order
         // decides and the v7 entry is returned.
         std::string a = l.Blob("v7");
         std::string b = l.Blob("v8");
         l.Index(IndexJson({Entry(kOciManifest, a, Plat("linux", "arm64", "v7")),
                            Entry(kDockerManifest, b, Plat("linux", "arm64", "v8"))}));
         return a;
       }},
      {.name = "exact text comparison", .os = "Linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // "Linux" does not match "linux", and the message repeats the requested spelling, not the
         // one in the layout.
         l.Index(IndexJson({Entry(kOciManifest, l.Blob("m"), Plat("linux", "amd64"))}));
         return std::string("error: OCI layout does not contain Linux/amd64");
       }},
      {.name = "nested index without platform", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // Nested layouts are built from the inside out: a parent names its child by the digest of
         // the child's text, so that text must be final first.
         std::string m = l.Blob("amd");
         std::string child = l.Blob(IndexJson({Entry(kOciManifest, m, Plat("linux", "amd64"))}));
         l.Index(IndexJson({Entry(kOciIndex, child)}));
         return m;
       }},
      {.name = "image without platform is never inspected", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // An image entry is matched by the platform in its own descriptor. Without one it cannot
         // match, even as the only image in the layout.
         l.Index(IndexJson({Entry(kOciManifest, l.Blob("m"))}));
         return std::string("error: OCI layout does not contain linux/amd64");
       }},
      {.name = "schema 1 and missing media types are never selected", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // Both entries state the wanted platform, so the media type alone rules them out. The
         // second is written by hand because Entry puts in a mediaType member every time.
         l.Index(IndexJson({Entry(kSchema1, l.Blob("s1"), Plat("linux", "amd64")),
                            "{\"digest\":\"" + l.Blob("none") +
                                "\",\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}"}));
         return std::string("error: OCI layout does not contain linux/amd64");
       }},
      {.name = "direct image wins over an earlier nested one", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // The contents differ so that the returned digest tells which image was taken. The index
         // leading to "nested" is listed first, yet "direct" wins because images of the same index
         // come before nested indexes.
         std::string nested = l.Blob("nested");
         std::string direct = l.Blob("direct");
         std::string child = l.Blob(IndexJson({Entry(kOciManifest, nested, Plat("linux", "amd64"))}));
         l.Index(IndexJson({Entry(kOciIndex, child), Entry(kOciManifest, direct, Plat("linux", "amd64"))}));
         return direct;
       }},
      {.name = "index entry with the platform is searched in the second pass", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // The list entry itself matches linux/amd64 but is not an image, so the result must be
         // the digest of the manifest inside it, not that of the list.
         std::string m = l.Blob("inner");
         std::string child = l.Blob(IndexJson({Entry(kOciManifest, m, Plat("linux", "amd64"))}));
         l.Index(IndexJson({Entry(kDockerList, child, Plat("linux", "amd64"))}));
         return m;
       }},
      {.name = "each nested index searched completely before the next", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // index.json leads to "deep" through two indexes (first, grandchild) and to "later"
         // through one (second). A search by levels would meet "later" first; expecting "deep"
         // pins the depth-first order.
         std::string deep = l.Blob("deep");
         std::string later = l.Blob("later");
         std::string grandchild = l.Blob(IndexJson({Entry(kOciManifest, deep, Plat("linux", "amd64"))}));
         std::string first = l.Blob(IndexJson({Entry(kOciIndex, grandchild)}));
         std::string second = l.Blob(IndexJson({Entry(kOciManifest, later, Plat("linux", "amd64"))}));
         l.Index(IndexJson({Entry(kOciIndex, first), Entry(kOciIndex, second)}));
         return deep;
       }},
      {.name = "missing manifest blob is still selected", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // Selection succeeds without the blob; its absence shows only when the manifest is read,
         // as HoldsTheFirstSuccessfulManifestRead checks.
         std::string m = LayoutWriter::MissingDigest('c');
         l.Index(IndexJson({Entry(kOciManifest, m, Plat("linux", "amd64"))}));
         return m;
       }},
      {.name = "missing and undecodable nested indexes are skipped", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // Three nested indexes cannot be used: one has no blob, one is not JSON, and one is valid
         // JSON with an unsupported digest algorithm. The search must pass them without an error
         // and still reach the fourth.
         std::string m = l.Blob("good");
         std::string broken = l.Blob("{not json");
         std::string wrong = l.Blob("{\"manifests\":[{\"digest\":\"sha1:00\"}]}");
         std::string good = l.Blob(IndexJson({Entry(kOciManifest, m, Plat("linux", "amd64"))}));
         l.Index(IndexJson({Entry(kOciIndex, LayoutWriter::MissingDigest('d')), Entry(kOciIndex, broken),
                            Entry(kOciIndex, wrong), Entry(kOciIndex, good)}));
         return m;
       }},
      {.name = "first entry with a digest decides its media type", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // The second entry matches by platform and type, but the media type of a digest is taken
         // from the first entry that names it. That one says schema 1, so the digest is not
         // selected.
         std::string m = l.Blob("shared");
         l.Index(IndexJson({Entry(kSchema1, m), Entry(kOciManifest, m, Plat("linux", "amd64"))}));
         return std::string("error: OCI layout does not contain linux/amd64");
       }},
      {.name = "entries without a digest are passed over", .os = "linux", .arch = "amd64",
       .build = [](LayoutWriter& l) {
         // The first entry matches the platform and has an image type, and the second has an index
         // type, but neither says which blob to use. They must not end the search before the
         // third.
         std::string m = l.Blob("after");
         l.Index(IndexJson({"{\"mediaType\":\"" + kOciManifest + "\",\"platform\":" + Plat("linux", "amd64") + "}",
                            "{\"mediaType\":\"" + kOciIndex + "\"}",
                            Entry(kOciManifest, m, Plat("linux", "amd64"))}));
         return m;
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A directory per case keeps blobs of an earlier case from satisfying a later one, which
    // matters where a blob is meant to be missing.
    LayoutWriter layout(tmp.Sub("case" + std::to_string(i)));
    std::string want = cases[i].build(layout);
    EXPECT_EQ(Select(layout.root(), cases[i].os, cases[i].arch), want);
  }
}

TEST(ImageForPlatform, EndsSearchesThatLeadBackToAnIndexOnThePath) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  // Blob contents are not checked against digests, so an index blob can name
  // itself or an ancestor. Entries are written into blobs under chosen names.
  const std::string a = LayoutWriter::MissingDigest('a');
  const std::string b = LayoutWriter::MissingDigest('b');
  const std::string self = LayoutWriter::MissingDigest('5');
  const std::string m = layout.Blob("found-after-cycles");
  // substr(7) drops the "sha256:" prefix, which is seven characters long, and leaves the 64 digits
  // that form the file name.
  auto write_blob = [&](const std::string& digest, const std::string& content) {
    WriteFileOrDie(layout.root() + "/blobs/sha256/" + digest.substr(7), content);
  };
  // The links are a to b, b to a and self, self to itself and a. With no image in the graph, the
  // search must visit it fully and still end.
  write_blob(a, IndexJson({Entry(kOciIndex, b)}));
  write_blob(b, IndexJson({Entry(kOciIndex, a), Entry(kOciIndex, self)}));
  write_blob(self, IndexJson({Entry(kOciIndex, self), Entry(kOciIndex, a)}));
  layout.Index(IndexJson({Entry(kOciIndex, a), Entry(kOciIndex, self)}));
  EXPECT_EQ(Select(layout.root(), "linux", "amd64"), "error: OCI layout does not contain linux/amd64");

  // The same cycles, with the image reachable after them.
  write_blob(self, IndexJson({Entry(kOciIndex, self), Entry(kOciIndex, a),
                              Entry(kOciManifest, m, Plat("linux", "amd64"))}));
  // Select opens the layout anew, so it sees the rewritten blob. The path runs from index.json
  // through a and b to self, whose own image entry is taken before its links back are followed.
  EXPECT_EQ(Select(layout.root(), "linux", "amd64"), m);
}

TEST(ImageForPlatform, SearchesIndexesSharedByManyParentsOnce) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  // Sixty levels of two indexes, each naming both indexes of the next level:
  // 2^60 paths lead to the bottom, none to an image for the platform.
  std::vector<std::string> level = {layout.Blob(IndexJson({}) + " "), layout.Blob(IndexJson({}) + "  ")};
  // Builds from the bottom up; each round makes two parents that both name the two blobs of the
  // round before. One or two trailing spaces give the parents different digests although they list
  // the same entries.
  for (int i = 0; i < 60; ++i) {
    const std::vector<std::string> entries = {Entry(kOciIndex, level[0]), Entry(kOciIndex, level[1])};
    level = {layout.Blob(IndexJson(entries) + " "), layout.Blob(IndexJson(entries) + "  ")};
  }
  const std::string m = layout.Blob("after the shared indexes");
  const std::string after = layout.Blob(IndexJson({Entry(kOciManifest, m, Plat("linux", "amd64"))}));
  layout.Index(IndexJson({Entry(kOciIndex, level[0]), Entry(kOciIndex, level[1])}));
  // There are 122 index blobs: two at the bottom and two for each of the 60 rounds. The call
  // finishes in reasonable time only if an index already searched in vain is not searched again on
  // another path.
  EXPECT_EQ(Select(layout.root(), "linux", "amd64"), "error: OCI layout does not contain linux/amd64");
  // The good index comes last, so the fruitless ones are worked through first; remembering them
  // must not stop the search for later entries.
  layout.Index(IndexJson({Entry(kOciIndex, level[0]), Entry(kOciIndex, level[1]), Entry(kOciIndex, after)}));
  EXPECT_EQ(Select(layout.root(), "linux", "amd64"), m);
}

TEST(ImageForPlatform, FollowsLongChainsOfNestedIndexes) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  std::string next = layout.Blob("bottom");
  std::string entry = Entry(kOciManifest, next, Plat("linux", "amd64"));
  // Each round wraps the entry so far in a new index, giving 2000 nested index blobs below
  // index.json. A low limit on nesting, or a search that runs out of stack at this depth, would
  // fail here.
  for (int i = 0; i < 2000; ++i) {
    next = layout.Blob(IndexJson({entry}));
    entry = Entry(kOciIndex, next);
  }
  layout.Index(IndexJson({entry}));
  // The wanted digest is computed again from the content, because next by now holds the digest of
  // the outermost index blob.
  EXPECT_EQ(Select(layout.root(), "linux", "amd64"), "sha256:" + Sha256Hex("bottom"));
}

TEST(SelectedImage, OffersManifestLayersAndConfigAsStored) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  const std::string config = "{\"architecture\":\"amd64\",\"os\":\"linux\"}";
  // At 300003 bytes the layer needs at least 74 reads of 4096 bytes, so the loop below has to join
  // many pieces.
  const std::string layer1 = std::string(300000, 'x') + "end";
  const std::string layer2 = "second layer";
  const std::string c = layout.Blob(config);
  const std::string l1 = layout.Blob(layer1);
  const std::string l2 = layout.Blob(layer2);
  // The layer list repeats l1 with other fields and names the config again:
  // the first descriptor with a digest decides (config first).
  const std::string manifest =
      "{\"schemaVersion\":2,\"mediaType\":\"" + kOciManifest + "\",\"config\":" +
      Entry("application/vnd.docker.container.image.v1+json", c, "", 7) + ",\"layers\":[" +
      Entry("application/vnd.oci.image.layer.v1.tar+gzip", l1, "", 3) + "," +
      Entry("application/vnd.oci.image.layer.v1.tar", l2, "", 12) + "," +
      Entry("other", l1, "", 99) + "," + Entry("other", c, "", 1) + "]} trailing text is not examined";
  // Stored under a name that is not its digest: offered as stored.
  const std::string named = LayoutWriter::MissingDigest('e');
  WriteFileOrDie(layout.root() + "/blobs/sha256/" + named.substr(7), manifest);
  // The entry claims a Docker type and a size of 5, and its digest is not the manifest's hash.
  // These deliberate differences show which source an accessor uses.
  layout.Index(IndexJson({Entry(kDockerManifest, named, Plat("linux", "amd64"), 5)}));

  Result<ImageIndex> index = OpenLayout(layout.root());
  ASSERT_TRUE(index.has_value());
  Result<SelectedImage> image = imageForPlatform(*index, "linux", "amd64");
  ASSERT_TRUE(image.has_value()) << image.error().message;

  EXPECT_EQ(image->RawManifest().value(), manifest);
  // The media type comes from the index entry, although the manifest text names the OCI type.
  // Digest and size, in contrast, are computed from the bytes read.
  EXPECT_EQ(image->MediaType().value(), kDockerManifest);
  EXPECT_EQ(image->ManifestDigest().value().String(), "sha256:" + Sha256Hex(manifest));
  EXPECT_EQ(image->Size().value(), static_cast<int64_t>(manifest.size()));

  // Decoding stops after the first JSON value, so the trailing text does no harm here, whereas
  // index.json with text after its value is rejected. The decoded document keeps its own media
  // type and all four layer entries, repeats included.
  Result<ImageManifest> decoded = image->Manifest();
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->schemaVersion, 2);
  EXPECT_EQ(decoded->mediaType, kOciManifest);
  EXPECT_EQ(decoded->layers.size(), 4u);

  Result<std::vector<Layer>> layers = image->ReadLayers();
  ASSERT_TRUE(layers.has_value()) << layers.error().message;
  struct Want {
    std::string digest;
    int64_t size;
    std::string media_type;
    std::string content;
  };
  // Fields are looked up by digest, not by position. The third layer states size 99 and type
  // "other" but gets 3 and the gzip type from the first entry for l1; the fourth gets the config
  // descriptor's 7 and type. The sizes are the stated ones: layer1 says 3 but holds 300003 bytes.
  const std::vector<Want> want = {
      {l1, 3, "application/vnd.oci.image.layer.v1.tar+gzip", layer1},
      {l2, 12, "application/vnd.oci.image.layer.v1.tar", layer2},
      {l1, 3, "application/vnd.oci.image.layer.v1.tar+gzip", layer1},
      {c, 7, "application/vnd.docker.container.image.v1+json", config},
  };
  ASSERT_EQ(layers->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Layer& layer = (*layers)[i];
    EXPECT_EQ(layer.digest.String(), want[i].digest);
    EXPECT_EQ(layer.size, want[i].size);
    EXPECT_EQ(layer.mediaType, want[i].media_type);
    // Streamed in small pieces, twice (a retry reopens it).
    for (int round = 0; round < 2; ++round) {
      // Open must give a new File positioned at the start each time; a shared position would leave
      // the second round empty.
      Result<File> file = layer.Open();
      ASSERT_TRUE(file.has_value()) << file.error().message;
      std::string content;
      std::vector<char> buf(4096);
      while (true) {
        Result<size_t> n = file->Read(buf);
        ASSERT_TRUE(n.has_value());
        // A read of zero bytes marks the end of the file.
        if (*n == 0) break;
        // A read may fill only part of the buffer, so just the first *n bytes count; the rest can
        // be left over from the piece before.
        content.append(buf.data(), *n);
      }
      EXPECT_EQ(content, want[i].content);
    }
  }

  // The configuration is described by what was read: its size is the real 37 bytes, not the 7 its
  // descriptor states, and its type is the OCI configuration type although the descriptor names
  // the Docker one.
  Result<ConfigBlob> blob = image->ReadConfig();
  ASSERT_TRUE(blob.has_value()) << blob.error().message;
  EXPECT_EQ(blob->digest.String(), c);
  EXPECT_EQ(blob->size, static_cast<int64_t>(config.size()));
  EXPECT_EQ(blob->mediaType, "application/vnd.oci.image.config.v1+json");
  EXPECT_EQ(blob->bytes, config);
}

TEST(SelectedImage, HoldsTheFirstSuccessfulManifestRead) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  const std::string digest = LayoutWriter::MissingDigest('f');
  const std::string path = layout.root() + "/blobs/sha256/" + digest.substr(7);
  layout.Index(IndexJson({Entry(kOciManifest, digest, Plat("linux", "amd64"))}));
  // The added "/." must not show up in later messages: the paths expected below are built from the
  // plain root.
  Result<ImageIndex> index = OpenLayout(layout.root() + "/.");
  ASSERT_TRUE(index.has_value());
  Result<SelectedImage> image = imageForPlatform(*index, "linux", "amd64");
  ASSERT_TRUE(image.has_value());

  // Missing at first: every request fails and holds nothing.
  const std::string missing = "open " + path + ": no such file or directory";
  // A failed read must not be remembered, or the requests after the file is written would keep
  // failing.
  EXPECT_EQ(ErrorText(image->RawManifest()), missing);
  EXPECT_EQ(ErrorText(image->ManifestDigest()), missing);
  EXPECT_EQ(ErrorText(image->ReadLayers()), missing);

  // Written later: parallel first requests all see the same bytes, and a
  // copy of the image shares what was read.
  const std::string first = "{\"schemaVersion\":2,\"config\":{},\"layers\":[]}";
  // The config member is empty on purpose. With no digest in it, the configuration path collapses
  // to the blobs directory, which explains the error expected at the end of this test.
  WriteFileOrDie(path, first);
  // Copied before any read has succeeded, so the sharing must come from state the two objects hold
  // in common, not from bytes copied along.
  SelectedImage copy = *image;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Odd threads ask the original and even ones the copy, which makes both compete for the first
    // read. Each thread writes its own element of a vector sized beforehand, so the results need
    // no lock.
    threads.emplace_back([&, i] { seen[i] = (i % 2 ? *image : copy).RawManifest().value_or("failed"); });
  }
  // The joins must come before the comparison; until then the threads may still be writing to
  // seen.
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, first);

  // Later changes and even removal of the file are not seen.
  std::filesystem::remove(path);
  // With the file gone, these values can only come from the bytes held since the first successful
  // read.
  EXPECT_EQ(image->RawManifest().value(), first);
  EXPECT_EQ(copy.Size().value(), static_cast<int64_t>(first.size()));
  // The configuration is read anew at each request.
  EXPECT_EQ(ErrorText(image->ReadConfig()),
            "read " + layout.root() + "/blobs: is a directory");
}

// Selection succeeds in these cases because the manifest is not read until asked for. An empty
// manifest reports "EOF" and a truncated one "unexpected EOF", unlike index.json, where empty text
// gives "unexpected end of JSON input".
TEST(SelectedImage, ReportsUndecodableManifests) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF"},
      {"{\"layers\":[", "unexpected EOF"},
      {"{\"config\":{\"digest\":\"sha256:12\"}}", "wrong number of hex digits for sha256: 12"},
      {"{\"layers\":[{\"data\":\"=\"}]}", "illegal base64 data at input byte 0"},
  };
  for (const auto& [manifest, message] : cases) {
    SCOPED_TRACE(manifest);
    std::string digest = layout.Blob(manifest);
    layout.Index(IndexJson({Entry(kOciManifest, digest, Plat("linux", "amd64"))}));
    Result<ImageIndex> index = OpenLayout(layout.root());
    ASSERT_TRUE(index.has_value());
    Result<SelectedImage> image = imageForPlatform(*index, "linux", "amd64");
    ASSERT_TRUE(image.has_value());
    // Layers and configuration are both found through the decoded manifest, so the three calls
    // must report the same error, without a prefix of their own.
    EXPECT_EQ(ErrorText(image->Manifest()), message);
    EXPECT_EQ(ErrorText(image->ReadLayers()), message);
    EXPECT_EQ(ErrorText(image->ReadConfig()), message);
  }
}

// A manifest or configuration is small: one longer than 64 MiB (here one
// without end) is refused before it fills memory. A named pipe anywhere in a
// layout is refused at once instead of waiting for a writer.
TEST(SelectedImage, BoundsWhatIsReadWholeAndRefusesNamedPipes) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  const std::string manifest_digest = LayoutWriter::MissingDigest('e');
  const std::string manifest_path = layout.root() + "/blobs/sha256/" + manifest_digest.substr(7);
  layout.Index(IndexJson({Entry(kOciManifest, manifest_digest, Plat("linux", "amd64"))}));
  Result<ImageIndex> index = OpenLayout(layout.root());
  ASSERT_TRUE(index.has_value());
  Result<SelectedImage> image = imageForPlatform(*index, "linux", "amd64");
  ASSERT_TRUE(image.has_value());
  // /dev/zero has no end and reports no useful size, so the limit of 64 * 1024 * 1024 = 67108864
  // bytes has to be applied while reading; a check of the file size beforehand would not catch it.
  std::filesystem::create_symlink("/dev/zero", manifest_path);
  EXPECT_EQ(ErrorText(image->RawManifest()),
            "read " + manifest_path + ": file larger than 67108864 bytes");

  const std::string config_digest = LayoutWriter::MissingDigest('c');
  const std::string config_path = layout.root() + "/blobs/sha256/" + config_digest.substr(7);
  const std::string layer_digest = LayoutWriter::MissingDigest('d');
  const std::string layer_path = layout.root() + "/blobs/sha256/" + layer_digest.substr(7);
  std::string manifest = "{\"config\":{\"digest\":\"" + config_digest + "\"},\"layers\":[{\"digest\":\"" +
                         layer_digest + "\"}]}";
  // The first image cannot get past its endless manifest, so a second, readable one is stored and
  // selected to reach the configuration and layer checks.
  std::string digest = layout.Blob(manifest);
  layout.Index(IndexJson({Entry(kOciManifest, digest, Plat("linux", "amd64"))}));
  index = OpenLayout(layout.root());
  ASSERT_TRUE(index.has_value());
  image = imageForPlatform(*index, "linux", "amd64");
  ASSERT_TRUE(image.has_value());
  std::filesystem::create_symlink("/dev/zero", config_path);
  EXPECT_EQ(ErrorText(image->ReadConfig()), "read " + config_path + ": file larger than 67108864 bytes");

  // The pipe is in place before ReadLayers runs, and that call still succeeds: it describes the
  // layers without opening their files. The refusal comes from Open.
  ASSERT_EQ(::mkfifo(layer_path.c_str(), 0600), 0);
  Result<std::vector<Layer>> layers = image->ReadLayers();
  ASSERT_TRUE(layers.has_value());
  ASSERT_EQ(layers->size(), 1u);
  // Opening a pipe for reading normally blocks until a writer appears, so the call goes through a
  // helper that is also given the pipe's path.
  EXPECT_EQ(testing::RunUnblockingFifo(layer_path, [&] { return ErrorText((*layers)[0].Open()); }),
            "open " + layer_path + ": is a named pipe");
  const std::string index_path = layout.root() + "/index.json";
  // mkfifo fails if the path exists, so the regular index.json has to go first.
  std::filesystem::remove(index_path);
  ASSERT_EQ(::mkfifo(index_path.c_str(), 0600), 0);
  // The prefix shows that the pipe passes the stat step and is refused when it is opened for
  // reading.
  EXPECT_EQ(testing::RunUnblockingFifo(index_path, [&] { return ErrorText(OpenLayout(layout.root())); }),
            "read OCI layout index: open " + index_path + ": is a named pipe");
}

TEST(ImageIndex, OpensDigestsAsImagesOrIndexes) {
  TempDir tmp;
  LayoutWriter layout(tmp.Sub("l"));
  const std::string m = layout.Blob("m");
  const std::string child = layout.Blob(IndexJson({}));
  layout.Index(IndexJson({Entry(kOciManifest, m), Entry(kDockerList, child)}));
  Result<ImageIndex> index = OpenLayout(layout.root());
  ASSERT_TRUE(index.has_value());
  Result<std::vector<Descriptor>> descriptors = index->Descriptors();
  ASSERT_TRUE(descriptors.has_value());
  ASSERT_EQ(descriptors->size(), 2u);
  // A missing platform member stays absent after decoding and does not become an empty platform.
  EXPECT_FALSE((*descriptors)[0].platform.has_value());

  // The media type of the index entry decides which call accepts a digest: the manifest opens only
  // as an image, the Docker list only as an index. The blob "m" is not valid JSON, so opening an
  // image does not depend on its content.
  EXPECT_TRUE(index->OpenImage(ParseDigest(m).value()).has_value());
  EXPECT_FALSE(index->OpenIndex(ParseDigest(m).value()).has_value());
  EXPECT_FALSE(index->OpenImage(ParseDigest(child).value()).has_value());
  Result<ImageIndex> opened = index->OpenIndex(ParseDigest(child).value());
  ASSERT_TRUE(opened.has_value());
  // The opened index exposes the stored text unchanged.
  EXPECT_EQ(opened->document(), IndexJson({}));
  // This digest is neither listed in the index nor stored as a blob.
  EXPECT_FALSE(index->OpenIndex(ParseDigest(LayoutWriter::MissingDigest('0')).value()).has_value());
}

// A lone index entry in index.json is followed one step and the nested index is chosen; otherwise
// index.json itself is. The chosen index must then list image manifests only, and a single
// unsuitable entry fails the whole selection.
TEST(SelectPlatformIndex, ChoosesTheIndexItsMediaTypeAndItsImages) {
  struct Want {
    std::string document = "";  // empty: an error is expected
    std::string media_type = "";
    std::vector<std::string> images = {};  // digests, in order
    std::string error = "";
  };
  struct Case {
    const char* name;
    // Writes the layout; returns what selection must give.
    std::function<Want(LayoutWriter&, const std::string& amd64, const std::string& arm64)> write;
  };
  const std::string bad_json = "{\"manifests\":[";
  // The parser's message is taken from the decoder itself, so the two decoding cases check how
  // selection wraps it and do not depend on its wording.
  const std::string json_error = DecodeImageIndexDocument(bad_json, json::Mode::kWholeDocument).error().message;
  const Case cases[] = {
      {"index.json names the platforms",
       [](LayoutWriter& l, const std::string& a, const std::string& b) {
         const std::string top = IndexJson({Entry(kOciManifest, a, Plat("linux", "amd64")),
                                            Entry(kOciManifest, b, Plat("linux", "arm64"))});
         l.Index(top);
         return Want{.document = top, .media_type = kOciIndex, .images = {a, b}};
       }},
      {"index.json without a media type",
       [](LayoutWriter& l, const std::string& a, const std::string&) {
         // Without a media type of its own, index.json is reported as an OCI index. The image
         // entry has no platform either, and selection accepts that.
         const std::string top = "{\"schemaVersion\":2,\"manifests\":[" + Entry(kOciManifest, a) + "]}";
         l.Index(top);
         return Want{.document = top, .media_type = kOciIndex, .images = {a}};
       }},
      {"index.json typed as a Docker list",
       [](LayoutWriter& l, const std::string& a, const std::string& b) {
         // Here the document states its own type and nothing points to it from outside, so that
         // type is kept.
         const std::string top = "{\"schemaVersion\":2,\"mediaType\":\"" + kDockerList + "\",\"manifests\":[" +
                                 Entry(kDockerManifest, a) + "," + Entry(kDockerManifest, b) + "]}";
         l.Index(top);
         return Want{.document = top, .media_type = kDockerList, .images = {a, b}};
       }},
      {"index.json names one OCI index",
       [](LayoutWriter& l, const std::string& a, const std::string& b) {
         // arm64 is listed before amd64 to show that images come back in document order, unsorted.
         const std::string nested = IndexJson({Entry(kOciManifest, b), Entry(kOciManifest, a)});
         l.Index(IndexJson({Entry(kOciIndex, l.Blob(nested))}));
         return Want{.document = nested, .media_type = kOciIndex, .images = {b, a}};
       }},
      {"index.json names one Docker list: the entry's type wins",
       [](LayoutWriter& l, const std::string& a, const std::string& b) {
         // IndexJson writes the OCI type into the nested text while the entry calls it a Docker
         // list, so the two sources disagree and the expected type tells which one is used.
         const std::string nested = IndexJson({Entry(kDockerManifest, a), Entry(kDockerManifest, b)});
         l.Index(IndexJson({Entry(kDockerList, l.Blob(nested))}));
         return Want{.document = nested, .media_type = kDockerList, .images = {a, b}};
       }},
      {"index.json names one image",
       [](LayoutWriter& l, const std::string& a, const std::string&) {
         // One entry alone is not enough to go a step down: it must be an index. A single image
         // leaves index.json as the choice.
         const std::string top = IndexJson({Entry(kOciManifest, a)});
         l.Index(top);
         return Want{.document = top, .media_type = kOciIndex, .images = {a}};
       }},
      {"index.json names two indexes",
       [](LayoutWriter& l, const std::string& a, const std::string& b) {
         // With two entries neither index is followed, and both are unsuitable as images. The
         // error names the first, so entries are judged in listed order.
         const std::string first = l.Blob(IndexJson({Entry(kOciManifest, a)}));
         l.Index(IndexJson({Entry(kOciIndex, first), Entry(kOciIndex, l.Blob(IndexJson({Entry(kOciManifest, b)})))}));
         return Want{.error = "OCI index entry " + first + " is itself an image index"};
       }},
      {"entry without a media type",
       [](LayoutWriter& l, const std::string& a, const std::string& b) {
         // The first entry is fine, yet the result is an error and not a shorter list of images.
         l.Index(IndexJson({Entry(kOciManifest, a), "{\"digest\":\"" + b + "\",\"size\":3}"}));
         return Want{.error = "OCI index entry " + b + " has media type \"\", not an image manifest"};
       }},
      {"index.json does not decode",
       [&](LayoutWriter& l, const std::string&, const std::string&) {
         l.Index(bad_json);
         return Want{.error = "read OCI index manifest: " + json_error};
       }},
      {"named index does not decode",
       [&](LayoutWriter& l, const std::string&, const std::string&) {
         // The message names the nested digest, which tells a broken nested index from a broken
         // index.json.
         const std::string nested = l.Blob(bad_json);
         l.Index(IndexJson({Entry(kOciIndex, nested)}));
         return Want{.error = "read OCI index " + nested + ": " + json_error};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LayoutWriter layout(tmp.Sub("l"));
    // Both blobs are stored for every case, used or not. They are plain text rather than
    // manifests, so choosing an index must not depend on decoding them.
    const Want want = c.write(layout, layout.Blob("amd64 manifest"), layout.Blob("arm64 manifest"));
    Result<ImageIndex> top = OpenLayout(layout.root());
    ASSERT_TRUE(top.has_value());
    Result<PlatformIndex> chosen = SelectPlatformIndex(*top);
    if (!want.error.empty()) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().message, want.error);
      continue;
    }
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(chosen->document, want.document);
    EXPECT_EQ(chosen->mediaType, want.media_type);
    // The digest belongs to the chosen text. For a nested index it equals the blob's name; for
    // index.json, which has no digest in the layout, it has to be computed.
    EXPECT_EQ(chosen->digest.String(), "sha256:" + Sha256Hex(want.document));
    std::vector<std::string> images;
    for (const SelectedImage& image : chosen->images) images.push_back(image.descriptor().digest.String());
    EXPECT_EQ(images, want.images);
  }
}

// Member names match in any letter case (SCHEMAVERSION, mediatype) and unknown members are
// skipped. A null leaves the field at its default, a repeated key keeps the last value ("a" ends
// as "c"), and a negative size is accepted.
TEST(DecodeImageIndexDocument, ReadsEveryDescriptorField) {
  const std::string hex(64, '1');
  const std::string document =
      "{\"SCHEMAVERSION\":2,\"mediatype\":\"m\",\"unknown\":[1,{\"x\":null}],\"annotations\":{\"k\":\"v\"},"
      "\"subject\":{\"digest\":\"sha256:" + hex + "\"},\"manifests\":[{\"mediaType\":null,\"size\":-3,"
      "\"digest\":\"sha256:" + hex + "\",\"data\":\"aGk=\",\"urls\":[\"u1\",\"u2\"],"
      "\"annotations\":{\"a\":\"b\",\"a\":\"c\"},\"platform\":{\"architecture\":\"arm\",\"os\":\"linux\","
      "\"os.version\":\"1\",\"os.features\":[\"f\"],\"variant\":\"v7\",\"features\":[\"g\",\"h\"]},"
      "\"artifactType\":\"t\"},{\"platform\":null}]}";
  Result<ImageIndexDocument> doc = DecodeImageIndexDocument(document, json::Mode::kWholeDocument);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->schemaVersion, 2);
  EXPECT_EQ(doc->mediaType, "m");
  EXPECT_EQ(doc->annotations, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(doc->subject.has_value());
  EXPECT_EQ(doc->subject->digest.hex, hex);
  ASSERT_EQ(doc->manifests.size(), 2u);
  const Descriptor& d = doc->manifests[0];
  EXPECT_EQ(d.mediaType, "");
  EXPECT_EQ(d.size, -3);
  EXPECT_EQ(d.digest.String(), "sha256:" + hex);
  // "aGk=" is base64 for the two bytes of "hi"; the field holds the decoded bytes.
  EXPECT_EQ(d.data, "hi");
  EXPECT_EQ(d.urls, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(d.annotations, (std::map<std::string, std::string>{{"a", "c"}}));
  ASSERT_TRUE(d.platform.has_value());
  EXPECT_EQ(d.platform->architecture, "arm");
  EXPECT_EQ(d.platform->os, "linux");
  EXPECT_EQ(d.platform->osVersion, "1");
  EXPECT_EQ(d.platform->osFeatures, (std::vector<std::string>{"f"}));
  EXPECT_EQ(d.platform->variant, "v7");
  EXPECT_EQ(d.platform->features, (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(d.artifactType, "t");
  EXPECT_FALSE(doc->manifests[1].platform.has_value());
  // An entry without a digest member decodes to an empty digest and is no error; selection passes
  // over such entries.
  EXPECT_TRUE(doc->manifests[1].digest.empty());
}

TEST(EncodeImageIndexDocument, WritesMembersInOrderAndOmitsEmptyOnes) {
  const Digest digest = ParseDigest("sha256:" + std::string(64, 'a')).value();
  const std::string digest_text = digest.String();
  Descriptor full;
  full.mediaType = kOciManifest;
  // The smallest 64-bit value checks the number writer at its limit: its magnitude does not fit a
  // positive int64_t, so code that negates it first would overflow.
  full.size = INT64_MIN;
  full.digest = digest;
  // The length is given because the data starts with a zero byte; built from the literal alone,
  // the string would be empty. The bytes 00 68 69 become "AGhp" in base64.
  full.data = std::string("\0hi", 3);
  // The line separator U+2028 is legal inside a JSON string, but the writer is expected to escape
  // it.
  full.urls = {"u1", "u\u2028"};
  full.annotations = {{"k", "v"}, {"<a>", "&"}};
  full.platform = DescriptorPlatform{"arm", "linux", "10.0", {"f1", "f2"}, "v7", {"g"}};
  full.artifactType = "application/example";
  Descriptor bare;
  bare.digest = digest;
  // A platform that is present but empty is still written, with its architecture and os as empty
  // strings. Compare the encoding of an absent platform, which leaves the member out.
  bare.platform = DescriptorPlatform{};
  ImageIndexDocument every;
  every.schemaVersion = 2;
  every.mediaType = kOciIndex;
  every.manifests = {full, bare};
  every.annotations = {{"b", "2"}, {"a", "\x01"}};
  every.subject = bare;
  struct Case {
    std::string name = "";
    ImageIndexDocument index = {};
    std::string want = "";
  };
  // The first case shows what a default document still writes: schemaVersion, mediaType and an
  // empty manifests array. Empty annotations and an absent subject are left out.
  const std::vector<Case> cases = {
      {.name = "empty", .want = R"({"schemaVersion":0,"mediaType":"","manifests":[]})"},
      {.name = "every member",
       .index = every,
       .want = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
               R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":-9223372036854775808,)"
               R"("digest":")" + digest_text + R"(","data":"AGhp","urls":["u1","u\u2028"],)"
               R"("annotations":{"\u003ca\u003e":"\u0026","k":"v"},"platform":{"architecture":"arm","os":"linux",)"
               R"("os.version":"10.0","os.features":["f1","f2"],"variant":"v7","features":["g"]},)"
               R"("artifactType":"application/example"},)"
               R"({"mediaType":"","size":0,"digest":")" + digest_text + R"(","platform":{"architecture":"","os":""}}],)"
               R"("annotations":{"a":"\u0001","b":"2"},)"
               R"("subject":{"mediaType":"","size":0,"digest":")" + digest_text +
               R"(","platform":{"architecture":"","os":""}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = EncodeImageIndexDocument(c.index);
    EXPECT_EQ(written, c.want);
    Result<ImageIndexDocument> read = DecodeImageIndexDocument(written, json::Mode::kWholeDocument);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The round trip compares encoded text, so it needs no equality operator on the structs and
    // also confirms that the escapes, the zero byte and the smallest integer survive decoding.
    EXPECT_EQ(EncodeImageIndexDocument(*read), written);
  }
}

}  // namespace
}  // namespace image

namespace image::testing {
namespace {

TEST(DecodeImageConfiguration, ReadsThePlatformAndHowTheImageRuns) {
  // "OS" in capitals still fills os, and a null Cmd gives an empty list. Entrypoint, Cmd and
  // Labels sit under the inner config object but end up directly in the decoded struct; rootfs and
  // WorkingDir are accepted alongside them.
  auto config = DecodeImageConfiguration(
      R"({"created":"2026-01-01T00:00:00Z","architecture":"arm64","variant":"v8","OS":"linux",)"
      R"("config":{"Entrypoint":["/plinthcove","--serve"],"Cmd":null,"Labels":{"org.opencontainers.image.version":"v1"},)"
      R"("WorkingDir":"/"},"rootfs":{"type":"layers","diff_ids":[]}})");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->created, "2026-01-01T00:00:00Z");
  EXPECT_EQ(config->architecture, "arm64");
  EXPECT_EQ(config->os, "linux");
  EXPECT_EQ(config->variant, "v8");
  EXPECT_EQ(config->entrypoint, (std::vector<std::string>{"/plinthcove", "--serve"}));
  EXPECT_TRUE(config->cmd.empty());
  EXPECT_EQ(config->labels, (std::map<std::string, std::string>{{"org.opencontainers.image.version", "v1"}}));

  struct Case {
    std::string name, document, want;
  };
  // Errors come back without a prefix and name the nested path, config.Entrypoint. The second case
  // shows that the text must hold a single JSON value, as index.json must and a manifest need not.
  const Case failures[] = {
      {.name = "entrypoint as a string",
       .document = R"({"config":{"Entrypoint":"/plinthcove"}})",
       .want = "json: cannot unmarshal string into field config.Entrypoint of type array"},
      {.name = "two documents", .document = "{} {}", .want = "invalid character '{' after top-level value"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    auto got = DecodeImageConfiguration(c.document);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

}  // namespace
}  // namespace image::testing
