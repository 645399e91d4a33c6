// Files for the engine: opening, size, read-only mapping, positional reads with
// completion notification, file identity and times, durable writes, error texts.
//
// Two ways to wait for a read:
//  - `ReadRequest`: one read at a time with its own completion (the upload's
//    staging buffers each own one);
//  - `ReadPort`: a completion queue bound to one file; any number of threads
//    start reads through it at once and each thread waits for the completions
//    of its own reads only, never another thread's.
// Reads run on a small set of I/O threads, so a caller can keep many reads in
// flight and overlap them with its own work.
//
// Unbuffered files: offsets, lengths and buffer addresses of every read must be
// multiples of `kSectorSize`, whether or not the file system lets the cache be
// bypassed, so that a caller breaking the rule fails everywhere, not only on
// some disks. A misaligned read is refused with EINVAL.
//
// Failures return false / -1 / null and leave the system error code of the
// calling thread in `last_error()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <string>

namespace os {

constexpr std::size_t kSectorSize = 4096;

// File times are counted as 100-nanosecond intervals since 1601-01-01 UTC.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// The calling thread's last system error code of a failed call of this layer.
int last_error();
// The system's message for an error code ("unknown error" when it has none),
// without trailing line breaks.
std::string error_text(int code);

enum class ReadMode {
  buffered,       // through the page cache
  random_access,  // through the page cache, no read-ahead (small scattered reads)
  unbuffered,     // bypass the cache where possible; sector alignment required
};

// An open file. Move-only; the descriptor is closed when the last owner lets
// go, which waits for reads still running on it (a closed file never lets a
// pending read land in another file that reused its descriptor).
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  bool valid() const { return fd_ != nullptr; }
  // Releases this owner's hold; reports a failure of the final close.
  bool close();
  bool unbuffered() const { return unbuffered_; }
  // True when reads of an unbuffered file really bypass the cache.
  bool cache_bypassed() const { return direct_; }
  int descriptor() const;

 private:
  friend struct FileAccess;
  std::shared_ptr<struct FileDescriptor> fd_;
  bool unbuffered_ = false;
  bool direct_ = false;
};

// Opens an existing regular file for reading; other openers may read, write
// and delete it. Anything else is refused without waiting: a directory with
// EISDIR, a FIFO, socket or device with EINVAL.
bool open_read(const std::string& path, ReadMode mode, File& out);
// Creates or truncates a file for writing (permissions 0644).
bool open_write(const std::string& path, File& out);
// Creates a new file for writing whose name no other opener holds: `prefix`,
// six random letters and digits, `suffix`, created exclusively (never an
// existing file, never through a symbolic link), permissions 0666 less the
// umask. Tries other letters while the name is taken; its name in `path`.
bool create_unique(const std::string& prefix, const std::string& suffix, File& out, std::string& path);
// Takes an exclusive lock on the folder `dir` itself without waiting: no file
// in it can be deleted or replaced from under the lock, which lasts while the
// returned handle is open and ends with the process however it ends (no stale
// lock survives a kill). False with EWOULDBLOCK in last_error() when another
// open of the folder holds the lock (another process, or another open in this
// one); false with the system's error when the folder cannot be opened.
bool lock_folder(const std::string& dir, File& out);

bool file_size(const File& f, std::uint64_t& size);

// Maps `size` bytes of the file read-only, from offset 0. Null on failure
// (including a size of 0). The mapping outlives the file's closing.
const std::uint8_t* map_readonly(const File& f, std::uint64_t size);
void unmap(const std::uint8_t* base, std::uint64_t size);

// Reads up to n bytes at `offset` and blocks until done: the count read
// (short only at the end of the file), or -1.
std::int64_t read_at(const File& f, std::uint64_t offset, void* buf, std::size_t n);

// Reads a whole (buffered) file from offset 0 to its end into out.
bool read_all(const File& f, std::string& out);

// A stdio stream ("r", "w", ...) on a duplicate of the file's descriptor, for
// code that reads or prints through stdio; closing it leaves `f` open. Null
// with the error set on failure.
std::FILE* open_stream(const File& f, const char* mode);

// Writes all n bytes at the current position, in calls of at most 1 GiB; a
// call that writes nothing counts as a failure.
bool write_all(const File& f, const void* data, std::size_t n);
// Forces the file's data to the storage device.
bool flush_to_storage(const File& f);

// One read with its own completion, the stand-in for an overlapped record with
// an event. Not movable: a running read refers to it. Destroying it waits for
// its read.
class ReadRequest {
 public:
  ReadRequest();
  ~ReadRequest();
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;

  // Starts reading n bytes at `offset` into buf. False when refused at once
  // (misaligned unbuffered read, closed file, a read of this request still
  // running). A read at or past the end of the file completes with 0 bytes.
  bool start(const File& f, std::uint64_t offset, void* buf, std::size_t n);
  // Waits for the started read: bytes transferred, or -1 (last_error set,
  // also when nothing was started).
  std::int64_t wait();
  // A read was started and not yet waited for.
  bool pending() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A completion queue bound to one file: the stand-in for an I/O completion
// port shared by several threads. Each read carries a caller tag that comes
// back with its completion. Destroying the port waits for every running read.
class ReadPort {
 public:
  struct Completion {
    std::uint64_t tag = 0;
    std::int64_t bytes = -1;  // bytes transferred, -1 on failure
    int error = 0;            // system error code when bytes is -1
  };

  explicit ReadPort(const File& f);
  ~ReadPort();
  ReadPort(const ReadPort&) = delete;
  ReadPort& operator=(const ReadPort&) = delete;

  bool start(std::uint64_t offset, void* buf, std::size_t n, std::uint64_t tag);
  // Waits for the next completion of a read that the calling thread started
  // through this port. False (EINVAL) when the thread has none in flight or
  // waiting.
  bool wait(Completion& out);

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
};

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
bool file_identity(const std::string& path, FileId& out);

struct FileStatus {
  bool is_regular = false;
  bool is_directory = false;
  bool is_pipe = false;    // a FIFO
  bool is_socket = false;
  bool is_device = false;  // a character or block device
  bool is_char_device = false;
  std::uint64_t size = 0;
  std::int64_t last_write = 0;  // file-time units
};
// False (with last_error) when the path cannot be examined, e.g. is missing.
// A symbolic link is followed to the file it leads to.
bool file_status(const std::string& path, FileStatus& out);

// What a path that is no regular file and no folder is, for a refusal: "it
// is a pipe", "it leads to a device" (through a link), ... "a special file"
// when its status cannot be had.
std::string special_file_text(const std::string& path);

// The text of the symbolic link `path` itself, not followed: false with
// EINVAL when the path is not a link, ENOENT when nothing has that name.
bool read_link(const std::string& path, std::string& target);
bool set_last_write_time(const std::string& path, std::int64_t file_time);
std::int64_t file_time_now();

// Renames `from` to `to`, replacing an existing file of that name atomically.
bool rename_over(const std::string& from, const std::string& to);
// Removes a file; 0 when it is gone (a missing file counts as removed), else
// the system error code.
int remove_file(const std::string& path);

// ---------------------------------------------------------------------------
// Writing a file under a name that others may change: a save's new file and
// its rename, a trace opened in place.
//
// A path checked and later used by its name again can be changed in between
// by anyone who may write one of its folders: a link swapped in for a folder
// or for the file sends the write where the check never looked. `hold_path`
// resolves the path once, one name at a time from folders held open, each
// link decided on and read through the folder that holds it; everything
// after it goes through the held folder and the held entry, never the path.

// A path resolved by `hold_path`.
struct HeldPath {
  File folder;       // the folder that holds `name`
  std::string name;  // the last name in it; "." when the path names the folder itself
  File entry;        // what the name held when the walk reached it, a link not followed; empty: nothing yet
  bool through_link = false;  // the path's last part was a link: the file is the one it leads to
  std::string shown;          // the path with its last links resolved, as a message names the file
  std::string link;           // the link a refusal (Hold::link_refused) is about, its folders resolved
  // A link of /proc leads to a regular file that no name leads to any more
  // (a deleted file): `entry` holds the file, `folder` and `name` the link.
  bool nameless = false;
  bool exists() const { return entry.valid(); }
};

enum class Hold {
  held,
  // The path leads through a symbolic link in a folder with the sticky bit
  // that anyone may write, owned by neither this process's user nor the
  // folder's owner. The kernel refuses to follow such a link when its rule
  // for them (fs.protected_symlinks) is on; the walk refuses it with the rule
  // off as well, since such a link is the classic way to make a privileged
  // program write another user's file. Every link of the path counts, those
  // in its folders too.
  link_refused,
  failed,  // a folder cannot be reached: the system's error in last_error()
};

// Resolves `path` as the kernel would, from the working folder or the root:
// "." and ".." as the folders reached say, at most 40 links. A missing last
// name is no failure (the entry stays empty: a file to be made there); a
// path that ends in "/", "." or ".." names the folder reached ("."). A link
// in /proc (a descriptor of /proc/self/fd, /proc/self itself) is followed as
// the system follows it, to the object it stands for; a regular file at its
// end is then reached again by the name the link reads, which must lead to
// that same file (else `nameless`).
Hold hold_path(const std::string& path, HeldPath& out);

// The status of what the name held (a link not followed), as `file_status`.
bool held_status(const HeldPath& h, FileStatus& out);
// What a held entry that is no regular file and no folder is, for a
// refusal: "it is a pipe", "it leads to a device" (through a link), ...
std::string special_file_text(const HeldPath& h);
// The longest file name the held folder takes (255 when the system does not say).
std::size_t name_max(const File& folder);

// Whether this process (its effective user) may write the held entry.
bool may_write(const HeldPath& h);
// Whether this process may replace (rename over, or remove) the held entry
// in its folder. In a folder with the sticky bit (/tmp) only the owner of
// the entry, the owner of the folder, or a process with the privilege to
// override file ownership (CAP_FOWNER) may; false with EPERM otherwise. A
// folder without the bit leaves it to the folder's write permission, not
// checked here.
bool may_replace(const HeldPath& h);
// Whether the held entry is a FIFO or a regular file in a folder with the
// sticky bit that anyone may write, owned by neither this process's user nor
// the folder's owner (nor root): the kernel refuses to open such a file for
// writing by its name when its rules for them (fs.protected_fifos,
// fs.protected_regular) are on, whoever asks, root included. The callers
// refuse it with the rules off as well: another user's FIFO would hold the
// open for as long as they like, and another user's file is theirs to lay
// out for a privileged run. A file of root's is laid out by no other user,
// and the owner of a shared folder may replace one in it as any entry of
// their folder.
bool protected_in_sticky_folder(const HeldPath& h);

// What stands in the way of replacing an entry: the root of a mount (a file
// or folder mounted there; a rename can never replace it), and the
// attributes that forbid changing the entry's name (in a folder: any
// entry's) or content.
struct EntryAttributes {
  bool mount_root = false;
  bool append_only = false;  // chattr +a
  bool immutable = false;    // chattr +i
};
// Of the held entry, and of the folder that holds it.
bool entry_attributes(const HeldPath& h, EntryAttributes& entry, EntryAttributes& folder);

// `create_unique` in the held folder: the new file's name (no folder) in `name`.
bool create_unique_in(const File& dir, const std::string& prefix, const std::string& suffix, File& out,
                      std::string& name);

// Gives the open file the owner and group of the held entry `like`, as far
// as this process may: both with the privilege to give files away
// (CAP_CHOWN, which root normally holds), else only the group, when the
// process belongs to it. False (with the error) when a change this process
// may make failed.
bool copy_owner(const File& like, const File& f);
// Gives the open file the permission bits of the held entry `like`, and
// takes off the access ACL the new file took from its folder's default ACL
// when `like` has none (it would let others read what the old file kept
// from them); an ACL `like` has comes with the other attributes, below.
bool copy_access(const File& like, const File& f);
// Gives the open file the extended attributes of the held entry `like`
// that this process can read (its access ACL among them; user.* always, security.* and
// trusted.* as far as the system shows them to this process). False (with
// the error, and the attribute's name in `failed`) when one cannot be read
// or set: the file would otherwise let other users do more or less than
// `like` does.
bool copy_extended_attributes(const File& like, const File& f, std::string& failed);

// Opens what `h` holds for writing in place (a regular file is emptied
// first), or makes the new file there (permissions 0666 less the umask):
// never another file swapped in under the name since it was held (EAGAIN).
// A FIFO with no reader fails with ENXIO unless `wait`, which waits for one.
// A socket reached through /proc/self/fd (as /dev/stderr) is this process's
// own descriptor and is duplicated.
bool open_held_for_writing(const HeldPath& h, bool wait, File& out);

// The refusals every writer of a file the user names gives, in one wording:
//  - of a path that leads through `link`, a link the system would not follow
//    for this user (Hold::link_refused);
std::string link_refusal_text(const std::string& link);
//  - of a path `hold_path` did not hold, from the walk's `held` and
//    last_error() right after it: that link, a missing folder said plainly,
//    anything else as a name that cannot be examined (which may hold a file,
//    so is never taken for a new one);
std::string hold_refusal_text(const HeldPath& held);
//  - of a held FIFO or regular file that `protected_in_sticky_folder` finds.
std::string sticky_file_refusal(const HeldPath& held);

// Opens a trace the run writes as it goes (the dumps the model writes) in
// place: the path resolved once by `hold_path` (a link to a file opens that
// file; the link rule above), the file opened through its held folder (a
// regular file emptied, a new one made) and never through a name swapped
// since. Another user's FIFO or regular file in a sticky folder anyone may
// write, the folder not theirs either, is refused, as the system's
// fs.protected_fifos and fs.protected_regular refuse it, whether or not they
// are on. A FIFO no one reads yet is waited for, after the line
// "<prefix>: waiting for a reader on the FIFO <path>" on `err`. A device, a
// pipe or a socket (/dev/null, /dev/stderr) takes the trace as it is. Null
// after the line "<prefix>: write to <path> failed: <reason>" on `err` when
// the path cannot take the trace; the stream is the caller's to close.
std::FILE* open_trace(const std::string& path, const char* prefix, std::FILE* err);

}  // namespace os

// ---------------------------------------------------------------------------
// Files named relative to an open folder (a `lock_folder` handle). The names
// reach the folder the handle holds wherever it has been moved since it was
// opened, never another folder made under its old path; in a folder that was
// removed nothing can be created. Each call mirrors its path-named
// counterpart above; `name` is relative to the folder.

#include <vector>

namespace os {

bool open_read_in(const File& dir, const std::string& name, ReadMode mode, File& out);
bool open_write_in(const File& dir, const std::string& name, File& out);
// A symbolic link is followed, as with `file_status`.
bool file_status_in(const File& dir, const std::string& name, FileStatus& out);
bool set_last_write_time_in(const File& dir, const std::string& name, std::int64_t file_time);
bool rename_over_in(const File& dir, const std::string& from, const std::string& to);
int remove_file_in(const File& dir, const std::string& name);

// One name in a folder, its type not followed through a link.
struct FolderEntry {
  std::string name;
  bool is_regular = false;
  bool is_directory = false;
  bool is_link = false;
};
// The folder's entries ("." and ".." left out) in the order the file system
// lists them; false (with last_error) when the listing fails.
bool list_folder(const File& dir, std::vector<FolderEntry>& out);

}  // namespace os
