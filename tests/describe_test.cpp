// describe_test: the built-in service "ztinfo" of a forked server (its services, procedures,
// check values, interface texts and health, page by page within two segments; off for a service
// and for the whole process), the metrics per procedure on both sides (read remotely and through
// the C API), and ztcall's list, describe, health and calls without -i against such servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ztinfo.h>

#include "include/zt_runtime.h"
#include "rx/rx_internal.h"
#include "tests/fork_server.h"
#include "tests/tool_run.h"

namespace {

// ---- the test service "dtest", number 4800, served by a forked child

constexpr std::int32_t S_ID = 4800;
// The values index RANDOM, NAMES and PROCEDURES and are the procedure numbers in the interface
// text, so a new entry goes before NPROCS and into each of these at the same place. NPROCS, being
// last, is the count, 6.
enum : std::uint16_t { P_ECHO, P_FAIL, P_SLEEP, P_SET, P_PROBE, P_NOTE, NPROCS };
// The same check values stand in the interface text. A caller that reads the text must arrive at
// these numbers, since a call with another value is refused with ZTE_BADPROCID.
const std::int32_t RANDOM[NPROCS] = {4801, 4802, 4803, 4804, 4805, 4806};
const std::uint16_t PERMISSION[NPROCS] = {1, 1, 1, 1, 1, 1};
// These must match the names in the interface text. P_SLEEP is called "nap" in both, while the C++
// side keeps its own name for it.
const char* const NAMES[NPROCS] = {"echo", "fail", "nap", "set", "probe", "note"};
constexpr int FAIL_CODE = 42;

// Longer than one chunk of the text (960 bytes), so that it comes in pieces.
std::string interface_text() {
  std::string t = "service dtest 4800 {\n";
  for (int i = 0; i < 12; ++i)
    t += "  const int32 padding_constant_number_" + std::to_string(i) + " = " + std::to_string(i * 1000) + ";\n";
  t += "  procedure 0 check 4801: int32 echo(in int32 v);\n"
       "  procedure 1 check 4802: void fail();\n"
       "  procedure 2 check 4803: void nap(in int32 ms);\n"
       "  procedure 3 check 4804: void set(in int32 what, in int32 value);\n"
       "  procedure 4 check 4805: void probe(in uint16 service, in uint16 proc);\n"
       "  procedure 5 check 4806 message: void note(in int32 v);\n"
       "}\n";
  return t;
}
// Built once and kept for the whole process, because its c_str() is handed to zt_describe_service
// at the start and again by p_set. The parent compares what it reads over the network with its own
// copy.
const std::string TEXT = interface_text();

// Set by export_service in the forked child, where p_set needs it. In the test process it stays
// -1, even in the test that exports a service there, which uses a local id.
int g_sid = -1;

// Overwrites *len with the reply's full length, header included, so a procedure that still needs
// the length of its arguments must save it first. The caller fills the bytes after the header.
std::uint8_t* reply_of(std::int32_t n, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + n;
  return static_cast<std::uint8_t*>(zt_allocate(*len));
}
int p_echo(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  // On entry *len is the length of the arguments; reply_of replaces it in the next statement. For
  // a four-byte argument n is 4 and *len becomes ZT_REPLYHDR_LEN + 4.
  const std::int32_t n = *len;
  if (!(*reply = reply_of(n, len))) return -1;
  std::memcpy(*reply + ZT_REPLYHDR_LEN, data, std::size_t(n));
  return 0;
}
// Leaves the reply untouched and returns what zt_fail gives. The client then sees ZT_ET_REMOTE +
// ZT_ET_APPL with FAIL_CODE, while the server's own metrics hold plain ZT_ET_APPL.
int p_fail(std::uint8_t*, std::uint8_t**, std::int32_t*) { return zt_fail(FAIL_CODE, "it fails"); }
int p_sleep(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  // The argument is in milliseconds and usleep takes microseconds: 30 becomes 30000, the lower
  // limit the latency tests check for.
  usleep(useconds_t(zt_get_be32(data)) * 1000u);
  *reply = reply_of(0, len);
  return 0;
}
// The server's own settings, set by its clients.
enum : std::int32_t { SET_HEALTH, SET_DESCRIBE, SET_DESCRIPTION, SET_METRICS, SET_RESET };
// The settings live in the forked server, where an assignment in the test process would not reach
// them, so the tests change them by a call. That call is itself counted in the metrics of P_SET.
int p_set(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  // Two big-endian words, as Describe::set packs them: the setting at offset 0, its value at
  // offset 4.
  const std::int32_t what = std::int32_t(zt_get_be32(data)), v = std::int32_t(zt_get_be32(data + 4));
  switch (what) {
    case SET_HEALTH: zt_set_health(g_sid, v); break;
    // Zero passes null for both the text and the names; any other value puts the original ones
    // back. The service's number, procedure count and check values are not touched by this.
    case SET_DESCRIBE: zt_describe_service(g_sid, v ? TEXT.c_str() : nullptr, v ? NAMES : nullptr, NPROCS); break;
    case SET_DESCRIPTION: zt_description = v; break;
    case SET_METRICS: zt_metrics_on = v; break;
    case SET_RESET: zt_metrics_reset(); break;
    // An unknown setting changes nothing and is still answered as a success.
    default: break;
  }
  *reply = reply_of(0, len);
  return 0;
}
// zt_server_metrics of (service, procedure) in this process: its result, then calls, failures,
// the first code's domain, code and count, the timed calls and the bucket of the last one timed.
int p_probe(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  zt_proc_metrics m{};
  // The arguments are two 16-bit numbers, the service at offset 0 and the procedure at offset 2,
  // so the call carries four bytes.
  const int r = zt_server_metrics(zt_get_be16(data), zt_get_be16(data + 2), &m);
  if (!(*reply = reply_of(4 * 8, len))) return -1;
  std::uint8_t* p = *reply + ZT_REPLYHDR_LEN;
  std::uint64_t timed = 0;
  // Stays -1 when no call was timed, and goes out as 0xffffffff.
  std::int32_t last = -1;
  for (int k = 0; k < ZT_METRIC_BUCKETS; ++k) {
    timed += m.latency[k];
    if (m.latency[k]) last = k;
  }
  // Eight words in a fixed order, which the test reads back at offsets 0, 4, 8 and so on up to 28.
  // The 64-bit counts are cut to 32 bits, enough for the few calls made here. A result of -1
  // survives the trip because the reader casts it back to a signed number.
  const std::uint32_t v[8] = {std::uint32_t(r), std::uint32_t(m.calls), std::uint32_t(m.failures),
                              m.codes[0].errtype, m.codes[0].code, std::uint32_t(m.codes[0].count),
                              std::uint32_t(timed), std::uint32_t(last)};
  for (const std::uint32_t x : v) p = zt_put_be32(p, x);
  return 0;
}
// Takes a message, for which the sender awaits no answer, so it sets no reply.
int p_note(std::uint8_t*, std::uint8_t**, std::int32_t*) { return 0; }
// In the order of the enum, since a procedure's number is its index here.
const zt_procedure PROCEDURES[NPROCS] = {p_echo, p_fail, p_sleep, p_set, p_probe, p_note};

// A service of many procedures with long names, for the pages.
constexpr std::int32_t BIG_S_ID = 4900, BIG_NPROCS = 300, EXTRA_SERVICES = 40;
// Used on both sides: the child builds its table from it and the test computes the expected name
// again. The fixed part is 55 characters, so 300 names make more than 16000 bytes and cannot share
// one page of two segments unless those are very large.
std::string big_name(int i) { return "a_rather_long_procedure_name_to_fill_the_pages_quickly_" + std::to_string(i); }
// These tables are filled in the forked child only; in the test process the name vectors stay
// empty and g_big_random stays zero. They are globals so that the pointers given to the runtime
// outlast the set-up code in start.
std::vector<std::string> g_big_names;
std::vector<const char*> g_big_name_ptrs;
// One function serves all 300 numbers. Called without arguments, p_echo returns an empty reply,
// which is enough to give each procedure a series in the metrics.
std::vector<zt_procedure> g_big_procs(BIG_NPROCS, p_echo);
std::vector<std::uint16_t> g_big_perm(BIG_NPROCS, 1);
std::vector<std::int32_t> g_big_random(BIG_NPROCS, 0);
std::vector<std::string> g_extra_names;

using Server = ForkedServer;

// Forks the server: dtest (described, its text and names), with `big` also the big service and
// 40 more services of long names; with `private_instances` of server type 0 (an instance per
// client, the fork's child), its call time-out 2 s so that an instance left behind soon idles out.
Server start(bool big = false, bool private_instances = false) {
  // The body runs in the child. The exit codes 90 to 94 tell which step ended it, and the port
  // goes to the parent through port_fd.
  return fork_server([=](int port_fd) {
    // Ends a server that the test process did not stop, for instance because that process died
    // first.
    alarm(60);
    // The child starts as a copy of the test process, with the runtime state that process had. It
    // is cleared, and rx closed if it was in use, before the child exports services of its own.
    zt_freeall();
    if (rx.initialised) rx_closeup();
    zt_fork_reverse = 0;
    if (export_service("dtest", nullptr, 0, 0, private_instances ? 0 : 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                       p_null, 60, private_instances ? 2 : 30, 0777, 0, 0, 0, 20, PROCEDURES, NPROCS, PERMISSION,
                       RANDOM, S_ID, &g_sid) < 0)
      _exit(90);
    // Comes after the export because it needs the id that export_service stored in g_sid.
    zt_describe_service(g_sid, TEXT.c_str(), NAMES, NPROCS);
    if (big) {
      for (int i = 0; i < BIG_NPROCS; ++i) {
        g_big_names.push_back(big_name(i));
        g_big_random[std::size_t(i)] = 10000 + i;
      }
      // A separate loop, run once g_big_names has its final size: a push_back may move the strings
      // to new storage, and pointers taken before that would no longer be good.
      for (const std::string& n : g_big_names) g_big_name_ptrs.push_back(n.c_str());
      int sid = -1;
      if (export_service("big", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60, 30, 0777, 0, 0,
                         0, 20, g_big_procs.data(), BIG_NPROCS, g_big_perm.data(), g_big_random.data(), BIG_S_ID,
                         &sid) < 0)
        _exit(91);
      // Names without a text: the paging test reads this service's procedure names and never asks
      // for its interface text.
      zt_describe_service(sid, nullptr, g_big_name_ptrs.data(), BIG_NPROCS);
      for (int i = 0; i < EXTRA_SERVICES; ++i)
        g_extra_names.push_back("an_extra_service_with_a_name_of_some_length_" + std::to_string(i));
      // Numbers 5000 to 5039, above those of dtest and big, with one procedure each. As above, the
      // names are complete before a pointer to one is taken.
      for (int i = 0; i < EXTRA_SERVICES; ++i)
        if (export_service(g_extra_names[std::size_t(i)].c_str(), nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                           p_null, p_null, 60, 30, 0777, 0, 0, 0, 20, PROCEDURES, 1, PERMISSION, RANDOM,
                           5000 + i, &sid) < 0)
          _exit(92);
    }
    const std::uint16_t port = zt_sgetptr(g_sid)->rxport;
    // Sent after the last export, so a client that has the port finds the whole set of services.
    // The parent takes port 0 as a failed start.
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(93);
    close(port_fd);
    zt_serverloop(200, p_rx, 0, 0);
    _exit(94);
  });
}

// Kills the server and waits for it, so that no zombie remains and the port is free again. Setting
// pid to -1 makes a second stop do nothing; the check for a positive pid matters, since kill with
// -1 would signal every process this one may signal.
void stop(Server& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
  s.pid = -1;
}

// ---- the client: this process

class Describe : public ::testing::Test {
 protected:
  Server server;
  // Ids of this process's imports, -1 until open sets them. The helpers below depend on them: call
  // uses dtest, and last_reply reads the state of info.
  int info = -1, dtest = -1;

  void SetUp() override { open(false); }
  // Also called by tests that want another kind of server, and then once more by the framework at
  // the end, so it must bear being repeated. Counting is switched on again here because a failed
  // ASSERT can leave a test while it is off.
  void TearDown() override {
    zt_metrics_on = 1;
    zt_freeall();
    stop(server);
  }
  // An ASSERT that fails in here leaves this function, not the test that called it; a test that
  // calls open itself goes on after it.
  void open(bool big) {
    server = start(big);
    ASSERT_NE(server.port, 0);
    rx_settmo(3, 100);
    info = import_ztinfo("127.0.0.1", server.port, 5);
    ASSERT_GE(info, 0);
    ASSERT_GE(import_service("dtest", "127.0.0.1", server.port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                             0, 5, 0777, 0, 0, 0, 20, S_ID, &dtest), 0);
  }
  // A call of dtest; false with the error record when it fails.
  bool call(std::uint16_t pr, const std::vector<std::uint8_t>& args, std::vector<std::uint8_t>* out = nullptr,
            std::int32_t check = 0) {
    // The arguments go behind room for the call header, and the length passed to zt_call includes
    // that header.
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + std::int32_t(args.size())));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!args.empty()) std::memcpy(buf + ZT_CALLHDR_LEN, args.data(), args.size());
    // A check of 0 stands for the right value from RANDOM, so a test of a wrong value has to pass
    // some other number, such as 99.
    std::uint8_t* r = zt_call(ZT_RPC_CALL, dtest, pr, check ? check : RANDOM[pr], buf,
                              ZT_CALLHDR_LEN + std::int32_t(args.size()));
    if (!r) return false;
    // The reply pointer is already past the header and recvlen counts the bytes from there. The
    // copy is made before the reply is freed below.
    if (out) out->assign(r, r + zt_sgetptr(dtest)->rxcall.recvlen);
    zt_deallocate(r);
    return true;
  }
  // The call waits for its reply, so the server has the new setting by the time this returns.
  void set(std::int32_t what, std::int32_t value) {
    std::vector<std::uint8_t> a(8);
    zt_put_be32(a.data(), std::uint32_t(what));
    zt_put_be32(a.data() + 4, std::uint32_t(value));
    ASSERT_TRUE(call(P_SET, a));
  }
  // The bytes of ztinfo's last reply (header included): within two segments.
  std::int32_t last_reply() const { return ZT_REPLYHDR_LEN + zt_sgetptr(info)->rxcall.recvlen; }

  // Follows the pages from number 0, each page giving the number at which the next one starts. A
  // result of 0 ends the list and a negative one is a failure. The limit of 100 pages ends the
  // loop even if the server's answers never do.
  std::vector<ztinfo_service_entry> services() {
    std::vector<ztinfo_service_entry> all;
    std::int32_t from = 0;
    for (int pages = 0; pages < 100; ++pages) {
      ztinfo_service_page page{};
      const std::int32_t next = ztinfo_services(std::uint16_t(from), &page);
      EXPECT_GE(next, 0) << zt_perrorstr();
      // Has to come right after the ztinfo call, as the next call on the same import replaces
      // recvlen.
      EXPECT_LE(last_reply(), 2 * RX_SEG_LEN);
      for (int i = 0; i < page.count; ++i) {
        all.push_back(page.items[i]);
        all.back().name = nullptr;   // the page's, freed below
        names.push_back(page.items[i].name ? page.items[i].name : "(null)");
      }
      ztinfo_free_service_page(&page);
      if (next <= 0) break;
      from = next;
    }
    return all;
  }
  std::vector<std::string> names;   // of the last services()

  // Gives check value and name of each procedure, following the pages as services does. The
  // optional result keeps the value of the last page read, which for an unknown service is the
  // code that says so.
  std::vector<std::pair<std::int32_t, std::string>> procedures(std::uint16_t number, std::int32_t* result = nullptr) {
    std::vector<std::pair<std::int32_t, std::string>> all;
    std::int32_t from = 0;
    for (int pages = 0; pages < 100; ++pages) {
      ztinfo_procedure_page page{};
      const std::int32_t next = ztinfo_procedures(number, std::uint16_t(from), &page);
      if (result) *result = next;
      EXPECT_LE(last_reply(), 2 * RX_SEG_LEN);
      for (int i = 0; i < page.count; ++i) {
        // The size so far is the number expected next, so the procedures must run 0, 1, 2 and on,
        // without a gap or a repeat where one page ends and the next begins.
        EXPECT_EQ(page.items[i].number, all.size());
        all.emplace_back(page.items[i].check, page.items[i].name ? page.items[i].name : "");
      }
      ztinfo_free_procedure_page(&page);
      if (next <= 0) break;
      from = next;
    }
    return all;
  }
  // The text, or the result that says why there is none.
  std::string text(std::uint16_t number, std::int32_t* result) {
    std::string t;
    for (int pages = 0; pages < 100; ++pages) {
      zt_bytes chunk{};
      *result = ztinfo_interface_text(number, std::uint32_t(t.size()), &chunk);
      EXPECT_LE(last_reply(), 2 * RX_SEG_LEN);
      if (chunk.data) t.append(reinterpret_cast<char*>(chunk.data), chunk.len);
      zt_deallocate(chunk.data);
      // The result is the length of the whole text, whichever chunk was asked for. With 1000 bytes
      // in chunks of 960, offset 0 brings 960 and offset 960 brings 40; then 1000 is reached and
      // the loop ends. A negative result or an empty chunk ends it too, so a text that stops short
      // cannot loop.
      if (*result < 0 || t.size() >= std::size_t(*result) || chunk.len == 0) break;
    }
    return t;
  }
  // A copy of one entry that stays good after its page is freed. timed is the sum of the buckets;
  // it can be less than calls, because a message is counted but not timed.
  struct series {
    std::uint64_t calls = 0, failed = 0, timed = 0, latency_us = 0;
    std::vector<ztinfo_failure> codes;
    std::vector<ztinfo_bucket> buckets;
    std::string name, peer;
    bool found = false;
  };
  // The metrics of (role, service number, procedure) as ztinfo gives them.
  series metric(ztinfo_side role, std::uint16_t number, std::uint16_t proc) {
    // Reads on to the last page even after a match, so that a series given twice is noticed. When
    // nothing matches, found stays false and the figures stay zero.
    series s;
    std::int32_t from = 0;
    for (int pages = 0; pages < 100; ++pages) {
      ztinfo_series_page page{};
      const std::int32_t next = ztinfo_metrics(from, &page);
      EXPECT_GE(next, 0) << zt_perrorstr();
      EXPECT_LE(last_reply(), 2 * RX_SEG_LEN);
      for (int i = 0; i < page.count; ++i) {
        const ztinfo_series& e = page.items[i];
        if (e.role != role || e.number != number || e.proc != proc) continue;
        EXPECT_FALSE(s.found) << "a series given twice";
        s.found = true;
        s.calls = e.calls;
        s.failed = e.failed;
        s.latency_us = e.latency_us;
        s.name = e.name ? e.name : "";
        s.peer = e.peer ? e.peer : "";
        s.codes.assign(e.codes.items, e.codes.items + e.codes.count);
        s.buckets.assign(e.latency.items, e.latency.items + e.latency.count);
        for (const ztinfo_bucket& b : s.buckets) s.timed += b.count;
      }
      ztinfo_free_series_page(&page);
      if (next <= 0) break;
      from = next;
    }
    return s;
  }
};

// One big-endian 32-bit argument, as echo and nap take it.
std::vector<std::uint8_t> be32(std::int32_t v) {
  std::vector<std::uint8_t> a(4);
  zt_put_be32(a.data(), std::uint32_t(v));
  return a;
}

TEST_F(Describe, ListsServicesProceduresCheckValuesTextAndHealth) {
  const auto all = services();
  // start exports only dtest; ztr and ztinfo come with the runtime. The indexes 0, 1 and 2 used
  // below rest on the order by number: 650, 651, 4800.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(names, (std::vector<std::string>{"ztr", "ztinfo", "dtest"}));   // by number
  EXPECT_EQ(all[0].number, 650);
  EXPECT_EQ(all[1].number, ZT_INFO_S_ID);
  EXPECT_EQ(all[2].number, S_ID);
  EXPECT_EQ(all[0].procedures, 5);
  EXPECT_EQ(all[2].procedures, NPROCS);
  for (const auto& s : all) {
    EXPECT_TRUE(s.described);
    EXPECT_EQ(s.state, ztinfo_serving);
  }

  const auto procs = procedures(S_ID);
  ASSERT_EQ(procs.size(), std::size_t(NPROCS));
  for (int i = 0; i < NPROCS; ++i) {
    EXPECT_EQ(procs[std::size_t(i)].first, RANDOM[i]);
    EXPECT_EQ(procs[std::size_t(i)].second, NAMES[i]);
  }
  const auto ztr = procedures(650);   // the control service as its interface file has it
  ASSERT_EQ(ztr.size(), 5u);
  EXPECT_EQ(ztr[3], std::make_pair(std::int32_t(49), std::string("zt_stat")));

  std::int32_t total = 0;
  EXPECT_EQ(text(S_ID, &total), TEXT);   // in more than one chunk
  EXPECT_EQ(total, std::int32_t(TEXT.size()));
  const std::string own = text(ZT_INFO_S_ID, &total);
  // rfind with position 0 can match only at the start, so this tests how the text begins.
  EXPECT_EQ(own.rfind("service ztinfo 651 {", 0), 0u) << own;
  EXPECT_EQ(own.find('#'), std::string::npos) << "comments stay out of the text";

  EXPECT_EQ(ztinfo_health_of(S_ID), ztinfo_serving);
  // unknown services
  std::int32_t result = 0;
  EXPECT_TRUE(procedures(4444, &result).empty());
  EXPECT_EQ(result, ztinfo_no_service);
  text(4444, &result);
  EXPECT_EQ(result, ztinfo_no_service);
  // An unknown service is an answer of its own here, unlike the -1 that a failed call gives.
  EXPECT_EQ(ztinfo_health_of(4444), ztinfo_unknown);
}

TEST_F(Describe, HealthAndDescriptionOfOneServiceAsTheProgramSetsThem) {
  set(SET_HEALTH, ZT_HEALTH_NOT_SERVING);
  EXPECT_EQ(ztinfo_health_of(S_ID), ztinfo_not_serving);
  auto all = services();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].state, ztinfo_not_serving);
  EXPECT_EQ(all[0].state, ztinfo_serving);

  set(SET_DESCRIBE, 0);   // its description off: no text, no names; number and checks remain
  all = services();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[2].described);
  std::int32_t result = 0;
  EXPECT_EQ(text(S_ID, &result), "");
  EXPECT_EQ(result, ztinfo_no_text);
  const auto procs = procedures(S_ID);
  ASSERT_EQ(procs.size(), std::size_t(NPROCS));
  // With the description off the name is empty, while the check value is still given.
  EXPECT_EQ(procs[1], std::make_pair(RANDOM[1], std::string()));

  set(SET_HEALTH, ZT_HEALTH_SERVING);
  set(SET_DESCRIBE, 1);
  EXPECT_EQ(ztinfo_health_of(S_ID), ztinfo_serving);
  EXPECT_EQ(text(S_ID, &result), TEXT);
}

TEST_F(Describe, OffForTheProcessTheServiceIsNotOffered) {
  set(SET_DESCRIPTION, 0);
  ztinfo_service_page page{};
  EXPECT_EQ(ztinfo_services(0, &page), -1);
  EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_NOMATCH);   // as from a server that has no such service
  EXPECT_EQ(ztinfo_health_of(S_ID), -1);
  type2 stats{};
  // Switching the description off takes away ztinfo alone: ztr can still be imported and called,
  // and so can dtest.
  ASSERT_GE(import_ztr("127.0.0.1", server.port, 5), 0);
  EXPECT_EQ(ztr_zt_stat(0, &stats), 0) << "the control service stays";
  EXPECT_TRUE(call(P_ECHO, be32(7)));
}

TEST_F(Describe, EveryReplyStaysWithinTwoSegmentsAndEveryPageFollowsOn) {
  // Replaces the small server that SetUp started by one with the big service and the extra ones.
  TearDown();
  open(true);
  const auto all = services();   // each page checked for its size
  // The three services of the plain server, the big one and 40 extra ones: 44.
  EXPECT_EQ(all.size(), std::size_t(3 + 1 + EXTRA_SERVICES));
  // Strictly rising numbers also rule out a service repeated at the border of two pages.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].number, all[i].number);
  const auto procs = procedures(BIG_S_ID);
  ASSERT_EQ(procs.size(), std::size_t(BIG_NPROCS));
  for (int i = 0; i < BIG_NPROCS; ++i) {
    EXPECT_EQ(procs[std::size_t(i)].first, 10000 + i);
    EXPECT_EQ(procs[std::size_t(i)].second, big_name(i));
  }
  // every procedure of the big service called once: 300 series in pages
  int big = -1;
  ASSERT_GE(import_service("big", "127.0.0.1", server.port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 0,
                           5, 0777, 0, 0, 0, 20, BIG_S_ID, &big), 0);
  for (int pr = 0; pr < BIG_NPROCS; ++pr) {
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
    // The check value follows the rule by which start filled g_big_random, 10000 plus the number.
    // Without arguments the reply holds just its header, yet the pointer is not null.
    std::uint8_t* r = zt_call(ZT_RPC_CALL, big, std::uint16_t(pr), 10000 + pr, buf, ZT_CALLHDR_LEN);
    ASSERT_NE(r, nullptr) << zt_perrorstr();
    zt_deallocate(r);
  }
  std::int32_t from = 0, seen = 0, pages = 0;
  for (; pages < 200; ++pages) {
    ztinfo_series_page page{};
    const std::int32_t next = ztinfo_metrics(from, &page);
    ASSERT_GE(next, 0);
    EXPECT_LE(last_reply(), 2 * RX_SEG_LEN);
    for (int i = 0; i < page.count; ++i)
      if (page.items[i].role == ztinfo_served && page.items[i].number == BIG_S_ID) {
        // seen is both the count so far and the number expected next, which makes the series come
        // in the order of the procedures, with none left out.
        EXPECT_EQ(page.items[i].proc, seen);
        EXPECT_EQ(page.items[i].calls, 1u);
        ++seen;
      }
    ztinfo_free_series_page(&page);
    if (next == 0) break;
    // The next start must move forward, or the loop would read the same page again until its
    // limit.
    EXPECT_GT(next, from);
    from = next;
  }
  EXPECT_EQ(seen, BIG_NPROCS);
  // The loop leaves before counting the last page, so more than 10 here means at least 12 pages.
  EXPECT_GT(pages, 10) << "pages of a few series each";
}

// ---- metrics

TEST_F(Describe, ServerCountsCallsFailuresByCodeAndLatencyPerProcedure) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(call(P_ECHO, be32(i)));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(call(P_FAIL, {}));
  EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_APPL);
  // The server refuses this before p_echo runs, but still counts it: echo ends with 5 + 1 = 6
  // calls, one of them failed.
  EXPECT_FALSE(call(P_ECHO, be32(1), nullptr, 99));   // a wrong check value: code 5
  ASSERT_TRUE(call(P_SLEEP, be32(30)));
  auto* msg = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + 4));
  ASSERT_GE(zt_send_call(ZT_RPC_MESSAGE, dtest, P_NOTE, RANDOM[P_NOTE], msg, ZT_CALLHDR_LEN + 4), 0);

  const series echo = metric(ztinfo_served, S_ID, P_ECHO);
  ASSERT_TRUE(echo.found);
  EXPECT_EQ(echo.name, "echo");
  EXPECT_EQ(echo.calls, 6u);   // the refused one too
  EXPECT_EQ(echo.failed, 1u);
  ASSERT_EQ(echo.codes.size(), 1u);
  // The server records the domain as it sees it. The client's record of the same failure, checked
  // further down, has ZT_ET_REMOTE added.
  EXPECT_EQ(echo.codes[0].domain, ZT_ET_RUNTIME);
  EXPECT_EQ(echo.codes[0].code, ZTE_BADPROCID);
  EXPECT_EQ(echo.codes[0].count, 1u);
  EXPECT_EQ(echo.timed, 6u);

  const series fail = metric(ztinfo_served, S_ID, P_FAIL);
  EXPECT_EQ(fail.calls, 2u);
  EXPECT_EQ(fail.failed, 2u);
  ASSERT_EQ(fail.codes.size(), 1u);
  EXPECT_EQ(fail.codes[0].domain, ZT_ET_APPL);
  EXPECT_EQ(fail.codes[0].code, FAIL_CODE);

  const series nap = metric(ztinfo_served, S_ID, P_SLEEP);
  // A single call fills a single bucket. Its slot is an index into zt_metric_bounds_us, whose
  // entry is the bucket's upper limit, so a sleep of 30 ms needs a limit of at least 30000. The
  // last slot is ruled out before the table is read.
  ASSERT_EQ(nap.buckets.size(), 1u);
  const std::uint8_t slot = nap.buckets[0].slot;
  ASSERT_LT(slot, ZT_METRIC_BUCKETS - 1);
  EXPECT_GE(zt_metric_bounds_us[slot], 30000u);     // slept 30 ms
  EXPECT_LE(zt_metric_bounds_us[slot], 2000000u);   // a loaded machine, but not seconds
  EXPECT_GE(nap.latency_us, 30000u);

  const series note = metric(ztinfo_served, S_ID, P_NOTE);
  EXPECT_EQ(note.calls, 1u);   // a message: counted, not timed
  EXPECT_EQ(note.timed, 0u);
  // Holds because this test never calls set(), which would give P_SET a series.
  EXPECT_FALSE(metric(ztinfo_served, S_ID, P_SET).found) << "no series for a procedure never called";

  // the same figures through the C API of the serving process
  std::vector<std::uint8_t> args(4), out;
  zt_put_be16(args.data(), S_ID);
  zt_put_be16(args.data() + 2, P_FAIL);
  ASSERT_TRUE(call(P_PROBE, args, &out));
  ASSERT_EQ(out.size(), 32u);
  // The words in p_probe's order: result 1 for a procedure with counts, 2 calls, 2 failures, then
  // domain, code and count of the first failure code.
  EXPECT_EQ(zt_get_be32(&out[0]), 1u);
  EXPECT_EQ(zt_get_be32(&out[4]), 2u);
  EXPECT_EQ(zt_get_be32(&out[8]), 2u);
  EXPECT_EQ(zt_get_be32(&out[12]), std::uint32_t(ZT_ET_APPL));
  EXPECT_EQ(zt_get_be32(&out[16]), std::uint32_t(FAIL_CODE));
  EXPECT_EQ(zt_get_be32(&out[20]), 2u);
  zt_put_be16(args.data(), S_ID);
  zt_put_be16(args.data() + 2, NPROCS);   // outside the service
  ASSERT_TRUE(call(P_PROBE, args, &out));
  EXPECT_EQ(std::int32_t(zt_get_be32(&out[0])), -1);

  // and the client's, per import
  zt_proc_metrics m{};
  // The result is 1 when there are counts, 0 when the procedure was not called through this
  // import, and -1 for an id that is no import, as 77 below.
  ASSERT_EQ(zt_client_metrics(dtest, P_ECHO, &m), 1);
  EXPECT_EQ(m.calls, 6u);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.codes[0].errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
  EXPECT_EQ(m.codes[0].code, ZTE_BADPROCID);
  ASSERT_EQ(zt_client_metrics(dtest, P_FAIL, &m), 1);
  EXPECT_EQ(m.failures, 2u);
  EXPECT_EQ(m.codes[0].errtype, ZT_ET_REMOTE + ZT_ET_APPL);
  ASSERT_EQ(zt_client_metrics(dtest, P_SLEEP, &m), 1);
  EXPECT_GE(m.latency_us, 30000u);
  EXPECT_EQ(zt_client_metrics(dtest, P_SET, &m), 0);
  EXPECT_EQ(m.calls, 0u);
  EXPECT_EQ(zt_client_metrics(77, 0, &m), -1);
}

// The latency runs from the send, so the 20 ms nap shows in it although the client does not wait
// inside zt_send_call.
TEST_F(Describe, AsynchronousCallsCountFromSendToReply) {
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + 4));
  zt_put_be32(buf + ZT_CALLHDR_LEN, 20);
  ASSERT_GE(zt_send_call(ZT_RPC_CALL, dtest, P_SLEEP, RANDOM[P_SLEEP], buf, ZT_CALLHDR_LEN + 4), 0);
  zt_proc_metrics m{};
  EXPECT_EQ(zt_client_metrics(dtest, P_SLEEP, &m), 0) << "counted once its reply is taken";
  std::uint8_t* r = zt_get_reply(0, dtest);
  ASSERT_NE(r, nullptr) << zt_perrorstr();
  zt_deallocate(r);
  ASSERT_EQ(zt_client_metrics(dtest, P_SLEEP, &m), 1);
  EXPECT_EQ(m.calls, 1u);
  EXPECT_EQ(m.failures, 0u);
  EXPECT_GE(m.latency_us, 20000u);
}

TEST_F(Describe, APrivateInstanceCountsFromItsFork) {
  TearDown();
  server = start(false, true);
  ASSERT_NE(server.port, 0);
  rx_settmo(3, 100);
  ASSERT_GE(import_service("dtest", "127.0.0.1", server.port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                           0, 5, 0777, 0, 0, 0, 20, S_ID, &dtest), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(P_ECHO, be32(i)));   // the main server's
  // Keeps the id of the shared import, because the next import_service stores the private one in
  // dtest, where call() looks for it.
  int shared = dtest;
  ASSERT_GE(import_service("dtest", "127.0.0.1", server.port, 0, 0, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                           0, 5, 0777, 0, 0, 0, 20, S_ID, &dtest), 0) << zt_perrorstr();
  ASSERT_TRUE(call(P_ECHO, be32(9)));   // the instance's one call
  // peer_port is in network byte order while server.port is in host order. After the first call it
  // is the instance's own port, which must differ from the main server's.
  const std::uint16_t instance_port = ntohs(zt_sgetptr(dtest)->rxcall.peer_port);
  ASSERT_NE(instance_port, server.port);

  // metric() asks through info, so info is pointed first at the instance and then at the main
  // server to compare their counts.
  info = import_ztinfo("127.0.0.1", instance_port, 5);
  ASSERT_GE(info, 0);
  EXPECT_EQ(metric(ztinfo_served, S_ID, P_ECHO).calls, 1u) << "the instance counts its own calls only";
  info = import_ztinfo("127.0.0.1", server.port, 5);
  ASSERT_GE(info, 0);
  EXPECT_EQ(metric(ztinfo_served, S_ID, P_ECHO).calls, 3u) << "the main server keeps its counts";
  EXPECT_EQ(metric(ztinfo_served, 650, 1).calls, 1u) << "and counts the newserv that made the instance";
  zt_proc_metrics m{};
  ASSERT_EQ(zt_client_metrics(shared, P_ECHO, &m), 1);
  EXPECT_EQ(m.calls, 3u);
  ASSERT_EQ(zt_client_metrics(dtest, P_ECHO, &m), 1);
  EXPECT_EQ(m.calls, 1u);
  // released, the instance ends and the main server reaps it before TearDown ends the main one
  free_service(dtest);
  // The port can be bound once the instance has closed its socket, so a successful bind shows that
  // it has ended. Tried each 10 ms for up to 3 s, longer than the instance's call time-out of 2 s.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(instance_port);
  for (int waited = 0; waited < 3000 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; waited += 10)
    usleep(10000);
  close(probe);
  usleep(50000);   // the main server's pass that reaps it
}

TEST_F(Describe, CountingOffCountsNothingAndResetForgets) {
  ASSERT_TRUE(call(P_ECHO, be32(1)));
  set(SET_METRICS, 0);
  // Each process has its own flag: set() reaches the server's, this line the client's. Both are
  // off for the three calls, so each side still shows the one call made before.
  zt_metrics_on = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(P_ECHO, be32(1)));
  zt_metrics_on = 1;
  set(SET_METRICS, 1);
  EXPECT_EQ(metric(ztinfo_served, S_ID, P_ECHO).calls, 1u);
  zt_proc_metrics m{};
  ASSERT_EQ(zt_client_metrics(dtest, P_ECHO, &m), 1);
  EXPECT_EQ(m.calls, 1u);

  set(SET_RESET, 0);
  EXPECT_FALSE(metric(ztinfo_served, S_ID, P_ECHO).found);
  // The server's reset left the client's counts alone; this one clears them.
  zt_metrics_reset();
  EXPECT_EQ(zt_client_metrics(dtest, P_ECHO, &m), 0);
}

TEST_F(Describe, AProcessThatCallsAndServesShowsItsImportsToo) {
  // this process exports too: its own ztinfo tells the calls it made, with the server called
  int sid = -1;
  // Exporting a service gives this process metrics pages of its own. No call is made to it, and
  // the import in dtest still leads to the forked server.
  ASSERT_GE(export_service("dtest", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60, 30, 0777, 0,
                           0, 0, 20, PROCEDURES, NPROCS, PERMISSION, RANDOM, S_ID, &sid), 0);
  zt_describe_service(dtest, nullptr, NAMES, NPROCS);   // names of the import's metrics
  ASSERT_TRUE(call(P_ECHO, be32(1)));
  // the series the metrics pages give, read in this process
  ztinfo_series_page page{};
  // Called directly as a function, not over the network, so it reads this process's counts. The
  // few series fit in one page, hence ztinfo_end at once.
  EXPECT_EQ(ztinfo_do_metrics(0, &page), ztinfo_end);
  bool found = false;
  for (int i = 0; i < page.count; ++i) {
    const ztinfo_series& e = page.items[i];
    if (e.role != ztinfo_called || e.number != S_ID) continue;
    found = true;
    EXPECT_STREQ(e.name, "echo");
    EXPECT_EQ(std::string(e.peer), "127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(e.calls, 1u);
  }
  EXPECT_TRUE(found);
  ztinfo_free_series_page(&page);
}

// ---- ztcall's questions to the server

#ifdef ZTCALL_PATH
using tooltest::tool_run;
tool_run ztcall(const std::vector<std::string>& args) { return tooltest::run_tool(ZTCALL_PATH, args); }

class DescribeTool : public Describe {
 protected:
  std::string port() const { return std::to_string(server.port); }
  // Puts the time-out and the server's address in front of the question, the order ztcall expects.
  tool_run ask(std::vector<std::string> args) {
    args.insert(args.begin(), {"-t", "3000", "127.0.0.1", port()});
    return ztcall(args);
  }
};

TEST_F(DescribeTool, ListDescribeAndHealthOfAServerThatHasThem) {
  tool_run r = ask({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("service ztr 650: 5 procedures, serving\n  procedure 0 check 12: util\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("service dtest 4800: 6 procedures, serving\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  procedure 1 check 4802: fail\n"), std::string::npos) << r.out;

  r = ask({"describe", "dtest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, TEXT);
  EXPECT_EQ(ask({"describe", "4800"}).out, TEXT) << "by number too";
  r = ask({"describe", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exports no service \"nosuch\""), std::string::npos) << r.err;

  r = ask({"health"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ztr serving\nztinfo serving\ndtest serving\n");
  set(SET_HEALTH, ZT_HEALTH_NOT_SERVING);
  r = ask({"health"});
  // Status 5 says that the server answered and a service asked about is not serving. Asked about
  // ztr alone, the tool gives 0 although dtest is still down.
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.out.find("dtest not serving\n"), std::string::npos) << r.out;
  r = ask({"health", "ztr"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ztr serving\n");
  EXPECT_EQ(ask({"health", "dtest"}).status, 5);
}

TEST_F(DescribeTool, CallsWithoutAnInterfaceFileFromTheServersOwnText) {
  // ztcall fetches the text from the server and takes the types and check value from it, so this
  // also proves that TEXT agrees with RANDOM and PROCEDURES.
  tool_run r = ask({"dtest.echo", "{\"v\": 77}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"result\":77}\n");
  r = ask({"4800.echo", "{\"v\": -5}"});   // the service by its number
  EXPECT_EQ(r.out, "{\"result\":-5}\n") << r.err;
  r = ask({"echo", "{\"v\": 1}"});
  // Without an interface file a bare procedure name does not say which service's text to fetch, so
  // the tool ends with its usage status, 2.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("SERVICE.PROCEDURE"), std::string::npos) << r.err;

  // an application error gets the tool's line below the report
  r = ask({"dtest.fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nztcall: application error code 42 from the server\n"), std::string::npos) << r.err;

  // without the service's text: the file is needed
  set(SET_DESCRIBE, 0);
  r = ask({"dtest.echo", "{\"v\": 1}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds no interface text for \"dtest\" (its description is off)"), std::string::npos) << r.err;
  r = ask({"describe", "dtest"});
  EXPECT_EQ(r.status, 1);
  r = ask({"list"});
  EXPECT_EQ(r.status, 0);
  // The line ends right after the check value, since the name went away together with the text.
  EXPECT_NE(r.out.find("service dtest 4800: 6 procedures, serving, no interface text\n  procedure 0 check 4801\n"),
            std::string::npos) << r.out;
}

TEST_F(DescribeTool, AServerWithoutItIsToldApart) {
  set(SET_DESCRIPTION, 0);   // answers as a server without ztinfo: code 3
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"describe", "dtest"}, {"health"},
                                               {"dtest.echo", "{\"v\": 1}"}}) {
    SCOPED_TRACE(args[0]);
    const tool_run r = ask(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("server does not offer this"), std::string::npos) << r.err;
    // A refusal writes nothing to standard output, so a script that reads it gets no half answer.
    EXPECT_EQ(r.out, "");
  }
  // no server at all, and an address of another family
  Server gone = start();
  // The port is noted before the server is stopped, to have an address where nothing answers.
  // Status 3 then sets an unreachable server apart from one that refuses, which gives 1.
  const std::string gone_port = std::to_string(gone.port);
  stop(gone);
  tool_run r = ztcall({"-t", "300", "127.0.0.1", gone_port, "list"});
  EXPECT_EQ(r.status, 3) << r.err;
  // The port is that of the running server, so the failure comes from the address family and not
  // from a missing server.
  r = ztcall({"-t", "300", "::1", port(), "health"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("\nztcall: IPv6 is not supported\n"), std::string::npos) << r.err;
}
#endif

}  // namespace
