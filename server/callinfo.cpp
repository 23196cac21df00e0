// callinfo: who is calling, for procedures while the dispatcher runs them.
#include "runtime/zt_internal.h"

// Address and port in network order, as RX keeps them; another transport is asked through its
// peer-address operation. Without a current call there is nobody to name: -1, record untouched.
int zt_getcalladdr(std::uint32_t* addr, std::uint16_t* port) {
  const service_descriptor* sd = zt_lastcd;
  if (!sd) return -1;
  if (sd->proto == p_rx) {
    *addr = sd->rxcall.peer_addr;
    *port = sd->rxcall.peer_port;
    return 0;
  }
  if (!sd->proto || !sd->proto->p_peeraddr) return -1;
  return sd->proto->p_peeraddr(sd->handle, addr, port) < 0 ? -1 : 0;
}

int zt_getuidgid(std::uint16_t* uid, std::uint16_t* gid) {
  *uid = zt_lastcallh.uid;
  *gid = zt_lastcallh.gid;
  return 0;
}

int zt_getcallorder(std::uint8_t* byteorder, std::uint8_t* floattype) {
  *byteorder = zt_lastcallh.byteorder;
  *floattype = zt_lastcallh.floattype;
  return 0;
}
