// What the publish-oci tests share: the environment of a run, the registry's
// access log made comparable, and a snapshot of a layout's files.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace image::testing {

/// Every file under `dir` with its size and modification time, to show that
/// a run wrote nothing.
std::map<std::string, std::string> Snapshot(const std::string& dir);

/// The environment of a publish-oci run: no proxies and credentials only
/// from the directories of `work` (home, docker, xdg; created), then `extra`.
std::vector<std::string> PublishEnv(const TempDir& work, std::vector<std::string> extra = {});

/// Request lines of the real registry with upload session paths made
/// comparable: ".../blobs/uploads/<id>?..." becomes ".../blobs/uploads/*"
/// followed by the digest parameter, if any; sorted.
std::vector<std::string> Normalize(const std::vector<std::string>& lines);

/// The lines from position `from` on.
std::vector<std::string> Since(const std::vector<std::string>& lines, size_t from);

}  // namespace image::testing
