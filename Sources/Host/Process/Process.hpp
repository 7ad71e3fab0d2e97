#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace host {

// A child process could not be started. what() reads e.g.
// "Could not start /usr/bin/kestovy-app: No such file or directory".
class ProcessError : public std::exception {
public:
    ProcessError(std::filesystem::path executable, int errorNumber);

    const std::filesystem::path& executable() const noexcept { return executable_; }
    int errorNumber() const noexcept { return errorNumber_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::filesystem::path executable_;
    int errorNumber_;
    std::string message_;
};

// Starts `executable` without a shell and without waiting for it: in a session of its
// own, with standard input, output and error on /dev/null, default signal handling, an
// empty signal mask, the caller's environment and no other inherited descriptor.
// `arguments` follow the program's own path, which is its first argument. The path
// must be absolute (no PATH search). Returns the child's process id; once the caller
// exits, the child is adopted by init. Throws ProcessError when the child cannot be
// started.
pid_t spawnDetached(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments = {});


// Steady time with its own sleep, so supervision loops can run in virtual time in
// tests. Implementations are safe to call from any thread.
class SteadyClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~SteadyClock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleepFor(std::chrono::nanoseconds duration) const = 0;

    // std::chrono::steady_clock and std::this_thread::sleep_for; no state.
    static const SteadyClock& system();
};

// A program run with its standard input, output and error on three pipes of ours.
//
// Start: the path must be absolute; it is run with posix_spawn (execve, no shell, no
// PATH search), the caller's environment, default signal handling and an empty signal
// mask. The child holds only its three pipes: every descriptor of ours is O_CLOEXEC and
// everything from 3 up is closed in the child. SIGPIPE is ignored in this process from
// the first start on, so writing to a program that has gone away gives EPIPE.
//
// Output: one thread per output pipe polls it and calls that pipe's handler with each
// piece of data read (never empty), until end of file, a read error or
// stopOutputHandlers(). A handler runs on that thread, must not throw, and must not
// call stopOutputHandlers(). After stopOutputHandlers() returns no handler runs, and
// what is left in the pipes can be taken with readAvailable*().
//
// Exit: the child is reaped once (isRunning, waitForExit, terminate); signals are sent
// only while it has not been reaped, so a recycled process id is never signalled.
// Destroying the object stops the handlers, closes the pipes and, when the child has
// not been reaped, kills and reaps it: no child outlives its ChildProcess.
class ChildProcess {
public:
    using OutputHandler = std::function<void(std::span<const std::byte> data)>;

    // Throws ProcessError when the pipes cannot be made or the program cannot start.
    ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                 OutputHandler standardOutputHandler, OutputHandler standardErrorHandler,
                 const SteadyClock& clock = SteadyClock::system());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Writes all of `data` to the child's standard input, waiting while the pipe is full.
    // Returns false, with part of the data possibly written, when `stop` is requested
    // while it waits. Throws std::system_error for a write error (EPIPE once the child
    // has closed its end) or when standard input was closed. One writer at a time.
    bool writeInput(std::span<const std::byte> data, std::stop_token stop = {});
    // Closes our end of standard input so the child sees end of file. Idempotent; throws
    // std::system_error when close reports an error.
    void closeInput();

    // Reaps the child when it has exited; false from then on. Safe from any thread.
    bool isRunning();
    // Waits until the child has exited, reaps it and returns exitStatus().
    int waitForExit();
    // Once reaped: the exit code, or 128 + the signal number when a signal ended it.
    std::optional<int> exitStatus() const;
    // Whether a signal ended the child (false while running).
    bool wasSignaled() const;

    // SIGTERM while the child runs and has not been reaped; does not wait.
    void requestTermination();
    // SIGTERM, then polls every 50 ms (on the clock) for at most `grace`; SIGKILL when
    // it still runs; then waits for it and reaps it.
    void terminate(std::chrono::nanoseconds grace = std::chrono::seconds(2));

    // Stops both output threads and joins them. Idempotent.
    void stopOutputHandlers();
    // After stopOutputHandlers(): reads at most `maximumByteCount` bytes that the pipe
    // holds now, without waiting. Empty at end of file or when nothing is buffered.
    // Throws std::system_error for a read error.
    std::vector<std::byte> readAvailableOutput(std::size_t maximumByteCount);
    std::vector<std::byte> readAvailableError(std::size_t maximumByteCount);

private:
    struct State;
    bool reapLocked(int waitFlags);
    std::vector<std::byte> readAvailable(int fd, std::size_t maximumByteCount);

    const SteadyClock& clock_;
    pid_t pid_ = -1;
    std::unique_ptr<State> state_;
};

}  // namespace host
