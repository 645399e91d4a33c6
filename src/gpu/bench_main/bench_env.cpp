/*
 * Turns the settings of service.conf into environment variables and a set of weight files. The
 * order of calls matters: check_settings stops a bad count before anything is written,
 * apply_engine_profile then writes the switches, and choose_weight_set picks the files and, for
 * GGUF, writes further variables. The process environment is the state they share with the engine,
 * so all three have to run before the engine is built. Writes through set_env and clear_env raise
 * on failure, which ends the run instead of measuring a half-applied profile.
 */
#include "bench_main/bench_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <stdexcept>

namespace tolvex {

namespace fs = std::filesystem;

// The overwrite flag 1 in setenv makes the given value win over an inherited one. An empty value
// takes the unsetenv branch, which also succeeds when the variable was not there.
void set_env(const std::string& name, const std::string& value) {
  if (value.empty()) {
    if (::unsetenv(name.c_str()) != 0) throw std::runtime_error("cannot set environment variable " + name);
    return;
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw std::runtime_error("cannot set environment variable " + name);
}

void clear_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) throw std::runtime_error("cannot clear environment variable " + name);
}

// An empty or missing key keeps whatever the process inherited for `var`, unlike set_env with an
// empty value, which would remove it.
void conf_to_env(const ServiceConf& conf, const std::string& var, const std::string& key) {
  const std::string text = conf_get(conf, key, "");
  if (!text.empty()) set_env(var, text);
}

namespace {

// A non-zero count in decimal, or removal for 0.
void set_count(const std::string& var, int32_t v) {
  if (v != 0) set_env(var, std::to_string(v));
  else clear_env(var);
}

// The error_code overload keeps a missing or unreadable path from raising; it simply counts as no
// regular file, which lets choose_weight_set go on to its next candidate.
bool is_regular(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Every key the benchmark reads from service.conf.
constexpr const char* kSettings[] = {
    "PREFILL_CHUNK", "KV_PAGED",      "KV_POOL_TOKENS", "PLE_URING",    "ROPE_FACTOR",     "ROPE_ORIGINAL_CTX",
    "ROPE_BETA_FAST", "ROPE_BETA_SLOW", "ROPE_ATTN_SCALE", "MTP_GAMMA",  "BENCH_FORMAT",    "MODEL_FILE",
    "OVERLAY_FILE",  "NGRAM_FILE",    "MTP_FILE",       "GGUF_FILE",    "GGUF_MTP_FILE",   "MAX_CONTEXT",
    "BENCH_PREFILL_REPEATS", "TOKENIZER_DIR", "BENCH_DECODE_REPEATS", "BENCH_DECODE_TOKENS"};

// The integer settings with the stage message of those that must be positive
// (null: 0 is allowed).
struct IntSetting {
  const char* key;
  const char* zero_message;
};
// A null message does not exempt a key from the check: check_settings still reads it through
// conf_int, and only the test for 0 is dropped. A new integer key belongs both here and in
// kSettings, or it is reported as unknown.
constexpr IntSetting kIntSettings[] = {
    {"PREFILL_CHUNK", nullptr},
    {"KV_PAGED", nullptr},
    {"KV_POOL_TOKENS", nullptr},
    {"PLE_URING", nullptr},
    {"MTP_GAMMA", nullptr},
    {"MAX_CONTEXT", "MAX_CONTEXT must be positive"},
    {"BENCH_PREFILL_REPEATS", "BENCH_PREFILL_REPEATS must be positive"},
    {"BENCH_DECODE_REPEATS", "BENCH_DECODE_REPEATS and BENCH_DECODE_TOKENS must be positive"},
    {"BENCH_DECODE_TOKENS", "BENCH_DECODE_REPEATS and BENCH_DECODE_TOKENS must be positive"},
};

}  // namespace

void check_settings(const ServiceConf& conf, FILE* err) {
  for (const std::string& key : conf.keys) {
    // A key that another line's expansion uses is a helper variable of the file, so it counts as
    // known although the benchmark does not read it.
    bool known = conf.referenced.count(key) != 0;
    for (const char* s : kSettings) known = known || key == s;
    if (!known)
      std::fprintf(err, "Warning: unknown key %s in %s (not a benchmark setting; ignored)\n", key.c_str(),
                   (conf.dir / "service.conf").string().c_str());
  }
  for (const IntSetting& s : kIntSettings) {
    // -1: unset or empty (the default applies, which is never 0).
    if (conf_int(conf, s.key, -1) == 0 && s.zero_message) throw std::runtime_error(s.zero_message);
  }
}

// Apart from the ROPE variables, each variable named here is either set or removed, so a value
// inherited from the shell cannot alter the measured profile. The ROPE variables go through
// conf_to_env and keep an inherited value when their key is empty.
void apply_engine_profile(const ServiceConf& conf) {
  for (const char* var :
       {"TOLVEX_QSA_KV_BF16", "TOLVEX_QSA_WMMA", "TOLVEX_QSA_WMMA_BTV", "TOLVEX_GEMM_WMMA", "TOLVEX_GDN_FUSED",
        "TOLVEX_MOE_LT", "TOLVEX_MOE_LT_BF16", "TOLVEX_GR_BF16", "TOLVEX_GDN_STREAM", "TOLVEX_GDN_WAVE",
        "TOLVEX_INDEX_FUSED2", "TOLVEX_PP_MOE_OUT", "TOLVEX_INDEX_STREAM_SELECT"})
    set_env(var, "1");
  // With PREFILL_CHUNK at 0 or unset the variable is removed, not written as "0".
  set_count("TOLVEX_PREFILL_CHUNK", conf_int(conf, "PREFILL_CHUNK", 0));
  set_env("TOLVEX_KVSNAP", "0");
  set_env("TOLVEX_NOWARMUP", "1");
  clear_env("TOLVEX_CONC_PREFILL_CHUNK");
  set_env("TOLVEX_PARALLEL", "1");
  // Paging is on unless the key is 0, and any other number is written as plain "1". Switching it
  // off removes the pool size too, so that no inherited size stays behind without paging.
  if (conf_int(conf, "KV_PAGED", 1) != 0) {
    set_env("TOLVEX_KV_PAGED", "1");
    set_count("TOLVEX_KV_POOL_TOKENS", conf_int(conf, "KV_POOL_TOKENS", 0));
  } else {
    clear_env("TOLVEX_KV_PAGED");
    clear_env("TOLVEX_KV_POOL_TOKENS");
  }
  if (conf_int(conf, "PLE_URING", 1) != 0) set_env("TOLVEX_PLE_URING", "1");
  else clear_env("TOLVEX_PLE_URING");
  conf_to_env(conf, "TOLVEX_ROPE_FACTOR", "ROPE_FACTOR");
  conf_to_env(conf, "TOLVEX_ROPE_ORIGINAL_CTX", "ROPE_ORIGINAL_CTX");
  conf_to_env(conf, "TOLVEX_ROPE_BETA_FAST", "ROPE_BETA_FAST");
  conf_to_env(conf, "TOLVEX_ROPE_BETA_SLOW", "ROPE_BETA_SLOW");
  conf_to_env(conf, "TOLVEX_ROPE_ATTN_SCALE", "ROPE_ATTN_SCALE");
  // The gamma is passed on as text. Empty and "0" both mean no explicit length and remove the
  // variable; "6" is written as "6".
  const std::string gamma = conf_get(conf, "MTP_GAMMA", "");
  if (gamma.empty() || gamma == "0") clear_env("TOLVEX_SPEC_GAMMA");
  else set_env("TOLVEX_SPEC_GAMMA", gamma);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // stat follows symbolic links, so a link and its target compare equal.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// A path key's file as the run looks for it, or "not set".
std::string shown_conf_path(const ServiceConf& conf, const char* key) {
  const fs::path p = conf_path(conf, conf_get(conf, key, ""));
  return p.empty() ? std::string("not set") : p.string();
}

}  // namespace

// TOLVEX_BENCH_FORMAT in the environment wins over BENCH_FORMAT in the file, and "GGUF" is
// accepted like "gguf". Only when both are empty do the files on disk decide. An explicit format
// is never replaced by the other one, even when its model file is missing.
WeightSet choose_weight_set(const ServiceConf& conf, FILE* err) {
  std::string format = env_string("TOLVEX_BENCH_FORMAT");
  if (format.empty()) format = conf_get(conf, "BENCH_FORMAT", "");
  // tolower is undefined for negative arguments other than EOF, and a plain char may be negative,
  // hence the cast.
  for (char& c : format) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!format.empty() && format != "zrw" && format != "gguf")
    throw std::runtime_error("TOLVEX_BENCH_FORMAT must be zrw or gguf");
  if (format.empty()) {
    // MODEL_FILE is tried first, so zrw is chosen when both files exist.
    if (is_regular(conf_path(conf, conf_get(conf, "MODEL_FILE", "")))) format = "zrw";
    else if (is_regular(conf_path(conf, conf_get(conf, "GGUF_FILE", "")))) format = "gguf";
    else
      // Both paths as they were looked for (relative ones count from the
      // file's folder), so that a wrong folder or a typo shows at once.
      throw std::runtime_error("neither configured MODEL_FILE nor GGUF_FILE exists (MODEL_FILE: " +
                               shown_conf_path(conf, "MODEL_FILE") + ", GGUF_FILE: " +
                               shown_conf_path(conf, "GGUF_FILE") + ")");
  }

  WeightSet ws;
  ws.format = format;
  if (format == "zrw") {
    ws.model = conf_path(conf, conf_get(conf, "MODEL_FILE", ""));
    require_file(ws.model, "ZRW model");
    // From here the order of the pushes is the load order: overlay, n-gram table, MTP weights. A
    // missing overlay only gives a warning, while the n-gram table and the MTP weights, once
    // configured, go through require_file.
    const fs::path overlay = conf_path(conf, conf_get(conf, "OVERLAY_FILE", ""));
    if (!overlay.empty()) {
      if (is_regular(overlay)) {
        ws.extra.push_back(overlay);
      } else {
        std::fprintf(err,
                     "Warning: ZRW overlay not found, skipped: %s (v2 weights need no overlay; set OVERLAY_FILE=\"\" "
                     "to silence)\n",
                     overlay.string().c_str());
      }
    }
    const fs::path ngram = conf_path(conf, conf_get(conf, "NGRAM_FILE", ""));
    if (!ngram.empty()) {
      require_file(ngram, "ZRW n-gram table");
      // NGRAM_FILE may name the base model itself, directly or through a link; it is then left out
      // so that the same file is not loaded again as an overlay.
      if (!same_file(ngram, ws.model)) ws.extra.push_back(ngram);
    }
    ws.mtp = conf_path(conf, conf_get(conf, "MTP_FILE", ""));
    if (!ws.mtp.empty()) {
      require_file(ws.mtp, "ZRW MTP weights");
      // For zrw the MTP file is both an entry of `extra`, which gets it loaded, and `ws.mtp`,
      // which records that there is one. The GGUF path below leaves `extra` empty and names the
      // file in TOLVEX_GGUF_MTP.
      ws.extra.push_back(ws.mtp);
    }
    return ws;
  }

  ws.model = conf_path(conf, conf_get(conf, "GGUF_FILE", ""));
  require_file(ws.model, "GGUF model shard");
  ws.mtp = conf_path(conf, conf_get(conf, "GGUF_MTP_FILE", ""));
  if (!ws.mtp.empty()) require_file(ws.mtp, "GGUF MTP weights");
  // Failures of these two writes change nothing the run relies on.
  ::setenv("TOLVEX_GGUF", ws.model.string().c_str(), 1);
  ::setenv("TOLVEX_GGUF_DENSE", "1", 1);
  const char* old_mtp = ::getenv("TOLVEX_GGUF_MTP");
  std::fprintf(err, "gguf: pure GGUF start from %s (MTP %s)\n", ws.model.string().c_str(),
               old_mtp && *old_mtp ? old_mtp : "none");
  // An empty path removes the variable, so an inherited MTP file is not picked up when
  // GGUF_MTP_FILE is unset. This write comes after the message above because changing the
  // environment may invalidate the pointer getenv returned.
  set_env("TOLVEX_GGUF_MTP", ws.mtp.string());
  return ws;
}

}  // namespace tolvex
