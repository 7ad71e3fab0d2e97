#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kestovy {

// One running application per bundle identifier and user: a write lock on
// "<identifier>.lock" in the product's support folder, held for the life of the
// process (the system drops it when the process ends, however it ends).
class KestovyAppSingleInstance {
public:
    // This process now holds the lock.
    struct Acquired {
        int fileDescriptor;
    };
    // Another process holds it; its process identifier (0 when the system does not tell).
    struct AlreadyRunning {
        pid_t processID;
    };

    // Throws host::FileSystemError when the folder or the lock file cannot be made,
    // std::invalid_argument for an identifier that is not a plain file name.
    static std::variant<Acquired, AlreadyRunning> acquire(const std::filesystem::path& folder,
                                                          const std::string& bundleIdentifier);
};

}  // namespace kestovy
