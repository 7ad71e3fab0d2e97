/*
 * Runs every entry of supportedMatrixProducts against plain loops. Matrices are row-major, with
 * row lengths padded to a multiple of the lane count and the padding zero-filled. accumulateGram
 * must equal gammaᵀ·rho and logLikelihoods must equal rho·alphaT. responsibilities must apply a
 * scaled, max-shifted softmax to each row while adding into N and into the running log-likelihood
 * L.
 */
#include "Sonavera/Diarizer/Offline/Clustering/VBxProducts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace sonavera::vbx {
namespace {
namespace KESTOVY_UNITY_ID {

// Every vector width against plain loops, on widths that leave partial vectors, and
// on rows whose exponentials underflow, overflow or are NaN.
TEST(VBxProducts, EveryVariantMatchesPlainLoops) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    const double inf = std::numeric_limits<double>::infinity();
    for (const MatrixProducts& p : supportedMatrixProducts()) {
        for (const std::size_t S : {1u, 5u, 9u, 20u})
            for (const std::size_t D : {3u, 16u, 37u})
                for (const std::size_t T : {1u, 13u}) {
                    // Widths round up to whole vectors, e.g. S = 5 with 4 lanes gives Sp = 8; only
                    // the first S or D columns carry data.
                    const std::size_t L = p.lanes, Sp = (S + L - 1) / L * L, Dp = (D + L - 1) / L * L;
                    std::vector<double> rho(T * Dp, 0), alphaT(Dp * Sp, 0), gamma(T * Sp, 0), sums(S * Dp, 0);
                    for (std::size_t t = 0; t < T; ++t)
                        for (std::size_t d = 0; d < D; ++d) rho[t * Dp + d] = normal(rng);
                    for (std::size_t d = 0; d < D; ++d)
                        for (std::size_t s = 0; s < S; ++s) alphaT[d * Sp + s] = normal(rng);
                    for (std::size_t t = 0; t < T; ++t)
                        for (std::size_t s = 0; s < S; ++s) gamma[t * Sp + s] = normal(rng);

                    // Results must match the loops to 1e-12 on real cells; padded cells are not
                    // compared.
                    p.accumulateGram(gamma.data(), S, Sp, rho.data(), T, Dp, sums.data());
                    for (std::size_t s = 0; s < S; ++s)
                        for (std::size_t d = 0; d < D; ++d) {
                            double expected = 0;
                            for (std::size_t t = 0; t < T; ++t) expected += gamma[t * Sp + s] * rho[t * Dp + d];
                            ASSERT_NEAR(sums[s * Dp + d], expected, 1e-12) << L << " " << S << " " << D << " " << T;
                        }

                    std::vector<double> out(T * Sp, -1);
                    p.logLikelihoods(rho.data(), T, Dp, alphaT.data(), Sp, out.data());
                    for (std::size_t t = 0; t < T; ++t)
                        for (std::size_t s = 0; s < S; ++s) {
                            double expected = 0;
                            for (std::size_t d = 0; d < D; ++d) expected += rho[t * Dp + d] * alphaT[d * Sp + s];
                            ASSERT_NEAR(out[t * Sp + s], expected, 1e-12) << L << " " << S << " " << D << " " << T;
                        }
                }

        // Rows: ordinary, one far below the rest (underflows to zero), all -infinity
        // (uniform, adds its maximum), one NaN and one +infinity (uniform).
        const std::size_t S = 5, Sp = (S + p.lanes - 1) / p.lanes * p.lanes;
        const std::vector<std::vector<double>> rows{
            {1, 2, 3, 4, 5}, {0, -20000, 1, 2, 3}, {-inf, -inf, -inf, -inf, -inf}, {1, NAN, 2, 3, 4}, {1, inf, 2, 3, 4}};
        // Padding columns get logPi = -infinity, so their softmax terms are zero.
        std::vector<double> halfQ(Sp, 0), logPi(Sp, -inf);
        for (std::size_t s = 0; s < S; ++s) halfQ[s] = 0.1 * double(s), logPi[s] = std::log(0.1 + 0.2 * double(s));
        for (std::size_t t = 0; t < rows.size(); ++t) {
            // N starts at 0.5 so the check below sees responsibilities add to it rather than
            // overwrite it.
            std::vector<double> gamma(Sp, 0), N(Sp, 0.5);
            const double G = -1.5;
            for (std::size_t s = 0; s < S; ++s) gamma[s] = rows[t][s];
            double L = 2;
            p.responsibilities(gamma.data(), 1, S, Sp, &G, halfQ.data(), logPi.data(), 0.07, N.data(), L);

            std::vector<double> v(S);
            // The reference computes v = 0.07·(x - halfQ + G) + logPi and shifts it by its maximum
            // m before exp. If the sum z is zero or not finite, the row becomes uniform 1/S and L
            // gains only m; otherwise L gains m + log z.
            double m = -inf, z = 0;
            for (std::size_t s = 0; s < S; ++s) {
                v[s] = 0.07 * (rows[t][s] - halfQ[s] + G) + logPi[s];
                m = std::max(m, v[s]);
            }
            for (double& x : v) z += (x = std::exp(x - m));
            const bool usable = z > 0 && std::isfinite(z);
            for (double& x : v) x = usable ? x / z : 1.0 / double(S);
            const double expectedL = 2 + (usable ? m + std::log(z) : m);
            // A non-finite L must match exactly, with NaN accepted against NaN because NaN never
            // compares equal.
            if (std::isfinite(expectedL)) EXPECT_NEAR(L, expectedL, 1e-12) << p.lanes << " row " << t;
            else EXPECT_TRUE(L == expectedL || (std::isnan(L) && std::isnan(expectedL))) << p.lanes << " row " << t;
            for (std::size_t s = 0; s < Sp; ++s) {
                // Padding columns must come back as zero.
                EXPECT_NEAR(gamma[s], s < S ? v[s] : 0.0, 1e-14) << p.lanes << " row " << t << " column " << s;
                if (s < S) {
                    EXPECT_NEAR(N[s], 0.5 + v[s], 1e-14) << p.lanes << " row " << t << " column " << s;
                }
            }
            // Row 1's -20000 scales to 1400 below the row's maximum, so its exponential is exactly
            // zero rather than merely small.
            if (t == 1) {
                EXPECT_EQ(gamma[1], 0.0) << p.lanes;
            }
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera::vbx
