/*
 * Relays loopback connections to a plain server on another port, ending TLS on the way when the
 * client starts it. One thread accepts, and each connection gets a thread that peeks at the first
 * byte, then relays raw bytes, acts out the next queued fault, or completes a handshake and relays
 * the decrypted bytes. The mutex guards the fault queue, the open descriptors and the connection
 * threads. The wait and relay loops check the stop flag between short polls, so that destruction
 * can join the threads.
 */
#include "tls_test_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "http_test_server.h"
#include "registry_server.h"

namespace image::testing {

// The destructor of TlsTestFront joins its threads before its members are destroyed, so no
// connection still uses the context when it is freed.
struct TlsTestFront::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "TlsTestFront: %s\n", what.c_str());
  std::abort();
}

// A write to a connection the peer has closed fails with EPIPE instead of
// raising SIGPIPE in this thread (threads started here inherit the mask).
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Returns a connected descriptor that the caller must close, or -1.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Waits up to `timeout_ms` for `fd` to become readable; false on stop.
bool WaitReadable(int fd, const std::atomic<bool>& stopping, int timeout_ms) {
  // Counts 50 ms slices, so 5000 allows up to 100 polls, with the stop flag read before each. A
  // hangup or error also makes poll return above 0; the caller's next recv then reports it.
  for (int waited = 0; waited < timeout_ms && !stopping; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// Reads what the client has sent so far (its hello) and a little more, so
// that a close does not turn into a reset because unread bytes remain.
void DrainHello(int fd, const std::atomic<bool>& stopping) {
  char buf[16384];
  if (!WaitReadable(fd, stopping, 5000)) return;
  while (WaitReadable(fd, stopping, 100)) {
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
  }
}

// Passes bytes both ways between the client (through `ssl` when set) and
// the backend until either side ends.
void Pump(int client, SSL* ssl, int backend, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    // Bytes already decrypted inside the SSL object are invisible to poll, so without this check
    // the relay could wait on the socket for data it already holds.
    bool client_ready = ssl != nullptr && SSL_pending(ssl) > 0;
    if (!client_ready) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      int r = poll(p, 2, 100);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      // A hangup or error counts as ready, so that the read below meets it and ends the relay.
      client_ready = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n <= 0) return;
        bool passed = ssl != nullptr ? SSL_write(ssl, buf, static_cast<int>(n)) == n
                                     : SendAll(client, buf, static_cast<size_t>(n));
        if (!passed) return;
      }
    }
    if (client_ready) {
      int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(client, buf, sizeof buf, 0));
      if (n <= 0) {
        // A readable socket may hold only part of a record, and the read then runs into the
        // receive timeout set in Serve. That is not an end of the connection.
        if (ssl != nullptr && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      if (!SendAll(backend, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

TlsTestFront::TlsTestFront(int backend_port) : context_(std::make_unique<Context>()), backend_port_(backend_port) {
  std::string error;
  if (!MakeTestCertificates(dir_.path(), error)) Die(error);
  context_->ctx = SSL_CTX_new(TLS_server_method());
  if (context_->ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(context_->ctx, dir_.Sub("server.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_->ctx, dir_.Sub("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("cannot set up the TLS context");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the TLS context.
  accept_thread_ = std::thread([this] {
    BlockSigpipe();
    AcceptLoop();
  });
}

// The accept thread is joined first, so no connection can be added afterwards. Shutting the
// sockets down then wakes threads blocked on them.
TlsTestFront::~TlsTestFront() {
  stopping_ = true;
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins run without the lock, which each connection thread needs to
    // remove its descriptor; joining under it would deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listen_fd_);
}

void TlsTestFront::FailNext(int count, HandshakeFault fault) {
  std::lock_guard lock(mu_);
  // Faults queue up across calls: 2 of kReset, then 1 of kCloseAfterHello give reset, reset,
  // close. The count must not be negative, as it is converted to size_t.
  faults_.insert(faults_.end(), static_cast<size_t>(count), fault);
}

std::string TlsTestFront::Authority(const std::string& host) const { return host + ":" + std::to_string(port_); }

void TlsTestFront::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Serve(fd);
      // Removal and close share one lock, so the destructor cannot shut down a descriptor number
      // that has been closed and reused.
      std::lock_guard inner(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

void TlsTestFront::Serve(int fd) {
  // Every blocking read or write of the handshake and the relay is bounded.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  char first = 0;
  // Peeking leaves the byte in the socket, so the handshake or the backend still receives the
  // whole stream.
  if (!WaitReadable(fd, stopping_, 5000) || ::recv(fd, &first, 1, MSG_PEEK) != 1) return;
  if (first != 0x16) {  // not a TLS handshake record: plain HTTP
    int backend = ConnectLoopback(backend_port_);
    if (backend < 0) return;
    Pump(fd, nullptr, backend, stopping_);
    ::close(backend);
    return;
  }
  // Counted before the fault is chosen, so connections that meet a fault are included.
  ++tls_connections_;
  std::optional<HandshakeFault> fault;
  {
    std::lock_guard lock(mu_);
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.erase(faults_.begin());
    }
  }
  if (fault) {
    DrainHello(fd, stopping_);
    if (*fault == HandshakeFault::kReset) {
      // Lingering for zero seconds makes the later close send a reset instead of an orderly end.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (*fault == HandshakeFault::kPlainHttpAnswer) {
      SendAll(fd, kNotHttpAnswer.data(), kNotHttpAnswer.size());
    }
    return;  // the caller closes the connection
  }
  SSL* ssl = SSL_new(context_->ctx);
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    int backend = ConnectLoopback(backend_port_);
    if (backend >= 0) {
      Pump(fd, ssl, backend, stopping_);
      ::close(backend);
    }
  }
  // Leaves the socket open, since SSL_set_fd does not hand over ownership; the connection thread
  // closes it after Serve returns.
  SSL_free(ssl);
}

}  // namespace image::testing
