/*
 * Drives the model-backed summary generator with a scripted language model that records each call
 * and answers through a callback. Chunk calls are told apart from final-composition calls by their
 * response-token limit of 420, so one script can answer both. The tests cover progress events, the
 * cap on chunks, shrinking and splitting when a prompt overflows the context, and partial results
 * after failures. They also cover empty replies, and how the default factory turns settings and
 * keychain entries into a working generator or an unavailable one with a reason.
 */
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "SummaryTestSupport.hpp"

#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/LanguageModel/LanguageModel.hpp"

#include <gtest/gtest.h>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using G = FoundationModelsMeetingSummaryGenerator;
using host::ScriptedLanguageModel;
using testing::segment;

constexpr const char* chunkReply = "KEY POINTS:\n- 予算の見直しを議論\nRISKS:\n- 納期の遅延";
constexpr const char* finalReply = "TITLE: 予算会議\nOVERVIEW:\n予算を見直した。\nDECISIONS:\n- 予算を承認";

// Chunk calls are recognized by their 420-token response limit; final calls ask for more.
bool isChunkCall(const ScriptedLanguageModel::Call& call) { return call.options.maximumResponseTokens == 420; }

// Segments whose lines are about 100 characters, so prompt sizes track the limits.
std::vector<TranscriptSegment> segmentsFrom(double start, int count) {
    std::vector<TranscriptSegment> out;
    // Each segment fills 9 seconds of a 10-second slot and repeats one letter 80 times, cycling
    // through the alphabet, so output can be traced back to its segment.
    for (int i = 0; i < count; ++i)
        out.push_back(segment(start + i * 10, start + i * 10 + 9, std::string(80, static_cast<char>('a' + i % 26))));
    return out;
}

std::vector<TranscriptSummaryChunk> chunks(int count, int segmentsEach = 3) {
    std::vector<TranscriptSummaryChunk> out;
    for (int i = 0; i < count; ++i) {
        auto segments = segmentsFrom(i * 100.0, segmentsEach);
        // Chunk i starts at i × 100 seconds, and its times run from its first segment's start to
        // its last segment's end.
        out.push_back({"chunk-" + std::to_string(i + 1), segments.front().startTime, segments.back().endTime,
                       segments});
    }
    return out;
}

// Keeps every progress event in order; the handler captures this, so the Recorded must outlive the
// run.
struct Recorded {
    std::vector<RecordingSummaryEvent> events;
    RecordingSummaryEventHandler handler() {
        return [this](const RecordingSummaryEvent& event) { events.push_back(event); };
    }
};

std::shared_ptr<ScriptedLanguageModel> answering() {
    return std::make_shared<ScriptedLanguageModel>(
        [](const ScriptedLanguageModel::Call& call, std::size_t) { return isChunkCall(call) ? chunkReply : finalReply; });
}

G generatorOver(std::shared_ptr<ScriptedLanguageModel> model) {
    // Production temperature, no endpoint note, and Japanese as the fixed language.
    return G(model, G::productionTemperature, std::nullopt, testing::fixedLanguage(std::string("ja")));
}

TEST(OnDeviceGenerator, ThreeChunksWholeDocument) {
    auto model = answering();
    Recorded recorded;
    const auto document = generatorOver(model).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(3),
                                                               host::Date{},
                                                               recorded.handler());
    using K = RecordingSummaryEvent::Kind;
    // One event per chunk with its position, then a single event for composing the final summary.
    EXPECT_EQ(recorded.events, (std::vector<RecordingSummaryEvent>{RecordingSummaryEvent::generatingChunks(1, 3),
                                                                   RecordingSummaryEvent::generatingChunks(2, 3),
                                                                   RecordingSummaryEvent::generatingChunks(3, 3),
                                                                   RecordingSummaryEvent::of(K::composingFinal)}));
    EXPECT_EQ(document.metadata.generatorName, "foundation-models");
    EXPECT_EQ(document.metadata.primaryLanguage, "ja");
    EXPECT_EQ(document.title, "予算会議");
    EXPECT_EQ(document.chunks.size(), 3U);
    EXPECT_EQ(document.diagnostics, std::vector<std::string>{"Foundation Models summary generated locally. "
                                                             "Grounding validation is applied after generation."});
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 4U);
    // Chunk calls use the production temperature of 0.15 with 420 tokens; the final call keeps
    // 0.15 and allows 700.
    EXPECT_EQ(calls[0].options, (host::LanguageModelOptions{0.15, 420}));
    EXPECT_EQ(calls[3].options, (host::LanguageModelOptions{0.15, 700}));
    EXPECT_EQ(calls[3].instructions, G::finalInstructions(std::string("ja")));
    EXPECT_EQ(calls[0].instructions, G::chunkInstructions(std::string("ja")));
    auto retry = std::dynamic_pointer_cast<const G>(generatorOver(model).qualityRetryGenerator());
    ASSERT_TRUE(retry);
    // The retry generator uses a higher temperature, 0.45.
    EXPECT_EQ(retry->temperature(), 0.45);
}

TEST(OnDeviceGenerator, FiveChunksArePartial) {
    auto model = answering();
    Recorded recorded;
    const auto document = generatorOver(model).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(5),
                                                               host::Date{}, recorded.handler());
    // Only the first four of five chunks are sent, so the count reads 4 of 4.
    EXPECT_EQ(recorded.events[3], RecordingSummaryEvent::generatingChunks(4, 4));
    ASSERT_EQ(document.diagnostics.size(), 2U);
    EXPECT_EQ(document.diagnostics[1],
              "Partial topic summary generated: Long transcript limited to the first 4 of 5 chunk(s).");
    // The cut is reported both in the diagnostics and, in Japanese, in the markdown.
    EXPECT_NE(document.final.markdown.find("長いテキストにつき途中までの要約です。"), std::string::npos);
}

TEST(OnDeviceGenerator, OverflowShrinksTheBudgetThenSplits) {
    // Fits at 700 only: the prompt header is ~150 characters, the lines ~100 each.
    auto model = answering();
    // The scripted model treats prompts above 900 characters as overflowing the context.
    model->setOverflowAbove(900);
    generatorOver(model).generateSummary(testing::transcript(segmentsFrom(0, 20)), {chunks(1, 20)[0]}, host::Date{});
    auto calls = model->calls();
    // The 20-line chunk is retried with smaller budgets until its prompt fits, then the final is
    // composed.
    ASSERT_EQ(calls.size(), 4U);  // 2000, 1000, 700, final
    EXPECT_GT(calls[0].prompt.size(), calls[1].prompt.size());
    EXPECT_GT(calls[1].prompt.size(), calls[2].prompt.size());
    EXPECT_LE(calls[2].prompt.size(), 900U);

    // Every chunk prompt overflows unless it holds one line: 3 segments split into
    // "-a" (1) and "-b" (2), and "-b" again into two single lines.
    auto splitting = std::make_shared<ScriptedLanguageModel>([](const ScriptedLanguageModel::Call& call, std::size_t) {
        if (!isChunkCall(call)) return std::string(finalReply);
        // More than three newlines means more than one transcript line, so such a prompt
        // overflows.
        if (std::count(call.prompt.begin(), call.prompt.end(), '\n') > 3)
            throw host::LanguageModelError::contextWindowExceeded();
        // The reply echoes the three letters after the last speaker marker, so each key point
        // names the segment it came from.
        return std::string("KEY POINTS:\n- ") + call.prompt.substr(call.prompt.rfind("mic: ") + 5, 3);
    });
    const auto chunk = chunks(1, 3)[0];
    const auto document = generatorOver(splitting).generateSummary(testing::transcript(chunk.segments.copied()), {chunk},
                                                                   host::Date{});
    ASSERT_EQ(document.chunks.size(), 1U);
    EXPECT_EQ(document.chunks[0].id, "chunk-1");
    EXPECT_EQ(document.chunks[0].startTime, chunk.startTime);
    EXPECT_EQ(document.chunks[0].endTime, chunk.endTime);
    // The split pieces are merged back under the original chunk's id and times, with key points in
    // segment order.
    EXPECT_EQ(document.chunks[0].keyPoints, (std::vector<std::string>{"aaa", "bbb", "ccc"}));

    // One segment overflowing at 700 fails the chunk, and with it the first chunk the run.
    auto tiny = answering();
    // Even one segment cannot fit, so the split can go no further and the first chunk's failure is
    // thrown.
    tiny->setOverflowAbove(10);
    try {
        generatorOver(tiny).generateSummary(testing::transcript(segmentsFrom(0, 1)), {chunks(1, 1)[0]}, host::Date{});
        FAIL();
    } catch (const MeetingSummaryGenerationError& error) {
        EXPECT_EQ(error.kind(), MeetingSummaryGenerationError::Kind::generationFailed);
        EXPECT_EQ(error.message(), "Exceeded model context window size.");
    }
}

TEST(OnDeviceGenerator, LaterChunkFailureAndFinalFailures) {
    auto model = std::make_shared<ScriptedLanguageModel>([](const ScriptedLanguageModel::Call& call, std::size_t i) {
        // Call index 1 is the second call, that is chunk 2.
        if (i == 1) throw host::LanguageModelError(host::LanguageModelError::Kind::failed, "boom");
        return std::string(isChunkCall(call) ? chunkReply : finalReply);
    });
    Recorded recorded;
    auto document = generatorOver(model).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(3),
                                                         host::Date{}, recorded.handler());
    EXPECT_EQ(recorded.events.size(), 2U);  // 1/3, composingFinal
    EXPECT_EQ(document.diagnostics[1],
              "Partial topic summary generated: Chunk 2 of 3 failed: Summary generation failed: boom");
    // Chunk 1 is kept, chunk 3 is never sent, and the final summary is still composed.
    EXPECT_EQ(document.chunks.size(), 1U);

    // Both final requests fail: the local partial summary.
    auto failingFinals = std::make_shared<ScriptedLanguageModel>([](const ScriptedLanguageModel::Call& call, std::size_t) {
        if (!isChunkCall(call)) throw host::LanguageModelError(host::LanguageModelError::Kind::failed, "down");
        return std::string(chunkReply);
    });
    document = generatorOver(failingFinals).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(2),
                                                            host::Date{});
    EXPECT_EQ(document.diagnostics[1], "Partial topic summary generated: Final summary composition failed; "
                                       "generated a partial topic overview.");
    // The local partial summary takes its title from the first chunk's key point.
    EXPECT_EQ(document.title, "予算の見直しを議論");
    EXPECT_EQ(failingFinals->calls().size(), 4U);  // 2 chunks, final at 2400, recovery at 700

    // Unavailable model: nothing is sent.
    auto unavailable = answering();
    unavailable->setUnavailableReason("No model.");
    try {
        generatorOver(unavailable).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(1), host::Date{});
        FAIL();
    } catch (const MeetingSummaryGenerationError& error) {
        EXPECT_EQ(error.kind(), MeetingSummaryGenerationError::Kind::modelUnavailable);
        EXPECT_EQ(error.message(), "No model.");
    }
    // An unavailable model is rejected before any prompt is sent.
    EXPECT_TRUE(unavailable->calls().empty());
}

TEST(OnDeviceGenerator, AReplyWithNothingInItIsAFailedGeneration) {
    const struct {
        std::string reply;
        bool empty;
    } replies[] = {
        {"", true},
        {" \n\u3000\n", true},
        {"TITLE:\nOVERVIEW:\n\nDECISIONS:\n-\n", true},
        {"## Overview\n特になし\n**DECISIONS:** no decisions\n- Not discussed.\n* 具体的な決定はありませんでした", true},
        {"KEY POINTS:\n- not discussed", true},
        {"OVERVIEW:\nWe met.", false},
        {"- 予算を承認", false},
        {"TITLE: 予算会議", false},
    };
    // Section headings, empty bullets and placeholder phrases such as "not discussed" all count as
    // empty; any real text does not.
    for (const auto& c : replies) EXPECT_EQ(G::isEmptyReply(c.reply), c.empty) << c.reply;

    // Empty from the first chunk on: the run fails, whatever the rendering would add.
    for (const std::string reply : {"", "OVERVIEW:\nDECISIONS:\n- 該当なし"}) {
        auto silent = std::make_shared<ScriptedLanguageModel>(
            [reply](const ScriptedLanguageModel::Call&, std::size_t) { return reply; });
        try {
            generatorOver(silent).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(3), host::Date{});
            FAIL() << reply;
        } catch (const MeetingSummaryGenerationError& error) {
            EXPECT_EQ(error.kind(), MeetingSummaryGenerationError::Kind::generationFailed);
            EXPECT_EQ(error.message(), "The language model returned no summary text.");
        }
        // The first chunk's empty reply ends the run, so exactly one call is made.
        EXPECT_EQ(silent->calls().size(), 1U);
    }

    // Notes from the chunks but an empty final reply: the local outline of those notes,
    // never a summary reading "No overview was generated.".
    auto emptyFinal = std::make_shared<ScriptedLanguageModel>(
        [](const ScriptedLanguageModel::Call& call, std::size_t) { return std::string(isChunkCall(call) ? chunkReply : ""); });
    const auto document =
        generatorOver(emptyFinal).generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(2), host::Date{});
    // The local outline of the chunk notes is used instead, and it carries the first note as the
    // title.
    EXPECT_EQ(document.final.markdown.find("No overview was generated."), std::string::npos);
    EXPECT_EQ(document.title, "予算の見直しを議論");
}

TEST(DefaultSummaryGenerator, MakeReadsSettingsAndKeychain) {
    host::InMemoryUserDefaults defaults;
    host::InMemoryKeychain keychain;
    // Returns the factory generator's unavailable message, or "available" when generation
    // succeeds.
    auto unavailableReason = [&]() -> std::string {
        const auto generator = DefaultMeetingSummaryGenerator::make(defaults, keychain);
        try {
            generator->generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(1), host::Date{});
        } catch (const MeetingSummaryGenerationError& error) {
            return error.message();
        }
        return "available";
    };
    // With no endpoint configured, the factory returns the unavailable generator.
    EXPECT_TRUE(std::dynamic_pointer_cast<const UnavailableMeetingSummaryGenerator>(
        DefaultMeetingSummaryGenerator::make(defaults, keychain)));
    EXPECT_EQ(unavailableReason(), "No language model endpoint is configured.");
    struct Case {
        const char* base;
        const char* model;
        const char* key;
        const char* reason;
    };
    const char* address = "Language model endpoint must use https, or http on a loopback address.";
    // Refused in turn: cleartext http to a remote host, another scheme, credentials in the
    // address, a host name that only starts with a loopback number, an empty model name, and a key
    // holding CR and LF.
    const Case cases[] = {
        {"http://example.com/v1", "m", nullptr, address},
        {"ftp://127.0.0.1/v1", "m", nullptr, address},
        {"https://user:pw@example.com/v1", "m", nullptr, address},
        {"http://127.0.0.1.example.com/v1", "m", nullptr, address},
        {"https://example.com/v1", "", nullptr, "No language model name is configured."},
        {"https://example.com/v1", "m", "k\r\nX-Evil: 1", "Language model API key contains control characters."},
    };
    for (const auto& c : cases) {
        defaults.setString("settings.summaryModelBaseURL", c.base);
        defaults.setString("settings.summaryModelName", c.model);
        // A key is stored only for the case that has one, under the query built from that base
        // address.
        if (c.key) keychain.putItem(DefaultMeetingSummaryGenerator::apiKeyQuery(c.base), c.key);
        EXPECT_EQ(unavailableReason(), c.reason) << c.base;
    }
    // The model name left over from the last case still applies; a valid https base now gives the
    // model-backed generator.
    defaults.setString("settings.summaryModelBaseURL", "https://api.example.com/v1");
    auto generator = std::dynamic_pointer_cast<const G>(DefaultMeetingSummaryGenerator::make(defaults, keychain));
    ASSERT_TRUE(generator);
    EXPECT_EQ(generator->temperature(), 0.15);
    EXPECT_FALSE(generator->model()->unavailableReason());
    // Plain http is allowed for loopback hosts written as any IPv4 loopback address, as a name, or
    // as an IPv6 address.
    for (const char* loopback : {"http://127.0.0.1:8080/v1", "http://127.8.9.10/v1", "http://localhost:1/v1",
                                 "http://[::1]:9/v1"}) {
        defaults.setString("settings.summaryModelBaseURL", loopback);
        auto local = std::dynamic_pointer_cast<const G>(DefaultMeetingSummaryGenerator::make(defaults, keychain));
        ASSERT_TRUE(local);
        EXPECT_EQ(local->model()->unavailableReason(), std::nullopt) << loopback;
    }
    // The keychain account is a fixed prefix followed by the base address as given.
    EXPECT_EQ(DefaultMeetingSummaryGenerator::apiKeyQuery("https://a/v1").account, "summary-model:https://a/v1");
}

TEST(DefaultSummaryGenerator, RemoteEndpointIsNamedInDiagnostics) {
    auto model = answering();
    G remote(model, 0.15, "Summary generated by the language model endpoint at api.example.com.",
             testing::fixedLanguage(std::nullopt));
    const auto document = remote.generateSummary(testing::transcript(segmentsFrom(0, 3)), chunks(5), host::Date{});
    ASSERT_EQ(document.diagnostics.size(), 3U);
    // The endpoint note is the second diagnostic, ahead of the partial-summary note for five
    // chunks.
    EXPECT_EQ(document.diagnostics[1], "Summary generated by the language model endpoint at api.example.com.");
    EXPECT_EQ(std::dynamic_pointer_cast<const G>(remote.qualityRetryGenerator())->temperature(), 0.45);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
