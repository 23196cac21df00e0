// ztr_http: the HTTP side of ztr_exporter. One thread serves every connection at once with
// poll(), within bounds that no client can stretch: a cap on connections (at the cap a new one
// pushes out the one that has waited longest for its request's head), a time for a request's
// head to arrive whole (counted from the connection's start or the previous reply, so that a
// trickle loses as an idle connection does), a bound on the head's size, a small body read and
// dropped (a larger one refused unread), and a time for a reply to be taken. Reading the servers
// is left to another thread, through a ztr_exposition: the runtime stays on that one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// The bodies of /metrics, handed from the thread that reads the servers to the HTTP thread. A
// request is answered by a read that started after it had come whole; requests that come while
// a read runs share the next one.
class ztr_exposition {
 public:
  ztr_exposition();
  ~ztr_exposition();
  ztr_exposition(const ztr_exposition&) = delete;
  ztr_exposition& operator=(const ztr_exposition&) = delete;

  // HTTP thread: asks for a read; gives the number of the read that will answer.
  std::uint64_t want();
  // HTTP thread: the body of the latest read, if that read is `ticket` or later.
  bool ready(std::uint64_t ticket, std::string* body);
  bool stopping();
  int wake_fd() const { return pipe_[0]; }   // readable after publish() or stop()
  void clear_wake();

  // Reading thread: waits up to `wait` for a request; true with the number of the read to make.
  bool wait_wanted(std::chrono::milliseconds wait, std::uint64_t* ticket);
  void publish(std::uint64_t ticket, std::string body);
  void stop();   // waiting requests are answered 503, and the HTTP thread ends

 private:
  void wake();
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t started_ = 0, done_ = 0;
  bool wanted_ = false, stopping_ = false;
  std::string body_;
  int pipe_[2] = {-1, -1};
};

struct ztr_http_settings {
  int max_connections = 64;     // open connections at most
  int timeout_ms = 5000;        // for a request's head (and a small body) and for a reply's send
  std::size_t max_head = 8192;  // request line and header fields
  std::size_t max_body = 8192;  // a body up to this is read and dropped; a larger one refused
};

// A listening TCP socket on host:port (a name or an address, IPv4 or IPv6); -1 when none.
int ztr_http_listen(const std::string& host, int port);

// Serves GET and HEAD of /metrics (the body of a fresh read, as `content_type`) and of / (a
// pointer to /metrics) on `listen_fd` until `ex` stops; then closes every connection and
// `listen_fd`. Run on a thread of its own, with the process's signals blocked.
void ztr_http_serve(int listen_fd, const ztr_http_settings& settings, ztr_exposition& ex,
                    const char* content_type);
