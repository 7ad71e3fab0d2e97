/*
 * Detects NaN and infinite values in a model's output arrays and turns them, or other contract
 * mismatches, into error texts. nonFiniteValues picks a scanner by element type and layout:
 * contiguous float32 goes to the blockwise scanFloats, float64 to the generic scan, and float16 to
 * the bit-testing scanHalf, while strided arrays are read one element at a time through their
 * storage offsets. Every scanner adds to the same NonFiniteValues, counting each hit but keeping
 * only the first one's linear index and value. The nonFiniteOutputText overloads run that scan
 * and, when something was found, format it with describe.
 */
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonavera {

using host::ml::MultiArrayDataType;

namespace {

// Generic scan for float and double; `base` is added to each local index so that firstIndex stays
// the index in the whole array when only a slice, or a single strided element, is passed.
template <typename T>
void scan(const T* values, std::int64_t n, std::int64_t base, NonFiniteValues& found) {
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::isfinite(values[i])) continue;
        // The post-increment tests the count before this hit, so only the very first non-finite
        // value across all calls on the same `found` sets firstIndex and firstValue.
        if (found.count++ == 0) {
            found.firstIndex = base + i;
            found.firstValue = static_cast<double>(values[i]);
        }
    }
}

// The common case, a dense float32 output: all-ones exponents sought in fixed blocks
// without a branch, which the compiler vectorises; counted and located only when found.
void scanFloats(const float* values, std::int64_t n, NonFiniteValues& found) {
    // Elements tested per pass before the branch on `hit`; a non-finite value is thus located to
    // within one block.
    constexpr std::int64_t block = 32;
    std::int64_t i = 0;
    for (; i + block <= n; i += block) {
        std::uint32_t hit = 0;
        for (std::int64_t j = 0; j < block; ++j) {
            std::uint32_t bits;
            std::memcpy(&bits, values + i + j, sizeof bits);
            // The exponent mask is 0x7F800000; it is all ones, and `~bits` has none of those bits,
            // exactly for infinities and NaNs, whatever the sign and mantissa.
            hit |= (~bits & 0x7F800000u) == 0 ? 1u : 0u;
        }
        // Leaves `i` at the start of the first block that holds a hit, so the exact scan below
        // starts there and earlier blocks, known to be finite, are skipped.
        if (hit != 0) break;
    }
    // True either after a break, as then `i + block <= n` still holds, or when the tail of fewer
    // than 32 elements has a non-finite value. Example: n = 100 with a NaN at 40 breaks at i = 32
    // and scans 68 values from base 32; with none, i ends at 96 and only the last 4 are checked by
    // any_of. For n = 0 nothing is read.
    if (i + block <= n || std::any_of(values + i, values + n, [](float v) { return !std::isfinite(v); }))
        scan(values + i, n - i, i, found);
}

// Half floats by their bits: all exponent bits set is an infinity or a NaN.
void scanHalf(const std::uint16_t* values, std::int64_t n, std::int64_t base, NonFiniteValues& found) {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint16_t bits = values[i];
        // Half-precision exponent bits are 0x7C00; anything with fewer of them set is finite,
        // subnormals and zeros included.
        if ((bits & 0x7C00u) != 0x7C00u) continue;
        if (found.count++ == 0) {
            found.firstIndex = base + i;
            // A nonzero mantissa means NaN, whose sign is dropped; otherwise the sign bit picks
            // -inf or +inf.
            found.firstValue = (bits & 0x03FFu) != 0 ? std::nan("")
                               : (bits & 0x8000u) != 0 ? -HUGE_VAL
                                                       : HUGE_VAL;
        }
    }
}

// Only ever given a non-finite value: anything not NaN is taken as an infinity, named by its sign.
std::string valueText(double value) {
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

// `total` is the full element count of the output, not only the part that was scanned.
std::string describe(std::string_view role, const host::ml::Model& model, std::string_view output,
                     const NonFiniteValues& found, std::int64_t total) {
    return std::string(role) + " " + model.bundlePath().string() + " gives " + valueText(found.firstValue) + " in " +
           std::string(output) + " (" + std::to_string(found.count) + " of " + std::to_string(total) +
           " values are NaN or infinite, the first at index " + std::to_string(found.firstIndex) +
           "); expected finite numbers";
}

}  // namespace

// Returns count 0 and firstIndex -1 for integer arrays, empty arrays and any floating type other
// than float16, float32 or float64.
NonFiniteValues nonFiniteValues(const host::ml::MultiArray& array) {
    NonFiniteValues found;
    const MultiArrayDataType type = array.dataType();
    if (!host::ml::isFloatingPoint(type) || array.count() == 0) return found;
    // Contiguous storage is read in place as a typed pointer, so the scanners see the elements in
    // linear order.
    if (array.isContiguous()) {
        switch (type) {
            case MultiArrayDataType::float32: scanFloats(array.data<const float>(), array.count(), found); break;
            case MultiArrayDataType::float64: scan(array.data<const double>(), array.count(), 0, found); break;
            case MultiArrayDataType::float16: scanHalf(array.data<const std::uint16_t>(), array.count(), 0, found); break;
            default: break;
        }
        return found;
    }
    // Strided: element by element through the storage offset, still without a copy.
    const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
    const std::size_t size = host::ml::elementSize(type);
    for (std::int64_t i = 0; i < array.count(); ++i) {
        const unsigned char* at = bytes + array.storageOffset(i) * static_cast<std::int64_t>(size);
        switch (type) {
            case MultiArrayDataType::float32: {
                float value;
                // memcpy reads the value from a byte address that may not be aligned for the
                // element type.
                std::memcpy(&value, at, sizeof value);
                // Passing `i` as the base records the linear index, not the storage offset, as
                // firstIndex.
                scan(&value, 1, i, found);
                break;
            }
            case MultiArrayDataType::float64: {
                double value;
                std::memcpy(&value, at, sizeof value);
                scan(&value, 1, i, found);
                break;
            }
            case MultiArrayDataType::float16: {
                std::uint16_t value;
                std::memcpy(&value, at, sizeof value);
                scanHalf(&value, 1, i, found);
                break;
            }
            default: break;
        }
    }
    return found;
}

// An empty span gives n = 0, so scanFloats reads nothing and the result keeps count 0.
NonFiniteValues nonFiniteValues(std::span<const float> values) {
    NonFiniteValues found;
    scanFloats(values.data(), static_cast<std::int64_t>(values.size()), found);
    return found;
}

// Nothing is returned unless the scan found at least one value; the message then reports the
// array's full count as the total.
std::optional<std::string> nonFiniteOutputText(std::string_view role, const host::ml::Model& model,
                                               std::string_view output, const host::ml::MultiArray& array) {
    const NonFiniteValues found = nonFiniteValues(array);
    if (found.count == 0) return std::nullopt;
    return describe(role, model, output, found, array.count());
}

// Same as the array form, with the span's size as the total.
std::optional<std::string> nonFiniteOutputText(std::string_view role, const host::ml::Model& model,
                                               std::string_view output, std::span<const float> values) {
    const NonFiniteValues found = nonFiniteValues(values);
    if (found.count == 0) return std::nullopt;
    return describe(role, model, output, found, static_cast<std::int64_t>(values.size()));
}

// Only joins the given texts; found and expected are inserted as they are, without quoting or
// checks.
std::string modelOutputMismatchText(std::string_view role, const host::ml::Model& model, std::string_view output,
                                    std::string_view found, std::string_view expected) {
    return std::string(role) + " " + model.bundlePath().string() + " gives " + std::string(found) + " in " +
           std::string(output) + "; expected " + std::string(expected);
}

}  // namespace sonavera
