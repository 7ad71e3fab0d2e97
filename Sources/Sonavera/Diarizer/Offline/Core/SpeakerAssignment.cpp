/*
 * Turns embeddings and clustering output into centroids and per-chunk speaker labels. Embeddings
 * with finite values are picked for training. Centroids come from VBx's adjusted centroids if
 * present; otherwise from its gamma responsibilities for clusters whose pi passes a threshold;
 * otherwise from plain means per initial cluster label, with `mapping` sending each source cluster
 * to its centroid row. assignEmbeddings labels each embedding with its nearest centroid by cosine
 * similarity, and buildChunkAssignments lays those labels out in the shape
 * OfflineReconstruction::buildSegments takes as hardClusters.
 */
#include "Sonavera/Diarizer/Offline/Core/SpeakerAssignment.hpp"

#include "Host/DSP/Blas.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonavera::SpeakerAssignment {

namespace {

// out += w * x over the shorter of the two lengths.
void accumulate(std::vector<double>& out, const std::vector<double>& x, double w) {
    // Uses BLAS daxpy with unit strides; a shorter x adds only to the leading part of out, and a
    // longer one is cut.
    const auto n = static_cast<int>(std::min(out.size(), x.size()));
    if (n > 0) host::dsp::blas().daxpy(n, w, x.data(), 1, out.data(), 1);
}

void scaleInPlace(std::vector<double>& v, double s) {
    if (!v.empty()) host::dsp::blas().dscal(static_cast<int>(v.size()), s, v.data(), 1);
}

std::vector<double> normalized(const std::vector<double>& v) {
    std::vector<double> out = v;
    if (out.empty()) return out;
    const double s = host::dsp::blas().ddot(static_cast<int>(out.size()), out.data(), 1, out.data(), 1);
    // A zero vector comes back unchanged; a NaN sum of squares spreads NaN through every element.
    if (s > 0 || std::isnan(s)) scaleInPlace(out, 1.0 / std::sqrt(s));
    return out;
}

}  // namespace

// Returns the indices of embeddings whose values are all finite. When none qualify, every index is
// returned instead, so the result is empty only for empty input.
std::vector<std::int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& values = timedEmbeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); }))
            kept.push_back(static_cast<std::int64_t>(i));
    }
    if (!kept.empty()) return kept;
    std::vector<std::int64_t> all(timedEmbeddings.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int64_t>(i);
    return all;
}

// Embedding width comes from the first row. Adjusted VBx centroids are used as they stand and
// mapped one to one. Otherwise each cluster whose pi exceeds 1e-7 gets the gamma-weighted mean of
// the training rows, over the rows both tables have; for example, pi {0.6, 0, 0.4} maps cluster 0
// to row 0 and cluster 2 to row 1. If no cluster passes, plain means of initialClusters are used.
Centroids computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                           const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    const std::size_t dim = trainingEmbeddings[0].size();
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        Centroids result{vbxOutput.centroids, {}};
        for (std::size_t i = 0; i < result.centroids.size(); ++i)
            result.mapping[static_cast<std::int64_t>(i)] = static_cast<std::int64_t>(i);
        return result;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        Centroids result;
        const std::size_t rows = std::min(vbxOutput.gamma.size(), trainingEmbeddings.size());
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            if (!(vbxOutput.pi[k] > 1e-7)) continue;
            result.mapping[static_cast<std::int64_t>(k)] = static_cast<std::int64_t>(result.centroids.size());
            std::vector<double> sum(dim, 0.0);
            double weight = 0;
            for (std::size_t t = 0; t < rows; ++t) {
                const auto& row = vbxOutput.gamma[t];
                if (k >= row.size()) continue;
                const double w = row[k];
                if (w > 0) {
                    accumulate(sum, trainingEmbeddings[t], w);
                    weight += w;
                }
            }
            // A surviving cluster with no positive responsibility gets a zero vector instead of a
            // division by zero.
            if (weight > 0) scaleInPlace(sum, 1.0 / weight);
            else std::fill(sum.begin(), sum.end(), 0.0);
            result.centroids.push_back(std::move(sum));
        }
        if (!result.centroids.empty()) return result;
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// Returns the mean embedding per label in increasing label order, with mapping sending each label
// to its row; the lengths must match, or the result is empty. Each label's sum takes the length of
// that label's first embedding.
Centroids computeCentroidsFromClusters(const Matrix& embeddings, const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
        accumulate(it->second.first, embeddings[i], 1.0);
        ++it->second.second;
    }
    Centroids result;
    for (auto& [label, entry] : sums) {
        result.mapping[label] = static_cast<std::int64_t>(result.centroids.size());
        scaleInPlace(entry.first, 1.0 / static_cast<double>(entry.second));
        result.centroids.push_back(std::move(entry.first));
    }
    return result;
}

// Returns one centroid: the mean of all embeddings, sized by the first.
Matrix computeFallbackCentroids(const Matrix& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> sum(embeddings[0].size(), 0.0);
    for (const auto& e : embeddings) accumulate(sum, e, 1.0);
    scaleInPlace(sum, 1.0 / static_cast<double>(embeddings.size()));
    return {std::move(sum)};
}

// Each embedding goes to the centroid with the highest cosine similarity, computed as the dot
// product of unit vectors. Ties keep the lower index, and a length mismatch or an empty embedding
// scores 0. With no centroids, or when every score is NaN, the answer is 0.
std::vector<std::int64_t> assignEmbeddings(const Matrix& embeddingFeatures, const Matrix& centroids) {
    if (embeddingFeatures.empty()) return {};
    std::vector<std::int64_t> assignments(embeddingFeatures.size(), 0);
    if (centroids.empty()) return assignments;
    Matrix units;
    units.reserve(centroids.size());
    for (const auto& c : centroids) units.push_back(normalized(c));
    for (std::size_t i = 0; i < embeddingFeatures.size(); ++i) {
        const std::vector<double> e = normalized(embeddingFeatures[i]);
        double best = -std::numeric_limits<double>::infinity();
        std::int64_t bestIndex = 0;
        for (std::size_t c = 0; c < units.size(); ++c) {
            const auto& u = units[c];
            const double similarity = (u.size() != e.size() || e.empty())
                                          ? 0.0
                                          : host::dsp::blas().ddot(static_cast<int>(e.size()), e.data(), 1, u.data(), 1);
            if (similarity > best) {  // NaN never compares greater
                best = similarity;
                bestIndex = static_cast<std::int64_t>(c);
            }
        }
        assignments[i] = bestIndex;
    }
    return assignments;
}

// Returns a numChunks x numSpeakers table in which each cell holds the cluster of that chunk's
// local speaker, or -2 for none. Entries with a chunk, speaker or cluster out of range are
// ignored, and a later embedding for the same cell overwrites an earlier one. Only the first
// min(embeddings, assignments) pairs are read.
std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timedEmbeddings,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount) {
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
    const auto columns = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    std::vector<std::vector<std::int64_t>> cells(rows, std::vector<std::int64_t>(columns, -2));
    const std::size_t count = std::min(timedEmbeddings.size(), assignments.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t c = timedEmbeddings[i].chunkIndex;
        const std::int64_t s = timedEmbeddings[i].speakerIndex;
        const std::int64_t a = assignments[i];
        if (c < 0 || static_cast<std::size_t>(c) >= rows) continue;
        if (s < 0 || static_cast<std::size_t>(s) >= cells[c].size()) continue;
        if (a < 0 || a >= clusterCount) continue;
        cells[c][s] = a;
    }
    return cells;
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger) {
    // Both vectors must pair one to one; otherwise nothing is returned.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> out;
    out.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const TimedEmbedding& e = timedEmbeddings[i];
        // Cluster k is named S{k+1}, the same naming OfflineReconstruction gives its turns, so
        // cluster 0 is S1.
        out.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime, e.endTime,
                       e.embedding256, e.rho128});
    }
    return out;
}

}  // namespace sonavera::SpeakerAssignment
