#include "Sonavera/Diarizer/Offline/Clustering/VBxProducts.hpp"

// GCC 12's AVX-512 intrinsics seed their unused mask operand with a deliberately
// undefined vector, which it then reports as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <limits>
#include <vector>

// The vector exponentials of the C library's vector maths (libmvec).
extern "C" {
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_exp(__m512d);
__attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_exp(__m256d);
}

namespace sonavera::vbx {

namespace {

// The vector exponentials are fast for arguments above this; below it (and for NaN)
// the lane takes the scalar result, which underflows to zero below about -745.
constexpr double fastLow = -708.0;

double exactExp(double d) { return d < -746.0 ? 0.0 : std::exp(d); }

namespace avx512 {
#define TARGET __attribute__((target("avx512f")))
struct V {
    using T = __m512d;
    static constexpr std::size_t lanes = 8;
    TARGET static T zero() { return _mm512_setzero_pd(); }
    TARGET static T load(const double* p) { return _mm512_loadu_pd(p); }
    TARGET static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
    TARGET static T broadcast(double x) { return _mm512_set1_pd(x); }
    TARGET static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
    TARGET static T add(T a, T b) { return _mm512_add_pd(a, b); }
    TARGET static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
    TARGET static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    TARGET static T div(T a, T b) { return _mm512_div_pd(a, b); }
    TARGET static T max(T a, T b) { return _mm512_max_pd(a, b); }
    using Mask = __mmask8;
    TARGET static Mask prefix(std::size_t count) { return static_cast<Mask>((1u << count) - 1); }
    // exp on the lanes of `valid`, zero elsewhere.
    TARGET static T exp(T d, Mask valid) {
        const T low = _mm512_set1_pd(fastLow);
        const Mask special = _mm512_mask_cmp_pd_mask(valid, d, low, _CMP_NGE_UQ);
        T e = _mm512_maskz_mov_pd(valid, _ZGVeN8v_exp(_mm512_max_pd(d, low)));
        if (special != 0) {
            alignas(64) double in[8], out[8];
            _mm512_store_pd(in, d);
            _mm512_store_pd(out, e);
            for (unsigned i = 0; i < 8; ++i)
                if ((special >> i) & 1u) out[i] = exactExp(in[i]);
            e = _mm512_load_pd(out);
        }
        return e;
    }
    TARGET static double reduceMax(T a) { return _mm512_reduce_max_pd(a); }
    TARGET static double reduceAdd(T a) { return _mm512_reduce_add_pd(a); }
};
// 32 vector registers: 24 accumulators.
constexpr int kLogRows = 8, kLogVectors = 3, kGramRows = 6, kGramVectors = 4;
#include "Sonavera/Diarizer/Offline/Clustering/VBxProductKernels.inc"
#undef TARGET
}  // namespace avx512

namespace avx2 {
#define TARGET __attribute__((target("avx2,fma")))
struct V {
    using T = __m256d;
    static constexpr std::size_t lanes = 4;
    TARGET static T zero() { return _mm256_setzero_pd(); }
    TARGET static T load(const double* p) { return _mm256_loadu_pd(p); }
    TARGET static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    TARGET static T broadcast(double x) { return _mm256_set1_pd(x); }
    TARGET static T fma(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
    TARGET static T add(T a, T b) { return _mm256_add_pd(a, b); }
    TARGET static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
    TARGET static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    TARGET static T div(T a, T b) { return _mm256_div_pd(a, b); }
    TARGET static T max(T a, T b) { return _mm256_max_pd(a, b); }
    using Mask = __m256d;
    TARGET static Mask prefix(std::size_t count) {
        const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), lanes));
    }
    // exp on the lanes of `valid`, zero elsewhere.
    TARGET static T exp(T d, Mask valid) {
        const T low = _mm256_set1_pd(fastLow);
        const int special = _mm256_movemask_pd(_mm256_and_pd(valid, _mm256_cmp_pd(d, low, _CMP_NGE_UQ)));
        T e = _mm256_and_pd(valid, _ZGVdN4v_exp(_mm256_max_pd(d, low)));
        if (special != 0) {
            alignas(32) double in[4], out[4];
            _mm256_store_pd(in, d);
            _mm256_store_pd(out, e);
            for (unsigned i = 0; i < 4; ++i)
                if ((special >> i) & 1) out[i] = exactExp(in[i]);
            e = _mm256_load_pd(out);
        }
        return e;
    }
    TARGET static double reduceMax(T a) {
        const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_max_pd(half, _mm_unpackhi_pd(half, half)));
    }
    TARGET static double reduceAdd(T a) {
        const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_add_pd(half, _mm_unpackhi_pd(half, half)));
    }
};
// 16 vector registers: 12 accumulators.
constexpr int kLogRows = 4, kLogVectors = 3, kGramRows = 3, kGramVectors = 4;
#include "Sonavera/Diarizer/Offline/Clustering/VBxProductKernels.inc"
#undef TARGET
}  // namespace avx2

namespace portable {
#define TARGET
struct V {
    using T = double;
    static constexpr std::size_t lanes = 1;
    static T zero() { return 0; }
    static T load(const double* p) { return *p; }
    static void store(double* p, T v) { *p = v; }
    static T broadcast(double x) { return x; }
    static T fma(T a, T b, T c) { return a * b + c; }
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T mul(T a, T b) { return a * b; }
    static T div(T a, T b) { return a / b; }
    static T max(T a, T b) { return b < a ? a : b; }  // NaN in a keeps b, as the vector forms do
    using Mask = bool;
    static Mask prefix(std::size_t count) { return count > 0; }
    static T exp(T d, Mask valid) { return valid ? std::exp(d) : 0.0; }
    static double reduceMax(T a) { return a; }
    static double reduceAdd(T a) { return a; }
};
constexpr int kLogRows = 4, kLogVectors = 2, kGramRows = 2, kGramVectors = 4;
#include "Sonavera/Diarizer/Offline/Clustering/VBxProductKernels.inc"
#undef TARGET
}  // namespace portable

std::vector<MatrixProducts> supported() {
    __builtin_cpu_init();
    std::vector<MatrixProducts> out;
    if (__builtin_cpu_supports("avx512f"))
        out.push_back({avx512::V::lanes, avx512::logLikelihoods, avx512::accumulateGram, avx512::responsibilities});
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        out.push_back({avx2::V::lanes, avx2::logLikelihoods, avx2::accumulateGram, avx2::responsibilities});
    out.push_back({portable::V::lanes, portable::logLikelihoods, portable::accumulateGram, portable::responsibilities});
    return out;
}

}  // namespace

const MatrixProducts& matrixProducts() {
    static const MatrixProducts products = supported().front();
    return products;
}

std::vector<MatrixProducts> supportedMatrixProducts() { return supported(); }

}  // namespace sonavera::vbx
