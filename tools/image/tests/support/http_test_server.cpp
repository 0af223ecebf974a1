/*
 * Plays the server's side of an HTTP exchange for tests, with ways to misbehave on demand. One
 * thread accepts connections and starts a thread for each, which parses requests, gets a response
 * from the installed handler and sends it whole, slowly, partly or not at all. What arrives
 * without a capital letter first goes down a separate TLS path. The connection threads share the
 * request log, counters, settings and list of open sockets under mu_, while answer_mu_ serialises
 * the handler. Waits are cut into short polls, so that setting stopping_ ends them. A second class
 * offers a port whose listen queue stays full.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "base/text.h"
#include "sys/file_system.h"

namespace image::testing {
namespace {

// Takes over an open file, so the reader can outlive the function that opened it.
class FileReader : public BodyReader {
 public:
  explicit FileReader(File file) : file_(std::move(file)) {}
  Result<size_t> Read(std::span<char> buf) override { return file_.Read(buf); }

 private:
  File file_;
};

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed, 304 among them, get this filler: "HTTP/1.1 304 Status". Clients go by the
    // number.
    default: return "Status";
  }
}

// Buffered reading from one connection; every wait is bounded so that a
// stopping server never hangs on a silent peer.
class Conn {
 public:
  // The descriptor is borrowed: Conn never closes it. `stopping` is kept by reference and must
  // outlive the Conn.
  Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Fills the buffer with at least `n` bytes; false at end or on stop.
  bool Need(size_t n) {
    while (buf_.size() < n) {
      if (stopping_) return false;
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 100 ms lets a stop be noticed while the peer is silent. An idle
      // kept-alive connection has no other time limit here.
      int r = poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char tmp[65536];
      ssize_t got = ::read(fd_, tmp, sizeof tmp);
      if (got <= 0) return false;
      // A read may bring more than `n` bytes. The surplus stays in buf_ for later calls, so a body
      // or a next request that arrived along with a head is not lost.
      buf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }

  // Reads up to and including "\r\n"; false at end. Lines are bounded.
  bool Line(std::string& out) {
    for (;;) {
      size_t at = buf_.find("\r\n");
      if (at != std::string::npos) {
        out = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return true;
      }
      // Asking for one byte more than is held forces a fresh read. The size is checked before
      // reading, so the buffer can pass 65536 by up to one read before the line is given up.
      if (buf_.size() > 65536 || !Need(buf_.size() + 1)) return false;
    }
  }

  // Appends to `out` rather than replacing it, which is how Serve joins the chunks of a body. When
  // the bytes do not all arrive, `out` is left as it was.
  bool Take(size_t n, std::string& out) {
    if (!Need(n)) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  // Everything received and not yet consumed.
  std::string TakeBuffered() { return std::exchange(buf_, {}); }

  // The first byte, without consuming it.
  bool Peek(char& c) {
    if (!Need(1)) return false;
    c = buf_[0];
    return true;
  }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection that the client has closed would raise
      // SIGPIPE and end the whole test process. A send may also take only part of the data, hence
      // the loop.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

// Sends `head`, then `chunk` in chunked encoding again and again, without a
// last chunk, until the peer closes, `stopping` is set or kMaxHold passes.
void SendEndless(Conn& conn, const std::atomic<bool>& stopping, const std::string& head, const std::string& chunk) {
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // For the chunk "hello" this is "5\r\nhello\r\n"; the size is in hex, so 26 bytes give "1a". The
  // chunk must not be empty: a size of 0 would mark the end of the body.
  const std::string framed = size_line + chunk + "\r\n";
  const auto deadline = std::chrono::steady_clock::now() + kMaxHold;
  if (!conn.Send(head)) return;
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    if (!conn.Send(framed)) return;
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

ScriptedResponse Respond(int status, std::string body, HeaderList headers) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HttpTestServer::HttpTestServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("HttpTestServer: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set, because the thread uses the members at
  // once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. Joining the accept thread first means that no connection can be added after
// the lists are taken. Shutting the sockets down wakes threads blocked in a send to a client that
// does not read. The joins happen without mu_, since each connection thread needs it to finish,
// and would deadlock otherwise.
HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listen_fd_);
}

void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpTestServer::Script(std::vector<ScriptedResponse> responses) {
  // Shared because Answer copies the handler for each request: with a queue held by value, every
  // copy would start again at the first response. The queue has no lock of its own and relies on
  // answer_mu_.
  auto queue = std::make_shared<std::deque<ScriptedResponse>>(responses.begin(), responses.end());
  SetHandler([queue](const RecordedRequest&) {
    if (queue->empty()) return Respond(500, "script exhausted");
    ScriptedResponse r = std::move(queue->front());
    queue->pop_front();
    return r;
  });
}

std::string HttpTestServer::Authority(const std::string& host) const {
  return host + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpTestServer::HoldTls() {
  std::lock_guard lock(mu_);
  tls_mode_ = TlsMode::kHold;
}

void HttpTestServer::RelayTls(int port, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  tls_mode_ = TlsMode::kRelay;
  relay_port_ = port;
  relay_delay_ = delay;
}

int HttpTestServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int HttpTestServer::PeakInFlight() const {
  std::lock_guard lock(mu_);
  return peak_in_flight_;
}

// Polls every 5 ms and releases mu_ while asleep, so that AwaitHangup can add entries. When the
// limit passes first, the result holds fewer than `count`; with the default arguments it returns
// at once.
std::vector<std::chrono::steady_clock::time_point> HttpTestServer::ClientHangups(
    size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (hangups_.size() >= count || std::chrono::steady_clock::now() >= deadline) return hangups_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HttpTestServer::AwaitHangup(int fd, std::chrono::milliseconds limit) {
  // Limits above kMaxHold are cut to it, so a response delay of 8 s is answered after 5 s. A limit
  // of 0 returns false without polling.
  const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(limit, kMaxHold);
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    // POLLIN is left out on purpose: unread bytes from the client must not count as a hang-up.
    // POLLRDHUP also fires when the client closes only its sending side.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      std::lock_guard lock(mu_);
      hangups_.push_back(std::chrono::steady_clock::now());
      return true;
    }
  }
  return false;
}

void HttpTestServer::EndRequest() {
  std::lock_guard lock(mu_);
  --in_flight_;
}

std::vector<std::string> HttpTestServer::RequestLines() const {
  std::vector<std::string> lines;
  for (const RecordedRequest& r : Requests()) lines.push_back(r.Line());
  return lines;
}

void HttpTestServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    ++connections_;
    // Listed before its thread starts, so the destructor can find every socket still being served.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Serve(fd);
      std::lock_guard inner(mu_);
      // Removing and closing under one lock keeps the destructor from shutting down a descriptor
      // number that has been closed and perhaps reused.
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

// Records the request and counts it in flight, then calls a copy of the handler without mu_, so
// the handler may itself call Requests() or SetHandler(). Requests waiting for answer_mu_ already
// count towards the peak. Each call must be matched by one EndRequest.
ScriptedResponse HttpTestServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
    peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
  }
  if (!handler) return Respond(404);
  std::lock_guard lock(answer_mu_);
  return handler(request);
}

namespace {

// Copies bytes both ways between `a` and `b` until either side closes or
// `stopping` is set.
void Pump(int a, int b, const std::atomic<bool>& stopping) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  while (!stopping) {
    int r = poll(p, 2, 50);
    if (r < 0 && errno != EINTR) return;
    for (int i = 0; i < 2 && r > 0; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got <= 0) return;
      for (ssize_t done = 0; done < got;) {
        // 1 - i is the other side: what was read from p[0] goes to p[1], and the reverse.
        ssize_t n = ::send(p[1 - i].fd, buf + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += n;
      }
    }
  }
}

}  // namespace

void HttpTestServer::ServeTls(int fd, std::string received) {
  TlsMode mode;
  int port;
  std::chrono::milliseconds delay;
  {
    // Copied together under the lock, so that the mode, port and delay belong to the same setting.
    std::lock_guard lock(mu_);
    mode = tls_mode_;
    port = relay_port_;
    delay = relay_delay_;
  }
  if (mode == TlsMode::kClose) {
    Conn(fd, stopping_).Send(std::string(kNotHttpAnswer));
    return;
  }
  if (mode == TlsMode::kHold) AwaitHangup(fd, kMaxHold);
  // Only relaying goes on from here, and not if the client hung up during the delay.
  if (mode != TlsMode::kRelay || AwaitHangup(fd, delay) || stopping_) return;
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      Conn(up, stopping_).Send(received)) {
    Pump(fd, up, stopping_);
  }
  if (up >= 0) ::close(up);
}

void HttpTestServer::Serve(int fd) {
  Conn conn(fd, stopping_);
  // Read once per connection: a later SetSilent does not affect connections already being served.
  if (silent_) {
    AwaitHangup(fd, kMaxHold);
    return;
  }
  for (;;) {
    char first;
    if (!conn.Peek(first)) return;
    // HTTP methods are in capitals, while a TLS handshake record starts with byte 0x16. Peek
    // leaves the byte in the buffer, so both paths see the whole input.
    if (!std::isupper(static_cast<unsigned char>(first))) {
      ServeTls(fd, conn.TakeBuffered());
      return;
    }
    RecordedRequest req;
    std::string line;
    if (!conn.Line(line)) return;
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // Two separate spaces are required. In "GET /v2/ HTTP/1.1" they are at 3 and 8, so the target
    // is the 4 characters from 4, "/v2/".
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool close_after = false;
    for (;;) {
      if (!conn.Line(line)) return;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return;
      std::string value = line.substr(colon + 1);
      size_t b = value.find_first_not_of(" \t");
      size_t e = value.find_last_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto c = req.Header("Connection"); c && EqualFoldAscii(*c, "close")) close_after = true;
    // The interim answer has to go out before the body is read, as such a client may hold the body
    // back until it comes.
    if (auto expect = req.Header("Expect"); expect && EqualFoldAscii(*expect, "100-continue")) {
      if (!conn.Send("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (auto te = req.Header("Transfer-Encoding"); te && EqualFoldAscii(*te, "chunked")) {
      for (;;) {
        if (!conn.Line(line)) return;
        // strtoul stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x" gives 26.
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailer fields after the last chunk are read and dropped, up to the empty line that
          // ends the request.
          do {
            if (!conn.Line(line)) return;
          } while (!line.empty());
          break;
        }
        // The extra Line consumes the line break that follows each chunk's data.
        if (!conn.Take(size, req.body) || !conn.Line(line)) return;
      }
    } else if (auto cl = req.Header("Content-Length")) {
      if (!conn.Take(std::strtoull(cl->c_str(), nullptr, 10), req.body)) return;
    }

    ScriptedResponse resp = Answer(req);
    // Counted in flight from Answer until the answer has been sent.
    struct InFlight {
      HttpTestServer* server;
      // Runs on every return and continue below, so the count that Answer raised is lowered
      // exactly once per request.
      ~InFlight() { server->EndRequest(); }
    } in_flight{this};
    if (resp.hold) {
      AwaitHangup(fd, kMaxHold);
      return;
    }
    if (resp.delay.count() > 0 && AwaitHangup(fd, resp.delay)) return;
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + ReasonPhrase(resp.status) + "\r\n";
    bool has_length = false;
    uint64_t announced = 0;
    for (const auto& [k, v] : resp.headers) {
      if (EqualFoldAscii(k, "Content-Length")) {
        has_length = true;
        announced = std::strtoull(v.c_str(), nullptr, 10);
      }
      head += k + ": " + v + "\r\n";
    }
    // The head still announces the length of the body that is left out, except for 204, which gets
    // no added Content-Length.
    bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
    const uint64_t body_size = resp.body.size() * resp.repeat;
    // A body announced but not all sent (a HEAD's answer sent to a GET, say)
    // would leave the client waiting: the connection ends after the answer.
    if (!no_body && has_length && announced > body_size) close_after = true;
    if (resp.endless) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length && resp.status != 204) {
      head += "Content-Length: " + std::to_string(body_size) + "\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    // The special ways of sending are tested in turn from here, and each leaves this pass of the
    // loop, so when a response sets several of them the first that applies wins.
    if (resp.endless && !no_body) {
      SendEndless(conn, stopping_, head, resp.body);
      return;
    }
    if (resp.repeat > 1 && !no_body) {
      if (!conn.Send(head)) return;
      for (uint64_t i = 0; i < resp.repeat; ++i) {
        if (stopping_ || !conn.Send(resp.body)) return;
      }
      if (close_after) return;
      continue;
    }
    if (resp.stall_after && !no_body) {
      // The cut is limited to the body's size, so a larger stall_after sends the whole body and
      // then holds the connection.
      conn.Send(head + resp.body.substr(0, std::min(*resp.stall_after, resp.body.size())));
      AwaitHangup(fd, kMaxHold);
      return;
    }
    if (resp.close_mid_body) {
      conn.Send(head + resp.body.substr(0, resp.body.size() / 2));
      return;
    }
    if (resp.trickle.count() > 0 && !no_body) {
      if (!conn.Send(head)) return;
      for (char c : resp.body) {
        std::this_thread::sleep_for(resp.trickle);
        if (stopping_ || !conn.Send(std::string(1, c))) return;
      }
      if (close_after) return;
      continue;
    }
    if (!conn.Send(no_body ? head : head + resp.body) || close_after) return;
  }
}

// Fills the listen queue with its own connections and returns as soon as one stays pending. If 16
// attempts do not get there, the run is aborted, since tests would otherwise connect where they
// expect silence.
FullBacklogPort::FullBacklogPort() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("FullBacklogPort: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Connections complete until the queue is full; the first one that does
  // not complete within a moment shows that it is.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    // Kept open until destruction: the queue is only full while these connections exist.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    // A timeout of 200 ms means the handshake got no answer, so the queue is full. A connection
    // that completes in time just takes up a place, and the loop tries another.
    if (poll(&p, 1, 200) == 0) return;
  }
  std::fprintf(stderr, "FullBacklogPort: the listen queue of port %d does not fill\n", port_);
  std::abort();
}

FullBacklogPort::~FullBacklogPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

RequestBody FileBody(std::string path, uint64_t size) {
  // The file is opened when the function is called, not here, so a missing file shows up as an
  // error then. Each call opens it anew, and `size` is passed on without being compared with the
  // file.
  return RequestBody{size, [path = std::move(path)]() -> Result<std::unique_ptr<BodyReader>> {
                       Result<File> file = File::Open(path);
                       if (!file) return Fail(file.error());
                       return std::unique_ptr<BodyReader>(std::make_unique<FileReader>(std::move(*file)));
                     }};
}

}  // namespace image::testing
