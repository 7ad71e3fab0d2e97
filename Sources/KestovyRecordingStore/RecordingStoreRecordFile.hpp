#pragma once

// The record file of a session folder, as the store's operations and its listing
// read it (private to this module).

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/Recording.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestovy::recordfile {

inline constexpr const char* metadataFileName = "metadata.json";
// Far above any real record (a 24-hour session with one-second level profiles for
// four tracks is about 74 MB), low enough that one damaged record cannot take the
// memory of a small machine.
inline constexpr std::uintmax_t maximumRecordByteCount = std::uintmax_t{256} << 20;
// The record files whose decoded records listings remember, in total.
inline constexpr std::uintmax_t maximumListedRecordBytes = std::uintmax_t{64} << 20;

// One session folder's record as read from disk: a record, or why there is none.
struct MetadataRead {
    std::optional<Recording> recording;
    bool missing = false;
    std::string failure;
};

// `identity`, when given, receives the identity of the record file read (when one was).
MetadataRead readMetadata(const host::FolderReader& root, const std::string& folderName,
                          std::optional<host::FileIdentity>* identity = nullptr);

}  // namespace kestovy::recordfile
