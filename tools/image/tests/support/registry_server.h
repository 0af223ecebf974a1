// A real container registry for tests: Debian's `docker-registry` started on
// 127.0.0.1 on a free port, with its storage in a scratch directory, and
// stopped (and waited for) when the object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "test_support.h"

namespace image::testing {

struct RegistryOptions {
  // Basic authentication through an htpasswd file (bcrypt) with this user.
  std::string user;
  std::string password;
  // Serve HTTPS with a certificate for 127.0.0.1 and localhost, signed by a
  // CA made for this server (see RegistryServer::ca_file).
  bool tls = false;
  // Refuse every write (the storage's read-only maintenance mode).
  bool read_only = false;
};

/// Makes a CA and a server certificate for 127.0.0.1 and localhost in `dir`
/// with openssl: ca.crt, server.crt, server.key. Returns false and sets
/// `error` on failure.
bool MakeTestCertificates(const std::string& dir, std::string& error);

class RegistryServer {
 public:
  /// Starts the registry and waits (bounded) until it accepts connections.
  /// On failure returns nullptr and sets `error`.
  static std::unique_ptr<RegistryServer> Start(const RegistryOptions& options, std::string& error);

  /// Stops the registry: SIGTERM, then SIGKILL if it has not ended after a
  /// few seconds; always waited for.
  ~RegistryServer();
  RegistryServer(const RegistryServer&) = delete;
  RegistryServer& operator=(const RegistryServer&) = delete;

  /// "127.0.0.1:PORT".
  const std::string& host() const { return host_; }
  /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const { return (tls_ ? "https://" : "http://") + host_; }
  /// The test CA's certificate (PEM) when serving TLS, else empty.
  const std::string& ca_file() const { return ca_file_; }
  /// The root directory of the registry's file-system storage, where a blob
  /// of digest sha256:<hex> is kept in docker/registry/v2/blobs/sha256/<the
  /// first two digits of hex>/<hex>/data.
  std::string storage_path() const { return dir_.Sub("storage"); }

  /// The requests answered so far, from the access log, each as
  /// "METHOD /path?query STATUS", in the order the registry logged them.
  std::vector<std::string> Requests() const;

  /// Runs curl against this registry (CA, credentials and -s added) with the
  /// given arguments; arguments beginning with "/v2/" are taken relative to url().
  RunResult Curl(const std::vector<std::string>& args) const;

 private:
  RegistryServer() = default;

  TempDir dir_;
  std::string host_;
  std::string ca_file_;
  std::string user_;
  std::string password_;
  bool tls_ = false;
  pid_t pid_ = -1;
};

/// The registry a test runs against, started with `options`; nullptr after
/// failing the test (fatally, at the caller's line) with the reason it did
/// not start. The caller ends the test then: ASSERT_NE(server, nullptr).
std::unique_ptr<RegistryServer> StartRegistry(const RegistryOptions& options = {},
                                              std::source_location caller = std::source_location::current());

}  // namespace image::testing
