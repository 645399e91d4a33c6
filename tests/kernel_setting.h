// A kernel setting under /proc/sys that a test changes for its own cases and
// puts back as it found it, whatever way the test ends.
#pragma once

#include <fstream>
#include <string>

namespace testing_kernel {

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
  std::string path_, before_;
  bool changed_ = false;
};

}  // namespace testing_kernel
