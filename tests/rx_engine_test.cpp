// rx_engine_test: the receive engine against a scripted peer on 127.0.0.1: every packet type in
// every state that matters, acknowledgements, reply storage, timers, the wait budget, the sweep
// and the collection, allocation failures, the endpoint's life and the printouts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;   // a one-segment call asking for an ack

// One scripted data segment. Rows fill it by position, so {7, 1, 0, 512} is call 7, segment 1, no
// flags, 512 bytes. The struct carries no packet type: deliver_call sends it as call data, the
// reply test as reply data.
struct Seg {
  std::uint32_t calln;
  std::uint16_t seq;
  std::uint8_t pflags;
  int n;   // data bytes
};

// The header fields an answer must carry. The order differs from Seg: the type and flags come
// first, then the call number and sequence number. Tables hold it in an optional, where an empty
// value means that the endpoint must stay silent.
struct Answer {
  std::uint8_t ptype;
  std::uint8_t pflags;
  std::uint32_t calln;
  std::uint16_t seq;
};

// The counters a case speaks about.
struct Counts {
  // Rows fill these by position: {1, 1, 0, 0, 0, 1} means one packet received, one control packet
  // sent and one retransmission seen. A new field has to go at the end or the tables below change
  // their meaning.
  std::uint32_t recv, cntrl_sent, no_assoc, drop_type, drop_calln, retrans_received;
  bool operator==(const Counts&) const = default;
};
// gtest finds this by argument lookup and prints the named counters when a comparison fails,
// instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "{recv " << c.recv << ", cntrl_sent " << c.cntrl_sent << ", no_assoc " << c.no_assoc
           << ", drop_type " << c.drop_type << ", drop_calln " << c.drop_calln
           << ", retrans_received " << c.retrans_received << "}";
}

// A malloc that fails on demand.
int malloc_failures = 0;   // the next this many allocations fail
// Counts down on each failure, so a test decides exactly how many of the coming allocations fail:
// with 2, two calls return null and the third reaches the heap. errno is set because the tests
// expect ENOMEM in the error record.
void* failing_malloc(std::size_t n) noexcept {
  if (malloc_failures > 0) {
    --malloc_failures;
    errno = ENOMEM;
    return nullptr;
  }
  return std::malloc(n);
}

// A global, since the callback gets nothing but the association. A test that reads the count sets
// it to 0 before it waits.
int timer_runs = 0;
void count_timer(rx_assoc*) { ++timer_runs; }

// Opens a real endpoint for each test and lets tests build associations by hand in a chosen state.
// The engine's state is global (rx, rx_glob, rx_stats, rx_sys), so SetUp and TearDown must pair
// up. Table tests call the two themselves to give each row a fresh endpoint, while peer_ lives
// through the whole test and keeps its port.
class RxEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before a test can replace an entry, so that TearDown puts the real calls back.
    saved_ = rx_sys;
    ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);   // the classic rules
    // Port 0 leaves the choice of a free port to the system; the number is read back from
    // rx.local_port where a test needs it.
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    // Taken last, so that whatever was counted before or during the opening stays out of the
    // differences.
    mark();
  }
  // The order matters: the real system calls come back and pending allocation failures are
  // cancelled first, so the closing runs with nothing scripted. It also works on an endpoint that
  // a test has already closed, because closing twice returns 0.
  void TearDown() override {
    rx_sys = saved_;
    malloc_failures = 0;
    rx.wait_budget = 0;
    rx_closeup();
  }

  // rx_stats is not cleared by closing and reopening the endpoint, so cases compare differences
  // from this snapshot and not absolute values.
  void mark() { before_ = rx_stats; }
  rx_counters delta() const { return rx_stats - before_; }
  // The pointer to member picks which receive counter goes into the first field, for instance
  // &rx_counters::recv_call; a null pointer leaves that field 0.
  Counts counts(std::uint32_t rx_counters::*recv) const {
    const rx_counters d = delta();
    return {recv ? d.*recv : 0, d.cntrl_sent, d.no_assoc, d.drop_type, d.drop_calln,
            d.retrans_received};
  }

  // Sends a datagram from the peer and lets the engine handle it.
  void deliver(const rx_hdr& h, int n = 0, TestPeer* from = nullptr) {
    (from ? *from : peer_).send(h, n);
    rx_wait_start();
    // A failed ASSERT in a helper returns from the helper only. The test goes on, so later checks
    // of the same case may fail too.
    ASSERT_EQ(rx_net_wait(), 0) << err_record();
  }
  void deliver_call(const Seg& s) { deliver(mk_hdr(s.calln, s.seq, RX_T_CALL, s.pflags), s.n); }

  // Searches by kind and port. The port alone would not do, because make_client gives its
  // associations the same peer port. Returns null when no server association exists, which the
  // tests use to see that one was released.
  rx_assoc* server(const TestPeer& p) const {
    for (rx_assoc* a = rx.assocs.head; a; a = a->next)
      if (a->kind == RX_SERVER && a->peer_port == p.net_port()) return a;
    return nullptr;
  }
  rx_assoc* server() const { return server(peer_); }

  // Builds a client association directly in the wanted state, without rx_call, so a packet can
  // meet a state that would otherwise last only a moment. The caller releases it with
  // rx_cleanup_ass or leaves it to the closing of the endpoint.
  rx_assoc* make_client(std::uint32_t calln, rx_state_t state, std::uint8_t* buf = nullptr,
                        std::int32_t buf_left = 0) {
    rx_assoc* a = rx_alloc_assoc();
    a->kind = RX_CLIENT;
    a->peer_addr = loopback_addr();
    a->peer_port = peer_.net_port();
    a->calln = calln;
    // The call number is held twice, in the field and in big-endian form in the header kept with
    // the association. Both have to agree.
    zt_put_be32(a->hdr + RX_H_CALLN, calln);
    a->hdr[RX_H_PTYPE] = RX_T_CALL;
    a->state = state;
    a->local_window = 3;
    a->peer_window = 3;
    a->buf = buf;
    a->buf_left = buf_left;
    // A minute, far longer than a test runs, so a case fails by time-out only if it sets a shorter
    // limit itself.
    a->tmo = 60000;
    tm_now(&a->started);
    return a;
  }

  // Compares addresses and never dereferences x, so it may be asked about an association that is
  // already released. A record reused at the same address would count as alive, so ask before
  // allocating again.
  static bool alive(const rx_assoc* x) {
    for (const rx_assoc* a = rx.assocs.head; a; a = a->next)
      if (a == x) return true;
    return false;
  }
  static int queued(const rx_assoc* a) {
    int n = 0;
    for (const rx_packet* p = a->queue.head; p; p = p->next) ++n;
    return n;
  }

  // Checks for exactly one answer, or for silence when want is empty. An answer must be a bare
  // header with window 3; the final quiet check catches a second one.
  void expect_answer(const std::optional<Answer>& want) {
    if (!want) {
      EXPECT_TRUE(peer_.quiet()) << "the endpoint answered";
      return;
    }
    const std::optional<rx_dgram> got = peer_.recv();
    ASSERT_TRUE(got) << "no answer";
    EXPECT_EQ(got->len, RX_HDR_LEN);
    EXPECT_EQ(got->h.ptype, want->ptype);
    EXPECT_EQ(got->h.pflags, want->pflags);
    EXPECT_EQ(got->h.calln, want->calln);
    EXPECT_EQ(got->h.seq, want->seq);
    EXPECT_EQ(got->h.window, 3);
    EXPECT_TRUE(peer_.quiet()) << "more than one answer";
  }

  TestPeer peer_;
  // The system calls as they were before the test.
  rx_sys_ops saved_{};
  rx_counters before_{};
};

// ---------------------------------------------------------------------------------------------
// Type 1: call data at the server

struct CallCase {
  const char* name;
  // For example, the row for a duplicate delivers segment 0 here and the same segment again as the
  // probe.
  std::vector<Seg> before;   // delivered first, their answers read and dropped
  Seg probe;
  std::optional<Answer> answer;
  bool kept;                 // the server association exists afterwards
  // This field and the next two are compared only when kept is true. Rows that expect no
  // association put RX_S_IDLE, 0, 0 here as filler.
  rx_state_t state;
  std::uint32_t calln;
  int queued;
  Counts counts;             // of the probe alone; recv is recv_call
  // The value rx.options gets for the row. The row with 4 is the one that turns acknowledge-last
  // off; the others use this default.
  std::uint16_t options = 6;
};

// Rows are grouped by what the server already holds. In the out-of-order row segment 0 is stored
// and segment 2 arrives: the ack names 0, the queue stays at 1 and the packet counts as a
// retransmission. While call 7 is being received, a segment of call 5 is dropped and call 7 stays,
// but one of call 8 releases the association without an answer.
const CallCase CALL_CASES[] = {
    {"new call in one segment", {}, {7, 0, LA, 100}, Answer{3, 1, 7, 0}, true, RX_S_RECEIVED, 7, 1,
     {1, 1, 0, 0, 0, 0}},
    {"segment inside a burst is stored silently", {}, {7, 0, 0, 512}, {}, true, RX_S_RECEIVING, 7,
     1, {1, 0, 0, 0, 0, 0}},
    {"next segment in sequence", {{7, 0, 0, 512}}, {7, 1, RX_F_ACKREQ, 512}, Answer{3, 1, 7, 1},
     true, RX_S_RECEIVING, 7, 2, {1, 1, 0, 0, 0, 0}},
    {"out of order: ack of the last in sequence", {{7, 0, 0, 512}}, {7, 2, RX_F_ACKREQ, 512},
     Answer{3, 1, 7, 0}, true, RX_S_RECEIVING, 7, 1, {1, 1, 0, 0, 0, 1}},
    {"duplicate of the last segment repeats the ack", {{7, 0, LA, 100}}, {7, 0, LA, 100},
     Answer{3, 1, 7, 0}, true, RX_S_RECEIVED, 7, 1, {1, 1, 0, 0, 0, 1}},
    {"last segment without ACKREQ is acknowledged", {}, {7, 0, RX_F_LAST, 10}, Answer{3, 1, 7, 0},
     true, RX_S_RECEIVED, 7, 1, {1, 1, 0, 0, 0, 0}},
    {"... but not with acknowledge-last off", {}, {7, 0, RX_F_LAST, 10}, {}, true, RX_S_RECEIVED, 7,
     1, {1, 0, 0, 0, 0, 0}, 4},
    {"one-way message: finished, not acknowledged", {}, {7, 0, 0x1C, 10}, {}, true, RX_S_SENT, 7, 1,
     {1, 0, 0, 0, 0, 0}},
    {"newer call replaces an untaken call", {{6, 0, LA, 100}}, {7, 0, LA, 50}, Answer{3, 1, 7, 0},
     true, RX_S_RECEIVED, 7, 1, {1, 1, 0, 0, 0, 0}},
    {"newer call while a kept call is untaken: busy", {{6, 0, LA | RX_F_KEEP, 100}},
     {7, 0, LA, 50}, Answer{3, RX_F_BUSY, 7, 0}, true, RX_S_RECEIVED, 6, 1, {1, 1, 0, 0, 0, 0}},
    {"call number 1 restarts a client", {{9, 0, LA, 100}}, {1, 0, LA, 10}, Answer{3, 1, 1, 0}, true,
     RX_S_RECEIVED, 1, 1, {1, 1, 0, 0, 0, 0}},
    {"call number 1 once more is a duplicate", {{1, 0, LA, 100}}, {1, 0, LA, 100},
     Answer{3, 1, 1, 0}, true, RX_S_RECEIVED, 1, 1, {1, 1, 0, 0, 0, 1}},
    {"older call number while receiving: dropped, the call kept", {{7, 0, 0, 512}},
     {5, 0, RX_F_ACKREQ, 10}, {}, true, RX_S_RECEIVING, 7, 1, {1, 0, 0, 0, 1, 0}},
    {"newer call while receiving: released", {{7, 0, 0, 512}}, {8, 0, RX_F_ACKREQ, 10}, {}, false,
     RX_S_IDLE, 0, 0, {1, 0, 0, 0, 1, 0}},
    {"in-sequence segment of another call: released", {{7, 0, 0, 512}}, {8, 1, 0, 10}, {}, false,
     RX_S_IDLE, 0, 0, {1, 0, 0, 0, 1, 0}},
    {"other call number after the exchange: kept", {{7, 0, 0x1C, 10}}, {5, 1, 0, 10}, {}, true,
     RX_S_SENT, 7, 1, {1, 0, 0, 0, 1, 0}},
    {"segment 1 of the next call while a kept call is untaken: kept",
     {{6, 0, LA | RX_F_KEEP, 100}}, {7, 1, RX_F_ACKREQ, 10}, {}, true, RX_S_RECEIVED, 6, 1,
     {1, 0, 0, 0, 1, 0}},
    {"segment 1 without association", {}, {7, 1, RX_F_ACKREQ, 10}, {}, false, RX_S_IDLE, 0, 0,
     {0, 0, 1, 0, 0, 0}},
    {"segment 0 of call number 0 starts nothing", {}, {0, 0, LA, 10}, {}, false, RX_S_IDLE, 0, 0,
     {0, 0, 1, 0, 0, 0}},
};

// Runs each row on a fresh endpoint: deliver the earlier segments, discard their answers, then
// judge the probe alone by its answer, the counters and the association left behind.
TEST_F(RxEngine, CallSegmentsInEachState) {
  for (const CallCase& c : CALL_CASES) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp, so the open endpoint is closed before a new one is opened.
    // Otherwise an association of the last row would meet this row's segments, because the peer
    // keeps its port.
    TearDown();
    SetUp();
    // Set for each row, so that the value 4 of one row does not carry over to the next.
    rx.options = c.options;
    for (const Seg& s : c.before) deliver_call(s);
    // Answers to the earlier segments would otherwise be taken for the probe's answer. mark
    // follows for the same reason: the counters then cover the probe only.
    peer_.drain();
    mark();
    deliver_call(c.probe);
    expect_answer(c.answer);
    EXPECT_EQ(counts(&rx_counters::recv_call), c.counts);
    rx_assoc* a = server();
    // One check for both directions: the association must exist when kept is true and must be gone
    // when it is false. The early continue below is then the expected end of a row.
    ASSERT_EQ(a != nullptr, c.kept);
    if (!a) continue;
    EXPECT_EQ(a->state, c.state);
    EXPECT_EQ(a->calln, c.calln);
    // The stored header must move to the new call together with calln. After call 7 replaces call
    // 6, both read 7.
    EXPECT_EQ(zt_get_be32(a->hdr + RX_H_CALLN), c.calln);
    EXPECT_EQ(queued(a), c.queued);
  }
}

// Sends a full segment with a zeroed magic field and then a short last one with the usual header.
// Both must be queued, which shows that the server takes segments whatever the magic says and
// keeps them in order of arrival.
TEST_F(RxEngine, CallDataIsQueuedInOrderAndMagicIsNotExamined) {
  rx_hdr h = mk_hdr(7, 0, RX_T_CALL);
  h.magic = 0;
  deliver(h, 512);
  deliver(mk_hdr(7, 1, RX_T_CALL, LA), 40);
  const rx_assoc* a = server();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->peer_addr, loopback_addr());
  ASSERT_EQ(queued(a), 2);
  const std::vector<std::uint8_t> p = pattern(512);
  EXPECT_EQ(a->queue.head->data_len, 512);
  EXPECT_EQ(0, std::memcmp(rx_pkt_data(a->queue.head), p.data(), 512));
  EXPECT_EQ(a->queue.tail->data_len, 40);
  // The peer starts its pattern anew in each datagram, so the 40 bytes of the second segment match
  // the beginning of the same pattern and not its continuation.
  EXPECT_EQ(0, std::memcmp(rx_pkt_data(a->queue.tail), p.data(), 40));
}

// The keep bit belongs to the call the association holds: a kept last segment sets it, the next
// call clears it when it begins (after the busy test has read it).
TEST_F(RxEngine, KeepBitFollowsTheCallHeld) {
  deliver_call({6, 0, LA | RX_F_KEEP, 10});
  rx_assoc* a = server();
  ASSERT_TRUE(a->assoc_flags & RX_AF_KEEP);
  // With the queue still full, call 8 would be answered with busy, as in the table row for an
  // untaken kept call. Emptying it lets the next call begin.
  rx_release_queue(a);   // as if the call was taken

  deliver_call({8, 0, LA, 10});   // a plain call after a kept one: the bit goes with the old call
  EXPECT_FALSE(a->assoc_flags & RX_AF_KEEP);
  peer_.drain();
  deliver_call({9, 0, LA, 20});   // so call 9 replaces untaken call 8 instead of meeting busy
  expect_answer(Answer{3, 1, 9, 0});
  EXPECT_EQ(a->calln, 9u);
}

// ---------------------------------------------------------------------------------------------
// Type 2: reply data at the client

struct ReplyCase {
  const char* name;
  rx_state_t state;
  // The last segment taken in sequence, put into the association before the probe. With 0 here and
  // RX_S_RECEIVING, segment 1 is the next one and segment 2 is out of order.
  std::uint32_t seq;
  Seg probe;
  std::optional<Answer> answer;
  rx_state_t state_after;
  bool copied;   // the data landed at offset seq * 512 of the buffer
  Counts counts;
};

// The two rows for a whole reply show the line between a repeat and a stray. With seq 0, segment 0
// again is acknowledged once more and counted as a retransmission, so a lost ack is made good.
// Segment 1 gets no answer and counts under drop_type. In neither case is the buffer touched.
const ReplyCase REPLY_CASES[] = {
    {"segment 0 while waiting for the reply", RX_S_SENT, 0, {40, 0, LA, 50}, Answer{4, 1, 40, 0},
     RX_S_RECEIVED, true, {1, 1, 0, 0, 0, 0}},
    {"segment 0 before the call's ack", RX_S_SENDING, 0, {40, 0, LA, 50}, Answer{4, 1, 40, 0},
     RX_S_RECEIVED, true, {1, 1, 0, 0, 0, 0}},
    {"inside a burst: stored, not acknowledged", RX_S_SENT, 0, {40, 0, 0, 512}, {},
     RX_S_RECEIVING, true, {1, 0, 0, 0, 0, 0}},
    {"next in sequence", RX_S_RECEIVING, 0, {40, 1, RX_F_ACKREQ, 512}, Answer{4, 1, 40, 1},
     RX_S_RECEIVING, true, {1, 1, 0, 0, 0, 0}},
    {"last without ACKREQ is acknowledged", RX_S_SENT, 0, {40, 0, RX_F_LAST, 50},
     Answer{4, 1, 40, 0}, RX_S_RECEIVED, true, {1, 1, 0, 0, 0, 0}},
    {"out of order: ack of the last in sequence", RX_S_RECEIVING, 0, {40, 2, RX_F_ACKREQ, 512},
     Answer{4, 1, 40, 0}, RX_S_RECEIVING, false, {1, 1, 0, 0, 0, 1}},
    {"duplicate after the whole reply", RX_S_RECEIVED, 0, {40, 0, LA, 50}, Answer{4, 1, 40, 0},
     RX_S_RECEIVED, false, {1, 1, 0, 0, 0, 1}},
    {"no segment is stored once the reply is whole", RX_S_RECEIVED, 0, {40, 1, LA, 50}, {},
     RX_S_RECEIVED, false, {1, 0, 0, 1, 0, 0}},
    {"idle association", RX_S_IDLE, 0, {40, 0, LA, 50}, {}, RX_S_IDLE, false, {1, 0, 0, 1, 0, 0}},
    {"failed association", RX_S_FAILED, 0, {40, 0, LA, 50}, {}, RX_S_FAILED, false,
     {1, 0, 0, 1, 0, 0}},
};

// Keeps one endpoint for the whole table and gives each row its own client association and buffer.
// A row checks the answer, the counters, the state and where the data landed.
TEST_F(RxEngine, ReplySegmentsInEachState) {
  for (const ReplyCase& c : REPLY_CASES) {
    SCOPED_TRACE(c.name);
    // Room for four segments, filled with a marker byte so that a write in the wrong place shows.
    std::vector<std::uint8_t> buf(2048, 0xEE);
    rx_assoc* a = make_client(40, c.state, buf.data(), std::int32_t(buf.size()));
    a->seq = c.seq;
    mark();
    deliver(mk_hdr(c.probe.calln, c.probe.seq, RX_T_REPLY, c.probe.pflags), c.probe.n);
    expect_answer(c.answer);
    EXPECT_EQ(counts(&rx_counters::recv_reply), c.counts);
    EXPECT_EQ(a->state, c.state_after);
    const std::vector<std::uint8_t> p = pattern(std::size_t(c.probe.n));
    // Segments go to fixed places: segment 1 belongs at byte 512, whatever the length of its data.
    const auto at = buf.begin() + c.probe.seq * RX_SEG_LEN;
    EXPECT_EQ(std::equal(p.begin(), p.end(), at), c.copied);
    if (!c.copied) {
      // Not one byte may have changed, so data copied to a wrong offset is caught as well as data
      // copied to the right one.
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 2048);
    }
    // Each row uses call number 40 again. Left in the list, this association would match the next
    // row's probe.
    rx_cleanup_ass(a);
  }
}

// The sender of reply data nobody waits for is told so by a bare header of the same type and call
// number with the error flag. An error packet gets no answer, since two endpoints could otherwise
// send errors to each other without end.
TEST_F(RxEngine, ReplyDataWithoutAssociationIsAnsweredWithAnErrorPacket) {
  const struct {
    const char* name;
    std::uint8_t pflags;
    std::optional<Answer> answer;
  } cases[] = {
      {"reply data", LA, Answer{2, RX_F_ERROR, 99, 0}},
      {"an error packet is never answered", RX_F_ERROR, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    deliver(mk_hdr(99, 0, RX_T_REPLY, c.pflags), c.pflags == RX_F_ERROR ? 0 : 10);
    expect_answer(c.answer);
    EXPECT_EQ(delta().no_assoc, 1u);
    // A stray reply must not create an association, unlike segment 0 of a call.
    EXPECT_EQ(rx_ass_cnt, 0);
  }
}

// Three full segments into a 600-byte buffer: segment 0 whole, 88 bytes of segment 1, the rest
// queued, and the buffer never written beyond its size.
TEST_F(RxEngine, ReplyLongerThanTheBufferStaysQueued) {
  // The engine is told of 600 bytes; the other 100 keep the marker and show a write past the end.
  std::vector<std::uint8_t> buf(700, 0xEE);
  rx_assoc* a = make_client(40, RX_S_SENT, buf.data(), 600);
  std::vector<std::uint8_t> reply(1536);
  // One run of pattern over the whole reply, not one for each segment, so the checks below compare
  // against offsets in the message: 600 for the rest of segment 1, 1024 for segment 2.
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = pattern_byte(i, 5);
  for (std::uint16_t s = 0; s < 3; ++s) {
    peer_.send(mk_hdr(40, s, RX_T_REPLY, s == 2 ? LA : 0), 512, reply.data() + s * 512);
    ASSERT_EQ(rx_net_wait(), 0);
  }
  EXPECT_EQ(a->state, RX_S_RECEIVED);
  EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 600, buf.begin()));
  EXPECT_EQ(std::count(buf.begin() + 600, buf.end(), 0xEE), 100);
  // Segment 0 fills bytes 0 to 511 and leaves 88 of the 600. Segment 1 gives those 88 and stays
  // queued with 512 - 88 = 424 bytes; segment 2 is queued whole.
  ASSERT_EQ(queued(a), 2);
  EXPECT_EQ(a->queue.head->data_len, 424);
  // read_pos marks the first unread byte inside the head packet, and data_len counts only what is
  // left from there. The two must change together.
  EXPECT_EQ(a->read_pos, rx_pkt_data(a->queue.head) + 88);
  EXPECT_EQ(a->queue.tail->data_len, 512);

  EXPECT_EQ(0, std::memcmp(a->read_pos, reply.data() + 600, 424));
  EXPECT_EQ(0, std::memcmp(rx_pkt_data(a->queue.tail), reply.data() + 1024, 512));
}

// ---------------------------------------------------------------------------------------------
// Types 3 and 4: acknowledgements

struct AckCase {
  const char* name;
  rx_state_t state;
  // Put into the association before the probe: seq is the segment the sender has reached, last_seq
  // the final one of the message, and retry the starting value of retry_count.
  std::uint32_t seq, last_seq, retry;
  rx_hdr probe;
  rx_state_t state_after;
  std::uint32_t seq_after, window_after, retry_after;
  std::uint8_t waiting_after;
  // The timer starts at 400, so 400 here means that the packet left it alone and 0 that it was
  // stopped.
  std::int32_t timer_after;
  std::uint32_t drop_type;
};

// An ack moves seq to the segment after the one it names: at 0 of 5, an ack of 2 gives 3. An ack
// of the final segment ends the sending. An ack of seq - 1 repeats the previous one and changes
// the window only. An ack further back or beyond last_seq counts under drop_type. The first busy
// answer sets retry_count to 5 and the timer to 2000; once the count is 6, busy changes neither.
const AckCase ACK_CASES[] = {
    {"ack of the last segment", RX_S_SENDING, 0, 0, 0, mk_hdr(40, 0, 3, 1), RX_S_SENT, 1, 3, 0, 0,
     0, 0},
    {"ack inside the message takes the window", RX_S_SENDING, 0, 5, 0, mk_hdr(40, 2, 3, 1, 2),
     RX_S_SENDING, 3, 2, 0, 0, 0, 0},
    {"repeat of the previous ack: window only", RX_S_SENDING, 3, 5, 1, mk_hdr(40, 2, 3, 1, 1),
     RX_S_SENDING, 3, 1, 1, 1, 400, 0},
    {"older ack", RX_S_SENDING, 3, 5, 0, mk_hdr(40, 0, 3, 1), RX_S_SENDING, 3, 3, 0, 1, 400, 1},
    {"ack beyond the message", RX_S_SENDING, 0, 2, 0, mk_hdr(40, 5, 3, 1), RX_S_SENDING, 0, 3, 0, 1,
     400, 1},
    {"ack when nothing is being sent", RX_S_SENT, 1, 0, 0, mk_hdr(40, 0, 3, 1), RX_S_SENT, 1, 3, 0,
     1, 400, 0},
    {"busy while sending: slow timer, no wake-up", RX_S_SENDING, 0, 0, 0,
     mk_hdr(40, 0, 3, RX_F_BUSY), RX_S_SENDING, 0, 3, 5, 1, 2000, 0},
    {"busy again in the busy phase", RX_S_SENDING, 0, 0, 6, mk_hdr(40, 0, 3, RX_F_BUSY),
     RX_S_SENDING, 0, 3, 6, 1, 400, 0},
};

// Puts a sender into the middle of a message and checks how far one ack moves it. The timer and
// the waiting flag matter as much as seq: an ack that makes progress clears both, so that the
// sender can go on.
TEST_F(RxEngine, CallAcknowledgements) {
  VirtualNet net;   // the clock stands still: the timers keep their values
  for (const AckCase& c : ACK_CASES) {
    SCOPED_TRACE(c.name);
    rx_assoc* a = make_client(40, c.state);
    a->seq = c.seq;
    a->last_seq = c.last_seq;
    a->retry_count = c.retry;
    // As if the sender were blocked in a wait. Progress must clear it; a busy, repeated or stale
    // ack must leave it set, or the sender would go on too early.
    a->waiting = 1;
    a->timer = 400;
    a->on_timer = count_timer;
    mark();
    deliver(c.probe);
    // Holds for the dropped acks too: the packet is counted by type once an association is found,
    // whatever becomes of it.
    EXPECT_EQ(delta().recv_callack, 1u);
    EXPECT_EQ(delta().drop_type, c.drop_type);
    EXPECT_EQ(a->state, c.state_after);
    EXPECT_EQ(a->seq, c.seq_after);
    EXPECT_EQ(a->peer_window, c.window_after);
    EXPECT_EQ(a->retry_count, c.retry_after);
    EXPECT_EQ(a->waiting, c.waiting_after);
    EXPECT_EQ(a->timer, c.timer_after);
    rx_cleanup_ass(a);
  }
}

// A client association matches by its call number: an ack of another call reaches none.
TEST_F(RxEngine, AckOfAnotherCallMatchesNoAssociation) {
  rx_assoc* a = make_client(40, RX_S_SENDING);
  a->waiting = 1;
  deliver(mk_hdr(41, 0, RX_T_CALLACK, RX_F_ANSWER));
  // The search itself fails here, so the packet counts under no_assoc and not under drop_calln. At
  // a server it is the other way round, as the reply ack test shows.
  EXPECT_EQ(delta().no_assoc, 1u);
  EXPECT_EQ(delta().recv_callack, 0u);
  EXPECT_EQ(delta().drop_calln, 0u);
  EXPECT_EQ(a->state, RX_S_SENDING);
  EXPECT_EQ(a->waiting, 1);
}

// Moves a server association by hand into the middle of sending its reply, then sends an ack for
// the wrong call and one for the right call.
TEST_F(RxEngine, ReplyAcknowledgementsAtTheServer) {
  deliver_call({7, 0, LA, 10});
  rx_assoc* a = server();
  ASSERT_TRUE(a);
  a->state = RX_S_SENDING;   // as rx_put_reply leaves it while it sends a 2-segment reply
  a->seq = 0;
  // The one ack below names segment 1 and so covers segment 0 too; no separate ack of 0 is needed
  // to finish.
  a->last_seq = 1;
  a->waiting = 1;
  a->timer = 400;
  mark();
  // An ack for call 6 still finds the association of call 7 and is turned away there by its call
  // number, leaving the state as it was.
  deliver(mk_hdr(6, 1, RX_T_REPLYACK, RX_F_ANSWER));   // the server knows its client by port
  EXPECT_EQ(delta().drop_calln, 1u);
  EXPECT_EQ(a->state, RX_S_SENDING);
  deliver(mk_hdr(7, 1, RX_T_REPLYACK, RX_F_ANSWER));
  // Both acks are counted as received, the dropped one included.
  EXPECT_EQ(delta().recv_replyack, 2u);
  EXPECT_EQ(a->state, RX_S_SENT);
  EXPECT_EQ(a->waiting, 0);
  EXPECT_EQ(a->timer, 0);
}

// ---------------------------------------------------------------------------------------------
// Control packets, error packets and unknown types

struct CtlCase {
  const char* name;
  bool at_server;   // the probe goes to a server association (else to client call 50)
  std::uint8_t ptype, pflags;
  std::uint32_t calln;
  std::optional<Answer> answer;
  bool released;
  std::uint16_t failed;   // the association's errcode, 0 = not failed
  std::uint32_t drop_type, no_assoc;
};

// An error flag on an ack fails the association with RXE_NOASSOC and leaves drop_type alone. On a
// control packet it gives RXE_NOPORT and counts under drop_type as well. An abort releases the
// association instead of failing it. Answers to pings and error packets get no answer themselves.
const CtlCase CTL_CASES[] = {
    {"ping to a client", false, 5, RX_F_ACKREQ, 50, Answer{5, 1, 50, 0}, false, 0, 0, 0},
    {"ping to a server", true, 5, RX_F_ACKREQ, 7, Answer{5, 1, 7, 0}, false, 0, 0, 0},
    {"ping without association", false, 5, RX_F_ACKREQ, 51, {}, false, 0, 0, 1},
    {"answer to a ping", false, 5, RX_F_ANSWER, 50, {}, false, 0, 0, 0},
    {"abort at a client", false, 5, RX_F_ABORT, 50, {}, true, 0, 0, 0},
    {"abort at a server", true, 5, RX_F_ABORT, 7, {}, true, 0, 0, 0},
    {"control packet without flags", false, 5, 0, 50, {}, false, 0, 1, 0},
    // an error of the reply type answers reply data we sent: it never ends a call of ours
    {"error flag on reply data at a client", false, 2, RX_F_ERROR, 50, {}, false, 0, 0, 1},
    {"error flag on reply data, no reply on the way", true, 2, RX_F_ERROR, 7, {}, false, 0, 1, 0},
    {"error flag on a reply ack of another call", true, 4, RX_F_ERROR, 8, {}, false, 0, 0, 0},
    {"error flag on a call ack", false, 3, RX_F_ERROR, 50, {}, false, RXE_NOASSOC, 0, 0},
    {"error flag on a reply ack", true, 4, RX_F_ERROR, 7, {}, false, RXE_NOASSOC, 0, 0},
    {"error flag on control at a client", false, 5, RX_F_ERROR, 50, {}, false, RXE_NOPORT, 1, 0},
    {"error flag on control at a server", true, 5, RX_F_ERROR, 7, {}, false, RXE_NOPORT, 1, 0},
    {"type 0", false, 0, 0, 50, {}, false, 0, 1, 0},
    {"type 6", false, 6, 0, 50, {}, false, 0, 1, 0},
    {"type 255 with the error bit", false, 255, RX_F_ERROR, 50, {}, false, 0, 1, 0},
    {"type 0 at a server", true, 0, 0, 7, {}, false, 0, 1, 0},
    {"type 6 without association", false, 6, 0, 51, {}, false, 0, 0, 1},
    {"reply data at a server's port", true, 2, LA, 7, Answer{2, RX_F_ERROR, 7, 0}, false, 0, 0, 1},
};

// Sends one packet to a fresh server or client association and checks which of three things
// happened: it was left alone, it failed with a code, or it was released.
TEST_F(RxEngine, ControlErrorAndUnknownPackets) {
  for (const CtlCase& c : CTL_CASES) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    rx_assoc* a;
    if (c.at_server) {
      deliver_call({7, 0, LA, 10});
      // Removes the ack of the call that created the association, so that expect_answer sees only
      // what the probe caused.
      peer_.drain();
      a = server();
    } else {
      a = make_client(50, RX_S_SENT);
      // Set so that the failing rows can show that a failure ends the wait.
      a->waiting = 1;
    }
    ASSERT_TRUE(a);
    mark();
    // reply data carries data; an error packet is a header alone
    deliver(mk_hdr(c.calln, 0, c.ptype, c.pflags), c.ptype == 2 && !(c.pflags & RX_F_ERROR) ? 10 : 0);
    expect_answer(c.answer);
    EXPECT_EQ(delta().drop_type, c.drop_type);
    EXPECT_EQ(delta().no_assoc, c.no_assoc);
    // Must come before the other checks: once the association is released its fields may no longer
    // be read, and the continue below skips them.
    ASSERT_EQ(!alive(a), c.released);
    if (c.released) continue;
    EXPECT_EQ(a->state == RX_S_FAILED, c.failed != 0);
    if (c.failed) {
      EXPECT_EQ(a->errcode, c.failed);
      // A failure clears the waiting flag and stops the timer, so that a caller blocked on the
      // association gets to see the error.
      EXPECT_EQ(a->waiting, 0);
      EXPECT_EQ(a->timer, 0);
    }
  }
}

// Sends each shorter prefix of an abort packet, from 0 bytes (an empty datagram is legal in UDP)
// to one byte less than a header. The whole set of counters must stay as it was, the association
// must live on and nothing may be answered.
TEST_F(RxEngine, DatagramsShorterThanAHeaderAreIgnored) {
  rx_assoc* a = make_client(50, RX_S_SENT);
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, mk_hdr(50, 0, RX_T_CNTRL, RX_F_ABORT));   // would release a if it were whole
  for (int n = 0; n < RX_HDR_LEN; ++n) {
    SCOPED_TRACE(n);
    mark();
    peer_.send_raw(b, n);
    ASSERT_EQ(rx_net_wait(), 0);
    EXPECT_EQ(rx_stats, before_) << delta();
    EXPECT_TRUE(alive(a));
    EXPECT_TRUE(peer_.quiet(5));
  }
}

// ---------------------------------------------------------------------------------------------
// Timer callbacks

TEST_F(RxEngine, RetransmissionTimerDoublesThenFails) {
  // A limit of 3 retries and a base of 10 ms, small numbers that make the doubling easy to read in
  // the table.
  ASSERT_EQ(rx_settmo(3, 10), 0);
  const struct {
    std::uint32_t n;   // retry_count when the timer runs out
    std::int32_t timer;
    bool fails;
  } cases[] = {{0, 20, false}, {1, 40, false}, {2, 80, false}, {3, 0, true}, {4, 0, true},
               {5, 2000, false}, {11, 2000, false}, {12, 0, true}};
  // The timer is the base doubled once more than the count: 10 gives 20, 40 and 80 for 0, 1 and 2.
  // At 3 the limit is reached and the association fails. Counts from 5 on belong to the busy
  // phase, with a steady 2000 ms until 12 fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    rx_assoc* a = make_client(40, RX_S_SENDING);
    a->retry_count = c.n;
    a->waiting = 1;
    mark();
    // Called directly, as when the timer runs out, so no time has to pass.
    do_retransmit(a);
    // The counter rises also when the call gives up and nothing will be sent again.
    EXPECT_EQ(delta().retrans_requested, 1u);
    EXPECT_EQ(a->retry_count, c.n + 1);
    EXPECT_EQ(a->waiting, 0);
    EXPECT_EQ(a->timer, c.timer);
    EXPECT_EQ(a->state, c.fails ? RX_S_FAILED : RX_S_SENDING);
    if (c.fails) {
      EXPECT_EQ(a->errcode, RXE_XMIT_TIMEOUT);
    } else {
      // After a time-out the sender goes on with a window of one segment until an ack gives it a
      // new one.
      EXPECT_EQ(a->peer_window, 1u);
    }
    rx_cleanup_ass(a);
  }
}

TEST_F(RxEngine, ReplyTimerRunsToTheCallsTimeOut) {
  const struct {
    std::int64_t elapsed;
    std::int32_t timer;   // 0: failed
  } cases[] = {{0, 1000}, {100, 900}, {111, 880}, {990, 20}, {999, 20}, {1000, 0}, {1500, 0}};
  // The timer gets what is left of the 1000 ms, cut down to a multiple of 20 and never below 20.
  // After 111 ms, 889 are left and 880 are set; after 999 ms the one left becomes 20. At 1000 the
  // call fails, so the limit itself is already too late.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    // Made before the association, so that its start time and the later advance come from the same
    // clock.
    VirtualNet net;
    rx_assoc* a = make_client(40, RX_S_SENT);
    a->tmo = 1000;
    a->waiting = 1;
    net.advance(c.elapsed);
    no_reply(a);
    EXPECT_EQ(a->timer, c.timer);
    EXPECT_EQ(a->state, c.timer ? RX_S_SENT : RX_S_FAILED);
    // While time is left the waiting flag stays set: the caller has to go on waiting for the
    // reply.
    EXPECT_EQ(a->waiting, c.timer ? 1 : 0);
    if (!c.timer) {
      EXPECT_EQ(a->errcode, RXE_REPLY_TIMEOUT);
    }
    rx_cleanup_ass(a);
  }
}

// ---------------------------------------------------------------------------------------------
// Waits: the budget, timers, and time charged on every pass

TEST_F(RxEngine, WaitBudgetEndsTheWait) {
  const struct {
    std::int32_t budget;
    std::vector<std::int32_t> waits;
  } cases[] = {{20, {20}}, {100, {20, 80}}, {5000, {20, 2000, 2000, 980}}};
  // The first wait is 20 ms, later ones up to 2000 ms, and the last is cut to what is left: 5000 =
  // 20 + 2000 + 2000 + 980. The virtual clock must have moved by exactly the budget.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    VirtualNet net;
    rx_wait_start();
    rx.wait_budget = c.budget;
    EXPECT_EQ(rx_net_wait(), 0);
    EXPECT_EQ(net.waits, c.waits);
    EXPECT_EQ(rx.wait_budget, 0);
    EXPECT_EQ(net.now_ms(), c.budget);
  }
}

// No budget is set, so it is a timer that ends each call. The first wait is 20 ms and the second
// is cut to 30 so as to end at a's 50 ms. The next call starts again with a short wait of 20,
// which is just what b has left of its 70.
TEST_F(RxEngine, TimerRunsOutAndItsCallbackRuns) {
  VirtualNet net;
  rx_assoc* a = make_client(40, RX_S_SENDING);
  rx_assoc* b = make_client(41, RX_S_SENDING);
  a->timer = 50;
  a->on_timer = count_timer;
  b->timer = 70;
  b->on_timer = count_timer;
  timer_runs = 0;
  rx_wait_start();
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(timer_runs, 1);
  EXPECT_EQ(net.waits, (std::vector<std::int32_t>{20, 30}));
  EXPECT_EQ(a->timer, 0);
  EXPECT_EQ(b->timer, 20) << "a deadline: 20 ms are left of the other timer";
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(timer_runs, 2);
  EXPECT_EQ(net.waits, (std::vector<std::int32_t>{20, 30, 20}));
  EXPECT_EQ(net.now_ms(), 70);
}

// Budget and timer both fall due at 100 ms. The order in which the engine charges them decides
// which ends the call, and a caller with a budget relies on getting control back first.
TEST_F(RxEngine, BudgetIsChargedBeforeTimers) {
  VirtualNet net;
  rx_assoc* a = make_client(40, RX_S_SENDING);
  a->timer = 100;
  a->on_timer = count_timer;
  timer_runs = 0;
  rx_wait_start();
  rx.wait_budget = 100;
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(timer_runs, 0) << "the budget ends the call first";
  EXPECT_NE(a->timer, 0);
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(timer_runs, 1) << "the timer runs out at the next call, without a wait";
  EXPECT_EQ(net.waits, (std::vector<std::int32_t>{20, 80}));
  EXPECT_EQ(net.now_ms(), 100);
}

// A datagram every 10 ms must not stop the timers or the budget: each pass is charged.
TEST_F(RxEngine, SteadyDatagramsDoNotStopTimersOrTheBudget) {
  VirtualNet net;
  // Pings for a call nobody holds: they wake the engine but match no association and get no
  // answer, so nothing but the passing of time can run the timer out.
  net.every(10, 10, 5000, [&] { peer_.send(mk_hdr(999, 0, RX_T_CNTRL, RX_F_ACKREQ)); });
  rx_assoc* a = make_client(40, RX_S_SENDING);
  a->timer = 200;
  a->on_timer = count_timer;
  timer_runs = 0;
  rx_wait_start();
  // A datagram may end a call to rx_net_wait before the timer is due, hence the loop. Its limit of
  // 100 turns makes the test fail instead of hanging should the timer never run.
  for (int i = 0; i < 100 && !timer_runs; ++i) rx_net_wait();
  EXPECT_EQ(timer_runs, 1);
  EXPECT_GE(net.now_ms(), 200);
  // The timer may be noticed as late as the next datagram, 10 ms after its time, but no later.
  EXPECT_LE(net.now_ms(), 210);

  const std::int64_t t0 = net.now_ms();
  rx_wait_start();
  rx.wait_budget = 100;
  for (int i = 0; i < 100 && rx.wait_budget; ++i) rx_net_wait();
  EXPECT_EQ(rx.wait_budget, 0);
  EXPECT_GE(net.now_ms() - t0, 100);
  EXPECT_LE(net.now_ms() - t0, 110);
  // About 300 ms at one datagram every 10 ms gives some 30. The lower bound proves that the
  // traffic really reached the engine during the waits.
  EXPECT_GT(delta().no_assoc, 25u);
}

// The schedule on the real clock, waiting in the receive itself: sends at 0, 100, 300 and 700 ms
// and failure at 1500 ms (limit 3, base 100), each within generous bounds for a loaded machine;
// the deadlines keep a late wake-up from pushing the later times back.
std::vector<std::int64_t> real_sends;
std::int64_t real_t0;
// Passes the datagram on unchanged and notes when it was sent, in milliseconds since real_t0.
ssize_t timed_sendto(int fd, const void* b, std::size_t n, int flags, const sockaddr* to,
                     socklen_t len) {
  real_sends.push_back(tm_now_us() / 1000 - real_t0);
  return ::sendto(fd, b, n, flags, to, len);
}

TEST_F(RxEngine, RetransmissionScheduleHoldsOnTheRealClock) {
  ASSERT_EQ(rx_settmo(3, 100), 0);
  rx_sys.sendto = timed_sendto;
  real_sends.clear();
  real_t0 = tm_now_us() / 1000;
  std::uint8_t msg[100] = {}, buf[16];
  rx_calldesc cd{};
  cd.peer_addr = loopback_addr();
  // A bound socket matters here: on an unused port the system itself would reply that nobody
  // listens there, and the call might end differently from a time-out.
  cd.peer_port = peer_.net_port();   // bound and mute
  cd.sendbuf = msg;
  cd.sendlen = sizeof msg;
  cd.recvbuf = buf;
  cd.recvlen = sizeof buf;
  EXPECT_EQ(rx_call(&cd), -1);
  const std::int64_t failed = tm_now_us() / 1000 - real_t0;
  EXPECT_EQ(err_record(), (ErrRecord{14, RXE_XMIT_TIMEOUT, "", "rx_call", 287}));
  // The gaps double from the base of 100: 100, 200, 400, and 800 more until the failure at 1500. A
  // timer may run late but not early, so the lower bounds are exact and only the upper ones have
  // slack.
  const std::int64_t want[] = {0, 100, 300, 700};
  ASSERT_EQ(real_sends.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(real_sends[i], want[i]) << i;
    EXPECT_LE(real_sends[i], want[i] + 100) << i;
  }
  EXPECT_GE(failed, 1500);
  EXPECT_LE(failed, 1650);
}

// select's interruption by a signal charges the time that passed and waits on; any other failure
// of select counts as a whole wait, so no failure can make the engine spin.
decltype(rx_sys.select) inner_select;
// The hook is a plain function with select's signature and can carry no state of its own, so the
// test hands it the net and the count through globals.
VirtualNet* virtual_net;
int interruptions;
// Lets 7 ms pass and then fails as a signal would make it fail, as often as interruptions says;
// after that it hands over to the select that was installed before it.
int interrupted_select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
  if (interruptions > 0) {
    --interruptions;
    virtual_net->advance(7);
    errno = EINTR;
    return -1;
  }
  return inner_select(n, r, w, e, tv);
}
int broken_select(int, fd_set*, fd_set*, fd_set*, timeval*) {
  errno = EBADF;
  return -1;
}

TEST_F(RxEngine, InterruptedSelectChargesTheTimeSoFar) {
  VirtualNet net;
  virtual_net = &net;
  // Read after VirtualNet has been set up, so that the calls passed on reach its scripted select
  // and the waits are recorded.
  inner_select = rx_sys.select;
  rx_sys.select = interrupted_select;
  interruptions = 1;
  rx_wait_start();
  rx.wait_budget = 100;
  EXPECT_EQ(rx_net_wait(), 0);
  // The interrupted wait costs 7 of the 100 ms and is not recorded by the net, so one wait for the
  // remaining 93 is left in the list.
  EXPECT_EQ(net.waits, (std::vector<std::int32_t>{93}));
  EXPECT_EQ(net.now_ms(), 100);
}

// Here select returns at once on each call. Were those failures to count as no time, the 60 ms
// timer would keep the engine turning until the real clock caught up.
TEST_F(RxEngine, FailingSelectCountsAsAWholeWait) {
  rx_sys.select = broken_select;
  rx_assoc* a = make_client(40, RX_S_SENDING);
  a->timer = 60;
  a->on_timer = count_timer;
  timer_runs = 0;
  rx_wait_start();
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(timer_runs, 1);
}

// ---------------------------------------------------------------------------------------------
// Sweep and collection

struct IdleCase {
  rx_kind_t kind;
  rx_state_t state;
  bool queued;
  bool swept;       // released by the sweep when old enough
  bool collected;   // released by rx_garbage_collect
};
// Whatever has a packet queued stays, because data nobody has taken would be lost. A client in
// RX_S_SENT stays too, since its reply is still to come, while a server in that state has
// finished. The sweep and the collection differ in one row: a failed server association goes by
// age only.
const IdleCase IDLE_CASES[] = {
    {RX_CLIENT, RX_S_IDLE, false, true, true},      {RX_CLIENT, RX_S_FAILED, false, true, true},
    {RX_CLIENT, RX_S_RECEIVED, false, true, true},  {RX_CLIENT, RX_S_RECEIVED, true, false, false},
    {RX_CLIENT, RX_S_SENDING, false, false, false}, {RX_CLIENT, RX_S_SENT, false, false, false},
    {RX_CLIENT, RX_S_RECEIVING, true, false, false}, {RX_SERVER, RX_S_SENT, false, true, true},
    {RX_SERVER, RX_S_FAILED, false, true, false},   {RX_SERVER, RX_S_RECEIVED, true, false, false},
    {RX_SERVER, RX_S_SENDING, false, false, false}, {RX_SERVER, RX_S_RECEIVING, true, false, false},
    {RX_SERVER, RX_S_SENT, true, false, false},   // a one-way message not yet taken
};

// Builds one association for each row of IDLE_CASES, in table order, so that index i of the result
// belongs to row i. Callers compare addresses only, since some of the records will have been
// released by then.
std::vector<rx_assoc*> make_idle_set(std::int64_t age_s) {
  zt_time now;
  tm_now(&now);
  std::vector<rx_assoc*> v;
  // A different port for each association, so that no two describe the same peer.
  std::uint16_t port = 1000;
  for (const IdleCase& c : IDLE_CASES) {
    rx_assoc* a = rx_alloc_assoc();
    a->kind = c.kind;
    a->state = c.state;
    a->peer_addr = loopback_addr();
    a->peer_port = port++;
    a->started.sec = now.sec - age_s;
    if (c.queued) q_atail(&a->queue, rx_alloc_packet());
    v.push_back(a);
  }
  return v;
}

// Three conditions must hold together: the association is older than 200 s, the last sweep was
// more than 200 s ago, and the count of engine calls is at a multiple of 10. Each row after the
// first breaks exactly one of them.
TEST_F(RxEngine, SweepReleasesOldFinishedAssociations) {
  const struct {
    const char* name;
    std::int64_t age, since_sweep;
    std::int32_t count;
    bool sweeps;
  } cases[] = {
      {"old and due", 201, 201, 10, true},
      {"200 s is not older than 200 s", 200, 201, 10, false},
      {"only on every 10th engine call", 201, 201, 11, false},
      {"at most every 200 s", 201, 200, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    VirtualNet net;   // no second passes between setting the ages and the sweep
    const std::vector<rx_assoc*> v = make_idle_set(c.age);
    zt_time now;
    tm_now(&now);
    rx_glob.wait_count = c.count;
    rx_glob.last_sweep = now.sec - c.since_sweep;
    rx_wait_start();
    // Nothing is sent and no timer is set, so without a budget the call would have nothing to end
    // it.
    rx.wait_budget = 20;
    rx_net_wait();
    for (std::size_t i = 0; i < v.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(!alive(v[i]), c.sweeps && IDLE_CASES[i].swept);
    }
  }
}

TEST_F(RxEngine, SweepRunsTheCollectionAfter500EngineCalls) {
  // Puts one packet on the free list, so that the test can see the collection empty it.
  rx_free_packet(rx_alloc_packet());
  ASSERT_NE(rx_glob.free_packets.head, nullptr);
  zt_time now;
  tm_now(&now);
  rx_glob.last_sweep = now.sec - 201;
  // Past 500 and also a multiple of 10; with a number such as 511 the sweep, and the collection
  // with it, would not run in this call.
  rx_glob.wait_count = 510;
  rx_wait_start();
  rx.wait_budget = 20;
  rx_net_wait();
  EXPECT_EQ(rx_glob.wait_count, 0);
  EXPECT_EQ(rx_glob.free_packets.head, nullptr) << "spare packets go back to the heap";
}

TEST_F(RxEngine, CollectionReleasesFinishedAssociations) {
  // An age of 0 shows that the collection, unlike the sweep, does not look at how old an
  // association is.
  const std::vector<rx_assoc*> v = make_idle_set(0);
  rx_garbage_collect();
  for (std::size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(!alive(v[i]), IDLE_CASES[i].collected);
  }
  EXPECT_EQ(rx_glob.free_packets.head, nullptr);
  EXPECT_NE(rx_glob.free_assocs.head, nullptr) << "association records are kept for reuse";
}

// Covers the price of the collection as well as its threshold: it starts above 200 associations,
// but after one that gains little the next is put off, so that a large number of live associations
// does not cause a walk at each allocation.
TEST_F(RxEngine, AllocationAbove200AssociationsCollectsFirst) {
  std::vector<rx_assoc*> v;
  for (int i = 0; i < 201; ++i) {
    v.push_back(rx_alloc_assoc());
    v.back()->kind = RX_CLIENT;   // sending: not collectable
  }
  ASSERT_EQ(rx_ass_cnt, 201);
  // With no spare records, a record that comes back later can only have been released by a
  // collection.
  ASSERT_EQ(rx_glob.free_assocs.head, nullptr);
  rx_assoc* a = rx_alloc_assoc();   // collects, frees nothing, takes a new record
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rx_ass_cnt, 202);

  // The next collection waits for half as many allocations as that one left associations (201):
  // a walk of them all is paid by as many allocations, whatever is held.
  v[100]->state = RX_S_IDLE;
  int allocations = 0;
  rx_assoc* b = nullptr;
  // Takes records until the idle one comes back, which shows that a collection has run. The limit
  // keeps a test without a collection from looping on.
  while ((b = rx_alloc_assoc()) != v[100] && allocations < 1000) {
    b->kind = RX_CLIENT;
    ++allocations;
  }
  // Half of 201, rounded down, is 100: 99 allocations go by and the 100th collects first.
  EXPECT_EQ(allocations, 99) << "the allocations before the next collection";
  EXPECT_EQ(b, v[100]) << "the collected record is reused";
  // 202 before the loop and 99 from it make 301. The collection takes one away and the reused
  // record adds it again.
  EXPECT_EQ(rx_ass_cnt, 301);
  EXPECT_EQ(b->state, RX_S_SENDING);
  // A reused record must come back in the state of a new one, with nothing left of its earlier
  // life as a client.
  EXPECT_EQ(b->kind, 0);

  rx.keep_free = 0;   // records back to the heap: the free list is empty again
  rx_closeup();
  SetUp();
  ASSERT_EQ(rx_glob.free_assocs.head, nullptr);
  for (int i = 0; i < 150; ++i) rx_alloc_assoc()->kind = RX_CLIENT;
  // One association that a collection would take, so the count of 151 proves that none ran.
  rx.assocs.head->state = RX_S_IDLE;
  rx_alloc_assoc();
  EXPECT_EQ(rx_ass_cnt, 151) << "no collection below 200";
}

// ---------------------------------------------------------------------------------------------
// Allocation failures: null, the record set, the datagram dropped, nothing dereferenced

void flush_free_lists() {
  while (rx_assoc* a = q_rhead(&rx_glob.free_assocs)) std::free(a);
  // The collection hands spare packets back to the heap but keeps association records, which is
  // why those are freed one by one above. With both lists empty the next allocation must go
  // through rx_sys.malloc.
  rx_garbage_collect();
}

TEST_F(RxEngine, AllocationFailuresGiveNullWithTheRecordSet) {
  // Must come first: a spare record on a free list would serve the request and the scripted
  // failure would never be met.
  flush_free_lists();
  rx_sys.malloc = failing_malloc;
  malloc_failures = 2;
  EXPECT_EQ(rx_alloc_packet(), nullptr);
  EXPECT_EQ(err_record(), (ErrRecord{1, ENOMEM, "malloc()", "rx_alloc", 22}));
  EXPECT_EQ(rx_alloc_assoc(), nullptr);
  EXPECT_EQ(err_record(), (ErrRecord{1, ENOMEM, "malloc()", "rx_alloc", 66}));
  // The association must be neither counted nor linked into the list when its memory cannot be
  // had.
  EXPECT_EQ(rx_ass_cnt, 0);
  EXPECT_EQ(rx.assocs.head, nullptr);
}

TEST_F(RxEngine, CallIsDroppedWhenNoAssociationCanBeHad) {
  flush_free_lists();
  rx_sys.malloc = failing_malloc;
  malloc_failures = 1;
  peer_.send(mk_hdr(7, 0, RX_T_CALL, LA), 10);
  ASSERT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(rx_stats, before_) << "counted nowhere: " << delta();
  EXPECT_EQ(rx_ass_cnt, 0);
  EXPECT_TRUE(peer_.quiet());
  deliver_call({7, 0, LA, 10});   // the client's retransmission finds memory again
  expect_answer(Answer{3, 1, 7, 0});
  EXPECT_EQ(server()->state, RX_S_RECEIVED);
}

TEST_F(RxEngine, DatagramsAreDroppedWhileNoReceiveRecordCanBeHad) {
  flush_free_lists();
  rx_sys.malloc = failing_malloc;
  deliver_call({7, 0, 0, 512});   // needs an association (from the heap)
  malloc_failures = 1;       // the record that replaces the queued one cannot be had
  deliver_call({7, 1, 0, 512});
  // Segment 1 was queued together with the record it was read into, and the replacement failed.
  // The engine has to cope with holding no record until the next receive.
  ASSERT_EQ(rx_glob.recv_packet, nullptr);
  malloc_failures = 1;
  mark();
  deliver_call({7, 2, LA, 100});   // read into scratch space and dropped
  EXPECT_EQ(rx_stats, before_) << delta();
  EXPECT_TRUE(peer_.quiet());
  // Segments 0 and 1 are still there. The lost segment 2 left no trace, so its repeat below fits
  // the sequence and completes the call.
  EXPECT_EQ(queued(server()), 2);
  deliver_call({7, 2, LA, 100});
  expect_answer(Answer{3, 1, 7, 2});
  EXPECT_EQ(server()->state, RX_S_RECEIVED);
}

// ---------------------------------------------------------------------------------------------
// The endpoint

TEST_F(RxEngine, InitTwiceGivesTheOpenSocketOrFails) {
  const int sock = rx.sock;
  const std::uint16_t bound = std::uint16_t(rx.local_port);
  ASSERT_NE(bound, 0);
  std::uint16_t p = 0;
  // Port 0 asks for no particular port, so the socket already open will do, just as it does when
  // its own port is named.
  EXPECT_EQ(rx_init(&p), sock);
  EXPECT_EQ(p, 0) << "left as it was";
  p = bound;
  EXPECT_EQ(rx_init(&p), sock);
  // Another valid port. At 65535 the next number would wrap to 0, which means any port and would
  // succeed.
  p = std::uint16_t(bound == 65535 ? 1 : bound + 1);
  clear_err();
  EXPECT_EQ(rx_init(&p), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 5, "already initialised", "rx_common", 71}));
}

TEST_F(RxEngine, CloseupReleasesEverythingAndTheEndpointReopens) {
  deliver_call({7, 0, LA, 10});
  make_client(40, RX_S_SENT);
  ASSERT_EQ(rx_ass_cnt, 2);
  // The counters outlive the endpoint: the check after the reopening compares with this copy.
  const rx_counters kept = rx_stats;
  ASSERT_EQ(rx_closeup(), 0);
  EXPECT_EQ(rx.initialised, 0);
  EXPECT_EQ(rx_ass_cnt, 0);
  EXPECT_EQ(rx.assocs.head, nullptr);
  EXPECT_EQ(rx_closeup(), 0) << "closing a closed endpoint closes nothing";
  std::uint16_t p = 0;
  ASSERT_GE(rx_init(&p), 0);
  EXPECT_EQ(rx.initialised, 1);
  EXPECT_EQ(rx_stats, kept);
  // The ack of call 7 has not been read yet and would be taken for the answer to call 8.
  peer_.drain();
  deliver_call({8, 0, LA, 10});
  expect_answer(Answer{3, 1, 8, 0});
}

TEST_F(RxEngine, InitOnAPortInUseFailsAndStaysClosed) {
  const std::uint16_t taken = std::uint16_t(rx.local_port);
  // The endpoint lets go of its port first, so that the plain socket below can take it.
  rx_closeup();
  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(taken);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::uint16_t p = taken;
  EXPECT_EQ(rx_init(&p), -1);
  EXPECT_EQ(err_record(), (ErrRecord{1, EADDRINUSE, "bind()", "rx_common", 87}));
  // A failed opening must leave the endpoint closed, so that a later rx_init can try again.
  EXPECT_EQ(rx.initialised, 0);
  ::close(blocker);
}

// ---------------------------------------------------------------------------------------------
// Printouts

TEST_F(RxEngine, StatisticsPrintout) {
  // Twelve different values let each printed column be traced to its counters. 3 to 6 do not
  // appear by themselves; the 7 and the 11 on the recv line equal 3 + 4 and 5 + 6.
  rx_stats = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  StderrCapture cap;
  rx_statistics();
  EXPECT_EQ(cap.text(),
            "send:\t data 1\tcntrl snd 2\n"
            "recv:\t 7\tcntrl rcv 11\tno ass 7\n\n"
            "drop:\t         type 8\tsequence 9\tcallno 10\n"
            "retransmissions: requested 11\treceived 12\n");
}

TEST_F(RxEngine, AssociationListPrintout) {
  rx_assoc* a = make_client(4711, RX_S_SENT);
  // The printout shows the last two bytes of the address only, the third in hexadecimal (ab) and
  // the fourth in decimal (42).
  const std::uint8_t ip[4] = {10, 1, 0xAB, 42};
  std::memcpy(&a->peer_addr, ip, 4);
  // Appears as 4660, the decimal value of the field as it is stored.
  a->peer_port = 0x1234;
  a->waiting = 1;
  a->errcode = 6;
  a->timer = 400;
  a->retry_count = 2;
  a->seq = 17;
  q_atail(&a->queue, rx_alloc_packet());
  q_atail(&a->queue, rx_alloc_packet());
  char line[128];
  // The first column is the address of the record, known only at run time, so the expected line is
  // built here.
  std::snprintf(line, sizeof line, "%8lx ab.42  4660  4711 1 2 1  6 400   2   17 2\n",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(a)));
  StderrCapture cap;
  rx_dbg();
  EXPECT_EQ(cap.text(),
            std::string("assoc     host  port calln t s w er  tm t-m  seq q\n") + line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lingering (ZT_RX_LINGER_US, off by default): while a marked peer's message comes in, a receiver
// whose socket has run dry looks again for a while before it sleeps. A scripted server (a process
// of its own, on the real clock) answers the call with a marked reply of 64 segments, 20 us apart;
// the client counts the receives that would sleep (no MSG_DONTWAIT). Without a linger it sleeps
// once for nearly every segment; with one it takes the burst with a few sleeps at most (the
// scripted sender, descheduled on a busy machine, may leave a gap beyond the linger now and then).
// Segments 200 us apart, beyond the linger, are each waited for asleep: the linger is short.

namespace {
namespace linger {
int sleeping_receives = 0;
ssize_t (*real_recvfrom)(int, void*, std::size_t, int, sockaddr*, socklen_t*) = nullptr;
ssize_t recvfrom(int fd, void* b, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  // A receive without this flag blocks until a datagram comes, which is what the test counts as a
  // sleep. Looks made while lingering carry the flag and pass uncounted.
  if (!(flags & MSG_DONTWAIT)) ++sleeping_receives;
  return real_recvfrom(fd, b, n, flags, from, len);
}

// The scripted server: takes one call and sends its reply of `segs` segments, `gap_us` apart
// (spinning, so that the gaps do not depend on the timer slack), each with the mark when `marked`.
[[noreturn]] void serve(TestPeer& peer, int segs, int gap_us, bool marked) {
  // Runs in the forked child and leaves through _exit, so that gtest's own shutdown code does not
  // run a second time there. The exit code tells the parent whether a call arrived.
  std::uint8_t b[2048];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = -1;
  for (int i = 0; i < 50 && n < RX_HDR_LEN; ++i)   // 200 ms each: 10 s at most
    n = ::recvfrom(peer.fd(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < RX_HDR_LEN) _exit(1);
  const rx_hdr c = rx_parse_hdr(b);
  std::vector<std::uint8_t> seg(RX_HDR_LEN + RX_SEG_LEN, 0x5a);
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  std::int64_t next = std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  for (int k = 0; k < segs; ++k) {
    const bool last = k + 1 == segs;
    // Every eighth segment asks for an ack: 7, 15 and so on up to 63. With 64 segments the last
    // one therefore carries both flags.
    rx_hdr h = mk_hdr(c.calln, std::uint16_t(k), RX_T_REPLY,
                      std::uint8_t((last ? RX_F_LAST : 0) | (k % 8 == 7 ? RX_F_ACKREQ : 0)), 255);
    h.spare = marked ? RX_MARK : 0;
    rx_put_hdr(seg.data(), h);
    // The limit on the turns keeps the child from spinning forever should the clock not advance.
    for (int spins = 0; spins < 10000000; ++spins) {   // until the segment is due
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      if (std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec >= next) break;
    }
    // Counted from the previous due time and not from the actual send, so one late segment does
    // not shift the rest: the sender catches up without gaps.
    next += std::int64_t(gap_us) * 1000;
    ::sendto(peer.fd(), seg.data(), seg.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
  _exit(0);
}
}  // namespace linger
}  // namespace

// Counts the blocking receives of one call under four settings. It does not use the fixture, so it
// puts the system calls back and closes the endpoint itself at the end of each row.
TEST(RxLinger, AskedForAMarkedReplyComingMicrosecondsApartIsTakenWithoutASleepPerSegment) {
  constexpr int SEGS = 64;
  const rx_sys_ops saved = rx_sys;
  ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
  struct Case {
    const char* name;
    int gap_us;
    const char* env;    // ZT_RX_LINGER_US
    // The bounds are wide because the machine's scheduling has a say: of 64 segments, a lingering
    // client may sleep at most 16 times, and one that does not linger between 32 and 72 times.
    int most_sleeps;    // during the call
    int least_sleeps;
  } cases[] = {
      {"20 us apart, ZT_RX_LINGER_US=50: lingers", 20, "50", SEGS / 4, 1},
      {"200 us apart, ZT_RX_LINGER_US=50: sleeps", 200, "50", SEGS + 8, SEGS / 2},
      {"20 us apart, no linger asked for: sleeps", 20, nullptr, SEGS + 8, SEGS / 2},
      {"20 us apart, ZT_RX_LINGER_US=0: sleeps", 20, "0", SEGS + 8, SEGS / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set just for the opening and removed right after it, so that neither the next row nor
    // another test inherits the value.
    if (c.env) ::setenv("ZT_RX_LINGER_US", c.env, 1);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    ::unsetenv("ZT_RX_LINGER_US");
    rx_mark_proven(loopback_addr());
    ASSERT_EQ(rx_setoffload(0), 0);   // every receive a recvfrom
    // Created before the fork, so the child answers on the inherited socket while the parent knows
    // its port.
    TestPeer peer;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) linger::serve(peer, SEGS, c.gap_us, true);
    std::vector<std::uint8_t> call(100, 1), reply(std::size_t(SEGS) * RX_SEG_LEN);
    rx_calldesc cd{};
    cd.peer_addr = loopback_addr();
    cd.peer_port = peer.net_port();
    cd.sendbuf = call.data();
    cd.sendlen = std::int32_t(call.size());
    cd.recvbuf = reply.data();
    cd.recvlen = std::int32_t(reply.size());
    // Ends the call if the child dies or does not answer, so that the test fails instead of
    // hanging.
    cd.timeout = 5000;
    linger::sleeping_receives = 0;
    linger::real_recvfrom = saved.recvfrom;
    // Installed right before the call, so that no earlier receive is counted. The calls are put
    // back as soon as it returns, before a check can leave the test.
    rx_sys.recvfrom = linger::recvfrom;
    const int n = rx_call(&cd);
    const int sleeps = linger::sleeping_receives;
    rx_sys = saved;
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scripted server";
    // The whole reply must have come in; otherwise a call that gave up early could pass with a low
    // count of sleeps.
    ASSERT_EQ(n, SEGS * RX_SEG_LEN) << err_record();
    EXPECT_LE(sleeps, c.most_sleeps);
    EXPECT_GE(sleeps, c.least_sleeps);
    // Offload and the list of proven peers are global as well, so both are put back before the
    // next row opens its endpoint.
    rx_setoffload(RX_OFFLOAD_ALL);
    rx_proven_forget();
    rx_closeup();
  }
}
