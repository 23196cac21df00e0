// dispatch_test: a test server process dispatching calls crafted byte by byte by a raw RX peer,
// and the exit words of its server loop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/zt_internal.h"
#include "tests/call_fixture.h"

namespace {

using namespace calltest;
using clock_type = std::chrono::steady_clock;

// Both ids are one more than this process's own, wrapped to 16 bits, so they differ from the low
// 16 bits of the real ids.
const std::uint16_t OTHER_UID = std::uint16_t(getuid() + 1);
const std::uint16_t OTHER_GID = std::uint16_t(getgid() + 1);

// The length goes first as two big-endian bytes and counts the closing zero, which is sent too. An
// empty string thus travels as 0, 1, 0; a text of 24 characters takes 2 + 24 + 1 = 27 bytes.
bytes text_bytes(const char* s) {  // a string as it travels
  bytes b(2 + std::strlen(s) + 1, 0);
  zt_put_be16(b.data(), std::uint16_t(std::strlen(s) + 1));
  std::memcpy(b.data() + 2, s, std::strlen(s));
  return b;
}

// SetUp starts a new server for each test, so its run counts begin at zero. Tests send hand-made
// calls through ask(), then use info() to see what happened inside the server process, which
// shares no memory with the test.
class Dispatch : public WithServers {
 protected:
  void SetUp() override {
    server_ = start({.loop_timeout = 200, .slot1_standin = true});
    ASSERT_NE(server_.port, 0) << "the test server did not start";
  }
  // Gives nullopt when no reply came within ms, so a test can tell silence from an error reply,
  // which arrives as a Reply with err_t set.
  std::optional<Reply> ask(const CallHeader& c, const bytes& data = {}, int ms = 3000) {
    const std::optional<bytes> r = peer_.call(server_.port, call_message(c, data), ms);
    if (!r) return std::nullopt;
    return parse_reply(*r);
  }
  // Asks the server itself, by a P_INFO call with its proper check value. Without a reply of the
  // right size it gives INFO_LEN bytes of 0xEE, so callers can read at the INFO_ offsets without
  // testing the size first.
  bytes info() {
    const std::optional<Reply> r = ask({.random = RANDOM[P_INFO], .pr = P_INFO});
    return r && r->data.size() == std::size_t(INFO_LEN) ? r->data : bytes(INFO_LEN, 0xEE);
  }
  // The counters are 32-bit big-endian numbers in a row, indexed by procedure number: the one for
  // pr starts 4 * pr bytes after INFO_RUNS.
  static std::uint32_t runs(const bytes& info, int pr) {
    return zt_get_be32(info.data() + INFO_RUNS + 4 * pr);
  }
  RawRx peer_;
  Server server_;
};

// Rows that break two rules at once fix the order of the checks: the procedure number is looked at
// before the check value, and the check value before the permission. The revision rows put the
// limit between 2.9, where a wrong check value passes, and 2.10, where it is refused; a check
// value of 0 passes as well.
TEST_F(Dispatch, ChecksRunInOrderWithTheirExactReplies) {
  const bytes two = {0xA5, 0x5A};
  const struct {
    const char* what;
    CallHeader c;
    bytes data;
    int code;          // 0: dispatched, the echo comes back
    const char* text;  // the error reply's text
  } cases[] = {
      {"unknown service", {.s_id = S_ID + 1}, two, ZTE_NOMATCH, ""},
      {"procedure at nprocs", {.pr = NPROCS}, two, ZTE_NOPROC, ""},
      {"procedure at nprocs, bad check value", {.random = 999, .pr = NPROCS}, two, ZTE_NOPROC, ""},
      {"bad check value from 2.14", {.random = 999}, two, ZTE_BADPROCID, ""},
      {"bad check value from 2.10", {.revision = 10, .random = 999}, two, ZTE_BADPROCID, ""},
      {"bad check value from 2.9", {.revision = 9, .random = 999}, two, 0, nullptr},
      {"bad check value from 1.14", {.version = 1, .random = 999}, two, 0, nullptr},
      {"no check value", {.random = 0}, two, 0, nullptr},
      {"right check value", {.random = RANDOM[P_ECHO]}, two, 0, nullptr},
      {"bad check value before permission",
       {.random = 999, .pr = P_WRITE, .uid = OTHER_UID, .gid = OTHER_GID}, two, ZTE_BADPROCID,
       ""},
      {"write by others", {.pr = P_WRITE, .uid = OTHER_UID, .gid = OTHER_GID}, two,
       ZTE_PERMISSION, "no permission to execute"},
      {"write by the group", {.pr = P_WRITE, .uid = OTHER_UID}, two, ZTE_PERMISSION,
       "no permission to execute"},
      {"write by the owner", {.pr = P_WRITE, .gid = OTHER_GID}, two, 0, nullptr},
      {"execute by others", {.uid = OTHER_UID, .gid = OTHER_GID}, two, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Reply> r = ask(c.c, c.data);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->type, ZT_RPC_REPLY);
    // The length in a reply counts its own header, for results and for error texts alike.
    EXPECT_EQ(r->len, ZT_REPLYHDR_LEN + r->data.size());
    if (c.code == 0) {
      EXPECT_EQ(r->err_t, 0);
      EXPECT_EQ(r->data, c.data);
    } else {
      // A refusal arrives as a runtime error whose data is the text in travelling form, even when
      // that text is empty.
      EXPECT_EQ(r->err_t, ZT_ET_RUNTIME);
      EXPECT_EQ(r->err, c.code);
      EXPECT_EQ(r->data, text_bytes(c.text));
    }
  }
  // The lengths are given here as plain numbers, independent of the constants: 16 bytes of header
  // and 27 of text make 43, and 16 + 3 for the empty text make 19.
  const std::optional<Reply> r = ask({.pr = P_WRITE, .uid = OTHER_UID, .gid = OTHER_GID});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, 43u);
  const std::optional<Reply> u = ask({.s_id = S_ID + 1});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->len, 19u);
  EXPECT_EQ(u->data, (bytes{0, 1, 0}));
}

// Toward a fast client that waits for its reply (its data carry 0xFB), the reply of a call whose
// procedure answered at once its last four runs for that client stands for the call's ack: the
// server sends the reply alone. A procedure not seen yet, or slow since, has its call
// acknowledged before it runs; so has every call of a client that collects its replies later
// (0xFA, the plain mark), of another client, and of a peer without the mark. Runs under 50 ms
// count as quick here, so that a loaded machine does not decide.
TEST_F(Dispatch, ReplyStandsForTheAckOfAProcedureThatAnswersAtOnce) {
  zt_quick_us = 50000;
  struct Restore {
    ~Restore() { zt_quick_us = 1000; }
  } restore;
  server_ = start({.loop_timeout = 200});   // one that knows the setting
  ASSERT_NE(server_.port, 0);
  // The packet types the server sent for one call of one segment, up to its reply (acknowledged).
  const auto sent_for = [this](RawRx& peer, std::uint32_t calln, std::uint16_t pr,
                               const bytes& data) {
    const bytes m = call_message({.random = RANDOM[pr], .pr = pr}, data);
    const sockaddr_in to = RawRx::loopback(server_.port);
    peer.send_to(to, calln, 0, T_CALL, F_LAST | F_ACKREQ, m.data(), m.size());
    std::string types;
    for (int k = 0; k < 4; ++k) {
      const std::optional<Packet> p = peer.recv(2000);
      if (!p || p->calln != calln || p->ptype == 6) continue;   // 6: a challenge to its address
      types += p->ptype == T_CALLACK ? "ack " : p->ptype == T_REPLY ? "reply" : "other ";
      if (p->ptype == T_REPLY) {
        peer.send_to(to, calln, 0, T_REPLYACK, F_ANSWER);
        break;
      }
    }
    return types;
  };
  RawRx waits;
  waits.spare = 0xFB;
  std::uint32_t n = 1;
  const struct {
    std::uint16_t pr;
    std::uint32_t ms;   // P_SLEEP's time asleep
    int calls;
    const char* sent;
  } steps[] = {
      {P_ECHO, 0, 4, "ack reply"},     // not yet four quick runs
      {P_ECHO, 0, 2, "reply"},
      {P_SLEEP, 0, 4, "ack reply"},    // each procedure is known for itself
      {P_SLEEP, 0, 1, "reply"},
      {P_SLEEP, 100, 1, "reply"},      // slow this once: the client would resend on its time-out
      {P_SLEEP, 0, 4, "ack reply"},    // slow since: acknowledged before it runs, four times
      {P_SLEEP, 0, 1, "reply"},
      {P_ECHO, 0, 1, "reply"},
  };
  for (const auto& s : steps)
    for (int k = 0; k < s.calls; ++k) {
      SCOPED_TRACE(testing::Message() << "procedure " << s.pr << ", " << s.ms << " ms, call " << n);
      EXPECT_EQ(sent_for(waits, n++, s.pr, s.pr == P_SLEEP ? be32(s.ms) : bytes{7}), s.sent);
    }
  waits.spare = 0xFA;   // the same client, collecting the reply later: acknowledged at once
  EXPECT_EQ(sent_for(waits, n++, P_ECHO, {7}), "ack reply");
  RawRx other;   // another client: its own runs decide
  other.spare = 0xFB;
  EXPECT_EQ(sent_for(other, 1, P_ECHO, {7}), "ack reply");
  RawRx plain;   // the classic rules: every call acknowledged
  for (std::uint32_t c = 1; c <= 6; ++c) EXPECT_EQ(sent_for(plain, c, P_ECHO, {7}), "ack reply");
}

TEST_F(Dispatch, ProcedureSeesTheCallersHeader) {
  // The two ids have different bytes in each place, so swapped bytes or exchanged fields would
  // show.
  const std::optional<Reply> r = ask({.random = RANDOM[P_INFO], .pr = P_INFO, .uid = 0x1234,
                                      .gid = 0x5678});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->data.size(), std::size_t(INFO_LEN));
  const std::uint8_t* d = r->data.data();
  EXPECT_EQ(zt_get_be16(d + INFO_UID), 0x1234);
  EXPECT_EQ(zt_get_be16(d + INFO_GID), 0x5678);
  // 2 is the byte order of a header for which the test names none; the next test goes through 1, 0
  // and 3.
  EXPECT_EQ(d[INFO_ORDER], 2);
  EXPECT_EQ(d[INFO_FLOAT], 1);
  EXPECT_EQ(zt_get_be16(d + INFO_TYPE), ZT_RPC_CALL);
  std::uint16_t port;
  // Copied as raw bytes, unlike the fields around it: the port is kept in network order, so it is
  // compared with htons() of the peer's own.
  std::memcpy(&port, d + INFO_PORT, 2);
  EXPECT_EQ(port, htons(peer_.port())) << "the caller's port, network order";
  // The first byte of the loopback address the peer calls from.
  EXPECT_EQ(d[INFO_ADDR], 127);
}

TEST_F(Dispatch, HeaderInAnyOtherByteOrderIsReadAlike) {
  const bytes data = {1, 2, 3, 4, 5};
  // The reply to the default byte order serves as the pattern: the whole message must be the same
  // for the other orders, header included.
  const std::optional<bytes> own = peer_.call(
      server_.port, call_message({.random = RANDOM[P_ECHO]}, data));
  ASSERT_TRUE(own);
  for (const std::uint8_t order : {1, 0, 3}) {
    SCOPED_TRACE(int(order));
    const std::optional<bytes> other = peer_.call(
        server_.port, call_message({.byteorder = order, .random = RANDOM[P_ECHO]}, data));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, *own);

    // An id read in the wrong order would come back as 0x0201 instead of 0x0102. The right check
    // value must be recognised too, or the call would be refused.
    const std::optional<Reply> r = ask({.byteorder = order, .random = RANDOM[P_INFO],
                                        .pr = P_INFO, .uid = 0x0102, .gid = 0x0304});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), std::size_t(INFO_LEN));
    EXPECT_EQ(r->data[INFO_ORDER], order);
    EXPECT_EQ(zt_get_be16(r->data.data() + INFO_UID), 0x0102);
    EXPECT_EQ(zt_get_be16(r->data.data() + INFO_GID), 0x0304);
    EXPECT_EQ(zt_get_be16(r->data.data() + INFO_TYPE), ZT_RPC_CALL);

    // The counterpart to the accepted value: a wrong one is still noticed in this order, so the
    // check is not merely skipped.
    const std::optional<Reply> bad = ask({.byteorder = order, .random = 999});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->err, ZTE_BADPROCID);
  }
}

TEST_F(Dispatch, LengthIsTrustedNoFurtherThanTheDataThatCame) {
  const bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Taken before the bad calls. Reading it runs P_INFO, not P_ECHO, so the reading does not
  // disturb the count.
  const std::uint32_t echoes = runs(info(), P_ECHO);
  const struct {
    const char* what;
    // Wider than the 32 bits of the field, so that 0xFFFFFFFF fits as a positive number. The
    // lengths include the 28 bytes of the call header: 28 + 11 with ten bytes of data claims one
    // too many.
    std::int64_t len;
    bytes data;
  } beyond[] = {{"a thousand claimed, ten came", 28 + 1000, ten},
                {"four gigabytes claimed, none came", 0xFFFFFFFFu, {}},
                {"one byte more than came", 28 + 11, ten}};
  for (const auto& c : beyond) {
    SCOPED_TRACE(c.what);
    const std::optional<Reply> r = ask({.len = c.len}, c.data);
    // An exaggerated length is still answered, with an error, so the client need not wait for its
    // time-out.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err_t, ZT_ET_RUNTIME);
    EXPECT_EQ(r->err, ZTE_INCOMPLETE_RECV);
    EXPECT_EQ(r->data, (bytes{0, 1, 0}));
  }
  EXPECT_EQ(runs(info(), P_ECHO), echoes) << "a procedure ran on data that never came";

  // Less claimed than came: the procedure gets what was claimed, the rest is dropped.
  const std::optional<Reply> r = ask({.len = 28 + 2}, ten);
  // 28 + 2 claims two of the ten bytes, so the echo is 0, 1 and the other eight are lost without
  // an error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err_t, 0);
  EXPECT_EQ(r->data, (bytes{0, 1}));
  const std::optional<Reply> next = ask({}, {42});
  ASSERT_TRUE(next) << "the dropped rest was taken for a call";
  EXPECT_EQ(next->data, bytes{42});
}

TEST_F(Dispatch, MalformedCallsAreNotAnsweredAndServingGoesOn) {
  const struct {
    const char* what;
    bytes msg;
  } cases[] = {
      {"length below the header", call_message({.len = 20})},
      {"shorter than a header", bytes(10, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Silence is the expected result, so each row costs the full 600 ms. The two rows are a length
    // of 20, less than the 28 of the header, and a message that ends after ten bytes.
    EXPECT_FALSE(peer_.call(server_.port, c.msg, 600));
    // A normal call right after it proves that the server survived and that nothing of the bad
    // message is left over.
    const std::optional<Reply> r = ask({}, {7, 7});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (bytes{7, 7}));
  }
}

TEST_F(Dispatch, CallsWithoutReplyAreEndedAndMessagesKept) {
  const std::uint32_t echoes = runs(info(), P_ECHO);
  // The first byte differs from the rest, so a message stored at a shifted position would not
  // compare equal.
  bytes msg(INFO_MSG, 9);  // the server application reads INFO_MSG bytes of it
  msg[0] = 'm';
  EXPECT_FALSE(peer_.call(server_.port, call_message({.pr = P_LARGE, .type = ZT_RPC_MESSAGE}, msg),
                          600));
  EXPECT_FALSE(peer_.call(server_.port, call_message({.type = ZT_RPC_NORESULT}, {1}), 600));
  // One reading taken after both calls serves all four checks below.
  const bytes after = info();
  EXPECT_EQ(zt_get_be32(after.data() + INFO_PROC), std::uint32_t(P_LARGE));
  EXPECT_EQ(0, std::memcmp(after.data() + INFO_MSG_AT, msg.data(), msg.size()));
  // The message names P_LARGE, and that number is recorded, yet the procedure's own count stays at
  // zero.
  EXPECT_EQ(runs(after, P_LARGE), 0u) << "a message runs no procedure";
  EXPECT_EQ(runs(after, P_ECHO), echoes + 1) << "a call without result runs";
}

// Has no SetUp: each test starts its own servers, because the loop options are what is tested and
// a server whose loop has returned is gone.
class Loop : public WithServers {
 protected:
  // Waits up to ms for the server to end; its wait status, or -1 (then it is stopped).
  int ended(Server& s, int ms) {
    const int status = wait_exit(s.pid, ms);
    // The process has been waited for, so the fixture is told that this pid is finished.
    if (status != -1) reaped(s.pid);
    return status;
  }
};

// A server busy in a long procedure, one that calls another server which answers only after
// three of RX's idle ages, keeps a message that arrives meanwhile for its loop.
TEST_F(Loop, MessageWaitsWhileAProcedureRunsLong) {
  Server backend = start();
  ASSERT_NE(backend.port, 0);
  Server front = start({.relay_port = backend.port, .idle_ms = 500});
  ASSERT_NE(front.port, 0);
  ASSERT_EQ(kill(backend.pid, SIGSTOP), 0);   // the relayed call waits for it
  RawRx client, sender;
  const sockaddr_in to = RawRx::loopback(front.port);
  const bytes relay = call_message({.random = RANDOM[P_RELAY], .pr = P_RELAY});
  client.send_to(to, 1, 0, T_CALL, F_LAST | F_ACKREQ, relay.data(), relay.size());
  usleep(100000);   // the procedure runs
  bytes msg(INFO_MSG, 7);
  msg[0] = 'w';
  const bytes m = call_message({.pr = P_LARGE, .type = ZT_RPC_MESSAGE}, msg);
  constexpr std::uint8_t F_NOREPLY = 0x10;
  sender.send_to(to, 1, 0, T_CALL, F_LAST | F_ACKREQ | F_NOREPLY, m.data(), m.size());
  usleep(1500000);
  ASSERT_EQ(kill(backend.pid, SIGCONT), 0);
  bool replied = false;   // the relay's reply, once the backend has answered
  for (int i = 0; i < 100 && !replied; ++i) {
    const std::optional<Packet> p = client.recv(100);
    if (!p || p->ptype != T_REPLY) continue;
    client.send_to(to, p->calln, p->seq, T_REPLYACK, F_ANSWER);
    replied = p->pflags & F_LAST;
  }
  ASSERT_TRUE(replied) << "the relayed call was not answered";
  RawRx asker;
  const std::optional<bytes> r =
      asker.call(front.port, call_message({.random = RANDOM[P_INFO], .pr = P_INFO}), 3000);
  ASSERT_TRUE(r);
  const Reply info = parse_reply(*r);
  ASSERT_EQ(info.data.size(), std::size_t(INFO_LEN));
  EXPECT_EQ(0, std::memcmp(info.data.data() + INFO_MSG_AT, msg.data(), msg.size()))
      << "the message was dropped while the procedure ran";
}

TEST_F(Loop, UnknownServiceGetsNoAnswerWhileSlotOneIsEmpty) {
  char path[] = "/tmp/dispatch_unknown_XXXXXX";
  // mkstemp creates the file under a unique name; the descriptor is closed at once because the
  // server is given the path.
  close(mkstemp(path));
  const Server s = start({.loop_timeout = 200, .print_errors = 1, .stderr_path = path});
  ASSERT_NE(s.port, 0);
  RawRx peer;
  const std::optional<bytes> i = peer.call(
      s.port, call_message({.random = RANDOM[P_INFO], .pr = P_INFO}));
  ASSERT_TRUE(i);
  // What the unknown service gets depends on slot 1 of the server, so the test asks for its state
  // first and then checks the matching branch.
  const bool slot1_has_descriptor = parse_reply(*i).data.at(INFO_SLOT1_SD) != 0;
  const std::optional<bytes> r = peer.call(s.port, call_message({.s_id = S_ID + 1}), 800);
  EXPECT_TRUE(peer.call(s.port, call_message({}, {3}))) << "serving went on";
  // Read after a later call was answered: by then the server is done with the unknown one and has
  // written its line.
  const std::string out = file_text(path);
  unlink(path);
  if (slot1_has_descriptor) {
    ASSERT_TRUE(r);
    EXPECT_EQ(parse_reply(*r).err, ZTE_NOMATCH);
  } else {
    EXPECT_FALSE(r) << "answered without a descriptor in slot 1";
    EXPECT_NE(out.find(" :zt_getcall(): ZT/RPC runtime error: No match for this service \n"),
              std::string::npos)
        << out;
  }
}

// What one pass of the dispatcher gave, read through exit word 1: the loop returns it and the
// test server ends with 100 plus that.
TEST_F(Loop, EachKindOfCallGivesItsResult) {
  // The status is 100 plus the result of the pass: 101 for a call that was handled, even if its
  // procedure failed, and 99 for a result of -1. An idle pass would give 100, so a call that never
  // arrived cannot look like either.
  const struct {
    const char* what;
    CallHeader c;
    bool answered;
    int status;
  } cases[] = {
      {"call answered", {.pr = P_ECHO}, true, 101},
      {"failing call answered", {.pr = P_FAIL50}, true, 101},
      {"message", {.type = ZT_RPC_MESSAGE}, false, 101},
      {"failing call without result", {.pr = P_FAIL50, .type = ZT_RPC_NORESULT}, false, 101},
      {"failing unreliable call", {.pr = P_FAIL50, .type = ZT_RPC_UNREL}, false, 101},
      {"refused call without result", {.pr = NPROCS, .type = ZT_RPC_NORESULT}, false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row, since exit word 1 ends the loop after one pass. The 5 s leave the
    // call time to arrive within that pass.
    Server s = start({.loop_timeout = 5000, .exitword = 1});
    ASSERT_NE(s.port, 0);
    RawRx peer;
    const bytes m = call_message(c.c, {1});
    if (c.answered) {
      EXPECT_TRUE(peer.call(s.port, m));
    } else {
      // Calls without an answer are sent as one raw packet, since peer.call() would wait for a
      // reply.
      const std::uint8_t last = c.c.type == ZT_RPC_UNREL ? 0x1C : F_LAST | F_ACKREQ;
      peer.send_to(RawRx::loopback(s.port), 1, 0, T_CALL, last, m.data(), m.size());
    }
    const int status = ended(s, 8000);
    ASSERT_NE(status, -1) << "the loop did not return";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

TEST_F(Loop, TraceLinesOfTheDispatcherAndTheLoop) {
  char path[] = "/tmp/dispatch_trace_XXXXXX";
  close(mkstemp(path));
  const Server s = start({.loop_timeout = 200, .print_errors = 1, .trace = "mrdcs",
                          .stderr_path = path});
  ASSERT_NE(s.port, 0);
  RawRx peer;
  // 21 bytes, one more than a dump line holds, so the line break after the twentieth is tested as
  // well.
  bytes data(21, 0xff);
  std::string dump = "\n";
  for (int i = 0; i < 20; ++i) {
    data[std::size_t(i)] = std::uint8_t(i);
    char b[8];
    // Numbers are padded with a blank, not a zero: 10 prints as " a " and 19 as "13 ".
    std::snprintf(b, sizeof b, "%2x ", i);
    dump += b;
  }
  dump += "\nff \n";
  EXPECT_TRUE(peer.call(s.port, call_message({}, data)));
  EXPECT_FALSE(peer.call(s.port, bytes(10, 2), 500));  // a failed pass, reported
  const std::string out = file_text(path);
  unlink(path);
  // The lengths follow from the 21 bytes: 28 + 21 = 49 for the call, 16 + 21 = 37 for the reply.
  // Each line is searched for on its own, so their order and other output between them do not
  // matter.
  for (const std::string& line : {
           "export_service(): rx port " + std::to_string(s.port) + " fd ",
           std::string("zt_getcall from not impl: mt 2 1 v2.14 len 49 s_id 4711 typ 1 pr 0\n"),
           "call data:" + dump,
           std::string("zt_getcall reply: totlen 37 errtyp 0 err 0\n"),
           "return data:" + dump,
           std::string("serverloop: tmo 200 zt_exit_srv 0 zt_ex_spawned 0 select 0 status 1\n"),
           std::string(" :zt_getcall(): ZT/RPC runtime error: RPC buffer was incompletely "
                       "received \n"),
           std::string("serverloop: tmo 200 zt_exit_srv 0 zt_ex_spawned 0 select 0 status -1\n"),
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  }
}

// ---- The exit words of the server loop ---------------------------------------------------

struct ExitCase {
  const char* what;
  ServerOptions o;
  int calls;        // echo calls made at once, each answered
  int exit_status;  // -1: still serving; -2: ended, any status
};

class ServerLoopExit : public Loop {
 protected:
  // Takes each case through a server of its own: import the service, make the calls, then wait for
  // the process to end or for the time allowed to pass.
  void run(const ExitCase* cases, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const ExitCase& c = cases[k];
      SCOPED_TRACE(c.what);
      Server s = start(c.o);
      ASSERT_NE(s.port, 0);
      const int sid = import_calltest(s.port, 3);
      ASSERT_GE(sid, 0);
      for (int i = 0; i < c.calls; ++i) {
        SCOPED_TRACE(i);
        const std::optional<bytes> r = call(sid, P_ECHO, {std::uint8_t(i)});
        ASSERT_TRUE(r) << zt_perrorstr();
        EXPECT_EQ(*r, bytes{std::uint8_t(i)});
      }
      // A server that should serve on is watched for three loop time-outs, enough for idle passes
      // that would have ended it. The others get 8 s, well above the longest time-out in the
      // tables.
      const int status = ended(s, c.exit_status == -1 ? 3 * c.o.loop_timeout : 8000);
      // Freed before the checks below, because a failed ASSERT leaves the function.
      free_service(sid);
      if (c.exit_status == -1) {
        EXPECT_EQ(status, -1) << "ended, though it should serve on";
        continue;
      }
      ASSERT_NE(status, -1) << "still serving";
      ASSERT_TRUE(WIFEXITED(status));
      if (c.exit_status >= 0) {
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
      }
    }
  }
};

TEST_F(ServerLoopExit, MainProcessReadsTheLowByte) {
  // The status is again 100 plus the last pass: 100 if it timed out, 101 if it served. With word 2
  // and one call, the first pass serves, the second waits 1 s in vain, and the result is 100; with
  // two calls the second pass serves too, and it is 101.
  const ExitCase cases[] = {
      {"1, idle: returns the timed-out pass", {.loop_timeout = 300, .exitword = 1}, 0, 100},
      {"1 after a call: returns 1", {.loop_timeout = 3000, .exitword = 1}, 1, 101},
      {"2: one pass more, which times out", {.loop_timeout = 1000, .exitword = 2}, 1, 100},
      {"2: one pass more, which serves", {.loop_timeout = 3000, .exitword = 2}, 2, 101},
      {"4: serves through calls, returns when idle", {.loop_timeout = 1000, .exitword = 4}, 3,
       100},
      {"8: serves on", {.loop_timeout = 300, .exitword = 8}, 1, -1},
      {"0x100 is the private byte: serves on", {.loop_timeout = 300, .exitword = 0x100}, 1, -1},
      {"0x800: the call time-out, serves on",
       {.loop_timeout = 300, .proto = p_null, .exitword = 0x800, .calltmo_s = 1}, 1, -1},
  };
  run(cases, std::size(cases));
}

TEST_F(ServerLoopExit, PrivateInstanceReadsTheSecondByte) {
  // The same meanings one byte higher: 0x100, 0x200 and 0x400 correspond to 1, 2 and 4. Here the
  // loop ends the process itself, hence status 0 instead of 100 plus a result; 0x1000 returns to
  // the test server, which then gives 100.
  const ExitCase cases[] = {
      {"0x100: ends after the first pass", {.loop_timeout = 300, .exitword = 0x100, .spawned = 1},
       0, 0},
      {"0x100 after a call", {.loop_timeout = 3000, .exitword = 0x100, .spawned = 1}, 1, 0},
      {"0x200: one pass more", {.loop_timeout = 3000, .exitword = 0x200, .spawned = 1}, 2, 0},
      {"0x400: ends when idle", {.loop_timeout = 1000, .exitword = 0x400, .spawned = 1}, 2, -2},
      {"0x1000: returns when idle", {.loop_timeout = 1000, .exitword = 0x1000, .spawned = 1}, 2,
       100},
      {"1 is the main byte: serves on", {.loop_timeout = 300, .exitword = 1, .spawned = 1}, 1,
       -1},
      {"0: serves on", {.loop_timeout = 300, .exitword = 0, .spawned = 1}, 1, -1},
  };
  run(cases, std::size(cases));
}

TEST_F(Loop, ProcedureChangesTheExitWordForTheNextLook) {
  const struct {
    const char* what;
    int spawned;
    std::uint32_t word;
    int exit_status;  // -1: still serving
  } cases[] = {{"private instance told to end", 1, 0x100, 0},
               {"main process told to return", 0, 1, 101},
               {"main process ignores the private byte", 0, 0x100, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No exit word is given at the start, so what ends the server is the word that P_SETEXIT
    // stores while its call is being served.
    Server s = start({.loop_timeout = 300, .spawned = c.spawned});
    ASSERT_NE(s.port, 0);
    const int sid = import_calltest(s.port, 3);
    ASSERT_GE(sid, 0);
    EXPECT_TRUE(call(sid, P_SETEXIT, be32(c.word))) << "answered before the loop looks";
    // 900 ms are three of the 300 ms time-outs, as in the tables above.
    const int status = ended(s, c.exit_status == -1 ? 900 : 8000);
    free_service(sid);
    if (c.exit_status == -1) {
      EXPECT_EQ(status, -1);
      continue;
    }
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
  }
}

// Bit 0x800 asks for the first exported service's call time-out as the wait, which a loop given
// a table instead of p_null has no service to take from: it keeps the time-out it was given.
TEST_F(Loop, CallTimeOutOptionWithATableKeepsTheGivenTimeOut) {
  const struct {
    const char* what;
    const zt_protocol* proto;
    // The ranges do not overlap, so neither wait can pass for the other: 100 ms ends well before 2
    // s, and the service's 3 s cannot end before 2.5 s, which leaves some room for the start of
    // the clock.
    int min_ms, max_ms;  // the idle private instance ends within these, after start
  } cases[] = {{"table: the given 100 ms", p_rx, 0, 2000},
               {"p_null: the service's 3 s", p_null, 2500, 9000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server s = start({.loop_timeout = 100, .proto = c.proto, .exitword = 0x800, .spawned = 1,
                      .calltmo_s = 3});
    ASSERT_NE(s.port, 0);
    const int status = ended(s, c.max_ms);
    // Measured from the moment noted in the server record, so the time needed to start the process
    // does not count.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() -
                                                                            s.serving);
    ASSERT_NE(status, -1) << "still serving after " << c.max_ms << " ms";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_GE(took.count(), c.min_ms);
  }
}

// ---- allocation failure at the reply: every call still ends -----------------------------------

// "oom": procedures 0 and 1 make the next allocation fail, which is the dispatcher's own for the
// reply; 0 then gives no results (the dispatcher's bare reply), 1 fails (its error reply);
// procedure 2 echoes.
constexpr std::int32_t OOM_S_ID = 4740;
const std::int32_t OOM_RANDOM[3] = {0, 0, 0};
const std::uint16_t OOM_PERMISSION[3] = {1, 1, 1};

// Restores the real allocator before it fails, so exactly one allocation is hit and the server can
// go on working.
void* fail_once(std::size_t) noexcept {
  zt_malloc = std::malloc;
  return nullptr;
}
// The hook is set as the last act before returning, so the procedure itself is not affected. Reply
// pointer and length stay as they were.
int p_noresult(std::uint8_t*, std::uint8_t**, std::int32_t*) {
  zt_malloc = fail_once;
  return 0;
}
int p_fails(std::uint8_t*, std::uint8_t**, std::int32_t*) {
  zt_malloc = fail_once;
  // The client must not see this error: with no memory for its text, the reply reports ZTE_ALLOC
  // instead of code 5.
  zt_seterr(ZT_ET_APPL, 5, "a failure with a text", "test", 1);
  return -1;
}
int p_echo(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  // len is the data length on entry and the whole reply's length on return, so the first is saved
  // before it is overwritten. Two bytes of data give 16 + 2 = 18, with the data placed behind the
  // room for the header.
  const std::int32_t n = *len;
  *len = ZT_REPLYHDR_LEN + n;
  if (!(*reply = static_cast<std::uint8_t*>(zt_allocate(*len)))) return -1;
  std::memcpy(*reply + ZT_REPLYHDR_LEN, data, std::size_t(n));
  return 0;
}
const zt_procedure OOM_PROCEDURES[3] = {p_noresult, p_fails, p_echo};

TEST(DispatchOutOfMemory, EveryCallIsAnsweredEvenWithoutABufferForTheReply) {
  const ForkedServer srv = fork_server([](int port_fd) {
    alarm(60);
    zt_freeall();
    if (rx.initialised) rx_closeup();
    int sid = -1;
    if (export_service("oom", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, OOM_PROCEDURES, 3, OOM_PERMISSION, OOM_RANDOM,
                       OOM_S_ID, &sid) < 0)
      _exit(90);
    const std::uint16_t port = zt_sgetptr(sid)->rxport;
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(91);
    zt_serverloop(200, p_rx, 0, 0);
    _exit(92);
  });
  ASSERT_TRUE(srv.told);
  const std::uint16_t port = srv.port;
  const pid_t pid = srv.pid;

  RawRx peer;
  for (const std::uint16_t pr : {0, 1}) {
    SCOPED_TRACE(pr);
    const std::optional<bytes> r = peer.call(port, call_message({.s_id = OOM_S_ID, .pr = pr}),
                                             2000);
    ASSERT_TRUE(r) << "the call was left unended";
    const Reply h = parse_reply(*r);
    EXPECT_EQ(h.len, std::uint32_t(ZT_REPLYHDR_LEN));
    EXPECT_EQ(h.err_t, ZT_ET_RUNTIME);
    EXPECT_EQ(h.err, ZTE_ALLOC);
  }
  const std::optional<bytes> r =
      peer.call(port, call_message({.s_id = OOM_S_ID, .pr = 2}, {3, 4}), 2000);
  ASSERT_TRUE(r) << "the server serves on";
  EXPECT_EQ(parse_reply(*r).data, (bytes{3, 4}));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
