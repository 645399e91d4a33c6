#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "cli/rope_settings.h"
#include "cli/text.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "weights/container.h"

namespace tolvex {

const char kUsageText[] =
    "usage: tolvex <base.zrw> [overlay.zrw ...] --tokens 1,2,3 [--gen N] [--dump] [--no-ple] [--maxctx N]\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --tokens-file IDS --ppl [--ppl-window N --ppl-stride N] [--maxctx N]\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --kld-base REF.kld [--kld-chunks N] [--kld-save OUT]   (llama.cpp KLD file)\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --tokens-file IDS --kld-save OUT [--kld-ctx 512] [--kld-chunks N]\n"
    "       tolvex <base.zrw> [overlay.zrw ...] --serve [--host IPv4] [--port N] [--maxctx N] [--no-ple]\n"
    "       Serve defaults: --host 127.0.0.1 --port 8730 (IPv4)\n"
    "       M-RoPE: [--mrope-grid t,h,w ...] with --tokens; --mrope-test K dumps rope tables/decode positions without weights (TOLVEX_MROPE_DUMP=<file>)\n"
    "       YaRN: [--rope-factor F] [--rope-original-ctx N] [--rope-beta-fast F] [--rope-beta-slow F] [--rope-attn-scale F]\n"
    "       Vision: --vision-tower <sidecar.zrw> (serve: GEN suffix VIMG k + binary patch frames); --vision-test PREFIX --vision-tower S --patches x.npy --mrope-grid t,h,w (offline ViT parity dumps, no main checkpoint)\n";

const char kUsagePointer[] =
    "       Every option, switch and mode: README.md, section \"Options of tolvex\".\n";

namespace {

bool starts_with_dash(const std::string& s) { return !s.empty() && s[0] == '-'; }

// Pieces of `text` between any of the separator characters; empty pieces are
// skipped. Each piece must be wholly a number: the first that is not stops the
// reading, is left in `bad`, and the result is false.
bool split_ids(const std::string& text, const char* separators, std::vector<int32_t>& ids, std::string& bad) {
  size_t i = 0;
  while (i <= text.size()) {
    const size_t j = text.find_first_of(separators, i);
    const size_t end = j == std::string::npos ? text.size() : j;
    if (end > i) {
      const std::string piece = text.substr(i, end - i);
      int32_t id = 0;
      if (!os::parse_whole_int(piece.c_str(), id)) {
        bad = piece;
        return false;
      }
      ids.push_back(id);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return true;
}

// Options that take a value, other than --host and the rotary options (which
// check their value themselves).
bool takes_plain_value(const std::string& a) {
  static const char* const names[] = {"--tokens",     "--tokens-file",  "--gen",        "--split",
                                      "--maxctx",     "--ppl-window",   "--ppl-stride", "--kld-base",
                                      "--kld-save",   "--kld-ctx",      "--kld-chunks", "--mtp-test",
                                      "--spec-gen",   "--gamma",        "--mrope-grid", "--mrope-test",
                                      "--vision-tower", "--vision-test", "--patches",   "--port"};
  for (const char* n : names)
    if (a == n) return true;
  return false;
}

bool is_flag(const std::string& a) {
  return a == "--dump" || a == "--show" || a == "--no-ple" || a == "--ppl" || a == "--serve" || a == "--help" ||
         a == "-h";
}

// Every name the parser knows.
bool known_option(const std::string& a) {
  return is_flag(a) || a == "--host" || rope_option_key(a) || takes_plain_value(a);
}

// The values a numeric option's text may hold and the rule the refusal
// states. `lo`..`hi` is what the option takes (a value outside 32 bits is
// never taken); `rule` says it in the option's own terms when the plain
// range would not ("from A to B" otherwise), and `why` explains a value
// outside the range. A `later` range is only checked here for a value past
// 32 bits: a later check refuses the others with a message of its own
// (--maxctx below 1, a server port, the perplexity windows).
struct OptionRange {
  int64_t lo = INT32_MIN, hi = INT32_MAX;
  std::string why;
  bool later = false;
  std::string rule;
  bool zero_refused = false;  // 0 lies inside lo..hi but is no value of the option
};
OptionRange bounds(int64_t lo, int64_t hi, std::string why = {}, std::string rule = {}) {
  OptionRange r;
  r.lo = lo;
  r.hi = hi;
  r.why = std::move(why);
  r.rule = std::move(rule);
  return r;
}
OptionRange checked_later(OptionRange r) {
  r.later = true;
  return r;
}

// The range of an option that does not depend on others. --gamma,
// --kld-chunks and --mrope-test give a meaning to every 32-bit value (a
// capped length, "all" or "off" below a bound) but 0 chunks: only a value
// past 32 bits (and that 0) is refused, with the option's rule.
OptionRange option_range(const std::string& a) {
  if (a == "--maxctx") return checked_later(bounds(1, INT32_MAX));
  if (a == "--port") return checked_later(bounds(0, 65535));
  if (a == "--gamma")
    return bounds(INT32_MIN, INT32_MAX, "", "the draft length: 1 to 8 (above 8 takes 8), or 0 or below to adapt it");
  if (a == "--kld-chunks") {
    OptionRange r = bounds(INT32_MIN, INT32_MAX, "0 chunks evaluate nothing",
                           "the most chunks evaluated: 1 or more, or below 0 for all of them");
    r.zero_refused = true;
    return r;
  }
  if (a == "--mrope-test")
    return bounds(INT32_MIN, INT32_MAX, "", "the decode positions dumped: 0 or more (below 0: off)");
  return {};
}

// The options whose range depends on the context (--maxctx, which may come
// later on the command line) or on another option: checked once every
// option is read.
bool context_bound(const std::string& a) {
  return a == "--gen" || a == "--spec-gen" || a == "--mtp-test" || a == "--kld-ctx" || a == "--ppl-window" ||
         a == "--ppl-stride";
}

// Whether a context-bound value of 32 bits is left to a later check: for
// --gen, --spec-gen and --mtp-test the context check before loading ("tokens+gen
// exceed maxctx", which counts the prompt too), a count past the context; for
// the perplexity windows the check of the two together. A value below 1
// turns --spec-gen and --mtp-test off (ordinary generation, no warm-up).
bool left_to_context_check(const std::string& a, int64_t value, const OptionRange& range) {
  if (value < INT32_MIN || value > INT32_MAX || a == "--kld-ctx") return false;
  if (a == "--gen") return value > range.hi;
  return true;
}

// The drafted tokens past the last committed one that a speculative round
// verifies in the context: the draft length, the longest one with --gamma 0.
int64_t draft_allowance(const CliOptions& o) { return o.gamma < 1 ? 8 : std::min<int32_t>(o.gamma, 8); }

// The range of a context-bound option for these options.
OptionRange context_range(const std::string& a, const CliOptions& o) {
  // The server builds for 65,536 positions unless told otherwise.
  const int64_t ctx = o.serve && !o.maxctx_given ? 65536 : o.maxctx;
  if (a == "--kld-ctx") return bounds(16, ctx, strprintf("a chunk holds 16 ids at least and fits the context, --maxctx %lld",
                                                       static_cast<long long>(ctx)));
  if (a == "--ppl-window")
    return bounds(2, ctx, strprintf("a window holds 2 ids at least and fits the context, --maxctx %lld",
                                    static_cast<long long>(ctx)));
  if (a == "--ppl-stride") {
    // A window that is itself refused says nothing about the stride.
    const bool window_ok = o.ppl_window_given && o.ppl_window >= 2 && o.ppl_window <= ctx;
    const int64_t window = window_ok ? o.ppl_window : ctx;
    return bounds(1, std::max<int64_t>(window - 1, 1),
                  window_ok
                      ? strprintf("the windows move by 1 id at least and by less than a window, --ppl-window %lld",
                                  static_cast<long long>(window))
                      : strprintf("the windows move by 1 id at least and by less than a window, which fits the "
                                  "context, --maxctx %lld", static_cast<long long>(ctx)));
  }
  if (a == "--spec-gen") {
    const int64_t drafts = draft_allowance(o);
    const int64_t hi = std::max<int64_t>(ctx - 1 - drafts, 0);
    return bounds(INT32_MIN, hi,
                  strprintf("the context, --maxctx %lld, holds a prompt id at least, the generated tokens and %lld "
                            "drafted ones past them", static_cast<long long>(ctx), static_cast<long long>(drafts)),
                  strprintf("the tokens generated: up to %lld (below 1: off)", static_cast<long long>(hi)));
  }
  if (a == "--mtp-test")
    return bounds(INT32_MIN, ctx - 1,
                  strprintf("the context, --maxctx %lld, holds a prompt id at least and the test steps",
                            static_cast<long long>(ctx)),
                  strprintf("the test steps: up to %lld (below 1: off)", static_cast<long long>(ctx - 1)));
  // A negative count of --gen is no count.
  return bounds(0, ctx - 1,
                strprintf("the context, --maxctx %lld, holds a prompt id at least and the generated tokens",
                          static_cast<long long>(ctx)));
}

// The refusal of a whole number the option does not take: its rule, and why
// this value is not taken. Past 32 bits on a side the option leaves open
// (a capped length, a count that is off below 1), the size is the reason.
std::string out_of_range(const std::string& a, const OptionRange& range, int64_t value, const std::string& v) {
  if (range.rule.empty())
    return strprintf("%s expects a whole number from %lld to %lld, got \"%s\" (out of range%s%s)\n", a.c_str(),
                     static_cast<long long>(range.lo), static_cast<long long>(range.hi), v.c_str(),
                     range.why.empty() ? "" : ": ", range.why.c_str());
  const bool past32 = value > INT32_MAX ? range.hi == INT32_MAX : value < INT32_MIN && range.lo == INT32_MIN;
  return strprintf("%s expects a whole number, %s; got \"%s\" (%s%s%s)\n", a.c_str(), range.rule.c_str(), v.c_str(),
                   past32 ? "past 32 bits" : "out of range", past32 || range.why.empty() ? "" : ": ",
                   past32 ? "" : range.why.c_str());
}

// A sign and digits only: a whole number, whatever its size.
bool integer_text(const std::string& v) {
  const size_t first = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  return v.size() > first && v.find_first_not_of("0123456789", first) == std::string::npos;
}

// The value of whole-number text; one past 64 bits reads as the nearest end
// of the 64-bit range, which lies outside every option's range.
int64_t whole_value(const std::string& v) {
  int64_t x = 0;
  if (os::parse_whole_int64(v.c_str(), x)) return x;
  return v[0] == '-' ? INT64_MIN : INT64_MAX;
}

// What a prompt id may be, as far as is known before the weights load.
const char kTokenIds[] = "token ids run from 0 to the vocabulary's size less 1";

const char kEmptyPrompt[] = ": the prompt is empty (the prompt options given hold no token ids)";

CliParse fail(CliParse r, const std::string& message) {
  r.messages += message;
  r.status = 2;
  return r;
}

}  // namespace

IdFileRead read_id_file(const std::string& path, size_t max_ids, std::vector<int32_t>& ids, std::string& bad) {
  // Through the readers' refusal of special files: a FIFO without a writer
  // would block here, and /dev/zero or /dev/urandom never end.
  os::File f;
  if (!os::open_read(path, os::ReadMode::buffered, f))
    return os::last_error() == EINVAL ? IdFileRead::not_regular : IdFileRead::unreadable;
  // A piece longer than any id is refused, so only its start is kept: a file
  // without separators cannot grow it either.
  constexpr size_t kPieceKept = 32;
  std::string piece;
  bool in_piece = false;
  bool piece_cut = false;
  size_t count = 0;
  auto end_piece = [&] {
    if (!in_piece) return true;
    int32_t id = 0;
    if (piece_cut || !os::parse_whole_int(piece.c_str(), id) || id < 0) {
      bad = piece_cut ? piece + "..." : piece;
      return false;
    }
    ids.push_back(id);
    ++count;
    piece.clear();
    in_piece = false;
    return true;
  };
  std::vector<char> buf(65536);
  for (uint64_t at = 0;;) {
    const int64_t got = os::read_at(f, at, buf.data(), buf.size());
    if (got < 0) return IdFileRead::unreadable;
    if (got == 0) break;
    at += uint64_t(got);
    for (int64_t i = 0; i < got; ++i) {
      const char c = buf[size_t(i)];
      if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (!end_piece()) return IdFileRead::bad_id;
        continue;
      }
      // A piece past the ids the run takes is not read: the caller refuses
      // the file, or ignores the rest, as the run does with inline ids.
      if (!in_piece && count == max_ids) return IdFileRead::too_many;
      in_piece = true;
      if (piece.size() < kPieceKept)
        piece += c;
      else
        piece_cut = true;
    }
  }
  return end_piece() ? IdFileRead::ok : IdFileRead::bad_id;
}

size_t prompt_id_limit(const CliOptions& o) {
  if (o.kld_mode()) {
    if (o.kld_chunks >= 0 && o.kld_ctx > 0)
      return std::min<size_t>(size_t(o.kld_ctx) * size_t(o.kld_chunks), kPromptIdsMax);
    return kPromptIdsMax;
  }
  if (o.ppl_window_given) return kPromptIdsMax;
  return size_t(std::max<int32_t>(o.maxctx, 0));
}

bool parse_id_list(const std::string& text, std::vector<int32_t>& ids, std::string& bad) {
  return split_ids(text, ",", ids, bad);
}

// Line ends count as separators, so a file written with CR LF line ends reads
// like one with LF ends.
bool parse_id_file(const std::string& text, std::vector<int32_t>& ids, std::string& bad) {
  return split_ids(text, ", \t\r\n", ids, bad);
}

CliParse parse_cli(const std::vector<std::string>& args, const RopeScaling& rope, const IdFileReader& read) {
  CliParse r;
  // --tokens-file ids are read once the options are known, so that a file is
  // never read past what the run can take: (ids of --tokens before it, path).
  std::vector<std::pair<size_t, std::string>> id_files;
  // The values of the options whose range depends on the context.
  struct Bounded {
    std::string name;
    int64_t value;
    std::string text;
  };
  std::vector<Bounded> bounded;
  CliOptions& o = r.options;
  o.rope = rope;
  if (args.size() < 2) return fail(std::move(r), std::string(kUsageText) + kUsagePointer);
  const size_t n = args.size();
  if (args[1] == "--help" || args[1] == "-h") {
    r.help = true;
    r.messages = std::string(kUsageText) + kUsagePointer;
    return r;
  }
  o.base_path = args[1];
  size_t i = 2;
  for (; i < n && !starts_with_dash(args[i]); ++i) o.overlay_paths.push_back(args[i]);

  for (; i < n; ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      r.help = true;
      r.messages = std::string(kUsageText) + kUsagePointer;
      return r;
    }
    if (a == "--dump") { o.dump = true; continue; }
    if (a == "--show") { o.show = true; continue; }
    if (a == "--no-ple") { o.no_ple = true; continue; }
    if (a == "--ppl") { o.ppl = true; continue; }
    if (a == "--serve") { o.serve = true; continue; }
    if (a == "--host") {
      if (i + 1 >= n || starts_with_dash(args[i + 1])) return fail(std::move(r), "--host requires an IPv4 address\n");
      o.host = args[++i];
      continue;
    }
    if (const auto key = rope_option_key(a)) {
      if (i + 1 >= n || !set_rope_scaling(o.rope, *key, args[i + 1].c_str()))
        return fail(std::move(r), strprintf("%s requires a valid numeric value\n", a.c_str()));
      ++i;
      continue;
    }
    if (!takes_plain_value(a)) {
      // A mistyped name, or a value glued on with "=", would otherwise be
      // skipped and the run would go on with defaults the user did not ask for.
      const size_t eq = a.find('=');
      if (starts_with_dash(a) && eq != std::string::npos && known_option(a.substr(0, eq)))
        return fail(std::move(r), strprintf("%s: give the value as the next argument (%s %s)\n", a.c_str(),
                                            a.substr(0, eq).c_str(), a.substr(eq + 1).c_str()));
      if (starts_with_dash(a))
        return fail(std::move(r), strprintf("unknown option %s (tolvex --help lists the options)\n", a.c_str()));
      return fail(std::move(r), strprintf("unexpected argument %s: overlay files come right after the base file, "
                                          "before the first option\n", a.c_str()));
    }
    // A value option in last position has nothing to read.
    if (i + 1 >= n) return fail(std::move(r), strprintf("%s requires a value\n%s%s", a.c_str(), kUsageText, kUsagePointer));
    const std::string& v = args[++i];
    int32_t num = 0;
    std::string bad;
    auto number = [&]() {
      if (!integer_text(v)) {
        r.messages += strprintf("%s expects a whole number, got \"%s\"\n", a.c_str(), v.c_str());
        return false;
      }
      const int64_t value = whole_value(v);
      if (context_bound(a)) {
        // Kept as given (the last one wins) and checked once --maxctx is known.
        std::erase_if(bounded, [&](const Bounded& b) { return b.name == a; });
        bounded.push_back({a, value, v});
        num = static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
        return true;
      }
      const OptionRange range = option_range(a);
      const bool fits32 = value >= INT32_MIN && value <= INT32_MAX;
      if (((value < range.lo || value > range.hi) && !(range.later && fits32)) || (range.zero_refused && value == 0)) {
        r.messages += out_of_range(a, range, value, v);
        return false;
      }
      num = static_cast<int32_t>(value);
      return true;
    };
    auto id_list = [&](std::vector<int32_t>& into) {
      if (parse_id_list(v, into, bad)) return true;
      r.messages += strprintf("%s expects whole numbers separated by \",\", got \"%s\" in \"%s\"\n", a.c_str(),
                              bad.c_str(), v.c_str());
      return false;
    };
    bool ok = true;
    if (a == "--tokens") {
      o.tokens_given = true;
      const size_t before = o.tokens.size();
      ok = parse_id_list(v, o.tokens, bad);
      // A whole number that can be no token id is refused now, not once the
      // weights have loaded.
      for (size_t k = before; ok && k < o.tokens.size(); ++k)
        if (o.tokens[k] < 0) {
          bad = std::to_string(o.tokens[k]);
          ok = false;
        }
      if (!ok && integer_text(bad))
        r.messages += strprintf("--tokens expects token ids, got \"%s\" in \"%s\" (out of range: %s)\n", bad.c_str(),
                                v.c_str(), kTokenIds);
      else if (!ok)
        r.messages += strprintf("--tokens expects whole numbers separated by \",\", got \"%s\" in \"%s\"\n",
                                bad.c_str(), v.c_str());
    } else if (a == "--tokens-file") {
      o.tokens_given = true;
      o.tokens_files.push_back(v);
      id_files.emplace_back(o.tokens.size(), v);
    } else if (a == "--gen") {
      if ((ok = number())) o.gen = num;
    } else if (a == "--split") {
      ok = id_list(o.split);
    } else if (a == "--maxctx") {
      if ((ok = number())) {
        o.maxctx = num;
        o.maxctx_given = true;
      }
    } else if (a == "--ppl-window") {
      if ((ok = number())) {
        o.ppl_window = num;
        o.ppl_window_given = true;
      }
    } else if (a == "--ppl-stride") {
      if ((ok = number())) {
        o.ppl_stride = num;
        o.ppl_stride_given = true;
      }
    } else if (a == "--kld-base") {
      o.kld_base = v;
    } else if (a == "--kld-save") {
      o.kld_save = v;
    } else if (a == "--kld-ctx") {
      if ((ok = number())) o.kld_ctx = num;
    } else if (a == "--kld-chunks") {
      if ((ok = number())) o.kld_chunks = num;
    } else if (a == "--mtp-test") {
      if ((ok = number())) o.mtp_test = num;
    } else if (a == "--spec-gen") {
      if ((ok = number())) o.spec_gen = num;
    } else if (a == "--gamma") {
      if ((ok = number())) o.gamma = num;
    } else if (a == "--mrope-grid") {
      std::vector<int32_t> g;
      if ((ok = id_list(g))) {
        if (g.size() < 3) return fail(std::move(r), "--mrope-grid expects t,h,w\n");
        o.mrope_grids.push_back({g[0], g[1], g[2]});
      }
    } else if (a == "--mrope-test") {
      if ((ok = number())) o.mrope_test = num;
    } else if (a == "--vision-tower") {
      o.vision_tower = v;
    } else if (a == "--vision-test") {
      o.vision_test = v;
    } else if (a == "--patches") {
      o.patches = v;
    } else if (a == "--port") {
      if ((ok = number())) o.port = num;
    }
    if (!ok) {
      r.status = 2;
      return r;
    }
  }

  // The files' ids, in command-line order among the --tokens ids.
  if (!id_files.empty()) {
    const size_t limit = prompt_id_limit(o);
    const bool chunk_limited = o.kld_mode() && o.kld_chunks > 0 && limit < kPromptIdsMax;
    std::vector<int32_t> inline_ids = std::move(o.tokens);
    o.tokens.clear();
    size_t taken = 0;
    for (const auto& [before, path] : id_files) {
      o.tokens.insert(o.tokens.end(), inline_ids.begin() + ptrdiff_t(taken), inline_ids.begin() + ptrdiff_t(before));
      taken = before;
      const size_t room = limit > o.tokens.size() ? limit - o.tokens.size() : 0;
      std::string bad_id;
      switch (read(path, room, o.tokens, bad_id)) {
        case IdFileRead::ok: break;
        case IdFileRead::unreadable:
          return fail(std::move(r), strprintf("--tokens-file %s cannot be read\n", path.c_str()));
        case IdFileRead::bad_id:
          if (integer_text(bad_id))
            return fail(std::move(r), strprintf("--tokens-file %s: \"%s\" is out of range (%s)\n", path.c_str(),
                                                bad_id.c_str(), kTokenIds));
          return fail(std::move(r), strprintf("--tokens-file %s: \"%s\" is not a token id (whole numbers separated "
                                              "by \",\", blanks, tabs or line ends)\n", path.c_str(), bad_id.c_str()));
        case IdFileRead::not_regular:
          return fail(std::move(r), strprintf("--tokens-file %s cannot be read: not a regular file\n", path.c_str()));
        case IdFileRead::too_many:
          // A run of a given number of chunks evaluates that many chunks'
          // ids: the file's ids past them are ignored, as inline ones are.
          if (chunk_limited) break;
          if (o.kld_mode() || o.ppl_window_given)
            return fail(std::move(r), strprintf("--tokens-file %s: the prompt holds more than %zu ids, more than "
                                                "this run evaluates\n", path.c_str(), limit));
          return fail(std::move(r), strprintf("--tokens-file %s: the prompt holds more than %zu ids, more than the "
                                              "context takes (--maxctx %d)\n", path.c_str(), limit, o.maxctx));
      }
    }
    o.tokens.insert(o.tokens.end(), inline_ids.begin() + ptrdiff_t(taken), inline_ids.end());
  }

  // ---- checks, in order; the first failure ends the run
  // A context of no positions cannot hold a prompt, and every later check
  // that compares against it would be meaningless.
  if (o.maxctx_given && o.maxctx <= 0)
    return fail(std::move(r), strprintf("--maxctx must be at least 1 (got %d)\n", o.maxctx));
  for (const Bounded& b : bounded) {
    const OptionRange range = context_range(b.name, o);
    if ((b.value < range.lo || b.value > range.hi) && !left_to_context_check(b.name, b.value, range))
      return fail(std::move(r), out_of_range(b.name, range, b.value, b.text));
  }

  if (o.serve) {
    os::Ipv4 addr;
    // The host may be fine: a bad port is named alone.
    if (static_cast<uint32_t>(o.port) > 65535u)
      return fail(std::move(r), strprintf("--port %d is outside 0 to 65535\n", o.port));
    if (!os::parse_ipv4(o.host.c_str(), addr))
      return fail(std::move(r),
                  strprintf("invalid engine listen address %s:%d (expected IPv4)\n", o.host.c_str(), o.port));
  }

  if (rope_final_checks(o.rope, o.maxctx, r.messages) != 0) {
    r.status = 2;
    return r;
  }

  const bool mrope_grids = !o.mrope_grids.empty();
  if (o.ppl && (o.serve || !o.vision_test.empty() || o.mtp_test >= 1 || o.spec_gen >= 1 || mrope_grids ||
                o.dump || !o.split.empty()))
    return fail(std::move(r),
                "--ppl is text-only and cannot be combined with serve, vision, MTP, M-RoPE, dump or split modes\n");

  if (o.kld_mode()) {
    // The vision files too: this mode never reads them, and a save path that
    // named one would replace it.
    if (o.ppl || o.serve || !o.vision_test.empty() || !o.vision_tower.empty() || !o.patches.empty() ||
        o.mtp_test >= 1 || o.spec_gen >= 1 || mrope_grids || o.dump || !o.split.empty() || o.mrope_test >= 0)
      return fail(std::move(r),
                  "--kld-* is text-only and cannot be combined with ppl, serve, vision, MTP, M-RoPE, dump or split "
                  "modes\n");
    // Creating the save file truncates it: refuse before anything is opened
    // when it is the file the comparison would read.
    if (!o.kld_base.empty() && !o.kld_save.empty() && same_file(o.kld_base, o.kld_save))
      return fail(std::move(r), strprintf("--kld-base and --kld-save name the same file: %s\n", o.kld_save.c_str()));
    // The same for every other file the run reads: the save would replace
    // the user's ids or weights with logits.
    if (!o.kld_save.empty())
      if (const char* what = input_named(o, o.kld_save))
        return fail(std::move(r), strprintf("--kld-save and %s name the same file: %s\n", what, o.kld_save.c_str()));
    // The chunk length of a save without a base file: its default must fit
    // the context too (a given value was checked with the other options).
    if (o.kld_base.empty() && (o.kld_ctx < 16 || o.kld_ctx > o.maxctx))
      return fail(std::move(r), strprintf("--kld-ctx is %d by default, more than the context, --maxctx %d: give "
                                          "--kld-ctx from 16 to %d\n", o.kld_ctx, o.maxctx, o.maxctx));
    if (o.kld_base.empty() && o.tokens.empty())
      return fail(std::move(r), std::string("--kld-save without --kld-base needs --tokens-file") +
                                    (o.tokens_given ? kEmptyPrompt : "") + "\n");
  }

  if (o.ppl_window_given || o.ppl_stride_given) {
    const bool ok = o.ppl_window_given && o.ppl_stride_given && o.ppl && o.ppl_window >= 2 && o.ppl_stride >= 1 &&
                    o.ppl_stride < o.ppl_window && o.ppl_window <= o.maxctx;
    if (!ok) return fail(std::move(r), "--ppl-window and --ppl-stride require --ppl and 1 <= stride < window <= maxctx\n");
  }

  if (!o.vision_test.empty() && (o.vision_tower.empty() || o.patches.empty() || !mrope_grids))
    return fail(std::move(r), "--vision-test needs --vision-tower, --patches and --mrope-grid t,h,w\n");

  return r;
}

std::string check_prompt_vocab(const std::vector<int32_t>& ids, int32_t vocab, PromptUse use) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= 0 && ids[i] < vocab) continue;
    switch (use) {
      case PromptUse::ppl: return strprintf("--ppl token %zu is out of vocabulary: %d\n", i, ids[i]);
      case PromptUse::kld: return strprintf("kld: token %zu out of vocabulary: %d\n", i, ids[i]);
      case PromptUse::generation: break;
    }
    return strprintf("token %zu is out of vocabulary (%d ids): %d\n", i, vocab, ids[i]);
  }
  return {};
}

std::string empty_prompt(const CliOptions& o) {
  if (!o.tokens.empty()) return {};
  return std::string("need --tokens") + (o.tokens_given ? kEmptyPrompt : "") + "\n";
}

std::string context_overflow(const CliOptions& o) {
  if (o.ppl_window_given || o.kld_mode()) return {};
  const int64_t n = static_cast<int64_t>(o.tokens.size());
  if (n + planned_new_tokens(o) <= int64_t(o.maxctx)) return {};
  std::string s = strprintf("tokens+gen exceed maxctx: %lld prompt ids", static_cast<long long>(n));
  if (o.ppl) {
    append_printf(s, " > --maxctx %d (--ppl scores the whole prompt in one context; --ppl-window and --ppl-stride "
                  "score it in windows)\n", o.maxctx);
  } else if (o.mtp_test >= 1) {
    append_printf(s, " + %d test steps (--mtp-test) = %lld > --maxctx %d\n", o.mtp_test,
                  static_cast<long long>(n + o.mtp_test), o.maxctx);
  } else if (o.spec_gen >= 1) {
    const int64_t allowance = planned_new_tokens(o) - o.spec_gen;
    append_printf(s, " + %d generated (--spec-gen) + %lld draft allowance = %lld > --maxctx %d (a speculative "
                  "round verifies up to %lld drafted tokens past the last one it commits, %s, and the context "
                  "holds them too)\n", o.spec_gen, static_cast<long long>(allowance),
                  static_cast<long long>(n + o.spec_gen + allowance), o.maxctx, static_cast<long long>(allowance),
                  o.gamma < 1 ? "the longest draft --gamma 0 may choose"
                  : o.gamma > 8 ? "the longest draft (--gamma is capped at 8)" : "the draft length --gamma");
  } else {
    append_printf(s, " + %d generated (--gen) = %lld > --maxctx %d\n", o.gen, static_cast<long long>(n + o.gen),
                  o.maxctx);
  }
  return s;
}

int64_t planned_new_tokens(const CliOptions& o) {
  if (o.ppl) return 0;
  if (o.mtp_test >= 1) return o.mtp_test;
  if (o.spec_gen >= 1) return int64_t(o.spec_gen) + draft_allowance(o);
  return o.gen;
}

std::vector<std::pair<const char*, std::string>> files_read(const CliOptions& o) {
  std::vector<std::pair<const char*, std::string>> read;
  for (const std::string& f : o.tokens_files) read.emplace_back("--tokens-file", f);
  read.emplace_back("the base weight file", o.base_path);
  for (const std::string& f : o.overlay_paths) read.emplace_back("the overlay file", f);
  read.emplace_back("--kld-base", o.kld_base);
  read.emplace_back("--vision-tower", o.vision_tower);
  read.emplace_back("--patches", o.patches);
  std::erase_if(read, [](const auto& f) { return f.second.empty(); });
  return read;
}

const char* input_named(const CliOptions& o, const std::string& path) {
  for (const auto& [what, named] : files_read(o))
    if (same_file(named, path)) return what;
  return nullptr;
}

}  // namespace tolvex
