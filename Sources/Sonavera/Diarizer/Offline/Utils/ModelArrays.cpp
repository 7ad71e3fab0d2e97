/*
 * Copies model output elements into float buffers and writes profiling lines to standard error.
 * Contiguous float32 arrays take a single memcpy; any other type or layout is converted one
 * element at a time.
 */
#include "Sonavera/Diarizer/Offline/Utils/ModelArrays.hpp"

#include "Sonavera/Shared/AppLogger.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace sonavera::OfflineModelArrays {

void readFloats(const host::ml::MultiArray& array, std::int64_t first, std::int64_t count, float* destination) {
    // A zero or negative count writes nothing, so the destination is never touched.
    if (count <= 0) return;
    if (array.dataType() == host::ml::MultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(destination, array.data<float>() + first, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    // Any other element type or layout goes through number(), one element per call, indexed by
    // row-major position.
    for (std::int64_t i = 0; i < count; ++i) destination[i] = static_cast<float>(array.number(first + i));
}

std::vector<float> readFloats(const host::ml::MultiArray& array, std::int64_t count) {
    // A negative count yields an empty vector instead of a huge size_t allocation.
    std::vector<float> values(static_cast<std::size_t>(count > 0 ? count : 0));
    readFloats(array, 0, count, values.data());
    return values;
}

void emitProfileLog(std::string_view message, std::string_view category) {
    std::string line = "[Profiling] ";
    line.append(message);
    line.push_back('\n');
    ssize_t written;
    // Retried only when a signal interrupts the write (EINTR); any other failure falls through to
    // the warning below.
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        const AppLogger logger{std::string(category)};
        logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    }
}

}  // namespace sonavera::OfflineModelArrays
