#include "weights/globals.h"

namespace tolvex {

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
