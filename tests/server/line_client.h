// A test client of the server's line protocol over 127.0.0.1: connect, send
// text or bytes, read reply lines with a time-out so that a missing reply
// fails the test instead of hanging it. The load benchmark uses it too.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net.h"

namespace tolvex::testing_server {

class LineClient {
 public:
  explicit LineClient(int port, int timeout_ms = 20000) {
    s_ = os::tcp_socket();
    os::Ipv4 lo;
    os::parse_ipv4("127.0.0.1", lo);
    ok_ = s_ != os::kNoSocket && os::connect_ipv4(s_, lo, uint16_t(port));
    if (ok_) os::set_receive_timeout(s_, timeout_ms);
  }
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return ok_; }
  void close() {
    if (s_ != os::kNoSocket) os::close_socket(s_);
    s_ = os::kNoSocket;
  }
  bool send(const std::string& bytes) { return os::send_all(s_, bytes.data(), bytes.size()); }
  // The next line without its '\n'; "<closed>" when the server closed the
  // connection, "<timeout>" when nothing came in time.
  std::string line() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[4096];
      const int64_t n = os::recv_some(s_, b, sizeof b);
      if (n == 0) return "<closed>";
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<closed>";
      buf_.append(b, size_t(n));
    }
  }
  // Lines up to and including the first one starting with "D ".
  std::vector<std::string> reply() {
    std::vector<std::string> out;
    for (int i = 0; i < 100000; ++i) {
      out.push_back(line());
      const std::string& l = out.back();
      if (l.rfind("D ", 0) == 0 || l[0] == '<') break;
    }
    return out;
  }

 private:
  os::Socket s_ = os::kNoSocket;
  bool ok_ = false;
  std::string buf_;
};

// Everything written to a (log) file so far.
inline std::string file_text(FILE* f) {
  // Read through the descriptor at offsets of its own: a server thread may
  // be writing to the same stream, and moving the stream's position here
  // would move where its next line lands (over an earlier one).
  std::fflush(f);
  std::string s;
  char b[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fileno(f), b, sizeof b, at)) > 0; at += n) s.append(b, size_t(n));
  return s;
}

// One image frame of n patches (payload of zeros), with a chosen magic.
inline std::string image_frame(uint32_t n, uint32_t magic = 0x56494D31u) {
  std::string f(16 + size_t(n) * 6144, '\0');
  const uint64_t bytes = uint64_t(n) * 6144;
  std::memcpy(f.data(), &magic, 4);
  std::memcpy(f.data() + 4, &n, 4);
  std::memcpy(f.data() + 8, &bytes, 8);
  return f;
}

// The token ids of a reply's T lines for request id.
inline std::vector<int32_t> tokens_of(const std::vector<std::string>& reply, int64_t id) {
  std::vector<int32_t> out;
  const std::string pre = "T " + std::to_string(id) + " ";
  for (const std::string& l : reply)
    if (l.rfind(pre, 0) == 0) out.push_back(std::stoi(l.substr(pre.size())));
  return out;
}

}  // namespace tolvex::testing_server
