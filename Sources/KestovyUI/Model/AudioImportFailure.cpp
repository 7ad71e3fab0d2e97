/*
 * Turns a failed audio import into a Japanese sentence naming the file in corner brackets. It
 * rethrows the stored exception to recognize the import error's kinds and falls back to a generic
 * description for anything else.
 */
#include "KestovyUI/Model/AudioImportFailure.hpp"

#include "KestovyRecordingImport/RecordingImportExportError.hpp"
#include "KestovyUI/Model/RecordingOperationBookkeeping.hpp"

#include <algorithm>
#include <cctype>

namespace kestovy {

namespace {

bool hasWaveExtension(const std::filesystem::path& source) {
    // Lowercased so .WAV and .Wav count as WAV names too.
    std::string extension = source.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav";
}

}  // namespace

std::string audioImportFailureMessage(const std::filesystem::path& source, const std::exception_ptr& error) {
    const std::string name = "「" + source.filename().string() + "」";
    // A null exception pointer yields the bare failure sentence with no detail.
    if (!error) return name + "を読み込めませんでした。";
    try {
        std::rethrow_exception(error);
    } catch (const RecordingImportExportError& importError) {
        using Case = RecordingImportExportError::Case;
        switch (importError.errorCase()) {
            case Case::sourceNotFound: return name + "が見つかりません。";
            case Case::sourceIsDirectory: return name + "はフォルダです。" + std::string(importableAudioFormats);
            case Case::unsupportedFormat:
                // The name is judged first; a WAV name the reader refused is not audio it can read.
                if (!hasWaveExtension(source)) return name + "は読み込めない形式です。" + std::string(importableAudioFormats);
                return name + "を音声として読み取れませんでした。" + std::string(importableAudioFormats);
            // Other import cases, like every other exception type, fall through to the generic
            // text with the error's description.
            default: break;
        }
    } catch (...) {
    }
    return name + "を読み込めませんでした: " + RecordingOperationBookkeeping::failureDescription(error);
}

}  // namespace kestovy
