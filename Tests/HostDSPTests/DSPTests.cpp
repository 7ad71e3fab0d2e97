/*
 * Tests the host::dsp numeric routines: float to half-precision conversion and back for single
 * values and arrays, reductions and elementwise vector operations, a top-k floor with index
 * filtering, a vectorised hyperbolic tangent, strided copies, transposes, matrix products, the
 * BLAS thread-count setting and a forward DFT. Array and vector versions are compared with scalar
 * or plain-loop references, often bit for bit. Lengths such as 1003 or 2^16 + 5 are off every
 * power-of-two width, so the tail code runs as well as the wide blocks.
 */
#include "Host/DSP/Blas.hpp"
#include "Host/DSP/Float16.hpp"
#include "Host/DSP/Fourier.hpp"
#include "Host/DSP/VectorOps.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace host::dsp;

TEST(Float16Test, NarrowingRoundsToNearestEvenAndKeepsSpecials) {
    // A float input and the half bit pattern floatToHalf must give for it.
    struct Case {
        float value;
        std::uint16_t half;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.5f, 0x3800},
        {65504.0f, 0x7BFF},                    // largest finite half
        {65520.0f, 0x7C00},                    // halfway to the next: ties to even -> infinity
        {65519.0f, 0x7BFF},
        {1e10f, 0x7C00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {1.0f + 1.0f / 2048.0f, 0x3C00},       // exactly half an ulp above 1: ties to even (down)
        {1.0f + 3.0f / 2048.0f, 0x3C02},       // 1.5 ulp: ties to even (up)
        {1.0f + 1.5f / 2048.0f, 0x3C01},       // above halfway rounds up
        {std::ldexp(1.0f, -14), 0x0400},       // smallest normal
        {std::ldexp(1.0f, -24), 0x0001},       // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},       // half of it: ties to even -> zero
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},       // 1.5 subnormal ulps: ties to even -> 2
        {std::ldexp(1023.0f, -24), 0x03FF},    // largest subnormal
        {std::ldexp(2047.0f, -25), 0x0400},    // rounds up across into the normal range
        {1e-10f, 0x0000},
        {-1e-10f, 0x8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    }
    const std::uint16_t nan = floatToHalf(std::numeric_limits<float>::quiet_NaN());
    // In the binary16 layout an all-ones exponent (0x7C00) with a nonzero mantissa (0x03FF) is a
    // NaN; zero mantissa would be infinity.
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
    EXPECT_TRUE(std::isnan(halfToFloat(nan)));
    // A signalling NaN whose payload sits only in the low bits must not become infinity.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::bit_cast<float>(0x7F800001u)))));
}

TEST(Float16Test, WideningIsExactAndRoundTripsEveryHalf) {
    // h is 32 bits wide so the loop can reach 0xFFFF and stop; a 16-bit counter would wrap to 0
    // and never end.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto half = static_cast<std::uint16_t>(h);
        const float wide = halfToFloat(half);
        // NaN halves need not narrow back to the same bits, so only their all-ones exponent is
        // checked.
        if (std::isnan(wide)) {
            EXPECT_EQ(half & 0x7C00, 0x7C00);
            continue;
        }
        // Every other half, infinities included, widens to a float that narrows back to the very
        // same bits.
        ASSERT_EQ(floatToHalf(wide), half) << h;
    }
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);

    const std::vector<float> values{1.0f, -0.25f, 3.140625f};
    std::vector<std::uint16_t> halves(values.size());
    std::vector<float> back(values.size());
    convertFloat32ToFloat16(values.data(), halves.data(), values.size());
    convertFloat16ToFloat32(halves.data(), back.data(), halves.size());
    // All three values are exact in half precision, so the array round trip returns them
    // unchanged.
    EXPECT_EQ(back, values);
}

TEST(VectorOpsTest, Reductions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x{1, 5, nan, 5, -2};
    const MaxWithIndex m = maxWithIndex(x.data(), x.size());
    EXPECT_EQ(m.value, 5);
    EXPECT_EQ(m.index, 1u);  // the first of equal maxima, NaN ignored
    // An empty range reports negative infinity as its value.
    EXPECT_EQ(maxWithIndex(x.data(), 0).value, -std::numeric_limits<float>::infinity());

    const std::vector<float> y{3, -4, 0, 0};
    // rms of {3, -4, 0, 0} is sqrt((9 + 16) / 4) = 2.5, and the mean is -1 / 4.
    EXPECT_FLOAT_EQ(rms(y.data(), y.size()), 2.5f);
    EXPECT_FLOAT_EQ(mean(y.data(), y.size()), -0.25f);
    // Empty ranges give 0 for both mean and rms instead of dividing by zero.
    EXPECT_EQ(mean(y.data(), 0), 0.0f);
    EXPECT_EQ(rms(y.data(), 0), 0.0f);
    const std::vector<float> w{1, 2, 3, 4};
    // 3·1 + (-4)·2 + 0·3 + 0·4 = -5.
    EXPECT_FLOAT_EQ(dot(y.data(), w.data(), 4), -5.0f);
}

TEST(VectorOpsTest, MaximumOfLongVectorsIsTheFirstLargestWhereverItLies) {
    // Long enough for the wide scans and their tails; the maximum in every kind of place.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 1003 is odd, so no power-of-two block width divides it and a tail is always left.
    const std::size_t n = 1003;
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, float>> set;  // over a ramp from -n to 0
        float value;
        std::size_t index;
    };
    // Ties, including -0 and +0, which compare equal, must report the lowest index, and NaN never
    // counts as a maximum even when it sits after the maximum in the same lane.
    const Case cases[] = {
        {"at the start", {{0, 5.0f}}, 5.0f, 0},
        {"in a wide block", {{517, 5.0f}}, 5.0f, 517},
        {"in the tail", {{1001, 5.0f}}, 5.0f, 1001},
        {"tied across registers", {{700, 5.0f}, {37, 5.0f}, {1002, 5.0f}}, 5.0f, 37},
        {"NaN everywhere else high", {{3, nan}, {64, nan}, {1002, nan}, {400, 2.0f}}, 2.0f, 400},
        {"infinity", {{250, inf}, {251, 9.0f}}, inf, 250},
        {"zero after negative zero", {{30, -0.0f}, {31, 0.0f}}, 0.0f, 30},
        {"last of a wide block", {{15, 5.0f}, {16, 5.0f}}, 5.0f, 15},
        {"NaN behind the maximum in its lane", {{96, 7.0f}, {104, nan}}, 7.0f, 96},
        {"NaN behind the maximum in a later lane", {{112, 7.0f}, {120, nan}, {128, 6.0f}}, 7.0f, 112},
    };
    for (const Case& c : cases) {
        std::vector<float> x(n);
        // The ramp rises strictly from -1003 at index 0 to -1 at the last, so any value set at or
        // above 0 is the maximum.
        for (std::size_t i = 0; i < n; ++i) x[i] = -static_cast<float>(n - i);
        for (const auto& [at, value] : c.set) x[at] = value;
        const MaxWithIndex m = maxWithIndex(x.data(), x.size());
        EXPECT_EQ(m.value, c.value) << c.name;
        EXPECT_EQ(m.index, c.index) << c.name;
    }
    const std::vector<float> nans(100, nan);
    // With every element NaN nothing counts: the value stays negative infinity and the index 0.
    EXPECT_EQ(maxWithIndex(nans.data(), nans.size()).value, -inf);
    EXPECT_EQ(maxWithIndex(nans.data(), nans.size()).index, 0u);
    std::vector<float> lows(100, -inf);
    lows[60] = nan;
    // All -inf with one NaN: the first -inf at index 0 wins and the NaN is skipped.
    EXPECT_EQ(maxWithIndex(lows.data(), lows.size()).index, 0u);
}

// The k-th largest value counting repeats, NaN below everything: what a floor must not pass.
float kthLargest(std::vector<float> x, std::size_t k) {
    // NaN becomes negative infinity so it sorts below every number.
    for (float& v : x) v = std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
    std::sort(x.begin(), x.end(), std::greater<>());
    // k is 1-based, so k = 1 gives the largest; callers keep k between 1 and the size.
    return x[k - 1];
}

TEST(VectorOpsTest, TopKFloorNeverPassesTheKthLargestAndCutsMostValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A fixed seed makes the random inputs the same on every run.
    std::mt19937 gen(5);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (const std::size_t n : {1U, 7U, 8U, 9U, 63U, 300U, 1003U, 2024U}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> x(n);
            for (float& v : x) {
                // About 2% NaN, 1% -inf, 0.5% +inf and 16.5% exactly 1.0, so ties at the k-th
                // value are common; the rest are normal draws.
                const float r = unit(gen);
                // Now and then a NaN, an infinity or a run of repeats.
                v = r < 0.02F ? nan : r < 0.03F ? -inf : r < 0.035F ? inf : r < 0.2F ? 1.0F : normal(gen);
            }
            // k = 80 exceeds the shorter lengths, and n / 2 + 1 exceeds n only when n is 1, so the
            // check below skips those.
            for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{80}, n / 2 + 1, n}) {
                if (k > n) continue;
                const float floor = topKFloor(x.data(), n, k);
                // A floor at or below the k-th largest lets each of the k largest values through a
                // >= filter.
                ASSERT_LE(floor, kthLargest(x, k)) << n << " " << k << " " << trial;
            }
        }
    }
    std::vector<float> x(2024);
    for (float& v : x) v = normal(gen);
    std::vector<std::uint32_t> indices(x.size());
    const float floor = topKFloor(x.data(), x.size(), 80);
    // Of 2024 normal samples with k = 80, fewer than 674 may pass the floor, so it must cut most
    // values and not just return something very low.
    EXPECT_LT(indicesAtLeast(x.data(), x.size(), floor, indices.data()), x.size() / 3);
    // k = 0, and k = 11 over 10 values, both give negative infinity, which every number passes.
    EXPECT_EQ(topKFloor(x.data(), x.size(), 0), -inf);
    EXPECT_EQ(topKFloor(x.data(), 10, 11), -inf);
    const std::vector<float> nans(64, nan);
    // With nothing but NaN there is no k-th number, and the floor falls to negative infinity.
    EXPECT_EQ(topKFloor(nans.data(), nans.size(), 4), -inf);
}

TEST(VectorOpsTest, IndicesAtLeastAreThoseOfAPlainFilter) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 gen(6);
    std::uniform_int_distribution<int> level(-3, 3);
    for (const std::size_t n : {0U, 5U, 8U, 13U, 1003U}) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Every 11th index, index 0 included, is NaN, every other 13th is -inf, and the rest
            // are integers from -3 to 3, so many values equal the bounds exactly.
            x[i] = i % 11 == 0 ? nan : i % 13 == 0 ? -inf : static_cast<float>(level(gen));
        }
        for (const float bound : {-inf, -1.0F, 0.0F, 2.0F, inf}) {
            std::vector<std::uint32_t> expected;
            for (std::size_t i = 0; i < n; ++i) {
                // NaN fails every >= comparison, even against -inf, so NaN indices never appear in
                // the expected list.
                if (x[i] >= bound) expected.push_back(static_cast<std::uint32_t>(i));
            }
            std::vector<std::uint32_t> got(n);
            // got is sized n for the worst case, then trimmed to the count indicesAtLeast returns.
            got.resize(indicesAtLeast(x.data(), n, bound, got.data()));
            EXPECT_EQ(got, expected) << n << " " << bound;
        }
    }
}

TEST(VectorOpsTest, HyperbolicTangentIsWithinAFewUnitsOfTheScalarOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x{0.0F, -0.0F, inf, -inf, nan, 20.0F, -20.0F, 1e-30F, -1e-30F, 0.5F, -9.0F, 3.0F, 1e-5F};
    // 8001 points from -10 to 10 in steps of 0.0025.
    for (int i = -4000; i <= 4000; ++i) x.push_back(static_cast<float>(i) * 0.0025F);
    std::vector<float> y(x.size());
    hyperbolicTangent(x.data(), y.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float expected = std::tanh(x[i]);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(y[i])) << x[i];
            continue;
        }
        EXPECT_EQ(std::signbit(y[i]), std::signbit(expected)) << x[i];
        // For floats of the same sign, the difference of their bit patterns as integers counts the
        // representable values between them, so 4 means at most four units in the last place.
        const auto units = std::abs(std::bit_cast<std::int32_t>(y[i]) - std::bit_cast<std::int32_t>(expected));
        EXPECT_LE(units, 4) << x[i];
    }
    // In place, and a short tail meets the same code as a whole vector.
    std::vector<float> tail(x.begin(), x.begin() + 13);
    // The first 13 inputs done in place must give bits identical to the same entries of the long
    // run.
    hyperbolicTangent(tail.data(), tail.data(), tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(tail[i]), std::bit_cast<std::uint32_t>(y[i])) << i;
    }
}

TEST(Float16Test, NarrowingAnArrayEqualsNarrowingEachFloat) {
    // Bit patterns spread over every exponent, plus the edges the rounding turns on.
    std::vector<float> values;
    // 2^20 patterns; the product is formed in 64 bits, then the cast keeps the low 32, so i = 1
    // gives 4,185,079.
    for (std::uint64_t i = 0; i < (1u << 20); ++i) {
        values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(i * 4099 * 1021)));
    }
    for (const std::uint32_t bits : {0x477FF000u, 0x477FEFFFu, 0x33000000u, 0x33000001u, 0x387FC000u, 0x7F800001u,
                                     0xFFC00001u, 0x7FBFFFFFu, 0x00000001u, 0x80000000u}) {
        values.push_back(std::bit_cast<float>(bits));
    }
    values.push_back(1.0f);  // a tail shorter than one vector
    std::vector<std::uint16_t> halves(values.size());
    convertFloat32ToFloat16(values.data(), halves.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // std::hex prints the failing input's bits in hexadecimal.
        ASSERT_EQ(halves[i], floatToHalf(values[i])) << std::hex << std::bit_cast<std::uint32_t>(values[i]);
    }
}

TEST(Float16Test, WideningAnArrayEqualsWideningEachHalf) {
    // 7919 is odd, so i × 7919 taken modulo 2^16 visits every half pattern once in the first 65536
    // entries; the 5 after repeat and form a tail.
    std::vector<std::uint16_t> halves(0x10000 + 5);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i * 7919);
    std::vector<float> wide(halves.size());
    convertFloat16ToFloat32(halves.data(), wide.data(), wide.size());
    for (std::size_t i = 0; i < halves.size(); ++i) {
        const float one = halfToFloat(halves[i]);
        // NaN payloads may differ between the array and scalar paths, so only NaN-ness and sign
        // are compared.
        if (std::isnan(one)) {
            ASSERT_TRUE(std::isnan(wide[i])) << i;
            ASSERT_EQ(std::signbit(wide[i]), std::signbit(one)) << i;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(one)) << i;
        }
    }
}

TEST(VectorOpsTest, ElementwiseInPlace) {
    std::vector<float> a{1, 2, 3};
    const std::vector<float> b{10, 20, 30};
    // Writes a × -0.5 + b back into a: 1 × -0.5 + 10 = 9.5.
    scaleAndAdd(a.data(), -0.5f, b.data(), a.data(), 3);
    EXPECT_EQ(a, (std::vector<float>{9.5f, 19, 28.5f}));
    // In place: 9.5 × 10 = 95.
    multiply(a.data(), b.data(), a.data(), 3);
    EXPECT_EQ(a, (std::vector<float>{95, 380, 855}));
    // scale overwrites a with b × 2 = {20, 40, 60}, then add gives {30, 60, 90}.
    scale(b.data(), 2, a.data(), 3);
    add(a.data(), b.data(), a.data(), 3);
    EXPECT_EQ(a, (std::vector<float>{30, 60, 90}));
    std::vector<float> re{3, 1}, im{4, -1}, mags(2);
    // re² + im²: 9 + 16 = 25 and 1 + 1 = 2.
    squaredMagnitudes(re.data(), im.data(), mags.data(), 2);
    EXPECT_EQ(mags, (std::vector<float>{25, 2}));
}

TEST(VectorOpsTest, StridedMoveAndTranspose) {
    // 2 rows of 3 out of a 2x5 matrix into a 2x4 one; padding left untouched.
    const std::vector<float> src{1, 2, 3, 90, 91, 4, 5, 6, 92, 93};
    std::vector<float> dst(8, -1);
    // Arguments after the pointers: 2 rows, 3 columns, a source row stride of 5 and a destination
    // row stride of 4.
    move(src.data(), dst.data(), 2, 3, 5, 4);
    EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, -1, 4, 5, 6, -1}));

    const std::vector<float> m{1, 2, 3, 4, 5, 6};  // 2 x 3
    std::vector<float> t(6);
    // A 2 × 3 row-major matrix becomes 3 × 2: column {1, 4} becomes the first row.
    transpose(m.data(), t.data(), 2, 3);
    EXPECT_EQ(t, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

// OpenBLAS's pool holds the count it is given: in the environment it reads as it loads,
// then as its own setting, whoever loaded it.
TEST(BlasTest, ThePoolHoldsTheCountGivenBeforeAndAfterLoading) {
    // RTLD_NOLOAD opens nothing; it returns a handle only if the library is already in the
    // process.
    const bool loadedBefore = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr;
    host::dsp::setBlasThreadCount(3);
    EXPECT_EQ(host::dsp::blasThreadCount(), 3);
    if (!loadedBefore) {
        // Not yet loaded, so setBlasThreadCount must have put the count into OPENBLAS_NUM_THREADS.
        ASSERT_NE(std::getenv("OPENBLAS_NUM_THREADS"), nullptr);
        EXPECT_EQ(std::string(std::getenv("OPENBLAS_NUM_THREADS")), "3");
    }
    // Once blas() returns the library must be loaded, so the RTLD_NOLOAD open below succeeds; its
    // extra reference is released by dlclose at the end.
    const host::dsp::Blas& blas = host::dsp::blas();
    void* handle = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // Asks the library itself for its thread count, not the host wrapper.
    const auto threads = reinterpret_cast<int (*)()>(::dlsym(handle, "openblas_get_num_threads"));
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(threads(), 3);
    host::dsp::setBlasThreadCount(0);  // at least one
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(host::dsp::blasThreadCount(), 1);

    const std::vector<double> x{1, 2, 3}, y{4, 5, 6};
    // 1·4 + 2·5 + 3·6 = 32.
    EXPECT_EQ(blas.ddot(3, x.data(), 1, y.data(), 1), 32.0);
    std::vector<double> z = y;
    // z becomes 2x + y = {6, 9, 12}, then dscal halves it to {3, 4.5, 6}.
    blas.daxpy(3, 2.0, x.data(), 1, z.data(), 1);
    blas.dscal(3, 0.5, z.data(), 1);
    EXPECT_EQ(z, (std::vector<double>{3, 4.5, 6}));
    ::dlclose(handle);
}

TEST(VectorOpsTest, MatrixProductsMatchNaiveArithmetic) {
    const std::size_t m = 5, n = 7, k = 3;
    // a is m × k, b is k × n and c is m × n, all row-major, as the index arithmetic below shows.
    std::vector<float> a(m * k), b(k * n), c(m * n), x(k), y(m);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 5) * 0.5f;
    for (std::size_t i = 0; i < k; ++i) x[i] = static_cast<float>(i) + 1;
    matrixMultiply(a.data(), b.data(), c.data(), m, n, k);
    matrixVectorMultiply(a.data(), x.data(), y.data(), m, k);
    for (std::size_t r = 0; r < m; ++r) {
        // References are summed in double and compared within 1e-4.
        double yr = 0;
        for (std::size_t j = 0; j < k; ++j) yr += double(a[r * k + j]) * x[j];
        EXPECT_NEAR(y[r], yr, 1e-4);
        for (std::size_t col = 0; col < n; ++col) {
            double expected = 0;
            for (std::size_t j = 0; j < k; ++j) expected += double(a[r * k + j]) * b[j * n + col];
            EXPECT_NEAR(c[r * n + col], expected, 1e-4);
        }
    }

    // Every row of a matrix-vector product is that row's dot product, to the bit, for
    // row and column counts off the vector widths.
    for (const std::size_t columns : {std::size_t{3}, std::size_t{16}, std::size_t{61}}) {
        const std::size_t rows = 7;
        std::vector<float> matrix(rows * columns), vector(columns), product(rows);
        for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = std::sin(static_cast<float>(i)) * 3.0f;
        for (std::size_t i = 0; i < columns; ++i) vector[i] = std::cos(static_cast<float>(i) * 0.7f);
        // The plain product must equal the row-by-row dot product bit for bit, and the streaming
        // variant must equal the plain one.
        matrixVectorMultiply(matrix.data(), vector.data(), product.data(), rows, columns);
        std::vector<float> streamed(rows);
        matrixVectorMultiplyStreaming(matrix.data(), vector.data(), streamed.data(), rows, columns);
        for (std::size_t r = 0; r < rows; ++r) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(product[r]),
                      std::bit_cast<std::uint32_t>(dot(matrix.data() + r * columns, vector.data(), columns)))
                << columns << " " << r;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(streamed[r]), std::bit_cast<std::uint32_t>(product[r]))
                << columns << " " << r;
        }
    }

    // Columns 2..5 of b into columns 1..4 of a wider c: the product of the sub-matrices,
    // the rest of c untouched (also with no inner dimension, which writes zeros).
    for (const std::size_t inner : {k, std::size_t{0}}) {
        std::vector<float> wide(m * 9, -7.0f);
        // b starts two columns in and c one; the last two arguments are the row strides of b (7)
        // and of c (9), and 4 output columns are written.
        matrixMultiply(a.data(), b.data() + 2, wide.data() + 1, m, 4, inner, n, 9);
        for (std::size_t r = 0; r < m; ++r) {
            for (std::size_t col = 0; col < 9; ++col) {
                double expected = -7.0;
                if (col >= 1 && col <= 4) {
                    expected = 0;
                    // Output column col reads b column col + 1, because c starts one column in and
                    // b two.
                    for (std::size_t j = 0; j < inner; ++j) expected += double(a[r * k + j]) * b[j * n + col + 1];
                }
                EXPECT_NEAR(wide[r * 9 + col], expected, 1e-4) << inner << " " << r << " " << col;
            }
        }
    }
}

// The parameter is the transform length.
class ForwardDFTTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ForwardDFTTest, MatchesDoublePrecisionDFT) {
    const std::size_t n = GetParam();
    std::vector<float> re(n), im(n), outRe(n), outIm(n);
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = static_cast<float>(std::sin(0.3 * double(i)) + 0.1 * double(i % 3));
        im[i] = static_cast<float>(std::cos(0.7 * double(i)));
    }
    ForwardDFT dft(n);
    dft.execute(re.data(), im.data(), outRe.data(), outIm.data());
    // executeReal fills only bins 0 to n / 2; for real input the other bins mirror these as
    // conjugates.
    std::vector<float> realRe(n / 2 + 1), realIm(n / 2 + 1);
    dft.executeReal(re.data(), realRe.data(), realIm.data());
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> full, realOnly;
        for (std::size_t t = 0; t < n; ++t) {
            // w = e^(-2πi·k·t/n), the forward-transform kernel.
            const std::complex<double> w = std::polar(1.0, -2.0 * std::numbers::pi * double(k * t) / double(n));
            full += std::complex<double>(re[t], im[t]) * w;
            realOnly += double(re[t]) * w;
        }
        // The tolerance grows with n because the sums do: 0.512 at n = 512.
        EXPECT_NEAR(outRe[k], full.real(), 1e-3 * double(n));
        EXPECT_NEAR(outIm[k], full.imag(), 1e-3 * double(n));
        if (k <= n / 2) {
            EXPECT_NEAR(realRe[k], realOnly.real(), 1e-3 * double(n));
            EXPECT_NEAR(realIm[k], realOnly.imag(), 1e-3 * double(n));
        }
    }
}

// Powers of two alongside 1, 15 and 400, lengths that are not powers of two.
INSTANTIATE_TEST_SUITE_P(Lengths, ForwardDFTTest, ::testing::Values(1, 2, 15, 64, 400, 512));

TEST(ForwardDFTTest, RejectsLengthZero) { EXPECT_THROW(ForwardDFT(0), std::invalid_argument); }

}  // namespace KESTOVY_UNITY_ID
}  // namespace
