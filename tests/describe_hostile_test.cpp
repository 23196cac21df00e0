// describe_hostile_test: ztcall and ztrstat against a server whose "ztinfo" lies (label
// security). The server exports a service numbered 651 of its own, which takes the built-in's
// place, and answers with lists that never end or go back, interface texts that are too long,
// stop short, import local files, carry a terminal's control bytes or describe another service,
// and names that are not fit to show. ztcall refuses each lie with a message and exit status 1,
// soon, and never reads a local file for the server; names are shown safely.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ztinfo.h>

#include "include/zt_runtime.h"
#include "rx/rx_internal.h"
#include "tests/fork_server.h"
#include "tests/tool_run.h"

namespace {

enum lie : int { L_HUGE, L_SHORT, L_IMPORT, L_OTHER, L_CONTROL, L_BACK, L_EMPTY_PAGES, L_NPROCS, L_NAMES, L_SLOW };

// Names that a terminal, a JSON reader or an OpenMetrics parser would trip on.
char g_nasty[] = "x\"q\\b\nl\x1b]0;owned\x07\xff\xc3Zend";
int g_lie = L_HUGE;

const char* text_of(int l) {
  switch (l) {
    case L_IMPORT: return "import \"/etc/passwd\";\nservice dtest 4800 {\n  procedure 0 check 1: void p();\n}\n";
    case L_OTHER: return "service other 4801 {\n  procedure 0 check 1: void p();\n}\n";
    case L_CONTROL: return "service dtest 4800 {\n  \x1b]0;owned\x07procedure 0 check 1: void p();\n}\n";
    case L_NPROCS: return "service dtest 4800 {\n  procedure 0 check 1: void p();\n  procedure 1 check 2: void q();\n}\n";
    default: return "service dtest 4800 {\n  procedure 0 check 1: void p();\n}\n";
  }
}

std::uint8_t* reply_of(std::int32_t n, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + n;
  auto* r = static_cast<std::uint8_t*>(zt_allocate(*len));
  if (r) std::memset(r, 0, std::size_t(*len));
  return r;
}

// services(from): dtest 4800, described; or lists that do not go on.
int f_services(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::uint16_t from = zt_get_be16(data);
  ztinfo_service_page page{};
  static char name[] = "dtest";
  if (g_lie != L_EMPTY_PAGES && from <= 4800)
    page.items[page.count++] = {g_lie == L_NAMES ? g_nasty : name, 4800, 1, 1, ztinfo_serving};
  std::int32_t next = ztinfo_end;
  if (g_lie == L_BACK) next = from == 0 ? 4800 : 100;   // on, then back
  if (g_lie == L_EMPTY_PAGES) next = from + 1;           // nothing, for ever
  const std::int32_t n = ztinfo_sizeof_service_page(&page);
  if (!(*reply = reply_of(4 + n, len))) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, std::uint32_t(next));
  ztinfo_externalize_service_page(&page, *reply + ZT_REPLYHDR_LEN + 4);
  return 0;
}
int f_procedures(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  ztinfo_procedure_page page{};
  static char name[] = "p";
  page.items[page.count++] = {0, 1, g_lie == L_NAMES ? g_nasty : name};
  const std::int32_t n = ztinfo_sizeof_procedure_page(&page);
  if (!(*reply = reply_of(4 + n, len))) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, std::uint32_t(ztinfo_end));
  ztinfo_externalize_procedure_page(&page, *reply + ZT_REPLYHDR_LEN + 4);
  return 0;
}
// interface_text(service, offset): the text of the lie, or a length it never gives.
int f_text(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::uint32_t offset = zt_get_be32(data + 2);
  const std::string t = text_of(g_lie);
  std::int32_t total = std::int32_t(t.size());
  std::string chunk = offset < t.size() ? t.substr(offset, 960) : "";
  if (g_lie == L_HUGE) {
    total = 100000000;
    chunk.assign(960, 'x');
  }
  if (g_lie == L_SHORT) {
    total = 5000;
    chunk = offset == 0 ? t : "";
  }
  if (!(*reply = reply_of(4 + 4 + std::int32_t(chunk.size()), len))) return -1;
  std::uint8_t* p = zt_put_be32(*reply + ZT_REPLYHDR_LEN, std::uint32_t(total));
  p = zt_put_be32(p, std::uint32_t(chunk.size()));
  std::memcpy(p, chunk.data(), chunk.size());
  return 0;
}
int f_health(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  if (!(*reply = reply_of(4, len))) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, ztinfo_serving);
  return 0;
}
int f_metrics(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ztinfo_series_page page{};
  static char plain[] = "dtest";
  if (g_lie == L_NAMES || g_lie == L_SLOW) {
    ztinfo_series& e = page.items[page.count++];
    e = ztinfo_series{};
    e.role = ztinfo_served;
    e.service = g_lie == L_NAMES ? g_nasty : plain;
    e.number = 4800;
    e.proc = std::uint16_t(zt_get_be32(data));
    e.name = g_lie == L_NAMES ? g_nasty : nullptr;
    e.calls = 3;
    e.latency.items[e.latency.count++] = ztinfo_bucket{4, 3};
    e.latency_us = 30;
  }
  std::int32_t next = ztinfo_end;
  if (g_lie == L_SLOW) {   // each page in good time, and always one more
    usleep(600000);
    next = std::int32_t(zt_get_be32(data)) + 1;
  }
  const std::int32_t n = ztinfo_sizeof_series_page(&page);
  if (!(*reply = reply_of(4 + n, len))) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, std::uint32_t(next));
  ztinfo_externalize_series_page(&page, *reply + ZT_REPLYHDR_LEN + 4);
  return 0;
}
const zt_procedure FAKE[5] = {f_services, f_procedures, f_text, f_health, f_metrics};
const std::uint16_t PERMISSION[5] = {1, 1, 1, 1, 1};
const std::int32_t RANDOM[5] = {651000, 651001, 651002, 651003, 651004};   // as the real one
int p_p(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  *reply = reply_of(0, len);
  return 0;
}
const zt_procedure DTEST[2] = {p_p, p_p};
const std::int32_t DTEST_RANDOM[2] = {1, 2};

using Server = ForkedServer;

Server start(int lie) {
  return fork_server([=](int port_fd) {
    alarm(60);
    g_lie = lie;
    int sid = -1, fake = -1;
    if (export_service("dtest", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60, 30, 0777, 0, 0,
                       0, 20, DTEST, 1, PERMISSION, DTEST_RANDOM, 4800, &sid) < 0 ||
        export_service("ztinfo", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60, 30, 0777, 0, 0,
                       0, 20, FAKE, 5, PERMISSION, RANDOM, ZT_INFO_S_ID, &fake) < 0)
      _exit(90);
    const std::uint16_t port = zt_sgetptr(sid)->rxport;
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(91);
    close(port_fd);
    zt_serverloop(200, p_rx, 0, 0);
    _exit(92);
  });
}

struct lie_case {
  int lie;
  std::vector<std::string> ask;   // after HOST PORT
  const char* says;               // on standard error
};

TEST(DescribeHostile, ZtcallRefusesWhatALyingServerSaysOfItself) {
  const lie_case cases[] = {
      {L_HUGE, {"describe", "dtest"}, "an interface text of 100000000 bytes"},
      {L_SHORT, {"dtest.p"}, "the interface text stops short of its length"},
      {L_IMPORT, {"dtest.p"}, "imports are not allowed here"},
      {L_OTHER, {"dtest.p"}, "does not match its service"},
      {L_CONTROL, {"dtest.p"}, "does not parse"},
      {L_NPROCS, {"dtest.p"}, "does not match its service"},
      {L_BACK, {"list"}, "a bad reply: the services are not in the order of their numbers"},
      {L_EMPTY_PAGES, {"health"}, "the list of services does not go on"},
  };
  for (const lie_case& c : cases) {
    SCOPED_TRACE(c.says);
    Server s = start(c.lie);
    ASSERT_NE(s.port, 0);
    std::vector<std::string> args{"-t", "2000", "127.0.0.1", std::to_string(s.port)};
    args.insert(args.end(), c.ask.begin(), c.ask.end());
    const auto t0 = std::chrono::steady_clock::now();
    const tooltest::tool_run r = tooltest::run_tool(ZTCALL_PATH, args);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("root:"), std::string::npos) << "a local file read for the server";
    EXPECT_LT(ms.count(), 10000);
  }
}

// Whether s is valid UTF-8 without a byte a terminal acts on (but line ends).
bool shows_safely(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : 9;
    if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    if (n == 0 && ((c < 0x20 && c != '\n') || c == 0x7f)) return false;
    i += n + 1;
  }
  return true;
}

// Service and procedure names that carry a terminal's control bytes, a line feed, quotes and
// bytes that are not UTF-8: every tool shows them with '?' in their place, so that they move no
// terminal, break no line, and keep JSON and OpenMetrics readable (before, ztcall list and health
// wrote them as they came, and one such name made ztrstat's and the exporter's whole OpenMetrics
// text invalid UTF-8).
TEST(DescribeHostile, NamesOfTheServersAreShownSafely) {
  Server s = start(L_NAMES);
  ASSERT_NE(s.port, 0);
  const std::string port = std::to_string(s.port);
  const std::string shown = "x\"q\\b?l?]0;owned???Zend";
  struct run_case {
    const char* tool;
    std::vector<std::string> args;
    std::string says;   // on standard output
  } cases[] = {
      {ZTCALL_PATH, {"-t", "2000", "127.0.0.1", port, "list"}, "service " + shown + " 4800"},
      {ZTCALL_PATH, {"-t", "2000", "127.0.0.1", port, "health"}, shown + " serving"},
      {ZTRSTAT_PATH, {"-t", "2", "-p", "127.0.0.1", port}, "served " + shown + "." + shown},
      {ZTRSTAT_PATH, {"-t", "2", "-p", "--json", "127.0.0.1", port}, "\"service\":\"x\\\"q\\\\b?l?]0;owned???Zend\""},
      {ZTRSTAT_PATH, {"-t", "2", "--openmetrics", "127.0.0.1", port},
       "zt_server_calls_total{service=\"x\\\"q\\\\b?l?]0;owned???Zend\",procedure=\"x\\\"q\\\\b?l?]0;owned???Zend\"} 3\n"},
  };
  for (const run_case& c : cases) {
    std::string line = c.tool;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const tooltest::tool_run r = tooltest::run_tool(c.tool, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(shows_safely(r.out)) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
}

// A server that answers each page of its metrics within the call time-out, and always has one
// more: the read of its metrics ends after about the time-out (before, 4096 pages of 0.6 s held
// ztrstat, and the exporter's every scrape of every server, for some 40 minutes).
TEST(DescribeHostile, SlowPagesHoldNoReadForLong) {
  Server s = start(L_SLOW);
  ASSERT_NE(s.port, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const tooltest::tool_run r =
      tooltest::run_tool(ZTRSTAT_PATH, {"-t", "2", "--openmetrics", "127.0.0.1", std::to_string(s.port)});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(ms.count(), 8000);
  EXPECT_NE(r.err.find("the metrics did not come within 2000 ms"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("zt_served_calls_total "), std::string::npos) << "the statistics are there";
  EXPECT_EQ(r.out.find("zt_server_calls_total"), std::string::npos) << "what came of the metrics is left out";
}

TEST(DescribeHostile, DescribeShowsNoControlBytesOfTheServers) {
  Server s = start(L_CONTROL);
  ASSERT_NE(s.port, 0);
  const tooltest::tool_run r =
      tooltest::run_tool(ZTCALL_PATH, {"-t", "2000", "127.0.0.1", std::to_string(s.port), "describe", "dtest"});
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_NE(r.out.find("?]0;owned?procedure 0"), std::string::npos) << r.out;
}

}  // namespace
