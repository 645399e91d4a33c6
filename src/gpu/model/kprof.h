// A lightweight GPU-side profiler for prefill chunks (TOLVEX_KPROF).
//
// Code on the prefill path drops tagged marks into the main stream as events:
// flat marks split the chunk into phases (the time from one flat mark to the
// next is added to the earlier mark's tag), push/pop pairs time nested work
// inside a phase (at most 16 open pushes; a further push is ignored and its
// pop closes the 16th). At the end of the chunk `kprof_report` prints one
// line and empties the ring. Call sites test `g_kprof_on` first, so nothing
// is recorded with the profiler off; no mark is taken during a graph capture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/hip_runtime.h"

namespace tolvex {

constexpr int kKprofRing = 8192;
constexpr int kKprofFlat = 0;
constexpr int kKprofPush = 1;
constexpr int kKprofPop = 2;

struct KprofRing {
  hipEvent_t events[kKprofRing] = {};
  const char* tags[kKprofRing] = {};  // static texts
  uint8_t kinds[kKprofRing] = {};     // 0 flat, 1 push, anything else pop
  int32_t count = 0;
  bool created = false;
  bool overflowed = false;
};

// TOLVEX_KPROF set and not exactly "0", as read at program start.
extern bool g_kprof_on;
// The process-wide ring.
extern KprofRing g_kprof;

// Records one mark on the main stream.
void kprof(KprofRing& ring, const char* tag, int kind, hipStream_t stream);
// Prints the report of the marks since the last report (unless skip) and
// empties the ring.
void kprof_report(KprofRing& ring, int base, int P, bool skip);

// The report line (with its newline) for recorded marks, times taken from
// elapsed(i, j): milliseconds from mark i to mark j.
std::string kprof_format(const char* const* tags, const uint8_t* kinds, int count, bool overflowed, int base,
                         int P, const std::function<float(int, int)>& elapsed);

}  // namespace tolvex
