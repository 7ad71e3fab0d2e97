#pragma once

// Array steps of the streaming decoders. Model outputs come from downloaded networks, so
// every read goes through the array's own shape and strides and is checked first.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <string_view>

namespace sonavera::StreamingArrays {

// Throws ASRError(processingFailed) naming `what` unless `array` has rank 3, a floating
// element type and at least one batch row.
void requireFrames(const host::ml::MultiArray& array, std::string_view what);

// Column t of a [1, C, T] array (batch row 0) into `into`, a contiguous float32 [1, C, 1];
// C is the source's dimension 1 and must equal the destination's.
void copyColumn(const host::ml::MultiArray& source, std::int64_t t, host::ml::MultiArray& into);
// The same into a new array.
host::ml::MultiArrayPtr column(const host::ml::MultiArray& source, std::int64_t t);

}  // namespace sonavera::StreamingArrays
