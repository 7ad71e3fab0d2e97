/*
 * Runs the language-model summary: generateSummary checks that the model is available, detects the
 * transcript language and plans the chunks. It then summarises the chunks one after another
 * through generateChunkSummary and composes the notes through generateFinalSummary. Prompt
 * overflow is met by shrinking the character budget, then by splitting the chunk in two. When
 * composition fails, it retries over fewer notes and falls back to a locally built summary. Other
 * exchange failures become MeetingSummaryGenerationError values, and
 * DefaultMeetingSummaryGenerator::make builds the production instance from settings and the
 * keychain.
 */
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"

#include "KestovyRecordingSummary/SummaryTranscriptMemo.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>

namespace kestovy {

namespace {

// Always the first diagnostics line, ahead of the optional note and any partial-summary line.
constexpr const char* generatedLocallyLine =
    "Foundation Models summary generated locally. Grounding validation is applied after generation.";
// Starting character budget of a chunk prompt. On overflow it goes 2000 → 1000 → 700, since 1000 ≤
// 1400 drops straight to smallestLimit, and at 700 the chunk is split instead.
constexpr std::size_t chunkLimit = 2000;
constexpr std::size_t smallestLimit = 700;
// Final-composition budget on the first attempt; finalRetryLimit is used once if that overflows
// the context window.
constexpr std::size_t finalLimit = 2400;
constexpr std::size_t finalRetryLimit = 1200;
// Budget for the single recovery attempt over the first notes after normal composition has failed.
constexpr std::size_t recoveryLimit = 700;
constexpr const char* emptyReplyMessage = "The language model returned no summary text.";

// A failed exchange as the generator reports it: a time-out stays one, so that the
// caller can say the endpoint did not answer.
MeetingSummaryGenerationError exchangeFailure(const std::exception& error) {
    // Any exception that is not a LanguageModelError, or one of another kind, becomes
    // generationFailed with its message.
    const auto* modelError = dynamic_cast<const host::LanguageModelError*>(&error);
    if (modelError && modelError->kind() == host::LanguageModelError::Kind::timedOut) {
        return MeetingSummaryGenerationError::timedOut(error.what());
    }
    return MeetingSummaryGenerationError::generationFailed(error.what());
}

}  // namespace

FoundationModelsMeetingSummaryGenerator::FoundationModelsMeetingSummaryGenerator(
    std::shared_ptr<const host::LanguageModel> model, double temperature, std::optional<std::string> note,
    TranscriptPrimaryLanguageDetector languageDetector)
    : model_(std::move(model)),
      temperature_(temperature),
      note_(std::move(note)),
      languageDetector_(std::move(languageDetector)) {}

// Shares the model, note and language detector; only the temperature changes.
std::shared_ptr<const MeetingSummaryGenerating> FoundationModelsMeetingSummaryGenerator::qualityRetryGenerator() const {
    return std::make_shared<FoundationModelsMeetingSummaryGenerator>(model_, retryTemperature, note_, languageDetector_);
}

std::string FoundationModelsMeetingSummaryGenerator::ask(const std::string& instructions, const std::string& prompt,
                                                         int responseTokens) const {
    return model_->respond(instructions, prompt, host::LanguageModelOptions{temperature_, responseTokens});
}

RecordingSummaryDocument FoundationModelsMeetingSummaryGenerator::generateSummary(
    const TranscriptDocument& transcript, const std::vector<TranscriptSummaryChunk>& chunks, host::Date now,
    const RecordingSummaryEventHandler& eventHandler) const {
    // Throws before any request is sent, so an unavailable model never produces partial chunk
    // notes.
    if (auto reason = model_->unavailableReason()) throw MeetingSummaryGenerationError::modelUnavailable(*reason);
    // An empty detector leaves the language unset, which the prompts and section builders receive
    // as nullopt.
    const auto language = languageDetector_ ? languageDetector_(transcript) : std::nullopt;
    const auto plan = generationPlan(chunks);
    auto result = generateChunkSummaries(plan.chunks, language, eventHandler);
    if (eventHandler) eventHandler(RecordingSummaryEvent::of(RecordingSummaryEvent::Kind::composingFinal));
    // The plan's own reason takes precedence over a reason from a failed chunk.
    const auto partialReason = plan.partialReason ? plan.partialReason : result.partialReason;

    TranscriptFinalSummary final;
    std::vector<std::string> diagnostics{generatedLocallyLine};
    if (note_) diagnostics.push_back(*note_);
    try {
        final = generateFinalSummary(result.summaries, language);
        if (partialReason) {
            final = addPartialNotice(final, language);
            diagnostics.push_back("Partial topic summary generated: " + *partialReason);
        }
    } catch (...) {
        // Recovery needs at least one chunk note; with none there is nothing to compose, so the
        // original error propagates.
        if (result.summaries.empty()) throw;
        // At most maximumChunks notes are used, so 6 notes give the first 4.
        const std::vector<TranscriptChunkSummary> firstNotes(
            result.summaries.begin(),
            result.summaries.begin() + static_cast<std::ptrdiff_t>(std::min(result.summaries.size(), maximumChunks)));
        try {
            // One model attempt at recoveryLimit, without the overflow retry. If it also throws,
            // the summary is built locally from the notes without the model.
            final = generateFinalSummary(firstNotes, language, recoveryLimit);
        } catch (...) {
            final = localPartialFinalSummary(firstNotes, language);
        }
        // A recovered summary always carries the partial notice, even when no earlier reason was
        // recorded.
        final = addPartialNotice(final, language);
        diagnostics.push_back("Partial topic summary generated: " +
                              partialReason.value_or(
                                  "Final summary composition failed; generated a partial topic overview."));
    }

    RecordingSummaryDocument document;
    document.metadata.sessionID = transcript.sessionID;
    document.metadata.transcriptHash = SummaryTranscriptMemo::fingerprint(transcript);
    document.metadata.generatorName = "foundation-models";
    document.metadata.primaryLanguage = language;
    document.sessionID = transcript.sessionID;
    document.createdAt = now;
    // The title comes from the composed markdown, so final must still be intact here.
    document.title = documentTitle(final.markdown);
    // Moving the notes is safe at this point because firstNotes holds its own copies.
    document.chunks = std::move(result.summaries);
    document.sections = makeSections(final, language);
    // Moved only after documentTitle and makeSections have read it; moving it earlier would hand
    // them a moved-from value.
    document.final = std::move(final);
    document.diagnostics = std::move(diagnostics);
    return document;
}

// Stops at the first failing chunk. A failure on chunk 1 rethrows, because no notes exist yet. A
// later failure keeps the earlier notes and records, for example, "Chunk 3 of 5 failed: …". A
// progress event with the 1-based count follows each successful chunk.
FoundationModelsMeetingSummaryGenerator::ChunkResults FoundationModelsMeetingSummaryGenerator::generateChunkSummaries(
    const std::vector<TranscriptSummaryChunk>& chunks, const std::optional<std::string>& language,
    const RecordingSummaryEventHandler& eventHandler) const {
    ChunkResults results;
    const auto total = static_cast<std::int64_t>(chunks.size());
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        try {
            results.summaries.push_back(generateChunkSummary(chunks[index], language, chunkLimit));
        } catch (const std::exception& error) {
            if (index == 0) throw;
            results.partialReason = "Chunk " + std::to_string(index + 1) + " of " + std::to_string(total) +
                                    " failed: " + error.what();
            break;
        }
        if (eventHandler) eventHandler(RecordingSummaryEvent::generatingChunks(static_cast<std::int64_t>(index + 1), total));
    }
    return results;
}

TranscriptChunkSummary FoundationModelsMeetingSummaryGenerator::generateChunkSummary(
    const TranscriptSummaryChunk& chunk, const std::optional<std::string>& language, std::size_t limit) const {
    std::string reply;
    try {
        reply = ask(chunkInstructions(language), chunkPrompt(chunk.segments, limit), chunkResponseTokens);
    } catch (const std::exception& error) {
        // Only context-window overflow is retried here; anything else leaves at once as a
        // generator error.
        if (!isContextWindowError(error)) throw exchangeFailure(error);
        if (limit > smallestLimit) {
            // This call is made from the catch handler, so its own failures propagate without
            // being retried by this frame.
            return generateChunkSummary(chunk, language, limit <= 2 * smallestLimit ? smallestLimit : limit / 2);
        }
        // A single segment cannot be split, so overflow at the smallest budget ends here.
        if (chunk.segments.size() < 2) throw MeetingSummaryGenerationError::generationFailed(error.what());
        // With 5 segments, mid is 2: the first half takes segments 0–1 and ends at segment 1's
        // endTime, and the second takes 2–4 and starts at segment 2's startTime.
        const std::size_t mid = chunk.segments.size() / 2;
        TranscriptSummaryChunk first{chunk.id + "-a", chunk.startTime, chunk.segments[mid - 1].endTime,
                                     chunk.segments.slice(0, mid)};
        TranscriptSummaryChunk second{chunk.id + "-b", chunk.segments[mid].startTime, chunk.endTime,
                                      chunk.segments.slice(mid, chunk.segments.size())};
        // Each half starts at the smallest budget and may split again recursively if it still
        // overflows.
        auto firstSummary = generateChunkSummary(first, language, smallestLimit);
        auto secondSummary = generateChunkSummary(second, language, smallestLimit);
        // The halves are merged under the original chunk, so callers see one note per planned
        // chunk.
        return mergedChunkSummary({firstSummary, secondSummary}, chunk);
    }
    // Judged before parsing: the parsed form fills gaps with lines of its own.
    if (isEmptyReply(reply)) throw MeetingSummaryGenerationError::generationFailed(emptyReplyMessage);
    return parseChunkResponse(reply, chunk);
}

TranscriptFinalSummary FoundationModelsMeetingSummaryGenerator::generateFinalSummary(
    const std::vector<TranscriptChunkSummary>& notes, const std::optional<std::string>& language) const {
    try {
        return generateFinalSummary(notes, language, finalLimit);
    } catch (const std::exception& error) {
        // The retry runs inside the handler, so an error from it propagates as thrown rather than
        // through exchangeFailure.
        if (isContextWindowError(error)) return generateFinalSummary(notes, language, finalRetryLimit);
        throw exchangeFailure(error);
    }
}

TranscriptFinalSummary FoundationModelsMeetingSummaryGenerator::generateFinalSummary(
    const std::vector<TranscriptChunkSummary>& notes, const std::optional<std::string>& language,
    std::size_t limit) const {
    const std::string reply = ask(finalInstructions(language), finalPrompt(notes, language, limit), finalResponseTokens);
    // Judged before parsing: rendering puts "No overview was generated." in its place.
    if (isEmptyReply(reply)) throw MeetingSummaryGenerationError::generationFailed(emptyReplyMessage);
    return parseFinalResponse(reply);
}

namespace DefaultMeetingSummaryGenerator {

// Keys the item by base address, so each endpoint keeps its own API key.
host::KeychainItemQuery apiKeyQuery(const std::string& baseURL) {
    return host::KeychainItemQuery{std::string(keychainService), "summary-model:" + baseURL,
                                   host::KeychainLayout::dataProtection, std::nullopt};
}

std::shared_ptr<const MeetingSummaryGenerating> make(const host::UserDefaults& defaults, host::Keychain& keychain,
                                                     host::HttpClientOptions clientOptions) {
    const auto base = defaults.stringValue(baseURLKey);
    // A missing or whitespace-only address yields a generator that throws modelUnavailable on
    // every call.
    if (!base || summary_text::trimmed(*base).empty()) {
        return std::make_shared<UnavailableMeetingSummaryGenerator>("No language model endpoint is configured.");
    }
    host::ChatCompletionsEndpoint endpoint;
    endpoint.baseURL = summary_text::trimmed(*base);
    endpoint.model = summary_text::trimmed(defaults.stringValue(modelNameKey).value_or(""));
    // No stored value gives 300 seconds; 5 becomes 10 and 7200 becomes 3600.
    const auto seconds = std::clamp<std::int64_t>(defaults.integerValue(timeoutKey).value_or(300), 10, 3600);
    endpoint.timeout = std::chrono::seconds(seconds);
    const auto key = keychain.search(apiKeyQuery(endpoint.baseURL), true);
    // The key is used only when the search succeeds with non-empty data; otherwise requests go
    // without one.
    if (key.status == host::keychainStatus::success && key.data && !key.data->empty()) endpoint.apiKey = key.data;

    std::optional<std::string> note;
    // Loopback endpoints get no note; any other endpoint is named by host in every document's
    // diagnostics.
    if (!host::isLoopbackEndpoint(endpoint.baseURL)) {
        note = "Summary generated by the language model endpoint at " +
               host::chatCompletionsEndpointHost(endpoint.baseURL) + ".";
    }
    return std::make_shared<FoundationModelsMeetingSummaryGenerator>(
        host::makeChatCompletionsLanguageModel(std::move(endpoint), std::move(clientOptions)),
        FoundationModelsMeetingSummaryGenerator::productionTemperature,
        std::move(note));
}

}  // namespace DefaultMeetingSummaryGenerator

}  // namespace kestovy
