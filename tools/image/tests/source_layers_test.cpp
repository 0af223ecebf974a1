// The tool's sources sit in one folder per subsystem, and a folder includes
// only the folders below it (CONTRIBUTING.md, "Layers"). This test reads every
// source file and fails on an include that climbs, that names no folder, or
// on a source file outside the folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace image::testing {
namespace {

// Each folder and the folders it may include besides itself. The order is
// cli → proof → attest, release, oci; oci → registry → http → sys → base,
// release → elf → sys → base, and attest → elf, sys, base;
// generated/ holds tables that base/ reads.
const std::map<std::string, std::set<std::string>>& Layers() {
  static const auto* layers = new std::map<std::string, std::set<std::string>>{
      {"cli", {"proof", "attest", "release", "oci", "registry", "http", "elf", "sys", "base", "generated"}},
      {"proof", {"attest", "release", "oci", "registry", "http", "elf", "sys", "base", "generated"}},
      {"attest", {"elf", "sys", "base", "generated"}},
      {"release", {"elf", "sys", "base", "generated"}},
      {"oci", {"registry", "http", "sys", "base", "generated"}},
      {"registry", {"http", "sys", "base", "generated"}},
      {"http", {"sys", "base", "generated"}},
      {"elf", {"sys", "base", "generated"}},
      {"sys", {"base", "generated"}},
      {"base", {"generated"}},
      {"generated", {}},
  };
  return *layers;
}

struct SourceFile {
  std::string path;  // relative to the tool's source root, "oci/oci_layout.cpp"
  std::string text;
};

// The violations in `files`, one line each: "path:line: reason".
std::vector<std::string> LayerViolations(const std::vector<SourceFile>& files) {
  std::vector<std::string> found;
  for (const SourceFile& file : files) {
    const size_t slash = file.path.find('/');
    const std::string folder = slash == std::string::npos ? "" : file.path.substr(0, slash);
    auto layer = Layers().find(folder);
    if (layer == Layers().end() || file.path.find('/', slash + 1) != std::string::npos) {
      found.push_back(file.path + ": not in a source folder");
      continue;
    }
    std::istringstream lines(file.text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      constexpr std::string_view kInclude = "#include \"";
      if (!line.starts_with(kInclude)) continue;
      const std::string target = line.substr(kInclude.size(), line.find('"', kInclude.size()) - kInclude.size());
      const std::string where = file.path + ":" + std::to_string(number) + ": ";
      const size_t target_slash = target.find('/');
      if (target_slash == std::string::npos) {
        // A generated table includes its own header by its bare name.
        if (folder != "generated") found.push_back(where + "\"" + target + "\" names no folder");
        continue;
      }
      const std::string target_folder = target.substr(0, target_slash);
      if (target_folder == folder) continue;
      if (!Layers().contains(target_folder)) {
        found.push_back(where + "\"" + target + "\" is not in a source folder");
      } else if (!layer->second.contains(target_folder)) {
        found.push_back(where + folder + "/ includes " + target_folder + "/, which is not below it");
      }
    }
  }
  return found;
}

std::vector<SourceFile> ReadSourceTree(const std::filesystem::path& root) {
  // Everything else under the root is not the tool: tests, fuzz targets,
  // benchmarks, scripts, data and build trees.
  const std::set<std::string> outside = {"tests", "fuzz", "bench", "scripts", "testdata"};
  std::vector<SourceFile> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string relative = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory() && it.depth() == 0 &&
        (outside.contains(relative) || relative.starts_with("build") || relative.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string extension = it->path().extension().string();
    if (!it->is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    std::ifstream in(it->path());
    std::ostringstream text;
    text << in.rdbuf();
    files.push_back({relative, text.str()});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

TEST(SourceLayers, EveryIncludeGoesDown) {
  const std::vector<SourceFile> files = ReadSourceTree(IMAGE_SOURCE_DIR);
  ASSERT_GT(files.size(), 50u);
  std::vector<std::string> folders;
  for (const SourceFile& file : files) folders.push_back(file.path.substr(0, file.path.find('/')));
  for (const auto& [folder, below] : Layers()) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder << "/ holds no source";
  }
  const std::vector<std::string> violations = LayerViolations(files);
  std::string report;
  for (const std::string& v : violations) report += v + "\n";
  EXPECT_TRUE(violations.empty()) << report;
}

TEST(SourceLayers, ReportsIncludesThatClimbOrNameNoFolder) {
  const std::vector<SourceFile> files = {
      {"base/text.cpp", "#include \"base/text.h\"\n#include \"generated/unicode_tables.h\"\n"},
      {"base/sha256.cpp", "#include <span>\n\n#include \"sys/file_system.h\"\n"},
      {"elf/elf_file.cpp", "#include \"http/http_url.h\"\n#include \"sys/file_system.h\"\n"},
      {"oci/oci_layout.cpp", "#include \"oci_layout.h\"\n#include \"release/receipt.h\"\n"},
      {"registry/x.h", "#include \"vendor/lib.h\"\n"},
      {"generated/casefold_table.cpp", "#include \"casefold_table.h\"\n"},
      {"main.cpp", "#include \"cli/cli.h\"\n"},
      {"cli/main.cpp", "#include \"release/receipt.h\"\n#include \"base/errors.h\"\n"},
  };
  const std::vector<std::string> want = {
      "base/sha256.cpp:3: base/ includes sys/, which is not below it",
      "elf/elf_file.cpp:1: elf/ includes http/, which is not below it",
      "oci/oci_layout.cpp:1: \"oci_layout.h\" names no folder",
      "oci/oci_layout.cpp:2: oci/ includes release/, which is not below it",
      "registry/x.h:1: \"vendor/lib.h\" is not in a source folder",
      "main.cpp: not in a source folder",
  };
  EXPECT_EQ(LayerViolations(files), want);
}

}  // namespace
}  // namespace image::testing
