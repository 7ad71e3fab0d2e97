#pragma once

// The local topic outline: a short document naming the main topics of the beginning
// of a long transcript, found by counting recurring word runs. Pure; never fails.

#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy::RecordingSummaryPartialTopicBuilder {

struct TopicPhrase {
    std::string text;
    std::int64_t tokenCount = 0;

    friend bool operator==(const TopicPhrase&, const TopicPhrase&) = default;
};

struct TopicOccurrence {
    std::string text;
    std::int64_t tokenCount = 0;
    std::int64_t count = 0;       // utterances that produced it
    double firstStartTime = 0;    // earliest of them

    friend bool operator==(const TopicOccurrence&, const TopicOccurrence&) = default;
};

const std::set<std::string, std::less<>>& topicStopTokens();
const std::set<std::string, std::less<>>& topicEdgeStopTokens();
const std::set<std::string, std::less<>>& weakStandaloneTopicTokens();

// The document of the first 4 chunks ("local-topic-outline"); `reason` becomes the
// second diagnostics line.
RecordingSummaryDocument makeDocument(const TranscriptDocument& transcript,
                                      const std::vector<TranscriptSummaryChunk>& chunks, host::Date now,
                                      const std::string& reason,
                                      const TranscriptPrimaryLanguageDetector& languageDetector =
                                          transcriptLanguageDetector());

// Ranked distinct phrases of the segments, or their snippets when no phrase qualifies.
std::vector<std::string> topics(const TranscriptSegmentList& segments,
                                const std::optional<std::string>& languageCode, std::size_t limit);
// The phrases of one text, split into words by the word tokenizer.
std::vector<TopicPhrase> topicPhrases(std::string_view text, const std::optional<std::string>& languageCode);
// The same for a text already split into word tokens.
std::vector<TopicPhrase> topicPhrases(const std::vector<std::string>& tokens,
                                      const std::optional<std::string>& languageCode);

std::vector<std::string> trimmedTopicTokens(std::vector<std::string> tokens);
bool isWeakJapaneseTopicPhrase(std::string_view phrase);
bool isUsableTopicPhrase(std::string_view phrase, std::int64_t tokenCount);
std::optional<TopicPhrase> makeTopicPhrase(const std::vector<std::string>& tokens,
                                           const std::optional<std::string>& languageCode);
double rankScore(const TopicOccurrence& occurrence);
// Ranked by score (descending), then first start time; stable.
void sortByRank(std::vector<TopicOccurrence>& occurrences);
std::vector<std::string> selectDistinctTopics(const std::vector<TopicOccurrence>& ranked, std::size_t limit);
std::optional<std::string> topicSnippet(std::string_view text);

}  // namespace kestovy::RecordingSummaryPartialTopicBuilder
