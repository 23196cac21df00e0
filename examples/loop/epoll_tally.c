/* epoll_tally: the "tally" service served from a plain epoll loop of the program's own, which at
 * the same time serves a TCP listener (each connection gets one status line), counts the ticks of
 * a timerfd (every 10 ms) and calls another service: every 50 ticks, and for each call of
 * tally_relay, procedure long2 of a kiv server, asynchronously. The runtime only says which
 * descriptors to watch and how long to wait (zt_loop_fds, zt_loop_timeout) and does its work in
 * zt_loop_step, which never blocks; signals come through a signalfd, SIGUSR2 (a trace request)
 * handed to the runtime with zt_trace_request.
 *
 * The service forks a private instance per client (server type 0): the instance is the child of
 * the fork; in it, on_instance closes the TCP listener and makes the epoll set anew, and the main
 * server goes on as it was.
 *
 *   epoll_tally -kiv PORT [-kivhost HOST] [-port N] [-tcp N] [-time S]
 *
 * Once it serves it prints "ready udp <port> tcp <port>" on standard output. It ends at SIGTERM
 * or SIGINT (exit status 0), or after S seconds (60 by default). */
#define _GNU_SOURCE   /* accept4 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "tally_server.h"

enum { TICK_MS = 10, KIV_EVERY = 50, KIV_LONG2 = 3, KIV_LONG2_CHECK = 37, MAX_RELAYS = 16 };

static int ep = -1;         /* the epoll set */
static int tick_fd = -1;    /* the timerfd */
static int listen_fd = -1;  /* TCP, main server only */
static int signal_fd = -1;
static int zt_fds[8];       /* the runtime's descriptors as registered */
static int n_zt_fds;
static uint32_t zt_gen;     /* their generation as registered */

static uint32_t total, ticks, served, kiv_asked, kiv_answered;
static int kiv_sid = -1;

/* ---- the epoll set */

static void watch(int fd) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0 && errno != EEXIST) perror("epoll_ctl");
}

/* The runtime's descriptors, as they are now: those gone leave the set, the new ones come in. */
static void register_runtime(void) {
  int i;
  for (i = 0; i < n_zt_fds; ++i) epoll_ctl(ep, EPOLL_CTL_DEL, zt_fds[i], NULL);
  n_zt_fds = zt_loop_fds(zt_fds, 8);
  if (n_zt_fds > 8) n_zt_fds = 8;
  for (i = 0; i < n_zt_fds; ++i) watch(zt_fds[i]);
  zt_gen = zt_loop_generation();
}

static int start_ticks(void) {
  struct itimerspec t;
  memset(&t, 0, sizeof t);
  t.it_interval.tv_nsec = TICK_MS * 1000000L;
  t.it_value.tv_nsec = TICK_MS * 1000000L;
  tick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return tick_fd >= 0 && timerfd_settime(tick_fd, 0, &t, NULL) == 0 ? 0 : -1;
}

/* In a new private instance, at the end of the step that made it: the listener is the main
 * server's; the epoll set and the timer would be shared with it, so both are made anew. */
static void on_instance(void *ctx) {
  (void)ctx;
  close(listen_fd);
  listen_fd = -1;
  close(ep);
  close(tick_fd);
  ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0 || start_ticks() < 0) exit(1);
  watch(tick_fd);
  watch(signal_fd);
  n_zt_fds = 0;
  register_runtime();
}

/* ---- calls to the kiv server: long2(v) gives v and, as its out value, 2v */

typedef void (*kiv_done_fn)(void *ctx, int ok, int32_t out);
struct kiv_call {
  kiv_done_fn done;
  void *ctx;
};
static struct kiv_call kiv_calls[MAX_RELAYS + 4];

static void kiv_reply(void *ctx, const zt_reply *r) {
  struct kiv_call *k = (struct kiv_call *)ctx;
  const int ok = r->status == 0 && r->len >= 8;
  const int32_t out = ok ? (int32_t)zt_get_be32(r->result + 4) : 0;
  if (r->result) zt_deallocate(r->result);
  if (ok) ++kiv_answered;
  k->done(k->ctx, ok, out);
  k->done = NULL;
}

static int kiv_long2(int32_t v, kiv_done_fn done, void *ctx) {
  struct kiv_call *k = NULL;
  uint8_t *buf;
  size_t i;
  for (i = 0; i < sizeof kiv_calls / sizeof kiv_calls[0] && !k; ++i)
    if (!kiv_calls[i].done) k = &kiv_calls[i];
  if (!k || !(buf = (uint8_t *)zt_allocate(ZT_CALLHDR_LEN + 4))) return -1;
  memset(buf, 0, ZT_CALLHDR_LEN);
  zt_put_be32(buf + ZT_CALLHDR_LEN, (uint32_t)v);
  k->done = done;
  k->ctx = ctx;
  if (zt_call_async(ZT_RPC_CALL, kiv_sid, KIV_LONG2, KIV_LONG2_CHECK, buf, ZT_CALLHDR_LEN + 4, NULL,
                    kiv_reply, k) < 0) {
    k->done = NULL;
    return -1;
  }
  ++kiv_asked;
  return 0;
}

static void tick_asked(void *ctx, int ok, int32_t out) {
  (void)ctx, (void)ok, (void)out;
}

/* ---- the service's procedures */

uint32_t tally_add(uint32_t v) {
  ++served;
  total += v;
  return total;
}

uint32_t tally_total(void) {
  ++served;
  return total;
}

uint32_t tally_ticks(void) {
  ++served;
  return ticks;
}

/* relay answers later: the call is taken (zt_defer), kiv is asked, and its answer runs the
 * procedure again (zt_answer), which then gives what kiv said. */
struct relay {
  int64_t id;   /* the call held, 0 when the slot is free */
  int ok;
  int32_t out;
};
static struct relay relays[MAX_RELAYS];

static void relay_answered(void *ctx, int ok, int32_t out) {
  struct relay *r = (struct relay *)ctx;
  r->ok = ok;
  r->out = out;
  zt_answer(r->id);   /* runs tally_relay once more, for this call, and sends its reply */
  r->id = 0;
}

int32_t tally_relay(int32_t v) {
  const int64_t answering = zt_answering();
  int i;
  if (answering) {
    for (i = 0; i < MAX_RELAYS; ++i)
      if (relays[i].id == answering) {
        if (!relays[i].ok) zt_fail(1, "the kiv server did not answer");
        return relays[i].out;
      }
    zt_fail(2, "no such relay");
    return -1;
  }
  ++served;
  for (i = 0; i < MAX_RELAYS && relays[i].id; ++i) {
  }
  if (i == MAX_RELAYS) {
    zt_fail(3, "too many relays under way");
    return -1;
  }
  relays[i].id = zt_defer();
  if (relays[i].id < 0) {
    relays[i].id = 0;
    return -1;   /* the error record answers */
  }
  if (kiv_long2(v, relay_answered, &relays[i]) < 0) relay_answered(&relays[i], 0, 0);
  return 0;   /* not sent: the answer comes later */
}

/* ---- the program's own descriptors */

static void on_tick(void) {
  uint64_t n;
  if (read(tick_fd, &n, sizeof n) != (ssize_t)sizeof n) return;
  ticks += (uint32_t)n;
  if (kiv_sid >= 0 && ticks / KIV_EVERY != (ticks - (uint32_t)n) / KIV_EVERY)
    kiv_long2((int32_t)ticks, tick_asked, NULL);
}

static void on_connection(void) {
  char line[128];
  const int c = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
  int n;
  if (c < 0) return;
  n = snprintf(line, sizeof line, "total %u ticks %u served %u kiv %u/%u instances %d\n",
               (unsigned)total, (unsigned)ticks, (unsigned)served, (unsigned)kiv_answered,
               (unsigned)kiv_asked, zt_instances_live());
  if (write(c, line, (size_t)n) < 0) perror("write");
  close(c);
}

static int listen_tcp(int port) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  int one = 1;
  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (listen_fd < 0 || setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(listen_fd, (struct sockaddr *)&a, sizeof a) < 0 || listen(listen_fd, 16) < 0 ||
      getsockname(listen_fd, (struct sockaddr *)&a, &len) < 0)
    return -1;
  return ntohs(a.sin_port);
}

static void usage(const char *me) {
  fprintf(stderr, "Usage: %s -kiv PORT [-kivhost HOST] [-port N] [-tcp N] [-time S]\n", me);
  exit(2);
}

int main(int argc, char **argv) {
  int port = 0, tcp = 0, kiv_port = 0, limit_s = 60, i, tcp_port;
  const char *kiv_host = "127.0.0.1";
  sigset_t sigs;
  time_t end;
  for (i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-port") == 0) port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-tcp") == 0) tcp = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-kiv") == 0) kiv_port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-kivhost") == 0) kiv_host = argv[i + 1];
    else if (strcmp(argv[i], "-time") == 0) limit_s = atoi(argv[i + 1]);
    else usage(argv[0]);
  }
  if (i != argc || kiv_port <= 0) usage(argv[0]);

  /* Signals are read from a descriptor like everything else; the runtime installs no handler. */
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGUSR2);
  if (sigprocmask(SIG_BLOCK, &sigs, NULL) < 0 ||
      (signal_fd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
    perror("signalfd");
    return 1;
  }
  if (zt_loop_open() < 0) {
    zt_perror("zt_loop_open");
    return 1;
  }
  zt_loop_on_instance(on_instance, NULL);
  if (export_tally(port) < 0) {
    zt_perror("export_tally");
    return 1;
  }
  if (import_service("kiv", kiv_host, kiv_port, 0, 1, 0, 0, 0, NULL, 800, p_rx, p_null, p_null, 0,
                     5, 493, 0, 0, 0, 20, 699, &kiv_sid) < 0) {
    zt_perror("import kiv");
    return 1;
  }
  if ((tcp_port = listen_tcp(tcp)) < 0 || start_ticks() < 0 ||
      (ep = epoll_create1(EPOLL_CLOEXEC)) < 0) {
    perror("epoll_tally");
    return 1;
  }
  watch(listen_fd);
  watch(tick_fd);
  watch(signal_fd);
  register_runtime();
  printf("ready udp %u tcp %d\n", (unsigned)zt_getrxport(), tcp_port);
  fflush(stdout);

  end = time(NULL) + limit_s;
  while (time(NULL) < end && !zt_loop_done()) {
    struct epoll_event ev[16];
    int32_t wait_ms = zt_loop_timeout();
    int n, k;
    if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;   /* and look at the clock now and then */
    n = epoll_wait(ep, ev, 16, wait_ms);
    zt_loop_step(0);   /* whatever woke the loop: the runtime's part never blocks */
    for (k = 0; k < n; ++k) {
      const int fd = ev[k].data.fd;
      if (fd == tick_fd) {
        on_tick();
      } else if (fd == listen_fd && listen_fd >= 0) {
        on_connection();
      } else if (fd == signal_fd) {
        struct signalfd_siginfo si;
        while (read(signal_fd, &si, sizeof si) == (ssize_t)sizeof si) {
          if (si.ssi_signo == SIGUSR2) zt_trace_request();
          else end = 0;   /* SIGTERM, SIGINT: the loop ends */
        }
      }
    }
    if (zt_loop_generation() != zt_gen) register_runtime();
  }
  free_service(kiv_sid);
  return 0;
}
