/*
 * Turns a recording into a PocketTTS voice prompt and stores such prompts as files. loadAudio
 * decodes a file to mono float samples at sampleRate. cloneVoice feeds up to encoderInputSamples
 * of them to the encoder model, reads its "conditioning" output and, through extractConditioning,
 * keeps only the frames the recording covers. saveVoice writes the prompt's floats as raw bytes
 * and loadVoice reads them back; both check that the data is a whole number of embeddingDim-wide
 * frames, and no more than maxVoiceFrames of them. Nothing is kept between calls except the shared
 * logger.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include "Host/DSP/Float16.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace sonavera {

// saveVoice and loadVoice copy floats to and from the file byte for byte, so the file's byte order
// is the machine's; this refuses to build where that would not be little-endian.
static_assert(std::endian::native == std::endian::little, "voice files are little-endian floats");

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::string oneDecimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

// Every failure inside the try is caught and rethrown as processingFailed with "Failed to load
// audio file: " before the inner error's description, including the empty-result check, so callers
// only ever see this one error kind.
std::vector<float> PocketTtsVoiceCloner::loadAudio(const std::filesystem::path& file) {
    try {
        const AudioConverter converter(AudioFormat::monoFloat(static_cast<double>(sampleRate)), false);
        std::vector<float> samples = converter.resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (...) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " +
                                               localizedDescription(std::current_exception()));
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::filesystem::path& file, const host::ml::Model& encoder) {
    return cloneVoice(loadAudio(file), encoder);
}

// Worked case: 36000 samples are 1.5 s, so used = 36000 and framesUsed = ceil(36000 / 1920) = 19,
// unless the encoder returns fewer frames. 300000 samples (12.5 s) are cut to used = 240000,
// giving 125 frames. Anything under 24000 samples is refused before the model runs.
PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const host::ml::Model& encoder) {
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    if (duration < minDurationSeconds) {
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    }
    // Samples beyond encoderInputSamples are dropped, while the duration logged here still
    // reflects the whole recording.
    const auto used = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), encoderInputSamples);
    logger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));

    // The model's array is the zero buffer: the recording is copied once, into it.
    const auto audio = host::ml::MultiArray::make({1, 1, encoderInputSamples}, host::ml::MultiArrayDataType::float32);
    std::copy_n(samples.begin(), used, audio->data<float>());
    const host::ml::DictionaryFeatureProvider input(
        host::ml::FeatureMap{{"audio", host::ml::FeatureValue::withMultiArray(audio)}});
    // The input feature must be named "audio", and the output read back is "conditioning", laid
    // out as [1, frames, embedding dimension].
    const host::ml::OutputFeatures output = encoder.prediction(input);

    const auto value = output.featureValue("conditioning");
    const host::ml::MultiArrayPtr conditioning = value ? value->multiArrayValue() : nullptr;
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    // Checked before shape()[1] and shape()[2] are indexed, since a shorter shape has no such
    // entries.
    if (conditioning->shape().size() < 3) {
        throw PocketTTSError::processingFailed("Encoder conditioning output has shape " +
                                               host::ml::shapeText(conditioning->shape()) +
                                               "; [1, frames, embedding dimension] expected");
    }
    const std::int64_t encoderFrames = conditioning->shape()[1];
    const std::int64_t embDim = conditioning->shape()[2];
    // Ceiling division keeps a partial final frame of samples: used 1921 gives (1921 + 1919) /
    // 1920 = 2. Capping by encoderFrames keeps the read inside what the encoder produced.
    const std::int64_t framesUsed = std::min((used + frameSize - 1) / frameSize, encoderFrames);
    logger().info("Encoded to " + std::to_string(encoderFrames) + " frames, using " + std::to_string(framesUsed));

    // extractConditioning reports unreadable strides or storage by returning an empty vector. The
    // size comparison turns that, and any other shortfall, into processingFailed.
    std::vector<float> prompt = extractConditioning(*conditioning, framesUsed, embDim);
    const std::int64_t expected = framesUsed * embDim;
    if (static_cast<std::int64_t>(prompt.size()) != expected) {
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(prompt.size()) +
                                               ", expected " + std::to_string(expected));
    }
    return PocketTtsVoiceData{std::move(prompt), framesUsed, std::nullopt};
}

// Copies frames rows of embDim values from batch 0 into a packed, frame-major float vector.
// Without at least three strides the array is taken as packed, with frameStride = embDim and
// elementStride = 1. When the strides say the same, the data goes over in one bulk copy; otherwise
// it is read element by element through the strides. Non-positive sizes return an empty vector.
std::vector<float> PocketTtsVoiceCloner::extractConditioning(const host::ml::MultiArray& array, std::int64_t frames,
                                                             std::int64_t embDim) {
    if (frames <= 0 || embDim <= 0) return {};
    const auto& strides = array.strides();
    std::int64_t frameStride = embDim;
    std::int64_t elementStride = 1;
    if (strides.size() >= 3) {
        frameStride = strides[1];
        elementStride = strides[2];
    }
    const bool contiguous = strides.size() < 3 || (elementStride == 1 && frameStride == embDim);
    // Every element read must lie inside the storage, whatever the strides claim.
    const auto storageElements =
        static_cast<std::int64_t>(array.storageBytes() / host::ml::elementSize(array.dataType()));
    // Negative strides are refused. A frames or embDim larger than the whole storage cannot fit,
    // so it is refused before any product is formed.
    if (frameStride < 0 || elementStride < 0 || frames > storageElements || embDim > storageElements) return {};
    // This is the index of the last element that will be read. Example: 19 frames of 1024 with
    // strides 1024 and 1 are contiguous, giving last index 19455. With frameStride 1 and
    // elementStride 125 it is 18 + 1023 × 125 = 127893, which needs at least 127894 stored
    // elements.
    const std::int64_t lastIndex = contiguous ? frames * embDim - 1
                                              : (frames - 1) * frameStride + (embDim - 1) * elementStride;
    if (lastIndex >= storageElements) return {};

    const auto count = static_cast<std::size_t>(frames * embDim);
    std::vector<float> result(count, 0.0f);
    // Only float16 is widened; every other data type is read as 32-bit floats.
    const bool half = array.dataType() == host::ml::MultiArrayDataType::float16;
    if (contiguous) {
        if (half) {
            host::dsp::convertFloat16ToFloat32(array.data<std::uint16_t>(), result.data(), count);
        } else {
            std::memcpy(result.data(), array.dataPointer(), count * sizeof(float));
        }
        return result;
    }
    // Element (i, j) is read at i × frameStride + j × elementStride and written at i × embDim + j,
    // so the result is frame-major whatever the source layout.
    for (std::int64_t i = 0; i < frames; ++i) {
        for (std::int64_t j = 0; j < embDim; ++j) {
            const std::int64_t at = i * frameStride + j * elementStride;
            result[static_cast<std::size_t>(i * embDim + j)] =
                half ? host::dsp::halfToFloat(array.data<std::uint16_t>()[at]) : array.data<float>()[at];
        }
    }
    return result;
}

// The frame check uses embeddingDim (1024), not the width the encoder reported. Example: 19 frames
// are 19456 floats, 77824 bytes, logged as 76 KB by integer division. The file is written through
// host::writeFileAtomically with mode 0644.
void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    const auto values = static_cast<std::int64_t>(voice.audioPrompt.size());
    if (values == 0 || values % embeddingDim != 0 || values / embeddingDim > maxVoiceFrames) {
        throw PocketTTSError::processingFailed("Voice prompt of " + std::to_string(values) +
                                               " values is not 1 to " + std::to_string(maxVoiceFrames) +
                                               " frames of " + std::to_string(embeddingDim));
    }
    const std::string_view bytes(reinterpret_cast<const char*>(voice.audioPrompt.data()),
                                 voice.audioPrompt.size() * sizeof(float));
    host::writeFileAtomically(file, bytes, 0644);
    logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

namespace {

// The frames a voice file of `size` bytes holds, or the failure that refuses it.
std::int64_t voiceFileFrames(std::int64_t size) {
    constexpr std::int64_t width = PocketTtsVoiceCloner::embeddingDim;
    // Files under 4 bytes, or whose float count is not a multiple of 1024, are refused. Example:
    // 77824 bytes are 19456 floats, 19 frames; 8194 bytes still count as 2048 floats, 2 frames.
    if (size < 4 || (size / 4) % width != 0) {
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim " + std::to_string(width) + ")");
    }
    const std::int64_t frames = size / 4 / width;
    if (frames > PocketTtsVoiceCloner::maxVoiceFrames) {
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                               std::to_string(PocketTtsVoiceCloner::maxVoiceFrames) + ")");
    }
    return frames;
}

}  // namespace

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const std::filesystem::path& file) {
    // The size is judged before reading, so an oversized file is refused unread.
    const ModelFile opened(file);
    voiceFileFrames(static_cast<std::int64_t>(opened.size()));
    const std::string data = opened.readAll(opened.size());
    const auto size = static_cast<std::int64_t>(data.size());
    // The frame count and the copy follow the length of what readAll returned, so that length is
    // validated here rather than trusted to match size().
    const std::int64_t frames = voiceFileFrames(size);
    // prompt holds size / 4 floats, and the memcpy covers exactly those, leaving any trailing
    // bytes of data uncopied.
    std::vector<float> prompt(static_cast<std::size_t>(size / 4));
    std::memcpy(prompt.data(), data.data(), prompt.size() * sizeof(float));
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(size / 1024) + " KB)");
    return PocketTtsVoiceData{std::move(prompt), frames, std::nullopt};
}

}  // namespace sonavera
