#include "Host/LazyLibrary/LazyLibrary.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::lazy::LazyFunction;
using host::lazy::LazyLibrary;

const char* const probeFiles[] = {KESTOVY_LAZY_PROBE};

struct ProbeTable {
    long (*sum)(long, long, long, long, long, long, long, long);
    double (*variadic)(int, ...);
    int (*answer)();
};
ProbeTable probe;

void bindProbe(void* const* addresses) noexcept {
    probe.sum = reinterpret_cast<decltype(probe.sum)>(addresses[0]);
    probe.variadic = reinterpret_cast<decltype(probe.variadic)>(addresses[1]);
    probe.answer = reinterpret_cast<decltype(probe.answer)>(addresses[2]);
}

// Threads racing to the first use all get the bound table; calls through it carry
// stack arguments and variadic doubles; each function is the version it was built
// against, not the library's newest.
TEST(LazyLibrary, BindsEachFunctionToItsBuiltVersionOnceForAllThreads) {
    static const LazyFunction functions[] = {
        {"lazy_probe_sum", "PROBE_1", 0}, {"lazy_probe_variadic", "PROBE_1", 0}, {"lazy_probe_answer", "PROBE_1", 0}};
    static LazyLibrary library("the probe", probeFiles, functions);

    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<int> opened(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            start.arrive_and_wait();
            std::string reason;
            opened[t] = library.open(reason, bindProbe) ? 1 : 0;
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(opened, std::vector<int>(threads, 1));

    EXPECT_EQ(probe.sum(1, 2, 3, 4, 5, 6, 7, 8), 87654321);
    EXPECT_DOUBLE_EQ(probe.variadic(9, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 45.0);
    EXPECT_EQ(probe.answer(), 1);

    static const LazyFunction newer[] = {
        {"lazy_probe_sum", "PROBE_1", 0}, {"lazy_probe_variadic", "PROBE_1", 0}, {"lazy_probe_answer", "PROBE_2", 0}};
    static LazyLibrary newerLibrary("the probe", probeFiles, newer);
    std::string reason;
    ASSERT_TRUE(newerLibrary.open(reason, bindProbe)) << reason;
    EXPECT_EQ(probe.answer(), 2);
}

// A library that cannot be found, one that lacks a function and one that lacks the
// version built against: no table, a reason naming the library and what is missing,
// and the same answer on every later call.
TEST(LazyLibrary, SaysWhyALibraryCannotBeUsed) {
    struct Case {
        const char* file;
        LazyFunction function;
        std::vector<std::string> reasonHolds;
    };
    const Case cases[] = {
        {"libkestovy-absent.so.3", {"lazy_probe_sum", nullptr, 0},
         {"the probe could not be loaded: ", "libkestovy-absent.so.3"}},
        {KESTOVY_LAZY_PROBE, {"lazy_probe_absent", nullptr, 0}, {"the probe (", ") lacks lazy_probe_absent"}},
        {KESTOVY_LAZY_PROBE, {"lazy_probe_answer", "PROBE_3", 0}, {") lacks lazy_probe_answer (PROBE_3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function.name);
        const char* const files[] = {c.file};
        const LazyFunction functions[] = {c.function};
        LazyLibrary library("the probe", files, functions);
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string reason;
            EXPECT_FALSE(library.open(reason, [](void* const*) noexcept { ADD_FAILURE() << "bound"; }));
            for (const std::string& part : c.reasonHolds) EXPECT_NE(reason.find(part), std::string::npos) << reason;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
