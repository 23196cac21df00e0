// getcall: the dispatcher: takes the next call, checks it, runs its procedure and answers.
#include <algorithm>
#include <cstdlib>
#include <climits>
#include <cerrno>
#include <cstdio>

#include "client/zt_client.h"
#include "control/ztr.h"
#include "runtime/zt_metrics.h"

static constexpr const char* MODULE = "getcall";

zt_callhdr zt_lastcallh{};
service_descriptor* zt_lastcd = nullptr;
std::uint8_t* zt_last_msg = nullptr;
std::int32_t zt_last_proc = 0;
int zt_msg_release = 0;
std::uint32_t zt_msg_dropped = 0;

// Ends an RX call with no reply. Whatever of the call is still queued goes with it, so the next
// rx_get_call cannot mistake the rest of this call for a new one.
static int end_call(rx_calldesc* local) {
  local->sendlen = 0;
  return rx_put_reply(local);
}

// Procedures known to answer at once. When a fast client waits for the reply of its call, RX
// lets the call's ack wait for the reply, which stands for it; that is worth it only when the
// reply follows closely, well within the client's least retransmission time-out (5 ms). So the
// ack waits only for a procedure whose last QUICK_RUNS runs for this client each took under
// zt_quick_us; for any other, or a client not seen yet, the call is acknowledged before the
// procedure runs, as always. Kept per client address and port, service and procedure number (a
// client's calls decide only for that client), in a table of a fixed size where a clash only
// forgets.
std::int64_t zt_quick_us = 1000;
static constexpr std::uint8_t QUICK_RUNS = 4;
struct quick_slot {
  std::uint32_t addr;
  std::uint16_t port, s_id, pr;
  std::uint8_t runs;   // quick runs in a row, up to QUICK_RUNS
};
static quick_slot quick_slots[256];

static quick_slot& quick_slot_of(std::uint32_t addr, std::uint16_t port, std::uint16_t s_id,
                                 std::uint16_t pr) {
  std::uint32_t k = addr * 2654435761u;
  k = (k ^ port) * 2246822519u;
  k = (k ^ (std::uint32_t(s_id) << 16 | pr)) * 3266489917u;
  return quick_slots[(k >> 24) % 256];
}

static bool known_quick(const rx_calldesc& c, std::uint16_t s_id, std::uint16_t pr) {
  const quick_slot& q = quick_slot_of(c.peer_addr, c.peer_port, s_id, pr);
  return q.runs >= QUICK_RUNS && q.addr == c.peer_addr && q.port == c.peer_port &&
         q.s_id == s_id && q.pr == pr;
}

// The time from taking the call (its argument copied out included) to the procedure's end.
static void note_run(const rx_calldesc& c, std::uint16_t s_id, std::uint16_t pr,
                     std::int64_t us) {
  quick_slot& q = quick_slot_of(c.peer_addr, c.peer_port, s_id, pr);
  if (q.addr != c.peer_addr || q.port != c.peer_port || q.s_id != s_id || q.pr != pr)
    q = {.addr = c.peer_addr, .port = c.peer_port, .s_id = s_id, .pr = pr, .runs = 0};
  q.runs = us < zt_quick_us ? std::uint8_t(std::min<int>(q.runs + 1, QUICK_RUNS)) : 0;
}

// Which check refuses the call named by zt_lastcallh, as a runtime code; 0 when none does.
static int check_call(const service_descriptor* sd) {
  const zt_callhdr& h = zt_lastcallh;
  if (int(h.pr) >= sd->nprocs) return ZTE_NOPROC;
  if (h.random != 0 && h.random != sd->random[h.pr] && h.version == 2 && h.revision > 9)
    return ZTE_BADPROCID;
  if (zt_permission(&zt_lastcallh, sd, h.pr) < 0) return ZTE_PERMISSION;
  return 0;
}

// Counts a call that has been received, by its type.
static void count_call(std::uint16_t type, std::int32_t n) {
  zt_statistics.call_bytes_received += std::uint32_t(n);
  switch (type) {
    case ZT_RPC_CALL: ++zt_statistics.served.calls; break;
    case ZT_RPC_MESSAGE: ++zt_statistics.served.messages; break;
    case ZT_RPC_NORESULT: ++zt_statistics.served.oneway_calls; break;
    case ZT_RPC_UNREL: ++zt_statistics.served.unreliable_calls; break;
    default: break;
  }
}

// The reply to a call of type 1 that failed: the error text behind the header. Null when no
// buffer can be had (the allocator's record then stands).
static std::uint8_t* error_reply(std::int32_t* total) {
  char* const text = const_cast<char*>(errstring);
  *total = ZT_REPLYHDR_LEN + sizeof_string(&text);
  auto* reply = static_cast<std::uint8_t*>(zt_allocate(*total));
  if (reply) externalize_string(&text, reply + ZT_REPLYHDR_LEN);
  return reply;
}

// Fills the header in and sends the reply through the service's RX descriptor.
static int transmit(service_descriptor* sd, std::uint8_t* reply, std::int32_t total, int err_t,
                    int err) {
  zt_put_replyhdr(reply, zt_replyhdr{.len = std::uint32_t(total), .err_t = std::uint16_t(err_t),
                                     .err = std::uint16_t(err), .type = ZT_RPC_REPLY});
  if (zt_tracing(zttrace.r))
    std::fprintf(stderr, "zt_getcall reply: totlen %d errtyp %d err %d\n", total,
                 int(std::uint16_t(err_t)), int(std::uint16_t(err)));
  if (zt_tracing(zttrace.d))
    zt_dump("return data:", reply + ZT_REPLYHDR_LEN, total - ZT_REPLYHDR_LEN);
  ++zt_statistics.served.replies;
  zt_statistics.reply_bytes_sent += std::uint32_t(total - ZT_REPLYHDR_LEN);

  sd->rxcall.sendlen = total;
  sd->rxcall.flags = 0;
  sd->rxcall.sendbuf = reply;
  sd->rxcall.timeout = sd->calltmo;
  const int r = rx_put_reply(&sd->rxcall);
  sd->rxcall.sendbuf = nullptr;
  return r < 0 ? -1 : 1;
}

// The same, then frees the reply.
static int send_reply(service_descriptor* sd, std::uint8_t* reply, std::int32_t total,
                      int err_t, int err) {
  const int r = transmit(sd, reply, total, err_t, err);
  zt_deallocate(reply);
  return r;
}

// No buffer for the reply: the call is still answered, with a bare header from the stack that
// carries the allocator's error, so the caller need not wait for its time-out. Gives -1 with
// that error in the record.
static int answer_without_memory(service_descriptor* sd) {
  std::uint8_t head[ZT_REPLYHDR_LEN] = {};
  const int err_t = errtype, err = errno;
  transmit(sd, head, ZT_REPLYHDR_LEN, err_t, err);
  zt_seterr(err_t, err, errstring, errfile, errline);  // the send does not hide the cause
  return -1;
}

// The metrics of a call that names a procedure of a service: counted once, with the outcome given
// to done(), or (zt_getcall) with the error record's when the dispatcher gave up on the call. A
// call that made this process a private instance (newserv) is the main server's, which answers
// it: the instance starts from nothing.
struct metric_call {
  const service_descriptor* sd = nullptr;
  std::uint16_t pr = 0, type = 0;
  std::int64_t t0 = 0;
  int spawned = 0;
  void begin(const service_descriptor* d, std::uint16_t p, std::uint16_t t) {
    t0 = zt_metrics_start();
    if (t0 != 0) sd = d;
    pr = p;
    type = t;
    spawned = zt_ex_spawned;
  }
  void done(int err_t, int err) {
    if (sd && zt_ex_spawned == spawned) zt_metrics_served(sd, pr, type, err_t, err, t0);
    sd = nullptr;
  }
};

// ---- answers held for later (zt_defer)

namespace {

struct deferred {
  std::int64_t id;
  deferred* next;
  std::uint16_t s_id;
  zt_callhdr h;            // the call's header, as the dispatcher read it
  std::uint32_t calln, peer_addr;
  std::uint16_t peer_port;
  std::uint8_t* data;      // the call data (n bytes and the spare one), the record's
  std::int32_t n;
  std::int64_t t0;         // when its metrics began (0: not counted)
};

deferred* deferred_calls;     // newest first
std::int64_t deferred_ids;
// The call whose procedure runs now, as zt_defer takes it: set by the dispatcher around a
// type-1 call's procedure; `taken` once zt_defer has the data.
struct {
  bool open;
  bool taken;
  const rx_calldesc* local;
  std::uint8_t* data;
  std::int32_t n;
  std::int64_t t0;
} running;
std::int64_t answering_id;

deferred* find_deferred(std::int64_t id, deferred*** at) {
  for (deferred** p = &deferred_calls; *p; p = &(*p)->next)
    if ((*p)->id == id) {
      *at = p;
      return *p;
    }
  return nullptr;
}

}  // namespace

int64_t zt_defer(void) {
  if (!zt_owner_ok()) return -1;
  if (!running.open || running.taken) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "zt_defer()", MODULE, 229);
    return -1;
  }
  auto* d = static_cast<deferred*>(std::malloc(sizeof(deferred)));
  if (!d) {
    zt_seterr(ZT_ET_UNIX, ENOMEM, "malloc()", MODULE, 234);
    return -1;
  }
  *d = deferred{.id = ++deferred_ids, .next = deferred_calls, .s_id = zt_lastcallh.s_id,
                .h = zt_lastcallh, .calln = running.local->calln,
                .peer_addr = running.local->peer_addr, .peer_port = running.local->peer_port,
                .data = running.data, .n = running.n, .t0 = running.t0};
  deferred_calls = d;
  running.taken = true;
  return d->id;
}

int64_t zt_answering(void) { return answering_id; }

int zt_answer_drop(int64_t id) {
  if (!zt_owner_ok()) return -1;
  deferred** at = nullptr;
  deferred* d = find_deferred(id, &at);
  if (!d) return 0;
  *at = d->next;
  rx_calldesc local{.calln = d->calln, .peer_addr = d->peer_addr, .peer_port = d->peer_port};
  end_call(&local);   // the caller hears nothing more: its time-out ends its call
  zt_deallocate(d->data);
  std::free(d);
  return 1;
}

void zt_deferred_forget() {
  while (deferred* d = deferred_calls) {
    deferred_calls = d->next;
    zt_deallocate(d->data);
    std::free(d);
  }
}

static int finish_reply(service_descriptor* sd, std::uint8_t* reply, std::int32_t total,
                        int err_t, int err, std::uint16_t type, rx_calldesc* local = nullptr);

int zt_answer(int64_t id) {
  if (!zt_owner_ok()) return -1;
  deferred** at = nullptr;
  deferred* d = find_deferred(id, &at);
  if (!d) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOMATCH, "zt_answer()", MODULE, 274);
    return -1;
  }
  *at = d->next;
  service_descriptor* sd = zt_exported_services(d->s_id);
  if (!sd) {   // released meanwhile: nobody answers through it
    rx_calldesc local{.calln = d->calln, .peer_addr = d->peer_addr, .peer_port = d->peer_port};
    end_call(&local);
    zt_deallocate(d->data);
    std::free(d);
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOMATCH, "zt_answer()", MODULE, 283);
    return -1;
  }
  // The procedure runs as it ran for the call, its stub on the same data. An answer given from
  // inside another call's procedure leaves that call's header and descriptor as they were.
  const zt_callhdr saved_h = zt_lastcallh;
  service_descriptor* const saved_cd = zt_lastcd;
  const rx_calldesc saved_rx = sd->rxcall;
  zt_lastcallh = d->h;
  zt_lastcd = sd;
  sd->rxcall.calln = d->calln;
  sd->rxcall.peer_addr = d->peer_addr;
  sd->rxcall.peer_port = d->peer_port;
  zt_seterr(ZT_ET_NONE, 0, errstring, errfile, errline);
  std::uint8_t* reply = nullptr;
  std::int32_t total = d->n;
  const std::int64_t outer = answering_id;
  const auto outer_running = running;   // the answer is not deferred again
  running = {};
  answering_id = id;
  sd->procedures[d->h.pr](d->data, &reply, &total);
  answering_id = outer;
  running = outer_running;
  const int err_t = errtype, err = errno;
  if (d->t0 != 0) zt_metrics_served(sd, d->h.pr, ZT_RPC_CALL, err_t, err, d->t0);
  zt_deallocate(d->data);
  std::free(d);
  const int r = finish_reply(sd, reply, total, err_t, err, ZT_RPC_CALL);
  sd->rxcall = saved_rx;
  zt_lastcd = saved_cd;
  zt_lastcallh = saved_h;
  return r < 0 ? -1 : 0;
}

// ---- the dispatcher

static int serve_taken(rx_calldesc& local, std::uint8_t* raw, int got, metric_call& counted);

// A call is served from its taking to the end of its procedure, also where that runs after the
// call was ended (a call without result): RX keeps whole calls that arrive meanwhile for the
// loop, however long the procedure takes.
int zt_getcall(const zt_protocol* proto, std::int32_t timeout) {
  if (!zt_owner_ok()) return -1;
  if (proto != p_rx) return -1;  // record untouched
  zt_trace_poll();
  metric_call counted;
  std::uint8_t raw[ZT_CALLHDR_LEN];
  rx_calldesc local{.recvbuf = raw, .recvlen = ZT_CALLHDR_LEN, .timeout = timeout};
  rx_serving(true);
  // the control service looks after instances meanwhile
  const int r = serve_taken(local, raw, ztr_get_call(&local), counted);
  rx_serving(false);
  counted.done(errtype, errno);   // a call given up on: its failure is in the record
  return r;
}

int zt_getcall_ready() {
  metric_call counted;
  std::uint8_t raw[ZT_CALLHDR_LEN];
  rx_calldesc local{.recvbuf = raw, .recvlen = ZT_CALLHDR_LEN, .timeout = 0};
  rx_serving(true);
  const int r = serve_taken(local, raw, rx_take_call(&local), counted);
  rx_serving(false);
  counted.done(errtype, errno);
  return r;
}

// The call whose first `got` bytes rx_get_call put into raw: checked, run and answered.
static int serve_taken(rx_calldesc& local, std::uint8_t* raw, int got, metric_call& counted) {
  if (got < 0) return -1;
  if (got == 0) return 0;
  if (got < ZT_CALLHDR_LEN) {  // shorter than a header: nothing in it can be trusted
    end_call(&local);
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 112);
    return -1;
  }
  zt_lastcallh = zt_get_callhdr(raw, ZT_HF_GETCALL);
  const zt_callhdr& h = zt_lastcallh;
  if (zt_tracing(zttrace.m))
    std::fprintf(stderr, "zt_getcall from %s: mt %d %d v%d.%d len %d s_id %d typ %d pr %d\n",
                 print_ipaddr(local.peer_addr), h.byteorder, h.floattype, h.version, h.revision,
                 int(h.len), h.s_id, h.type, h.pr);
  zt_seterr(ZT_ET_NONE, 0, errstring, errfile, errline);  // errstring stays

  int code = ZTE_NOMATCH;
  service_descriptor* sd = zt_exported_services(h.s_id);
  if (!sd) sd = zt_info_find(h.s_id);   // the built-in "ztinfo", which holds no slot
  if (sd) {
    zt_lastcd = sd;
    code = check_call(sd);
    if (int(h.pr) < sd->nprocs) counted.begin(sd, h.pr, h.type);
  } else {
    sd = zt_sgetptr(1);  // an unknown service is answered through the control service
    if (!sd) {           // which is not there yet: the call goes unanswered
      end_call(&local);
      zt_seterr(ZT_ET_RUNTIME, ZTE_NOMATCH, "", MODULE, 101);
      return -1;
    }
  }
  // A private instance is its client's alone: anyone else is refused, whatever the call.
  if (!ztr_call_allowed(local.peer_addr, local.peer_port)) code = ZTE_PERMISSION;
  // A service that holds keys serves callers with one of them only.
  if (code == 0) code = zt_key_check_call(sd, &local, h);

  // The header's length is trusted no further than the data RX holds for the call: what is
  // there is taken whole (so nothing of it is left to look like a next call), and a call that
  // claims more than arrived is refused, not run on bytes that never came.
  const std::int64_t claimed = std::int64_t(h.len) - ZT_CALLHDR_LEN;
  if (claimed < 0) {  // a length within the header itself: no call to speak of
    end_call(&local);
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 121);
    if (h.type == ZT_RPC_MESSAGE) zt_drop_message();
    return -1;
  }
  const std::int32_t held = zt_rx_held(&local, RX_SERVER);
  if (code == 0 && claimed > held) code = ZTE_INCOMPLETE_RECV;
  const std::int32_t n = claimed < held ? std::int32_t(claimed) : held;
  // An ack that waits goes out now, before the argument is copied out, unless this is a call of a
  // procedure that answers at once (its reply will stand for the ack); the call is timed to its
  // procedure's end for the next one.
  const std::uint16_t s_id = h.s_id, pr = h.pr;
  const bool timed = rx_acks_owed() && code == 0 && h.type == ZT_RPC_CALL;
  if (timed && known_quick(local, s_id, pr))
    rx_send_other_owed_acks(local.peer_addr, local.peer_port);   // only this call's may wait
  else if (rx_acks_owed())
    rx_send_owed_acks();
  const std::int64_t t0 = timed ? tm_now_us() : 0;
  auto* data = static_cast<std::uint8_t*>(zt_allocate(held + 1));
  if (!data) {
    end_call(&local);
    return -1;
  }
  sd->rxcall.calln = local.calln;
  sd->rxcall.peer_addr = local.peer_addr;
  sd->rxcall.peer_port = local.peer_port;
  sd->rxcall.recvbuf = data;
  sd->rxcall.recvlen = held;
  if (held > 0 && rx_more_of(&sd->rxcall, RX_SERVER) < 0) {
    sd->rxcall.recvbuf = nullptr;
    zt_deallocate(data);
    return -1;
  }
  sd->rxcall.recvbuf = nullptr;
  if (zt_tracing(zttrace.d)) zt_dump("call data:", data, n);
  count_call(h.type, n);

  std::uint8_t* reply = nullptr;
  std::int32_t total = n;
  if (code != 0 && errtype == ZT_ET_NONE) zt_seterr(ZT_ET_RUNTIME, code, "", MODULE, 178);
  if (code != 0 && h.type == ZT_RPC_MESSAGE) zt_drop_message();   // it cannot run: counted
  if (code == 0) {
    if (h.type == ZT_RPC_MESSAGE || h.type == ZT_RPC_NORESULT) {
      if (end_call(&local) < 0) {  // the caller waits for nothing more
        zt_deallocate(data);
        return -1;
      }
      if (h.type == ZT_RPC_MESSAGE) {
        // A loop that never returns to take messages would keep every one of them.
        if (zt_msg_release && zt_last_msg) zt_deallocate(zt_last_msg);
        zt_last_msg = data;  // the application's from now on, unless released as above
        zt_last_proc = h.pr;
        counted.done(0, 0);
        return 1;
      }
    }
    running = {.open = h.type == ZT_RPC_CALL, .taken = false, .local = &local, .data = data,
               .n = n, .t0 = counted.t0};
    sd->procedures[h.pr](data, &reply, &total);
    const bool deferred_now = running.taken;
    running = {};
    if (timed) note_run(local, s_id, pr, deferred_now ? INT64_MAX : tm_now_us() - t0);
    if (deferred_now) {   // answered later: acknowledged now, whatever the procedure gave
      if (rx_acks_owed()) rx_send_owed_acks();
      if (reply) zt_deallocate(reply);
      counted.sd = nullptr;   // counted when it is answered
      return 1;
    }
  }
  const int err_t = errtype;  // as the check or the procedure left the record
  const int err = errno;
  zt_deallocate(data);
  if (code == 0 && (h.type == ZT_RPC_NORESULT || h.type == ZT_RPC_UNREL)) {  // type re-read
    if (reply) zt_deallocate(reply);
    // An unreliable call gets no reply either; one that came as an ordinary RX call is ended
    // now that its procedure has run, as a call without result was before it ran, so that its
    // exchange does not stay open (and the client's next call starts as any other).
    if (h.type == ZT_RPC_UNREL) end_call(&local);
    counted.done(err_t, err);
    return 1;
  }

  const int sent = finish_reply(sd, reply, total, err_t, err, h.type, &local);
  counted.done(err_t, err);
  return sent;
}

// The answer of a call of type `type` once its procedure has run (or a check refused it): the
// procedure's reply, or the error record's, sent on sd's rxcall; `local` ends a call of another
// type that failed.
static int finish_reply(service_descriptor* sd, std::uint8_t* reply, std::int32_t total,
                        int err_t, int err, std::uint16_t type, rx_calldesc* local) {
  if (err_t != ZT_ET_NONE) {
    if (reply) zt_deallocate(reply);
    if (type != ZT_RPC_CALL) {
      end_call(local);
      return -1;
    }
    reply = error_reply(&total);
    if (!reply) return answer_without_memory(sd);
  } else if (!reply || total < ZT_REPLYHDR_LEN) {  // no results given: a reply without data
    if (reply) zt_deallocate(reply);
    total = ZT_REPLYHDR_LEN;
    reply = static_cast<std::uint8_t*>(zt_allocate(total));
    if (!reply) return answer_without_memory(sd);
  }
  return send_reply(sd, reply, total, err_t, err);
}

