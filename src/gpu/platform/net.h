// IPv4 TCP sockets for the server and its clients.
//
// The network needs no start-up or clean-up on this platform; `net_start` and
// `net_stop` exist so that callers keep one shape on every platform. Sending
// never raises a signal: a peer that went away makes the send fail instead.
// Failures return false / -1 / `kNoSocket` and leave the calling thread's
// system error code in `socket_last_error()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

using Socket = int;
constexpr Socket kNoSocket = -1;

bool net_start();
void net_stop();

// A dotted IPv4 address, network byte order as written ("127.0.0.1" is 127,0,0,1).
struct Ipv4 {
  std::uint8_t octets[4] = {0, 0, 0, 0};
};
// Accepts exactly four decimal numbers 0-255 separated by dots; host names,
// IPv6 text and surrounding blanks are refused.
bool parse_ipv4(const char* text, Ipv4& out);

Socket tcp_socket();
bool set_reuse_address(Socket s);
bool set_no_delay(Socket s);
// Receive time-out in milliseconds; 0 waits for ever.
bool set_receive_timeout(Socket s, int ms);
// Send time-out in milliseconds; 0 waits for ever. A send that cannot go on
// within it fails.
bool set_send_timeout(Socket s, int ms);
// The kernel's send buffer of the socket in bytes (the system may round it).
bool set_send_buffer(Socket s, int bytes);
bool bind_ipv4(Socket s, const Ipv4& addr, std::uint16_t port);
bool listen_on(Socket s, int backlog);
// Waits for a client; the peer's address is not reported.
Socket accept_client(Socket listener);
bool connect_ipv4(Socket s, const Ipv4& addr, std::uint16_t port);
// The port the socket is bound to, -1 on failure (a bind to port 0 picks one).
int local_port(Socket s);

// One send call: bytes sent, or -1.
std::int64_t send_some(Socket s, const void* data, std::size_t n);
// Sends until every byte is out; false when a send fails or sends nothing.
bool send_all(Socket s, const void* data, std::size_t n);
// One receive call: bytes received, 0 when the peer closed, -1 on failure or
// when the receive time-out passed.
std::int64_t recv_some(Socket s, void* buf, std::size_t n);

bool shutdown_both(Socket s);
bool close_socket(Socket s);

int socket_last_error();
std::string socket_error_text(int code);

}  // namespace os
