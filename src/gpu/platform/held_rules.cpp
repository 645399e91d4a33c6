// Who may write or replace what a walk held: permissions, the sticky
// folder's rules (the kernel's settings read through a source a test may
// replace), and the attributes that stand in the way of a rename.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/file_io_internal.h"
#include "platform/held_path.h"

namespace os {

using detail::set_error;

namespace detail {

bool has_capability(int cap) {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned long long mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "CapEff: %llx", &mask) == 1;
    std::fclose(f);
    if (found) return ((mask >> cap) & 1ull) != 0;
  }
  return ::geteuid() == 0;
}

bool on_proc(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace detail

bool may_write(const HeldPath& h) {
  // The effective user decides what an open may do, as it would for the
  // open itself (a root process passes the permission bits).
  if (!h.exists() || ::faccessat(h.entry.descriptor(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
    set_error(h.exists() ? errno : ENOENT);
    return false;
  }
  return true;
}

bool may_replace(const HeldPath& h) {
  struct stat file, dir;
  if (!h.exists() || !h.folder.valid()) {
    set_error(ENOENT);
    return false;
  }
  if (::fstat(h.entry.descriptor(), &file) != 0 || ::fstat(h.folder.descriptor(), &dir) != 0)
    return detail::failed_with_errno();
  // The kernel's rule for an entry of a sticky folder (the file system's
  // user, which is the effective user unless changed on purpose).
  const uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) == 0 || file.st_uid == me || dir.st_uid == me ||
      detail::has_capability(detail::kCapFowner))
    return true;
  set_error(EPERM);
  return false;
}

// ---------------------------------------------------------------------------
// The kernel's rules for files in sticky folders.

namespace {

// A setting of /proc/sys/fs: its first number, 0 when it cannot be read.
int read_fs_setting(const char* name) {
  const std::string path = std::string("/proc/sys/fs/") + name;
  int value = 0;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    if (std::fscanf(f, "%d", &value) != 1) value = 0;
    std::fclose(f);
  }
  return value;
}

class MachineSettings : public StickySettingsSource {
 public:
  StickySettings read() const override {
    return StickySettings{read_fs_setting("protected_regular"), read_fs_setting("protected_fifos")};
  }
};

const MachineSettings kMachine;
std::atomic<const StickySettingsSource*> g_settings{&kMachine};

}  // namespace

const StickySettingsSource& machine_sticky_settings() { return kMachine; }

const StickySettingsSource& use_sticky_settings(const StickySettingsSource& source) {
  return *g_settings.exchange(&source);
}

StickyRule sticky_rule(const HeldPath& h) {
  struct stat file, dir;
  if (!h.exists() || !h.folder.valid() || ::fstat(h.entry.descriptor(), &file) != 0 ||
      ::fstat(h.folder.descriptor(), &dir) != 0)
    return StickyRule::none;
  const bool fifo = S_ISFIFO(file.st_mode);
  // As the kernel's may_create_in_sticky: the file's owner and the folder's
  // may open it, anyone else not where the folder's write bits and the
  // setting for its kind say so.
  if ((dir.st_mode & S_ISVTX) == 0 || !(fifo || S_ISREG(file.st_mode)) || file.st_uid == dir.st_uid ||
      file.st_uid == ::geteuid())
    return StickyRule::none;
  if (dir.st_mode & S_IWOTH) return StickyRule::world_writable;  // setting 1's rule, applied at 0 too
  if ((dir.st_mode & S_IWGRP) == 0) return StickyRule::none;
  const StickySettings s = g_settings.load()->read();
  return (fifo ? s.fifos : s.regular) >= 2 ? StickyRule::group_writable : StickyRule::none;
}

// ---------------------------------------------------------------------------

namespace {

// The flags of a held file or folder as the file system keeps them (chattr),
// asked of the held file itself; false when it does not say.
bool held_flags(int fd, int& flags) {
  const int open_fd = ::open(detail::descriptor_name(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const bool ok = open_fd >= 0 && ::ioctl(open_fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (open_fd >= 0) ::close(open_fd);
  return ok;
}

// The attributes of the held descriptor `fd`; `folder_fd` (or -1) the
// folder it lies in, for a system that does not report mount points.
bool held_attributes(int fd, int folder_fd, EntryAttributes& out) {
  out = EntryAttributes{};
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return detail::failed_with_errno();
  out.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  out.append_only = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  out.immutable = (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 && folder_fd >= 0) {
    // An older system: a mount of another file system shows as another
    // device than the folder holding it.
    struct stat dir;
    if (::fstat(folder_fd, &dir) == 0)
      out.mount_root = major(dir.st_dev) != sx.stx_dev_major || minor(dir.st_dev) != sx.stx_dev_minor;
  }
  const unsigned long long both = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  int flags = 0;
  if ((sx.stx_attributes_mask & both) != both && (S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode)) &&
      held_flags(fd, flags)) {
    // The file system does not report them through statx.
    out.append_only = out.append_only || (flags & FS_APPEND_FL) != 0;
    out.immutable = out.immutable || (flags & FS_IMMUTABLE_FL) != 0;
  }
  return true;
}

}  // namespace

bool entry_attributes(const HeldPath& h, EntryAttributes& entry, EntryAttributes& folder) {
  entry = folder = EntryAttributes{};
  if (!h.folder.valid()) {
    set_error(EBADF);
    return false;
  }
  return held_attributes(h.folder.descriptor(), -1, folder) &&
         (!h.exists() || held_attributes(h.entry.descriptor(), h.folder.descriptor(), entry));
}

}  // namespace os
