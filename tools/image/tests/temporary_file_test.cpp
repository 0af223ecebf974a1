#include "sys/temporary_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A system call that the kernel refuses in a child of the test: call `nr`
// fails with `err` when its argument `arg` holds one of the bits of `flags`,
// or always when `flags` is 0.
struct Refusal {
  long nr = 0;
  int arg = 0;
  uint32_t flags = 0;
  int err = 0;
};

// The flag bit that makes an open one of O_TMPFILE (which includes O_DIRECTORY).
constexpr uint32_t kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;

// The seccomp filter program of `refusals`; every other call is allowed.
std::vector<sock_filter> FilterOf(const std::vector<Refusal>& refusals) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& r : refusals) {
    const uint32_t refuse = SECCOMP_RET_ERRNO | static_cast<uint32_t>(r.err);
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (r.flags == 0) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
      continue;
    }
    // The argument's low 32 bits, where the open flags are.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                               static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(r.arg))));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.flags, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Runs `body` in a child process whose system calls of `refusals` the kernel
// refuses, and returns what it returned ("seccomp: ..." when the filter
// cannot be installed).
std::string RunWithRefusals(const std::vector<Refusal>& refusals, const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(report[0]);
    std::vector<sock_filter> program = FilterOf(refusals);
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    std::string result;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      result = std::string("seccomp: ") + std::strerror(errno);
    } else {
      result = body();
    }
    for (size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(report[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// How many names the inotify watch `watch` saw created and removed.
std::string NameEvents(int watch) {
  int created = 0;
  int removed = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_CREATE) ++created;
      if (event->mask & IN_DELETE) ++removed;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return "names created " + std::to_string(created) + ", removed " + std::to_string(removed);
}

// `text` with the six characters that mkstemp chose after each ".plinthcove-"
// shown as "XXXXXX".
std::string MaskChosenNames(std::string text) {
  const std::string marker = ".plinthcove-";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    if (text.size() - at >= 6 && text.compare(at, 1, "*") != 0) text.replace(at, 6, "XXXXXX");
  }
  return text;
}

// The entries of `dir`.
std::string Entries(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    out += (out.empty() ? "" : " ") + entry.path().filename().string();
  }
  return "entries [" + out + "]";
}

// What CreateUnnamedTemporaryFile does with TMPDIR naming `dir` (or "/tmp"),
// as one line: the file and what it holds once written, or the error; the
// names created and removed in `dir` meanwhile and what stays in it.
std::string CreateAndDescribe(const std::string& dir, bool interrupted) {
  ::umask(0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_DELETE) < 0) {
    return std::string("inotify: ") + std::strerror(errno);
  }
  const RunContext ctx;
  if (interrupted) ctx.Interrupt(std::chrono::milliseconds(0));
  Result<File> file = CreateUnnamedTemporaryFile(ctx);
  std::string line;
  if (!file) {
    line = "error: " + file.error().message + " (errno " + std::to_string(FindErrno(file.error())) +
           (file.error().kind == ErrorKind::kFileSystem ? ", file system)" : ")");
  } else {
    struct stat st {};
    ::fstat(file->fd(), &st);
    struct stat in_dir {};
    ::stat(dir.c_str(), &in_dir);
    std::string read_back(7, '\0');
    auto written = file->WriteAll("unnamed");
    auto got = file->ReadAt(0, std::span<char>(read_back));
    const std::string proc = "/proc/self/fd/" + std::to_string(file->fd());
    const bool linked = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (dir + "/linked").c_str(), AT_SYMLINK_FOLLOW) == 0;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    line = "file " + file->path() + (S_ISREG(st.st_mode) ? ", regular" : ", not regular") + ", mode " + mode +
           ", " + std::to_string(st.st_nlink) + " links" + (st.st_dev == in_dir.st_dev ? ", in the directory" : "") +
           ", " + (written && got && *got == 7 ? "read back \"" + read_back + "\"" : "not read back") +
           (linked ? ", linkable" : ", not linkable");
    if (auto closed = file->Close(); !closed) line += ", close: " + closed.error().message;
  }
  line += "; " + NameEvents(watch) + "; " + Entries(dir);
  ::close(watch);
  return MaskChosenNames(line);
}

TEST(TemporaryDirectory, IsTmpdirElseTmp) {
  TempDir dir;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {dir.path(), dir.path()},
      {"relative/dir", "relative/dir"},
  };
  for (const auto& [tmpdir, want] : cases) {
    SCOPED_TRACE(tmpdir.value_or("unset"));
    ScopedEnv env;
    env.Set("TMPDIR", tmpdir);
    EXPECT_EQ(TemporaryDirectory(), want);
  }
}

// O_TMPFILE where the system has it, mkstemp and an immediate removal where
// it does not (the kernel made to refuse O_TMPFILE as a file system or kernel
// without it does), and the failures of either way; under a file-creation
// mask of 0, so the mode is the one requested.
TEST(CreateUnnamedTemporaryFile, CreatesAFileThatHasNoName) {
  TempDir scratch;
  const std::string dir = scratch.Sub("tmp");
  const std::string file = scratch.Sub("file");
  WriteFileOrDie(file, "");
  const Refusal no_tmpfile_fs{.nr = SYS_openat, .arg = 2, .flags = kTmpfileBit, .err = EOPNOTSUPP};
  const Refusal no_tmpfile_kernel{.nr = SYS_openat, .arg = 2, .flags = kTmpfileBit, .err = EISDIR};
  struct Case {
    std::string name;
    std::optional<std::string> tmpdir;  // nullopt: unset
    std::vector<Refusal> refusals{};
    bool interrupted = false;
    std::string want;
  };
  const std::string created_unnamed = ", regular, mode 0600, 0 links, in the directory, read back \"unnamed\", not linkable";
  const std::vector<Case> cases = {
      {.name = "O_TMPFILE",
       .tmpdir = dir,
       .want = "file " + dir + created_unnamed + "; names created 0, removed 0; entries []"},
      {.name = "TMPDIR unset",
       .tmpdir = std::nullopt,
       .want = "file /tmp" + created_unnamed + "; names created 0, removed 0; entries []"},
      {.name = "a file system without O_TMPFILE",
       .tmpdir = dir,
       .refusals = {no_tmpfile_fs},
       .want = "file " + dir + created_unnamed + "; names created 1, removed 1; entries []"},
      {.name = "a kernel without O_TMPFILE",
       .tmpdir = dir,
       .refusals = {no_tmpfile_kernel},
       .want = "file " + dir + created_unnamed + "; names created 1, removed 1; entries []"},
      {.name = "O_TMPFILE refused for another reason: no fallback",
       .tmpdir = dir,
       .refusals = {{.nr = SYS_openat, .arg = 2, .flags = kTmpfileBit, .err = EACCES}},
       .want = "error: open " + dir + ": permission denied (errno 13, file system); names created 0, removed 0; "
               "entries []"},
      {.name = "the fallback cannot create",
       .tmpdir = dir,
       .refusals = {no_tmpfile_fs, {.nr = SYS_openat, .arg = 2, .flags = O_EXCL, .err = EROFS}},
       .want = "error: createtemp " + dir + "/.plinthcove-*: read-only file system (errno 30, file system); names "
               "created 0, removed 0; entries []"},
      {.name = "the fallback cannot remove the name, which stays",
       .tmpdir = dir,
       .refusals = {no_tmpfile_fs,
#ifdef SYS_unlink
                    {.nr = SYS_unlink, .err = EPERM},
#endif
                    {.nr = SYS_unlinkat, .err = EPERM}},
       .want = "error: remove " + dir + "/.plinthcove-XXXXXX: operation not permitted (errno 1, file system); names "
               "created 1, removed 0; entries [.plinthcove-XXXXXX]"},
      {.name = "a regular file",
       .tmpdir = file,
       .want = "error: open " + file + ": not a directory (errno 20, file system); names created 0, removed 0; "
               "entries []"},
      {.name = "an interrupted run",
       .tmpdir = dir,
       .interrupted = true,
       .want = "error: createtemp " + dir + ": operation canceled (errno 125, file system); names created 0, "
               "removed 0; entries []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ScopedEnv env;
    env.Set("TMPDIR", c.tmpdir);
    const std::string watched = c.tmpdir.value_or("/tmp");
    const std::string got = RunWithRefusals(c.refusals, [&] { return CreateAndDescribe(watched, c.interrupted); });
    if (got.starts_with("seccomp: ")) GTEST_SKIP() << got;
    if (!c.tmpdir) {
      // Other programs use /tmp meanwhile: only this file's own traces count.
      EXPECT_EQ(got.substr(0, got.find(';')), c.want.substr(0, c.want.find(';')));
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(CreateUnnamedTemporaryFile, MissingDirectoryFails) {
  TempDir scratch;
  const std::string missing = scratch.Sub("missing");
  ScopedEnv env({"TMPDIR=" + missing});
  const RunContext ctx;
  Result<File> file = CreateUnnamedTemporaryFile(ctx);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "open " + missing + ": no such file or directory");
  EXPECT_EQ(file.error().kind, ErrorKind::kFileSystem);
  EXPECT_EQ(FindErrno(file.error()), ENOENT);
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace image::testing
