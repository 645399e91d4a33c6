// The server's line protocol: splitting the byte stream into lines, telling
// the commands apart, reading a GEN line into a request record, and the
// reply lines. Everything here is a pure function of its arguments, so the
// grammar is tested as tables without a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "weights/alloc.h"  // MemStats

namespace tolvex::serve {

// The longest line kept while no '\n' has arrived. A GEN line of a prompt
// that fills a 65,536-token context with seven-digit ids fits well inside;
// past it the stream is not a line protocol any more and the connection ends.
inline constexpr size_t kMaxPendingLine = size_t(8) << 20;

// Takes the bytes before the first '\n' out of `buf` into `line` (a '\r'
// before the '\n' stays in the line) and erases them and the '\n'. False,
// with nothing changed, when `buf` holds no '\n'.
bool pop_line(std::string& buf, std::string& line);

enum class Cmd { empty, x, ping, info, snap, mem, gen, kvsync, unknown };
// The command a line names by its first word; `empty` for a line of no bytes
// (skipped, never counted). A line of blanks only is `unknown`.
Cmd classify(const std::string& line);

// What an unrecognised line does once the connection's count includes it:
// nothing, one log line, or one log line and the connection closes.
enum class Unrecognised { quiet, log, log_and_close };
Unrecognised unrecognised_action(int count);

struct BiasEntry {
  int32_t token = 0;
  float bias = 0.0f;
};
struct Grid {
  int32_t t = 0, h = 0, w = 0;
};

struct GenReq {
  int64_t id = 0;
  int32_t max_tokens = 0;
  std::vector<int32_t> stop;
  std::vector<int32_t> prompt;
  int32_t mode = -1;
  bool bad = false;
  const char* bad_reason = nullptr;
  bool sample = false;
  float temp = 1.0f;
  float top_p = 0.0f;
  float min_p = 0.0f;
  int32_t top_k = 0;
  uint64_t seed = 0;
  float presence = 0.0f;
  float frequency = 0.0f;
  std::vector<BiasEntry> bias;
  bool logprobs = false;
  std::array<int64_t, 2> snap{0, 0};
  std::vector<int64_t> snaps;
  std::vector<Grid> mrope;
  int32_t vimg = 0;
  std::vector<int32_t> ckpt;
  // The prompt count the line declared (0 until it was read); the error line
  // reports it, also when the count was refused before any storage was taken.
  size_t declared_prompt = 0;
};

// What the parser needs of the running server.
struct GenLimits {
  int32_t maxctx = 0;        // a declared prompt longer than this is refused before storage is taken
  int32_t vocab = 0;         // the loaded vocabulary: BIAS tokens must name one of its rows
  int32_t default_mode = 4;  // the process's default decode mode (drafter_from_env)
};

inline constexpr const char* kBadVimgCount = "bad VIMG frame count";
inline constexpr const char* kPromptOverMaxctx = "declared prompt longer than maxctx";

// Reads a whole GEN line (its first word "GEN" included).
GenReq parse_gen(const std::string& line, const GenLimits& lim);

// The default decode mode from TOLVEX_DRAFTER's text (null: unset): 4 when
// unset; 0 for "serial"/"0"; 3 for "ngram"/"ngram-mod"/"3"; 4 for
// "chain"/"4"; -1 for anything else.
int drafter_from_text(const char* text);

// The first prompt position whose id lies outside [0, vocab), or -1.
int64_t first_bad_prompt_id(const std::vector<int32_t>& prompt, int32_t vocab);

// Whether the prompt plus max_tokens exceeds maxctx (without overflow).
bool exceeds_maxctx(const GenReq& r, int32_t maxctx);

// ---- reply lines (each ends with '\n')
std::string pong_line();
std::string cancel_line(int64_t id);
std::string error_line(const GenReq& r);
std::string token_line(int64_t id, int32_t token, bool with_logprob, float logprob);
// The final line of a request without drafting statistics.
std::string done_line_short(int64_t id, bool stopped, size_t prompt_n, int32_t sent, double prompt_ms,
                            double decode_ms, int64_t reused);
// The final line of a request that ran a drafting driver: its kind (1 MTP,
// 3 n-gram, 4 chained) and the statistics summed over its driver runs.
// The line's rounds are the drafting rounds alone and its tokens those they
// committed (the ids they returned: fewer than rounds + accepted drafts when a
// round's last token was a draft, or a stop id or the token limit cut it); the
// plain steps the drivers took instead enter neither (they are the log's
// figure).
struct DriverStats {
  int32_t kind = 3;
  int32_t rounds = 0, accepted = 0, committed = 0, proposed = 0, plain = 0;
  int64_t reused = 0;
};
// The acceptance in percent: accepted drafts over proposed ones, within
// 0..100; -1 when nothing was proposed.
double accept_percent(int32_t accepted, int32_t proposed);
std::string done_line_long(int64_t id, bool stopped, size_t prompt_n, int32_t sent, double prompt_ms,
                           double decode_ms, const DriverStats& st);
std::string mem_line(const MemStats& s);
struct InfoFields {
  bool mtp = false;
  int32_t maxctx = 0;
  int32_t default_mode = 0;  // already resolved (-1 replaced by the MTP flag)
  int32_t slots = 1;
  int64_t kv_tokens = 0;
};
std::string info_line(const InfoFields& f);
struct Progress {
  uint64_t stamp_ms = 0;
  uint32_t phase = 0;  // 0 idle, 1 prompt, 2 decode
  uint64_t req = 0;
  double prompt_tps = 0;
  uint64_t prompt_done = 0;
  uint64_t prompt_total = 0;
  double decode_tps = 0;
  double decode_avg = 0;
  double accept_pct = -1.0;  // -1: no drafts to report
};
std::string snap_line(const Progress& p);
std::string kvsync_off_line();
// The one line a client gets when the server is at its connection limit;
// the connection closes after it.
std::string connection_limit_line(int limit);
// The KVSYNC reply once the store is idle: persisted checkpoints, page files,
// MTP-section files, stored bytes.
std::string kvsync_line(size_t checkpoints, size_t pages, size_t mtp_sections, uint64_t bytes);

}  // namespace tolvex::serve
