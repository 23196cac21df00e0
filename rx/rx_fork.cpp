// rx_fork: a second socket for a private server process, and the fork that hands it over.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_fork";

int rx_getsockport(int* sock, std::uint16_t* port) {
  *sock = rx.sock;
  *port = std::uint16_t(rx.local_port);
  return 0;
}

static void close_newsock() {
  if (rx.newsock >= 0) ::close(rx.newsock);
  rx.newsock = -1;
}

int rx_newsd(std::uint16_t* port) {
  if (!zt_owner_ok()) return -1;
  close_newsock();   // prepared earlier and not used
  if (!rx.initialised) {
    zt_seterr(ZT_ET_RX, RXE_INITIALISED, "new socket already open", MODULE, 32);
    return -1;
  }
  rx.newsock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (rx.newsock < 0) {
    const int e = errno;
    rx.newsock = -1;
    zt_seterr(ZT_ET_UNIX, e, "socket()", MODULE, 37);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = rx_bind_addr;   // a private instance binds what its server binds
  sa.sin_port = rx_net16(*port);
  if (::bind(rx.newsock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    const int e = errno;
    close_newsock();
    zt_seterr(ZT_ET_UNIX, e, "bind()", MODULE, 52);
    return -1;
  }
  socklen_t len = sizeof sa;
  if (::getsockname(rx.newsock, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    const int e = errno;
    close_newsock();
    zt_seterr(ZT_ET_UNIX, e, "getsockname()", MODULE, 59);
    return -1;
  }
  rx_socket_options(rx.newsock);
  rx.newport = rx_host16(sa.sin_port);
  *port = std::uint16_t(rx.newport);
  return rx.newsock;
}

// The process that becomes the private server: the old endpoint and every inherited association
// go, the prepared socket and its port take their place. Settings, counters, free lists and the
// call-number counter stay.
static int move_to_newsock() {
  const int fresh = rx.newsock;
  const int port = rx.newport;
  rx_replies_drop();   // the process that keeps the old endpoint sends them
  if (rx_close_endpoint() < 0) return -1;
  rx.sock = fresh;
  ++rx_socket_serial;
  rx.newsock = -1;
  rx.local_port = port;   // rx_getsockport reports the port this process really serves on
  rx.initialised = 1;
  rx_replies_adopt();   // it drives the replies it hands over on the fresh socket
  return 0;
}

int rx_fork_norm(void) {
  if (!zt_owner_ok()) return -1;
  rx_send_owed_acks();   // neither process would know whose they are
  rx_acks_send_held();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_newsock();
    zt_seterr(ZT_ET_UNIX, e, "fork()", MODULE, 143);
    return -1;
  }
  if (pid > 0) {   // keeps the old endpoint and answers the pending request
    close_newsock();
    return pid;
  }
  return move_to_newsock();
}

int rx_fork(void) {
  if (!zt_owner_ok()) return -1;
  rx_send_owed_acks();   // neither process would know whose they are
  rx_acks_send_held();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_newsock();
    zt_seterr(ZT_ET_UNIX, e, "fork()", MODULE, 84);
    return -1;
  }
  if (pid == 0) {   // keeps the old endpoint and answers the pending request
    close_newsock();
    rx_replies_adopt();
    return 0;
  }
  return move_to_newsock() < 0 ? -1 : pid;
}
