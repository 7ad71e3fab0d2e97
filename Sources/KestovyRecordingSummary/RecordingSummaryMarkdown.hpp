#pragma once

// The summary's Markdown and sections, reading an overview back out of model text,
// and titles from a summary's Markdown or from a transcript. Pure; none fails.

#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyCore/TranscriptSegmentList.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

namespace RecordingSummaryMarkdownBuilder {
// "- " + item per line; empty list gives "".
std::string bulletList(const std::vector<std::string>& items);
// "# title" (when present and not empty), the overview block, then decisions,
// action items, open questions and uncertain items when not empty, joined by blank
// lines; headings Japanese for a Japanese code.
std::string renderMarkdown(const std::optional<std::string>& title, std::string_view overview,
                           const TranscriptFinalSummary& final, const std::optional<std::string>& languageCode);
// The overview section (the whole Markdown as its body when the overview is empty),
// then decisions, action items and open questions when not empty.
std::vector<RecordingSummarySection> sections(const TranscriptFinalSummary& final,
                                              const std::optional<std::string>& languageCode);
// The overview paragraph of labelled ("OVERVIEW:") or Markdown ("## Overview") text;
// without either, the first 700 characters as one paragraph.
std::string overviewText(std::string_view text);
}  // namespace RecordingSummaryMarkdownBuilder

namespace RecordingSummaryTitleExtractor {
// Headings that are section names or generic words, never titles (lower-case).
const std::set<std::string, std::less<>>& genericTitles();
// The labels that end a title block.
const std::set<std::string, std::less<>>& knownSectionNames();

// Trimmed; leading "#" marks removed (trimming after each); every "*" and "_" removed.
std::string strippedMarkdownDecorations(std::string_view line);
// The title under a "TITLE" / "TITLE:" label, or after "TITLE:" on the same line.
std::optional<std::string> labelledTitle(std::string_view text);
// labelledTitle, else the first acceptable "#" heading; at most 72 characters.
std::optional<std::string> title(std::string_view markdown);
}  // namespace RecordingSummaryTitleExtractor

namespace TranscriptTitleCandidateExtractor {
// The first piece before "。", ".", "!", "?" or a line feed that is not blank,
// untrimmed; the whole text when there is none.
std::string firstSentence(std::string_view text);
// The first sentence when it has 8+ characters and enough distinct ones, cut to 48.
std::optional<std::string> titleCandidate(std::string_view text);
// The first candidate of the segments in start-time order (stable).
std::optional<std::string> makeTitle(const TranscriptSegmentList& segments);
}  // namespace TranscriptTitleCandidateExtractor

}  // namespace kestovy
