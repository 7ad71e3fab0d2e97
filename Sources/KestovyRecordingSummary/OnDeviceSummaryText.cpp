// The prompts and reply parsing of the language-model summary, and the partial
// notice, sections and local partial summary built from its results.

#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "KestovyRecordingSummary/RecordingSummaryChecks.hpp"
#include "KestovyRecordingSummary/RecordingSummaryMarkdown.hpp"
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace kestovy {

namespace st = summary_text;
namespace tu = TranscriptSummaryTextUtilities;
using Generator = FoundationModelsMeetingSummaryGenerator;

namespace {

// Puts the separator only between items; an empty vector gives an empty string and a single item
// is returned as it is.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// Separates the lines with newlines and adds none at the end, so a prompt can be appended directly
// after the result.
std::string joinedLines(std::initializer_list<std::string_view> lines) {
    std::string out;
    bool first = true;
    for (auto line : lines) {
        if (!first) out += "\n";
        out += line;
        first = false;
    }
    return out;
}

// Changes only the ASCII letters a to z; the bytes of multibyte UTF-8 text fall outside that range
// and pass through unchanged, so Japanese text stays intact.
std::string asciiUppercased(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Drops every occurrence of each listed character; for example, "**Key_Points**" with "*_" becomes
// "KeyPoints".
std::string removingCharacters(std::string_view text, std::string_view characters) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (characters.find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

// Trims only spaces and tabs, not newlines. Text that is all blank gives an empty string; for
// example, "  a b\t" gives "a b".
std::string trimmingSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The first `limit` characters, trimmed, when the text is longer.
std::string cutTo(const std::string& text, std::size_t limit) {
    // Length is measured with summary_text, the same unit `limit` is expressed in, and text
    // already within the limit is returned untrimmed.
    if (st::length(text) <= limit) return text;
    return st::trimmed(st::prefix(text, limit));
}

// The pointer refers into `sections` and is valid only while that map lives. It is null when the
// reply never named the section, and bulletValues reads null as no items.
const std::vector<std::string>* itemsOf(const Generator::Sections& sections, std::string_view name) {
    const auto found = sections.find(name);
    return found == sections.end() ? nullptr : &found->second;
}

}  // namespace

// Built once on the first call. parseSections only recognises these English labels, which is why
// the Japanese prompts still ask for them.
const std::set<std::string, std::less<>>& Generator::knownSectionNames() {
    static const std::set<std::string, std::less<>> names{
        "TITLE", "OVERVIEW", "KEY POINTS", "RISKS", "ENTITIES", "DECISIONS", "ACTION ITEMS", "OPEN QUESTIONS",
        "UNCERTAIN"};
    return names;
}

Generator::GenerationPlan Generator::generationPlan(const std::vector<TranscriptSummaryChunk>& chunks) {
    // With more chunks than maximumChunks, the plan keeps the first maximumChunks in their
    // original order and adds a note that names both counts; otherwise all chunks are kept and
    // there is no note.
    if (chunks.size() <= maximumChunks) return {chunks, std::nullopt};
    return {std::vector<TranscriptSummaryChunk>(chunks.begin(), chunks.begin() + maximumChunks),
            "Long transcript limited to the first " + std::to_string(maximumChunks) + " of " +
                std::to_string(chunks.size()) + " chunk(s)."};
}

// Rounds to whole seconds and prints minutes:seconds without wrapping into hours; for example,
// 125.4 gives "2:05" and 3725 gives "62:05".
std::string Generator::timeText(double seconds) {
    const double rounded = std::round(seconds);
    std::int64_t whole = 0;
    // NaN and negatives give 0; anything beyond the 64-bit range saturates.
    if (rounded >= 9.2e18) {
        whole = std::numeric_limits<std::int64_t>::max();
    } else if (rounded > 0) {
        whole = static_cast<std::int64_t>(rounded);
    }
    // Forty-eight bytes hold two 19-digit numbers, the colon and the terminator.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
    return buffer;
}

// A Japanese code selects a complete Japanese prompt. Any other code is named in the English
// prompt, and without a code the model is told to follow the transcript.
std::string Generator::chunkInstructions(const std::optional<std::string>& language) {
    if (st::isJapaneseLanguageCode(language)) {
        return joinedLines({
            "あなたは デスクトップ録音アプリのために、会議・作業メモの文字起こし抜粋を要約します。",
            "出力本文は必ず日本語で書いてください。固有名詞や製品名以外を英語に翻訳しないでください。",
            "文字起こしに根拠がある内容だけを、具体的な名詞・論点・状態が残るように事実ベースでまとめます。",
            "単なる言い換えや文字起こしの貼り付けは避け、後から読んで内容を復元できる粒度にしてください。",
            "同じ文や同じ論点を繰り返さないでください。",
            "内部解析のため、見出し行だけは次の英字ラベルをそのまま使ってください。",
            "KEY POINTS:",
            "RISKS:",
            "ENTITIES:",
            "UNCERTAIN:",
            "KEY POINTS は3〜6個まで、各項目は80文字以内の日本語の箇条書きにしてください。",
            "根拠がない見出しは空にしてください。",
        });
    }
    std::string text =
        "You summarize meeting transcript excerpts for a local desktop recording app.\n"
        "Keep output terse, factual, and grounded only in the transcript.\n"
        "Do not paste raw transcript lines. Do not repeat the same point.\n";
    // For example, "en" gives "Prefer the transcript language: en.".
    text += language ? "Prefer the transcript language: " + *language + "." : "Use the same language as the transcript.";
    text += "\n";
    text += joinedLines({"Return exactly these sections:", "KEY POINTS:", "RISKS:", "ENTITIES:", "UNCERTAIN:",
                         "Use 3-6 bullet lines under KEY POINTS. Keep each bullet under 80 characters.",
                         "Leave a section empty if nothing is supported."});
    return text;
}

// `limit` is passed on to compactTranscriptLines and covers only the transcript lines; the fixed
// header is not counted against it.
std::string Generator::chunkPrompt(const TranscriptSegmentList& segments, std::size_t limit) {
    return "Summarize this transcript excerpt.\nIgnore filler-only utterances and wording noise. Preserve concrete "
           "topics, concerns, decisions, and next steps.\n\n" +
           compactTranscriptLines(segments, limit);
}

// Each segment becomes a line such as "[0:05-0:12] mic: text". Lines are added in order until the
// first one that does not fit; shorter lines after it are not tried.
std::string Generator::compactTranscriptLines(const TranscriptSegmentList& segments, std::size_t limit) {
    std::string out;
    std::size_t used = 0;
    for (const auto& segment : segments) {
        const std::string line = "[" + timeText(segment.startTime) + "-" + timeText(segment.endTime) + "] " +
                                 segment.channelID + ": " + segment.text;
        const std::size_t characters = st::length(line);
        // The +1 reserves a separator even for the first line. With limit 100 and 40-character
        // lines, the first fits (41), the second makes 81, and the third would need 122, so it
        // stops there.
        if (used + characters + 1 > limit) break;
        if (!out.empty()) {
            out += "\n";
            ++used;
        }
        out += line;
        used += characters;
    }
    return out;
}

// The same language choice as chunkInstructions, but asking for the final-summary labels TITLE,
// OVERVIEW, DECISIONS, ACTION ITEMS, OPEN QUESTIONS and UNCERTAIN.
std::string Generator::finalInstructions(const std::optional<std::string>& language) {
    if (st::isJapaneseLanguageCode(language)) {
        return joinedLines({
            "あなたは会議・作業メモを、短く読みやすい最終要約にまとめます。",
            "出力本文は必ず日本語で書いてください。固有名詞や製品名以外を英語に翻訳しないでください。",
            "文字起こしにない決定事項、担当者、期限、リスクを作らないでください。",
            "TITLE は会話の冒頭を抜き出さず、全体を表す短い話題名にしてください。",
            "OVERVIEW は2〜4文の日本語の段落にしてください。箇条書きは禁止です。",
            "会議でない説明動画や独り言の場合も、何について何が説明されたかを要約してください。",
            "同じ文や同じ論点を繰り返さないでください。",
            "決定事項や対応事項が明確にない場合は、その見出しの本文を空にしてください。",
            "内部解析のため、見出し行だけは次の英字ラベルをそのまま使ってください。",
            "TITLE:",
            "OVERVIEW:",
            "DECISIONS:",
            "ACTION ITEMS:",
            "OPEN QUESTIONS:",
            "UNCERTAIN:",
            "DECISIONS、ACTION ITEMS、OPEN QUESTIONS、UNCERTAIN は日本語の箇条書きにしてください。",
        });
    }
    std::string text = "You combine meeting notes into a concise final summary.\n";
    text += language ? "Write in this language when possible: " + *language + "." : "Write in the transcript language.";
    text += "\n";
    text += joinedLines({"Do not invent decisions, tasks, people, or deadlines.", "Do not repeat the same point.",
                         "TITLE must be a short topic label for the whole conversation, not an opening quote.",
                         "Return exactly these sections:", "TITLE:", "OVERVIEW:", "DECISIONS:", "ACTION ITEMS:",
                         "OPEN QUESTIONS:", "UNCERTAIN:",
                         "OVERVIEW must be a short paragraph, not bullets. Use bullets only for DECISIONS, ACTION "
                         "ITEMS, OPEN QUESTIONS, and UNCERTAIN."});
    return text;
}

// Shares the budget evenly between the notes. Each note's key points get its share minus 90, or 70
// when the share is under 160, and its risks get half that, capped at 80. For example, limit 4000
// with 10 notes gives 310 and 80; with 40 notes it gives 70 and 35.
std::string Generator::compactChunkSummaryLines(const std::vector<TranscriptChunkSummary>& notes, std::size_t limit) {
    if (notes.empty()) return {};
    const std::size_t allowance = limit / notes.size();
    const std::size_t keyLimit = allowance >= 160 ? allowance - 90 : 70;
    const std::size_t riskLimit = std::min<std::size_t>(keyLimit / 2, 80);
    std::string out;
    std::size_t used = 0;
    std::size_t omitted = 0;
    auto add = [&](const std::string& line) {
        const std::size_t characters = st::length(line);
        // The +2 reserves the blank-line separator. A note that does not fit is counted as
        // omitted, but later, shorter notes can still be added.
        if (used + characters + 2 > limit) return false;
        if (!out.empty()) {
            out += "\n\n";
            used += 2;
        }
        out += line;
        used += characters;
        return true;
    };
    for (const auto& note : notes) {
        const std::string keys = cutTo(joined(note.keyPoints, " / "), keyLimit);
        const std::string risks = cutTo(joined(note.risks, " / "), riskLimit);
        std::string line = note.id + " " + timeText(note.startTime) + "-" + timeText(note.endTime) + ": " + keys;
        if (!risks.empty()) line += " Risks: " + risks;
        if (!add(line)) ++omitted;
    }
    // The omission line goes through the same budget check, so it can itself be dropped when the
    // budget is full.
    if (omitted > 0) add("Omitted " + std::to_string(omitted) + " chunk note(s) due to prompt budget.");
    return out;
}

// `limit` bounds only the chunk-note lines; the language-specific header in front of them is not
// counted.
std::string Generator::finalPrompt(const std::vector<TranscriptChunkSummary>& notes,
                                   const std::optional<std::string>& language, std::size_t limit) {
    std::string header;
    if (st::isJapaneseLanguageCode(language)) {
        header = "次のチャンク要約から、最終要約を日本語で作成してください。\n"
                 "見出し行だけは指定された英字ラベルを使い、本文と箇条書きは日本語で書いてください。\n"
                 "先頭だけに偏らず、全体の流れを反映してください。\n"
                 "TITLE は会話の冒頭を抜き出さず、全体を表す短い話題名にしてください。\n"
                 "OVERVIEW は箇条書きにせず、2〜4文の段落で書いてください。\n";
    } else {
        header = "Create a final meeting summary from these chunk notes.\n"
                 "Reflect the whole recording, not just the opening.\n"
                 "TITLE must be a short topic label for the whole conversation, not an opening quote.\n"
                 "OVERVIEW must be a concise paragraph, not a bullet list.\n";
    }
    return header + "\n" + compactChunkSummaryLines(notes, limit);
}

// Lowercasing lets forms such as "ContextWindowSize" match. The check looks for three phrases
// anywhere in the error's description.
bool Generator::isContextWindowError(const std::exception& error) {
    // Our errors have one description; it stands for both of the platform's texts.
    const std::string description = error.what();
    const std::string text = st::lowercased(description + " " + description);
    return st::contains(text, "context window") || st::contains(text, "contextwindowsize") ||
           st::contains(text, "context size");
}

// Strips leading '#' marks, then '*' and '_' anywhere, and compares in upper case. For example,
// "## **Key Points:** alpha" becomes KEY POINTS with the inline body "alpha". Underscores and
// asterisks inside that body are removed as well.
std::optional<Generator::SectionHeader> Generator::sectionHeader(std::string_view line) {
    std::string text = st::trimmed(line);
    while (!text.empty() && text.front() == '#') text = st::trimmed(std::string_view(text).substr(1));
    const std::string bare = st::trimmed(removingCharacters(text, "*_"));
    const std::string upper = asciiUppercased(bare);
    // Copies the names and sorts them by length on every call, so longer names are tried first.
    std::vector<std::string> names(knownSectionNames().begin(), knownSectionNames().end());
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& name : names) {
        if (upper == name || upper == name + ":") return SectionHeader{name, std::nullopt};
        // A prefix test: the line starts with the name followed by a colon, and the rest, trimmed,
        // becomes the inline body; if nothing is left, there is no inline body.
        if (upper.rfind(name + ":", 0) == 0) {
            auto body = trimmingSpacesAndTabs(std::string_view(bare).substr(name.size() + 1));
            return SectionHeader{name, body.empty() ? std::nullopt : std::optional<std::string>(std::move(body))};
        }
    }
    return std::nullopt;
}

// Collects each line under the most recent header. A repeated header clears the earlier items, so
// only its last occurrence counts, and lines before any header are dropped.
Generator::Sections Generator::parseSections(std::string_view reply) {
    Sections sections;
    std::optional<std::string> current;
    for (const auto& line : tu::trimmedLines(reply)) {
        if (auto header = sectionHeader(line)) {
            current = header->name;
            auto& items = sections[header->name];
            items.clear();
            if (header->inlineBody) items.push_back(*header->inlineBody);
            continue;
        }
        // Catches labels that sectionHeader rejects because of leading colons; for example,
        // ":RISKS:" trims to "RISKS".
        const std::string label = asciiUppercased(st::trimmingCharacters(line, {":"}));
        if (knownSectionNames().count(label) != 0) {
            current = label;
            sections[label].clear();
            continue;
        }
        // Body lines are kept trimmed but with their bullet marks still attached; bulletValues and
        // extractSection strip those later.
        if (current) sections[*current].push_back(st::trimmed(line));
    }
    return sections;
}

// A missing section gives an empty list. Items that are empty, or only "-", after their bullet
// prefix is stripped are dropped.
std::vector<std::string> Generator::bulletValues(const std::vector<std::string>* items) {
    std::vector<std::string> out;
    if (!items) return out;
    for (const auto& item : *items) {
        auto value = tu::stripBulletPrefix(item);
        if (value.empty() || value == "-") continue;
        out.push_back(std::move(value));
    }
    return out;
}

// The id and time range come from the chunk, not from the reply, so a summary always lines up with
// the chunk it was asked about.
TranscriptChunkSummary Generator::parseChunkResponse(std::string_view reply, const TranscriptSummaryChunk& chunk) {
    const auto sections = parseSections(reply);
    TranscriptChunkSummary summary;
    summary.id = chunk.id;
    summary.startTime = chunk.startTime;
    summary.endTime = chunk.endTime;
    summary.keyPoints = bulletValues(itemsOf(sections, "KEY POINTS"));
    // When the reply has no usable KEY POINTS, the first three trimmed lines of the raw reply
    // stand in for them; these can include header lines.
    if (summary.keyPoints.empty()) {
        auto lines = tu::trimmedLines(reply);
        if (lines.size() > 3) lines.resize(3);
        summary.keyPoints = std::move(lines);
    }
    summary.risks = bulletValues(itemsOf(sections, "RISKS"));
    summary.entities = bulletValues(itemsOf(sections, "ENTITIES"));
    summary.uncertainItems = bulletValues(itemsOf(sections, "UNCERTAIN"));
    return summary;
}

// Collapses whitespace and keeps the first occurrence of each distinct result, skipping empty
// ones, up to `limit` kept items. For example, ["a  b", "a b", "c"] with limit 2 gives ["a b",
// "c"].
std::vector<std::string> Generator::uniqueItems(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& item : items) {
        if (out.size() >= limit) break;
        auto normalized = tu::collapsedWhitespace(item);
        if (normalized.empty() || !seen.insert(normalized).second) continue;
        out.push_back(std::move(normalized));
    }
    return out;
}

// Joins the summaries of one chunk's parts in part order, then dedupes with caps of 6 key points,
// 4 risks, 6 entities and 4 uncertain items; the id and times are the original chunk's.
TranscriptChunkSummary Generator::mergedChunkSummary(const std::vector<TranscriptChunkSummary>& parts,
                                                     const TranscriptSummaryChunk& original) {
    std::vector<std::string> keys, risks, entities, uncertain;
    for (const auto& part : parts) {
        keys.insert(keys.end(), part.keyPoints.begin(), part.keyPoints.end());
        risks.insert(risks.end(), part.risks.begin(), part.risks.end());
        entities.insert(entities.end(), part.entities.begin(), part.entities.end());
        uncertain.insert(uncertain.end(), part.uncertainItems.begin(), part.uncertainItems.end());
    }
    TranscriptChunkSummary merged;
    merged.id = original.id;
    merged.startTime = original.startTime;
    merged.endTime = original.endTime;
    merged.keyPoints = uniqueItems(keys, 6);
    merged.risks = uniqueItems(risks, 4);
    merged.entities = uniqueItems(entities, 6);
    merged.uncertainItems = uniqueItems(uncertain, 4);
    return merged;
}

// Returns the section's lines with bullet prefixes stripped, joined by newlines and trimmed; the
// result is empty when the section is absent. The reply is parsed again on each call.
std::string Generator::extractSection(std::string_view name, std::string_view reply) {
    const auto sections = parseSections(reply);
    const auto* items = itemsOf(sections, name);
    if (!items) return {};
    std::vector<std::string> stripped;
    for (const auto& item : *items) stripped.push_back(tu::stripBulletPrefix(item));
    return st::trimmed(joined(stripped, "\n"));
}

// Gives none for an empty list, otherwise "NAME:\n- a\n- b", so empty lists leave no heading
// behind.
std::optional<std::string> Generator::sectionMarkdown(std::string_view name, const std::vector<std::string>& values) {
    if (values.empty()) return std::nullopt;
    std::string out = std::string(name) + ":\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += "\n";
        out += "- " + values[i];
    }
    return out;
}

// The markdown is rebuilt from the parsed parts: an optional TITLE block, the OVERVIEW block and
// one block for each non-empty list, separated by blank lines.
TranscriptFinalSummary Generator::parseFinalResponse(std::string_view reply) {
    const auto sections = parseSections(reply);
    const std::string title = extractSection("TITLE", reply);
    const std::string overview = extractSection("OVERVIEW", reply);
    TranscriptFinalSummary summary;
    summary.decisions = bulletValues(itemsOf(sections, "DECISIONS"));
    summary.actionItems = bulletValues(itemsOf(sections, "ACTION ITEMS"));
    summary.openQuestions = bulletValues(itemsOf(sections, "OPEN QUESTIONS"));
    summary.uncertainItems = bulletValues(itemsOf(sections, "UNCERTAIN"));
    std::vector<std::string> blocks;
    if (!title.empty()) blocks.push_back("TITLE:\n" + title);
    // Without an OVERVIEW section, the whole trimmed reply stands in as an unlabelled block, so no
    // generated text is lost.
    blocks.push_back(overview.empty() ? st::trimmed(reply) : "OVERVIEW:\n" + overview);
    for (auto [name, values] : {std::pair<std::string_view, const std::vector<std::string>*>{"DECISIONS", &summary.decisions},
                                {"ACTION ITEMS", &summary.actionItems},
                                {"OPEN QUESTIONS", &summary.openQuestions},
                                {"UNCERTAIN", &summary.uncertainItems}}) {
        if (auto block = sectionMarkdown(name, *values)) blocks.push_back(*block);
    }
    blocks.erase(std::remove(blocks.begin(), blocks.end(), std::string{}), blocks.end());
    summary.markdown = joined(blocks, "\n\n");
    return summary;
}

// A reply counts as empty when each line is a header without a body, a bare bullet mark or a
// placeholder the quality gate recognises; a reply with no lines at all is also empty.
bool Generator::isEmptyReply(std::string_view reply) {
    for (const auto& line : tu::trimmedLines(reply)) {
        std::string content = line;
        if (auto header = sectionHeader(line)) {
            if (!header->inlineBody) continue;
            content = *header->inlineBody;
        }
        const std::string item = tu::stripBulletPrefix(content);
        if (item == "-" || item == "*" || item == "•" || item == "・") continue;  // a bullet with nothing after it
        if (!RecordingSummaryQualityGate::isEmptyPlaceholderItem(item)) return false;
    }
    return true;
}

// Puts the notice at the top of the overview and first among the uncertain items, where it comes
// ahead of the cap of eight. The title and lists stay as they were.
TranscriptFinalSummary Generator::addPartialNotice(const TranscriptFinalSummary& summary,
                                                   const std::optional<std::string>& languageCode) {
    const std::string notice(st::partialSummaryNotice(st::isJapaneseLanguageCode(languageCode)));
    const std::string title = extractSection("TITLE", summary.markdown);
    std::string overview = extractSection("OVERVIEW", summary.markdown);
    // When there is no OVERVIEW label, the markdown builder's own overview text is used, so
    // free-form markdown still keeps its body under the notice.
    if (overview.empty()) overview = RecordingSummaryMarkdownBuilder::overviewText(summary.markdown);
    std::string body = notice;
    if (!st::trimmed(overview).empty()) body += "\n" + overview;

    std::vector<std::string> uncertain{notice};
    uncertain.insert(uncertain.end(), summary.uncertainItems.begin(), summary.uncertainItems.end());
    TranscriptFinalSummary result = summary;
    result.uncertainItems = uniqueItems(uncertain, 8);

    std::vector<std::string> blocks;
    if (!title.empty()) blocks.push_back("TITLE:\n" + title);
    blocks.push_back("OVERVIEW:\n" + body);
    // The UNCERTAIN block is built from result, so it includes the notice; the other three lists
    // come unchanged from the input.
    for (auto [name, values] : {std::pair<std::string_view, const std::vector<std::string>*>{"DECISIONS", &summary.decisions},
                                {"ACTION ITEMS", &summary.actionItems},
                                {"OPEN QUESTIONS", &summary.openQuestions},
                                {"UNCERTAIN", &result.uncertainItems}}) {
        if (auto block = sectionMarkdown(name, *values)) blocks.push_back(*block);
    }
    result.markdown = joined(blocks, "\n\n");
    return result;
}

// The overview section always comes first and falls back to the whole markdown. Decisions, action
// items and open questions are added only when non-empty, and uncertain items never become a
// section.
std::vector<RecordingSummarySection> Generator::makeSections(const TranscriptFinalSummary& summary,
                                                             const std::optional<std::string>& languageCode) {
    const bool japanese = st::isJapaneseLanguageCode(languageCode);
    std::vector<RecordingSummarySection> sections;
    std::string overview = extractSection("OVERVIEW", summary.markdown);
    if (overview.empty()) overview = summary.markdown;
    sections.push_back({"overview", japanese ? "概要" : "Overview", overview});
    auto list = [](const std::vector<std::string>& items) {
        std::vector<std::string> lines;
        for (const auto& item : items) lines.push_back("- " + item);
        return joined(lines, "\n");
    };
    if (!summary.decisions.empty())
        sections.push_back({"decisions", japanese ? "決定事項" : "Decisions", list(summary.decisions)});
    if (!summary.actionItems.empty())
        sections.push_back({"action-items", japanese ? "対応事項" : "Action Items", list(summary.actionItems)});
    if (!summary.openQuestions.empty())
        sections.push_back({"open-questions", japanese ? "確認事項" : "Open Questions", list(summary.openQuestions)});
    return sections;
}

// Turns one note item into a short topic label. It strips the bullet, collapses whitespace and
// removes at most one leading filler word, taking the first match in list order.
std::optional<std::string> Generator::topicSnippet(std::string_view item) {
    std::string text = tu::collapsedWhitespace(tu::stripBulletPrefix(item));
    if (text.empty()) return std::nullopt;
    for (std::string_view filler : {"はい", "うん", "なんか", "まあ", "あの", "えっと", "そうですね"}) {
        if (text.compare(0, filler.size(), filler) == 0) {
            text = st::trimmingCharacters(std::string_view(text).substr(filler.size()), {"、", "。", " ", "\t"});
            break;
        }
    }
    // Text of three characters or fewer, once the filler is removed, is too short to serve as a
    // topic.
    if (st::length(text) <= 3) return std::nullopt;
    auto firstOf = [&](std::initializer_list<std::string_view> marks) {
        std::size_t at = std::string::npos;
        for (auto mark : marks) at = std::min(at, text.find(mark));
        return at;
    };
    if (const auto at = firstOf({"。", ".", "!", "！", "?", "？"}); at != std::string::npos) text.resize(at);
    // Cuts at the first sentence end, then at the first comma only when at least 8 characters
    // remain. For example, "Budget review, next quarter plan." becomes "Budget review".
    if (const auto at = firstOf({"、", ","}); at != std::string::npos && st::length(text.substr(0, at)) >= 8) {
        text.resize(at);
    }
    text = st::trimmed(text);
    if (text.empty()) return std::nullopt;
    // Caps the label at 44 characters and trims again, since the cut can leave a trailing space.
    return st::trimmed(st::prefix(text, 44));
}

// Builds a fallback summary without the model, from snippets of each note's key points and then
// its risks, in note order. The first of up to five distinct snippets becomes the title; if there
// are none, fixed wording is used. Only the markdown is set.
TranscriptFinalSummary Generator::localPartialFinalSummary(const std::vector<TranscriptChunkSummary>& notes,
                                                           const std::optional<std::string>& languageCode) {
    const bool japanese = st::isJapaneseLanguageCode(languageCode);
    std::vector<std::string> snippets;
    for (const auto& note : notes) {
        for (const auto* list : {&note.keyPoints, &note.risks})
            for (const auto& item : *list)
                if (auto snippet = topicSnippet(item)) snippets.push_back(std::move(*snippet));
    }
    const auto topics = uniqueItems(snippets, 5);
    std::string title;
    std::string overview;
    if (!topics.empty()) {
        title = topics.front();
        overview = japanese ? "確認できた範囲では、" + joined(topics, "、") + " などが主な話題です。"
                            : "From the available portion, the main topics include " + joined(topics, ", ") + ".";
    } else {
        title = japanese ? "録音内容の概略" : "Recording topic overview";
        overview = japanese ? "確認できた範囲から、大まかな話題だけを抽出しました。"
                            : "A rough topic overview was generated from the available portion.";
    }
    TranscriptFinalSummary summary;
    summary.markdown = "TITLE:\n" + title + "\n\nOVERVIEW:\n" + overview;
    return summary;
}

// Delegates to the shared title extractor, so the title matches the one the markdown builder
// reads.
std::optional<std::string> Generator::documentTitle(std::string_view markdown) {
    return RecordingSummaryTitleExtractor::title(markdown);
}

}  // namespace kestovy
