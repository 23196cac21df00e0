// ztr_http: the exporter's HTTP/1.1 server (see ztr_http.h).
#include "tools/ztr_http.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int ACCEPTS_PER_ROUND = 256;    // then the connections already open get their turn
constexpr int DRAIN_MS = 2000;            // at most, for what a client still sends after our reply
constexpr int FULL_PAUSE_MS = 100;        // out of descriptors: the listener rests this long

enum class phase {
  head,    // reading the request line and header fields
  body,    // reading a small body, to drop it
  wait,    // waiting for the read that answers /metrics
  write,   // sending the reply
  drain,   // reply sent, our side shut: reading what still comes until the client closes
};

enum class route { metrics, root, not_found, not_allowed };

struct conn {
  int fd = -1;
  phase at = phase::head;
  std::string in;              // received bytes not yet handled (at most a head's worth)
  std::string out;             // the reply
  std::size_t sent = 0;
  clock_type::time_point since;      // the head of the current request was awaited from then
  clock_type::time_point deadline;   // for phases head, body, write and drain
  std::uint64_t ticket = 0;
  std::uint64_t body_left = 0;
  bool keep = false;           // the connection stays open after this reply
  bool head_only = false;      // HEAD: the reply without its body
  route to = route::not_found; // what the request asked for, once its head is read
  bool watch = true;           // wait: still watching for the client's end
  bool again = false;          // head: bytes of a next request are here, to be looked at
  bool http10 = false;         // the request was HTTP/1.0: keeping the connection is said
};

bool iequal(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Whether s is a token, as a header field's name must be: no whitespace (before the colon too),
// no separators, no control bytes. A name that is not is refused, never read as some other
// field: a proxy in front that took "Content-Length : 5" for the length would otherwise forward
// a body that this server reads as a request of its own.
bool is_token(const std::string& s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

// Whether `value` holds the token `word` in its comma-separated list (Connection: close).
bool has_token(const std::string& value, const char* word) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    const std::string part = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (iequal(part, word)) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

class server {
 public:
  server(int listen_fd, const ztr_http_settings& s, ztr_exposition& ex, const char* content_type)
      : listen_fd_(listen_fd), s_(s), ex_(ex), content_type_(content_type) {}

  void run() {
    while (!ex_.stopping()) round();
    // Requests still waiting hear that the exporter ends; nothing else is waited for.
    for (conn& c : conns_) {
      if (c.at == phase::wait) {
        reply(c, 503, "Service Unavailable", "text/plain", "ending\n", false);
        (void)!::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(c.fd);
    }
    conns_.clear();
    ::close(listen_fd_);
  }

 private:
  void round() {
    const clock_type::time_point now = clock_type::now();
    std::vector<pollfd> fds;
    fds.push_back(pollfd{ex_.wake_fd(), POLLIN, 0});
    const bool listening = now >= accept_again_;
    fds.push_back(pollfd{listening ? listen_fd_ : -1, POLLIN, 0});
    clock_type::time_point next = now + std::chrono::seconds(1);
    if (!listening) next = std::min(next, accept_again_);
    for (const conn& c : conns_) {
      short ev = 0;
      switch (c.at) {
        case phase::head: case phase::body: case phase::drain: ev = POLLIN | POLLRDHUP; break;
        case phase::wait: ev = c.watch ? short(POLLRDHUP) : short(0); break;
        case phase::write: ev = POLLOUT; break;
      }
      fds.push_back(pollfd{c.fd, ev, 0});
      if (c.at != phase::wait) next = std::min(next, c.deadline);
    }
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int r = ::poll(fds.data(), nfds_t(fds.size()), int(std::max<long long>(0, wait_ms) + 1));
    if (r < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      ex_.clear_wake();
      answer_ready();
    }
    // Connections first, by their index in fds (accepting changes conns_).
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      const short re = fds[i + 2].revents;
      if (re) serve(conns_[i], re);
    }
    // Requests that came in one piece with the one just answered, one after the other (never
    // by recursion: a client may send hundreds in one segment).
    for (conn& c : conns_)
      while (c.fd >= 0 && c.again) {
        c.again = false;
        read_request(c);
      }
    const clock_type::time_point after = clock_type::now();
    for (conn& c : conns_)
      if (c.fd >= 0 && c.at != phase::wait && after >= c.deadline) drop(c);
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const conn& c) { return c.fd < 0; }),
                 conns_.end());
    if (fds[1].revents & POLLIN) accept_new();
  }

  void drop(conn& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  void accept_new() {
    for (int k = 0; k < ACCEPTS_PER_ROUND; ++k) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_again_ = clock_type::now() + std::chrono::milliseconds(FULL_PAUSE_MS);
        return;
      }
      if (int(conns_.size()) >= s_.max_connections && !make_room()) {
        // Every place holds a request under way: this one hears so and goes.
        static const char busy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      conn c;
      c.fd = fd;
      c.since = clock_type::now();
      c.deadline = c.since + std::chrono::milliseconds(s_.timeout_ms);
      conns_.push_back(std::move(c));
    }
  }

  // At the cap: closes a connection that has sent its reply, else the one that has waited
  // longest for a request's head, one that has sent nothing before one that has (whose request
  // may be whole already, not yet read); false when every one is under way.
  bool make_room() {
    conn* victim = nullptr;
    bool victim_silent = false;
    for (conn& c : conns_) {
      if (c.at == phase::drain) {
        victim = &c;
        break;
      }
      if (c.at != phase::head) continue;
      int pending = 0;
      const bool silent = c.in.empty() && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0;
      if (!victim || (silent && !victim_silent) || (silent == victim_silent && c.since < victim->since)) {
        victim = &c;
        victim_silent = silent;
      }
    }
    if (!victim) return false;
    ::close(victim->fd);
    conns_.erase(conns_.begin() + (victim - conns_.data()));
    return true;
  }

  void answer_ready() {
    std::string body;
    for (conn& c : conns_) {
      if (c.fd < 0 || c.at != phase::wait || !ex_.ready(c.ticket, &body)) continue;
      reply(c, 200, "OK", content_type_, body, c.keep);
      send_some(c);
    }
  }

  void serve(conn& c, short re) {
    if (c.fd < 0) return;
    switch (c.at) {
      case phase::head:
      case phase::body:
        if (re & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) read_request(c);
        break;
      case phase::wait:
        if (re & (POLLHUP | POLLERR)) drop(c);
        else if (re & POLLRDHUP) c.watch = false;   // it may still read the reply
        break;
      case phase::write:
        if (re & (POLLHUP | POLLERR) && !(re & POLLOUT)) drop(c);
        else send_some(c);
        break;
      case phase::drain: {
        for (int k = 0; k < 16; ++k) {
          const ssize_t n = ::recv(c.fd, buf_, sizeof buf_, 0);
          if (n > 0) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
          drop(c);   // the client's end, or an error
          return;
        }
        break;
      }
    }
  }

  void read_request(conn& c) {
    char* const buf = buf_;
    for (;;) {
      if (c.at == phase::head && parse_head(c)) return;   // else more is needed, or a body
      if (c.at == phase::body) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(c.body_left, c.in.size()));
        c.in.erase(0, n);
        c.body_left -= n;
        if (c.body_left == 0) {
          dispatch(c);
          return;
        }
      }
      if (c.fd < 0 || (c.at != phase::head && c.at != phase::body)) return;
      // Never more than a head's worth is kept; a body is read into buf and dropped.
      std::size_t room = sizeof buf_;
      if (c.at == phase::head) room = std::min(room, s_.max_head + 4 - c.in.size());
      if (c.at == phase::body) room = std::size_t(std::min<std::uint64_t>(room, c.body_left));
      const ssize_t n = ::recv(c.fd, buf, room, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        drop(c);   // the client ended, or failed, before its request was whole
        return;
      }
      if (c.at == phase::body) c.body_left -= std::uint64_t(n);
      else c.in.append(buf, std::size_t(n));
    }
  }

  // Looks for a whole head in c.in. True when it has dealt with the request (or the connection);
  // false when more bytes are needed.
  bool parse_head(conn& c) {
    while (c.in.rfind("\r\n", 0) == 0 || c.in.rfind("\n", 0) == 0)   // empty lines before a request
      c.in.erase(0, c.in[0] == '\r' ? 2 : 1);
    std::size_t end = c.in.find("\r\n\r\n");
    std::size_t head_len = end == std::string::npos ? end : end + 4;
    const std::size_t lf = c.in.find("\n\n");
    if (lf != std::string::npos && (head_len == std::string::npos || lf + 2 < head_len)) {
      end = lf;
      head_len = lf + 2;
    }
    if (head_len == std::string::npos) {
      if (c.in.size() > s_.max_head) {
        refuse(c, 431, "Request Header Fields Too Large", "the request's head is too long\n");
        return true;
      }
      return false;
    }
    if (end > s_.max_head) {
      refuse(c, 431, "Request Header Fields Too Large", "the request's head is too long\n");
      return true;
    }
    const std::string head = c.in.substr(0, end);
    c.in.erase(0, head_len);

    // request line: METHOD SP TARGET SP HTTP/x.y
    std::size_t line_end = head.find('\n');
    const std::string line = trim(head.substr(0, line_end));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
      refuse(c, 400, "Bad Request", "not an HTTP request\n");
      return true;
    }
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    bool http11 = false;
    if (version == "HTTP/1.1") {
      http11 = true;
    } else if (version != "HTTP/1.0") {
      if (version.rfind("HTTP/", 0) == 0) refuse(c, 505, "HTTP Version Not Supported", "HTTP/1.1 only\n");
      else refuse(c, 400, "Bad Request", "not an HTTP request\n");
      return true;
    }

    // header fields: only the framing and the connection's fate matter here
    bool close_asked = false, keep_asked = false, chunked = false, has_length = false;
    std::uint64_t length = 0;
    while (line_end != std::string::npos) {
      const std::size_t from = line_end + 1;
      line_end = head.find('\n', from);
      std::string field = head.substr(from, line_end == std::string::npos ? std::string::npos : line_end - from);
      if (!field.empty() && field.back() == '\r') field.pop_back();
      if (field.empty()) continue;
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos || !is_token(field.substr(0, colon))) {
        refuse(c, 400, "Bad Request", "a header field that cannot be read\n");
        return true;
      }
      const std::string name = field.substr(0, colon);
      const std::string value = trim(field.substr(colon + 1));
      if (iequal(name, "Content-Length")) {
        std::uint64_t v = 0;
        bool ok = !value.empty() && value.size() <= 18;
        for (const char ch : value) ok = ok && ch >= '0' && ch <= '9';
        if (ok)
          for (const char ch : value) v = v * 10 + std::uint64_t(ch - '0');
        if (!ok || (has_length && v != length)) {
          refuse(c, 400, "Bad Request", "a content length that cannot be read\n");
          return true;
        }
        has_length = true;
        length = v;
      } else if (iequal(name, "Transfer-Encoding")) {
        chunked = true;
      } else if (iequal(name, "Connection")) {
        close_asked = close_asked || has_token(value, "close");
        keep_asked = keep_asked || has_token(value, "keep-alive");
      }
    }
    if (chunked || length > s_.max_body) {
      refuse(c, 413, "Content Too Large", "request bodies are not taken\n");
      return true;
    }
    c.keep = !close_asked && (http11 || keep_asked);
    c.http10 = !http11;
    c.head_only = method == "HEAD";
    const std::string path = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD") c.to = route::not_allowed;
    else if (path == "/metrics") c.to = route::metrics;
    else if (path == "/") c.to = route::root;
    else c.to = route::not_found;
    c.body_left = length;
    c.at = phase::body;   // dispatched once the body (often none) has been read and dropped
    return false;
  }

  void dispatch(conn& c) {
    if (c.to == route::metrics) {
      c.at = phase::wait;
      c.watch = true;
      c.ticket = ex_.want();
      std::string body;
      if (ex_.ready(c.ticket, &body)) {   // never at once, but cheap to ask
        reply(c, 200, "OK", content_type_, body, c.keep);
        send_some(c);
      }
      return;
    }
    if (c.to == route::root)
      reply(c, 200, "OK", "text/plain", "ztr_exporter: the statistics are at /metrics\n", c.keep);
    else if (c.to == route::not_allowed)
      reply(c, 405, "Method Not Allowed", "text/plain", "GET or HEAD only\n", c.keep, "Allow: GET, HEAD\r\n");
    else
      reply(c, 404, "Not Found", "text/plain", "not found: the statistics are at /metrics\n", c.keep);
    send_some(c);
  }

  // A request that cannot be served as it stands: the answer, and the connection ends.
  void refuse(conn& c, int code, const char* reason, const char* text) {
    c.in.clear();
    reply(c, code, reason, "text/plain", text, false);
    send_some(c);
  }

  void reply(conn& c, int code, const char* reason, const char* type, const std::string& body,
             bool keep, const char* extra = "") {
    c.keep = keep;
    c.out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
            (!keep ? "Connection: close\r\n" : c.http10 ? "Connection: keep-alive\r\n" : "") + "\r\n";
    if (!c.head_only) c.out += body;
    c.sent = 0;
    c.at = phase::write;
    c.deadline = clock_type::now() + std::chrono::milliseconds(s_.timeout_ms);
  }

  void send_some(conn& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        drop(c);
        return;
      }
      c.sent += std::size_t(n);
    }
    c.out.clear();
    c.sent = 0;
    c.head_only = false;
    const clock_type::time_point now = clock_type::now();
    if (c.keep) {
      // the next request's head, which may already be here
      c.at = phase::head;
      c.since = now;
      c.deadline = now + std::chrono::milliseconds(s_.timeout_ms);
      c.again = !c.in.empty();
      return;
    }
    // Our side is done; what the client still sends is read and dropped until it closes, so
    // that the reply is not lost to a reset.
    ::shutdown(c.fd, SHUT_WR);
    c.in.clear();
    c.at = phase::drain;
    c.deadline = now + std::chrono::milliseconds(std::min(s_.timeout_ms, DRAIN_MS));
  }

  int listen_fd_;
  const ztr_http_settings s_;
  ztr_exposition& ex_;
  const char* content_type_;
  std::vector<conn> conns_;
  clock_type::time_point accept_again_{};
  char buf_[16384];            // what is read to be dropped, or appended to a head
};

}  // namespace

ztr_exposition::ztr_exposition() {
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
}

ztr_exposition::~ztr_exposition() {
  for (const int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

std::uint64_t ztr_exposition::want() {
  std::lock_guard<std::mutex> lock(m_);
  wanted_ = true;
  cv_.notify_all();
  return started_ + 1;   // a read under way may have begun before this request came
}

bool ztr_exposition::ready(std::uint64_t ticket, std::string* body) {
  std::lock_guard<std::mutex> lock(m_);
  if (done_ < ticket) return false;
  *body = body_;
  return true;
}

bool ztr_exposition::stopping() {
  std::lock_guard<std::mutex> lock(m_);
  return stopping_;
}

void ztr_exposition::clear_wake() {
  char buf[64];
  while (::read(pipe_[0], buf, sizeof buf) > 0) {
  }
}

bool ztr_exposition::wait_wanted(std::chrono::milliseconds wait, std::uint64_t* ticket) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, wait, [this] { return wanted_ || stopping_; });
  if (!wanted_ || stopping_) return false;
  wanted_ = false;
  *ticket = ++started_;
  return true;
}

void ztr_exposition::publish(std::uint64_t ticket, std::string body) {
  {
    std::lock_guard<std::mutex> lock(m_);
    body_ = std::move(body);
    done_ = ticket;
  }
  wake();
}

void ztr_exposition::stop() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    cv_.notify_all();
  }
  wake();
}

void ztr_exposition::wake() {
  const char b = 1;
  (void)!::write(pipe_[1], &b, 1);   // a full pipe already wakes
}

int ztr_http_listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (const addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  return fd;
}

void ztr_http_serve(int listen_fd, const ztr_http_settings& settings, ztr_exposition& ex,
                    const char* content_type) {
  server(listen_fd, settings, ex, content_type).run();
}
