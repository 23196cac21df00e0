// Many clients at once: 200 client processes call one server together, each checking its results.
// Afterwards the server's association count comes back to normal, through the 200-second sweep
// of idle associations (the server's RX clock is moved forward, a seam of the tests) and through
// the protocol table's clean-up (garbage collection).
#include <gtest/gtest.h>

#include <chrono>

#include "tests/reliability_support.h"

namespace {

using soak::bytes;

// One client process: its own RX endpoint, a few calls of its own data, exit status 0 when every
// result was exact, 1 for a wrong result, 2 for a failed call, 3 when it could not start.
[[noreturn]] void client_main(int index, int go_fd, int server_port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd p{go_fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) ::_exit(3);   // the start signal: the pipe's end is closed
  rx_closeup();   // an endpoint inherited from the test process is not this client's own
  const int sid = soak::import_soak(server_port, 20);
  if (sid < 0) ::_exit(3);
  for (int j = 0; j < 5; ++j) {
    const std::uint32_t seed = std::uint32_t(index * 100 + j);
    const bytes b = soak::pattern(1 + seed % 700, seed);
    const std::optional<bytes> r = soak::call(sid, soak::P_ECHO, b);
    if (!r) ::_exit(2);
    if (*r != b) ::_exit(1);
  }
  bytes args = soak::be32(3000);
  const bytes s = soak::be32(std::uint32_t(index));
  args.insert(args.end(), s.begin(), s.end());
  const std::optional<bytes> r = soak::call(sid, soak::P_MAKE, args);
  if (!r) ::_exit(2);
  // As a process that exits does: the ack of the last reply, which a next call would have
  // carried, goes as the endpoint closes (_exit skips the exit handlers that send it).
  rx_closeup();
  ::_exit(*r == soak::pattern(3000, std::uint32_t(index)) ? 0 : 1);
}

class ManyClients : public testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : clients_) kivtest::stop_child(pid);
    if (sid_ >= 0) free_service(sid_);
    zt_closeup();
    kivtest::stop_child(server_.pid);
  }

  // Starts n clients together and waits (bounded) for all; the exit statuses, in order.
  std::vector<int> run_clients(int n, int first_index) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        client_main(first_index + i, go[0], server_.port);
      }
      if (pid > 0) clients_.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);   // all start now
    std::vector<int> status(clients_.size(), -1);
    const kivtest::clock::time_point t0 = kivtest::clock::now();
    std::size_t left = clients_.size();
    while (left > 0 && kivtest::ms_since(t0) < 90000) {
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        int ws = 0;
        if (status[i] != -1 || ::waitpid(clients_[i], &ws, WNOHANG) != clients_[i]) continue;
        status[i] = kivtest::exit_code(ws);
        --left;
      }
      ::usleep(20000);
    }
    for (std::size_t i = 0; i < clients_.size(); ++i)
      if (status[i] == -1) status[i] = kivtest::stop_child(clients_[i]) + 2000;   // cut off
    clients_.clear();
    return status;
  }

  // The server's association count as it answers this process's call (which holds one itself).
  std::uint32_t assocs() {
    const std::optional<std::vector<std::uint32_t>> t = soak::tally(sid_);
    return t ? (*t)[soak::TALLY_ASSOCS] : 0xFFFFFFFFu;
  }

  soak::server server_;
  std::vector<pid_t> clients_;
  int sid_ = -1;
};

TEST_F(ManyClients, TwoHundredClientsAtOnceThenTheSweepRestoresTheCount) {
  server_ = soak::start_server();
  ASSERT_GT(server_.pid, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<int> status = run_clients(200, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(status.size(), 200u);
  int ok = 0;
  for (std::size_t i = 0; i < status.size(); ++i) {
    EXPECT_EQ(status[i], 0) << "client " << i;
    ok += status[i] == 0;
  }
  std::printf("MANY 200 clients: %d complete in %.1f s\n", ok, wall);

  // The import opens this process's endpoint only now: the clients did not inherit it.
  sid_ = soak::import_soak(server_.port);
  ASSERT_GE(sid_, 0);
  const std::uint32_t idle = assocs();
  std::printf("MANY server associations after the clients: %u\n", idle);
  EXPECT_GT(idle, 150u) << "the finished clients' associations wait for the sweep";

  // 250 s later, the sweep releases every association idle for more than 200 s; it runs on
  // every tenth pass of the server's engine, so a few calls bring it about.
  std::uint8_t b[4];
  zt_put_be32(b, 250);
  ASSERT_TRUE(soak::call(sid_, soak::P_SKEW, bytes(b, b + 4)));
  std::uint32_t now = idle;
  for (int i = 0; i < 50 && now > 1; ++i) now = assocs();
  std::printf("MANY server associations after the sweep: %u\n", now);
  EXPECT_EQ(now, 1u) << "only this process's own association is left";

  // The server serves on, and the protocol table's clean-up collects what the next clients leave.
  const std::vector<int> again = run_clients(50, 1000);
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], 0) << "client " << i;
  const std::optional<bytes> r = soak::call(sid_, soak::P_COLLECT, {});
  ASSERT_TRUE(r && r->size() == 4);
  EXPECT_EQ(zt_get_be32(r->data()), 1u);
}

}  // namespace
