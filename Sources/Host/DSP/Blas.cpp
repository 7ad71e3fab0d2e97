#include "Host/DSP/Blas.hpp"

#include "LazyLibraries/LazyOpenBLAS.hpp"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace host {

const lazy::LazyOpenBLASFunctions& lazy::LazyOpenBLAS() {
    std::string reason;
    if (const LazyOpenBLASFunctions* functions = findLazyOpenBLAS(reason)) return *functions;
    throw std::runtime_error(reason);
}

}  // namespace host

namespace host::dsp {

namespace {

struct Loader {
    std::mutex mutex;
    int count = 1;
    bool environmentSet = false;
    bool loaded = false;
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
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

}  // namespace

const Blas& blas() {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    if (l.loaded) return l.blas;
    if (!l.environmentSet) putCountInEnvironment(l);
    // Kept loaded for the process; libtorch's libblas.so.3 forwards to this same library.
    const lazy::LazyOpenBLASFunctions& openblas = lazy::LazyOpenBLAS();
    l.blas.sgemmRowMajor = sgemmRowMajor;
    l.blas.ddot = openblas.cblas_ddot;
    l.blas.daxpy = openblas.cblas_daxpy;
    l.blas.dscal = openblas.cblas_dscal;
    // The environment may have been set by someone else before we read it.
    openblas_set_num_threads(l.count);
    l.loaded = true;
    return l.blas;
}

void setBlasThreadCount(int count) {
    Loader& l = loader();
    std::lock_guard lock(l.mutex);
    l.count = std::max(1, count);
    if (l.loaded) {
        openblas_set_num_threads(l.count);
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
