/*
 * Unicode-aware text helpers for proofreading. Apart from `trimmed` and `length`, comparisons and
 * searches work on NFC forms. Searches only accept matches that start and end on grapheme
 * boundaries, so a match cannot split a character, such as one that is followed by a combining
 * mark.
 */
#include "KestovyProofreading/ProofreadingText.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <optional>

namespace kestovy::proofreading_text {

namespace {

// Byte offsets where an occurrence of `part` starts on character boundaries of `text`
// (both NFC), scanning left to right without overlap. Boundaries are found only once a
// byte match needs checking: most searches find nothing.
std::vector<std::size_t> alignedOccurrences(const std::string& text, const std::string& part, bool firstOnly) {
    std::vector<std::size_t> found;
    // An empty part yields no matches here. `containsNormalized` treats empty as found on its own.
    if (part.empty() || part.size() > text.size()) {
        return found;
    }
    // Boundaries are computed once, on the first candidate match, and then reused.
    std::optional<std::vector<std::size_t>> bounds;
    auto isBoundary = [&](std::size_t offset) {
        if (!bounds) bounds = host::Text::graphemeBoundaries(text);
        return std::binary_search(bounds->begin(), bounds->end(), offset);
    };
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = text.find(part, from);
        if (at == std::string::npos) {
            break;
        }
        if (isBoundary(at) && isBoundary(at + part.size())) {
            found.push_back(at);
            if (firstOnly) {
                break;
            }
            // Skips past the accepted match, so occurrences never overlap. For example, "aa" in
            // "aaa" is found only at 0.
            from = at + part.size();
        } else {
            // A rejected match retries one byte later, because a boundary-aligned match may still
            // start inside the rejected one.
            from = at + 1;
        }
    }
    return found;
}

}  // namespace

std::string trimmed(std::string_view text) { return host::Text::trimmingWhitespaceAndNewlines(text); }

// Normalises first, so canonically equivalent inputs split into the same graphemes.
std::vector<std::string> characters(std::string_view text) { return host::Text::graphemes(host::Text::normalizedNFC(text)); }

// Counts graphemes of the text as given, without normalising it.
std::size_t length(std::string_view text) { return host::Text::graphemeCount(text); }

// The byte comparison is a fast path; canonical equivalence covers the composed and decomposed
// spellings of the same text.
bool equal(std::string_view a, std::string_view b) { return a == b || host::Text::isCanonicallyEquivalent(a, b); }

bool contains(std::string_view text, std::string_view part) {
    if (part.empty()) {
        return true;
    }
    return containsNormalized(host::Text::normalizedNFC(text), host::Text::normalizedNFC(part));
}

// Both arguments must already be NFC, since no normalisation happens here.
bool containsNormalized(const std::string& text, const std::string& part) {
    return part.empty() || !alignedOccurrences(text, part, true).empty();
}

std::optional<std::string> replacingOccurrences(std::string_view text, std::string_view target,
                                                std::string_view replacement) {
    const std::string haystack = host::Text::normalizedNFC(text);
    const std::string needle = host::Text::normalizedNFC(target);
    const std::vector<std::size_t> found = alignedOccurrences(haystack, needle, false);
    // `nullopt` lets callers tell "target not found" apart from a replacement that leaves the text
    // unchanged.
    if (found.empty()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(haystack.size());
    std::size_t from = 0;
    for (const std::size_t at : found) {
        out.append(haystack, from, at - from);
        out.append(replacement);
        from = at + needle.size();
    }
    out.append(haystack, from, std::string::npos);
    // Normalises again, because `replacement` may not be NFC and may compose with the text around
    // it.
    return host::Text::normalizedNFC(out);
}

std::string joined(const std::vector<std::string>& characters, std::size_t begin, std::size_t end) {
    std::string out;
    // `end` is clamped to the vector's size; when `begin` is at or past `end`, the result is
    // empty.
    end = std::min(end, characters.size());
    for (std::size_t i = begin; i < end; ++i) {
        out += characters[i];
    }
    return out;
}

// Canonically equivalent strings compare equal here, so neither is less than the other.
bool scalarLess(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order.
    return host::Text::normalizedNFC(a) < host::Text::normalizedNFC(b);
}

}  // namespace kestovy::proofreading_text
