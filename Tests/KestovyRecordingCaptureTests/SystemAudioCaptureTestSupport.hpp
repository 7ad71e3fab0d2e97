/*
 * Helpers that write a real audio file through the streaming writer and package it as the result a
 * system-audio session's stop returns, and a session whose start and stop run callbacks set by the
 * test. Tests pass a Stop callback that calls these writers, so the controller under test reads
 * genuine finalized files, level summaries and probe metrics.
 */
#pragma once

#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingCapture/SystemAudioCaptureSessioning.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

namespace kestovy::test {

// Writes `samples` (interleaved) into `url` and returns what a session's stop would.
inline SystemAudioCaptureSessionResult writeTrack(const std::filesystem::path& url, const std::string& relativePath,
                                                  const std::vector<float>& samples, double sampleRate,
                                                  std::int64_t channels) {
    // The writer is finalized before its level summary is read, and the probe metrics are derived
    // from that summary and the finalized bit depth.
    auto writer = StreamingAudioFileWriter::make(url, sampleRate, channels);
    if (!samples.empty()) writer->appendInterleavedFloat32(samples);
    const WAVAudioInfo info = writer->finalize();
    RecordingAudioLevelSummary summary = writer->levelSummary(std::nullopt);
    return {relativePath, url, info, RecordingAudioProbeMetrics::fromLevelSummary(summary, info.bitsPerSample),
            std::move(summary)};
}

// Writes `seconds` of `value` into `url` and returns what a session's stop would.
inline SystemAudioCaptureSessionResult writeSpeakerTrack(const std::filesystem::path& url, const std::string& relativePath,
                                                         double seconds, double sampleRate = 48000,
                                                         std::int64_t channels = 2, float value = 0.25f) {
    auto writer = StreamingAudioFileWriter::make(url, sampleRate, channels);
    // The frame count truncates toward zero. For example, 2.0 s at 48000 Hz gives 96000 frames,
    // and with 2 channels 192000 interleaved samples.
    const auto frames = static_cast<std::size_t>(seconds * sampleRate);
    const std::vector<float> samples(frames * static_cast<std::size_t>(channels), value);
    // Zero seconds gives an empty buffer, so nothing is appended and the file is finalized with 0
    // frames.
    if (!samples.empty()) writer->appendInterleavedFloat32(samples);
    const WAVAudioInfo info = writer->finalize();
    RecordingAudioLevelSummary summary = writer->levelSummary(std::nullopt);
    return {relativePath, url, info, RecordingAudioProbeMetrics::fromLevelSummary(summary, info.bitsPerSample),
            std::move(summary)};
}

// A system-audio session whose start and stop do what the test scripted.
class ScriptedSystemAudioSession final : public SystemAudioCaptureSessioning {
public:
    using Start = std::function<void()>;
    using Stop = std::function<SystemAudioCaptureSessionResult(const SystemAudioCaptureSessionConfiguration&)>;

    ScriptedSystemAudioSession(SystemAudioCaptureSessionConfiguration configuration, Start start, Stop stop)
        : configuration_(std::move(configuration)), start_(std::move(start)), stop_(std::move(stop)) {}
    // An unset start callback leaves start as a no-op.
    void start() override {
        if (start_) start_();
    }
    // The count goes up before the callback runs, so it still counts a stop whose callback throws.
    // An empty stop_ would throw std::bad_function_call.
    SystemAudioCaptureSessionResult stop() override {
        ++stops;
        return stop_(configuration_);
    }
    // Public so a test can read how many times the controller stopped this session.
    int stops = 0;

private:
    SystemAudioCaptureSessionConfiguration configuration_;
    Start start_;
    Stop stop_;
};

}  // namespace kestovy::test
