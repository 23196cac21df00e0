// rx_util: RX settings, error texts and the diagnostic printouts.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "rx/rx_internal.h"

int rx_settmo(int retry_limit, int base_tmo) {
  if (unsigned(retry_limit) > 4 || base_tmo < 10 || base_tmo > 4000) return -1;   // record untouched
  rx.retry_limit = retry_limit;
  rx.base_tmo = base_tmo;
  return 0;
}

void rx_gettmo(int* retry_limit, int* base_tmo) {
  *retry_limit = rx.retry_limit;
  *base_tmo = rx.base_tmo;
}

// RX writes no trace output of its own; the switch is accepted for the test client's option.
void rx_trace(const char* options) { (void)options; }

const char* print_ipaddr(std::uint32_t addr) {
  (void)addr;
  return "not impl";
}

static const char* const rx_messages[] = {
    nullptr,
    "timeout on message transmission",
    "timeout on reply for acknowledged call",
    "too many asynch calls pending",
    "invalid call number filled in call descriptor",
    "RX already initialised",
    "no RX association at the remote port",
    "no RX port at the remote IP address",
    "unexpected behavior of RX",
    "bad length of send or receive data",
    "bad use of RX protocol",
    "timeout on receiving (kernel only)",
    "host not found or no access to nameserver",
};
static constexpr int RX_CODES = int(sizeof rx_messages / sizeof rx_messages[0]);

const char* rxerror(int code) {
  static char unknown[32];   // overwritten by each call for a code without text
  if (code >= 1 && code < RX_CODES) return rx_messages[code];
  std::snprintf(unknown, sizeof unknown, "%s %d", "Error code", code);
  return unknown;
}

void rx_statistics(void) {
  const rx_counters& s = rx_stats;
  std::fprintf(stderr, "send:\t data %d\tcntrl snd %d\n", int(s.data_sent), int(s.cntrl_sent));
  std::fprintf(stderr, "recv:\t %d\tcntrl rcv %d\tno ass %d\n\n", int(s.recv_call + s.recv_reply),
               int(s.recv_callack + s.recv_replyack), int(s.no_assoc));
  std::fprintf(stderr, "drop:\t         type %d\tsequence %d\tcallno %d\n", int(s.drop_type),
               int(s.drop_seq), int(s.drop_calln));
  std::fprintf(stderr, "retransmissions: requested %d\treceived %d\n", int(s.retrans_requested),
               int(s.retrans_received));
}

void rx_dbg(void) {
  // The first column is the association's address, eight columns wide and left-aligned.
  std::fprintf(stderr, "%-8s %5s %5s %5s %1s %1s %1s %2s %3s %3s %4s %1s\n", "assoc", "host", "port",
               "calln", "t", "s", "w", "er", "tm", "t-m", "seq", "q");
  for (const rx_assoc* a = rx.assocs.head; a; a = a->next) {
    std::uint8_t ip[4];
    std::memcpy(ip, &a->peer_addr, sizeof ip);   // network order: the dotted parts in turn
    int queued = 0;
    for (const rx_packet* p = a->queue.head; p; p = p->next) ++queued;
    std::fprintf(stderr, "%8lx %2x.%2d %5d %5d %1d %1d %1d %2d %3d %3d %4d %1d\n",
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(a)), ip[2], ip[3],
                 int(a->peer_port), int(a->calln), int(a->kind), int(a->state), int(a->waiting),
                 int(a->errcode), int(a->timer), int(a->retry_count), int(a->seq), queued);
  }
}
