#pragma once

// Vector and matrix operations over 32-bit floats, and the logarithm and cosine of
// doubles: the small set the inference library names. Pointers may not alias unless an
// operation says so; counts of 0 do nothing. Matrix products run on OpenBLAS; the rest
// (matrix-vector products included) are loops vectorised by the compiler or by hand.

#include <cstddef>
#include <cstdint>

namespace host::dsp {

struct MaxWithIndex {
    float value = 0;
    std::size_t index = 0;
};

// The largest element and the lowest index holding it; NaN never wins (an all-NaN or
// empty vector gives -infinity at index 0).
MaxWithIndex maxWithIndex(const float* x, std::size_t n);
// Largest element, -infinity for n == 0.
float maximum(const float* x, std::size_t n);
float sum(const float* x, std::size_t n);
float mean(const float* x, std::size_t n);            // 0 for n == 0
float rms(const float* x, std::size_t n);             // sqrt(mean of squares), 0 for n == 0
float dot(const float* a, const float* b, std::size_t n);

void fill(float* out, float value, std::size_t n);
void clear(float* out, std::size_t n);
// out[i] = x[i] * s (out may equal x).
void scale(const float* x, float s, float* out, std::size_t n);
// out[i] = a[i] + b[i] (out may equal a or b).
void add(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] * b[i] (out may equal a or b).
void multiply(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] * s + b[i] (out may equal a or b).
void scaleAndAdd(const float* a, float s, const float* b, float* out, std::size_t n);
// out[i] = re[i]^2 + im[i]^2.
void squaredMagnitudes(const float* re, const float* im, float* out, std::size_t n);

// Copies a rows x columns block between two row-major matrices whose rows lie
// sourceRowStride and destinationRowStride elements apart (strides >= columns).
void move(const float* source, float* destination, std::size_t rows, std::size_t columns,
          std::size_t sourceRowStride, std::size_t destinationRowStride);
// destination (columns x rows) = transpose of source (rows x columns), both dense.
void transpose(const float* source, float* destination, std::size_t rows, std::size_t columns);

// Natural logarithm and cosine of n doubles (out may equal x), four per call where the
// processor has AVX2, through the C library's vector forms: a result may then differ
// from std::log / std::cos in its last bits (a few units in the last place at most).
// Each element is computed alone, so where it lies in the array never changes it.
void naturalLog(const double* x, double* out, std::size_t n);
void cosine(const double* x, double* out, std::size_t n);
// Hyperbolic tangent of n floats (out may equal x), eight per call where the processor
// has AVX2, under the same terms.
void hyperbolicTangent(const float* x, float* out, std::size_t n);

// A value that at least k elements reach (NaN reaches nothing), found in one pass as the
// smallest of k or more group maxima: no larger than the k-th largest element, and
// usually close below it. -infinity when k is 0 or above n, or when the groups find no
// such value.
float topKFloor(const float* x, std::size_t n, std::size_t k);
// Writes the indices of the elements at or above `bound`, in increasing order, to out
// (room for n) and returns how many there are; NaN never counts.
std::size_t indicesAtLeast(const float* x, std::size_t n, float bound, std::uint32_t* out);

// Row-major products: c (m x n) = a (m x k) * b (k x n).
void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k);
// The same over sub-matrices: b's rows lie ldb elements apart and c's ldc (both >= n);
// elements between c's rows are left alone.
void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                    std::size_t ldb, std::size_t ldc);
// y (m) = a (m x n) * x (n); each y[r] equals dot(row r, x) bit for bit.
void matrixVectorMultiply(const float* a, const float* x, float* y, std::size_t m, std::size_t n);
// The same product, bit for bit, for a matrix read once in a while: its rows are fetched
// so as to leave the data in the core's larger caches where it is.
void matrixVectorMultiplyStreaming(const float* a, const float* x, float* y, std::size_t m, std::size_t n);

}  // namespace host::dsp
