/*
 * Cuts buffered bytes into lines, names the command on each, reads a GEN line into a record and
 * formats the replies. parse_gen reads the fixed head of the line in order (id, token limit, stop
 * ids, prompt ids) and passes the same stream on to read_options for the option words. A refusal
 * is no exception but a record with `bad` set, which still holds the fields read so far, so that
 * error_line can answer with the id and prompt count. Replies are fields separated by blanks with
 * no names, so their order and number are the format.
 */
#include "server/protocol.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tolvex::serve {

// With "PING\nGE" in the buffer, the line becomes "PING" and "GE" stays for the next bytes to
// complete. Several lines can arrive at once, so one call takes one line and a caller repeats it
// until it returns false.
bool pop_line(std::string& buf, std::string& line) {
  const size_t nl = buf.find('\n');
  if (nl == std::string::npos) return false;
  line.assign(buf, 0, nl);
  buf.erase(0, nl + 1);
  return true;
}

// The stream skips leading blanks and ends a word at any whitespace, so the '\r' that pop_line
// leaves in "PING\r" does not hide the command. The match is on the whole word and on case: "ping"
// and "GENX" are both unknown.
Cmd classify(const std::string& line) {
  if (line.empty()) return Cmd::empty;
  std::istringstream in(line);
  std::string w;
  if (!(in >> w)) return Cmd::unknown;
  if (w == "X") return Cmd::x;
  if (w == "PING") return Cmd::ping;
  if (w == "INFO") return Cmd::info;
  if (w == "SNAP") return Cmd::snap;
  if (w == "MEM") return Cmd::mem;
  if (w == "GEN") return Cmd::gen;
  if (w == "KVSYNC") return Cmd::kvsync;
  return Cmd::unknown;
}

// Counts 1 to 3 and 5 to 63 are quiet, 4 logs once, and 64 or more closes. The test for 4 is an
// equality so that a noisy connection does not write a log line for each bad line.
Unrecognised unrecognised_action(int count) {
  if (count >= 64) return Unrecognised::log_and_close;
  if (count == 4) return Unrecognised::log;
  return Unrecognised::quiet;
}

namespace {

// Reads the option words after the prompt; false on the first refusal.
bool read_options(std::istringstream& in, GenReq& r, const GenLimits& lim) {
  // Options may come in any order. Each branch must read all its own operands: a number left in
  // the stream would be taken by the last branch as the decode mode.
  std::string w;
  while (in >> w) {
    if (w == "BIAS") {
      int32_t n = 0;
      // Each count is checked before storage is taken or the loop starts, so a huge or negative
      // number on the line cannot size a vector.
      if (!(in >> n) || n < 0 || n > 20480) return false;
      r.bias.assign(size_t(n), BiasEntry{});
      for (BiasEntry& b : r.bias)
        if (!(in >> b.token >> b.bias) || b.token < 0 || b.token >= lim.vocab) return false;
    } else if (w == "NGRAM") {
      r.mode = 3;
    } else if (w == "MROPE") {
      int32_t n = 0;
      if (!(in >> n) || n < 1 || n > 256) return false;
      for (int32_t i = 0; i < n; ++i) {
        Grid g;
        if (!(in >> g.t >> g.h >> g.w)) return false;
        r.mrope.push_back(g);
      }
    } else if (w == "SAMPLE") {
      if (!(in >> r.temp >> r.top_k >> r.top_p >> r.min_p >> r.seed)) return false;
      // Written as a negated comparison so that a NaN temperature would be refused along with zero
      // and negative ones.
      if (!(r.temp > 0.0f) || r.top_k < 0) return false;
      r.sample = true;
    } else if (w == "PENALTY") {
      if (!(in >> r.presence >> r.frequency)) return false;
    } else if (w == "LOGPROBS") {
      r.logprobs = true;
    } else if (w == "VIMG") {
      if (!(in >> r.vimg)) return false;
      if (r.vimg < 1 || r.vimg > 256) {
        r.bad_reason = kBadVimgCount;
        return false;
      }
    } else if (w == "SNAP" || w == "SNAP2") {
      int64_t v = 0;
      if (!(in >> v) || v < 0) return false;
      // SNAP fills slot 0 and SNAP2 slot 1; a repeated word overwrites its slot, while SNAPS and
      // CKPT append to their lists.
      r.snap[w == "SNAP" ? 0 : 1] = v;
    } else if (w == "SNAPS") {
      int64_t n = 0;
      if (!(in >> n) || n < 0 || n > 64) return false;
      for (int64_t i = 0; i < n; ++i) {
        int64_t v = 0;
        if (!(in >> v) || v < 0) return false;
        r.snaps.push_back(v);
      }
    } else if (w == "CKPT") {
      int32_t n = 0;
      if (!(in >> n) || n < 0 || n > 64) return false;
      for (int32_t i = 0; i < n; ++i) {
        int32_t v = 0;
        if (!(in >> v) || v < 0) return false;
        r.ckpt.push_back(v);
      }
    } else if (w[0] == '-' || (w[0] >= '0' && w[0] <= '9')) {
      // Here a bare number from 0 to 4 sets the mode, and "-1" is refused, so a client cannot ask
      // for the "unset" value by name.
      const long m = std::atol(w.c_str());
      if (m < 0 || m > 4) return false;
      r.mode = int32_t(m);
    }
    // Any other word is ignored.
  }
  return true;
}

}  // namespace

GenReq parse_gen(const std::string& line, const GenLimits& lim) {
  GenReq r;
  std::istringstream in(line);
  std::string word;
  int32_t nstop = 0, nprompt = 0;
  // Moves the partly filled record out, so `r` must not be used after a call; callers return the
  // result at once.
  auto refuse = [&r]() -> GenReq {
    r.bad = true;
    return std::move(r);
  };
  if (!(in >> word) || word != "GEN") return refuse();
  if (!(in >> r.id)) return refuse();
  if (!(in >> r.max_tokens) || r.max_tokens < 1) return refuse();
  if (!(in >> nstop) || nstop < 0 || nstop > 64) return refuse();
  r.stop.resize(size_t(nstop));
  for (int32_t& s : r.stop)
    if (!(in >> s)) return refuse();
  if (!(in >> nprompt) || nprompt < 1) return refuse();
  // Recorded before the context check, so a refused count such as 70000 still reaches the error
  // line although the prompt vector is empty.
  r.declared_prompt = size_t(nprompt);
  // Storage follows a declared count only when the request could ever fit.
  if (nprompt > lim.maxctx) {
    r.bad_reason = kPromptOverMaxctx;
    return refuse();
  }
  r.prompt.resize(size_t(nprompt));
  for (int32_t& p : r.prompt)
    if (!(in >> p)) return refuse();
  if (!read_options(in, r, lim)) return refuse();

  // A mode still at -1 means the line named none. It takes the default, except that a sampled
  // request does not inherit mode 3: with default 4 a SAMPLE line gets 4, with default 3 it stays
  // -1. An explicit NGRAM is kept either way.
  if (r.mode == -1 && !(r.sample && lim.default_mode == 3)) r.mode = lim.default_mode;
  // Penalties, bias and log-probabilities belong to sampling.
  if (!r.sample && (r.presence != 0.0f || r.frequency != 0.0f || !r.bias.empty() || r.logprobs)) return refuse();
  return r;
}

// The match is exact and case-sensitive. Modes 1 and 2, which a GEN line may name, have no text
// here and give -1.
int drafter_from_text(const char* t) {
  if (!t) return 4;
  if (!std::strcmp(t, "serial") || !std::strcmp(t, "0")) return 0;
  if (!std::strcmp(t, "ngram") || !std::strcmp(t, "ngram-mod") || !std::strcmp(t, "3")) return 3;
  if (!std::strcmp(t, "chain") || !std::strcmp(t, "4")) return 4;
  return -1;
}

// Checks the ids that parse_gen only reads as integers; unlike BIAS tokens, they are not compared
// with the vocabulary there.
int64_t first_bad_prompt_id(const std::vector<int32_t>& prompt, int32_t vocab) {
  for (size_t i = 0; i < prompt.size(); ++i)
    if (prompt[i] < 0 || prompt[i] >= vocab) return int64_t(i);
  return -1;
}

// A sum equal to maxctx still fits: 4000 prompt ids plus 96 new tokens pass at 4096, and 97 do
// not.
bool exceeds_maxctx(const GenReq& r, int32_t maxctx) {
  return int64_t(r.prompt.size()) + int64_t(r.max_tokens) > int64_t(maxctx);
}

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  const int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so the count is capped at the 511
  // characters the buffer holds; a negative error result gives an empty string. A longer reply
  // would lose its '\n', so a line that may outgrow the buffer must not be built here.
  return std::string(buf, size_t(std::min<int>(std::max(n, 0), int(sizeof buf) - 1)));
}

}  // namespace

std::string pong_line() { return "PONG\n"; }

std::string cancel_line(int64_t id) { return fmt("D %lld cancel 0 0 0.0 0.0\n", static_cast<long long>(id)); }

std::string error_line(const GenReq& r) {
  return fmt("D %lld error %zu 0 0 0\n", static_cast<long long>(r.id), std::max(r.declared_prompt, r.prompt.size()));
}

std::string token_line(int64_t id, int32_t token, bool with_logprob, float logprob) {
  if (with_logprob)
    return fmt("T %lld %d %.6f\n", static_cast<long long>(id), token, static_cast<double>(logprob));
  return fmt("T %lld %d\n", static_cast<long long>(id), token);
}

std::string done_line_short(int64_t id, bool stopped, size_t prompt_n, int32_t sent, double prompt_ms,
                            double decode_ms, int64_t reused) {
  // The last five fields stand where done_line_long puts kind, rounds, committed, reused and
  // proposed, so one reader handles both forms; only the reused count is filled. With fewer than
  // two tokens sent there is no gap between tokens to time, so the decode time is reported as 0.0.
  return fmt("D %lld %s %zu %d %.1f %.1f 0 0 0 %d 0\n", static_cast<long long>(id), stopped ? "done" : "length",
             prompt_n, sent, prompt_ms, sent < 2 ? 0.0 : decode_ms, int(reused));
}

std::string done_line_long(int64_t id, bool stopped, size_t prompt_n, int32_t sent, double prompt_ms,
                           double decode_ms, const DriverStats& st) {
  return fmt("D %lld %s %zu %d %.1f %.1f %d %d %d %d %d\n", static_cast<long long>(id), stopped ? "done" : "length",
             prompt_n, sent, prompt_ms, sent < 2 ? 0.0 : decode_ms, st.kind, st.rounds, st.committed,
             int(st.reused), st.proposed);
}

std::string mem_line(const MemStats& s) {
  return fmt("M 1 %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", (unsigned long long)s.device,
             (unsigned long long)s.device_peak, (unsigned long long)s.registered_mmap, (unsigned long long)s.pinned,
             (unsigned long long)s.pinned_peak, (unsigned long long)s.committed, (unsigned long long)s.hip_free,
             (unsigned long long)s.hip_total, (unsigned long long)s.taken_since_start,
             (unsigned long long)s.process_rss, (unsigned long long)s.reserved);
}

std::string info_line(const InfoFields& f) {
  // The MTP flag and maxctx each appear twice in the reply, and both places must stay in step.
  const int mtp = f.mtp ? 1 : 0;
  return fmt("I %d 0 %d 8 %d %d 0 0 0 %d %d 1 1 %lld\n", mtp, f.maxctx, f.default_mode, mtp, f.slots, f.maxctx,
             static_cast<long long>(f.kv_tokens));
}

std::string snap_line(const Progress& p) {
  return fmt("P %llu %u %llu %.1f %llu %llu %.1f %.1f %.1f\n", (unsigned long long)p.stamp_ms, p.phase,
             (unsigned long long)p.req, p.prompt_tps, (unsigned long long)p.prompt_done,
             (unsigned long long)p.prompt_total, p.decode_tps, p.decode_avg, p.accept_pct);
}

// Has the same five fields as kvsync_line, so a client parses both alike.
std::string kvsync_off_line() { return "K 0 0 0 0\n"; }

std::string kvsync_line(size_t checkpoints, size_t pages, size_t mtp_sections, uint64_t bytes) {
  char b[96];
  std::snprintf(b, sizeof b, "K %zu %zu %zu %llu\n", checkpoints, pages, mtp_sections, (unsigned long long)bytes);
  return b;
}

double accept_percent(int32_t accepted, int32_t proposed) {
  if (proposed <= 0) return -1.0;
  // The early return ensures proposed is positive, which clamp needs for its bounds to be in
  // order. 3 accepted of 4 gives 75.0, and 5 of 4 would give 100.0.
  return 100.0 * double(std::clamp(accepted, 0, proposed)) / double(proposed);
}

std::string connection_limit_line(int limit) {
  return "E busy: the server is at its limit of " + std::to_string(limit) + " connections\n";
}

}  // namespace tolvex::serve
