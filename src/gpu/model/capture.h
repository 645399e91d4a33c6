// The process-wide graph-capture flag: set while a decode or verify graph is
// being recorded, so that diagnostics that would synchronise or record extra
// stream work (the kernel profiler's marks) stay out of the graph.
#pragma once

#include <atomic>

namespace tolvex {

inline std::atomic<bool> g_capturing{false};

}  // namespace tolvex
