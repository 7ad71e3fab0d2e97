#pragma once

// The wire form of each listed record, kept per record version (private to this
// module): a listing of an unchanged library encodes nothing and formats no title.

#include "KestovyCore/Recording.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestovy {

class KestovyCLIRecordingListCache {
public:
    // The whole "recordings.list" response for `sessions`, newest first as given,
    // byte for byte what encoding the list result record gives (the client checks for
    // this form and then prints the result's bytes as they are). A record's wire form
    // is made again when the store gives another version of it (any write), and one
    // that shows its default title also when the machine's zone changed. Thread-safe.
    std::string response(std::int64_t id, const std::vector<std::shared_ptr<const Recording>>& sessions);

private:
    struct Line {
        std::weak_ptr<const Recording> version;
        std::string zone;  // empty: the line does not depend on it
        std::string json;
    };

    std::mutex lock_;
    std::unordered_map<std::string, Line> lines_;  // by session identifier
};

}  // namespace kestovy
