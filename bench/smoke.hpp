// The dev build runs every benchmark once as a test, with VELLOX_BENCH_SMOKE set: a tiny input, one
// iteration, nothing timed or judged. These pick the tiny figures in place of the real ones.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace bench {

inline bool smoke() {
  static const bool set = std::getenv("VELLOX_BENCH_SMOKE") != nullptr;
  return set;
}

// The real figure, or the tiny one of a smoke run.
template <class T>
T sized(T real, T tiny) {
  return smoke() ? tiny : real;
}

// Google Benchmark's least time per benchmark (it takes no zero): one iteration in a smoke run.
inline double min_time(double seconds) { return smoke() ? 1e-9 : seconds; }

// Registers the real arguments of a Google Benchmark, or the one tiny argument of a smoke run:
// ->Apply([](benchmark::internal::Benchmark* b) { bench::args(b, {10000, 100000}, 100); })
template <class Benchmark>
void args(Benchmark* b, std::initializer_list<std::int64_t> real, std::int64_t tiny) {
  if (smoke()) {
    b->Arg(tiny);
    return;
  }
  for (const std::int64_t a : real) b->Arg(a);
}

}  // namespace bench
