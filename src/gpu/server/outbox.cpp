/*
 * Hands whole lines from queueing threads to a writer under one mutex, with separate condition
 * variables for room and for lines. A line's bytes count from queueing until `sent`, so each
 * `next` must be followed by `sent` with that line's size, or `drain` keeps waiting.
 */
#include "server/outbox.h"

namespace tolvex::serve {

Outbox::Put Outbox::try_put(const std::string& line) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (failed_ || finished_) return Put::closed;
    // With a cap of 100 and 80 bytes queued, 20 more fit but 21 do not.
    if (!fits(line.size())) return Put::full;
    lines_.push_back(line);
    queued_ += line.size();
  }
  line_cv_.notify_one();
  return Put::ok;
}

bool Outbox::put(const std::string& line, int timeout_ms) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    room_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return failed_ || finished_ || fits(line.size()); });
    if (failed_ || finished_ || !fits(line.size())) return false;
    lines_.push_back(line);
    queued_ += line.size();
  }
  line_cv_.notify_one();
  return true;
}

bool Outbox::put_last(const std::string& line) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (failed_ || finished_) return false;
    // Skipping `fits` can push `queued_` past `cap_`; bounded lines then wait until enough is
    // sent.
    lines_.push_back(line);
    queued_ += line.size();
  }
  line_cv_.notify_one();
  return true;
}

bool Outbox::wait_room(size_t bytes, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  room_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return failed_ || finished_ || fits(bytes); });
  // Nothing is reserved: another thread may take the room first.
  return !failed_ && !finished_ && fits(bytes);
}

bool Outbox::has_room(size_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  return !failed_ && !finished_ && fits(bytes);
}

bool Outbox::next(std::string& line) {
  std::unique_lock<std::mutex> lk(mu_);
  line_cv_.wait(lk, [&] { return failed_ || finished_ || !lines_.empty(); });
  // After `finish`, remaining lines still go out; after `fail`, none do.
  if (failed_ || lines_.empty()) return false;
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

void Outbox::sent(size_t bytes) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    queued_ -= bytes;
  }
  // Waiters need different sizes, and `drain` waits here too, so waking just one could leave a
  // ready one asleep.
  room_cv_.notify_all();
}

void Outbox::fail() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    failed_ = true;
    lines_.clear();
    queued_ = 0;
  }
  room_cv_.notify_all();
  line_cv_.notify_all();
}

void Outbox::finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    finished_ = true;
  }
  room_cv_.notify_all();
  line_cv_.notify_all();
}

bool Outbox::failed() {
  std::lock_guard<std::mutex> lk(mu_);
  return failed_;
}

void Outbox::drain() {
  std::unique_lock<std::mutex> lk(mu_);
  room_cv_.wait(lk, [&] { return failed_ || queued_ == 0; });
}

}  // namespace tolvex::serve
