/*
 * Groups speaker embeddings by centroid-linkage agglomeration. Each row is scaled to unit length
 * into one flat row-major buffer. The fastcluster routine then writes a dendrogram of n-1 merge
 * rows, four doubles each. The tree is cut from the root down at the Euclidean distance that
 * matches the cosine threshold, and the labels are renumbered by first appearance. Unequal row
 * lengths, a failed allocation and a non-zero linkage status all log an error and return one
 * cluster per embedding instead of throwing.
 */
#include "Sonavera/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Sonavera/Diarizer/Offline/Utils/ScratchArray.hpp"
#include "Host/Text/NumberText.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>

namespace sonavera {

namespace {

// Divides each row by its L2 norm into an n x dimension row-major buffer. An all-zero row gets
// scale 0 and stays zero rather than turning into NaN. Only the first `dimension` values of a row
// are read, so the lengths must be checked first.
ScratchArray<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension) {
    ScratchArray<double> flat(rows.size() * dimension);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double* x = rows[i].data();
        double s = 0;
        for (std::size_t d = 0; d < dimension; ++d) s += x[d] * x[d];
        const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
        double* out = flat.data() + i * dimension;
        for (std::size_t d = 0; d < dimension; ++d) out[d] = x[d] * scale;
    }
    return flat;
}

std::vector<std::int64_t> ownClusters(std::size_t n) {
    std::vector<std::int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

}  // namespace

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    // Degenerate inputs skip the linkage: no embeddings give no labels, zero-length rows all share
    // label 0, and a single embedding is label 0.
    if (n == 0) return {};
    const std::size_t dimension = embeddingFeatures[0].size();
    if (dimension == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};

    const auto interval = signposter.beginInterval("Agglomerative Hierarchical Clustering");
    // Checked before normalising, since normalizeFeatures reads `dimension` values from every row.
    for (const auto& row : embeddingFeatures) {
        if (row.size() != dimension) {
            logger.error("fastcluster failed: embeddings of unequal length (" + std::to_string(row.size()) +
                         " and " + std::to_string(dimension) + ")");
            return ownClusters(n);
        }
    }
    ScratchArray<double> flat;
    std::vector<double> dendrogram;
    try {
        flat = normalizeFeatures(embeddingFeatures, dimension);
        // One merge row per join, four doubles each: 5 embeddings need 16 values.
        dendrogram.assign(4 * (n - 1), 0.0);
    } catch (const std::bad_alloc&) {
        logger.error("fastcluster failed with status 4");
        return ownClusters(n);
    }
    const std::uint32_t status =
        fastcluster_compute_centroid_linkage(flat.data(), n, dimension, dendrogram.data(), dendrogram.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return ownClusters(n);
    }
    const double distance = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(dendrogram, static_cast<std::int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::fabs(threshold) > 1)
        logger.debug("Clustering threshold " + host::Text::swiftDescription(threshold) +
                     " outside cosine range; clamping to [-1, 1]");
    // Unit vectors with cosine c lie sqrt(2 - 2c) apart. A threshold of 0.5 gives distance 1, -1
    // or anything below it gives 2, and 1 or above gives 0. A NaN threshold maps to infinity, so
    // the whole tree stays one cluster.
    double v = threshold < 1 ? 2.0 - 2.0 * std::max(threshold, -1.0) : 0.0;
    if (v < 0) v = 0;
    return std::sqrt(v);
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                                   std::int64_t n, double distanceThreshold) {
    if (n < 1) return {};
    if (n == 1) return {0};
    // Ids 0..n-1 are leaves and n+s is the node made by merge row s, so the root is 2n-2. Each row
    // gives the left child, the right child and the merge height; its fourth value is not read.
    const std::size_t nodes = static_cast<std::size_t>(2 * n - 1);
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    // Reads no more rows than the buffer holds; a node without a row keeps children -1 and height
    // 0.
    const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(n - 1), dendrogram.size() / 4);
    for (std::size_t s = 0; s < rows; ++s) {
        const std::size_t id = static_cast<std::size_t>(n) + s;
        left[id] = static_cast<std::int64_t>(dendrogram[4 * s]);
        right[id] = static_cast<std::int64_t>(dendrogram[4 * s + 1]);
        height[id] = dendrogram[4 * s + 2];
    }
    const auto valid = [nodes](std::int64_t id) { return id >= 0 && static_cast<std::size_t>(id) < nodes; };

    std::vector<std::int64_t> labels(static_cast<std::size_t>(n), -1);
    std::int64_t next = 0;
    // Walks depth-first from the root. A node merged at or below the threshold gives all its
    // leaves one new label, and a higher node is split into its children. With the root at 1.4,
    // children at 0.6 and 0.9, and threshold 1, two clusters result.
    std::vector<std::int64_t> stack{2 * n - 2};
    std::vector<std::int64_t> subtree;
    while (!stack.empty()) {
        const std::int64_t id = stack.back();
        stack.pop_back();
        if (!valid(id)) continue;
        if (id < n) {
            if (labels[id] == -1) labels[id] = next++;
            continue;
        }
        if (height[id] <= distanceThreshold) {
            subtree.assign(1, id);
            while (!subtree.empty()) {
                const std::int64_t node = subtree.back();
                subtree.pop_back();
                if (!valid(node)) continue;
                if (node < n) labels[node] = next;
                else {
                    subtree.push_back(left[node]);
                    subtree.push_back(right[node]);
                }
            }
            ++next;
        } else {
            if (left[id] >= 0) stack.push_back(left[id]);
            if (right[id] >= 0) stack.push_back(right[id]);
        }
    }
    // Leaves the walk never reached still get a label each.
    for (auto& label : labels)
        if (label == -1) label = next++;
    return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::unordered_map<std::int64_t, std::int64_t> mapping;
    std::vector<std::int64_t> out;
    out.reserve(labels.size());
    for (const std::int64_t label : labels) {
        // mapping.size() is evaluated before the insertion, so labels number 0, 1, 2... by first
        // appearance: [5, 2, 5, 7] becomes [0, 1, 0, 2].
        const auto [it, inserted] = mapping.try_emplace(label, static_cast<std::int64_t>(mapping.size()));
        out.push_back(it->second);
    }
    return out;
}

}  // namespace sonavera
