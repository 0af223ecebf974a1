#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "base/paths.h"
#include "base/text.h"
#include "sys/file_system.h"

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
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError(ErrorKind::kSystem, "pipe", "", errno));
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
      return Fail(SystemError(ErrorKind::kSystem, "wait", "", errno));
    }
    if (ctx.Cancelled()) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    if (pidfd.Valid()) {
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

// What the child does between fork and exec, all prepared before the fork:
// in a copy of a process that may run other threads, the child may call only
// async-signal-safe functions until it executes the program.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: the tool's own
  int stdin_fd = -1;          // -1: the null device
  int stdout_fd = -1;
  int stderr_fd = -1;  // -1: the tool's own standard error
  pid_t parent = 0;
  int report_fd = -1;  // gets the errno of a failed step before exec
};

// Makes `fd` the child's descriptor `target`, open across exec.
bool Install(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Killed when the starting thread ends. If the tool ended before this
  // took effect, the child has been handed to another parent: it stops here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // A fresh program expects default signal actions and no blocked signals;
  // the tool ignores SIGPIPE and blocks the signals that end it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int stdin_fd = plan.stdin_fd;
  if (stdin_fd < 0) {
    do {
      stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } while (stdin_fd < 0 && errno == EINTR);
    if (stdin_fd < 0) ReportAndExit(plan.report_fd, errno);
  }
  if (!Install(stdin_fd, STDIN_FILENO)) ReportAndExit(plan.report_fd, errno);
  if (!Install(plan.stdout_fd, STDOUT_FILENO)) ReportAndExit(plan.report_fd, errno);
  if (plan.stderr_fd >= 0 && !Install(plan.stderr_fd, STDERR_FILENO)) ReportAndExit(plan.report_fd, errno);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ReportAndExit(plan.report_fd, errno);
  ::execve(plan.path, plan.argv, plan.envp);
  ReportAndExit(plan.report_fd, errno);
}

// Starts the program at `path` and closes the child's ends of `pipes` here.
Result<pid_t> Spawn(const std::string& path, const ProcessRequest& request, ChildPipes& pipes) {
  std::vector<std::string> env = ReduceEnvironment(request.env ? *request.env : Environ());
  std::vector<std::string> argv = ArgumentList(request);
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = c_argv.data();
  plan.envp = c_env.data();
  plan.dir = request.dir.empty() ? nullptr : request.dir.c_str();
  plan.stdin_fd = request.stdin_data ? pipes.in.read.get() : -1;
  plan.stdout_fd = pipes.out.write.get();
  switch (request.stderr_mode) {
    case StderrMode::kDiscard:
      plan.stderr_fd = pipes.err.write.get();
      break;
    case StderrMode::kMerge:
      plan.stderr_fd = pipes.out.write.get();
      break;
    case StderrMode::kPassThrough:
      break;
  }
  plan.parent = ::getpid();
  Pipe report;
  auto start_failure = [&path](int err) { return Fail(SystemError(ErrorKind::kSystem, "fork/exec", path, err)); };
  if (auto made = MakePipe(report); !made) return Fail(made.error());
  plan.report_fd = report.write.get();

  const pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  const int fork_errno = errno;
  report.write.Reset();
  pipes.out.write.Reset();
  pipes.err.write.Reset();
  pipes.in.read.Reset();
  if (pid < 0) return start_failure(fork_errno);

  // The report pipe closes on exec; an errno on it means the child failed
  // before and has exited.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return start_failure(child_errno);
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
    if (!fd->Valid()) continue;
    fds[count] = {fd->get(), POLLIN, 0};
    owners[count++] = fd;
  }
  if (pipes.in.write.Valid()) {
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

// How the exchange with a child ended.
enum class PumpEnd {
  kClosed,     // every pipe closed
  kCancelled,  // the context was cancelled; the child is killed
  kTooMuch,    // the output passed the request's limit; the child is killed
};

// Feeds the request's standard input to the child and drains its output
// streams, appending standard output to `output`, until every pipe is closed,
// `ctx` is cancelled or the output passes request.max_output; the last two
// kill the child. Closes the tool's ends of `pipes`.
PumpEnd PumpStreams(const RunContext& ctx, pid_t pid, const ProcessRequest& request, ChildPipes& pipes,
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
  PumpEnd end = PumpEnd::kClosed;
  while (pipes.out.read.Valid() || pipes.err.read.Valid() || pipes.in.write.Valid()) {
    if (ctx.Cancelled()) {
      end = PumpEnd::kCancelled;
    } else if (request.max_output > 0 && output.size() > request.max_output) {
      end = PumpEnd::kTooMuch;
    }
    if (end != PumpEnd::kClosed) {
      ::kill(pid, SIGKILL);
      // Descendants may hold the pipes open; stop reading once the child is killed.
      break;
    }
    if (!ExchangeOnce(pipes, pending, buffer, output)) break;
  }
  if (end == PumpEnd::kClosed && request.max_output > 0 && output.size() > request.max_output) {
    end = PumpEnd::kTooMuch;
  }
  pipes.out.read.Reset();
  pipes.err.read.Reset();
  pipes.in.write.Reset();
  return end;
}

}  // namespace

Result<ProcessOutput> RunProcess(const RunContext& ctx, const ProcessRequest& request) {
  auto path = ResolveProgram(request.program);
  if (!path) return Fail(path.error());
  // The child is work an interrupt waits for: killed and waited for below.
  CleanupScope running(ctx);
  if (!running.held()) return Fail(SystemError(ErrorKind::kSystem, "fork/exec", *path, ECANCELED));
  ChildPipes pipes;
  if (auto opened = OpenPipes(request, pipes); !opened) return Fail(opened.error());
  auto pid = Spawn(*path, request, pipes);
  if (!pid) return Fail(pid.error());

  ProcessOutput result;
  const PumpEnd end = PumpStreams(ctx, *pid, request, pipes, result.output);
  auto status = WaitForExit(ctx, *pid, end != PumpEnd::kClosed);
  if (!status) return Fail(status.error());
  if (end == PumpEnd::kTooMuch) {
    return Fail(request.program + " output larger than " + std::to_string(request.max_output) + " bytes");
  }
  result.failure = StatusFailure(*status);
  return result;
}

}  // namespace image
