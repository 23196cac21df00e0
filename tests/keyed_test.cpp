// keyed_test: the challenge that proves an address, key files, keyed calls end to end in both
// profiles, keyed private instances, and nonces that never repeat across forks.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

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

// Seal in place (the stream over the zeros before the message and the message itself) and open
// (the tag checked first, the message decrypted into its place or before it) give libsodium's
// XChaCha20-Poly1305 byte for byte, with the stream drawn 4 blocks at a time or one; nothing of
// the stream is left around the message, and a tag that fails changes nothing.
TEST(Aead, TheKeptSubkeyGivesXChaCha20Poly1305ByteForByte) {
  ASSERT_TRUE(zt_keyed_built());
  const bool wide = rx_aead_wide;
  constexpr std::size_t LEAD = RX_AEAD_LEAD, MAX = RX_AEAD_MAX, AROUND = 40;
  std::uint8_t key[32], nonce[24], ad[40], m[MAX], theirs[MAX + 16];
  static std::uint8_t buf[AROUND + LEAD + MAX + RX_AEAD_SLACK + AROUND];
  std::uint8_t* const at = buf + AROUND + LEAD;   // the message
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  // Every length around the blocks of 64 bytes, the vector code's 256 and 512, and a segment's.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 600; n += 13) lengths.push_back(n);
  for (const std::size_t n : {1, 12, 15, 16, 17, 41, 63, 64, 65, 191, 192, 193, 255, 256, 257,
                              447, 448, 449, 511, 512, 513, 523, 524, 576, 703, 704, 959, 960})
    lengths.push_back(n);
  for (const bool by4 : {true, false}) {
    rx_aead_wide = by4;
    rx_aead_cache seal_cache{}, open_cache{};
    int round = 0;
    for (const std::size_t n : lengths) {
      SCOPED_TRACE(std::to_string(n) + " bytes" + (by4 ? "" : ", one block at a time"));
      if (round % 10 == 0) randombytes_buf(nonce, 16);   // another prefix: another subkey
      zt_put_be64(nonce + 16, std::uint64_t(round));
      const std::size_t adlen = round % 3 == 0 ? 12 : std::size_t(round % 37);
      ++round;
      randombytes_buf(m, n);
      randombytes_buf(ad, sizeof ad);
      unsigned long long tl = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(theirs, theirs + n, &tl, m, n, ad,
                                                          adlen, nullptr, nonce, key);
      std::memset(buf, 0xEE, sizeof buf);
      std::memcpy(at, m, n);
      ASSERT_TRUE(rx_aead_seal(at, n, ad, adlen, nonce, key, &seal_cache));
      ASSERT_EQ(std::memcmp(at, theirs, n + 16), 0);
      for (std::size_t i = 0; i < sizeof buf; ++i) {   // around: zero or as it was
        if (buf + i == at) i += n + 16;
        if (i >= sizeof buf) break;
        const bool near = buf + i >= at - LEAD && buf + i < at + n + RX_AEAD_SLACK;
        ASSERT_TRUE(buf[i] == 0xEE || (near && buf[i] == 0)) << "byte " << i;
        if (buf + i < at && near) {
          ASSERT_EQ(buf[i], 0) << "the stream's first block";
        }
      }
      // Opened where it lies, and into a place 36 bytes before it (as the keyed layer does).
      for (const std::size_t back : {std::size_t(0), std::size_t(RX_KEY_INNER_AT)}) {
        std::memcpy(at, theirs, n + 16);
        ASSERT_TRUE(rx_aead_open(at - back, at, n, at + n, ad, adlen, nonce, key, &open_cache));
        ASSERT_EQ(std::memcmp(at - back, m, n), 0);
      }
      // A tag that fails under the right nonce, one bit of the ciphertext or of the associated
      // data: nothing written, the ciphertext as it came.
      for (int what = 0; what < 3; ++what) {
        if ((what == 1 && n == 0) || (what == 2 && adlen == 0)) continue;
        std::memcpy(at, theirs, n + 16);
        std::memset(at - RX_KEY_INNER_AT, 0x77, RX_KEY_INNER_AT);
        if (what == 0) at[n + std::size_t(round) % 16] ^= 0x20;
        if (what == 1) at[n / 2] ^= 1;
        if (what == 2) ad[adlen - 1] ^= 1;
        std::vector<std::uint8_t> before(at - RX_KEY_INNER_AT, at + n + 16);
        EXPECT_FALSE(rx_aead_open(at - RX_KEY_INNER_AT, at, n, at + n, ad, adlen, nonce, key,
                                  &open_cache));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), at - RX_KEY_INNER_AT));
        if (what == 2) ad[adlen - 1] ^= 1;
      }
      theirs[n] ^= 1;   // a tag that fails keeps nothing of its prefix
      rx_aead_cache before = open_cache;
      std::uint8_t forged[24];
      randombytes_buf(forged, 16);
      std::memcpy(forged + 16, nonce + 16, 8);
      EXPECT_FALSE(rx_aead_open(theirs, theirs, n, theirs + n, ad, adlen, forged, key, &open_cache));
      EXPECT_EQ(std::memcmp(&before, &open_cache, sizeof before), 0);
    }
    // Longer messages are refused.
    EXPECT_FALSE(rx_aead_seal(at, MAX + 1, ad, 12, nonce, key, &seal_cache));
    EXPECT_FALSE(rx_aead_open(at, at, MAX + 1, at, ad, 12, nonce, key, &open_cache));
  }
  rx_aead_wide = wide;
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
    send_to_loopback(fd, to_port, b.data(), b.size());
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

// A refused ZT_KEY_FILE fails every export and import that would have taken it, not only the
// first: a program that goes on after the first failure (another import, a retry) never calls
// in the clear instead, nor serves its keyed services to anyone.
TEST(KeyFiles, ARefusedKeyFileInTheEnvironmentFailsEveryLaterExportAndImport) {
  ZT_NEED_KEYED();
  KeyDir dir;
  const std::string open_to_all = dir.write("env", make_key(7, CNT_S_ID).line(), 0644);
  ASSERT_EQ(::setenv("ZT_KEY_FILE", open_to_all.c_str(), 1), 0);
  zt_keys_forget_all();   // the environment is read again
  const std::uint16_t port = free_udp_port();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    clear_err();
    EXPECT_LT(import_cnt(port), 0) << "import went on without its key";
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    int sid = -1;
    EXPECT_LT(export_service("cnt", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                             60, 5, 493, 0, 0, 0, 20, CNT_PROCEDURES, CNT_NPROCS, CNT_PERMISSION,
                             CNT_RANDOM, CNT_S_ID, &sid),
              0)
        << "export went on without its keys";
  }
  ::unsetenv("ZT_KEY_FILE");
  // The program's own choice still wins over the environment.
  ASSERT_EQ(zt_key_file(nullptr), 0);
  EXPECT_GE(import_cnt(port), 0) << zt_perrorstr();
  reset_runtime();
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

TEST_F(Keyed, AClientOfTwoKeysCallsWithEitherInTurn) {
  // One endpoint, two keys of its own: each call begins apart from the exchange of the other key.
  const Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  const int with_a = import_cnt(s.port, 1, 2), with_b = import_cnt(s.port, 1, 2);
  ASSERT_EQ(zt_service_key_file(with_a, client_file(a_, "a").c_str()), 0);
  ASSERT_EQ(zt_service_key_file(with_b, client_file(b_, "b").c_str()), 0);
  const clock_type::time_point t0 = clock_type::now();
  for (int i = 0; i < 10; ++i) {
    const auto r = cnt_call(i % 2 ? with_b : with_a, 0);
    ASSERT_TRUE(r) << i << ": " << zt_perrorstr();
    EXPECT_EQ(r->at(0), std::uint32_t(i + 1)) << "each runs once";
  }
  EXPECT_LT(ms_since(t0), 1500);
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
  const Key twin = make_key(2001, CNT_S_ID + 1);   // the same id, of another service
  const std::string keys = dir_.write("inst", nob.line() + a_.line() + twin.line());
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
  // Nor through the key of another service that has the same id: not even the control service,
  // which needs no key of its own (its requests end the instance).
  const int twin_sid = import_cnt(inst, 1, 2);
  ASSERT_EQ(zt_service_key_file(twin_sid, client_file(twin, "t").c_str()), 0);
  ASSERT_GE(ztr_link(zt_sgetptr(twin_sid)), 0);
  type2 st{};
  EXPECT_LT(ztr_zt_stat(0, &st), 0) << "the instance answered a call of the other service's key";
  EXPECT_STREQ(errstring, "the instance needs its client's key");
}

// ---- nonces ----------------------------------------------------------------------------------

// The nonces of the keyed datagrams this process sends, as they go.
#if ZT_HAVE_SODIUM
// ---- secrets out of core dumps -----------------------------------------------------------------

// What the client saw of its handshake: its Rc (in the hello it sent) and the server's Rs (in the
// kready it received), both in the clear.
std::vector<std::uint8_t> seen_rc, seen_rs, server_prefix;
decltype(&::sendto) plain_sendto;
decltype(&::recvfrom) plain_recvfrom;
ssize_t rc_sendto(int fd, const void* b, std::size_t n, int flags, const sockaddr* to,
                  socklen_t tl) {
  const auto* p = static_cast<const std::uint8_t*>(b);
  if (n == 76 && p[RX_H_PTYPE] == RX_T_KHELLO) seen_rc.assign(p + RX_HDR_LEN + 8, p + RX_HDR_LEN + 24);
  return plain_sendto(fd, b, n, flags, to, tl);
}
ssize_t rs_recvfrom(int fd, void* b, std::size_t n, int flags, sockaddr* from, socklen_t* fl) {
  const ssize_t r = plain_recvfrom(fd, b, n, flags, from, fl);
  const auto* p = static_cast<const std::uint8_t*>(b);
  if (r == 76 && p[RX_H_PTYPE] == RX_T_KREADY) seen_rs.assign(p + RX_HDR_LEN + 8, p + RX_HDR_LEN + 24);
  if (r > 64 && p[RX_H_PTYPE] == RX_T_KDATA) server_prefix.assign(p + RX_HDR_LEN, p + RX_HDR_LEN + 16);
  return r;
}

// How many copies of the n bytes at needle lie in the memory of process `proc` ("self" or a pid)
// that a core dump would hold: every readable mapping not marked "dd" (left out of dumps) in its
// smaps.
int copies_in_dumpable_memory(const std::string& proc, const std::uint8_t* needle, std::size_t n) {
  std::FILE* f = std::fopen(("/proc/" + proc + "/smaps").c_str(), "r");
  if (!f) return -1;
  struct region {
    std::uintptr_t from, to;
    bool readable, dumped;
    std::string name;
  };
  std::vector<region> regions;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long a = 0, b = 0;
    char perms[8] = {};
    int used = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s%n", &a, &b, perms, &used) == 3) {
      std::string name = line + used;
      name.erase(0, name.find_first_not_of(' '));
      regions.push_back({a, b, perms[0] == 'r', true, name});
    } else if (!regions.empty() && std::strncmp(line, "VmFlags:", 8) == 0) {
      regions.back().dumped = std::strstr(line, " dd") == nullptr;
    }
  }
  std::fclose(f);
  const int mem = ::open(("/proc/" + proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return -1;
  int found = 0;
  std::vector<std::uint8_t> buf;
  for (const region& r : regions) {
    if (!r.readable || !r.dumped || r.name.find("[vvar") == 0 || r.name.find("[vsyscall]") == 0)
      continue;
    buf.resize(r.to - r.from);
    const ssize_t got = ::pread(mem, buf.data(), buf.size(), off_t(r.from));
    if (got <= 0) continue;
    for (std::size_t i = 0; i + n <= std::size_t(got); ++i)
      if (buf[i] == needle[0] && std::memcmp(&buf[i], needle, n) == 0) ++found;
  }
  ::close(mem);
  return found;
}

TEST_F(Keyed, TheKeysOfAnAssociationAreLeftOutOfCoreDumps) {
  const Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
  const int sid = import_cnt(s.port, 1, 2);
  seen_rc.clear();
  seen_rs.clear();
  server_prefix.clear();
  plain_sendto = rx_sys.sendto;
  plain_recvfrom = rx_sys.recvfrom;
  rx_sys.sendto = rc_sendto;
  rx_sys.recvfrom = rs_recvfrom;
  const auto r = cnt_call(sid, 1);
  rx_sys.sendto = plain_sendto;
  rx_sys.recvfrom = plain_recvfrom;
  ASSERT_TRUE(r) << zt_perrorstr();
  ASSERT_EQ(seen_rc.size(), 16u);
  ASSERT_EQ(seen_rs.size(), 16u);
  // The association's keys as both sides derive them, in memory of our own left out of dumps.
  // Then the XChaCha20 subkeys kept: of our prefix under the key we send with, of the server's
  // under the key we receive with.
  auto* keys = static_cast<std::uint8_t*>(sodium_malloc(64 + 64 + 32));
  ASSERT_NE(keys, nullptr);
  std::uint8_t* secret = keys + 128;
  for (int i = 0; i < 32; ++i)
    secret[i] = std::uint8_t(std::stoi(a_.secret.substr(std::size_t(2 * i), 2), nullptr, 16));
  std::uint8_t in[24 + 4 + 2 + 32];
  std::memcpy(in, "zt keyed association v1", 24);
  zt_put_be16(zt_put_be32(in + 24, a_.id), a_.service);
  std::memcpy(in + 30, seen_rc.data(), 16);
  std::memcpy(in + 46, seen_rs.data(), 16);
  ASSERT_EQ(crypto_generichash(keys, 64, in, sizeof in, secret, 32), 0);
  std::uint8_t ours[24];
  rx_key_nonce(ours, 0);
  ASSERT_EQ(server_prefix.size(), 16u);
  crypto_core_hchacha20(keys + 64, ours, keys, nullptr);
  crypto_core_hchacha20(keys + 96, server_prefix.data(), keys + 32, nullptr);
  ASSERT_TRUE(cnt_call(sid, 1)) << "the keys derived are the association's";
  for (const std::string& proc : {std::string("self"), std::to_string(s.pid)}) {
    SCOPED_TRACE(proc == "self" ? "the client" : "the server");
    EXPECT_EQ(copies_in_dumpable_memory(proc, keys, 32), 0) << "the client-to-server key";
    EXPECT_EQ(copies_in_dumpable_memory(proc, keys + 32, 32), 0) << "the server-to-client key";
  }
  EXPECT_EQ(copies_in_dumpable_memory("self", keys + 64, 32), 0) << "the subkey we send with";
  EXPECT_EQ(copies_in_dumpable_memory("self", keys + 96, 32), 0) << "the subkey we receive with";
  EXPECT_EQ(copies_in_dumpable_memory(std::to_string(s.pid), keys + 96, 32), 0)
      << "the subkey the server sends with";
  sodium_free(keys);
}
#endif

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
  // fork() runs the child handler; a raw clone does not, and the page the kernel zeroes in the
  // child (or, without such pages, the pid compared at every seal) alone covers it.
  for (const bool by_pid : {false, true})
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(std::string(raw ? "a raw clone" : "fork()") + (by_pid ? ", by the pid" : ""));
    rx_key_prefix_by_pid = by_pid;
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
  rx_key_prefix_by_pid = false;
  rx_sys.sendto = real_sendto;
}

// ---- keyed datagrams several per system call ----------------------------------------------------

// The nonces of the keyed datagrams this process sends several per system call (trains with
// segmentation offload, sendmmsg), in the order sent; sends of one datagram by sendto are not
// seen (a test's own sendto would keep every datagram out of the batches).
std::vector<std::array<std::uint8_t, 24>> batched;
decltype(&::sendmsg) real_sendmsg;
decltype(&::sendmmsg) real_sendmmsg;
void note_units(const msghdr& m) {
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < m.msg_iovlen; ++i) {
    const auto* b = static_cast<const std::uint8_t*>(m.msg_iov[i].iov_base);
    all.insert(all.end(), b, b + m.msg_iov[i].iov_len);
  }
  std::size_t unit = all.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c))
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_SEGMENT) {
      std::uint16_t u;
      std::memcpy(&u, CMSG_DATA(c), sizeof u);
      unit = u;
    }
  for (std::size_t off = 0; unit > 0 && off < all.size(); off += unit) {
    if (all.size() - off < std::size_t(RX_KEY_INNER_AT) || all[off + RX_H_PTYPE] != RX_T_KDATA)
      continue;
    std::array<std::uint8_t, 24> x;
    std::memcpy(x.data(), all.data() + off + RX_HDR_LEN, 24);
    batched.push_back(x);
  }
}
ssize_t noting_sendmsg(int fd, const msghdr* m, int flags) {
  note_units(*m);
  return real_sendmsg(fd, m, flags);
}
int noting_sendmmsg(int fd, mmsghdr* v, unsigned n, int flags) {
  const int r = real_sendmmsg(fd, v, n, flags);
  for (int i = 0; i < r; ++i) note_units(v[i].msg_hdr);
  return r;
}
void note_batches(bool on) {
  if (on) {
    batched.clear();
    real_sendmsg = rx_sys.sendmsg;
    real_sendmmsg = rx_sys.sendmmsg;
    rx_sys.sendmsg = noting_sendmsg;
    rx_sys.sendmmsg = noting_sendmmsg;
  } else {
    rx_sys.sendmsg = real_sendmsg;
    rx_sys.sendmmsg = real_sendmmsg;
  }
}
// Nonces of one process: all of one prefix, the counters growing.
void expect_in_order(const std::vector<std::array<std::uint8_t, 24>>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    EXPECT_EQ(std::memcmp(v[i].data(), v[0].data(), 16), 0) << "the prefix changed at " << i;
    EXPECT_GT(zt_get_be64(v[i].data() + 16), zt_get_be64(v[i - 1].data() + 16)) << i;
  }
}

// A keyed call of 201 segments each way, with every offload, with sendmmsg and recvmmsg only, and
// with none: the same call and result; in batches (trains where the kernel cuts them) or none;
// each datagram sealed once, with a counter of its own, taken in the order the datagrams go; the
// server sees no tag fail and no counter twice.
TEST_F(Keyed, CallsOfManySegmentsGoInBatchesWithOffloadOnOrOff) {
  const bool kernel = kernel_offloads();
  struct Case {
    const char* what;
    int mask;
  };
  const Case cases[] = {{"every offload", RX_OFFLOAD_ALL},
                        {"sendmmsg and recvmmsg", RX_OFFLOAD_SENDMMSG | RX_OFFLOAD_RECVMMSG},
                        {"none", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_runtime();
    zt_keys_forget_all();
    ASSERT_EQ(rx_setoffload(c.mask), 0);   // the server's, forked now, and the client's
    const Server s = start_cnt({.key_file = server_keys_});
    ASSERT_NE(s.port, 0);
    ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
    const int sid = import_cnt(s.port, 1, 5);
    ASSERT_TRUE(cnt_call(sid, 1)) << zt_perrorstr();   // the association is ready
    const std::optional<Batches> b0 = server_batches(sid);
    ASSERT_TRUE(b0);
    rx_usage u0, u1;
    rx_getusage(&u0);
    const std::uint32_t sent0 = rx_keyed_stats.sent, received0 = rx_keyed_stats.received;
    note_batches(true);
    const bool echoed = cnt_echo(sid, 200 * RX_SEG_LEN + 17);
    note_batches(false);
    ASSERT_TRUE(echoed) << zt_perrorstr();
    rx_getusage(&u1);
    const std::optional<Batches> b1 = server_batches(sid);
    const std::optional<rx_keyed_counters> k = server_kstats(sid);
    ASSERT_TRUE(b1 && k);
    EXPECT_GE(rx_keyed_stats.sent - sent0, 201u);
    EXPECT_GE(rx_keyed_stats.received - received0, 201u);
    EXPECT_EQ(k->bad_tags + k->replayed + k->malformed + k->unauth_ignored, 0u);
    std::set<std::array<std::uint8_t, 24>> unique(batched.begin(), batched.end());
    EXPECT_EQ(unique.size(), batched.size()) << "a nonce twice";
    expect_in_order(batched);
    if (c.mask == 0) {
      EXPECT_EQ(u1.send_batches, u0.send_batches);
      EXPECT_EQ(u1.recv_batches, u0.recv_batches);
      EXPECT_EQ(b1->sends, b0->sends);
      EXPECT_EQ(b1->recvs, b0->recvs);
      EXPECT_TRUE(batched.empty());
      continue;
    }
    EXPECT_GT(u1.send_batches, u0.send_batches) << "the argument in batches";
    EXPECT_GT(b1->sends, b0->sends) << "the result in batches";
    EXPECT_GE(batched.size(), std::size_t(u1.send_batched - u0.send_batched));
    if (c.mask == RX_OFFLOAD_ALL && kernel) {   // the server's trains come glued
      EXPECT_GT(u1.recv_batches, u0.recv_batches);
    }
  }
  rx_setoffload(RX_OFFLOAD_ALL);
}

// Parent and child (fork() or a raw clone; the prefix by the page the kernel zeroes in a child or
// by the pid) send the first rounds of a keyed call of many segments in batches from the same
// counter on: never the same nonce. The server is stopped meanwhile, so neither's datagrams
// change what the other sends.
TEST_F(Keyed, ParentAndChildNeverSendTheSameNonceInTheirBatches) {
  const Server s = start_cnt({.key_file = server_keys_});
  ASSERT_NE(s.port, 0);
  ASSERT_EQ(zt_key_file(client_file(a_, "a").c_str()), 0);
  const int sid = import_cnt(s.port, 1, 2);
  // A call of 64 segments that nobody answers: its rounds go out until its time-out (and its
  // keyed association ends, as after any call that had no authenticated answer).
  std::vector<std::uint8_t> msg(64 * RX_SEG_LEN, 0x42);
  const auto unanswered_call = [&] {
    rx_calldesc cd{};
    cd.peer_addr = loopback_addr();
    cd.peer_port = htons(s.port);
    cd.sendbuf = msg.data();
    cd.sendlen = std::int32_t(msg.size());
    cd.timeout = 200;
    return rx_call(&cd);
  };
  note_batches(true);
  for (const bool by_pid : {false, true})
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(std::string(raw ? "a raw clone" : "fork()") + (by_pid ? ", by the pid" : ""));
      rx_key_prefix_by_pid = by_pid;
      ASSERT_EQ(kill(s.pid, SIGCONT), 0);
      ASSERT_TRUE(cnt_call(sid, 1)) << zt_perrorstr();   // an association is ready
      ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
      batched.clear();
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      std::fflush(nullptr);
      const pid_t pid =
          raw ? pid_t(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0)) : fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        unanswered_call();
        for (const auto& x : batched)
          if (write(fds[1], x.data(), x.size()) != ssize_t(x.size())) _exit(1);
        _exit(0);
      }
      close(fds[1]);
      EXPECT_LT(unanswered_call(), 0);
      const std::vector<std::array<std::uint8_t, 24>> mine = batched;
      std::vector<std::array<std::uint8_t, 24>> theirs;
      std::array<std::uint8_t, 24> x;
      while (read(fds[0], x.data(), x.size()) == ssize_t(x.size())) theirs.push_back(x);
      close(fds[0]);
      EXPECT_EQ(wait_status(pid, 10000), 0);
      ASSERT_GE(mine.size(), 2u) << "no batch";
      ASSERT_GE(theirs.size(), 2u) << "no batch in the child";
      expect_in_order(mine);
      expect_in_order(theirs);
      const std::set<std::array<std::uint8_t, 24>> ours(mine.begin(), mine.end());
      EXPECT_EQ(ours.size(), mine.size()) << "a nonce twice in one process";
      for (const auto& t : theirs) EXPECT_EQ(ours.count(t), 0u) << "the child sent a nonce of ours";
      EXPECT_NE(std::memcmp(theirs[0].data(), mine[0].data(), 16), 0);
      // The counters went on from the same value in both.
      EXPECT_EQ(zt_get_be64(theirs[0].data() + 16), zt_get_be64(mine[0].data() + 16));
    }
  note_batches(false);
  rx_key_prefix_by_pid = false;
  kill(s.pid, SIGKILL);
}

}  // namespace
