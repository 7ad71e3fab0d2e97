/*
 * Starts the program through host::ChildProcess with "--stream-v2", the rate, one channel and the
 * stream delay, then feeds it from a separate input thread owned by RunCleanup. Output bytes reach
 * `parse` on the process's handler thread, where the OutputParser writes samples to the writer.
 * Standard error goes into a bounded ring. All of these share one RunState, which has separate
 * mutexes for output, input and stderr. The calling thread checks everything every 50 ms until the
 * program exits, stalls, fails or passes the deadline. After that it drains the leftover pipe
 * bytes and picks a single error, in a fixed order of precedence.
 */
#include "KestovyRecordingCapture/WebRTCAEC3HelperRun.hpp"

#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyAudioIO/StreamingAudioWriting.hpp"
#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3RunState.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <system_error>
#include <thread>

namespace kestovy::webrtcaec3 {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t drainChunkByteCount = 65536;

// Falls back to 30 seconds whenever micclean::isUsable rejects the policy's timeout.
double limitOrDefault(double seconds) { return micclean::isUsable(seconds) ? seconds : 30; }

// Limited to a billion seconds so absurd recordings cannot overflow the clock.
std::chrono::nanoseconds toDuration(double seconds) {
    // Negative lengths become zero, so a deadline can never lie before the moment it is computed.
    const double limited = std::clamp(seconds, 0.0, 1e9);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limited));
}

// Joins the input side and stops the output threads on every way out of the run.
class RunCleanup {
public:
    explicit RunCleanup(std::shared_ptr<host::ChildProcess> process) : process_(std::move(process)) {}
    // Requests a stop only when the thread is still joinable, which means finishInput did not
    // already join it. Output handlers are stopped in every case, so a throw anywhere in the run
    // still leaves no thread behind.
    ~RunCleanup() {
        if (input_.joinable()) {
            stop_.request_stop();
            input_.join();
        }
        process_->stopOutputHandlers();
    }
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;

    void startInput(const InputSide& side) {
        // std::thread has no timed join, so the promise and its future let finishInput wait with a
        // limit. The shared_ptr keeps the promise alive for whichever side outlives the other.
        auto finished = std::make_shared<std::promise<void>>();
        inputFinished_ = finished->get_future();
        input_ = std::thread([side, finished, token = stop_.get_token()] {
            streamInput(side, token);
            finished->set_value();
        });
    }
    // Waits at most `limit` for the input side to end, then makes it give up and joins.
    void finishInput(std::chrono::nanoseconds limit) {
        if (!input_.joinable()) return;
        // The wait result is ignored. A stop is requested either way, and join then blocks until
        // streamInput returns.
        inputFinished_.wait_for(limit);
        stop_.request_stop();
        input_.join();
    }

private:
    std::shared_ptr<host::ChildProcess> process_;
    std::stop_source stop_;
    std::thread input_;
    std::future<void> inputFinished_;
};

// Rethrowing is the only way to inspect an exception_ptr. Only a std::system_error whose code
// equals errc::broken_pipe returns true.
bool isBrokenPipe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return failure.code() == std::errc::broken_pipe;
    } catch (...) {
        return false;
    }
}

}  // namespace

// With maximum 4, buffer "ab" and data "cde": 2 + 3 > 4, so one leading byte is erased and the
// result is "bcde", reported as dropped. Data at least as long as the maximum replaces the buffer
// with its own last maximum bytes.
bool appendToRingBuffer(std::span<const std::byte> data, std::string& buffer, std::int64_t maximumByteCount) {
    // A limit below 1 keeps nothing. It reports a drop only if there was something to lose.
    if (maximumByteCount < 1) {
        const bool dropped = !data.empty() || !buffer.empty();
        buffer.clear();
        return dropped;
    }
    const auto maximum = static_cast<std::size_t>(maximumByteCount);
    const auto* bytes = reinterpret_cast<const char*>(data.data());
    if (data.size() >= maximum) {
        buffer.assign(bytes + (data.size() - maximum), maximum);
        return true;
    }
    bool dropped = false;
    if (buffer.size() + data.size() > maximum) {
        buffer.erase(0, buffer.size() + data.size() - maximum);
        dropped = true;
    }
    buffer.append(bytes, data.size());
    return dropped;
}

std::string helperFailureMessage(const std::string& stderrData, bool wasTruncated, const std::string& fallback) {
    std::string message = fallback;
    if (host::Text::isValidUTF8(stderrData)) {
        std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(stderrData);
        if (!trimmed.empty()) message = std::move(trimmed);
    }
    return wasTruncated ? "[stderr truncated]\n" + message : message;
}

double deadlineSeconds(std::int64_t helperFrameCount, double processingSampleRate) {
    // At 48 kHz, one hour of audio (172,800,000 frames) gets 900 s. Any input shorter than 2,400 s
    // of audio gets the 600 s floor.
    return std::max(static_cast<double>(helperFrameCount) / processingSampleRate * 0.25, 600.0);
}

void runStreamingHelper(const WebRTCAEC3ProcessingPolicy& policy, const HelperRunInputs& inputs,
                        StreamingAudioWriting& writer, const host::SteadyClock& clock) {
    const double rateValue = std::round(policy.processingSampleRate);
    // The rounded rate must be at least 1, fit in 32 bits and be a multiple of 100, so one 10 ms
    // frame is a whole number of samples. NaN fails the first test.
    if (!(rateValue >= 1) || rateValue > 0xFFFFFFFF || std::fmod(rateValue, 100) != 0) {
        throw MicCleanProcessingError::invalidSampleRate(policy.processingSampleRate);
    }
    const auto rate = static_cast<std::int64_t>(rateValue);
    const std::int64_t frame = std::max<std::int64_t>(rate / 100, 1);
    const std::int64_t valid = inputs.validOutputFrameCount;
    const std::int64_t total = inputs.helperFrameCount;
    // For example, valid 48,123 at 48 kHz needs a total of 48,480 (480-frame steps), which gives
    // 101 packets. That packet count is later checked against the parser's final sequence number.
    if (valid <= 0 || total < valid || total % frame != 0) throw MicCleanProcessingError::invalidHelperOutput();
    const std::int64_t packetCount = total / frame;
    const double stdoutLimit = limitOrDefault(policy.stdoutProgressTimeoutSeconds);
    const double stdinLimit = limitOrDefault(policy.stdinBackpressureTimeoutSeconds);
    const std::int64_t ringLimit = policy.stderrRingBufferMaxByteCount;

    auto state = std::make_shared<RunState>(frame, valid, clock.now());
    // Runs on the process's output thread during the run and on this thread during the final
    // drain. The output mutex serialises both. lastOutputTime advances only when a whole packet
    // was consumed, so a trickle of partial bytes does not hold off the stdout stall.
    auto parse = [state, &writer, &clock](std::span<const std::byte> data) {
        std::lock_guard lock(state->outputMutex);
        const std::int64_t packets = state->parser.consume(data, [&writer](std::span<const float> samples) {
            writer.appendInterleavedFloat32(samples);
        });
        if (packets > 0) state->lastOutputTime = clock.now();
    };
    auto keepStderr = [state, ringLimit](std::span<const std::byte> data) {
        std::lock_guard lock(state->stderrMutex);
        if (appendToRingBuffer(data, state->stderrRing, ringLimit)) state->stderrTruncated = true;
    };

    // A negative stream delay is sent as 0.
    const std::vector<std::string> arguments{"--stream-v2", std::to_string(rate), "1",
                                             std::to_string(std::max<std::int64_t>(inputs.streamDelayMilliseconds, 0))};
    auto process = std::make_shared<host::ChildProcess>(inputs.helperURL, arguments, parse, keepStderr, clock);
    // From here on, any exception unwinds through RunCleanup, which joins the input thread and
    // stops the output handlers before the process object can go away.
    RunCleanup cleanup(process);
    // InputSide holds a pointer to the clock. This is valid because the input thread is always
    // joined before this function returns.
    cleanup.startInput(InputSide{state, process, inputs, rate, frame, policy.processingSampleRate, &clock});
    const double deadlineLength = deadlineSeconds(total, policy.processingSampleRate);
    // The deadline counts from after the program and the input thread have started.
    const auto deadline = clock.now() + toDuration(deadlineLength);

    std::exception_ptr supervisionError;
    bool inputFailed = false;
    // Records the stall as a helperFailed error and kills the program. Callers break out of the
    // loop right after.
    auto stall = [&](std::string message) {
        supervisionError = std::make_exception_ptr(MicCleanProcessingError::helperFailed(std::move(message)));
        process->terminate();
    };
    // A program that has exited is judged by its exit first, so a write error caused by
    // its exit never hides its status.
    while (process->isRunning()) {
        const auto now = clock.now();
        if (now >= deadline) break;
        std::int64_t written;
        host::SteadyClock::TimePoint lastOutput;
        {
            std::lock_guard lock(state->outputMutex);
            // A parser error ends supervision before any input or stall check.
            if (state->parser.error()) {
                supervisionError = state->parser.error();
            }
            written = state->parser.outputFramesWritten();
            lastOutput = state->lastOutputTime;
        }
        if (supervisionError) {
            process->terminate();
            break;
        }
        // Progress is reported from this supervising thread as the share of V written so far.
        if (inputs.progress && valid > 0) inputs.progress(static_cast<double>(written) / static_cast<double>(valid));
        std::int64_t inputFrame;
        host::SteadyClock::TimePoint lastInput;
        bool inputFinished;
        {
            std::lock_guard lock(state->inputMutex);
            supervisionError = state->inputError;
            inputFrame = state->inputFrame;
            lastInput = state->lastInputTime;
            inputFinished = state->inputFinished;
        }
        if (supervisionError) {
            inputFailed = true;
            process->terminate();
            break;
        }
        // Stdin counts as stalled only while input is unfinished, when the input side's last
        // recorded progress is older than the stdin limit.
        if (!inputFinished && now - lastInput > toDuration(stdinLimit)) {
            stall("Helper stdin stalled after " + host::Text::formatFixed(stdinLimit, 1) + "s at frame " +
                  std::to_string(inputFrame) + ".");
            break;
        }
        // Output is owed only when frames are missing and the program has been sent more than it
        // returned, or all input is in. With written 960, inputFrame 960 and input unfinished,
        // nothing is owed, so a program waiting for input is not blamed for silent stdout.
        const bool outputOwed = written < valid && (written < inputFrame || inputFinished);
        if (outputOwed && now - lastOutput > toDuration(stdoutLimit)) {
            stall("Helper stdout stalled after " + host::Text::formatFixed(stdoutLimit, 1) + "s at frame " +
                  std::to_string(written) + ".");
            break;
        }
        clock.sleepFor(50ms);
    }

    // A process still running after the loop is terminated here and reported as timed out, with
    // the deadline in whole seconds.
    if (process->isRunning()) {
        process->terminate();
        throw MicCleanProcessingError::helperFailed("Helper timed out after " +
                                                    std::to_string(static_cast<std::int64_t>(deadlineLength)) + "s.");
    }
    // The exit status is collected first. The input thread then gets 2 s to end before it is told
    // to stop and is joined.
    const int exitStatus = process->waitForExit();
    cleanup.finishInput(2s);
    // With the handlers stopped, this thread is the only reader of the pipes, so bytes still
    // buffered are parsed in order here.
    process->stopOutputHandlers();

    for (;;) {
        const std::vector<std::byte> chunk = process->readAvailableOutput(drainChunkByteCount);
        if (!chunk.empty()) parse(chunk);
        // A read shorter than the chunk size means the pipe had nothing more buffered.
        if (chunk.size() < drainChunkByteCount) break;
    }
    for (;;) {
        std::vector<std::byte> chunk;
        try {
            chunk = process->readAvailableError(drainChunkByteCount);
        } catch (const std::system_error&) {
            break;
        }
        if (!chunk.empty()) keepStderr(chunk);
        if (chunk.size() < drainChunkByteCount) break;
    }

    {
        std::lock_guard lock(state->outputMutex);
        // A protocol error from the parser outranks every other failure, including the exit
        // status.
        if (state->parser.error()) std::rethrow_exception(state->parser.error());
    }
    // A broken pipe on the input side of a program that exited on its own, not by a signal, is
    // left to the exit status and stderr, which say why the program stopped reading.
    const bool exitDecides = inputFailed && isBrokenPipe(supervisionError) && !process->wasSignaled();
    if (supervisionError && !exitDecides) std::rethrow_exception(supervisionError);
    if (exitStatus == 0) {
        std::lock_guard lock(state->outputMutex);
        const OutputParser& parser = state->parser;
        // Success needs no partial packet left over, exactly V frames written and a packet
        // sequence that ended at P / frame.
        if (parser.pendingByteCount() != 0 || parser.outputFramesWritten() != valid ||
            parser.expectedSequence() != static_cast<std::uint64_t>(packetCount)) {
            throw MicCleanProcessingError::invalidHelperOutput();
        }
        return;
    }
    std::lock_guard lock(state->stderrMutex);
    // A nonzero exit is reported with the stderr tail when it is usable text, else as "exit N".
    throw MicCleanProcessingError::helperFailed(
        helperFailureMessage(state->stderrRing, state->stderrTruncated, "exit " + std::to_string(exitStatus)));
}

}  // namespace kestovy::webrtcaec3
