#include "cli/spec_gen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/generate.h"
#include "platform/file_io.h"

namespace tolvex {

bool read_force_ids(const char* path, std::vector<int32_t>& ids) {
  // A regular file only: a FIFO would hold the open until a writer came,
  // and a device may never end.
  os::File file;
  if (!os::open_read(path, os::ReadMode::buffered, file)) return false;
  FILE* f = os::open_stream(file, "r");
  if (!f) return false;
  int v = 0;
  while (std::fscanf(f, "%d", &v) == 1) ids.push_back(v);
  std::fclose(f);
  return true;
}

bool parse_spec_sample(const char* text, SpecSampling& s) {
  // One to six comma-separated fields, each wholly a number of its kind: a
  // typo in any of them must not leave that field at its default unnoticed.
  std::vector<std::string> f;
  for (const char* p = text;; ++p) {
    const char* e = std::strchr(p, ',');
    f.emplace_back(p, e ? size_t(e - p) : std::strlen(p));
    if (!e) break;
    p = e;
  }
  if (f.size() > 6) return false;
  SpecSampling t = s;
  double d = 0;
  int32_t k = 0;
  int64_t seed = 0;
  auto dec = [&](size_t i, float& out) {
    if (i >= f.size()) return true;
    if (!os::parse_whole_decimal(f[i].c_str(), d)) return false;
    out = float(d);
    return true;
  };
  if (!dec(0, t.temp) || !dec(2, t.top_p) || !dec(4, t.presence) || !dec(5, t.frequency)) return false;
  if (f.size() > 1) {
    if (!os::parse_whole_int(f[1].c_str(), k)) return false;
    t.top_k = k;
  }
  if (f.size() > 3) {
    if (!os::parse_whole_int64(f[3].c_str(), seed) || seed < 0) return false;
    t.seed = uint64_t(seed);
  }
  s = t;
  return true;
}

int run_spec_gen(Engine& eng, const CliOptions& o, int32_t last, const CliIo& io, const os::EnvSource& env) {
  eng.set_mtp_follow(false);
  if (os::env_set("TOLVEX_NOPREFILLBATCH", env)) {
    emitf(io.err, "spec-gen: TOLVEX_NOPREFILLBATCH unsupported (no tap capture without prefill_batch)\n");
    return 1;
  }
  SpecGenRequest r;
  r.last = last;
  r.n = o.spec_gen;
  r.gamma = std::clamp(o.gamma, 0, 8);
  const char* chain = env.find("TOLVEX_SPEC_CHAIN");
  r.chain = chain && std::atoi(chain) != 0;
  const char* sample = env.find("TOLVEX_SPEC_SAMPLE");
  if (const char* force = env.find("TOLVEX_SPEC_FORCE")) {
    if (r.chain || sample) {
      emitf(io.err, "TOLVEX_SPEC_FORCE: greedy MTP spec only (no CHAIN / SAMPLE)\n");
      return 2;
    }
    if (!read_force_ids(force, r.force_ids)) {
      emitf(io.err, "TOLVEX_SPEC_FORCE: cannot open %s%s\n", force,
            os::last_error() == EINVAL ? ": not a regular file" : "");
      return 2;
    }
    if (r.force_ids.size() < size_t(o.spec_gen)) {
      emitf(io.err, "TOLVEX_SPEC_FORCE: %zu ids < --spec-gen %d\n", r.force_ids.size(), o.spec_gen);
      return 2;
    }
    // A forced id outside the vocabulary would be committed and fed to the
    // embedding as it stands.
    const int32_t V = eng.vocab();
    for (size_t i = 0; i < r.force_ids.size(); ++i) {
      if (r.force_ids[i] < 0 || r.force_ids[i] >= V) {
        emitf(io.err, "TOLVEX_SPEC_FORCE: id %d (entry %zu) outside the vocabulary [0, %d)\n", r.force_ids[i], i, V);
        return 2;
      }
    }
    emitf(io.err, "spec-gen force: %zu ids from %s\n", r.force_ids.size(), force);
  }
  if (sample) {
    r.sample = true;
    if (!parse_spec_sample(sample, r.sampling)) {
      emitf(io.err, "TOLVEX_SPEC_SAMPLE expects temp,top_k,top_p,seed[,presence,frequency]\n");
      return 2;
    }
    const SpecSampling& s = r.sampling;
    emitf(io.err, "spec-gen sample: temp=%g top_k=%d top_p=%g seed=%llu presence=%g frequency=%g chain=%d\n",
          double(s.temp), s.top_k, double(s.top_p), static_cast<unsigned long long>(s.seed), double(s.presence),
          double(s.frequency), r.chain ? 1 : 0);
  }
  // The row `last` was chosen from: a NaN or an infinity there means no
  // token, as in --gen. (The drivers check every row they choose from and
  // raise NonFiniteLogits, reported with status 1 like any run-time error.)
  std::vector<float> logits;
  eng.read_logits(logits);
  if (const int64_t bad = first_non_finite(logits); bad >= 0) {
    emitf(io.err, "tolvex: non-finite logits after position %zu (spec-gen, id %lld is %f): no token can be chosen\n",
          o.tokens.size() - 1, static_cast<long long>(bad), static_cast<double>(logits[size_t(bad)]));
    return 1;
  }
  std::fflush(io.err);
  const std::vector<int32_t> out = eng.spec_generate(r);
  std::string ids = "ids:";
  for (int32_t id : o.tokens) append_printf(ids, " %d", id);
  if (!r.sample) append_printf(ids, " %d", last);  // a sampled run's own first token leads `out`
  for (int32_t id : out) append_printf(ids, " %d", id);
  ids += "\n";
  emit(io.out, ids);
  std::fflush(io.out);
  return 0;
}

}  // namespace tolvex
