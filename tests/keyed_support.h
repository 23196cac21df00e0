// keyed_support: key files of the tests' own, and a server of the service "cnt" that counts the
// runs of its procedure and tells what its keyed layer has seen.
#pragma once

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "rx/rx_key.h"
#include "tests/ztr_fixture.h"

namespace keyedtest {

using namespace ztrtest;

// Gives two lowercase digits per byte, so 32 bytes make 64 characters. A request above the 64-byte
// buffer, or a short or failed getrandom, gives an empty string instead of a partial one.
inline std::string random_hex(std::size_t bytes) {
  std::string s;
  std::uint8_t b[64];
  if (bytes > sizeof b || getrandom(b, bytes, 0) != ssize_t(bytes)) return s;
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    // The high half goes first: 0xa7 becomes "a7", so each pair of digits reads back as one byte.
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// A folder for key files, removed with everything in it.
struct KeyDir {
  std::string path;
  KeyDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/zt_keys_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~KeyDir() {
    // The path is empty when mkdtemp failed; then there is nothing to remove.
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Writes text to name with the given mode; gives its path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string p = file(name);
    ::unlink(p.c_str());
    // The file is made as 0600 and given its final mode by chmod, which the umask does not cut:
    // with a umask of 077, asking open for 0644 would leave 0600. O_EXCL goes with the unlink
    // before it, so the text always lands in a new file.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << p;
      ::close(fd);
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
};

struct Key {
  std::uint32_t id;
  std::uint16_t service;
  std::uint32_t uid, gid;
  std::string secret;
  // Ends in a newline, so the lines of several keys can be joined into one key file.
  std::string line() const {
    return "key " + std::to_string(id) + " service " + std::to_string(service) + " user " +
           std::to_string(uid) + " group " + std::to_string(gid) + " secret " + secret + "\n";
  }
};
inline Key make_key(std::uint32_t id, std::uint16_t service, std::uint32_t uid = getuid(),
                    std::uint32_t gid = getgid()) {
  return Key{id, service, uid, gid, random_hex(32)};
}

// ---- the service "cnt" --------------------------------------------------------------------------

inline constexpr std::int32_t CNT_S_ID = 4730;
inline constexpr int CNT_NPROCS = 6;
// Indexed by procedure number, like CNT_PERMISSION and CNT_PROCEDURES; the caller sends the entry
// of the procedure it names, 65 for procedure 4.
inline constexpr std::int32_t CNT_RANDOM[CNT_NPROCS] = {61, 62, 63, 64, 65, 66};
inline constexpr std::uint16_t CNT_PERMISSION[CNT_NPROCS] = {1, 1, 1, 1, 1, 1};
inline std::uint32_t cnt_runs = 0;

// Sends n words in network order after the reply header. The length covers both: four words make
// ZT_REPLYHDR_LEN + 16. Returns -1 when the allocation fails.
inline int cnt_reply(std::uint8_t** reply, std::int32_t* len, const std::uint32_t* v, int n) {
  *len = ZT_REPLYHDR_LEN + 4 * n;
  if (!(*reply = static_cast<std::uint8_t*>(zt_allocate(*len)))) return -1;
  std::uint8_t* p = *reply + ZT_REPLYHDR_LEN;
  for (int i = 0; i < n; ++i) p = zt_put_be32(p, v[i]);
  return 0;
}
// 0: runs once (counted); 1: the runs so far; 2: the keyed counters; 3: uid, gid, pid, spawned.
inline int p_run(std::uint8_t*, std::uint8_t** r, std::int32_t* l) {
  const std::uint32_t v = ++cnt_runs;
  return cnt_reply(r, l, &v, 1);
}
inline int p_runs(std::uint8_t*, std::uint8_t** r, std::int32_t* l) {
  return cnt_reply(r, l, &cnt_runs, 1);
}
// The counters travel as an array of 32-bit words, so the struct must hold nothing but such
// fields; server_kstats rebuilds it by the same count.
inline constexpr int KSTAT_N = int(sizeof(rx_keyed_counters) / 4);
inline int p_kstats(std::uint8_t*, std::uint8_t** r, std::int32_t* l) {
  std::uint32_t v[KSTAT_N];
  std::memcpy(v, &rx_keyed_stats, sizeof v);
  return cnt_reply(r, l, v, KSTAT_N);
}
inline int p_ident(std::uint8_t*, std::uint8_t** r, std::int32_t* l) {
  const std::uint32_t v[4] = {getuid(), getgid(), std::uint32_t(getpid()), zt_statistics.spawned};
  return cnt_reply(r, l, v, 4);
}
// 4: its argument back; 5: the server's batched sends and receives (rx_usage).
inline int p_echo(std::uint8_t* d, std::uint8_t** r, std::int32_t* l) {
  // On entry *l is the length of the argument, on return that of the whole reply, so it is read
  // before it is overwritten.
  const std::int32_t n = *l;
  if (!(*r = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + n)))) return -1;
  if (n > 0) std::memcpy(*r + ZT_REPLYHDR_LEN, d, std::size_t(n));
  *l = ZT_REPLYHDR_LEN + n;
  return 0;
}
inline int p_batches(std::uint8_t*, std::uint8_t** r, std::int32_t* l) {
  rx_usage u;
  rx_getusage(&u);
  // server_batches unpacks these by position; a change of order here needs the same change there
  // and in Batches.
  const std::uint32_t v[4] = {u.send_batches, u.send_batched, u.recv_batches, u.recv_batched};
  return cnt_reply(r, l, v, 4);
}
inline const zt_procedure CNT_PROCEDURES[CNT_NPROCS] = {p_run, p_runs, p_kstats, p_ident, p_echo,
                                                        p_batches};

// Tests set these by designated initializers, which must follow the order of declaration.
struct CntOptions {
  std::string key_file;      // the process's key file (zt_key_file), empty: none
  std::string service_file;  // the export's own (zt_service_key_file), empty: none
  std::int32_t server_type = 1;
  std::int32_t as_caller = 0;
  std::uint16_t port = 0;    // 0: any
  bool classic = false;
  std::int32_t max_assocs = -1;
};

// Runs in the forked child and never returns. Each step that fails has its own exit status, from
// 80 for the process's key file to 84 when rwait comes back.
[[noreturn]] inline void serve_cnt(const CntOptions& o, int port_fd) {
  // The server dies with the parent that forked it, and the alarm ends it after 120 seconds if a
  // test hangs.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(120);
  // The fork copied the test process's runtime, keys, counters and proven addresses. They are
  // cleared before anything is exported, so the counts that tests compare start from zero.
  reset_runtime();
  zt_keys_forget_all();
  rx_keyed_stats = rx_keyed_counters{};   // this server's own
  rx_proven_forget();
  cnt_runs = 0;
  if (o.classic) rx_setprofile(RX_PROFILE_CLASSIC);
  if (!o.key_file.empty() && zt_key_file(o.key_file.c_str()) < 0) _exit(80);
  if (o.max_assocs > 0) rx_key_max_assocs = o.max_assocs;
  int sid = -1;
  if (export_service("cnt", nullptr, o.port, o.as_caller, o.server_type, 0, 0, 0, nullptr, 800,
                     p_rx, p_null, p_null, 60, 5, 493, 0, 0, 0, 20, CNT_PROCEDURES, CNT_NPROCS,
                     CNT_PERMISSION, CNT_RANDOM, CNT_S_ID, &sid) < 0)
    _exit(81);
  // Has to follow the export, since it needs the sid that the export gives.
  if (!o.service_file.empty() && zt_service_key_file(sid, o.service_file.c_str()) < 0) _exit(82);
  // Read back from the service because o.port may be 0, when the number is known only after the
  // export.
  const std::uint16_t port = zt_sgetptr(sid)->rxport;
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(83);
  close(port_fd);
  rwait();
  _exit(84);
}

inline Server start_cnt(const CntOptions& o) {
  // Capturing o by reference is enough: the child has its own copy of this stack and stays inside
  // serve_cnt.
  const ForkedServer f = fork_server([&o](int port_fd) { serve_cnt(o, port_fd); }, O_CLOEXEC);
  return Server{.pid = f.pid, .port = f.port};
}

// The result serves as the sid for later calls and is negative on failure. The time-out is in
// seconds.
inline int import_cnt(std::uint16_t port, std::int32_t server_type = 1, std::int32_t calltmo_s = 5) {
  int sid = -1;
  return import_service("cnt", "127.0.0.1", port, 0, server_type, 0, 0, 0, nullptr, 800, p_rx,
                        p_null, p_null, 0, calltmo_s, 493, 0, 0, 0, 20, CNT_S_ID, &sid);
}

// Calls procedure pr of "cnt" through sid: its 32-bit results, or none when the call failed.
inline std::optional<std::vector<std::uint32_t>> cnt_call(int sid, std::uint16_t pr) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  std::memset(b, 0, ZT_CALLHDR_LEN);
  // The message is a bare header with no argument. pr also indexes CNT_RANDOM, so it must be below
  // CNT_NPROCS.
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, CNT_RANDOM[pr], b, ZT_CALLHDR_LEN);
  if (!r) return std::nullopt;
  std::vector<std::uint32_t> v;
  const std::int32_t n = zt_sgetptr(sid)->rxcall.recvlen;
  // Only whole words are taken: 10 bytes would give two values. A successful call with an empty
  // result gives an empty vector, not nullopt.
  for (std::int32_t i = 0; i + 4 <= n; i += 4) v.push_back(zt_get_be32(r + i));
  zt_deallocate(r);
  return v;
}

// Calls the echo procedure with n bytes of a pattern: whether they came back as they went.
inline bool cnt_echo(int sid, std::int32_t n) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + n));
  std::memset(b, 0, ZT_CALLHDR_LEN);
  // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so that data put back in the wrong
  // place shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
  for (std::int32_t i = 0; i < n; ++i) b[ZT_CALLHDR_LEN + i] = std::uint8_t(i * 7 + i / 251);
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, 4, CNT_RANDOM[4], b, ZT_CALLHDR_LEN + n);
  if (!r) return false;
  // The length is compared first, so the loop never reads past a shorter reply.
  bool same = zt_sgetptr(sid)->rxcall.recvlen == n;
  for (std::int32_t i = 0; same && i < n; ++i) same = r[i] == std::uint8_t(i * 7 + i / 251);
  zt_deallocate(r);
  return same;
}

// The server's batched sends and receives: send_batches, send_batched, recv_batches, recv_batched.
struct Batches {
  std::uint32_t sends, sent, recvs, received;
};
inline std::optional<Batches> server_batches(int sid) {
  const auto v = cnt_call(sid, 5);
  if (!v || v->size() != 4) return std::nullopt;
  return Batches{v->at(0), v->at(1), v->at(2), v->at(3)};
}

inline std::optional<rx_keyed_counters> server_kstats(int sid) {
  const auto v = cnt_call(sid, 2);
  if (!v || v->size() != std::size_t(KSTAT_N)) return std::nullopt;
  rx_keyed_counters c{};
  // cnt_call has already turned each word to host order, so a plain copy restores the fields.
  std::memcpy(&c, v->data(), sizeof c);
  return c;
}

// The keyed tests need keyed calls built in.
#define ZT_NEED_KEYED()                                                  \
  do {                                                                   \
    if (!zt_keyed_built()) GTEST_SKIP() << "keyed calls are not built in"; \
  } while (0)

}  // namespace keyedtest
