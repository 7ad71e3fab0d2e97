#pragma once

#include <cstdint>
#include <filesystem>

namespace kestovy::fixture {

// A 440 Hz tone at a quarter of full scale, `frames` frames long, starting at frame
// `firstFrame` of the tone, written and finalized by our writer for the file's
// extension (caf, wav, m4a).
void writeTone(const std::filesystem::path& path, std::int64_t frames, double sampleRate = 16000,
               std::int64_t channelCount = 1, std::int64_t firstFrame = 0);

// What a capture killed mid-write leaves: a CAF file whose data size still says
// "unknown", a two-channel WAV file whose header still says 0 bytes followed by `trailingBytes`
// bytes of a partial frame, an ALAC file cut off before its index (unreadable).
void writeInterruptedCAF(const std::filesystem::path& path, std::int64_t frames, double sampleRate = 16000);
void writeInterruptedWAV(const std::filesystem::path& path, std::int64_t frames, std::int64_t trailingBytes,
                         double sampleRate = 16000);
void writeUnreadableALAC(const std::filesystem::path& path, std::int64_t frames, double sampleRate = 16000);

}  // namespace kestovy::fixture
