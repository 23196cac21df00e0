// zt_alloc: the allocation wrappers for every buffer that passes between the runtime's parts.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "runtime/zt_internal.h"

// Hands out and takes back heap blocks on the owning thread only, keeping one shared count of
// those still out.
static constexpr const char* MODULE = "zt_alloc";

std::int32_t zt_live_blocks = 0;
// A replacement must return memory that std::free accepts, since zt_deallocate calls that
// directly.
void* (*zt_malloc)(std::size_t) = std::malloc;

void* zt_allocate(std::int32_t size) {
  if (!zt_owner_ok()) return nullptr;
  if (size <= 0) return nullptr;   // record untouched
  // Widening before adding keeps 2147483647 from overflowing; 7 becomes 8, and 8 stays 8.
  const std::size_t rounded = (std::size_t(size) + 1) & ~std::size_t(1);   // odd sizes go up by one
  void* p = zt_malloc(rounded);
  if (!p) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_ALLOC, "malloc()", MODULE, 39);
    return nullptr;
  }
  ++zt_live_blocks;
  if (zt_tracing(zttrace.a))
    std::fprintf(stderr, "malloc %d at %" PRIxPTR "\n", int(rounded),
                 reinterpret_cast<std::uintptr_t>(p));
  return p;
}

int zt_deallocate(void* p) {
  if (!zt_owner_ok()) return -1;
  // Unlike with std::free, null is an error here, and the count stays unchanged.
  if (!p) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_ALLOC, "free()", MODULE, 58);
    return -1;
  }
  if (zt_tracing(zttrace.a))
    std::fprintf(stderr, "dealloc at %" PRIxPTR "\n", reinterpret_cast<std::uintptr_t>(p));
  std::free(p);
  --zt_live_blocks;
  return 0;
}
