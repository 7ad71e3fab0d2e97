#pragma once

// State one echo-cancellation run shares between the calling thread, the input side
// and the output threads: three groups, each under its own lock; no lock is held while
// another is taken.

#include "Host/Process/Process.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3HelperRun.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3OutputParser.hpp"

#include <exception>
#include <mutex>
#include <stop_token>
#include <string>

namespace kestovy::webrtcaec3 {

struct RunState {
    RunState(std::int64_t frameSampleCount, std::int64_t validOutputFrameCount, host::SteadyClock::TimePoint now)
        : parser(frameSampleCount, validOutputFrameCount), lastOutputTime(now), lastInputTime(now) {}

    std::mutex outputMutex;
    OutputParser parser;  // output error, pending bytes, frames written, expected sequence
    host::SteadyClock::TimePoint lastOutputTime;

    std::mutex inputMutex;
    std::exception_ptr inputError;
    std::int64_t inputFrame = 0;
    host::SteadyClock::TimePoint lastInputTime;
    bool inputFinished = false;

    std::mutex stderrMutex;
    std::string stderrRing;
    bool stderrTruncated = false;
};

// What the input side needs; shared with it so nothing it touches can go away first.
struct InputSide {
    std::shared_ptr<RunState> state;
    std::shared_ptr<host::ChildProcess> process;
    HelperRunInputs inputs;
    std::int64_t sampleRate = 0;  // r, rounded
    std::int64_t frameSampleCount = 0;
    double processingSampleRate = 0;
    const host::SteadyClock* clock = nullptr;
};

// Writes the handshake and every packet, publishing progress at chunk ends; on failure
// stores the input error and asks the program to stop.
void streamInput(const InputSide& side, std::stop_token stop);

}  // namespace kestovy::webrtcaec3
