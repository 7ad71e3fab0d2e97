#include "Host/DSP/VectorOps.hpp"

#include <cblas.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace host::dsp {

MaxWithIndex maxWithIndex(const float* x, std::size_t n) {
    MaxWithIndex best{-std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] > best.value) best = {x[i], i};
    }
    return best;
}

float maximum(const float* x, std::size_t n) { return maxWithIndex(x, n).value; }

float sum(const float* x, std::size_t n) {
    float total = 0;
    for (std::size_t i = 0; i < n; ++i) total += x[i];
    return total;
}

float mean(const float* x, std::size_t n) { return n == 0 ? 0.0f : sum(x, n) / static_cast<float>(n); }

float rms(const float* x, std::size_t n) {
    if (n == 0) return 0;
    return std::sqrt(dot(x, x, n) / static_cast<float>(n));
}

float dot(const float* a, const float* b, std::size_t n) {
    // Eight running sums let the compiler keep one vector register of partial sums; a
    // single sum would serialise on the add's latency.
    float partial[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) partial[k] += a[i + k] * b[i + k];
    }
    float total = ((partial[0] + partial[4]) + (partial[1] + partial[5])) +
                  ((partial[2] + partial[6]) + (partial[3] + partial[7]));
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

void fill(float* out, float value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = value;
}

void clear(float* out, std::size_t n) {
    if (n > 0) std::memset(out, 0, n * sizeof(float));
}

void scale(const float* x, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * s;
}

void add(const float* a, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void multiply(const float* a, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void scaleAndAdd(const float* a, float s, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s + b[i];
}

void squaredMagnitudes(const float* re, const float* im, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

void move(const float* source, float* destination, std::size_t rows, std::size_t columns,
          std::size_t sourceRowStride, std::size_t destinationRowStride) {
    if (columns == 0) return;
    if (sourceRowStride == columns && destinationRowStride == columns) {
        std::memmove(destination, source, rows * columns * sizeof(float));
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        std::memmove(destination + r * destinationRowStride, source + r * sourceRowStride, columns * sizeof(float));
    }
}

void transpose(const float* source, float* destination, std::size_t rows, std::size_t columns) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) destination[c * rows + r] = source[r * columns + c];
    }
}

void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        clear(c, m * n);
        return;
    }
    // Callers already run one product per channel or per job: OpenBLAS's own threads only
    // spin between those small products, costing CPU the other work needs.
    static const bool singleThreaded = (openblas_set_num_threads(1), true);
    (void)singleThreaded;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), b, static_cast<blasint>(n), 0.0f, c,
                static_cast<blasint>(n));
}

void matrixVectorMultiply(const float* a, const float* x, float* y, std::size_t m, std::size_t n) {
    // Row dot products: at the sizes the library uses (a mel bank is 128 x 257) OpenBLAS's
    // threaded gemv costs more in hand-offs between threads than the arithmetic itself.
    for (std::size_t r = 0; r < m; ++r) y[r] = dot(a + r * n, x, n);
}

}  // namespace host::dsp
