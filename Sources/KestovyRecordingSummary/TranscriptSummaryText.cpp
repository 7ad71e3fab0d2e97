/*
 * Holds the summary module's text helpers, its token estimate, its chunker and its eligibility
 * check. Documents pass through the coalescer under the timestampFragments policy. The chunker
 * then drops segments that isMeaningfulForSummary rejects, prices the rest with
 * estimatedTokenCount plus a fixed overhead, and groups them in order under segment, duration and
 * token limits. Eligibility reads the same coalesced list but skips only blank text. The
 * fingerprint hashes each segment's channel, time descriptions and text. The fast paths test ASCII
 * bytes and common three-byte scalars directly and decode only the rest.
 */
#include "KestovyRecordingSummary/TranscriptSummaryText.hpp"

#include "Host/Text/NumberText.hpp"
#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace kestovy {

namespace summary_text {

bool isJapaneseLanguageCode(const std::optional<std::string>& code) {
    // Only the first two bytes decide, folded to lower case: "JA-jp" and "ja" give true, while a
    // one-byte code or an absent one gives false.
    if (!code || code->size() < 2) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower((*code)[0]) == 'j' && lower((*code)[1]) == 'a';
}


std::string_view partialSummaryNotice(bool japanese) {
    return japanese ? "長いテキストにつき途中までの要約です。全文の精密な要約ではなく、大まかな話題確認用です。"
                    : "This is a partial summary of a long transcript, intended only as a rough topic overview.";
}

bool containsJapaneseScript(std::string_view text) {
    bool found = false;
    forEachScalar(text, [&](char32_t s, std::size_t, std::size_t) { found = found || isJapaneseScript(s); });
    return found;
}

std::string trimmed(std::string_view text) { return host::Text::trimmingWhitespaceAndNewlines(text); }

std::size_t length(std::string_view text) { return host::Text::graphemeCount(text); }

std::string prefix(std::string_view text, std::size_t characters) {
    if (text.size() <= characters) return std::string(text);  // never more characters than bytes
    // The boundaries' own fast path spares the break iterator for plain text.
    if (!host::Text::isValidUTF8(text)) return host::Text::graphemePrefix(text, characters);
    // Clamping to the last boundary keeps the whole text when it has no more characters than
    // asked; otherwise the entry at `characters` is the byte end of that many clusters.
    const std::vector<std::size_t> bounds = host::Text::graphemeBoundaries(text);
    return std::string(text.substr(0, bounds[std::min(characters, bounds.size() - 1)]));
}

bool mayBeginWithDigit(std::string_view text) {
    if (text.empty()) return false;
    const auto lead = static_cast<unsigned char>(text[0]);
    return lead >= 0x80 || (lead >= '0' && lead <= '9');
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsAny(std::string_view text, const std::vector<std::string_view>& parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    // An empty part is never found, unlike a plain substring search, which finds it everywhere.
    if (part.empty()) return false;
    auto ascii = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // The word lists are ASCII or caseless Japanese: searching bytes gives the locale
    // search's answer without a collator per call (only the Kelvin sign and long s,
    // which fold to ASCII letters, are not matched by an ASCII keyword).
    if (ascii(part)) {
        // Only ASCII letters are folded: non-ASCII bytes of the text compare unchanged and can
        // never equal a byte of an ASCII part, so "summary" finds "SUMMARY".
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return std::search(text.begin(), text.end(), part.begin(), part.end(),
                           [&](char a, char b) { return fold(a) == fold(b); }) != text.end();
    }
    // A part made only of Japanese script and ASCII non-letters, such as "会議" or "3/4", has no
    // case to fold, so the byte search answers; any other scalar, such as "é", sends it to the
    // locale search.
    bool caseless = true;
    forEachScalar(part, [&](char32_t s, std::size_t, std::size_t) {
        caseless = caseless && (isJapaneseScript(s) || (s < 0x80 && !((s | 0x20) >= 'a' && (s | 0x20) <= 'z')));
    });
    if (caseless) return contains(text, part);
    return host::Text::localizedCaseInsensitiveContains(text, part);
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    // An empty word would match at every offset without advancing, so it counts 0.
    if (word.empty()) return 0;
    std::size_t count = 0;
    // Each search resumes after the previous match, so "aaaa" holds "aa" twice, not three times.
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // An empty target ends the loop at once, and the text is returned unchanged.
    for (auto at = text.find(target); !target.empty() && at != std::string_view::npos;
         at = text.find(target, from)) {
        out.append(text.substr(from, at - from)).append(replacement);
        from = at + target.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string lowercased(std::string_view text) {
    std::string out;
    lowercase(text, out);
    return out;
}

void lowercase(std::string_view text, std::string& out) {
    // ASCII and Japanese only lower-case their ASCII letters.
    bool simple = true;
    // ASCII bytes are skipped undecoded; the scan stops at the first ill-formed or cased non-ASCII
    // scalar.
    for (std::size_t i = 0; simple && i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto decoded = host::utf8::decode(text, i);
        simple = decoded.valid && isCaseless(decoded.scalar);
        i += decoded.length;
    }
    if (!simple) {
        // One such scalar is enough to send the whole text to the host's Unicode lowercasing.
        out = host::Text::lowercased(text);
        return;
    }
    out.assign(text);
    // Everything else here is either ASCII non-letters or caseless scalars, so folding A-Z byte by
    // byte is the full answer.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string trimmingCharacters(std::string_view text, const std::vector<std::string_view>& characters) {
    bool changed = true;
    // Passes repeat until one removes nothing, so nested marks go too: trimming "「" and "」" from
    // "「「a」」" takes two passes and leaves "a".
    while (changed && !text.empty()) {
        changed = false;
        for (auto c : characters) {
            if (text.substr(0, c.size()) == c) {
                text.remove_prefix(c.size());
                changed = true;
            }
            if (text.size() >= c.size() && text.substr(text.size() - c.size()) == c) {
                text.remove_suffix(c.size());
                changed = true;
            }
        }
    }
    return std::string(text);
}

bool containsUppercaseOrDigit(std::string_view text) {
    bool found = false;
    forEachScalar(text, [&](char32_t s, std::size_t, std::size_t) {
        found = found || host::Text::isUppercaseLetter(s) || host::Text::isDecimalDigit(s);
    });
    return found;
}

std::string_view timeDescription(double value, char (&buffer)[maxTimeDescriptionLength]) {
    // Between 1e-4 and 2^53 the shortest round-trip digits in positional form are the
    // description, with ".0" after a whole number; anything else (or digits the shortest
    // form would give in exponent form) takes the full rules.
    const double magnitude = std::fabs(value);
    // Example: to_chars gives "7" for 7, which gets ".0" to become "7.0", while 12.25 stays
    // "12.25".
    if (magnitude >= 1e-4 && magnitude < 0x1.0p53) {
        // Stopping two bytes short of the buffer's end leaves room for the ".0" appended below.
        const auto result = std::to_chars(buffer, buffer + maxTimeDescriptionLength - 2, value);
        if (result.ec == std::errc() && std::find(buffer, result.ptr, 'e') == result.ptr) {
            char* end = result.ptr;
            if (std::find(buffer, end, '.') == end) {
                *end++ = '.';
                *end++ = '0';
            }
            return {buffer, static_cast<std::size_t>(end - buffer)};
        }
    }
    const std::string text = host::Text::swiftDescription(value);
    // The buffer carries no terminator; the returned view holds the length, and a description
    // longer than the buffer is cut to fit.
    const std::size_t length = std::min(text.size(), maxTimeDescriptionLength);
    std::copy_n(text.data(), length, buffer);
    return {buffer, length};
}

std::vector<std::string> uniqueItems(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> result;
    for (const auto& item : items) {
        // The limit is checked before each item, so a limit of 0 yields an empty list.
        if (result.size() >= limit) break;
        auto text = TranscriptSummaryTextUtilities::collapsedWhitespace(item);
        // Duplicates are compared after collapsing, so " a  b" and "a b" count as one item.
        if (text.empty() || std::find(result.begin(), result.end(), text) != result.end()) continue;
        result.push_back(std::move(text));
    }
    return result;
}

}  // namespace summary_text

namespace st = summary_text;

namespace TranscriptSummaryTokenBudgeting {

namespace {

constexpr std::uint8_t letterOrDigit = 0, whiteSpaceKind = 1, otherKind = 2;

// What each ASCII byte is to the estimate.
constexpr std::array<std::uint8_t, 128> asciiKinds = [] {
    // Letters and digits extend a run. Space and the controls tab through carriage return end the
    // run at no cost. Every other ASCII byte ends the run and costs one token.
    std::array<std::uint8_t, 128> kinds{};
    for (unsigned c = 0; c < 128; ++c) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
        kinds[c] = alphanumeric ? letterOrDigit : space ? whiteSpaceKind : otherKind;
    }
    return kinds;
}();

}  // namespace

std::int64_t estimatedTokenCount(std::string_view text) {
    // Empty text costs one token, and so does any text whose total stays 0, such as pure white
    // space.
    if (text.empty()) return 1;
    std::int64_t total = 0;
    std::int64_t run = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            const std::uint8_t kind = asciiKinds[lead];
            if (kind == letterOrDigit) {
                ++run;
                continue;
            }
            // Example: "Hello, world" gives 2 for "Hello", 1 for the comma, nothing for the space
            // and 2 for "world" at the end, 5 in all.
            total += (run + 3) / 4 + (kind == otherKind ? 1 : 0);
            run = 0;
            continue;
        }
        // Such a scalar counts one token without being decoded.
        if (st::isNonSpaceThreeByteScalarAt(text, i)) {
            i += 3;
            // A letter run before such a scalar is closed first: "ab会" costs 1 for "ab" plus 1,
            // and "会議" costs 2.
            total += (run + 3) / 4 + 1;
            run = 0;
            continue;
        }
        // The rest are decoded. White space such as U+3000, which the three-byte test leaves out,
        // ends the run at no cost.
        const auto decoded = host::utf8::decode(text, i);
        i += decoded.length;
        total += (run + 3) / 4 + (st::isWhiteSpace(decoded.scalar) ? 0 : 1);
        run = 0;
    }
    // A run still open at the end is priced here.
    total += (run + 3) / 4;
    return total == 0 ? 1 : total;
}

}  // namespace TranscriptSummaryTokenBudgeting

namespace TranscriptSummaryTextUtilities {

std::vector<std::string> trimmedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        auto line = st::trimmed(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
    };
    st::forEachScalar(text, [&](char32_t s, std::size_t offset, std::size_t length) {
        // Each newline scalar ends a line, so a CR LF pair leaves an empty piece between its two
        // breaks, which flush drops.
        if (host::Text::isNewline(s)) {
            flush(offset);
            start = offset + length;
        }
    });
    flush(text.size());
    return lines;
}

std::string stripBulletPrefix(std::string_view line) {
    // Compiled once for all calls. It needs one or more digits, "." or ")", then white space, so
    // "3.5 hours" keeps its number while "12) item" loses it.
    static const host::Regex numbered(R"(^\d+[\.\)]\s+)");
    std::string t = st::trimmed(line);
    // Markers are tried in order and at most one is removed, so "- - a" becomes "- a"; "・" needs
    // no following space.
    for (std::string_view marker : {"- ", "* ", "• ", "・"}) {
        if (t.compare(0, marker.size(), marker) == 0) return st::trimmed(std::string_view(t).substr(marker.size()));
    }
    // Lines led by an ASCII non-digit skip the pattern entirely.
    if (st::mayBeginWithDigit(t)) {
        if (auto match = numbered.firstMatch(t)) return st::trimmed(std::string_view(t).substr(match->range().end));
    }
    return t;
}

std::string collapsedWhitespace(std::string_view text) {
    std::string out;
    collapseWhitespace(text, out);
    return out;
}

void collapseWhitespace(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t wordStart = 0;  // of the run of other scalars not yet copied, ill-formed bytes included
    auto flush = [&](std::size_t end) {
        if (end == wordStart) return;
        // A space is written only between words, so leading and trailing white space leave
        // nothing: "  a \t b " becomes "a b".
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(wordStart, end - wordStart));
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) {
                flush(i);
                wordStart = i + 1;
            }
            ++i;
            continue;
        }
        // Such scalars are never white space, so they stay inside the pending word without
        // decoding.
        if (st::isNonSpaceThreeByteScalarAt(text, i)) {
            i += 3;
            continue;
        }
        const auto decoded = host::utf8::decode(text, i);
        // Non-ASCII white space such as U+00A0 or U+3000 separates words like a plain space does.
        if (st::isWhiteSpace(decoded.scalar)) {
            flush(i);
            wordStart = i + decoded.length;
        }
        i += decoded.length;
    }
    flush(text.size());
}

namespace {

// Whether `text` is `word` repeated, which is when removing every `word` leaves nothing.
bool isRepetitionOf(std::string_view text, std::string_view word) {
    // `word` must not be empty, and the only calls here pass two-kana words. An empty text counts
    // as a repetition, but the length check before the calls has already rejected it.
    if (text.size() % word.size() != 0) return false;
    for (std::size_t at = 0; at < text.size(); at += word.size())
        if (text.compare(at, word.size(), word) != 0) return false;
    return true;
}

}  // namespace

bool isMeaningfulForSummary(std::string_view text) {
    const auto isKept = [](char32_t s) {
        // Kept are ASCII letters and digits, Japanese script and other Unicode alphanumerics;
        // punctuation and spaces are ignored.
        if (s < 0x80) return (s >= '0' && s <= '9') || ((s | 0x20) >= 'a' && (s | 0x20) <= 'z');
        return st::isJapaneseScript(s) || host::Text::isAlphanumeric(s);
    };
    // One pass first: kept scalars that surely start a character of their own (a plain
    // one after nothing or after another plain one), and whether the letters could be a
    // filler (at most 15 bytes) or a repeated back-channel word (only these six kana).
    // Most utterances are settled without copying their letters.
    // All three only grow or fall once, so the scan stops as soon as they settle it.
    constexpr std::size_t longestBackChannelBytes = 15;  // "そうですね"
    // An early return needs more than 15 letter bytes, and each filler below has at most 15, so no
    // filler can leave the loop early.
    std::size_t characterStarts = 0;
    std::size_t letterBytes = 0;
    bool afterPlain = true;
    bool onlyBackChannelKana = true;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = host::utf8::decode(text, offset);
        offset += decoded.length;
        const char32_t s = decoded.scalar;
        if (!isKept(s)) continue;
        letterBytes += decoded.length;
        const bool plain = s < 0x80 || st::isPlainCharacter(s);
        if (plain && afterPlain) ++characterStarts;
        afterPlain = plain;
        // A long repetition such as "はいはいはい" passes 15 bytes but keeps this flag true, so it still
        // reaches the checks below.
        onlyBackChannelKana = onlyBackChannelKana && (s == U'は' || s == U'い' || s == U'う' || s == U'ん' ||
                                                      s == U'え' || s == U'あ');
        if (characterStarts >= 4 && letterBytes > longestBackChannelBytes && !onlyBackChannelKana) return true;
    }

    const std::string letters = st::filteredScalars(text, isKept);
    // Example: "OK!" keeps "OK", with 2 starts and 2 bytes, and is rejected. The grapheme count is
    // needed only when there are fewer than 4 starts yet at least 4 bytes.
    if (characterStarts < 4 && (letters.size() < 4 || st::length(letters) < 4)) return false;
    for (std::string_view filler : {"はいはい", "うんうん", "そうですね", "なるほど"}) {
        if (letters == filler) return false;
    }
    for (std::string_view word : {"はい", "うん", "ええ", "ああ"}) {
        // Example: "はいはいはい" is three "はい" and is rejected, while "はいうん" fits no pattern and no
        // filler and is kept.
        if (isRepetitionOf(letters, word)) return false;
    }
    return true;
}

std::string transcriptFingerprint(const TranscriptDocument& document) {
    // These are FNV-1a's 64-bit offset basis and prime: each byte is XORed in, then multiplied.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto feed = [&](std::string_view bytes) {
        for (unsigned char b : bytes) {
            hash ^= b;
            hash *= 0x100000001b3ULL;
        }
    };
    bool first = true;
    char number[st::maxTimeDescriptionLength];
    for (const auto& segment : document.segments) {
        // Segments are joined by "\n", with nothing before the first or after the last.
        if (!first) feed("\n");
        first = false;
        feed(segment.channelID);
        feed("|");
        // Times are hashed as their description text, so 3 seconds feeds "3.0". One buffer serves
        // both times because each view is consumed before the next call.
        feed(st::timeDescription(segment.startTime, number));
        feed("|");
        feed(st::timeDescription(segment.endTime, number));
        feed("|");
        feed(segment.text);
    }
    char out[17];
    // Sixteen zero-padded hex digits and the terminator fill the 17 bytes exactly.
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

}  // namespace TranscriptSummaryTextUtilities

namespace TranscriptSummaryChunker {

namespace {

// Chunks of `coalesced`, holding `owner` for the segments the list does not borrow.
std::vector<TranscriptSummaryChunk> chunked(const TranscriptSegmentList& coalesced,
                                            const std::shared_ptr<const void>& owner,
                                            std::int64_t maxSegmentsPerChunk, double maxDurationSeconds,
                                            std::int64_t maxEstimatedTokens) {
    // A budget of 0 or less is treated as 1.
    const std::int64_t budget = std::max<std::int64_t>(maxEstimatedTokens, 1);
    std::vector<TranscriptSummaryChunk> chunks;
    std::vector<const TranscriptSegment*> current;
    double chunkStart = 0;
    std::int64_t used = 0;
    auto close = [&] {
        if (current.empty()) return;
        TranscriptSummaryChunk c;
        // Ids count from 1 in the order chunks close. A chunk ends at its last segment's end, not
        // at the latest end among its segments.
        c.id = "chunk-" + std::to_string(chunks.size() + 1);
        c.startTime = current.front()->startTime;
        c.endTime = current.back()->endTime;
        // The chunk keeps the segment pointers and a share of `owner`. Resetting `current` after
        // the move starts the next chunk empty.
        c.segments = TranscriptSegmentList(std::move(current), owner);
        current = {};
        chunks.push_back(std::move(c));
    };
    // Coalesced segments come ordered by start, then channel: the order chunks take them in.
    for (const TranscriptSegment& segment : coalesced) {
        // Blank text has no letters, and white space none to lose.
        if (!TranscriptSummaryTextUtilities::isMeaningfulForSummary(segment.text)) continue;
        // Each segment costs its estimate plus 12 tokens of overhead.
        const std::int64_t cost = TranscriptSummaryTokenBudgeting::estimatedTokenCount(segment.text) + 12;
        // The first segment of a chunk always fits, so an oversized segment forms a chunk alone,
        // and a maxSegmentsPerChunk of 0 or less puts every segment alone. Example: with a
        // 60-second limit and a chunk starting at 0, a segment ending at 70 opens a new chunk.
        const bool fits = current.empty() ||
                          (static_cast<std::int64_t>(current.size()) < maxSegmentsPerChunk &&
                           segment.endTime - chunkStart <= maxDurationSeconds && used + cost <= budget);
        if (!fits) {
            close();
            used = 0;
        }
        // Duration is measured from this first start to each later segment's end.
        if (current.empty()) chunkStart = segment.startTime;
        used += cost;
        current.push_back(&segment);
    }
    close();
    return chunks;
}

}  // namespace

std::vector<TranscriptSummaryChunk> chunk(const TranscriptSegmentList& coalesced, std::int64_t maxSegmentsPerChunk,
                                          double maxDurationSeconds, std::int64_t maxEstimatedTokens) {
    return chunked(coalesced, coalesced.owner(), maxSegmentsPerChunk, maxDurationSeconds, maxEstimatedTokens);
}

std::vector<TranscriptSummaryChunk> chunk(const TranscriptDocument& document, std::int64_t maxSegmentsPerChunk,
                                          double maxDurationSeconds, std::int64_t maxEstimatedTokens) {
    // The coalesced list is a temporary, but the chunks take a share of its owner, so merged
    // segments live as long as the chunks; unmerged ones stay borrowed from `document`.
    return chunk(TranscriptSegmentCoalescer::coalescedList(document.segments,
                                                           TranscriptSegmentCoalescingPolicy::timestampFragments),
                 maxSegmentsPerChunk, maxDurationSeconds, maxEstimatedTokens);
}

std::vector<TranscriptSummaryChunk> chunk(TranscriptDocument&& document, std::int64_t maxSegmentsPerChunk,
                                          double maxDurationSeconds, std::int64_t maxEstimatedTokens) {
    // The document moves into shared ownership, so the segments the chunks borrow from it live as
    // long as the chunks.
    const auto held = std::make_shared<const TranscriptDocument>(std::move(document));
    const auto coalesced =
        TranscriptSegmentCoalescer::coalescedList(held->segments, TranscriptSegmentCoalescingPolicy::timestampFragments);
    // The document, and with it whatever the chunker merged.
    using Both = std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>;
    // A single owner holding both shares keeps the document and the merged segments alive
    // together.
    const std::shared_ptr<const void> owner = std::make_shared<const Both>(held, coalesced.owner());
    return chunked(coalesced, owner, maxSegmentsPerChunk, maxDurationSeconds, maxEstimatedTokens);
}

}  // namespace TranscriptSummaryChunker

TranscriptSummaryEligibility TranscriptSummaryEligibility::evaluate(const TranscriptDocument& document) {
    return evaluate(TranscriptSegmentCoalescer::coalescedList(document.segments,
                                                              TranscriptSegmentCoalescingPolicy::timestampFragments));
}

TranscriptSummaryEligibility TranscriptSummaryEligibility::evaluate(const TranscriptSegmentList& coalesced) {
    TranscriptSummaryEligibility result;
    for (const TranscriptSegment& segment : coalesced) {
        // Only blank text is skipped here, so a back-channel word such as "はい" counts toward
        // eligibility even though the chunker drops it.
        if (host::Text::isBlank(segment.text)) continue;
        ++result.meaningfulSegmentCount;
        const double length = segment.endTime - segment.startTime;
        if (length > 0) result.meaningfulDuration += length;  // negative and NaN count 0
    }
    // Both thresholds must be met, and each is compared inclusively.
    result.status = result.meaningfulDuration >= minimumMeaningfulDuration &&
                            result.meaningfulSegmentCount >= minimumMeaningfulSegmentCount
                        ? Status::eligible
                        : Status::ineligible;
    return result;
}

}  // namespace kestovy
