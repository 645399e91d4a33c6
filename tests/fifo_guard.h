// A named pipe for the tests of readers that must refuse anything but a
// regular file, and of writers that must refuse another user's pipe, shared
// by several test folders.
//
// A reader that opened the pipe anyway must not hang the test: the test
// process holds the pipe open for reading and writing itself, so an open by a
// reader (or a writer) returns at once, and a watchdog closes that hold after
// a few seconds, so a reader that went on to read sees the end of the data. A
// broken reader or writer thus fails its expectations instead of blocking the
// test run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace fifo_guard {

class Fifo {
 public:
  // Makes the pipe `path`, or, with `make` false, holds one that is there
  // already (laid out by another user, say).
  explicit Fifo(std::string path, bool make = true) : path_(std::move(path)) {
    if (make && ::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open fifo " + path_);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }

  // Runs fn (which opens the pipe through the reader under test); after
  // `limit` without a return the hold on the pipe is released. True when fn
  // returned in time, that is without waiting on the pipe.
  template <class F>
  bool run(F&& fn, std::chrono::seconds limit = std::chrono::seconds(5)) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, released = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        ::close(fd_);
        fd_ = -1;
        released = true;
      }
    });
    auto finish = [&] {
      {
        std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_one();
      watchdog.join();
    };
    try {
      fn();
    } catch (...) {
      finish();
      throw;
    }
    finish();
    return !released;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace fifo_guard
