// wire_ztr_client: calls every client stub of the control service through the recording boundary
// and writes what went out and what each stub made of every reply: whole, cut at each length, and
// failed. Linked with the generated stubs; the output must be the transcript
// wire_ztr_client.expected, recorded from the hand-written stubs that the runtime used before.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/zt_runtime.h"
#include "tests/ztgen/wire_harness.h"

namespace {

struct stub_case {
  const char* name;
  int reply_len;   // 0: a call without result, sent with zt_send_call
  std::function<std::string()> call;
};

std::string record(const type2& r) {
  char s[256];
  std::snprintf(s, sizeof s, "%x %x %x %x %x %x %x [%x %x %x %x %x %x] %x %x", r.imports, r.exports, r.spawned,
                r.spare16, unsigned(r.calls_sent), unsigned(r.call_bytes_sent), unsigned(r.reply_bytes_received),
                unsigned(r.served.spare32), unsigned(r.served.calls), unsigned(r.served.replies),
                unsigned(r.served.messages), unsigned(r.served.oneway_calls), unsigned(r.served.unreliable_calls),
                unsigned(r.call_bytes_received), unsigned(r.reply_bytes_sent));
  return s;
}

}  // namespace

int main() {
  std::printf("import_ztr -> %d\n", import_ztr("server1", 1807, 9));
  const stub_case cases[] = {
      {"ztr_util", 4, [] { return std::to_string(ztr_util(-5)); }},
      {"ztr_newserv", 2, [] { return std::to_string(ztr_newserv(0x7fff0001)); }},
      {"ztr_zt_stat", 56,
       [] {
         type2 rec;
         std::memset(&rec, 0x5a, sizeof rec);
         const std::int32_t r = ztr_zt_stat(9, &rec);
         return std::to_string(r) + " " + record(rec);
       }},
  };
  for (const stub_case& c : cases) {
    std::vector<std::uint8_t> reply;
    for (int i = 0; i < c.reply_len; ++i) reply.push_back(std::uint8_t(0x81 + i));
    wire_reply(reply);
    std::printf("%s whole -> %s\n", c.name, c.call().c_str());
    for (int k = 0; k < c.reply_len; ++k) {
      wire_reply(std::vector<std::uint8_t>(reply.begin(), reply.begin() + k));
      wire_clear_error();
      std::printf("%s cut %d -> %s", c.name, k, c.call().c_str());
      wire_print_error();
      std::printf("\n");
    }
    wire_fail();
    wire_clear_error();
    std::printf("%s failed -> %s", c.name, c.call().c_str());
    wire_print_error();
    std::printf("\n");
  }
  wire_send_result(41);
  std::printf("ztr_freeserv -> %d\n", int(ztr_freeserv(2)));
  wire_send_result(-1);
  std::printf("ztr_stat_req -> %d\n", int(ztr_stat_req(0, -3, 65535)));
  std::printf("bind_ztr -> %d\n", bind_ztr(5));
  std::printf("bind_ztr -> %d\n", bind_ztr(WIRE_SID));
  std::printf("free_ztr -> %d\n", free_ztr(WIRE_SID));
  std::printf("_ztr_import %d\n", int(_ztr_import));
  return 0;
}
