/*
 * Picks a streaming writer by the path's extension and builds it with that writer's defaults,
 * passing the given file manager through.
 */
#include "KestovyAudioIO/StreamingAudioFileWriter.hpp"

#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/StreamingALACWriter.hpp"
#include "KestovyAudioIO/StreamingCAFWriter.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace kestovy {

std::unique_ptr<StreamingAudioWriting> StreamingAudioFileWriter::make(const std::filesystem::path& url,
                                                                      double sampleRate, std::int64_t channelCount,
                                                                      AudioFileManager& fileManager) {
    // extension() keeps the leading dot and is empty for a path without one; the dot is dropped so
    // "take.M4A" compares as "m4a".
    std::string extension = url.extension().string();
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    // Lowering goes through unsigned char so bytes above 127 stay defined for tolower.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "caf") {
        return std::make_unique<StreamingCAFWriter>(url, sampleRate, channelCount, 16,
                                                    StreamingCAFWriter::defaultBufferFrameCapacity, fileManager);
    }
    if (extension == "m4a") {
        // 16 is the bit-depth hint and false turns recovery segments off; the other defaults are
        // spelled out only to reach the fileManager argument.
        return std::make_unique<StreamingALACWriter>(url, sampleRate, channelCount, 16,
                                                     StreamingALACWriter::defaultBufferFrameCapacity, false,
                                                     StreamingALACWriter::defaultRecoverySegmentDurationSeconds,
                                                     fileManager);
    }
    if (extension == "wav") {
        // The WAV writer gets the largest data size a WAV header can hold.
        return std::make_unique<StreamingWAVWriter>(url, sampleRate, channelCount, WAVUtilities::maximumDataByteCount,
                                                    fileManager);
    }
    throw AudioIOError::unsupportedFormat("Streaming capture supports .caf, .m4a (ALAC), and .wav output.");
}

}  // namespace kestovy
