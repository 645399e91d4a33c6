// Read throughput of the platform file layer: the upload's pattern (4 workers,
// 4 unbuffered 16 MiB reads in flight each) and the n-gram row pattern (many
// small random reads through one completion port).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gbench_main.h"
#include "platform/file_io.h"

namespace {

constexpr std::uint64_t kFileBytes = std::uint64_t{512} << 20;
constexpr std::size_t kPiece = std::size_t{16} << 20;

// One scratch file shared by the benchmarks, removed at exit (and when a
// signal stops the run: bench_cleanup.h).
const std::string& scratch_file() {
  // The initialiser runs once, on the first call; later calls return the same path, so only the
  // first benchmark to ask pays for writing the file, before its timed loop starts.
  static std::string path = [] {
    std::string dir = std::filesystem::temp_directory_path() / "tolvex_os_readXXXXXX";
    // mkdtemp replaces the six X's in dir itself, so the lines below must use dir after this call.
    if (!::mkdtemp(dir.data())) std::abort();
    tolvex::bench::made_by_run(dir);
    std::string p = dir + "/data.bin";
    std::ofstream out(p, std::ios::binary);
    // One random 16 MiB block is written 32 times to make the 512 MiB.
    std::vector<char> block(kPiece);
    std::mt19937_64 rng(1);
    for (auto& b : block) b = static_cast<char>(rng());
    for (std::uint64_t done = 0; done < kFileBytes; done += kPiece) out.write(block.data(), kPiece);
    out.close();
    std::atexit([] {
      std::error_code ec;
      const std::string dir = std::filesystem::path(path).parent_path().string();
      std::filesystem::remove_all(dir, ec);
      tolvex::bench::removed_by_run(dir);
    });
    return p;
  }();
  return path;
}

void BM_UnbufferedPieces(benchmark::State& state) {
  os::File f;
  if (!os::open_read(scratch_file(), os::ReadMode::unbuffered, f)) {
    state.SkipWithError("open failed");
    return;
  }
  const int workers = 4, depth = 4;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; ++w) {
      // w is captured by value because the loop changes it while the threads run; f is shared by
      // all four.
      ts.emplace_back([&, w] {
        std::vector<std::uint8_t*> bufs(depth);
        for (auto& b : bufs) b = static_cast<std::uint8_t*>(std::aligned_alloc(os::kSectorSize, kPiece));
        os::ReadRequest reqs[depth];
        int k = 0;
        // Workers interleave by piece: worker 1 reads at 16, 80, 144 MiB and so on, eight pieces
        // each, and no piece is read twice in an iteration.
        for (std::uint64_t off = std::uint64_t(w) * kPiece; off < kFileBytes; off += workers * kPiece, ++k) {
          int slot = k % depth;
          // The fifth read returns to slot 0, whose request and buffer may still be in use, so the
          // older read must finish first. This also caps each worker at four reads in flight.
          if (reqs[slot].pending()) reqs[slot].wait();
          reqs[slot].start(f, off, bufs[slot], kPiece);
        }
        // Reads still in flight write into bufs, so they are drained before the buffers are freed.
        for (auto& r : reqs)
          if (r.pending()) r.wait();
        for (auto* b : bufs) std::free(b);
      });
    }
    for (auto& t : ts) t.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["direct"] = f.cache_bypassed() ? 1 : 0;
}
BENCHMARK(BM_UnbufferedPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PortRows(benchmark::State& state) {
  os::File f;
  if (!os::open_read(scratch_file(), os::ReadMode::random_access, f)) {
    state.SkipWithError("open failed");
    return;
  }
  os::ReadPort port(f);
  const int rows = static_cast<int>(state.range(0)), row = 160, window = 512;
  std::vector<std::uint8_t> dst(std::size_t(rows) * row);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> offs(rows);
  // Offsets are multiples of 160 below the last whole row, so no read passes the end of the file.
  // They are drawn before timing, and each iteration repeats them.
  for (auto& o : offs) o = (rng() % (kFileBytes / row)) * row;
  for (auto _ : state) {
    int issued = 0, done = 0;
    os::ReadPort::Completion c;
    while (done < rows) {
      // issued - done is the number in flight. With 16 rows all start at once; with 8,192, the
      // first 512 start, then each completion lets one more in.
      while (issued < rows && issued - done < window) {
        port.start(offs[issued], dst.data() + std::size_t(issued) * row, row, issued);
        ++issued;
      }
      port.wait(c);
      ++done;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PortRows)->Arg(16)->Arg(16 * 512)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return tolvex::bench::run_benchmarks(argc, argv); }
