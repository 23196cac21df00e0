// async: asynchronous calls that complete through callbacks in the steps of the application's
// loop: queued per server (address and port), so that one call is in flight per server and no
// reply is lost; their deadlines and their cancellation; the deadline of a service's next call.
//
// RX carries one call per destination at a time: a second call sent while the first waits for
// its reply would take the association over and lose that reply. So each destination has a queue
// and the next call goes out only once the previous one's reply has been read out of RX, or the
// call failed. A call in flight is an rx_op driven by every pass of the engine (also the passes of
// blocking calls the application makes meanwhile); it is over when its done runs, and its outcome
// waits on the done list until the next step calls back, after the engine's bookkeeping.
//
// Records (calls, destinations, the tables) come from malloc and go to free lists of their own;
// the call and result buffers are zt_allocate's, as those of zt_call.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "client/zt_client.h"
#include "rx/rx_key.h"
#include "control/ztr.h"
#include "runtime/zt_metrics.h"

static constexpr const char* MODULE = "async";

int zt_async_queue = 256;
zt_divert* zt_diverting = nullptr;

// ---- the deadline of a service's next call

static std::int32_t next_deadline[ZT_MAX_SERVICES];

int zt_next_deadline(int sid, std::int32_t ms) {
  if (!zt_owner_ok()) return -1;
  if (!zt_descriptor(sid) || ms < 1) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_next_deadline()", MODULE, 33);
    return -1;
  }
  next_deadline[sid] = ms;
  return 0;
}

std::int32_t zt_take_deadline(int sid, std::int32_t calltmo) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES || next_deadline[sid] == 0) return calltmo;
  const std::int32_t ms = next_deadline[sid];
  next_deadline[sid] = 0;
  return ms;
}

// ---- records

namespace {

enum call_state : std::uint8_t { C_FREE, C_QUEUED, C_FLIGHT, C_DONE };

struct dest;

struct call {
  rx_op op;                  // first: the engine's done gives it back
  std::int64_t id;
  call_state state;
  int type, sid;
  dest* to;                  // while queued or in flight
  call* next;                // its destination's queue, the done list, or the free list
  std::uint8_t* buffer;      // the call message, until it is over
  std::int32_t count;
  rx_calldesc cd;
  std::uint8_t head[ZT_REPLYHDR_LEN];
  std::int32_t tmo;          // the time-out as given (0: RX's default)
  std::int64_t deadline_us;  // monotonic
  std::int32_t heap_ix;      // in the deadline heap while queued, else -1
  std::uint64_t done_seq;    // once over: its place in the order of the calls done
  zt_reply_fn fn;
  void* ctx;
  std::uint16_t pr;          // for the import's metrics
  std::int64_t t0;           // when its metrics began (0: not counted)
  // the outcome, once over
  int status;
  std::uint8_t* result;
  std::int32_t len;
  zt_replyhdr h;
  std::int32_t e_type, e_code, e_line;
  const char* e_text;
  const char* e_file;
};

struct dest {
  std::uint32_t addr;
  std::uint16_t port;
  call* flight;
  call* head;                // queued, oldest first
  call* tail;
  std::int32_t count;        // queued and in flight
  dest* hnext;               // its bucket, or the free list
  dest* resume_next;         // on the list of those whose next call goes out at the next step
  bool resume;
};

constexpr int BUCKETS = 256;
dest* buckets[BUCKETS];
dest* free_dests;
call* free_calls;
call** slots;                // by id: the low 32 bits are the slot + 1
std::uint32_t n_slots;
std::uint32_t* free_slots;   // a stack of them
std::uint32_t n_free_slots;
std::uint32_t generation = 1;
call** heap;                 // queued calls by deadline
std::int32_t heap_n, heap_cap;
call* done_head;
call* done_tail;
std::uint64_t done_count;    // calls done so far (done_seq)
zt_async_counters counts;

std::uint32_t bucket_of(std::uint32_t addr, std::uint16_t port) {
  return ((addr * 2654435761u) ^ (std::uint32_t(port) * 40503u)) >> 24;
}

dest* find_dest(std::uint32_t addr, std::uint16_t port, bool make) {
  dest** b = &buckets[bucket_of(addr, port) % BUCKETS];
  for (dest* d = *b; d; d = d->hnext)
    if (d->addr == addr && d->port == port) return d;
  if (!make) return nullptr;
  dest* d = free_dests;
  if (d) free_dests = d->hnext;
  else d = static_cast<dest*>(std::malloc(sizeof *d));
  if (!d) return nullptr;
  *d = dest{.addr = addr, .port = port, .flight = nullptr, .head = nullptr, .tail = nullptr,
            .count = 0, .hnext = *b, .resume_next = nullptr, .resume = false};
  *b = d;
  return d;
}

dest* resume_head;   // destinations whose next call waits for the next step (after a cancel)

void drop_dest_if_idle(dest* d) {
  if (d->count > 0 || d->resume) return;
  dest** p = &buckets[bucket_of(d->addr, d->port) % BUCKETS];
  while (*p && *p != d) p = &(*p)->hnext;
  if (!*p) return;
  *p = d->hnext;
  d->hnext = free_dests;
  free_dests = d;
}

// ---- ids

bool grow_slots() {
  const std::uint32_t n = n_slots ? n_slots * 2 : 64;
  auto* s = static_cast<call**>(std::realloc(slots, sizeof(call*) * n));
  if (!s) return false;
  slots = s;
  auto* f = static_cast<std::uint32_t*>(std::realloc(free_slots, sizeof(std::uint32_t) * n));
  if (!f) return false;
  free_slots = f;
  for (std::uint32_t i = n; i > n_slots; --i) {
    slots[i - 1] = nullptr;
    free_slots[n_free_slots++] = i - 1;
  }
  n_slots = n;
  return true;
}

call* new_call() {
  if (n_free_slots == 0 && !grow_slots()) return nullptr;
  call* c = free_calls;
  if (c) free_calls = c->next;
  else c = static_cast<call*>(std::malloc(sizeof *c));
  if (!c) return nullptr;
  *c = call{};
  const std::uint32_t slot = free_slots[--n_free_slots];
  slots[slot] = c;
  generation = generation < 0x7fffffffu ? generation + 1 : 1;
  c->id = std::int64_t(generation) << 32 | std::int64_t(slot + 1);
  c->heap_ix = -1;
  return c;
}

call* call_of(std::int64_t id) {
  const std::uint64_t slot = std::uint64_t(id) & 0xffffffffu;
  if (id <= 0 || slot == 0 || slot > n_slots) return nullptr;
  call* c = slots[slot - 1];
  return c && c->id == id ? c : nullptr;
}

void release_call(call* c) {
  slots[(std::uint64_t(c->id) & 0xffffffffu) - 1] = nullptr;
  free_slots[n_free_slots++] = std::uint32_t((std::uint64_t(c->id) & 0xffffffffu) - 1);
  c->state = C_FREE;
  c->id = 0;
  c->next = free_calls;
  free_calls = c;
}

// ---- the deadline heap of queued calls

void heap_set(std::int32_t i, call* c) {
  heap[i] = c;
  c->heap_ix = i;
}

void heap_up(std::int32_t i) {
  call* c = heap[i];
  while (i > 0) {
    const std::int32_t p = (i - 1) / 2;
    if (heap[p]->deadline_us <= c->deadline_us) break;
    heap_set(i, heap[p]);
    i = p;
  }
  heap_set(i, c);
}

void heap_down(std::int32_t i) {
  call* c = heap[i];
  for (;;) {
    std::int32_t k = 2 * i + 1;
    if (k >= heap_n) break;
    if (k + 1 < heap_n && heap[k + 1]->deadline_us < heap[k]->deadline_us) ++k;
    if (heap[k]->deadline_us >= c->deadline_us) break;
    heap_set(i, heap[k]);
    i = k;
  }
  heap_set(i, c);
}

bool heap_push(call* c) {
  if (heap_n == heap_cap) {
    const std::int32_t n = heap_cap ? heap_cap * 2 : 64;
    auto* h = static_cast<call**>(std::realloc(heap, sizeof(call*) * std::size_t(n)));
    if (!h) return false;
    heap = h;
    heap_cap = n;
  }
  heap_set(heap_n++, c);
  heap_up(heap_n - 1);
  return true;
}

void heap_remove(call* c) {
  const std::int32_t i = c->heap_ix;
  if (i < 0) return;
  c->heap_ix = -1;
  call* last = heap[--heap_n];
  if (i == heap_n) return;
  heap_set(i, last);
  heap_up(i);
  heap_down(last->heap_ix);
}

// ---- queues

void dequeue(call* c) {
  dest* d = c->to;
  call** p = &d->head;
  call* prev = nullptr;
  while (*p != c) {
    prev = *p;
    p = &(*p)->next;
  }
  *p = c->next;
  if (d->tail == c) d->tail = prev;
  c->next = nullptr;
  heap_remove(c);
}

void keep_error(call* c) {
  c->e_type = errtype;
  c->e_code = errno;
  c->e_text = errstring;
  c->e_file = errfile;
  c->e_line = errline;
}

void launch_next(dest* d);

// The call is over (status 0, or -1 with the error record): its message goes, and its outcome
// waits for the step on the done list; the next call to its server may go out.
void finish(call* c, int status) {
  c->status = status;
  if (status < 0) keep_error(c);
  if (c->buffer) zt_deallocate(c->buffer);
  c->buffer = nullptr;
  dest* d = c->to;
  const bool flew = c->state == C_FLIGHT;
  c->state = C_DONE;
  c->done_seq = ++done_count;
  c->to = nullptr;
  c->next = nullptr;
  (done_tail ? done_tail->next : done_head) = c;
  done_tail = c;
  if (!d) return;
  if (flew) d->flight = nullptr;
  --d->count;
  if (flew) launch_next(d);
  else drop_dest_if_idle(d);
}

// The engine's done: the reply is read out of RX now, before anything else may use the
// association.
void on_rx_done(rx_op* op) {
  call* c = reinterpret_cast<call*>(op);
  if (op->result < 0) {
    rx_op_detach(op);
    rx_key_call_failed(&c->cd);   // a keyed call: its text, and a new association next time
    return finish(c, -1);
  }
  c->cd.calln = op->calln;
  if (c->type == ZT_RPC_CALL) {
    c->result = zt_reply_data(&c->cd, c->head, &c->h);
    c->len = c->cd.recvlen;
    rx_op_detach(op);
    return finish(c, c->result ? 0 : -1);
  }
  rx_op_detach(op);
  finish(c, 0);
}

// Sends c now: the time-out left of its deadline, or the one given when it goes out at once.
// False when it is over at once (finished).
bool launch(call* c, bool waited) {
  dest* d = c->to;
  d->flight = c;
  c->state = C_FLIGHT;
  c->cd.timeout = c->tmo;
  if (waited) {
    const std::int64_t left_ms = (c->deadline_us - tm_now_us()) / 1000;
    if (left_ms <= 0) {
      zt_seterr(ZT_ET_RX, RXE_XMIT_TIMEOUT, "user defined timeout", MODULE, 303);
      finish(c, -1);
      return false;
    }
    c->cd.timeout = std::int32_t(left_ms);
  }
  if (c->type == ZT_RPC_UNREL) {
    const int r = rx_unrel(&c->cd);
    finish(c, r < 0 ? -1 : 0);
    return false;
  }
  c->op.done = on_rx_done;
  if (!rx_op_start(&c->op, &c->cd)) {
    finish(c, -1);
    return false;
  }
  return true;
}

// The calls that wait for d go out in turn until one is under way. A call that is over at once
// finishes inside this loop, which goes on with the next (no recursion, and d is not let go
// before the loop is done with it).
void launch_next(dest* d) {
  static bool busy;
  if (busy) return;
  busy = true;
  while (!d->flight && d->head) {
    call* c = d->head;
    dequeue(c);
    launch(c, true);
  }
  busy = false;
  drop_dest_if_idle(d);
}

}  // namespace

// ---- the interface

std::int64_t zt_call_async(int type, int sid, std::uint16_t pr, std::int32_t random,
                           std::uint8_t* buffer, std::int32_t count, const zt_call_options* opt,
                           zt_reply_fn fn, void* ctx) {
  if (!zt_owner_ok()) return -1;   // the buffer stays the caller's
  // A buffer too short for the call header would be written past its end.
  if (!buffer) {
    zt_seterr(ZT_ET_UNIX, EINVAL, "zt_call_async(): buffer", MODULE, 333);
    return -1;
  }
  if (count < ZT_CALLHDR_LEN) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "zt_call_async()", MODULE, 335);
    return -1;
  }
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 338);
    return -1;
  }
  if (type != ZT_RPC_CALL && type != ZT_RPC_MESSAGE && type != ZT_RPC_NORESULT &&
      type != ZT_RPC_UNREL) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RUNTIME, ZTE_BADMSGTYPE, "zt_call_async()", MODULE, 344);
    return -1;
  }
  if (sd->proto != p_rx) {
    zt_deallocate(buffer);
    return -1;  // record untouched, as zt_call
  }
  // An instance's first call through an import it inherited: its own instance of that server
  // first, as for zt_call (the main server's serves the main server's endpoint only).
  ztr_instance_own_import(sid);
  dest* d = find_dest(sd->rxcall.peer_addr, sd->rxcall.peer_port, true);
  call* c = d && d->count < zt_async_queue ? new_call() : nullptr;
  if (!c) {
    zt_deallocate(buffer);
    if (!d) {
      zt_seterr(ZT_ET_UNIX, ENOMEM, "malloc()", MODULE, 355);
    } else if (d->count >= zt_async_queue) {
      ++counts.refused;
      zt_seterr(ZT_ET_RX, RXE_PENDING, "call pending", MODULE, 358);
    } else {
      zt_seterr(ZT_ET_UNIX, ENOMEM, "malloc()", MODULE, 360);
    }
    if (d) drop_dest_if_idle(d);
    return -1;
  }

  // The bytes of zt_call (a call with reply) or zt_send_call (the others).
  const std::uint16_t err = type == ZT_RPC_CALL ? 0 : std::uint16_t(errno);
  zt_put_callhdr(buffer, zt_callhdr{.len = std::uint32_t(count), .random = random,
                                    .s_id = sd->s_id, .pr = pr, .uid = sd->uid, .gid = sd->gid,
                                    .type = std::uint16_t(type), .err = err});
  rx_stamp_call(buffer);   // fast: the incarnation, for the server's restart rule
  if (zt_tracing(zttrace.m))
    std::fprintf(stderr,
                 "zt_call_async type %d to %s on sd %d: mt %d %d v%d.%d len %d s_id %d pr %d "
                 "err %d\n",
                 type, print_ipaddr(sd->rxcall.peer_addr), sid, 2, 1, zt_version, zt_revision,
                 count - ZT_CALLHDR_LEN, sd->s_id, unsigned(pr), unsigned(err));
  if (zt_tracing(zttrace.d))
    zt_dump("zt_call(): call data:", buffer + ZT_CALLHDR_LEN, count - ZT_CALLHDR_LEN);
  ++zt_statistics.calls_sent;
  zt_statistics.call_bytes_sent += std::uint32_t(count - ZT_CALLHDR_LEN);

  c->type = type;
  c->sid = sid;
  c->buffer = buffer;
  c->count = count;
  c->fn = fn;
  c->ctx = ctx;
  c->pr = pr;
  c->t0 = zt_metrics_start();
  c->to = d;
  c->cd.peer_addr = sd->rxcall.peer_addr;
  c->cd.peer_port = sd->rxcall.peer_port;
  c->cd.flags = std::uint16_t(sd->callflags | (type == ZT_RPC_NORESULT ? RXF_NOREPLY : 0));
  c->cd.sendbuf = buffer;
  c->cd.sendlen = count;
  c->cd.recvbuf = type == ZT_RPC_CALL ? c->head : nullptr;
  c->cd.recvlen = type == ZT_RPC_CALL ? ZT_REPLYHDR_LEN - 1 : 0;   // as zt_call: one short
  c->tmo = opt && opt->deadline_ms > 0 ? opt->deadline_ms : zt_take_deadline(sid, sd->calltmo);
  c->deadline_us = tm_now_us() + std::int64_t(rx_msg_tmo(c->tmo)) * 1000;
  ++counts.accepted;
  ++d->count;
  const std::int64_t id = c->id;
  if (d->flight) {
    c->state = C_QUEUED;
    (d->tail ? d->tail->next : d->head) = c;
    d->tail = c;
    if (!heap_push(c)) {   // without its deadline in the heap it would wait past it
      dequeue(c);
      zt_seterr(ZT_ET_UNIX, ENOMEM, "malloc()", MODULE, 401);
      finish(c, -1);
    }
    return id;
  }
  launch(c, false);
  return id;
}

int zt_call_cancel(std::int64_t id) {
  if (!zt_owner_ok()) return -1;
  call* c = call_of(id);
  if (!c) return 0;
  switch (c->state) {
    case C_QUEUED: {
      dest* d = c->to;
      dequeue(c);
      --d->count;
      drop_dest_if_idle(d);
      break;
    }
    case C_FLIGHT: {
      dest* d = c->to;
      rx_op_cancel(&c->op);   // the association goes; a late reply is counted there
      d->flight = nullptr;
      --d->count;
      if (c->buffer) zt_deallocate(c->buffer);
      c->buffer = nullptr;
      ++counts.cancelled;
      release_call(c);
      // The next call goes out at the next step, not now: a program that cancels all it has
      // queued sends none of them.
      if (!d->resume) {
        d->resume = true;
        d->resume_next = resume_head;
        resume_head = d;
      }
      return 1;
    }
    case C_DONE: {   // over, not yet called back: a reply that came is dropped and counted
      call** p = &done_head;
      call* prev = nullptr;
      while (*p != c) {
        prev = *p;
        p = &(*p)->next;
      }
      *p = c->next;
      if (done_tail == c) done_tail = prev;
      if (c->status == 0 && c->type == ZT_RPC_CALL) ++counts.late_replies;
      if (c->result) zt_deallocate(c->result);
      c->result = nullptr;
      break;
    }
    case C_FREE: return 0;
  }
  if (c->buffer) zt_deallocate(c->buffer);
  c->buffer = nullptr;
  ++counts.cancelled;
  release_call(c);
  return 1;
}

void zt_async_getcounts(zt_async_counters* out) {
  *out = counts;
  out->late_replies = counts.late_replies + rx_late_replies;
  out->queued = out->in_flight = 0;
  for (const dest* d : buckets)
    for (; d; d = d->hnext) {
      out->in_flight += d->flight ? 1 : 0;
      out->queued += d->count - (d->flight ? 1 : 0);
    }
}

// ---- what the step does

bool zt_async_due() { return done_head != nullptr || resume_head != nullptr; }

void zt_async_resume() {
  while (dest* d = resume_head) {
    resume_head = d->resume_next;
    d->resume = false;
    d->resume_next = nullptr;
    launch_next(d);
  }
}

std::int64_t zt_async_next_deadline() { return heap_n > 0 ? heap[0]->deadline_us : 0; }

void zt_async_expire(std::int64_t now_us) {
  while (heap_n > 0 && heap[0]->deadline_us <= now_us) {
    call* c = heap[0];
    dequeue(c);   // its deadline ran out before it went out: as a call time-out while sending
    zt_seterr(ZT_ET_RX, RXE_XMIT_TIMEOUT, "user defined timeout", MODULE, 479);
    finish(c, -1);
  }
}

int zt_async_deliver() {
  int n = 0;
  // Only what was done when the step got here: calls that are over at once in a callback wait for
  // the next step. Told by the order in which they were done, not by the last record: a callback
  // may cancel that one, and its record may come back as a new call's.
  const std::uint64_t upto = done_count;
  while (done_head && done_head->done_seq <= upto) {
    call* c = done_head;
    done_head = c->next;
    if (!done_head) done_tail = nullptr;
    zt_reply r{.id = c->id, .status = c->status, .calln = c->cd.calln, .result = nullptr,
               .len = 0};
    if (c->status < 0) {
      zt_seterr(c->e_type, c->e_code, c->e_text, c->e_file, c->e_line);
    } else if (c->type == ZT_RPC_CALL && c->h.err_t != 0) {
      zt_remote_failure(c->result, c->len, c->h);   // as zt_call fails
      r.status = -1;
    } else {
      r.result = c->result;
      r.len = c->len;
      if (c->h.err != 0) errno = c->h.err;   // as zt_call sets it
    }
    c->result = nullptr;
    ++(r.status == 0 ? counts.completed : counts.failed);
    if (c->t0 != 0)   // counted in the import's metrics as zt_call counts
      zt_metrics_called(c->sid, c->pr, c->type, r.status == 0 ? 0 : errtype, r.status == 0 ? 0 : errno,
                        c->t0);
    const zt_reply_fn fn = c->fn;
    void* const ctx = c->ctx;
    release_call(c);   // the bookkeeping is over before the callback runs
    ++n;
    if (fn) fn(ctx, &r);
    else if (r.result) zt_deallocate(r.result);
  }
  return n;
}

int zt_async_cancel_sid(int sid) {
  int n = 0;
  for (std::uint32_t i = 0; i < n_slots; ++i) {
    const call* c = slots[i];
    if (c && c->state != C_FREE && (sid < 0 || c->sid == sid)) n += zt_call_cancel(c->id) > 0;
  }
  return n;
}

void zt_async_forget() {
  for (std::uint32_t i = 0; i < n_slots; ++i) {
    call* c = slots[i];
    if (!c) continue;
    if (c->buffer) zt_deallocate(c->buffer);
    if (c->result) zt_deallocate(c->result);
    c->buffer = c->result = nullptr;
    release_call(c);
  }
  for (dest*& b : buckets) {
    while (dest* d = b) {
      b = d->hnext;
      d->hnext = free_dests;
      free_dests = d;
    }
  }
  heap_n = 0;
  done_head = done_tail = nullptr;
  resume_head = nullptr;
  rx_ops_forget();
}
