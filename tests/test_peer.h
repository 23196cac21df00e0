// test_peer: a loopback UDP peer for RX tests, and a virtual clock and network for the engine.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

inline std::uint32_t loopback_addr() { return htonl(INADDR_LOOPBACK); }
// 127.0.0.last_byte, in network order.
inline std::uint32_t loopback_addr_of(int last_byte) {
  return htonl(0x7F000000u | std::uint32_t(last_byte));
}

// A datagram as the peer saw it.
struct rx_dgram {
  rx_hdr h;
  int len;                          // whole datagram
  std::vector<std::uint8_t> data;   // after the header
};

// Header of a crafted datagram; the window defaults to the one this system advertises.
inline rx_hdr mk_hdr(std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype,
                     std::uint8_t pflags = 0, std::uint8_t window = 3) {
  return rx_hdr{.calln = calln, .seq = seq, .magic = RX_MAGIC, .ptype = ptype, .window = window,
                .pflags = pflags};
}

// Data byte i of a test message: differs between neighbouring segments and bytes.
inline std::uint8_t pattern_byte(std::size_t i, std::uint8_t seed = 0) {
  return std::uint8_t(i * 7 + i / RX_SEG_LEN * 13 + seed);
}
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = pattern_byte(i, seed);
  return v;
}

// A UDP socket on 127.0.0.last_byte, on a port the system gives, that the hostile tests drive by
// hand: what it sends goes to the endpoint under test.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int last_byte) : addr_(loopback_addr_of(last_byte)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ADD_FAILURE() << "peer socket: " << std::strerror(errno);
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = sa.sin_port;
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::uint32_t addr() const { return addr_; }
  std::uint16_t port() const { return port_; }   // network order

 protected:
  void send_to_endpoint(const std::uint8_t* b, std::size_t n) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback_addr();
    to.sin_port = htons(std::uint16_t(rx.local_port));
    ::sendto(fd_, b, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void send_to_endpoint(const std::vector<std::uint8_t>& b) const {
    send_to_endpoint(b.data(), b.size());
  }

  std::uint32_t addr_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// A plain UDP socket on 127.0.0.1 that plays the other side. Reads time out after 200 ms, so a
// silent endpoint fails a test instead of hanging it.
class TestPeer {
 public:
  TestPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback_addr();
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ADD_FAILURE() << "peer socket: " << std::strerror(errno);
      return;
    }
    timeval tv{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~TestPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  std::uint16_t port() const { return port_; }                 // host order
  std::uint16_t net_port() const { return htons(port_); }      // as RX keeps it
  int fd() const { return fd_; }

  // Sends the header and n data bytes (the pattern unless given) to the endpoint under test.
  void send(const rx_hdr& h, int n = 0, const std::uint8_t* data = nullptr, int to_port = -1) {
    std::vector<std::uint8_t> b(RX_HDR_LEN + std::size_t(n));
    rx_put_hdr(b.data(), h);
    for (int i = 0; i < n; ++i) b[RX_HDR_LEN + i] = data ? data[i] : pattern_byte(std::size_t(i));
    send_raw(b.data(), int(b.size()), to_port);
  }
  void send_raw(const std::uint8_t* b, int n, int to_port = -1) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback_addr();
    to.sin_port = htons(std::uint16_t(to_port < 0 ? rx.local_port : to_port));
    talk_to_ = to.sin_port;
    if (::sendto(fd_, b, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != n)
      ADD_FAILURE() << "peer sendto: " << std::strerror(errno);
  }

  // The next datagram the endpoint sent, within 200 ms. Datagrams from anyone but the port last
  // sent to are strays (a parallel test's retransmission to a port that was ours before) and are
  // skipped.
  std::optional<rx_dgram> recv() {
    std::uint8_t b[2048];
    for (int strays = 0; strays < 100; ++strays) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) return std::nullopt;
      if (!from_endpoint(from)) continue;
      rx_dgram d{};
      d.len = int(n);
      if (n >= RX_HDR_LEN) {
        d.h = rx_parse_hdr(b);
        d.data.assign(b + RX_HDR_LEN, b + n);
      }
      return d;
    }
    return std::nullopt;
  }
  // True when nothing from the endpoint arrives within ms (strays are read and skipped).
  bool quiet(int ms = 30) {
    for (int strays = 0; strays < 100; ++strays) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, ms) == 0) return true;
      std::uint8_t b[2048];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      if (::recvfrom(fd_, b, sizeof b, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &flen) < 0)
        return true;
      if (from_endpoint(from)) return false;
      ::recv(fd_, b, sizeof b, 0);
    }
    return false;
  }
  void drain() {
    while (!quiet(0)) recv();
  }

 private:
  bool from_endpoint(const sockaddr_in& from) const {
    return talk_to_ == 0 || (from.sin_addr.s_addr == loopback_addr() && from.sin_port == talk_to_);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t talk_to_ = 0;   // network order; 0 until the peer has sent
};

// Virtual time for the engine. The clock moves only when the engine waits: a select with nothing
// to read advances it by the whole time-out (or up to the next scheduled action), so schedules
// of seconds run in microseconds and exactly. Sent datagrams are recorded with their virtual
// time and delivered for real when they go to 127.0.0.0/8 (nothing else is ever sent); a test's
// hook may answer each of them from a peer socket, which the engine then finds readable at once.
class VirtualNet {
 public:
  struct Sent {
    std::int64_t at_ms;
    rx_hdr h;
    int len;
    std::uint32_t addr;   // network order
    std::uint16_t port;   // network order
  };

  // How the engine waits: in select, or in the receive with a receive time-out on the socket (a
  // time-out the virtual clock honours exactly).
  enum class Wait { select, recv };

  explicit VirtualNet(Wait wait = Wait::select) {
    saved_ = rx_sys;
    saved_wait_ = rx_wait_primitive;
    self_ = this;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    now_us_ = std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    start_us_ = now_us_;
    rx_sys.clock_gettime = clock;
    rx_sys.select = select;
    rx_sys.sendto = sendto;
    if (wait == Wait::recv) {
      rx_wait_primitive = RX_WAIT_RECV;
      rx_sys.recvfrom = recvfrom;
      rx_sys.setsockopt = setsockopt;
    } else {
      rx_wait_primitive = RX_WAIT_SELECT;
    }
  }
  ~VirtualNet() {
    rx_sys = saved_;
    rx_wait_primitive = saved_wait_;
    self_ = nullptr;
  }
  VirtualNet(const VirtualNet&) = delete;
  VirtualNet& operator=(const VirtualNet&) = delete;

  std::int64_t now_ms() const { return (now_us_ - start_us_) / 1000; }
  void advance(std::int64_t ms) { now_us_ += ms * 1000; }
  // Runs f when the virtual clock reaches at_ms (from the start of this object).
  void at(std::int64_t at_ms, std::function<void()> f) {
    schedule_.push_back({start_us_ + at_ms * 1000, std::move(f)});
  }
  // Runs f every period ms from `from` on, until `until`.
  void every(std::int64_t from, std::int64_t period, std::int64_t until, std::function<void()> f) {
    for (std::int64_t t = from; t <= until; t += period) at(t, f);
  }

  std::vector<Sent> sent;                 // every datagram the endpoint sent
  std::vector<std::int32_t> waits;        // every select time-out, in ms
  std::vector<std::int32_t> recv_waits;   // every receive time-out of a waiting receive, in ms
  std::function<void(const Sent&)> on_send;
  std::function<int()> select_result;     // when set: replaces a select that would time out
  // When set and true at the end of a wait (select or receive): the wait fails with EINTR, as a
  // receive with a time-out does after the process was stopped and continued.
  std::function<bool()> interrupt;

 private:
  struct Action {
    std::int64_t at_us;
    std::function<void()> f;
  };

  static int clock(clockid_t id, timespec* ts) noexcept {
    if (id != CLOCK_MONOTONIC) ADD_FAILURE() << "RX asked for a clock other than the monotonic one";
    ts->tv_sec = time_t(self_->now_us_ / 1000000);
    ts->tv_nsec = long(self_->now_us_ % 1000000 * 1000);
    return 0;
  }

  static bool readable(int n, fd_set* r) {
    fd_set copy = *r;
    timeval zero{};
    if (::select(n, &copy, nullptr, nullptr, &zero) > 0) {
      *r = copy;
      return true;
    }
    return false;
  }

  // Runs the actions due within wait_us until the descriptors in r are readable (true, r holds
  // what is) or the wait is over (false, the clock at its end).
  bool wait_readable(int n, fd_set* r, std::int64_t wait_us) {
    if (readable(n, r)) return true;
    const std::int64_t until = now_us_ + wait_us;
    for (;;) {   // the earliest action due within this wait
      std::size_t best = schedule_.size();
      for (std::size_t i = 0; i < schedule_.size(); ++i)
        if (schedule_[i].at_us <= until &&
            (best == schedule_.size() || schedule_[i].at_us < schedule_[best].at_us))
          best = i;
      if (best == schedule_.size()) break;
      Action act = std::move(schedule_[best]);
      schedule_.erase(schedule_.begin() + std::ptrdiff_t(best));
      if (act.at_us > now_us_) now_us_ = act.at_us;
      act.f();
      if (readable(n, r)) return true;
    }
    now_us_ = std::max(now_us_, until);
    return false;
  }
  bool interrupted() { return interrupt && interrupt(); }

  static int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
    (void)w;
    (void)e;
    VirtualNet& v = *self_;
    const std::int64_t wait_us = std::int64_t(tv->tv_sec) * 1000000 + tv->tv_usec;
    v.waits.push_back(std::int32_t(wait_us / 1000));
    const bool ready = v.wait_readable(n, r, wait_us);
    if (v.interrupted()) {
      errno = EINTR;
      return -1;
    }
    if (ready) return 1;
    if (v.select_result) return v.select_result();
    FD_ZERO(r);
    return 0;
  }

  // A receive that waits takes the receive time-out last set on the socket (none: an hour).
  static ssize_t recvfrom(int fd, void* b, std::size_t n, int flags, sockaddr* from,
                          socklen_t* len) {
    VirtualNet& v = *self_;
    if (!(flags & MSG_DONTWAIT)) {
      const std::int64_t wait_us = v.rcvtimeo_us_ > 0 ? v.rcvtimeo_us_ : 3600000000;
      v.recv_waits.push_back(std::int32_t(wait_us / 1000));
      fd_set r;
      FD_ZERO(&r);
      FD_SET(fd, &r);
      const bool ready = v.wait_readable(fd + 1, &r, wait_us);
      if (v.interrupted()) {
        errno = EINTR;
        return -1;
      }
      if (!ready) {
        errno = EAGAIN;
        return -1;
      }
    }
    return ::recvfrom(fd, b, n, flags | MSG_DONTWAIT, from, len);
  }
  static int setsockopt(int fd, int level, int name, const void* val, socklen_t len) noexcept {
    VirtualNet& v = *self_;
    if (level == SOL_SOCKET && name == SO_RCVTIMEO && len == sizeof(timeval)) {
      const timeval* tv = static_cast<const timeval*>(val);
      v.rcvtimeo_us_ = std::int64_t(tv->tv_sec) * 1000000 + tv->tv_usec;
      return 0;
    }
    return v.saved_.setsockopt(fd, level, name, val, len);
  }

  static ssize_t sendto(int fd, const void* buf, std::size_t len, int flags, const sockaddr* to,
                        socklen_t tolen) {
    VirtualNet& v = *self_;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(to);
    Sent s{.at_ms = v.now_ms(), .h = {}, .len = int(len), .addr = in->sin_addr.s_addr,
           .port = in->sin_port};
    if (len >= std::size_t(RX_HDR_LEN)) s.h = rx_parse_hdr(static_cast<const std::uint8_t*>(buf));
    v.sent.push_back(s);
    ssize_t r = ssize_t(len);
    if ((ntohl(s.addr) >> 24) == 127) r = ::sendto(fd, buf, len, flags, to, tolen);
    if (v.on_send) v.on_send(s);
    return r;
  }

  static inline VirtualNet* self_ = nullptr;
  rx_sys_ops saved_{};
  rx_wait_kind saved_wait_ = RX_WAIT_AUTO;
  std::int64_t rcvtimeo_us_ = 0;
  std::int64_t now_us_ = 0;
  std::int64_t start_us_ = 0;
  std::vector<Action> schedule_;
};

// Standard error of the enclosed code, as text.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string s;
    std::rewind(file_);
    char b[512];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, file_)) > 0) s.append(b, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// The error record as one comparable value.
struct ErrRecord {
  int type;
  int code;
  std::string text;
  std::string file;
  int line;
  bool operator==(const ErrRecord&) const = default;
};
inline ErrRecord err_record() {
  return {errtype, errno, errstring ? errstring : "(null)", errfile ? errfile : "(null)", errline};
}
inline std::ostream& operator<<(std::ostream& o, const ErrRecord& e) {
  return o << "{" << e.type << ", " << e.code << ", \"" << e.text << "\", \"" << e.file << "\", "
           << e.line << "}";
}
inline void clear_err() { zt_seterr(0, 0, nullptr, nullptr, 0); }

// Every counter, for comparing deltas.
inline bool operator==(const rx_counters& a, const rx_counters& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
inline rx_counters operator-(const rx_counters& a, const rx_counters& b) {
  constexpr std::size_t n = sizeof(rx_counters) / sizeof(std::uint32_t);
  std::uint32_t x[n], y[n];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (std::size_t i = 0; i < n; ++i) x[i] -= y[i];
  rx_counters d;
  std::memcpy(&d, x, sizeof d);
  return d;
}
inline std::ostream& operator<<(std::ostream& o, const rx_counters& c) {
  return o << "{sent " << c.data_sent << "/" << c.cntrl_sent << " recv " << c.recv_call << "/"
           << c.recv_reply << "/" << c.recv_callack << "/" << c.recv_replyack << " no_assoc "
           << c.no_assoc << " drop " << c.drop_type << "/" << c.drop_seq << "/" << c.drop_calln
           << " retrans " << c.retrans_requested << "/" << c.retrans_received << "}";
}
