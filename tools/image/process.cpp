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

struct Pipe {
  UniqueFd read;
  UniqueFd write;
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
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
    if (pidfd.valid()) {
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
  const std::string path_list = Getenv("PATH").value_or("");
  if (!path_list.empty()) {
    std::string_view rest = path_list;
    for (;;) {
      const size_t end = rest.find(':');
      std::string_view dir = rest.substr(0, end);
      if (dir.empty()) dir = ".";
      std::string candidate = JoinPath({dir, name});
      if (IsExecutableFile(candidate)) {
        if (candidate[0] != '/') {
          return Fail(ExecError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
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

namespace {

// The path to start: the program itself when its name holds a "/", else
// what the PATH lookup finds.
Result<std::string> ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return LookPath(program);
}

// The argument list: the program's name as given, then the arguments.
std::vector<std::string> ArgumentList(const ProcessRequest& request) {
  std::vector<std::string> argv;
  argv.reserve(request.args.size() + 1);
  argv.push_back(request.program);
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  return argv;
}

// The pipes between the tool and one child; a pipe that a request does not
// need stays closed.
struct ChildPipes {
  Pipe out;  // standard output, and standard error with kMerge
  Pipe err;  // standard error with kDiscard
  Pipe in;   // standard input when the request supplies its bytes
};

Result<void> OpenPipes(const ProcessRequest& request, ChildPipes& pipes) {
  auto ok = MakePipe(pipes.out);
  if (ok && request.stderr_mode == StderrMode::kDiscard) ok = MakePipe(pipes.err);
  if (ok && request.stdin_data) ok = MakePipe(pipes.in);
  return ok;
}

// File actions that connect the child's standard streams to `pipes` (or the
// null device) and set its working directory.
void ConnectChild(const ProcessRequest& request, const ChildPipes& pipes,
                  posix_spawn_file_actions_t* actions) {
  if (request.stdin_data) {
    posix_spawn_file_actions_adddup2(actions, pipes.in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions, pipes.out.write.get(), STDOUT_FILENO);
  switch (request.stderr_mode) {
    case StderrMode::kDiscard:
      posix_spawn_file_actions_adddup2(actions, pipes.err.write.get(), STDERR_FILENO);
      break;
    case StderrMode::kMerge:
      posix_spawn_file_actions_adddup2(actions, pipes.out.write.get(), STDERR_FILENO);
      break;
    case StderrMode::kPassThrough:
      break;
  }
  if (!request.dir.empty()) posix_spawn_file_actions_addchdir_np(actions, request.dir.c_str());
}

// Starts the program at `path` and closes the child's ends of `pipes` here.
Result<pid_t> Spawn(const std::string& path, const ProcessRequest& request, ChildPipes& pipes) {
  std::vector<std::string> env = ReduceEnvironment(request.env ? *request.env : Environ());
  std::vector<std::string> argv = ArgumentList(request);
  SpawnSetup setup;
  ConnectChild(request, pipes, setup.actions());
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), c_argv.data(), c_env.data());
  pipes.out.write.Reset();
  pipes.err.write.Reset();
  pipes.in.read.Reset();
  if (rc != 0) {
    Error e = MakeError("fork/exec " + path + ": " + SystemErrorText(rc));
    e.sys_errno = rc;
    return Fail(e);
  }
  return pid;
}

// One round of the exchange with a running child: waits up to
// kCancelPollMillis for the open pipes, then writes the next part of
// `pending` to its standard input and appends what its standard output
// holds to `output`; a pipe that ends or fails is closed. Returns false when
// waiting failed for a reason other than a signal.
bool ExchangeOnce(ChildPipes& pipes, std::string_view& pending, std::string& buffer, std::string& output) {
  pollfd fds[3];
  nfds_t count = 0;
  UniqueFd* owners[3];
  for (UniqueFd* fd : {&pipes.out.read, &pipes.err.read}) {
    if (!fd->valid()) continue;
    fds[count] = {fd->get(), POLLIN, 0};
    owners[count++] = fd;
  }
  if (pipes.in.write.valid()) {
    fds[count] = {pipes.in.write.get(), POLLOUT, 0};
    owners[count++] = &pipes.in.write;
  }
  int ready = ::poll(fds, count, kCancelPollMillis);
  if (ready < 0) return errno == EINTR;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    UniqueFd* owner = owners[i];
    if (owner == &pipes.in.write) {
      ssize_t n = WriteNoSigpipe(owner->get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) owner->Reset();
      continue;
    }
    ssize_t n = ::read(owner->get(), buffer.data(), buffer.size());
    if (n > 0) {
      if (owner == &pipes.out.read) output.append(buffer.data(), static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      owner->Reset();
    }
  }
  return true;
}

// Feeds the request's standard input to the child and drains its output
// streams, appending standard output to `output`, until every pipe is closed
// or `ctx` is cancelled, which kills the child. Closes the tool's ends of
// `pipes` and returns whether the child was killed.
bool PumpStreams(const RunContext& ctx, pid_t pid, const ProcessRequest& request, ChildPipes& pipes,
                 std::string& output) {
  std::string_view pending;
  if (request.stdin_data) {
    pending = *request.stdin_data;
    if (pending.empty()) {
      pipes.in.write.Reset();
    } else {
      ::fcntl(pipes.in.write.get(), F_SETFL, O_NONBLOCK);
    }
  }
  std::string buffer(kReadChunk, '\0');
  bool killed = false;
  while (pipes.out.read.valid() || pipes.err.read.valid() || pipes.in.write.valid()) {
    if (ctx.Cancelled()) {
      ::kill(pid, SIGKILL);
      killed = true;
      // Descendants may hold the pipes open; stop reading once the child is killed.
      break;
    }
    if (!ExchangeOnce(pipes, pending, buffer, output)) break;
  }
  pipes.out.read.Reset();
  pipes.err.read.Reset();
  pipes.in.write.Reset();
  return killed;
}

}  // namespace

Result<ProcessOutput> RunProcess(const RunContext& ctx, const ProcessRequest& request) {
  auto path = ResolveProgram(request.program);
  if (!path) return Fail(path.error());
  ChildPipes pipes;
  if (auto opened = OpenPipes(request, pipes); !opened) return Fail(opened.error());
  auto pid = Spawn(*path, request, pipes);
  if (!pid) return Fail(pid.error());

  ProcessOutput result;
  const bool killed = PumpStreams(ctx, *pid, request, pipes, result.output);
  auto status = WaitForExit(ctx, *pid, killed);
  if (!status) return Fail(status.error());
  result.failure = StatusFailure(*status);
  return result;
}

}  // namespace image
