#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Centroid-linkage dendrogram of n row-major vectors of `dimension` doubles. Writes
// n - 1 rows (smaller id, larger id, centroid distance, size) in merge order into
// `output`, which must hold 4 * (n - 1) values. Node n + s is the cluster of row s.
// Status: 0 done (nothing written for n < 2), 1 null pointer or zero dimension,
// 2 n or dimension >= 2^31, 3 output too short, 4 out of memory, 5 NaN distance or
// other failure, 255 unknown failure. Never throws.
uint32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dimension, double* output,
                                              size_t outputLength);

#ifdef __cplusplus
}
#endif
