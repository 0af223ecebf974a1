/*
 * Helpers that make two publishing runs, or the state before and after one, comparable. Since cuts
 * a request log at a position, and Normalize then removes the session ids and the order, so that
 * runs with the same requests compare equal. Snapshot does the same job for files. The functions
 * keep no state between calls.
 */
#include "publish_support.h"

#include <algorithm>
#include <filesystem>

namespace image::testing {

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string state = entry.is_directory() ? "dir" : std::to_string(entry.file_size());
    // A directory's time changes when an entry is added to it or removed, so a file created and
    // deleted again still shows. `dir` itself is not an entry.
    state += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
    files[entry.path().string()] = state;
  }
  return files;
}

std::vector<std::string> PublishEnv(const TempDir& work, std::vector<std::string> extra) {
  std::filesystem::create_directories(work.Sub("home"));
  std::filesystem::create_directories(work.Sub("docker"));
  std::filesystem::create_directories(work.Sub("xdg"));
  std::vector<std::string> changes{"HOME=" + work.Sub("home"), "DOCKER_CONFIG=" + work.Sub("docker"),
                                   "XDG_RUNTIME_DIR=" + work.Sub("xdg"), "REGISTRY_AUTH_FILE",
                                   "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                   "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
                                   // What a CI job would say of the release: a test says it itself.
                                   "GITHUB_REF", "GITHUB_SERVER_URL", "GITHUB_REPOSITORY", "GITHUB_WORKFLOW_REF",
                                   "GITHUB_RUN_ID", "GITHUB_RUN_ATTEMPT", "GITHUB_SHA", "GITHUB_REF_TYPE",
                                   "GITHUB_REF_NAME"};
  changes.insert(changes.end(), extra.begin(), extra.end());
  return EnvWith(changes);
}

std::vector<std::string> Normalize(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    size_t at = line.find("/blobs/uploads/");
    // 15 is the length of "/blobs/uploads/". A space right after it means the path carries no
    // session id, so the line stays as it is.
    if (at != std::string::npos && line.compare(at + 15, 1, " ") != 0) {
      size_t end = line.find(' ', at);
      std::string target = line.substr(at, end - at);
      std::string digest;
      if (size_t d = target.find("digest="); d != std::string::npos) {
        // Cuts at the next '&', or at the end when there is none: "?digest=sha256%3Aab&n=1" gives
        // "?digest=sha256:ab".
        digest = "?digest=" + target.substr(d + 7, target.find('&', d) - d - 7);
        if (size_t colon = digest.find("%3A"); colon != std::string::npos) digest.replace(colon, 3, ":");
      }
      line = line.substr(0, at) + "/blobs/uploads/*" + digest + line.substr(end);
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Since(const std::vector<std::string>& lines, size_t from) {
  // Clamped, so a `from` past the end gives an empty list.
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

}  // namespace image::testing
