// callinfo: who is calling, for procedures while the dispatcher runs them.
#include <cerrno>

#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "callinfo";

// A null place to store into is the caller's error, never a crash.
static bool refused(const void* a, const void* b, const char* text_a, const char* text_b,
                    int line) {
  if (a && b) return false;
  zt_seterr(ZT_ET_UNIX, EINVAL, a ? text_b : text_a, MODULE, line);
  return true;
}

// Address and port in network order, as RX keeps them; another transport is asked through its
// peer-address operation. Without a current call there is nobody to name: -1, record untouched.
int zt_getcalladdr(std::uint32_t* addr, std::uint16_t* port) {
  if (refused(addr, port, "zt_getcalladdr(): addr", "zt_getcalladdr(): port", 20)) return -1;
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
  if (refused(uid, gid, "zt_getuidgid(): uid", "zt_getuidgid(): gid", 36)) return -1;
  *uid = zt_lastcallh.uid;
  *gid = zt_lastcallh.gid;
  return 0;
}

int zt_getcallorder(std::uint8_t* byteorder, std::uint8_t* floattype) {
  if (refused(byteorder, floattype, "zt_getcallorder(): byteorder", "zt_getcallorder(): floattype",
              43))
    return -1;
  *byteorder = zt_lastcallh.byteorder;
  *floattype = zt_lastcallh.floattype;
  return 0;
}
