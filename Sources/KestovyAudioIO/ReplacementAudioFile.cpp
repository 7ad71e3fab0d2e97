/*
 * Holds a hidden, uniquely named sibling path for an audio file being written. place() renames it
 * over the destination and marks it placed; otherwise the destructor deletes the sibling.
 */
#include "KestovyAudioIO/ReplacementAudioFile.hpp"

#include "Host/Crypto/UUID.hpp"
#include "Host/FileSystem/FileSystem.hpp"

#include <cerrno>
#include <cstdio>

namespace kestovy::audioio_detail {

ReplacementAudioFile::ReplacementAudioFile(const std::filesystem::path& destination)
    : destination_(destination),
      path_(destination.parent_path() /
            ("." + destination.filename().string() + "." + host::UUID::random().uuidString() + ".tmp.m4a")) {}

ReplacementAudioFile::~ReplacementAudioFile() {
    if (placed_) {
        return;
    }
    try {
        // The no-follow check and removal act on the sibling entry itself, never on the target of
        // a symlink.
        if (host::fileExistsNoFollow(path_)) {
            host::removeItemNoFollow(path_);
        }
    } catch (...) {
        // Nothing more can be done for a file that will not go away.
    }
}

void ReplacementAudioFile::place() {
    if (std::rename(path_.c_str(), destination_.c_str()) != 0) {
        throw host::FileSystemError("move into place", destination_, errno);
    }
    placed_ = true;
}

}  // namespace kestovy::audioio_detail
