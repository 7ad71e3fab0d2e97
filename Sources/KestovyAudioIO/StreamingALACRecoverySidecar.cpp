/*
 * Mirrors a recording into a hidden folder of numbered WAV segments, each capped at the frame
 * count for the segment duration. The constructor checks its arguments, deletes any old folder and
 * recreates it. appendInterleavedFloat32 then splits incoming frames across segments, opening a
 * StreamingWAVWriter lazily and finalizing it as soon as it is full. finalizeAndRemove closes the
 * last segment and deletes the folder, after which appends throw. segmentURLs lists segments back
 * by name, with no instance needed.
 */
#include "KestovyAudioIO/StreamingALACRecoverySidecar.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/FrameCount.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kestovy {

StreamingALACRecoverySidecar::StreamingALACRecoverySidecar(const std::filesystem::path& audioURL, double sampleRate,
                                                           std::int64_t channelCount, double segmentDurationSeconds,
                                                           AudioFileManager& fileManager)
    : sampleRate_(sampleRate), channelCount_(channelCount), fileManager_(fileManager) {
    // Written as !(x > 0) so that NaN is rejected as well; isfinite rejects infinity.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
        throw AudioIOError::invalidSampleRate(sampleRate);
    }
    if (channelCount < 1) {
        throw AudioIOError::invalidChannelCount(channelCount);
    }
    if (!(segmentDurationSeconds > 0) || !std::isfinite(segmentDurationSeconds)) {
        throw AudioIOError::invalidFormat("ALAC recovery segment duration must be greater than zero.");
    }
    directoryURL_ = recoveryDirectory(audioURL);
    // A duration too long to count in frames makes one segment of everything rather
    // than a segment per frame.
    maxSegmentFrameCount_ = frameCountForDuration(sampleRate, segmentDurationSeconds);
    // Removed first, so segments of an earlier recording never mix with this one's in segmentURLs.
    if (host::fileExistsNoFollow(directoryURL_)) {
        host::removeItemNoFollow(directoryURL_);
    }
    fileManager_.createDirectories(directoryURL_);
    // Private like the session folder it sits in and the segments it will hold; a
    // folder the file manager did not make is left to the first segment to report.
    if (host::fileExistsNoFollow(directoryURL_)) {
        host::setMode(directoryURL_, 0700);
    }
}

void StreamingALACRecoverySidecar::appendInterleavedFloat32(std::span<const float> samples) {
    if (removed_) {
        throw AudioIOError::writerAlreadyFinalized();
    }
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    if (sampleCount % channelCount_ != 0) {
        throw AudioIOError::invalidSampleCount(channelCount_, sampleCount);
    }
    std::int64_t frame = 0;
    const std::int64_t frames = sampleCount / channelCount_;
    while (frame < frames) {
        if (!currentWriter_) {
            // Indices start at 1 and only grow. %06lld zero-pads them, so name order matches write
            // order up to 999999.
            ++currentSegmentIndex_;
            currentSegmentFrameCount_ = 0;
            char name[64];
            std::snprintf(name, sizeof name, "%.*s%06lld.%.*s", static_cast<int>(segmentFilePrefix.size()),
                          segmentFilePrefix.data(), static_cast<long long>(currentSegmentIndex_),
                          static_cast<int>(segmentFileExtension.size()), segmentFileExtension.data());
            currentWriter_ = std::make_unique<StreamingWAVWriter>(directoryURL_ / name, sampleRate_, channelCount_,
                                                                  WAVUtilities::maximumDataByteCount, fileManager_);
        }
        // The max of 1 keeps every pass writing at least one frame. Example: with a cap of 480000
        // and 479000 frames written, 3000 arriving frames give room 1000. Those 1000 fill and
        // finalize this segment, and the next pass opens segment 2 for the remaining 2000.
        const std::int64_t room = std::max<std::int64_t>(1, maxSegmentFrameCount_ - currentSegmentFrameCount_);
        const std::int64_t count = std::min(room, frames - frame);
        currentWriter_->appendInterleavedFloat32(samples.subspan(static_cast<std::size_t>(frame * channelCount_),
                                                                 static_cast<std::size_t>(count * channelCount_)));
        currentSegmentFrameCount_ += count;
        frame += count;
        // Finalizing right away leaves every full segment complete on disk. The next writer is
        // created at the top of the loop only when frames remain.
        if (currentSegmentFrameCount_ >= maxSegmentFrameCount_) {
            currentWriter_->finalize();
            currentWriter_.reset();
            currentSegmentFrameCount_ = 0;
        }
    }
}

void StreamingALACRecoverySidecar::finalizeAndRemove() {
    if (currentWriter_) {
        currentWriter_->finalize();
        currentWriter_.reset();
    }
    currentSegmentFrameCount_ = 0;
    if (host::fileExistsNoFollow(directoryURL_)) {
        host::removeItemNoFollow(directoryURL_);
    }
    // Set only after removal succeeds, even when no writer was open, so any later append throws
    // writerAlreadyFinalized.
    removed_ = true;
}

std::filesystem::path StreamingALACRecoverySidecar::recoveryDirectory(const std::filesystem::path& audioURL) {
    return audioURL.parent_path() / ("." + audioURL.filename().string() + ".recovery");
}

std::vector<std::filesystem::path> StreamingALACRecoverySidecar::segmentURLs(const std::filesystem::path& audioURL) {
    const std::filesystem::path directory = recoveryDirectory(audioURL);
    std::vector<std::filesystem::path> result;
    try {
        // Any failure to list, including a missing folder, is caught below and yields an empty
        // result.
        for (const host::DirectoryEntry& entry : host::listDirectory(directory)) {
            if (!entry.name.starts_with(segmentFilePrefix)) {
                continue;
            }
            std::string extension = std::filesystem::path(entry.name).extension().string();
            if (!extension.empty()) {
                extension.erase(0, 1);
            }
            // The prefix match is case-sensitive, but the extension is compared lowercased without
            // its dot. So segment-000001.WAV is accepted, while Segment-000001.wav is not.
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == segmentFileExtension) {
                result.push_back(directory / entry.name);
            }
        }
    } catch (...) {
        return {};
    }
    // Sorting by name puts zero-padded indices in write order, so segment-000002.wav comes before
    // segment-000010.wav.
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return result;
}

}  // namespace kestovy
