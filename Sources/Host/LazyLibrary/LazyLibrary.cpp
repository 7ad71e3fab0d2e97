#include "Host/LazyLibrary/LazyLibrary.hpp"

#include "Host/LazyLibrary/LibraryFileCheck.hpp"
#include "Host/Log/Logger.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace host::lazy {

LazyLibrary::LazyLibrary(const char* title, std::span<const char* const> files,
                         std::span<const LazyFunction> functions)
    : title_(title), files_(files.begin(), files.end()), functions_(functions) {}

bool LazyLibrary::open(std::string& reason, void (*bind)(void* const* addresses)) noexcept {
    try {
        std::call_once(once_, [&] {
            load(bind);
            // Once per library and process: a feature's own error may reach no log.
            if (!opened_) {
                static const Logger log("Kestovy", "LazyLibrary");
                log.error("%{public}s", {error_});
            }
        });
    } catch (const std::exception& error) {
        // Only an allocation can fail here; the next call tries again.
        reason = std::string(title_) + " could not be loaded: " + error.what();
        return false;
    }
    if (!opened_) reason = error_;
    return opened_;
}

void LazyLibrary::load(void (*bind)(void* const* addresses)) {
    std::vector<void*> handles;
    for (const std::string& file : files_) {
        // A file cut short would be mapped and end the process at its first touch.
        if (const auto damage = libraryFileDamage(file)) {
            error_ = std::string(title_) + " could not be loaded: " + *damage;
            return;
        }
        // Local: the library's names stay out of the program's lookups; it still
        // finds what the program exports.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            error_ = std::string(title_) + " could not be loaded: " + (why != nullptr ? why : file);
            return;
        }
        handles.push_back(handle);
    }
    std::vector<void*> addresses;
    addresses.reserve(functions_.size());
    for (const LazyFunction& function : functions_) {
        void* handle = handles.at(static_cast<std::size_t>(function.library));
        void* address = function.version != nullptr ? ::dlvsym(handle, function.name, function.version)
                                                    : ::dlsym(handle, function.name);
        if (address == nullptr) {
            error_ = std::string(title_) + " (" + files_.at(static_cast<std::size_t>(function.library)) +
                     ") lacks " + function.name;
            if (function.version != nullptr) error_ += std::string(" (") + function.version + ")";
            return;
        }
        addresses.push_back(address);
    }
    bind(addresses.data());
    opened_ = true;
}

void LazyLibrary::useFilesForTesting(std::vector<std::string> files) {
    if (files.size() != files_.size()) throw std::invalid_argument("useFilesForTesting: one file per library file");
    files_ = std::move(files);
}

}  // namespace host::lazy
