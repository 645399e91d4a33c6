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

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameMagic = 0x56494D31u;
constexpr uint64_t kPatchBytes = 1536 * 4;

// The slot held by the calling request thread, -1 when none: the turn hooks,
// called from model code on that thread, read it.
thread_local int t_my_slot = -1;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

int parallel_slots(const char* text) {
  if (!text) return 1;
  const long v = std::atol(text);
  if (v < 2) return 1;
  return int(std::min<long>(v, 8));
}

bool parse_kv_reserve(const char* text, int32_t& out) {
  if (!text) {
    out = 4096;
    return true;
  }
  if (!*text || !(*text >= '0' && *text <= '9')) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v > 2147483647ull) return false;
  out = int32_t(v);
  return true;
}

uint64_t image_hash(const std::vector<std::vector<float>>& arrays, size_t limit) {
  const size_t n = std::min(arrays.size(), limit);
  if (n == 0) return 0;
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(arrays[i].data());
    for (size_t k = 0; k < arrays[i].size() * sizeof(float); ++k) {
      h ^= p[k];
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

int accept_backoff_ms(int error) {
  // Out of descriptors or memory: the failure repeats until something is
  // released, so wait a little instead of spinning.
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ? 100 : 0;
}

struct Server::Conn {
  explicit Conn(size_t queue_bytes) : out(queue_bytes) {}
  os::Socket sock = os::kNoSocket;
  uint64_t id = 0;
  Outbox out;  // every line to the client, sent by the connection's writer
  std::atomic<bool> cancel{false};
  std::atomic<bool> busy{false};
  std::atomic<int64_t> req_id{0};
};

Server::Server(Engine& eng, const ModelFacts& facts, const os::EnvSource& env, FILE* log)
    : eng_(eng), facts_(facts), env_(env), log_(log) {
  start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  // The default decode mode of GEN lines is read once and kept.
  default_mode_ = drafter_from_text(env_.find("TOLVEX_DRAFTER"));
}

Server::~Server() {
  stop();
  // The hooks name this server: they leave the engine with it.
  if (hooks_on_) eng_.set_slot_hooks(SlotHooks{});
  if (facts_.model) facts_.model->hooks.progress_hook = nullptr;
  // The writer finishes what is queued; the checkpoints hold pages of this
  // server's model.
  kvsnap_close(store_);
  if (facts_.model) rckpt_clear();
  if (listener_ != os::kNoSocket) os::close_socket(listener_);
}

void Server::log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(log_mu_);
  std::fputs(buf, log_);
  std::fflush(log_);
}

int Server::open(const std::string& host, int port) {
  if (!parse_kv_reserve(env_.find("TOLVEX_KV_RESERVE_DECODE"), kv_reserve_)) {
    log("serve: TOLVEX_KV_RESERVE_DECODE must be an integer from 0 to %d\n", INT_MAX);
    return 2;
  }
  uint64_t conns = uint64_t(tuning.max_connections), frame_mb = tuning.max_frame_bytes_total >> 20;
  if (!parse_bound(env_.find("TOLVEX_SERVE_MAX_CONNS"), 1, 65536, conns)) {
    log("serve: TOLVEX_SERVE_MAX_CONNS must be an integer from 1 to 65536\n");
    return 2;
  }
  if (const char* t = env_.find("TOLVEX_SERVE_FRAME_MB")) {
    if (!parse_bound(t, 1, uint64_t(1) << 30, frame_mb)) {
      log("serve: TOLVEX_SERVE_FRAME_MB must be an integer from 1 to 1073741824\n");
      return 2;
    }
    tuning.max_frame_bytes_total = frame_mb << 20;
  }
  tuning.max_connections = int(conns);
  frames_.set_cap(tuning.max_frame_bytes_total);
  os::Ipv4 addr;
  if (static_cast<unsigned>(port) > 65535u || !os::parse_ipv4(host.c_str(), addr)) {
    log("serve: invalid IPv4 listen address %s:%d\n", host.c_str(), port);
    return 1;
  }
  const os::Socket s = os::tcp_socket();
  if (s == os::kNoSocket) {
    log("serve: socket failed: WSA error %d\n", os::socket_last_error());
    return 1;
  }
  os::set_reuse_address(s);
  if (!os::bind_ipv4(s, addr, uint16_t(port)) || !os::listen_on(s, 16)) {
    log("serve: bind/listen failed on %s:%d: WSA error %d\n", host.c_str(), port, os::socket_last_error());
    os::close_socket(s);
    return 1;
  }
  listener_ = s;
  port_ = os::local_port(s);

  // Sequence slots: one model shared by up to 8 sequences through the paged
  // KV pool, each request taking turns on the device.
  SlotSetup st;
  st.slots = parallel_slots(env_.find("TOLVEX_PARALLEL"));
  const char* cp = env_.find("TOLVEX_CONC_PREFILL");
  st.lend = !(cp && std::strcmp(cp, "0") == 0);
  if (const char* q = env_.find("TOLVEX_CONC_PREFILL_QUANTUM_MS")) st.quantum_ms = float(std::atof(q));
  if (const char* rm = env_.find("TOLVEX_CONC_RMAX")) st.rmax = int32_t(std::atol(rm));
  snap_sw_ = read_snap_switches(env_);
  prof_ = env_.find("TOLVEX_PROF") != nullptr;
  if (const char* ct = env_.find("TOLVEX_CKPT_TOKENS")) ckpt_tokens_off_ = std::atoi(ct) == 0;
  const int32_t n = st.slots > 1 ? eng_.init_slots(st, log_) : 1;
  if (n > 1) memory_report("slots");
  slots_.assign(size_t(std::max(n, 1)), ServeSlot{});
  if (n > 1) {
    SlotHooks h;
    h.pool_dry = [this] { return on_pool_dry(); };
    h.round = [this] { turn_round_yield(); };
    h.waiting = [this] { return turn_others_waiting(); };
    h.lend = [this] { turn_lend_yield(); };
    h.chunk = [this] { turn_chunk_yield(); };
    eng_.set_slot_hooks(h);
    hooks_on_ = true;
  }

  // Prompt progress lines come from inside the prefill.
  if (facts_.model)
    facts_.model->hooks.progress_hook = [this](GpuModel& m, int P, int layers) { prompt_progress(m, P, layers); };

  // A supervisor waits for this line: it is flushed at once (log() flushes).
  log("serve: listening on %s:%d (maxctx %d, %d slot%s)\n", host.c_str(), port_, eng_.maxctx(), int(slots_.size()),
      slots_.size() >= 2 ? "s" : "");

  // The on-disk snapshot store (it needs the model's state sections).
  snap_cfg_ = kvsnap::cfg_from(snap_sw_);
  if (!snap_sw_.message.empty()) log("%s", snap_sw_.message.c_str());
  if (!facts_.model) snap_cfg_.dir.clear();
  if (!snap_cfg_.dir.empty()) {
    log("kvsnap: dir %s, cap %.1f GB, min %zu tokens\n", snap_cfg_.dir.c_str(),
        double(snap_cfg_.cap_bytes) / 1073741824.0, size_t(snap_cfg_.min_tokens));
    kvsnap_open_model(store_, snap_cfg_, *facts_.model, facts_.weight_files, facts_.vision_file);
  }
  return 0;
}

void Server::run() {
  while (!stopping_.load()) {
    const os::Socket cs = os::accept_client(listener_);
    if (cs == os::kNoSocket) {
      if (stopping_.load()) break;
      const int backoff = accept_backoff_ms(os::socket_last_error());
      if (backoff > 0) std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
      continue;
    }
    os::set_no_delay(cs);
    // A write to a client that stops reading fails after this; only the
    // connection's writer waits for it.
    os::set_send_timeout(cs, tuning.send_timeout_ms);
    if (tuning.socket_send_buffer > 0) os::set_send_buffer(cs, tuning.socket_send_buffer);
    log("%s serve: client connected\n", os::local_timestamp());
    {
      std::lock_guard<std::mutex> lk(conns_mu_);
      if (stopping_.load()) {
        os::close_socket(cs);
        break;
      }
      if (conns_.size() >= size_t(tuning.max_connections)) {
        // Over the limit: one line (the socket's buffer is empty, so this
        // never waits) and the connection closes.
        log("%s serve: refusing a client: %zu connections open (TOLVEX_SERVE_MAX_CONNS %d)\n",
            os::local_timestamp(), conns_.size(), tuning.max_connections);
        const std::string line = connection_limit_line(tuning.max_connections);
        os::send_all(cs, line.data(), line.size());
        os::close_socket(cs);
        continue;
      }
      conns_.insert(cs);
      ++live_threads_;
    }
    try {
      start_thread([this, cs] { serve_conn(cs); });
    } catch (const std::exception& e) {
      log("%s serve: cannot start a thread for a new client (%s); closing it\n", os::local_timestamp(), e.what());
      {
        std::lock_guard<std::mutex> lk(conns_mu_);
        conns_.erase(cs);
        --live_threads_;
      }
      os::close_socket(cs);
      conns_cv_.notify_all();
    }
  }
}

void Server::stop() {
  if (stopping_.exchange(true)) {
    std::unique_lock<std::mutex> lk(conns_mu_);
    conns_cv_.wait(lk, [&] { return live_threads_ == 0; });
    return;
  }
  if (listener_ != os::kNoSocket) os::shutdown_both(listener_);
  std::unique_lock<std::mutex> lk(conns_mu_);
  for (os::Socket s : conns_) os::shutdown_both(s);
  conns_cv_.wait(lk, [&] { return live_threads_ == 0; });
}

bool Server::send_line(Conn& c, const std::string& line) { return c.out.put(line, tuning.send_timeout_ms); }

// A request's last line never waits for room: the request holds its slot and
// the GPU turn until it has been queued.
void Server::conn_finish(Conn& c, const std::string& line) {
  c.busy.store(false);
  if (!c.out.put_last(line)) os::shutdown_both(c.sock);
}

void Server::write_conn(Conn& c) {
  std::string line;
  while (c.out.next(line)) {
    // A client that reads nothing blocks this write until the socket's send
    // time-out; only this connection waits for it.
    if (!os::send_all(c.sock, line.data(), line.size())) {
      log("%s serve: conn %llu: a reply could not be sent (%s); closing the connection\n", os::local_timestamp(),
          (unsigned long long)c.id, os::socket_error_text(os::socket_last_error()).c_str());
      c.out.fail();
      os::shutdown_both(c.sock);
      return;
    }
    c.out.sent(line.size());
  }
}

void Server::progress_idle() {
  std::lock_guard<std::mutex> lk(progress_mu_);
  progress_.phase = 0;
  progress_.stamp_ms = now_ms();
}

// ---------------------------------------------------------------- connection

void Server::serve_conn(os::Socket sock) {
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
      bool have = pop_line(rbuf, line);
      while (!have) {
        // No newline yet: a pending line past the cap is not a line of this
        // protocol, and the buffer must not grow without bound.
        if (rbuf.size() > tuning.max_pending_line) {
          log("%s serve: conn %llu: over %zu bytes without a newline; closing the connection\n",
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
      switch (classify(line)) {
        case Cmd::empty:
          break;
        case Cmd::unknown: {
          ++unrecognised;
          const Unrecognised a = unrecognised_action(unrecognised);
          if (a != Unrecognised::quiet)
            log("%s serve: conn %llu: %d unrecognized lines (desynced stream?)%s\n", os::local_timestamp(),
                (unsigned long long)c.id, unrecognised, a == Unrecognised::log_and_close ? "; closing the connection" : "");
          if (a == Unrecognised::log_and_close) ok = false;
          break;
        }
        case Cmd::ping:
          ok = send_line(c, pong_line());
          break;
        case Cmd::info: {
          InfoFields f;
          f.mtp = facts_.mtp;
          f.maxctx = eng_.maxctx();
          const int d = drafter_from_text(env_.find("TOLVEX_DRAFTER"));
          f.default_mode = d == -1 ? (facts_.mtp ? 1 : 0) : d;
          f.slots = int32_t(slots_.size());
          f.kv_tokens = eng_.pool_pages() > 0   ? int64_t(eng_.pool_pages()) * 256
                        : facts_.kv_tokens > 0 ? facts_.kv_tokens
                                               : int64_t(slots_.size()) * eng_.maxctx();
          ok = send_line(c, info_line(f));
          break;
        }
        case Cmd::mem: {
          MemStats st;
          (void)mem_stats(st);
          ok = send_line(c, mem_line(st));
          break;
        }
        case Cmd::snap: {
          Progress p;
          {
            std::lock_guard<std::mutex> lk(progress_mu_);
            p = progress_;
          }
          ok = send_line(c, snap_line(p));
          break;
        }
        case Cmd::kvsync:
          if (snap_cfg_.dir.empty()) {
            ok = send_line(c, kvsync_off_line());
          } else {
            // Waits until every queued file is written and no request is in flight.
            const kvsnap::SyncReport k = kvsnap_sync(store_);
            ok = send_line(c, kvsync_line(k.checkpoints, k.pages, k.mtp_sections, k.total_bytes));
          }
          break;
        case Cmd::x: {
          std::istringstream in(line);
          std::string w;
          long long id = 0;
          in >> w;
          if (!(in >> id)) id = 0;
          if (c.busy.load() && c.req_id.load() == id)
            c.cancel.store(true);
          else
            ok = send_line(c, cancel_line(id));
          break;
        }
        case Cmd::gen:
          ok = handle_gen(c, rbuf, line, worker);
          break;
      }
    }
  } catch (const std::exception& e) {
    log("%s serve: conn %llu: %s; closing the connection\n", os::local_timestamp(), (unsigned long long)c.id,
        e.what());
  }
  c.cancel.store(true);
  if (worker.joinable()) worker.join();
  // The writer sends what is queued (a cancelled request's last line), then ends.
  c.out.finish();
  if (writer.joinable()) writer.join();
  {
    std::lock_guard<std::mutex> lk(slots_mu_);
    for (ServeSlot& s : slots_)
      if (s.owner == c.id) s.owner = 0;
  }
  // The last use of the server's state: stop() returns once the count drops.
  log("%s serve: client disconnected\n", os::local_timestamp());
  {
    std::lock_guard<std::mutex> lk(conns_mu_);
    conns_.erase(sock);
    os::close_socket(sock);
    --live_threads_;
    conns_cv_.notify_all();
  }
}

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
    log("%s serve: req %lld rejected before dispatch: %s (ids %zu, max_tokens %d, maxctx %d, vimg %d)\n",
        os::local_timestamp(), (long long)r.id, reason, std::max(r.declared_prompt, r.prompt.size()), r.max_tokens,
        lim.maxctx, r.vimg);
    if (r.vimg > 0 && !read_frames(c, rbuf, r, nullptr, nullptr)) return false;
    if (!send_line(c, error_line(r))) return false;
    if (r.bad && r.vimg <= 0) {
      log("%s serve: conn %llu: closing after an undrainable rejected GEN\n", os::local_timestamp(),
          (unsigned long long)c.id);
      return false;
    }
    return true;
  }
  std::vector<std::vector<float>> images;
  FrameHold frames(frames_);
  if (r.vimg > 0 && !read_frames(c, rbuf, r, &images, &frames)) return false;
  if (c.busy.load()) {
    log("serve: req %lld rejected: another GEN is in flight on this connection\n", (long long)r.id);
    return send_line(c, error_line(r));
  }
  if (worker.joinable()) worker.join();
  c.cancel.store(false);
  c.req_id.store(r.id);
  c.busy.store(true);
  const std::string err = error_line(r);
  try {
    worker = std::thread([this, &c, req = std::move(r), imgs = std::move(images), fr = std::move(frames)]() mutable {
      gen_one(c, std::move(req), std::move(imgs), std::move(fr));
    });
  } catch (const std::exception& e) {
    log("%s serve: cannot start the request thread (%s)\n", os::local_timestamp(), e.what());
    c.busy.store(false);
    return send_line(c, err);
  }
  return true;
}

bool Server::recv_exact(Conn& c, std::string& rbuf, char* dst, size_t n) {
  const size_t take = std::min(n, rbuf.size());
  if (take) {
    if (dst) std::memcpy(dst, rbuf.data(), take);
    rbuf.erase(0, take);
  }
  size_t got = take;
  char scratch[65536];
  while (got < n) {
    char* to = dst ? dst + got : scratch;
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
    if (magic != kFrameMagic || n < 1 || n > 65536 || bytes != uint64_t(n) * kPatchBytes) {
      ok = false;
      break;
    }
    total += bytes;
    if (images && total > tuning.max_frame_bytes) {
      ok = false;
      too_big = true;
      break;
    }
    if (hold && !hold->take(bytes)) {
      ok = false;
      server_full = true;
      break;
    }
    char* dst = nullptr;
    if (images) {
      try {
        images->emplace_back(size_t(bytes / 4));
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
    if (images) {
      images->clear();
      images->shrink_to_fit();
    }
    if (hold) hold->release();
    if (server_full)
      log("vision: req %lld: image frames of all connections would exceed %llu bytes; dropping the connection\n",
          (long long)r.id, (unsigned long long)frames_.cap());
    else if (too_big)
      log("vision: req %lld: image frames exceed %llu bytes; dropping the connection\n", (long long)r.id,
          (unsigned long long)tuning.max_frame_bytes);
    else if (no_memory)
      log("vision: req %lld: no memory for its image frames; dropping the connection\n", (long long)r.id);
    else
      log("vision: frame read failed for req %lld (timeout/short/garbled); dropping the connection\n",
          (long long)r.id);
    send_line(c, error_line(r));
  }
  return ok;
}

// ---------------------------------------------------------------- turns

void Server::check_slot_aborted() {
  const int me = t_my_slot;
  if (me < 0) return;
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lk(slots_mu_);
    aborted = slots_[size_t(me)].aborted != 0;
  }
  if (aborted) throw KvOverflow("aborted: KV pool needed by an earlier request");
}

void Server::turn_round_yield() {
  const int me = t_my_slot;
  if (me < 0) return;
  if (turn_.waiting() >= 1) {
    turn_.pass();
    turn_.take();
    eng_.bind_slot(me);
  }
  check_slot_aborted();
}

bool Server::turn_others_waiting() { return turn_.others_waiting(); }

void Server::turn_lend_yield() {
  const int me = t_my_slot;
  if (me < 0) return;
  g_gpu_lenders.fetch_add(1);
  turn_.pass();
  turn_.take();
  g_gpu_lenders.fetch_sub(1);
  eng_.bind_slot(me);
  check_slot_aborted();
}

void Server::turn_chunk_yield() {
  const int me = t_my_slot;
  if (me < 0) return;
  turn_.pass();
  turn_.take();
  eng_.bind_slot(me);
  check_slot_aborted();
}

// Called from model code on the thread that holds the turn, when the KV pool
// has no free page left and the checkpoint store had nothing to give back.
bool Server::on_pool_dry() {
  const int me = t_my_slot;
  if (me < 0) return false;
  std::lock_guard<std::mutex> lk(slots_mu_);
  std::vector<int32_t> pages(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) pages[i] = eng_.slot_pages(int32_t(i));
  const PoolDryVictim v = pool_dry_victim(slots_, pages, me);
  if (v.kind == VictimKind::none) throw KvOverflow("KV pool exhausted: concurrent contexts exceed the shared pool");
  ServeSlot& vs = slots_[size_t(v.slot)];
  if (v.kind == VictimKind::idle)
    log("%s [kvpage] pool dry: dropped idle slot %d (%zu tokens, %d pages)\n", os::local_timestamp(), v.slot,
        vs.live.size(), pages[size_t(v.slot)]);
  else
    log("%s [kvpage] pool dry: aborting the later request on slot %d (%d pages) for slot %d\n",
        os::local_timestamp(), v.slot, pages[size_t(v.slot)], me);
  eng_.bind_slot(v.slot);
  eng_.reset_state();
  eng_.clear_run_flags();
  eng_.bind_slot(me);
  vs.live.clear();
  vs.mtp_live = 0;
  if (v.kind == VictimKind::later) vs.aborted = 1;
  return true;
}

void Server::slot_release(int slot) {
  t_my_slot = -1;
  {
    std::lock_guard<std::mutex> lk(slots_mu_);
    ServeSlot& s = slots_[size_t(slot)];
    s.busy = 0;
    s.reserved_pages = 0;
    s.lru_stamp = ++lru_clock_;
  }
  slots_cv_.notify_all();
  turn_.pass();
}

// ---------------------------------------------------------------- request

namespace {

// The closest live sequence to a prompt that no slot continues, for the log.
std::string closest_prefix_note(const std::vector<ServeSlot>& slots, const std::vector<int32_t>& prompt, int chosen,
                                int64_t id) {
  const ServeSlot& c = slots[size_t(chosen)];
  if (!c.live.empty() && c.live.size() < prompt.size() && std::equal(c.live.begin(), c.live.end(), prompt.begin()))
    return {};
  int best = -1;
  size_t best_m = 0;
  for (int i = 0; i < int(slots.size()); ++i) {
    const ServeSlot& s = slots[size_t(i)];
    if ((s.busy && i != chosen) || s.live.empty()) continue;
    size_t m = 0;
    while (m < s.live.size() && m < prompt.size() && s.live[m] == prompt[m]) ++m;
    if (best < 0 || m > best_m) {
      best = i;
      best_m = m;
    }
  }
  if (best < 0) return {};
  const ServeSlot& s = slots[size_t(best)];
  std::string why;
  if (best_m >= s.live.size() || best_m >= prompt.size()) {
    why = "prompt ends within the live tokens";
  } else {
    why = "first mismatch at " + std::to_string(best_m) + ": live";
    for (size_t k = best_m; k < s.live.size() && k < best_m + 4; ++k) why += " " + std::to_string(s.live[k]);
    why += " vs prompt";
    for (size_t k = best_m; k < prompt.size() && k < best_m + 4; ++k) why += " " + std::to_string(prompt[k]);
  }
  char head[256];
  std::snprintf(head, sizeof head, "%s req %lld: no live prefix; closest slot %d matches %zu of %zu live tokens (prompt %zu), ",
                os::local_timestamp(), (long long)id, best, best_m, s.live.size(), prompt.size());
  return head + why + "\n";
}

}  // namespace

int Server::admit(Conn& c, GenReq& r) {
  std::unique_lock<std::mutex> lk(slots_mu_);
  // The queue place and the GPU turn are given back on every way out,
  // exceptions included, unless the request is admitted (its slot then holds
  // the turn until it is released).
  QueuePlace place(lk, admission_, slots_cv_, ++admit_counter_);
  TurnHold turn(turn_);
  int slot = -1;
  for (;;) {
    AdmitView v;
    v.cancelled = c.cancel.load();
    v.at_head = place.at_head();
    v.free_slot = v.at_head && !v.cancelled ? slot_choose(slots_, r.prompt) : -1;
    const AdmitStep step = admit_step(v);
    if (step == AdmitStep::cancelled) {
      place.leave();
      lk.unlock();
      turn.pass();
      conn_finish(c, cancel_line(r.id));
      return -1;
    }
    if (step == AdmitStep::wait) {
      if (turn.held()) {
        // The slot went to another request meanwhile: the turn goes back.
        lk.unlock();
        turn.pass();
        lk.lock();
        continue;
      }
      slots_cv_.wait_for(lk, std::chrono::milliseconds(50));
      continue;
    }
    if (!turn.held()) {
      // The turn is waited for without the table's lock.
      lk.unlock();
      turn.take();
      lk.lock();
      if (on_admission_turn) on_admission_turn();
      continue;  // cancel and the slot are looked at again with the turn held
    }
    slot = v.free_slot;
    break;
  }
  // The page budget of a shared pool: the request must fit beside the
  // running ones, or it would only push them out.
  if (slots_.size() >= 2 && eng_.pool_pages() > 0) {
    std::vector<int32_t> pages(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) pages[i] = eng_.slot_pages(int32_t(i));
    const PageBudget b = page_budget(slots_, pages, slot, r.prompt, r.max_tokens, kv_reserve_, eng_.maxctx(),
                                     eng_.pool_pages());
    if (!b.fits()) {
      log("%s req %lld rejected at admission: needs %d pages (%zu prompt tokens + %d reserved decode), only %lld of "
          "%d pool pages available to it\n",
          os::local_timestamp(), (long long)r.id, b.needed, r.prompt.size(), b.reserve, (long long)b.available,
          eng_.pool_pages());
      place.leave();
      lk.unlock();
      turn.pass();
      log("%s serve: req %lld failed: KV pool cannot fit it alongside the running request(s)\n",
          os::local_timestamp(), (long long)r.id);
      conn_finish(c, error_line(r));
      return -1;
    }
    slots_[size_t(slot)].reserved_pages = b.need_pages;
  }
  const std::string note = closest_prefix_note(slots_, r.prompt, slot, r.id);
  if (!note.empty()) log("%s", note.c_str());
  // From here nothing throws: the slot is committed and holds the turn.
  place.leave();
  ServeSlot& s = slots_[size_t(slot)];
  s.busy = 1;
  s.aborted = 0;
  s.admit_seq = ++admit_stamp_;
  turn.hand_to_slot();
  return slot;
}

void Server::gen_one(Conn& c, GenReq r, std::vector<std::vector<float>> images, FrameHold frames) {
  const long long id = (long long)r.id;
  // KVSYNC waits for requests in flight; every way out lowers the count.
  kvsnap_add_inflight(store_);
  struct Inflight {
    kvsnap::Store& st;
    ~Inflight() { kvsnap_release_inflight(st); }
  } inflight{store_};
  try {
    // Image checks, before any slot or model work.
    if (r.vimg >= 1) {
      const char* why = nullptr;
      if (!facts_.vision || !facts_.model || !facts_.stage_images)
        why = "vision tower not loaded (start the engine with --vision-tower <sidecar.zrw>)";
      else if (size_t(r.vimg) != r.mrope.size() || images.size() != r.mrope.size())
        why = "VIMG frame count != MROPE grid count";
      else
        for (size_t i = 0; i < r.mrope.size() && !why; ++i) {
          const Grid& g = r.mrope[i];
          if (g.t != 1 || int64_t(g.h) * g.w * 1536 != int64_t(images[i].size()))
            why = "patches/grid size mismatch (or t != 1)";
        }
      if (why) {
        log("vision: req %lld rejected: %s\n", id, why);
        conn_finish(c, error_line(r));
        return;
      }
    } else if (r.mrope.empty()) {
      for (size_t i = 0; i < r.prompt.size(); ++i)
        if (r.prompt[i] == facts_.image_token || r.prompt[i] == facts_.video_token) {
          log("vision: req %lld rejected: image placeholder id %d at prompt pos %zu without MROPE/VIMG\n", id,
              r.prompt[i], i);
          conn_finish(c, error_line(r));
          return;
        }
    }
    // Mode 1 without a draft head is refused before any slot is taken.
    RouteInput ri;
    ri.mode = r.mode;
    ri.sample = r.sample;
    ri.mtp_loaded = facts_.mtp;
    ri.mtp_usable = facts_.mtp;
    if (choose_route(ri).route == GenRoute::error) {
      conn_finish(c, error_line(r));
      return;
    }

    const int slot = admit(c, r);
    if (slot < 0) return;
    // Every way out from here releases the slot and passes the turn on.
    struct Release {
      Server& sv;
      int slot;
      ~Release() { sv.slot_release(slot); }
    } release{*this, slot};

    // The pool-dry handler and the turn hooks read the thread's slot.
    t_my_slot = slot;
    bool aborted = false;
    try {
      eng_.bind_slot(slot);
      {
        std::lock_guard<std::mutex> lk(slots_mu_);
        ServeSlot& s = slots_[size_t(slot)];
        aborted = s.aborted != 0;
        // One slot: a prefix is never carried across connections.
        if (slots_.size() == 1 && s.owner != c.id) {
          s.live.clear();
          s.mtp_live = 0;
        }
        s.owner = c.id;
        if (aborted) {
          s.live.clear();
          s.mtp_live = 0;
        }
      }
      if (aborted) {
        log("%s serve: req %lld aborted: KV pool needed by an earlier request\n", os::local_timestamp(), id);
        conn_finish(c, error_line(r));
        return;
      }
      if (slots_.size() > 1)
        log("%s req %lld -> slot %d (%zu live tokens)\n", os::local_timestamp(), id, slot,
            slots_[size_t(slot)].live.size());
      generate(c, r, slot, images, frames);
      return;
    } catch (const std::exception& e) {
      log("%s serve: req %lld failed: %s\n", os::local_timestamp(), id, e.what());
    } catch (...) {
      log("%s serve: req %lld failed: unknown exception\n", os::local_timestamp(), id);
    }
    // The request failed with the turn held: its slot's state is undefined,
    // so the slot starts over.
    try {
      eng_.bind_slot(slot);
      eng_.reset_state();
      eng_.clear_run_flags();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lk(slots_mu_);
      slots_[size_t(slot)].live.clear();
      slots_[size_t(slot)].mtp_live = 0;
    }
    conn_finish(c, error_line(r));
    progress_idle();
  } catch (...) {
    // Nothing a request meets may end the process; the client hears of it.
    log("%s serve: req %lld failed\n", os::local_timestamp(), id);
    conn_finish(c, error_line(r));
    progress_idle();
  }
}

// The decoding state of one request.
struct Server::Decode {
  Conn& c;
  GenReq& r;
  ServeSlot& s;
  std::unordered_set<int32_t> stop;
  Sampler smp;
  std::vector<float> logits;
  int32_t cur = 0;
  float lp = 0.0f;
  int32_t sent = 0;
  bool send_failed = false;
  bool stopped = false;
  Clock::time_point t_decode, last_progress;
  int32_t sent_at_last = 0;
  DriverStats stats;
  bool drafted = false;
  bool chain_mtp = false;  // the chain driver also drafts with the head
  bool head = false;       // the route drafts with the head, which follows the sequence
  std::unordered_set<int32_t> ckpt;  // decode checkpoint ids
  std::vector<kvsnap::Cap> caps;     // snapshot captures, stored when the request ends
  int32_t pending = -1;              // a checkpoint id a driver stopped before
  float pending_lp = 0.0f;

  Decode(Conn& c_, GenReq& r_, ServeSlot& s_) : c(c_), r(r_), s(s_) {}
};

void Server::generate(Conn& c, GenReq& r, int slot, std::vector<std::vector<float>>& images, FrameHold& frames) {
  ServeSlot& s = slots_[size_t(slot)];
  const size_t n = r.prompt.size();
  const long long id = (long long)r.id;

  // The slot's live ids name the state the model holds; a proper prefix of
  // the prompt is kept and only the rest is prefilled.
  GpuModel* m = facts_.model;
  std::vector<MropeTriple> grids;
  for (const Grid& g : r.mrope) grids.push_back({g.t, g.h, g.w});
  const bool has_images = !images.empty();
  const uint64_t img_hash = image_hash(images, images.size());
  int64_t reused = 0;
  if (!s.live.empty() && s.live.size() < n && std::equal(s.live.begin(), s.live.end(), r.prompt.begin())) {
    reused = int64_t(s.live.size());
    // A prompt with images continues the live sequence only when its images
    // are the ones the live sequence holds.
    if (!r.mrope.empty() && m) {
      const std::vector<MropeTriple>& lg = m->seq.mrope.grids;
      bool agree = lg.size() <= grids.size() && std::equal(lg.begin(), lg.end(), grids.begin());
      if (agree) agree = image_hash(images, lg.size()) == m->seq.img_key;
      const bool holds_pad = std::any_of(s.live.begin(), s.live.end(), [&](int32_t x) {
        return x == facts_.image_token || x == facts_.video_token;
      });
      if ((!agree && holds_pad) || env_.find("TOLVEX_VISION_NOCONT")) {
        log("%s vision: req %lld: live prefix %zu not reused (its images differ)\n", os::local_timestamp(), id,
            size_t(reused));
        reused = 0;
      }
    }
  }
  if (reused == 0) {
    s.live.clear();
    s.mtp_live = 0;
    // A stored prefix: the longest in-memory checkpoint the prompt extends.
    if (m && rckpt_enabled()) {
      const auto t0 = Clock::now();
      const int idx =
          rckpt_find_prefix(r.prompt, m->seq.history, has_images, r.mrope.empty() ? nullptr : &grids, img_hash);
      std::vector<int32_t> ids;
      bool mtp = false;
      if (idx >= 0 && rckpt_restore(*m, idx, ids, &mtp)) {
        s.live = std::move(ids);
        s.mtp_live = mtp ? 1 : 0;
        reused = int64_t(s.live.size());
        log("%s rckpt: restored %zu tokens in %.2fs%s\n", os::local_timestamp(), s.live.size(),
            ms_between(t0, Clock::now()) / 1000.0, mtp ? " (mtp live)" : "");
      }
    }
    // Else the longest prefix in the on-disk store.
    if (m && reused == 0 && !snap_cfg_.dir.empty() && n >= 2) {
      if (std::shared_ptr<kvsnap::CkEnt> e = kvsnap_find(store_, r.prompt, has_images, img_hash, grids)) {
        std::vector<int32_t> ids;
        bool mtp = false;
        if (kvsnap_restore(store_, *m, e, r.prompt, ids, &mtp)) {
          s.live = std::move(ids);
          s.mtp_live = mtp ? 1 : 0;
          reused = int64_t(s.live.size());
        } else {
          s.live.clear();
        }
      }
    }
    if (reused == 0) eng_.reset_state();
  }

  // The route: the mode table, then what this build and engine can run.
  RouteInput ri;
  ri.mode = r.mode;
  ri.sample = r.sample;
  ri.mtp_loaded = facts_.mtp;
  ri.mtp_usable = facts_.mtp && (reused == 0 || s.mtp_live);
  ri.nospec = env_.find("TOLVEX_NOSPEC") != nullptr;
  ri.nospec_sample = env_.find("TOLVEX_NOSPEC_SAMPLE") != nullptr;
  const RouteChoice rc = choose_route(ri);
  const GenRoute route = facts_.model ? effective_route(rc.route, driver_table()) : GenRoute::plain;
  // The n-gram modes start from an empty table (the driver indexes the whole
  // history again).
  if (facts_.model && (r.mode == 3 || r.mode == 4)) {
    NgramDrafter& dr = facts_.model->seq.drafter;
    std::fill(dr.table.begin(), dr.table.end(), -1);
    dr.indexed = 0;
  }
  s.mtp_live = 0;

  // M-RoPE positions and the images' embedding rows (image runs inside the
  // reused prefix are not computed again); the frames are freed before the
  // prefill.
  if (r.mrope.empty()) {
    if (m) {
      RopeDev rd = m->rope_dev();
      mrope_reset(m->rope, rd);
    }
  } else {
    std::vector<MropeGrid> eg;
    for (const Grid& g : r.mrope) eg.push_back({g.t, g.h, g.w});
    if (!eng_.build_mrope_positions(r.prompt, eg)) {
      log("vision: req %lld rejected: grids do not cover the image token runs\n", id);
      conn_finish(c, error_line(r));
      progress_idle();
      return;
    }
    if (!images.empty() && !facts_.stage_images(*m, r.prompt, grids, images, int(reused))) {
      conn_finish(c, error_line(r));
      progress_idle();
      return;
    }
  }
  images.clear();
  images.shrink_to_fit();
  frames.release();

  Decode d(c, r, s);
  d.chain_mtp = rc.chain_mtp;
  d.head = m && (route == GenRoute::spec || route == GenRoute::spec_sample || route == GenRoute::chain ||
                 (route == GenRoute::chain_sample && rc.chain_mtp));
  d.stop.insert(r.stop.begin(), r.stop.end());
  // Decode checkpoints at the requested ids (never at a stop id).
  if (m && rckpt_enabled() && !ckpt_tokens_off_)
    for (int32_t x : r.ckpt)
      if (!d.stop.count(x)) d.ckpt.insert(x);
  if (r.sample) {
    d.smp.temp = r.temp;
    d.smp.top_p = r.top_p;
    d.smp.min_p = r.min_p;
    d.smp.top_k = r.top_k;
    d.smp.rng = r.seed;
    d.smp.presence = r.presence;
    d.smp.frequency = r.frequency;
    for (const BiasEntry& b : r.bias) d.smp.bias.push_back({b.token, b.bias});
  }
  const auto t_start = Clock::now();
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.phase = 1;
    progress_.req = uint64_t(r.id);
    progress_.prompt_total = n - size_t(reused);
    progress_.prompt_done = 0;
    progress_.stamp_ms = now_ms();
  }

  // Prefill of the rest of the prompt; its last row gives the first token.
  // While it runs with others waiting, it yields the turn between chunks.
  if (m) {
    m->seq.prog_req = id;
    m->seq.prog_t0 = m->seq.prog_last =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    m->seq.prog_logged = 0;
  }
  eng_.set_prompt_progress(int32_t(n - size_t(reused)));
  // Cut points: the prompt is prefilled in segments ending at them, each end
  // saved as a checkpoint that later prompts sharing the prefix resume from.
  const bool snaps_on = !snap_cfg_.dir.empty();
  std::vector<int64_t> cuts;
  if (m && (rckpt_enabled() || snaps_on)) {
    std::vector<int64_t> want(r.snaps.begin(), r.snaps.end());
    want.push_back(r.snap[1]);
    want.push_back(r.snap[0]);
    for (int64_t x : want)
      if (x > reused && x < int64_t(n) && uint64_t(x) >= snap_sw_.kvsnap_min_tokens) cuts.push_back(x);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }
  // Phase timing (TOLVEX_PROF): the milliseconds since the previous mark,
  // after waiting for the device's queued work.
  auto mark = t_start;
  auto cutprof = [&](const char* label) {
    if (!prof_) return;
    eng_.synchronize();
    const auto now = Clock::now();
    log("cutprof: %-12s %8.1f ms\n", label, ms_between(mark, now));
    mark = now;
  };
  cutprof("pre-cuts");
  int64_t at = reused;
  // A route that drafts with the head keeps it level with the prompt: each
  // prefill piece feeds it its rows, and the row before a piece (the reused
  // prefix's last, a segment's last) is paired with the piece's first token.
  eng_.set_mtp_follow(d.head);
  auto head_joins = [&](int64_t from) {
    if (d.head && from > 0) m->mtp_ingest(m->seq.d_R, r.prompt.data() + from, 1, int(from - 1));
  };
  // The last cut may be taken inside the final prefill instead of ending a
  // segment, so a long prompt keeps its full chunks.
  int64_t inpass_cut = 0;
  if (!cuts.empty() && inpass_choice(m->sw, snap_sw_.cut_inpass, !r.mrope.empty(), m->cut_armed)) {
    inpass_cut = cuts.back();
    cuts.pop_back();
  }
  // Snapshot captures wait in host memory until the request ends; an early
  // end drops them.
  std::vector<kvsnap::Cap>& caps = d.caps;
  for (int64_t cut : cuts) {
    head_joins(at);
    eng_.prefill(r.prompt.data() + at, int32_t(cut - at), int32_t(at), false, true);
    cutprof("seg-prefill");
    s.live.assign(r.prompt.begin(), r.prompt.begin() + cut);
    rckpt_save(*m, s.live, d.head);
    cutprof("rckpt-save");
    if (snaps_on) {
      kvsnap_capture(store_, *m, s.live, d.head, caps);
      cutprof("kvsnap-cap");
    }
    if (hooks_on_) turn_round_yield();
    cutprof("mtp+yield");
    at = cut;
  }
  head_joins(at);
  // Disarmed on every way out: the backup is shared by all slots.
  struct Disarm {
    GpuModel* m;
    bool on = false;
    ~Disarm() {
      if (on) inpass_disarm(*m);
    }
  } disarm{m};
  if (inpass_cut > 0) disarm.on = inpass_arm(*m, int32_t(inpass_cut));
  d.cur = eng_.prefill(r.prompt.data() + at, int32_t(int64_t(n) - at), int32_t(at), true, true);
  cutprof("last-prefill");
  if (disarm.on) {
    const std::vector<int32_t> upto(r.prompt.begin(), r.prompt.begin() + inpass_cut);
    InpassCtx ctx;
    ctx.ids = &upto;
    ctx.store = snaps_on ? &store_ : nullptr;
    ctx.caps = &caps;
    if (inpass_finish(*m, d.head, ctx, id, nullptr) == InpassOutcome::kMissed)
      log("%s cut: in-pass snapshot at %zu missed (req %lld)\n", os::local_timestamp(), size_t(inpass_cut), id);
    disarm.on = false;
    cutprof("cut-save");
  }
  eng_.set_mtp_follow(false);
  eng_.set_prompt_progress(0);
  s.live = r.prompt;
  if (r.sample) {
    eng_.read_logits(d.logits);
    d.smp.probs(d.logits);
    d.cur = d.smp.draw(d.logits, &d.lp, true);
    cutprof("sample");
  }
  const auto t_prefill_end = Clock::now();
  // The post-prefill checkpoint: the next turn of a conversation resumes here.
  if (m) rckpt_save(*m, s.live, d.head);
  d.t_decode = d.last_progress = Clock::now();
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.prompt_done = progress_.prompt_total;
    const double ms = ms_between(t_start, t_prefill_end);
    progress_.prompt_tps = ms > 0 ? double(progress_.prompt_total) * 1000.0 / ms : 0.0;
    progress_.phase = 2;
  }

  if (route == GenRoute::plain)
    decode_plain(d);
  else
    decode_driver(d, int(route));
  // The head's drivers leave it level with the sequence for the next turn.
  if (d.head && !d.send_failed) s.mtp_live = 1;

  if (d.send_failed) {
    // The client is gone or stopped reading: no D line; the slot keeps what
    // the model holds.
    progress_idle();
    c.busy.store(false);
    os::shutdown_both(c.sock);
    return;
  }
  const auto t_end = Clock::now();
  const double prompt_ms = ms_between(t_start, t_prefill_end);
  const double decode_ms = ms_between(d.t_decode, t_end);
  const bool cancelled = c.cancel.load();
  d.stats.reused = reused;
  std::string fin;
  if (cancelled)
    fin = cancel_line(r.id);
  else if (d.drafted && d.stats.rounds > 0)
    fin = done_line_long(r.id, d.stopped, n, d.sent, prompt_ms, decode_ms, d.stats);
  else
    fin = done_line_short(r.id, d.stopped, n, d.sent, prompt_ms, decode_ms, reused);
  conn_finish(c, fin);
  const size_t e = n - size_t(reused);
  log("%s req %lld | prompt eval = %.1f ms / %zu tokens (%.2f ms/token, %.1f tok/s)%s\n", os::local_timestamp(), id,
      prompt_ms, e, e ? prompt_ms / double(e) : 0.0, prompt_ms > 0 ? double(e) * 1000.0 / prompt_ms : 0.0,
      reused > 0 ? " | cached" : "");
  const char* why = cancelled ? "cancel" : d.stopped ? "done" : "length";
  if (d.sent == 0)
    log("%s req %lld | decode eval = no tokens | %s\n", os::local_timestamp(), id, why);
  else
    log("%s req %lld | decode eval = %.1f ms / %d tokens (%.2f ms/token, %.1f tok/s) | %s\n", os::local_timestamp(),
        id, decode_ms, d.sent, decode_ms / d.sent, decode_ms > 0 ? d.sent * 1000.0 / decode_ms : 0.0, why);
  if (d.drafted && d.stats.rounds > 0 && m) {
    // The running figures of the driver's last run.
    const int32_t* live = m->seq.run_stats;
    const int accepted = live[1] - live[0], proposed = live[2];
    const char* drafter = d.stats.kind == 1 ? "mtp" : d.stats.kind == 4 ? "chain" : "ngram";
    log("%s req %lld | draft acceptance = %.3f (%d accepted / %d proposed), mean len = %.2f, drafter %s\n",
        os::local_timestamp(), id, proposed > 0 ? double(accepted) / proposed : 0.0, accepted, proposed,
        double(live[1]) / d.stats.rounds, drafter);
  }
  progress_idle();
  // The sequence the slot holds is kept on disk when long enough, with the
  // pages every capture of this request needs.
  if (m && snaps_on) {
    if (s.live.size() >= snap_cfg_.min_tokens) kvsnap_capture(store_, *m, s.live, s.mtp_live != 0, d.caps);
    kvsnap_capture_pages_for(store_, *m, s.live, d.caps);
  }
}

Server::Sent Server::send_token(Decode& d, int32_t t, float lp, bool in_round) {
  const std::string line = token_line(d.r.id, t, d.r.sample && d.r.logprobs, lp);
  Outbox::Put p = d.c.out.try_put(line);
  if (p == Outbox::Put::full) {
    if (in_round) return Sent::full;
    p = put_without_turn(d, line) ? Outbox::Put::ok : Outbox::Put::closed;
  }
  if (p != Outbox::Put::ok) {
    d.send_failed = true;
    return Sent::failed;
  }
  ++d.sent;
  return Sent::ok;
}

// The client reads slower than the request generates: the request waits for
// room in its connection's queue without the GPU turn, so the others run
// meanwhile; past the send time-out it ends.
bool Server::put_without_turn(Decode& d, const std::string& line) {
  const int me = t_my_slot;
  const bool give = hooks_on_ && me >= 0;
  if (give) turn_.pass();
  const bool ok = d.c.out.put(line, tuning.send_timeout_ms);
  if (give) {
    turn_.take();
    eng_.bind_slot(me);
  }
  if (!ok)
    log("%s serve: req %lld: its client reads no replies (send time-out %d ms); ending the request\n",
        os::local_timestamp(), (long long)d.r.id, tuning.send_timeout_ms);
  if (give) check_slot_aborted();
  return ok;
}

// At most one line a second (the tuning's interval) while a request's prompt
// is processed: tokens of finished chunks plus the current chunk's share of
// the layers done.
void Server::prompt_progress(GpuModel& m, int P, int layers) {
  SeqState& q = m.seq;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (now - q.prog_last < tuning.progress_interval_ms * 1000000 || q.prog_total <= 0) return;
  const int64_t done = q.prog_done + int64_t(P) * layers / std::max(m.hp.n_layers, 1);
  const double elapsed = double(now - q.prog_t0) / 1e9;
  const double since = double(now - q.prog_last) / 1e9;
  const double avg = elapsed > 0 ? double(done) / elapsed : 0.0;
  const double rate = since > 0 ? double(done - q.prog_logged) / since : 0.0;
  log("%s req %lld | prompt processing | n_tokens = %lld/%d (%.0f%%) | t = %.1f s | %.0f tok/s (avg %.0f)\n",
      os::local_timestamp(), (long long)q.prog_req, (long long)done, q.prog_total, double(done) * 100.0 / q.prog_total,
      elapsed, rate, avg);
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.phase = 1;
    progress_.req = uint64_t(q.prog_req);
    progress_.prompt_tps = rate;
    progress_.prompt_done = uint64_t(done);
    progress_.prompt_total = uint64_t(q.prog_total);
    progress_.stamp_ms = now_ms();
  }
  q.prog_last = now;
  q.prog_logged = done;
}

// At most one progress line a second while a request decodes.
void Server::log_perf(Decode& d) {
  const auto now = Clock::now();
  if (now - d.last_progress < std::chrono::seconds(1)) return;
  const double el = ms_between(d.t_decode, now) / 1000.0;
  const double rate = double(d.sent - d.sent_at_last) / (ms_between(d.last_progress, now) / 1000.0);
  const double avg = el > 0 ? d.sent / el : 0.0;
  // The running driver's rounds, committed tokens and drafts (zero without
  // a driver).
  const int32_t* live = d.drafted && facts_.model ? facts_.model->seq.run_stats : nullptr;
  const int rounds = live ? live[0] : 0;
  const int accepted = live ? live[1] - live[0] : 0, proposed = live ? live[2] : 0;
  if (rounds < 1)
    log("%s req %lld | n_decoded = %d | t = %.0f s | tg = %.1f tok/s (avg %.1f)\n", os::local_timestamp(),
        (long long)d.r.id, d.sent, el, rate, avg);
  else
    log("%s req %lld | n_decoded = %d | t = %.0f s | tg = %.1f tok/s (avg %.1f) | accept %.1f%% (%d/%d)\n",
        os::local_timestamp(), (long long)d.r.id, d.sent, el, rate, avg,
        proposed > 0 ? 100.0 * accepted / proposed : 0.0, accepted, proposed);
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.phase = 2;
    progress_.req = uint64_t(d.r.id);
    progress_.decode_tps = rate;
    progress_.decode_avg = avg;
    progress_.accept_pct = rounds >= 1 && proposed > 0 ? 100.0 * accepted / proposed : -1;
    progress_.stamp_ms = now_ms();
  }
  d.last_progress = now;
  d.sent_at_last = d.sent;
}

// The plain loop: one model step per token after the first, the turn offered
// to the others after each token.
void Server::decode_plain(Decode& d) {
  d.s.mtp_live = 0;
  for (int32_t i = 0; i < d.r.max_tokens;) {
    if (d.stop.count(d.cur)) {
      d.stopped = true;
      break;
    }
    if (send_token(d, d.cur, d.lp) != Sent::ok) return;
    ++i;
    if (i < d.r.max_tokens) {
      const int32_t prev = d.cur;
      d.cur = eng_.decode_step(prev);
      d.s.live.push_back(prev);
      if (d.ckpt.count(prev) && rckpt_save(*facts_.model, d.s.live, false))
        log("%s ckpt: saved %zu tokens (after token %d, req %lld)\n", os::local_timestamp(), d.s.live.size(), prev,
            (long long)d.r.id);
      if (d.r.sample) {
        eng_.read_logits(d.logits);
        d.smp.probs(d.logits);
        d.cur = d.smp.draw(d.logits, &d.lp, true);
      }
    }
    log_perf(d);
    if (d.c.cancel.load()) break;
    if (hooks_on_ && i < d.r.max_tokens) turn_round_yield();
  }
}

// A drafting driver: the first token is delivered here, the driver commits
// the rest through the callback (which enforces the limit, the stop ids and
// cancelling). The slot's live ids are then the model's history.
void Server::decode_driver(Decode& d, int route_code) {
  const GenRoute route = GenRoute(route_code);
  GpuModel& m = *facts_.model;
  const DriverTable& t = driver_table();
  d.drafted = true;
  d.stats.kind = route == GenRoute::spec || route == GenRoute::spec_sample       ? 1
                 : route == GenRoute::chain || (route == GenRoute::chain_sample && d.chain_mtp) ? 4
                                                                                                : 3;
  if (d.stop.count(d.cur)) {
    d.stopped = true;
    return;
  }
  if (send_token(d, d.cur, d.lp) != Sent::ok) return;
  auto commit = [&](int32_t tok, float lp) -> bool {
    if (d.sent >= d.r.max_tokens) return false;
    if (d.stop.count(tok)) {
      d.stopped = true;
      return false;
    }
    if (d.ckpt.count(tok)) {
      d.pending = tok;
      d.pending_lp = lp;
      return false;
    }
    // Inside the round the request never waits for its client: a full queue
    // stops the driver before the token, delivered after the round like a
    // checkpoint id.
    const Sent st = send_token(d, tok, lp, true);
    if (st == Sent::full) {
      d.pending = tok;
      d.pending_lp = lp;
    }
    if (st != Sent::ok) return false;
    log_perf(d);
    return !d.c.cancel.load();
  };
  const TokenCallback greedy_cb = [&](int32_t tok) { return commit(tok, 0.0f); };
  const SampledCallback sampled_cb = [&](int32_t tok, float lp) { return commit(tok, lp); };
  const int n_gen = d.r.max_tokens - 1;
  const int gamma = draft_gamma(d.r.sample, env_.find("TOLVEX_SPEC_GAMMA"), env_.find("TOLVEX_SPEC_ADAPT"),
                                env_.find("TOLVEX_SPEC_ADAPT_GREEDY"));
  // The first request of each kind says where its draft length comes from.
  if (!env_.find("TOLVEX_SPEC_GAMMA") && route != GenRoute::ngram) {
    std::atomic<bool>& said = d.r.sample ? gamma_said_sample_ : gamma_said_greedy_;
    if (!said.exchange(true)) {
      const char* kind = d.r.sample ? "采样" : "greedy";
      if (gamma == 0)
        std::fprintf(stderr, "[gamma] TOLVEX_SPEC_GAMMA 未设：%s 请求自适应 gamma（起点 %d）\n", kind,
                     d.r.sample ? 3 : 4);
      else
        std::fprintf(stderr, "[gamma] TOLVEX_SPEC_GAMMA 未设：%s 请求默认 gamma=%d\n", kind, gamma);
    }
  }
  // Runs the driver again after each checkpoint id it stopped before.
  while (n_gen > 0 && !d.c.cancel.load()) {
    d.pending = -1;
    // The seam of the draft head's drivers: one entry per route.
    switch (route) {
      case GenRoute::ngram: {
        // With lending armed, a verify pass stays within the lending rows:
        // a larger one would wait for a lender between taking the state
        // backup and restoring it, and the backup is shared by all slots.
        int cap = m.seq.drafter.max_len;
        if (m.conc_armed) cap = std::max(1, std::min(cap, m.conc_rmax - 1));
        t.ngram(m, d.cur, n_gen, cap, greedy_cb);
        break;
      }
      case GenRoute::spec:
        t.spec(m, d.cur, n_gen, gamma, greedy_cb);
        break;
      case GenRoute::chain:
        t.chain(m, d.cur, n_gen, gamma, greedy_cb);
        break;
      case GenRoute::spec_sample:
        t.spec_sample(m, d.cur, n_gen, gamma, d.smp, sampled_cb);
        break;
      case GenRoute::chain_sample:
        t.chain_sample(m, d.cur, n_gen, gamma, d.smp, d.chain_mtp, sampled_cb);
        break;
      default:
        break;
    }
    d.stats.rounds += m.seq.spec_stats[0];
    d.stats.produced += m.seq.spec_stats[1];
    d.stats.proposed += m.seq.spec_stats[3];
    if (d.pending < 0 || d.send_failed || d.c.cancel.load() || d.stopped) break;
    if (!checkpoint_step(d)) break;
  }
  std::lock_guard<std::mutex> lk(slots_mu_);
  d.s.live.assign(m.seq.history.begin(), m.seq.history.end());
}

// A driver stopped before a checkpoint id (or a token whose line found no
// room): the state before it is saved (checkpoint ids only), the id
// delivered and run by one plain step, and the driver resumes after it.
bool Server::checkpoint_step(Decode& d) {
  GpuModel& m = *facts_.model;
  d.s.live.assign(m.seq.history.begin(), m.seq.history.end());
  if (d.ckpt.count(d.pending) && rckpt_save(m, d.s.live, d.head))
    log("%s ckpt: saved %zu tokens (before token %d, req %lld)\n", os::local_timestamp(), d.s.live.size(), d.pending,
        (long long)d.r.id);
  if (send_token(d, d.pending, d.pending_lp) != Sent::ok) return false;
  if (d.r.sample) ++d.smp.counts[d.pending];
  log_perf(d);
  // The plain step keeps the head level: the streams before it pair with the
  // token it runs.
  if (d.head) m.mtp_ingest(m.seq.d_R, &d.pending, 1, m.seq.pos - 1);
  d.cur = eng_.decode_step(d.pending);
  d.s.live.push_back(d.pending);
  if (d.r.sample) {
    eng_.read_logits(d.logits);
    d.smp.probs(d.logits);
    d.cur = d.smp.draw(d.logits, &d.lp, true);
  }
  if (hooks_on_) turn_round_yield();
  if (d.stop.count(d.cur)) {
    d.stopped = true;
    return false;
  }
  if (d.sent < d.r.max_tokens) return send_token(d, d.cur, d.lp) == Sent::ok;
  return false;
}

int serve_listen(Engine& eng, const ModelFacts& facts, const std::string& host, int port, const os::EnvSource& env,
                 FILE* log) {
  if (facts.model) rckpt_configure(rckpt_cfg_from(engine_switches(), read_snap_switches(env)));
  Server s(eng, facts, env, log);
  const int st = s.open(host, port);
  if (st != 0) return st;
  // Pinned buffers for the checkpoints, made in the background (the draft
  // head's KV section lies after the decoder's).
  if (facts.model) rckpt_prewarm_start(*facts.model, facts.model->kv_layers > facts.model->hp.n_layers / 4);
  s.run();
  return 0;
}

}  // namespace tolvex::serve
