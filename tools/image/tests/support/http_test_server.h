// A small scripted HTTP/1.1 server for tests. It listens on 127.0.0.1 on a
// free port, answers every request through a handler (or a scripted list of
// responses), and records what it received. Connections are kept alive; each
// one is served by its own thread. Anything that does not start like an HTTP
// request (a TLS hello, say) is answered as a plain-HTTP registry answers it,
// with kNotHttpAnswer, and the connection is closed, unless the server is told
// to hold or relay TLS connections.
//
// No client is left waiting for ever: a held, delayed or stalled answer, an
// endless body and a silent or held connection end after kMaxHold at the
// latest, and
// an answer that announces more body than it carries closes its connection
// once sent. A
// client that fails to give up thus fails its test within seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_transport.h"

namespace image::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Longest time the server keeps a client waiting without an answer.
inline constexpr std::chrono::seconds kMaxHold{5};
/// What a plain-HTTP server (Go's, docker-registry's) sends back to bytes
/// that are no HTTP request, such as a TLS client hello.
inline constexpr std::string_view kNotHttpAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent (absolute form through a proxy)
  HeaderList headers;
  std::string body;    // decoded (chunked bodies are joined)

  /// First value of header `name` (case-insensitive), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
  /// "METHOD target", handy for comparing request sequences.
  std::string Line() const { return method + " " + target; }
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers;  // Content-Length is added unless given here
  std::string body;
  /// Send the head and half the body (Content-Length announcing all of it),
  /// then close the connection.
  bool close_mid_body = false;
  /// Answer only after this long (other connections go on meanwhile). If the
  /// client closes the connection first, the request stays unanswered.
  std::chrono::milliseconds delay{0};
  /// Never answer: hold the request until the client closes the connection
  /// (the server closes it after kMaxHold).
  bool hold = false;
  /// When set, the head and this many bytes of the body are sent (0: the
  /// head alone; Content-Length announcing the whole body), then nothing
  /// more: the connection is held until the client closes it (the server
  /// closes it after kMaxHold).
  std::optional<size_t> stall_after;
  /// When set, the body is sent one byte at a time, each byte after a pause
  /// of this length.
  std::chrono::milliseconds trickle{0};
  /// The body is sent this many times over, from the one copy held (a large
  /// body that the server does not hold whole); Content-Length announces
  /// them all unless given.
  uint64_t repeat = 1;
  /// Send the (non-empty) body in chunked encoding, as one chunk after
  /// another without a last chunk, until the client closes the connection (the server
  /// closes it after kMaxHold).
  bool endless = false;
};

class HttpTestServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  /// Starts listening; aborts the test run when that fails. Without a handler
  /// or script every request is answered 404.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  /// Every request is answered by `handler` (called on a server thread; the
  /// server serialises calls).
  void SetHandler(Handler handler);
  /// Requests are answered by `responses` in order; once they are used up,
  /// by 500 with the body "script exhausted".
  void Script(std::vector<ScriptedResponse> responses);
  /// Connections are accepted and then left without a byte read or sent
  /// (closed by the server after kMaxHold).
  void SetSilent(bool silent) { silent_ = silent; }
  /// Connections that begin with a TLS hello are held without an answer
  /// until the client closes them (the server closes them after kMaxHold).
  void HoldTls();
  /// Connections that begin with a TLS hello are relayed, after `delay`, to
  /// the TLS server at 127.0.0.1:`port`.
  void RelayTls(int port, std::chrono::milliseconds delay);

  int port() const { return port_; }
  /// "127.0.0.1:port", or `host` + ":port".
  std::string Authority(const std::string& host = "127.0.0.1") const;

  /// Requests received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  /// Line() of every request so far.
  std::vector<std::string> RequestLines() const;
  /// Connections accepted so far.
  int ConnectionCount() const;
  /// The most requests in flight (received, not yet answered) at one time.
  int PeakInFlight() const;
  /// When the client closed the connection of a held, delayed or stalled
  /// request or of a held or delayed TLS connection, while the server kept it waiting;
  /// in the order seen. Waits up to `limit` for at least `count` of them.
  std::vector<std::chrono::steady_clock::time_point> ClientHangups(size_t count = 0,
                                                                   std::chrono::milliseconds limit = {}) const;

 private:
  enum class TlsMode { kClose, kHold, kRelay };

  void AcceptLoop();
  void Serve(int fd);
  void ServeTls(int fd, std::string received);
  ScriptedResponse Answer(const RecordedRequest& request);
  // Waits up to `limit` for the client to close `fd`; true when it did (and
  // counts it as a hang-up), false when the time ran out or the server stops.
  bool AwaitHangup(int fd, std::chrono::milliseconds limit);
  void EndRequest();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  TlsMode tls_mode_ = TlsMode::kClose;
  int relay_port_ = 0;
  std::chrono::milliseconds relay_delay_{0};
  int connections_ = 0;
  int in_flight_ = 0;
  int peak_in_flight_ = 0;
  std::vector<std::chrono::steady_clock::time_point> hangups_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::mutex answer_mu_;
};

/// A port on 127.0.0.1 on which no connection is ever established, as on a
/// host that does not answer: its listening socket is never accepted from
/// and its queue is kept full, so the kernel drops every new connection's
/// first packet (SYN) and the client waits for an answer to it.
class FullBacklogPort {
 public:
  /// Aborts the test run when the socket cannot be set up.
  FullBacklogPort();
  ~FullBacklogPort();
  FullBacklogPort(const FullBacklogPort&) = delete;
  FullBacklogPort& operator=(const FullBacklogPort&) = delete;

  int port() const { return port_; }
  /// "127.0.0.1:port".
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // the connections that fill the queue
};

/// A response with `status`, `body` and optional headers.
ScriptedResponse Respond(int status, std::string body = {}, HeaderList headers = {});

/// A request body streamed from the file at `path`, `size` bytes long, for
/// the client's side of a test. Open errors are the file system's ("open
/// path: ...").
RequestBody FileBody(std::string path, uint64_t size);

}  // namespace image::testing
