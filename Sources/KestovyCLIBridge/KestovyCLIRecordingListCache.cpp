#include "KestovyCLIBridge/KestovyCLIRecordingListCache.hpp"

#include "Host/Time/TimeZone.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"
#include "KestovyCore/KestovyJSON.hpp"

#include <charconv>

namespace kestovy {

std::string KestovyCLIRecordingListCache::response(std::int64_t id,
                                                   const std::vector<std::shared_ptr<const Recording>>& sessions) {
    // The response record's keys in the encoder's sorted order: "id", "jsonrpc", "result".
    char number[24];
    const auto end = std::to_chars(number, number + sizeof number, id).ptr;
    std::string response = R"({"id":)";
    response.append(number, end);
    response.append(R"(,"jsonrpc":")").append(cli::kestovyCLIJSONRPCVersion).append(R"(","result":{"recordings":[)");

    std::string zone;  // the current zone, asked once and only when a default title is shown
    const auto currentZone = [&zone]() -> const std::string& {
        if (zone.empty()) zone = host::TimeZone::current().identifier();
        return zone;
    };
    std::lock_guard guard(lock_);
    // Each line brought up to date first, so the response is written into memory of
    // its final size: a large library's list is megabytes, and growing it step by step
    // would copy it again at each step.
    std::vector<const Line*> current;
    current.reserve(sessions.size());
    std::size_t size = response.size() + sessions.size() + 3;
    for (const std::shared_ptr<const Recording>& recording : sessions) {
        Line& line = lines_[recording->sessionID];
        const bool upToDate =
            line.version.lock() == recording && (line.zone.empty() || line.zone == currentZone());
        if (!upToDate) {
            const bool defaultTitle = !recording->effectiveTitle();
            line.version = recording;
            line.zone = defaultTitle ? currentZone() : std::string();
            line.json = KestovyJSON::makeEncoder(false).encode(cli::KestovyCLIWireMapper::recordingMetadata(*recording));
        }
        size += line.json.size();
        current.push_back(&line);
    }
    response.reserve(size);
    bool first = true;
    for (const Line* line : current) {
        if (!first) response.push_back(',');
        first = false;
        response.append(line->json);
    }
    response.append("]}}");
    // Sessions that left the library leave the cache once they are as many as the rest.
    if (lines_.size() > 2 * sessions.size() + 16) {
        std::unordered_map<std::string, Line> kept;
        for (const std::shared_ptr<const Recording>& recording : sessions) {
            if (auto found = lines_.find(recording->sessionID); found != lines_.end()) {
                kept.insert(lines_.extract(found));
            }
        }
        lines_ = std::move(kept);
    }
    return response;
}

}  // namespace kestovy
