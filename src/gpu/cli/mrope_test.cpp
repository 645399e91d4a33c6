#include "cli/mrope_test.h"

#include "cli/guarded_save.h"
#include "model/rope.h"

namespace tolvex {

std::vector<float> krope_input(size_t count) {
  std::vector<float> v(count);
  uint32_t s = 0;
  for (size_t i = 0; i < count; ++i) {
    // 23 high bits of a Weyl sequence: exact in f32, spread over [-1, 0).
    v[i] = static_cast<float>(s >> 9) * 0x1p-23f - 1.0f;
    s += 0x9E3779B1u;
  }
  return v;
}

std::string krope_lines(const std::vector<float>& rows, int32_t heads, int32_t head_dim, int32_t shown) {
  std::string out;
  for (int32_t h = 0; h < heads; ++h) {
    append_printf(out, "KROPE %d", h);
    for (int32_t i = 0; i < shown; ++i)
      append_printf(out, " %a", static_cast<double>(rows[size_t(h) * head_dim + i]));
    out += "\n";
  }
  return out;
}

int run_mrope_test(MropeTestTarget& target, const CliOptions& o, const CliIo& io, const std::string& dump_path) {
  target.open_base(o.base_path);
  for (const std::string& path : o.overlay_paths)
    if (const char* reason = target.add_overlay(path))
      emitf(io.err, "overlay %s: %s, skipped\n", path.c_str(), reason);
  if (o.tokens.empty()) {
    emitf(io.err, "need --tokens\n");
    target.close();
    return 2;
  }
  // A grid's own values are checked before the model is built and before
  // any position is formed from them (whether the grids fit the prompt's
  // runs is build_mrope_positions' judgment, below).
  for (size_t k = 0; k < o.mrope_grids.size(); ++k) {
    const MropeGrid& g = o.mrope_grids[k];
    const std::string why = mrope_grid_value_problem(k, {g.t, g.h, g.w}, o.maxctx);
    if (!why.empty()) {
      emitf(io.err, "mrope: bad --mrope-grid: %s\n", why.c_str());
      target.close();
      return 2;
    }
  }
  target.build(o.maxctx);
  // The dump goes to a file of this run's own, named when it is whole.
  GuardedSave dump;
  if (!dump_path.empty() && (!dump.create(dump_path) || !dump.stream())) {
    emitf(io.err, "mrope: write to %s failed: %s\n", dump_path.c_str(), dump.error().c_str());
    target.close();
    return 1;
  }
  target.dump_into(dump.stream());
  if (!o.mrope_grids.empty() && !target.build_mrope_positions(o.tokens, o.mrope_grids)) {
    emitf(io.err, "mrope: grids do not match the image token runs\n");
    target.close();
    return 1;
  }
  const int32_t n = static_cast<int32_t>(o.tokens.size());
  target.rope_tables(n);
  for (int32_t j = 0; j < o.mrope_test; ++j) target.dump_step(n + j);
  if (FILE* f = target.dump_file()) {
    const int32_t heads = target.heads(), head_dim = target.head_dim(), rot = target.rot_dims();
    std::vector<float> rows = krope_input(size_t(heads) * size_t(head_dim));
    target.rope_check(rows, heads, head_dim, rot, n);
    emit(f, krope_lines(rows, heads, head_dim, rot));
    std::fflush(f);
  }
  target.dump_into(nullptr);  // the stream is closed with the file
  if (!dump_path.empty() && !dump.close()) {
    emitf(io.err, "mrope: write to %s failed: %s\n", dump_path.c_str(), dump.error().c_str());
    target.close();
    return 1;
  }
  target.close();
  return 0;
}

}  // namespace tolvex
