// service_test: the service table, the allocation wrappers, releasing services and the protocol
// switch tables.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/zt_internal.h"
#include "tests/core_capture.h"

namespace {

// Every test starts from a table that was never initialised and leaves one behind.
class ServiceTableTest : public ::testing::Test {
 protected:
  // The switches are cleared before reset() runs, because releasing a slot prints a line while the
  // i switch is on. The old switches and error record are kept so that TearDown can put them back.
  void SetUp() override {
    saved_trace_ = zttrace;
    saved_record_ = error_record::now();
    zttrace = zt_switches{};
    reset();
  }
  void TearDown() override {
    // The record is restored last, so whatever the releases in reset() leave in it is overwritten.
    zttrace = saved_trace_;
    reset();
    saved_record_.restore();
  }
  // Slots are released before the queue is cleared, since releasing a slot also unlinks its
  // descriptor from exported_services. With zt_sinitiated at 0 the next zt_salloc initialises the
  // table again and reserves slot 1.
  static void reset() {
    for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) zt_sdealloc(sid);
    zt_sinitiated = 0;
    exported_services = {};
  }
  // A descriptor as export or import leaves it, for the fields the table and release read.
  static service_descriptor* descriptor(const zt_protocol* proto, int server_type) {
    auto* sd = static_cast<service_descriptor*>(zt_allocate(sizeof(service_descriptor)));
    // Zeroes the fields not set below, among them the next link that the queue walk follows.
    std::memset(sd, 0, sizeof *sd);
    sd->name = "svc";
    sd->proto = proto;
    sd->server_type = server_type;
    sd->handle = -1;
    return sd;
  }
  // A snapshot of the slot types, so that a test can show that a call changed none of them.
  static std::vector<int> types() {
    std::vector<int> t;
    for (const zt_slot& s : zt_service) t.push_back(s.type);
    return t;
  }
  zt_switches saved_trace_{};
  error_record saved_record_{};
};

TEST_F(ServiceTableTest, FirstSlotsAreZeroThenTwoAndSlotOneWaitsForTheControlService) {
  EXPECT_EQ(zt_sgettype(1), ZT_SLOT_FREE);   // not initialised yet
  zt_trace("i");
  std::vector<int> sids;
  // The first zt_salloc in here also initialises the table, so any trace lines from that step
  // would land in the captured text.
  const std::string lines = capture(stderr, [&] {
    for (int k = 0; k < 3; ++k) sids.push_back(zt_salloc(nullptr, ZT_SLOT_IMPORTED));
  });
  EXPECT_EQ(sids, (std::vector<int>{0, 2, 3}));
  // initialisation releases all hundred slots without a line for each
  EXPECT_EQ(lines, "zt_salloc() service 0\nzt_salloc() service 2\nzt_salloc() service 3\n");
  // The switch must still be on afterwards: keeping initialisation quiet may not cost the caller
  // its tracing.
  EXPECT_EQ(zttrace.i, 1);
  EXPECT_EQ(zt_sinitiated, 1);
  EXPECT_EQ(zt_sgettype(1), ZT_SLOT_RESERVED);
  EXPECT_EQ(zt_sgetptr(1), nullptr);
  EXPECT_EQ(capture(stderr, [] { zt_sdealloc(2); }), "zt_sdealloc() service 2\n");
}

TEST_F(ServiceTableTest, NinetyNineServicesFitThenTheTableIsFull) {
  std::vector<int> sids;
  // The table has 100 slots and slot 1 is reserved, which leaves 99: sid 0 and then 2 to 99.
  for (int k = 0; k < 99; ++k) sids.push_back(zt_salloc(nullptr, ZT_SLOT_IMPORTED));
  std::vector<int> want{0};
  for (int sid = 2; sid < 100; ++sid) want.push_back(sid);
  EXPECT_EQ(sids, want);
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_IMPORTED), -1);
  EXPECT_EQ(error_record::now(),
            (error_record{ZT_ET_RUNTIME, ZTE_MAXSERVICES, "table full", "service", 92}));
  // Even a full table does not hand out the reserved slot.
  EXPECT_EQ(zt_sgettype(1), ZT_SLOT_RESERVED);
}

TEST_F(ServiceTableTest, FreedSlotsAreReusedLowestFirst) {
  for (int k = 0; k < 5; ++k) zt_salloc(nullptr, ZT_SLOT_IMPORTED);   // 0, 2, 3, 4, 5
  // The slots are released in the order 4, 2, 0 but must come back as 0, 2, 4, so the slot
  // released first is not the one reused first. Once these gaps are filled the next free slot is
  // 6, as 5 is still taken.
  zt_sdealloc(4);
  zt_sdealloc(2);
  zt_sdealloc(0);
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_EXPORTED), 0);
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_EXPORTED), 2);
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_EXPORTED), 4);
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_EXPORTED), 6);
}

TEST_F(ServiceTableTest, FindingSlotsByDescriptorAndType) {
  service_descriptor* a = descriptor(p_rx, 1);
  service_descriptor* b = descriptor(p_rx, 1);
  EXPECT_EQ(zt_sfirst(ZT_SLOT_FREE), 0);   // before initialisation every slot is free
  ASSERT_EQ(zt_salloc(a, ZT_SLOT_EXPORTED), 0);
  ASSERT_EQ(zt_salloc(b, ZT_SLOT_EXPORTED), 2);
  EXPECT_EQ(zt_sfindid(b), 2);
  EXPECT_EQ(zt_sgetptr(2), b);
  EXPECT_EQ(zt_sgettype(2), ZT_SLOT_EXPORTED);
  EXPECT_EQ(zt_sfirst(ZT_SLOT_FREE), 3);
  EXPECT_EQ(zt_sfirst(ZT_SLOT_EXPORTED), 0);
  EXPECT_EQ(zt_sfirst(ZT_SLOT_RESERVED), 1);

  // One failure at a time, so that each leaves its own record.
  const struct { const char* what; int (*run)(); int line; const char* text; } cases[] = {
      {"sfirst imported", [] { return zt_sfirst(ZT_SLOT_IMPORTED); }, 124, "no such service type"},
      {"sfindid stranger", [] {
         // This object is not put in the table, so its address matches no slot. The lambda
         // captures nothing, which lets it convert to the plain function pointer in cases.
         static service_descriptor stranger;
         return zt_sfindid(&stranger);
       }, 162, "no such service"},
      {"sfindid null", [] { return zt_sfindid(nullptr); }, 162, "no such service"},
  };
  // The null case matters because the reserved slot holds a null pointer: a bare pointer
  // comparison would find slot 1 instead of failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both zt_sfindid cases expect the same record, so without this clearing the second could pass
    // on what the first left behind.
    zt_seterr(0, 0, nullptr, nullptr, 0);
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(error_record::now(),
              (error_record{ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, c.text, "service", c.line}));
  }
}

TEST_F(ServiceTableTest, SidsOutsideTheTableReadAndChangeNothing) {
  service_descriptor* a = descriptor(p_rx, 1);
  ASSERT_EQ(zt_salloc(a, ZT_SLOT_IMPORTED), 0);
  // Taken after the first allocation, because that call initialises the table and turns slot 1
  // from free to reserved.
  const std::vector<int> before = types();
  // Valid sids run from 0 to 99, so -1 and 100 sit just outside each end; the extreme values catch
  // a range check that overflows.
  for (int sid : {-1, 100, 101, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(zt_sgetptr(sid), nullptr);
    EXPECT_EQ(zt_sgettype(sid), 0);
    // This call returns nothing to check; its lack of effect shows in the types and in the pointer
    // of slot 0 below.
    zt_sdealloc(sid);
    EXPECT_EQ(free_service(sid), -1);
    EXPECT_STREQ(errstring, "no such service");
    EXPECT_EQ(errline, 41);
    EXPECT_EQ(types(), before);
    EXPECT_EQ(zt_sgetptr(0), a);
  }
}

TEST_F(ServiceTableTest, ReleasingASlotTakesItsDescriptorOffTheExportedQueue) {
  service_descriptor* sd[3];
  for (int k = 0; k < 3; ++k) {
    sd[k] = descriptor(p_rx, 1);
    ASSERT_GE(zt_salloc(sd[k], ZT_SLOT_EXPORTED), 0);
    q_atail(&exported_services, sd[k]);
  }
  const auto queue = [] {
    std::vector<service_descriptor*> q;
    // The limit of 10 ends the walk if a faulty unlink ever makes the list circular, so the test
    // fails instead of hanging.
    for (service_descriptor* p = exported_services.head; p && q.size() < 10; p = p->next) q.push_back(p);
    return q;
  };
  // Removing the middle entry has to join its neighbours and leave the tail alone.
  zt_sdealloc(zt_sfindid(sd[1]));   // the middle one
  EXPECT_EQ(queue(), (std::vector<service_descriptor*>{sd[0], sd[2]}));
  EXPECT_EQ(exported_services.tail, sd[2]);
  // Removing the last entry has to move the tail back to its predecessor, or a later append would
  // hang off a released descriptor.
  zt_sdealloc(zt_sfindid(sd[2]));   // the tail
  EXPECT_EQ(queue(), (std::vector<service_descriptor*>{sd[0]}));
  EXPECT_EQ(exported_services.tail, sd[0]);
  // Only sd[0] is left, as head and tail at once, so both ends must become null.
  zt_sinit();   // releases the rest
  EXPECT_EQ(exported_services.head, nullptr);
  EXPECT_EQ(exported_services.tail, nullptr);
}

TEST_F(ServiceTableTest, AllocationRoundsUpAndRefusesSizesBelowOne) {
  // A recognisable record, so that a refused size can be shown to return null without reporting an
  // error.
  zt_seterr(ZT_ET_RX, 3, "before", "test", 9);
  const error_record before = error_record::now();
  EXPECT_EQ(zt_allocate(0), nullptr);
  EXPECT_EQ(zt_allocate(-3), nullptr);
  EXPECT_EQ(zt_allocate(INT_MIN), nullptr);
  EXPECT_EQ(error_record::now(), before);
  auto* p = static_cast<std::uint8_t*>(zt_allocate(5));
  ASSERT_NE(p, nullptr);
  // Five bytes were asked for and six are written, which holds only if the odd size is rounded up.
  std::memset(p, 0xA5, 6);   // the rounded size is usable (the sanitizer build checks it)
  EXPECT_EQ(zt_deallocate(p), 0);
  EXPECT_EQ(error_record::now(), before);
  // Unlike the standard free(), the wrapper treats null as a failure and records it.
  EXPECT_EQ(zt_deallocate(nullptr), -1);
  EXPECT_EQ(error_record::now(), (error_record{ZT_ET_RUNTIME, ZTE_ALLOC, "free()", "zt_alloc", 58}));
}

#if !defined(__SANITIZE_ADDRESS__)
// In a child with a small address space, so that malloc really fails.
[[noreturn]] void allocate_beyond_the_limit() {
  // The limit is 256 MiB and the request below is just under 2 GiB, so it cannot be met. The limit
  // would stay in force for the rest of the process, hence the child.
  rlimit lim{.rlim_cur = 256u << 20, .rlim_max = 256u << 20};
  ::setrlimit(RLIMIT_AS, &lim);
  void* p = zt_allocate(INT32_MAX);
  const bool ok = !p && errtype == ZT_ET_RUNTIME && errno == ZTE_ALLOC &&
                  std::strcmp(errstring, "malloc()") == 0 && std::strcmp(errfile, "zt_alloc") == 0 &&
                  errline == 39;
  // The exit status is how the verdict gets from the child to the parent test; _Exit skips
  // destructors and exit handlers.
  std::_Exit(ok ? 0 : 1);
}

TEST_F(ServiceTableTest, AllocationFailureSetsTheRecord) {
  EXPECT_EXIT(allocate_beyond_the_limit(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(ServiceTableTest, ReleaseFailuresAndTheirRecords) {
  service_descriptor* no_proto = descriptor(nullptr, 1);
  service_descriptor* other = descriptor(p_null, 1);
  // The first allocation gets sid 0 and the second sid 2, and the cases below rely on those
  // numbers.
  ASSERT_EQ(zt_salloc(no_proto, ZT_SLOT_IMPORTED), 0);
  ASSERT_EQ(zt_salloc(other, ZT_SLOT_IMPORTED), 2);
  const struct { int sid; int line; const char* text; } cases[] = {
      {-1, 41, "no such service"},
      {1, 41, "no such service"},    // reserved, no descriptor
      {3, 41, "no such service"},    // free
      {0, 54, "wrong protocol pointer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(free_service(c.sid), -1);
    EXPECT_EQ(error_record::now(),
              (error_record{ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, c.text, "zt_free", c.line}));
  }
  // Another transport: nothing released, record untouched.
  zt_seterr(ZT_ET_APPL, 1, "mark", "test", 1);
  const error_record mark = error_record::now();
  // The return value is -1 here too, so a caller can tell this refusal from the failures above
  // only by the unchanged record.
  EXPECT_EQ(free_service(2), -1);
  EXPECT_EQ(error_record::now(), mark);
  EXPECT_EQ(zt_sgetptr(2), other);
  EXPECT_EQ(zt_sgetptr(0), no_proto);
}

TEST_F(ServiceTableTest, FreeServiceReleasesTheSlotAndTracesIt) {
  service_descriptor* a = descriptor(p_rx, 1);
  ASSERT_EQ(zt_salloc(a, ZT_SLOT_IMPORTED), 0);
  zt_trace("i");
  // The first trace text has no newline of its own, so the line from zt_sdealloc follows directly
  // on it.
  const std::string lines = capture(stderr, [] { EXPECT_EQ(free_service(0), 0); });
  EXPECT_EQ(lines, "free_service sid = 0zt_sdealloc() service 0\n");
  EXPECT_EQ(zt_sgettype(0), ZT_SLOT_FREE);
  EXPECT_EQ(zt_sgetptr(0), nullptr);
  EXPECT_EQ(free_service(0), -1);   // a second release finds nothing
  EXPECT_STREQ(errstring, "no such service");
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_IMPORTED), 0);   // and the slot is taken again
}

TEST_F(ServiceTableTest, FreeallEmptiesTheTableAndTheNextAllocationStartsOver) {
  // These four take slots 0, 2, 3 and 4, which is why the exported one is expected at 5.
  for (int k = 0; k < 4; ++k) ASSERT_GE(zt_salloc(descriptor(p_rx, 1), ZT_SLOT_IMPORTED), 0);
  service_descriptor* exported = descriptor(p_rx, 1);
  ASSERT_EQ(zt_salloc(exported, ZT_SLOT_EXPORTED), 5);
  q_ahead(&exported_services, exported);
  zt_seterr(ZT_ET_APPL, 1, "mark", "test", 1);
  const error_record mark = error_record::now();
  zt_freeall();
  EXPECT_EQ(error_record::now(), mark);   // the reserved slot is not an error
  // With this flag back at 0, the next zt_salloc initialises the table again, which is what
  // reserves slot 1 in the check further down.
  EXPECT_EQ(zt_sinitiated, 0);
  EXPECT_EQ(exported_services.head, nullptr);
  for (int sid : {0, 2, 3, 4, 5}) EXPECT_EQ(zt_sgettype(sid), ZT_SLOT_FREE) << sid;
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_IMPORTED), 0);
  EXPECT_EQ(zt_sgettype(1), ZT_SLOT_RESERVED);
  EXPECT_EQ(zt_salloc(nullptr, ZT_SLOT_IMPORTED), 2);
}

TEST_F(ServiceTableTest, CloseupClosesTheEndpointAndStopsReleaseRequests) {
  std::uint16_t port = 0;
  // Port 0 goes in and the port actually opened comes back through the pointer.
  ASSERT_GE(rx_init(&port), 0);
  ASSERT_NE(port, 0);
  zt_closeup();
  EXPECT_EQ(zt_disable_rpc, 1);
  std::uint16_t again = 0;
  EXPECT_GE(rx_init(&again), 0);   // closed: a new endpoint opens
  EXPECT_EQ(rx_closeup(), 0);
  // The fixture does not reset this flag, so the test must, or it would stay set for the tests
  // that run after it.
  zt_disable_rpc = 0;
}

// Protocol tables: 17 slots each, every operation a function of its slot's own type.
int ioctl_calls = 0;
std::int32_t ioctl_args[4];
const void* ioctl_data;
int ioctl_result = 0;
// Stands in for p_ioctl. It is a plain function because the table slot is a function pointer, so
// it keeps what it saw in globals and returns whatever ioctl_result holds.
int record_ioctl(std::int32_t h, std::int32_t req, std::int32_t arg, void* data, std::int32_t len) {
  ++ioctl_calls;
  ioctl_args[0] = h; ioctl_args[1] = req; ioctl_args[2] = arg; ioctl_args[3] = len;
  ioctl_data = data;
  return ioctl_result;
}

TEST(ProtocolTableTest, TablesNameTheirTransportAndEveryOperationGivesZero) {
  // Equality with 17 pointers also rules out padding and any member wider than a pointer.
  static_assert(sizeof(zt_protocol) == 17 * sizeof(void*));
  const struct { const zt_protocol* t; intptr_t pnum; const char* name; } cases[] = {
      {p_rx, 3, "ZT_P_RX"}, {p_null, 0, "ZT_P_NULL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t->pnum, c.pnum);
    EXPECT_STREQ(c.t->pname, c.name);
    for (void* u : c.t->unused) EXPECT_EQ(u, nullptr);
    for (zt_pop op : {c.t->op5, c.t->op6, c.t->op7, c.t->op9, c.t->op10, c.t->op11, c.t->op12,
                      c.t->op13, c.t->op14}) {
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op(), 0);
    }
    std::uint32_t addr = 1;
    std::uint16_t port = 1;
    // The operations are called with handle -1 and must still give 0.
    EXPECT_EQ(c.t->p_ioctl(-1, ZT_TM_REQUEST, 2, nullptr, 14), 0);
    EXPECT_EQ(c.t->p_peeraddr(-1, &addr, &port), 0);
    ASSERT_NE(c.t->p_cleanup, nullptr);
    c.t->p_cleanup();
  }
  EXPECT_EQ(p_rx->p_cleanup, rx_garbage_collect);
  EXPECT_NE(static_cast<const zt_protocol*>(p_rx), static_cast<const zt_protocol*>(p_null));
  EXPECT_EQ(zt_pdummy(), 0);
  EXPECT_EQ(zt_dglobal(), 0);
}

TEST(ProtocolTableTest, TimeoutRecordGoesToTheControlOperation) {
  service_descriptor sd{};
  sd.handle = -1;
  sd.xport_tmo = 60;
  // The record holds 16-bit values, so 0x12345 is cut to 0x2345 in the sixth one.
  sd.calltmo = 0x12345;   // low 16 bits only
  EXPECT_EQ(zt_tminit(p_rx, &sd), 0);
  const std::uint16_t* tm = zt_tmformat(&sd);
  EXPECT_EQ((std::array<std::uint16_t, 7>{tm[0], tm[1], tm[2], tm[3], tm[4], tm[5], tm[6]}),
            (std::array<std::uint16_t, 7>{30, 60, 2, 4, 3, 0x2345, 1}));

  // Works on a copy, so that the shared p_null table keeps its own operation.
  zt_protocol table = *p_null;
  table.p_ioctl = record_ioctl;
  // A negative result is passed on as it is, while zero and positive results both come back as 0:
  // -7 stays -7, but 5 becomes 0.
  const struct { int result, want; } cases[] = {{0, 0}, {-7, -7}, {5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ioctl_calls = 0;
    ioctl_result = c.result;
    EXPECT_EQ(zt_tminit(&table, &sd), c.want);
    EXPECT_EQ(ioctl_calls, 1);
    // The first value is the descriptor's handle, and the last is the record's length in bytes:
    // seven 16-bit values make 14.
    EXPECT_EQ((std::array<std::int32_t, 4>{ioctl_args[0], ioctl_args[1], ioctl_args[2], ioctl_args[3]}),
              (std::array<std::int32_t, 4>{-1, 29193, 2, 14}));
    // The operation receives the very address that zt_tmformat returned earlier, so both calls use
    // one buffer and a later call can overwrite what tm points to.
    EXPECT_EQ(ioctl_data, tm);
  }
}

}  // namespace
