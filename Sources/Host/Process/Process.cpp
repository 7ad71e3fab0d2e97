/*
 * Starts programs with posix_spawn in two ways. spawnDetached starts a fire-and-forget child in
 * its own session, with /dev/null for its standard streams. ChildProcess keeps three non-blocking
 * pipe ends and one pump thread per output pipe, and the threads stop through a shared eventfd.
 * Reaping goes through reapLocked under State::mutex, so the exit status is recorded once. Signals
 * are sent only before that point. Callers must call stopOutputHandlers before readAvailable*, and
 * the destructor performs stop, close, kill and reap in that order.
 */
#include "Host/Process/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace host {

namespace {

// Releases the spawn attribute objects on every path out of spawnDetached.
class SpawnSetup {
public:
    // The results are kept so the destructor releases only the objects that were initialised, and
    // prepare reports ENOMEM when either failed.
    SpawnSetup() {
        attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or the error number of the first step that failed.
    int prepare() {
        if (!attributesReady_ || !actionsReady_) return ENOMEM;
        sigset_t defaults;
        sigfillset(&defaults);
        sigset_t empty;
        sigemptyset(&empty);
        // SETSID gives the child its own session. SETSIGDEF with a full set resets every signal to
        // its default, and SETSIGMASK with an empty set unblocks all of them.
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (int error = ::posix_spawnattr_setflags(&attributes_, flags)) return error;
        if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
        if (int error = ::posix_spawnattr_setsigmask(&attributes_, &empty)) return error;
        // With all three standard descriptors on /dev/null, the child's reads see end of file and
        // its writes are discarded.
        if (int error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
            return error;
        }
        for (int fd : {1, 2}) {
            if (int error = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0)) {
                return error;
            }
        }
        // Descriptors opened without O_CLOEXEC elsewhere in the process must not leak
        // into a program that outlives us.
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    bool attributesReady_ = false;
    bool actionsReady_ = false;
};

// The program's own path, then the arguments, then the terminating null; pointers into
// the caller's strings, which must outlive the spawn.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
    // Two extra slots: the program path in front and the terminating null.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    // posix_spawn's signature takes non-const char pointers, hence the casts.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

void ignoreBrokenPipeSignal() {
    // call_once installs the disposition once even when several constructors run at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

// Setting the descriptor to -1 turns a second call into a no-op, so a descriptor number the system
// has since reused is never closed.
void closeDescriptor(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

[[noreturn]] void throwSystemError(int errorNumber, const char* what) {
    throw std::system_error(errorNumber, std::generic_category(), what);
}

class SystemSteadyClock final : public SteadyClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// A function-local static, initialised once in a thread-safe way and shared by every caller.
const SteadyClock& SteadyClock::system() {
    static const SystemSteadyClock clock;
    return clock;
}

ProcessError::ProcessError(std::filesystem::path executable, int errorNumber)
    : executable_(std::move(executable)),
      errorNumber_(errorNumber),
      message_("Could not start " + executable_.string() + ": " + std::strerror(errorNumber)) {}

pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    // A relative path is refused with ENOENT before anything is allocated.
    if (!executable.is_absolute()) throw ProcessError(executable, ENOENT);
    const std::string program = executable.string();
    std::vector<char*> argv = argumentVector(program, arguments);

    // Declared before any throw below, so the spawn objects are destroyed on every exit.
    SpawnSetup setup;
    if (int error = setup.prepare()) throw ProcessError(executable, error);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the path is taken as given, never searched.
    if (int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                  environ)) {
        throw ProcessError(executable, error);
    }
    return pid;
}

// Every descriptor is -1 while absent or closed. The unique_ptr keeps the State at a fixed address
// for the lifetime of the ChildProcess.
struct ChildProcess::State {
    // Guards pid signalling and reaping, and the exit status.
    mutable std::mutex mutex;
    bool reaped = false;
    std::optional<int> exitStatus;
    bool signaled = false;

    int inputFd = -1;   // our write end, non-blocking
    int outputFd = -1;  // our read ends, non-blocking
    int errorFd = -1;
    int stopFd = -1;       // eventfd: readable once the output threads must stop
    int inputWakeFd = -1;  // eventfd: readable once a waiting write must give up
    std::mutex inputMutex;

    std::thread outputThread;
    std::thread errorThread;
    bool handlersStopped = false;

    // When the constructor throws, only this destructor runs. That is how the eventfds, and the
    // pipes stored in State, get closed on those paths.
    ~State() {
        for (int* fd : {&inputFd, &outputFd, &errorFd, &stopFd, &inputWakeFd}) closeDescriptor(*fd);
    }
};

namespace {

// Runs on its own thread until end of file, a read error or a stop. When the stop eventfd is
// readable it wins over pending data, and the unread data stays in the pipe for readAvailable.
void pumpOutput(int fd, int stopFd, const ChildProcess::OutputHandler& handler) {
    std::array<std::byte, 65536> buffer;
    for (;;) {
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // stopFd is never read, so its counter stays non-zero and both pump threads see it as
        // readable.
        if (fds[1].revents != 0) return;
        // A hang-up without POLLIN still sets revents. The read then returns 0 and the loop ends.
        if (fds[0].revents == 0) continue;
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // The descriptor is non-blocking, so readiness that has already been consumed shows up
            // as EAGAIN and the loop polls again.
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // the owner's drain reports read errors
        }
        if (count == 0) return;
        if (handler) handler(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(count)));
    }
}

// Makes a pipe whose ends are both close-on-exec; `nonBlockingEnd` is 0 or 1.
void makePipe(std::array<int, 2>& ends, int nonBlockingEnd) {
    // Close-on-exec is set at creation, so a spawn started at the same moment elsewhere cannot
    // inherit these ends.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) throwSystemError(errno, "pipe2");
    // Only the end kept in this process becomes non-blocking: end 1 for input, end 0 for the
    // outputs. The child's end stays blocking.
    const int flags = ::fcntl(ends[nonBlockingEnd], F_GETFL);
    if (flags < 0 || ::fcntl(ends[nonBlockingEnd], F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throwSystemError(error, "fcntl");
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                           OutputHandler standardOutputHandler, OutputHandler standardErrorHandler,
                           const SteadyClock& clock)
    : clock_(clock), state_(std::make_unique<State>()) {
    if (!executable.is_absolute()) throw ProcessError(executable, ENOENT);
    ignoreBrokenPipeSignal();

    // Every end starts at -1, so closeAll is correct whichever step fails.
    std::array<int, 2> input{-1, -1};
    std::array<int, 2> output{-1, -1};
    std::array<int, 2> error{-1, -1};
    auto closeAll = [&] {
        for (auto* ends : {&input, &output, &error}) {
            closeDescriptor((*ends)[0]);
            closeDescriptor((*ends)[1]);
        }
    };
    try {
        makePipe(input, 1);
        makePipe(output, 0);
        makePipe(error, 0);
    } catch (const std::system_error& failure) {
        closeAll();
        throw ProcessError(executable, failure.code().value());
    }
    // stopFd ends the pump threads and inputWakeFd interrupts a blocked writeInput. Both are read
    // only through poll.
    state_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->inputWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->stopFd < 0 || state_->inputWakeFd < 0) {
        const int failure = errno;
        closeAll();
        throw ProcessError(executable, failure);
    }

    const std::string program = executable.string();
    std::vector<char*> argv = argumentVector(program, arguments);

    // Unlike spawnDetached, no SETSID is set, so the child stays in this process's session.
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    if (::posix_spawnattr_init(&attributes) != 0) {
        closeAll();
        throw ProcessError(executable, ENOMEM);
    }
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attributes);
        closeAll();
        throw ProcessError(executable, ENOMEM);
    }
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t empty;
    sigemptyset(&empty);
    int failure = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (failure == 0) failure = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (failure == 0) failure = ::posix_spawnattr_setsigmask(&attributes, &empty);
    // dup2 clears close-on-exec on the child's copies; everything else closes.
    if (failure == 0) failure = ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    if (failure == 0) failure = ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (failure == 0) failure = ::posix_spawn_file_actions_adddup2(&actions, error[1], 2);
    // Beyond the three dup2'ed pipes, nothing from 3 upward reaches the child.
    if (failure == 0) failure = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (failure == 0) {
        // posix_spawn fills pid_ only on success.
        failure = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The child's ends are closed here whether or not the spawn succeeded. Our copy of an output
    // write end would keep the pump threads from ever seeing end of file, and our copy of the
    // input read end would keep writes from failing with EPIPE.
    closeDescriptor(input[0]);
    closeDescriptor(output[1]);
    closeDescriptor(error[1]);
    if (failure != 0) {
        pid_ = -1;
        closeAll();
        throw ProcessError(executable, failure);
    }
    state_->inputFd = input[1];
    state_->outputFd = output[0];
    state_->errorFd = error[0];

    // Each thread gets the descriptors by value and owns its moved handler.
    try {
        state_->outputThread =
            std::thread(pumpOutput, state_->outputFd, state_->stopFd, std::move(standardOutputHandler));
        state_->errorThread =
            std::thread(pumpOutput, state_->errorFd, state_->stopFd, std::move(standardErrorHandler));
    } catch (const std::system_error& threadFailure) {
        // When the second thread fails, the first may already be running. stopOutputHandlers joins
        // whichever thread exists, and the child is killed and reaped so no zombie remains.
        stopOutputHandlers();
        ::kill(pid_, SIGKILL);
        std::lock_guard lock(state_->mutex);
        reapLocked(0);
        throw ProcessError(executable, threadFailure.code().value());
    }
}

// The handlers are stopped and joined before the pipes close, so no thread polls a descriptor
// after it is closed. Standard input is closed under inputMutex, like closeInput.
ChildProcess::~ChildProcess() {
    stopOutputHandlers();
    {
        std::lock_guard lock(state_->inputMutex);
        closeDescriptor(state_->inputFd);
    }
    closeDescriptor(state_->outputFd);
    closeDescriptor(state_->errorFd);
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reapLocked(0);
    }
}

// Each write advances `data` by the count accepted. On EAGAIN it polls for room or for the wake
// eventfd.
bool ChildProcess::writeInput(std::span<const std::byte> data, std::stop_token stop) {
    std::lock_guard lock(state_->inputMutex);
    if (state_->inputFd < 0) throwSystemError(EBADF, "write to closed standard input");
    const int wakeFd = state_->inputWakeFd;
    // When stop has already been requested, the callback runs at once, and the eventfd is readable
    // before the first poll.
    std::stop_callback wake(stop, [wakeFd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    });
    while (!data.empty()) {
        const ssize_t count = ::write(state_->inputFd, data.data(), data.size());
        if (count > 0) {
            data = data.subspan(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN) throwSystemError(errno, "write to standard input");
        // Checked before polling, so a stop already requested returns without blocking.
        if (stop.stop_requested()) return false;
        std::array<pollfd, 2> fds{{{state_->inputFd, POLLOUT, 0}, {wakeFd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) throwSystemError(errno, "poll");
        if (fds[1].revents != 0 || stop.stop_requested()) return false;
    }
    return true;
}

void ChildProcess::closeInput() {
    std::lock_guard lock(state_->inputMutex);
    if (state_->inputFd < 0) return;
    // The descriptor is cleared before close, so it counts as closed even when close reports an
    // error. EINTR is not reported.
    const int fd = state_->inputFd;
    state_->inputFd = -1;
    if (::close(fd) != 0 && errno != EINTR) throwSystemError(errno, "close standard input");
}

// The caller holds State::mutex. With flags 0 it blocks; with WNOHANG it returns false while the
// child runs. Example: exit code 3 gives 3, and death by SIGTERM (15) gives 143.
bool ChildProcess::reapLocked(int waitFlags) {
    if (state_->reaped) return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, waitFlags);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    state_->reaped = true;
    // A failed waitpid is recorded as a kill: exit status 137, signalled.
    if (result < 0) {
        // Reaped elsewhere (a SIGCHLD handler of the host program): nothing to report.
        state_->exitStatus = 128 + SIGKILL;
        state_->signaled = true;
    } else if (WIFEXITED(status)) {
        state_->exitStatus = WEXITSTATUS(status);
    } else {
        state_->exitStatus = 128 + WTERMSIG(status);
        state_->signaled = true;
    }
    return true;
}

bool ChildProcess::isRunning() {
    std::lock_guard lock(state_->mutex);
    return !reapLocked(WNOHANG);
}

int ChildProcess::waitForExit() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->reaped) return *state_->exitStatus;
    }
    // Wait without reaping, so the pid stays ours (a zombie) while others may signal.
    siginfo_t info{};
    // Waits outside the mutex so other threads can still signal or poll. WNOWAIT leaves the child
    // a zombie, so its pid cannot be reused before reapLocked collects it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(state_->mutex);
    reapLocked(0);
    return *state_->exitStatus;
}

std::optional<int> ChildProcess::exitStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->exitStatus;
}

bool ChildProcess::wasSignaled() const {
    std::lock_guard lock(state_->mutex);
    return state_->signaled;
}

void ChildProcess::requestTermination() {
    std::lock_guard lock(state_->mutex);
    if (!reapLocked(WNOHANG)) ::kill(pid_, SIGTERM);
}

// Example: a 2 s grace allows about 40 checks, 50 ms apart, before SIGKILL.
void ChildProcess::terminate(std::chrono::nanoseconds grace) {
    requestTermination();
    const auto deadline = clock_.now() + grace;
    while (isRunning()) {
        if (clock_.now() >= deadline) {
            std::lock_guard lock(state_->mutex);
            // The check is repeated under the lock because another thread may have reaped the
            // child after isRunning returned.
            if (!reapLocked(WNOHANG)) ::kill(pid_, SIGKILL);
            break;
        }
        clock_.sleepFor(std::chrono::milliseconds(50));
    }
    // Blocks until the kill or termination takes effect and records the exit status.
    waitForExit();
}

void ChildProcess::stopOutputHandlers() {
    // The flag makes later calls, including the destructor's, return without writing or joining.
    if (state_->handlersStopped) return;
    state_->handlersStopped = true;
    const std::uint64_t one = 1;
    // The eventfd counter stays non-zero, which wakes both pump threads. After the joins, no
    // handler runs.
    [[maybe_unused]] const ssize_t written = ::write(state_->stopFd, &one, sizeof one);
    if (state_->outputThread.joinable()) state_->outputThread.join();
    if (state_->errorThread.joinable()) state_->errorThread.join();
}

// Performs a single read. A count of 0 at end of file gives an empty vector, and EAGAIN also gives
// an empty vector. Example: a limit of 4096 with 100 bytes buffered returns 100 bytes.
std::vector<std::byte> ChildProcess::readAvailable(int fd, std::size_t maximumByteCount) {
    std::vector<std::byte> data(maximumByteCount);
    if (fd < 0 || maximumByteCount == 0) return {};
    for (;;) {
        const ssize_t count = ::read(fd, data.data(), data.size());
        if (count >= 0) {
            data.resize(static_cast<std::size_t>(count));
            return data;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};
        throwSystemError(errno, "read from child process");
    }
}

std::vector<std::byte> ChildProcess::readAvailableOutput(std::size_t maximumByteCount) {
    return readAvailable(state_->outputFd, maximumByteCount);
}

std::vector<std::byte> ChildProcess::readAvailableError(std::size_t maximumByteCount) {
    return readAvailable(state_->errorFd, maximumByteCount);
}

}  // namespace host
