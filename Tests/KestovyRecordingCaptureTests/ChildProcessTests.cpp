/*
 * Exercises ChildProcess, which starts a program given by absolute path with pipes on its standard
 * input, output and error, passes output to handler callbacks and reports how the child ended.
 * Handlers may still be behind when the child exits, so each test calls stopOutputHandlers and
 * then readAvailableOutput or readAvailableError for the rest, which makes the collected text
 * whole. Other tests cover which descriptors the child inherits, refused programs, writes that
 * block or reach an exited child, and terminate falling back to a kill.
 */
#include "Host/Process/Process.hpp"

#include "KestovyRecordingCaptureTests/MicCleanTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

namespace host {
namespace {
namespace KESTOVY_UNITY_ID {

using namespace std::chrono_literals;

class ChildProcessTest : public kestovy::test::NoLeftoversTest {
protected:
    // Collects what a pipe handler receives.
    struct Collected {
        std::mutex mutex;
        std::string text;
        ChildProcess::OutputHandler handler() {
            return [this](std::span<const std::byte> data) {
                std::lock_guard lock(mutex);
                text.append(reinterpret_cast<const char*>(data.data()), data.size());
            };
        }
    };
};

TEST_F(ChildProcessTest, ChildHoldsOnlyItsThreePipes) {
    // A descriptor of ours opened without close-on-exec must not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    Collected output;
    {
        // ls lists the descriptors it holds itself: those it inherited plus the one it opens to
        // list them.
        ChildProcess process("/usr/bin/ls", {"/proc/self/fd"}, output.handler(), {});
        process.closeInput();
        EXPECT_EQ(process.waitForExit(), 0);
        process.stopOutputHandlers();
        const auto rest = process.readAvailableOutput(65536);
        output.text.append(reinterpret_cast<const char*>(rest.data()), rest.size());
    }
    ::close(leaky);
    // 0-2 are the pipes; 3 is the folder ls itself opened to list.
    EXPECT_EQ(output.text, "0\n1\n2\n3\n");
}

TEST_F(ChildProcessTest, StandardStreamsAndExitStatus) {
    Collected output;
    Collected error;
    // cat copies the input until closeInput ends it; only then does the script write to standard
    // error and exit with 5.
    ChildProcess process("/usr/bin/sh", {"-c", "cat; echo problem >&2; exit 5"}, output.handler(), error.handler());
    const std::string text = "hello through the pipe";
    EXPECT_TRUE(process.writeInput(std::as_bytes(std::span(text.data(), text.size()))));
    process.closeInput();
    process.closeInput();  // idempotent
    EXPECT_EQ(process.waitForExit(), 5);
    EXPECT_FALSE(process.wasSignaled());
    EXPECT_FALSE(process.isRunning());
    process.stopOutputHandlers();
    // Member pointers let one loop drain both streams into their collectors.
    for (auto [read, collected] : {std::pair{&ChildProcess::readAvailableOutput, &output},
                                   std::pair{&ChildProcess::readAvailableError, &error}}) {
        const auto rest = (process.*read)(65536);
        collected->text.append(reinterpret_cast<const char*>(rest.data()), rest.size());
    }
    EXPECT_EQ(output.text, text);
    EXPECT_EQ(error.text, "problem\n");
    // Once input is closed, a further write throws instead of returning false.
    EXPECT_THROW(process.writeInput(std::as_bytes(std::span(text.data(), text.size()))), std::system_error);
}

TEST_F(ChildProcessTest, RefusesRelativeAndMissingPrograms) {
    // A bare program name is refused, and so is an absolute path that does not exist.
    EXPECT_THROW(ChildProcess("sh", {}, {}, {}), ProcessError);
    EXPECT_THROW(ChildProcess("/nonexistent/program", {}, {}, {}), ProcessError);
}

TEST_F(ChildProcessTest, BlockedWriteGivesUpOnStopAndAWriteToAnExitedChildFails) {
    ChildProcess sleeper("/usr/bin/sleep", {"30"}, {}, {});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // 1 MiB is far more than an unread pipe takes, so the write blocks until the stop arrives and
    // then reports false.
    const std::vector<std::byte> large(1 << 20);
    EXPECT_FALSE(sleeper.writeInput(large, stop.get_token()));  // nobody reads: the pipe fills
    stopper.join();

    // true exits at once, so after waitForExit nothing holds the read end of its input.
    ChildProcess quitter("/usr/bin/true", {}, {}, {});
    quitter.waitForExit();
    // SIGPIPE is ignored: the write fails with EPIPE instead of ending this process.
    try {
        quitter.writeInput(large);
        ADD_FAILURE() << "the write succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::broken_pipe);
    }
    // The sleeper is killed and reaped with its object.
}

TEST_F(ChildProcessTest, TerminateEscalatesToKillAfterTheGracePeriod) {
    const kestovy::test::SteppingClock clock(500ms);
    std::promise<void> trapped;
    std::once_flag once;
    // The trap ignores TERM, echo tells the test the trap is in place, and read keeps the shell
    // waiting on its open input.
    ChildProcess stubborn("/usr/bin/sh", {"-c", "trap '' TERM; echo ready; read line"},
                          [&](std::span<const std::byte>) { std::call_once(once, [&] { trapped.set_value(); }); }, {},
                          clock);
    trapped.get_future().wait();
    // TERM is ignored, so once the 2 s grace period passes the process has to be killed.
    stubborn.terminate(2s);
    EXPECT_TRUE(stubborn.wasSignaled());
    // 128 + 9 is the shell-style status for a child ended by SIGKILL.
    EXPECT_EQ(stubborn.exitStatus(), 128 + 9);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace host
