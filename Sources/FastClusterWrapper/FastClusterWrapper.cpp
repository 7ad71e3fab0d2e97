#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace {

struct nan_error {};

using Id = std::int64_t;

// Squared distances from `query` to each candidate row, each accumulated in index order
// with one fused multiply-add per term. Four rows run side by side to hide the FMA
// latency; the hardware FMA clone is picked at load time, and both clones round alike.
__attribute__((target_clones("fma", "default"))) void squaredDistances(const double* query,
                                                                        const double* const* rows,
                                                                        std::size_t count, std::size_t dimension,
                                                                        double* out) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const double* r0 = rows[k];
        const double* r1 = rows[k + 1];
        const double* r2 = rows[k + 2];
        const double* r3 = rows[k + 3];
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::size_t d = 0; d < dimension; ++d) {
            const double q = query[d];
            const double d0 = q - r0[d], d1 = q - r1[d], d2 = q - r2[d], d3 = q - r3[d];
            s0 = __builtin_fma(d0, d0, s0);
            s1 = __builtin_fma(d1, d1, s1);
            s2 = __builtin_fma(d2, d2, s2);
            s3 = __builtin_fma(d3, d3, s3);
        }
        out[k] = s0;
        out[k + 1] = s1;
        out[k + 2] = s2;
        out[k + 3] = s3;
    }
    for (; k < count; ++k) {
        const double* r = rows[k];
        double s = 0;
        for (std::size_t d = 0; d < dimension; ++d) {
            const double diff = query[d] - r[d];
            s = __builtin_fma(diff, diff, s);
        }
        out[k] = s;
    }
}

class CentroidLinkage {
public:
    CentroidLinkage(const double* data, Id n, std::size_t dimension)
        : data_(data), n_(n), dim_(dimension), merged_(static_cast<std::size_t>(n - 1) * dimension),
          members_(static_cast<std::size_t>(2 * n - 1), 1), succ_(static_cast<std::size_t>(2 * n)),
          pred_(static_cast<std::size_t>(2 * n)), active_(static_cast<std::size_t>(2 * n - 1), 1),
          nearest_(static_cast<std::size_t>(2 * n - 1), 0),
          minDist_(static_cast<std::size_t>(2 * n - 1), std::numeric_limits<double>::infinity()),
          heap_(static_cast<std::size_t>(n)), position_(static_cast<std::size_t>(2 * n - 1), 0),
          candidates_(static_cast<std::size_t>(n)), candidateRows_(static_cast<std::size_t>(n)),
          distances_(static_cast<std::size_t>(n)) {
        for (Id i = 0; i < 2 * n; ++i) {
            succ_[i] = i + 1;
            pred_[i] = i - 1;
        }
        records_.reserve(static_cast<std::size_t>(n - 1));
    }

    void run(double* output) {
        const Id n = n_;
        for (Id i = 1; i < n; ++i) nearestBelow(i, i);
        size_ = n - 1;
        for (Id p = 0; p < size_; ++p) {
            heap_[p] = p + 1;
            position_[p + 1] = p;
        }
        if (n > 2)
            for (Id p = size_ / 2 - 1; p >= 0; --p) siftDown(p);

        for (Id s = 0; s < n - 1; ++s) {
            const Id j = n + s;
            Id id1 = heap_[0];
            Id id2 = nearest_[id1];
            while (!active_[id2]) {
                nearestBelow(id1, id1);
                siftDown(position_[id1]);
                id1 = heap_[0];
                id2 = nearest_[id1];
            }
            unlink(id1);
            unlink(id2);
            records_.push_back({id1, id2, minDist_[id1]});
            if (j == 2 * n - 2) break;

            const double m1 = members_[id1];
            const double m2 = members_[id2];
            const double total = m1 + m2;
            const double* c1 = row(id1);
            const double* c2 = row(id2);
            double* cj = merged_.data() + static_cast<std::size_t>(s) * dim_;
            for (std::size_t d = 0; d < dim_; ++d) cj[d] = std::fma(c1[d], m1, c2[d] * m2) / total;
            members_[j] = members_[id1] + members_[id2];
            nearestBelow(j, j);
            remove(start_ > id2 ? start_ : id2);
            replace(id1, j, minDist_[j]);
        }

        for (std::size_t s = 0; s < records_.size(); ++s) {
            const Record& r = records_[s];
            const double size = static_cast<double>(clusterSize(r.id1, output) + clusterSize(r.id2, output));
            double* out = output + 4 * s;
            out[0] = static_cast<double>(r.id1 < r.id2 ? r.id1 : r.id2);
            out[1] = static_cast<double>(r.id1 < r.id2 ? r.id2 : r.id1);
            out[2] = std::sqrt(r.squaredDistance);
            out[3] = size;
        }
    }

private:
    struct Record {
        Id id1;
        Id id2;
        double squaredDistance;
    };

    const double* row(Id id) const {
        return id < n_ ? data_ + static_cast<std::size_t>(id) * dim_
                       : merged_.data() + static_cast<std::size_t>(id - n_) * dim_;
    }

    std::int64_t clusterSize(Id id, const double* output) const {
        return id < n_ ? 1 : static_cast<std::int64_t>(output[4 * (id - n_) + 3]);
    }

    // Nearest active node of lower id than `limit` for node x; the first strictly smallest wins.
    void nearestBelow(Id x, Id limit) {
        std::size_t count = 0;
        for (Id id = start_; id < limit; id = succ_[id]) {
            candidates_[count] = id;
            candidateRows_[count] = row(id);
            ++count;
        }
        squaredDistances(row(x), candidateRows_.data(), count, dim_, distances_.data());
        double best = std::numeric_limits<double>::infinity();
        Id nearest = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const double value = distances_[k];
            if (std::isnan(value)) throw nan_error{};
            if (value < best) {
                best = value;
                nearest = candidates_[k];
            }
        }
        nearest_[x] = nearest;
        minDist_[x] = best;
    }

    void unlink(Id id) {
        const Id next = succ_[id];
        const Id previous = pred_[id];
        pred_[next] = previous;
        if (id == start_) start_ = next;
        else succ_[previous] = next;
        active_[id] = 0;
        succ_[id] = 0;
    }

    double key(Id p) const { return minDist_[heap_[p]]; }

    void swapPositions(Id a, Id b) {
        std::swap(heap_[a], heap_[b]);
        position_[heap_[a]] = a;
        position_[heap_[b]] = b;
    }

    void siftDown(Id p) {
        for (Id l = 2 * p + 1; l < size_; l = 2 * p + 1) {
            const Id r = l + 1;
            Id next;
            if (key(l) >= key(p)) {
                if (r >= size_ || key(r) >= key(p)) return;
                next = r;
            } else {
                next = (r < size_ && key(r) < key(l)) ? r : l;
            }
            swapPositions(p, next);
            p = next;
        }
    }

    void siftUp(Id p) {
        while (p > 0) {
            const Id parent = (p - 1) / 2;
            if (!(key(p) < key(parent))) return;
            swapPositions(p, parent);
            p = parent;
        }
    }

    void remove(Id x) {
        const Id p = position_[x];
        --size_;
        if (p == size_) return;
        const Id last = heap_[size_];
        heap_[p] = last;
        position_[last] = p;
        if (minDist_[last] <= minDist_[x]) siftUp(p);
        else siftDown(p);
    }

    void replace(Id x, Id y, double value) {
        const Id p = position_[x];
        heap_[p] = y;
        position_[y] = p;
        const bool up = value <= minDist_[x];
        minDist_[y] = value;
        if (up) siftUp(p);
        else siftDown(p);
    }

    const double* data_;
    Id n_;
    std::size_t dim_;
    std::vector<double> merged_;
    std::vector<std::int32_t> members_;
    std::vector<Id> succ_;
    std::vector<Id> pred_;
    std::vector<unsigned char> active_;
    std::vector<Id> nearest_;
    std::vector<double> minDist_;
    std::vector<Id> heap_;
    std::vector<Id> position_;
    Id size_ = 0;
    Id start_ = 0;
    std::vector<Id> candidates_;
    std::vector<const double*> candidateRows_;
    std::vector<double> distances_;
    std::vector<Record> records_;
};

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dimension,
                                                         double* output, size_t outputLength) {
    if (data == nullptr || output == nullptr) return 1;
    if (n == 0) return 0;
    if (dimension == 0) return 1;
    constexpr size_t limit = size_t{1} << 31;
    if (n >= limit || dimension >= limit) return 2;
    if (outputLength < 4 * (n - 1)) return 3;
    if (n == 1) return 0;
    try {
        CentroidLinkage linkage(data, static_cast<Id>(n), dimension);
        // Work into a scratch copy so that a failure part-way leaves the output untouched.
        std::vector<double> rows(4 * (n - 1));
        linkage.run(rows.data());
        for (size_t i = 0; i < rows.size(); ++i) output[i] = rows[i];
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const nan_error&) {
        return 5;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
