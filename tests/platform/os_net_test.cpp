/*
 * Exercises the address parser and the socket calls of os:: on real TCP connections over the
 * loopback address. A connected test opens a Listener on a port the system chose, connects to it,
 * accepts the other end, and then drives both ends through partial transfers, time-outs or a
 * closed peer. After a failing call the tests read os::socket_last_error before making another
 * socket call, because a later call may replace the code.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

// Parsed once during static initialisation, before a test body runs, and shared read-only by the
// listeners and the clients.
const os::Ipv4 kLoopback = [] {
  os::Ipv4 a;
  EXPECT_TRUE(os::parse_ipv4("127.0.0.1", a));
  return a;
}();

// A listening socket on 127.0.0.1 at a port the system picks.
struct Listener {
  // Owned by this object: the destructor closes it, so a test that closes it earlier must put
  // kNoSocket here.
  os::Socket sock = os::kNoSocket;
  int port = -1;
  Listener() {
    sock = os::tcp_socket();
    EXPECT_NE(sock, os::kNoSocket);
    EXPECT_TRUE(os::set_reuse_address(sock));
    // Port 0 leaves the choice to the system, so parallel runs do not collide on a fixed number.
    // The real port is known only after the bind, which is why local_port comes last.
    EXPECT_TRUE(os::bind_ipv4(sock, kLoopback, 0));
    // The backlog lets the system finish a handshake before accept_client is called. Tests that
    // connect first and accept afterwards on one thread depend on this.
    EXPECT_TRUE(os::listen_on(sock, 16));
    port = os::local_port(sock);
    EXPECT_GT(port, 0);
  }
  ~Listener() { os::close_socket(sock); }
};

os::Socket connect_loopback(int port) {
  os::Socket c = os::tcp_socket();
  EXPECT_NE(c, os::kNoSocket);
  EXPECT_TRUE(os::connect_ipv4(c, kLoopback, static_cast<std::uint16_t>(port)));
  return c;
}

// Reads until n bytes arrived or the peer closed.
std::string recv_exactly(os::Socket s, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Asking for no more than is still missing leaves later bytes in the socket for the next call.
    // With n = 6 and 4 bytes received, the next read asks for 2.
    std::int64_t r = os::recv_some(s, buf, std::min(sizeof buf, n - out.size()));
    // A close (0) and an error (-1) both end the loop, so the caller gets a short string and its
    // comparison fails instead of hanging.
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace

TEST(OsNet, StartAndStopAreNoOps) {
  EXPECT_TRUE(os::net_start());
  os::net_stop();
}

TEST(OsNet, DottedAddresses) {
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t a, b, c, d;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 127, 0, 0, 1},
      {"0.0.0.0", true, 0, 0, 0, 0},
      {"255.255.255.255", true, 255, 255, 255, 255},
      {"10.20.30.40", true, 10, 20, 30, 40},
      {"localhost", false, 0, 0, 0, 0},
      {"256.0.0.1", false, 0, 0, 0, 0},
      {"1.2.3", false, 0, 0, 0, 0},
      {"1.2.3.4.5", false, 0, 0, 0, 0},
      {"1.2.3.-4", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {" 1.2.3.4", false, 0, 0, 0, 0},
      {"1.2.3.4 ", false, 0, 0, 0, 0},
      {"::1", false, 0, 0, 0, 0},
      {"0x7f.0.0.1", false, 0, 0, 0, 0},
      {"-1", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    os::Ipv4 a;
    EXPECT_EQ(os::parse_ipv4(c.text, a), c.ok);
    // The octets are compared only after a successful parse; nothing is required of them after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(a.octets[0], c.a);
      EXPECT_EQ(a.octets[1], c.b);
      EXPECT_EQ(a.octets[2], c.c);
      EXPECT_EQ(a.octets[3], c.d);
    }
  }
  os::Ipv4 a;
  EXPECT_FALSE(os::parse_ipv4(nullptr, a));
}

TEST(OsNet, LineExchangeOverLoopback) {
  Listener l;
  const std::string big(3 << 20, 'x');  // larger than the socket buffers: many partial sends
  // The client needs its own thread: its 3 MiB send can block until this thread reads, and the
  // PING and PONG steps wait for each other.
  std::thread client([&] {
    os::Socket c = connect_loopback(l.port);
    EXPECT_TRUE(os::set_no_delay(c));
    EXPECT_TRUE(os::send_all(c, "PING\r\n", 6));
    EXPECT_EQ(recv_exactly(c, 5), "PONG\n");
    EXPECT_TRUE(os::send_all(c, big.data(), big.size()));
    EXPECT_TRUE(os::shutdown_both(c));
    EXPECT_TRUE(os::close_socket(c));
  });
  os::Socket s = os::accept_client(l.sock);
  ASSERT_NE(s, os::kNoSocket);
  EXPECT_TRUE(os::set_no_delay(s));
  EXPECT_EQ(recv_exactly(s, 6), "PING\r\n");
  EXPECT_TRUE(os::send_all(s, "PONG\n", 5));
  EXPECT_EQ(recv_exactly(s, big.size()), big);
  char b;
  // All the data has been taken out by now, so the next read reports the end of the stream as 0,
  // not as an error.
  EXPECT_EQ(os::recv_some(s, &b, 1), 0);  // orderly close
  client.join();
  EXPECT_TRUE(os::close_socket(s));
}

TEST(OsNet, ReceiveTimeoutAndClearing) {
  Listener l;
  os::Socket c = connect_loopback(l.port);
  os::Socket s = os::accept_client(l.sock);
  ASSERT_NE(s, os::kNoSocket);
  ASSERT_TRUE(os::set_receive_timeout(s, 100));
  char b;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os::recv_some(s, &b, 1), -1);  // nothing arrives in time
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(os::socket_last_error() == EAGAIN || os::socket_last_error() == EWOULDBLOCK);
  // The lower bound is under the 100 ms set above, to allow for timer rounding; the upper one only
  // catches a read that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(os::set_receive_timeout(s, -1));

  // Back to no time-out: a byte sent later still arrives.
  ASSERT_TRUE(os::set_receive_timeout(s, 0));
  // The byte comes after 150 ms, later than the old 100 ms limit, so a time-out that was still in
  // force would make the read return -1.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    os::send_all(c, "z", 1);
  });
  EXPECT_EQ(os::recv_some(s, &b, 1), 1);
  EXPECT_EQ(b, 'z');
  late.join();
  os::close_socket(c);
  os::close_socket(s);
}

// Writing to a peer that has gone must fail the send, not end the process.
TEST(OsNet, SendToClosedPeerFails) {
  Listener l;
  os::Socket c = connect_loopback(l.port);
  os::Socket s = os::accept_client(l.sock);
  ASSERT_NE(s, os::kNoSocket);
  os::close_socket(c);
  std::vector<char> chunk(65536, 'y');
  bool failed = false;
  // The first sends may still succeed, because the system accepts bytes before it learns that the
  // peer is gone. The loop stops at the first failure, or after 200 chunks of 64 KiB, 12.5 MiB in
  // all.
  for (int i = 0; i < 200 && !failed; ++i) failed = !os::send_all(s, chunk.data(), chunk.size());
  EXPECT_TRUE(failed);
  int e = os::socket_last_error();
  // Which of the two codes appears depends on whether the peer's reset is reported by this send or
  // had already been noted.
  EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
  // Shutting down a socket whose peer is gone is harmless.
  os::shutdown_both(s);
  EXPECT_TRUE(os::close_socket(s));
}

TEST(OsNet, Refusals) {
  Listener l;
  // A second listener on the same address and port is refused.
  os::Socket t = os::tcp_socket();
  ASSERT_NE(t, os::kNoSocket);
  ASSERT_TRUE(os::set_reuse_address(t));
  // Address reuse does not allow a second bind while another socket is listening on the port.
  EXPECT_FALSE(os::bind_ipv4(t, kLoopback, static_cast<std::uint16_t>(l.port)));
  EXPECT_EQ(os::socket_last_error(), EADDRINUSE);
  EXPECT_FALSE(os::socket_error_text(EADDRINUSE).empty());
  os::close_socket(t);

  // Nobody listens on a port that was just released.
  Listener gone;
  int port = gone.port;
  os::close_socket(gone.sock);
  // Keeps the destructor from closing the same descriptor number again after the system may have
  // given it to another socket.
  gone.sock = os::kNoSocket;
  os::Socket c = os::tcp_socket();
  EXPECT_FALSE(os::connect_ipv4(c, kLoopback, static_cast<std::uint16_t>(port)));
  EXPECT_EQ(os::socket_last_error(), ECONNREFUSED);
  os::close_socket(c);

  // Operations on no socket fail cleanly.
  char b;
  EXPECT_EQ(os::recv_some(os::kNoSocket, &b, 1), -1);
  EXPECT_EQ(os::socket_last_error(), EBADF);
  EXPECT_FALSE(os::send_all(os::kNoSocket, "x", 1));
  EXPECT_EQ(os::accept_client(os::kNoSocket), os::kNoSocket);
  EXPECT_FALSE(os::close_socket(os::kNoSocket));
  EXPECT_EQ(os::local_port(os::kNoSocket), -1);
}

// A peer that stops reading: with a send time-out the send fails after the
// buffers fill instead of blocking the sender for ever.
TEST(OsNet, SendTimeoutOnAPeerThatStopsReading) {
  Listener l;
  os::Socket c = connect_loopback(l.port);
  os::Socket s = os::accept_client(l.sock);
  ASSERT_NE(s, os::kNoSocket);
  ASSERT_TRUE(os::set_send_timeout(s, 200));
  EXPECT_FALSE(os::set_send_timeout(s, -1));
  std::vector<char> chunk(65536, 'q');
  bool failed = false;
  const auto t0 = std::chrono::steady_clock::now();
  // The other end stays open but never reads, so the failure has to come from the 200 ms limit and
  // not from a reset. The cap of 2048 chunks, 128 MiB, ends the loop if no send ever fails.
  for (int i = 0; i < 2048 && !failed; ++i) failed = !os::send_all(s, chunk.data(), chunk.size());
  EXPECT_TRUE(failed);
  const int e = os::socket_last_error();
  EXPECT_TRUE(e == EAGAIN || e == EWOULDBLOCK) << e;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  os::close_socket(c);
  os::close_socket(s);
}
