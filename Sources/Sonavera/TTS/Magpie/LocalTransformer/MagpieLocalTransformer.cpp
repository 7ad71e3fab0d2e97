#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"
#include "Sonavera/TTS/Magpie/Shared/NpyReader.hpp"

#include <cblas.h>

#include <cmath>
#include <limits>

namespace sonavera {

namespace {

using Shape = std::vector<std::int64_t>;

constexpr float layerNormEpsilon = 1e-5F;
constexpr float geluCubic = 0.044715F;
constexpr float geluScale = 0.7978846F;

[[noreturn]] void sizeFault(const std::string& detail) {
    throw MagpieError::inferenceFailed("local transformer", detail);
}

// Row by row over d values, without bias.
void layerNorm(const float* x, const float* w, float* out, std::size_t rows, std::size_t d) {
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

void gelu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        float q = v * v;
        q = q * v;
        q = q * geluCubic;
        q = q + v;
        q = q * geluScale;
        float t = std::tanh(q);
        t = t + 1.0F;
        t = t * v;
        x[i] = t * 0.5F;
    }
}

// c (m x n) = a (m x k, row stride lda) x b^T, b being n x k with row stride ldb.
void multiplyTransposed(const float* a, int lda, const float* b, int ldb, float* c, int m, int n, int k) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0F, a, lda, b, ldb, 0.0F, c, n);
}

// y = bias + w (rows x columns) x x.
std::vector<float> affine(const std::vector<float>& w, const std::vector<float>& bias, const float* x, int rows,
                          int columns) {
    std::vector<float> y = bias;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, columns, 1.0F, w.data(), columns, x, 1, 1.0F, y.data(), 1);
    return y;
}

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

MagpieLocalTransformer::MagpieLocalTransformer(MagpieLocalTransformerWeights weights)
    : MagpieLocalTransformer(std::make_shared<const MagpieLocalTransformerWeights>(std::move(weights))) {}

MagpieLocalTransformer::MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights)
    : weights_(std::move(weights)) {
    if (!weights_) throw MagpieError::invalidConstants("local transformer weights disagree with their dimensions");
    const auto& w = *weights_;
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto f = static_cast<std::size_t>(w.ffnDim);
    const auto codes = static_cast<std::size_t>(w.numCodesPerCodebook);
    const bool sizesAgree =
        w.localDim > 0 && w.dModel > 0 && w.ffnDim > 0 && w.maxPositions > 0 && w.numCodebooks >= 0 &&
        w.numCodesPerCodebook > 0 && w.inProjWeight.size() == d * static_cast<std::size_t>(w.dModel) &&
        w.inProjBias.size() == d && w.posEmbedding.size() == static_cast<std::size_t>(w.maxPositions) * d &&
        w.norm1Weight.size() == d && w.norm2Weight.size() == d && w.saQkvWeight.size() == 3 * d * d &&
        w.saOWeight.size() == d * d && w.ffnConv1Weight.size() == f * d && w.ffnConv2Weight.size() == d * f &&
        w.outProjWeights.size() == static_cast<std::size_t>(w.numCodebooks) &&
        w.outProjBiases.size() == static_cast<std::size_t>(w.numCodebooks);
    bool heads = sizesAgree;
    for (int c = 0; heads && c < w.numCodebooks; ++c) {
        heads = w.outProjWeights[static_cast<std::size_t>(c)].size() == codes * d &&
                w.outProjBiases[static_cast<std::size_t>(c)].size() == codes;
    }
    if (!heads) {
        throw MagpieError::invalidConstants("local transformer weights disagree with their dimensions");
    }
}

std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence, int length) const {
    const auto& w = *weights_;
    const int dim = w.localDim;
    if (length < 1 || length > w.maxPositions) {
        sizeFault("length " + std::to_string(length) + " outside 1..." + std::to_string(w.maxPositions));
    }
    const auto rows = static_cast<std::size_t>(length);
    const auto d = static_cast<std::size_t>(dim);
    const std::size_t n = rows * d;
    if (sequence.size() < n) {
        sizeFault("sequence of " + std::to_string(sequence.size()) + " values, need " + std::to_string(n));
    }
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = sequence[i] + w.posEmbedding[i];
    }
    std::vector<float> h(n);
    layerNorm(x.data(), w.norm1Weight.data(), h.data(), rows, d);

    std::vector<float> qkv(rows * 3 * d);
    multiplyTransposed(h.data(), dim, w.saQkvWeight.data(), dim, qkv.data(), length, 3 * dim, dim);
    const float* q = qkv.data();
    const float* k = qkv.data() + d;
    const float* v = qkv.data() + 2 * d;
    std::vector<float> scores(rows * rows);
    multiplyTransposed(q, 3 * dim, k, 3 * dim, scores.data(), length, length, dim);
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim)));
    for (float& s : scores) {
        s = s * scale;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        float* row = scores.data() + i * rows;
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j <= i; ++j) {
            m = std::max(m, row[j]);
        }
        for (std::size_t j = i + 1; j < rows; ++j) {
            row[j] = 0;
        }
        float sum = 0;
        for (std::size_t j = 0; j <= i; ++j) {
            row[j] = std::exp(row[j] - m);
            sum += row[j];
        }
        if (sum > 0) {
            const float r = 1.0F / sum;
            for (std::size_t j = 0; j <= i; ++j) {
                row[j] = row[j] * r;
            }
        }
    }
    std::vector<float> attended(n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, length, dim, length, 1.0F, scores.data(), length, v,
                3 * dim, 0.0F, attended.data(), dim);
    std::vector<float> o(n);
    multiplyTransposed(attended.data(), dim, w.saOWeight.data(), dim, o.data(), length, dim, dim);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = x[i] + o[i];
    }
    layerNorm(x.data(), w.norm2Weight.data(), h.data(), rows, d);
    const auto ffn = static_cast<std::size_t>(w.ffnDim);
    std::vector<float> hidden(rows * ffn);
    multiplyTransposed(h.data(), dim, w.ffnConv1Weight.data(), dim, hidden.data(), length, w.ffnDim, dim);
    gelu(hidden.data(), hidden.size());
    multiplyTransposed(hidden.data(), w.ffnDim, w.ffnConv2Weight.data(), w.ffnDim, o.data(), length, dim, w.ffnDim);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = x[i] + o[i];
    }
    return x;
}

std::vector<float> MagpieLocalTransformer::projectInput(std::span<const float> hidden) const {
    const auto& w = *weights_;
    if (hidden.size() != static_cast<std::size_t>(w.dModel)) {
        sizeFault("hidden vector of " + std::to_string(hidden.size()) + " values, need " + std::to_string(w.dModel));
    }
    return affine(w.inProjWeight, w.inProjBias, hidden.data(), w.localDim, w.dModel);
}

std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> lastHidden, int codebook) const {
    const auto& w = *weights_;
    if (codebook < 0 || codebook >= w.numCodebooks) {
        sizeFault("codebook " + std::to_string(codebook) + " outside 0..<" + std::to_string(w.numCodebooks));
    }
    if (lastHidden.size() != static_cast<std::size_t>(w.localDim)) {
        sizeFault("row of " + std::to_string(lastHidden.size()) + " values, need " + std::to_string(w.localDim));
    }
    const auto c = static_cast<std::size_t>(codebook);
    return affine(w.outProjWeights[c], w.outProjBiases[c], lastHidden.data(), w.numCodesPerCodebook, w.localDim);
}

}  // namespace sonavera
