#include "Host/Process/Process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace host {

namespace {

// Releases the spawn attribute objects on every path out of spawnDetached.
class SpawnSetup {
public:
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
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (int error = ::posix_spawnattr_setflags(&attributes_, flags)) return error;
        if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
        if (int error = ::posix_spawnattr_setsigmask(&attributes_, &empty)) return error;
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

}  // namespace

ProcessError::ProcessError(std::filesystem::path executable, int errorNumber)
    : executable_(std::move(executable)),
      errorNumber_(errorNumber),
      message_("Could not start " + executable_.string() + ": " + std::strerror(errorNumber)) {}

pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    if (!executable.is_absolute()) throw ProcessError(executable, ENOENT);
    const std::string program = executable.string();

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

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

}  // namespace host
