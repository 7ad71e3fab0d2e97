#pragma once

// OpenBLAS, loaded on first use. Loading it starts its thread pool, whose workers spin
// for a while after they start and after every threaded call: a program that never
// multiplies a matrix never loads it, and its pool holds the process-wide count, no more.

namespace host::dsp {

// The few routines the tree calls, resolved from libopenblas. Row-major and
// no-transpose products only; counts and strides as BLAS takes them (32-bit).
struct Blas {
    void (*sgemmRowMajor)(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);
    double (*ddot)(int n, const double* x, int incx, const double* y, int incy);
    void (*daxpy)(int n, double alpha, const double* x, int incx, double* y, int incy);
    void (*dscal)(int n, double alpha, double* x, int incx);
};

// Loads OpenBLAS (once; thread-safe) and returns its routines. Throws std::runtime_error
// naming the library when it cannot be loaded or lacks a routine.
const Blas& blas();

// The number of threads OpenBLAS's pool may use (at least 1; 1 until set). Before OpenBLAS
// loads, the first call also puts the count in the environment OpenBLAS reads when it
// starts, so the pool is created at that size (whoever loads it, libtorch included): make
// that first call before other threads run, as the application does at start. After
// loading, a call resizes the pool. Thread-safe.
void setBlasThreadCount(int count);
int blasThreadCount();

}  // namespace host::dsp
