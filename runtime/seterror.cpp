// seterror: the error record for code outside the runtime (generated stubs, applications).
#include <cstring>

#include "runtime/zt_internal.h"

void zt_set_error(int type, int code, const char* text, const char* file, int line) {
  zt_seterr(type, code, text, file, line);
}

// The text is copied, so that an implementation may fail with a text of its own making; the
// dispatcher writes it into the error reply after the implementation has returned.
int zt_fail(std::int32_t code, const char* text) {
  static char* kept = nullptr;
  if (kept) zt_deallocate(kept);
  kept = nullptr;
  const std::size_t n = text ? std::strlen(text) : 0;
  if (text && n < 65535) {   // a text that a reply can carry whole
    kept = static_cast<char*>(zt_allocate(std::int32_t(n + 1)));
    if (kept) std::memcpy(kept, text, n + 1);
  }
  zt_seterr(ZT_ET_APPL, code, kept ? kept : "", "seterror", 21);
  return -1;
}
