#include "cli/guarded_save.h"

#include <cerrno>

#include "cli/text.h"

namespace tolvex {

namespace {

// The attribute that forbids replacing an entry or, for a folder, any entry
// of it ("append-only", "immutable"); null when none does.
const char* replace_forbidden(const os::EntryAttributes& a) {
  return a.immutable ? "immutable" : a.append_only ? "append-only" : nullptr;
}

// The folder part of `path` as the user spelled it: "." when it has none.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

GuardedSave::~GuardedSave() { abandon(); }

void GuardedSave::abandon() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
  file_.close();
  // Only this save's own file: the name was created for it alone, in the
  // folder held since.
  if (!temp_.empty()) (void)os::remove_file_in(folder_, temp_);
  temp_.clear();
}

void GuardedSave::fail(int code) {
  if (error_.empty()) error_ = os::error_text(code);
}

bool GuardedSave::create(const std::string& path) {
  abandon();
  error_.clear();
  name_.clear();
  folder_.close();
  // The path is resolved once, its folders held open: a link another user
  // swaps in for a folder or for the file afterwards changes nothing here,
  // and one the system would refuse to follow for this user (planted in a
  // shared folder like /tmp) is refused, whether or not the system's rule
  // for them is on.
  os::HeldPath held;
  if (os::hold_path(path, held) != os::Hold::held) {
    error_ = os::hold_refusal_text(held);
    return false;
  }
  return check(held) && make(held);
}

bool GuardedSave::check(const os::HeldPath& held) {
  const bool exists = held.exists();
  // A folder (or a device, a pipe) under the name, or at the end of a link,
  // could never take the file's place: found now, not after the run that
  // makes the file; and a rename would replace the device or the pipe itself.
  os::FileStatus st;
  if (exists && !os::held_status(held, st)) {
    fail(os::last_error());
    return false;
  }
  if (exists && st.is_directory) {
    fail(EISDIR);
    return false;
  }
  if (exists && !st.is_regular) {
    error_ = os::special_file_text(held) + ", not a regular file";
    return false;
  }
  // A link of /proc (/dev/stdout) to a file whose folder is not held: a
  // deleted file, or one in a folder out of reach.
  if (exists && held.unnamed != os::Unnamed::no) {
    error_ = os::unnamed_refusal(held);
    return false;
  }
  // What would make the rename at the end fail after the whole run: a
  // folder whose entries may not be renamed or removed, and a name that is
  // a mount point or whose file may not be replaced.
  os::EntryAttributes entry, folder;
  if (!os::entry_attributes(held, entry, folder)) {
    fail(os::last_error());
    return false;
  }
  if (const char* attr = replace_forbidden(folder)) {
    error_ = strprintf("its folder %s has the %s attribute: no file in it can be replaced",
                       folder_of(held.shown).c_str(), attr);
    return false;
  }
  if (exists) {
    if (entry.mount_root) {
      error_ = "it is a mount point (a file mounted over the name): a save puts a new file under the name, which "
               "a mount point never takes";
      return false;
    }
    if (const char* attr = replace_forbidden(entry)) {
      error_ = strprintf("it has the %s attribute: it may not be replaced", attr);
      return false;
    }
    // The rename would replace a file the user may not write: refused as
    // opening it for writing would be.
    if (!os::may_write(held)) {
      fail(os::last_error());
      return false;
    }
    // Nor may it replace another user's file in a sticky folder (/tmp):
    // writable as the file may be, the rename at the end would be refused
    // after the whole run.
    if (!os::may_replace(held)) {
      const int e = os::last_error();
      error_ = e == EPERM ? os::error_text(e) +
                                " (another user's file in a folder with the sticky bit: only the file's owner or "
                                "the folder's may replace it)"
                          : os::error_text(e);
      return false;
    }
    // Whoever may replace it anyway (root, the folder's owner) still does
    // not save over a file that the system's rule for sticky folders would
    // not let this user open for writing: another user's file laid out in a
    // shared folder.
    if (os::protected_in_sticky_folder(held)) {
      error_ = os::sticky_file_refusal(held);
      return false;
    }
  }
  return true;
}

bool GuardedSave::make(os::HeldPath& held) {
  const bool exists = held.exists();
  // Written as a new file beside it, named on its own when complete and
  // renamed: a run that stops half way never leaves a truncated file under
  // the name a later run reads, and a second run saving to the same path
  // never writes into this run's file. The temporary name is the file's
  // name, a dot, six letters and ".partial", the file's name cut short when
  // the whole would pass the longest name the folder takes.
  std::string name = held.name;
  constexpr size_t kTempExtra = 1 + 6 + 8;  // ".", the letters, ".partial"
  const size_t max = os::name_max(held.folder);
  if (name.size() + kTempExtra > max) {
    size_t keep = max > kTempExtra ? max - kTempExtra : 0;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  // Made closed to every other user (unnamed where the file system can),
  // and given its access before anyone else could name it.
  if (!os::create_closed_file(held.folder, name + ".", ".partial", file_, temp_)) {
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
  folder_ = std::move(held.folder);
  name_ = held.name;
  temp_prefix_ = name + ".";
  // The file it replaces keeps its owner and group, exactly its access ACL
  // (none when it had none, whatever the folder's default gives a new
  // file), its permission bits and its other extended attributes; a new
  // file gets what the folder gives any.
  std::string attr;
  if (!os::give_access(folder_, exists ? &held.entry : nullptr, file_, attr)) {
    const int e = os::last_error();
    error_ = attr.empty() ? os::error_text(e)
                          : "its extended attribute " + attr + " cannot be given to the new file: " + os::error_text(e) +
                                " (the new file would let others do more or less than it does)";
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
  // Named only now that it is final (an unnamed file), then renamed.
  if (error_.empty() && !name_file()) fail(os::last_error());
  if (error_.empty() && !file_.close()) fail(os::last_error());
  if (error_.empty() && !os::rename_over_in(folder_, temp_, name_)) fail(os::last_error());
  if (!error_.empty()) {
    abandon();
    return false;
  }
  temp_.clear();
  return true;
}

bool GuardedSave::name_file() {
  return temp_.empty() ? os::name_closed_file(folder_, file_, temp_prefix_, ".partial", temp_) : true;
}

bool save_precheck(const std::string& path, std::string& reason) {
  GuardedSave probe;  // its file goes again when it does
  // Named too, as close() names it: a folder where the new file cannot be
  // named is found before the run.
  if (probe.create(path) && probe.name_file()) return true;
  reason = probe.error().empty() ? os::error_text(os::last_error()) : probe.error();
  return false;
}

}  // namespace tolvex
