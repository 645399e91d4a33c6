// main() of the benchmarks built on Google Benchmark: BENCHMARK_MAIN's run
// (the same flags and output), with the folders the run makes removed also
// when a signal stops it (bench_cleanup.h), and status 1 when any benchmark
// ended in an error ("ERROR OCCURRED: ..." in its row), the others run and
// reported all the same.
//
//   int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_cleanup.h"

namespace tolvex::bench {

namespace detail {

// Whether a run ended in an error: older releases of the library flag it,
// newer ones say how the run was skipped (2: with an error; a run skipped
// with a message alone is no failure).
template <class Run>
bool run_failed(const Run& r) {
  if constexpr (requires { r.error_occurred; })
    return r.error_occurred;
  else
    return static_cast<int>(r.skipped) == 2;
}

// The display reporter the flags choose, counting the runs that failed.
class FailureCounter : public benchmark::BenchmarkReporter {
 public:
  explicit FailureCounter(benchmark::BenchmarkReporter* display) : display_(display) {}
  int failed = 0;
  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& report) override {
    for (const Run& r : report) failed += run_failed(r) ? 1 : 0;
    display_->ReportRuns(report);
  }
  void Finalize() override { display_->Finalize(); }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> display_;
};

}  // namespace detail

inline int run_benchmarks(int argc, char** argv) {
  return run_guarded(argc > 0 && argv ? argv[0] : "benchmark", [&] {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    detail::FailureCounter counter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&counter);
    benchmark::Shutdown();
    return counter.failed > 0 ? 1 : 0;
  });
}

}  // namespace tolvex::bench
