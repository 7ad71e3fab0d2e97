#pragma once

// The server writes the "recordings.list" response with the one encoder the command
// line prints with, so the result inside it is, byte for byte, the text the command
// prints. Confirming that is a single pass over the bytes, several times cheaper than
// decoding every record and encoding it again.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestovy::cli {

struct KestovyCLIListResponseText {
    KestovyCLIListResponseText() = delete;

    // The "result" member of `line` (a line without its "\n") when the line is the
    // success response to request `id` exactly as the encoder writes it:
    // `{"id":<id>,"jsonrpc":"2.0","result":{"recordings":[...]}}` without white space,
    // each record an object of KestovyCLIRecordingMetadata's members in byte order of
    // their keys (the optional ones may be absent, never null), strings valid UTF-8
    // with only the escapes the encoder writes, numbers as it prints them. The bytes
    // returned then equal the compact encoding of the decoded result. Any other line
    // (an error, a notification, another form of the same response) gives nullopt, and
    // the caller reads it in full.
    static std::optional<std::string_view> printedResult(std::string_view line, std::int64_t id);
};

}  // namespace kestovy::cli
