#include "platform/file_io.h"

#include "platform/file_io_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace os {

namespace {
thread_local int t_last_error = 0;
}  // namespace

void detail::set_error(int code) { t_last_error = code; }

using detail::own;
using detail::set_error;

namespace {


// Reads are at most this long per system call; Linux transfers at most
// 0x7ffff000 bytes per call anyway.
constexpr std::size_t kMaxIoPerCall = std::size_t{1} << 30;

bool sector_aligned(std::uint64_t offset, const void* buf, std::size_t n) {
  return offset % kSectorSize == 0 && n % kSectorSize == 0 &&
         reinterpret_cast<std::uintptr_t>(buf) % kSectorSize == 0;
}

}  // namespace

int last_error() { return t_last_error; }

std::string error_text(int code) {
  char buf[512];
  buf[0] = '\0';
  // GNU strerror_r may return a static text instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) s = "unknown error";
  return s;
}

int File::descriptor() const { return fd_ ? fd_->fd : -1; }

bool File::close() {
  if (!fd_) return true;
  bool ok = true;
  if (fd_.use_count() == 1) {
    // Last owner: close here so that a failure (lost write-back) is reported.
    int fd = fd_->fd;
    fd_->fd = -1;
    if (::close(fd) != 0) {
      set_error(errno);
      ok = false;
    }
  }
  // Otherwise reads still running hold the descriptor; it closes after them.
  fd_.reset();
  unbuffered_ = direct_ = false;
  return ok;
}

namespace {

// Reads n bytes at offset, retrying short transfers; stops at the end of the file.
std::int64_t read_fully(int fd, bool direct, std::uint64_t offset, void* buf, std::size_t n) {
  std::size_t got = 0;
  auto* p = static_cast<std::uint8_t*>(buf);
  while (got < n) {
    std::size_t want = std::min(n - got, kMaxIoPerCall);
    ssize_t r = ::pread(fd, p + got, want, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      set_error(errno);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    // A cache-bypassing read comes back short only at the end of the file, and
    // the next offset would no longer be aligned.
    if (direct && static_cast<std::size_t>(r) % kSectorSize != 0) break;
  }
  return static_cast<std::int64_t>(got);
}

// The error for a path that exists but is no regular file: EISDIR for a
// directory, EINVAL for anything else (a FIFO, a socket, a device); 0 for a
// regular file.
int not_regular_error(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Opens a regular file for reading, named relative to the folder `dirfd`
// (AT_FDCWD: the working folder). A FIFO or a device would block in open
// until a writer appears, or open with side effects: such a path is refused
// before opening when its status says so, and the open itself never waits,
// so a path swapped in between is refused by the check of the open file.
// Returns -1 with errno set on failure.
int open_regular(int dirfd, const std::string& path, int flags) {
  struct stat st;
  if (::fstatat(dirfd, path.c_str(), &st, 0) == 0) {
    if (const int err = not_regular_error(st)) {
      errno = err;
      return -1;
    }
  }
  const int fd = ::openat(dirfd, path.c_str(), flags | O_NONBLOCK);
  if (fd < 0) return -1;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((err = not_regular_error(st)) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Some file systems accept O_DIRECT at open and refuse the reads; try one.
bool direct_reads_work(int fd) {
  void* probe = std::aligned_alloc(kSectorSize, kSectorSize);
  if (!probe) return false;
  ssize_t r;
  do {
    r = ::pread(fd, probe, kSectorSize, 0);
  } while (r < 0 && errno == EINTR);
  std::free(probe);
  return r >= 0;
}

// `open_read` of a file named relative to the folder `dirfd`.
bool open_read_at(int dirfd, const std::string& path, ReadMode mode, File& out) {
  out.close();
  const int base = O_RDONLY | O_CLOEXEC;
  bool direct = false;
  int fd = -1;
  if (mode == ReadMode::unbuffered) {
    fd = open_regular(dirfd, path, base | O_DIRECT);
    if (fd >= 0) {
      if (direct_reads_work(fd)) {
        direct = true;
      } else {
        ::close(fd);
        fd = -1;
      }
    } else if (errno != EINVAL) {
      set_error(errno);
      return false;
    }
  }
  // Only regular files: a directory opens for reading on POSIX but is no file
  // to read, and a FIFO would hold the caller in open.
  if (fd < 0) fd = open_regular(dirfd, path, base);
  if (fd < 0) {
    set_error(errno);
    return false;
  }
  if (mode == ReadMode::random_access) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  FileAccess::set(out, fd, mode == ReadMode::unbuffered, direct);
  return true;
}

}  // namespace

bool open_read(const std::string& path, ReadMode mode, File& out) { return open_read_at(AT_FDCWD, path, mode, out); }

namespace {

// `open_write` of a file named relative to the folder `dirfd`.
bool open_write_at(int dirfd, const std::string& path, File& out) {
  out.close();
  const int fd = ::openat(dirfd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(errno);
    return false;
  }
  FileAccess::set(out, fd, false, false);
  return true;
}

}  // namespace

bool open_write(const std::string& path, File& out) { return open_write_at(AT_FDCWD, path, out); }

bool detail::with_unique_name(const std::string& prefix, const std::string& suffix, std::string& name,
                              const std::function<int(const std::string&)>& attempt) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeded per call from the clock, the process and the call's address; a
  // taken name only costs another try.
  const std::uint64_t clock =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t x = (clock ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&name)) | 1;
  int err = EEXIST;
  for (int tries = 0; tries < 1000 && err == EEXIST; ++tries) {
    std::string candidate = prefix;
    for (int i = 0; i < 6; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      candidate += kChars[x % (sizeof kChars - 1)];
    }
    candidate += suffix;
    err = attempt(candidate);
    if (err == 0) {
      name = std::move(candidate);
      return true;
    }
  }
  set_error(err);
  return false;
}

bool detail::create_unique_at(int dirfd, const std::string& prefix, const std::string& suffix, mode_t mode, File& out,
                              std::string& name) {
  out.close();
  return with_unique_name(prefix, suffix, name, [&](const std::string& candidate) {
    const int fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    out = own(fd);
    return 0;
  });
}

bool create_unique(const std::string& prefix, const std::string& suffix, File& out, std::string& path) {
  return detail::create_unique_at(AT_FDCWD, prefix, suffix, 0666, out, path);
}

bool lock_folder(const std::string& dir, File& out) {
  out.close();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_error(errno);
    return false;
  }
  // flock, not fcntl: its lock belongs to the open folder, so a second open in
  // the same process is refused too, and closing any other descriptor of the
  // folder does not drop it.
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno == EAGAIN ? EWOULDBLOCK : errno;
    ::close(fd);
    set_error(e);
    return false;
  }
  FileAccess::set(out, fd, false, false);
  return true;
}

bool file_size(const File& f, std::uint64_t& size) {
  struct stat st;
  if (!f.valid()) {
    set_error(EBADF);
    return false;
  }
  if (::fstat(f.descriptor(), &st) != 0) {
    set_error(errno);
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

const std::uint8_t* map_readonly(const File& f, std::uint64_t size) {
  if (!f.valid()) {
    set_error(EBADF);
    return nullptr;
  }
  if (size == 0 || size > static_cast<std::uint64_t>(SIZE_MAX)) {
    set_error(EINVAL);
    return nullptr;
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, f.descriptor(), 0);
  if (p == MAP_FAILED) {
    set_error(errno);
    return nullptr;
  }
  return static_cast<const std::uint8_t*>(p);
}

void unmap(const std::uint8_t* base, std::uint64_t size) {
  if (base && size) ::munmap(const_cast<std::uint8_t*>(base), static_cast<std::size_t>(size));
}

std::int64_t read_at(const File& f, std::uint64_t offset, void* buf, std::size_t n) {
  if (!f.valid()) {
    set_error(EBADF);
    return -1;
  }
  if (f.unbuffered() && !sector_aligned(offset, buf, n)) {
    set_error(EINVAL);
    return -1;
  }
  return read_fully(f.descriptor(), f.cache_bypassed(), offset, buf, n);
}

std::FILE* open_stream(const File& f, const char* mode) {
  const int fd = f.valid() ? ::dup(f.descriptor()) : -1;
  if (fd < 0) {
    set_error(f.valid() ? errno : EBADF);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, mode);
  if (!stream) {
    set_error(errno);
    ::close(fd);
  }
  return stream;
}

bool read_all(const File& f, std::string& out) {
  out.clear();
  std::uint64_t size = 0;
  if (!file_size(f, size)) return false;
  // The size is only a first guess: the file may grow or shrink meanwhile.
  if (size < SIZE_MAX) out.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  for (;;) {
    const std::int64_t got = read_at(f, out.size(), chunk, sizeof chunk);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

bool write_all(const File& f, const void* data, std::size_t n) {
  if (!f.valid()) {
    set_error(EBADF);
    return false;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < n) {
    std::size_t want = std::min(n - done, kMaxIoPerCall);
    ssize_t w = ::write(f.descriptor(), p + done, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      set_error(w < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool flush_to_storage(const File& f) {
  if (!f.valid()) {
    set_error(EBADF);
    return false;
  }
  if (::fsync(f.descriptor()) != 0) {
    set_error(errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Asynchronous reads: a fixed set of I/O threads takes read jobs from one queue
// and hands each result to the job's sink.

namespace {

struct Sink {
  virtual ~Sink() = default;
  virtual void complete(void* ctx, std::uint64_t tag, std::int64_t bytes, int err) = 0;
};

struct Job {
  std::shared_ptr<FileDescriptor> fd;
  bool direct = false;
  std::uint64_t offset = 0;
  void* buf = nullptr;
  std::size_t n = 0;
  std::shared_ptr<Sink> sink;
  void* ctx = nullptr;
  std::uint64_t tag = 0;
};

class IoThreads {
 public:
  // Enough threads that the upload's sixteen staging reads all run at once.
  static constexpr int kThreads = 16;

  static IoThreads& get() {
    // Never destroyed: the threads may still be parked at exit.
    static IoThreads* inst = new IoThreads;
    return *inst;
  }

  void submit(Job&& job) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  IoThreads() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      std::int64_t got = read_fully(job.fd->fd, job.direct, job.offset, job.buf, job.n);
      int err = got < 0 ? last_error() : 0;
      job.fd.reset();
      job.sink->complete(job.ctx, job.tag, got, err);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
};

// Starts a read: one whose bytes are all in the page cache completes at once on
// the calling thread (no hand-over to an I/O thread, which costs more than the
// copy for small rows); any other goes to the I/O threads. Either way the
// result reaches the job's sink.
void dispatch(Job&& job) {
  if (!job.direct && job.n <= kMaxIoPerCall) {
    iovec iov{job.buf, job.n};
    ssize_t r;
    do {
      r = ::preadv2(job.fd->fd, &iov, 1, static_cast<off_t>(job.offset), RWF_NOWAIT);
    } while (r < 0 && errno == EINTR);
    // A short count may mean the end of the file or bytes not cached yet; the
    // I/O thread tells them apart by reading on.
    if (r >= 0 && static_cast<std::size_t>(r) == job.n) {
      job.fd.reset();
      job.sink->complete(job.ctx, job.tag, r, 0);
      return;
    }
  }
  IoThreads::get().submit(std::move(job));
}

}  // namespace

// ---------------------------------------------------------------------------

struct ReadRequest::State : Sink {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  std::int64_t bytes = 0;
  int err = 0;

  void complete(void*, std::uint64_t, std::int64_t b, int e) override {
    std::lock_guard<std::mutex> lk(mu);
    bytes = b;
    err = e;
    done = true;
    cv.notify_all();
  }
};

ReadRequest::ReadRequest() : st_(std::make_shared<State>()) {}

ReadRequest::~ReadRequest() {
  // The buffer of a running read must not be released under it.
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->cv.wait(lk, [this] { return !st_->started || st_->done; });
}

bool ReadRequest::start(const File& f, std::uint64_t offset, void* buf, std::size_t n) {
  if (!f.valid()) {
    set_error(EBADF);
    return false;
  }
  if (f.unbuffered() && !sector_aligned(offset, buf, n)) {
    set_error(EINVAL);
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->started) {
      set_error(EBUSY);
      return false;
    }
    st_->started = true;
    st_->done = false;
    st_->bytes = 0;
    st_->err = 0;
  }
  Job job;
  job.fd = FileAccess::fd(f);
  job.direct = f.cache_bypassed();
  job.offset = offset;
  job.buf = buf;
  job.n = n;
  job.sink = st_;
  dispatch(std::move(job));
  return true;
}

std::int64_t ReadRequest::wait() {
  std::unique_lock<std::mutex> lk(st_->mu);
  if (!st_->started) {
    set_error(EINVAL);
    return -1;
  }
  st_->cv.wait(lk, [this] { return st_->done; });
  st_->started = false;
  if (st_->bytes < 0) set_error(st_->err);
  return st_->bytes;
}

bool ReadRequest::pending() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->started;
}

// ---------------------------------------------------------------------------

namespace {

// The completions of one thread's reads through one port.
struct Inbox {
  std::condition_variable cv;
  std::deque<ReadPort::Completion> done;
  std::size_t in_flight = 0;
};

}  // namespace

struct ReadPort::Shared : Sink {
  std::shared_ptr<FileDescriptor> fd;
  bool unbuffered = false;
  bool direct = false;

  std::mutex mu;
  std::condition_variable idle;  // signalled when no read is running
  std::size_t in_flight = 0;
  std::unordered_map<std::thread::id, std::unique_ptr<Inbox>> inboxes;

  void complete(void* ctx, std::uint64_t tag, std::int64_t bytes, int err) override {
    std::lock_guard<std::mutex> lk(mu);
    auto* box = static_cast<Inbox*>(ctx);
    box->done.push_back(Completion{tag, bytes, err});
    --box->in_flight;
    --in_flight;
    box->cv.notify_one();
    if (in_flight == 0) idle.notify_all();
  }
};

ReadPort::ReadPort(const File& f) : sh_(std::make_shared<Shared>()) {
  sh_->fd = FileAccess::fd(f);
  sh_->unbuffered = f.unbuffered();
  sh_->direct = f.cache_bypassed();
}

ReadPort::~ReadPort() {
  std::unique_lock<std::mutex> lk(sh_->mu);
  sh_->idle.wait(lk, [this] { return sh_->in_flight == 0; });
}

bool ReadPort::start(std::uint64_t offset, void* buf, std::size_t n, std::uint64_t tag) {
  if (!sh_->fd) {
    set_error(EBADF);
    return false;
  }
  if (sh_->unbuffered && !sector_aligned(offset, buf, n)) {
    set_error(EINVAL);
    return false;
  }
  Inbox* box;
  {
    std::lock_guard<std::mutex> lk(sh_->mu);
    auto& slot = sh_->inboxes[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<Inbox>();
    box = slot.get();
    ++box->in_flight;
    ++sh_->in_flight;
  }
  Job job;
  job.fd = sh_->fd;
  job.direct = sh_->direct;
  job.offset = offset;
  job.buf = buf;
  job.n = n;
  job.sink = sh_;
  job.ctx = box;
  job.tag = tag;
  dispatch(std::move(job));
  return true;
}

bool ReadPort::wait(Completion& out) {
  std::unique_lock<std::mutex> lk(sh_->mu);
  auto it = sh_->inboxes.find(std::this_thread::get_id());
  if (it == sh_->inboxes.end()) {
    set_error(EINVAL);
    return false;
  }
  Inbox* box = it->second.get();
  box->cv.wait(lk, [box] { return !box->done.empty(); });
  out = box->done.front();
  box->done.pop_front();
  // Threads come and go (a new set per prefill chunk): drop an idle inbox.
  if (box->done.empty() && box->in_flight == 0) sh_->inboxes.erase(it);
  return true;
}

// ---------------------------------------------------------------------------

bool file_identity(const std::string& path, FileId& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    set_error(errno);
    return false;
  }
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

std::int64_t to_file_time(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kFileTimeUnixEpoch;
}

struct timespec from_file_time(std::int64_t ft) {
  std::int64_t t = ft - kFileTimeUnixEpoch;
  std::int64_t sec = t / 10000000;
  std::int64_t rem = t % 10000000;
  if (rem < 0) {  // times before 1970 round toward the past
    rem += 10000000;
    sec -= 1;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

}  // namespace

void detail::status_of(const struct stat& st, FileStatus& out) {
  out.is_regular = S_ISREG(st.st_mode);
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_pipe = S_ISFIFO(st.st_mode);
  out.is_socket = S_ISSOCK(st.st_mode);
  out.is_device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  out.is_char_device = S_ISCHR(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.last_write = to_file_time(st.st_mtim);
}

namespace {

// The calls below name a file relative to the folder `dirfd`; the path forms
// pass AT_FDCWD, the folder forms (`..._in`) an open folder.

bool file_status_at(int dirfd, const std::string& path, FileStatus& out) {
  struct stat st;
  if (::fstatat(dirfd, path.c_str(), &st, 0) != 0) {
    set_error(errno);
    return false;
  }
  detail::status_of(st, out);
  return true;
}

bool set_last_write_time_at(int dirfd, const std::string& path, std::int64_t file_time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time unchanged
  times[1] = from_file_time(file_time);
  if (::utimensat(dirfd, path.c_str(), times, 0) != 0) {
    set_error(errno);
    return false;
  }
  return true;
}

bool rename_over_at(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
    set_error(errno);
    return false;
  }
  return true;
}

int remove_file_at(int dirfd, const std::string& path) {
  if (::unlinkat(dirfd, path.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int e = errno;
  set_error(e);
  return e;
}

}  // namespace

bool file_status(const std::string& path, FileStatus& out) { return file_status_at(AT_FDCWD, path, out); }

bool read_link(const std::string& path, std::string& target) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      set_error(errno);
      return false;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      target.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);  // possibly cut: read again with more room
  }
}

std::string special_file_text(const std::string& path) {
  FileStatus st;
  std::string target;
  const char* kind = !file_status(path, st) ? "a special file"
                     : st.is_pipe           ? "a pipe"
                     : st.is_socket         ? "a socket"
                     : st.is_device         ? "a device"
                                            : "a special file";
  return std::string(read_link(path, target) ? "it leads to " : "it is ") + kind;
}

bool set_last_write_time(const std::string& path, std::int64_t file_time) {
  return set_last_write_time_at(AT_FDCWD, path, file_time);
}

std::int64_t file_time_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return to_file_time(ts);
}

bool rename_over(const std::string& from, const std::string& to) { return rename_over_at(AT_FDCWD, from, to); }

int remove_file(const std::string& path) { return remove_file_at(AT_FDCWD, path); }

}  // namespace os

// ---------------------------------------------------------------------------
// Files named relative to an open folder.

namespace os {

namespace {

// The folder's descriptor, or -1 with EBADF set.
int folder_fd(const File& dir) {
  if (!dir.valid()) {
    set_error(EBADF);
    return -1;
  }
  return dir.descriptor();
}

}  // namespace

bool open_read_in(const File& dir, const std::string& name, ReadMode mode, File& out) {
  const int dirfd = folder_fd(dir);
  return dirfd >= 0 && open_read_at(dirfd, name, mode, out);
}

bool open_write_in(const File& dir, const std::string& name, File& out) {
  const int dirfd = folder_fd(dir);
  return dirfd >= 0 && open_write_at(dirfd, name, out);
}

bool create_unique_in(const File& dir, const std::string& prefix, const std::string& suffix, File& out,
                      std::string& name) {
  const int dirfd = folder_fd(dir);
  return dirfd >= 0 && detail::create_unique_at(dirfd, prefix, suffix, 0666, out, name);
}

bool file_status_in(const File& dir, const std::string& name, FileStatus& out) {
  const int dirfd = folder_fd(dir);
  return dirfd >= 0 && file_status_at(dirfd, name, out);
}

bool set_last_write_time_in(const File& dir, const std::string& name, std::int64_t file_time) {
  const int dirfd = folder_fd(dir);
  return dirfd >= 0 && set_last_write_time_at(dirfd, name, file_time);
}

bool rename_over_in(const File& dir, const std::string& from, const std::string& to) {
  const int dirfd = folder_fd(dir);
  return dirfd >= 0 && rename_over_at(dirfd, from, to);
}

int remove_file_in(const File& dir, const std::string& name) {
  const int dirfd = folder_fd(dir);
  return dirfd < 0 ? EBADF : remove_file_at(dirfd, name);
}

bool list_folder(const File& dir, std::vector<FolderEntry>& out) {
  out.clear();
  const int dirfd = folder_fd(dir);
  if (dirfd < 0) return false;
  // A listing of its own: a new open of the same folder, so that its read
  // position is not the handle's (and closing it leaves the handle's lock).
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_error(errno);
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    set_error(errno);
    ::close(fd);
    return false;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    FolderEntry f;
    f.name = e->d_name;
    if (f.name == "." || f.name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    f.is_regular = type == DT_REG;
    f.is_directory = type == DT_DIR;
    f.is_link = type == DT_LNK;
    out.push_back(std::move(f));
  }
  ::closedir(d);  // closes fd too
  if (err != 0) {
    set_error(err);
    return false;
  }
  return true;
}

}  // namespace os
