#include <gtest/gtest.h>

#include <dlfcn.h>

#include <latch>
#include <thread>
#include <vector>

extern "C" {
long lazy_probe_sum(long a, long b, long c, long d, long e, long f, long g, long h);
double lazy_probe_mix(int scale, double a, double b, double c, double d, double e, double f, double g, double h,
                      double i, long offset);
double lazy_probe_variadic(int count, ...);
}

namespace {

bool probeLoaded() {
    void* handle = ::dlopen("libkestovy-lazy-probe.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

// One test, since the library is loaded once per process: not before the first call;
// threads racing to that call all get through; arguments in registers and on the stack,
// integer, floating and variadic, arrive as passed.
TEST(LazyLibrary, LoadsOnTheFirstCallAndPassesEveryArgument) {
    ASSERT_FALSE(probeLoaded());

    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<long> sums(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            start.arrive_and_wait();
            sums[t] = lazy_probe_sum(1, 2, 3, 4, 5, 6, 7, t);
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(sums[t], 7654321 + 10000000L * t) << t;
    EXPECT_TRUE(probeLoaded());

    EXPECT_DOUBLE_EQ(lazy_probe_mix(2, 1, 1, 1, 1, 1, 1, 1, 1, 0.5, 7), 2 * (36 + 4.5) + 7);
    EXPECT_DOUBLE_EQ(lazy_probe_variadic(3, 1.5, 2.0, -1.0), 1.5 + 4.0 - 3.0);
    EXPECT_DOUBLE_EQ(lazy_probe_variadic(9, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 45.0);
    EXPECT_EQ(lazy_probe_sum(-1, 0, 0, 0, 0, 0, 0, 1), 9999999);  // the second call jumps straight there
}

}  // namespace
