// The one main of this benchmark binary; the benchmark files only register benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
