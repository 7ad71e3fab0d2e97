#pragma once

#include "KestovyRecordingCapture/CaptureController.hpp"

#include <mutex>

namespace kestovy {

// Does the start and stop bookkeeping of a capture in the store without any audio
// device (for development tools); the application never builds one. Store errors pass
// unchanged.
class DummyCaptureController final : public CaptureController {
public:
    Recording start(RecordingStore& store, const std::optional<std::string>& sessionID, host::Date now) override;
    Recording stop(RecordingStore& store, host::Date now) override;

private:
    std::mutex mutex_;
    std::optional<std::string> activeSessionID_;
    std::optional<host::Date> activeStartedAt_;
};

}  // namespace kestovy
