/*
 * Computes a centroid-linkage hierarchical clustering of n points and writes one row per merge:
 * the lower and higher merged ids, the centroid distance and the new cluster's size.
 * CentroidLinkage keeps the active node ids in an increasing doubly linked list, plus each node's
 * nearest lower active node and the squared distance to it. A binary min-heap orders the nodes by
 * that distance; each step takes the top pair, refreshing stale nearest entries lazily, and adds a
 * merged node whose row is the member-weighted mean of the two centroids. Squared distances come
 * from a kernel chosen once by CPU feature (AVX-512, AVX2 with FMA, or scalar), and every kernel
 * adds each row's terms in index order with one fused multiply-add per term. The exported C
 * function checks its arguments, runs the linkage into scratch memory and maps failures to status
 * codes.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Thrown when a distance is NaN, and turned into status 5 by the exported function.
struct nan_error {};

using Id = std::int64_t;

// Squared distances from `query` to each candidate row, each accumulated in index order
// from 0 with one fused multiply-add per term, so every path gives the same bits.

void squaredDistancesScalar(const double* query, const double* const* rows, std::size_t count,
                            std::size_t dimension, double* out) {
    for (std::size_t k = 0; k < count; ++k) {
        const double* r = rows[k];
        double s = 0;
        for (std::size_t d = 0; d < dimension; ++d) {
            const double diff = query[d] - r[d];
            // Each term is added with a single rounding, the same operation each vector lane
            // performs, so scalar and vector results have equal bits.
            s = std::fma(diff, diff, s);
        }
        out[k] = s;
    }
}

// Lets these helpers use AVX2 and FMA without the whole file being built for them, and forces them
// inline into callers built for the same target.
#define KESTOVY_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// Loads dimensions d to d + 3 of four rows and transposes the 4 × 4 block. After pairwise
// unpacking, selector 0x20 joins low halves and 0x31 high halves, so c0 holds dimension d of rows
// 0 to 3, c1 dimension d + 1, and so on. The terms are then added in dimension order, with lane i
// belonging to row i.
KESTOVY_AVX2 __m256d blockStep(const double* query, const double* const* r, std::size_t d, __m256d acc) {
    const __m256d a0 = _mm256_loadu_pd(r[0] + d), a1 = _mm256_loadu_pd(r[1] + d);
    const __m256d a2 = _mm256_loadu_pd(r[2] + d), a3 = _mm256_loadu_pd(r[3] + d);
    const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
    const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
    const __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20), c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    const __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31), c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
    __m256d diff = _mm256_sub_pd(_mm256_broadcast_sd(query + d), c0);
    acc = _mm256_fmadd_pd(diff, diff, acc);
    diff = _mm256_sub_pd(_mm256_broadcast_sd(query + d + 1), c1);
    acc = _mm256_fmadd_pd(diff, diff, acc);
    diff = _mm256_sub_pd(_mm256_broadcast_sd(query + d + 2), c2);
    acc = _mm256_fmadd_pd(diff, diff, acc);
    diff = _mm256_sub_pd(_mm256_broadcast_sd(query + d + 3), c3);
    return _mm256_fmadd_pd(diff, diff, acc);
}

// Adds the leftover dimensions one at a time. _mm256_set_pd lists lanes from high to low, so row 0
// lands in lane 0, as in blockStep.
KESTOVY_AVX2 __m256d blockTail(const double* query, const double* const* r, std::size_t d, std::size_t dimension,
                               __m256d acc) {
    for (; d < dimension; ++d) {
        const __m256d values = _mm256_set_pd(r[3][d], r[2][d], r[1][d], r[0][d]);
        const __m256d diff = _mm256_sub_pd(_mm256_broadcast_sd(query + d), values);
        acc = _mm256_fmadd_pd(diff, diff, acc);
    }
    return acc;
}

// Four candidate rows per vector, one row per lane: each 4 x 4 block of (row, dimension)
// is transposed so that a lane still adds its own row's terms in index order.
__attribute__((target("avx2,fma"))) void squaredDistancesAVX2(const double* query, const double* const* rows,
                                                              std::size_t count, std::size_t dimension,
                                                              double* out) {
    // The dimension rounded down to a multiple of 4; with 10 dimensions, 8 go through blockStep
    // and 2 through blockTail.
    const std::size_t blocked = dimension & ~std::size_t{3};
    std::size_t k = 0;
    // Handles sixteen rows per pass in four independent accumulators, so consecutive fused
    // multiply-adds do not wait on each other. Groups of four follow, then the scalar path takes
    // the rest; 23 rows split into 16, 4 and 3.
    for (; k + 16 <= count; k += 16) {
        __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
        __m256d acc2 = _mm256_setzero_pd(), acc3 = _mm256_setzero_pd();
        for (std::size_t d = 0; d < blocked; d += 4) {
            acc0 = blockStep(query, rows + k, d, acc0);
            acc1 = blockStep(query, rows + k + 4, d, acc1);
            acc2 = blockStep(query, rows + k + 8, d, acc2);
            acc3 = blockStep(query, rows + k + 12, d, acc3);
        }
        _mm256_storeu_pd(out + k, blockTail(query, rows + k, blocked, dimension, acc0));
        _mm256_storeu_pd(out + k + 4, blockTail(query, rows + k + 4, blocked, dimension, acc1));
        _mm256_storeu_pd(out + k + 8, blockTail(query, rows + k + 8, blocked, dimension, acc2));
        _mm256_storeu_pd(out + k + 12, blockTail(query, rows + k + 12, blocked, dimension, acc3));
    }
    for (; k + 4 <= count; k += 4) {
        __m256d acc = _mm256_setzero_pd();
        for (std::size_t d = 0; d < blocked; d += 4) acc = blockStep(query, rows + k, d, acc);
        _mm256_storeu_pd(out + k, blockTail(query, rows + k, blocked, dimension, acc));
    }
    squaredDistancesScalar(query, rows + k, count - k, dimension, out + k);
}

// The first scan, where every node looks at all lower ones, runs a batch of
// consecutive queries at once, one query per lane, so that each candidate row is read
// once for the batch instead of once per query. Lane l holds query first + l; each
// candidate k < first + l is taken in increasing order with the same strict
// comparison as the one-query scan. Returns false when a distance is NaN.

// Bit l set for the lanes l < count whose query id first + l is above candidate k.
unsigned validLanes(std::int64_t first, std::size_t count, std::int64_t k) {
    // atOrBelow counts the lanes whose query id is at most k. With first 5, count 4 and k 6 it is
    // 2, so the mask keeps bits 2 and 3, the queries 7 and 8. When every lane is at or below k,
    // the result is 0.
    const std::int64_t atOrBelow = first > k ? 0 : k - first + 1;
    const unsigned all = (1u << count) - 1;
    return atOrBelow >= static_cast<std::int64_t>(count) ? 0u : all & ~((1u << atOrBelow) - 1);
}

#define KESTOVY_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Lane operations for an 8-wide batch, used by the shared batch code included below.
struct Avx512Lanes {
    using T = __m512d;
    static constexpr std::size_t lanes = 8;
    KESTOVY_AVX512 static T zero() { return _mm512_setzero_pd(); }
    KESTOVY_AVX512 static T load(const double* p) { return _mm512_loadu_pd(p); }
    KESTOVY_AVX512 static T broadcast(const double* p) { return _mm512_set1_pd(*p); }
    KESTOVY_AVX512 static T step(T query, T candidate, T acc) {
        const T diff = _mm512_sub_pd(query, candidate);
        return _mm512_fmadd_pd(diff, diff, acc);
    }
    // Takes acc where it is strictly below best on `valid` lanes; false on a NaN.
    KESTOVY_AVX512 static bool update(T acc, unsigned valid, std::int64_t k, T& best, __m512i& nearest) {
        const __mmask8 mask = static_cast<__mmask8>(valid);
        // An unordered comparison of a value with itself is true only for NaN, and the mask
        // ignores lanes without a valid candidate.
        if (_mm512_mask_cmp_pd_mask(mask, acc, acc, _CMP_UNORD_Q) != 0) return false;
        // A strict less-than keeps the earlier candidate on a tie, as nearestBelow does.
        const __mmask8 lower = _mm512_mask_cmp_pd_mask(mask, acc, best, _CMP_LT_OQ);
        best = _mm512_mask_blend_pd(lower, best, acc);
        nearest = _mm512_mask_blend_epi64(lower, nearest, _mm512_set1_epi64(k));
        return true;
    }
};

// The 4-wide version has no mask registers, so the valid bits are widened into all-ones lanes.
struct Avx2Lanes {
    using T = __m256d;
    static constexpr std::size_t lanes = 4;
    KESTOVY_AVX2 static T zero() { return _mm256_setzero_pd(); }
    KESTOVY_AVX2 static T load(const double* p) { return _mm256_loadu_pd(p); }
    KESTOVY_AVX2 static T broadcast(const double* p) { return _mm256_broadcast_sd(p); }
    KESTOVY_AVX2 static T step(T query, T candidate, T acc) {
        const T diff = _mm256_sub_pd(query, candidate);
        return _mm256_fmadd_pd(diff, diff, acc);
    }
    KESTOVY_AVX2 static bool update(T acc, unsigned valid, std::int64_t k, T& best, __m256i& nearest) {
        // Lane i holds 1 << i, because _mm256_set_epi64x lists lanes from high to low. Lanes whose
        // bit is set in valid compare equal and become all ones, so valid 0b0110 selects lanes 1
        // and 2.
        const __m256i bits = _mm256_set_epi64x(8, 4, 2, 1);
        const __m256d mask = _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(valid), bits), bits));
        if ((_mm256_movemask_pd(_mm256_and_pd(mask, _mm256_cmp_pd(acc, acc, _CMP_UNORD_Q)))) != 0) return false;
        const __m256d lower = _mm256_and_pd(mask, _mm256_cmp_pd(acc, best, _CMP_LT_OQ));
        // blendv takes acc only where the mask's sign bit is set, so invalid lanes and lanes that
        // are not smaller keep their best and their id.
        best = _mm256_blendv_pd(best, acc, lower);
        nearest = _mm256_castpd_si256(
            _mm256_blendv_pd(_mm256_castsi256_pd(nearest), _mm256_castsi256_pd(_mm256_set1_epi64x(k)), lower));
        return true;
    }
};

namespace avx512 {
using Lanes = Avx512Lanes;
using LaneIds = __m512i;
// TARGET is defined before each inclusion, so the same batch code is compiled once per instruction
// set, each copy in its own namespace with its own Lanes and LaneIds.
#define TARGET __attribute__((target("avx512f")))
#include "FastClusterWrapper/NearestBatch.inc"
#undef TARGET
}  // namespace avx512

namespace avx2 {
using Lanes = Avx2Lanes;
using LaneIds = __m256i;
#define TARGET __attribute__((target("avx2,fma")))
#include "FastClusterWrapper/NearestBatch.inc"
#undef TARGET
}  // namespace avx2

// lanes is the number of queries one run call handles. run receives the points, the dimension, the
// first query id, the query count, a scratch buffer, and where to write each query's best squared
// distance and nearest id. It returns false on a NaN.
struct BatchKernel {
    std::size_t lanes;  // 0: no batch kernel, scan one query at a time
    bool (*run)(const double*, std::size_t, std::int64_t, std::size_t, double*, double*, std::int64_t*);
};

// Prefers 8 lanes over 4; __builtin_cpu_init runs before the feature queries.
BatchKernel chooseBatchKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {Avx512Lanes::lanes, avx512::nearestBelowBatch};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {Avx2Lanes::lanes, avx2::nearestBelowBatch};
    return {0, nullptr};
}

const BatchKernel& batchKernel() {
    // Chosen on first use only; a function-local static is initialised once, even when threads
    // make that first call concurrently.
    static const BatchKernel kernel = chooseBatchKernel();
    return kernel;
}

using DistanceKernel = void (*)(const double*, const double* const*, std::size_t, std::size_t, double*);

DistanceKernel chooseKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return squaredDistancesAVX2;
    return squaredDistancesScalar;
}

// The kernel is fixed on the first call. The AVX2 path is used only together with FMA, whose fused
// step it relies on; otherwise the scalar path runs.
void squaredDistances(const double* query, const double* const* rows, std::size_t count, std::size_t dimension,
                      double* out) {
    static const DistanceKernel kernel = chooseKernel();
    kernel(query, rows, count, dimension, out);
}

// Node ids 0 to n − 1 are the input points, and merge s creates node n + s, so ids run up to 2n −
// 2. succ_ and pred_ have one extra slot, so unlinking the highest id can still write its
// successor's predecessor. The heap holds every active node except the list head, which has no
// lower node to pair with.
class CentroidLinkage {
public:
    CentroidLinkage(const double* data, Id n, std::size_t dimension)
        : data_(data), n_(n), dim_(dimension), merged_(new double[static_cast<std::size_t>(n - 1) * dimension]),
          members_(static_cast<std::size_t>(2 * n - 1), 1), succ_(static_cast<std::size_t>(2 * n)),
          pred_(static_cast<std::size_t>(2 * n)), active_(static_cast<std::size_t>(2 * n - 1), 1),
          nearest_(static_cast<std::size_t>(2 * n - 1), 0),
          minDist_(static_cast<std::size_t>(2 * n - 1), std::numeric_limits<double>::infinity()),
          heap_(static_cast<std::size_t>(n)), position_(static_cast<std::size_t>(2 * n - 1), 0),
          candidates_(static_cast<std::size_t>(n)), candidateRows_(static_cast<std::size_t>(n)),
          distances_(static_cast<std::size_t>(n)) {
        // The list starts as every id in order, future merge ids included. Walks stop at a limit,
        // and each merge node is the highest id so far, so it already sits at the list's end
        // without any insertion.
        for (Id i = 0; i < 2 * n; ++i) {
            succ_[i] = i + 1;
            pred_[i] = i - 1;
        }
        // Reserved so that adding a record never reallocates during the merges.
        records_.reserve(static_cast<std::size_t>(n - 1));
    }

    void run(double* output) {
        const Id n = n_;
        // The heap then holds nodes 1 to n − 1, node 0 being the head, and is ordered bottom-up
        // from the last parent.
        initialNearest();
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
            // id2 may have been merged away since id1's last search. The new search covers a
            // subset of the old candidates, because later nodes have ids above id1, so id1's key
            // can only rise and siftDown is enough. The same reason means an id2 that is still
            // active remains the true nearest.
            while (!active_[id2]) {
                nearestBelow(id1, id1);
                siftDown(position_[id1]);
                id1 = heap_[0];
                id2 = nearest_[id1];
            }
            unlink(id1);
            unlink(id2);
            // Stores the squared distance; the root is taken only when the output is written.
            records_.push_back({id1, id2, minDist_[id1]});
            // The last merge creates node 2n − 2 and leaves nothing to pair with it, so no
            // centroid or heap update follows.
            if (j == 2 * n - 2) break;

            const double m1 = members_[id1];
            const double m2 = members_[id2];
            const double total = m1 + m2;
            const double* c1 = row(id1);
            const double* c2 = row(id2);
            double* cj = merged_.get() + static_cast<std::size_t>(s) * dim_;
            // The member-weighted mean of the two centroids: with 3 and 1 members at 0 and 4, the
            // new coordinate is (0 × 3 + 4 × 1) / 4 = 1.
            for (std::size_t d = 0; d < dim_; ++d) cj[d] = std::fma(c1[d], m1, c2[d] * m2) / total;
            members_[j] = members_[id1] + members_[id2];
            // j is the highest id so far, so its candidates are all remaining active nodes; id1
            // and id2 are already unlinked and cannot be picked.
            nearestBelow(j, j);
            // Keeps the heap to the active nodes minus the head. If id2 was the head, it was never
            // in the heap, so the new head start_ leaves instead; otherwise id2 leaves. j then
            // takes id1's slot.
            remove(start_ > id2 ? start_ : id2);
            replace(id1, j, minDist_[j]);
        }

        // Sizes come from rows already written: merge node n + t refers to row t, which comes
        // before any row naming it. For example, row 0 merges two inputs and gets size 2, which a
        // later row using node n reads back.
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
        // Input points come from the caller's data; merged centroids come from merged_ at row id −
        // n.
        return id < n_ ? data_ + static_cast<std::size_t>(id) * dim_
                       : merged_.get() + static_cast<std::size_t>(id - n_) * dim_;
    }

    std::int64_t clusterSize(Id id, const double* output) const {
        return id < n_ ? 1 : static_cast<std::int64_t>(output[4 * (id - n_) + 3]);
    }

    // Every input node's nearest lower node, before any merge.
    void initialNearest() {
        const BatchKernel& batch = batchKernel();
        // Without a batch kernel, each node searches alone. Node 0 has no lower node and keeps
        // nearest 0 with an infinite distance.
        if (batch.lanes == 0) {
            for (Id i = 1; i < n_; ++i) nearestBelow(i, i);
            return;
        }
        std::vector<double> transposed(dim_ * batch.lanes);
        // Queries start at 1, in batches of up to lanes; with n = 10 and 4 lanes, batches begin at
        // 1, 5 and 9, the last holding one query. No merge has happened yet, so every lower node
        // is a candidate and the kernel reads the data directly.
        for (Id first = 1; first < n_; first += static_cast<Id>(batch.lanes)) {
            const auto count = static_cast<std::size_t>(std::min<Id>(static_cast<Id>(batch.lanes), n_ - first));
            if (!batch.run(data_, dim_, first, count, transposed.data(), minDist_.data() + first,
                           nearest_.data() + first))
                throw nan_error{};
        }
    }

    // Nearest active node of lower id than `limit` for node x; the first strictly smallest wins.
    void nearestBelow(Id x, Id limit) {
        // Collects the active ids from the head up to limit, then measures all of them in one
        // kernel call. With no candidates, the result stays infinite with nearest 0.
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
        // Moves the head when id is first. The head's pred_ entry is read nowhere, so only the
        // successor's predecessor needs updating.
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
        // Moves p down while a child is strictly smaller, swapping with the smaller child. It
        // stops on equal keys, and when the left child is not smaller, only the right child can
        // move up.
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
        // Moves up only while strictly smaller than the parent, so equal keys never swap.
        while (p > 0) {
            const Id parent = (p - 1) / 2;
            if (!(key(p) < key(parent))) return;
            swapPositions(p, parent);
            p = parent;
        }
    }

    void remove(Id x) {
        // The last entry fills x's slot and moves up if its key is at most x's old key, down
        // otherwise; if x was last, the heap just shrinks.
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
        // y inherits x's slot with key value, and moves up if value is at most x's old key, down
        // otherwise.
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
    // Row s is written at merge s, before anything reads it: left uninitialised so that
    // its pages are touched only as merges happen.
    std::unique_ptr<double[]> merged_;
    // Point counts per node; n below 2^31 keeps them within int32.
    std::vector<std::int32_t> members_;
    std::vector<Id> succ_;
    std::vector<Id> pred_;
    std::vector<unsigned char> active_;
    std::vector<Id> nearest_;
    // Squared distance to nearest_, used as the heap key; infinity until computed.
    std::vector<double> minDist_;
    std::vector<Id> heap_;
    // Heap slot of each node, kept in step by every swap and replacement.
    std::vector<Id> position_;
    // Number of entries in heap_, one less than the number of active nodes.
    Id size_ = 0;
    // First active id, the head of the list.
    Id start_ = 0;
    // Scratch for nearestBelow, sized n because fewer than n active nodes ever lie below a query.
    std::vector<Id> candidates_;
    std::vector<const double*> candidateRows_;
    std::vector<double> distances_;
    std::vector<Record> records_;
};

}  // namespace

// Status codes: 1 for a null pointer or zero dimension, 2 when n or dimension reaches 2^31, 3 when
// output has fewer than 4(n − 1) doubles, 4 on allocation failure, 5 on a NaN distance or another
// standard exception, and 255 otherwise. An n of 0 or 1 succeeds without writing. Pointers are
// checked first, so null data with n = 0 still returns 1. For n = 5, output needs 16 doubles.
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
        // The caller's output is written only after the whole run has succeeded.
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
