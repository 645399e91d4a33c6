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

#include "platform/timestamp.h"
#include "server/gen_mode.h"
#include "speculative/sampler.h"
#include "weights/alloc.h"

namespace tolvex::serve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameMagic = 0x56494D31u;
constexpr uint64_t kPatchBytes = 1536 * 4;
constexpr int32_t kImagePad = 248056, kVideoPad = 248057;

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

struct Server::Conn {
  os::Socket sock = os::kNoSocket;
  uint64_t id = 0;
  std::mutex send_mu;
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

  // Sequence slots: this server drives the model's one live sequence.
  const int want = parallel_slots(env_.find("TOLVEX_PARALLEL"));
  if (want > 1) log("tolvex: TOLVEX_PARALLEL=%d: this server runs 1 sequence slot\n", want);
  slots_.assign(1, ServeSlot{});

  // A supervisor waits for this line: it is flushed at once (log() flushes).
  log("serve: listening on %s:%d (maxctx %d, %d slot%s)\n", host.c_str(), port_, eng_.maxctx(), int(slots_.size()),
      slots_.size() >= 2 ? "s" : "");
  return 0;
}

void Server::run() {
  while (!stopping_.load()) {
    const os::Socket cs = os::accept_client(listener_);
    if (cs == os::kNoSocket) {
      if (stopping_.load()) break;
      const int e = os::socket_last_error();
      // Out of descriptors or memory: the failure repeats until something is
      // released, so wait a little instead of spinning.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    os::set_no_delay(cs);
    // A client that stops reading must not hold the GPU turn for ever.
    os::set_send_timeout(cs, tuning.send_timeout_ms);
    log("%s serve: client connected\n", os::local_timestamp());
    {
      std::lock_guard<std::mutex> lk(conns_mu_);
      if (stopping_.load()) {
        os::close_socket(cs);
        break;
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

bool Server::send_line(Conn& c, const std::string& line) {
  std::lock_guard<std::mutex> lk(c.send_mu);
  return os::send_all(c.sock, line.data(), line.size());
}

void Server::conn_finish(Conn& c, const std::string& line) {
  c.busy.store(false);
  if (!send_line(c, line)) os::shutdown_both(c.sock);
}

void Server::progress_idle() {
  std::lock_guard<std::mutex> lk(progress_mu_);
  progress_.phase = 0;
  progress_.stamp_ms = now_ms();
}

// ---------------------------------------------------------------- connection

void Server::serve_conn(os::Socket sock) {
  Conn c;
  c.sock = sock;
  c.id = ++conn_counter_;
  std::string rbuf, line;
  std::vector<char> block(65536);
  int unrecognised = 0;
  std::thread worker;
  bool ok = true;
  try {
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
          f.kv_tokens = facts_.kv_tokens > 0 ? facts_.kv_tokens : int64_t(slots_.size()) * eng_.maxctx();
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
          ok = send_line(c, kvsync_off_line());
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
  {
    std::lock_guard<std::mutex> lk(slots_mu_);
    for (ServeSlot& s : slots_)
      if (s.owner == c.id) s.owner = 0;
  }
  {
    std::lock_guard<std::mutex> lk(conns_mu_);
    conns_.erase(sock);
    os::close_socket(sock);
    --live_threads_;
  }
  conns_cv_.notify_all();
  log("%s serve: client disconnected\n", os::local_timestamp());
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
    if (r.vimg > 0 && !read_frames(c, rbuf, r, false)) return false;
    if (!send_line(c, error_line(r))) return false;
    if (r.bad && r.vimg <= 0) {
      log("%s serve: conn %llu: closing after an undrainable rejected GEN\n", os::local_timestamp(),
          (unsigned long long)c.id);
      return false;
    }
    return true;
  }
  if (r.vimg > 0 && !read_frames(c, rbuf, r, true)) return false;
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
    worker = std::thread([this, &c, req = std::move(r)]() mutable { gen_one(c, std::move(req)); });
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

// The image frames after a GEN line. This server has no vision tower, so the
// frames of an accepted request are checked and counted against the
// per-request limit but not kept: the request is then refused for want of
// the tower.
bool Server::read_frames(Conn& c, std::string& rbuf, const GenReq& r, bool keep) {
  os::set_receive_timeout(c.sock, tuning.frame_timeout_ms);
  bool ok = true, too_big = false;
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
    if (keep && total > tuning.max_frame_bytes) {
      ok = false;
      too_big = true;
      break;
    }
    ok = recv_exact(c, rbuf, nullptr, size_t(bytes));
  }
  os::set_receive_timeout(c.sock, 0);
  if (!ok) {
    if (too_big)
      log("vision: req %lld: image frames exceed %llu bytes; dropping the connection\n", (long long)r.id,
          (unsigned long long)tuning.max_frame_bytes);
    else
      log("vision: frame read failed for req %lld (timeout/short/garbled); dropping the connection\n",
          (long long)r.id);
    send_line(c, error_line(r));
  }
  return ok;
}

// ---------------------------------------------------------------- request

void Server::gen_one(Conn& c, GenReq r) {
  const long long id = (long long)r.id;
  try {
    // Image checks, before any slot or model work.
    if (r.vimg >= 1) {
      log("vision: req %lld rejected: vision tower not loaded (start the engine with --vision-tower "
          "<sidecar.zrw>)\n",
          id);
      conn_finish(c, error_line(r));
      return;
    }
    if (!r.mrope.empty()) {
      log("vision: req %lld rejected: M-RoPE positions are not available in this server\n", id);
      conn_finish(c, error_line(r));
      return;
    }
    for (size_t i = 0; i < r.prompt.size(); ++i)
      if (r.prompt[i] == kImagePad || r.prompt[i] == kVideoPad) {
        log("vision: req %lld rejected: image placeholder id %d at prompt pos %zu without MROPE/VIMG\n", id,
            r.prompt[i], i);
        conn_finish(c, error_line(r));
        return;
      }
    // The route of the mode table; mode 1 without a draft head is refused.
    // Routes whose drivers this build lacks decode plainly.
    RouteInput ri;
    ri.mode = r.mode;
    ri.sample = r.sample;
    ri.mtp_loaded = facts_.mtp;
    ri.mtp_usable = facts_.mtp;
    ri.nospec = env_.find("TOLVEX_NOSPEC") != nullptr;
    ri.nospec_sample = env_.find("TOLVEX_NOSPEC_SAMPLE") != nullptr;
    if (choose_route(ri).route == GenRoute::error) {
      conn_finish(c, error_line(r));
      return;
    }

    // Admission: first in, first out; only the head of the queue competes
    // for a slot and the GPU turn.
    int slot = -1;
    {
      std::unique_lock<std::mutex> lk(slots_mu_);
      const uint64_t ticket = ++admit_counter_;
      admission_.push_back(ticket);
      auto leave_queue = [&] {
        admission_.erase(std::find(admission_.begin(), admission_.end(), ticket));
        slots_cv_.notify_all();
      };
      for (;;) {
        if (c.cancel.load()) {
          leave_queue();
          lk.unlock();
          conn_finish(c, cancel_line(r.id));
          return;
        }
        if (admission_.front() == ticket && slot_choose(slots_, r.prompt) >= 0) {
          lk.unlock();
          turn_.take();
          lk.lock();
          if (c.cancel.load()) {
            leave_queue();
            lk.unlock();
            turn_.pass();
            conn_finish(c, cancel_line(r.id));
            return;
          }
          slot = slot_choose(slots_, r.prompt);
          if (slot >= 0) break;
          turn_.pass();
          continue;
        }
        slots_cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
      admission_.pop_front();
      ServeSlot& s = slots_[size_t(slot)];
      s.busy = 1;
      s.aborted = 0;
      s.admit_seq = ++admit_stamp_;
      // One slot: a prefix is never carried across connections.
      if (slots_.size() == 1 && s.owner != c.id) {
        s.live.clear();
        s.mtp_live = 0;
      }
      s.owner = c.id;
      slots_cv_.notify_all();
    }

    // Every way out from here releases the slot and passes the turn on.
    struct Release {
      Server& sv;
      int slot;
      ~Release() {
        {
          std::lock_guard<std::mutex> lk(sv.slots_mu_);
          ServeSlot& s = sv.slots_[size_t(slot)];
          s.busy = 0;
          s.reserved_pages = 0;
          s.lru_stamp = ++sv.lru_clock_;
        }
        sv.slots_cv_.notify_all();
        sv.turn_.pass();
      }
    } release{*this, slot};

    try {
      generate(c, r, slot);
    } catch (const std::exception& e) {
      log("%s serve: req %lld failed: %s\n", os::local_timestamp(), id, e.what());
      try {
        eng_.reset_state();
      } catch (...) {
      }
      slots_[size_t(slot)].live.clear();
      slots_[size_t(slot)].mtp_live = 0;
      conn_finish(c, error_line(r));
      progress_idle();
    }
  } catch (...) {
    // Nothing a request meets may end the process; the client hears of it.
    log("%s serve: req %lld failed\n", os::local_timestamp(), id);
    conn_finish(c, error_line(r));
    progress_idle();
  }
}

void Server::generate(Conn& c, GenReq& r, int slot) {
  ServeSlot& s = slots_[size_t(slot)];
  const size_t n = r.prompt.size();
  const long long id = (long long)r.id;

  // The slot's live ids name the state the model holds; a proper prefix of
  // the prompt is kept and only the rest is prefilled.
  int64_t reused = 0;
  if (!s.live.empty() && s.live.size() < n && std::equal(s.live.begin(), s.live.end(), r.prompt.begin()))
    reused = int64_t(s.live.size());
  else {
    eng_.reset_state();
    s.live.clear();
  }
  s.mtp_live = 0;

  const std::unordered_set<int32_t> stop(r.stop.begin(), r.stop.end());
  Sampler smp;
  if (r.sample) {
    smp.temp = r.temp;
    smp.top_p = r.top_p;
    smp.min_p = r.min_p;
    smp.top_k = r.top_k;
    smp.rng = r.seed;
    smp.presence = r.presence;
    smp.frequency = r.frequency;
    for (const BiasEntry& b : r.bias) smp.bias.push_back({b.token, b.bias});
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
  int32_t cur = eng_.prefill(r.prompt.data() + reused, int32_t(n - size_t(reused)), int32_t(reused), true, true);
  s.live = r.prompt;
  std::vector<float> logits;
  float lp = 0.0f;
  auto draw = [&] {
    eng_.read_logits(logits);
    smp.probs(logits);
    cur = smp.draw(logits, &lp, true);
  };
  if (r.sample) draw();
  const auto t_prefill_end = Clock::now();
  const auto t_decode = Clock::now();
  {
    std::lock_guard<std::mutex> lk(progress_mu_);
    progress_.prompt_done = progress_.prompt_total;
    const double ms = ms_between(t_start, t_prefill_end);
    progress_.prompt_tps = ms > 0 ? double(progress_.prompt_total) * 1000.0 / ms : 0.0;
    progress_.phase = 2;
  }

  // The plain loop: one model step per token after the first.
  const bool show_lp = r.sample && r.logprobs;
  bool stopped = false;
  int32_t sent = 0;
  auto last_progress = t_decode;
  int32_t sent_at_last = 0;
  for (int32_t i = 0; i < r.max_tokens;) {
    if (stop.count(cur)) {
      stopped = true;
      break;
    }
    if (!send_line(c, token_line(r.id, cur, show_lp, lp))) {
      // The client is gone or stopped reading: no D line, the slot keeps
      // what the model holds.
      progress_idle();
      c.busy.store(false);
      os::shutdown_both(c.sock);
      return;
    }
    ++sent;
    ++i;
    if (i < r.max_tokens) {
      const int32_t prev = cur;
      cur = eng_.decode_step(prev);
      s.live.push_back(prev);
      if (r.sample) draw();
    }
    const auto now = Clock::now();
    if (now - last_progress >= std::chrono::seconds(1)) {
      const double el = ms_between(t_decode, now) / 1000.0;
      const double rate = double(sent - sent_at_last) / (ms_between(last_progress, now) / 1000.0);
      const double avg = el > 0 ? sent / el : 0.0;
      log("%s req %lld | n_decoded = %d | t = %.0f s | tg = %.1f tok/s (avg %.1f)\n", os::local_timestamp(), id, sent,
          el, rate, avg);
      std::lock_guard<std::mutex> lk(progress_mu_);
      progress_.phase = 2;
      progress_.req = uint64_t(r.id);
      progress_.decode_tps = rate;
      progress_.decode_avg = avg;
      progress_.accept_pct = -1;
      progress_.stamp_ms = now_ms();
      last_progress = now;
      sent_at_last = sent;
    }
    if (c.cancel.load()) break;
  }

  const auto t_end = Clock::now();
  const double prompt_ms = ms_between(t_start, t_prefill_end);
  const double decode_ms = ms_between(t_decode, t_end);
  const bool cancelled = c.cancel.load();
  conn_finish(c, cancelled ? cancel_line(r.id)
                           : done_line_short(r.id, stopped, n, sent, prompt_ms, decode_ms, reused));
  const size_t e = n - size_t(reused);
  log("%s req %lld | prompt eval = %.1f ms / %zu tokens (%.2f ms/token, %.1f tok/s)%s\n", os::local_timestamp(), id,
      prompt_ms, e, e ? prompt_ms / double(e) : 0.0, prompt_ms > 0 ? double(e) * 1000.0 / prompt_ms : 0.0,
      reused > 0 ? " | cached" : "");
  const char* why = cancelled ? "cancel" : stopped ? "done" : "length";
  if (sent == 0)
    log("%s req %lld | decode eval = no tokens | %s\n", os::local_timestamp(), id, why);
  else
    log("%s req %lld | decode eval = %.1f ms / %d tokens (%.2f ms/token, %.1f tok/s) | %s\n", os::local_timestamp(),
        id, decode_ms, sent, decode_ms / sent, decode_ms > 0 ? sent * 1000.0 / decode_ms : 0.0, why);
  progress_idle();
}

int serve_listen(Engine& eng, const ModelFacts& facts, const std::string& host, int port, const os::EnvSource& env,
                 FILE* log) {
  Server s(eng, facts, env, log);
  const int st = s.open(host, port);
  if (st != 0) return st;
  s.run();
  return 0;
}

}  // namespace tolvex::serve
