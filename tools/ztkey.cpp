// ztkey: makes the key of one client of one service: a random 256-bit secret and id, written to
// a new client key file and added to the server's key file, both mode 0600. --rotate gives an
// existing key a next secret (the server takes either) and writes the client's new file;
// --promote makes the next secret the only one once every client has its new file.
//
// The secret is never printed. The files are written without following links and only when they
// are regular files of this user (or root) with mode 0600 or stricter, the rules the runtime reads
// them by.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// These are the process exit codes. The enum is unscoped so that main can return its values
// directly as int.
enum status : int { OK = 0, FAILED = 1, USAGE = 2 };
enum class mode { make, rotate, promote };

struct options {
  mode what = mode::make;
  // -1 marks the option as not given, because 0 is itself an accepted service number.
  long service = -1;
  // 0 marks the id as not given: make then draws a random one, while rotate and promote refuse to
  // run. For this reason parse() never accepts 0 from -i.
  std::uint32_t id = 0;
  // This and the three paths below point into argv, so nothing here is owned or freed; null means
  // the option was absent.
  const char* user = nullptr;
  const char* group = nullptr;
  const char* client = nullptr;
  const char* server = nullptr;
};

void usage(std::FILE* f) {
  std::fputs(
      "usage: ztkey -s SERVICE [-u USER] [-g GROUP] [-i ID] -c CLIENT_FILE -a SERVER_FILE\n"
      "       ztkey --rotate -s SERVICE -i ID -c CLIENT_FILE -a SERVER_FILE\n"
      "       ztkey --promote -s SERVICE -i ID -a SERVER_FILE\n"
      "Makes the key of one client of one service: a new client key file (mode 0600) and a line\n"
      "added to the server's key file. USER and GROUP (names or numbers; default: yours) are who\n"
      "the client is on the server's host. --rotate gives key ID a next secret, which the server\n"
      "takes beside the old one, and writes the client's new file; --promote then drops the old.\n",
      f);
}

// Fills the options from argv and returns false on anything unknown, out of range or missing,
// which main answers with the usage text. Help exits from inside the loop, so it works without the
// required options. When both mode flags appear, the last one counts.
bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option that needs a value but stands last matches no branch below and ends in the final
    // else, so argv is not read past its end.
    const bool more = i + 1 < argc;
    if (std::strcmp(a, "--rotate") == 0) o->what = mode::rotate;
    else if (std::strcmp(a, "--promote") == 0) o->what = mode::promote;
    else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      usage(stdout);
      std::exit(OK);
    } else if (more && std::strcmp(a, "-s") == 0) {
      char* end = nullptr;
      o->service = std::strtol(argv[++i], &end, 10);
      if (*end || o->service < 0 || o->service > 65535) return false;
    } else if (more && std::strcmp(a, "-i") == 0) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      // A non-zero *end means characters were left after the digits, as in "12x". Overflow makes
      // strtoul return ULONG_MAX, which the range check turns away where unsigned long is wider
      // than 32 bits.
      if (*end || v == 0 || v > 0xFFFFFFFFul) return false;
      o->id = std::uint32_t(v);
    } else if (more && std::strcmp(a, "-u") == 0) o->user = argv[++i];
    else if (more && std::strcmp(a, "-g") == 0) o->group = argv[++i];
    else if (more && std::strcmp(a, "-c") == 0) o->client = argv[++i];
    else if (more && std::strcmp(a, "-a") == 0) o->server = argv[++i];
    else return false;
  }
  // What is required depends on the mode: the service and the server file in every one, a client
  // file unless promoting, and an id unless making a key.
  if (o->service < 0 || !o->server) return false;
  if (o->what != mode::promote && !o->client) return false;
  if (o->what != mode::make && o->id == 0) return false;
  return true;
}

// Turns a user or group given as a number or a name into its id. Digits are tried first, so an
// account whose name is all digits is taken as a number and not looked up.
bool id_of(const char* name, bool group, std::uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(name, &end, 10);
  // 0xFFFFFFFF is left out because, as a 32-bit uid or gid, it equals -1, which system calls use
  // for "no id".
  if (*name && !*end && v < 0xFFFFFFFFul) {
    *out = std::uint32_t(v);
    return true;
  }
  if (group) {
    const struct group* g = getgrnam(name);
    if (!g) return false;
    *out = g->gr_gid;
  } else {
    const passwd* p = getpwnam(name);
    if (!p) return false;
    *out = p->pw_uid;
  }
  return true;
}

// Writes each byte as two lower-case digits, high half first: 0xAF becomes "af", and the 32 secret
// bytes become 64 characters.
std::string hex(const std::uint8_t* b, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

bool random_bytes(void* b, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(b);
  std::size_t got = 0;
  // getrandom may hand over fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it already has.
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// Overwrites the characters before clearing, since clear() alone leaves them in the buffer. The
// volatile pointer keeps the compiler from dropping stores that nothing reads afterwards.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// A key file opened as the runtime opens it: no link followed, a regular file of this user (or
// root), mode 0600 or stricter. -1 with a message when it is not.
int open_checked(const char* path, int flags, bool* created) {
  *created = false;
  // The first try never creates, so that `created` can tell an existing file from a new one.
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then turns
  // away.
  int fd = ::open(path, (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
    // O_EXCL makes this fail if the path has appeared since the first try, so `created` is true
    // only for a file this run made; main relies on that before it unlinks one.
    fd = ::open(path, flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    *created = fd >= 0;
  }
  if (fd < 0) {
    std::fprintf(stderr, "ztkey: %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  struct stat st{};
  // The checks look at the open descriptor and not at the path, so they hold for the very file
  // that is read and written later. For the mode, 0640 leaves 0040 after masking and is refused,
  // while 0600 and 0400 leave 0 and pass.
  const char* wrong = ::fstat(fd, &st) != 0                         ? std::strerror(errno)
                      : !S_ISREG(st.st_mode)                        ? "not a regular file"
                      : st.st_uid != ::geteuid() && st.st_uid != 0  ? "not a file of this user"
                      : (st.st_mode & 07777 & ~mode_t(0600)) != 0   ? "open to others (mode above 0600)"
                                                                    : nullptr;
  if (wrong) {
    std::fprintf(stderr, "ztkey: %s: %s\n", path, wrong);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Appends the whole file to *out. False means a read error or more than 1 MiB of content; the size
// is checked after each block, so the buffer can pass the limit by one block at most.
bool read_all(int fd, std::string* out) {
  char b[4096];
  for (;;) {
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(b, std::size_t(n));
    if (out->size() > (1u << 20)) return false;
  }
}

// The words of a key line, or none for a comment or blank line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // '#' opens a comment only as the start of the first word; later in a line it is an ordinary
    // character of a word.
    if (i == line.size() || (w.empty() && line[i] == '#')) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// Reads the words as name and value pairs, as key_line() writes them. Stepping by two means a
// value that happens to equal a name is never taken for one. For "key 7 service 9", "service"
// gives "9"; a name that is absent, or last without a value, gives "".
std::string value(const std::vector<std::string>& w, const char* key) {
  for (std::size_t i = 0; i + 1 < w.size(); i += 2)
    if (w[i] == key) return w[i + 1];
  return "";
}

// Builds a line in the form value() reads back, newline included. An empty `next` leaves that pair
// out, which is how a key with a single secret is written.
std::string key_line(std::uint32_t id, long service, std::uint32_t uid, std::uint32_t gid,
                     const std::string& secret, const std::string& next) {
  std::string s = "key " + std::to_string(id) + " service " + std::to_string(service) + " user " +
                  std::to_string(uid) + " group " + std::to_string(gid) + " secret " + secret;
  if (!next.empty()) s += " next " + next;
  return s + "\n";
}

// The client's file: new, never over another.
bool write_client(const char* path, const std::string& line) {
  // O_EXCL refuses any existing path, so the unlink after a failed write can only concern the file
  // created here.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "ztkey: %s: %s%s\n", path, std::strerror(errno),
                 errno == EEXIST ? " (a client file is never written over)" : "");
    return false;
  }
  const std::string text = "# zt client key: for one client of one service; keep it secret\n" + line;
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "ztkey: %s: %s\n", path, std::strerror(errno));
    ::unlink(path);
  }
  return ok;
}

// Rewrites the server's file with `text`: a new file beside it, then renamed over it.
bool replace_server(const char* path, std::string& text) {
  const std::string tmp = std::string(path) + ".ztkey-new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The data is synced before the rename, so the server's path doesn't come to name a file whose
  // content has not reached the disk. Because rename replaces in one step, a reader opening the
  // path finds either the old file or the complete new one.
  bool ok = fd >= 0 && write_all(fd, text) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path) == 0;
  if (!ok) {
    std::fprintf(stderr, "ztkey: %s: %s\n", tmp.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
  }
  wipe(text);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    usage(stderr);
    return USAGE;
  }
  bool created = false;
  // Only make may create the server's file, and it appends through this descriptor. The other
  // modes just read here, as replace_server() later puts a new file in place.
  const int sfd = open_checked(o.server, o.what == mode::make ? (O_RDWR | O_CREAT) : O_RDONLY, &created);
  if (sfd < 0) return FAILED;
  std::string server_text;
  if (!read_all(sfd, &server_text)) {
    std::fprintf(stderr, "ztkey: %s: cannot be read\n", o.server);
    ::close(sfd);
    return FAILED;
  }

  std::uint8_t secret_bytes[32];
  // Promote needs no new secret, since it moves up the one already stored as next.
  if (o.what != mode::promote && !random_bytes(secret_bytes, sizeof secret_bytes)) {
    std::fprintf(stderr, "ztkey: no random bytes\n");
    ::close(sfd);
    return FAILED;
  }
  std::string secret = o.what != mode::promote ? hex(secret_bytes, sizeof secret_bytes) : "";
  std::memset(secret_bytes, 0, sizeof secret_bytes);

  if (o.what == mode::make) {
    std::uint32_t uid = getuid(), gid = getgid();
    if (o.user && !id_of(o.user, false, &uid)) {
      std::fprintf(stderr, "ztkey: no user %s\n", o.user);
      ::close(sfd);
      return FAILED;
    }
    // With a user but no group, the user's primary group is taken. A numeric uid without a passwd
    // entry leaves the group of whoever runs the tool.
    if (o.user && !o.group) {
      const passwd* p = getpwuid(uid);
      if (p) gid = p->pw_gid;
    }
    if (o.group && !id_of(o.group, true, &gid)) {
      std::fprintf(stderr, "ztkey: no group %s\n", o.group);
      ::close(sfd);
      return FAILED;
    }
    // A fresh id, not used in the server's file.
    std::uint32_t id = o.id;
    // Up to 100 draws are made, and only when no id was given. The mask keeps an id within 1 to
    // 2147483647, and a draw of 0 is repeated because 0 stands for "none yet".
    for (int tries = 0; id == 0 && tries < 100; ++tries) {
      std::uint32_t r = 0;
      if (!random_bytes(&r, sizeof r)) break;
      r &= 0x7FFFFFFF;
      if (r == 0) continue;
      bool taken = false;
      std::size_t p = 0;
      while (p < server_text.size()) {
        std::size_t e = server_text.find('\n', p);
        if (e == std::string::npos) e = server_text.size();
        const std::vector<std::string> w = words(server_text.substr(p, e - p));
        // An id counts as taken when any line has it, whatever that line's service.
        taken = taken || value(w, "key") == std::to_string(r);
        p = e + 1;
      }
      if (!taken) id = r;
    }
    if (id == 0) {
      std::fprintf(stderr, "ztkey: no key id free\n");
      ::close(sfd);
      return FAILED;
    }
    std::string line = key_line(id, o.service, uid, gid, secret, "");
    wipe(secret);
    // The client's file comes first: if it can't be made, no key has been added to the server's
    // file, and a server file created by this run is removed again.
    if (!write_client(o.client, line)) {
      wipe(line);
      ::close(sfd);
      if (created) ::unlink(o.server);
      return FAILED;
    }
    // An empty file gets a heading first. A file whose last line lacks its newline gets one, as
    // otherwise the new key would run on into that line.
    std::string add = (server_text.empty() ? "# zt server keys: one line per client and service\n"
                                           : (server_text.back() == '\n' ? "" : "\n")) + line;
    wipe(line);
    const bool ok = ::lseek(sfd, 0, SEEK_END) >= 0 && write_all(sfd, add) && ::fsync(sfd) == 0;
    wipe(add);
    wipe(server_text);
    ::close(sfd);
    // Without its line on the server the client's key would be useless, so the client file just
    // written is removed.
    if (!ok) {
      std::fprintf(stderr, "ztkey: %s: %s\n", o.server, std::strerror(errno));
      ::unlink(o.client);
      return FAILED;
    }
    std::printf("ztkey: key %u of service %ld for user %u group %u: one client of one service; "
                "client file %s, added to %s\n",
                unsigned(id), o.service, unsigned(uid), unsigned(gid), o.client, o.server);
    return OK;
  }

  // --rotate and --promote: the line of the key, changed.
  std::string out;
  bool found = false;
  std::string client_line;
  std::size_t p = 0;
  // Copies the file line by line into `out`, changing only the first line that matches both id and
  // service. Comments and blank lines pass through as they are, and a last line without a newline
  // gains one.
  while (p < server_text.size()) {
    std::size_t e = server_text.find('\n', p);
    if (e == std::string::npos) e = server_text.size();
    std::string line = server_text.substr(p, e - p);
    const std::vector<std::string> w = words(line);
    if (!found && value(w, "key") == std::to_string(o.id) &&
        value(w, "service") == std::to_string(o.service)) {
      found = true;
      const std::uint32_t uid = std::uint32_t(std::strtoul(value(w, "user").c_str(), nullptr, 10));
      const std::uint32_t gid = std::uint32_t(std::strtoul(value(w, "group").c_str(), nullptr, 10));
      std::string old_secret = value(w, "secret"), next = value(w, "next");
      // Rotate keeps the current secret and sets the new one as next, replacing an earlier next if
      // there was one: "secret A next B" becomes "secret A next C". The client's line carries only
      // the new secret.
      if (o.what == mode::rotate) {
        wipe(line);
        line = key_line(o.id, o.service, uid, gid, old_secret, secret);
        client_line = key_line(o.id, o.service, uid, gid, secret, "");
      } else if (next.empty()) {
        std::fprintf(stderr, "ztkey: key %u of service %ld has no next secret\n", unsigned(o.id),
                     o.service);
        ::close(sfd);
        return FAILED;
      } else {
        // Promote turns "secret A next B" into "secret B", after which A is no longer in the file.
        wipe(line);
        line = key_line(o.id, o.service, uid, gid, next, "");
      }
      wipe(old_secret);
      wipe(next);
      // A line from key_line() already ends in a newline, unlike the copied lines in the other
      // branch.
      out += line;
    } else {
      out += line + "\n";
    }
    wipe(line);
    p = e + 1;
  }
  wipe(server_text);
  wipe(secret);
  ::close(sfd);
  if (!found) {
    std::fprintf(stderr, "ztkey: %s holds no key %u of service %ld\n", o.server, unsigned(o.id),
                 o.service);
    wipe(out);
    return FAILED;
  }
  // Nothing on the server's side has changed yet, so when the client's file can't be written the
  // old key stays as it was.
  if (o.what == mode::rotate && !write_client(o.client, client_line)) {
    wipe(client_line);
    wipe(out);
    return FAILED;
  }
  wipe(client_line);
  if (!replace_server(o.server, out)) return FAILED;
  if (o.what == mode::rotate)
    std::printf("ztkey: key %u of service %ld has a next secret in %s (the server takes either "
                "once it reads the file again); the client's new file is %s\n",
                unsigned(o.id), o.service, o.server, o.client);
  else
    std::printf("ztkey: key %u of service %ld keeps only its next secret in %s\n", unsigned(o.id),
                o.service, o.server);
  return OK;
}
