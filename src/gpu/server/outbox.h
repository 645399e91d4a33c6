// A connection's outgoing lines. The connection thread and the request
// thread queue whole lines here; the connection's writer thread sends them
// in order. Nobody else writes to the socket, so a client that stops reading
// holds up only its own writer: a request never waits in the socket while it
// holds the GPU turn.
//
// The queue is bounded in bytes. A line that does not fit waits for room
// (`put`) or is refused at once (`try_put`); a final line (`put_last`) is
// always taken, so a request's D line never waits. Once the writer fails
// (the socket broke, or a write stayed blocked past the socket's send
// time-out), the box is closed: every later line is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace tolvex::serve {

class Outbox {
 public:
  explicit Outbox(size_t cap_bytes) : cap_(cap_bytes) {}

  enum class Put { ok, full, closed };
  // Queues the line when it fits (an empty queue takes any line).
  Put try_put(const std::string& line);
  // Waits up to `timeout_ms` for room; false when closed or still full.
  bool put(const std::string& line, int timeout_ms);
  // Queues the line whatever the bound; false only when closed.
  bool put_last(const std::string& line);
  // Waits up to `timeout_ms` until a line of `bytes` fits; false when closed
  // or still full.
  bool wait_room(size_t bytes, int timeout_ms);
  bool has_room(size_t bytes);

  // Writer side: the next line, waiting for one; false once the box is
  // closed and nothing is left to send.
  bool next(std::string& line);
  // The writer sent the line `next` gave.
  void sent(size_t bytes);
  // The socket failed: what is queued is dropped and nothing more is taken.
  void fail();
  // No more lines will come: the writer sends what is queued, then ends.
  void finish();
  bool failed();
  // Waits until everything queued was sent or the box failed.
  void drain();

 private:
  bool fits(size_t bytes) const { return queued_ == 0 || queued_ + bytes <= cap_; }

  std::mutex mu_;
  std::condition_variable room_cv_, line_cv_;
  std::deque<std::string> lines_;
  size_t cap_;
  size_t queued_ = 0;   // bytes queued or being sent
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace tolvex::serve
