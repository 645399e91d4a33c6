// One client connection: its socket, its id, the flags its request thread
// shares with it, and the queue of lines its writer thread sends.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/net.h"
#include "server/outbox.h"

namespace tolvex::serve {

struct Conn {
  explicit Conn(size_t queue_bytes) : out(queue_bytes) {}
  os::Socket sock = os::kNoSocket;
  uint64_t id = 0;
  Outbox out;  // every line to the client, sent by the connection's writer
  std::atomic<bool> cancel{false};
  std::atomic<bool> busy{false};
  std::atomic<int64_t> req_id{0};
};

}  // namespace tolvex::serve
