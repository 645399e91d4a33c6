#include "cli/guarded_save.h"

#include <cerrno>

#include "cli/text.h"

namespace tolvex {

namespace {

// The name a save to `path` replaces, in `target`: the path itself, or, when
// it is a symbolic link (or a chain of them), the name the last link leads
// to, a relative link read from the folder that holds it. The file is then
// written in that file's own folder, as a shell's redirection or cp would
// write it, and the link stays a link. 0, or the system's error code when
// the links cannot be read (a loop).
int link_target(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0;; ++hops) {
    std::string next;
    if (!os::read_link(target, next)) {
      const int e = os::last_error();
      return e == EINVAL || e == ENOENT ? 0 : e;  // not a link, or nothing there yet: this is the name
    }
    if (hops == 40) return ELOOP;  // the system's own limit on a chain of links
    const size_t slash = target.rfind('/');
    target = next.empty() || next[0] == '/' || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
  }
}

// The attribute that forbids replacing the entry `path` or, for a folder,
// any entry of it ("append-only", "immutable"); null when none does or the
// entry cannot be examined (the save's own calls then report why).
const char* replace_forbidden(const std::string& path) {
  os::EntryAttributes a;
  if (!os::entry_attributes(path, a)) return nullptr;
  return a.immutable ? "immutable" : a.append_only ? "append-only" : nullptr;
}

}  // namespace

GuardedSave::~GuardedSave() { abandon(); }

void GuardedSave::abandon() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
  file_.close();
  // Only this save's own file: the name was created for it alone.
  if (!temp_.empty()) (void)os::remove_file(temp_);
  temp_.clear();
}

void GuardedSave::fail(int code) {
  if (error_.empty()) error_ = os::error_text(code);
}

bool GuardedSave::create(const std::string& path) {
  abandon();
  error_.clear();
  path_.clear();
  // A link the system would refuse to follow for this user (one planted in
  // a shared folder like /tmp by another user) is not followed here either,
  // whether or not the system's rule for them is on.
  error_ = link_refusal(path);
  if (!error_.empty()) return false;
  os::FileStatus st;
  const bool exists = os::file_status(path, st);
  // A name that cannot be examined may hold a file: never taken for a new one.
  if (!exists && os::last_error() != ENOENT) {
    const int e = os::last_error();
    error_ = "it cannot be examined: " + os::error_text(e);
    return false;
  }
  // A folder (or a device, a pipe) under the name, or at the end of a link,
  // could never take the file's place: found now, not after the run that
  // makes the file; and a rename would replace the device or the pipe itself.
  if (exists && st.is_directory) {
    fail(EISDIR);
    return false;
  }
  if (exists && !st.is_regular) {
    error_ = os::special_file_text(path) + ", not a regular file";
    return false;
  }
  if (const int e = link_target(path, path_); e != 0) {
    fail(e);
    return false;
  }
  // What would make the rename at the end fail after the whole run: a
  // folder whose entries may not be renamed or removed, and a name that is
  // a mount point or whose file may not be replaced.
  const size_t slash = path_.rfind('/');
  const std::string folder_prefix = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string folder = folder_prefix.empty() ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  if (const char* attr = replace_forbidden(folder)) {
    error_ = strprintf("its folder %s has the %s attribute: no file in it can be replaced", folder.c_str(), attr);
    return false;
  }
  if (exists) {
    os::EntryAttributes ea;
    if (!os::entry_attributes(path_, ea)) {
      fail(os::last_error());
      return false;
    }
    if (ea.mount_root) {
      error_ = "it is a mount point (a file mounted over the name): a save puts a new file under the name, which "
               "a mount point never takes";
      return false;
    }
    if (const char* attr = replace_forbidden(path_)) {
      error_ = strprintf("it has the %s attribute: it may not be replaced", attr);
      return false;
    }
    // The name the links spell must be the file they lead to: a link of
    // /proc/self/fd to a deleted file reads "<name> (deleted)".
    os::FileId named, found;
    if (!os::file_identity(path, named) || !os::file_identity(path_, found) || !(named == found)) {
      error_ = strprintf("it leads to a file without a name of its own (%s)", path_.c_str());
      return false;
    }
    // The rename would replace a file the user may not write: refused as
    // opening it for writing would be.
    if (!os::may_write(path_)) {
      fail(os::last_error());
      return false;
    }
    // Nor may it replace another user's file in a sticky folder (/tmp):
    // writable as the file may be, the rename at the end would be refused
    // after the whole run.
    if (!os::may_replace(path_)) {
      const int e = os::last_error();
      error_ = e == EPERM ? os::error_text(e) +
                                " (another user's file in a folder with the sticky bit: only the file's owner or "
                                "the folder's may replace it)"
                          : os::error_text(e);
      return false;
    }
  }
  // Written under a name of its own beside the file and renamed when
  // complete: a run that stops half way never leaves a truncated file under
  // the name a later run reads, and a second run saving to the same path
  // never writes into this run's file. The name is the file's name, a dot,
  // six letters and ".partial", the file's name cut short when the whole
  // would pass the longest name the folder takes.
  std::string name = path_.substr(folder_prefix.size());
  constexpr size_t kTempExtra = 1 + 6 + 8;  // ".", the letters, ".partial"
  const size_t max = os::name_max(folder);
  if (name.size() + kTempExtra > max) {
    size_t keep = max > kTempExtra ? max - kTempExtra : 0;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  if (!os::create_unique(folder_prefix + name + ".", ".partial", file_, temp_)) {
    const int e = os::last_error();
    // A file the user may write in a folder the user may not: said so, as
    // the file itself would let a shell's ">" write it.
    error_ = exists && e == EACCES ? os::error_text(e) +
                                         " (the file is replaced by a new one made in its folder, which this user "
                                         "may not write)"
                                   : os::error_text(e);
    temp_.clear();
    return false;
  }
  // The file it replaces keeps its owner and group, then its permission bits
  // (a change of owner clears the set-id bits), as when it was overwritten,
  // then its access ACL and other extended attributes (the ACL after the
  // bits, which would otherwise change its mask).
  if (exists && (!os::copy_owner(path_, file_) || !os::copy_permissions(path_, file_))) {
    fail(os::last_error());
    abandon();
    return false;
  }
  std::string attr;
  if (exists && !os::copy_extended_attributes(path_, file_, attr)) {
    const int e = os::last_error();
    error_ = (attr.empty() ? std::string("its extended attributes cannot be read")
                           : "its extended attribute " + attr + " cannot be given to the new file") +
             ": " + os::error_text(e) + " (the new file would let others do more or less than it does)";
    abandon();
    return false;
  }
  return true;
}

void GuardedSave::write(const void* data, size_t bytes) {
  if (!file_.valid() || bytes == 0 || !error_.empty()) return;
  if (!os::write_all(file_, data, bytes)) fail(os::last_error());
}

FILE* GuardedSave::stream() {
  if (stream_ || !file_.valid()) return stream_;
  stream_ = os::open_stream(file_, "w");
  if (!stream_) fail(os::last_error());
  return stream_;
}

bool GuardedSave::close() {
  if (!file_.valid()) {
    if (error_.empty()) error_ = "the file was not created";
    return false;
  }
  if (stream_) {
    errno = 0;
    const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
    if (!flushed) fail(errno ? errno : EIO);
    errno = 0;
    if (std::fclose(stream_) != 0) fail(errno ? errno : EIO);
    stream_ = nullptr;
  }
  if (error_.empty() && !file_.close()) fail(os::last_error());
  if (error_.empty() && !os::rename_over(temp_, path_)) fail(os::last_error());
  if (!error_.empty()) {
    abandon();
    return false;
  }
  temp_.clear();
  return true;
}

std::string link_refusal(const std::string& path) {
  std::string link;
  if (!os::link_refused(path, link)) return {};
  return strprintf("%s is a symbolic link in a folder with the sticky bit that anyone may write, owned by neither "
                   "this user nor the folder's owner: the system does not follow such a link for this user, and "
                   "neither does a save",
                   link.c_str());
}

bool save_precheck(const std::string& path, std::string& reason) {
  GuardedSave probe;  // its file goes again when it does
  if (probe.create(path)) return true;
  reason = probe.error();
  return false;
}

}  // namespace tolvex
