/*
 * Wraps the Linux socket calls so that a failed call yields false, -1 or kNoSocket and its errno
 * is kept in a thread-local. The usual order is tcp_socket, options, then bind_ipv4, listen_on and
 * accept_client on the serving side or connect_ipv4 on the other, and close_socket at the end.
 * Accepting, sending and receiving restart after a signal; connecting waits for the pending
 * attempt instead.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace os {

namespace {

thread_local int t_socket_error = 0;

// Returns false so that callers can write `call == 0 || fail()`. It must run before anything else
// can change errno.
bool fail() {
  t_socket_error = errno;
  return false;
}

sockaddr_in make_addr(const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The octets are already in network order, so they are copied as bytes; only the port needs
  // htons.
  std::memcpy(&sa.sin_addr.s_addr, addr.octets, 4);
  return sa;
}

bool set_int_option(Socket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, &value, sizeof value) == 0 || fail();
}

}  // namespace

bool net_start() { return true; }
void net_stop() {}

bool parse_ipv4(const char* text, Ipv4& out) {
  if (!text) return false;
  in_addr a;
  // inet_pton returns 1 only for a well-formed address, and `out` is left untouched otherwise.
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  std::memcpy(out.octets, &a.s_addr, 4);
  return true;
}

Socket tcp_socket() {
  // SOCK_CLOEXEC sets the flag as the socket is created, so a fork and exec on another thread
  // cannot inherit it in between.
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    fail();
    return kNoSocket;
  }
  return s;
}

bool set_reuse_address(Socket s) { return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1); }

bool set_no_delay(Socket s) { return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1); }

bool set_receive_timeout(Socket s, int ms) {
  if (ms < 0) {
    errno = EINVAL;
    return fail();
  }
  timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 || fail();
}

bool set_send_timeout(Socket s, int ms) {
  if (ms < 0) {
    errno = EINVAL;
    return fail();
  }
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 || fail();
}

bool set_send_buffer(Socket s, int bytes) {
  return ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 || fail();
}

bool bind_ipv4(Socket s, const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || fail();
}

bool listen_on(Socket s, int backlog) { return ::listen(s, backlog) == 0 || fail(); }

Socket accept_client(Socket listener) {
  for (;;) {
    Socket c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR) continue;
    fail();
    return kNoSocket;
  }
}

bool connect_ipv4(Socket s, const Ipv4& addr, std::uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  // Interrupted, the connection goes on in the background; wait for it.
  if (errno != EINTR) return fail();
  for (;;) {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    // getpeername succeeds only once the socket is connected; until then SO_ERROR tells a failed
    // attempt from one still pending, which is polled again after 1 ms.
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) {
      errno = err;
      return fail();
    }
    ::usleep(1000);
  }
}

int local_port(Socket s) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    fail();
    return -1;
  }
  // A port is 0 to 65535, so -1 cannot be mistaken for one.
  return ntohs(sa.sin_port);
}

std::int64_t send_some(Socket s, const void* data, std::size_t n) {
  for (;;) {
    // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of killing the process.
    ssize_t r = ::send(s, data, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    fail();
    return -1;
  }
}

// With n of 0 it returns true without touching the socket. On failure some bytes may already be
// out, and their number is not reported.
bool send_all(Socket s, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < n) {
    std::int64_t r = send_some(s, p + done, n - done);
    if (r <= 0) {
      // A send of zero bytes sets no errno, so a code is supplied here; for -1, send_some has
      // already stored one.
      if (r == 0) t_socket_error = EPIPE;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

std::int64_t recv_some(Socket s, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(s, buf, n, 0);
    if (r >= 0) return r;
    // Only a signal is retried. An elapsed time-out arrives as EAGAIN and ends the call with -1.
    if (errno == EINTR) continue;
    fail();
    return -1;
  }
}

bool shutdown_both(Socket s) { return ::shutdown(s, SHUT_RDWR) == 0 || fail(); }

bool close_socket(Socket s) {
  if (s < 0) {
    errno = EBADF;
    return fail();
  }
  // No retry on EINTR: the descriptor is released either way on Linux.
  return ::close(s) == 0 || fail();
}

// Success does not reset the code, so it means something only right after a failed call on the
// same thread.
int socket_last_error() { return t_socket_error; }

std::string socket_error_text(int code) { return error_text(code); }

}  // namespace os
