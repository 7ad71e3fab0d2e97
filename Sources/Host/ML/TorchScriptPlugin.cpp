#include "Host/DSP/Blas.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/LazyLibrary/LibraryFileCheck.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/ModelBackend.hpp"

#include <dlfcn.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace host::ml {

namespace {

using Entry = std::unique_ptr<ModelBackend> (*)(const BackendLoadRequest&);

struct Plugin {
    Entry entry = nullptr;
    std::string error;
};

// Beside the executables' folder, as installed and as the build tree stages it:
// <prefix>/bin (or tests/, benchmarks/) -> <prefix>/lib/kestovy. Never from a search
// path or the environment: only our own build is loaded.
Plugin loadPlugin() {
    Plugin plugin;
    std::filesystem::path path;
    try {
        path = executableDirectory().parent_path() / "lib" / "kestovy" / "libkestovy-torchscript.so";
    } catch (const std::exception& error) {
        plugin.error = std::string("The TorchScript backend cannot be located: ") + error.what();
        return plugin;
    }
    // libtorch is hundreds of megabytes: an upgrade cut short leaves it damaged more often
    // than most, and mapping it would end the process.
    if (auto damage = host::lazy::libraryFileDamage(path.string())) {
        plugin.error = "The TorchScript backend is not available: " + *damage;
        return plugin;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        plugin.error = "The TorchScript backend is not available: " + std::string(why ? why : path.string()) +
                       ". It is loaded only from " + path.string() +
                       ": lib/kestovy/libkestovy-torchscript.so under the parent of the running program's folder, "
                       "where the build puts it beside its bin folder";
        return plugin;
    }
    // Kept loaded for the process: models and arrays it made may outlive any one load.
    plugin.entry = reinterpret_cast<Entry>(::dlsym(handle, "kestovyMakeTorchScriptBackend"));
    if (plugin.entry == nullptr) plugin.error = "The TorchScript backend at " + path.string() + " is not ours";
    return plugin;
}

struct ThreadSetting {
    std::mutex mutex;
    std::optional<int> requested;
    std::optional<int> fixed;
};

ThreadSetting& threadSetting() {
    static ThreadSetting setting;
    return setting;
}

// The count the first load fixes.
int fixThreadCount(ComputeUnits units) {
    ThreadSetting& s = threadSetting();
    std::lock_guard lock(s.mutex);
    if (!s.fixed) s.fixed = s.requested ? *s.requested : (units == ComputeUnits::cpuOnly ? 1 : physicalCoreCount());
    return *s.fixed;
}

}  // namespace

int physicalCoreCount() {
    static const int count = [] {
        // Distinct (package, core) pairs among the CPUs the kernel lists.
        std::set<std::pair<std::string, std::string>> cores;
        for (unsigned cpu = 0; cpu < 4096; ++cpu) {
            const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            std::ifstream package(base + "physical_package_id"), core(base + "core_id");
            std::string p, c;
            if (!(package >> p) || !(core >> c)) {
                if (cpu > 0 && !std::filesystem::exists("/sys/devices/system/cpu/cpu" + std::to_string(cpu))) break;
                continue;
            }
            cores.emplace(p, c);
        }
        if (!cores.empty()) return static_cast<int>(cores.size());
        return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    }();
    return count;
}

bool setInferenceThreadCount(int count) {
    ThreadSetting& s = threadSetting();
    std::lock_guard lock(s.mutex);
    if (s.fixed) return false;
    s.requested = std::max(1, count);
    return true;
}

int inferenceThreadCount() {
    ThreadSetting& s = threadSetting();
    std::lock_guard lock(s.mutex);
    if (s.fixed) return *s.fixed;
    return s.requested ? *s.requested : physicalCoreCount();
}

std::unique_ptr<ModelBackend> makeTorchScriptBackend(const BackendLoadRequest& request) {
    BackendLoadRequest fixed = request;
    fixed.intraOpThreads = fixThreadCount(request.configuration.computeUnits);
    // libtorch loads OpenBLAS with itself: loaded here first, its pool starts at the
    // process-wide count instead of one spinning thread per core.
    static const bool blasLoaded = [count = fixed.intraOpThreads] {
        dsp::setBlasThreadCount(count);
        try {
            dsp::blas();
        } catch (const std::exception&) {
            // libtorch reports a missing library itself when it loads.
        }
        return true;
    }();
    (void)blasLoaded;
    static const Plugin plugin = loadPlugin();
    if (plugin.entry == nullptr) throw MLError(MLError::Kind::unknownBackend, plugin.error);
    return plugin.entry(fixed);
}

}  // namespace host::ml
