#include "Host/LazyLibrary/LazyLibrary.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// "the probe" from `file` with one function: no table, and a reason holding every part,
// on the first call and on a later one.
void expectRefusedEveryTime(const char* file, const LazyFunction& function, const std::vector<std::string>& reasonHolds) {
    const char* const files[] = {file};
    const LazyFunction functions[] = {function};
    LazyLibrary library("the probe", files, functions);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string reason;
        EXPECT_FALSE(library.open(reason, [](void* const*) noexcept { ADD_FAILURE() << "bound"; }));
        for (const std::string& part : reasonHolds) EXPECT_NE(reason.find(part), std::string::npos) << reason;
    }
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
        expectRefusedEveryTime(c.file, c.function, c.reasonHolds);
    }
}

// The first `bytes` of `from`, as an interrupted upgrade leaves a library.
void copyCutShort(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t bytes) {
    std::ifstream in(from, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    ASSERT_EQ(static_cast<std::size_t>(in.gcount()), bytes) << from;
    std::ofstream(to, std::ios::binary) << head;
}

// A file cut short passes the loader's own checks and is mapped; the process would die
// at the first touch of a page past its end. So would it for a library the opened one
// needs. Neither is opened: no table, a reason naming the damaged file, the same later.
TEST(LazyLibrary, OpensNoFileThatIsCutShortNorOneItNeeds) {
    const kestovy::test::TempDirectory folder;
    const std::filesystem::path cut = folder.path() / "needer-cut.so";
    const std::filesystem::path headers = folder.path() / "needer-headers-cut.so";
    const std::filesystem::path needer = folder.path() / "libkestovy-lazy-needer.so";
    const std::filesystem::path needed = folder.path() / "libkestovy-lazy-needed.so";
    copyCutShort(KESTOVY_LAZY_NEEDER, cut, 4096);
    copyCutShort(KESTOVY_LAZY_NEEDER, headers, 100);  // the ELF header whole, its segment table not
    std::filesystem::copy_file(KESTOVY_LAZY_NEEDER, needer);
    copyCutShort(KESTOVY_LAZY_NEEDED, needed, 4096);

    struct Case {
        std::filesystem::path file;
        LazyFunction function;
        std::vector<std::string> reasonHolds;
    };
    const Case cases[] = {
        {cut, {"lazy_needer", nullptr, 0},
         {"the probe could not be loaded: " + cut.string() + " is cut short: it holds 4096 bytes of the ",
          " its segments need"}},
        {headers, {"lazy_needer", nullptr, 0},
         {"the probe could not be loaded: " + headers.string() + " is cut short: it holds 100 bytes of the ",
          " its program headers need"}},
        {needer, {"lazy_needer", nullptr, 0},
         {"could not be loaded: " + needed.string() + " is cut short: it holds 4096 bytes of the ",
          ", and " + needer.string() + " needs it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        expectRefusedEveryTime(c.file.string().c_str(), c.function, c.reasonHolds);
    }

    // The whole pair, from the build, still opens: its dependency found beside it.
    static int (*neederFunction)() = nullptr;
    const char* const wholeFiles[] = {KESTOVY_LAZY_NEEDER};
    static const LazyFunction wholeFunctions[] = {{"lazy_needer", nullptr, 0}};
    LazyLibrary whole("the probe", wholeFiles, wholeFunctions);
    std::string reason;
    ASSERT_TRUE(whole.open(reason, [](void* const* addresses) noexcept {
        neederFunction = reinterpret_cast<int (*)()>(addresses[0]);
    })) << reason;
    EXPECT_EQ(neederFunction(), 42);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
