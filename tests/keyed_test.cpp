// keyed_test: the challenge that proves an address, key files, keyed calls end to end in both
// profiles, keyed private instances, and nonces that never repeat across forks.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <set>

#include "tests/keyed_support.h"
#include "tests/test_peer.h"

#if ZT_HAVE_SODIUM
#include <sodium.h>
#endif

namespace {

using namespace keyedtest;

// ---- the MAC and the token ---------------------------------------------------------------------

#if ZT_HAVE_SODIUM
TEST(Token, TheMacIsSipHash128) {
  ASSERT_EQ(sodium_init() >= 0, true);
  std::uint8_t key[16], in[80], ours[16], theirs[16];
  for (std::size_t n = 0; n <= sizeof in; ++n) {
    randombytes_buf(key, sizeof key);
    randombytes_buf(in, n);
    rx_siphash128(ours, key, in, n);
    crypto_shorthash_siphashx24(theirs, in, n, key);
    ASSERT_EQ(std::memcmp(ours, theirs, 16), 0) << n << " bytes";
  }
}

TEST(Aead, TheKeptSubkeyGivesXChaCha20Poly1305ByteForByte) {
  ASSERT_EQ(sodium_init() >= 0, true);
  rx_aead_cache seal_cache{}, open_cache{};
  std::uint8_t key[32], nonce[24], ad[12], m[600], ours[600 + 16], theirs[600 + 16];
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  for (int round = 0; round < 40; ++round) {
    if (round % 10 == 0) randombytes_buf(nonce, 16);   // another prefix: another subkey
    zt_put_be64(nonce + 16, std::uint64_t(round));
    const std::size_t n = std::size_t(round * 13 % 600);
    randombytes_buf(m, n);
    randombytes_buf(ad, sizeof ad);
    unsigned long long tl = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(theirs, theirs + n, &tl, m, n, ad,
                                                        sizeof ad, nullptr, nonce, key);
    ASSERT_TRUE(rx_aead_seal(ours, ours + n, m, n, ad, sizeof ad, nonce, key, &seal_cache));
    ASSERT_EQ(std::memcmp(ours, theirs, n + 16), 0) << "round " << round;
    ASSERT_TRUE(rx_aead_open(ours, n, ours + n, ad, sizeof ad, nonce, key, &open_cache));
    ASSERT_EQ(std::memcmp(ours, m, n), 0);
    theirs[n] ^= 1;   // a tag that fails keeps nothing of its prefix
    rx_aead_cache before = open_cache;
    std::uint8_t other[16];
    randombytes_buf(other, sizeof other);
    std::uint8_t forged[24];
    std::memcpy(forged, other, 16);
    std::memcpy(forged + 16, nonce + 16, 8);
    EXPECT_FALSE(rx_aead_open(theirs, n, theirs + n, ad, sizeof ad, forged, key, &open_cache));
    EXPECT_EQ(std::memcmp(&before, &open_cache, sizeof before), 0);
  }
}
#endif

// A clock of the test's own: the token's slots follow it.
std::int64_t fake_ns = 0;
int fake_clock(clockid_t, timespec* ts) noexcept {
  ts->tv_sec = fake_ns / 1000000000;
  ts->tv_nsec = long(fake_ns % 1000000000);
  return 0;
}

TEST(Token, OnlyForItsAddressPortAndFieldsWithinTwoSlots) {
  std::uint16_t port = 0;
  ASSERT_GE(rx_init(&port), 0);
  const auto real = rx_sys.clock_gettime;
  fake_ns = std::int64_t(1000) * 1000000000;
  rx_sys.clock_gettime = fake_clock;
  const std::uint32_t a = htonl(0x7f000002), b = htonl(0x7f000003);
  const std::uint16_t p = htons(4000), q = htons(4001);
  const std::uint8_t extra[3] = {1, 2, 3}, other[3] = {1, 2, 4};
  std::uint8_t t[RX_TOKEN_LEN];
  rx_token_make(t, a, p, extra, 3);
  EXPECT_TRUE(rx_token_good(t, a, p, extra, 3));
  EXPECT_FALSE(rx_token_good(t, b, p, extra, 3)) << "another address";
  EXPECT_FALSE(rx_token_good(t, a, q, extra, 3)) << "another port";
  EXPECT_FALSE(rx_token_good(t, a, p, other, 3)) << "other fields";
  std::uint8_t forged[RX_TOKEN_LEN];
  std::memcpy(forged, t, sizeof forged);
  forged[RX_TOKEN_LEN - 1] ^= 1;
  EXPECT_FALSE(rx_token_good(forged, a, p, extra, 3)) << "one bit of the MAC";
  fake_ns += (RX_PROOF_SLOT_S + 1) * std::int64_t(1000000000);
  EXPECT_TRUE(rx_token_good(t, a, p, extra, 3)) << "in the next slot";
  fake_ns += RX_PROOF_SLOT_S * std::int64_t(1000000000);
  EXPECT_FALSE(rx_token_good(t, a, p, extra, 3)) << "two slots later";
  rx_sys.clock_gettime = real;
  rx_closeup();
}

// ---- the challenge between fast peers ----------------------------------------------------------

// A UDP socket bound to one loopback address, for datagrams of the test's own.
struct RawPeer {
  int fd = -1;
  std::uint32_t addr = 0;   // network order
  std::uint16_t port = 0;   // network order
  explicit RawPeer(const char* ip, std::uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    sa.sin_port = htons(want);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << ip;
    socklen_t n = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    addr = sa.sin_addr.s_addr;
    port = sa.sin_port;
  }
  ~RawPeer() { ::close(fd); }
  void send(std::uint16_t to_port, const std::vector<std::uint8_t>& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<std::vector<std::uint8_t>> recv(int ms) const {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> b(2048);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(std::size_t(n));
    return b;
  }
};

std::vector<std::uint8_t> datagram(const rx_hdr& h, std::size_t data, std::uint8_t spare) {
  std::vector<std::uint8_t> b(RX_HDR_LEN + data, 0x33);
  rx_hdr m = h;
  m.spare = spare;
  rx_put_hdr(b.data(), m);
  return b;
}

// The engine of this process runs for ms (it answers what comes meanwhile).
void pump(int ms) {
  const clock_type::time_point t0 = clock_type::now();
  while (ms_since(t0) < ms) {
    std::uint8_t head[64];
    rx_calldesc cd{.recvbuf = head, .recvlen = sizeof head, .timeout = 0};
    if (rx_get_call(&cd) > 0) {
      cd.sendlen = 0;
      rx_put_reply(&cd);
    }
  }
}

TEST(Challenge, OnlyAnEchoFromTheAddressItWasSentToProvesIt) {
  rx_setprofile(RX_PROFILE_FAST);
  rx_proven_forget();
  std::uint16_t port = 0;
  ASSERT_GE(rx_init(&port), 0);
  RawPeer caller("127.0.0.2"), elsewhere("127.0.0.3");
  // A marked call's first segment draws a challenge; nothing is kept of it.
  const std::int32_t before = rx_ass_cnt;
  caller.send(port, datagram(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 40, RX_MARK));
  pump(30);
  std::optional<std::vector<std::uint8_t>> chal;
  for (int i = 0; i < 4 && (!chal || (*chal)[RX_H_PTYPE] != RX_T_CHALLENGE); ++i) chal = caller.recv(200);
  ASSERT_TRUE(chal && chal->size() == std::size_t(RX_HDR_LEN + RX_TOKEN_LEN));
  EXPECT_EQ((*chal)[RX_H_WINDOW], 3);
  EXPECT_EQ((*chal)[RX_H_PFLAGS] & RX_F_ERROR, 0);
  EXPECT_EQ(rx_ass_cnt, before + 1) << "the call's association alone";
  EXPECT_FALSE(rx_addr_proven(caller.addr));
  std::vector<std::uint8_t> echo = *chal;
  echo[RX_H_PTYPE] = RX_T_ECHO;
  const rx_keyed_counters c0 = rx_keyed_stats;
  elsewhere.send(port, echo);   // the token from another address
  pump(30);
  EXPECT_FALSE(rx_addr_proven(caller.addr));
  EXPECT_FALSE(rx_addr_proven(elsewhere.addr));
  EXPECT_EQ(rx_keyed_stats.bad_tokens, c0.bad_tokens + 1);
  std::vector<std::uint8_t> bent = echo;
  bent[RX_HDR_LEN + 6] ^= 0x40;
  caller.send(port, bent);   // a token changed on the way
  pump(30);
  EXPECT_FALSE(rx_addr_proven(caller.addr));
  caller.send(port, echo);
  pump(30);
  EXPECT_TRUE(rx_addr_proven(caller.addr));
  EXPECT_EQ(rx_keyed_stats.proven, c0.proven + 1);
  // An unmarked caller (the classic rules) is never sent one.
  RawPeer plain("127.0.0.4");
  plain.send(port, datagram(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 40, 0));
  pump(30);
  for (int i = 0; i < 3; ++i) {
    if (const auto d = plain.recv(50)) {
      EXPECT_NE((*d)[RX_H_PTYPE], RX_T_CHALLENGE);
    }
  }
  rx_closeup();
}

class Peers : public Family {};

TEST_F(Peers, AFastClientEchoesOnceAndAClassicOneIsNeverChallenged) {
  const Server s = start_cnt({});
  ASSERT_NE(s.port, 0);
  rx_setprofile(RX_PROFILE_FAST);
  const int sid = import_cnt(s.port);
  ASSERT_GE(sid, 0);
  const std::uint32_t e0 = rx_keyed_stats.echoes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cnt_call(sid, 1)) << zt_perrorstr();
  EXPECT_EQ(rx_keyed_stats.echoes, e0 + 1) << "proven by the first";
  const std::optional<rx_keyed_counters> k = server_kstats(sid);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->challenges, 1u);
  EXPECT_EQ(k->proven, 1u);

  reset_runtime();
  const Server t = start_cnt({});
  ASSERT_NE(t.port, 0);
  rx_setprofile(RX_PROFILE_CLASSIC);
  const int csid = import_cnt(t.port);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cnt_call(csid, 1)) << zt_perrorstr();
  const std::optional<rx_keyed_counters> kc = server_kstats(csid);
  rx_setprofile(RX_PROFILE_FAST);
  ASSERT_TRUE(kc);
  EXPECT_EQ(kc->challenges, 0u);
}

// ---- key files -------------------------------------------------------------------------------

TEST(KeyFiles, RefusedUnlessARegularFileOfThisUserWithMode0600OrStricter) {
  ZT_NEED_KEYED();
  KeyDir dir;
  const std::string good = make_key(7, 699).line();
  const std::string ok = dir.write("ok", good);
  ASSERT_EQ(symlink(ok.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string path;
    bool taken;
    const char* text;   // the error's text, when refused
  };
  const Case cases[] = {
      {"0600", ok, true, nullptr},
      {"0400", dir.write("ro", good, 0400), true, nullptr},
      {"0640: the group may read it", dir.write("g", good, 0640), false,
       "key file is open to others (mode above 0600)"},
      {"0604", dir.write("o", good, 0604), false, "key file is open to others (mode above 0600)"},
      {"0700: executable", dir.write("x", good, 0700), false,
       "key file is open to others (mode above 0600)"},
      {"a symbolic link to a good file", dir.file("link"), false, "key file is a symbolic link"},
      {"a fifo", dir.file("fifo"), false, "key file is not a regular file"},
      {"a folder", dir.file("folder"), false, "key file is not a regular file"},
      {"comments and blank lines", dir.write("c", "# keys\n\n  \n" + good + "# end\n"), true,
       nullptr},
      {"nothing but comments", dir.write("e", "# none\n"), false, "key file holds no key"},
      {"a short secret", dir.write("s", "key 1 service 2 user 0 group 0 secret abcd\n"), false,
       nullptr},
      {"no user", dir.write("u", "key 1 service 2 group 0 secret " + random_hex(32) + "\n"), false,
       nullptr},
      {"key id 0", dir.write("z", "key 0 service 2 user 0 group 0 secret " + random_hex(32) + "\n"),
       false, nullptr},
      {"the same id twice", dir.write("d", good + good), false, nullptr},
      {"an unknown word", dir.write("w", "colour blue " + good), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_err();
    EXPECT_EQ(zt_key_file(c.path.c_str()), c.taken ? 0 : -1);
    if (!c.taken) {
      EXPECT_TRUE(errtype == ZT_ET_RUNTIME || errtype == ZT_ET_UNIX) << errtype;
      if (c.text) {
        EXPECT_STREQ(errstring, c.text);
      }
    }
  }
  if (getuid() == 0) {   // a file of another user, even 0600
    const std::string theirs = dir.write("theirs", good);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(zt_key_file(theirs.c_str()), -1);
    EXPECT_STREQ(errstring, "key file is not of this user");
  }
  zt_key_file(nullptr);
  zt_keys_forget_all();
}

// ---- keyed calls end to end --------------------------------------------------------------------

class Keyed : public Family {
 protected:
  void SetUp() override {
    Family::SetUp();
    if (!zt_keyed_built()) GTEST_SKIP() << "keyed calls are not built in";
    zt_keys_forget_all();
    rx_setprofile(RX_PROFILE_FAST);
    a_ = make_key(1001, CNT_S_ID);
    b_ = make_key(1002, CNT_S_ID);
    server_keys_ = dir_.write("server", a_.line() + b_.line());
  }
  void TearDown() override {
    zt_keys_forget_all();
    rx_setprofile(RX_PROFILE_FAST);
    Family::TearDown();
  }
  std::string client_file(const Key& k, const char* name) { return dir_.write(name, k.line()); }
  KeyDir dir_;
  Key a_, b_;
  std::string server_keys_;
};

TEST_F(Keyed, CallsWithAKeyOfTheServiceOnlyInEveryPairingOfProfiles) {
  for (const bool server_classic : {false, true})
    for (const bool client_classic : {false, true}) {
      SCOPED_TRACE(std::string(server_classic ? "classic" : "fast") + " server, " +
                   (client_classic ? "classic" : "fast") + " client");
      reset_runtime();
      zt_keys_forget_all();
      const Server s = start_cnt({.key_file = server_keys_, .classic = server_classic});
      ASSERT_NE(s.port, 0);
      rx_setprofile(client_classic ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST);
      ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0) << zt_perrorstr();
      const int sid = import_cnt(s.port, 1, 2);
      ASSERT_GE(sid, 0);
      const auto r = cnt_call(sid, 0);
      ASSERT_TRUE(r) << zt_perrorstr();
      EXPECT_EQ(r->at(0), 1u);
      const std::uint32_t sent = rx_keyed_stats.sent;
      EXPECT_TRUE(cnt_call(sid, 0));
      EXPECT_GT(rx_keyed_stats.sent, sent) << "keyed datagrams";
      // A client without a key (another process): refused by the service.
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        rx_closeup();
        zt_key_file(nullptr);
        const int plain = import_cnt(s.port, 1, 2);
        const bool refused = !cnt_call(plain, 0) && errtype == ZT_ET_REMOTE + ZT_ET_RUNTIME &&
                             errno == ZTE_PERMISSION &&
                             std::strcmp(errstring, "the service needs a key") == 0;
        _exit(refused ? 0 : 1);
      }
      close(fds[0]);
      close(fds[1]);
      EXPECT_EQ(wait_status(pid, 20000), 0) << "the unkeyed call was not refused as it should";
      // In this process a call without a key goes through the keyed association it holds.
      const int mixed = import_cnt(s.port, 1, 2);
      ASSERT_EQ(zt_service_key_file(mixed, nullptr), 0);
      EXPECT_TRUE(cnt_call(mixed, 1)) << zt_perrorstr();
      const std::optional<rx_keyed_counters> k = server_kstats(sid);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->assocs_made, 1u);
      const auto runs = cnt_call(sid, 1);
      ASSERT_TRUE(runs);
      EXPECT_EQ(runs->at(0), 2u) << "only the keyed calls ran";
      rx_setprofile(RX_PROFILE_FAST);
    }
}

TEST_F(Keyed, AKeyTheServerDoesNotHoldGetsNoAnswerAndIsCounted) {
  const Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  Key stranger = make_key(1003, CNT_S_ID);   // an id the server does not know
  Key forged = a_;
  forged.secret = random_hex(32);            // a's id with another secret
  const struct {
    const char* what;
    const Key* key;
    std::uint32_t rx_keyed_counters::*counter;
  } cases[] = {{"unknown id", &stranger, &rx_keyed_counters::unknown_key},
               {"wrong secret", &forged, &rx_keyed_counters::bad_tags}};
  ASSERT_EQ(zt_key_file(client_file(b_, "b").c_str()), 0);
  const int watch = import_cnt(s.port, 1, 2);   // b reads the server's counters
  const std::optional<rx_keyed_counters> k0 = server_kstats(watch);
  ASSERT_TRUE(k0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zt_service_key_file(watch, nullptr), 0);
    const int sid = import_cnt(s.port, 1, 1);
    ASSERT_EQ(zt_service_key_file(sid, client_file(*c.key, "c").c_str()), 0) << zt_perrorstr();
    const clock_type::time_point t0 = clock_type::now();
    EXPECT_FALSE(cnt_call(sid, 0));
    EXPECT_GE(ms_since(t0), 800) << "at the call's time-out";
    EXPECT_EQ(errtype, ZT_ET_RX);
    EXPECT_STREQ(errstring, "user defined timeout") << "no answer at all";
    free_service(sid);
  }
  const std::optional<rx_keyed_counters> k1 = server_kstats(watch);
  ASSERT_TRUE(k1);
  for (const auto& c : cases) EXPECT_GE((*k1).*c.counter, (*k0).*c.counter + 1) << c.what;
  EXPECT_EQ(k1->assocs_made, k0->assocs_made) << "no association made for them";
  const auto runs = cnt_call(watch, 1);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->at(0), 0u);
}

TEST_F(Keyed, AServerWithoutAKeyIsToldAndNeverFallenBackTo) {
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "a classic server" : "a fast server without keys");
    reset_runtime();
    zt_keys_forget_all();
    const Server s = start_cnt({.classic = classic});
    ASSERT_NE(s.port, 0);
    ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
    const int sid = import_cnt(s.port, 1, 1);
    EXPECT_FALSE(cnt_call(sid, 0));
    EXPECT_EQ(errtype, ZT_ET_RX);
    EXPECT_EQ(errno, RXE_XMIT_TIMEOUT);
    // Our fast endpoint without keys answers with its notice; a classic one counts it dropped.
    EXPECT_STREQ(errstring, classic ? "user defined timeout" : "server does not use a key");
    zt_key_file(nullptr);
    const int plain = import_cnt(s.port, 1, 2);
    const auto runs = cnt_call(plain, 1);
    ASSERT_TRUE(runs) << zt_perrorstr();
    EXPECT_EQ(runs->at(0), 0u) << "nothing ran";
  }
}

TEST_F(Keyed, TheStatisticsResetOfAKeyedCaller) {
  const Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
  ASSERT_GE(import_ztr("127.0.0.1", s.port, 5), 0);
  type2 st{};
  ASSERT_EQ(ztr_zt_stat(0, &st), 0) << zt_perrorstr();
  ASSERT_EQ(ztr_zt_stat(0, &st), 0);
  ASSERT_GE(st.served.calls, 2u);
  // No proof over the identity socket (ztr_stat_req, not ztr_stat_reset): the key decides, as
  // for a caller on another host.
  ASSERT_GT(ztr_stat_req(ZTR_REQ_RESET, 0, 0), 0);
  sleep_ms(100);
  ASSERT_EQ(ztr_zt_stat(0, &st), 0);
  EXPECT_EQ(st.served.calls, 1u) << "reset by the keyed caller";
}

TEST_F(Keyed, AClientStartsAnewAfterTheServerRestarted) {
  Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
  const int sid = import_cnt(s.port, 1, 5);
  ASSERT_TRUE(cnt_call(sid, 0));
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(wait_gone(s.pid, 5000));
  const std::uint16_t port = s.port;
  s = start_cnt({.key_file = server_keys_, .port = port});
  ASSERT_EQ(s.port, port);
  // The new server knows nothing of the association: the client makes another.
  const clock_type::time_point t0 = clock_type::now();
  std::optional<std::vector<std::uint32_t>> r;
  for (int i = 0; i < 3 && !r; ++i) r = cnt_call(sid, 0);
  ASSERT_TRUE(r) << zt_perrorstr();
  EXPECT_EQ(r->at(0), 1u);
  EXPECT_LT(ms_since(t0), 10000);
  EXPECT_TRUE(cnt_call(sid, 0));
}

// ---- instances -------------------------------------------------------------------------------

TEST_F(Keyed, KeyedInstancesRunAsTheKeysUserAndTakeOnlyThatKey) {
  if (getuid() != 0) GTEST_SKIP() << "taking on another user's ids needs root";
  const passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  const Key nob = make_key(2001, CNT_S_ID, pw->pw_uid, pw->pw_gid);
  const std::string keys = dir_.write("inst", nob.line() + a_.line());
  const Server s = start_cnt({.key_file = keys, .server_type = 0, .as_caller = 1});
  ASSERT_NE(s.port, 0);
  // Without a key there is no instance: newserv of a keyed service needs one.
  EXPECT_LT(import_cnt(s.port, 0, 2), 0);
  EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_PERMISSION);
  reset_runtime();
  ASSERT_EQ(zt_key_file(client_file(nob, "n").c_str()), 0);
  const int sid = import_cnt(s.port, 0, 2);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  const auto who = cnt_call(sid, 3);
  ASSERT_TRUE(who) << zt_perrorstr();
  EXPECT_EQ(who->at(0), pw->pw_uid) << "the key's user, whatever the header claims";
  EXPECT_EQ(who->at(1), pw->pw_gid);
  EXPECT_EQ(who->at(3), 1u) << "an instance";
  // The instance's own client, through another key: refused.
  const std::uint16_t inst = std::uint16_t(zt_sgetptr(sid)->port);
  const int other = import_cnt(inst, 1, 2);
  ASSERT_EQ(zt_service_key_file(other, client_file(a_, "a").c_str()), 0);
  EXPECT_FALSE(cnt_call(other, 3));
  EXPECT_EQ(errno, ZTE_PERMISSION);
  EXPECT_STREQ(errstring, "the instance needs its client's key");
}

// ---- nonces ----------------------------------------------------------------------------------

// The nonces of the keyed datagrams this process sends, as they go.
std::vector<std::array<std::uint8_t, 24>> nonces;
decltype(&::sendto) real_sendto;
ssize_t recording_sendto(int fd, const void* b, std::size_t n, int flags, const sockaddr* to,
                         socklen_t tl) {
  const auto* p = static_cast<const std::uint8_t*>(b);
  if (n > std::size_t(RX_HDR_LEN + 24) && p[RX_H_PTYPE] == RX_T_KDATA) {
    std::array<std::uint8_t, 24> x;
    std::memcpy(x.data(), p + RX_HDR_LEN, 24);
    nonces.push_back(x);
  }
  return real_sendto(fd, b, n, flags, to, tl);
}

// One-way messages through a keyed association: each is one keyed datagram.
void send_messages(int sid, int n) {
  for (int i = 0; i < n; ++i) {
    auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
    std::memset(b, 0, ZT_CALLHDR_LEN);
    zt_call(ZT_RPC_UNREL, sid, 1, CNT_RANDOM[1], b, ZT_CALLHDR_LEN);
  }
}

TEST_F(Keyed, ParentAndChildNeverSendTheSameNonceWhoeverForks) {
  const Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
  const int sid = import_cnt(s.port, 1, 2);
  ASSERT_TRUE(cnt_call(sid, 1)) << zt_perrorstr();   // the association is ready
  real_sendto = rx_sys.sendto;
  rx_sys.sendto = recording_sendto;
  // fork() runs the child handler; a raw clone does not, and the pid check alone covers it.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "a raw clone" : "fork()");
    nonces.clear();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = raw ? pid_t(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0)) : fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      send_messages(sid, 20);
      for (const auto& x : nonces)
        if (write(fds[1], x.data(), x.size()) != ssize_t(x.size())) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    send_messages(sid, 20);
    std::set<std::array<std::uint8_t, 24>> mine(nonces.begin(), nonces.end());
    EXPECT_EQ(mine.size(), nonces.size()) << "none twice in one process";
    std::vector<std::array<std::uint8_t, 24>> theirs;
    std::array<std::uint8_t, 24> x;
    while (read(fds[0], x.data(), x.size()) == ssize_t(x.size())) theirs.push_back(x);
    close(fds[0]);
    EXPECT_EQ(wait_status(pid, 10000), 0);
    EXPECT_EQ(theirs.size(), 20u);
    EXPECT_GE(nonces.size(), 20u);
    for (const auto& t : theirs) EXPECT_EQ(mine.count(t), 0u) << "the child sent a nonce of ours";
    // The counters went on from the same value in both: the prefixes tell them apart.
    ASSERT_FALSE(theirs.empty());
    ASSERT_FALSE(nonces.empty());
    EXPECT_NE(std::memcmp(theirs[0].data(), nonces[0].data(), 16), 0);
  }
  rx_sys.sendto = real_sendto;
}

}  // namespace
