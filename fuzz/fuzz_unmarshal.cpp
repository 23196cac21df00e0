// fuzz_unmarshal: strings and statistics records read from arbitrary bytes. Reading from the
// bytes given is bounded by them; what is read comes out again unchanged when written back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/zt_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int32_t avail = std::int32_t(size > 100000 ? 100000 : size);
  // The bounded reader: never past `avail` bytes; a whole string comes back as it went.
  char* s = nullptr;
  const std::int32_t got = internalize_string_n(&s, data, avail);
  if (got > avail) std::abort();
  if (s) {
    const std::int32_t need = sizeof_string(&s);
    std::vector<std::uint8_t> out(std::size_t(need) + 1, 0xEE);
    if (externalize_string(&s, out.data()) != need || out[std::size_t(need)] != 0xEE) std::abort();
    char* back = nullptr;
    if (internalize_string(&back, out.data()) != need || !back || std::strcmp(back, s) != 0)
      std::abort();
    zt_deallocate(back);
    zt_deallocate(s);
  }
  // The unbounded readers, given what their callers guarantee: the whole string is there.
  if (size >= 2 && std::size_t(zt_get_be16(data)) + 2 <= size) {
    char* t = nullptr;
    if (internalize_string(&t, data) != zt_get_be16(data) + 2) std::abort();
    if (t) {
      std::vector<char> ref(zt_get_be16(data));
      char* r = ref.data();
      internalize_string_ref(&r, data);
      if (std::strcmp(r, t) != 0) std::abort();
      zt_deallocate(t);
    }
  }
  // Statistics records: 24 and 52 bytes, read and written back byte for byte.
  if (size >= 24) {
    type1 r1{};
    std::uint8_t b1[24];
    if (internalize__type1_ztr(&r1, data) != 24 || externalize__type1_ztr(&r1, b1) != 24 ||
        std::memcmp(b1, data, 24) != 0)
      std::abort();
  }
  if (size >= 52) {
    type2 r2{};
    std::uint8_t b2[52];
    if (internalize__type2_ztr(&r2, data) != 52 || externalize__type2_ztr(&r2, b2) != 52 ||
        std::memcmp(b2, data, 52) != 0)
      std::abort();
  }
  return 0;
}
