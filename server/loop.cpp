// loop: the runtime driven from a loop the application owns. The application watches the
// descriptors zt_loop_fds gives and wakes after zt_loop_timeout; each zt_loop_step then does, without
// ever waiting, what the blocking engine would do between two of its waits: the datagrams that
// are there and the timers that ran out (rx_net_poll, the same pass as the blocking engine's
// minus its wait), the calls that arrived whole (the dispatcher, as the server loop runs it), the
// asynchronous calls that are over (their callbacks), the work other threads posted.
//
// Signals: in event-loop use the runtime installs no handler. Trace requests come through
// zt_trace_request from the application's own signal handling; private instances are always
// the children of their forks, and the step reaps those it made, by pid.
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "client/zt_client.h"
#include "control/ztr.h"
#include "rx/rx_engine.h"

static constexpr const char* MODULE = "loop";

bool zt_loop_on = false;

namespace {

constexpr int DEFAULT_BATCH = 64;
constexpr int SERVED_PER_ROUND = 64;        // calls served after one datagram, at most
constexpr std::int32_t INSTANCE_LOOK_MS = 1000;   // an instance's idle end, the reaping
constexpr int MAX_FDS = 4;

std::atomic<int> post_fd{-1};               // the eventfd that wakes the loop for posted work
std::atomic<zt_work*> posted{nullptr};      // a stack: pushed by any thread, taken by the owner
std::atomic<std::uint32_t> posts{0};         // counted by each post once it wrote to post_fd
std::uint32_t posts_read = 0;                // as of the owner's last read of post_fd

int fds_seen[MAX_FDS];
int n_fds_seen = -1;                        // -1: never looked
std::uint32_t serials_seen[2];              // the sockets' serials: another under an old number
std::uint32_t generation = 1;
void (*fds_changed)(void*) = nullptr;
void* fds_ctx = nullptr;
void (*instance_cb)(void*) = nullptr;
void* instance_ctx = nullptr;
void (*error_cb)(void*) = nullptr;
void* error_ctx = nullptr;

bool done = false;                          // the main process's exit word ended serving
bool became_instance = false;               // newserv made this process an instance
int children[ZT_MAX_INSTANCES_CAP];         // pids of the instances made, until reaped
int n_children = 0;
std::int64_t last_reap_us = 0;

int current_fds(int* fds) {
  int n = 0;
  if (rx.initialised && rx.sock >= 0) fds[n++] = rx.sock;
  if (post_fd.load() >= 0) fds[n++] = post_fd.load();
  if (ztr_ident_fd() >= 0) fds[n++] = ztr_ident_fd();
  return n;
}

// Compares the set with the one last seen: a change moves the generation on. True on a change.
bool look_at_fds() {
  int now[MAX_FDS];
  const int n = current_fds(now);
  const std::uint32_t serials[2] = {rx_socket_serial, ztr_ident_serial()};
  bool same = n == n_fds_seen && serials[0] == serials_seen[0] && serials[1] == serials_seen[1];
  for (int i = 0; same && i < n; ++i) same = now[i] == fds_seen[i];
  if (same) return false;
  for (int i = 0; i < n; ++i) fds_seen[i] = now[i];
  serials_seen[0] = serials[0];
  serials_seen[1] = serials[1];
  n_fds_seen = n;
  ++generation;
  return true;
}

// The calls the step serves: when something is exported, the exit word has not ended it, and
// the replies handed over leave room (otherwise the calls wait in RX, within its bounds, while the
// replies get out).
bool serving() { return exported_services.head && !done && rx_replies_room(); }

std::int32_t idle_ms() {   // an instance's idle end: as rwait, the first service's call time-out
  const int sid = zt_sfirst(ZT_SLOT_EXPORTED);
  const service_descriptor* first = sid >= 0 ? zt_sgetptr(sid) : nullptr;
  return first && first->calltmo ? first->calltmo : 2147483647;
}

void report(int status) {
  if (status >= 0) return;
  if (error_cb) return error_cb(error_ctx);
  const std::time_t now = std::time(nullptr);
  std::fprintf(stderr, "%s :", std::ctime(&now));
  zt_perror("zt_getcall()");
}

// After each call served: the messages' implementations (as under a generated serve function) and
// the application's hook, the report of a failure, the exit word.
void after_call(int status) {
  zt_loop_messages(status);   // and the application's hook
  report(status);
  if (!zt_ex_spawned) {
    if (zt_exit_main_ends(status)) done = true;
  } else if (zt_exit_private_ends(status, ztr_client_quiet(idle_ms()))) {
    done = true;
  }
}

int serve() {
  int n = 0;
  while (n < SERVED_PER_ROUND && serving() && !became_instance) {
    const int status = zt_getcall_ready();
    if (status == 0) break;
    ++n;
    after_call(status);
  }
  return n;
}

int run_posted() {
  const int fd = post_fd.load();
  if (fd < 0) return 0;
  // The eventfd is read only when a post wrote to it since the last read: a step costs no system
  // call for it otherwise.
  const std::uint32_t p = posts.load();
  if (p != posts_read) {
    std::uint64_t v;
    if (::read(fd, &v, sizeof v) > 0 || errno == EAGAIN) posts_read = p;
  }
  zt_work* w = posted.exchange(nullptr);
  zt_work* fifo = nullptr;   // the stack reversed: in the order posted
  while (w) {
    zt_work* next = w->next;
    w->next = fifo;
    fifo = w;
    w = next;
  }
  int n = 0;
  while (fifo) {
    zt_work* next = fifo->next;   // the record is the caller's again once fn runs
    fifo->next = nullptr;
    fifo->fn(fifo->arg);
    fifo = next;
    ++n;
  }
  return n;
}

void reap(bool now) {
  if (n_children == 0) return;
  const std::int64_t t = tm_now_us();
  if (!now && t - last_reap_us < std::int64_t(INSTANCE_LOOK_MS) * 1000) return;
  last_reap_us = t;
  int kept = 0;
  for (int i = 0; i < n_children; ++i) {
    int st = 0;
    const pid_t r = ::waitpid(children[i], &st, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) children[kept++] = children[i];
  }
  n_children = kept;
}

}  // namespace

void zt_loop_forked(int pid) {
  if (pid > 0) {
    if (n_children == ZT_MAX_INSTANCES_CAP) reap(true);
    if (n_children < ZT_MAX_INSTANCES_CAP) children[n_children++] = pid;
    return;
  }
  became_instance = true;   // the main server's children, calls and answers are not ours
  n_children = 0;
  done = false;
  // Nor the work its threads posted, nor its wake-up: an eventfd is shared across the fork, so the
  // instance would wake on the main server's posts and could drain its wake-up. The instance gets
  // one of its own (made before the old one goes, so that its number differs and the set changes).
  posted.store(nullptr);
  const int own = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int inherited = post_fd.exchange(own);
  if (inherited >= 0) ::close(inherited);
  posts.store(0);
  posts_read = 0;
  zt_async_forget();
  zt_deferred_forget();
}

int zt_loop_open(void) {
  if (!zt_owner_ok()) return -1;
  if (zt_loop_on) return 0;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "eventfd()", MODULE, 187);
    return -1;
  }
  post_fd.store(fd);
  zt_loop_on = true;
  rx_loop_handover = true;
  zt_trace_signal_release();
  zt_reap_release();
  return 0;
}

int zt_loop_post(zt_work* w) {
  const int fd = post_fd.load();
  if (fd < 0 || !w || !w->fn) {
    errno = fd < 0 ? ENOTCONN : EINVAL;
    return -1;
  }
  zt_work* head = posted.load();
  do {
    w->next = head;
  } while (!posted.compare_exchange_weak(head, w));
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // the counter is full (never, at 2^64 - 2) or interrupted: the work is on the stack anyway
  }
  posts.fetch_add(1);
  return 0;
}

int zt_loop_fds(int* fds, int max) {
  if (!zt_owner_ok()) return -1;
  look_at_fds();
  for (int i = 0; i < n_fds_seen && i < max; ++i) fds[i] = fds_seen[i];
  return n_fds_seen;
}

std::uint32_t zt_loop_generation(void) {
  if (!zt_owner_ok()) return 0;
  look_at_fds();
  return generation;
}

void zt_loop_on_fds(void (*changed)(void*), void* ctx) {
  if (!zt_owner_ok()) return;
  fds_changed = changed;
  fds_ctx = ctx;
}

void zt_loop_on_instance(void (*cb)(void*), void* ctx) {
  if (!zt_owner_ok()) return;
  instance_cb = cb;
  instance_ctx = ctx;
}

void zt_loop_on_error(void (*cb)(void*), void* ctx) {
  if (!zt_owner_ok()) return;
  error_cb = cb;
  error_ctx = ctx;
}

int zt_loop_done(void) { return done ? 1 : 0; }

std::int32_t zt_loop_timeout(void) {
  if (!zt_owner_ok()) return -1;
  if (posted.load() || posts.load() != posts_read || zt_async_due() || became_instance ||
      zt_trace_pending)
    return 0;
  if (serving() && rx_find_ready_call()) return 0;
  if (rx.initialised && rx_received_queued()) return 0;   // read by a batched receive already
  const std::int64_t now = tm_now_us();
  std::int64_t t = -1;
  if (rx.initialised && rx.assocs.head) {
    std::int32_t w;
    rx_assoc* due;
    if (rx_clock_look(now, &w, &due) != RX_DUE_NONE) return 0;
    t = w;   // at most the engine's longest wait: the sweep and the idle ends run
  }
  const auto sooner = [&t](std::int64_t ms) { t = t < 0 || ms < t ? ms : t; };
  if (const std::int64_t d = zt_async_next_deadline()) {
    if (d <= now) return 0;
    sooner((d - now + 999) / 1000);
  }
  if (zt_ex_spawned || n_children > 0) sooner(INSTANCE_LOOK_MS);
  // Ended instances whose kept ports may have calls to answer, live ones to look after, a client
  // to watch: as often as the blocking dispatcher looks.
  if (const std::int32_t slice = ztr_loop_slice(); slice > 0) sooner(slice);
  return std::int32_t(t);
}

int zt_loop_step(int max) {
  if (!zt_owner_ok()) return -1;
  if (!zt_loop_on && zt_loop_open() < 0) return -1;
  if (max <= 0) max = DEFAULT_BATCH;
  int n = run_posted();
  zt_async_resume();
  zt_trace_poll();
  reap(false);
  ztr_ident_step();
  ztr_loop_look();
  n += serve();
  for (int i = 0; i < max && !became_instance; ++i) {
    if (rx_net_poll() == RX_NO_EVENT) break;
    ++n;
    n += serve();
    // A call that is over is called back now rather than after another look at the socket: what
    // is still queued there keeps the loop's descriptor readable for the next step.
    if (zt_async_due()) break;
  }
  zt_async_expire(tm_now_us());
  // The process goes back to its own waiting: an ack that waited for a reply goes now.
  if (rx_acks_owed()) rx_send_owed_acks();
  n += zt_async_deliver();
  zt_async_resume();   // cancelled in a callback
  if (became_instance) {
    became_instance = false;
    if (instance_cb) instance_cb(instance_ctx);
  }
  // An instance whose client has been quiet for its idle time: as a pass of the server loop
  // whose wait ran out.
  if (zt_ex_spawned && !done && ztr_client_quiet(idle_ms()) && zt_exit_private_ends(0, true))
    done = true;
  if (zt_ex_spawned && !done && ztr_instance_over()) done = true;   // its client is gone
  if (look_at_fds() && fds_changed) fds_changed(fds_ctx);
  return n;
}
