// A kernel setting under /proc/sys that a test changes for its own cases and
// puts back as it found it, whatever way the test ends.
//
// The settings are the machine's, shared by every test process at once: a
// test that changes one holds a lock that the other such tests of the suite
// wait for, so that none reads a value another is about to put back.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace testing_kernel {

// The suite's lock on the kernel's settings, held while any Lock of this
// process lives (the lock is the open file's, so this process takes it once).
class Lock {
 public:
  Lock() {
    if (holders()++ > 0) return;
    fd() = ::open("/tmp/tolvex-kernel-settings.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd() >= 0 && ::flock(fd(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~Lock() {
    if (--holders() > 0 || fd() < 0) return;
    ::close(fd());  // lets the lock go
    fd() = -1;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  static int& holders() {
    static int n = 0;
    return n;
  }
  static int& fd() {
    static int f = -1;
    return f;
  }
};

class Setting {
 public:
  explicit Setting(std::string path) : path_(std::move(path)), before_(read()) {}
  ~Setting() {
    if (changed_) write(before_);
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  // Sets the value; false when the system does not take it (no root, a
  // container's read-only /proc/sys), the setting then left as it was.
  bool set(const std::string& value) {
    if (before_.empty()) return false;
    changed_ = true;
    write(value);
    return read() == value;
  }
  const std::string& before() const { return before_; }
  std::string read() const {
    std::ifstream in(path_);
    std::string v;
    in >> v;
    return v;
  }

 private:
  void write(const std::string& value) const {
    std::ofstream out(path_);
    out << value;
  }
  Lock lock_;  // taken before the value is first read
  std::string path_, before_;
  bool changed_ = false;
};

}  // namespace testing_kernel
