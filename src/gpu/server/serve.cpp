/*
 * Accepts TCP clients and serves a line protocol on each connection, with one thread that reads
 * commands, one that writes queued replies and one that runs the GEN in flight. The settings, the
 * socket and the slots are set up first, then clients are accepted until a stop shuts the listener
 * and waits for the count of connection threads to reach zero. A GEN passes through parsing, limit
 * checks and its image frames before a request thread gets it. The reader answers short commands
 * itself, so a cancel gets through while a request runs.
 */
#include "server/serve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "model/gpu_model.h"
#include "platform/timestamp.h"
#include "server/drivers.h"
#include "server/gen_mode.h"
#include "server/inpass.h"
#include "server/rckpt.h"
#include "server/scheduler.h"
#include "server/slot_state.h"
#include "speculative/sampler.h"
#include "weights/alloc.h"

namespace tolvex::serve {

namespace {

// Compared with the first four header bytes as they are copied from the wire, so in the host's
// byte order.
constexpr uint32_t kFrameMagic = 0x56494D31u;
// 1536 floats of four bytes, 6144 bytes a patch: a frame of 2 patches must announce 12288 bytes.
constexpr uint64_t kPatchBytes = 1536 * 4;


}  // namespace

// Null, text that is no number (atol gives 0) and values below 2 all mean one slot; "12" is cut to
// 8.
int parallel_slots(const char* text) {
  if (!text) return 1;
  const long v = std::atol(text);
  if (v < 2) return 1;
  return int(std::min<long>(v, 8));
}

// Null takes the default, but an empty string is refused. `out` keeps its old value when the
// answer is false.
bool parse_kv_reserve(const char* text, int32_t& out) {
  if (!text) {
    out = 4096;
    return true;
  }
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (!*text || !(*text >= '0' && *text <= '9')) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // The whole text must be used up, so "12k" fails at the k, and 2147483648 fails as one more than
  // an int32_t holds.
  if (errno == ERANGE || *end != '\0' || v > 2147483647ull) return false;
  out = int32_t(v);
  return true;
}

int accept_backoff_ms(int error) {
  // Out of descriptors or memory: the failure repeats until something is
  // released, so wait a little instead of spinning.
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ? 100 : 0;
}

Server::Server(Engine& eng, const ModelFacts& facts, const os::EnvSource& env, FILE* log)
    : eng_(eng), facts_(facts), env_(env), log_(log), sched_(eng, log_), prefixes_(log_, env) {
  // Connection threads are detached, so nobody joins them: stop() waits for live_threads_ to reach
  // zero instead. The starter is a member that can be replaced before run().
  start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  // The default decode mode of GEN lines is read once and kept.
  default_mode_ = drafter_from_text(env_.find("TOLVEX_DRAFTER"));
}

Server::~Server() {
  // First of all, because connection and request threads use the scheduler, the hooks and the
  // prefix store until they have ended.
  stop();
  // The hooks name this server: they leave the engine with it.
  sched_.shutdown();
  if (facts_.model) facts_.model->hooks.progress_hook = nullptr;
  // The writer finishes what is queued; the checkpoints hold pages of this
  // server's model.
  prefixes_.close(facts_.model);
  // stop() only shuts the listener down; the descriptor stays open until here, so its number
  // cannot be given to another socket before.
  if (listener_ != os::kNoSocket) os::close_socket(listener_);
}

os::Socket open_listener(const std::string& host, int port, FILE* log) {
  os::Ipv4 addr;
  // The cast catches negative ports with the same test: -1 becomes 4294967295. Port 0 passes and
  // lets the system choose one, which open() reads back.
  if (static_cast<unsigned>(port) > 65535u || !os::parse_ipv4(host.c_str(), addr)) {
    std::fprintf(log, "serve: invalid IPv4 listen address %s:%d\n", host.c_str(), port);
    std::fflush(log);
    return os::kNoSocket;
  }
  const os::Socket s = os::tcp_socket();
  if (s == os::kNoSocket) {
    std::fprintf(log, "serve: socket failed: %s\n", os::socket_error_text(os::socket_last_error()).c_str());
    std::fflush(log);
    return os::kNoSocket;
  }
  os::set_reuse_address(s);
  if (!os::bind_ipv4(s, addr, uint16_t(port)) || !os::listen_on(s, 16)) {
    // The error text is fetched before the socket is closed, as closing may replace the last
    // error.
    std::fprintf(log, "serve: bind/listen failed on %s:%d: %s\n", host.c_str(), port,
                 os::socket_error_text(os::socket_last_error()).c_str());
    std::fflush(log);
    os::close_socket(s);
    return os::kNoSocket;
  }
  return s;
}

// The server-wide settings read before the socket; false after the line
// naming a bad one.
bool Server::read_limits() {
  if (!parse_kv_reserve(env_.find("TOLVEX_KV_RESERVE_DECODE"), kv_reserve_)) {
    log_("serve: TOLVEX_KV_RESERVE_DECODE must be an integer from 0 to %d\n", INT_MAX);
    return false;
  }
  uint64_t conns = uint64_t(tuning.max_connections), frame_mb = tuning.max_frame_bytes_total >> 20;
  if (!parse_bound(env_.find("TOLVEX_SERVE_MAX_CONNS"), 1, 65536, conns)) {
    log_("serve: TOLVEX_SERVE_MAX_CONNS must be an integer from 1 to 65536\n");
    return false;
  }
  // The byte bound is rewritten only when the variable is set: going through megabytes would round
  // a preset of 1.5 MiB down to 1 MiB.
  if (const char* t = env_.find("TOLVEX_SERVE_FRAME_MB")) {
    // The upper limit of 2^30 megabytes becomes 2^50 bytes after the shift below, well inside 64
    // bits.
    if (!parse_bound(t, 1, uint64_t(1) << 30, frame_mb)) {
      log_("serve: TOLVEX_SERVE_FRAME_MB must be an integer from 1 to 1073741824\n");
      return false;
    }
    tuning.max_frame_bytes_total = frame_mb << 20;
  }
  tuning.max_connections = int(conns);
  frames_.set_cap(tuning.max_frame_bytes_total);
  return true;
}

// Returns 0 when ready, 1 when no socket could be had and 2 for a bad setting. A socket passed in
// as `bound` belongs to the server from here on, is closed on failure too, and is used without
// another bind or listen.
int Server::open(const std::string& host, int port, os::Socket bound) {
  if (!read_limits()) {
    if (bound != os::kNoSocket) os::close_socket(bound);
    return 2;
  }
  const os::Socket s = bound != os::kNoSocket ? bound : open_listener(host, port, log_.file());
  if (s == os::kNoSocket) return 1;
  listener_ = s;
  port_ = os::local_port(s);

  // Sequence slots: one model shared by up to 8 sequences through the paged
  // KV pool, each request taking turns on the device.
  SlotSetup st;
  st.slots = parallel_slots(env_.find("TOLVEX_PARALLEL"));
  const char* cp = env_.find("TOLVEX_CONC_PREFILL");
  // Only the exact text "0" turns lending off; unset or anything else leaves it on.
  st.lend = !(cp && std::strcmp(cp, "0") == 0);
  if (const char* q = env_.find("TOLVEX_CONC_PREFILL_QUANTUM_MS")) st.quantum_ms = float(std::atof(q));
  if (const char* rm = env_.find("TOLVEX_CONC_RMAX")) st.rmax = int32_t(std::atol(rm));
  prefixes_.configure();
  prof_ = env_.find("TOLVEX_PROF") != nullptr;
  if (const char* ct = env_.find("TOLVEX_CKPT_TOKENS")) ckpt_tokens_off_ = std::atoi(ct) == 0;
  // The engine's answer, not the number asked for, sizes the scheduler's table. With one slot
  // asked for, the engine is not set up for slots at all.
  const int32_t n = st.slots > 1 ? eng_.init_slots(st, log_.file()) : 1;
  if (n > 1) memory_report("slots");
  sched_.init(n, kv_reserve_, facts_.in_round);

  // Prompt progress lines come from inside the prefill.
  if (facts_.model)
    facts_.model->hooks.progress_hook = [this](GpuModel& m, int P, int layers) { prompt_progress(m, P, layers); };

  // A supervisor waits for this line: it is flushed at once (log_() flushes).
  const size_t slots = sched_.slot_count();
  // Prints port_, the port really bound, so a caller that asked for port 0 learns it from this
  // line.
  log_("serve: listening on %s:%d (maxctx %d, %d slot%s)\n", host.c_str(), port_, eng_.maxctx(), int(slots),
      slots >= 2 ? "s" : "");

  // The on-disk snapshot store (it needs the model's state sections).
  prefixes_.open(facts_.model, facts_.weight_files, facts_.vision_file);
  return 0;
}

void Server::run() {
  while (!stopping_.load()) {
    const os::Socket cs = os::accept_client(listener_);
    // A stop shuts the listener down, which makes this call fail; the flag then tells that apart
    // from a passing error.
    if (cs == os::kNoSocket) {
      if (stopping_.load()) break;
      const int backoff = accept_backoff_ms(os::socket_last_error());
      if (backoff > 0) std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
      continue;
    }
    // Replies are many short lines, and without this the system could hold one back to join it
    // with the next.
    os::set_no_delay(cs);
    // A write to a client that stops reading fails after this; only the
    // connection's writer waits for it.
    os::set_send_timeout(cs, tuning.send_timeout_ms);
    if (tuning.socket_send_buffer > 0) os::set_send_buffer(cs, tuning.socket_send_buffer);
    log_("%s serve: client connected\n", os::local_timestamp());
    {
      std::lock_guard<std::mutex> lk(conns_mu_);
      // Looked at again under the lock: stop() sets the flag before it walks conns_ under the same
      // lock, so a new socket is either closed here or found by that walk.
      if (stopping_.load()) {
        os::close_socket(cs);
        break;
      }
      if (conns_.size() >= size_t(tuning.max_connections)) {
        // Over the limit: one line (the socket's buffer is empty, so this
        // never waits) and the connection closes.
        log_("%s serve: refusing a client: %zu connections open (TOLVEX_SERVE_MAX_CONNS %d)\n",
            os::local_timestamp(), conns_.size(), tuning.max_connections);
        const std::string line = connection_limit_line(tuning.max_connections);
        os::send_all(cs, line.data(), line.size());
        os::close_socket(cs);
        continue;
      }
      conns_.insert(cs);
      // Counted before the thread exists, so stop() cannot see zero while a connection is about to
      // start.
      ++live_threads_;
    }
    try {
      start_thread([this, cs] { serve_conn(cs); });
    } catch (const std::exception& e) {
      log_("%s serve: cannot start a thread for a new client (%s); closing it\n", os::local_timestamp(), e.what());
      {
        // No thread will undo the registration, so it is undone here, and the notify below wakes a
        // stop() that may be waiting for this count.
        std::lock_guard<std::mutex> lk(conns_mu_);
        conns_.erase(cs);
        --live_threads_;
      }
      os::close_socket(cs);
      conns_cv_.notify_all();
    }
  }
}

// The first caller shuts everything down and later callers only wait with it. It must not run on a
// connection's own thread, which would wait for itself to leave the count.
void Server::stop() {
  if (stopping_.exchange(true)) {
    std::unique_lock<std::mutex> lk(conns_mu_);
    conns_cv_.wait(lk, [&] { return live_threads_ == 0; });
    return;
  }
  if (listener_ != os::kNoSocket) os::shutdown_both(listener_);
  std::unique_lock<std::mutex> lk(conns_mu_);
  // Shut down, not closed: this wakes a blocked receive, while the connection's thread still owns
  // the descriptor and closes it.
  for (os::Socket s : conns_) os::shutdown_both(s);
  conns_cv_.wait(lk, [&] { return live_threads_ == 0; });
}

bool Server::send_line(Conn& c, const std::string& line) { return c.out.put(line, tuning.send_timeout_ms); }

// A request's last line never waits for room: the request holds its slot and
// the GPU turn until it has been queued.
void Server::conn_finish(Conn& c, const std::string& line) {
  // Cleared before the line is queued, so a client that answers the last line with a new GEN at
  // once is not told that one is still in flight.
  c.busy.store(false);
  // When the last line cannot be queued, the shutdown ends the reader's receive and with it the
  // connection.
  if (!c.out.put_last(line)) os::shutdown_both(c.sock);
}

void Server::write_conn(Conn& c) {
  std::string line;
  while (c.out.next(line)) {
    // A client that reads nothing blocks this write until the socket's send
    // time-out; only this connection waits for it.
    if (!os::send_all(c.sock, line.data(), line.size())) {
      log_("%s serve: conn %llu: a reply could not be sent (%s); closing the connection\n", os::local_timestamp(),
          (unsigned long long)c.id, os::socket_error_text(os::socket_last_error()).c_str());
      c.out.fail();
      // Wakes the reader, which may be blocked in a receive and does the teardown.
      os::shutdown_both(c.sock);
      return;
    }
    c.out.sent(line.size());
  }
}

void Server::progress_idle() {
  // Phase and stamp change under one lock, and the snap command copies under it too, so it never
  // sees one without the other.
  std::lock_guard<std::mutex> lk(progress_mu_);
  progress_.phase = 0;
  progress_.stamp_ms = now_ms();
}

// ---------------------------------------------------------------- connection

void Server::serve_conn(os::Socket sock) {
  // Lives on this thread's stack, and the writer and the request thread hold references to it, so
  // both are joined before the function returns.
  Conn c(tuning.send_queue_bytes);
  c.sock = sock;
  c.id = ++conn_counter_;
  std::string rbuf, line;
  std::vector<char> block(65536);
  int unrecognised = 0;
  std::thread worker, writer;
  bool ok = true;
  try {
    writer = std::thread([this, &c] { write_conn(c); });
    while (ok) {
      // The buffer is tried before the socket, since one receive may have brought several lines.
      bool have = pop_line(rbuf, line);
      while (!have) {
        // No newline yet: a pending line past the cap is not a line of this
        // protocol, and the buffer must not grow without bound.
        if (rbuf.size() > tuning.max_pending_line) {
          log_("%s serve: conn %llu: over %zu bytes without a newline; closing the connection\n",
              os::local_timestamp(), (unsigned long long)c.id, tuning.max_pending_line);
          ok = false;
          break;
        }
        const int64_t n = os::recv_some(sock, block.data(), block.size());
        if (n <= 0) {
          ok = false;
          break;
        }
        rbuf.append(block.data(), size_t(n));
        have = pop_line(rbuf, line);
      }
      if (!ok) break;
      const Cmd cmd = classify(line);
      if (cmd == Cmd::gen)
        ok = handle_gen(c, rbuf, line, worker);
      else if (cmd == Cmd::unknown)
        ok = count_unrecognised(c, ++unrecognised);
      else if (cmd != Cmd::empty)
        ok = answer(c, cmd, line);
    }
  } catch (const std::exception& e) {
    log_("%s serve: conn %llu: %s; closing the connection\n", os::local_timestamp(), (unsigned long long)c.id,
        e.what());
  }
  // The cancel comes before the join so that a running request ends early, and the queue is
  // finished only after the join, so that request's last line still gets into it.
  c.cancel.store(true);
  if (worker.joinable()) worker.join();
  // The writer sends what is queued (a cancelled request's last line), then ends.
  c.out.finish();
  if (writer.joinable()) writer.join();
  sched_.forget_owner(c.id);
  // The last use of the server's state: stop() returns once the count drops.
  log_("%s serve: client disconnected\n", os::local_timestamp());
  {
    // Removing and closing under one lock keeps stop() from shutting down a descriptor that is
    // already closed or reused.
    std::lock_guard<std::mutex> lk(conns_mu_);
    conns_.erase(sock);
    os::close_socket(sock);
    --live_threads_;
    // Notified with the lock still held: once the count is zero and the lock is free, the server
    // may be destroyed together with this condition variable.
    conns_cv_.notify_all();
  }
}

bool Server::count_unrecognised(Conn& c, int count) {
  const Unrecognised a = unrecognised_action(count);
  if (a != Unrecognised::quiet)
    log_("%s serve: conn %llu: %d unrecognized lines (desynced stream?)%s\n", os::local_timestamp(),
         (unsigned long long)c.id, count, a == Unrecognised::log_and_close ? "; closing the connection" : "");
  return a != Unrecognised::log_and_close;
}

InfoFields Server::info_fields() {
  InfoFields f;
  f.mtp = facts_.mtp;
  f.maxctx = eng_.maxctx();
  const int d = drafter_from_text(env_.find("TOLVEX_DRAFTER"));
  // -1 means that no drafter is set: the mode is then 1 with a draft head and 0 without one.
  f.default_mode = d == -1 ? (facts_.mtp ? 1 : 0) : d;
  f.slots = int32_t(sched_.slot_count());
  // A shared pool counts 256 tokens a page, so 100 pages report 25600. Without a pool the model's
  // own figure is used, and failing that every slot at full context.
  f.kv_tokens = eng_.pool_pages() > 0   ? int64_t(eng_.pool_pages()) * 256
                : facts_.kv_tokens > 0 ? facts_.kv_tokens
                                       : int64_t(sched_.slot_count()) * eng_.maxctx();
  return f;
}

// The short commands; false when the reply could not be sent.
bool Server::answer(Conn& c, Cmd cmd, const std::string& line) {
  switch (cmd) {
    case Cmd::ping:
      return send_line(c, pong_line());
    case Cmd::info:
      return send_line(c, info_line(info_fields()));
    case Cmd::mem: {
      MemStats st;
      (void)mem_stats(st);
      return send_line(c, mem_line(st));
    }
    case Cmd::snap: {
      Progress p;
      {
        // Copied out so that the lock is not held while the reply is sent.
        std::lock_guard<std::mutex> lk(progress_mu_);
        p = progress_;
      }
      return send_line(c, snap_line(p));
    }
    case Cmd::kvsync: {
      if (!prefixes_.snapshots_on()) return send_line(c, kvsync_off_line());
      // Waits until every queued file is written and no request is in flight.
      const kvsnap::SyncReport k = prefixes_.sync();
      return send_line(c, kvsync_line(k.checkpoints, k.pages, k.mtp_sections, k.total_bytes));
    }
    case Cmd::x: {
      std::istringstream in(line);
      std::string w;
      long long id = 0;
      in >> w;
      // A missing or malformed id is taken as 0.
      if (!(in >> id)) id = 0;
      // A match with the running request only raises its flag, and the reply is left to that
      // request's last line. Any other id is answered at once.
      if (c.busy.load() && c.req_id.load() == id) {
        c.cancel.store(true);
        return true;
      }
      return send_line(c, cancel_line(id));
    }
    default:
      return true;
  }
}

// Returns false when the connection must close. `rbuf` comes along because the bytes after the
// line may already hold image frames.
bool Server::handle_gen(Conn& c, std::string& rbuf, const std::string& line, std::thread& worker) {
  GenLimits lim;
  lim.maxctx = eng_.maxctx();
  lim.vocab = eng_.vocab();
  lim.default_mode = default_mode_;
  GenReq r = parse_gen(line, lim);

  const char* reason = nullptr;
  if (r.bad)
    reason = r.bad_reason ? r.bad_reason : "malformed or unsupported GEN line";
  else if (exceeds_maxctx(r, lim.maxctx))
    reason = "prompt + max_tokens exceeds maxctx";
  else if (first_bad_prompt_id(r.prompt, lim.vocab) >= 0)
    reason = "prompt id outside the vocabulary";
  if (reason) {
    log_("%s serve: req %lld rejected before dispatch: %s (ids %zu, max_tokens %d, maxctx %d, vimg %d)\n",
        os::local_timestamp(), (long long)r.id, reason, std::max(r.declared_prompt, r.prompt.size()), r.max_tokens,
        lim.maxctx, r.vimg);
    // A rejected request's frames are still read, and dropped, or their bytes would be taken for
    // command lines.
    if (r.vimg > 0 && !read_frames(c, rbuf, r, nullptr, nullptr)) return false;
    if (!send_line(c, error_line(r))) return false;
    // A malformed line without a frame count does not tell whether binary data follows, so the
    // next line's start is unknown.
    if (r.bad && r.vimg <= 0) {
      log_("%s serve: conn %llu: closing after an undrainable rejected GEN\n", os::local_timestamp(),
          (unsigned long long)c.id);
      return false;
    }
    return true;
  }
  std::vector<std::vector<float>> images;
  FrameHold frames(frames_);
  // Read before the busy check, so that a GEN refused there leaves the stream at the start of the
  // next line.
  if (r.vimg > 0 && !read_frames(c, rbuf, r, &images, &frames)) return false;
  if (c.busy.load()) {
    log_("serve: req %lld rejected: another GEN is in flight on this connection\n", (long long)r.id);
    return send_line(c, error_line(r));
  }
  // The last request is no longer busy, but its thread may still be finishing. Assigning to a
  // joinable std::thread would end the process.
  if (worker.joinable()) worker.join();
  // Reset only after the join, so the previous request cannot lose a cancel meant for it.
  c.cancel.store(false);
  c.req_id.store(r.id);
  // Set before the thread starts, so a GEN or cancel read right after this one already sees the
  // request.
  c.busy.store(true);
  // Built now because `r` is moved into the thread's closure and is no longer usable if the start
  // fails.
  const std::string err = error_line(r);
  try {
    worker = std::thread([this, &c, req = std::move(r), imgs = std::move(images), fr = std::move(frames)]() mutable {
      gen_one(c, std::move(req), std::move(imgs), std::move(fr));
    });
  } catch (const std::exception& e) {
    log_("%s serve: cannot start the request thread (%s)\n", os::local_timestamp(), e.what());
    c.busy.store(false);
    return send_line(c, err);
  }
  return true;
}

bool Server::recv_exact(Conn& c, std::string& rbuf, char* dst, size_t n) {
  // Bytes already buffered go first: with 10 of 16 wanted bytes in rbuf, only 6 come from the
  // socket. A null `dst` drops the bytes.
  const size_t take = std::min(n, rbuf.size());
  if (take) {
    if (dst) std::memcpy(dst, rbuf.data(), take);
    rbuf.erase(0, take);
  }
  size_t got = take;
  char scratch[65536];
  while (got < n) {
    char* to = dst ? dst + got : scratch;
    // Never asks for more than is left, so the line after the frames stays in the socket for the
    // reader.
    const size_t want = dst ? n - got : std::min(n - got, sizeof scratch);
    const int64_t k = os::recv_some(c.sock, to, want);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

// The image frames after a GEN line, received straight into their float
// arrays when kept. The bytes kept for one request are bounded, and memory
// that cannot be had for a frame ends the connection after the error line.
bool Server::read_frames(Conn& c, std::string& rbuf, const GenReq& r, std::vector<std::vector<float>>* images,
                         FrameHold* hold) {
  // Bounds each receive, not the whole transfer. It is lifted again after the loop, because an
  // idle connection may wait for its next line without limit.
  os::set_receive_timeout(c.sock, tuning.frame_timeout_ms);
  bool ok = true, too_big = false, no_memory = false, server_full = false;
  uint64_t total = 0;
  for (int32_t i = 0; i < r.vimg && ok; ++i) {
    unsigned char h[16];
    if (!recv_exact(c, rbuf, reinterpret_cast<char*>(h), sizeof h)) {
      ok = false;
      break;
    }
    uint32_t magic = 0, n = 0;
    uint64_t bytes = 0;
    std::memcpy(&magic, h, 4);
    std::memcpy(&n, h + 4, 4);
    std::memcpy(&bytes, h + 8, 8);
    // The byte count must agree with the patch count, and 65536 patches cap one frame at 402653184
    // bytes before anything is allocated.
    if (magic != kFrameMagic || n < 1 || n > 65536 || bytes != uint64_t(n) * kPatchBytes) {
      ok = false;
      break;
    }
    total += bytes;
    // Applies only to frames that are kept; dropped ones pass through a fixed scratch buffer.
    if (images && total > tuning.max_frame_bytes) {
      ok = false;
      too_big = true;
      break;
    }
    // Counted before the allocation, so the connections together cannot allocate past the server's
    // bound first.
    if (hold && !hold->take(bytes)) {
      ok = false;
      server_full = true;
      break;
    }
    char* dst = nullptr;
    if (images) {
      try {
        images->emplace_back(size_t(bytes / 4));
        // The pointer is used up within this pass, before another frame can be added to the list.
        dst = reinterpret_cast<char*>(images->back().data());
      } catch (const std::bad_alloc&) {
        ok = false;
        no_memory = true;
        break;
      }
    }
    ok = recv_exact(c, rbuf, dst, size_t(bytes));
  }
  os::set_receive_timeout(c.sock, 0);
  if (!ok) {
    // The arrays go before their bytes are given back, so the server's count does not fall ahead
    // of the memory.
    if (images) {
      images->clear();
      images->shrink_to_fit();
    }
    if (hold) hold->release();
    if (server_full)
      log_("vision: req %lld: image frames of all connections would exceed %llu bytes; dropping the connection\n",
          (long long)r.id, (unsigned long long)frames_.cap());
    else if (too_big)
      log_("vision: req %lld: image frames exceed %llu bytes; dropping the connection\n", (long long)r.id,
          (unsigned long long)tuning.max_frame_bytes);
    else if (no_memory)
      log_("vision: req %lld: no memory for its image frames; dropping the connection\n", (long long)r.id);
    else
      log_("vision: frame read failed for req %lld (timeout/short/garbled); dropping the connection\n",
          (long long)r.id);
    // The caller closes the connection after this line, since the position in the stream is lost.
    send_line(c, error_line(r));
  }
  return ok;
}

// Blocks until the server is stopped; a failed open returns its code at once, and the destructor
// cleans up in both cases.
int serve_listen(Engine& eng, const ModelFacts& facts, const std::string& host, int port, const os::EnvSource& env,
                 FILE* log, os::Socket bound) {
  if (facts.model) rckpt_configure(rckpt_cfg_from(engine_switches(), read_snap_switches(env)));
  Server s(eng, facts, env, log);
  const int st = s.open(host, port, bound);
  if (st != 0) return st;
  // Pinned buffers for the checkpoints, made in the background (the draft
  // head's KV section lies after the decoder's).
  if (facts.model) rckpt_prewarm_start(*facts.model, facts.model->kv_layers > facts.model->hp.n_layers / 4);
  s.run();
  return 0;
}

}  // namespace tolvex::serve
