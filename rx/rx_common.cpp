// rx_common: the endpoint: its records and counters, opening and closing the socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_common";

rx_endpoint rx{.sock = -1, .newsock = -1};   // closed; no descriptor is ever taken for one
rx_globals rx_glob{.next_calln = 1, .local_window = 3};
rx_counters rx_stats;
std::int32_t rx_ass_cnt;
rx_sys_ops rx_sys{.sendto = ::sendto, .recvfrom = ::recvfrom, .select = ::select,
                  .malloc = std::malloc, .setsockopt = ::setsockopt,
                  .clock_gettime = ::clock_gettime, .gethostbyname = ::gethostbyname,
                  .recvmsg = ::recvmsg, .sendmsg = ::sendmsg, .sendmmsg = ::sendmmsg,
                  .recvmmsg = ::recvmmsg};

// Buffers sized so that full windows from many peers fit: 4 MiB to receive, 1 MiB to send (the
// forced size where the process may, else as much of it as the system allows).
static constexpr int RECV_BUFFER = 4 << 20, SEND_BUFFER = 1 << 20;

void rx_socket_options(int s) {
  const int on = 1;
  ::setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &RECV_BUFFER, sizeof RECV_BUFFER) < 0)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &RECV_BUFFER, sizeof RECV_BUFFER);
  if (::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &SEND_BUFFER, sizeof SEND_BUFFER) < 0)
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
}

// ---------------------------------------------------------------------------------------------
// The local address

std::uint32_t rx_bind_addr = INADDR_ANY;
std::uint32_t rx_socket_serial = 0;
static bool bind_chosen;   // by the program: the environment no longer decides

int zt_bind_address(const char* addr) {
  if (!zt_owner_ok()) return -1;
  if (rx.initialised) {
    zt_seterr(ZT_ET_RX, RXE_INITIALISED, "already initialised", MODULE, 245);
    return -1;
  }
  in_addr a{};
  a.s_addr = INADDR_ANY;
  if (addr && ::inet_pton(AF_INET, addr, &a) != 1) {
    zt_seterr(ZT_ET_RX, RXE_NOHOST, addr, MODULE, 251);
    return -1;
  }
  rx_bind_addr = a.s_addr;
  bind_chosen = true;
  return 0;
}

// rx_init: ZT_BIND_ADDR, unless the program chose.
static void bind_address_at_open() {
  if (bind_chosen) return;
  const char* v = std::getenv("ZT_BIND_ADDR");
  if (!v || !*v) return;
  in_addr a{};
  if (::inet_pton(AF_INET, v, &a) == 1) {
    rx_bind_addr = a.s_addr;
    return;
  }
  std::fprintf(stderr, "ZT_BIND_ADDR=\"%s\" is not an IPv4 address; binding every address\n", v);
}

// ---------------------------------------------------------------------------------------------
// Endpoint

int rx_init(std::uint16_t* port) {
  if (!zt_owner_ok()) return -1;
  if (rx.initialised) {
    if (*port == rx.local_port || *port == 0) return rx.sock;
    zt_seterr(ZT_ET_RX, RXE_INITIALISED, "already initialised", MODULE, 71);
    return -1;
  }
  // Closed on exec: a program the application runs through exec must not send as it.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "socket()", MODULE, 74);
    return -1;
  }
  bind_address_at_open();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = rx_bind_addr;
  sa.sin_port = rx_net16(*port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    const int e = errno;
    ::close(s);
    zt_seterr(ZT_ET_UNIX, e, "bind()", MODULE, 87);
    return -1;
  }
  if (!rx_glob.recv_packet) rx_glob.recv_packet = rx_alloc_packet();
  if (!rx_glob.send_packet) rx_glob.send_packet = rx_alloc_packet();
  if (!rx_glob.recv_packet || !rx_glob.send_packet) {   // record set by rx_alloc_packet
    ::close(s);
    return -1;
  }
  if (rx.newsock >= 0) ::close(rx.newsock);   // prepared for an endpoint that is gone
  zt_time now;
  tm_now(&now);
  rx.sock = s;
  ++rx_socket_serial;
  rx_socket_options(s);
  rx_forget_socket();
  rx_profile_at_open();
  rx_offload_at_open();
  rx_linger_at_open();
  rx_amplify_at_open();
  rx_replies_adopt();   // this process drives the replies it hands over
  rx.options = 6;
  rx.retry_limit = 3;
  rx.base_tmo = 400;
  rx.keep_free = 1;
  rx.newsock = -1;
  rx.initialised = 1;
  rx_glob.last_sweep = now.sec;
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "getsockname()", MODULE, 221);
    return -1;
  }
  rx.local_port = rx_host16(sa.sin_port);
  *port = std::uint16_t(rx.local_port);
  return s;
}

int rx_closeup() {
  if (!zt_owner_ok()) return -1;
  if (!rx.initialised) return 0;   // nothing open: no stale descriptor is closed; record untouched
  rx_send_owed_acks();
  rx_acks_send_held();   // as the acks that wait for a next call
  rx_replies_drain();   // a reply handed over is not dropped by the endpoint closing
  return rx_close_endpoint();
}

int rx_close_endpoint() {
  if (::close(rx.sock) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "close()", MODULE, 235);
    return -1;
  }
  rx.sock = -1;
  rx_forget_socket();
  while (rx.assocs.head) rx_cleanup_ass(rx.assocs.head);
  rx_recall_clear();   // the calls of this endpoint
  rx_garbage_collect();
  rx_rtt_forget();
  rx.initialised = 0;
  return 0;
}

