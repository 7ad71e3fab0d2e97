/*
 * Checks the local transformer, its sampler and the Mersenne Twister they draw from against
 * procedures written here. Seeded std::mt19937 values fill deterministic weights. A
 * double-precision forward pass, a whole-list top-k definition and a frame procedure that
 * recomputes every codebook serve as references. Generators seeded alike must stay in lockstep, so
 * several tests also compare the next raw output to show that the same number of draws was
 * consumed. A fixture writes the weights as .npy files to test the loader's shape checks and its
 * missing-file errors.
 */
#include "NpyFixture.hpp"

#include "Host/Concurrency/ParallelTeam.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieMT19937.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using namespace magpie_test;

constexpr float inf = std::numeric_limits<float>::infinity();

// Small deterministic pseudo-random weights in [-scale, scale).
std::vector<float> randomValues(std::size_t n, std::uint32_t seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(n);
    for (float& v : values) {
        v = dist(gen);
    }
    return values;
}

// Fills every tensor at the size these dimensions call for; localDim, ffnDim and maxPositions come
// from the struct's own defaults. Each tensor has its own seed, and the output heads use 10 + c
// and 30 + c, so no two tensors or codebooks share values.
MagpieLocalTransformerWeights randomWeights(int dModel, int codebooks, int codes) {
    MagpieLocalTransformerWeights w;
    w.dModel = dModel;
    w.numCodebooks = codebooks;
    w.numCodesPerCodebook = codes;
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto f = static_cast<std::size_t>(w.ffnDim);
    w.inProjWeight = randomValues(d * static_cast<std::size_t>(dModel), 1, 0.1F);
    w.inProjBias = randomValues(d, 2, 0.1F);
    w.posEmbedding = randomValues(static_cast<std::size_t>(w.maxPositions) * d, 3, 0.5F);
    w.norm1Weight = randomValues(d, 4, 1.0F);
    w.norm2Weight = randomValues(d, 5, 1.0F);
    w.saQkvWeight = randomValues(3 * d * d, 6, 0.1F);
    w.saOWeight = randomValues(d * d, 7, 0.1F);
    w.ffnConv1Weight = randomValues(f * d, 8, 0.1F);
    w.ffnConv2Weight = randomValues(d * f, 9, 0.05F);
    for (int c = 0; c < codebooks; ++c) {
        w.outProjWeights.push_back(randomValues(static_cast<std::size_t>(codes) * d, 10 + static_cast<std::uint32_t>(c), 0.2F));
        w.outProjBiases.push_back(randomValues(static_cast<std::size_t>(codes), 30 + static_cast<std::uint32_t>(c), 0.2F));
    }
    return w;
}

// The forward pass in double precision, written from the model's definition.
std::vector<double> referenceForward(const MagpieLocalTransformerWeights& w, const std::vector<float>& seq, int length) {
    const int d = w.localDim;
    const int ff = w.ffnDim;
    // Row-major element (r, c) of a matrix with cols columns.
    const auto at = [](const std::vector<float>& m, int cols, int r, int c) {
        return static_cast<double>(m[static_cast<std::size_t>(r * cols + c)]);
    };
    const auto norm = [d](const std::vector<double>& x, const std::vector<float>& g) {
        std::vector<double> out(x.size());
        for (std::size_t r = 0; r < x.size() / static_cast<std::size_t>(d); ++r) {
            double mean = 0;
            double var = 0;
            for (int i = 0; i < d; ++i) mean += x[r * d + i];
            mean /= d;
            for (int i = 0; i < d; ++i) var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
            var /= d;
            for (int i = 0; i < d; ++i) out[r * d + i] = (x[r * d + i] - mean) / std::sqrt(var + 1e-5) * g[i];
        }
        return out;
    };
    std::vector<double> x(static_cast<std::size_t>(length * d));
    // The first length rows of seq plus the matching position rows, element by element.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = double(seq[i]) + double(w.posEmbedding[i]);
    const auto h = norm(x, w.norm1Weight);
    std::vector<double> q(x.size()), k(x.size()), v(x.size());
    for (int r = 0; r < length; ++r)
        for (int o = 0; o < d; ++o) {
            double sq = 0, sk = 0, sv = 0;
            for (int i = 0; i < d; ++i) {
                // Rows 0 to d-1 of the fused matrix give the query, rows d to 2d-1 the key, and
                // rows 2d to 3d-1 the value.
                sq += h[r * d + i] * at(w.saQkvWeight, d, o, i);
                sk += h[r * d + i] * at(w.saQkvWeight, d, d + o, i);
                sv += h[r * d + i] * at(w.saQkvWeight, d, 2 * d + o, i);
            }
            q[r * d + o] = sq, k[r * d + o] = sk, v[r * d + o] = sv;
        }
    std::vector<double> a(x.size());
    for (int r = 0; r < length; ++r) {
        std::vector<double> s(static_cast<std::size_t>(r + 1));
        // Row r attends only to rows 0 to r; subtracting the maximum m before exp keeps the
        // softmax from overflowing.
        double m = -1e300, total = 0;
        for (int j = 0; j <= r; ++j) {
            double dot = 0;
            for (int i = 0; i < d; ++i) dot += q[r * d + i] * k[j * d + i];
            s[j] = dot / std::sqrt(double(d));
            m = std::max(m, s[j]);
        }
        for (int j = 0; j <= r; ++j) total += (s[j] = std::exp(s[j] - m));
        for (int j = 0; j <= r; ++j)
            for (int i = 0; i < d; ++i) a[r * d + i] += s[j] / total * v[j * d + i];
    }
    for (int r = 0; r < length; ++r)
        for (int o = 0; o < d; ++o) {
            double sum = 0;
            for (int i = 0; i < d; ++i) sum += a[r * d + i] * at(w.saOWeight, d, o, i);
            x[r * d + o] += sum;
        }
    const auto h2 = norm(x, w.norm2Weight);
    // result starts from the post-attention x, so the feed-forward output is added as a second
    // residual.
    std::vector<double> result = x;
    for (int r = 0; r < length; ++r) {
        std::vector<double> f(static_cast<std::size_t>(ff));
        for (int o = 0; o < ff; ++o) {
            double sum = 0;
            for (int i = 0; i < d; ++i) sum += h2[r * d + i] * at(w.ffnConv1Weight, d, o, i);
            // GELU in its tanh approximation.
            f[o] = 0.5 * sum * (1 + std::tanh(std::sqrt(2 / M_PI) * (sum + 0.044715 * sum * sum * sum)));
        }
        for (int o = 0; o < d; ++o) {
            double sum = 0;
            for (int i = 0; i < ff; ++i) sum += f[i] * at(w.ffnConv2Weight, ff, o, i);
            result[r * d + o] += sum;
        }
    }
    return result;
}

TEST(MagpieLocalTransformer, MatchesADoublePrecisionReference) {
    // dModel 16, two codebooks of 12 codes and eight input rows; every float output must lie
    // within 1e-4 of the double reference.
    const MagpieLocalTransformer lt(randomWeights(16, 2, 12));
    const auto seq = randomValues(8 * 256, 99, 1.0F);
    const auto out = lt.forward(seq, 8);
    const auto ref = referenceForward(lt.weights(), seq, 8);
    ASSERT_EQ(out.size(), ref.size());
    double worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(double(out[i]) - ref[i]));
    EXPECT_LT(worst, 1e-4);
}

TEST(MagpieLocalTransformer, RowsDependOnlyOnEarlierRows) {
    const MagpieLocalTransformer lt(randomWeights(16, 2, 12));
    auto seq = randomValues(4 * 256, 7, 1.0F);
    const auto before = lt.forward(seq, 4);
    // Rows 2 and 3 are negated and scaled. Causality requires rows 0 and 1 to stay bit-identical
    // while the later rows change.
    for (std::size_t i = 2 * 256; i < seq.size(); ++i) seq[i] = -seq[i] * 3.0F;
    const auto after = lt.forward(seq, 4);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * 256, after.begin()));
    EXPECT_FALSE(std::equal(before.begin() + 2 * 256, before.end(), after.begin() + 2 * 256));
    // One row: the attention output is the value row itself, so the first row of a
    // longer pass equals a pass of length one, to the bit.
    const auto single = lt.forward(seq, 1);
    EXPECT_TRUE(std::equal(single.begin(), single.end(), after.begin()));

    // A pass fed a row at a time gives forward's rows exactly, and stops at ten rows.
    MagpieLocalTransformer::Pass pass(lt);
    const auto ten = randomValues(10 * 256, 8, 1.0F);
    const auto whole = lt.forward(ten, 10);
    for (std::size_t r = 0; r < 10; ++r) {
        const auto row = pass.append(std::span<const float>(ten).subspan(r * 256, 256));
        ASSERT_TRUE(std::equal(row.begin(), row.end(), whole.begin() + static_cast<std::ptrdiff_t>(r * 256))) << r;
    }
    // An eleventh row exceeds the ten positions and throws. A fresh pass also throws on a row of
    // 255 values instead of 256.
    EXPECT_THROW(pass.append(std::span<const float>(ten).first(256)), MagpieError);
    EXPECT_THROW(MagpieLocalTransformer::Pass(lt).append(std::span<const float>(ten).first(255)), MagpieError);
}

// Threads share each product by rows; every row's dot product stays whole on one
// thread, so no thread count may change a bit of any output, nor a single draw.
TEST(MagpieLocalTransformer, ThreadsSharingTheProductsChangeNoBitNorDraw) {
    // With dModel 768 and 2024 codes, compares each parallel product with its single-thread result
    // for 2, 3 and 4 threads: the input projection, four appended rows, and codebook 1's logits.
    const MagpieLocalTransformer lt(randomWeights(768, 2, 2024));  // full-size heads and input projection
    const auto hidden = randomValues(768, 50, 1.0F);
    for (const std::size_t parts : {2, 3, 4}) {
        host::ParallelTeam team(parts);
        EXPECT_EQ(lt.projectInput(hidden, &team), lt.projectInput(hidden)) << parts;
        MagpieLocalTransformer::Pass alone(lt);
        MagpieLocalTransformer::Pass shared(lt, &team);
        for (std::uint32_t r = 0; r < 4; ++r) {
            const auto row = randomValues(256, 60 + r, 1.0F);
            const auto oneOutput = alone.append(row);
            const std::vector<float> one(oneOutput.begin(), oneOutput.end());
            const auto manyOutput = shared.append(row);
            const std::vector<float> many(manyOutput.begin(), manyOutput.end());
            ASSERT_EQ(many, one) << parts << " threads, row " << r;
            EXPECT_EQ(lt.codebookLogits(many, 1, &team), lt.codebookLogits(one, 1)) << parts << " threads, row " << r;
        }
    }
    // Both codebooks share one embedding table. Samplers built with 1 and 3 as the third argument,
    // with generators seeded alike, must pick the same codes for six frames guided at scale 2.5.
    std::vector<std::vector<float>> tables(2, randomValues(2024 * 768, 70, 1.0F));
    const MagpieLocalSampler single(lt, tables, 1);
    const MagpieLocalSampler shared(lt, tables, 3);
    auto options = MagpieSynthesisOptions::defaults();
    options.cfgScale = 2.5F;
    MagpieSamplerRng r1(5), r2(5);
    for (std::uint32_t frame = 0; frame < 6; ++frame) {
        const auto cond = randomValues(768, 80 + frame, 1.0F);
        const auto uncond = randomValues(768, 90 + frame, 1.0F);
        EXPECT_EQ(shared.sample(cond, std::span<const float>(uncond), false, options, r2),
                  single.sample(cond, std::span<const float>(uncond), false, options, r1))
            << "frame " << frame;
    }
}

TEST(MagpieLocalTransformer, SizeFaultsAreErrors) {
    // Eleven rows exceed the ten positions and zero rows is empty. 255 values cannot fill a
    // 256-wide row, 15 values are not dModel 16, and codebook 2 does not exist with two codebooks.
    // A bias one short fails at construction.
    const MagpieLocalTransformer lt(randomWeights(16, 2, 12));
    const std::vector<float> seq(11 * 256);
    EXPECT_THROW(lt.forward(seq, 11), MagpieError);
    EXPECT_THROW(lt.forward(seq, 0), MagpieError);
    EXPECT_THROW(lt.forward(std::span<const float>(seq).first(255), 1), MagpieError);
    EXPECT_THROW(lt.projectInput(std::vector<float>(15)), MagpieError);
    EXPECT_THROW(lt.codebookLogits(std::vector<float>(256), 2), MagpieError);
    auto broken = randomWeights(16, 2, 12);
    broken.outProjBiases[1].pop_back();
    EXPECT_THROW(MagpieLocalTransformer{broken}, MagpieError);
}

// Writes a full local_transformer folder from random weights with dModel 16, four codebooks and
// five codes. ffn_conv1 gets a trailing axis of 1, and config is set to match, so each test only
// has to alter files.
class MagpieLocalTransformerFiles : public testing::Test {
protected:
    void SetUp() override {
        const auto w = randomWeights(16, 4, 5);
        write("in_proj_weight.npy", {256, 16}, w.inProjWeight);
        write("in_proj_bias.npy", {256}, w.inProjBias);
        write("pos_emb.npy", {10, 256}, w.posEmbedding);
        write("norm1_weight.npy", {256}, w.norm1Weight);
        write("norm2_weight.npy", {256}, w.norm2Weight);
        write("sa_qkv_weight.npy", {768, 256}, w.saQkvWeight);
        write("sa_o_weight.npy", {256, 256}, w.saOWeight);
        write("ffn_conv1_weight.npy", {1024, 256, 1}, w.ffnConv1Weight);
        write("ffn_conv2_weight.npy", {256, 1024}, w.ffnConv2Weight);
        for (int c = 0; c < 4; ++c) {
            write(MagpieConstants::Files::LocalTransformer::outProjWeight(c), {5, 256}, w.outProjWeights[c]);
            write(MagpieConstants::Files::LocalTransformer::outProjBias(c), {5}, w.outProjBiases[c]);
        }
        config.dModel = 16;
        config.numCodebooks = 4;
        config.numCodesPerCodebook = 5;
    }
    void write(const std::string& name, const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
        writeFile(dir.path() / "local_transformer" / name, float32Npy(shape, values));
    }
    // Returns the loader's error. If loading succeeds, it records a test failure and returns a
    // placeholder error so the caller can carry on.
    MagpieError loadError() {
        try {
            MagpieLocalTransformerLoader::load(dir.path(), config);
        } catch (const MagpieError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return MagpieError::notInitialized();
    }

    kestovy::test::TempDirectory dir;
    MagpieModelConfig config;
};

TEST_F(MagpieLocalTransformerFiles, LoadsWithOrWithoutTheTrailingAxis) {
    // SetUp wrote this weight as [1024, 256, 1]; it loads as 1024 x 256 values, the same count the
    // two-axis shape holds.
    const auto w = MagpieLocalTransformerLoader::load(dir.path(), config);
    EXPECT_EQ(w.outProjWeights.size(), 4U);
    EXPECT_EQ(w.ffnConv1Weight.size(), 1024U * 256U);
    EXPECT_NO_THROW(MagpieLocalTransformer{w});
}

TEST_F(MagpieLocalTransformerFiles, WrongFeedForwardShapeAndMissingFiles) {
    // The transposed shape is rejected with a message naming both accepted shapes. Once the shape
    // is restored, a missing head file reports modelFileNotFound with its path relative to the
    // constants folder, and a missing folder reports the folder itself.
    write("ffn_conv1_weight.npy", {256, 1024}, std::vector<float>(256 * 1024));
    EXPECT_STREQ(loadError().what(),
                 "Invalid .npy file at ffn_conv1_weight.npy: expected shape [1024, 256] or [1024, 256, 1], "
                 "got [256, 1024]");
    write("ffn_conv1_weight.npy", {1024, 256}, std::vector<float>(256 * 1024));
    std::filesystem::remove(dir.path() / "local_transformer" / "out_proj_3_bias.npy");
    auto error = loadError();
    EXPECT_EQ(error.code(), MagpieError::Code::modelFileNotFound);
    EXPECT_EQ(error.payload().at(0), "local_transformer/out_proj_3_bias.npy");
    std::filesystem::remove_all(dir.path() / "local_transformer");
    EXPECT_EQ(loadError().payload().at(0), "local_transformer");
}

TEST(MagpieMT19937, ReferenceSequenceSeedingAndDerivedValues) {
    // Seed 5489 must give std::mt19937's well-known first outputs. Other seeds, including 0 and
    // the largest 32-bit value, must match std::mt19937 for 2000 values; at 624 values per
    // regeneration, that crosses three regenerations.
    MagpieMT19937 mt(5489);
    EXPECT_EQ(mt.genrandInt32(), 3499211612U);
    EXPECT_EQ(mt.genrandInt32(), 581869302U);
    for (const std::uint32_t seed : {0U, 1U, 42U, 4294967295U}) {
        MagpieMT19937 ours(seed);
        std::mt19937 standard(seed);
        for (int i = 0; i < 2000; ++i) {  // across more than three regenerations
            ASSERT_EQ(ours.genrandInt32(), standard()) << seed << " at " << i;
        }
    }
    // A 64-bit seed of 2^32 + 7 yields the same first ten values as seed 7, so only its low 32
    // bits reach the generator.
    MagpieSamplerRng wide((std::uint64_t{1} << 32) + 7);
    MagpieMT19937 seven(7);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(wide.generator().genrandInt32(), seven.genrandInt32());
    }
    MagpieMT19937 a(9), b(9);
    const std::uint64_t low = b.genrandInt32();
    const std::uint64_t high = b.genrandInt32();
    // next() joins two 32-bit outputs, with the first as the low half.
    EXPECT_EQ(a.next(), low | (high << 32));
    const double u = a.uniformDouble();
    // uniformDouble keeps the top 27 bits of one output and the top 26 of the next, and divides
    // the 53-bit integer by 2^53. 67108864 is 2^26, so the largest result is (2^53 - 1) / 2^53,
    // below 1.
    const double expected = (double(b.genrandInt32() >> 5) * 67108864.0 + double(b.genrandInt32() >> 6)) / 9007199254740992.0;
    EXPECT_EQ(u, expected);
}

TEST(MagpieMT19937, WeightedChoiceEdgesDrawNothing) {
    // Degenerate weights choose without drawing: all zeros pick the last index, an empty list
    // gives -1, and a negative weight followed by NaN picks index 1. The twin generator shows that
    // none of the three consumed a value. Zero weights are never picked, so [0, 1] always gives 1
    // and [0.5, 0, 0.5] only gives 0 or 2.
    MagpieSamplerRng rng(1);
    MagpieMT19937 twin(1);
    EXPECT_EQ(rng.numpyChoice(std::vector<float>{0, 0, 0}), 2);
    EXPECT_EQ(rng.numpyChoice(std::vector<float>{}), -1);
    EXPECT_EQ(rng.numpyChoice(std::vector<float>{-1, std::nanf("")}), 1);
    EXPECT_EQ(rng.generator().genrandInt32(), twin.genrandInt32());  // nothing was drawn
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(rng.numpyChoice(std::vector<float>{0, 1}), 1);
        EXPECT_EQ(rng.numpyChoice(std::vector<float>{0.5F, 0, 0.5F}) % 2, 0);
    }
    MagpieMT19937 d(3);
    // The generator's own choice over doubles also takes the last index when all weights are zero.
    EXPECT_EQ(d.numpyChoice(std::vector<double>{0, 0}), 1);
}

TEST(MagpieSampler, TopKKeepsLowerIndicesOnTies) {
    // 79 logits above positions 3 and 9, which tie at the 80th value: only 3 fits.
    std::vector<float> logits(200, -100.0F);
    for (std::size_t i = 10; i < 89; ++i) logits[i] = 10.0F;
    logits[3] = logits[9] = 5.0F;
    // A huge temperature makes every survivor about equally likely.
    std::set<int> seen;
    MagpieSamplerRng rng(11);
    // With temperature 1e6, each kept logit is near zero after scaling, so 4000 draws reach all 80
    // survivors. Index 9 never appearing shows that the tie at 5 went to the lower index.
    for (int i = 0; i < 4000; ++i) seen.insert(MagpieLocalSampler::sampleTopK(logits, 80, 1e6F, rng));
    EXPECT_TRUE(seen.count(3));
    EXPECT_FALSE(seen.count(9));
    EXPECT_EQ(seen.size(), 80U);
    // Top-k 0 or beyond the count masks nothing.
    for (const int k : {0, 200, 500}) {
        // The logits at -100 are just as likely at this temperature, so well over 150 of the 200
        // indices appear.
        std::set<int> all;
        for (int i = 0; i < 4000; ++i) all.insert(MagpieLocalSampler::sampleTopK(logits, k, 1e6F, rng));
        EXPECT_GT(all.size(), 150U) << k;
    }
}

// The top-k draw as its definition reads, over the whole list: the sampler's own works on
// the survivors only and must draw the same index with the same generator outputs.
int definitionTopK(std::vector<float> work, int topK, float temperature, MagpieSamplerRng& rng) {
    // This copy keeps its NaNs for the argmax fallback, which works on the raw values.
    const std::vector<float> logits = work;
    const std::size_t n = work.size();
    for (float& v : work) v = std::isnan(v) ? -inf : v;
    if (topK >= 1 && static_cast<std::size_t>(topK) < n) {
        std::vector<float> sorted = work;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // The k-th largest value, after NaNs became -inf. Everything above it survives, and the
        // slots left go to values equal to it in index order. Example: [5, 9, 5, 5] with k = 3
        // gives threshold 5, one value above it and two slots, so indices 0 to 2 survive and index
        // 3 is masked.
        const float threshold = sorted[static_cast<std::size_t>(topK - 1)];
        int remaining = topK - static_cast<int>(std::count_if(work.begin(), work.end(), [&](float v) { return v > threshold; }));
        for (float& v : work) {
            if (v > threshold) continue;
            if (v == threshold && remaining > 0) {
                --remaining;
                continue;
            }
            v = -inf;
        }
    }
    // Temperatures at or below 1e-8, zero included, divide by 1e-8.
    const float t = temperature > 1e-8F ? temperature : 1e-8F;
    for (float& v : work) v = v / t;
    // If the maximum is -inf (all masked) or +inf, including a division that overflowed, the
    // subtraction yields NaN, so the sum fails the check below.
    const float m = n > 0 ? *std::max_element(work.begin(), work.end()) : 0.0F;
    float sum = 0;
    for (float& v : work) {
        v = std::exp(v - m);
        sum += v;
    }
    // Only a positive, finite sum is normalised and drawn from; the weights are scaled by the
    // reciprocal rather than divided.
    if (sum > 0 && std::isfinite(sum)) {
        const float q = 1.0F / sum;
        for (float& v : work) v = q * v;
        return rng.numpyChoice(work);
    }
    // Otherwise no draw is made: the first largest raw logit wins, and a NaN in front gives way to
    // any later number. An empty list gives 0.
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (logits[i] > logits[best] || (std::isnan(logits[best]) && !std::isnan(logits[i]))) best = i;
    }
    return static_cast<int>(best);
}

// 3000 lists cycle through five lengths, seven top-k values (0, n - 1, n and 5000 among them) and
// five temperatures, including zero, tiny and huge ones. Each list must give the definition's
// index and leave both generators at the same point.
TEST(MagpieSampler, TopKDrawsAsTheWholeListDefinitionDoes) {
    std::mt19937 gen(21);
    std::uniform_int_distribution<int> level(-6, 6);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    MagpieSamplerRng fast(9), plain(9);
    int draws = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // n follows trial % 5 and the temperature follows trial / 5 % 5, so every 25 trials pair
        // each length with each temperature.
        const std::size_t n = std::vector<std::size_t>{1, 2, 7, 300, 2024}[static_cast<std::size_t>(trial % 5)];
        std::vector<float> logits(n);
        for (float& v : logits) {
            // Few distinct values, so ties at the threshold are common; now and then the
            // values that break a distribution.
            const float r = unit(gen);
            v = r < 0.03F    ? -inf
                : r < 0.05F  ? nan
                : r < 0.052F ? inf
                : r < 0.055F ? 3e37F
                : r < 0.08F  ? -0.0F  // equal to the zeros of level 0
                             : 0.5F * level(gen);
        }
        if (trial % 4 == 1) {
            // Distinct values as a trained head gives, a few codes far ahead: few of them
            // reach the draw's floor.
            std::normal_distribution<float> normal;
            for (float& v : logits) v = normal(gen);
            for (std::size_t j = 0; j < n; j += 83) logits[j] += 6.0F;
        }
        // Every seventh trial, which is also the one with top-k 0, is all -inf and must take the
        // argmax fallback.
        if (trial % 7 == 0) std::fill(logits.begin(), logits.end(), -inf);
        const int topK = std::vector<int>{0, 1, 3, 80, static_cast<int>(n) - 1, static_cast<int>(n), 5000}[static_cast<std::size_t>(trial % 7)];
        const float temperature = std::vector<float>{0.6F, 1.0F, 0.0F, 1e-9F, 1e6F}[static_cast<std::size_t>(trial / 5 % 5)];
        const int expected = definitionTopK(logits, topK, temperature, plain);
        ASSERT_EQ(MagpieLocalSampler::sampleTopK(logits, topK, temperature, fast), expected)
            << "trial " << trial << " n " << n << " k " << topK << " t " << temperature;
        // Comparing the next raw output checks that both sides consumed the same number of values.
        ASSERT_EQ(fast.generator().genrandInt32(), plain.generator().genrandInt32()) << "trial " << trial;
        // Counts the trials whose index is not 0, a sign that real draws happened and not only
        // fallbacks.
        draws += expected != 0 ? 1 : 0;
    }
    EXPECT_GT(draws, 1000);  // most trials drew
}

TEST(MagpieSampler, DegenerateDistributionsFallBackToArgmaxWithoutDraws) {
    MagpieSamplerRng rng(5);
    MagpieMT19937 twin(5);
    // An all -inf list and an empty one both return index 0 and leave the generator level with its
    // twin.
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{-inf, -inf, -inf}, 2, 0.6F, rng), 0);
    EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{}, 80, 0.6F, rng), 0);
    EXPECT_EQ(rng.generator().genrandInt32(), twin.genrandInt32());
    // A zero temperature acts as 1e-8: the largest logit takes everything.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(MagpieLocalSampler::sampleTopK(std::vector<float>{0.1F, 0.3F, 0.2F}, 0, 0.0F, rng), 1);
    }
}

// With zero output weights, and biases of 5 only on codes 2016 to 2023, every hidden state gives
// the same logits. Top-k 1 keeps the lowest-index tied code, so the expected 2017 means code 2016
// is excluded even with the third argument false. With that argument true, no code reaches 2016.
TEST(MagpieSampler, ForbiddenCodesAndGuidance) {
    // A transformer whose logits ignore the input: all biases, the special codes loudest.
    auto w = randomWeights(8, 2, 2024);
    for (auto& m : w.outProjWeights) std::fill(m.begin(), m.end(), 0.0F);
    for (auto& b : w.outProjBiases) {
        std::fill(b.begin(), b.end(), 0.0F);
        for (int code = 2016; code <= 2023; ++code) b[static_cast<std::size_t>(code)] = 5.0F;
    }
    std::vector<std::vector<float>> tables(2, randomValues(2024 * 8, 3, 1.0F));
    const MagpieLocalSampler sampler(MagpieLocalTransformer(w), tables);
    auto options = MagpieSynthesisOptions::defaults();
    options.seed = 1;
    options.topK = 1;
    MagpieSamplerRng rng(1);
    const auto hidden = randomValues(8, 4, 1.0F);
    EXPECT_EQ(sampler.sample(hidden, std::nullopt, false, options, rng), (std::vector<std::int32_t>{2017, 2017}));
    const auto codes = sampler.sample(hidden, std::nullopt, true, options, rng);
    for (const auto code : codes) EXPECT_LT(code, 2016);

    // With scale 1 the unconditional vector changes nothing.
    auto w2 = randomWeights(8, 2, 2024);
    const MagpieLocalSampler real(MagpieLocalTransformer(w2), tables);
    options.topK = 80;
    const auto uncond = randomValues(8, 5, 1.0F);
    MagpieSamplerRng r1(77), r2(77);
    // At scale 1 the unconditional term is multiplied by 1 - 1 = 0, so passing it changes no code
    // and no draw.
    EXPECT_EQ(real.sample(hidden, std::nullopt, false, options, r1),
              real.sample(hidden, std::span<const float>(uncond), false, options, r2));
    options.cfgScale = 2.5F;
    // At scale 2.5, two runs with equal seeds must agree.
    MagpieSamplerRng r3(77), r4(77);
    EXPECT_EQ(real.sample(hidden, std::span<const float>(uncond), false, options, r3),
              real.sample(hidden, std::span<const float>(uncond), false, options, r4));
}

// The sampler runs each frame's rows once and keeps the projected embeddings of codes
// drawn in earlier frames; its codes must be those of the plain procedure, written here
// with a full recomputation for every codebook, draw for draw, with and without guidance.
TEST(MagpieSampler, FramesMatchTheRecomputingProcedure) {
    const auto w = randomWeights(16, 4, 64);
    std::vector<std::vector<float>> tables;
    for (std::uint32_t c = 0; c < 4; ++c) tables.push_back(randomValues(64 * 16, 40 + c, 1.0F));
    const MagpieLocalTransformer lt(w);
    const MagpieLocalSampler sampler(lt, tables);
    // Projects each hidden state as the first row. For codebook c it runs the whole forward pass
    // over c + 1 rows and takes codebook c's logits from the last row. The chosen code's projected
    // table row is then appended to both sequences, so the unconditional branch also sees the
    // conditional branch's codes.
    const auto reference = [&](const std::vector<float>& hidden, const std::vector<float>* uncondHidden,
                               const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) {
        std::vector<float> cond = lt.projectInput(hidden);
        std::vector<float> uncond = uncondHidden ? lt.projectInput(*uncondHidden) : std::vector<float>();
        std::vector<std::int32_t> codes;
        for (int c = 0; c < 4; ++c) {
            const auto last = static_cast<std::size_t>(c);
            const auto row = [&](const std::vector<float>& sequence) {
                const auto all = lt.forward(sequence, c + 1);
                return lt.codebookLogits(std::span<const float>(all).subspan(last * 256, 256), c);
            };
            auto logits = row(cond);
            if (uncondHidden) {
                const auto lu = row(uncond);
                for (std::size_t i = 0; i < logits.size(); ++i) {
                    // Guided logits are scale x conditional + (1 - scale) x unconditional, formed
                    // as two products and then their sum. At scale 2.5, a conditional 1 and an
                    // unconditional 2 give 2.5 - 3 = -0.5.
                    const float conditional = options.cfgScale * logits[i];
                    const float unconditional = (1.0F - options.cfgScale) * lu[i];
                    logits[i] = conditional + unconditional;
                }
            }
            const int code = MagpieLocalSampler::sampleTopK(logits, options.topK, options.temperature, rng);
            codes.push_back(code);
            const auto embedded = lt.projectInput(
                std::span<const float>(tables[last]).subspan(static_cast<std::size_t>(code) * 16, 16));
            cond.insert(cond.end(), embedded.begin(), embedded.end());
            uncond.insert(uncond.end(), embedded.begin(), embedded.end());
        }
        return codes;
    };
    auto options = MagpieSynthesisOptions::defaults();
    // Top-k 3 leaves few candidates, so codes repeat across frames and the sampler's kept
    // projections get reused.
    options.topK = 3;  // few candidates: codes repeat across frames and reuse their projections
    for (const float scale : {1.0F, 2.5F}) {
        options.cfgScale = scale;
        MagpieSamplerRng fast(11), plain(11);
        // The generators carry over between frames, so a single extra or missing draw in any frame
        // shows in every later one.
        for (std::uint32_t frame = 0; frame < 12; ++frame) {
            const auto hidden = randomValues(16, 100 + frame, 1.0F);
            const auto uncond = randomValues(16, 200 + frame, 1.0F);
            // At scale 1, neither side gets an unconditional state.
            const bool guided = scale != 1.0F;
            const auto codes = guided ? sampler.sample(hidden, std::span<const float>(uncond), false, options, fast)
                                      : sampler.sample(hidden, std::nullopt, false, options, fast);
            EXPECT_EQ(codes, reference(hidden, guided ? &uncond : nullptr, options, plain)) << scale << " " << frame;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
