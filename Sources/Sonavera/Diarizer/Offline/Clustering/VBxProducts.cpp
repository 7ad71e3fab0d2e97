/*
 * Compiles one kernel source three times, each in its own namespace with its own instruction-set
 * target, vector type and blocking constants, then picks at run time the first variant the
 * processor runs. supported() lists them widest first and always ends with the portable one, so
 * the list is never empty and front() is always valid. matrixProducts caches that choice in a
 * function-local static built once, while supportedMatrixProducts rebuilds the whole list on each
 * call.
 */
#include "Sonavera/Diarizer/Offline/Clustering/VBxProducts.hpp"

#include "Sonavera/Diarizer/Offline/Utils/SimdLanes.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace sonavera::vbx {

namespace {

namespace avx512 {
// The included kernel file is compiled with this TARGET, V and these constants in scope;
// undefining TARGET afterwards lets the next namespace define its own.
#define TARGET __attribute__((target("avx512f")))
using V = simd::Avx512;
// 32 vector registers: 24 accumulators.
constexpr int kLogRows = 8, kLogVectors = 3, kGramRows = 6, kGramVectors = 4;
#include "Sonavera/Diarizer/Offline/Clustering/VBxProductKernels.inc"
#undef TARGET
}  // namespace avx512

namespace avx2 {
#define TARGET __attribute__((target("avx2,fma")))
using V = simd::Avx2;
// 16 vector registers: 12 accumulators.
constexpr int kLogRows = 4, kLogVectors = 3, kGramRows = 3, kGramVectors = 4;
#include "Sonavera/Diarizer/Offline/Clustering/VBxProductKernels.inc"
#undef TARGET
}  // namespace avx2

namespace portable {
#define TARGET
using V = simd::Portable;
constexpr int kLogRows = 4, kLogVectors = 2, kGramRows = 2, kGramVectors = 4;
#include "Sonavera/Diarizer/Offline/Clustering/VBxProductKernels.inc"
#undef TARGET
}  // namespace portable

std::vector<MatrixProducts> supported() {
    // Fills the feature data that __builtin_cpu_supports reads, which may not be ready yet when
    // this runs during static initialisation.
    __builtin_cpu_init();
    std::vector<MatrixProducts> out;
    if (__builtin_cpu_supports("avx512f"))
        out.push_back({avx512::V::lanes, avx512::logLikelihoods, avx512::accumulateGram, avx512::responsibilities});
    // The AVX2 variant is compiled for both avx2 and fma, so both must be present.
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
