#include "Host/DSP/Blas.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace host::dsp {

namespace {

// cblas's enumerations, as its header numbers them.
constexpr int rowMajor = 101;
constexpr int noTranspose = 111;

using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*, int);
using SetThreads = void (*)(int);

struct Loader {
    std::mutex mutex;
    int count = 1;
    bool environmentSet = false;
    bool loaded = false;
    Sgemm sgemm = nullptr;
    SetThreads setThreads = nullptr;
    Blas blas{};
};

Loader& loader() {
    static Loader shared;
    return shared;
}

// OpenBLAS sizes its pool from this variable when its constructor runs.
void putCountInEnvironment(Loader& l) {
    ::setenv("OPENBLAS_NUM_THREADS", std::to_string(l.count).c_str(), 1);
    l.environmentSet = true;
}

void sgemmRowMajor(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    loader().sgemm(rowMajor, noTranspose, noTranspose, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

template <class Function>
Function resolve(void* handle, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("OpenBLAS lacks ") + name);
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

const Blas& blas() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    if (l.loaded) return l.blas;
    if (!l.environmentSet) putCountInEnvironment(l);
    // Kept loaded for the process; libtorch's libblas.so.3 forwards to this same library.
    void* handle = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error(std::string("OpenBLAS cannot be loaded: ") + (why ? why : "libopenblas.so.0"));
    }
    l.sgemm = resolve<Sgemm>(handle, "cblas_sgemm");
    l.setThreads = resolve<SetThreads>(handle, "openblas_set_num_threads");
    l.blas.sgemmRowMajor = sgemmRowMajor;
    l.blas.ddot = resolve<decltype(Blas::ddot)>(handle, "cblas_ddot");
    l.blas.daxpy = resolve<decltype(Blas::daxpy)>(handle, "cblas_daxpy");
    l.blas.dscal = resolve<decltype(Blas::dscal)>(handle, "cblas_dscal");
    // The environment may have been set by someone else before we read it.
    l.setThreads(l.count);
    l.loaded = true;
    return l.blas;
}

void setBlasThreadCount(int count) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    l.count = std::max(1, count);
    if (l.loaded) {
        l.setThreads(l.count);
    } else if (!l.environmentSet) {
        putCountInEnvironment(l);
    }
}

int blasThreadCount() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    return l.count;
}

}  // namespace host::dsp
