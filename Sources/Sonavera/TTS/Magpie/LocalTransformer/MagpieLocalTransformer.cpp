/*
 * Loads, checks and runs a single-layer pre-norm transformer on the CPU. The loader fills a
 * MagpieLocalTransformerWeights from .npy files, and the constructor rejects any vector whose size
 * disagrees with the dimensions. A Pass then takes rows one position at a time. Each row goes
 * through norm, causal self-attention over the cached keys and values, a residual, a second norm,
 * a GELU feed-forward and a residual. forward drives one Pass over a whole sequence, and
 * projectInput and codebookLogits are the affine maps before and after it. Every matrix-vector
 * product goes through `product`, which may split rows among a ParallelTeam.
 */
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"
#include "Sonavera/TTS/Magpie/Shared/NpyReader.hpp"

#include "Host/Concurrency/ParallelTeam.hpp"
#include "Host/DSP/VectorOps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

using Shape = std::vector<std::int64_t>;

// Added to the variance before the square root, so a row whose values are all equal (variance 0)
// gets k = 1/sqrt(1e-5) ≈ 316 times zeroed values instead of a division by zero.
constexpr float layerNormEpsilon = 1e-5F;
// Constants of the tanh form 0.5·x·(1 + tanh(0.7978846·(x + 0.044715·x³))); the scale is about
// sqrt(2/π).
constexpr float geluCubic = 0.044715F;
constexpr float geluScale = 0.7978846F;

[[noreturn]] void sizeFault(const std::string& detail) {
    throw MagpieError::inferenceFailed("local transformer", detail);
}

// Row by row over d values, without bias.
void layerNorm(const float* x, const float* w, float* out, std::size_t rows, std::size_t d) {
    // Two passes per row: the first centers the row into `out` and sums squares, the second scales
    // by 1/sqrt(variance + eps) and by w. The variance divides by d, not d-1. For example, d = 2
    // with inputs 1 and 3 gives mean 2, centered values -1 and 1, variance 1, and outputs of about
    // -w[0] and w[1].
    for (std::size_t r = 0; r < rows; ++r) {
        const float* in = x + r * d;
        float* c = out + r * d;
        float sum = 0;
        for (std::size_t i = 0; i < d; ++i) {
            sum += in[i];
        }
        const float mean = sum / static_cast<float>(d);
        const float negativeMean = -mean;
        float squares = 0;
        for (std::size_t i = 0; i < d; ++i) {
            c[i] = in[i] + negativeMean;
            squares += c[i] * c[i];
        }
        const float variance = squares / static_cast<float>(d);
        const float k = 1.0F / std::sqrt(variance + layerNormEpsilon);
        for (std::size_t i = 0; i < d; ++i) {
            c[i] = c[i] * k;
            c[i] = c[i] * w[i];
        }
    }
}

// The tangents go through the vector form a chunk at a time; each element's value does
// not depend on the chunk it falls in.
void gelu(float* x, std::size_t n) {
    // The fixed 64-float stack buffer bounds the scratch; n = 150 runs as chunks of 64, 64 and 22.
    constexpr std::size_t chunk = 64;
    float q[chunk];
    for (std::size_t begin = 0; begin < n; begin += chunk) {
        const std::size_t m = std::min(chunk, n - begin);
        float* v = x + begin;
        for (std::size_t i = 0; i < m; ++i) {
            // Builds x + 0.044715·x³, times the scale, in one fixed order of float operations.
            float a = v[i] * v[i];
            a = a * v[i];
            a = a * geluCubic;
            a = a + v[i];
            q[i] = a * geluScale;
        }
        host::dsp::hyperbolicTangent(q, q, m);
        for (std::size_t i = 0; i < m; ++i) {
            // 0.5·x·(1 + tanh(q)), finishing the activation in place.
            float t = q[i] + 1.0F;
            t = t * v[i];
            v[i] = t * 0.5F;
        }
    }
}

// y = w (rows x columns) x, then finish(begin, end) over the same rows, by whichever
// thread computed them. The frame is bound by memory speed: each thread of a team
// normally reads the same share of the weights every time, which then stays in its
// core's cache from row to row. A matrix read once a frame (an output head) is
// `streamed`, so that it does not push the layers' weights out of those caches.
enum class Reading { kept, streamed };

// `finish` runs right after its slice's rows of y are written, on the same thread, so it may touch
// only rows begin..end. That lets the bias or GELU be applied without a second pass over y.
template <class Finish>
void product(host::ParallelTeam* team, const float* w, const float* x, float* y, std::size_t rows,
             std::size_t columns, Finish finish, Reading reading = Reading::kept) {
    const auto slice = [&](std::size_t begin, std::size_t end) {
        if (reading == Reading::streamed) {
            host::dsp::matrixVectorMultiplyStreaming(w + begin * columns, x, y + begin, end - begin, columns);
        } else {
            host::dsp::matrixVectorMultiply(w + begin * columns, x, y + begin, end - begin, columns);
        }
        finish(begin, end);
    };
    // Below this many weights a hand-off costs more than it saves.
    constexpr std::size_t fewestToShare = std::size_t{1} << 15;
    // With no team, a team of one, or a small matrix, the whole product runs on the calling
    // thread. For example, 128 × 128 = 16384 weights stays local, while 256 × 128 = 32768 is
    // shared.
    if (team == nullptr || team->parts() < 2 || rows * columns < fewestToShare) {
        slice(0, rows);
        return;
    }
    // Whole cache lines of y per thread.
    constexpr std::size_t granule = 16;
    // Each part computes its own row range; with few rows and many parts a range can be empty and
    // is skipped.
    team->run([&](std::size_t part) {
        const auto range = host::ParallelTeam::split(rows, team->parts(), part, granule);
        if (range.begin < range.end) slice(range.begin, range.end);
    });
}

// The overload for products that need no step after the multiply.
void product(host::ParallelTeam* team, const float* w, const float* x, float* y, std::size_t rows,
             std::size_t columns) {
    product(team, w, x, y, rows, columns, [](std::size_t, std::size_t) {});
}

// y = bias + w (rows x columns) x.
std::vector<float> affine(host::ParallelTeam* team, const std::vector<float>& w, const std::vector<float>& bias,
                          const float* x, int rows, int columns, Reading reading) {
    // The bias is added in the finish step, per slice, after that slice's product, so each y[i] is
    // bias[i] + (w x)[i] in that order.
    std::vector<float> y(static_cast<std::size_t>(rows));
    product(
        team, w.data(), x, y.data(), y.size(), static_cast<std::size_t>(columns),
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                y[i] = bias[i] + y[i];
            }
        },
        reading);
    return y;
}

// The existence check comes first, so a missing file reports its name under the local transformer
// folder as modelFileNotFound. The shape must match exactly.
std::vector<float> readChecked(const std::filesystem::path& folder, const std::string& name, const Shape& shape) {
    const auto file = folder / name;
    if (!std::filesystem::exists(file)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir) + "/" + name);
    }
    auto array = NpyReader::read(file);
    array.assertShape(shape, name);
    return std::move(array.data);
}

// The feed-forward weights may carry a trailing axis of length 1 (a 1x1 convolution).
std::vector<float> readFeedForward(const std::filesystem::path& folder, const std::string& name, const Shape& shape) {
    const auto file = folder / name;
    if (!std::filesystem::exists(file)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir) + "/" + name);
    }
    auto array = NpyReader::read(file);
    // For example, {ffnDim, d} also accepts {ffnDim, d, 1}. The trailing axis of length 1 leaves
    // the row-major layout unchanged, so the data is used as it is.
    Shape withAxis = shape;
    withAxis.push_back(1);
    if (array.shape != shape && array.shape != withAxis) {
        throw MagpieError::invalidNpyFile(name, "expected shape " + NpyReader::describeShape(shape) + " or " +
                                                    NpyReader::describeShape(withAxis) + ", got " +
                                                    NpyReader::describeShape(array.shape));
    }
    return std::move(array.data);
}

}  // namespace

// Only dModel, numCodebooks and numCodesPerCodebook come from the config; localDim, ffnDim and
// maxPositions keep the defaults in MagpieLocalTransformerWeights.
MagpieLocalTransformerWeights MagpieLocalTransformerLoader::load(const std::filesystem::path& folder,
                                                                 const MagpieModelConfig& config) {
    using F = MagpieConstants::Files;
    const auto dir = folder / F::localTransformerDir;
    if (!std::filesystem::is_directory(dir)) {
        throw MagpieError::modelFileNotFound(std::string(F::localTransformerDir));
    }
    using LT = F::LocalTransformer;
    MagpieLocalTransformerWeights w;
    w.dModel = config.dModel;
    w.numCodebooks = config.numCodebooks;
    w.numCodesPerCodebook = config.numCodesPerCodebook;
    const std::int64_t d = w.localDim;
    const std::int64_t codes = w.numCodesPerCodebook;
    w.inProjWeight = readChecked(dir, std::string(LT::inProjWeight), {d, w.dModel});
    w.inProjBias = readChecked(dir, std::string(LT::inProjBias), {d});
    w.posEmbedding = readChecked(dir, std::string(LT::posEmb), {w.maxPositions, d});
    w.norm1Weight = readChecked(dir, std::string(LT::norm1Weight), {d});
    w.norm2Weight = readChecked(dir, std::string(LT::norm2Weight), {d});
    w.saQkvWeight = readChecked(dir, std::string(LT::saQkvWeight), {3 * d, d});
    w.saOWeight = readChecked(dir, std::string(LT::saOWeight), {d, d});
    w.ffnConv1Weight = readFeedForward(dir, std::string(LT::ffnConv1Weight), {w.ffnDim, d});
    w.ffnConv2Weight = readFeedForward(dir, std::string(LT::ffnConv2Weight), {d, w.ffnDim});
    // One output head per codebook, each a weight and bias file named by the codebook's index.
    for (int c = 0; c < w.numCodebooks; ++c) {
        w.outProjWeights.push_back(readChecked(dir, LT::outProjWeight(c), {codes, d}));
        w.outProjBiases.push_back(readChecked(dir, LT::outProjBias(c), {codes}));
    }
    AppLogger("MagpieLocalTransformerLoader")
        .info("Loaded local transformer weights: localDim=" + std::to_string(w.localDim) +
              ", ffnDim=" + std::to_string(w.ffnDim) + ", maxPositions=" + std::to_string(w.maxPositions) +
              ", codebooks=" + std::to_string(w.numCodebooks));
    return w;
}

// Owned weights are wrapped in a shared pointer so that both constructors end in the same checks.
MagpieLocalTransformer::MagpieLocalTransformer(MagpieLocalTransformerWeights weights)
    : MagpieLocalTransformer(std::make_shared<const MagpieLocalTransformerWeights>(std::move(weights))) {}

MagpieLocalTransformer::MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights)
    : weights_(std::move(weights)) {
    // A null pointer is rejected with the same error as a size mismatch.
    if (!weights_) throw MagpieError::invalidConstants("local transformer weights disagree with their dimensions");
    const auto& w = *weights_;
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto f = static_cast<std::size_t>(w.ffnDim);
    const auto codes = static_cast<std::size_t>(w.numCodesPerCodebook);
    // Every dimension must be positive except numCodebooks, which may be 0, leaving no output
    // heads.
    const bool sizesAgree =
        w.localDim > 0 && w.dModel > 0 && w.ffnDim > 0 && w.maxPositions > 0 && w.numCodebooks >= 0 &&
        w.numCodesPerCodebook > 0 && w.inProjWeight.size() == d * static_cast<std::size_t>(w.dModel) &&
        w.inProjBias.size() == d && w.posEmbedding.size() == static_cast<std::size_t>(w.maxPositions) * d &&
        w.norm1Weight.size() == d && w.norm2Weight.size() == d && w.saQkvWeight.size() == 3 * d * d &&
        w.saOWeight.size() == d * d && w.ffnConv1Weight.size() == f * d && w.ffnConv2Weight.size() == d * f &&
        w.outProjWeights.size() == static_cast<std::size_t>(w.numCodebooks) &&
        w.outProjBiases.size() == static_cast<std::size_t>(w.numCodebooks);
    // The per-head loop only starts when sizesAgree holds, because indexing by c relies on both
    // head vectors holding numCodebooks entries.
    bool heads = sizesAgree;
    for (int c = 0; heads && c < w.numCodebooks; ++c) {
        heads = w.outProjWeights[static_cast<std::size_t>(c)].size() == codes * d &&
                w.outProjBiases[static_cast<std::size_t>(c)].size() == codes;
    }
    if (!heads) {
        throw MagpieError::invalidConstants("local transformer weights disagree with their dimensions");
    }
}

// All scratch, including keys and values for maxPositions rows, is sized here, so append never
// allocates. The Pass shares ownership of the weights but not of the team.
MagpieLocalTransformer::Pass::Pass(const MagpieLocalTransformer& transformer, host::ParallelTeam* team)
    : weights_(transformer.weights_), team_(team) {
    const auto& w = *weights_;
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto positions = static_cast<std::size_t>(w.maxPositions);
    keys_.resize(positions * d);
    values_.resize(positions * d);
    x_.resize(d);
    h_.resize(d);
    qkv_.resize(3 * d);
    scores_.resize(positions);
    attended_.resize(d);
    o_.resize(d);
    hidden_.resize(static_cast<std::size_t>(w.ffnDim));
    out_.resize(d);
}

std::span<const float> MagpieLocalTransformer::Pass::append(std::span<const float> row) {
    const auto& w = *weights_;
    // Checked before any state changes, so a full Pass throws and stays as it was.
    if (length_ >= w.maxPositions) {
        sizeFault("length " + std::to_string(length_ + 1) + " outside 1..." + std::to_string(w.maxPositions));
    }
    const auto d = static_cast<std::size_t>(w.localDim);
    if (row.size() != d) {
        sizeFault("row of " + std::to_string(row.size()) + " values, need " + std::to_string(d));
    }
    // The row number so far selects the learned position embedding added to the input.
    const auto position = static_cast<std::size_t>(length_);
    const float* embedding = w.posEmbedding.data() + position * d;
    for (std::size_t i = 0; i < d; ++i) {
        x_[i] = row[i] + embedding[i];
    }
    layerNorm(x_.data(), w.norm1Weight.data(), h_.data(), 1, d);

    // Query, key and value of this position; the keys and values stay for later rows.
    product(team_, w.saQkvWeight.data(), h_.data(), qkv_.data(), 3 * d, d);
    const float* q = qkv_.data();
    std::copy_n(qkv_.data() + d, d, keys_.data() + position * d);
    std::copy_n(qkv_.data() + 2 * d, d, values_.data() + position * d);
    // The scale 1/sqrt(localDim) is computed in double and then rounded to float.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(w.localDim)));
    // Softmax over positions 0..position only, which makes the attention causal. Subtracting the
    // maximum m makes the largest term exp(0) = 1, so the sum is at least 1 whenever the scores
    // are finite. For example, scores 2 and 0 become 1 and about 0.135, with sum about 1.135.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j <= position; ++j) {
        scores_[j] = host::dsp::dot(q, keys_.data() + j * d, d) * scale;
        m = std::max(m, scores_[j]);
    }
    float sum = 0;
    for (std::size_t j = 0; j <= position; ++j) {
        scores_[j] = std::exp(scores_[j] - m);
        sum += scores_[j];
    }
    if (sum > 0) {
        const float r = 1.0F / sum;
        for (std::size_t j = 0; j <= position; ++j) {
            scores_[j] = scores_[j] * r;
        }
    }
    std::fill(attended_.begin(), attended_.end(), 0.0F);
    for (std::size_t j = 0; j <= position; ++j) {
        const float weight = scores_[j];
        const float* v = values_.data() + j * d;
        for (std::size_t i = 0; i < d; ++i) {
            attended_[i] = attended_[i] + weight * v[i];
        }
    }
    // The output projection has no bias; its result is added back onto the row before attention.
    product(team_, w.saOWeight.data(), attended_.data(), o_.data(), d, d);
    for (std::size_t i = 0; i < d; ++i) {
        x_[i] = x_[i] + o_[i];
    }
    layerNorm(x_.data(), w.norm2Weight.data(), h_.data(), 1, d);
    const auto ffn = static_cast<std::size_t>(w.ffnDim);
    // GELU runs inside each slice's finish step, so every thread activates the hidden rows it
    // computed. The result does not depend on how the rows are split.
    product(team_, w.ffnConv1Weight.data(), h_.data(), hidden_.data(), ffn, d,
            [this](std::size_t begin, std::size_t end) { gelu(hidden_.data() + begin, end - begin); });
    product(team_, w.ffnConv2Weight.data(), hidden_.data(), o_.data(), d, ffn);
    // The result goes to out_, which the caller reads through the returned span until the next
    // append overwrites it.
    for (std::size_t i = 0; i < d; ++i) {
        out_[i] = x_[i] + o_[i];
    }
    // The length grows only after the row has gone through without a throw.
    ++length_;
    return out_;
}

std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence, int length) const {
    const auto& w = *weights_;
    if (length < 1 || length > w.maxPositions) {
        sizeFault("length " + std::to_string(length) + " outside 1..." + std::to_string(w.maxPositions));
    }
    const auto rows = static_cast<std::size_t>(length);
    const auto d = static_cast<std::size_t>(w.localDim);
    const std::size_t n = rows * d;
    if (sequence.size() < n) {
        sizeFault("sequence of " + std::to_string(sequence.size()) + " values, need " + std::to_string(n));
    }
    // A fresh Pass with no team is used, so this runs on the calling thread. Values of `sequence`
    // past length × localDim are ignored.
    Pass pass(*this);
    std::vector<float> out(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto row = pass.append(sequence.subspan(r * d, d));
        std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(r * d));
    }
    return out;
}

std::vector<float> MagpieLocalTransformer::projectInput(std::span<const float> hidden, host::ParallelTeam* team) const {
    const auto& w = *weights_;
    if (hidden.size() != static_cast<std::size_t>(w.dModel)) {
        sizeFault("hidden vector of " + std::to_string(hidden.size()) + " values, need " + std::to_string(w.dModel));
    }
    // Kept reading: the input projection is used every frame, so its weights are worth keeping in
    // the threads' caches.
    return affine(team, w.inProjWeight, w.inProjBias, hidden.data(), w.localDim, w.dModel, Reading::kept);
}

std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> lastHidden, int codebook,
                                                          host::ParallelTeam* team) const {
    const auto& w = *weights_;
    if (codebook < 0 || codebook >= w.numCodebooks) {
        sizeFault("codebook " + std::to_string(codebook) + " outside 0..<" + std::to_string(w.numCodebooks));
    }
    if (lastHidden.size() != static_cast<std::size_t>(w.localDim)) {
        sizeFault("row of " + std::to_string(lastHidden.size()) + " values, need " + std::to_string(w.localDim));
    }
    const auto c = static_cast<std::size_t>(codebook);
    // Streamed reading, so that this head, read once per codebook, does not evict the layer
    // weights from the caches.
    return affine(team, w.outProjWeights[c], w.outProjBiases[c], lastHidden.data(), w.numCodesPerCodebook,
                  w.localDim, Reading::streamed);
}

}  // namespace sonavera
