/*
 * Runs docker-registry as a child process and reads back what it was asked. Start prepares the
 * certificates and the password file once, then tries ports until the child both logs its address
 * and accepts a connection. The scratch directory holds the config, storage and log; Requests
 * parses that log, and Curl reuses the credentials and CA kept by Start. The process id ties this
 * together: a positive value means a child that the destructor still has to stop and reap.
 */
#include "registry_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace image::testing {
namespace {

constexpr char kRegistryBinary[] = "/usr/bin/docker-registry";

// A port that was free a moment ago on 127.0.0.1.
int PickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free one; getsockname then tells which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string ReadIfExists(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a setup program; on failure describes it in `error`.
bool RunSetup(const std::vector<std::string>& argv, std::string& error, std::string* out = nullptr) {
  RunOptions options;
  options.timeout_seconds = 60;
  RunResult r = RunProgram(argv, options);
  if (r.exit_code != 0) {
    error = argv[0] + " failed (" + std::to_string(r.exit_code) + "): " + r.err;
    return false;
  }
  if (out != nullptr) *out = r.out;
  return true;
}

std::string ConfigText(const std::string& dir, int port, const RegistryOptions& options) {
  // The indentation nests the YAML: the read-only block has to follow uploadpurging directly,
  // because both belong to storage.maintenance. The tls block appended below continues "http:", so
  // it must come before "auth:", which starts a new top-level key.
  std::string c =
      "version: 0.1\n"
      "log:\n"
      "  level: info\n"
      "  accesslog:\n"
      "    disabled: false\n"
      "storage:\n"
      "  filesystem:\n"
      "    rootdirectory: " + dir + "/storage\n"
      "  maintenance:\n"
      "    uploadpurging:\n"
      "      enabled: false\n"
      + std::string(options.read_only ? "    readonly:\n      enabled: true\n" : "") +
      "http:\n"
      "  addr: 127.0.0.1:" + std::to_string(port) + "\n"
      "  secret: test-secret\n";
  if (options.tls) {
    c += "  tls:\n"
         "    certificate: " + dir + "/server.crt\n"
         "    key: " + dir + "/server.key\n";
  }
  if (!options.user.empty()) {
    c += "auth:\n"
         "  htpasswd:\n"
         "    realm: test-realm\n"
         "    path: " + dir + "/htpasswd\n";
  }
  return c;
}

}  // namespace

bool MakeTestCertificates(const std::string& dir, std::string& error) {
  const std::string ca_key = dir + "/ca.key", ca_crt = dir + "/ca.crt";
  const std::string key = dir + "/server.key", csr = dir + "/server.csr", crt = dir + "/server.crt";
  const std::string ext = dir + "/server.ext";
  WriteFileOrDie(ext,
                 "basicConstraints=CA:FALSE\n"
                 "keyUsage=digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // The CA must exist before it can sign the server's request, so the order is fixed. The && chain
  // stops at the first failure, whose message stays in `error`. -nodes leaves the keys
  // unencrypted, so the registry can load them without a passphrase.
  return RunSetup({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=image test CA",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"},
                  error) &&
         RunSetup({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"},
                  error) &&
         RunSetup({"openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                   "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext},
                  error);
}

std::unique_ptr<RegistryServer> RegistryServer::Start(const RegistryOptions& options, std::string& error) {
  if (access(kRegistryBinary, X_OK) != 0) {
    error = std::string(kRegistryBinary) + " is not installed";
    return nullptr;
  }
  std::unique_ptr<RegistryServer> server(new RegistryServer());
  const std::string dir = server->dir_.path();
  server->tls_ = options.tls;
  server->user_ = options.user;
  server->password_ = options.password;
  if (options.tls) {
    if (!MakeTestCertificates(dir, error)) return nullptr;
    server->ca_file_ = dir + "/ca.crt";
  }
  if (!options.user.empty()) {
    std::string line;
    if (!RunSetup({"htpasswd", "-Bbn", options.user, options.password}, error, &line)) return nullptr;
    WriteFileOrDie(dir + "/htpasswd", line);
  }

  // The port may be taken between picking and listening (tests run in
  // parallel); a registry that exits early is started again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = PickFreePort();
    if (port <= 0) {
      error = "no free port";
      return nullptr;
    }
    const std::string config = dir + "/config.yml";
    WriteFileOrDie(config, ConfigText(dir, port, options));
    const std::string log = dir + "/registry.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // stdout is opened on the log first and stderr then duplicated from it, so the order of these
    // actions matters. O_TRUNC drops the output of an earlier attempt, so the log describes the
    // current child.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{kRegistryBinary, "serve", config};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kRegistryBinary, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error = std::string("spawn docker-registry: ") + std::strerror(rc);
      return nullptr;
    }
    // Set before waiting, so that the timeout path below leaves a child the destructor will stop.
    server->pid_ = pid;
    server->host_ = "127.0.0.1:" + std::to_string(port);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      // The registry logs its listening address once it listens; a connect
      // alone could reach another process that took the port.
      if (ReadIfExists(log).find("listening on 127.0.0.1:" + std::to_string(port)) != std::string::npos &&
          CanConnect(port)) {
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child that still runs after its 20 seconds ends the attempts; an early exit is what leads
    // to a retry.
    if (!exited) {
      error = "docker-registry did not start listening in time:\n" + ReadIfExists(log);
      return nullptr;  // the destructor stops it
    }
    // The child was reaped above and its pid may be reused, so the destructor must not signal it.
    // `error` keeps the log of the last attempt in case all five fail.
    server->pid_ = -1;
    error = "docker-registry exited early:\n" + ReadIfExists(log);
  }
  return nullptr;
}

RegistryServer::~RegistryServer() {
  // No child was started, or it has been reaped already. kill with a pid of -1 would signal every
  // process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Polls because waitpid has no timeout; 0 means the child still runs. After SIGKILL a blocking
  // wait is enough. The members, `dir_` among them, are destroyed after this body, when the child
  // no longer uses the directory.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::vector<std::string> RegistryServer::Requests() const {
  // Access log lines look like:
  //   127.0.0.1 - - [date] "HEAD /v2/x/manifests/v1 HTTP/1.1" 404 96 "" "agent"
  std::vector<std::string> requests;
  std::istringstream in(ReadIfExists(dir_.Sub("registry.log")));
  std::string line;
  while (std::getline(in, line)) {
    // The same file holds the registry's other messages, which do not begin with the client
    // address.
    if (line.rfind("127.0.0.1 - ", 0) != 0) continue;
    size_t open = line.find('"');
    size_t close_quote = open == std::string::npos ? open : line.find('"', open + 1);
    if (close_quote == std::string::npos) continue;
    // In the example above, "HEAD /v2/x/manifests/v1 HTTP/1.1" loses its protocol and gains the
    // status, giving "HEAD /v2/x/manifests/v1 404".
    std::string request = line.substr(open + 1, close_quote - open - 1);
    size_t proto = request.rfind(" HTTP/");
    if (proto != std::string::npos) request.resize(proto);
    std::istringstream rest(line.substr(close_quote + 1));
    std::string status;
    rest >> status;
    requests.push_back(request + " " + status);
  }
  return requests;
}

RunResult RegistryServer::Curl(const std::vector<std::string>& args) const {
  // The "*" keeps proxy variables in the environment from diverting requests meant for the local
  // server.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*"};
  if (!ca_file_.empty()) {
    argv.push_back("--cacert");
    argv.push_back(ca_file_);
  }
  if (!user_.empty()) {
    argv.push_back("-u");
    argv.push_back(user_ + ":" + password_);
  }
  for (const std::string& a : args) argv.push_back(a.starts_with("/v2/") ? url() + a : a);
  RunOptions options;
  options.timeout_seconds = 60;
  return RunProgram(argv, options);
}

std::unique_ptr<RegistryServer> StartRegistry(const RegistryOptions& options, std::source_location caller) {
  std::string error;
  std::unique_ptr<RegistryServer> server = RegistryServer::Start(options, error);
  if (server == nullptr) {
    // `caller` is a default argument evaluated at the call, so the failure is reported at the
    // test's line and not here.
    GTEST_FAIL_AT(caller.file_name(), static_cast<int>(caller.line())) << "the test's registry did not start: " << error;
  }
  return server;
}

}  // namespace image::testing
