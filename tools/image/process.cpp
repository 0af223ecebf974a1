#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "file_system.h"
#include "paths.h"
#include "text.h"

extern char** environ;

namespace image {
namespace {

// How often a running child's context is checked while nothing else happens.
constexpr int kCancelPollMillis = 50;
constexpr size_t kReadChunk = 64 * 1024;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error ExecError(const std::string& name, std::string_view reason) {
  return MakeError("exec: " + Quote(name) + ": " + std::string(reason));
}

std::string SignalName(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < std::size(kNames)) return std::string(kNames[sig]);
  return "signal " + std::to_string(sig);
}

// The failure text of a child that ended with `status`, or nullopt for exit 0.
std::optional<Error> StatusFailure(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    Error e = MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
    return e;
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return MakeError(std::move(text));
  }
  return MakeError("exit status unknown");
}

// Owns a descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<void> MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Error e = MakeError("pipe: " + SystemErrorText(errno));
    e.sys_errno = errno;
    return Fail(e);
  }
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return Ok();
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE reach the
// process: the signal is blocked for this thread and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// posix_spawn attributes and file actions, released on destruction.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Signals the tool ignores (SIGPIPE) must not stay ignored in the child.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` to end, killing it when `ctx` is cancelled meanwhile.
Result<int> WaitForExit(const RunContext& ctx, pid_t pid, bool killed) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) return status;
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = MakeError("wait: " + SystemErrorText(errno));
      e.sys_errno = errno;
      return Fail(e);
    }
    if (ctx.Cancelled()) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, kCancelPollMillis);
    } else {
      timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  std::string path_list = Getenv("PATH").value_or("");
  if (!path_list.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path_list.find(':', start);
      std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = JoinPath({dir, name});
      if (IsExecutableFile(candidate)) {
        if (candidate[0] != '/') {
          return Fail(ExecError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Fail(ExecError(name, "executable file not found in $PATH"));
}

std::vector<std::string> ReduceEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& entry = *it;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq != std::string::npos && !seen.insert(std::string_view(entry).substr(0, eq)).second) continue;
    kept.push_back(entry);
  }
  return {kept.rbegin(), kept.rend()};
}

Result<ProcessOutput> RunProcess(const RunContext& ctx, const ProcessRequest& request) {
  std::string path = request.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(request.program);
    if (!found) return Fail(found.error());
    path = *found;
  }
  std::vector<std::string> env = ReduceEnvironment(request.env ? *request.env : Environ());
  std::vector<std::string> argv;
  argv.reserve(request.args.size() + 1);
  argv.push_back(request.program);
  argv.insert(argv.end(), request.args.begin(), request.args.end());

  Pipe out_pipe, err_pipe, in_pipe;
  auto ok = MakePipe(out_pipe);
  if (ok && request.stderr_mode == StderrMode::kDiscard) ok = MakePipe(err_pipe);
  if (ok && request.stdin_data) ok = MakePipe(in_pipe);
  if (!ok) return Fail(ok.error());

  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = setup.actions();
  if (request.stdin_data) {
    posix_spawn_file_actions_adddup2(actions, in_pipe.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDOUT_FILENO);
  switch (request.stderr_mode) {
    case StderrMode::kDiscard:
      posix_spawn_file_actions_adddup2(actions, err_pipe.write.get(), STDERR_FILENO);
      break;
    case StderrMode::kMerge:
      posix_spawn_file_actions_adddup2(actions, out_pipe.write.get(), STDERR_FILENO);
      break;
    case StderrMode::kPassThrough:
      break;
  }
  if (!request.dir.empty()) posix_spawn_file_actions_addchdir_np(actions, request.dir.c_str());

  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions, setup.attr(), c_argv.data(), c_env.data());
  out_pipe.write.Reset();
  err_pipe.write.Reset();
  in_pipe.read.Reset();
  if (rc != 0) {
    Error e = MakeError("fork/exec " + path + ": " + SystemErrorText(rc));
    e.sys_errno = rc;
    return Fail(e);
  }

  ProcessOutput result;
  std::string_view pending;
  if (request.stdin_data) {
    pending = *request.stdin_data;
    if (pending.empty()) {
      in_pipe.write.Reset();
    } else {
      ::fcntl(in_pipe.write.get(), F_SETFL, O_NONBLOCK);
    }
  }

  std::string buffer(kReadChunk, '\0');
  bool killed = false;
  while (out_pipe.read.get() >= 0 || err_pipe.read.get() >= 0 || in_pipe.write.get() >= 0) {
    if (!killed && ctx.Cancelled()) {
      ::kill(pid, SIGKILL);
      killed = true;
      // Descendants may hold the pipes open; stop reading once the child is killed.
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    Fd* owners[3];
    for (Fd* fd : {&out_pipe.read, &err_pipe.read}) {
      if (fd->get() < 0) continue;
      fds[count] = {fd->get(), POLLIN, 0};
      owners[count++] = fd;
    }
    if (in_pipe.write.get() >= 0) {
      fds[count] = {in_pipe.write.get(), POLLOUT, 0};
      owners[count++] = &in_pipe.write;
    }
    int ready = ::poll(fds, count, kCancelPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Fd* owner = owners[i];
      if (owner == &in_pipe.write) {
        ssize_t n = WriteNoSigpipe(owner->get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) owner->Reset();
        continue;
      }
      ssize_t n = ::read(owner->get(), buffer.data(), buffer.size());
      if (n > 0) {
        if (owner == &out_pipe.read) result.output.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        owner->Reset();
      }
    }
  }
  out_pipe.read.Reset();
  err_pipe.read.Reset();
  in_pipe.write.Reset();

  auto waited = WaitForExit(ctx, pid, killed);
  if (!waited) return Fail(waited.error());
  int status = *waited;
  result.failure = StatusFailure(status);
  return result;
}

}  // namespace image
