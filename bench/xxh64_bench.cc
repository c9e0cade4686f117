// SPDX-License-Identifier: MIT
// Our streaming XXH64 beside the reference library's streaming XXH64, in one
// binary so that both run on the same machine state.
//
//   stream/262144  one xxh64_update of 256 KiB per iteration into a state that
//                  lives across iterations: the transfer's hot loop
//   hash/N         init + update + digest of N bytes (1, 31, 32, 100): the cost
//                  of a whole hash on small inputs
//
// After the usual table it prints, per case, ours and the reference in bytes
// per second and their ratio (above 1.0: ours is faster). With
// --benchmark_repetitions=K the medians are compared.
#include <benchmark/benchmark.h>
#define XXH_STATIC_LINKING_ONLY  // the state type, so it can live on the stack
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "proto/xxh64.h"

namespace {

constexpr std::size_t kStreamPiece = 262144;

const std::vector<uint8_t> &input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kStreamPiece);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto &b : d) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    return d;
  }();
  return data;
}

void ours_stream(benchmark::State &st) {
  const auto &data = input();
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  xxh64_state s;
  xxh64_init(&s);
  for (auto _ : st) {
    xxh64_update(&s, data.data(), n);
    benchmark::DoNotOptimize(s.acc);
  }
  benchmark::DoNotOptimize(xxh64_digest(&s));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void ref_stream(benchmark::State &st) {
  const auto &data = input();
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  XXH64_state_t *s = XXH64_createState();
  XXH64_reset(s, 0);
  for (auto _ : st) {
    XXH64_update(s, data.data(), n);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(XXH64_digest(s));
  XXH64_freeState(s);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void ours_hash(benchmark::State &st) {
  const auto &data = input();
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    xxh64_state s;
    xxh64_init(&s);
    xxh64_update(&s, data.data(), n);
    benchmark::DoNotOptimize(xxh64_digest(&s));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void ref_hash(benchmark::State &st) {
  const auto &data = input();
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  XXH64_state_t s;  // the reference's streaming state, on the stack like ours
  for (auto _ : st) {
    XXH64_reset(&s, 0);
    XXH64_update(&s, data.data(), n);
    benchmark::DoNotOptimize(XXH64_digest(&s));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

BENCHMARK(ours_stream)->Name("ours/stream")->Arg(kStreamPiece);
BENCHMARK(ref_stream)->Name("ref/stream")->Arg(kStreamPiece);
BENCHMARK(ours_hash)->Name("ours/hash")->Arg(1)->Arg(31)->Arg(32)->Arg(100);
BENCHMARK(ref_hash)->Name("ref/hash")->Arg(1)->Arg(31)->Arg(32)->Arg(100);

// Keeps the console table and remembers bytes per second per case ("stream/
// 262144" and so on), preferring the median when repetitions are on.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = r.run_name.str();  // e.g. "ours/stream/262144"
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string side = name.substr(0, slash), key = name.substr(slash + 1);
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (!results_.count(key)) order_.push_back(key);
      auto &slot = results_[key][side];
      if (median || !slot.median) slot = {it->second.value, median};
    }
  }

  // Prints the comparison; returns false when a case lacks either side.
  bool print_ratios() const {
    std::printf("\n%-14s %14s %14s %8s\n", "case", "ours MB/s", "ref MB/s", "ours/ref");
    bool complete = true;
    for (const std::string &key : order_) {
      const auto &sides = results_.at(key);
      auto o = sides.find("ours"), r = sides.find("ref");
      if (o == sides.end() || r == sides.end() || r->second.value <= 0) {
        complete = false;
        continue;
      }
      std::printf("%-14s %14.1f %14.1f %7.3fx\n", key.c_str(), o->second.value / 1e6,
                  r->second.value / 1e6, o->second.value / r->second.value);
    }
    return complete;
  }

 private:
  struct figure {
    double value = 0;
    bool median = false;
  };
  std::map<std::string, std::map<std::string, figure>> results_;
  std::vector<std::string> order_;  // cases in the order they ran
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.print_ratios() ? 0 : 1;
}
