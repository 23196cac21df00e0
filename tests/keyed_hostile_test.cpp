// keyed_hostile_test (label security): keyed datagrams recorded on the way and sent again
// (at once, after the peer's association was evicted, after a server restart, from another
// address), reordered, truncated, moved into another association and forged run nothing and are
// counted; clear datagrams and ICMP errors change nothing of a keyed exchange; a flood of forged
// keyed datagrams leaves the server's memory flat while a keyed client is served.
//
// A relay thread stands between the client (this process's RX) and the server (a process of its
// own): it records what the client sends, and its socket toward the server is the client's
// address and port as the server sees them, so that recorded datagrams go again from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/keyed_support.h"

namespace {

using namespace keyedtest;

int udp_socket(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << ip;
  return fd;
}
std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  return ntohs(sa.sin_port);
}
void send_to_port(int fd, std::uint16_t port, const std::vector<std::uint8_t>& b) {
  send_to_loopback(fd, port, b.data(), b.size());
}

using Dgram = std::vector<std::uint8_t>;

class Relay {
 public:
  explicit Relay(std::uint16_t server_port) : server_(server_port) {
    front_ = udp_socket("127.0.0.1");
    back_ = udp_socket("127.0.0.1");
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::uint16_t port() const { return port_of(front_); }
  int back() const { return back_; }   // the client's address and port, for the server
  std::vector<Dgram> recorded() {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    sent_.clear();
  }
  // Before the first datagram of the server is passed on: the client is sent these too.
  void inject_before_next_answer(std::vector<Dgram> d) {
    std::lock_guard<std::mutex> g(m_);
    inject_ = std::move(d);
  }
  // The next burst of the client's made of three or more whole keyed datagrams of a full segment
  // goes to the server as one train (a send with segmentation offload) with a forged unit (a
  // copy of its second with one bit of the ciphertext changed, before that second) and a
  // truncated one (40 bytes of its last, at the end); the units it held, once sent.
  void forge_next_train() { forge_ = true; }
  int forged_train_units() const { return train_units_; }

 private:
  void run() {
    std::uint8_t b[2048];
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        std::vector<Dgram> burst;   // what the client has sent so far, in order
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          const ssize_t n = ::recvfrom(front_, b, sizeof b, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fl);
          if (n <= 0) break;
          client_ = from;
          burst.emplace_back(b, b + n);
          std::lock_guard<std::mutex> g(m_);
          sent_.emplace_back(b, b + n);
        }
        const bool whole = burst.size() >= 3 && std::all_of(burst.begin(), burst.end(), [](const Dgram& d) {
          return d.size() == std::size_t(RX_KEY_UNIT) && d[RX_H_PTYPE] == RX_T_KDATA;
        });
        if (forge_ && whole) {
          forge_ = false;
          send_forged_train(burst);
        } else {
          for (const Dgram& d : burst) send_to_port(back_, server_, d);
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, b, sizeof b, 0);
        if (n > 0 && client_.sin_port) {
          std::vector<Dgram> extra;
          {
            std::lock_guard<std::mutex> g(m_);
            extra.swap(inject_);
          }
          for (const Dgram& d : extra)
            ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
                     sizeof client_);
          ::sendto(front_, b, std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&client_),
                   sizeof client_);
        }
      }
    }
  }
  void send_forged_train(const std::vector<Dgram>& burst) {
    Dgram forged = burst[1];
    forged[RX_KEY_INNER_AT + 100] ^= 0x10;
    std::vector<std::uint8_t> train;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (i == 1) train.insert(train.end(), forged.begin(), forged.end());
      train.insert(train.end(), burst[i].begin(), burst[i].end());
    }
    train.insert(train.end(), burst.back().begin(), burst.back().begin() + 40);
    if (send_train(back_, loopback_to(server_), train.data(), train.size(), RX_KEY_UNIT) ==
        ssize_t(train.size()))
      train_units_ = int(burst.size()) + 2;
  }

  std::uint16_t server_;
  std::atomic<bool> forge_{false};
  std::atomic<int> train_units_{0};
  int front_ = -1, back_ = -1;
  sockaddr_in client_{};
  std::mutex m_;
  std::vector<Dgram> sent_, inject_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint8_t type_of(const Dgram& d) { return d.size() > RX_H_PTYPE ? d[RX_H_PTYPE] : 0; }

class KeyedHostile : public Family {
 protected:
  void SetUp() override {
    Family::SetUp();
    if (!zt_keyed_built()) GTEST_SKIP() << "keyed calls are not built in";
    zt_keys_forget_all();
    rx_setprofile(RX_PROFILE_FAST);
    a_ = make_key(3001, CNT_S_ID);
    w_ = make_key(3002, CNT_S_ID);
    c_ = make_key(3003, CNT_S_ID);
    server_keys_ = dir_.write("server", a_.line() + w_.line() + c_.line());
  }
  void TearDown() override {
    relay_.reset();
    zt_keys_forget_all();
    Family::TearDown();
  }
  // The server, the relayed client (key a) and a watcher (key w) that calls the server directly.
  void start(int max_assocs = -1, std::uint16_t port = 0) {
    server_ = start_cnt({.key_file = server_keys_, .port = port, .max_assocs = max_assocs});
    ASSERT_NE(server_.port, 0);
    relay_ = std::make_unique<Relay>(server_.port);
    client_ = import_cnt(relay_->port(), 1, 2);
    ASSERT_GE(client_, 0);
    ASSERT_EQ(zt_service_key_file(client_, dir_.write("a", a_.line()).c_str()), 0);
    watch_ = import_cnt(server_.port, 1, 3);
    ASSERT_GE(watch_, 0);
    ASSERT_EQ(zt_service_key_file(watch_, dir_.write("w", w_.line()).c_str()), 0);
  }
  // The client's recorded call: one run of procedure 0, and everything it sent for it.
  std::vector<Dgram> record_a_call() {
    relay_->clear();
    const auto r = cnt_call(client_, 0);
    EXPECT_TRUE(r) << zt_perrorstr();
    sleep_ms(50);   // its last ack on the way
    return relay_->recorded();
  }
  std::uint32_t runs() {
    const auto r = cnt_call(watch_, 1);
    EXPECT_TRUE(r) << zt_perrorstr();
    return r ? r->at(0) : 0xFFFFFFFFu;
  }
  rx_keyed_counters kstats() {
    const std::optional<rx_keyed_counters> k = server_kstats(watch_);
    EXPECT_TRUE(k) << zt_perrorstr();
    return k ? *k : rx_keyed_counters{};
  }
  // A client in a process of its own, with the key in `key_file`, calls procedure 1 once: its wait
  // status (0 when the call came back).
  int call_from_another_client(const std::string& key_file) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      rx_closeup();
      zt_key_file(key_file.c_str());
      const int sid = import_cnt(server_.port, 1, 2);
      _exit(cnt_call(sid, 1) ? 0 : 1);
    }
    return wait_status(pid, 10000);
  }
  void replay(int fd, const std::vector<Dgram>& d) {
    for (const Dgram& x : d) send_to_port(fd, server_.port, x);
    sleep_ms(100);
  }

  KeyDir dir_;
  Key a_, w_, c_;
  std::string server_keys_;
  Server server_;
  std::unique_ptr<Relay> relay_;
  int client_ = -1, watch_ = -1;
};

TEST_F(KeyedHostile, ReplayedAtOnceRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<Dgram> rec = record_a_call();
  ASSERT_FALSE(rec.empty());
  const std::uint32_t r0 = runs();
  const rx_keyed_counters k0 = kstats();
  replay(relay_->back(), rec);
  std::vector<Dgram> reversed(rec.rbegin(), rec.rend());   // and in another order
  replay(relay_->back(), reversed);
  EXPECT_EQ(runs(), r0);
  const rx_keyed_counters k1 = kstats();
  EXPECT_GE(k1.replayed, k0.replayed + 2) << "every keyed datagram again";
  EXPECT_EQ(k1.assocs_made, k0.assocs_made) << "a kinit again is answered, nothing made";
  EXPECT_TRUE(cnt_call(client_, 0)) << "the client goes on";
}

TEST_F(KeyedHostile, ReplayedAfterThePeersAssociationWasEvictedRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  const std::vector<Dgram> rec = record_a_call();
  ASSERT_TRUE(cnt_call(watch_, 1));   // the watcher's is the newer of the two
  // A third client makes room by evicting the relayed client's association.
  ASSERT_EQ(call_from_another_client(dir_.write("c", c_.line())), 0);
  const std::uint32_t r0 = runs();
  const rx_keyed_counters k0 = kstats();
  ASSERT_GE(k0.assocs_evicted, 1u);
  replay(relay_->back(), rec);
  EXPECT_EQ(runs(), r0);
  const rx_keyed_counters k1 = kstats();
  // The kinit again (its token still good) makes a new association with a new random value of
  // the server's: nothing recorded in the old one passes its tags.
  EXPECT_GE(k1.bad_tags, k0.bad_tags + 1);
}

TEST_F(KeyedHostile, ReplayedAfterAServerRestartRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<Dgram> rec = record_a_call();
  kill(server_.pid, SIGKILL);
  ASSERT_TRUE(wait_gone(server_.pid, 5000));
  const std::uint16_t port = server_.port;
  server_ = start_cnt({.key_file = server_keys_, .port = port});
  ASSERT_EQ(server_.port, port);
  reset_runtime();   // the watcher's association was with the old server
  watch_ = import_cnt(port, 1, 3);
  ASSERT_EQ(zt_service_key_file(watch_, dir_.write("w", w_.line()).c_str()), 0);
  const rx_keyed_counters k0 = kstats();
  replay(relay_->back(), rec);
  EXPECT_EQ(runs(), 0u);
  const rx_keyed_counters k1 = kstats();
  EXPECT_GE(k1.bad_tokens, k0.bad_tokens + 1) << "the kinit's token is the old server's";
  EXPECT_GE(k1.unknown_assoc, k0.unknown_assoc + 1) << "keyed data of no association";
  EXPECT_EQ(k1.assocs_made, k0.assocs_made);
}

TEST_F(KeyedHostile, ReplayedFromAnotherAddressRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<Dgram> rec = record_a_call();
  const std::uint32_t r0 = runs();
  const rx_keyed_counters k0 = kstats();
  const int other = udp_socket("127.0.0.2");
  replay(other, rec);
  ::close(other);
  EXPECT_EQ(runs(), r0);
  const rx_keyed_counters k1 = kstats();
  EXPECT_GE(k1.bad_tokens, k0.bad_tokens + 1) << "the token names the client's address";
  EXPECT_GE(k1.unknown_assoc, k0.unknown_assoc + 1);
  EXPECT_EQ(k1.assocs_made, k0.assocs_made);
}

TEST_F(KeyedHostile, TruncatedMovedAndForgedDatagramsRunNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<Dgram> rec = record_a_call();
  Dgram data;
  for (const Dgram& d : rec)
    if (type_of(d) == RX_T_KDATA && d.size() > data.size()) data = d;
  ASSERT_FALSE(data.empty());
  const std::uint32_t r0 = runs();
  const rx_keyed_counters k0 = kstats();
  std::vector<Dgram> bad;
  for (const std::size_t cut : {std::size_t(1), std::size_t(16), data.size() / 2}) {   // truncated
    bad.push_back(Dgram(data.begin(), data.end() - std::ptrdiff_t(cut)));
  }
  Dgram flipped = data;   // one bit of the encrypted data, of the clear header
  flipped[RX_HDR_LEN + 30] ^= 1;
  bad.push_back(flipped);
  Dgram header = data;
  header[RX_H_WINDOW] ^= 1;
  bad.push_back(header);
  // A fresh counter with the rest as it was, so that the window does not decide.
  Dgram counter = data;
  counter[RX_HDR_LEN + 23] ^= 0x55;
  bad.push_back(counter);
  Dgram noise = data;   // forged: random bytes under the association's id
  for (std::size_t i = RX_HDR_LEN; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 37 + 11);
  bad.push_back(noise);
  replay(relay_->back(), bad);
  // Moved into another association: a third client's (its id, from its own address).
  Relay to_watch(server_.port);
  const int moved_sid = import_cnt(to_watch.port(), 1, 2);
  ASSERT_EQ(zt_service_key_file(moved_sid, dir_.write("c", c_.line()).c_str()), 0);
  ASSERT_TRUE(cnt_call(moved_sid, 1));
  std::uint32_t other_id = 0;
  for (const Dgram& d : to_watch.recorded())
    if (type_of(d) == RX_T_KDATA) other_id = zt_get_be32(d.data());
  ASSERT_NE(other_id, 0u);
  Dgram rekeyed = data;
  zt_put_be32(rekeyed.data(), other_id);
  rekeyed[RX_HDR_LEN + 23] ^= 0x55;   // a counter that association has not seen: the tag decides
  replay(to_watch.back(), {rekeyed});
  EXPECT_EQ(runs(), r0);
  const rx_keyed_counters k1 = kstats();
  // Each counted: a tag that fails, too short to be one, or a counter seen already (the
  // recorded ones changed on the way).
  EXPECT_GE(k1.bad_tags + k1.malformed + k1.replayed,
            k0.bad_tags + k0.malformed + k0.replayed + bad.size() + 1);
  EXPECT_GE(k1.bad_tags, k0.bad_tags + 3) << "a fresh counter, the forged noise, the moved one";
  EXPECT_TRUE(cnt_call(client_, 0)) << "the client goes on";
}

// A train of keyed datagrams (one receive of a glued train, or several datagrams of one
// recvmmsg) with a forged unit and a truncated one among the client's own: each of those two is
// dropped and counted, every other unit is taken, and the call completes as it would without them.
TEST_F(KeyedHostile, AForgedOrTruncatedUnitOfATrainIsDroppedAndTheRestTaken) {
  if (!kernel_offloads()) GTEST_SKIP() << "no segmentation or receive offload in this kernel";
  for (const bool glued : {true, false}) {
    SCOPED_TRACE(glued ? "the server takes glued trains" : "the server takes them by recvmmsg");
    // The server's receives (it is forked with this process's offload); every segment of the
    // call is whole, so that the client's first round is a train of full keyed units.
    ASSERT_EQ(rx_setoffload(glued ? RX_OFFLOAD_ALL : RX_OFFLOAD_ALL & ~RX_OFFLOAD_GRO), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(cnt_call(client_, 1)) << zt_perrorstr();   // the association is ready
    const rx_keyed_counters k0 = kstats();
    const std::optional<Batches> b0 = server_batches(watch_);
    ASSERT_TRUE(b0);
    relay_->forge_next_train();
    EXPECT_TRUE(cnt_echo(client_, 64 * RX_SEG_LEN - ZT_CALLHDR_LEN)) << zt_perrorstr();
    const int units = relay_->forged_train_units();
    ASSERT_GE(units, 5) << "no train went";
    const rx_keyed_counters k1 = kstats();
    const std::optional<Batches> b1 = server_batches(watch_);
    ASSERT_TRUE(b1);
    EXPECT_EQ(k1.bad_tags - k0.bad_tags, 1u) << "the forged unit";
    EXPECT_EQ(k1.malformed - k0.malformed, 1u) << "the truncated unit";
    EXPECT_EQ(k1.replayed - k0.replayed, 0u);
    EXPECT_GE(k1.received - k0.received, 64u) << "every segment of the call";
    if (glued) {
      EXPECT_GE(b1->recvs - b0->recvs, 1u);
      EXPECT_GE(b1->received - b0->received, std::uint32_t(units)) << "the train read as one";
    }
    relay_.reset();
    kill(server_.pid, SIGKILL);
    wait_gone(server_.pid, 5000);
    reset_runtime();
    zt_keys_forget_all();
  }
  rx_setoffload(RX_OFFLOAD_ALL);
}

TEST_F(KeyedHostile, ClearDatagramsChangeNothingOfAKeyedExchange) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(cnt_call(client_, 0));
  const std::uint32_t r0 = runs();
  const rx_keyed_counters k0 = kstats();
  // As the server sees the client: a new call in the clear, an abort, error packets.
  std::vector<Dgram> clear;
  for (std::uint32_t calln = 1; calln < 40; ++calln) {
    Dgram call(RX_HDR_LEN + ZT_CALLHDR_LEN, 0);
    rx_put_hdr(call.data(), {.calln = calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_CALL,
                             .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ, .spare = RX_MARK});
    clear.push_back(call);
    Dgram abort(RX_HDR_LEN, 0);
    rx_put_hdr(abort.data(), {.calln = calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_CNTRL,
                              .window = 3, .pflags = RX_F_ABORT, .spare = 0});
    clear.push_back(abort);
  }
  replay(relay_->back(), clear);
  EXPECT_EQ(runs(), r0);
  EXPECT_GE(kstats().unauth_ignored, k0.unauth_ignored + 1);
  // Toward the client: clear replies for every call number it may be waiting on, sent ahead of
  // the server's own answer.
  std::vector<Dgram> forged;
  for (std::uint32_t calln = 1; calln < 60; ++calln) {
    Dgram reply(RX_HDR_LEN + ZT_REPLYHDR_LEN + 4, 0xEE);
    rx_put_hdr(reply.data(), {.calln = calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                              .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ, .spare = RX_MARK});
    forged.push_back(reply);
  }
  relay_->inject_before_next_answer(forged);
  const std::uint32_t ignored = rx_keyed_stats.unauth_ignored;
  const auto r = cnt_call(client_, 1);
  ASSERT_TRUE(r) << zt_perrorstr();
  EXPECT_EQ(r->at(0), r0) << "the server's answer, not a forged one";
  EXPECT_GE(rx_keyed_stats.unauth_ignored, ignored + 1);
}

TEST_F(KeyedHostile, AnIcmpErrorEndsNoKeyedCall) {
  // A port nobody holds answers with a port unreachable: a call in the clear (fast) ends on it,
  // a keyed one runs to its time-out.
  const std::uint16_t closed = free_udp_port();
  ASSERT_EQ(zt_key_file(dir_.write("a", a_.line()).c_str()), 0);
  const int sid = import_cnt(closed, 1, 1);
  const std::uint32_t ignored = rx_keyed_stats.unauth_ignored;
  const clock_type::time_point t0 = clock_type::now();
  EXPECT_FALSE(cnt_call(sid, 0));
  EXPECT_GE(ms_since(t0), 800);
  EXPECT_EQ(errno, RXE_XMIT_TIMEOUT);
  EXPECT_GE(rx_keyed_stats.unauth_ignored, ignored + 1) << "the ICMP errors, counted";
}

TEST_F(KeyedHostile, OneKeyCannotPushEveryOtherClientsAssociationOut) {
  // A table of 8: the clients of keys a and w hold one each; then the holder of key c makes
  // association after association from ports of its own (each echoes its token, as it may).
  ASSERT_NO_FATAL_FAILURE(start(8));
  ASSERT_TRUE(cnt_call(client_, 1));
  ASSERT_TRUE(cnt_call(watch_, 1));
  const std::string cfile = dir_.write("c", c_.line());
  for (int i = 0; i < 12; ++i) ASSERT_EQ(call_from_another_client(cfile), 0) << i;
  const rx_keyed_counters k0 = kstats();
  EXPECT_GE(k0.assocs_evicted, 10u) << "key c made room among its own";
  const clock_type::time_point t0 = clock_type::now();
  ASSERT_TRUE(cnt_call(client_, 1)) << zt_perrorstr();
  EXPECT_LT(ms_since(t0), 1000) << "its association was still there";
  EXPECT_EQ(kstats().assocs_made, k0.assocs_made) << "nor was a new one made";
}

// An on-path host that holds a key of its own (c): the victim (this process, key a) and the
// attacker (a process of its own, key c) reach the server through one address and port, the
// relay's back socket, and the relay hands everything the server sends there to both (the
// attacker sees it all) or, while the victim is muted, to the attacker alone. Both make their
// keyed associations from there, as the attacker may: the token comes back to it.
class SharedRelay {
 public:
  explicit SharedRelay(std::uint16_t server_port) : server_(server_port) {
    for (int& fd : fronts_) fd = udp_socket("127.0.0.1");
    back_ = udp_socket("127.0.0.1");
    thread_ = std::thread([this] { run(); });
  }
  ~SharedRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : fronts_) ::close(fd);
    ::close(back_);
  }
  std::uint16_t victim_port() const { return port_of(fronts_[0]); }
  std::uint16_t attacker_port() const { return port_of(fronts_[1]); }
  // Muted, the victim hears nothing of the server, and the server only the victim's next
  // `passes` datagrams (an attacker on the path drops the rest).
  void mute_victim(bool on, int passes = 0) {
    passes_ = passes;
    muted_ = on;
  }

 private:
  void run() {
    std::uint8_t b[2048];
    while (!stop_) {
      pollfd p[3] = {{fronts_[0], POLLIN, 0}, {fronts_[1], POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 3, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        socklen_t fl = sizeof from_[i];
        const ssize_t n =
            ::recvfrom(fronts_[i], b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from_[i]), &fl);
        if (n > 0 && !(i == 0 && muted_ && passes_-- <= 0))
          send_to_port(back_, server_, Dgram(b, b + n));
      }
      if (p[2].revents & POLLIN) {
        const ssize_t n = ::recv(back_, b, sizeof b, 0);
        for (int i = 0; n > 0 && i < 2; ++i)
          if (from_[i].sin_port && !(i == 0 && muted_))
            ::sendto(fronts_[i], b, std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&from_[i]),
                     sizeof from_[i]);
      }
    }
  }
  std::uint16_t server_;
  int fronts_[2] = {-1, -1};
  int back_ = -1;
  sockaddr_in from_[2]{};
  std::atomic<bool> muted_{false}, stop_{false};
  std::atomic<int> passes_{0};
  std::thread thread_;
};

TEST_F(KeyedHostile, AnotherKeyFromTheClientsEndpointNeverTakesOverItsExchange) {
  server_ = start_cnt({.key_file = server_keys_});
  ASSERT_NE(server_.port, 0);
  SharedRelay relay(server_.port);
  client_ = import_cnt(relay.victim_port(), 1, 2);
  ASSERT_GE(client_, 0);
  ASSERT_EQ(zt_service_key_file(client_, dir_.write("a", a_.line()).c_str()), 0);
  // The calls from the shared endpoint, in the order they run: the victim's 100, the attacker's
  // 200, the victim's 300 (one record of keyed calls per endpoint takes each as newer).
  rx_glob.next_calln = 100;
  ASSERT_TRUE(cnt_call(client_, 0)) << zt_perrorstr();   // the victim's association
  const std::string cfile = dir_.write("c", c_.line());
  int go[2], told[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(told), 0);
  std::fflush(nullptr);
  const pid_t attacker = fork();
  if (attacker == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(30);
    ::close(go[1]);
    ::close(told[0]);
    rx_closeup();
    zt_key_file(cfile.c_str());
    const int sid = import_cnt(relay.attacker_port(), 1, 2);
    rx_glob.next_calln = 200;
    if (!cnt_call(sid, 1)) _exit(1);   // its own association, from the victim's endpoint
    std::uint32_t calln = 0;
    if (write(told[1], &calln, sizeof calln) != sizeof calln ||
        read(go[0], &calln, sizeof calln) != sizeof calln)
      _exit(2);
    // The victim's call number: a first segment of its own through its association, asking for
    // the victim's call again.
    rx_glob.next_calln = std::int32_t(calln);
    sleep_ms(300);   // the victim's call has run and its reply waits
    const auto r = cnt_call(sid, 3);   // its own procedure 3 answers four values
    const std::uint32_t got = r ? std::uint32_t(r->size()) : 0;
    _exit(write(told[1], &got, sizeof got) == sizeof got ? 0 : 3);
  }
  ::close(go[0]);
  ::close(told[1]);
  std::uint32_t ready = 1;
  ASSERT_EQ(read(told[0], &ready, sizeof ready), ssize_t(sizeof ready));
  // The victim's call: its reply (one value) is kept from the victim, so that the server holds
  // it and sends it again; meanwhile the attacker asks for it through its own association.
  rx_glob.next_calln = 300;
  const std::uint32_t calln = std::uint32_t(rx_glob.next_calln);
  relay.mute_victim(true, 1);
  ASSERT_EQ(write(go[1], &calln, sizeof calln), ssize_t(sizeof calln));
  EXPECT_FALSE(cnt_call(client_, 1));
  relay.mute_victim(false);
  std::uint32_t got = 99;
  ASSERT_EQ(read(told[0], &got, sizeof got), ssize_t(sizeof got));
  EXPECT_EQ(wait_status(attacker, 10000), 0);
  EXPECT_NE(got, 1u) << "the attacker read the victim's reply through its own association";
  EXPECT_TRUE(cnt_call(client_, 0)) << "the victim goes on";
  ::close(go[1]);
  ::close(told[0]);
}

// Clear calls from as many ports, one segment each: past a couple of hundred associations the
// server collects the ones whose exchange is over (the relayed client's among them).
void crowd_server(std::uint16_t server_port) {
  std::vector<int> fds;
  for (int i = 0; i < 260; ++i) {
    fds.push_back(udp_socket("127.0.0.1"));
    Dgram c(RX_HDR_LEN + ZT_CALLHDR_LEN, 0);
    rx_put_hdr(c.data(), {.calln = 1, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_CALL,
                          .window = 3, .pflags = RX_F_LAST, .spare = 0});
    send_to_port(fds.back(), server_port, c);
    if (i % 20 == 0) sleep_ms(5);
  }
  sleep_ms(200);
  for (int fd : fds) ::close(fd);
}

TEST_F(KeyedHostile, AClearCallFromTheClientsEndpointHoldsUpNoneOfItsKeyedCalls) {
  // Anyone may send from the keyed client's address and port. Once the server has let the
  // client's exchange go, such a call in the clear makes an exchange and a record of its own:
  // the keyed calls after it are judged by neither (its number, newer than theirs, made them
  // look like resends of calls that had run).
  const std::uint32_t numbers[] = {0x7FFFFF00u, 1u, 40u};
  for (const std::uint32_t calln : numbers) {
    SCOPED_TRACE(calln);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(cnt_call(client_, 0));
    crowd_server(server_.port);
    Dgram call(RX_HDR_LEN + ZT_CALLHDR_LEN, 0);
    rx_put_hdr(call.data(), {.calln = calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_CALL,
                             .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ, .spare = 0});
    replay(relay_->back(), {call});
    sleep_ms(200);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cnt_call(client_, 0)) << i << " " << zt_perrorstr();
    relay_.reset();
    kill(server_.pid, SIGKILL);
    wait_gone(server_.pid, 5000);
    reset_runtime();
    zt_keys_forget_all();
  }
}

// The resident size of a process, in kB.
long rss_kb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

TEST_F(KeyedHostile, AFloodOfForgedKeyedDatagramsLeavesTheServersMemoryFlat) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<Dgram> rec = record_a_call();
  Dgram kinit, kdata;
  for (const Dgram& d : rec) {
    if (type_of(d) == RX_T_KINIT) kinit = d;
    if (type_of(d) == RX_T_KDATA && kdata.empty()) kdata = d;
  }
  ASSERT_FALSE(kinit.empty());
  ASSERT_FALSE(kdata.empty());
  for (int warm = 0; warm < 20; ++warm) ASSERT_TRUE(cnt_call(client_, 1));
  const long before = rss_kb(server_.pid);
  const rx_keyed_counters k0 = kstats();
  // Forged first datagrams of associations (kinits with tokens of the forger's own, keyed data of
  // unknown associations and of the client's, under no key) from many ports, between the
  // client's calls.
  constexpr int ROUNDS = 100, PER_ROUND = 600;
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int fds[8];
  for (int& fd : fds) fd = udp_socket("127.0.0.1");
  std::uint32_t sent = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < PER_ROUND; ++i) {
      Dgram d = (i % 3 == 0) ? kinit : kdata;
      if (i % 3 == 1) zt_put_be32(d.data(), next());   // an association nobody has
      // a kinit keeps its key id and service: its token is what fails
      for (std::size_t j = RX_HDR_LEN + (i % 3 == 0 ? 8 : 0); j + 4 <= d.size(); j += 4)
        zt_put_be32(d.data() + j, next());
      send_to_port(fds[i % 8], server_.port, d);
      ++sent;
    }
    ASSERT_TRUE(cnt_call(client_, 1)) << "the keyed client is served meanwhile, round " << round;
  }
  for (int fd : fds) ::close(fd);
  sleep_ms(200);
  const rx_keyed_counters k1 = kstats();
  const long after = rss_kb(server_.pid);
  EXPECT_EQ(k1.assocs_made, k0.assocs_made);
  const std::uint32_t counted = (k1.bad_tokens - k0.bad_tokens) + (k1.bad_tags - k0.bad_tags) +
                                (k1.unknown_assoc - k0.unknown_assoc) +
                                (k1.malformed - k0.malformed) + (k1.unknown_key - k0.unknown_key) +
                                (k1.replayed - k0.replayed);
  EXPECT_GE(counted, sent * 9 / 10) << "each counted (a few may be lost on loopback)";
  EXPECT_LE(counted, sent);
  EXPECT_LT(after - before, 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
