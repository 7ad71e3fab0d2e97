/*
 * Builds the "recordings.list" response as a short per-request head plus a records' part kept
 * between calls. The records' part is reused whole when the same snapshot object comes back and no
 * zone-dependent line is stale. Otherwise it is rebuilt, copying unchanged records' bytes out of
 * the old part by offset and length and encoding only the rest. lines_ maps each session to its
 * slice of records_, so the two are always replaced together under lock_.
 */
#include "KestovyCLIBridge/KestovyCLIRecordingListCache.hpp"

#include "Host/Time/TimeZone.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

KestovyCLIResponse KestovyCLIRecordingListCache::response(std::int64_t id,
                                                         const std::shared_ptr<const RecordingListSnapshot>& listing) {
    // The response record's keys in the encoder's sorted order: "id", "jsonrpc", "result".
    char number[24];
    // Twenty-four bytes hold any int64 in decimal (at most 20 characters); an id of -12 makes the
    // head begin `{"id":-12,`.
    const auto end = std::to_chars(number, number + sizeof number, id).ptr;
    std::string head = R"({"id":)";
    head.append(number, end);
    head.append(R"(,"jsonrpc":")").append(cli::kestovyCLIJSONRPCVersion).append(R"(","result":)");

    std::string zone;  // the current zone, asked once and only when a default title is shown
    const auto currentZone = [&zone]() -> const std::string& {
        if (zone.empty()) zone = host::TimeZone::current().identifier();
        return zone;
    };
    std::lock_guard guard(lock_);
    // Reuse needs the very same snapshot object, not an equal one; an empty listedZone_ means no
    // record depends on the zone, so the zone is not even queried.
    if (records_ && listed_.lock() == listing && (listedZone_.empty() || listedZone_ == currentZone())) {
        return {std::move(head), records_};
    }

    // Each record's wire form found or made first, so the records' part is written into
    // memory of its final size: a large library's list is megabytes, and growing it step
    // by step would copy it again at each step.
    const std::vector<std::shared_ptr<const Recording>>& sessions = listing->sessions;
    struct Source {
        const Line* kept = nullptr;  // else `encoded`
        std::string encoded;
        bool zoned = false;
    };
    std::vector<Source> sources(sessions.size());
    constexpr std::string_view opening = R"({"recordings":[)";
    constexpr std::string_view closing = "]}}";
    // One byte per session covers the n-1 commas: three records of 100, 200 and 300 bytes reserve
    // 15+3+600+3 = 621 bytes for the 620 written.
    std::size_t size = opening.size() + sessions.size() + closing.size();
    bool anyZoned = false;
    for (std::size_t index = 0; index < sessions.size(); ++index) {
        const Recording& recording = *sessions[index];
        Source& source = sources[index];
        // A line is reused only while the store hands out the same Recording object for that
        // session and, when it shows the default title, while the zone is unchanged.
        if (const auto found = lines_.find(recording.sessionID);
            found != lines_.end() && found->second.version.lock() == sessions[index] &&
            (!found->second.zoned || listedZone_ == currentZone())) {
            source.kept = &found->second;
            source.zoned = found->second.zoned;
            size += found->second.length;
        } else {
            source.zoned = !recording.effectiveTitle();
            source.encoded =
                KestovyJSON::makeEncoder(false).encode(cli::KestovyCLIWireMapper::recordingMetadata(recording));
            size += source.encoded.size();
        }
        anyZoned = anyZoned || source.zoned;
    }

    auto records = std::make_shared<std::string>();
    records->reserve(size);
    records->append(opening);
    std::unordered_map<std::string, Line> lines;
    lines.reserve(sessions.size());
    for (std::size_t index = 0; index < sessions.size(); ++index) {
        if (index > 0) records->push_back(',');
        const Source& source = sources[index];
        Line line{sessions[index], source.zoned, records->size(), 0};
        if (source.kept != nullptr) {
            // This reads the old records_ through the old lines_, which is why both are replaced
            // only after this loop ends.
            records->append(*records_, source.kept->offset, source.kept->length);
        } else {
            records->append(source.encoded);
        }
        line.length = records->size() - line.offset;
        lines.insert_or_assign(sessions[index]->sessionID, std::move(line));
    }
    records->append(closing);

    records_ = std::move(records);
    lines_ = std::move(lines);
    listed_ = listing;
    // The zone is kept only when some line shows a default title, so a list without one never
    // triggers a zone query on later calls.
    listedZone_ = anyZoned ? currentZone() : std::string();
    return {std::move(head), records_};
}

}  // namespace kestovy
