/*
 * Tests reading one container layer as a stream and working out what it does to a single target
 * path, then folding such effects over a stack of layers. ScanInPieces starts a scan, feeds it the
 * layer in pieces of a chosen size, finishes it and returns an Outcome, whose Describe text the
 * tables compare as a whole. RunScanCases repeats a plain tar row for three compressions and six
 * piece sizes, so a result that depends on where the input is cut fails. FoldLayers scans whole
 * layers the same way and hands their effects, lowest first, to FoldLayerEffects.
 */
#include "oci/oci_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image {
namespace {

using testing::Gzip;
using testing::GzipMembers;
using testing::ReadFileOrDie;
using testing::TarChecksum;
using testing::TarEndMarker;
using testing::TarHeaderBlock;
using testing::TarHeaderRecipe;
using testing::TarWriter;
using testing::TempDir;
using testing::Zstd;
using testing::ZstdFrames;
using testing::ZstdSkippableFrame;

constexpr char kTarget[] = "/plinthcove";

// The switch has no default, so compilers that check enum switches can point out an enumerator
// without a name; the question mark covers a value outside the enumerators.
std::string KindName(LayerEntryKind kind) {
  switch (kind) {
    case LayerEntryKind::kNone:
      return "nothing";
    case LayerEntryKind::kRegular:
      return "regular";
    case LayerEntryKind::kDirectory:
      return "directory";
    case LayerEntryKind::kSymbolicLink:
      return "symbolic link";
    case LayerEntryKind::kHardLink:
      return "hard link";
    case LayerEntryKind::kDevice:
      return "device";
    case LayerEntryKind::kFifo:
      return "fifo";
    case LayerEntryKind::kOther:
      return "other";
    case LayerEntryKind::kUnreachable:
      return "unreachable";
  }
  return "?";
}

// One line for an effect and the content the scan wrote, so that table rows
// state the whole outcome: "regular 6 \"binary\"", "nothing; hides
// \"plinthcove\" (whiteout \".wh.plinthcove\")", "unreachable by \"opt\"".
std::string DescribeEffect(const LayerEffect& effect, const std::string& content) {
  std::string out = KindName(effect.kind);
  switch (effect.kind) {
    case LayerEntryKind::kRegular:
      out += " " + std::to_string(effect.size) + " " + Quote(content);
      break;
    case LayerEntryKind::kSymbolicLink:
    case LayerEntryKind::kHardLink:
      out += " to " + Quote(effect.link_target);
      break;
    case LayerEntryKind::kOther:
      // The cast keeps a type flag of 0x80 or above from turning negative where char is signed.
      out += " " + QuoteByte(static_cast<unsigned char>(effect.type_flag));
      break;
    case LayerEntryKind::kUnreachable:
      // The entry is the name as the archive spells it and the path its cleaned form, so a row can
      // read: by "./opt/app" at "opt/app".
      out += " by " + Quote(effect.blocking_entry) + " at " + Quote(effect.blocking_path);
      break;
    default:
      break;
  }
  // Hiding is independent of the kind: a layer can hide the lower layers' target and still bring
  // its own, as when a whiteout and a new file share a layer. A reason other than a whiteout is
  // printed as replaced, which means that a non-directory took the place of an ancestor.
  if (effect.hiding != LowerHiding::kNone) {
    out += "; hides " + Quote(effect.hidden_path) +
           (effect.hiding == LowerHiding::kWhiteout ? " (whiteout " : " (replaced ") + Quote(effect.hiding_entry) +
           ")";
  }
  // Lists the ancestors that have directory entries in the layer. One that is merely implied by a
  // longer name does not appear, so a lone opt/app/plinthcove lists neither opt nor opt/app.
  if (!effect.directory_ancestors.empty()) {
    out += "; directories " + JoinStrings(effect.directory_ancestors, " ");
  }
  return out;
}

// The result of one scan together with what reached the destination. Describe turns either case
// into one string, so a table can expect a success or an error through the same comparison.
struct Outcome {
  Result<LayerEffect> effect;
  std::string content;  // what the last destination file holds
  int files = 0;        // destination files asked for
  std::string Describe() const {
    return effect ? DescribeEffect(*effect, content) : "error: " + effect.error().message;
  }
};

// Scans `layer` in pieces of `chunk` bytes (all at once for 0); the content
// goes to files of a fresh directory.
Outcome ScanInPieces(const std::string& layer, LayerCompression compression, size_t chunk,
                     const std::string& target = kTarget, const LayerScanOptions& options = {}) {
  // Declared before the scan, as are the counter and the path that the factory captures by
  // reference, so they outlive it.
  TempDir dir;
  int files = 0;
  std::string last;
  ContentFactory factory = [&]() -> Result<File> {
    last = dir.Sub("content-" + std::to_string(++files));
    return File::Create(last, 0600);
  };
  Result<LayerScan> scan = LayerScan::Start(compression, target, factory, options);
  if (!scan) return {Fail(scan.error()), "", 0};
  Result<void> written = Ok();
  // For a whole scan the step is the layer's size, raised to 1 for an empty layer so that it stays
  // positive; an empty layer gets no Write at all, just Finish. With pieces of 511, a layer of
  // 1536 bytes is cut at 511, 1022 and 1533, and the last piece holds 3 bytes because substr stops
  // at the end.
  const size_t step = chunk == 0 ? std::max<size_t>(layer.size(), 1) : chunk;
  for (size_t pos = 0; pos < layer.size() && written; pos += step) {
    written = scan->Write(std::string_view(layer).substr(pos, step));
  }
  // Finish runs only if the writes succeeded; otherwise the write error is the outcome. Braced
  // initializers are evaluated from left to right, so files is read after Finish has returned and
  // counts requests made up to then.
  Outcome outcome{written ? scan->Finish() : Result<LayerEffect>(Fail(written.error())), "", files};
  // The path stays empty when the factory was not called, and then there is no file to read. The
  // reading has to happen here, while the temporary directory is still in scope.
  if (!last.empty()) outcome.content = ReadFileOrDie(last);
  return outcome;
}

std::string Compress(const std::string& tar, LayerCompression compression) {
  switch (compression) {
    case LayerCompression::kNone:
      return tar;
    case LayerCompression::kGzip:
      return Gzip(tar);
    case LayerCompression::kZstd:
      return Zstd(tar);
  }
  return tar;
}

const char* CompressionName(LayerCompression compression) {
  switch (compression) {
    case LayerCompression::kNone:
      return "tar";
    case LayerCompression::kGzip:
      return "gzip";
    case LayerCompression::kZstd:
      return "zstd";
  }
  return "?";
}

// RunScanCases and the size limit test loop over this list. A compression added here needs its own
// branch in Compress, whose final return would otherwise pass the tar through unchanged.
constexpr LayerCompression kCompressions[] = {LayerCompression::kNone, LayerCompression::kGzip,
                                              LayerCompression::kZstd};
// Whole, byte by byte, and pieces that cut headers and contents anywhere.
constexpr size_t kChunks[] = {0, 1, 7, 511, 513, 70000};

// One archive with the description expected of its scan. The tar is kept uncompressed, as
// RunScanCases compresses it itself; target comes last so that a row can leave it out and get
// kTarget.
struct ScanCase {
  std::string name;
  std::string tar;
  std::string want;
  std::string target = kTarget;
};

// Runs every case with every compression and every piece size: the outcome
// is the same whichever way the bytes arrive.
void RunScanCases(const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (LayerCompression compression : kCompressions) {
      SCOPED_TRACE(CompressionName(compression));
      // Compressed once and reused for the six piece sizes, so a row costs 18 scans but not 18
      // compressions.
      const std::string layer = Compress(c.tar, compression);
      for (size_t chunk : kChunks) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        EXPECT_EQ(ScanInPieces(layer, compression, chunk, c.target).Describe(), c.want);
      }
    }
  }
}

// The standard checksum of a header block: unsigned bytes, the checksum field as spaces.
uint64_t UnsignedHeaderSum(const std::string& block) {
  uint64_t sum = 0;
  // The conditional covers bytes 148 to 155, the checksum field itself, which counts as eight
  // spaces of 32; a block of 512 zero bytes therefore sums to 256. The cast to unsigned char keeps
  // bytes of 0x80 and above from being subtracted where char is signed.
  for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(block[i]);
  return sum;
}

TEST(LayerCompressionOf, MapsLayerMediaTypes) {
  struct Case {
    std::string media_type;
    std::string want;  // the compression's name, or the error
  };
  // The match is exact: an upper-case TAR or an added parameter such as charset is refused, not
  // normalised. The two Docker types spell gzip with a dot where the OCI types use a plus sign,
  // and an OCI layer type without a suffix means a plain tar.
  const std::vector<Case> cases = {
      {"application/vnd.oci.image.layer.v1.tar", "tar"},
      {"application/vnd.oci.image.layer.v1.tar+gzip", "gzip"},
      {"application/vnd.oci.image.layer.v1.tar+zstd", "zstd"},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", "tar"},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", "gzip"},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", "zstd"},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", "gzip"},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", "gzip"},
      {"application/vnd.oci.image.layer.v1.tar+bzip2",
       "unsupported layer media type \"application/vnd.oci.image.layer.v1.tar+bzip2\""},
      {"application/vnd.oci.image.layer.v1.TAR+gzip",
       "unsupported layer media type \"application/vnd.oci.image.layer.v1.TAR+gzip\""},
      {"application/vnd.oci.image.layer.v1.tar+gzip; charset=x",
       "unsupported layer media type \"application/vnd.oci.image.layer.v1.tar+gzip; charset=x\""},
      {"application/vnd.oci.image.config.v1+json",
       "unsupported layer media type \"application/vnd.oci.image.config.v1+json\""},
      {"", "unsupported layer media type \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_type);
    Result<LayerCompression> got = LayerCompressionOf(c.media_type);
    EXPECT_EQ(got ? std::string(CompressionName(*got)) : got.error().message, c.want);
  }
}

TEST(LayerScan, RefusesTargetsThatAreNotCleanAbsolutePaths) {
  // The path has to start with exactly one slash, name something below the root and contain no .,
  // .. or empty segment; a final slash is refused too. Start makes this check before a byte of the
  // layer is seen.
  for (const std::string target : {"plinthcove", "/", "", "//plinthcove", "/a/../plinthcove", "/plinthcove/",
                                   "/./plinthcove", "./plinthcove"}) {
    SCOPED_TRACE(target);
    Result<LayerScan> scan = LayerScan::Start(LayerCompression::kNone, target, nullptr);
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().message, "target path " + Quote(target) + " is not a clean absolute path below \"/\"");
  }
}

TEST(LayerScan, FindsWhatTheLayerLeavesAtTheTarget) {
  // The literal is split because a hex escape takes in as many hex digits as follow: unsplit, it
  // would swallow the E of ELF. The text is 1 + 11 = 12 bytes, the size the first row expects.
  const std::string binary = "\x7f" "ELF binary\n";
  // Entry names are cleaned before the comparison, and the last entry for the target decides,
  // whatever kinds came before. Types 1 to 6 carry no data even with a size in the header, so the
  // next header follows at once: skipping 600 bytes for the first such entry would pass over two
  // blocks, the headers of s and c. Type S does have data, which is skipped by its size. An entry
  // below the target makes the target a directory without an entry of its own.
  RunScanCases({
      {"file", TarWriter().Directory("./").File("./plinthcove", binary).Archive(),
       "regular 12 \"\\x7fELF binary\\n\"; directories ."},
      {"name without ./", TarWriter().File("plinthcove", "b").Archive(), "regular 1 \"b\""},
      {"absolute name", TarWriter().File("/plinthcove", "b").Archive(), "regular 1 \"b\""},
      {"name cleaned", TarWriter().File(".//./plinthcove", "b").Archive(), "regular 1 \"b\""},
      {"empty file", TarWriter().File("plinthcove", "").Archive(), "regular 0 \"\""},
      {"contiguous file type", TarWriter().Add({.name = "plinthcove", .type = '7', .content = "c"}).Archive(),
       "regular 1 \"c\""},
      {"old regular type NUL", TarWriter().Add({.name = "plinthcove", .type = '\0', .content = "n"}).Archive(),
       "regular 1 \"n\""},
      {"old type NUL with a final slash is a directory",
       TarWriter().Add({.name = "plinthcove/", .type = '\0'}).Archive(), "directory"},
      {"content of other entries skipped",
       TarWriter().File("a", std::string(5000, 'a')).File("plinthcove", "b").File("z", std::string(700, 'z')).Archive(),
       "regular 1 \"b\""},
      {"absent", TarWriter().File("plinthcove2", "x").File("plinthcov", "y").File("a/plinthcove", "z").Archive(),
       "nothing"},
      {"empty layer", TarEndMarker(), "nothing"},
      {"appears twice: the last wins", TarWriter().File("plinthcove", "first").File("./plinthcove", "two").Archive(),
       "regular 3 \"two\""},
      {"file then directory", TarWriter().File("plinthcove", "x").Directory("plinthcove").Archive(), "directory"},
      {"directory then file", TarWriter().Directory("plinthcove/").File("plinthcove", "x").Archive(),
       "regular 1 \"x\""},
      {"directory", TarWriter().Directory("plinthcove/").Archive(), "directory"},
      {"directory implied by an entry below", TarWriter().File("plinthcove/x", "1").Archive(), "directory"},
      {"file then an entry below", TarWriter().File("plinthcove", "1").File("plinthcove/x", "2").Archive(),
       "directory"},
      {"symbolic link", TarWriter().Symlink("plinthcove", "bin/plinthcove").Archive(),
       "symbolic link to \"bin/plinthcove\""},
      {"hard link", TarWriter().File("bin/p", "x").HardLink("plinthcove", "bin/p").Archive(),
       "hard link to \"bin/p\""},
      {"links, devices, FIFOs and directories with a size have no content",
       TarWriter()
           .Add({.name = "l", .type = '1', .link = "x", .size = 600})
           .Add({.name = "s", .type = '2', .link = "x", .size = 513})
           .Add({.name = "c", .type = '3', .size = 512})
           .Add({.name = "b", .type = '4', .size = 1})
           .Add({.name = "d", .type = '5', .size = 1024})
           .Add({.name = "f", .type = '6', .size = 2})
           .Add({.name = "plinthcove", .type = '1', .link = "l", .size = 100})
           .Archive(),
       "hard link to \"l\""},
      {"character device", TarWriter().Device("plinthcove", '3').Archive(), "device"},
      {"block device", TarWriter().Device("plinthcove", '4').Archive(), "device"},
      {"fifo", TarWriter().Fifo("plinthcove").Archive(), "fifo"},
      {"other type, content skipped", TarWriter().Add({.name = "plinthcove", .type = 'S', .content = "sparse"}).Archive(),
       "other 'S'"},
      {"link made a file again", TarWriter().Symlink("plinthcove", "x").File("plinthcove", "f").Archive(),
       "regular 1 \"f\""},
      {"file made a link", TarWriter().File("plinthcove", "f").Symlink("plinthcove", "x").Archive(),
       "symbolic link to \"x\""},
  });
}

// A whiteout acts on the layers below and not on its own, so a file in the same layer survives
// whether it comes before or after, and the hiding is recorded beside it.
TEST(LayerScan, AppliesWhiteoutsToLowerLayersOnly) {
  const std::string deep = "/opt/app/plinthcove";
  // The hidden path reported is the highest one: with whiteouts for opt/app/plinthcove, opt and
  // opt/app in that order, opt stays although it is not the last. An opaque marker hides what
  // lower layers hold in its directory, so the hidden path is the marker's child on the way to the
  // target: a marker in opt hides opt/app. A marker or whiteout inside the target hides nothing at
  // the target's own path but shows that the target is a directory. Other names that begin with
  // .wh..wh. have no effect.
  RunScanCases({
      {"whiteout of the target", TarWriter().Whiteout("plinthcove").Archive(),
       "nothing; hides \"plinthcove\" (whiteout \".wh.plinthcove\")"},
      {"whiteout named with ./", TarWriter().File("./.wh.plinthcove", "").Archive(),
       "nothing; hides \"plinthcove\" (whiteout \"./.wh.plinthcove\")"},
      {"whiteout then file", TarWriter().Whiteout("plinthcove").File("plinthcove", "new").Archive(),
       "regular 3 \"new\"; hides \"plinthcove\" (whiteout \".wh.plinthcove\")"},
      {"file then whiteout", TarWriter().File("plinthcove", "new").Whiteout("plinthcove").Archive(),
       "regular 3 \"new\"; hides \"plinthcove\" (whiteout \".wh.plinthcove\")"},
      {"whiteout of a sibling", TarWriter().Whiteout("plinthcove2").Whiteout("plinthcov").Archive(), "nothing"},
      {"whiteout of an ancestor", TarWriter().Whiteout("opt").Archive(), "nothing; hides \"opt\" (whiteout \".wh.opt\")",
       deep},
      {"whiteout of a deeper ancestor", TarWriter().Whiteout("opt/app").Archive(),
       "nothing; hides \"opt/app\" (whiteout \"opt/.wh.app\")", deep},
      {"the highest hidden path is kept", TarWriter().Whiteout("opt/app/plinthcove").Whiteout("opt").Whiteout("opt/app").Archive(),
       "nothing; hides \"opt\" (whiteout \".wh.opt\")", deep},
      {"whiteout below the target makes it a directory", TarWriter().Whiteout("opt/app/plinthcove/x").Archive(),
       "directory", deep},
      {"opaque marker of the parent", TarWriter().Opaque("opt/app").Archive(),
       "nothing; hides \"opt/app/plinthcove\" (whiteout \"opt/app/.wh..wh..opq\")", deep},
      {"opaque marker of a higher ancestor", TarWriter().Opaque("opt").Archive(),
       "nothing; hides \"opt/app\" (whiteout \"opt/.wh..wh..opq\")", deep},
      {"opaque marker of the root", TarWriter().File("./.wh..wh..opq", "").Archive(),
       "nothing; hides \"plinthcove\" (whiteout \"./.wh..wh..opq\")"},
      {"opaque marker and file in the same layer, either order",
       TarWriter().Directory("opt/app/").File("opt/app/plinthcove", "v2").Opaque("opt/app").Archive(),
       "regular 2 \"v2\"; hides \"opt/app/plinthcove\" (whiteout \"opt/app/.wh..wh..opq\"); directories opt/app", deep},
      {"opaque marker of the target makes it a directory", TarWriter().Opaque("plinthcove").Archive(), "directory"},
      {"opaque marker of a sibling", TarWriter().Opaque("opt/other").Archive(), "nothing", deep},
      {"other .wh..wh. names are skipped",
       TarWriter().File(".wh..wh.plnk", "").File("opt/.wh..wh.plinthcove", "").File(".wh..wh..opq2", "").Archive(),
       "nothing"},
      {"whiteout entries are never files", TarWriter().File(".wh.plinthcove", "not me").Archive(), "nothing",
       "/.wh.plinthcove"},
  });
}

// A link or file in the place of an ancestor has two effects, shown side by side in the rows: the
// lower layers' tree there is replaced, and the target can't be reached through it.
TEST(LayerScan, NotesAncestorsThatAreNotDirectories) {
  const std::string deep = "/opt/app/plinthcove";
  // The block is lifted by a directory entry for the same path or by an entry for the target
  // itself, but not by a directory below the link. The hiding stays in either case, because the
  // lower directory was replaced. Whiteouts and replacements compete for the highest hidden path:
  // a link at opt/app with a whiteout of opt reports opt as hidden, while the blocking entry
  // remains opt/app.
  RunScanCases({
      {"symbolic link ancestor", TarWriter().Symlink("opt", "/usr/local").Archive(),
       "unreachable by \"opt\" at \"opt\"; hides \"opt\" (replaced \"opt\")", deep},
      {"file ancestor named with ./", TarWriter().File("./opt/app", "x").Archive(),
       "unreachable by \"./opt/app\" at \"opt/app\"; hides \"opt/app\" (replaced \"./opt/app\")", deep},
      {"file below a link ancestor", TarWriter().Symlink("opt", "/usr").File("opt/app/plinthcove", "x").Archive(),
       "regular 1 \"x\"; hides \"opt\" (replaced \"opt\")", deep},
      {"link ancestor made a directory again", TarWriter().Symlink("opt", "/usr").Directory("opt/").Archive(),
       "nothing; hides \"opt\" (replaced \"opt\"); directories opt", deep},
      {"a directory below the link does not restore it",
       TarWriter().Symlink("opt", "/usr").Directory("opt/app").Archive(),
       "unreachable by \"opt\" at \"opt\"; hides \"opt\" (replaced \"opt\"); directories opt/app", deep},
      {"directory ancestors merge", TarWriter().Directory("opt").File("opt/app/plinthcove", "x").Directory("opt/app").Archive(),
       "regular 1 \"x\"; directories opt opt/app", deep},
      {"a whiteout higher up leaves the layer's own link",
       TarWriter().Symlink("opt/app", "x").Whiteout("opt").Archive(),
       "unreachable by \"opt/app\" at \"opt/app\"; hides \"opt\" (whiteout \".wh.opt\")", deep},
  });
}

TEST(LayerScan, ReadsLongNamesSizesAndHeaderVariants) {
  // 120 bytes do not fit the 100-byte name field of a tar header, so the full name has to travel
  // in a GNU or PAX record. The GNU row puts the first 100 bytes in the header, which must lose to
  // the long name.
  const std::string long_dir = std::string(120, 'd');
  const std::string long_target = "/" + long_dir + "/plinthcove";
  // As unsigned bytes the four e9 count 233 each, as signed ones -23, so the two ways of summing
  // this header differ by 4 x 256 = 1024. Both sums have to be accepted.
  const std::string signed_name = "\xe9\xe9\xe9\xe9plinthcove";
  // A value from a long-name or PAX record replaces the header's field for the next entry and then
  // lapses: of a and b after a path record, a alone becomes the target. PAX beats GNU, and an
  // empty PAX value counts as no value. A header in GNU format ignores the bytes where ustar keeps
  // its prefix, so the name stays plinthcove and not opt/plinthcove. The last rows end the stream
  // with no zero block, with one, or with one and 188 more zero bytes, and still count as complete
  // archives.
  RunScanCases({
      {"GNU long name", TarWriter().GnuLong(long_dir + "/plinthcove").File(long_dir.substr(0, 100), "gnu").Archive(),
       "regular 3 \"gnu\"", long_target},
      {"GNU long link name",
       TarWriter().GnuLong(long_dir + "/x", 'K').Symlink("plinthcove", "short").Archive(),
       "symbolic link to \"" + long_dir + "/x\""},
      {"PAX path", TarWriter().Pax({{"path", long_dir + "/plinthcove"}}).File("PaxHeaders/short", "pax").Archive(),
       "regular 3 \"pax\"", long_target},
      {"PAX path wins over a GNU long name",
       TarWriter().GnuLong("elsewhere").Pax({{"path", "plinthcove"}}).File("x", "p").Archive(), "regular 1 \"p\""},
      {"PAX linkpath", TarWriter().Pax({{"linkpath", long_dir}}).Symlink("plinthcove", "short").Archive(),
       "symbolic link to \"" + long_dir + "\""},
      {"PAX size wins over the header's",
       TarWriter().Pax({{"mtime", "1.5"}, {"size", "5"}}).Add({.name = "plinthcove", .content = "12345", .size = 0})
           .Archive(),
       "regular 5 \"12345\""},
      {"PAX records apply to the next entry only",
       TarWriter().Pax({{"path", "plinthcove"}}).File("a", "1").File("b", "2").Archive(), "regular 1 \"1\""},
      {"empty PAX values leave the header's fields",
       TarWriter().Pax({{"path", ""}, {"size", ""}}).File("plinthcove", "h").Archive(), "regular 1 \"h\""},
      {"global PAX header skipped", TarWriter().Pax({{"path", "plinthcove"}}, 'g').File("a", "1").Archive(),
       "nothing"},
      {"ustar prefix", TarWriter().Add({.name = "plinthcove", .content = "u", .prefix = "opt/app"}).Archive(),
       "regular 1 \"u\"", "/opt/app/plinthcove"},
      {"GNU header has no prefix",
       TarWriter().Add({.name = "plinthcove", .content = "g", .prefix = "opt", .gnu_magic = true}).Archive(),
       "regular 1 \"g\""},
      {"base-256 size", TarWriter().Add({.name = "plinthcove", .content = "b256", .base256_size = true}).Archive(),
       "regular 4 \"b256\""},
      {"signed checksum", TarWriter().Add({.name = signed_name, .content = "s", .checksum = TarChecksum::kSigned}).Archive(),
       "regular 1 \"s\"", "/" + signed_name},
      {"unsigned checksum with high bytes", TarWriter().File(signed_name, "u").Archive(), "regular 1 \"u\"",
       "/" + signed_name},
      {"bytes after the end marker ignored", TarWriter().File("plinthcove", "e").Archive() + "garbage\xff" +
                                                  TarHeaderBlock({.name = "plinthcove", .content = "late"}),
       "regular 1 \"e\""},
      {"the stream's end between entries ends the archive", TarWriter().File("plinthcove", "n").bytes(),
       "regular 1 \"n\""},
      {"an empty stream is an empty archive", "", "nothing"},
      {"one zero block at the end", TarWriter().File("plinthcove", "z").bytes() + std::string(512, '\0'),
       "regular 1 \"z\""},
      {"a short zero block after the first", TarWriter().File("plinthcove", "z").bytes() + std::string(700, '\0'),
       "regular 1 \"z\""},
  });
}

// An error names a header by its byte offset in the expanded tar or an entry by its name as
// spelled, so the text is the same for the three compressions and however the input is cut.
TEST(LayerScan, RefusesBrokenArchives) {
  const TarHeaderRecipe bad_sum{.name = "plinthcove", .content = "x", .checksum = TarChecksum::kWrong};
  const std::string bad_sum_block = TarHeaderBlock(bad_sum);
  // The sum counts the checksum field as spaces, so it can be taken from the finished block
  // although the stored value is wrong. The first row expects that stored value to be one higher.
  const uint64_t sum = UnsignedHeaderSum(bad_sum_block);
  const std::string bad_sum_field = TarHeaderBlock({.name = "plinthcove", .checksum_field = "12x4567 "});
  const std::string bad_size_field = TarHeaderBlock({.name = "plinthcove", .size_field = "0000000009 "});
  // In a base-256 field the top bit marks the encoding and the next one the sign, so a first byte
  // of c0 gives a negative number. The explicit length of 12 keeps the NUL bytes, at which a plain
  // C string would end.
  const std::string negative_size =
      TarHeaderBlock({.name = "plinthcove", .size_field = std::string("\xc0\0\0\0\0\0\0\0\0\0\0\x01", 12)});
  // The 80 in the fourth byte has eight bytes after it, which makes the size 2^71. Its low 64 bits
  // are zero, so a reader that dropped the overflow would take the entry for an empty one.
  const std::string huge_size =
      TarHeaderBlock({.name = "plinthcove", .size_field = std::string("\x80\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00", 12)});
  // A header block and one padded content block, 1024 bytes, so a fault placed right after it is
  // reported at byte 1024 and not 0.
  const std::string one_entry = TarWriter().File("a", "1").bytes();
  // The cuts follow from the 512-byte header: 522 leaves 10 content bytes, 812 leaves 300, and 600
  // leaves 88, which hold the 3 content bytes and part of the padding. The entry of size 5000 has
  // its 3 bytes and the 1024-byte end marker behind it, hence 1027. The long name of 300 is stored
  // with a final NUL, hence 301. A .. segment is refused even in an entry after the target. The
  // PAX record marked 8 is 9 bytes long; the one marked 9 has the right length but no equals sign.
  RunScanCases({
      {"bad checksum", one_entry + bad_sum_block + TarEndMarker(),
       "error: tar header at byte 1024 has checksum " + std::to_string(sum + 1) + ", computed " + std::to_string(sum)},
      {"garbage instead of a header", std::string(512, 'g') + TarEndMarker(),
       "error: tar header at byte 0 has an invalid checksum field"},
      {"invalid checksum field", bad_sum_field + TarEndMarker(), "error: tar header at byte 0 has an invalid checksum field"},
      {"invalid size field", bad_size_field + TarEndMarker(), "error: tar header at byte 0 has an invalid size field"},
      {"negative base-256 size", negative_size + TarEndMarker(), "error: tar header at byte 0 has an invalid size field"},
      {"base-256 size past 2^63", huge_size + TarEndMarker(), "error: tar header at byte 0 has an invalid size field"},
      {"truncated header", one_entry + TarWriter().File("plinthcove", "x").bytes().substr(0, 100),
       "error: tar header at byte 1024 ends after 100 of 512 bytes"},
      {"truncated content", TarWriter().File("plinthcove", std::string(512, 'c')).bytes().substr(0, 522),
       "error: tar entry \"plinthcove\" ends after 10 of 512 bytes"},
      {"truncated content of a skipped entry", TarWriter().File("other", std::string(600, 'c')).bytes().substr(0, 812),
       "error: tar entry \"other\" ends after 300 of 600 bytes"},
      {"entry size past the layer",
       TarWriter().Add({.name = "plinthcove", .content = "abc", .size = 5000, .pad = false}).Archive(),
       "error: tar entry \"plinthcove\" ends after 1027 of 5000 bytes"},
      {"truncated padding", TarWriter().File("plinthcove", "abc").bytes().substr(0, 600),
       "error: tar entry \"plinthcove\" ends inside its padding"},
      {"truncated long name", TarWriter().GnuLong(std::string(300, 'n')).bytes().substr(0, 612),
       "error: tar entry \"././@LongLink\" ends after 100 of 301 bytes"},
      {"lone zero block", one_entry + std::string(512, '\0') + TarWriter().File("plinthcove", "x").Archive(),
       "error: tar has a lone zero block at byte 1024"},
      {"lone zero block before a short block", one_entry + std::string(512, '\0') + "x",
       "error: tar has a lone zero block at byte 1024"},
      {"dot-dot name", TarWriter().File("../plinthcove", "x").Archive(),
       "error: tar entry \"../plinthcove\" has a \"..\" segment"},
      {"dot-dot inside a name", TarWriter().File("./a/../plinthcove", "x").Archive(),
       "error: tar entry \"./a/../plinthcove\" has a \"..\" segment"},
      {"dot-dot at the end", TarWriter().Directory("a/..").Archive(), "error: tar entry \"a/..\" has a \"..\" segment"},
      {"dot-dot through a PAX path", TarWriter().Pax({{"path", "x/../../etc"}}).File("x", "1").Archive(),
       "error: tar entry \"x/../../etc\" has a \"..\" segment"},
      {"dot-dot in an unrelated entry", TarWriter().File("plinthcove", "x").File("/../../etc/passwd", "x").Archive(),
       "error: tar entry \"/../../etc/passwd\" has a \"..\" segment"},
      {"whiteout without a name", TarWriter().File("a/.wh.", "").Archive(),
       "error: tar entry \"a/.wh.\" is a whiteout without a file name"},
      {"whiteout of dot", TarWriter().File(".wh..", "").Archive(),
       "error: tar entry \".wh..\" is a whiteout without a file name"},
      {"long name too long", TarWriter().Add({.name = "././@LongLink", .type = 'L', .size = 1048577}).Archive(),
       "error: tar header at byte 0 (type 'L') holds 1048577 bytes, more than 1048576"},
      {"malformed PAX record", TarWriter().Add({.name = "p", .type = 'x', .content = "8 path=x\n"}).File("a", "").Archive(),
       "error: tar header at byte 0 (type 'x') has a malformed record"},
      {"PAX record without =", TarWriter().Add({.name = "p", .type = 'x', .content = "9 pathxy\n"}).File("a", "").Archive(),
       "error: tar header at byte 0 (type 'x') has a malformed record"},
      {"PAX records with trailing NULs",
       TarWriter().Add({.name = "p", .type = 'x', .content = testing::PaxRecord("path", "a") + '\0'}).File("a", "")
           .Archive(),
       "error: tar header at byte 0 (type 'x') has a malformed record"},
      {"PAX path with a NUL", TarWriter().Pax({{"path", std::string("a\0b", 3)}}).File("a", "").Archive(),
       "error: tar header at byte 0 (type 'x') has a malformed record"},
      {"PAX size not a number", TarWriter().Pax({{"size", "-1"}}).File("a", "").Archive(),
       "error: tar header at byte 0 (type 'x') has an invalid size"},
      {"PAX header not followed by an entry", one_entry + TarWriter().Pax({{"path", "a"}}).Archive(),
       "error: tar header at byte 1024 (type 'x') is not followed by an entry"},
      {"GNU long name at the end of the stream", TarWriter().GnuLong("plinthcove").bytes(),
       "error: tar header at byte 0 (type 'L') is not followed by an entry"},
  });
}

// Faults of the compressed streams, each with its own compression.
TEST(LayerScan, RefusesBrokenCompressedStreams) {
  const std::string tar = TarWriter().File("plinthcove", "content").Archive();
  const std::string stored = Gzip(tar, 0);  // header (10 bytes), a stored block: 0x01, LEN, NLEN, data
  std::string bad_lengths = stored;
  // Byte 13 is the low byte of NLEN, which has to be the complement of LEN. The tar is 2048 bytes,
  // so LEN is 00 08 and NLEN ff f7, and the flip makes it fe f7.
  bad_lengths[13] = static_cast<char>(bad_lengths[13] ^ 0x01);
  std::string bad_crc = Gzip(tar);
  // A gzip member ends with four bytes of CRC and four of length, low byte first; this flips a bit
  // in the CRC and leaves the data decodable.
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0x01);
  std::string bad_length = Gzip(tar);
  // The last byte is the high byte of the length field. The CRC before it is intact, so the length
  // check is the one that fails.
  bad_length[bad_length.size() - 1] = static_cast<char>(bad_length[bad_length.size() - 1] ^ 0x01);
  std::string bad_magic = Zstd(tar);
  bad_magic[0] = static_cast<char>(bad_magic[0] ^ 0x01);
  std::string bad_checksum = Zstd(tar);
  // The frame ends with its content checksum, which the helper adds unless told otherwise, so the
  // data decodes before the mismatch shows.
  bad_checksum[bad_checksum.size() - 1] = static_cast<char>(bad_checksum[bad_checksum.size() - 1] ^ 0x01);
  // A tar fault in the bytes that come before a broken trailer or checksum:
  // the fault the bytes show first is reported, however they are cut.
  const std::string garbage_tar = std::string(512, 'g') + TarEndMarker();
  // Expected in place of the trailer or checksum error: the 512 bytes of g fill a whole header
  // block, which can be refused as soon as it is decoded. A scan given the whole layer at once has
  // to report the same.
  const std::string garbage_error = "error: tar header at byte 0 has an invalid checksum field";
  std::string garbage_bad_crc = Gzip(garbage_tar);
  garbage_bad_crc[garbage_bad_crc.size() - 8] = static_cast<char>(garbage_bad_crc[garbage_bad_crc.size() - 8] ^ 0x01);
  std::string garbage_bad_checksum = Zstd(garbage_tar);
  garbage_bad_checksum.back() = static_cast<char>(garbage_bad_checksum.back() ^ 0x01);
  // A zstd frame that declares 16 bytes of content and then holds a raw
  // block of 1024 (512 bytes of garbage where a tar header belongs): libzstd
  // refuses the block only once it has all of it, and what it copied before
  // must not depend on how the input was cut.
  std::string oversized_block("\x28\xb5\x2f\xfd\x40\x58\x58\x01\x01\x40\x00", 11);
  // Behind the 11 bytes above come 512 + 1536 = 2048 bytes. The expected error is libzstd's and
  // not the tar one, although the g bytes would make a bad header, so they must not reach the tar
  // reader at some piece sizes and not at others.
  oversized_block += std::string(512, 'g') + std::string(1536, '\0');
  const std::string found = "regular 7 \"content\"";
  struct Case {
    std::string name;
    LayerCompression compression;
    std::string layer;
    std::string want;
  };
  // Members and frames are joined into one tar wherever they split it, for gzip here at bytes 3
  // and 703, and empty ones are allowed. Decoding goes on after the tar's end marker, so extra
  // members are ignored as content but still checked: a bad CRC in the second one fails the scan.
  // Zero bytes after a gzip member are refused like other garbage. An empty gzip or zstd stream is
  // an error, while an empty plain tar is an empty archive.
  const std::vector<Case> cases = {
      {"gzip", LayerCompression::kGzip, Gzip(tar), found},
      {"gzip of stored blocks", LayerCompression::kGzip, stored, found},
      {"gzip members split anywhere", LayerCompression::kGzip,
       GzipMembers({tar.substr(0, 3), tar.substr(3, 700), "", tar.substr(703)}), found},
      {"gzip member after the end marker", LayerCompression::kGzip, GzipMembers({tar, "ignored tail"}), found},
      {"broken stored block", LayerCompression::kGzip, bad_lengths, "error: gzip: invalid stored block lengths"},
      {"broken gzip checksum", LayerCompression::kGzip, bad_crc, "error: gzip: incorrect data check"},
      {"broken gzip length", LayerCompression::kGzip, bad_length, "error: gzip: incorrect length check"},
      {"broken member after the end marker", LayerCompression::kGzip, Gzip(tar) + bad_crc,
       "error: gzip: incorrect data check"},
      {"truncated gzip trailer", LayerCompression::kGzip, Gzip(tar).substr(0, Gzip(tar).size() - 3),
       "error: gzip: stream ends inside a member"},
      {"truncated gzip member", LayerCompression::kGzip, stored.substr(0, 600),
       "error: gzip: stream ends inside a member"},
      {"truncated second member", LayerCompression::kGzip, Gzip(tar) + Gzip("x").substr(0, 5),
       "error: gzip: stream ends inside a member"},
      {"garbage after a member", LayerCompression::kGzip, Gzip(tar) + "garbage",
       "error: gzip: incorrect header check"},
      {"zeros after a member", LayerCompression::kGzip, Gzip(tar) + std::string(16, '\0'),
       "error: gzip: incorrect header check"},
      {"not gzip", LayerCompression::kGzip, tar, "error: gzip: incorrect header check"},
      {"empty gzip", LayerCompression::kGzip, "", "error: gzip: empty stream"},
      {"zstd", LayerCompression::kZstd, Zstd(tar), found},
      {"zstd without checksum", LayerCompression::kZstd, Zstd(tar, false), found},
      {"zstd frames split anywhere", LayerCompression::kZstd,
       ZstdFrames({tar.substr(0, 1), tar.substr(1, 1000), "", tar.substr(1001)}), found},
      {"skippable zstd frames", LayerCompression::kZstd,
       ZstdSkippableFrame("meta") + Zstd(tar.substr(0, 600)) + ZstdSkippableFrame("") + Zstd(tar.substr(600)), found},
      {"zstd frame after the end marker", LayerCompression::kZstd, ZstdFrames({tar, "ignored"}), found},
      {"broken zstd magic", LayerCompression::kZstd, bad_magic, "error: zstd: Unknown frame descriptor"},
      {"zstd raw block larger than the frame's content", LayerCompression::kZstd, oversized_block,
       "error: zstd: Destination buffer is too small"},
      {"broken zstd checksum", LayerCompression::kZstd, bad_checksum,
       "error: zstd: Restored data doesn't match checksum"},
      {"broken frame after the end marker", LayerCompression::kZstd, Zstd(tar) + bad_checksum,
       "error: zstd: Restored data doesn't match checksum"},
      {"truncated zstd frame", LayerCompression::kZstd, Zstd(tar).substr(0, Zstd(tar).size() - 2),
       "error: zstd: stream ends inside a frame"},
      {"truncated skippable frame", LayerCompression::kZstd, Zstd(tar) + ZstdSkippableFrame("abcdef").substr(0, 10),
       "error: zstd: stream ends inside a frame"},
      {"garbage after a frame", LayerCompression::kZstd, Zstd(tar) + "garbage",
       "error: zstd: Unknown frame descriptor"},
      {"empty zstd", LayerCompression::kZstd, "", "error: zstd: empty stream"},
      {"tar fault before a broken gzip trailer", LayerCompression::kGzip, garbage_bad_crc, garbage_error},
      {"tar fault before a broken zstd checksum", LayerCompression::kZstd, garbage_bad_checksum, garbage_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : kChunks) {
      SCOPED_TRACE("pieces of " + std::to_string(chunk));
      EXPECT_EQ(ScanInPieces(c.layer, c.compression, chunk).Describe(), c.want);
    }
  }
}

// Valid zstd streams whose output meets the edge of the decoder's 64 KiB
// output buffer: a frame without checksum whose last block ends exactly as
// the buffer fills (nothing follows to decode, so no later step may be
// awaited), and RLE blocks larger than the buffer, after which libzstd holds
// the block's last input byte back until all its output is taken.
TEST(LayerScan, ReadsZstdOutputThatMeetsTheBufferEdge) {
  // Measures the fixed part of the archives below: two headers, one content block and the end
  // marker, 2560 bytes.
  const std::string head = TarWriter().File("plinthcove", "content").File("pad", "").Archive();
  // Builds an archive of exactly size bytes by growing the pad entry. For 65,536 the entry gets
  // 65,536 - 2560 = 62,976 bytes, which is 123 blocks. The size must not be below that of head, or
  // the unsigned subtraction wraps.
  const auto padded = [&](size_t size) {
    // A remainder would bring padding after the entry and push the archive past the wanted size.
    EXPECT_EQ((size - head.size()) % 512, 0u);
    return TarWriter().File("plinthcove", "content").File("pad", std::string(size - head.size(), 'p')).Archive();
  };
  const std::string found = "regular 7 \"content\"";
  struct Case {
    std::string name;
    std::string layer;
    std::string want;
  };
  // The 64 KiB row fills the output buffer exactly once and the 192 KiB rows hold three times as
  // much; the row with a checksum has input left to read after the last output.
  const std::vector<Case> cases = {
      // 65,536 zero bytes (an empty archive) in one compressed block, no checksum.
      {"frame ending as the buffer fills",
       std::string("\x28\xb5\x2f\xfd\x00\x58\x55\x00\x00\x10\x00\x00\x01\x00\xfb\x7f\x1d\x60\x01", 19), "nothing"},
      // Two frames, each one RLE block of 65,540 zero bytes.
      {"RLE blocks larger than the buffer",
       std::string("\x28\xb5\x2f\xfd\x00\x31\x23\x00\x08\x00\x28\xb5\x2f\xfd\x00\x31\x23\x00\x08\x00", 20), "nothing"},
      {"64 KiB archive without checksum", Zstd(padded(64 * 1024), false), found},
      {"192 KiB archive without checksum", Zstd(padded(192 * 1024), false), found},
      {"192 KiB archive with checksum", Zstd(padded(192 * 1024)), found},
  };
  // Whole, byte by byte, in pieces that end inside and at the ends of the
  // frames and blocks, and larger ones.
  constexpr size_t kEdgeChunks[] = {0, 1, 2, 3, 9, 10, 19, 512, 4096, 70000};
  // Pieces of 10 end exactly between the two 10-byte frames of the RLE row, pieces of 9 one byte
  // before, and a piece of 19 takes in the whole stream of the first row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : kEdgeChunks) {
      SCOPED_TRACE("pieces of " + std::to_string(chunk));
      EXPECT_EQ(ScanInPieces(c.layer, LayerCompression::kZstd, chunk).Describe(), c.want);
    }
  }
}

// The limit is on expanded bytes, so the same bound gives the same error for a plain tar and its
// compressed forms. The gzip scan near the end adds 100 bytes behind the end marker, 2660 in all,
// and fails at 2600 although the archive itself would fit.
TEST(LayerScan, BoundsTheExpandedSize) {
  const std::string tar = TarWriter().File("plinthcove", std::string(1000, 'x')).Archive();  // 2560 bytes
  // The limits in the table are written for this size, so a change in the helper stops the test
  // here.
  ASSERT_EQ(tar.size(), 2560u);
  struct Case {
    std::string name;
    uint64_t limit;
    std::string want;
  };
  // The limit is inclusive: 2560 expanded bytes pass at 2560 and fail at 2559.
  const std::vector<Case> cases = {
      {"at the limit", 2560, "regular 1000 \"" + std::string(1000, 'x') + "\""},
      {"one byte over", 2559, "error: expands past 2559 bytes"},
      {"far over", 100, "error: expands past 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (LayerCompression compression : kCompressions) {
      SCOPED_TRACE(CompressionName(compression));
      for (size_t chunk : kChunks) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        EXPECT_EQ(ScanInPieces(Compress(tar, compression), compression, chunk, kTarget, {.max_expanded_size = c.limit})
                      .Describe(),
                  c.want);
      }
    }
  }
  // The bytes before the bound are read: a fault in them is reported first.
  const std::string dot_dot = TarWriter().File("../x", "").Archive();
  for (LayerCompression compression : kCompressions) {
    SCOPED_TRACE(CompressionName(compression));
    for (size_t chunk : kChunks) {
      SCOPED_TRACE("pieces of " + std::to_string(chunk));
      // The archive has 1536 bytes, more than the limit of 600, but the bad header lies in the
      // first 512 and is complete before the limit is met.
      EXPECT_EQ(ScanInPieces(Compress(dot_dot, compression), compression, chunk, kTarget, {.max_expanded_size = 600})
                    .Describe(),
                "error: tar entry \"../x\" has a \"..\" segment");
    }
  }
  // The bytes after the end marker count: decompression goes on to the end.
  EXPECT_EQ(ScanInPieces(Gzip(tar + std::string(100, '\0')), LayerCompression::kGzip, 0, kTarget,
                         {.max_expanded_size = 2600})
                .Describe(),
            "error: expands past 2600 bytes");
  // Written out as a number, 2^36 or 64 GiB, so that a changed constant fails here; the next line
  // ties the default options to it.
  EXPECT_EQ(kMaxExpandedLayerSize, uint64_t{68719476736});
  EXPECT_EQ(LayerScanOptions{}.max_expanded_size, kMaxExpandedLayerSize);
}

TEST(LayerScan, SkipsLargeEntriesWithoutHoldingThem) {
  // A 64 MiB entry before the target and one after it, in a zstd layer of a
  // few kilobytes: skipped as they stream, the target's content found.
  const uint64_t big = uint64_t{64} << 20;
  // Without end marker, content or padding this is the bare header, and its data is appended by
  // hand on the next line. 64 MiB is a multiple of 512, so no padding is due. This size is stored
  // in base-256, the later one in the helper's default form.
  std::string tar = TarWriter().Add({.name = "big", .size = big, .base256_size = true, .pad = false}).bytes();
  tar += std::string(big, '\0');
  tar += TarWriter().File("plinthcove", "small").Add({.name = "after", .size = big, .pad = false}).bytes();
  tar += std::string(big, '\0') + TarEndMarker();
  const std::string layer = Zstd(tar);
  // Gives up the expanded archive of more than 128 MiB before the scan starts; clear alone would
  // leave the capacity as it is.
  tar.clear();
  tar.shrink_to_fit();
  // Confirms that the zeros were compressed away, so that small pieces of input expand to far more
  // than their own size.
  EXPECT_LT(layer.size(), size_t{1} << 20);
  EXPECT_EQ(ScanInPieces(layer, LayerCompression::kZstd, 4096).Describe(), "regular 5 \"small\"");
}

TEST(LayerScan, WritesTheTargetsContentAnewAtEachAppearance) {
  // The first appearance is longer than the second, 3000 bytes against 2, so writing into the same
  // file without truncation would leave old bytes behind.
  const std::string layer =
      TarWriter().File("plinthcove", std::string(3000, 'a')).File("x", "y").File("plinthcove", "bb").Archive();
  for (size_t chunk : kChunks) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    Outcome outcome = ScanInPieces(layer, LayerCompression::kNone, chunk);
    EXPECT_EQ(outcome.Describe(), "regular 2 \"bb\"");
    EXPECT_EQ(outcome.files, 2);
  }
  // No file is asked for when the target is not a regular file.
  Outcome link = ScanInPieces(TarWriter().Symlink("plinthcove", "x").Archive(), LayerCompression::kNone, 0);
  EXPECT_EQ(link.files, 0);
}

TEST(LayerScan, PassesOnDestinationFailures) {
  TempDir dir;
  const std::string layer = TarWriter().File("plinthcove", "content").Archive();
  {
    Result<LayerScan> scan = LayerScan::Start(LayerCompression::kNone, kTarget, [] -> Result<File> {
      return Fail("create the destination: disk full");
    });
    // Start succeeds because the factory is called when the target's entry arrives and not before.
    ASSERT_TRUE(scan.has_value());
    Result<void> written = scan->Write(layer);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "create the destination: disk full");
    // The failure ends the scan.
    Result<void> again = scan->Write("more");
    // The text is that of the first failure: both a later Write and Finish return it again.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "create the destination: disk full");
    Result<LayerEffect> finished = scan->Finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, "create the destination: disk full");
  }
  {
    // A file open for reading only: the write fails as the file system says.
    testing::WriteFileOrDie(dir.Sub("read-only"), "");
    Result<LayerScan> scan =
        LayerScan::Start(LayerCompression::kNone, kTarget, [&] { return File::Open(dir.Sub("read-only")); });
    ASSERT_TRUE(scan.has_value());
    Result<void> written = scan->Write(layer);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "write " + dir.Sub("read-only") + ": bad file descriptor");
  }
  {
    // Without a factory the content is dropped but still counted: the effect reports 7 bytes.
    Result<LayerScan> scan = LayerScan::Start(LayerCompression::kNone, kTarget, nullptr);
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(scan->Write(layer).has_value());
    Result<LayerEffect> effect = scan->Finish();
    ASSERT_TRUE(effect.has_value());
    EXPECT_EQ(DescribeEffect(*effect, ""), "regular 7 \"\"");
    // Finish gives its effect once; a second call is an error of its own.
    Result<LayerEffect> twice = scan->Finish();
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "layer scan already finished");
  }
}

TEST(ScanLayerFile, ReadsTheBlobInChunks) {
  TempDir dir;
  // Incompressible content, so that the blob spans several read chunks.
  std::string content;
  // A fixed, non-zero seed for a xorshift generator: the content is the same in each run, while a
  // state of zero would stay zero under the shifts and exclusive ors.
  uint64_t state = 88172645463325252u;
  for (int i = 0; i < 700000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    content.push_back(static_cast<char>(state));
  }
  const std::string blob = Gzip(TarWriter().Directory("./").File("./plinthcove", content).Archive(), 1);
  // Guards the premise of the test: if the content compressed well, the blob might fit in one read
  // and the chunked path would go unchecked.
  ASSERT_GT(blob.size(), size_t{512} * 1024);
  testing::WriteFileOrDie(dir.Sub("blob"), blob);
  Result<File> file = File::Open(dir.Sub("blob"));
  ASSERT_TRUE(file.has_value());
  Result<LayerEffect> effect = ScanLayerFile(*file, LayerCompression::kGzip, kTarget,
                                             [&] { return File::Create(dir.Sub("content"), 0600); });
  ASSERT_TRUE(effect.has_value()) << effect.error().message;
  EXPECT_EQ(effect->kind, LayerEntryKind::kRegular);
  EXPECT_EQ(effect->size, content.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 700,000 binary bytes.
  EXPECT_TRUE(ReadFileOrDie(dir.Sub("content")) == content);

  struct Case {
    std::string name;
    std::string path;
    LayerCompression compression;
    std::string target;
    std::string want;
  };
  testing::WriteFileOrDie(dir.Sub("cut"), blob.substr(0, blob.size() / 2));
  // The rows fail at different steps, and ScanLayerFile has to pass on the error of each: the bad
  // target at the start, the directory at the read, the wrong compression on the first bytes and
  // the cut blob when the stream ends.
  const std::vector<Case> cases = {
      {"a directory", dir.path(), LayerCompression::kGzip, kTarget, "read " + dir.path() + ": is a directory"},
      {"a cut blob", dir.Sub("cut"), LayerCompression::kGzip, kTarget, "gzip: stream ends inside a member"},
      {"not gzip", dir.Sub("blob"), LayerCompression::kZstd, kTarget, "zstd: Unknown frame descriptor"},
      {"a bad target", dir.Sub("blob"), LayerCompression::kGzip, "x",
       "target path \"x\" is not a clean absolute path below \"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> opened = File::Open(c.path);
    ASSERT_TRUE(opened.has_value());
    Result<LayerEffect> got = ScanLayerFile(*opened, c.compression, c.target, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Scans each layer (plain tar) and folds the effects; the state's phrase,
// and for what is present the deciding layer (from 1) and the file's size.
std::string FoldLayers(const std::vector<std::string>& layers, const std::string& target) {
  // Kept in layer order, lowest first, because the fold numbers layers by their position in this
  // vector.
  std::vector<LayerEffect> effects;
  for (const std::string& layer : layers) {
    Outcome outcome = ScanInPieces(layer, LayerCompression::kNone, 0, target);
    if (!outcome.effect) return "error: " + outcome.effect.error().message;
    effects.push_back(*outcome.effect);
  }
  const TargetState state = FoldLayerEffects(effects);
  std::string out = DescribeTargetState(state);
  // DescribeTargetState gives neither a regular file's size nor its layer, so both are added here;
  // state.layer counts from 0 and the text from 1.
  if (state.kind == TargetKind::kRegular) {
    out += " of " + std::to_string(state.size) + " bytes from layer " + std::to_string(state.layer + 1);
  } else if (state.kind != TargetKind::kMissing && state.kind != TargetKind::kDeleted &&
             state.kind != TargetKind::kUnreachable) {
    // Not reached for a missing target, which has no layer to name, or for a deleted or
    // unreachable one, whose phrase already names it.
    out += " (layer " + std::to_string(state.layer + 1) + ")";
  }
  return out;
}

TEST(FoldLayerEffects, AppliesTheLayersInOrder) {
  const std::string deep = "/opt/plinthcove";
  const std::string file = TarWriter().Directory("./").File("./plinthcove", "v1").Archive();
  const std::string file2 = TarWriter().File("plinthcove", "v222").Archive();
  const std::string whiteout = TarWriter().Whiteout("plinthcove").Archive();
  const std::string other = TarWriter().File("etc/config", "c").Archive();
  const std::string deep_file = TarWriter().Directory("opt").File("opt/plinthcove", "v1").Archive();
  const std::string opt_link = TarWriter().Symlink("opt", "/usr").Archive();
  struct Case {
    std::string name;
    std::vector<std::string> layers;
    std::string want;
    std::string target = kTarget;
  };
  // A whiteout deletes only what is present: over nothing the target stays missing, and a second
  // whiteout leaves the first deletion in place. A link at opt makes the target unreachable, and
  // turning opt into a directory or removing it afterwards gives missing, because the file went
  // with the directory the link replaced. A whiteout of the target below the link does not lift
  // the block. When link and directory share one layer, that layer leaves opt as a directory, and
  // the target counts as removed by the replacement.
  const std::vector<Case> cases = {
      {"no layers", {}, "is missing"},
      {"never present", {other, other}, "is missing"},
      {"one layer", {file}, "is a regular file of 2 bytes from layer 1"},
      {"kept by later layers", {file, other, TarWriter().Directory("./").Archive()},
       "is a regular file of 2 bytes from layer 1"},
      {"replaced", {file, other, file2}, "is a regular file of 4 bytes from layer 3"},
      {"deleted", {file, other, whiteout, other}, "was deleted by a whiteout in layer 3"},
      {"deleted by an opaque root", {file, TarWriter().File(".wh..wh..opq", "").Archive()},
       "was deleted by a whiteout in layer 2"},
      {"deleted by a whiteout of an ancestor", {deep_file, TarWriter().Whiteout("opt").Archive()},
       "was deleted by a whiteout in layer 2", deep},
      {"deleted by an opaque ancestor", {deep_file, TarWriter().Opaque("opt").Archive()},
       "was deleted by a whiteout in layer 2", deep},
      {"deleted then added again", {file, whiteout, file2}, "is a regular file of 4 bytes from layer 3"},
      {"whiteout and file in one layer", {file, TarWriter().File("plinthcove", "new").Whiteout("plinthcove").Archive()},
       "is a regular file of 3 bytes from layer 2"},
      {"deleted twice: the first deletion stays", {file, whiteout, whiteout}, "was deleted by a whiteout in layer 2"},
      {"a whiteout of nothing", {other, whiteout}, "is missing"},
      {"made a symbolic link", {file, TarWriter().Symlink("plinthcove", "/bin/sh").Archive()},
       "is a symbolic link to \"/bin/sh\" (layer 2)"},
      {"made a hard link", {file, TarWriter().HardLink("plinthcove", "bin/x").Archive()},
       "is a hard link to \"bin/x\" (layer 2)"},
      {"made a directory", {file, TarWriter().File("plinthcove/x", "").Archive()}, "is a directory (layer 2)"},
      {"made a device", {TarWriter().Device("plinthcove", '4').Archive()}, "is a device (layer 1)"},
      {"made a FIFO", {file, TarWriter().Fifo("plinthcove").Archive()}, "is a FIFO (layer 2)"},
      {"another type", {TarWriter().Add({.name = "plinthcove", .type = 'V'}).Archive()},
       "is a tar entry of type 'V' (layer 1)"},
      {"ancestor made a link", {deep_file, opt_link, other},
       "is unreachable: its ancestor \"opt\" in layer 2 is not a directory", deep},
      {"file added below a link ancestor", {opt_link, TarWriter().File("opt/plinthcove", "x").Archive()},
       "is a regular file of 1 bytes from layer 2", deep},
      {"link ancestor made a directory", {deep_file, opt_link, TarWriter().Directory("opt/").Archive()}, "is missing",
       deep},
      {"link ancestor deleted", {deep_file, opt_link, TarWriter().Whiteout("opt").Archive()}, "is missing", deep},
      {"link ancestor under an opaque root", {deep_file, opt_link, TarWriter().File(".wh..wh..opq", "").Archive()},
       "is missing", deep},
      {"a whiteout below the link ancestor leaves it",
       {deep_file, opt_link, TarWriter().Whiteout("opt/plinthcove").Archive()},
       "is unreachable: its ancestor \"opt\" in layer 2 is not a directory", deep},
      {"ancestor replaced twice in one layer",
       {deep_file, TarWriter().Symlink("opt", "/usr").Directory("opt").Archive()},
       "was removed in layer 2 by the replacement of its ancestor \"opt\"", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldLayers(c.layers, c.target), c.want);
  }
}

TEST(DescribeTargetState, SaysWhatTheTargetIs) {
  struct Case {
    TargetState state;
    std::string want;
  };
  // The layer is held from 0 and printed from 1, so layer 2 reads as layer 3. A deletion has two
  // phrases, chosen by its hiding reason. Names and type flags are quoted with escapes, so a
  // newline in an entry name can't break the message over two lines.
  const std::vector<Case> cases = {
      {{.kind = TargetKind::kMissing}, "is missing"},
      {{.kind = TargetKind::kDeleted, .layer = 2, .hiding = LowerHiding::kWhiteout, .entry = ".wh.plinthcove"},
       "was deleted by a whiteout in layer 3"},
      {{.kind = TargetKind::kDeleted, .layer = 0, .hiding = LowerHiding::kReplacedAncestor, .entry = "./opt"},
       "was removed in layer 1 by the replacement of its ancestor \"./opt\""},
      {{.kind = TargetKind::kUnreachable, .layer = 4, .entry = "opt\n"},
       "is unreachable: its ancestor \"opt\\n\" in layer 5 is not a directory"},
      {{.kind = TargetKind::kRegular, .size = 10}, "is a regular file"},
      {{.kind = TargetKind::kDirectory}, "is a directory"},
      {{.kind = TargetKind::kSymbolicLink, .link_target = "x"}, "is a symbolic link to \"x\""},
      {{.kind = TargetKind::kHardLink, .link_target = "bin/\"y\""}, "is a hard link to \"bin/\\\"y\\\"\""},
      {{.kind = TargetKind::kDevice}, "is a device"},
      {{.kind = TargetKind::kFifo}, "is a FIFO"},
      {{.kind = TargetKind::kOther, .type_flag = 'S'}, "is a tar entry of type 'S'"},
      {{.kind = TargetKind::kOther, .type_flag = '\x01'}, "is a tar entry of type '\\x01'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DescribeTargetState(c.state), c.want);
  }
}

}  // namespace
}  // namespace image
