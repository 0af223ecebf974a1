// A TLS front for the scripted HTTP server: it listens on 127.0.0.1 on a
// free port, ends TLS with a certificate for 127.0.0.1 and localhost signed
// by a CA made for it, and passes the bytes on to a plain HTTP server on
// 127.0.0.1. A connection whose first byte does not begin a TLS handshake is
// passed on as it is, so that one port answers both https and http. Faults of
// the handshake can be scripted for the next connections.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace image::testing {

enum class HandshakeFault {
  kReset,            // the client's hello is read, then the connection is reset
  kCloseAfterHello,  // the client's hello is read, then the connection is closed
  kPlainHttpAnswer,  // the hello is answered with kNotHttpAnswer, as a plain-HTTP server does
};

class TlsTestFront {
 public:
  /// Makes the certificates and starts listening; aborts the test run when
  /// either fails.
  explicit TlsTestFront(int backend_port);
  ~TlsTestFront();
  TlsTestFront(const TlsTestFront&) = delete;
  TlsTestFront& operator=(const TlsTestFront&) = delete;

  /// The next `count` TLS connections meet `fault` instead of a handshake.
  void FailNext(int count, HandshakeFault fault);

  int port() const { return port_; }
  /// "127.0.0.1:port", or `host` + ":port".
  std::string Authority(const std::string& host = "127.0.0.1") const;
  /// The CA certificate (PEM) that signed the server certificate.
  std::string ca_file() const { return dir_.Sub("ca.crt"); }
  /// Connections whose first byte began a TLS handshake, so far.
  int TlsConnections() const { return tls_connections_; }

 private:
  struct Context;
  void AcceptLoop();
  void Serve(int fd);

  TempDir dir_;
  std::unique_ptr<Context> context_;
  int backend_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tls_connections_{0};
  mutable std::mutex mu_;
  std::vector<HandshakeFault> faults_;  // for the next TLS connections, in order
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace image::testing
