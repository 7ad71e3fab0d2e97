/*
 * Writes four TorchScript bundles (segmentation, filterbank, embedding, PLDA rotation) and a PLDA
 * parameter file in the layout the offline diarizer loads. Each bundle is a folder holding a JSON
 * descriptor of named float32 inputs and outputs, plus a network written from inline source with
 * parameter tensors computed here. The sizes chain together: 160000-sample windows give 589
 * segmentation frames and 998 filterbank frames. The embedding maps 589 weights onto those 998
 * frames, and its 256 outputs feed the 128-wide rotation.
 */
#include "Support/OfflineDiarizerTestNetworks.hpp"

#include "Host/ML/TorchScriptWriter.hpp"
#include "Support/Base64Text.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace kestovy::test {

namespace {

namespace fs = std::filesystem;

// Energy over 991-sample frames at hop 270 (from cumulative sums) decides speech, and the
// energy-normalised power of the sample differences splits unvoiced sounds. Pitch comes from the
// autocorrelation of the audio halved to 8 kHz, where a peak index of 30 or more (lag 50 or more)
// means low pitch. The four kinds' votes are smoothed over 31 frames and ranked by first
// appearance, capped at slot 2; the class is slot plus 1 during speech, 0 otherwise, as a one-hot
// log-softmax over 7.
const char* segmentationSource = R"(
def forward(self, audio):
    x = audio[:, 0, :].double()
    w = x.size(0)
    zero = torch.zeros_like(x[:, 0:1])
    total = torch.cat([zero, torch.cumsum(x * x, 1)], 1)
    dx = x[:, 1:] - x[:, :-1]
    change = torch.cat([zero, torch.cumsum(dx * dx, 1)], 1)
    starts = torch.arange(589) * 270
    energy = ((total[:, starts + 991] - total[:, starts]) / 991.0).float()
    balance = ((change[:, starts + 990] - change[:, starts]) / 990.0).float() / (energy + 1e-10)
    speech = energy > 1e-4
    halved = audio[:, 0, :].reshape(w, 80000, 2).mean(dim=2)
    frames = halved[:, 0:79680].unfold(1, 300, 135)
    correlation = torch.fft_irfft(torch.fft_rfft(frames, 512).abs() ** 2, 512)
    lags = correlation[:, :, 20:100] * self.lagWeights / (correlation[:, :, 0:1] + 1e-10)
    peak = lags.max(dim=2)
    voiced = torch.logical_and(peak[0] > 0.45, speech)
    lowPitch = torch.logical_and(voiced, peak[1] >= 30)
    highPitch = torch.logical_and(voiced, peak[1] < 30)
    unvoiced = torch.logical_and(speech, torch.logical_not(voiced))
    midBand = torch.logical_and(unvoiced, balance < 2.5)
    topBand = torch.logical_and(unvoiced, balance >= 2.5)
    votes = torch.stack([lowPitch.float() * 4.0, highPitch.float() * 4.0, midBand.float(), topBand.float()], dim=1)
    category = torch.avg_pool1d(votes, [31], [1], [15]).argmax(dim=1)
    kinds = torch.arange(4).view(1, 4, 1)
    present = torch.logical_and(category.unsqueeze(1) == kinds, speech.unsqueeze(1))
    positions = torch.arange(589).view(1, 1, 589).expand(w, 4, 589)
    first = torch.where(present, positions, torch.full_like(positions, 100000)).min(dim=2)[0]
    slotOf = first.argsort(dim=1).argsort(dim=1).clamp(max=2)
    slot = slotOf.gather(1, category)
    cls = torch.where(speech, slot + 1, torch.zeros_like(slot))
    scores = (cls.unsqueeze(2) == torch.arange(7).view(1, 1, 7)).float() * 12.0
    return torch.log_softmax(scores, 2)
)";

// Hann-windowed 400-sample frames at hop 160 give (160000 - 400) / 160 + 1 = 998 frames; the
// 512-point power spectrum is summed into 80 bands and logged with a 1e-6 floor.
const char* fbankSource = R"(
def forward(self, audio):
    frames = audio[:, 0, :].unfold(1, 400, 160) * self.window
    power = torch.fft_rfft(frames, 512).abs() ** 2
    return torch.log(torch.matmul(power, self.bands) + 1e-6)
)";

// Maps the 589 weights onto the 998 frames and removes each frame's mean log level. It adds 16
// harmonic-ripple values from the transform of the 40 fine bands below 2 kHz, bins 5 to 20. The
// weighted mean of the 80 + 16 = 96 values is projected to 256.
const char* embeddingSource = R"(
def forward(self, fbank_features, weights):
    w = torch.matmul(weights, self.resample)[0]
    features = fbank_features[0]
    shape = features - features.mean(dim=1, keepdim=True)
    low = shape[:, 0:40]
    ripple = torch.fft_rfft(low - low.mean(dim=1, keepdim=True), 40).abs()[:, 5:21]
    peaks = torch.relu(ripple - ripple.mean(dim=1, keepdim=True)) ** 2
    unit = peaks / ((peaks * peaks).sum(dim=1, keepdim=True).sqrt() + 1e-6)
    harmonics = unit - unit.mean(dim=1, keepdim=True)
    described = torch.cat([shape * 0.5, harmonics * 600.0], dim=1)
    pooled = (w.unsqueeze(1) * described).sum(dim=0) / w.sum().clamp(min=1e-6)
    return torch.matmul(pooled, self.projection).unsqueeze(0)
)";

const char* pldaSource = R"(
def forward(self, embeddings):
    return torch.matmul(embeddings, self.rotation)
)";

// One named float32 tensor of a bundle descriptor.
struct Feature {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string ranges;  // JSON, empty for a fixed shape
};

std::string featuresJSON(const std::vector<Feature>& features) {
    std::string text = "[";
    for (std::size_t i = 0; i < features.size(); ++i) {
        const auto& f = features[i];
        // Every feature is written as float32, and its name goes into the JSON unescaped, so names
        // must hold no quote.
        text += (i ? ", " : "") + std::string(R"({"name": ")") + f.name + R"(", "dataType": "float32", "shape": [)";
        for (std::size_t d = 0; d < f.shape.size(); ++d) text += (d ? ", " : "") + std::to_string(f.shape[d]);
        text += "]";
        if (!f.ranges.empty()) text += R"(, "shapeRange": )" + f.ranges;
        text += "}";
    }
    return text + "]";
}

void writeBundle(const fs::path& bundle, const std::vector<Feature>& inputs, const std::vector<Feature>& outputs,
                 const std::string& source, const std::map<std::string, host::ml::TorchScriptParameter>& parameters) {
    fs::create_directories(bundle);
    // The descriptor names the TorchScript backend and model.pt, which the next line writes.
    std::ofstream(bundle / "coremldata.bin") << R"({"backend": "torchscript", "network": "model.pt", "inputs": )"
                                              << featuresJSON(inputs) << R"(, "outputs": )" << featuresJSON(outputs) << "}";
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source, parameters);
}

// Orthonormal columns by Gram-Schmidt over seeded Gaussian rows x cols (rows >= cols).
std::vector<float> orthonormal(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> columns(cols, std::vector<double>(rows));
    for (std::size_t c = 0; c < cols; ++c) {
        for (auto& v : columns[c]) v = normal(random);
        // Classical Gram-Schmidt: the new column loses its projection on each earlier column, then
        // is scaled to unit length.
        for (std::size_t p = 0; p < c; ++p) {
            double dot = 0;
            for (std::size_t r = 0; r < rows; ++r) dot += columns[c][r] * columns[p][r];
            for (std::size_t r = 0; r < rows; ++r) columns[c][r] -= dot * columns[p][r];
        }
        double norm = 0;
        for (const double v : columns[c]) norm += v * v;
        for (auto& v : columns[c]) v /= std::sqrt(norm);
    }
    // Stored row-major as rows x cols, so column c is read at stride cols.
    std::vector<float> matrix(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) matrix[r * cols + c] = static_cast<float>(columns[c][r]);
    return matrix;
}

}  // namespace

void writeOfflineDiarizerNetworks(const fs::path& folder) {
    fs::create_directories(folder);
    // Batch of 1 to 32, one channel, exactly 160000 samples.
    const std::string windows = "[[1, 32], [1, 1], [160000, 160000]]";
    // Pitch lags 20...99 at 8 kHz (400 to 80 Hz); the weights favour the shorter of two
    // octave peaks. Lag 50 (160 Hz) parts low voices from high ones.
    std::vector<float> lagWeights(80);
    // The weight falls from 0.96 at lag 20 to 0.802 at lag 99; for example, lag 40 scores 0.92 and
    // its octave, lag 80, only 0.84.
    for (std::size_t i = 0; i < lagWeights.size(); ++i) lagWeights[i] = 1.0f - static_cast<float>(20 + i) / 500.0f;
    writeBundle(folder / "Segmentation.mlmodelc", {{"audio", {1, 1, 160000}, windows}},
                {{"segments", {1, 589, 7}, "[[1, 32], [589, 589], [7, 7]]"}}, segmentationSource,
                {{"lagWeights", {{80}, lagWeights}}});

    // A Hann window of 400 samples and a 512-point transform (257 bins).
    constexpr std::size_t frame = 400, bins = 257, bandCount = 80;
    std::vector<float> window(frame), bands(bins * bandCount, 0.0f);
    for (std::size_t n = 0; n < frame; ++n)
        window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / double(frame)));
    // 40 bands of 50 Hz below 2 kHz, fine enough to show a voice's harmonics, and 40 of
    // 150 Hz above.
    for (std::size_t k = 0; k < bins; ++k) {
        // Bin k lies at k times 31.25 Hz; for example, bin 64 is 2000 Hz and lands in band 40,
        // while bin 256 is 8000 Hz, gives 40 + 40 = 80 and is clamped to band 79.
        const double hz = double(k) * 16000.0 / 512.0;
        const auto band = static_cast<std::size_t>(hz < 2000 ? hz / 50.0 : 40.0 + (hz - 2000.0) / 150.0);
        bands[k * bandCount + std::min<std::size_t>(bandCount - 1, band)] = 1.0f;
    }
    writeBundle(folder / "FBank.mlmodelc", {{"audio", {1, 1, 160000}, windows}},
                {{"fbank_features", {1, 998, 80}, "[[1, 32], [998, 998], [80, 80]]"}}, fbankSource,
                {{"window", {{std::int64_t(frame)}, window}}, {"bands", {{std::int64_t(bins), std::int64_t(bandCount)}, bands}}});

    // Linear resampling of 589 weights to 998 frames, half-sample centres.
    std::vector<float> resample(589 * 998, 0.0f);
    for (std::size_t i = 0; i < 998; ++i) {
        // Output frame i maps to a fractional input position with half-sample centres; i = 0 gives
        // a negative position, clamped to 0, and i = 997 gives about 588.2, clamped to 588. A
        // position between two inputs splits its weight as 1 - f and f between them, and at 588
        // both shares land on the same row.
        double x = (double(i) + 0.5) * 589.0 / 998.0 - 0.5;
        x = std::clamp(x, 0.0, 588.0);
        const auto lower = static_cast<std::size_t>(x);
        const std::size_t upper = std::min<std::size_t>(lower + 1, 588);
        resample[lower * 998 + i] += static_cast<float>(1 - (x - double(lower)));
        resample[upper * 998 + i] += static_cast<float>(x - double(lower));
    }
    std::vector<float> projection = orthonormal(256, 96, 17);  // 256 x 96, used transposed below
    // The network multiplies a 96-wide row by a 96 x 256 matrix, hence the transpose of the 256 x
    // 96 orthonormal basis.
    std::vector<float> projectionT(96 * 256);
    for (std::size_t r = 0; r < 256; ++r)
        for (std::size_t c = 0; c < 96; ++c) projectionT[c * 256 + r] = projection[r * 96 + c];
    writeBundle(folder / "Embedding.mlmodelc", {{"fbank_features", {1, 998, 80}, ""}, {"weights", {1, 589}, ""}},
                {{"embedding", {1, 256}, ""}}, embeddingSource,
                {{"resample", {{589, 998}, resample}}, {"projection", {{96, 256}, projectionT}}});

    // 256 x 128 orthonormal columns rotate each 256-wide embedding into 128 dimensions.
    writeBundle(folder / "PldaRho.mlmodelc", {{"embeddings", {1, 256}, "[[1, 32], [256, 256]]"}},
                {{"rho", {1, 128}, "[[1, 32], [128, 128]]"}}, pldaSource,
                {{"rotation", {{256, 128}, orthonormal(256, 128, 29)}}});

    std::vector<float> psi(128);
    // psi falls linearly from 5.0 at index 0 to 0.1 at index 127.
    for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = 5.0f - 4.9f * static_cast<float>(i) / 127.0f;
    // The 128 floats go in as base64 of their raw bytes, under tensors.psi.data_base64.
    std::ofstream(folder / "plda-parameters.json")
        << R"({"tensors": {"psi": {"data_base64": ")" << base64(psi.data(), psi.size() * sizeof(float)) << R"("}}})";
}

}  // namespace kestovy::test
