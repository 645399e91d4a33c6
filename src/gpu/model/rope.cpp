/*
 * Keeps the host's rotary settings, the device frequency table and the uploaded cos/sin rows in
 * step. A settings change refills the table and drops the row cache; a new prompt layout replaces
 * the position triples and raises the epoch, so the next upload rebuilds its rows. That upload
 * computes rows on the host while M-RoPE is active and launches a kernel otherwise.
 * rope_state_init comes first, then rope_settings_apply, which fills the table the kernels read.
 * Fills, row uploads and dump reads go through the one stream in RopeDev, whose order they rely
 * on; the delta word is written with a blocking copy instead.
 */
#include "model/rope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/held_path.h"
#include "platform/hip_check.h"

namespace tolvex {

// ---------------------------------------------------------------- tables

double rope_mscale(const RopeScaling& rs) {
  // An explicit attention factor wins over the derived one. Without it, a factor of 4 gives 0.1 *
  // ln 4 + 1, about 1.139.
  if (rs.attention_factor > 0.0) return rs.attention_factor;
  if (rs.factor > 1.0) return 0.1 * std::log(rs.factor) + 1.0;
  return 1.0;
}

// Solves for the pair index whose frequency makes beta_fast (low) or beta_slow (high) full turns
// over original_ctx positions. With theta 10000, n 64, original_ctx 32768 and betas 32 and 1, the
// raw values are about 17.7 and 29.7, giving {17, 30}.
std::array<int, 2> rope_yarn_limits(double theta, int n, const RopeScaling& rs) {
  const double two_pi = 2.0 * std::numbers::pi;
  double low = std::floor(n * std::log(rs.original_ctx / (two_pi * rs.beta_fast)) / (2.0 * std::log(theta)));
  double high = std::ceil(n * std::log(rs.original_ctx / (two_pi * rs.beta_slow)) / (2.0 * std::log(theta)));
  low = std::max(low, 0.0);
  high = std::min(high, static_cast<double>(n - 1));
  return {static_cast<int>(low), static_cast<int>(high)};
}

void rope_yarn_inv(double theta, int n, const RopeScaling& rs, double* out) {
  const auto lim = rope_yarn_limits(theta, n, rs);
  const double low = lim[0];
  const double high = lim[1];
  // Equal limits would divide by zero below. The small offset turns the ramp into a step: r is 0
  // up to low and clamps to 1 from the next index on.
  const double d = low == high ? high + 0.001 : high;
  for (int i = 0; i < n / 2; ++i) {
    const double g = rope_plain_inv(theta, i, n);
    // r is the share of the frequency that is divided by factor. With limits 17 and 30, pairs up
    // to 17 keep g, pair 20 has r = 3/13, and pairs from 30 on use g / factor.
    const double r = std::clamp((i - low) / (d - low), 0.0, 1.0);
    out[i] = (1.0 - r) * g + (g / rs.factor) * r;
  }
}

namespace {

bool vbase_on(const RopeState& st) { return st.vbase; }

}  // namespace

// Holds the resulting attention scale rather than the raw attention_factor, so two settings that
// give the same scale and agree in the other fields share a key and cause no refill.
RopeTableKey rope_table_key(double theta, int n, const RopeScaling& rs) {
  return RopeTableKey{theta, rs.factor, rs.beta_fast, rs.beta_slow, rope_mscale(rs), n, rs.original_ctx};
}

void rope_table_fill(RopeTable* tab, double theta, int n, const RopeScaling& rs, hipStream_t stream) {
  const double mscale = rope_mscale(rs);
  if (rs.factor <= 1.0) {
    // Entries past n/2 are never written by the kernel: cleared first, so a
    // table's rows never depend on what it held before.
    HIP_CHECK(hipMemsetAsync(tab->inv, 0, sizeof(tab->inv), stream));
    // Queued on the same stream as the clear above, so the kernel's entries land after the zeros
    // and are not wiped by them.
    k_rope_tab_init_launch(dim3(1), dim3(64), 0, stream, theta, n, static_cast<float>(mscale), tab);
  } else {
    // The whole record at once: the YaRN entries, zeros past n/2, the scale.
    // (An asynchronous copy reads a pageable source at the call.)
    RopeTable host{};
    // Below two dimensions there is no pair to fill and the entries stay zero. The cap on n bounds
    // the n/2 values written to the size of host.inv.
    if (n >= 2) rope_yarn_inv(theta, std::min(n, 2 * kRopeTabEntries), rs, host.inv);
    host.mscale = static_cast<float>(mscale);
    HIP_CHECK(hipMemcpyAsync(tab, &host, sizeof(host), hipMemcpyHostToDevice, stream));
  }
}

// ---------------------------------------------------------------- state

void rope_state_init(RopeState& st, const ModelHparams& hp, int capacity_rows) {
  // Each pair takes two dimensions, so 64 is the most a row can hold.
  if (hp.rope_dims < 0 || hp.rope_dims > 2 * kRopeRowPairs)
    throw std::runtime_error("rope: " + std::to_string(hp.rope_dims) +
                             " rotary dimensions do not fit a cos/sin row of 32 pairs");
  st.theta = hp.rope_theta;
  st.dims = hp.rope_dims;
  st.scaling = hp.rope;
  st.capacity_rows = capacity_rows;
  st.image_token = hp.image_token;
  st.video_token = hp.video_token;
  // Sized once for a full upload, 64 floats per row, so upload_rope_cs can index it without
  // growing it. A negative capacity counts as zero.
  st.staging.assign(static_cast<size_t>(std::max(capacity_rows, 0)) * 2 * kRopeRowPairs, 0.0f);
  st.cache_row = -1;
  st.cache_n = -1;
  // rope_mscale gives only values above 0, so a key with mscale -1 cannot match and the first
  // rope_settings_apply fills the table.
  st.table_key = RopeTableKey{};
}

bool rope_settings_apply(RopeState& st, const RopeDev& dev, const ModelHparams& hp) {
  if (hp.rope_dims < 0 || hp.rope_dims > 2 * kRopeRowPairs)
    throw std::runtime_error("rope: " + std::to_string(hp.rope_dims) +
                             " rotary dimensions do not fit a cos/sin row of 32 pairs");
  const RopeTableKey key = rope_table_key(hp.rope_theta, hp.rope_dims, hp.rope);
  if (key == st.table_key) return false;
  // Thrown before any field of st changes, so the state still describes the old settings.
  if (!dev.tab) throw std::runtime_error("rope: the model has no rotary table");
  rope_table_fill(dev.tab, hp.rope_theta, hp.rope_dims, hp.rope, dev.stream);
  st.theta = hp.rope_theta;
  st.dims = hp.rope_dims;
  st.scaling = hp.rope;
  // Recorded only after the fill has been queued; set earlier, a failed fill could pass for a
  // finished one on the next call.
  st.table_key = key;
  st.cache_row = -1;  // rows made under the old settings are stale
  st.cache_n = -1;
  return true;
}

// Sends the base word through four pinned slots in turn. The copy reads its slot when the stream
// reaches it, not at the call, so a single slot could be overwritten while an earlier copy is
// still waiting. The fifth upload is the first that may have to wait, for the copy made by the
// first.
void rope_base_upload(RopeState& st, const RopeDev& dev, int value) {
  if (!vbase_on(st)) return;
  const int k = st.ring_index;
  st.ring_index = (k + 1) % 4;
  // A pinned slot is rewritten only after the copy queued from it has run.
  if (st.ring_ev[k]) {
    HIP_CHECK(hipEventSynchronize(st.ring_ev[k]));
  } else {
    HIP_CHECK(hipEventCreateWithFlags(&st.ring_ev[k], hipEventDisableTiming));
  }
  dev.rope_base_ring[k] = value;
  HIP_CHECK(hipMemcpyAsync(dev.d_vbase, &dev.rope_base_ring[k], sizeof(int32_t), hipMemcpyHostToDevice, dev.stream));
  // Must follow the copy on the stream: the event then completes only once the slot has been read.
  HIP_CHECK(hipEventRecord(st.ring_ev[k], dev.stream));
}

void upload_rope_cs(RopeState& st, const RopeDev& dev, int row, int n) {
  // The epoch is part of the key because the same row range gets other angles once the M-RoPE
  // positions change.
  if (row == st.cache_row && n == st.cache_n && st.epoch == st.cache_epoch) return;
  // More rows would run past both the staging vector and the device buffer.
  if (n < 0 || n > st.capacity_rows) {
    std::fprintf(stderr, "rope: upload of %d rows beyond the %d-row cos/sin buffer\n", n, st.capacity_rows);
    std::abort();
  }
  if (st.mr().mrope_active) {
    // Host rows over 64 rotary dimensions; YaRN whenever factor is not exactly 1.
    double inv[kRopeRowPairs];
    if (st.scaling.factor == 1.0) {
      for (int l = 0; l < kRopeRowPairs; ++l) inv[l] = rope_plain_inv(st.theta, l, 2 * kRopeRowPairs);
    } else {
      rope_yarn_inv(st.theta, 2 * kRopeRowPairs, st.scaling, inv);
    }
    const int64_t ntrip = static_cast<int64_t>(st.mr().triples.size());
    for (int i = 0; i < n; ++i) {
      const int64_t e = static_cast<int64_t>(row) + i;
      float* out = st.staging.data() + static_cast<size_t>(i) * 2 * kRopeRowPairs;
      for (int l = 0; l < kRopeRowPairs; ++l) {
        double angle;
        if (e >= 0 && e < ntrip) {
          // The frequency index picks which of t, h and w turns the pair, so a text token, whose
          // three members are equal, gets the same angles as under plain positions.
          angle = static_cast<double>(mrope_component(st.mr().triples[e], l)) * inv[l];
        } else {
          // Rows past the prompt have no triple and continue from the shifted count: with
          // rope_delta -3, row 9 is rotated as position 6.
          angle = static_cast<double>(st.mr().rope_delta + e) * inv[l];
        }
        out[2 * l] = static_cast<float>(std::cos(angle));
        out[2 * l + 1] = static_cast<float>(std::sin(angle));
      }
    }
    if (n > 0)
      HIP_CHECK(hipMemcpyAsync(dev.d_ropecs, st.staging.data(), static_cast<size_t>(n) * 2 * kRopeRowPairs * 4,
                               hipMemcpyHostToDevice, dev.stream));
  } else {
    rope_base_upload(st, dev, row);
    // One thread per pair, rounded up to whole blocks of 256: 5 rows need 160 threads and one
    // block, 9 rows need 288 and two.
    const int threads = kRopeRowPairs * n;
    // No rows, no launch: a zero grid would be refused and leave an error
    // for the next checked call.
    if (n > 0)
      k_rope_cs_launch(dim3((threads + 255) / 256), dim3(256), 0, dev.stream, dev.d_ropecs, row, n,
                       vbase_on(st) ? dev.d_vbase : nullptr, dev.tab);
  }
  st.cache_row = row;
  st.cache_n = n;
  st.cache_epoch = st.epoch;
  // Reached only when rows were rebuilt, so a cache hit adds no lines to the dump.
  mrope_dump_rows(st, dev, row, n);
}

void mrope_reset(RopeState& st, const RopeDev& dev) {
  if (st.on_reset) st.on_reset();
  st.mr().grids.clear();
  // With plain positions already in force the epoch stays as it is, and cached rows remain usable
  // from one text prompt to the next.
  if (st.mr().mrope_active || st.mr().rope_delta != 0) {
    st.mr().mrope_active = false;
    st.mr().rope_delta = 0;
    st.mr().triples.clear();
    ++st.epoch;
    const int32_t zero = 0;
    HIP_CHECK(hipMemcpy(dev.d_rdelta, &zero, sizeof(zero), hipMemcpyHostToDevice));
  }
}

std::string mrope_grid_value_problem(size_t index, const MropeTriple& g, int64_t maxctx) {
  const std::string named = "grid " + std::to_string(index) + " (t=" + std::to_string(g.t) +
                            " h=" + std::to_string(g.h) + " w=" + std::to_string(g.w) + ")";
  // Comes before the product, since a negative member would turn into a huge value in the unsigned
  // casts below.
  if (g.t < 1 || g.h < 1 || g.w < 1) return named + ": every member must be at least 1";
  if (g.h % 2 != 0 || g.w % 2 != 0) return named + ": h and w must be even";
  uint64_t positions = 0;
  // The product of three 32-bit members can exceed 64 bits, so both steps are checked for wrapping
  // before the comparison with maxctx. A grid of t=1, h=4, w=6 gives 1 * 2 * 3 = 6 positions.
  if (__builtin_mul_overflow(uint64_t(g.t), uint64_t(g.h / 2), &positions) ||
      __builtin_mul_overflow(positions, uint64_t(g.w / 2), &positions) || positions > uint64_t(maxctx))
    return named + ": t*(h/2)*(w/2) exceeds the context of " + std::to_string(maxctx) + " positions";
  return {};
}

std::string mrope_grid_problem(const std::vector<int32_t>& tokens, const std::vector<MropeTriple>& grids,
                               int32_t image_token, int32_t video_token, int64_t maxctx) {
  auto cls = [=](int32_t id) { return id == image_token ? 1 : id == video_token ? 2 : 0; };
  auto named = [&](size_t k) {
    const MropeTriple& g = grids[k];
    return "grid " + std::to_string(k) + " (t=" + std::to_string(g.t) + " h=" + std::to_string(g.h) +
           " w=" + std::to_string(g.w) + ")";
  };
  const size_t count = tokens.size();
  size_t next = 0;
  // Walks maximal runs of one class. Two images with no other token between them form one run and
  // take one grid, while an image run followed directly by a video run counts as two.
  for (size_t s = 0; s < count;) {
    const int c = cls(tokens[s]);
    size_t len = 1;
    while (s + len < count && cls(tokens[s + len]) == c) ++len;
    if (c != 0) {
      if (next >= grids.size())
        return "image run at prompt pos " + std::to_string(s) + " (" + std::to_string(len) + " placeholders) has no grid";
      const size_t k = next++;
      const MropeTriple g = grids[k];
      if (std::string why = mrope_grid_value_problem(k, g, maxctx); !why.empty()) return why;
      const uint64_t positions = uint64_t(g.t) * uint64_t(g.h / 2) * uint64_t(g.w / 2);  // checked above
      if (positions != len)
        return named(k) + ": " + std::to_string(positions) + " positions for " + std::to_string(len) +
               " placeholders at prompt pos " + std::to_string(s);
    }
    s += len;
  }
  // The loop catches a run without a grid; this catches grids left over after the last run.
  if (next != grids.size())
    return std::to_string(grids.size()) + " grids for " + std::to_string(next) + " image runs";
  return {};
}

bool build_mrope_positions(RopeState& st, const RopeDev& dev, const std::vector<int32_t>& tokens,
                           const std::vector<MropeTriple>& grids) {
  // Done before the check, so a refusal leaves plain positions and a zero delta rather than the
  // previous prompt's layout.
  mrope_reset(st, dev);
  const int32_t image = st.image_token, video = st.video_token;
  // Every grid is checked before a position is written: a grid whose product
  // wraps would otherwise write past the triples.
  if (!mrope_grid_problem(tokens, grids, image, video, INT32_MAX / 4).empty()) return false;
  const int64_t count = static_cast<int64_t>(tokens.size());
  std::vector<MropeTriple> triples(static_cast<size_t>(count));
  auto cls = [=](int32_t id) { return id == image ? 1 : id == video ? 2 : 0; };
  // Starting highest at -1 makes an empty prompt come out with a delta of 0.
  int64_t sum = 0, highest = -1;
  size_t next_grid = 0;
  for (int64_t s = 0; s < count;) {
    const int c = cls(tokens[s]);
    int64_t len = 1;
    while (s + len < count && cls(tokens[s + len]) == c) ++len;
    if (c == 0) {
      for (int64_t j = 0; j < len; ++j) {
        const int32_t v = static_cast<int32_t>(sum + j);
        triples[s + j] = {v, v, v};
      }
      highest = std::max(highest, sum + len - 1);
      sum += len;
    } else {
      // Two text tokens, a grid of t=1, h=4, w=6 and one more text token: the text takes 0 and 1,
      // the grid starts at 2 with h up to 3 and w up to 4, and the last token gets 5. The loops
      // run x fastest, then y, then f, matching the order of the placeholders.
      const MropeTriple g = grids[next_grid++];
      int64_t j = 0;
      for (int f = 0; f < g.t; ++f)
        for (int y = 0; y < g.h / 2; ++y)
          for (int x = 0; x < g.w / 2; ++x)
            triples[s + j++] = {static_cast<int32_t>(sum + f), static_cast<int32_t>(sum + y),
                                static_cast<int32_t>(sum + x)};
      // Tracked apart from sum because a grid with many frames can reach past it: t=5 with h=w=4
      // reaches sum + 4 while sum grows by 2.
      highest = std::max<int64_t>(highest, sum + std::max({g.t - 1, g.h / 2 - 1, g.w / 2 - 1}));
      sum += std::max(g.h, g.w) / 2;  // frames do not advance the position
    }
    s += len;
  }
  st.mr().triples = std::move(triples);
  // Maps a token's index after the prompt to the next unused position. In the example above,
  // highest is 5 and count is 9, so the delta is -3 and index 9 becomes position 6.
  st.mr().rope_delta = static_cast<int32_t>(highest + 1 - count);
  st.mr().mrope_active = true;
  st.mr().grids = grids;
  ++st.epoch;
  HIP_CHECK(hipMemcpy(dev.d_rdelta, &st.mr().rope_delta, sizeof(int32_t), hipMemcpyHostToDevice));
  return true;
}

// ---------------------------------------------------------------- dump file

namespace {

void dump_first_line(FILE* f) {
  std::fputs("# tolvex-mrope-dump v1\n", f);
  std::fflush(f);
}

}  // namespace

FILE* mrope_dump_file(RopeState& st) {
  if (st.dump) return st.dump;
  if (st.dump_path.empty()) return nullptr;
  // Tried once: a path that cannot take the dump is said once, and the run
  // goes on without it (a diagnostic, not the run's product). Opened once in
  // the process, every model it makes writing into the one stream, whose
  // first line is written once.
  const std::string path = std::move(st.dump_path);
  // A moved-from string has unspecified contents; clearing it is what makes later calls return
  // early.
  st.dump_path.clear();
  bool first = false;
  FILE* f = os::shared_trace(path, "mrope", stderr, &first);
  if (!f) return nullptr;
  if (first) dump_first_line(f);
  st.dump = f;
  return f;
}

void mrope_dump_attach(RopeState& st, FILE* f) {
  st.dump_path.clear();
  st.dump = f;
  // The new stream has no META line yet, so the next dump operation must write one.
  st.dump_meta = false;
  if (f) dump_first_line(f);
}

namespace {

void dump_meta(RopeState& st, FILE* f) {
  if (st.dump_meta) return;
  std::fprintf(f, "META rope_delta=%d\n", st.mr().rope_delta);
  st.dump_meta = true;
}

void dump_pairs(FILE* f, const float* pairs) {
  for (int l = 0; l < kRopeRowPairs; ++l)
    std::fprintf(f, " %a %a", static_cast<double>(pairs[2 * l]), static_cast<double>(pairs[2 * l + 1]));
  std::fputc('\n', f);
}

}  // namespace

void mrope_dump_rows(RopeState& st, const RopeDev& dev, int row, int n) {
  FILE* f = mrope_dump_file(st);
  if (!f || n <= 0) return;
  std::vector<float> rows(static_cast<size_t>(n) * 2 * kRopeRowPairs);
  HIP_CHECK(hipMemcpyAsync(rows.data(), dev.d_ropecs, rows.size() * sizeof(float), hipMemcpyDeviceToHost,
                           dev.stream));
  // The copy into rows is only queued until this returns; reading the vector earlier could print
  // stale values.
  HIP_CHECK(hipStreamSynchronize(dev.stream));
  // The stream may be another model's too (one open per process): its
  // lines are written whole.
  ::flockfile(f);
  dump_meta(st, f);
  const int64_t ntrip = static_cast<int64_t>(st.mr().triples.size());
  for (int i = 0; i < n; ++i) {
    const int64_t e = static_cast<int64_t>(row) + i;
    MropeTriple p;
    // Repeats the choice of position made in upload_rope_cs, so the printed triple is the one the
    // row was built from; the two must change together.
    if (!st.mr().mrope_active) {
      p = {int32_t(e), int32_t(e), int32_t(e)};
    } else if (e >= 0 && e < ntrip) {
      p = st.mr().triples[e];
    } else {
      const int32_t v = static_cast<int32_t>(e + st.mr().rope_delta);
      p = {v, v, v};
    }
    std::fprintf(f, "ROW %d %d %d %d %d", row, i, p.t, p.h, p.w);
    dump_pairs(f, rows.data() + static_cast<size_t>(i) * 2 * kRopeRowPairs);
  }
  std::fflush(f);
  ::funlockfile(f);
}

void mrope_dump_step(RopeState& st, const RopeDev& dev, int position) {
  if (!dev.d_cs1 || !dev.d_rpos1) return;
  FILE* f = mrope_dump_file(st);
  if (!f) return;
  k_rope_dump_launch(dim3(1), dim3(32), 0, dev.stream, dev.d_cs1, dev.d_rpos1, dev.d_pos, dev.d_rdelta, st.theta,
                     dev.tab);
  float pairs[2 * kRopeRowPairs];
  int32_t used = 0;
  HIP_CHECK(hipMemcpyAsync(pairs, dev.d_cs1, sizeof(pairs), hipMemcpyDeviceToHost, dev.stream));
  HIP_CHECK(hipMemcpyAsync(&used, dev.d_rpos1, sizeof(used), hipMemcpyDeviceToHost, dev.stream));
  // One wait covers the kernel and both copies, which the stream runs in the order they were
  // queued.
  HIP_CHECK(hipStreamSynchronize(dev.stream));
  ::flockfile(f);
  dump_meta(st, f);
  std::fprintf(f, "DEC %d %d %d", position, used, st.mr().rope_delta);
  dump_pairs(f, pairs);
  std::fflush(f);
  ::funlockfile(f);
}

}  // namespace tolvex
