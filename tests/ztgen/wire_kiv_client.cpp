// wire_kiv_client: calls every client stub of "kiv" through the recording boundary and writes
// what went out and what each stub made of every reply: whole, cut at each length, and failed.
// Linked with the generated stubs; the output must be the transcript wire_kiv_client.expected,
// recorded from the hand-written stubs that the programs used before.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "tests/ztgen/wire_harness.h"

namespace {

template <typename T>
std::string hex(T v) {
  unsigned long long u = 0;
  std::memcpy(&u, &v, sizeof v);
  char s[32];
  std::snprintf(s, sizeof s, "%0*llx", int(2 * sizeof v), u);
  return s;
}
template <typename T>
T from_bits(unsigned long long u) {
  T v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

struct stub_case {
  const char* name;
  int reply_len;                       // reply data of the whole reply
  std::function<std::string()> call;   // makes the call, gives result and 'out' values
};

}  // namespace

int main() {
  std::printf("import_kiv -> %d\n", import_kiv("server1", std::uint16_t(67343)));
  const stub_case cases[] = {
      {"charx", 2, [] { std::uint8_t o = 0x5a; const auto r = charx(0x81, &o); return hex(r) + " " + hex(o); }},
      {"char2", 2, [] { std::uint8_t o = 0x5a; const auto r = char2(0x7f, &o); return hex(r) + " " + hex(o); }},
      {"short2", 4, [] { std::int16_t o = 0x5a; const auto r = short2(-32383, &o); return hex(r) + " " + hex(o); }},
      {"long2", 8, [] { std::int32_t o = 0x5a; const auto r = long2(-2122153084, &o); return hex(r) + " " + hex(o); }},
      {"ushort2", 4, [] { std::uint16_t o = 0x5a; const auto r = ushort2(0x8182, &o); return hex(r) + " " + hex(o); }},
      {"ulong2", 8, [] { std::uint32_t o = 0x5a; const auto r = ulong2(0x81828384u, &o); return hex(r) + " " + hex(o); }},
      {"usspx", 4, [] { std::uint16_t o = 0x5a; const auto r = usspx(0x1234, &o); return hex(r) + " " + hex(o); }},
      {"ulspx", 8, [] { std::uint32_t o = 0x5a; const auto r = ulspx(0x12345678u, &o); return hex(r) + " " + hex(o); }},
      {"float2", 10,
       [] {
         float o = 0.5f;
         std::int16_t st = 7;
         const float r = float2(from_bits<float>(0x40490fdbu), &o, &st);
         return hex(r) + " " + hex(o) + " " + hex(st);
       }},
      {"double2", 18,
       [] {
         double o = 0.5;
         std::int16_t st = -7;
         const double r = double2(from_bits<double>(0x400921fb54442d18ull), &o, &st);
         return hex(r) + " " + hex(o) + " " + hex(st);
       }},
  };
  for (const stub_case& c : cases) {
    std::vector<std::uint8_t> reply;
    for (int i = 0; i < c.reply_len; ++i) reply.push_back(std::uint8_t(0x81 + i));   // every byte its own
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
  std::printf("bind_kiv -> %d\n", bind_kiv(5));
  std::printf("bind_kiv -> %d\n", bind_kiv(WIRE_SID));
  std::printf("free_kiv -> %d\n", free_kiv(WIRE_SID));
  wire_reply({1, 2});
  std::uint8_t o = 0;
  std::printf("after free: %u", unsigned(char2(1, &o)));
  std::printf("\n");
  return 0;
}
