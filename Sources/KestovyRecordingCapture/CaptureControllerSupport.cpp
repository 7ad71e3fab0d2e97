#include "KestovyRecordingCapture/CaptureControllerSupport.hpp"

#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>

namespace kestovy {

void appendRejectedStartWarning(RecordingStore& store, const std::string& activeSessionID, host::Date now,
                                std::string_view warning) noexcept {
    try {
        store.update(activeSessionID, now, [&](Recording& recording) {
            recording.captureDiagnostics.warnings.emplace_back(warning);
        });
    } catch (...) {
    }
}

double elapsedSecondsSince(host::Date start, host::Date now) noexcept {
    return std::max(0.0, now.timeIntervalSince(start));
}

}  // namespace kestovy
