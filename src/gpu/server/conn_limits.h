// Bounds across connections: how many clients may be connected at once, and
// how many bytes of image frames all connections together may keep. Each is
// a setting read at start-up (TOLVEX_SERVE_MAX_CONNS, TOLVEX_SERVE_FRAME_MB);
// the defaults fit a 24 GiB machine beside the model: 64 connections (each
// may also hold up to 8 MiB of pending line and 1 MiB of queued replies) and
// 2 GiB of frames.
#pragma once

#include <cstdint>
#include <mutex>

namespace tolvex::serve {

inline constexpr int kDefaultMaxConns = 64;
inline constexpr uint64_t kDefaultFrameMb = 2048;

// A whole base-10 number from lo to hi (null: unset, `out` kept); false for
// anything else.
bool parse_bound(const char* text, uint64_t lo, uint64_t hi, uint64_t& out);

// The frame bytes kept by all connections.
class FrameBudget {
 public:
  explicit FrameBudget(uint64_t cap) : cap_(cap) {}
  void set_cap(uint64_t cap) { cap_ = cap; }
  uint64_t cap() const { return cap_; }
  // Takes `bytes` when they fit beside what is kept; false otherwise.
  bool take(uint64_t bytes);
  void give(uint64_t bytes);
  uint64_t used();

 private:
  std::mutex mu_;
  uint64_t cap_;
  uint64_t used_ = 0;
};

// Frame bytes one request holds, given back when it drops them (or on any
// way out).
class FrameHold {
 public:
  FrameHold() = default;
  explicit FrameHold(FrameBudget& b) : b_(&b) {}
  FrameHold(FrameHold&& o) noexcept : b_(o.b_), bytes_(o.bytes_) { o.bytes_ = 0; }
  FrameHold& operator=(FrameHold&& o) noexcept {
    if (this != &o) {
      release();
      b_ = o.b_;
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  ~FrameHold() { release(); }

  bool take(uint64_t bytes) {
    if (!b_ || !b_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void release() {
    if (b_ && bytes_) b_->give(bytes_);
    bytes_ = 0;
  }

 private:
  FrameBudget* b_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace tolvex::serve
