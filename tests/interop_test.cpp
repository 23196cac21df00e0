// Interoperation of the two RX profiles through the fault relay (label interop).
//
// Each process picks its profile from ZT_RX_PROFILE when its endpoint opens, as any program does:
// the real kiv against the real kivd, and a 1 MiB call and a 1 MiB reply between the soak
// service's server and a client of the test, in all four pairings of client and server profile,
// through a seeded relay that drops, duplicates and reorders. A fast endpoint must also keep the
// classic shape toward a classic peer: the relay's log of a lossless run is read datagram by
// datagram for window 3, the burst rule and the flags of each segment.
//
// The test's own processes run RX on short base time-outs (rx_settmo); kiv and kivd keep their
// defaults, which a handful of losses in ten small calls can afford.
#include <gtest/gtest.h>

#include <cinttypes>
#include <map>

#include "tests/reliability_support.h"

namespace {

using soak::bytes;
using soak::ProfileEnv;

constexpr int RETRY_LIMIT = 4;   // the most rx_settmo takes
constexpr int BASE_TMO_MS = 50;

int profile_id(const std::string& name) {
  return name == "classic" ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST;
}

std::string log_path(const char* what) {
  return testing::TempDir() + "zt_interop_" + std::to_string(::getpid()) + "_" + what + ".log";
}

// The relay's per-direction summary: {dropped, duplicated, held} of c2s and of s2c.
struct fault_counts {
  std::uint64_t dropped[2] = {}, duplicated[2] = {}, held[2] = {};
};
fault_counts summary_of(const std::string& log) {
  fault_counts f;
  for (int d = 0; d < 2; ++d) {
    const std::string key = d == 0 ? "summary c2s:" : "summary s2c:";
    const std::size_t at = log.find(key);
    if (at == std::string::npos) continue;
    std::uint64_t in = 0, sent = 0;
    std::sscanf(log.c_str() + at + key.size(),
                " in %" SCNu64 " sent %" SCNu64 " dropped %" SCNu64 " duplicated %" SCNu64
                " held %" SCNu64, &in, &sent, &f.dropped[d], &f.duplicated[d], &f.held[d]);
  }
  return f;
}

struct pairing {
  const char* client;
  const char* server;
  std::uint64_t seed;
};

void PrintTo(const pairing& p, std::ostream* os) {
  *os << p.client << " client, " << p.server << " server, seed " << p.seed;
}

class ProfilePairing : public testing::TestWithParam<pairing> {
 protected:
  void TearDown() override {
    if (sid_ >= 0) free_service(sid_);
    zt_closeup();
    kivtest::stop_child(relay_.pid);
    kivtest::stop_child(server_pid_);
  }

  // Stops the relay (it writes its summary as it ends) and gives its log.
  std::string finish_relay() {
    kivtest::stop_child(relay_.pid);
    relay_.pid = -1;
    return soak::read_file(relay_.log);
  }

  soak::relay relay_;
  pid_t server_pid_ = -1;
  int sid_ = -1;
};

// kiv's ten tests against kivd at 5% loss each way, with duplicates and reordering.
TEST_P(ProfilePairing, KivAgainstKivdAtFivePercentLoss) {
  const pairing& p = GetParam();
  int port = -1;
  {
    const ProfileEnv env(p.server);
    for (int attempt = 0; attempt < 3 && server_pid_ < 0; ++attempt) {   // a port taken meanwhile
      port = kivtest::free_udp_port();
      ASSERT_GT(port, 0);
      const pid_t pid = kivtest::spawn({KIVD_PATH, "-port", std::to_string(port)});
      ASSERT_GT(pid, 0);
      if (kivtest::wait_until_bound(pid, port)) server_pid_ = pid;
      else kivtest::stop_child(pid);
    }
  }
  ASSERT_GT(server_pid_, 0) << "kivd did not come up";
  relay_ = soak::start_relay(port, p.seed, {"-drop", "5", "-dup", "5", "-reorder", "5"},
                             log_path("kiv"), 120);
  ASSERT_GT(relay_.pid, 0);

  const ProfileEnv env(p.client);
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  const kivtest::run_result r =
      kivtest::run({KIV_PATH, "127.0.0.1", "-port", std::to_string(relay_.port)}, 90000);
  const int ms = kivtest::ms_since(t0);
  const fault_counts f = summary_of(finish_relay());
  std::printf("INTEROP kiv %s client, %s server: %d ms, dropped %" PRIu64 "/%" PRIu64
              " duplicated %" PRIu64 "/%" PRIu64 " held %" PRIu64 "/%" PRIu64 " (c2s/s2c)\n",
              p.client, p.server, ms, f.dropped[0], f.dropped[1], f.duplicated[0],
              f.duplicated[1], f.held[0], f.held[1]);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kivtest::count(r.err, ") ok\n"), 10) << r.err;
  for (const char* line : kivtest::OK_LINES) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  EXPECT_EQ(r.err.find("ZT_RX_PROFILE"), std::string::npos) << r.err;
  EXPECT_GT(f.dropped[0] + f.dropped[1], 0u) << "the seed makes the relay drop in this run";
}

// A 1 MiB call and a 1 MiB reply at 1% loss each way (with some duplicates and reordering): the
// server checks the call's data, the client the reply's.
TEST_P(ProfilePairing, OneMebibyteEachWayAtOnePercentLoss) {
  const pairing& p = GetParam();
  {
    const ProfileEnv env(p.server);
    const soak::server s = soak::start_server(RETRY_LIMIT, BASE_TMO_MS, 120);
    server_pid_ = s.pid;
    ASSERT_GT(server_pid_, 0);
    relay_ = soak::start_relay(s.port, p.seed, {"-drop", "1", "-dup", "1", "-reorder", "1"},
                               log_path("mib"), 120);
    ASSERT_GT(relay_.pid, 0);
  }
  const ProfileEnv env(p.client);
  sid_ = soak::import_soak(relay_.port, 60);
  ASSERT_GE(sid_, 0);
  ASSERT_EQ(rx_getprofile(), profile_id(p.client));
  ASSERT_EQ(rx_settmo(RETRY_LIMIT, BASE_TMO_MS), 0);

  constexpr std::uint32_t MIB = 1u << 20;
  const std::uint32_t call_seed = std::uint32_t(p.seed), reply_seed = std::uint32_t(p.seed) + 7;
  bytes args = soak::be32(call_seed);
  const bytes data = soak::pattern(MIB, call_seed);
  args.insert(args.end(), data.begin(), data.end());
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  const std::optional<bytes> checked = soak::call(sid_, soak::P_CHECK, args);
  const int call_ms = kivtest::ms_since(t0);
  ASSERT_TRUE(checked) << errstring;
  bytes whole = soak::be32(MIB);
  const bytes one = soak::be32(1);
  whole.insert(whole.end(), one.begin(), one.end());
  EXPECT_EQ(*checked, whole) << "the server got the call's 1 MiB whole and exact";

  bytes make = soak::be32(MIB);
  const bytes s = soak::be32(reply_seed);
  make.insert(make.end(), s.begin(), s.end());
  const kivtest::clock::time_point t1 = kivtest::clock::now();
  const std::optional<bytes> made = soak::call(sid_, soak::P_MAKE, make);
  const int reply_ms = kivtest::ms_since(t1);
  ASSERT_TRUE(made) << errstring;
  EXPECT_TRUE(*made == soak::pattern(MIB, reply_seed)) << "reply of " << made->size() << " bytes";

  const fault_counts f = summary_of(finish_relay());
  std::printf("INTEROP 1 MiB %s client, %s server: call %d ms, reply %d ms, dropped %" PRIu64
              "/%" PRIu64 " duplicated %" PRIu64 "/%" PRIu64 " (c2s/s2c)\n",
              p.client, p.server, call_ms, reply_ms, f.dropped[0], f.dropped[1],
              f.duplicated[0], f.duplicated[1]);
  EXPECT_GT(f.dropped[0], 0u);
  EXPECT_GT(f.dropped[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(Pairings, ProfilePairing,
                         testing::Values(pairing{"classic", "classic", 1601},
                                         pairing{"classic", "fast", 1602},
                                         pairing{"fast", "classic", 1603},
                                         pairing{"fast", "fast", 1604}),
                         [](const testing::TestParamInfo<pairing>& i) {
                           return std::string(i.param.client) + "_client_" + i.param.server +
                                  "_server";
                         });

// ---- the wire between a fast endpoint and a classic one --------------------------------------

enum { C2S, S2C };

// A datagram as the relay logged it.
struct logged {
  int dir;
  int len;
  std::uint32_t calln;
  unsigned seq, type, flags, window, spare;
};

std::vector<logged> datagrams_of(const std::string& log) {
  std::vector<logged> v;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    char dir[4] = {};
    logged d{};
    if (std::sscanf(line.c_str(), "%*d.%*d %3s #%*u len %d calln %u seq %u type %u flags 0x%x "
                    "window %u spare %u:", dir, &d.len, &d.calln, &d.seq, &d.type, &d.flags,
                    &d.window, &d.spare) != 8)
      continue;
    d.dir = std::strcmp(dir, "c2s") == 0 ? C2S : S2C;
    v.push_back(d);
  }
  return v;
}

// Checks every datagram one side sent against the classic shape, in the order the relay saw
// them (the lossless relay forwards each as it logs it, so an acknowledgement appears before
// anything its sender sent in answer to it): window 3 in every packet; data segments flagged
// only with ACKREQ and LAST, never more than 3 beyond the peer's latest acknowledgement of their
// message, the third of those asking for the acknowledgement, the message's last segment with
// LAST and ACKREQ and no segment after it; acknowledgements of 12 bytes with ANSWER alone, and
// the client's error packets (a late copy of a reply it has done with) with ERROR alone. A fast
// side marks every packet in its spare byte, a classic side none. Gives the number of data
// segments checked.
int check_classic_shape(const std::vector<logged>& log, int dir, bool fast) {
  const unsigned data_type = dir == C2S ? RX_T_CALL : RX_T_REPLY;
  const unsigned peer_ack = dir == C2S ? RX_T_CALLACK : RX_T_REPLYACK;
  const unsigned own_ack = dir == C2S ? RX_T_REPLYACK : RX_T_CALLACK;
  struct exchange {
    long acked = -1;      // the peer's highest acknowledgement
    long last = -1;       // the segment sent with LAST
    long highest = -1;    // the highest segment sent
  };
  std::map<std::uint32_t, exchange> ex;
  int segments = 0, n = 0;
  for (const logged& d : log) {
    ++n;
    const std::string where = "datagram " + std::to_string(n) + " (calln " +
                              std::to_string(d.calln) + " seq " + std::to_string(d.seq) +
                              " type " + std::to_string(d.type) + " flags " +
                              std::to_string(d.flags) + ")";
    exchange& e = ex[d.calln];
    if (d.dir != dir) {
      if (d.type == peer_ack && (d.flags & RX_F_ANSWER)) e.acked = std::max(e.acked, long(d.seq));
      continue;
    }
    EXPECT_EQ(d.window, 3u) << where;
    EXPECT_EQ(d.spare == RX_MARK || d.spare == RX_MARK_WAITS, fast) << where << " spare " << d.spare;
    if (d.type == data_type) {
      ++segments;
      const long s = long(d.seq);
      EXPECT_EQ(d.flags & ~unsigned(RX_F_ACKREQ | RX_F_LAST), 0u) << where;
      EXPECT_LE(s, e.acked + 3) << where << ": beyond a window of 3";
      if (s == e.acked + 3) {
        EXPECT_TRUE(d.flags & RX_F_ACKREQ) << where << ": ends a burst";
      }
      if (d.flags & RX_F_LAST) {
        EXPECT_TRUE(d.flags & RX_F_ACKREQ) << where;
        EXPECT_TRUE(e.last < 0 || e.last == s) << where << ": a second last segment";
        e.last = s;
      }
      if (e.last >= 0) {
        EXPECT_LE(s, e.last) << where << ": after the last segment";
      }
      e.highest = std::max(e.highest, s);
    } else if (d.type == own_ack) {
      EXPECT_EQ(d.len, RX_HDR_LEN) << where;
      EXPECT_EQ(d.flags, unsigned(RX_F_ANSWER)) << where;
    } else if (d.type == RX_T_REPLY) {   // a client's error packet: reply data it no longer has
      EXPECT_EQ(dir, C2S) << where;
      EXPECT_EQ(d.len, RX_HDR_LEN) << where;
      EXPECT_EQ(d.flags, unsigned(RX_F_ERROR)) << where;
    } else {
      EXPECT_EQ(d.type, unsigned(RX_T_CNTRL)) << where;
    }
  }
  for (const auto& [calln, e] : ex) {
    if (e.highest >= 0) {
      EXPECT_EQ(e.last, e.highest) << "calln " << calln << " ends with LAST";
    }
  }
  return segments;
}

// A fast endpoint toward a classic one, as client and as server: a call and a reply of 64 KiB
// each, through a relay that damages nothing and logs every header. Both directions keep the
// classic shape (the classic side because it always does, the fast one because its peer never
// marked a packet as a fast peer's); the marks show which side ran which profile.
TEST(ProfileWire, FastTowardClassicKeepsWindowThreeAndTheBurstRule) {
  const struct {
    const char* client;
    const char* server;
  } CASES[] = {{"fast", "classic"}, {"classic", "fast"}};
  struct ended {   // the server and the relay of a case, whatever way it ends
    soak::server srv;
    soak::relay relay;
    ~ended() {
      zt_closeup();
      kivtest::stop_child(relay.pid);
      kivtest::stop_child(srv.pid);
    }
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.client) + " client, " + c.server + " server");
    ended run;
    soak::server& srv = run.srv;
    soak::relay& relay = run.relay;
    {
      const ProfileEnv env(c.server);
      srv = soak::start_server(RETRY_LIMIT, BASE_TMO_MS, 120);
      ASSERT_GT(srv.pid, 0);
      relay = soak::start_relay(srv.port, 1610, {}, log_path("wire"), 120);
      ASSERT_GT(relay.pid, 0);
    }
    int sid = -1;
    {
      const ProfileEnv env(c.client);
      sid = soak::import_soak(relay.port, 30);
    }
    ASSERT_GE(sid, 0);
    ASSERT_EQ(rx_getprofile(), profile_id(c.client));
    ASSERT_EQ(rx_settmo(RETRY_LIMIT, BASE_TMO_MS), 0);

    constexpr std::uint32_t LEN = 64 << 10;
    bytes args = soak::be32(5);
    const bytes data = soak::pattern(LEN, 5);
    args.insert(args.end(), data.begin(), data.end());
    const std::optional<bytes> checked = soak::call(sid, soak::P_CHECK, args);
    ASSERT_TRUE(checked) << errstring;
    EXPECT_EQ(checked->size(), 8u);
    if (checked->size() == 8) {
      EXPECT_EQ(zt_get_be32(checked->data() + 4), 1u);
    }
    bytes make = soak::be32(LEN);
    const bytes s = soak::be32(6);
    make.insert(make.end(), s.begin(), s.end());
    const std::optional<bytes> made = soak::call(sid, soak::P_MAKE, make);
    ASSERT_TRUE(made) << errstring;
    EXPECT_TRUE(*made == soak::pattern(LEN, 6));
    free_service(sid);
    zt_closeup();

    kivtest::stop_child(relay.pid);   // it writes its log out as it ends
    relay.pid = -1;
    const std::vector<logged> log = datagrams_of(soak::read_file(relay.log));
    // each message is more than 128 segments; a log that shows fewer was not read
    EXPECT_GT(check_classic_shape(log, C2S, std::strcmp(c.client, "fast") == 0), 128)
        << "the client's call segments";
    EXPECT_GT(check_classic_shape(log, S2C, std::strcmp(c.server, "fast") == 0), 128)
        << "the server's reply segments";
  }
}

// ---- hostile peers of a fast server ---------------------------------------------------------

// How a scripted peer acknowledges the reply segments that ask for it.
enum ack_kind { ACK_HONEST, ACK_65535_FIRST, ACK_BEYOND_FIRST };
struct hostile_case {
  const char* name;
  std::uint8_t window;   // in every packet the peer sends
  ack_kind ack;          // the first acknowledgement; later ones are honest
  bool marked;           // its packets carry the fast profile's mark
};
const hostile_case HOSTILE[] = {
    {"window 0", 0, ACK_HONEST, false},
    {"window 255", 255, ACK_HONEST, false},
    {"first acknowledgement 65535", 3, ACK_65535_FIRST, false},
    {"window 255, first acknowledgement beyond the reply", 255, ACK_BEYOND_FIRST, false},
    {"marked, window 255", 255, ACK_HONEST, true},
    {"marked, window 0, first acknowledgement 65535", 0, ACK_65535_FIRST, true},
};
constexpr int NHOSTILE = sizeof HOSTILE / sizeof HOSTILE[0];
constexpr std::uint32_t HOSTILE_LEN = 8192;   // P_MAKE: a reply of 16 + 8192 bytes, segments 0-16
constexpr unsigned HOSTILE_LAST_SEQ = (ZT_REPLYHDR_LEN + HOSTILE_LEN - 1) / RX_SEG_LEN;
constexpr std::uint32_t HOSTILE_SEED = 77;

// What the peer of one case saw.
struct hostile_seen {
  int packets, reply_segments, last_seen;
  int not_window_3, other_calln, beyond_last, wrong_data;
};

// The scripted peer, in a child process: each case in turn sends one P_MAKE call and answers the
// server's packets for at most 1.5 s, each acknowledgement 10 ms late; then the findings go to fd.
[[noreturn]] void hostile_peer(int server_port, int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(std::uint16_t(server_port));
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
  hostile_seen seen[NHOSTILE] = {};
  for (int c = 0; c < NHOSTILE; ++c) {
    const hostile_case& hc = HOSTILE[c];
    hostile_seen& r = seen[c];
    const std::uint32_t calln = 0x7E000001u + std::uint32_t(c);
    std::uint8_t call[RX_HDR_LEN + ZT_CALLHDR_LEN + 8] = {};
    rx_put_hdr(call, rx_hdr{.calln = calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_CALL,
                            .window = hc.window, .pflags = RX_F_LAST | RX_F_ACKREQ,
                            .spare = hc.marked ? RX_MARK : std::uint8_t(0)});
    std::uint8_t* m = zt_put_callhdr(call + RX_HDR_LEN,
        zt_callhdr{.len = ZT_CALLHDR_LEN + 8, .random = soak::RANDOM[soak::P_MAKE],
                   .s_id = soak::S_ID, .pr = soak::P_MAKE, .uid = std::uint16_t(::getuid()),
                   .gid = std::uint16_t(::getgid()), .type = ZT_RPC_CALL, .err = 0});
    zt_put_be32(zt_put_be32(m, HOSTILE_LEN), HOSTILE_SEED);
    ::send(s, call, sizeof call, 0);
    bool first_ack = true;
    const kivtest::clock::time_point t0 = kivtest::clock::now();
    while (kivtest::ms_since(t0) < 1500 && !r.last_seen) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      std::uint8_t b[2048];
      const ssize_t n = ::recv(s, b, sizeof b, 0);
      if (n < RX_HDR_LEN) continue;
      const rx_hdr h = rx_parse_hdr(b);
      if (h.window != 3) ++r.not_window_3;
      if (h.calln < 0x7E000001u || h.calln > calln) ++r.other_calln;
      if (h.calln != calln) continue;   // a late copy from an earlier case's exchange
      ++r.packets;
      if (h.ptype != RX_T_REPLY) continue;
      ++r.reply_segments;
      if (h.seq > HOSTILE_LAST_SEQ) ++r.beyond_last;
      for (ssize_t i = RX_HDR_LEN; i < n; ++i) {   // the reply's data after its 16-byte header
        const std::size_t at = std::size_t(h.seq) * RX_SEG_LEN + std::size_t(i - RX_HDR_LEN);
        if (at >= ZT_REPLYHDR_LEN &&
            b[i] != soak::pattern_byte(at - ZT_REPLYHDR_LEN, HOSTILE_SEED)) {
          ++r.wrong_data;
          break;
        }
      }
      if (!(h.pflags & RX_F_ACKREQ)) continue;
      std::uint16_t ack = h.seq;
      if (first_ack && hc.ack == ACK_65535_FIRST) ack = 65535;
      if (first_ack && hc.ack == ACK_BEYOND_FIRST) ack = std::uint16_t(HOSTILE_LAST_SEQ + 1000);
      first_ack = false;
      ::usleep(10000);   // a slow peer: its exchange lasts while the legitimate client calls
      std::uint8_t a[RX_HDR_LEN];
      rx_put_hdr(a, rx_hdr{.calln = calln, .seq = ack, .magic = RX_MAGIC, .ptype = RX_T_REPLYACK,
                           .window = hc.window, .pflags = RX_F_ANSWER,
                           .spare = hc.marked ? RX_MARK : std::uint8_t(0)});
      ::send(s, a, sizeof a, 0);
      if (h.pflags & RX_F_LAST) r.last_seen = 1;
    }
  }
  const bool ok = ::write(fd, seen, sizeof seen) == ssize_t(sizeof seen);
  ::_exit(ok ? 0 : 4);
}

// Peers that advertise windows of 0 and 255 and acknowledge segments the reply never had, with
// and without the fast profile's mark: the fast server answers each within its own exchange
// (window 3 toward unmarked peers, its own call number, no segment beyond the reply's last, the
// right bytes), and a legitimate client's calls get their exact results all the while.
TEST(FastHostilePeer, WindowsAndAcknowledgementsChangeNothingBeyondTheirExchange) {
  soak::server srv;
  pid_t peer = -1;
  int from_peer = -1;
  struct ended {   // whatever way the test ends
    soak::server& srv;
    pid_t& peer;
    ~ended() {
      zt_closeup();
      kivtest::stop_child(peer);
      kivtest::stop_child(srv.pid);
    }
  } guard{srv, peer};
  {
    const ProfileEnv env("fast");
    srv = soak::start_server(RETRY_LIMIT, BASE_TMO_MS, 120);
  }
  ASSERT_GT(srv.pid, 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::fflush(nullptr);
  peer = ::fork();
  if (peer == 0) {
    ::close(fds[0]);
    hostile_peer(srv.port, fds[1]);
  }
  ::close(fds[1]);
  from_peer = fds[0];

  int sid = -1;
  {
    const ProfileEnv env("fast");
    sid = soak::import_soak(srv.port, 30);
  }
  ASSERT_GE(sid, 0);
  ASSERT_EQ(rx_settmo(RETRY_LIMIT, BASE_TMO_MS), 0);
  // the legitimate client calls until the peer is done (at most 20 s) and once more after it
  int calls = 0, wrong = 0, peer_status = -1;
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  for (bool last = false; !last;) {
    int ws = 0;
    if (::waitpid(peer, &ws, WNOHANG) == peer) {
      peer_status = kivtest::exit_code(ws);
      peer = -1;
      last = true;
    } else if (kivtest::ms_since(t0) > 20000) {
      last = true;
    }
    bytes args = soak::be32(std::uint32_t(calls));
    const bytes data = soak::pattern(HOSTILE_LEN, std::uint32_t(calls));
    args.insert(args.end(), data.begin(), data.end());
    const std::optional<bytes> r = soak::call(sid, soak::P_CHECK, args);
    ASSERT_TRUE(r) << "legitimate call " << calls << ": " << errstring;
    ++calls;
    if (r->size() != 8 || zt_get_be32(r->data()) != HOSTILE_LEN || zt_get_be32(r->data() + 4) != 1)
      ++wrong;
  }
  EXPECT_EQ(peer_status, 0) << "the peer ran its cases to the end";
  EXPECT_EQ(wrong, 0) << "of " << calls << " legitimate calls";
  EXPECT_GE(calls, 2);
  hostile_seen seen[NHOSTILE] = {};
  EXPECT_EQ(::read(from_peer, seen, sizeof seen), ssize_t(sizeof seen));
  ::close(from_peer);
  for (int c = 0; c < NHOSTILE; ++c) {
    SCOPED_TRACE(HOSTILE[c].name);
    const hostile_seen& r = seen[c];
    std::printf("INTEROP hostile %s: %d packets, %d reply segments, last %s\n", HOSTILE[c].name,
                r.packets, r.reply_segments, r.last_seen ? "seen" : "not seen");
    EXPECT_GT(r.reply_segments, 0) << "the server answered";
    if (!HOSTILE[c].marked) {   // a marked peer may be offered a larger window
      EXPECT_EQ(r.not_window_3, 0) << "of " << r.packets;
    }
    EXPECT_EQ(r.other_calln, 0);
    EXPECT_EQ(r.beyond_last, 0);
    EXPECT_EQ(r.wrong_data, 0);
    if (HOSTILE[c].ack == ACK_HONEST) {
      EXPECT_TRUE(r.last_seen) << "the whole reply arrived";
    }
  }
  const std::optional<std::vector<std::uint32_t>> t = soak::tally(sid);
  ASSERT_TRUE(t) << errstring;
  EXPECT_GE((*t)[soak::TALLY_SERVED], std::uint32_t(calls)) << "the server serves on";
  EXPECT_LE((*t)[soak::TALLY_ASSOCS], std::uint32_t(2 + NHOSTILE)) << "associations held";
  free_service(sid);
}

}  // namespace
