// The walk of a held path: one name at a time from folders held open, each
// link decided on by the folder that holds it.
#include "platform/held_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "platform/file_io_internal.h"

namespace os {

using detail::own;
using detail::set_error;

namespace {

// The text of the link held by `fd` (opened O_PATH | O_NOFOLLOW); false with
// the error (ENAMETOOLONG for a link of /proc to a file deeper than the
// system gives a name of).
bool read_held_link(int fd, std::string& text) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return detail::failed_with_errno();
    if (static_cast<std::size_t>(n) < buf.size()) {
      text.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);  // possibly cut: read again with more room
  }
}

bool same_object(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Puts the names of `text` (split at "/", empty ones kept: a leading one
// stands for the root, a trailing one for "the folder itself") before `rest`.
void push_front_names(std::deque<std::string>& rest, const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  rest.insert(rest.begin(), names.begin(), names.end());
}

Hold walk_failed() {
  set_error(errno);
  return Hold::failed;
}

// A walk under way. Each step returns the walk's end, or nothing to go on.
struct Walk {
  HeldPath& out;
  bool again;  // the walk of the name a /proc link reads, not walked once more from there
  File cur;    // the folder reached
  // The folder reached, as a refusal names a link in it: absolute, its links
  // resolved ("" is the root).
  std::string done;
  std::deque<std::string> rest;
  int hops = 0;
  uid_t me = ::geteuid();
};
using Step = std::optional<Hold>;

Hold hold_walk(const std::string& path, HeldPath& out, bool again);

// The walk's end at `name` of the folder reached, with what it holds.
Hold held_at(Walk& w, std::string name, File entry) {
  w.out.folder = std::move(w.cur);
  w.out.name = std::move(name);
  w.out.entry = std::move(entry);
  return Hold::held;
}

// "", "." or "..": the folder reached, or its parent.
Step step_dots(Walk& w, const std::string& name, bool last) {
  if (name == "..") {
    const int up = ::openat(w.cur.descriptor(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return walk_failed();
    w.cur = own(up);
    const std::size_t slash = w.done.rfind('/');
    w.done.resize(slash == std::string::npos ? 0 : slash);
  }
  if (!last) return std::nullopt;
  // The path names the folder reached.
  const int self = ::openat(w.cur.descriptor(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return walk_failed();
  return held_at(w, ".", own(self));
}

// The regular file a last link of /proc leads to (held in `object`): held in
// its own folder when the name the link reads leads to it, else through the
// link, saying why it has no folder of its own.
Hold hold_proc_file(Walk& w, const std::string& name, int link_fd, File object) {
  std::string text;
  const bool readable = read_held_link(link_fd, text);
  const int read_error = readable ? 0 : last_error();
  if (readable && !text.empty() && text[0] == '/') {
    // A file is replaced in its own folder: the name the link reads, walked
    // as any path, must lead to the same file.
    HeldPath named;
    const Hold h = hold_walk(text, named, true);
    if (h == Hold::link_refused) {
      w.out.link = named.link;
      return h;
    }
    if (h == Hold::held && named.exists() && same_object(named.entry.descriptor(), object.descriptor())) {
      w.out = std::move(named);
      w.out.through_link = true;
      w.out.shown = text;
      return Hold::held;
    }
    w.out.error = h == Hold::failed ? last_error() : ENOENT;
  } else {
    w.out.error = readable ? ENOENT : read_error;  // a name outside this process's root, or none given
  }
  w.out.shown = readable ? text : "";  // no name to show where the system gives none
  struct stat st;
  const bool gone = ::fstat(object.descriptor(), &st) == 0 && st.st_nlink == 0;
  w.out.unnamed = gone ? Unnamed::deleted : Unnamed::out_of_reach;
  if (gone) w.out.error = 0;
  w.out.through_link = true;
  return held_at(w, name, std::move(object));
}

// A link of /proc: followed by the system, which knows the object (a pipe
// has no path, and a file in a folder deeper than the system names has no
// text it could give).
Step step_proc_link(Walk& w, const std::string& name, const std::string& spelled, int link_fd, bool last) {
  const int obj = ::openat(w.cur.descriptor(), name.c_str(), O_PATH | O_CLOEXEC);
  if (obj < 0) return walk_failed();
  File object = own(obj);
  struct stat st;
  if (::fstat(obj, &st) != 0) return walk_failed();
  if (!last) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return walk_failed();
    }
    std::string text;
    const bool named = read_held_link(link_fd, text) && !text.empty() && text[0] == '/';
    w.cur = std::move(object);
    w.done = named ? text : spelled;
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode) && !w.again) return hold_proc_file(w, name, link_fd, std::move(object));
  if (S_ISREG(st.st_mode)) {
    w.out.unnamed = Unnamed::out_of_reach;  // a link of /proc that a link of /proc reads
    w.out.error = ELOOP;
  }
  w.out.through_link = true;
  return held_at(w, name, std::move(object));
}

// A link of any other folder: decided on by the folder that holds it, as
// the kernel's rule decides, and read through the descriptor decided on;
// its names are walked next.
Step step_link(Walk& w, const std::string& name, const std::string& spelled, File link, const struct stat& st,
               bool last) {
  struct stat folder;
  if (::fstat(w.cur.descriptor(), &folder) != 0) return walk_failed();
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((folder.st_mode & kShared) == kShared && st.st_uid != w.me && st.st_uid != folder.st_uid) {
    w.out.link = spelled;
    return Hold::link_refused;
  }
  if (++w.hops > 40) {  // the system's own limit on a chain of links
    errno = ELOOP;
    return walk_failed();
  }
  if (detail::on_proc(w.cur.descriptor())) return step_proc_link(w, name, spelled, link.descriptor(), last);
  std::string text;
  if (!read_held_link(link.descriptor(), text)) return Hold::failed;
  if (text.empty()) {
    errno = ENOENT;
    return walk_failed();
  }
  if (last) {
    // The file written is the one the link leads to, in its own folder.
    w.out.through_link = true;
    const std::size_t slash = w.out.shown.rfind('/');
    w.out.shown = text[0] == '/' || slash == std::string::npos ? text : w.out.shown.substr(0, slash + 1) + text;
  }
  if (text[0] == '/') {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return walk_failed();
    w.cur = own(root);
    w.done.clear();
  }
  push_front_names(w.rest, text);
  return std::nullopt;
}

// One name of the path.
Step step(Walk& w) {
  const std::string name = w.rest.front();
  w.rest.pop_front();
  const bool last = w.rest.empty();
  if (name.empty() || name == "." || name == "..") return step_dots(w, name, last);
  const int fd = ::openat(w.cur.descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT || !last) return walk_failed();
    return held_at(w, name, File{});  // a file to be made here
  }
  File entry = own(fd);
  const std::string spelled = w.done + "/" + name;
  struct stat st;
  if (::fstat(fd, &st) != 0) return walk_failed();
  if (S_ISLNK(st.st_mode)) return step_link(w, name, spelled, std::move(entry), st, last);
  if (last) return held_at(w, name, std::move(entry));
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return walk_failed();
  }
  w.cur = std::move(entry);
  w.done = spelled;
  return std::nullopt;
}

// `hold_path`; `again`: the walk of the name a /proc link reads.
Hold hold_walk(const std::string& path, HeldPath& out, bool again) {
  out = HeldPath{};
  out.shown = path;
  if (path.empty()) {
    set_error(ENOENT);
    return Hold::failed;
  }
  const int start = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return walk_failed();
  Walk w{out, again, own(start), "", {}};
  if (path[0] != '/') {
    std::vector<char> cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size()) && errno == ERANGE) cwd.assign(cwd.size() * 2, '\0');
    w.done = cwd[0] == '/' ? cwd.data() : ".";
    if (w.done == "/") w.done.clear();
  }
  push_front_names(w.rest, path);
  while (!w.rest.empty())
    if (const Step end = step(w)) return *end;
  errno = ENOENT;  // not reached: the last name ends the walk
  return walk_failed();
}

}  // namespace

Hold hold_path(const std::string& path, HeldPath& out) { return hold_walk(path, out, false); }

bool held_status(const HeldPath& h, FileStatus& out) {
  struct stat st;
  if (!h.exists()) {
    set_error(ENOENT);
    return false;
  }
  if (::fstat(h.entry.descriptor(), &st) != 0) return detail::failed_with_errno();
  detail::status_of(st, out);
  return true;
}

std::string special_file_text(const HeldPath& h) {
  FileStatus st;
  const char* kind = !held_status(h, st) ? "a special file"
                     : st.is_pipe         ? "a pipe"
                     : st.is_socket       ? "a socket"
                     : st.is_device       ? "a device"
                                          : "a special file";
  return std::string(h.through_link ? "it leads to " : "it is ") + kind;
}

std::size_t name_max(const File& folder) {
  const long n = folder.valid() ? ::fpathconf(folder.descriptor(), _PC_NAME_MAX) : -1;
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

}  // namespace os
