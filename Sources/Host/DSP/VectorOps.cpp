#include "Host/DSP/VectorOps.hpp"

#include "Host/DSP/Blas.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace host::dsp {

namespace {

// indicesAtLeast from element `i` on, `count` indices written so far. Each index is
// written before it is counted, so the loop has no branch to mispredict.
std::size_t indicesAtLeastFrom(const float* x, std::size_t i, std::size_t n, float bound, std::uint32_t* out,
                               std::size_t count) {
    for (; i < n; ++i) {
        out[count] = static_cast<std::uint32_t>(i);
        count += x[i] >= bound ? 1 : 0;
    }
    return count;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// One pass over blocks of 32: a block's maximum (NaN never taken: each max keeps its
// second operand, a NaN-free accumulator, when the loaded value is NaN) is checked
// against the best so far, and only a block that beats it, which is rare once the scan
// is under way, is reduced to its value. The first index holding the maximum lies in the
// first block that reached it, so only that block is searched at the end: the scores are
// read once.
__attribute__((target("avx"))) MaxWithIndex maxWithIndexWithAVX(const float* x, std::size_t n) {
    const float lowest = -std::numeric_limits<float>::infinity();
    const __m256 floor = _mm256_set1_ps(lowest);
    float best = lowest;
    __m256 bestVector = floor;
    std::size_t bestBlock = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 low = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), _mm256_max_ps(_mm256_loadu_ps(x + i), floor));
        const __m256 high =
            _mm256_max_ps(_mm256_loadu_ps(x + i + 24), _mm256_max_ps(_mm256_loadu_ps(x + i + 16), floor));
        const __m256 block = _mm256_max_ps(low, high);
        if (_mm256_movemask_ps(_mm256_cmp_ps(block, bestVector, _CMP_GT_OQ)) == 0) continue;
        alignas(32) float lane[8];
        _mm256_store_ps(lane, block);
        for (const float value : lane) best = value > best ? value : best;
        bestVector = _mm256_set1_ps(best);
        bestBlock = i;
    }
    std::size_t at = n;
    if (best != lowest) {
        at = bestBlock;
        while (x[at] != best) ++at;
    }
    for (; i < n; ++i) {
        if (x[i] > best) {
            best = x[i];
            at = i;
        }
    }
    if (at == n) return {lowest, 0};
    return {best, at};
}

const bool hasAVX = [] {
    __builtin_cpu_init();  // may run before the runtime's own initialiser
    return __builtin_cpu_supports("avx") != 0;
}();

// Four rows at a time, eight columns per instruction, each row's sum kept exactly as
// dot() keeps it (eight running sums, multiplies and adds apart, the same final tree), so
// the result is the same bit for bit with or without AVX.
__attribute__((target("avx"))) float finishRow(__m256 partial, const float* a, const float* x, std::size_t from,
                                               std::size_t n) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(partial), _mm256_extractf128_ps(partial, 1));
    alignas(16) float lane[4];
    _mm_store_ps(lane, pairs);
    float total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (std::size_t i = from; i < n; ++i) total += a[i] * x[i];
    return total;
}

template <bool streaming>
__attribute__((target("avx"))) void matrixVectorWithAVX(const float* a, const float* x, float* y, std::size_t m,
                                                         std::size_t n) {
    const std::size_t body = n / 8 * 8;
    std::size_t r = 0;
    for (; r + 4 <= m; r += 4) {
        const float* a0 = a + r * n;
        if constexpr (streaming) {
            // The rows after these four, fetched past the core's larger caches.
            const char* next = reinterpret_cast<const char*>(a0 + 4 * n);
            const char* end = reinterpret_cast<const char*>(a + std::min(m, r + 8) * n);
            for (; next < end; next += 64) _mm_prefetch(next, _MM_HINT_NTA);
        }
        const float* a1 = a0 + n;
        const float* a2 = a1 + n;
        const float* a3 = a2 + n;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t i = 0; i < body; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a0 + i), v));
            s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a1 + i), v));
            s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(a2 + i), v));
            s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(a3 + i), v));
        }
        y[r] = finishRow(s0, a0, x, body, n);
        y[r + 1] = finishRow(s1, a1, x, body, n);
        y[r + 2] = finishRow(s2, a2, x, body, n);
        y[r + 3] = finishRow(s3, a3, x, body, n);
    }
    for (; r < m; ++r) {
        const float* row = a + r * n;
        __m256 s = _mm256_setzero_ps();
        for (std::size_t i = 0; i < body; i += 8) {
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(x + i)));
        }
        y[r] = finishRow(s, row, x, body, n);
    }
}

#if defined(__GLIBC__)
// glibc's vector math (libmvec), four doubles per call.
extern "C" __m256d _ZGVdN4v_log(__m256d);
extern "C" __m256d _ZGVdN4v_cos(__m256d);
// Eight floats per call (glibc 2.35 and later).
extern "C" __m256 _ZGVdN8v_tanhf(__m256);

const bool hasAVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}();

// A short tail goes through one padded vector, so every element meets the same code.
template <__m256d (*function)(__m256d)>
__attribute__((target("avx2,fma"))) void mapFourWide(const double* x, double* out, std::size_t n, double padding) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, function(_mm256_loadu_pd(x + i)));
    if (i == n) return;
    alignas(32) double lane[4] = {padding, padding, padding, padding};
    std::memcpy(lane, x + i, (n - i) * sizeof(double));
    _mm256_store_pd(lane, function(_mm256_load_pd(lane)));
    std::memcpy(out + i, lane, (n - i) * sizeof(double));
}

template <__m256 (*function)(__m256)>
__attribute__((target("avx2,fma"))) void mapEightWide(const float* x, float* out, std::size_t n, float padding) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, function(_mm256_loadu_ps(x + i)));
    if (i == n) return;
    alignas(32) float lane[8] = {padding, padding, padding, padding, padding, padding, padding, padding};
    std::memcpy(lane, x + i, (n - i) * sizeof(float));
    _mm256_store_ps(lane, function(_mm256_load_ps(lane)));
    std::memcpy(out + i, lane, (n - i) * sizeof(float));
}
#endif

// For each 8-bit mask, the positions of its set bits, in order, then zeros.
constexpr auto setBitPositions = [] {
    std::array<std::array<std::uint8_t, 8>, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned at = 0;
        for (std::uint8_t bit = 0; bit < 8; ++bit) {
            if ((mask >> bit & 1U) != 0) table[mask][at++] = bit;
        }
    }
    return table;
}();

// Eight comparisons per instruction; each block's indices are written whole from the
// table and the count moves on by as many as passed, so no branch depends on the data
// (on unordered scores one would mispredict about every other block). A block writes
// up to eight places past the count, which never passes the block's own end.
__attribute__((target("avx2"))) std::size_t indicesAtLeastWithAVX2(const float* x, std::size_t n, float bound,
                                                                    std::uint32_t* out) {
    const __m256 floor = _mm256_set1_ps(bound);
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 reached = _mm256_cmp_ps(_mm256_loadu_ps(x + i), floor, _CMP_GE_OQ);
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(reached));
        std::uint64_t lanes = 0;
        std::memcpy(&lanes, setBitPositions[mask].data(), sizeof lanes);
        const __m256i positions = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(lanes)));
        const __m256i indices = _mm256_add_epi32(positions, _mm256_set1_epi32(static_cast<int>(i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), indices);
        count += static_cast<std::size_t>(__builtin_popcount(mask));
    }
    return indicesAtLeastFrom(x, i, n, bound, out, count);
}

// The eight lanes of a block of rows are eight groups (rows r, r + 1, ... of one lane):
// blocks of rows give 8 x blocks group maxima, all from vector maxima, and the smallest is
// taken lane-wise as the blocks go.
__attribute__((target("avx"))) float topKFloorWithAVX(const float* x, std::size_t n, std::size_t k) {
    const float lowest = -std::numeric_limits<float>::infinity();
    const std::size_t rows = n / 8;
    const std::size_t blocks = (k + 7) / 8;
    const std::size_t rowsPerBlock = rows / blocks;
    const __m256 floor = _mm256_set1_ps(lowest);
    __m256 smallest = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t end = b + 1 == blocks ? rows : (b + 1) * rowsPerBlock;
        __m256 largest = floor;
        for (std::size_t r = b * rowsPerBlock; r < end; ++r) {
            largest = _mm256_max_ps(_mm256_loadu_ps(x + 8 * r), largest);
        }
        smallest = _mm256_min_ps(smallest, largest);
    }
    alignas(32) float lane[8];
    _mm256_store_ps(lane, smallest);
    float bound = lane[0];
    for (const float value : lane) bound = value < bound ? value : bound;
    // The elements past the last whole row only raise a group's maximum; leaving them out
    // keeps the bound valid.
    return bound;
}

}  // namespace
#endif

float topKFloor(const float* x, std::size_t n, std::size_t k) {
    const float lowest = -std::numeric_limits<float>::infinity();
    if (k == 0 || k > n) return lowest;
#if defined(__x86_64__)
    if (hasAVX && n / 8 >= (k + 7) / 8) return topKFloorWithAVX(x, n, k);
#endif
    // k runs of whole elements, the last one taking the remainder.
    const std::size_t runLength = n / k;
    float bound = std::numeric_limits<float>::infinity();
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t end = r + 1 == k ? n : (r + 1) * runLength;
        float largest = lowest;
        for (std::size_t i = r * runLength; i < end; ++i) largest = x[i] > largest ? x[i] : largest;
        bound = largest < bound ? largest : bound;
    }
    return bound;
}

MaxWithIndex maxWithIndex(const float* x, std::size_t n) {
#if defined(__x86_64__)
    if (hasAVX && n >= 32) return maxWithIndexWithAVX(x, n);
#endif
    // Running maxima in four independent registers, so that no maximum waits on the one
    // before it; a second pass finds the first index holding the result. maxps gives its
    // second operand when the first is NaN, so NaN is never taken, as in the plain
    // comparison below.
    constexpr float lowest = -std::numeric_limits<float>::infinity();
    float best = lowest;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128 m0 = _mm_set1_ps(lowest), m1 = m0, m2 = m0, m3 = m0;
    for (; i + 16 <= n; i += 16) {
        m0 = _mm_max_ps(_mm_loadu_ps(x + i), m0);
        m1 = _mm_max_ps(_mm_loadu_ps(x + i + 4), m1);
        m2 = _mm_max_ps(_mm_loadu_ps(x + i + 8), m2);
        m3 = _mm_max_ps(_mm_loadu_ps(x + i + 12), m3);
    }
    alignas(16) float lane[4];
    _mm_store_ps(lane, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
    for (const float value : lane) best = value > best ? value : best;
#endif
    for (; i < n; ++i) best = x[i] > best ? x[i] : best;
    if (best == lowest) return {lowest, 0};
    std::size_t at = 0;
    while (x[at] != best) ++at;
    return {best, at};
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

void naturalLog(const double* x, double* out, std::size_t n) {
#if defined(__x86_64__) && defined(__GLIBC__)
    if (hasAVX2) return mapFourWide<_ZGVdN4v_log>(x, out, n, 1.0);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

void hyperbolicTangent(const float* x, float* out, std::size_t n) {
#if defined(__x86_64__) && defined(__GLIBC__)
    if (hasAVX2) return mapEightWide<_ZGVdN8v_tanhf>(x, out, n, 0.0F);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::tanh(x[i]);
}

std::size_t indicesAtLeast(const float* x, std::size_t n, float bound, std::uint32_t* out) {
#if defined(__x86_64__) && defined(__GLIBC__)
    if (hasAVX2) return indicesAtLeastWithAVX2(x, n, bound, out);
#endif
    return indicesAtLeastFrom(x, 0, n, bound, out, 0);
}

void cosine(const double* x, double* out, std::size_t n) {
#if defined(__x86_64__) && defined(__GLIBC__)
    if (hasAVX2) return mapFourWide<_ZGVdN4v_cos>(x, out, n, 0.0);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::cos(x[i]);
}

void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    matrixMultiply(a, b, c, m, n, k, n, n);
}

void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                    std::size_t ldb, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (std::size_t row = 0; row < m; ++row) clear(c + row * ldc, n);
        return;
    }
    // OpenBLAS's pool holds the process-wide count (Blas.hpp), not one thread per core.
    blas().sgemmRowMajor(static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), a, static_cast<int>(k), b,
                         static_cast<int>(ldb), c, static_cast<int>(ldc));
}

void matrixVectorMultiply(const float* a, const float* x, float* y, std::size_t m, std::size_t n) {
    // Row dot products: at the sizes the library uses (a mel bank is 128 x 257) OpenBLAS's
    // threaded gemv costs more in hand-offs between threads than the arithmetic itself.
#if defined(__x86_64__)
    if (hasAVX) return matrixVectorWithAVX<false>(a, x, y, m, n);
#endif
    for (std::size_t r = 0; r < m; ++r) y[r] = dot(a + r * n, x, n);
}

void matrixVectorMultiplyStreaming(const float* a, const float* x, float* y, std::size_t m, std::size_t n) {
#if defined(__x86_64__)
    if (hasAVX) return matrixVectorWithAVX<true>(a, x, y, m, n);
#endif
    for (std::size_t r = 0; r < m; ++r) y[r] = dot(a + r * n, x, n);
}

}  // namespace host::dsp
