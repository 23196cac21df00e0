// asio_tally: epoll_tally once more in C++, on standalone Asio: the "tally" service as a class of
// the generated C++ layer, served from an asio::io_context that also runs a TCP acceptor (each
// connection gets one status line), a 10 ms timer and the program's signals, and that calls a
// kiv server through the asynchronous C++ stubs of "kiv": every 50 ticks with a callback, and for
// relay from a coroutine (co_await), which answers the relay call later.
//
// The runtime's descriptors are watched with posix::stream_descriptor (wait_read) and its timer
// with a steady_timer; each wakes zt_loop_step, which never blocks. In a private instance (the
// child of the fork) the io_context is told of the fork (notify_fork), the acceptor goes, and the
// runtime's descriptors are registered anew.
//
//   asio_tally -kiv PORT [-kivhost HOST] [-port N] [-tcp N] [-time S]
//
// Prints "ready udp <port> tcp <port>" once it serves; ends at SIGTERM or SIGINT (status 0), or
// after S seconds (60 by default).
#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv.hpp"
#include "tally.hpp"

namespace {

using namespace std::chrono_literals;

// Drives the runtime from the io_context: a step whenever one of its descriptors is readable or
// its timer runs out, and after anything the program did with it (refresh).
class runtime_driver {
 public:
  explicit runtime_driver(asio::io_context& io) : io_(io), timer_(io) {}

  void start() {
    watch();
    refresh();
  }
  // The step's own work, then the descriptors and the timer as the runtime wants them now.
  void step() {
    zt_loop_step(0);
    refresh();
  }
  // After a fork (in the instance): the old descriptors are the main server's, or gone.
  void forked() {
    unwatch();
    io_.notify_fork(asio::io_context::fork_child);
    watch();
  }
  void refresh() {
    if (zt_loop_generation() != generation_) {
      unwatch();
      watch();
    }
    const std::int32_t t = zt_loop_timeout();
    timer_.cancel();
    if (t < 0) return;
    timer_.expires_after(std::chrono::milliseconds(t));
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) step();
    });
  }

 private:
  void watch() {
    int fds[8];
    const int n = zt_loop_fds(fds, 8);
    generation_ = zt_loop_generation();
    for (int i = 0; i < n && i < 8; ++i) {
      auto d = std::make_shared<asio::posix::stream_descriptor>(io_, fds[i]);
      fds_.push_back(d);
      arm(d);
    }
  }
  void unwatch() {
    for (auto& d : fds_) {
      asio::error_code ec;
      d->cancel(ec);
      d->release();   // the runtime's descriptor: not closed here
    }
    fds_.clear();
  }
  void arm(const std::shared_ptr<asio::posix::stream_descriptor>& d) {
    d->async_wait(asio::posix::stream_descriptor::wait_read,
                  [this, d](const asio::error_code& ec) {
                    if (ec || !d->is_open()) return;   // cancelled: no longer watched
                    step();
                    if (d->is_open()) arm(d);
                  });
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  std::vector<std::shared_ptr<asio::posix::stream_descriptor>> fds_;
  std::uint32_t generation_ = 0;
};

class tally_server : public tally::server {
 public:
  tally_server(kiv::client& kiv, runtime_driver& drv) : kiv_(kiv), drv_(drv) {}

  std::uint32_t add(std::uint32_t v) override {
    ++served;
    sum += v;
    return sum;
  }
  std::uint32_t total() override {
    ++served;
    return sum;
  }
  std::uint32_t ticks() override {
    ++served;
    return tick_count;
  }
  // Answered later: kiv is asked from a coroutine, and its answer answers the call.
  std::int32_t relay(std::int32_t v) override {
    ++served;
    ask_kiv(later_relay(), kiv_, v);
    drv_.refresh();
    return 0;   // not sent
  }

  std::uint32_t sum = 0, tick_count = 0, served = 0, kiv_asked = 0, kiv_answered = 0;
  std::uint32_t kiv_out = 0;   // the out value of the tick's calls (outlives each)

 private:
  static zt::task ask_kiv(relay_later r, kiv::client& k, std::int32_t v) {
    std::int32_t out = 0;
    const zt::result<std::int32_t> res = co_await k.long2_async(v, out);
    if (res) r.reply(out);
    else r.fail(res.error());
  }

  kiv::client& kiv_;
  runtime_driver& drv_;
};

struct options {
  int port = 0, tcp = 0, kiv_port = 0, limit_s = 60;
  std::string kiv_host = "127.0.0.1";
};

[[noreturn]] void usage(const char* me) {
  std::fprintf(stderr, "Usage: %s -kiv PORT [-kivhost HOST] [-port N] [-tcp N] [-time S]\n", me);
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-port") o.port = std::atoi(argv[i + 1]);
    else if (a == "-tcp") o.tcp = std::atoi(argv[i + 1]);
    else if (a == "-kiv") o.kiv_port = std::atoi(argv[i + 1]);
    else if (a == "-kivhost") o.kiv_host = argv[i + 1];
    else if (a == "-time") o.limit_s = std::atoi(argv[i + 1]);
    else usage(argv[0]);
  }
  if (i != argc || o.kiv_port <= 0) usage(argv[0]);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  asio::io_context io;
  if (zt_loop_open() < 0) {
    zt_perror("zt_loop_open");
    return 1;
  }
  try {
    runtime_driver drv(io);
    kiv::client kiv(o.kiv_host, std::uint16_t(o.kiv_port));
    tally_server srv(kiv, drv);
    srv.listen(o.port);

    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), std::uint16_t(o.tcp)));
    std::function<void()> accept = [&] {
      acceptor.async_accept([&](const asio::error_code& ec, asio::ip::tcp::socket s) {
        if (ec) return;   // closed (an instance) or failing: no more connections
        char line[128];
        const int n = std::snprintf(line, sizeof line,
                                    "total %u ticks %u served %u kiv %u/%u instances %d\n",
                                    srv.sum, srv.tick_count, srv.served, srv.kiv_answered,
                                    srv.kiv_asked, zt_instances_live());
        asio::error_code wec;
        asio::write(s, asio::buffer(line, std::size_t(n)), wec);
        accept();
      });
    };
    accept();

    asio::steady_timer tick(io);
    std::function<void()> next_tick = [&] {
      tick.expires_after(10ms);
      tick.async_wait([&](const asio::error_code& ec) {
        if (ec) return;
        if (++srv.tick_count % 50 == 0) {
          ++srv.kiv_asked;
          kiv.ulong2_async(srv.tick_count, srv.kiv_out, [&srv](zt::result<std::uint32_t> r) {
            if (r) ++srv.kiv_answered;
          });
          drv.refresh();
        }
        next_tick();
      });
    };
    next_tick();

    asio::signal_set signals(io, SIGTERM, SIGINT, SIGUSR2);   // the program's own handlers
    std::function<void()> on_signal = [&] {
      signals.async_wait([&](const asio::error_code& ec, int sig) {
        if (ec) return;
        if (sig != SIGUSR2) return io.stop();
        zt_trace_request();   // a trace request: the runtime takes it at its next step
        drv.step();
        on_signal();
      });
    };
    on_signal();

    // In a new private instance: the io_context learns of the fork, the acceptor is the main
    // server's, and the runtime's descriptors are new.
    static runtime_driver* driver = &drv;
    static asio::ip::tcp::acceptor* listener = &acceptor;
    zt_loop_on_instance(
        [](void*) {
          asio::error_code ec;
          listener->close(ec);
          driver->forked();
        },
        nullptr);

    asio::steady_timer limit(io);
    limit.expires_after(std::chrono::seconds(o.limit_s));
    limit.async_wait([&](const asio::error_code& ec) {
      if (!ec) io.stop();
    });

    drv.start();
    std::printf("ready udp %u tcp %u\n", unsigned(zt_getrxport()), unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    io.run();
  } catch (const zt::error& e) {
    std::fprintf(stderr, "asio_tally: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asio_tally: %s\n", e.what());
    return 1;
  }
  return 0;
}
