/*
 * Checks how a program is found, started, fed, read and ended. LookPath searches PATH,
 * ReduceEnvironment drops repeated variables, and RunProcess starts a child and collects its
 * output. Two outcomes are kept apart: a child that cannot be started, or that writes too much,
 * gives an error result, while one that ran and ended badly gives an output whose failure field
 * says how. Some tests change state of the whole process, such as PATH, signal handling or the
 * working directory, so they must not run side by side in one process.
 */
#include "sys/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sys/file_system.h"
#include "test_support.h"

namespace image {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileOrDie;

std::string RelativeToCwd(const std::string& path) {
  return std::filesystem::relative(path, std::filesystem::current_path()).string();
}

// Does not end the test if the run fails: it records the failure and returns an empty output, so
// the caller goes on. A child that exits with an error or by a signal is no failure here; callers
// check that through FailureText.
ProcessOutput RunOrDie(const ProcessRequest& request, const RunContext& ctx = RunContext()) {
  auto r = RunProcess(ctx, request);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value() ? *r : ProcessOutput{};
}

std::string FailureText(const ProcessOutput& out) { return out.failure ? out.failure->message : "<none>"; }

TEST(LookPath, FollowsPathRules) {
  ScopedEnv env;
  TempDir tmp;
  const std::string a = tmp.Sub("a"), b = tmp.Sub("b"), c = tmp.Sub("c");
  for (const auto& d : {a, b, c}) std::filesystem::create_directories(d);
  WriteFileOrDie(a + "/tool", "#!/bin/sh\n", 0644);         // not executable
  std::filesystem::create_directories(b + "/tool");          // a directory
  WriteFileOrDie(c + "/tool", "#!/bin/sh\n", 0755);
  WriteFileOrDie(b + "/other", "#!/bin/sh\n", 0755);
  std::filesystem::create_symlink(c + "/tool", a + "/linked");
  std::filesystem::create_symlink(tmp.Sub("missing"), c + "/dangling");
  const std::string rel_b = RelativeToCwd(b);

  // A relative entry is passed over only if it has no hit. In b, tool is a directory, so the
  // search for tool goes on to c; other is executable there, so the search for it ends in an
  // error, even if the next entry is the same directory by its absolute path.
  struct Case {
    std::string name{}, path{}, program{}, want{}, want_error{};
  } cases[] = {
      {.name = "skips non-executable file and directory",
       .path = a + ":" + b + ":" + c,
       .program = "tool",
       .want = c + "/tool"},
      {.name = "first hit wins", .path = c + ":" + b, .program = "other", .want = b + "/other"},
      {.name = "trailing slash in entry", .path = c + "/", .program = "tool", .want = c + "/tool"},
      {.name = "symbolic link to an executable", .path = a, .program = "linked", .want = a + "/linked"},
      {.name = "dangling link is absent",
       .path = c,
       .program = "dangling",
       .want_error = "exec: \"dangling\": executable file not found in $PATH"},
      {.name = "not found",
       .path = a + ":" + b,
       .program = "tool",
       .want_error = "exec: \"tool\": executable file not found in $PATH"},
      {.name = "empty PATH",
       .path = "",
       .program = "sh",
       .want_error = "exec: \"sh\": executable file not found in $PATH"},
      {.name = "relative entry",
       .path = rel_b + ":" + c,
       .program = "other",
       .want_error = "exec: \"other\": cannot run executable found relative to current directory"},
      {.name = "relative entry hit before absolute",
       .path = rel_b + ":" + b,
       .program = "other",
       .want_error = "exec: \"other\": cannot run executable found relative to current directory"},
      {.name = "relative entry without a hit", .path = rel_b + ":" + c, .program = "tool", .want = c + "/tool"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    env.Set("PATH", tc.path);
    auto r = LookPath(tc.program);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, tc.want_error);
    }
  }
}

TEST(LookPath, EmptyEntryMeansCurrentDirectory) {
  ScopedEnv env;
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("here-tool"), "#!/bin/sh\n", 0755);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The empty entry stands first, last and between two colons, and in each place a hit is refused
  // like that of any relative entry.
  for (const char* path : {":/nonexistent", "/nonexistent:", "/nonexistent::/x"}) {
    SCOPED_TRACE(path);
    env.Set("PATH", path);
    auto r = LookPath("here-tool");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "exec: \"here-tool\": cannot run executable found relative to current directory");
  }
  std::filesystem::current_path(saved);
}

// An entry's name is the text before its first =, so A=x=y and A== share the name A. The last
// entry of a name stays where it is and the earlier ones go: A=1, B=2, A=3, C=4 becomes B=2, A=3,
// C=4. Entries without = are not compared, so both X remain.
TEST(ReduceEnvironment, LastEntryOfANameWinsInItsPlace) {
  struct Case {
    std::string name;
    std::vector<std::string> in, want;
  } cases[] = {
      {"no duplicates", {"A=1", "B=2"}, {"A=1", "B=2"}},
      {"last wins in its place", {"A=1", "B=2", "A=3", "C=4"}, {"B=2", "A=3", "C=4"}},
      {"entries without equals pass", {"X", "A=1", "X", "A=2"}, {"X", "X", "A=2"}},
      {"empty entries dropped", {"", "A=1", ""}, {"A=1"}},
      {"names compared exactly", {"a=1", "A=2", "A=3"}, {"a=1", "A=3"}},
      {"name before first equals", {"A=x=y", "A==", "B=1"}, {"A==", "B=1"}},
      {"empty value counts", {"A=1", "A="}, {"A="}},
      {"empty name", {"=x", "=y"}, {"=y"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ReduceEnvironment(tc.in), tc.want);
  }
}

TEST(RunProcess, CapturesStreamsAsAsked) {
  struct Case {
    std::string name{};
    StderrMode mode = StderrMode::kDiscard;
    std::optional<std::string> stdin_data{};
    std::string script{}, want{};
  } cases[] = {
      {.name = "stdout only, stderr discarded", .script = "echo out; echo err >&2; echo more", .want = "out\nmore\n"},
      {.name = "both streams in write order",
       .mode = StderrMode::kMerge,
       .script = "echo a; echo b >&2; echo c",
       .want = "a\nb\nc\n"},
      {.name = "null device as input", .script = "cat; echo end", .want = "end\n"},
      {.name = "given input bytes",
       .stdin_data = std::string("key\nno-newline"),
       .script = "cat",
       .want = "key\nno-newline"},
      {.name = "empty input", .stdin_data = std::string(), .script = "cat; echo end", .want = "end\n"},
      {.name = "input unread by the child",
       .stdin_data = std::string(1 << 20, 'x'),
       .script = "echo done",
       .want = "done\n"},
  };
  // The unread input of 1 MiB is more than a pipe holds by default on Linux, so it cannot all be
  // delivered before the child exits. That must neither count as a failure nor lose the output.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProcessRequest request{.program = "sh", .args = {"-c", tc.script}, .stdin_data = tc.stdin_data, .stderr_mode = tc.mode};
    ProcessOutput out = RunOrDie(request);
    EXPECT_EQ(out.output, tc.want);
    EXPECT_EQ(FailureText(out), "<none>");
  }
}

TEST(RunProcess, LargeInputAndOutputOnBothStreamsDoNotStall) {
  // At 4 MiB, far beyond what a pipe buffers, the input must be written while the output is being
  // read. Sending everything first would leave the parent and tee each waiting for the other.
  constexpr size_t kSize = 4 << 20;
  std::string input(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) input[i] = static_cast<char>('a' + i % 26);
  // The child echoes its input on both streams while it still reads.
  ProcessRequest request{.program = "sh",
                   .args = {"-c", "tee /dev/stderr"},
                   .stdin_data = input,
                   .stderr_mode = StderrMode::kDiscard};
  ProcessOutput out = RunOrDie(request);
  EXPECT_EQ(FailureText(out), "<none>");
  // Compared inside EXPECT_TRUE so that a failure reports the length and not megabytes of text.
  EXPECT_TRUE(out.output == input) << "got " << out.output.size() << " bytes";

  request.stderr_mode = StderrMode::kMerge;
  request.stdin_data.reset();
  request.args = {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"};
  out = RunOrDie(request);
  EXPECT_EQ(out.output, std::string(6000000, '\0'));
}

TEST(RunProcess, ReportsExitStatusAndSignals) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"exit 0", "<none>"},
      {"exit 2", "exit status 2"},
      {"echo partial; exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"kill -ALRM $$", "signal: alarm clock"},
      // The tool ignores SIGPIPE; the child must get the default action back.
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, and a shell cannot undo that for itself. Without
  // the reset, kill -PIPE would do nothing and the script would end with status 0.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.script);
    ProcessOutput out = RunOrDie({.program = "sh", .args = {"-c", tc.script}});
    EXPECT_EQ(FailureText(out), tc.want);
  }
}

TEST(RunProcess, UsesDirectoryEnvironmentAndArguments) {
  TempDir tmp;
  // After the script, sh takes the next argument as $0, so the second sh only fills that place and
  // two words arrives whole as $1. The script keeps to builtins, as the environment given here has
  // no PATH.
  ProcessRequest request{.program = "sh",
                   .args = {"-c", "pwd; echo \"$A|$B|$1\"", "sh", "two words"},
                   .dir = tmp.path(),
                   .env = std::vector<std::string>{"A=1", "B=x", "A=2", ""}};
  ProcessOutput out = RunOrDie(request);
  EXPECT_EQ(out.output, tmp.path() + "\n2|x|two words\n");

  ProcessOutput env_out = RunOrDie({.program = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "NOEQ", "A=2"}});
  EXPECT_EQ(env_out.output, "NOEQ\nA=2\n");
}

TEST(RunProcess, ReportsStartFailures) {
  ScopedEnv env;
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("plain"), "#!/bin/sh\necho hi\n", 0644);
  // Executable but without a #! line: the kernel answers ENOEXEC, and that is reported rather than
  // handing the file to a shell, as execvp would.
  WriteFileOrDie(tmp.Sub("noshebang"), "echo hi\n", 0755);
  std::filesystem::create_directories(tmp.Sub("dir"));
  // PATH names an empty directory, so git is not found even on a machine that has it.
  env.Set("PATH", tmp.Sub("dir"));
  // The system's refusals are of kind kSystem and carry the errno; a failed
  // lookup is the tool's own.
  struct Case {
    std::string program{}, want{};
    ErrorKind want_kind = ErrorKind::kSystem;
    int want_errno = 0;
  } cases[] = {
      {.program = tmp.Sub("missing"),
       .want = "fork/exec " + tmp.Sub("missing") + ": no such file or directory",
       .want_errno = ENOENT},
      {.program = tmp.Sub("plain"),
       .want = "fork/exec " + tmp.Sub("plain") + ": permission denied",
       .want_errno = EACCES},
      {.program = tmp.Sub("noshebang"),
       .want = "fork/exec " + tmp.Sub("noshebang") + ": exec format error",
       .want_errno = ENOEXEC},
      {.program = tmp.Sub("dir"), .want = "fork/exec " + tmp.Sub("dir") + ": permission denied", .want_errno = EACCES},
      {.program = "git", .want = "exec: \"git\": executable file not found in $PATH", .want_kind = ErrorKind::kOther},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.program);
    auto r = RunProcess(RunContext(), {.program = tc.program});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, tc.want);
    EXPECT_EQ(r.error().kind, tc.want_kind);
    EXPECT_EQ(FindErrno(r.error()), tc.want_errno);
    // A child that cannot start is no failure of the file system.
    EXPECT_FALSE(HasKind(r.error(), ErrorKind::kFileSystem));
  }
}

// Out of descriptors, the pipes to the child cannot be made: a system
// failure with its errno, and no child is started.
TEST(RunProcess, ReportsPipeFailures) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Fill every descriptor below a lowered limit.
  const int probe = ::dup(STDIN_FILENO);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit lowered = saved;
  // The limit is one above the highest descriptor allowed. With probe at 3 it becomes 11, which
  // leaves at most 8 descriptors, 3 to 10, to fill. Only the soft limit changes, so it can be
  // raised again without privileges.
  lowered.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<UniqueFd> filled;
  for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) filled.emplace_back(fd);
  const int dup_errno = errno;
  auto r = RunProcess(RunContext(), {.program = "sh", .args = {"-c", "exit 0"}});
  // Descriptors and limit are given back before the results are checked, because a failed ASSERT
  // leaves the test at once and later tests would run under the low limit.
  filled.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(dup_errno, EMFILE);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "pipe: too many open files");
  EXPECT_EQ(r.error().kind, ErrorKind::kSystem);
  EXPECT_EQ(FindErrno(r.error()), EMFILE);
}

TEST(RunProcess, PassesStderrThrough) {
  TempDir tmp;
  const std::string capture = tmp.Sub("stderr");
  // In pass-through mode the child writes to descriptor 2 of this process, so that is pointed at a
  // file for the run. It is put back before the results are checked, so their messages go to the
  // real stderr.
  int saved = ::dup(STDERR_FILENO);
  FILE* f = std::fopen(capture.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), STDERR_FILENO);
  auto r = RunProcess(RunContext(), {.program = "sh",
                                     .args = {"-c", "echo to-out; echo to-err >&2"},
                                     .stderr_mode = StderrMode::kPassThrough});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "to-out\n");
  EXPECT_EQ(testing::ReadFileOrDie(capture), "to-err\n");
}

TEST(RunProcess, CancellationKillsTheChild) {
  RunContext cancelled;
  cancelled.Cancel();
  // Cancelled beforehand, the child is still started and then killed, so the outcome is a signal
  // and not an error result.
  ProcessOutput out = RunOrDie({.program = "sleep", .args = {"60"}}, cancelled);
  EXPECT_EQ(FailureText(out), "signal: killed");

  // Cancelled while the child runs, once it has shown that it started.
  TempDir tmp;
  const std::string marker = tmp.Sub("started");
  RunContext ctx;
  std::thread canceller([&] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.Cancel();
  });
  // The marker reaches the script as $0. exec puts sleep in place of the shell, so the kill hits
  // the sleeping process itself; a separate sleep could live on and hold the output pipe open.
  out = RunOrDie({.program = "sh", .args = {"-c", "echo x; touch \"$0\"; exec sleep 60", marker}}, ctx);
  canceller.join();
  EXPECT_EQ(FailureText(out), "signal: killed");
}

// The tool blocks the signals that end it and ignores SIGPIPE; its children
// must start with nothing blocked and nothing ignored.
TEST(RunProcess, ChildStartsWithDefaultSignalHandling) {
  // Blocked and ignored signals are both inherited through fork and exec, so the child would show
  // them if they were not reset.
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  struct sigaction ignore {}, saved_hup {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &saved_hup);
  // grep reads the status of its own process, with no shell in between that could change the
  // signal settings.
  ProcessOutput out = RunOrDie({.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  EXPECT_EQ(out.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The limit is inclusive: exactly 1048576 bytes pass. The second child never stops writing by
// itself, so the call can return only if it is ended once over the limit.
TEST(RunProcess, KillsAChildWhoseOutputPassesTheLimit) {
  ProcessRequest request{.program = "sh", .args = {"-c", "head -c 1048576 /dev/zero"}, .max_output = 1 << 20};
  ProcessOutput out = RunOrDie(request);
  EXPECT_EQ(out.output.size(), size_t{1} << 20);
  request.args = {"-c", "exec cat /dev/zero"};
  auto r = RunProcess(RunContext(), request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "sh output larger than 1048576 bytes");
}

// An interrupt kills the running child and waits for it; after it no child
// starts.
TEST(RunProcess, InterruptWaitsForTheKilledChildAndStartsNoOther) {
  TempDir tmp;
  const std::string marker = tmp.Sub("started");
  RunContext ctx;
  Result<ProcessOutput> out = Fail("not run");
  std::thread runner([&] {
    out = RunProcess(ctx, {.program = "sh", .args = {"-c", "touch \"$0\"; exec sleep 60", marker}});
  });
  // Interrupting any earlier could keep the child from starting at all, which is the other case,
  // tested further down.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(marker); }, 30));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.Interrupt(std::chrono::seconds(20)));
  // A return within 5 seconds can come neither from the child's own 60-second sleep nor from using
  // up the 20 seconds given to Interrupt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The other thread writes out, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(FailureText(*out), "signal: killed");

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  // After Interrupt a new run is refused, unlike after Cancel, where a child is started and
  // killed. The refusal has the form of a start failure, with the path that LookPath finds and
  // ECANCELED.
  auto refused = RunProcess(ctx, {.program = "sh", .args = {"-c", "exit 0"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "fork/exec " + *sh + ": operation canceled");
  EXPECT_EQ(refused.error().kind, ErrorKind::kSystem);
  EXPECT_EQ(FindErrno(refused.error()), ECANCELED);
}

}  // namespace
}  // namespace image
