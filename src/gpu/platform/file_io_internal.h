// What the units of the platform's file layer share and nobody else uses:
// the descriptor record behind a File, the thread's error, and small helpers
// of the held paths (file_io.cpp, held_path.cpp, held_rules.cpp,
// held_write.cpp).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/file_io.h"

namespace os {

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int d) : fd(d) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

struct FileAccess {
  static const std::shared_ptr<FileDescriptor>& fd(const File& f) { return f.fd_; }
  static void set(File& f, int fd, bool unbuffered, bool direct) {
    f.fd_ = std::make_shared<FileDescriptor>(fd);
    f.unbuffered_ = unbuffered;
    f.direct_ = direct;
  }
};

namespace detail {

// Sets the calling thread's last error (last_error()).
void set_error(int code);
// errno into last_error(), and false: the usual end of a failed call.
inline bool failed_with_errno() {
  set_error(errno);
  return false;
}

// A File that owns descriptor `fd` (buffered).
inline File own(int fd) {
  File f;
  FileAccess::set(f, fd, false, false);
  return f;
}

// The name of a held descriptor in /proc: the calls that take no descriptor
// open with O_PATH (the extended attributes, a file's flags) reach the held
// file itself through it, never whatever a path names by then.
inline std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The capabilities that decide who may replace or give away a file (their
// numbers are fixed by the kernel's interface).
constexpr int kCapChown = 0, kCapFowner = 3;
// Whether this process holds capability `cap` in its effective set, as the
// system reports it; when the system does not say, the effective user root
// stands for it.
bool has_capability(int cap);

// Whether the held folder is part of /proc, whose links stand for objects
// (a process's descriptors, its folders) rather than for a path.
bool on_proc(int fd);

// A status record as FileStatus says it.
void status_of(const struct stat& st, FileStatus& out);

// Tries `attempt` on names `prefix`, six random letters and digits, `suffix`
// until one is taken (0) or fails otherwise than EEXIST (its error in
// last_error()); the name taken in `name`.
bool with_unique_name(const std::string& prefix, const std::string& suffix, std::string& name,
                      const std::function<int(const std::string&)>& attempt);

// `create_unique` in the folder `dirfd` (AT_FDCWD: the working folder), the
// new file made with permission bits `mode` (less the umask).
bool create_unique_at(int dirfd, const std::string& prefix, const std::string& suffix, mode_t mode, File& out,
                      std::string& name);

}  // namespace detail
}  // namespace os
