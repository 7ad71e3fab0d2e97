#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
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

}  // namespace host
