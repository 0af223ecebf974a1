/*
 * Runs child programs and manages the directories, variables and files that tests rely on.
 * RunProgram() feeds and drains a child through pipes until its output ends or a deadline passes,
 * while BackgroundProgram leaves one running and waits on request. Both start the child through
 * Spawn(), so signals and environment are handled alike. TempDir and ScopedEnv undo their effects
 * in their destructors. A pipe, directory or file that cannot be set up aborts the process,
 * whereas a child's failure is returned for the test to judge.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <sstream>
#include <thread>

extern char** environ;

namespace image::testing {

static std::string WorkRoot() {
  std::string root = IMAGE_TEST_WORK_DIR;
  std::filesystem::create_directories(root);
  return root;
}

// True when every user may search `dir` and each directory above it.
static bool SearchableByAll(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return false;
  while (true) {
    struct stat st;
    // One directory without the search bit for others, such as mode 0750, rules out the whole
    // path.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    // The path is absolute, so stepping to the parent ends here at the root.
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

TempDir::TempDir() : TempDir(WorkRoot(), 0700) {}

TempDir TempDir::WorldReachable() {
  const char* tmpdir = std::getenv("TMPDIR");
  bool usable = tmpdir != nullptr && *tmpdir != '\0' && SearchableByAll(tmpdir);
  // The object is built directly in the caller's variable, so no temporary is destroyed on the
  // way, which would delete the directory.
  return TempDir(usable ? tmpdir : "/tmp", 0755);
}

TempDir::TempDir(const std::string& parent, int mode) {
  std::string tmpl = parent + "/t.XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr || ::chmod(buf.data(), static_cast<mode_t>(mode)) != 0) {
    std::perror(buf.data());
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before increment() descends, so a directory that lost its permissions can be
    // entered. Symlinks are left out because chmod() follows them and would change the target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::vector<std::string>& changes) {
  for (const std::string& change : changes) Apply(change);
}

ScopedEnv::~ScopedEnv() {
  // Each name is saved once, with its value from before the first change, so the order of
  // restoring does not matter. An empty optional means the variable was not set.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change to a name saves the old value. If A is 1 and is set to 2 and then 3,
  // saved_ keeps 1, where saving again would keep 2.
  if (std::ranges::find(saved_, name, &decltype(saved_)::value_type::first) == saved_.end()) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) {
    std::perror(name.c_str());
    std::abort();
  }
}

void ScopedEnv::Apply(const std::string& change) {
  // The split is at the first '=': "A=b=c" sets A to "b=c", and "A=" sets it to an empty string
  // rather than unsetting it.
  size_t eq = change.find('=');
  if (eq == std::string::npos) {
    Set(change, std::nullopt);
  } else {
    Set(change.substr(0, eq), change.substr(eq + 1));
  }
}

std::vector<std::string> EnvWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** p = environ; *p != nullptr; ++p) env.emplace_back(*p);
  for (const std::string& change : changes) {
    // Without '=' find() gives npos, and substr() then takes the whole string as the name.
    std::string name = change.substr(0, change.find('='));
    // Whole names are compared, so changing GO leaves GOOS alone. Erasing before adding makes the
    // last change to a name win.
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

namespace {

// Starts `argv` (searched on PATH) with `actions`, an empty signal mask and
// the signals in `defaults` reset to their default actions, in options.env
// when it is given; posix_spawnp's result.
int Spawn(pid_t* pid, const std::vector<std::string>& argv, const RunOptions& options,
          const posix_spawn_file_actions_t& actions, std::initializer_list<int> defaults) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t reset;
  sigemptyset(&reset);
  // Ignored signals stay ignored across exec, so the child would otherwise inherit that from the
  // test process.
  for (int sig : defaults) sigaddset(&reset, sig);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The pointers refer to strings owned by `argv` and `options`, which outlive the call. `argv`
  // must not be empty, because argv[0] names the program.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  // A given but empty list starts the child with no variables at all; only an absent one inherits
  // this process's environment.
  if (options.env) {
    for (const auto& e : *options.env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  // The program is looked up on the PATH of this process, not on one set in options.env.
  const int rc = posix_spawnp(pid, argv[0].c_str(), &actions, &attr, cargv.data(),
                              options.env ? cenv.data() : environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  // A child that exits without reading its input must not take the test
  // process down with SIGPIPE; the child itself gets the default action back.
  ::signal(SIGPIPE, SIG_IGN);
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Every end closes on exec, so the child keeps only the copies that dup2 puts on 0, 1 and 2. A
  // child holding the write end of its own stdin would never see end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  pid_t pid = -1;
  const int rc = Spawn(&pid, argv, options, actions, {SIGPIPE});
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds the write ends of the output pipes, reading them cannot reach end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    // posix_spawnp() returns the error number, so it is taken from `rc` and not from errno.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  std::string pending = options.stdin_data.value_or("");
  // Closing at once gives a child with empty input an immediate end of file.
  if (pending.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    // A blocking write larger than the pipe could stall here while the child is itself stuck
    // writing output that nobody drains.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  // The loop ends when both outputs reach end of file, not when the child exits, so a descendant
  // that keeps them open holds it until the deadline.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    // Slots are filled without gaps and -1 marks an absent one: once stdout is closed, stderr
    // takes slot 0 and stdin slot 1.
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_idx = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_idx = n++; }
    if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; in_idx = n++; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // The child is still reaped after the loop, where death by SIGKILL gives exit code 128 + 9 =
      // 137.
      kill(pid, SIGKILL);
      result.err += "\n[test harness: killed after timeout]";
      break;
    }
    int pr = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // A hang-up also leads to a read, because data may remain after the writer has closed. Only
      // a read of 0 bytes or a real error ends the stream.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) open = false;
    };
    drain(out_idx, out_pipe[0], result.out, out_open);
    drain(err_idx, err_pipe[0], result.err, err_open);
    if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_pipe[1], pending.data(), pending.size());
      if (w > 0) pending.erase(0, static_cast<size_t>(w));
      // If the child has closed its input, write() fails with EPIPE and the rest is dropped.
      // EAGAIN and EINTR leave `pending` for the next round.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

RunResult RunImage(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{ImageBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string err = dir_.Sub("stderr");
  // Stderr goes to a file, so the program cannot block on a full pipe while nobody reads it, and
  // Stderr() can look at it at any time.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // The listed signals get their default actions, so a test can send them even if this process
  // ignores them. A pid_ of -1 tells Wait() and the destructor that nothing was started.
  if (Spawn(&pid_, argv, options, actions, {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent.
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> BackgroundProgram::Wait(int seconds) {
  if (pid_ < 0 || status_) return status_;
  WaitUntil(
      [&] {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // This is the raw wait status, to be read with WIFEXITED and its relatives. Keeping it
        // lets later calls return it without waiting again.
        status_ = status;
        return true;
      },
      seconds);
  return status_;
}

std::string BackgroundProgram::Stderr() const { return ReadFileOrDie(dir_.Sub("stderr")); }

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the deadline, so it runs at least once even when `seconds` is
  // 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only checks that the process exists. EPERM means it does but belongs to another user,
  // so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended; whoever adopted it may not have reaped it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable line means the process went away after the check above.
  if (!std::getline(stat, line)) return true;
  // The command name may itself contain ')', so the last one counts, and the state letter is two
  // characters on: in "12 (a) b) Z" the positions are 8 and 10.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

std::string RunUnblockingFifo(const std::string& fifo, const std::function<std::string()>& action,
                              int seconds) {
  std::future<std::string> result = std::async(std::launch::async, action);
  if (result.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return result.get();
  while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // Opening the write end releases a reader blocked in open(), and closing it gives that reader
    // end of file. Without a reader the non-blocking open fails, so the loop tries again until the
    // action has finished.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  (void)result.get();
  return "<blocked on the named pipe>";
}

void WriteFileOrDie(const std::string& path, const std::string& data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check brings errors from the final flush into the stream state.
  f.close();
  if (!f || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream ss;
  // For an empty file this sets failbit on `ss`, but str() still returns an empty string.
  ss << f.rdbuf();
  return ss.str();
}

std::string ImageBinary() { return IMAGE_BINARY; }

std::string RepoRoot() { return std::filesystem::weakly_canonical(IMAGE_REPO_ROOT).string(); }

std::string Sha256SumOf(const std::string& path) {
  RunResult r = RunProgram({"sha256sum", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The digest is the first 64 characters, before the file name. Empty output after a failure
  // gives an empty string.
  return r.out.substr(0, 64);
}

}  // namespace image::testing
