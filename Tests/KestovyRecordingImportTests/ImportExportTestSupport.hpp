#pragma once

#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovy::test {

// A tone of `frames` frames written by our own writer for the file's extension.
inline void writeTone(const std::filesystem::path& path, std::int64_t frames, double sampleRate = 16000,
                      std::int64_t channels = 1) {
    auto writer = StreamingAudioFileWriter::make(path, sampleRate, channels);
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        for (std::int64_t c = 0; c < channels; ++c) {
            samples[static_cast<std::size_t>(i * channels + c)] =
                0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / sampleRate));
        }
    }
    writer->appendInterleavedFloat32(samples);
    writer->finalize();
}

inline std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The error of type E that `call` throws; a test failure when it throws none.
template <class E, class Call>
E thrownError(Call&& call, E otherwise) {
    try {
        call();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was thrown";
    return otherwise;
}

}  // namespace kestovy::test
