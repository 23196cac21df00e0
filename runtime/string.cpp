// string: strings in message data, a 16-bit length (terminator included, most significant byte
// first) and the characters with their terminating zero byte.
#include <cstring>

#include "runtime/zt_internal.h"

// n is 16 bits wide: longer strings travel cut to this many characters, so that the size and the
// bytes written always agree.
static constexpr std::size_t MAX_CHARS = 65534;

static std::size_t chars_of(const char* s) { return strnlen(s, MAX_CHARS); }

std::int32_t sizeof_string(char* const* s) {
  if (!s || !*s) return 2;
  return std::int32_t(chars_of(*s) + 3);
}

std::int32_t externalize_string(char* const* s, std::uint8_t* out) {
  if (!s || !*s) {
    zt_put_be16(out, 0);
    return 2;
  }
  const std::size_t len = chars_of(*s);
  std::uint8_t* p = zt_put_be16(out, std::uint16_t(len + 1));
  std::memcpy(p, *s, len);
  p[len] = 0;
  return std::int32_t(len + 3);
}

// Copies n bytes of message text, stopping after a zero byte and filling the rest with zeros;
// byte n - 1 is always the terminator, so a text without one is cut, never read past n.
static void copy_text(char* to, const std::uint8_t* from, std::size_t n) {
  std::strncpy(to, reinterpret_cast<const char*>(from), n);
  to[n - 1] = '\0';
}

std::int32_t internalize_string(char** s, const std::uint8_t* in) {
  const std::uint16_t n = zt_get_be16(in);
  if (n == 0) {
    *s = nullptr;
    return 2;
  }
  char* copy = static_cast<char*>(zt_allocate(n));
  if (copy) copy_text(copy, in + 2, n);
  *s = copy;   // null with the allocator's error record when memory ran out
  return n + 2;
}

std::int32_t internalize_string_ref(char** s, const std::uint8_t* in) {
  const std::uint16_t n = zt_get_be16(in);
  if (n != 0 && *s) copy_text(*s, in + 2, n);
  return n + 2;
}

std::int32_t internalize_string_n(char** s, const std::uint8_t* in, std::int32_t avail) {
  if (!in || avail < 2) {
    *s = nullptr;   // not even the length is there
    return -1;
  }
  const std::uint16_t n = zt_get_be16(in);
  if (n == 0) {
    *s = nullptr;
    return 2;
  }
  const bool whole = n <= avail - 2;
  const std::size_t there = whole ? n : std::size_t(avail - 2);   // what arrived of the text
  // one byte more than what arrived, so that a cut text keeps every byte received
  const std::size_t size = whole ? there : there + 1;
  char* copy = static_cast<char*>(zt_allocate(std::int32_t(size)));
  if (copy) {
    std::memset(copy, 0, size);
    std::memcpy(copy, in + 2, there);
    copy[size - 1] = '\0';
  }
  *s = copy;
  return whole ? n + 2 : -1;
}
