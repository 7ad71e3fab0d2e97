// The `kestovy` command-line client: supplies the settings of the client logic and
// writes its result to the standard streams.

#include "Host/Bundle/Bundle.hpp"
#include "KestovyCLICore/KestovyCLI.hpp"
#include "KestovyCLICore/KestovyCLIAppLauncher.hpp"
#include "KestovyCLICore/UnavailableKestovyCLIStatusClient.hpp"
#include "KestovyCLICore/UnixSocketKestovyCLIStatusClient.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestovy::cli;

// Each socket call of the short requests. The application answers these at once, but
// a client may wait behind its connection limit until a slot frees, and a peer holds a
// slot at most 30 s for its request and 30 s for its reply: this outlasts one of them.
constexpr double exchangeTimeout = 45.0;
// The long operations send nothing between progress steps, so each wait covers the
// longest quiet stretch of a run on a long recording.
constexpr double transcribeWaitTimeout = 3600.0;
constexpr double summaryWaitTimeout = 1800.0;
constexpr double micCleanRepairWaitTimeout = 1800.0;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

// The result's texts end without a line feed (except JSON); a terminal wants one.
// Written as they are (a list can be megabytes), the line feed by the same call.
void writeStream(int fd, std::string_view text) {
    if (text.empty()) return;
    if (text.back() == '\n') return writeAll(fd, text);
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
    const ssize_t written = ::writev(fd, parts, 2);
    if (written < 0 && errno != EINTR) return;
    const auto done = static_cast<std::size_t>(written < 0 ? 0 : written);
    if (done < text.size()) {
        writeAll(fd, text.substr(done));
        writeAll(fd, "\n");
    } else if (done == text.size()) {
        writeAll(fd, "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const KestovyCLIBuildChannel channel = kestovyCLIDefaultBuildChannel;
    const std::string version =
        host::Bundle::main().shortVersion().value_or(std::string(KestovyCLI::fallbackVersion));

    auto launcher = std::make_shared<OpenCommandKestovyCLIAppLauncher>(channel);
    std::shared_ptr<KestovyCLIStatusConnecting> client;
    try {
        client = std::make_shared<UnixSocketKestovyCLIStatusClient>(channel, exchangeTimeout, launcher,
                                                                     KestovyCLIConnectionRetryPolicy::defaultPolicy());
    } catch (const std::exception& failure) {
        // No folder to look for the socket in: the commands that need the application
        // say so; help and usage errors print only the usage.
        client = std::make_shared<UnavailableKestovyCLIStatusClient>(failure.what());
    }

    auto progressLock = std::make_shared<std::mutex>();
    const KestovyCLI cli(
        version, channel, true, client, transcribeWaitTimeout, summaryWaitTimeout, micCleanRepairWaitTimeout,
        [progressLock](const std::string& line) {
            std::lock_guard lock(*progressLock);
            writeAll(STDERR_FILENO, line + "\n");
        },
        [launcher] { return launcher->bundleResolver().appBundlePath().has_value(); });

    const KestovyCLIResult result = cli.run(arguments);
    writeStream(STDOUT_FILENO, result.standardOutput);
    writeStream(STDERR_FILENO, result.standardError);
    return result.exitCode;
}
