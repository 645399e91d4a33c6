// Replies go out through each connection's own writer: a client that stops
// reading holds up only its own request, never the device turn, and a
// request whose replies stay unread past the send time-out ends and frees
// its slot.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "running_server.h"
#include "server/outbox.h"
#include "server/serve.h"
#include "slot_engine.h"

using namespace tolvex;
using namespace tolvex::serve;
using tolvex::testing_server::LineClient;
using tolvex::testing_server::SlotEngine;

TEST(ServeOutbox, BoundedQueueOfWholeLines) {
  Outbox box(10);
  EXPECT_EQ(box.try_put("abcdef\n"), Outbox::Put::ok);
  EXPECT_EQ(box.try_put("ghij\n"), Outbox::Put::full);  // 7 + 5 > 10
  EXPECT_FALSE(box.put("ghij\n", 20));                   // still full after the wait
  EXPECT_TRUE(box.put_last("D 1 length\n"));             // a final line never waits
  std::string l;
  ASSERT_TRUE(box.next(l));
  EXPECT_EQ(l, "abcdef\n");
  box.sent(l.size());
  ASSERT_TRUE(box.next(l));
  EXPECT_EQ(l, "D 1 length\n");
  box.sent(l.size());
  // Empty: any line fits, even one over the bound.
  EXPECT_EQ(box.try_put(std::string(50, 'x')), Outbox::Put::ok);
  box.fail();
  EXPECT_EQ(box.try_put("y\n"), Outbox::Put::closed);
  EXPECT_FALSE(box.put_last("D\n"));
  EXPECT_FALSE(box.next(l));  // what was queued is dropped
}

TEST(ServeOutbox, FinishSendsWhatIsQueuedThenEnds) {
  Outbox box(100);
  box.try_put("a\n");
  box.finish();
  std::string l;
  ASSERT_TRUE(box.next(l));
  EXPECT_EQ(l, "a\n");
  EXPECT_FALSE(box.next(l));
}

namespace {

// A server of `slots` slots over the slot-keeping stand-in engine.
// Small queues and socket buffers, so that a client that reads nothing
// fills them after a few thousand tokens.
struct Running : tolvex::testing_server::RunningServer<SlotEngine> {
  Running(int slots, int send_timeout_ms)
      : RunningServer({{"TOLVEX_PARALLEL", std::to_string(slots)}}, 32, 2000000) {
    server->tuning.send_timeout_ms = send_timeout_ms;
    server->tuning.send_queue_bytes = 512;
    server->tuning.socket_send_buffer = 4096;
  }
  ~Running() { eng.open_gate(); }
};

// A client with a small receive buffer that sends one request and reads
// nothing until asked.
struct SilentClient {
  os::Socket s = os::tcp_socket();
  explicit SilentClient(int port) {
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    os::Ipv4 lo;
    os::parse_ipv4("127.0.0.1", lo);
    EXPECT_TRUE(os::connect_ipv4(s, lo, uint16_t(port)));
  }
  ~SilentClient() { os::close_socket(s); }
  void send(const std::string& t) { EXPECT_TRUE(os::send_all(s, t.data(), t.size())); }
  // Reads everything up to the connection's end or the first D line; the
  // last line read.
  std::string read_to_end(int timeout_ms) {
    os::set_receive_timeout(s, timeout_ms);
    std::string buf, last;
    char b[65536];
    for (;;) {
      const int64_t n = os::recv_some(s, b, sizeof b);
      if (n <= 0) return "<closed> after " + last;
      buf.append(b, size_t(n));
      size_t at = 0, nl;
      while ((nl = buf.find('\n', at)) != std::string::npos) {
        last = buf.substr(at, nl - at);
        at = nl + 1;
        if (last.rfind("D ", 0) == 0) return last;
      }
      buf.erase(0, at);
    }
  }
};

std::string gen(int64_t id, int max, const std::vector<int32_t>& p) {
  std::string s = "GEN " + std::to_string(id) + " " + std::to_string(max) + " 0 " + std::to_string(p.size());
  for (int32_t x : p) s += " " + std::to_string(x);
  return s + " 0\n";  // plain decoding
}

}  // namespace

// Two slots: while one client reads nothing, another client's requests are
// served at once, and the silent client's request is still alive after them
// (its replies all arrive once it reads). Were the silent request to wait in
// the socket with the turn held, the others would wait for its send time-out
// and the silent request would have ended by then.
TEST(ServeOutbox, SilentClientDoesNotDelayOthers) {
  Running r(2, 8000);
  ASSERT_TRUE(r.start());
  const int port = r.server->port();
  SilentClient a(port);
  const int n_a = 5000;  // far more than the socket buffers hold
  a.send(gen(1, n_a, {1, 2}));
  // Until the silent request's replies have filled every buffer and it
  // stands still.
  for (int64_t prev = -1, i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t now = r.eng.decodes.load();
    if (now > 0 && now == prev) break;
    prev = now;
  }
  ASSERT_LT(r.eng.decodes.load(), n_a);
  const auto t0 = std::chrono::steady_clock::now();
  {
    LineClient b(port, 20000);
    for (int k = 0; k < 3; ++k) {
      const std::vector<int32_t> p{5, int32_t(k)};
      b.send(gen(10 + k, 4, p));
      const std::vector<std::string> rep = b.reply();
      ASSERT_EQ(rep.size(), 5u);
      EXPECT_EQ(rep.back().rfind("D " + std::to_string(10 + k) + " length 2 4 ", 0), 0u) << rep.back();
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rep[size_t(i)], "T " + std::to_string(10 + k) + " " + std::to_string(r.eng.greedy(p, 4)[size_t(i)]));
    }
  }
  // Generous: the send time-out is 8 s, the three requests take milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_EQ(a.read_to_end(20000).rfind("D 1 length 2 " + std::to_string(n_a) + " ", 0), 0u);
}

// One slot: a request whose replies stay unread past the send time-out ends
// without a D line, and the slot serves the next client.
TEST(ServeOutbox, UnreadRepliesEndTheRequestAndFreeTheSlot) {
  Running r(1, 300);
  ASSERT_TRUE(r.start());
  const int port = r.server->port();
  SilentClient a(port);
  a.send(gen(1, 100000, {1, 2}));
  while (r.eng.decodes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LineClient b(port, 20000);
  b.send(gen(2, 3, {4, 4}));
  const std::vector<std::string> rep = b.reply();
  EXPECT_EQ(rep.back().rfind("D 2 length 2 3 ", 0), 0u) << rep.back();
  EXPECT_NE(r.log_text().find("serve: req 1: its client reads no replies (send time-out 300 ms); ending the request"), std::string::npos);
}
