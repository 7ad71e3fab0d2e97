/*
 * Finds and decodes a session folder's record file. RecordPath joins the folder name and the
 * record's file name. readMetadata reads that file through the library's folder reader and passes
 * the bytes to decodeMetadata. decodeMetadata parses them as a Recording and checks that the
 * record names its own folder. Each outcome lands in a MetadataRead as missing, as failure text,
 * or as a recording.
 */
#include "KestovyRecordingStore/RecordingStoreRecordFile.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace kestovy {

namespace recordfile {

RecordPath::RecordPath(const std::string& folderName) {
    constexpr std::size_t nameLength = std::char_traits<char>::length(metadataFileName);
    // The path is kept in the fixed buffer only when folder name, slash and file name all fit.
    // Otherwise it goes to longer_ as an ordinary string.
    if (folderName.size() + 1 + nameLength <= joined_.size()) {
        std::memcpy(joined_.data(), folderName.data(), folderName.size());
        joined_[folderName.size()] = '/';
        std::memcpy(joined_.data() + folderName.size() + 1, metadataFileName, nameLength);
        length_ = folderName.size() + 1 + nameLength;
    } else {
        longer_ = folderName + '/' + metadataFileName;
    }
}

MetadataRead readMetadata(const host::FolderReader& root, const std::string& folderName,
                          std::optional<host::FileIdentity>* identity) {
    std::string bytes;
    try {
        // Opened without following links, so neither a symlinked session folder
        // nor a symlinked record leads outside the library.
        host::FileIdentity read;
        bytes = root.readFileAt(RecordPath(folderName).view(), maximumRecordByteCount, read);
        // The identity is written only when the caller asked for it and the read succeeded; a
        // failed read leaves it untouched.
        if (identity != nullptr) *identity = read;
    } catch (const host::FileSystemError& error) {
        MetadataRead result;
        // A missing file or folder marks the record missing rather than failed, so absence is told
        // apart from an unreadable record.
        if (error.errorNumber() == ENOENT || error.errorNumber() == ENOTDIR) {
            result.missing = true;
        } else {
            result.failure = error.what();
        }
        return result;
    }
    return decodeMetadata(bytes, folderName);
}

MetadataRead decodeMetadata(std::string_view bytes, const std::string& folderName) {
    MetadataRead result;
    try {
        Recording recording = KestovyJSON::makeDecoder().decode<Recording>(bytes);
        // A record naming another session would send its writers into that
        // session's folder.
        if (recording.sessionID != folderName) {
            result.failure = "the record's sessionID \"" + recording.sessionID
                + "\" does not match its folder name \"" + folderName + "\"";
            return result;
        }
        result.recording = std::move(recording);
    } catch (const std::exception& error) {
        // Any decoding error's text becomes the failure, and recording is left unset.
        result.failure = error.what();
    }
    return result;
}

}  // namespace recordfile

}  // namespace kestovy
