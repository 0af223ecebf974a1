// Entry point: runs the dispatcher and turns its result into the exit status
// and, on failure, one report on standard error.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "cli.h"
#include "file_system.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  // A closed reader of standard output must turn into a write error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  image::RunContext ctx;
  StdoutStream out;
  StdinStream in;
  image::Result<void> result = image::run(ctx, args, out, in);
  if (!result) {
    std::string report = "image: " + result.error().message + "\n";
    std::string_view rest = report;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return 1;
  }
  return 0;
}
