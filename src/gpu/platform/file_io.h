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
// `create_unique` in the folder: the new file's name (no folder) in `name`.
bool create_unique_in(const File& dir, const std::string& prefix, const std::string& suffix, File& out,
                      std::string& name);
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
