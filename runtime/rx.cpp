// rx: the protocol switch tables p_rx and p_null. Each slot holds a function of its own type, so
// nothing is ever called through a mismatched pointer; slots a transport lacks do zt_pdummy's work.
#include "runtime/zt_internal.h"

int zt_pdummy(void) { return 0; }

int zt_dglobal(void) { return 0; }

static int no_ioctl(std::int32_t, std::int32_t, std::int32_t, void*, std::int32_t) { return zt_pdummy(); }
static void no_cleanup() { zt_pdummy(); }
static int no_peeraddr(std::int32_t, std::uint32_t*, std::uint16_t*) { return zt_pdummy(); }

const zt_protocol p_null[1] = {{
    .pnum = 0, .pname = "ZT_P_NULL", .unused = {},
    .op5 = zt_pdummy, .op6 = zt_pdummy, .op7 = zt_pdummy,
    .p_ioctl = no_ioctl,
    .op9 = zt_pdummy, .op10 = zt_pdummy, .op11 = zt_pdummy, .op12 = zt_pdummy, .op13 = zt_pdummy,
    .op14 = zt_pdummy,
    .p_cleanup = no_cleanup,
    .p_peeraddr = no_peeraddr,
}};

const zt_protocol p_rx[1] = {{
    .pnum = 3, .pname = "ZT_P_RX", .unused = {},
    .op5 = zt_pdummy, .op6 = zt_pdummy, .op7 = zt_pdummy,
    .p_ioctl = no_ioctl,
    .op9 = zt_pdummy, .op10 = zt_pdummy, .op11 = zt_pdummy, .op12 = zt_pdummy, .op13 = zt_pdummy,
    .op14 = zt_pdummy,
    .p_cleanup = rx_garbage_collect,
    .p_peeraddr = no_peeraddr,
}};
