#include "Sonavera/Shared/SystemInfo.hpp"

#include "Host/Log/LogSink.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

namespace SI = sonavera::SystemInfo;

TEST(SystemInfo, MemoryFiguresOfThisProcess) {
    const auto current = SI::currentResidentMemoryBytes();
    const auto peak = SI::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 1024u * 1024u);
    EXPECT_GE(*peak, *current);
}

TEST(SystemInfo, SummaryLayoutAndFallbacks) {
    SI::HostFacts facts;
    facts.osName = "Linux";
    facts.osVersion = "6.1.0-18-amd64";
    facts.architecture = "x86_64";
    facts.cpuBrand = "AMD Ryzen 7 7840U";
    facts.hwModel = "ThinkPad";
    facts.activeProcessors = 8;
    facts.processors = 10;
    facts.physicalMemoryBytes = 16ull << 30;
    EXPECT_EQ(SI::summary(facts),
              "Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD Ryzen 7 7840U, cores=8/10, mem=16 GB, rosetta=false");
    facts.cpuBrand.reset();
    EXPECT_NE(SI::summary(facts).find(", chip=ThinkPad, "), std::string::npos);
    facts.hwModel.reset();
    facts.translated = true;
    EXPECT_NE(SI::summary(facts).find(", chip=UnknownChip, "), std::string::npos);
    EXPECT_TRUE(SI::summary(facts).ends_with(", rosetta=true"));

    const std::string real = SI::summary();
    EXPECT_NE(real.find(", arch="), std::string::npos) << real;
    EXPECT_TRUE(real.ends_with(", rosetta=false")) << real;
}

TEST(SystemInfo, MemorySizesInUnitsOf1024) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {512, "512 bytes"},           {1, "1 byte"},
        {900 * 1024, "900 KB"},       {1536 * 1024, "1.5 MB"},
        {512ull << 20, "512 MB"},     {16ull << 30, "16 GB"},
        {(16ull << 30) + (700ull << 20), "16.68 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SI::memoryByteCount(bytes), text) << bytes;
}

TEST(SystemInfo, LogsTheSummaryOncePerProcessEvenWhenRacing) {
    host::LogCapture capture;
    const sonavera::AppLogger logger("SystemInfoTest");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { SI::logOnce(logger); });
    for (auto& thread : threads) thread.join();
    SI::logOnce(sonavera::AppLogger("Other"));
    EXPECT_EQ(capture.records().size(), 1u);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
