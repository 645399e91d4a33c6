#include "weights/globals.h"

namespace tolvex {

EngineSwitches read_engine_switches(const os::EnvSource& env) {
  EngineSwitches s;
  s.kprof = os::env_unless_zero("TOLVEX_KPROF", false, env);
  s.argmax_old = os::env_set("TOLVEX_ARGMAX_OLD", env);
  s.rckpt_max = os::env_int("TOLVEX_RCKPT_MAX", 8, env);
  if (s.rckpt_max < 1) s.rckpt_max = 0;
  s.rckpt_on = !os::env_set("TOLVEX_RCKPT", env) || os::env_int("TOLVEX_RCKPT", 1, env) != 0;
  if (s.rckpt_max == 0) s.rckpt_on = false;
  s.rckpt_min = os::env_int("TOLVEX_RCKPT_MIN", 4096, env);
  s.arena_debug = os::env_set("TOLVEX_ARENA_DEBUG", env);
  return s;
}

const EngineSwitches& engine_switches() {
  static const EngineSwitches s = read_engine_switches(os::process_env());
  return s;
}

namespace {
// Read during static initialisation, before any thread exists, so that later
// changes of the environment have no effect.
[[maybe_unused]] const bool g_switches_read_at_start = (engine_switches(), true);
}  // namespace

}  // namespace tolvex
