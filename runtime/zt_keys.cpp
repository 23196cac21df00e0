// zt_keys: key files, and which key each export and import uses.
//
// A key file holds one key per line:
//
//   key ID service S_ID user UID group GID secret HEX64 [next HEX64]
//
// (blank lines and lines beginning with '#' aside). A server's file holds the keys of its clients,
// each standing for one client of one service and for the local user and group that client runs
// as here; a client's file the one key it was given. A file is refused unless, opened without
// following a link and checked with fstat on the open descriptor, it is a regular file of this
// process's effective user (or of root) with mode 0600 or stricter. Secrets are held in memory of
// libsodium's guarded allocator and wiped when they go; nothing of them is ever written out.
//
// Which key a service uses: an export, every key of its service number in its own file
// (zt_service_key_file) or in the process's (zt_key_file, or ZT_KEY_FILE read at the first export
// or import); an import, the key of its service number in such a file, or else the file's only
// key (a client's file: its control service and description calls to that server go keyed too).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/ztr.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

#if ZT_HAVE_SODIUM
#include <sodium.h>
#endif

static constexpr const char* MODULE = "zt_keys";

namespace {

constexpr std::size_t MAX_FILE = 1 << 20;
constexpr int MAX_KEYS = 4096;

struct keyring {
  rx_key* keys;   // guarded memory
  int n;
};

keyring process_ring;         // zt_key_file or ZT_KEY_FILE
bool env_read;                // ZT_KEY_FILE has been looked at
keyring slot_rings[ZT_MAX_SERVICES];
char error_text[160];

void* secret_alloc(std::size_t n) {
#if ZT_HAVE_SODIUM
  return sodium_malloc(n);
#else
  return std::malloc(n);
#endif
}
void secret_free(void* p, std::size_t n) {
  if (!p) return;
#if ZT_HAVE_SODIUM
  (void)n;
  sodium_free(p);   // wipes it
#else
  std::memset(p, 0, n);
  std::free(p);
#endif
}

void ring_free(keyring* r) {
  if (!r->keys) return;
  rx_key_server_remove(r->keys);
  rx_key_forget_key(r->keys, r->n);
  secret_free(r->keys, sizeof(rx_key) * std::size_t(r->n));
  *r = keyring{};
}

int refuse(const char* text, int line) {
  zt_seterr(ZT_ET_RUNTIME, ZTE_PROTECTION, text, MODULE, line);
  return -1;
}

int bad_line(const char* path, int n, const char* what) {
  std::snprintf(error_text, sizeof error_text, "key file %s: line %d: %s", path, n, what);
  return refuse(error_text, 90);
}

bool hex32(const char* s, std::size_t len, std::uint8_t* out) {
  if (len != 2 * RX_KEY_LEN) return false;
  for (std::size_t i = 0; i < RX_KEY_LEN; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = s[2 * i + std::size_t(j)];
      const int d = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out[i] = std::uint8_t(v);
  }
  return true;
}

bool number(const char* s, std::size_t len, std::uint64_t max, std::uint64_t* out) {
  if (len == 0 || len > 10) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + std::uint64_t(s[i] - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Parses one line into k: 0, or -1 with the error record set.
int parse_line(const char* path, int lineno, const char* p, const char* end, rx_key* k) {
  *k = rx_key{};
  bool have[5] = {};   // key service user group secret
  enum { ID, SERVICE, USER, GROUP, SECRET };
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
    if (p == end) break;
    const char* w = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\r') ++p;
    const std::size_t wl = std::size_t(p - w);
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
    const char* v = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\r') ++p;
    const std::size_t vl = std::size_t(p - v);
    if (vl == 0) return bad_line(path, lineno, "a word without its value");
    const auto is = [&](const char* s) { return wl == std::strlen(s) && std::memcmp(w, s, wl) == 0; };
    std::uint64_t n = 0;
    if (is("key")) {
      if (!number(v, vl, 0xFFFFFFFFu, &n) || n == 0) return bad_line(path, lineno, "bad key id");
      k->id = std::uint32_t(n);
      have[ID] = true;
    } else if (is("service")) {
      if (!number(v, vl, 0xFFFF, &n)) return bad_line(path, lineno, "bad service number");
      k->service = std::uint16_t(n);
      have[SERVICE] = true;
    } else if (is("user")) {
      if (!number(v, vl, 0xFFFFFFFEu, &n)) return bad_line(path, lineno, "bad user id");
      k->uid = std::uint32_t(n);
      have[USER] = true;
    } else if (is("group")) {
      if (!number(v, vl, 0xFFFFFFFEu, &n)) return bad_line(path, lineno, "bad group id");
      k->gid = std::uint32_t(n);
      have[GROUP] = true;
    } else if (is("secret")) {
      if (!hex32(v, vl, k->secret)) return bad_line(path, lineno, "a secret is 64 hex digits");
      have[SECRET] = true;
    } else if (is("next")) {
      if (!hex32(v, vl, k->next)) return bad_line(path, lineno, "a next secret is 64 hex digits");
      k->has_next = true;
    } else {
      return bad_line(path, lineno, "unknown word");
    }
  }
  for (const bool h : have)
    if (!h) return bad_line(path, lineno, "needs key, service, user, group and secret");
  return 0;
}

// Loads the key file at path into *out (on success only).
int load(const char* path, keyring* out) {
  if (!rx_keyed_built()) return refuse("keyed calls are not built in", 60);
  if (!path || !path[0]) {
    zt_seterr(ZT_ET_UNIX, EINVAL, "key file", MODULE, 62);
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    zt_seterr(ZT_ET_UNIX, errno, errno == ELOOP ? "key file is a symbolic link" : "key file",
              MODULE, 66);
    return -1;
  }
  struct stat st{};
  const int r = ::fstat(fd, &st);
  const char* wrong = r != 0                                          ? "fstat(): key file"
                      : !S_ISREG(st.st_mode)                          ? "key file is not a regular file"
                      : st.st_uid != ::geteuid() && st.st_uid != 0    ? "key file is not of this user"
                      : (st.st_mode & 07777 & ~mode_t(0600)) != 0     ? "key file is open to others (mode above 0600)"
                      : std::uint64_t(st.st_size) > MAX_FILE          ? "key file too large"
                                                                      : nullptr;
  if (wrong) {
    ::close(fd);
    return refuse(wrong, 70);
  }
  const std::size_t size = std::size_t(st.st_size);
  auto* text = static_cast<char*>(secret_alloc(size + 1));
  if (!text) {
    ::close(fd);
    zt_seterr(ZT_ET_UNIX, ENOMEM, "key file", MODULE, 76);
    return -1;
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, text + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  int lines = 0;
  for (std::size_t i = 0; i < got; ++i) lines += text[i] == '\n';
  const int cap = lines + 1 < MAX_KEYS ? lines + 1 : MAX_KEYS;
  auto* keys = static_cast<rx_key*>(secret_alloc(sizeof(rx_key) * std::size_t(cap)));
  if (!keys) {
    secret_free(text, size + 1);
    zt_seterr(ZT_ET_UNIX, ENOMEM, "key file", MODULE, 88);
    return -1;
  }
  int n = 0, lineno = 0, failed = 0;
  for (const char* p = text; p < text + got && !failed;) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', std::size_t(text + got - p)));
    const char* end = eol ? eol : text + got;
    ++lineno;
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
    if (q < end && *q != '#') {
      if (n == cap) {
        failed = bad_line(path, lineno, "more keys than a file may hold");
      } else if (parse_line(path, lineno, q, end, &keys[n]) < 0) {
        failed = -1;
      } else {
        for (int i = 0; i < n && !failed; ++i)
          if (keys[i].id == keys[n].id && keys[i].service == keys[n].service)
            failed = bad_line(path, lineno, "the same key id twice");
        ++n;
      }
    }
    p = eol ? eol + 1 : end;
  }
  secret_free(text, size + 1);
  if (!failed && n == 0) failed = refuse("key file holds no key", 92);
  if (failed) {
    secret_free(keys, sizeof(rx_key) * std::size_t(cap));
    return -1;
  }
  *out = keyring{keys, n};
  return 0;
}

// The key an import of `service` uses from ring r: the one of its service, or the only one.
const rx_key* pick(const keyring& r, std::uint16_t service) {
  for (int i = 0; i < r.n; ++i)
    if (r.keys[i].service == service) return &r.keys[i];
  return r.n == 1 ? &r.keys[0] : nullptr;
}

// ZT_KEY_FILE, once: 0, or -1 when it names a file that is refused.
int read_env() {
  if (env_read) return 0;
  env_read = true;
  const char* path = std::getenv("ZT_KEY_FILE");
  if (!path || !path[0]) return 0;
  return load(path, &process_ring);
}

bool any_export() {
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    if (zt_sgettype(sid) == ZT_SLOT_EXPORTED) return true;
  return false;
}

}  // namespace

int zt_keyed_built(void) { return rx_keyed_built() ? 1 : 0; }

int zt_keys_export_step(int sid, const service_descriptor* sd) {
  (void)sd;
  if (read_env() < 0) return -1;
  if (process_ring.keys) rx_key_server_add(process_ring.keys, process_ring.n);
  if (sid >= 0 && sid < ZT_MAX_SERVICES && slot_rings[sid].keys)
    rx_key_server_add(slot_rings[sid].keys, slot_rings[sid].n);
  return 0;
}

int zt_keys_import_step(int sid, service_descriptor* sd) {
  if (read_env() < 0) return -1;
  const keyring& r = sid >= 0 && sid < ZT_MAX_SERVICES && slot_rings[sid].keys ? slot_rings[sid]
                                                                                : process_ring;
  const rx_key* key = r.keys ? pick(r, sd->s_id) : nullptr;
  if (rx_key_attach(&sd->rxcall, key) < 0) return refuse("too many keyed descriptors", 150);
  return 0;
}

void zt_keys_slot_released(int sid, const service_descriptor* sd) {
  if (sd) rx_key_detach(&sd->rxcall);
  if (sid >= 0 && sid < ZT_MAX_SERVICES) ring_free(&slot_rings[sid]);
}

int zt_key_file(const char* path) {
  env_read = true;   // the program's choice wins over the environment
  keyring r{};
  if (path && load(path, &r) < 0) return -1;
  // The imports that took the process's key take the new one (or none).
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) {
    service_descriptor* sd = zt_sgetptr(sid);
    if (!sd || zt_sgettype(sid) != ZT_SLOT_IMPORTED || slot_rings[sid].keys) continue;
    rx_key_attach(&sd->rxcall, r.keys ? pick(r, sd->s_id) : nullptr);
  }
  ring_free(&process_ring);
  process_ring = r;
  if (r.keys && any_export()) rx_key_server_add(r.keys, r.n);
  return 0;
}

int zt_service_key_file(int sid, const char* path) {
  service_descriptor* sd = sid >= 0 && sid < ZT_MAX_SERVICES ? zt_sgetptr(sid) : nullptr;
  const int type = sd ? zt_sgettype(sid) : ZT_SLOT_FREE;
  if (!sd || (type != ZT_SLOT_EXPORTED && type != ZT_SLOT_IMPORTED)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 200);
    return -1;
  }
  keyring r{};
  if (path && load(path, &r) < 0) return -1;
  if (r.keys && type == ZT_SLOT_EXPORTED) {
    for (int i = 0; i < r.n; ++i)
      if (r.keys[i].service != sd->s_id) {
        ring_free(&r);
        return refuse("key file holds a key of another service", 210);
      }
  }
  const rx_key* key = r.keys && type == ZT_SLOT_IMPORTED ? pick(r, sd->s_id) : nullptr;
  if (r.keys && type == ZT_SLOT_IMPORTED && !key) {
    ring_free(&r);
    return refuse("key file holds no key for the service", 216);
  }
  ring_free(&slot_rings[sid]);
  slot_rings[sid] = r;
  if (type == ZT_SLOT_EXPORTED) {
    if (r.keys) rx_key_server_add(r.keys, r.n);
  } else {
    rx_key_attach(&sd->rxcall, key ? key : process_ring.keys ? pick(process_ring, sd->s_id) : nullptr);
  }
  return 0;
}

void zt_keys_forget_all() {
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) ring_free(&slot_rings[sid]);
  ring_free(&process_ring);
  env_read = false;
}

// The dispatcher: what the call named by h, which came from c's peer, needs of its key. 0, or a
// runtime code with the error record set.
static std::uint32_t instance_key_id;   // in a keyed instance: the key its client used (0: none)
static bool instance_keyed;

void zt_keys_instance(bool keyed, std::uint32_t key_id) {
  instance_keyed = keyed;
  instance_key_id = key_id;
}

int zt_key_check_call(const service_descriptor* sd, const rx_calldesc* c, const zt_callhdr& h) {
  rx_key_info k{};
  const bool keyed = rx_key_of_served(c->peer_addr, c->peer_port, c->calln, &k);
  if (instance_keyed && (!keyed || k.key_id != instance_key_id)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_PERMISSION, "the instance needs its client's key", MODULE, 250);
    return ZTE_PERMISSION;
  }
  std::uint16_t needs = sd->s_id;
  if (sd->s_id == ZTR_S_ID) {   // newserv makes an instance of the first service exported
    if (h.pr != ZTR_NEWSERV) return 0;
    needs = ztr_first_service;
  } else if (sd->s_id == ZT_INFO_S_ID) {
    return 0;
  }
  if (!rx_key_service_keyed(needs) || (keyed && k.service == needs)) return 0;
  zt_seterr(ZT_ET_RUNTIME, ZTE_PERMISSION, "the service needs a key", MODULE, 262);
  return ZTE_PERMISSION;
}
