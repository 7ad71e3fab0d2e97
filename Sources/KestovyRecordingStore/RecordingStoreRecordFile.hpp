#pragma once

// The record file of a session folder, as the store's operations and its listing
// read it (private to this module).

#include "Host/FileSystem/FileSystem.hpp"
#include "KestovyCore/Recording.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy::recordfile {

inline constexpr const char* metadataFileName = "metadata.json";
// Far above any real record (a 24-hour session with one-second level profiles for
// four tracks is about 74 MB), low enough that one damaged record cannot take the
// memory of a small machine.
inline constexpr std::uintmax_t maximumRecordByteCount = std::uintmax_t{256} << 20;
// The record files whose decoded records listings remember, in total.
inline constexpr std::uintmax_t maximumListedRecordBytes = std::uintmax_t{64} << 20;

// Whether a record file of this identity, read at a time whose second before is
// `settledBefore` (nanoseconds since 1970), was settled then: written before it, by the
// later of its two times, as a program that restores a modification time (a copy, an
// archive unpacked) cannot make a fresh write look settled.
inline bool isSettled(const host::FileIdentity& identity, std::int64_t settledBefore) {
    return std::max(identity.modifiedNanoseconds, identity.changedNanoseconds) < settledBefore;
}

// One session folder's record as read from disk: a record, or why there is none.
struct MetadataRead {
    std::optional<Recording> recording;
    bool missing = false;
    std::string failure;
};

// "<folder>/metadata.json", joined on the stack when it fits: a listing joins thousands.
class RecordPath {
public:
    explicit RecordPath(const std::string& folderName);
    RecordPath(const RecordPath&) = delete;
    RecordPath& operator=(const RecordPath&) = delete;
    std::string_view view() const noexcept { return longer_.empty() ? std::string_view(joined_.data(), length_) : longer_; }

private:
    std::array<char, 256> joined_;
    std::size_t length_ = 0;
    std::string longer_;
};

// `identity`, when given, receives the identity of the record file read (when one was).
MetadataRead readMetadata(const host::FolderReader& root, const std::string& folderName,
                          std::optional<host::FileIdentity>* identity = nullptr);
// The record in a record file's bytes, as readMetadata takes them.
MetadataRead decodeMetadata(std::string_view bytes, const std::string& folderName);

}  // namespace kestovy::recordfile
