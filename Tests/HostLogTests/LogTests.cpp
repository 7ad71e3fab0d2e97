/*
 * Checks the logging layer from format to output: renderLogMessage turns a printf-style format
 * with privacy marks into text, a Logger renders each call and hands a record with its level,
 * subsystem and category to the installed sinks, a LogCapture collects the records logged while it
 * exists, and StderrSink::formatLine builds the line written to standard error. Sinks are
 * installed process-wide, so the stderr test adds its sink and removes it before asserting. Lines
 * are compared after their clock digits are zeroed, because the local time differs by machine and
 * time zone.
 */
#include "Host/Log/LogSink.hpp"
#include "Host/Log/Logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

// One row of the rendering table: the format, the arguments given for it in order, and the exact
// text expected.
struct RenderCase {
    std::string format;
    std::vector<host::LogArgument> arguments;
    std::string expected;
};

// Zeroes the digits of a line's first `prefix` characters, where the local time stands, so
// the rest of the line can be compared exactly.
std::string withClockZeroed(std::string line, std::size_t prefix) {
    // Clamping to the line's length keeps the iterator in range when the line is shorter than the
    // prefix, for instance an empty capture when nothing reached stderr.
    const auto end = line.begin() + static_cast<std::ptrdiff_t>(std::min(prefix, line.size()));
    // Only digits become '0', so the colons and the dot of "HH:MM:SS.mmm" are still checked:
    // "13:07:42.918 [error]" with a prefix of 12 becomes "00:00:00.000 [error]".
    std::replace_if(line.begin(), end, [](char c) { return c >= '0' && c <= '9'; }, '0');
    return line;
}

std::string renderVector(const std::string& format, const std::vector<host::LogArgument>& args) {
    // renderLogMessage takes an initializer_list; the table holds up to five arguments.
    switch (args.size()) {
        case 0: return host::renderLogMessage(format, {});
        case 1: return host::renderLogMessage(format, {args[0]});
        case 2: return host::renderLogMessage(format, {args[0], args[1]});
        case 3: return host::renderLogMessage(format, {args[0], args[1], args[2]});
        case 4: return host::renderLogMessage(format, {args[0], args[1], args[2], args[3]});
        // The longest rows of the table hold five arguments, and this branch serves them.
        default:
            return host::renderLogMessage(format, {args[0], args[1], args[2], args[3], args[4]});
    }
}

TEST(RenderLogMessage, AppliesConversionsAndPrivacyMarks) {
    // A size_t, so the %{public}ld row feeds an unsigned size value through a long conversion and
    // expects "7".
    const std::size_t count = 7;
    // The rows pin down the privacy rules: strings and objects (%s, %@) print as <private> unless
    // marked public, while a plain %d prints a number but not text passed to it. Width, flags and
    // precision follow printf, so %{public}-4d of 3 gives "3   " and %.1f of 2.25 gives "2.2". A
    // missing argument becomes <missing>, a null char pointer "(null)"; an unclosed "%{public" and
    // a trailing lone % stay as written; embedded NULs and multibyte UTF-8 pass through.
    const std::vector<RenderCase> cases = {
        {"Recovery failed for session %{public}s: %{public}s.", {"S1", "disk full"},
         "Recovery failed for session S1: disk full."},
        {"Summary failed for %{public}s: %{private}s", {"S1", "the transcript"},
         "Summary failed for S1: <private>"},
        {"default text %s and object %@", {"secret", "secret"}, "default text <private> and object <private>"},
        {"public object %{public}@", {"shown"}, "public object shown"},
        {"%{private}d of %d, %{public}ld", {1, 2, count}, "<private> of 2, 7"},
        {"force=%{bool,public}d %{bool}d %d", {true, false, true}, "force=true false 1"},
        {"%{public}fHz/%{public}uch", {48000.0, 2u}, "48000.000000Hz/2ch"},
        {"%.2f %{public}.1f %.0f", {3.14159, 2.25f, 2.5}, "3.14 2.2 2"},
        {"%02d:%03d %x %X %5s|", {7, -5, 255, 255u, "ab"}, "07:-05 ff FF <private>|"},
        {"%{public}5s|%{public}-4d|", {"ab", 3}, "   ab|3   |"},
        {"%lld %llu", {std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::uint64_t>::max()},
         "-9223372036854775808 18446744073709551615"},
        {"100%% done, 100%", {}, "100% done, 100%"},
        {"%{public}s and %{public}s", {"one"}, "one and <missing>"},
        {"text given to %d stays private, %{public}d shown", {"abc", "def"},
         "text given to <private> stays private, def shown"},
        {"%{public}s", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
        {"%{public}s %{public}s", {static_cast<const char*>(nullptr), std::string_view("view")},
         "(null) view"},
        {"%{public", {"x"}, "%{public"},
        {"日本語 %{public}s", {"会議"}, "日本語 会議"},
    };
    for (const RenderCase& c : cases) {
        // Streaming the format names the failing row in the test output.
        EXPECT_EQ(renderVector(c.format, c.arguments), c.expected) << c.format;
    }
}

TEST(Logger, SendsRenderedRecordsToInstalledSinksWithoutPrivateValues) {
    host::LogCapture capture;
    const host::Logger logger("Kestovy", "Recovery");
    // The %s carries no public mark, so the second string must not reach the record.
    logger.error("Recovery failed for session %{public}s: %s", {"S1", "api-key-123"});
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    // An explicit private mark hides a number too: 42 is recorded as "<private>".
    logger.fault("f %{private}ld", {42});

    const auto records = capture.records();
    // Five calls give five records in call order, so debug-level messages are captured as well.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, host::LogLevel::error);
    EXPECT_EQ(records[0].subsystem, "Kestovy");
    EXPECT_EQ(records[0].category, "Recovery");
    EXPECT_EQ(records[0].message, "Recovery failed for session S1: <private>");
    EXPECT_EQ(records[1].level, host::LogLevel::debug);
    EXPECT_EQ(records[2].level, host::LogLevel::info);
    EXPECT_EQ(records[3].level, host::LogLevel::notice);
    EXPECT_EQ(records[4].level, host::LogLevel::fault);
    EXPECT_EQ(records[4].message, "f <private>");
}

TEST(Logger, ACaptureSeesOnlyWhatIsLoggedWhileItExists) {
    const host::Logger logger("Kestovy", "CLI");
    // Logged before any capture exists, so it must not appear among the records.
    logger.info("before");
    std::vector<host::LogRecord> records;
    {
        host::LogCapture capture;
        logger.info("during");
        // The records are copied while the capture still lives; the end of the block destroys it.
        records = capture.records();
    }
    logger.info("after");
    // Only "during" is seen: neither the earlier nor the later message reached this capture.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "during");
}

TEST(Logger, ManyThreadsLogAtOnceWithoutLosingMessages) {
    host::LogCapture capture;
    const host::Logger logger("Kestovy", "Threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The logger is shared by reference across threads, while t is copied because the loop
        // variable keeps changing.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 250; ++i) logger.info("thread %d message %d", {t, i});
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads times 250 messages is 1000; a record lost to a race would make the count fall
    // short.
    EXPECT_EQ(capture.records().size(), 1000u);
}

TEST(StderrSink, WritesOneTimestampedLinePerMessage) {
    const auto sink = std::make_shared<host::StderrSink>();
    // The sink is added for this test alone and removed before the assertions, so later tests do
    // not write to stderr through it.
    host::addLogSink(sink);
    // Capturing starts before logging so that the sink's write is collected.
    testing::internal::CaptureStderr();
    host::Logger("Kestovy", "AppModel").error("Loaded %{public}d sessions with %s", {3, "secret"});
    const std::string output = testing::internal::GetCapturedStderr();
    host::removeLogSink(sink);

    // The prefix of 12 covers "HH:MM:SS.mmm"; the single trailing newline shows one line per
    // message, and the %s argument without a public mark stays private.
    EXPECT_EQ(withClockZeroed(output, 12), "00:00:00.000 [error] [Kestovy.AppModel] Loaded 3 sessions with <private>\n")
        << output;
}

TEST(StderrSink, FormatsTheLocalTimeWithMilliseconds) {
    host::LogRecord record;
    // The epoch plus 5 ms: hours, minutes and seconds depend on the machine's time zone, so only
    // the first 8 characters are zeroed and ".005" is checked as written, which shows the
    // milliseconds padded to three digits.
    record.time = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(5);
    record.level = host::LogLevel::notice;
    record.subsystem = "S";
    record.category = "C";
    record.message = "m";
    const std::string line = host::StderrSink::formatLine(record);
    EXPECT_EQ(withClockZeroed(line, 8), "00:00:00.005 [notice] [S.C] m\n") << line;
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
