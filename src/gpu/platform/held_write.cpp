// Writing through a held path: a save's new file closed to others until it
// has its access, its attributes and its name; a trace opened in place; the
// process's shared traces; the refusals' texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/file_io_internal.h"
#include "platform/held_path.h"

namespace os {

using detail::descriptor_name;
using detail::failed_with_errno;
using detail::own;
using detail::set_error;

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

std::atomic<bool> g_unnamed{true};

// One extended-attribute call with its buffer grown until the value fits:
// `call(buffer, size)` returns the length, or -1 with errno (ERANGE: more
// room).
template <typename Call>
bool read_sized(std::vector<char>& buf, Call call) {
  for (;;) {
    const ssize_t need = call(nullptr, 0);
    if (need < 0) return false;
    buf.resize(static_cast<std::size_t>(need));
    const ssize_t n = need == 0 ? 0 : call(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // else it grew in the meantime
  }
}

// The attribute `name` of the held descriptor `fd`; false with errno
// (ENODATA: it has none).
bool held_attribute(int fd, const char* name, std::vector<char>& value) {
  const std::string path = descriptor_name(fd);
  return read_sized(value, [&](char* b, std::size_t n) { return ::getxattr(path.c_str(), name, b, n); });
}

}  // namespace

bool use_unnamed_files(bool on) { return g_unnamed.exchange(on); }

bool create_closed_file(const File& dir, const std::string& prefix, const std::string& suffix, File& out,
                        std::string& name) {
  out.close();
  name.clear();
  if (!dir.valid()) {
    set_error(EBADF);
    return false;
  }
  if (g_unnamed.load()) {
    // Unnamed, it takes what the folder gives a new file (0666 less the
    // umask, or its default ACL) with no one able to open it.
    const int fd = ::openat(dir.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out = own(fd);
      return true;
    }
    // A file system (or an old system) that makes no unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed_with_errno();
  }
  return detail::create_unique_at(dir.descriptor(), prefix, suffix, 0, out, name);
}

namespace {

bool copy_owner(const File& like, const File& f) {
  struct stat want, have;
  if (::fstat(like.descriptor(), &want) != 0 || ::fstat(f.descriptor(), &have) != 0) return failed_with_errno();
  if (want.st_uid == have.st_uid && want.st_gid == have.st_gid) return true;
  if (detail::has_capability(detail::kCapChown))
    return ::fchown(f.descriptor(), want.st_uid, want.st_gid) == 0 || failed_with_errno();
  // Without the privilege a file can only be given a group its owner is in.
  if (want.st_gid != have.st_gid && ::fchown(f.descriptor(), static_cast<uid_t>(-1), want.st_gid) != 0 &&
      errno != EPERM)
    return failed_with_errno();
  return true;
}

// Exactly the access ACL of `like` (none when it has none), then its
// permission bits: the ACL first, so that the bits, which set the mask of an
// ACL in place, never open the folder's default ACL's entries.
bool copy_access(const File& like, const File& f, std::string& failed) {
  struct stat want;
  if (::fstat(like.descriptor(), &want) != 0) return failed_with_errno();
  std::vector<char> acl;
  if (held_attribute(like.descriptor(), kAccessAcl, acl)) {
    if (::fsetxattr(f.descriptor(), kAccessAcl, acl.data(), acl.size(), 0) != 0) {
      failed = kAccessAcl;
      return failed_with_errno();
    }
  } else if (errno == ENODATA) {
    if (::fremovexattr(f.descriptor(), kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
      return failed_with_errno();
  } else if (errno != ENOTSUP) {
    failed = kAccessAcl;
    return failed_with_errno();
  }
  return ::fchmod(f.descriptor(), want.st_mode & 0777) == 0 || failed_with_errno();
}

// The other extended attributes of `like` that this process can read.
bool copy_extended_attributes(const File& like, const File& f, std::string& failed) {
  const std::string source = descriptor_name(like.descriptor());
  const char* src = source.c_str();
  std::vector<char> names, value;
  if (!read_sized(names, [&](char* b, std::size_t n) { return ::listxattr(src, b, n); }))
    return errno == ENOTSUP || failed_with_errno();  // a file system without them: nothing to copy
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty() || name == kAccessAcl) continue;
    const bool read = read_sized(value, [&](char* b, std::size_t n) { return ::getxattr(src, name.c_str(), b, n); });
    if (!read && errno == ENODATA) continue;  // removed since it was listed
    if (!read || ::fsetxattr(f.descriptor(), name.c_str(), value.data(), value.size(), 0) != 0) {
      failed = name;
      return failed_with_errno();
    }
  }
  return true;
}

// This process's umask, read without changing it (another thread may be
// making files meanwhile); the system's record, else the call that sets it.
mode_t process_umask() {
  unsigned mask = 0;
  bool found = false;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
  }
  if (found) return static_cast<mode_t>(mask);
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// A default ACL (in the kernel's form) made the access ACL of a new file
// opened with permission bits `mode`, as the kernel makes it: the owner's,
// the mask's (the owning group's without a mask) and the others' entries
// limited to the bits.
bool masked_default_acl(std::vector<char>& acl, mode_t mode) {
  constexpr std::size_t kHeader = 4, kEntry = 8;
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0) return false;
  std::uint16_t* group_obj = nullptr;
  bool has_mask = false;
  for (std::size_t at = kHeader; at < acl.size(); at += kEntry) {
    std::uint16_t tag, perm;
    std::memcpy(&tag, acl.data() + at, 2);
    std::memcpy(&perm, acl.data() + at + 2, 2);
    const mode_t bits = tag == 0x01 ? mode >> 6 : tag == 0x10 ? mode >> 3 : tag == 0x20 ? mode : 7;
    perm &= static_cast<std::uint16_t>(bits & 7);
    std::memcpy(acl.data() + at + 2, &perm, 2);
    has_mask = has_mask || tag == 0x10;
    if (tag == 0x04) group_obj = reinterpret_cast<std::uint16_t*>(acl.data() + at + 2);
  }
  if (!has_mask && group_obj) {
    std::uint16_t perm;
    std::memcpy(&perm, group_obj, 2);
    perm &= static_cast<std::uint16_t>((mode >> 3) & 7);
    std::memcpy(group_obj, &perm, 2);
  }
  return true;
}

// What the folder gives a new file made with 0666, given to a file made
// with no permission at all: its default ACL, else 0666 less the umask.
bool give_folder_default(const File& dir, const File& f, std::string& failed) {
  std::vector<char> acl;
  if (held_attribute(dir.descriptor(), kDefaultAcl, acl)) {
    if (!masked_default_acl(acl, 0666)) {
      failed = kDefaultAcl;
      set_error(EINVAL);
      return false;
    }
    if (::fsetxattr(f.descriptor(), kAccessAcl, acl.data(), acl.size(), 0) == 0) return true;
    failed = kAccessAcl;
    return failed_with_errno();
  }
  if (errno != ENODATA && errno != ENOTSUP) {
    failed = kDefaultAcl;
    return failed_with_errno();
  }
  return ::fchmod(f.descriptor(), 0666 & ~process_umask()) == 0 || failed_with_errno();
}

}  // namespace

bool give_access(const File& dir, const File* like, const File& f, std::string& failed) {
  failed.clear();
  struct stat st;
  if (!f.valid() || ::fstat(f.descriptor(), &st) != 0) {
    set_error(f.valid() ? errno : EBADF);
    return false;
  }
  if (!like) {
    // An unnamed file has had what the folder gives since it was made.
    return st.st_nlink == 0 || give_folder_default(dir, f, failed);
  }
  // The owner first, while the file grants nothing; then exactly the ACL
  // and the bits (a change of owner clears the set-id bits); then the rest.
  return copy_owner(*like, f) && copy_access(*like, f, failed) && copy_extended_attributes(*like, f, failed);
}

bool name_closed_file(const File& dir, const File& f, const std::string& prefix, const std::string& suffix,
                      std::string& name) {
  struct stat st;
  if (!f.valid() || !dir.valid() || ::fstat(f.descriptor(), &st) != 0) {
    set_error(f.valid() && dir.valid() ? errno : EBADF);
    return false;
  }
  if (st.st_nlink > 0) return true;  // made with its name
  const std::string self = descriptor_name(f.descriptor());
  return detail::with_unique_name(prefix, suffix, name, [&](const std::string& n) {
    if (::linkat(AT_FDCWD, self.c_str(), dir.descriptor(), n.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // Without /proc: the call that needs the privilege to reach files by
    // their descriptor (CAP_DAC_READ_SEARCH).
    if (errno == ENOENT && ::linkat(f.descriptor(), "", dir.descriptor(), n.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  });
}

// ---------------------------------------------------------------------------

namespace {

// A socket opens by no name: reached through /proc/self/fd, the process's
// own descriptor of it is used. -1 with ENXIO otherwise.
int own_socket(const std::string& name, const struct stat& want) {
  char* end = nullptr;
  const long n = std::strtol(name.c_str(), &end, 10);
  struct stat own_st;
  if (end && *end == '\0' && n >= 0 && n <= INT32_MAX && ::fstat(int(n), &own_st) == 0 &&
      own_st.st_dev == want.st_dev && own_st.st_ino == want.st_ino)
    return ::fcntl(int(n), F_DUPFD_CLOEXEC, 0);
  errno = ENXIO;
  return -1;
}

// The open descriptor `fd` of the held file `want`: checked to be that file,
// made blocking, a regular file emptied; false (closed) otherwise.
bool settle_opened(int fd, const struct stat& want, bool wait, File& out) {
  struct stat got;
  int err = 0;
  if (::fstat(fd, &got) != 0) {
    err = errno;
  } else if (got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
    err = EAGAIN;  // another file was put under the name since the walk
  } else if (!wait) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  // Emptied only once known to be the file that was checked.
  if (err == 0 && S_ISREG(got.st_mode) && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    set_error(err);
    return false;
  }
  out = own(fd);
  return true;
}

}  // namespace

bool open_held_for_writing(const HeldPath& h, bool wait, File& out) {
  out.close();
  if (!h.folder.valid()) {
    set_error(EBADF);
    return false;
  }
  const int dirfd = h.folder.descriptor();
  if (!h.exists()) {
    const int fd = ::openat(dirfd, h.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      set_error(errno == EEXIST ? EAGAIN : errno);  // made by another since the walk
      return false;
    }
    out = own(fd);
    return true;
  }
  struct stat want;
  if (::fstat(h.entry.descriptor(), &want) != 0) return failed_with_errno();
  if (S_ISDIR(want.st_mode)) {
    set_error(EISDIR);
    return false;
  }
  // A link of /proc is opened as the system follows it, to its object; any
  // other name never through a link.
  const bool proc = detail::on_proc(dirfd);
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK) | (proc ? 0 : O_NOFOLLOW);
  int fd = ::openat(dirfd, h.name.c_str(), flags);
  if (fd < 0 && errno == ENXIO && S_ISSOCK(want.st_mode) && proc) fd = own_socket(h.name, want);
  if (fd < 0) return failed_with_errno();
  return settle_opened(fd, want, wait, out);
}

// ---------------------------------------------------------------------------

std::string link_refusal_text(const std::string& link) {
  return link +
         " is a symbolic link in a folder with the sticky bit that anyone may write, owned by neither this user nor "
         "the folder's owner: the system does not follow such a link for this user, and neither does a save";
}

std::string hold_refusal_text(const HeldPath& held) {
  if (!held.link.empty()) return link_refusal_text(held.link);
  const int e = last_error();
  // A missing folder is said plainly; a name that cannot be examined may
  // hold a file, and is never taken for a new one.
  return e == ENOENT ? error_text(e) : "it cannot be examined: " + error_text(e);
}

std::string sticky_file_refusal(const HeldPath& held) {
  FileStatus st;
  const bool fifo = held_status(held, st) && st.is_pipe;
  const std::string kind = fifo ? "FIFO" : "file";
  const std::string setting = fifo ? "fs.protected_fifos" : "fs.protected_regular";
  const bool group = sticky_rule(held) == StickyRule::group_writable;
  return std::string(held.through_link ? "it leads to" : "it is") + " another user's " + kind +
         " in a folder with the sticky bit that " + (group ? "its group" : "anyone") +
         " may write, and the folder is not theirs either: the system " +
         (group ? "set to its strict rule " : "") + "does not open such a " + kind + " for writing for this user (" +
         setting + (group ? " = 2" : "") + "), and neither does the run";
}

std::string unnamed_refusal(const HeldPath& held) {
  if (held.unnamed == Unnamed::deleted)
    return "it leads to a file without a name of its own (" + held.shown + ")";
  const std::string which = held.shown.empty() || held.shown[0] != '/' ? "" : " (" + held.shown + ")";
  return "it leads to a file whose folder cannot be entered" + which + ": " + error_text(held.error) +
         " (a save makes its new file in that folder)";
}

// ---------------------------------------------------------------------------

namespace {

// The trace's stream, or null with the reason in `error`.
std::FILE* open_trace_stream(const std::string& path, const char* prefix, std::FILE* err, std::string& error) {
  HeldPath held;
  if (hold_path(path, held) != Hold::held) {
    error = hold_refusal_text(held);
    return nullptr;
  }
  FileStatus st;
  if (held.exists() && !held_status(held, st)) {
    error = error_text(last_error());
    return nullptr;
  }
  if (held.exists() && st.is_directory) {
    error = error_text(EISDIR);
    return nullptr;
  }
  if (protected_in_sticky_folder(held)) {
    error = sticky_file_refusal(held);
    return nullptr;
  }
  File file;
  bool opened = open_held_for_writing(held, false, file);
  if (!opened && last_error() == ENXIO && held.exists() && st.is_pipe) {
    // The user's own FIFO with nobody reading it yet: the open waits for a
    // reader, and says so first rather than hang without a word.
    std::fprintf(err, "%s: waiting for a reader on the FIFO %s\n", prefix, path.c_str());
    std::fflush(err);
    opened = open_held_for_writing(held, true, file);
  }
  if (!opened) {
    const int e = last_error();
    error = e == EAGAIN ? "another file was put under the name while it was being opened" : error_text(e);
    return nullptr;
  }
  std::FILE* stream = open_stream(file, "w");
  if (!stream) error = error_text(last_error());
  return stream;
}

struct SharedTraces {
  std::mutex mu;
  std::map<std::string, std::FILE*> streams;  // null: the open was refused
};

SharedTraces& shared_traces() {
  static auto* s = new SharedTraces;  // never destroyed: a model may write to the end
  return *s;
}

}  // namespace

std::FILE* open_trace(const std::string& path, const char* prefix, std::FILE* err) {
  std::string error;
  std::FILE* stream = open_trace_stream(path, prefix, err, error);
  if (!stream) {
    std::fprintf(err, "%s: write to %s failed: %s\n", prefix, path.c_str(), error.c_str());
    std::fflush(err);
  }
  return stream;
}

std::FILE* shared_trace(const std::string& path, const char* prefix, std::FILE* err, bool* first) {
  SharedTraces& s = shared_traces();
  // Held while the first open runs: a second model asking meanwhile waits
  // for its outcome rather than opening the path again.
  std::lock_guard<std::mutex> lock(s.mu);
  if (first) *first = false;
  if (const auto it = s.streams.find(path); it != s.streams.end()) return it->second;
  std::FILE* stream = open_trace(path, prefix, err);
  s.streams[path] = stream;
  if (first) *first = stream != nullptr;
  return stream;
}

void close_shared_trace(const std::string& path) {
  SharedTraces& s = shared_traces();
  std::lock_guard<std::mutex> lock(s.mu);
  const auto it = s.streams.find(path);
  if (it == s.streams.end()) return;
  if (it->second) std::fclose(it->second);
  s.streams.erase(it);
}

}  // namespace os
