#include "fuzz_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/text.h"

namespace image::fuzzing {

void Check(bool holds, std::string_view what, std::string_view detail) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  __builtin_trap();
}

uint8_t InputReader::Byte() {
  if (rest_.empty()) return 0;
  const auto b = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return b;
}

std::string_view InputReader::Piece(char separator) {
  const size_t at = rest_.find(separator);
  const std::string_view piece = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
  return piece;
}

std::string_view InputReader::Rest() {
  const std::string_view rest = rest_;
  rest_ = {};
  return rest;
}

std::vector<std::string> SplitAll(std::string_view text, char separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

MemoryFile::MemoryFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  Check(fd_ >= 0, "memfd_create succeeds");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) close(fd_);
}

void MemoryFile::Replace(std::string_view bytes) {
  Check(ftruncate(fd_, 0) == 0, "ftruncate of the memory file succeeds");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Check(n > 0, "write to the memory file succeeds");
    done += static_cast<size_t>(n);
  }
}

namespace {

// Starts a process that waits for this one to end and then removes `path`:
// a shell reading a pipe whose only writer is this process, which gets end
// of file however the process ends. In a session of its own, so that the
// signals of the terminal or of a timeout that end the fuzzer spare it.
// Without it (no pipe, no shell) only the removal at exit() is left.
void RemoveWhenProcessEnds(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const char* argv[] = {"sh", "-c", "cat >/dev/null; exec rm -rf -- \"$1\"", "sh", path.c_str(), nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv),
                                  const_cast<char* const*>(envp));
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  // The write end, fds[1], stays open until the process ends.
  if (spawned != 0) close(fds[1]);
}

// The directories made by MakeTemporaryDirectory, removed at exit() by the
// destructor of this static object.
struct TemporaryDirectories {
  std::mutex mutex;
  std::vector<std::string> paths;
  ~TemporaryDirectories() {
    for (const std::string& path : paths) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

TemporaryDirectories& Directories() {
  static TemporaryDirectories directories;
  return directories;
}

}  // namespace

std::string MakeTemporaryDirectory(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp succeeds", pattern);
  {
    TemporaryDirectories& directories = Directories();
    std::lock_guard lock(directories.mutex);
    directories.paths.push_back(pattern);
  }
  RemoveWhenProcessEnds(pattern);
  return pattern;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
  // Overwritten in place and cut to its new size afterwards: a file that is
  // truncated to nothing and written again is flushed to disk at its close by
  // some file systems (ext4), which would make every input cost a disk write.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Check(fd >= 0, "open for writing succeeds", path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Check(n > 0, "write succeeds", path);
    done += static_cast<size_t>(n);
  }
  Check(ftruncate(fd, static_cast<off_t>(bytes.size())) == 0, "ftruncate succeeds", path);
  close(fd);
}

namespace {

bool SamePlatform(const DescriptorPlatform& a, const DescriptorPlatform& b) {
  return a.architecture == b.architecture && a.os == b.os && a.osVersion == b.osVersion &&
         a.osFeatures == b.osFeatures && a.variant == b.variant && a.features == b.features;
}

bool SameOptional(const std::optional<Descriptor>& a, const std::optional<Descriptor>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameDescriptor(*a, *b);
}

bool SameList(const std::vector<Descriptor>& a, const std::vector<Descriptor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameDescriptor(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool SameDescriptor(const Descriptor& a, const Descriptor& b) {
  if (a.platform.has_value() != b.platform.has_value()) return false;
  if (a.platform && !SamePlatform(*a.platform, *b.platform)) return false;
  return a.mediaType == b.mediaType && a.size == b.size && a.digest == b.digest && a.data == b.data &&
         a.urls == b.urls && a.annotations == b.annotations && a.artifactType == b.artifactType;
}

bool SameIndex(const ImageIndexDocument& a, const ImageIndexDocument& b) {
  return a.schemaVersion == b.schemaVersion && a.mediaType == b.mediaType && SameList(a.manifests, b.manifests) &&
         a.annotations == b.annotations && SameOptional(a.subject, b.subject);
}

bool SameManifest(const ImageManifest& a, const ImageManifest& b) {
  return a.schemaVersion == b.schemaVersion && a.mediaType == b.mediaType && a.artifactType == b.artifactType &&
         SameDescriptor(a.config, b.config) && SameList(a.layers, b.layers) && a.annotations == b.annotations &&
         SameOptional(a.subject, b.subject);
}

bool AllDigestsSet(const ImageIndexDocument& index) {
  for (const Descriptor& d : index.manifests) {
    if (d.digest.empty()) return false;
  }
  return !index.subject || !index.subject->digest.empty();
}

}  // namespace image::fuzzing
