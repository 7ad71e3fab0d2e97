#pragma once

// The matrix products of a VBx iteration in double precision, on the widest vector
// instructions the processor has (chosen at run time). Row-major matrices whose
// padded widths (Sp, Dp) are multiples of `lanes`, padding zero.

#include <cstddef>
#include <vector>

namespace sonavera::vbx {

struct MatrixProducts {
    std::size_t lanes;
    // out (rows x Sp) = rho (rows x Dp) alphaT (Dp x Sp).
    void (*logLikelihoods)(const double* rho, std::size_t rows, std::size_t Dp, const double* alphaT, std::size_t Sp,
                           double* out);
    // sums (S x Dp) += gamma^T rho: gamma is rows x Sp (first S columns used), rho rows x Dp.
    void (*accumulateGram)(const double* gamma, std::size_t S, std::size_t Sp, const double* rho, std::size_t rows,
                           std::size_t Dp, double* sums);
    // Log-likelihood rows (rows x Sp) to responsibilities in place: each row becomes
    // Fa (v - halfQ + G[t]) + logPi, then its softmax over the first S columns (padding
    // columns of logPi are -infinity and come out zero). Adds the column sums to N and
    // the log normalisers to L; a row without a positive finite normaliser becomes
    // uniform and adds its maximum.
    void (*responsibilities)(double* gamma, std::size_t rows, std::size_t S, std::size_t Sp, const double* G,
                             const double* halfQ, const double* logPi, double Fa, double* N, double& L);
};

// The widest variant the processor runs.
const MatrixProducts& matrixProducts();
// Every variant the processor runs, widest first.
std::vector<MatrixProducts> supportedMatrixProducts();

}  // namespace sonavera::vbx
