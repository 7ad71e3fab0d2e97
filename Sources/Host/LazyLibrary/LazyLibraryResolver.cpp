// The resolver behind the generated trampolines of cmake/KestovyLazyLibrary.cmake: a
// library linked lazily is opened on the first call of any of its functions, and each
// function is looked up on its own first call. Its slot then holds the address, so
// later calls jump straight there.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

[[noreturn]] void cannotLoad(const char* what, const char* name) {
    // As the dynamic loader does for a missing library: an installation fault, reported
    // before anything runs on without it.
    const char* reason = ::dlerror();
    std::fprintf(stderr, "kestovy: cannot load %s %s: %s\n", what, name, reason != nullptr ? reason : "not found");
    std::abort();
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* kestovy_lazy_resolve(void** slots, std::size_t index,
                                                                            const char* names,
                                                                            const std::uint32_t* offsets,
                                                                            const char* soname) {
    // Never destroyed: a function first called from a destructor at exit still resolves.
    static std::mutex& mutex = *new std::mutex;
    static std::map<std::string, void*>& opened = *new std::map<std::string, void*>;
    const std::lock_guard lock(mutex);
    void*& handle = opened[soname];
    if (handle == nullptr) {
        handle = ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) cannotLoad("library", soname);
    }
    const char* name = names + offsets[index];
    void* function = ::dlsym(handle, name);
    if (function == nullptr) cannotLoad("function", name);
    __atomic_store_n(&slots[index], function, __ATOMIC_RELEASE);
    return function;
}
