/*
 * Writes and reads back the Markdown of a summary. renderMarkdown and sections lay out the
 * overview and the non-empty lists under English or Japanese headings chosen by language code.
 * overviewText finds the overview again, in labelled or "## " form, and flattens it to one
 * paragraph, which lets validation re-render from old Markdown. The title extractor looks for a
 * "TITLE" label, then for headings, and rejects generic section names. The candidate extractor
 * proposes a title from the first varied enough sentence of the earliest transcript segment.
 */
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include <algorithm>

namespace kestovy {

namespace st = summary_text;
namespace tu = TranscriptSummaryTextUtilities;

namespace {

struct Headings {
    const char* overview;
    const char* decisions;
    const char* actionItems;
    const char* openQuestions;
    const char* uncertain;
    const char* emptyOverview;
};

// The Japanese table is used for a Japanese code and the English one otherwise.
const Headings& headings(const std::optional<std::string>& languageCode) {
    static const Headings english{"Overview", "Decisions", "Action Items", "Open Questions", "Uncertain",
                                  "No overview was generated."};
    static const Headings japanese{"概要", "決定事項", "対応事項", "確認事項", "不確かな点",
                                   "概要は生成されませんでした。"};
    return st::isJapaneseLanguageCode(languageCode) ? japanese : english;
}

// Removes any run of leading '#', trimming after each one, so "## Notes" becomes "Notes".
std::string withoutLeadingHashes(std::string text) {
    while (!text.empty() && text[0] == '#') text = st::trimmed(std::string_view(text).substr(1));
    return text;
}

// Drops every '*' and '_', including those inside words, so "snake_case" becomes "snakecase".
std::string withoutEmphasis(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '*' && c != '_') out.push_back(c);
    return out;
}

std::string stripOverviewLineDecorations(std::string_view line) {
    return st::trimmed(withoutEmphasis(withoutLeadingHashes(tu::stripBulletPrefix(line))));
}

// Cleaned non-empty lines are joined by single spaces, then any remaining runs of whitespace
// collapse.
std::string paragraphOverview(std::string_view body) {
    std::string joined;
    for (const auto& line : tu::trimmedLines(body)) {
        auto cleaned = st::trimmed(stripOverviewLineDecorations(line));
        if (cleaned.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined += cleaned;
    }
    return tu::collapsedWhitespace(joined);
}

// A label ends in ':' and is unchanged by upper-casing, as with "KEY POINTS:". "Notes:" is not a
// label, while "概要:" is, since Japanese text has no case.
bool isLabelLine(const std::string& line) {
    return !line.empty() && line.back() == ':' && host::Text::uppercased(line) == line;
}

std::string labeledSectionBody(const std::vector<std::string>& lines, std::size_t after) {
    std::string body;
    // Stops at the next label line or at the end of the lines.
    for (std::size_t i = after + 1; i < lines.size() && !isLabelLine(lines[i]); ++i) {
        if (i > after + 1) body.push_back('\n');
        body += tu::stripBulletPrefix(lines[i]);
    }
    return st::trimmed(body);
}

std::string markdownSectionBody(const std::vector<std::string>& lines, std::size_t after) {
    std::string body;
    // Only a "## " prefix ends the body; "### " and "# " lines stay in it.
    for (std::size_t i = after + 1; i < lines.size() && lines[i].rfind("## ", 0) != 0; ++i) {
        if (i > after + 1) body.push_back('\n');
        body += lines[i];
    }
    return st::trimmed(body);
}

// Stripped from both ends of titles, including the full-width colon.
const std::vector<std::string_view> titleTrimSet{":", "：", " ", "\t", "\r", "\n"};

// Step 10 of the title rules: nullopt when the cleaned text is empty or generic.
std::optional<std::string> acceptedTitle(std::string_view raw) {
    // Line feeds become spaces, and double spaces shrink until none remain. The generic-name test
    // is done lower-cased, so "Summary" is rejected. Accepted titles are cut to a prefix of 72 and
    // trimmed.
    std::string text = RecordingSummaryTitleExtractor::strippedMarkdownDecorations(raw);
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = st::trimmingCharacters(text, titleTrimSet);
    while (text.find("  ") != std::string::npos) text = st::replacingAll(text, "  ", " ");
    if (text.empty() || RecordingSummaryTitleExtractor::genericTitles().count(st::lowercased(text)) != 0)
        return std::nullopt;
    return st::trimmed(st::prefix(text, 72));
}

}  // namespace

namespace RecordingSummaryMarkdownBuilder {

// Each item gets a "- " prefix, and items are joined by line feeds with none trailing. An empty
// list gives an empty string.
std::string bulletList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.push_back('\n');
        out += "- " + items[i];
    }
    return out;
}

std::string renderMarkdown(const std::optional<std::string>& title, std::string_view overview,
                           const TranscriptFinalSummary& final, const std::optional<std::string>& languageCode) {
    const auto& h = headings(languageCode);
    std::vector<std::string> blocks;
    if (title && !title->empty()) blocks.push_back("# " + *title);
    // The overview block is always present, with the stock sentence when the overview is empty.
    // List blocks follow in a fixed order, and blocks are separated by a blank line.
    blocks.push_back(std::string("## ") + h.overview + "\n" + (overview.empty() ? h.emptyOverview : std::string(overview)));
    auto add = [&](const char* heading, const std::vector<std::string>& items) {
        if (!items.empty()) blocks.push_back(std::string("## ") + heading + "\n" + bulletList(items));
    };
    add(h.decisions, final.decisions);
    add(h.actionItems, final.actionItems);
    add(h.openQuestions, final.openQuestions);
    add(h.uncertain, final.uncertainItems);
    std::string out;
    for (const auto& block : blocks) {
        if (!out.empty()) out += "\n\n";
        out += block;
    }
    return out;
}

// Unlike renderMarkdown, no section is made for uncertain items. When no overview can be
// extracted, the whole Markdown becomes the overview body.
std::vector<RecordingSummarySection> sections(const TranscriptFinalSummary& final,
                                              const std::optional<std::string>& languageCode) {
    const auto& h = headings(languageCode);
    auto overview = overviewText(final.markdown);
    std::vector<RecordingSummarySection> result;
    result.push_back({"overview", h.overview, overview.empty() ? final.markdown : std::move(overview)});
    auto add = [&](const char* id, const char* heading, const std::vector<std::string>& items) {
        if (!items.empty()) result.push_back({id, heading, bulletList(items)});
    };
    add("decisions", h.decisions, final.decisions);
    add("action-items", h.actionItems, final.actionItems);
    add("open-questions", h.openQuestions, final.openQuestions);
    return result;
}

std::string overviewText(std::string_view text) {
    const auto lines = tu::trimmedLines(text);
    if (lines.empty()) return {};
    auto find = [&](auto matches) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (matches(lines[i])) return i;
        return std::nullopt;
    };
    std::string body;
    // The forms are tried in order: "OVERVIEW:" in any case, "## overview", "概要:", then "## 概要".
    // The first matching line of the first form found wins. renderMarkdown writes "## Overview" or
    // "## 概要", so its output is found again here.
    if (auto i = find([](const std::string& l) { return host::Text::uppercased(l) == "OVERVIEW:"; })) {
        body = labeledSectionBody(lines, *i);
    } else if (auto j = find([](const std::string& l) { return st::lowercased(l) == "## overview"; })) {
        body = markdownSectionBody(lines, *j);
    } else if (auto k = find([](const std::string& l) { return l == "概要:"; })) {
        body = labeledSectionBody(lines, *k);
    } else if (auto m = find([](const std::string& l) { return l == "## 概要"; })) {
        body = markdownSectionBody(lines, *m);
    } else {
        // Without any label, the first 700 (as st::prefix counts) of the trimmed text stand in.
        body = st::prefix(st::trimmed(text), 700);
    }
    return paragraphOverview(body);
}

}  // namespace RecordingSummaryMarkdownBuilder

namespace RecordingSummaryTitleExtractor {

// Matched against the lower-cased cleaned title.
const std::set<std::string, std::less<>>& genericTitles() {
    static const std::set<std::string, std::less<>> titles{
        "概要",       "overview", "summary", "要約",        "決定事項",  "decisions",       "対応事項",
        "action items", "確認事項", "open questions", "不確かな点", "不明点", "リスク", "主要ポイント",
        "key points", "risks",    "uncertain", "source",   "出典"};
    return titles;
}

// Upper-case labels that end the lines gathered after a bare "TITLE".
const std::set<std::string, std::less<>>& knownSectionNames() {
    static const std::set<std::string, std::less<>> names{"TITLE",     "OVERVIEW",     "KEY POINTS",
                                                          "RISKS",     "ENTITIES",     "DECISIONS",
                                                          "ACTION ITEMS", "OPEN QUESTIONS", "UNCERTAIN"};
    return names;
}

std::string strippedMarkdownDecorations(std::string_view line) {
    return st::trimmed(withoutEmphasis(withoutLeadingHashes(st::trimmed(line))));
}

std::optional<std::string> labelledTitle(std::string_view text) {
    const auto lines = tu::trimmedLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto stripped = strippedMarkdownDecorations(lines[i]);
        const auto u = host::Text::uppercased(stripped);
        // A bare "TITLE" label joins the following lines up to a known section name. If that title
        // is rejected, the search goes on.
        if (u == "TITLE" || u == "TITLE:") {
            std::string joined;
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                const auto label =
                    host::Text::uppercased(st::trimmingCharacters(strippedMarkdownDecorations(lines[j]), titleTrimSet));
                if (knownSectionNames().count(label) != 0) break;
                if (j > i + 1) joined.push_back(' ');
                joined += lines[j];
            }
            if (auto title = acceptedTitle(joined)) return title;
        }
        if (u.rfind("TITLE:", 0) == 0) {
            // Slices from the seventh grapheme, after "TITLE:". A bare "TITLE:" leaves an empty
            // slice, which acceptedTitle rejects.
            if (auto title = acceptedTitle(host::Text::graphemeSlice(stripped, 6, stripped.size()))) return title;
        }
    }
    return std::nullopt;
}

std::optional<std::string> title(std::string_view markdown) {
    // A labelled title beats headings; after that, the first '#' line that passes acceptedTitle is
    // used.
    if (auto labelled = labelledTitle(markdown)) return labelled;
    for (const auto& line : tu::trimmedLines(markdown)) {
        if (line[0] != '#') continue;
        if (auto title = acceptedTitle(line)) return title;
    }
    return std::nullopt;
}

}  // namespace RecordingSummaryTitleExtractor

namespace TranscriptTitleCandidateExtractor {

// Returns the first non-blank piece before "。", ".", "!", "?" or a line feed. If there is none, it
// returns the whole text.
std::string firstSentence(std::string_view text) {
    std::size_t start = 0;
    std::optional<std::string> found;
    auto piece = [&](std::size_t end) {
        if (found) return;
        auto p = text.substr(start, end - start);
        if (!host::Text::isBlank(p)) found = std::string(p);
    };
    for (std::size_t i = 0; i < text.size() && !found;) {
        std::size_t width = 0;
        if (text.compare(i, 3, "。") == 0) width = 3;
        else if (text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == '\n') width = 1;
        if (width != 0) {
            piece(i);
            start = i + width;
            i += width;
        } else {
            ++i;
        }
    }
    piece(text.size());
    return found ? *found : std::string(text);
}

std::optional<std::string> titleCandidate(std::string_view text) {
    const auto sentence = st::trimmingCharacters(firstSentence(tu::collapsedWhitespace(text)), titleTrimSet);
    auto characters = host::Text::graphemes(host::Text::normalizedNFC(sentence));
    const std::size_t count = characters.size();
    // Needs 8 graphemes after NFC normalisation. From 18 graphemes on, 6 must be distinct; below
    // that, a third must be. For example, 12 graphemes need 4 distinct, and "ああああああああ" (1 of 8)
    // fails.
    if (count < 8) return std::nullopt;
    std::sort(characters.begin(), characters.end());
    const auto distinct =
        static_cast<std::size_t>(std::unique(characters.begin(), characters.end()) - characters.begin());
    if (count >= 18 ? distinct < 6 : distinct < count / 3) return std::nullopt;
    return st::trimmed(st::prefix(sentence, 48));
}

std::optional<std::string> makeTitle(const TranscriptSegmentList& segments) {
    std::vector<const TranscriptSegment*> ordered;
    ordered.reserve(segments.size());
    for (const auto& s : segments) ordered.push_back(&s);
    // The stable sort keeps the input order among equal start times. Pointers avoid copying
    // segments.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return a->startTime < b->startTime; });
    for (const auto* segment : ordered)
        if (auto title = titleCandidate(segment->text)) return title;
    return std::nullopt;
}

}  // namespace TranscriptTitleCandidateExtractor

}  // namespace kestovy
