#pragma once

// Private to the M4A export, the playback mix and the transcoder.

#include <filesystem>

namespace kestovy::audioio_detail {

// A hidden file beside `destination` ("." + name + "." + UUID + ".tmp.m4a") that
// becomes the destination only when complete, so a failed write never leaves a
// half-written destination. Removed on every way out unless placed.
class ReplacementAudioFile {
public:
    explicit ReplacementAudioFile(const std::filesystem::path& destination);
    ~ReplacementAudioFile();
    ReplacementAudioFile(const ReplacementAudioFile&) = delete;
    ReplacementAudioFile& operator=(const ReplacementAudioFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // Renames the file over the destination (replacing a file or symlink there, never
    // writing through it) or into its place. Throws host::FileSystemError.
    void place();

private:
    std::filesystem::path destination_;
    std::filesystem::path path_;
    bool placed_ = false;
};

}  // namespace kestovy::audioio_detail
