// The request bridge over a real store in a temporary folder.

#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"

#include "Host/Time/Date.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingImport/RecordingArtifactChannel.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "Support/ScopedTimeZone.hpp"
#include "Support/TempDirectory.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIListResponseText.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovy::test {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

class RequestBridgeTest : public ::testing::Test {
protected:
    // Only Downloads is made; the store's folder is left absent, which the status test relies on
    // to see a request create it.
    RequestBridgeTest() : store_(std::make_shared<RecordingStore>(dir_ / "Recordings")) {
        fs::create_directories(downloads());
    }

    fs::path downloads() const { return dir_ / "Downloads"; }

    // The list reply for the store's library as it is now, encoded as the client prints it.
    std::string expectedList(std::int64_t id) {
        cli::KestovyCLIRecordingsListResult result;
        for (const Recording& recording : store_->list().sessions) {
            result.recordings.push_back(cli::KestovyCLIWireMapper::recordingMetadata(recording));
        }
        return KestovyJSON::makeEncoder(false).encode(cli::KestovyCLIJSONRPCResponse<cli::KestovyCLIRecordingsListResult>{
            "2.0", id, std::move(result), std::nullopt});
    }

    // Fills only the folder lists a test left unset, so options passed in keep their own; both
    // lists default to Downloads alone.
    KestovyCLIRequestBridge makeBridge(KestovyCLIRequestBridge::Options options = {}) {
        if (!options.allowedCLIOutputDirectories) options.allowedCLIOutputDirectories = {{downloads()}};
        if (!options.allowedCLISourceAudioDirectories) options.allowedCLISourceAudioDirectories = {{downloads()}};
        return KestovyCLIRequestBridge(store_, std::move(options));
    }

    // Builds a new bridge for every line, so between asks the only state carried over is what the
    // store holds on disk.
    json ask(const std::string& line) { return json::parse(makeBridge().handleRequest(line)); }

    Recording createSession(const std::string& id, double createdAt = 1'700'000'000) {
        return store_->create(id, RecordingStatus::ready, RecordingStorageLocation::local, host::Date(createdAt));
    }

    // A session whose record names a transcript and a summary written beside it.
    void createSessionWithDocuments(const std::string& id) {
        createSession(id);
        TranscriptDocument transcript;
        transcript.sessionID = id;
        transcript.createdAt = host::Date(1'700'000'000);
        transcript.hasFullTimeline = true;
        TranscriptSegment segment;
        segment.id = "s1";
        segment.channelID = "mic";
        segment.startTime = 1;
        segment.endTime = 2;
        segment.text = "こんにちは";
        transcript.segments.push_back(segment);
        // The documents are written at the store's artifact locations and encoded with the same
        // encoder the application uses, so the bridge can decode them.
        writeFile(store_->artifactURL(id, "transcript.json"), KestovyJSON::makeEncoder(true).encode(transcript));
        RecordingSummaryDocument summary;
        summary.sessionID = id;
        summary.final.markdown = "# 要約";
        writeFile(store_->artifactURL(id, "summary.json"), KestovyJSON::makeEncoder(true).encode(summary));
        // The files alone are not enough: the record must name them, and removing transcript.json
        // later makes get fail with that name, so get reads what the record names.
        store_->update(id, host::Date(1'700'000'100), [](Recording& recording) {
            recording.artifacts.transcript = RecordingTranscriptArtifacts{"transcript.json", host::Date(1'700'000'000)};
            recording.artifacts.summary = RecordingSummaryArtifacts{"summary.json", host::Date(1'700'000'000)};
        });
    }

    // `frames` of 16-bit mono PCM at 8 kHz (one second by default).
    static void writeWAV(const fs::path& path, std::uint32_t frames = 8000) {
        const std::uint32_t rate = 8000, dataSize = frames * 2;
        std::string bytes = "RIFF";
        auto u32 = [&bytes](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        auto u16 = [&bytes](std::uint16_t v) {
            bytes.push_back(static_cast<char>(v & 0xFF));
            bytes.push_back(static_cast<char>(v >> 8));
        };
        u32(36 + dataSize);
        bytes += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        bytes += "data";
        u32(dataSize);
        // Samples ramp 0, 800, …, 31200 and repeat every 40 frames, so the audio is not silent.
        for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>((i % 40) * 800));
        writeFile(path, bytes);
    }

    // Builds the whole reply object, so tests compare every field, including the id and
    // "data.reason", in one equality.
    static json error(std::int64_t id, std::int64_t code, const std::string& message, const std::string& reason) {
        return {{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", code}, {"message", message}, {"data", {{"reason", reason}}}}}};
    }

    TempDirectory dir_;
    std::shared_ptr<RecordingStore> store_;
};

// None of these lines carries a usable integer id and a string method: "1" is a string and 1.5 not
// an integer. With no id to echo, every reply uses 0 and the internal error code of JSON-RPC.
TEST_F(RequestBridgeTest, LinesThatAreNotRequestsAreInternalErrorsWithIdZero) {
    for (const std::string line : {"", "garbage", "[1,2]", "42", R"({"method":"hello"})",
                                   R"({"id":"1","method":"hello"})", R"({"id":1.5,"method":"hello"})",
                                   R"({"id":1,"method":7})"}) {
        const json response = ask(line);
        EXPECT_EQ(response["id"], 0) << line;
        EXPECT_EQ(response["error"]["code"], -32603) << line;
        EXPECT_EQ(response["error"]["data"]["reason"], "protocol") << line;
        EXPECT_FALSE(response["error"]["message"].get<std::string>().empty()) << line;
    }
}

// Case and surrounding spaces matter: "HELLO" and "hello " are refused with the method-not-found
// code, the name quoted as sent.
TEST_F(RequestBridgeTest, MethodNamesAreMatchedExactly) {
    for (const std::string method : {"HELLO", "hello ", "recordings.List", "nope"}) {
        EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":9,"method":")" + method + R"("})"),
                  error(9, -32601, "Unknown method: " + method, "protocol"));
    }
}

// The request's "params" and its "jsonrpc" of "1.0" are ignored and the reply still says "2.0";
// unset versions are left out, so the default bridge answers an empty result.
TEST_F(RequestBridgeTest, HelloReportsTheVersionsWhateverTheParameters) {
    KestovyCLIRequestBridge::Options options;
    options.appVersion = "1.2.3";
    options.appBuild = "45";
    const auto bridge = makeBridge(std::move(options));
    EXPECT_EQ(json::parse(bridge.handleRequest(R"({"id":3,"method":"hello","params":[1],"jsonrpc":"1.0"})")),
              json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"app_build":"45","app_version":"1.2.3"}})"));
    EXPECT_EQ(ask(R"({"id":4,"method":"hello"})"), json::parse(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
}

TEST_F(RequestBridgeTest, StatusCreatesTheLibraryAndCountsReadableSessions) {
    EXPECT_FALSE(fs::exists(dir_ / "Recordings"));
    KestovyCLIRequestBridge::Options options;
    options.appVersion = "1.0";
    // The provider's three values fill the three permission keys in that order.
    options.permissionStatusProvider = [] {
        return cli::KestovyCLIPermissionStatus{"granted", "authorized", "ready"};
    };
    const auto bridge = makeBridge(std::move(options));
    json response = json::parse(bridge.handleRequest(R"({"id":1,"method":"status"})"));
    EXPECT_EQ(response["result"]["recording_count"], 0);
    EXPECT_EQ(response["result"]["recordings_directory"], (dir_ / "Recordings").string());
    EXPECT_EQ(response["result"]["permissions"],
              json::parse(R"({"microphone":"granted","speech_recognition":"authorized","system_audio_capture":"ready"})"));
    EXPECT_TRUE(fs::is_directory(dir_ / "Recordings"));

    createSession("20250101-000000-AAAAAAAA");
    // Only folders holding a record count, so this folder leaves the count at 1.
    fs::create_directories(dir_ / "Recordings" / "broken");  // a folder without a record is not counted
    response = json::parse(bridge.handleRequest(R"({"id":2,"method":"status"})"));
    EXPECT_EQ(response["result"]["recording_count"], 1);
    EXPECT_EQ(response["result"]["app_version"], "1.0");
    // The build was never set here, so the key is left out rather than sent empty.
    EXPECT_FALSE(response["result"].contains("app_build"));
}

// Newest first is by creation time: BBBBBBBB, created 100,000,000 seconds later, comes first, and
// "limit" in params changes nothing.
TEST_F(RequestBridgeTest, ListGivesEverySessionNewestFirstAndIgnoresParams) {
    createSession("20250101-000000-AAAAAAAA", 1'700'000'000);
    createSession("20250102-000000-BBBBBBBB", 1'800'000'000);
    const json response = ask(R"({"jsonrpc":"2.0","id":5,"method":"recordings.list","params":{"limit":1}})");
    ASSERT_EQ(response["result"]["recordings"].size(), 2u);
    EXPECT_EQ(response["result"]["recordings"][0]["id"], "20250102-000000-BBBBBBBB");
    EXPECT_EQ(response["result"]["recordings"][1]["id"], "20250101-000000-AAAAAAAA");
    EXPECT_EQ(response["result"]["recordings"][1]["status"], "ready");
    EXPECT_EQ(response["result"]["recordings"][1]["created_at"], "2023-11-14T22:13:20Z");
}

// The list is assembled from each record's kept wire form: byte for byte what
// encoding the result record gives, and it follows a change of a record, of the
// library and of the machine's zone (which the default titles are shown in).
TEST_F(RequestBridgeTest, ListIsTheEncodedResultAndFollowsRecordAndZoneChanges) {
    ScopedTimeZone zone("Asia/Tokyo");
    createSession("20250101-000000-AAAAAAAA", 1'700'000'000);
    createSession("20250102-000000-BBBBBBBB", 1'700'090'000);
    store_->update("20250102-000000-BBBBBBBB", host::Date(1'700'090'001), [](Recording& recording) {
        // Spaces, quotes, a slash, a backslash, a control character and a newline test that the
        // kept bytes escape exactly as the encoder does.
        recording.customTitle = " 会議 \"引用\" / \\ \u0001\n";
        recording.durationSeconds = 12.5;
    });
    const KestovyCLIRequestBridge bridge = makeBridge();
    const auto expected = [this](std::int64_t id) { return expectedList(id); };
    const auto list = [&bridge](std::int64_t id) {
        return bridge.handleRequest(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"recordings.list"})");
    };
    // A negative id must survive as sent into the kept bytes.
    const std::string tokyo = list(-3);
    EXPECT_EQ(tokyo, expected(-3));
    // The client prints the result's bytes as they came only when they are in this form.
    EXPECT_TRUE(cli::KestovyCLIListResponseText::printedResult(tokyo, -3));
    // With no custom title, the title is made from the creation time in the machine's zone; the
    // same session later shows a title nine hours earlier under UTC.
    EXPECT_EQ(json::parse(tokyo)["result"]["recordings"][1]["title"], "11月15日 7:13の録音");

    zone.set("UTC");
    EXPECT_EQ(json::parse(list(1))["result"]["recordings"][1]["title"], "11月14日 22:13の録音");
    // After the zone changes, the reply must be rebuilt rather than reused.
    EXPECT_EQ(list(1), expected(1));

    store_->update("20250101-000000-AAAAAAAA", host::Date(1'700'000'002),
                   [](Recording& recording) { recording.customTitle = "Renamed"; });
    createSession("20250103-000000-CCCCCCCC", 1'700'100'000);
    store_->deleteSession("20250102-000000-BBBBBBBB");
    // This id, 2^53 + 1, is beyond what a double holds exactly, so the byte comparison fails
    // unless the id is carried as an integer.
    EXPECT_EQ(list(9'007'199'254'740'993), expected(9'007'199'254'740'993));
    EXPECT_EQ(json::parse(list(2))["result"]["recordings"][1]["title"], "Renamed");
}

// A list of an unchanged library is sent from the bytes the previous one made, with
// the request's own id; a change made by another program (here a second store over the
// same folder) shows in the next list all the same.
TEST_F(RequestBridgeTest, AKeptListFollowsChangesMadeByAnotherProgram) {
    ScopedTimeZone zone("Asia/Tokyo");
    createSession("20250101-000000-AAAAAAAA", 1'700'000'000);
    createSession("20250102-000000-BBBBBBBB", 1'700'090'000);
    const KestovyCLIRequestBridge bridge = makeBridge();
    const auto line = [](std::int64_t id) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"recordings.list"})";
    };
    const auto expected = [this](std::int64_t id) { return expectedList(id); };

    // respond gives the reply with its shared part; the second request shares the first's buffer,
    // and joining it with id 22 matches a fresh encoding, so only the id differs between the two.
    const KestovyCLIResponse first = bridge.respond(line(1));
    const KestovyCLIResponse second = bridge.respond(line(22));
    ASSERT_TRUE(first.shared);
    EXPECT_EQ(second.shared, first.shared);  // not made again
    EXPECT_EQ(KestovyCLIResponse(second).joined(), expected(22));

    // A second store over the same folder stands for another program; the bridge's kept list must
    // still show its rename, new session and deletion.
    RecordingStore other(dir_ / "Recordings");
    other.update("20250101-000000-AAAAAAAA", host::Date(1'700'000'001),
                 [](Recording& recording) { recording.customTitle = "Renamed elsewhere"; });
    other.create("20250103-000000-CCCCCCCC", RecordingStatus::ready, RecordingStorageLocation::local,
                 host::Date(1'700'100'000));
    const std::string changed = bridge.handleRequest(line(3));
    EXPECT_EQ(changed, expected(3));
    EXPECT_EQ(json::parse(changed)["result"]["recordings"].size(), 3u);
    EXPECT_EQ(json::parse(changed)["result"]["recordings"][2]["title"], "Renamed elsewhere");

    other.deleteSession("20250103-000000-CCCCCCCC");
    const std::string removed = bridge.handleRequest(line(4));
    EXPECT_EQ(removed, expected(4));
    EXPECT_EQ(json::parse(removed)["result"]["recordings"].size(), 2u);
}

TEST_F(RequestBridgeTest, StoreFailuresThatListingDoesNotMapEscapeWithIdZero) {
    // A file where the library folder should be makes the store fail in a way these methods do not
    // map, so the failure comes back as a protocol error with id 0, not the request's 7.
    writeFile(dir_ / "Recordings", "not a folder");
    for (const std::string method : {"status", "recordings.list"}) {
        const json response = ask(R"({"id":7,"method":")" + method + R"("})");
        EXPECT_EQ(response["id"], 0);
        EXPECT_EQ(response["error"]["code"], -32603);
        EXPECT_EQ(response["error"]["data"]["reason"], "protocol");
    }
}

TEST_F(RequestBridgeTest, GetMapsTheRecordWithItsDocuments) {
    createSessionWithDocuments("20250101-000000-AAAAAAAA");
    // Documents named by the record are decoded into the reply, while keys with no value are left
    // out rather than sent as null.
    const json result = ask(R"({"jsonrpc":"2.0","id":2,"method":"recordings.get","params":{"id":"20250101-000000-AAAAAAAA"}})")["result"];
    EXPECT_EQ(result["metadata"]["id"], "20250101-000000-AAAAAAAA");
    EXPECT_EQ(result["transcript"]["segments"][0]["text"], "こんにちは");
    EXPECT_EQ(result["summary"]["markdown"], "# 要約");
    EXPECT_FALSE(result.contains("limited"));
    EXPECT_FALSE(result.contains("mic_clean_processing"));
}

TEST_F(RequestBridgeTest, GetFailuresAreNotFoundOrOperationErrors) {
    createSessionWithDocuments("20250101-000000-AAAAAAAA");
    fs::remove(dir_ / "Recordings/20250101-000000-AAAAAAAA/transcript.json");
    createSession("20250102-000000-BBBBBBBB");
    struct Case {
        std::string params;
        json expected;
    };
    // An unknown but valid id is "not_found"; an id such as ".." is refused as an invalid
    // operation; null params give an empty id, hence the message ending after the colon.
    const Case cases[] = {
        {R"({"id":"20250103-000000-CCCCCCCC"})", error(1, -32004, "20250103-000000-CCCCCCCC", "not_found")},
        {R"({"id":".."})", error(1, -32000, "Invalid session ID: ..", "operation")},
        {R"(null)", error(1, -32000, "Invalid session ID: ", "operation")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":)" + c.params + "}"), c.expected)
            << c.params;
    }
    // The record still names transcript.json after the file was removed, so get fails and says
    // which file.
    const json missing =
        ask(R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":{"id":"20250101-000000-AAAAAAAA"}})");
    EXPECT_EQ(missing["id"], 1);
    EXPECT_EQ(missing["error"]["code"], -32000);
    EXPECT_NE(missing["error"]["message"].get<std::string>().find("transcript.json"), std::string::npos);

    // Parameters that do not decode, or a request without "jsonrpc", never reach the handler.
    for (const std::string line : {R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":{"id":3}})",
                                   R"({"id":1,"method":"recordings.get","params":{"id":"x"}})"}) {
        EXPECT_EQ(ask(line)["error"]["code"], -32603) << line;
        EXPECT_EQ(ask(line)["id"], 0) << line;
    }
}

// A document in a session folder may be anything a crash or another program left:
// none of these may hold the request's thread or take the machine's memory. Each is
// refused at once, with the file named, and the next request is served.
TEST_F(RequestBridgeTest, GetRefusesDocumentsThatAreNotPlainFilesOfAReasonableSize) {
    createSessionWithDocuments("20250101-000000-AAAAAAAA");
    const fs::path folder = dir_ / "Recordings/20250101-000000-AAAAAAAA";
    writeFile(dir_ / "elsewhere.json", "{}");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        // A FIFO nobody writes: an open that waits for a writer never returns.
        {"fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        // Sparse: no disk used, but reading it whole would take the size in memory.
        {"sparse", [](const fs::path& path) {
             writeFile(path, "");
             // One byte over the store's limit, with no data written.
             fs::resize_file(path, RecordingStore::maximumDocumentByteCount + 1);
         }, "larger than the limit"},
        {"link", [this](const fs::path& path) { fs::create_symlink(dir_ / "elsewhere.json", path); },
         "Invalid recording-relative path"},
    };
    for (const char* document : {"transcript.json", "summary.json"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(document) + " " + c.name);
            const fs::path path = folder / document;
            // Each document is saved, replaced, then restored, so every case starts from a valid
            // pair and the final get can still succeed.
            const std::string saved = readFile(path);
            fs::remove(path);
            c.make(path);
            const json answer = ask(
                R"({"jsonrpc":"2.0","id":4,"method":"recordings.get","params":{"id":"20250101-000000-AAAAAAAA"}})");
            EXPECT_EQ(answer["error"]["code"], -32000);
            const std::string message = answer["error"]["message"].get<std::string>();
            EXPECT_NE(message.find(document), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            fs::remove(path);
            writeFile(path, saved);
        }
    }
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":5,"method":"recordings.get","params":{"id":"20250101-000000-AAAAAAAA"}})")
                  ["result"]["transcript"]["segments"][0]["text"],
              "こんにちは");
}

TEST_F(RequestBridgeTest, DeleteRemovesTheSessionOrSaysWhyNot) {
    createSession("20250101-000000-AAAAAAAA");
    createSession("20250102-000000-BBBBBBBB");
    // The protection makes the store treat this session as busy, so its deletion is refused as an
    // operation error with the operation named.
    store_->beginRecoveryProtection("20250102-000000-BBBBBBBB");
    auto request = [&](const std::string& id) {
        return ask(R"({"jsonrpc":"2.0","id":4,"method":"recordings.delete","params":{"id":")" + id + R"("}})");
    };
    EXPECT_EQ(request("20250101-000000-AAAAAAAA"),
              json::parse(R"({"jsonrpc":"2.0","id":4,"result":{"id":"20250101-000000-AAAAAAAA"}})"));
    EXPECT_FALSE(fs::exists(dir_ / "Recordings/20250101-000000-AAAAAAAA"));
    // A second delete of the removed session is "not_found", not a success.
    EXPECT_EQ(request("20250101-000000-AAAAAAAA"), error(4, -32004, "20250101-000000-AAAAAAAA", "not_found"));
    EXPECT_EQ(request("20250102-000000-BBBBBBBB"),
              error(4, -32000,
                    "Recording session already has an active operation (recording): 20250102-000000-BBBBBBBB",
                    "operation"));
    EXPECT_EQ(request(".."), error(4, -32000, "Invalid session ID: ..", "operation"));
}

TEST_F(RequestBridgeTest, OpenLibraryNeedsItsAction) {
    // Without an action the bridge has no window to open, so the request fails as an operation.
    EXPECT_EQ(ask(R"({"id":6,"method":"app.open_library"})"),
              error(6, -32000, "Recording library window is unavailable.", "operation"));
    int opened = 0;
    KestovyCLIRequestBridge::Options options;
    options.openLibraryAction = [&opened] { ++opened; };
    EXPECT_EQ(json::parse(makeBridge(std::move(options)).handleRequest(R"({"id":6,"method":"app.open_library"})")),
              json::parse(R"({"jsonrpc":"2.0","id":6,"result":{"opened":true,"window":"library"}})"));
    EXPECT_EQ(opened, 1);
}

TEST_F(RequestBridgeTest, ImportAndExportRefuseMissingOrUnsafeParameters) {
    writeFile(downloads() / "a.wav", "RIFF");
    fs::create_directories(dir_ / "elsewhere");
    writeFile(dir_ / "elsewhere/b.wav", "RIFF");
    struct Case {
        std::string request;
        json expected;
    };
    const std::string importHead = R"({"jsonrpc":"2.0","id":8,"method":"recordings.import")";
    const std::string exportHead = R"({"jsonrpc":"2.0","id":8,"method":"recordings.export")";
    // Parameter faults come back with the invalid-params code and "protocol". With channel "Mic"
    // and out_path "/x.wav", the answer names the channel, though "/x.wav" lies outside Downloads,
    // so the channel is judged first; session "S" is never looked up, since these cases stop at
    // the parameters.
    const Case cases[] = {
        {importHead + "}", error(8, -32602, "Missing import path.", "protocol")},
        {importHead + R"(,"params":{"path":""}})", error(8, -32602, "Missing import path.", "protocol")},
        {importHead + R"(,"params":{"path":"a.wav"}})", error(8, -32602, "Import source path must be absolute.", "protocol")},
        {importHead + R"(,"params":{"path":")" + (dir_ / "elsewhere/b.wav").string() + R"("}})",
         error(8, -32602, "Import source path must be inside an allowed CLI input directory.", "protocol")},
        {exportHead + "}", error(8, -32602, "Invalid export channel.", "protocol")},
        {exportHead + R"(,"params":{"session_id":"S","channel":"Mic","out_path":"/x.wav"}})",
         error(8, -32602, "Invalid export channel.", "protocol")},
        {exportHead + R"(,"params":{"session_id":"S","channel":"transcript","out_path":")" +
             (downloads() / "t.txt").string() + R"("}})",
         error(8, -32602, "Output file extension must be one of: json.", "protocol")},
        {exportHead + R"(,"params":{"session_id":"S","channel":"mic","out_path":")" + (downloads() / "t.json").string() +
             R"("}})",
         error(8, -32602, "Output file extension must be one of: caf, m4a, wav.", "protocol")},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.expected) << c.request;

    // A missing import source is the file system's error, an operation failure.
    const json missing = ask(importHead + R"(,"params":{"path":")" + (downloads() / "none.wav").string() + R"("}})");
    EXPECT_EQ(missing["error"]["code"], -32000);
    EXPECT_EQ(missing["error"]["data"]["reason"], "operation");
    // A "params" without "path" does not decode.
    EXPECT_EQ(ask(importHead + R"(,"params":{}})")["error"]["code"], -32603);
}

TEST_F(RequestBridgeTest, ImportThenExportThroughTheServices) {
    writeWAV(downloads() / "a.wav");
    const json imported = ask(R"({"jsonrpc":"2.0","id":1,"method":"recordings.import","params":{"path":")" +
                              (downloads() / "a.wav").string() + R"("}})");
    ASSERT_TRUE(imported.contains("result")) << imported;
    const std::string id = imported["result"]["id"];
    EXPECT_EQ(imported["result"]["status"], "ready");
    // The track was converted to ALAC after the import.
    EXPECT_TRUE(fs::exists(dir_ / "Recordings" / id / "mic.m4a"));

    auto exportRequest = [&](const std::string& channel, const fs::path& out, const std::string& extra = "") {
        return ask(R"({"jsonrpc":"2.0","id":2,"method":"recordings.export","params":{"session_id":")" + id +
                   R"(","channel":")" + channel + R"(","out_path":")" + out.string() + "\"" + extra + "}}");
    };
    // "mixed" is taken as the playback-mix channel, which an import of one track does not have,
    // hence "not_found" naming it.
    json exported = exportRequest("mixed", downloads() / "sub/");
    EXPECT_EQ(exported, error(2, -32004, id + ": playback-mix", "not_found"));
    exported = exportRequest("mic", downloads() / "out.wav");
    ASSERT_TRUE(exported.contains("result")) << exported;
    EXPECT_EQ(exported["result"]["channel"], "mic");
    EXPECT_EQ(exported["result"]["id"], id);
    EXPECT_EQ(exported["result"]["out_path"], (downloads() / "out.wav").string());
    EXPECT_EQ(exported["result"]["bytes_written"], static_cast<std::int64_t>(fs::file_size(downloads() / "out.wav")));

    // Without "overwrite", an existing destination is refused; with it, the same request succeeds.
    exported = exportRequest("mic", downloads() / "out.wav");
    EXPECT_EQ(exported, error(2, -32000,
                              "Recording import/export write failed: Destination already exists: " +
                                  (downloads() / "out.wav").string(),
                              "operation"));
    EXPECT_TRUE(exportRequest("mic", downloads() / "out.wav", R"(,"overwrite":true)").contains("result"));

    // A session the store is busy with refuses the export.
    store_->beginSessionOperation(id, RecordingStoreSessionOperation::transcribing);
    EXPECT_EQ(exportRequest("mic", downloads() / "again.wav")["error"]["code"], -32000);
    store_->endSessionOperation(id, RecordingStoreSessionOperation::transcribing);

    const std::string missing = "20250101-000000-AAAAAAAA";
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":2,"method":"recordings.export","params":{"session_id":")" + missing +
                  R"(","channel":"mic","out_path":")" + (downloads() / "x.wav").string() + R"("}})"),
              error(2, -32004, missing, "not_found"));
}

// The application lists the library again after each request that may have changed
// it, failed ones too; reads tell nobody.
TEST_F(RequestBridgeTest, RequestsThatMayChangeTheStoreAreAnnounced) {
    // An atomic counter, in case the callback runs on another thread than the test.
    std::atomic<int> changes = 0;
    KestovyCLIRequestBridge::Options options;
    options.storeChanged = [&] { ++changes; };
    const KestovyCLIRequestBridge bridge = makeBridge(std::move(options));
    writeWAV(downloads() / "a.wav");
    createSessionWithDocuments("20250101-000000-AAAAAAAA");
    // In the table below, every import, summarize and delete counts once, even the import of a
    // missing file, while reads, the export and an unparsable line count nothing.
    const std::string downloadsPath = downloads().string();
    const struct {
        std::string request;
        int changes;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"status"})", 0},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.list"})", 0},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.get","params":{"id":"20250101-000000-AAAAAAAA"}})", 0},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.export","params":{"session_id":"20250101-000000-AAAAAAAA","channel":"transcript","out_path":")" +
             downloadsPath + R"(/t.json"}})",
         0},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.import","params":{"path":")" + downloadsPath + R"(/a.wav"}})", 1},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.import","params":{"path":")" + downloadsPath +
             R"(/missing.wav"}})",
         1},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.summarize","params":{"session_id":"20250101-000000-AAAAAAAA","force":false}})",
         1},
        {R"({"jsonrpc":"2.0","id":1,"method":"recordings.delete","params":{"id":"20250101-000000-AAAAAAAA"}})", 1},
        {R"(not json)", 0},
    };
    for (const auto& c : cases) {
        // Counting the difference per request ties each announcement to the request that caused
        // it.
        const int before = changes;
        bridge.handleRequest(c.request);
        EXPECT_EQ(changes - before, c.changes) << c.request;
    }
}

TEST_F(RequestBridgeTest, AFailedImportIsAnOperationError) {
    writeFile(downloads() / "notes.txt", "not audio");
    const json response = ask(R"({"jsonrpc":"2.0","id":3,"method":"recordings.import","params":{"path":")" +
                              (downloads() / "notes.txt").string() + R"("}})");
    // The text file is refused for its extension, as an operation error.
    EXPECT_EQ(response, error(3, -32000, "Unsupported import format: txt", "operation"));
    // A WAV header with no samples after it is refused the same way, not a recording of nothing.
    writeWAV(downloads() / "empty.wav", 0);
    // Zero frames leave only the 44-byte header.
    ASSERT_EQ(fs::file_size(downloads() / "empty.wav"), 44u);
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":3,"method":"recordings.import","params":{"path":")" +
                  (downloads() / "empty.wav").string() + R"("}})"),
              error(3, -32000,
                    "Unsupported import format: the file holds no audio samples: " +
                        (downloads() / "empty.wav").string(),
                    "operation"));
    EXPECT_TRUE(store_->list().sessions.empty());
    // The folder exists but is empty, so no half-made session is left behind by either failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "Recordings"), fs::directory_iterator()), 0);
}

// The client refuses a channel name itself: its names must be the ones the
// application's parser takes, each giving the same channel.
TEST_F(RequestBridgeTest, TheClientsExportChannelNamesAreTheApplications) {
    // The application's channel names in case order, joined with ", ", must be exactly the
    // client's list of names.
    std::vector<std::string> canonical;
    for (const RecordingArtifactChannel channel : enumAllCases<RecordingArtifactChannel>()) {
        canonical.emplace_back(enumRawValue(channel));
    }
    std::string joined;
    for (const std::string& name : canonical) joined += (joined.empty() ? "" : ", ") + name;
    EXPECT_EQ(cli::KestovyCLIExportChannel::canonicalNames(), joined);

    // The words mix the accepted spellings with near misses in case, spacing and suffix; both
    // parsers must accept the same ones and, where they do, name the same channel.
    const std::vector<std::string> words = {"mic", "speaker", "mic-clean", "mic_clean", "playback-mix", "playback_mix",
                                            "mix", "mixed", "transcript", "transcript-speakers", "transcript_speakers",
                                            "transcript-speaker-labels", "transcript_speaker_labels", "summary",
                                            "all", "MIC", "Mix", " mic", "mic ", "", "transcript-speaker", "mic-cleaned"};
    for (const std::string& word : words) {
        const std::optional<RecordingArtifactChannel> channel = recordingArtifactChannelFromCLIValue(word);
        const std::optional<std::string_view> name = cli::KestovyCLIExportChannel::canonicalName(word);
        ASSERT_EQ(name.has_value(), channel.has_value()) << word;
        if (channel) {
            EXPECT_EQ(*name, enumRawValue(*channel)) << word;
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::test
