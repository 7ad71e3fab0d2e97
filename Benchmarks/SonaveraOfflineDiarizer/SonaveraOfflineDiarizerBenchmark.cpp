/*
 * Times the offline diarizer's clustering (AHC, VBx, k-means) and reconstruction on synthetic
 * data, setting each against a plain reference implementation where one exists. One shared
 * generator builds speaker-like embeddings from fixed seeds, so every run, and both members of
 * each pair of benchmarks, see the same rows. flat turns those rows into the row-major buffer that
 * the linkage reference takes. Reconstruction is timed on an hour of built segmentation output
 * with random cluster labels.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonavera/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonavera/Diarizer/Offline/Core/OfflineReconstruction.hpp"
#include "SonaveraOfflineDiarizerTests/PlainReferences.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using sonavera::plain::Matrix;

// Speaker-like data: `speakers` directions plus noise.
Matrix embeddings(std::size_t n, std::size_t dim, std::size_t speakers, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Matrix centres(speakers, std::vector<double>(dim));
    for (auto& c : centres)
        for (double& x : c) x = normal(rng);
    Matrix out(n, std::vector<double>(dim));
    // Row i is centre i % speakers plus Gaussian noise with standard deviation 0.8. So rows 0,
    // speakers, 2·speakers and so on all share a centre.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dim; ++d) out[i][d] = centres[i % speakers][d] + 0.8 * normal(rng);
    return out;
}

// Concatenates the rows in order, so row r, column d lands at r·dim + d.
std::vector<double> flat(const Matrix& m) {
    std::vector<double> out;
    for (const auto& row : m) out.insert(out.end(), row.begin(), row.end());
    return out;
}

void BM_AHCCluster(benchmark::State& state) {
    const Matrix data = embeddings(static_cast<std::size_t>(state.range(0)), 256, 8, 1);
    const sonavera::AHCClustering ahc;
    // 0.6 is the threshold passed to cluster. The rows come from 8 centres.
    for (auto _ : state) benchmark::DoNotOptimize(ahc.cluster(data, 0.6));
}
BENCHMARK(BM_AHCCluster)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_LinkagePlainReference(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> data = flat(embeddings(n, 256, 8, 1));
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::plain::centroidLinkage(data, n, 256));
}
BENCHMARK(BM_LinkagePlainReference)->Arg(500)->Unit(benchmark::kMillisecond);

std::vector<std::int64_t> warmStart(std::size_t n, std::int64_t speakers) {
    std::vector<std::int64_t> labels(n);
    // Multiplying by 7919 before the modulus scatters the labels: with 20 speakers, t = 0, 1, 2
    // gives 0, 19, 18.
    for (std::size_t t = 0; t < n; ++t) labels[t] = static_cast<std::int64_t>(t * 7919 % static_cast<std::size_t>(speakers));
    return labels;
}

void BM_VBx(benchmark::State& state) {
    const auto T = static_cast<std::size_t>(state.range(0));
    const Matrix rho = embeddings(T, 128, 20, 2);
    sonavera::VBxClustering vbx;
    // psi gets one value per embedding dimension, which is 128 here.
    vbx.psi.assign(128, 0.5);
    vbx.config.vbx.convergenceTolerance = -1;  // never met: always the full 20 iterations
    const auto labels = warmStart(T, 20);
    std::size_t iterations = 0;
    for (auto _ : state) {
        const auto out = vbx.refine(rho, labels);
        // One ELBO is recorded per iteration, so their count shows how many iterations ran.
        iterations = out.elbos.size();
        benchmark::DoNotOptimize(out.gamma.data());
    }
    state.counters["iterations"] = static_cast<double>(iterations);
}
BENCHMARK(BM_VBx)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_VBxPlainReference(benchmark::State& state) {
    const auto T = static_cast<std::size_t>(state.range(0));
    const Matrix rho = embeddings(T, 128, 20, 2);
    const auto labels = warmStart(T, 20);
    const std::vector<double> psi(128, 0.5);
    // Uses the same rows, warm start and psi as BM_VBx, for comparison at 500 rows.
    for (auto _ : state) benchmark::DoNotOptimize(sonavera::plain::vbx(rho, labels, 20, psi, 20, -1, 0.07, 0.8));
}
BENCHMARK(BM_VBxPlainReference)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_KMeans(benchmark::State& state) {
    const Matrix data = embeddings(static_cast<std::size_t>(state.range(0)), 256, 10, 3);
    // The third argument is the iteration cap, 100 here.
    for (auto _ : state)
        benchmark::DoNotOptimize(sonavera::KMeansClustering::clusterWithCentroids(data, 10, 100, 42));
}
BENCHMARK(BM_KMeans)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_KMeansPlainReference(benchmark::State& state) {
    const Matrix data = embeddings(static_cast<std::size_t>(state.range(0)), 256, 10, 3);
    for (auto _ : state) {
        // The generator is rebuilt every iteration, so each pass starts from the same seed-42
        // state.
        sonavera::KMeansClustering::SeededRNG rng(42);
        benchmark::DoNotOptimize(sonavera::plain::kmeans(data, 10, 100, rng));
    }
}
BENCHMARK(BM_KMeansPlainReference)->Arg(500)->Unit(benchmark::kMillisecond);

// No cluster structure: Lloyd's iterations run to the cap (argument 1) instead of
// settling after a few.
void BM_KMeansUnclustered(benchmark::State& state) {
    // With a single centre, every row is noise around the same point.
    const Matrix data = embeddings(static_cast<std::size_t>(state.range(0)), 256, 1, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(sonavera::KMeansClustering::clusterWithCentroids(data, 10, state.range(1), 42));
}
BENCHMARK(BM_KMeansUnclustered)->Args({5000, 1})->Args({5000, 10})->Args({5000, 100})->Unit(benchmark::kMillisecond);

void BM_Reconstruction(benchmark::State& state) {
    // One hour: 1,800 windows of 589 frames, 10 s windows every 2 s.
    const std::size_t chunks = 1800, frames = 589;
    sonavera::SegmentationOutput s;
    s.numChunks = chunks;
    s.numFrames = frames;
    s.numSpeakers = 3;
    // Each 10 s window spans 589 frames, so a frame is about 17 ms.
    s.frameDuration = 10.0 / 589;
    s.speakerWeights = sonavera::FrameRows(3);
    std::mt19937_64 rng(4);
    std::vector<std::vector<std::int64_t>> clusters;
    for (std::size_t c = 0; c < chunks; ++c) {
        // Window c starts at 2c seconds.
        s.chunkOffsets.push_back(2.0 * double(c));
        std::vector<float> chunk(frames * 3, 0.0f);
        // Frame f of window c goes wholly to speaker (f / 150 + c) % 3. The speaker changes every
        // 150 frames, and each window starts one speaker on from the one before; window 1, for
        // example, begins with speaker 1.
        for (std::size_t f = 0; f < frames; ++f) chunk[f * 3 + (f / 150 + c) % 3] = 1.0f;
        s.speakerWeights.append(chunk);
        // The first two local speakers each get a random cluster from 0 to 5, and the third gets
        // -2.
        clusters.push_back({static_cast<std::int64_t>(rng() % 6), static_cast<std::int64_t>(rng() % 6), -2});
    }
    // Six centroids, one for each label that rng() % 6 can give.
    const Matrix centroids = embeddings(6, 256, 6, 5);
    sonavera::OfflineReconstruction reconstruction;
    std::size_t segments = 0;
    for (auto _ : state) {
        const auto result = reconstruction.buildSegments(s, clusters, centroids);
        segments = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_Reconstruction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
