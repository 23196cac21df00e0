// rx_alloc: packet and association records, their free lists, and the collection of finished ones.
#include <malloc.h>

#include <cerrno>
#include <cstdlib>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_alloc";

// Released records wait on the free lists for reuse, but no more than these: what a flood took
// beyond them goes back to the heap as it is released. Once the records in use have fallen to
// half of their peak and a good amount has gone back, the heap's free pages are handed back to
// the system, so that a flood's memory does not stay with the process after the flood.
static constexpr std::int32_t FREE_PACKETS_KEPT = 1024;   // about 550 KB
static constexpr std::int32_t FREE_ASSOCS_KEPT = 256;
static constexpr std::int64_t GIVE_BACK_FROM = std::int64_t(4) << 20;
static std::int32_t free_packets_n, free_assocs_n;
static std::int64_t in_use_peak;   // bytes of records in use, highest since the last give-back
static std::int64_t returned;      // bytes gone back to the heap since then

static std::int64_t in_use() {
  return std::int64_t(rx_use.packets) * std::int64_t(sizeof(rx_packet)) +
         std::int64_t(rx_ass_cnt) * std::int64_t(sizeof(rx_assoc));
}
static void note_in_use() {
  const std::int64_t n = in_use();
  if (n > in_use_peak) in_use_peak = n;
}

void rx_returned(std::int64_t bytes) { returned += bytes; }

void rx_give_back() {
  if (returned < GIVE_BACK_FROM || in_use() * 2 > in_use_peak) return;
  malloc_trim(0);
  ++rx_use.given_back;
  returned = 0;
  in_use_peak = in_use();
}

std::int32_t rx_free_records(std::int32_t* assocs) {
  if (assocs) *assocs = free_assocs_n;
  return free_packets_n;
}

rx_packet* rx_alloc_packet() {
  rx_packet* p = q_rhead(&rx_glob.free_packets);
  if (p) {
    --free_packets_n;
  } else {
    p = static_cast<rx_packet*>(rx_sys.malloc(sizeof *p));
    if (!p) {
      zt_seterr(ZT_ET_UNIX, errno, "malloc()", MODULE, 22);
      return nullptr;
    }
  }
  p->next = nullptr;
  p->data_len = 0;
  ++rx_use.packets;
  note_in_use();
  return p;
}

void rx_free_packet(rx_packet* p) {
  if (!p) return;
  --rx_use.packets;
  if (rx.keep_free && free_packets_n < FREE_PACKETS_KEPT) {
    q_atail(&rx_glob.free_packets, p);
    ++free_packets_n;
    return;
  }
  std::free(p);
  returned += std::int64_t(sizeof *p);
}

// Above 200 associations an allocation that finds no free record collects first, but only once
// half as many allocations as the last collection left associations in use have passed since:
// each walk of the list is paid for by that many allocations, so an allocation costs the same
// however many associations are held.
static std::int32_t left_by_collection;
static std::int32_t allocs_since_collection;

static rx_assoc* reuse_assoc() {
  rx_assoc* a = q_rhead(&rx_glob.free_assocs);
  if (a) --free_assocs_n;
  return a;
}

rx_assoc* rx_alloc_assoc() {
  rx_assoc* a = reuse_assoc();
  if (!a && rx_ass_cnt > RX_COLLECT_ABOVE && allocs_since_collection >= left_by_collection / 2) {
    rx_garbage_collect();
    a = reuse_assoc();
  }
  if (!a) {
    a = static_cast<rx_assoc*>(rx_sys.malloc(sizeof *a));
    if (!a) {
      zt_seterr(ZT_ET_UNIX, errno, "malloc()", MODULE, 66);
      return nullptr;
    }
  }
  *a = rx_assoc{};   // nothing of an earlier exchange survives in a reused record
  a->state = RX_S_SENDING;
  zt_put_be16(a->hdr + RX_H_MAGIC, RX_MAGIC);
  rx_enlist(a);
  ++rx_ass_cnt;
  note_in_use();
  if (allocs_since_collection < INT32_MAX) ++allocs_since_collection;
  return a;
}

void rx_free_assoc(rx_assoc* a) {
  if (!a) return;
  if (rx_glob.watched == a) rx_glob.watched = nullptr;   // tells the waiting operation
  if (a->op) rx_op_released(a);   // and an asynchronous call
  if (a->kind == RX_SERVER) rx_recall_ended(a);   // its call's record outlives it
  rx_reply_released(a);   // a reply handed over and released unfinished failed
  rx_board_drop(a);
  rx_held_forget(a);
  rx_owed_ack_forget(a);
  rx_delist(a);
  --rx_ass_cnt;
  if (rx.keep_free && free_assocs_n < FREE_ASSOCS_KEPT) {
    q_atail(&rx_glob.free_assocs, a);
    ++free_assocs_n;
    return;
  }
  std::free(a);
  returned += std::int64_t(sizeof *a);
}

void rx_release_queue(rx_assoc* a) {
  std::uint32_t n = 0;
  for (; rx_packet* p = q_rhead(&a->queue); ++n) rx_free_packet(p);
  for (; rx_packet* p = q_rhead(&a->held_q); ++n) rx_free_packet(p);   // kept beyond a gap
  a->read_pos = nullptr;
  rx_held_released(a, n);
}

void rx_cleanup_ass(rx_assoc* a) {
  if (!a) return;
  rx_release_queue(a);
  rx_free_assoc(a);
}

bool rx_collectable(const rx_assoc* a, bool failed_servers) {
  if (a->op) return false;   // an asynchronous call still reads its reply from it
  if (a->kind == RX_CLIENT)
    return a->state == RX_S_IDLE || a->state == RX_S_FAILED ||
           (a->state == RX_S_RECEIVED && !a->queue.head);
  if (a->kind == RX_SERVER)   // in state 2 with data queued: a one-way message not yet taken
    return (a->state == RX_S_SENT && !a->queue.head) ||
           (failed_servers && a->state == RX_S_FAILED);
  return false;
}

void rx_garbage_collect(void) {
  for (rx_assoc *a = rx.assocs.head, *next; a; a = next) {
    next = a->next;
    if (rx_collectable(a, false)) rx_cleanup_ass(a);
  }
  while (rx_packet* p = q_rhead(&rx_glob.free_packets)) {
    std::free(p);
    returned += std::int64_t(sizeof *p);
  }
  free_packets_n = 0;
  rx_board_spare();
  ++rx_use.collections;
  left_by_collection = rx_ass_cnt;
  allocs_since_collection = 0;
  rx_give_back();
}
