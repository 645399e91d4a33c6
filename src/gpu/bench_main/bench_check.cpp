/*
 * Turns a recorded kernel fault, a non-finite logit or rate, or an out-of-range id into an
 * exception carrying the stage's name, so a benchmark stage stops before its figure is used.
 */
#include "bench_main/bench_check.h"

#include <cmath>
#include <stdexcept>

#include "matmul/launch_glue.h"

namespace tolvex {

void clear_stage_faults() { (void)mm::take_kernel_fault(); }

void check_no_fault(const std::string& stage) {
  const std::string fault = mm::take_kernel_fault();
  if (!fault.empty()) throw std::runtime_error("kernel fault during " + stage + ": " + fault);
}

void check_stage(Engine& eng, const std::string& stage) {
  // The fault record is tested before the logits, so a fault that also spoiled them is reported as
  // the fault itself.
  check_no_fault(stage);
  std::vector<float> row;
  eng.read_logits(row);
  for (size_t i = 0; i < row.size(); ++i)
    if (!std::isfinite(row[i]))
      throw std::runtime_error("non-finite logit " + std::to_string(row[i]) + " for id " + std::to_string(i) +
                               " after " + stage);
}

void check_finite(double value, const std::string& what) {
  if (!std::isfinite(value)) throw std::runtime_error("non-finite " + what + " (" + std::to_string(value) + ")");
}

void check_ids(const std::vector<int32_t>& ids, int32_t vocab, const std::string& stage) {
  // Valid ids run from 0 to vocab - 1; an empty list passes.
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] < 0 || ids[i] >= vocab)
      throw std::runtime_error("generated id " + std::to_string(ids[i]) + " outside the model vocabulary of " +
                               std::to_string(vocab) + " during " + stage);
}

}  // namespace tolvex
