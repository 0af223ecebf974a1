// Entry point: runs the dispatcher and turns its result into the exit status
// and, on failure, one report on standard error.
//
// Every failure ends the same way, "image: " and the error's text on standard
// error and exit status 1, including an allocation failure or any other
// exception, which are caught here.
//
// SIGINT, SIGTERM and SIGHUP (unless inherited as ignored) are blocked in
// every thread and taken by one watching thread, which interrupts the run
// context: the running child is killed and waited for and the temporary files
// are removed. The tool then ends by the same signal, with its default
// action, as a shell expects of a program stopped that way.
//
// All output is written straight to the file descriptors, so once the run is
// over the tool ends with _exit: the finalisers of libcurl's thirty libraries
// would only release memory, and paging their code in costs a short command
// about a millisecond. Builds with AddressSanitizer end normally, so that the
// leak check still runs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "sys/file_system.h"

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long an interrupt waits for a killed child and the removal of the
// temporary files before the tool ends anyway.
constexpr std::chrono::milliseconds kInterruptGrace{2000};
// The watching thread only waits and signals; it needs little stack, and a
// small one keeps it within tight address-space limits.
constexpr size_t kWatchStackSize = 256 * 1024;

class StdoutStream : public image::OutputStream {
 public:
  image::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return image::Fail(image::FsError("write", "/dev/stdout", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return image::Ok();
  }
};

class StdinStream : public image::InputStream {
 public:
  image::Result<std::string> ReadAll() override { return image::ReadAllFd(STDIN_FILENO, "/dev/stdin"); }
};

// Writes `report` to standard error in one write where the system allows,
// allocating nothing.
void WriteReport(std::string_view report) {
  while (!report.empty()) {
    ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.remove_prefix(static_cast<size_t>(n));
  }
}

// The report of an exception, in a fixed buffer: memory may be exhausted.
void WriteExceptionReport(std::exception_ptr failure) {
  static constexpr std::string_view kOutOfMemory = "image: out of memory\n";
  char buffer[512];
  if (!failure) {
    WriteReport("image: internal error\n");
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    WriteReport(kOutOfMemory);
    return;
  } catch (const std::exception& e) {
    int n = std::snprintf(buffer, sizeof buffer, "image: internal error: %s\n", e.what());
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) n = static_cast<int>(sizeof buffer) - 1;
    buffer[n - 1] = '\n';
    WriteReport(std::string_view(buffer, static_cast<size_t>(n)));
    return;
  } catch (...) {
  }
  WriteReport("image: internal error: unknown exception\n");
}

// The signal that interrupted the run, or 0.
std::atomic<int> interrupt_signal{0};

// Ends the process by `sig` with the signal's default action.
[[noreturn]] void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
}

struct SignalWatch {
  sigset_t signals;
  image::RunContext ctx;
};
// Kept for the life of the process; the watching thread uses it until the end.
SignalWatch* signal_watch = nullptr;

void* WatchSignals(void* arg) {
  const SignalWatch& watch = *static_cast<const SignalWatch*>(arg);
  int sig = 0;
  while (::sigwait(&watch.signals, &sig) != 0) {
  }
  interrupt_signal.store(sig);
  (void)watch.ctx.Interrupt(kInterruptGrace);
  EndBySignal(sig);
}

// Blocks the interrupting signals in this thread, and so in every thread
// started later, and starts the thread that takes them. Children get their
// own signal mask and actions (process.h). Without a thread the signals keep
// their default actions.
void StartSignalWatch(const image::RunContext& ctx) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kInterruptSignals) {
    // A signal the tool was started with ignored (nohup) stays ignored.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, sig);
  }
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &signals, &previous) != 0) return;
  signal_watch = new SignalWatch{signals, ctx};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = ::pthread_attr_init(&attr) == 0;
  if (started) {
    (void)::pthread_attr_setstacksize(&attr, kWatchStackSize);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = ::pthread_create(&thread, &attr, WatchSignals, signal_watch) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Ends the process with `status` once the run is over (see the top of the file).
[[noreturn]] void EndProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#else
  ::_exit(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader of standard output must turn into a write error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  // An exception that escapes a thread of the tool ends it like a failure.
  std::set_terminate([] {
    WriteExceptionReport(std::current_exception());
    ::_exit(1);
  });
  image::RunContext ctx;
  StartSignalWatch(ctx);
  StdoutStream out;
  StdinStream in;
  image::Result<void> result = image::Ok();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    result = image::run(ctx, args, out, in);
  } catch (...) {
    if (int sig = interrupt_signal.load()) EndBySignal(sig);
    WriteExceptionReport(std::current_exception());
    EndProcess(1);
  }
  // Interrupted: everything the run started has been undone on its way out.
  if (int sig = interrupt_signal.load()) EndBySignal(sig);
  if (!result) {
    WriteReport("image: " + result.error().message + "\n");
    EndProcess(1);
  }
  EndProcess(0);
}
