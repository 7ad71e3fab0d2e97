#include "Host/FileSystem/FileSystem.hpp"
#include "Host/ML/MLError.hpp"
#include "Host/ML/ModelBackend.hpp"

#include <dlfcn.h>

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
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        plugin.error = "The TorchScript backend is not available: " + std::string(why ? why : path.string());
        return plugin;
    }
    // Kept loaded for the process: models and arrays it made may outlive any one load.
    plugin.entry = reinterpret_cast<Entry>(::dlsym(handle, "kestovyMakeTorchScriptBackend"));
    if (plugin.entry == nullptr) plugin.error = "The TorchScript backend at " + path.string() + " is not ours";
    return plugin;
}

}  // namespace

std::unique_ptr<ModelBackend> makeTorchScriptBackend(const BackendLoadRequest& request) {
    static const Plugin plugin = loadPlugin();
    if (plugin.entry == nullptr) throw MLError(MLError::Kind::unknownBackend, plugin.error);
    return plugin.entry(request);
}

}  // namespace host::ml
