/*
 * Collects tagged GPU events in a fixed ring and turns them into one stderr line per report. kprof
 * fills the next slot and counts up; kprof_report waits for the newest event, has kprof_format add
 * up the times, then sets the count back to zero so the same events serve again. The formatter
 * gets its times through a callback and makes no device call itself.
 */
#include "model/kprof.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "model/capture.h"
#include "platform/hip_check.h"
#include "weights/globals.h"

namespace tolvex {

bool g_kprof_on = engine_switches().kprof;
KprofRing g_kprof;

// The ring keeps the tag pointer, not a copy, so the text has to live until the next report.
void kprof(KprofRing& ring, const char* tag, int kind, hipStream_t stream) {
  if (g_capturing.load(std::memory_order_relaxed)) return;
  if (!ring.created) {
    for (hipEvent_t& e : ring.events) HIP_CHECK(hipEventCreate(&e));
    ring.created = true;
  }
  // A full ring drops further marks but keeps the recorded ones. The flag limits the message to
  // one per report cycle and marks the report as incomplete.
  if (ring.count >= kKprofRing) {
    if (!ring.overflowed) {
      ring.overflowed = true;
      std::fprintf(stderr, "kprof: event ring (%d) full, tagging stopped\n", kKprofRing);
    }
    return;
  }
  ring.tags[ring.count] = tag;
  ring.kinds[ring.count] = static_cast<uint8_t>(kind);
  HIP_CHECK(hipEventRecord(ring.events[ring.count], stream));
  ++ring.count;
}

namespace {

using Entry = std::pair<std::string_view, double>;

// Adds ms to the entry of tag (identical texts are one entry; a new one goes
// to the end).
void add_to(std::vector<Entry>& list, const char* tag, double ms) {
  const std::string_view t = tag ? tag : "";
  for (Entry& e : list)
    if (e.first == t) {
      e.second += ms;
      return;
    }
  list.emplace_back(t, ms);
}

void append(std::string& out, const char* fmt, auto... args) {
  char buf[512];
  // snprintf returns the length the full text would have had, so the min keeps a cut text to the
  // 511 bytes really in buf.
  const int len = std::snprintf(buf, sizeof buf, fmt, args...);
  if (len > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(len), sizeof buf - 1));
}

}  // namespace

std::string kprof_format(const char* const* tags, const uint8_t* kinds, int count, bool overflowed, int base,
                         int P, const std::function<float(int, int)>& elapsed) {
  int open = -1;
  int stack[16];
  int depth = 0;
  double segsum = 0, neg_clamp = 0;
  std::vector<Entry> segments, nested;
  auto clamped = [&](int from, int to) {
    double ms = elapsed(from, to);
    if (ms < 0) {
      neg_clamp += -ms;
      ms = 0;
    }
    return ms;
  };
  // Flat marks A at 0 ms, B at 3, A at 5 and C at 9 give A 3+4=7, B 2 and segsum 9. C only closes
  // the last segment and gets no entry of its own.
  for (int j = 0; j < count; ++j) {
    if (kinds[j] == kKprofFlat) {
      if (open >= 0) {
        const double ms = clamped(open, j);
        add_to(segments, tags[open], ms);
        segsum += ms;
      }
      open = j;
    } else if (kinds[j] == kKprofPush) {
      if (depth < 16) stack[depth++] = j;
    } else if (depth > 0) {
      const int k = stack[--depth];
      add_to(nested, tags[k], clamped(k, j));
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Entry& a, const Entry& b) { return a.second > b.second; });
  // Nested times are measured against segsum too but never added to it, since they already lie
  // inside the flat segments.
  auto share = [&](double ms) { return segsum != 0 ? ms * 100.0 / segsum : 0.0; };
  std::string out;
  append(out, "kprof base=%d P=%d segsum=%.1f ms", base, P, segsum);
  if (overflowed) out += " (ring overflowed, incomplete)";
  if (neg_clamp > 0) append(out, " neg_clamp=%.1f ms", neg_clamp);
  for (const Entry& e : segments)
    append(out, " | %.*s %.1f (%.1f%%)", static_cast<int>(e.first.size()), e.first.data(), e.second, share(e.second));
  for (const Entry& e : nested)
    append(out, " | [%.*s %.1f (%.1f%%, \u542b\u5728\u4e0a\u5217\u5206\u6bb5\u5185)]", static_cast<int>(e.first.size()),
           e.first.data(), e.second, share(e.second));
  out += '\n';
  return out;
}

void kprof_report(KprofRing& ring, int base, int P, bool skip) {
  if (!ring.created || ring.count <= 0) return;
  if (!skip) {
    // Elapsed times can be read only from completed events; on one stream the last mark completes
    // after all earlier ones.
    HIP_CHECK(hipEventSynchronize(ring.events[ring.count - 1]));
    const std::string line =
        kprof_format(ring.tags, ring.kinds, ring.count, ring.overflowed, base, P, [&](int i, int j) {
          float ms = 0;
          HIP_CHECK(hipEventElapsedTime(&ms, ring.events[i], ring.events[j]));
          return ms;
        });
    std::fputs(line.c_str(), stderr);
  }
  ring.count = 0;
  ring.overflowed = false;
}

}  // namespace tolvex
