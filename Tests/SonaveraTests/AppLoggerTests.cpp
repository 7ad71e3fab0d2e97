/*
 * Checks AppLogger's console line format, which levels reach standard error, and how a failed
 * stderr write is reported. It also checks how levels map into the host system log, how raw level
 * values are parsed, and when the default subsystem is read. Console lines show the category under
 * a "Sonavera." prefix, while system log records carry the subsystem and category as separate
 * fields.
 */
#include "Sonavera/Shared/AppLogger.hpp"

#include "Host/Log/LogSink.hpp"
#include "Support/ScopedTimeZone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <unistd.h>

namespace {
namespace KESTOVY_UNITY_ID {

using sonavera::AppLogger;
using Level = sonavera::AppLogger::Level;

TEST(AppLogger, ConsoleLineHasTheFixedLayoutInLocalTime) {
    // The zone guard sets the local time zone for this test, so the formatted clock time is fixed.
    kestovy::test::ScopedTimeZone zone("Asia/Tokyo");
    // 2026-01-02T03:04:05.678Z is 12:04:05.678 in Tokyo.
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678LL));
    // The layout is local time with milliseconds, the level tag, the category after "Sonavera.",
    // then the message and a newline; the subsystem does not appear.
    EXPECT_EQ(AppLogger::consoleLine(Level::warning, "DownloadUtils", "Disk full", time),
              "[12:04:05.678] [WARN] [Sonavera.DownloadUtils] Disk full\n");
    // An empty category still leaves the prefix and its dot, and a newline inside the message is
    // written as is.
    EXPECT_EQ(AppLogger::consoleLine(Level::fault, "", "two\nlines", time),
              "[12:04:05.678] [FAULT] [Sonavera.] two\nlines\n");
}

// Debug, info and notice are not written to stderr; warning, error and fault are, and the line
// shows the category, not the subsystem.
TEST(AppLogger, OnlyWarningsAndWorseReachStandardErrorNamedByCategoryNotSubsystem) {
    const AppLogger logger("org.example.other", "Loader");
    testing::internal::CaptureStderr();
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
    const std::string text = testing::internal::GetCapturedStderr();
    // The only digits are the times', so with every digit as 0 the text is fixed.
    std::string masked = text;
    std::replace_if(masked.begin(), masked.end(), [](char c) { return c >= '0' && c <= '9'; }, '0');
    EXPECT_EQ(masked,
              "[00:00:00.000] [WARN] [Sonavera.Loader] w\n"
              "[00:00:00.000] [ERROR] [Sonavera.Loader] e\n"
              "[00:00:00.000] [FAULT] [Sonavera.Loader] f\n")
        << text;
}

TEST(AppLogger, AFailedStandardErrorWriteIsNotedOnStandardOutput) {
    const AppLogger logger("Loader");
    testing::internal::CaptureStdout();
    // Standard error is duplicated first so it can be restored after the close, keeping later
    // output of the process working.
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    // Writing to the closed descriptor fails with EBADF, and the logger reports that error text on
    // standard output.
    logger.error("lost");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to write to stderr: Bad file descriptor\n");
}

// Notice stays notice in the system log, while warning is stored as error, with the given
// subsystem and category.
TEST(AppLogger, SystemLogKeepsWarningsAsErrorsAndTheTextAsDynamicText) {
    host::LogCapture capture;
    const AppLogger logger("org.example.other", "Loader");
    logger.notice("n");
    logger.warning("w");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, host::LogLevel::notice);
    EXPECT_EQ(records[1].level, host::LogLevel::error);
    EXPECT_EQ(records[1].subsystem, "org.example.other");
    EXPECT_EQ(records[1].category, "Loader");
    // No privacy mark: the log's default treatment of dynamic text applies.
    EXPECT_EQ(records[1].message, "<private>");
}

// Raw values 0 through 5 map to debug through fault; anything outside that range gives no level.
TEST(AppLogger, LevelsFromRawValues) {
    EXPECT_EQ(AppLogger::levelFromRawValue(0), Level::debug);
    EXPECT_EQ(AppLogger::levelFromRawValue(3), Level::warning);
    EXPECT_EQ(AppLogger::levelFromRawValue(5), Level::fault);
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
}

// Each logger copies the default subsystem when it is constructed, so changing the default later
// affects only loggers made afterwards.
TEST(AppLogger, DefaultSubsystemIsReadWhenALoggerIsMade) {
    const std::string original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, "com.orlimar.sonavera");
    const AppLogger before("Early");
    AppLogger::setDefaultSubsystem("org.example.changed");
    const AppLogger after("Late");
    // The original default is restored right away so later tests see it.
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(before.subsystem(), "com.orlimar.sonavera");
    EXPECT_EQ(after.subsystem(), "org.example.changed");
    EXPECT_EQ(after.category(), "Late");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
