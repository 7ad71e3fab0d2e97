#pragma once

// Double-precision vector lanes for the clustering kernels: one struct per instruction
// set with the same operations, so that a kernel written once over `V` can be
// compiled for each (see the .inc kernel files). Members carry their own target
// attribute; the caller picks a variant at run time.

// GCC 12's AVX-512 intrinsics seed their unused mask operand with a deliberately
// undefined vector, which it then reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstddef>

// The vector exponentials of the C library's vector maths (libmvec).
extern "C" {
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_exp(__m512d);
__attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_exp(__m256d);
}

#define SONAVERA_LANES_AVX512 __attribute__((target("avx512f"), always_inline))
#define SONAVERA_LANES_AVX2 __attribute__((target("avx2,fma"), always_inline))

namespace sonavera::simd {

// The vector exponentials are fast for arguments above this; below it (and for NaN)
// the lane takes the scalar result, which underflows to zero below about -745.
inline constexpr double fastExpLow = -708.0;

inline double exactExp(double d) { return d < -746.0 ? 0.0 : std::exp(d); }

struct Avx512 {
    using T = __m512d;
    static constexpr std::size_t lanes = 8;
    SONAVERA_LANES_AVX512 static T zero() { return _mm512_setzero_pd(); }
    SONAVERA_LANES_AVX512 static T load(const double* p) { return _mm512_loadu_pd(p); }
    SONAVERA_LANES_AVX512 static void store(double* p, T v) { _mm512_storeu_pd(p, v); }
    SONAVERA_LANES_AVX512 static T broadcast(double x) { return _mm512_set1_pd(x); }
    SONAVERA_LANES_AVX512 static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
    SONAVERA_LANES_AVX512 static T add(T a, T b) { return _mm512_add_pd(a, b); }
    SONAVERA_LANES_AVX512 static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
    SONAVERA_LANES_AVX512 static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
    SONAVERA_LANES_AVX512 static T div(T a, T b) { return _mm512_div_pd(a, b); }
    SONAVERA_LANES_AVX512 static T max(T a, T b) { return _mm512_max_pd(a, b); }
    // a where `lower` (a < b, false for NaN), b elsewhere.
    SONAVERA_LANES_AVX512 static T takeLower(T a, T b, T& other, T otherA) {
        const __mmask8 lower = _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ);
        other = _mm512_mask_blend_pd(lower, other, otherA);
        return _mm512_mask_blend_pd(lower, b, a);
    }
    using Mask = __mmask8;
    SONAVERA_LANES_AVX512 static Mask prefix(std::size_t count) { return static_cast<Mask>((1u << count) - 1); }
    // exp on the lanes of `valid`, zero elsewhere.
    SONAVERA_LANES_AVX512 static T exp(T d, Mask valid) {
        const T low = _mm512_set1_pd(fastExpLow);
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
    SONAVERA_LANES_AVX512 static double reduceMax(T a) { return _mm512_reduce_max_pd(a); }
    SONAVERA_LANES_AVX512 static double reduceAdd(T a) { return _mm512_reduce_add_pd(a); }
};

struct Avx2 {
    using T = __m256d;
    static constexpr std::size_t lanes = 4;
    SONAVERA_LANES_AVX2 static T zero() { return _mm256_setzero_pd(); }
    SONAVERA_LANES_AVX2 static T load(const double* p) { return _mm256_loadu_pd(p); }
    SONAVERA_LANES_AVX2 static void store(double* p, T v) { _mm256_storeu_pd(p, v); }
    SONAVERA_LANES_AVX2 static T broadcast(double x) { return _mm256_set1_pd(x); }
    SONAVERA_LANES_AVX2 static T fma(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
    SONAVERA_LANES_AVX2 static T add(T a, T b) { return _mm256_add_pd(a, b); }
    SONAVERA_LANES_AVX2 static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
    SONAVERA_LANES_AVX2 static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
    SONAVERA_LANES_AVX2 static T div(T a, T b) { return _mm256_div_pd(a, b); }
    SONAVERA_LANES_AVX2 static T max(T a, T b) { return _mm256_max_pd(a, b); }
    SONAVERA_LANES_AVX2 static T takeLower(T a, T b, T& other, T otherA) {
        const __m256d lower = _mm256_cmp_pd(a, b, _CMP_LT_OQ);
        other = _mm256_blendv_pd(other, otherA, lower);
        return _mm256_blendv_pd(b, a, lower);
    }
    using Mask = __m256d;
    SONAVERA_LANES_AVX2 static Mask prefix(std::size_t count) {
        const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), lanes));
    }
    // exp on the lanes of `valid`, zero elsewhere.
    SONAVERA_LANES_AVX2 static T exp(T d, Mask valid) {
        const T low = _mm256_set1_pd(fastExpLow);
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
    SONAVERA_LANES_AVX2 static double reduceMax(T a) {
        const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_max_pd(half, _mm_unpackhi_pd(half, half)));
    }
    SONAVERA_LANES_AVX2 static double reduceAdd(T a) {
        const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
        return _mm_cvtsd_f64(_mm_add_pd(half, _mm_unpackhi_pd(half, half)));
    }
};

struct Portable {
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
    static T takeLower(T a, T b, T& other, T otherA) {
        if (!(a < b)) return b;
        other = otherA;
        return a;
    }
    using Mask = bool;
    static Mask prefix(std::size_t count) { return count > 0; }
    static T exp(T d, Mask valid) { return valid ? std::exp(d) : 0.0; }
    static double reduceMax(T a) { return a; }
    static double reduceAdd(T a) { return a; }
};

}  // namespace sonavera::simd

#undef SONAVERA_LANES_AVX512
#undef SONAVERA_LANES_AVX2
