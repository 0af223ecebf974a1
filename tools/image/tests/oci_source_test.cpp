// The release location grammar: layouts as oci:<directory>:<tag>, else
// registry references, with the name each is shown by.
#include "oci/oci_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace image::testing {
namespace {

// Each row goes through ParseReleaseLocation and back out through LocationName. Layouts return
// exactly as written, while a registry reference without a tag comes back with ":latest" added.
TEST(ReleaseLocation, ParsesLayoutsAndReferences) {
  struct Case {
    std::string text;
    std::string layout;  // "" for a registry location
    std::string tag;     // the identifier
    std::string name;    // LocationName
  };
  // The tag starts after the last colon, so "oci:dir:with:colons:v1" gives directory
  // "dir:with:colons" and tag "v1".
  const std::vector<Case> cases = {
      {"oci:/media/release:v1.2.3", "/media/release", "v1.2.3", "oci:/media/release:v1.2.3"},
      {"oci:relative/dir:latest", "relative/dir", "latest", "oci:relative/dir:latest"},
      {"oci:dir:with:colons:v1", "dir:with:colons", "v1", "oci:dir:with:colons:v1"},
      {"registry.example.com/team/plinthcove:v1.2.3", "", "v1.2.3", "registry.example.com/team/plinthcove:v1.2.3"},
      {"registry.example.com/team/plinthcove", "", "latest", "registry.example.com/team/plinthcove:latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto location = ParseReleaseLocation(c.text);
    // A failed parse ends the whole test here, since the checks below dereference the result;
    // later rows then do not run.
    ASSERT_TRUE(location.has_value()) << location.error().message;
    EXPECT_EQ(location->layout, c.layout);
    // An empty layout column doubles as the marker for a registry row, so IsLayout must be false
    // there.
    EXPECT_EQ(location->IsLayout(), !c.layout.empty());
    EXPECT_EQ(location->reference.kind, ReferenceKind::kTag);
    EXPECT_EQ(location->reference.identifier, c.tag);
    EXPECT_EQ(LocationName(*location), c.name);
  }
}

TEST(ReleaseLocation, RefusesNamingTheText) {
  // Messages are compared whole, so rewording one means editing its row. "oci::v1" has an empty
  // directory and fails on shape, while "oci:/media/release:" has a directory and fails on its
  // empty tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oci:/media/release", "layout location \"oci:/media/release\": want oci:<directory>:<tag>"},
      {"oci::v1", "layout location \"oci::v1\": want oci:<directory>:<tag>"},
      {"oci:/media/release:", "layout location \"oci:/media/release:\": invalid tag \"\""},
      {"oci:/media/release:-v1", "layout location \"oci:/media/release:-v1\": invalid tag \"-v1\""},
      {"oci:/media/release:v1/x", "layout location \"oci:/media/release:v1/x\": invalid tag \"v1/x\""},
      {"Registry.example.com/Team/x:v1",
       "parse registry reference: could not parse reference: Registry.example.com/Team/x:v1: its repository path has "
       "upper case (\"Team\"): repository paths are lower case"},
      // Taken by the grammar, refused by a registry.
      {"https://registry.example.com/team/x:v1",
       "parse registry reference: could not parse reference: https://registry.example.com/team/x:v1: it names a "
       "scheme (\"https://\"): name the registry host alone"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto location = ParseReleaseLocation(text);
    // Stops before error() is read from a location that parsed.
    ASSERT_FALSE(location.has_value());
    EXPECT_EQ(location.error().message, message);
  }
}

}  // namespace
}  // namespace image::testing
