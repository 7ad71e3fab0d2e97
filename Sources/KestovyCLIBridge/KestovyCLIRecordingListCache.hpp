#pragma once

// The "recordings.list" response kept per listing (private to this module): a listing
// of an unchanged library encodes nothing, formats no title and copies no record; after
// a change only the records the store gives in another version are encoded again.

#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestovy {

struct RecordingListSnapshot;

class KestovyCLIRecordingListCache {
public:
    // The whole "recordings.list" response for `listing` (sessions newest first, as
    // given), byte for byte what encoding the list result record gives (the client
    // checks for this form and then prints the result's bytes as they are). The records'
    // part is shared with later responses for the same listing object, while no record
    // in it shows a default title or the machine's zone is still the one it was made
    // in. Thread-safe.
    KestovyCLIResponse response(std::int64_t id, const std::shared_ptr<const RecordingListSnapshot>& listing);

private:
    // A record's wire form within the records' part.
    struct Line {
        std::weak_ptr<const Recording> version;
        bool zoned = false;  // shows the default title, made in listedZone_
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    std::mutex lock_;
    std::weak_ptr<const RecordingListSnapshot> listed_;
    std::string listedZone_;  // empty: no line depends on it
    std::shared_ptr<const std::string> records_;  // `{"recordings":[...]}}`, the result and the response's end
    std::unordered_map<std::string, Line> lines_;  // by session identifier, the sessions of records_
};

}  // namespace kestovy
