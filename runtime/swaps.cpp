// swaps: byte reversal of header fields that arrive in another machine's order.
#include "runtime/zt_internal.h"

std::uint16_t swapas(std::uint16_t v) { return __builtin_bswap16(v); }

std::uint32_t swapal(std::uint32_t v) { return __builtin_bswap32(v); }
