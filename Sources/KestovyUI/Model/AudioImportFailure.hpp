#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovy {

// A failed import of an audio file, as the library window tells it: in Japanese, with
// the file's name and, where the file itself was refused, which files can be imported.
struct AudioImportFailure {
    std::uint64_t serial = 0;  // one per failure, so a dismissed notice does not hide the next
    std::string message;

    friend bool operator==(const AudioImportFailure&, const AudioImportFailure&) = default;
};

inline constexpr std::string_view audioImportFailureTitle = "音声を読み込めませんでした";
inline constexpr std::string_view importableAudioFormats = "読み込めるのはWAV形式（.wav）の音声ファイルだけです。";

// The message for `error`, thrown by an import of `source`.
std::string audioImportFailureMessage(const std::filesystem::path& source, const std::exception_ptr& error);

}  // namespace kestovy
