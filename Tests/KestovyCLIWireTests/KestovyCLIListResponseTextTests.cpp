/*
 * Checks that KestovyCLIListResponseText::printedResult returns a view of the result's bytes taken
 * straight from a response line only when those bytes equal what decoding and encoding again would
 * print, and returns nothing otherwise. The first test builds lines with the renderer itself over
 * many titles, durations and ids, and compares the view with both the decode-then-encode text and
 * a direct encoding of the list. The second test starts from one canonical line and makes variants
 * that differ only in form. It expects printedResult to refuse every one of them, and checks that
 * those marked as decoding are still taken by the full decoder.
 */
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIListResponseText.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace kestovy::cli;
using ListResponse = KestovyCLIJSONRPCResponse<KestovyCLIRecordingsListResult>;

// Wraps the result in an envelope with jsonrpc "2.0", the given id and no error, so the line has
// the same shape as a real list response.
std::string responseLine(std::int64_t id, KestovyCLIRecordingsListResult result) {
    return KestovyCLIJSONRenderer::encode(ListResponse{"2.0", id, std::move(result), std::nullopt}, false);
}

// What the command prints without the check: the decoded result, encoded again.
std::string printedAfterDecoding(const std::string& line) {
    // Dereferences the decoded result without a check, so every line passed here must decode to a
    // response that carries a result.
    return KestovyCLIJSONRenderer::encodeToString(
        *KestovyCLIWireCodec::decodeResponseLine<ListResponse>(line).result, false);
}

// Id, timestamps and status are fixed, so across the records in a list only the title and the
// duration vary.
KestovyCLIRecordingMetadata record(std::optional<std::string> title, std::optional<double> duration) {
    return {"20250101-000000-AAAAAAAA", std::move(title), "2025-01-02T03:04:05Z", "2025-01-02T03:05:00Z", "ready",
            duration};
}

// Whatever the encoder writes is taken, and the bytes handed back are exactly what
// decoding and encoding again would print: text the encoder escapes or leaves alone,
// numbers in each of its forms, members left out.
TEST(KestovyCLIListResponseText, TheEncodersOwnResponseIsThePrintedResult) {
    // The loop stops before 0x20, so this holds all 32 control bytes, and DEL is added after them.
    std::string everyControl;
    for (char c = 0; c < 0x20; ++c) everyControl.push_back(c);
    everyControl += '\x7f';
    // Puts multibyte characters after 300 ASCII bytes, far from the start of the string.
    std::string longTitle(300, 'x');
    longTitle += "会議";
    const std::vector<std::optional<std::string>> titles = {
        std::nullopt, "", "Weekly sync", "1月4日 13:13の録音", "emoji 🎙️ and é", everyControl,
        R"(quote " backslash \ slash / )", "line\u2028separator", longTitle};
    const std::vector<std::optional<double>> durations = {
        std::nullopt, 0.0, -0.0, 1800.0, 12.5, 0.1, 1e-7, 1e21, 123456789012345678.0, 5e-324,
        std::numeric_limits<double>::max()};
    // 9 titles times 11 durations gives 99 records in one list.
    KestovyCLIRecordingsListResult result;
    for (const auto& title : titles) {
        for (const auto& duration : durations) result.recordings.push_back(record(title, duration));
    }
    // Each of the two lists, empty and 99 records, is sent with each of three ids, including a
    // negative id and the int64 maximum, so six lines are checked.
    for (const KestovyCLIRecordingsListResult& list : {KestovyCLIRecordingsListResult{}, result}) {
        for (const std::int64_t id : {std::int64_t{1}, std::int64_t{-3}, std::numeric_limits<std::int64_t>::max()}) {
            const std::string line = responseLine(id, list);
            // printed views bytes inside line, which stays alive until the loop body ends.
            const std::optional<std::string_view> printed = KestovyCLIListResponseText::printedResult(line, id);
            ASSERT_TRUE(printed) << line.substr(0, 300);
            EXPECT_EQ(*printed, printedAfterDecoding(line));
            // Also equal to encoding the list directly, so decoding then encoding loses nothing
            // from these records.
            EXPECT_EQ(*printed, KestovyCLIJSONRenderer::encodeToString(list, false));
        }
    }
}

// Other forms of the same response, which decode to the same records, are left to
// the full reading: their bytes are not what the command prints.
TEST(KestovyCLIListResponseText, AnyOtherFormIsLeftToTheFullReading) {
    // The pieces follow the order the encoder writes: envelope keys id, jsonrpc, result, and
    // record keys sorted by name.
    const std::string head = R"({"id":7,"jsonrpc":"2.0","result":{"recordings":[)";
    const std::string tail = "]}}";
    const std::string dates = R"("created_at":"2025-01-02T03:04:05Z",)";
    const std::string rest = R"("id":"S1","status":"ready","updated_at":"2025-01-02T03:05:00Z")";
    // Cuts rest just before "updated_at", keeping the comma after status, so the title lands
    // between status and updated_at as the sorted order needs.
    const auto withTitle = [&](const std::string& title) {
        return head + "{" + dates + rest.substr(0, rest.find(R"("updated_at")")) + R"("title":)" + title +
               R"(,"updated_at":"2025-01-02T03:05:00Z"})" + tail;
    };
    // Duration sorts after created_at and before id, so it is inserted between dates and rest.
    const auto withDuration = [&](const std::string& duration) {
        return head + "{" + dates + R"("duration":)" + duration + "," + rest + "}" + tail;
    };
    const std::string canonical = head + "{" + dates + rest + "}" + tail;
    // The canonical line must be accepted, so each refusal below comes from that case's single
    // change.
    ASSERT_TRUE(KestovyCLIListResponseText::printedResult(canonical, 7));

    const struct {
        const char* what;
        std::string line;
        bool decodes;  // the full reading still takes it
    } cases[] = {
        {"another request's id", R"({"id":8)" + canonical.substr(6), true},
        {"white space", head + "{" + dates + rest + "} " + tail, true},
        {"a trailing carriage return", canonical + "\r", true},
        {"envelope keys in another order", R"({"jsonrpc":"2.0","id":7,"result":{"recordings":[{)" + dates + rest +
                                               "}" + tail,
         true},
        {"an extra envelope key", R"({"error":null,)" + canonical.substr(1), true},
        {"an unknown member", head + "{" + dates + R"("extra":1,)" + rest + "}" + tail, true},
        {"members out of order", head + "{" + rest + "," + dates.substr(0, dates.size() - 1) + "}" + tail, true},
        {"a repeated member", head + "{" + dates + dates + rest + "}" + tail, true},
        {"a null title", withTitle("null"), true},
        {"an escaped slash", withTitle(R"("a\/b")"), true},
        {"an escaped letter", withTitle(R"("\u00e9")"), true},
        {"an escaped surrogate pair", withTitle(R"("\ud83c\udf99")"), true},
        {"upper-case hex", withTitle(R"("\u001F")"), true},
        {"a long escape of a short one", withTitle(R"("\u000a")"), true},
        {"a whole-number duration", withDuration("1800"), true},
        {"an exponent the encoder does not write", withDuration("1.8e3"), true},
        {"trailing zeros", withDuration("12.50"), true},
        {"a missing required member", head + R"({"id":"S1","status":"ready"})" + tail, false},
        {"a title of the wrong type", withTitle("5"), false},
        {"a raw control character", withTitle("\"a\tb\""), false},
        {"invalid UTF-8", withTitle("\"\xC3\x28\""), false},
        {"an overlong form", withTitle("\"a\xC0\xAF\""), false},
        {"a surrogate", withTitle("\"\xED\xA0\x80\""), false},
        {"a scalar above U+10FFFF", withTitle("\"\xF4\x90\x80\x80\""), false},
        {"a sequence cut by the quote", withTitle("\"\xE6\x97\""), false},
        {"a lone continuation byte", withTitle("\"0123456789abcdef\x80\""), false},
        {"invalid UTF-8 in another member", head + R"({"created_at":"2025\xFF",)" + rest + "}" + tail, false},
        {"a trailing comma", head + "{" + dates + rest + "}," + tail, false},
        {"a truncated line", canonical.substr(0, canonical.size() - 1), false},
        {"an error response", R"({"error":{"code":-32603,"message":"x"},"id":7,"jsonrpc":"2.0"})", false},
        {"a notification", R"({"jsonrpc":"2.0","method":"transcribe.progress","params":{"phase":"x"}})", false},
        {"an empty line", "", false},
    };
    // Every case must be refused by printedResult.
    for (const auto& c : cases) {
        EXPECT_FALSE(KestovyCLIListResponseText::printedResult(c.line, 7)) << c.what;
        // For the cases that still decode, the refusal cannot come from bad input alone; the full
        // decoder must take them without throwing.
        if (c.decodes) {
            EXPECT_NO_THROW(KestovyCLIWireCodec::decodeResponseLine<ListResponse>(c.line)) << c.what;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
