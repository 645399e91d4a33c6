// Small pieces the benchmark programs share: a count or a switch from the
// environment, and deterministic token ids.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tolvex::bench {

// The whole number in the variable `name` (at least 1), else `def`.
inline int env_count(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : def;
}

// Whether the variable `name` is set to a number other than 0.
inline bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::atoi(v) != 0;
}

// n ids below `vocab`, the same for the same seed (a linear congruential walk).
inline std::vector<int32_t> random_ids(int n, int32_t vocab, uint32_t seed) {
  std::vector<int32_t> out;
  uint32_t s = seed * 2654435761u + 11;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    out.push_back(int32_t((s >> 8) % uint32_t(vocab)));
  }
  return out;
}

}  // namespace tolvex::bench
