#pragma once

#include "Host/Time/Date.hpp"

#include <string>
#include <string_view>

namespace kestovy {

class RecordingStore;

inline constexpr std::string_view captureAlreadyActiveWarning =
    "Start was rejected because another capture session is already active.";

// Adds `warning` to the running session's capture warnings, ignoring any failure: the
// refusal that follows is what the caller must learn.
void appendRejectedStartWarning(RecordingStore& store, const std::string& activeSessionID, host::Date now,
                                std::string_view warning) noexcept;

// now − start in seconds, 0 when negative.
double elapsedSecondsSince(host::Date start, host::Date now) noexcept;

}  // namespace kestovy
