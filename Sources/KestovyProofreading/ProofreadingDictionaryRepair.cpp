// Putting the dictionary's prescribed spellings into a provider's correction.

#include "KestovyProofreading/ProofreadingResponseValidator.hpp"

#include "KestovyProofreading/ProofreadingText.hpp"

#include <algorithm>
#include <set>

namespace kestovy {

namespace text = proofreading_text;

namespace {

// A range of character positions, [start, start + length), measured in the elements returned by
// text::characters.
struct Window {
    std::size_t start;
    std::size_t length;
};

// The first window of the surface's length that matches the surface best, when it
// misses by at most one character.
std::optional<Window> nearSurfaceWindow(const std::vector<std::string>& characters,
                                        const std::vector<std::string>& surface) {
    const std::size_t n = surface.size();
    const std::size_t m = characters.size();
    // Worked example: surface "山田太郎" (n = 4) against "山田太朗です". The window at 0 scores 3, which
    // meets the required n − 1 = 3, so Window{0, 4} is returned. Ties keep the earliest window,
    // because only a strictly higher score replaces the best. A one-character surface needs an
    // exact match. A two-character surface needs only one character in place.
    if (n == 0 || m < n) return std::nullopt;
    std::size_t bestScore = 0;
    std::optional<std::size_t> best;
    for (std::size_t s = 0; s + n <= m; ++s) {
        std::size_t score = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (characters[s + j] == surface[j]) ++score;
        }
        if (score > bestScore) {
            bestScore = score;
            best = s;
        }
    }
    const std::size_t required = n >= 2 ? n - 1 : 1;
    if (!best || bestScore < required) return std::nullopt;
    return Window{*best, n};
}

// Whether `trigger` occurs as whole characters entirely inside the window.
bool occursInside(const std::vector<std::string>& characters, const std::vector<std::string>& trigger, Window window) {
    if (trigger.empty() || trigger.size() > window.length) return false;
    for (std::size_t s = window.start; s + trigger.size() <= window.start + window.length; ++s) {
        if (std::equal(trigger.begin(), trigger.end(), characters.begin() + static_cast<long>(s))) return true;
    }
    return false;
}

// Replaces a dictionary trigger other than the surface itself with the surface. Triggers are tried
// longest first; the stable sort keeps dictionary order among triggers of equal length. A longer
// alias is therefore replaced before a shorter one contained in it. The result is the text from
// the first trigger that replacingOccurrences reports as replaced, or nullopt when none is.
std::optional<std::string> replaceTrigger(std::string_view value, std::string_view surface,
                                          const ProofreadingDictionaryTerm& term,
                                          const std::optional<Window>& protectedWindow) {
    std::vector<std::string> triggers;
    for (std::string& trigger : ProofreadingResponseValidator::dictionaryTriggers(term)) {
        if (!text::equal(trigger, surface)) triggers.push_back(std::move(trigger));
    }
    std::stable_sort(triggers.begin(), triggers.end(), [](const std::string& a, const std::string& b) {
        return text::length(a) > text::length(b);
    });
    // The characters are split only when a near miss needs protecting.
    const std::vector<std::string> characters = protectedWindow ? text::characters(value) : std::vector<std::string>{};
    for (const std::string& trigger : triggers) {
        // A trigger inside a near miss of the surface ("山田" in "山田太朗" for 山田太郎)
        // would grow the miss instead of fixing it; the near-miss repair handles it.
        if (protectedWindow && occursInside(characters, text::characters(trigger), *protectedWindow)) continue;
        if (auto replaced = text::replacingOccurrences(value, trigger, surface)) return replaced;
    }
    return std::nullopt;
}

// The surface itself is one of the triggers, so an original that already has the surface also
// counts.
bool originalContainsTrigger(std::string_view original, const ProofreadingDictionaryTerm& term) {
    for (const std::string& trigger : ProofreadingResponseValidator::dictionaryTriggers(term)) {
        if (text::contains(original, trigger)) return true;
    }
    return false;
}

}  // namespace

// Candidates are taken in the order surface, reading, aliases. Each is trimmed, and empty ones are
// dropped. A later candidate that text::equal matches to an earlier one is skipped, so the
// surface, when non-blank, is always first.
std::vector<std::string> ProofreadingResponseValidator::dictionaryTriggers(const ProofreadingDictionaryTerm& term) {
    std::vector<std::string> candidates{term.surface};
    if (term.reading) candidates.push_back(*term.reading);
    candidates.insert(candidates.end(), term.aliases.begin(), term.aliases.end());
    std::vector<std::string> triggers;
    for (const std::string& candidate : candidates) {
        std::string value = text::trimmed(candidate);
        if (value.empty()) continue;
        if (std::any_of(triggers.begin(), triggers.end(),
                        [&](const std::string& kept) { return text::equal(kept, value); })) {
            continue;
        }
        triggers.push_back(std::move(value));
    }
    return triggers;
}

// Splices the surface over the best near-miss window and leaves the text on both sides as it was.
// For example, "山田太朗です" becomes "山田太郎です".
std::optional<std::string> ProofreadingResponseValidator::replaceNearDictionarySurface(std::string_view value,
                                                                                       std::string_view surface) {
    const std::vector<std::string> characters = text::characters(value);
    const std::vector<std::string> surfaceCharacters = text::characters(surface);
    const std::optional<Window> window = nearSurfaceWindow(characters, surfaceCharacters);
    if (!window) return std::nullopt;
    return text::joined(characters, 0, window->start) + text::joined(surfaceCharacters, 0, surfaceCharacters.size()) +
           text::joined(characters, window->start + window->length, characters.size());
}

std::optional<std::string> ProofreadingResponseValidator::replaceDictionaryTrigger(
    std::string_view value, std::string_view surface, const ProofreadingDictionaryTerm& term) {
    return replaceTrigger(value, surface, term, std::nullopt);
}

// A term counts as evidence only if all of these hold: it has an id not seen before, its surface
// is absent from the original, and the original contains one of its triggers. It must also meet
// one of these: its surface appears in the correction, a near miss of it does, or the original
// could be rewritten with it. When ids repeat, the first term wins.
std::vector<ProofreadingDictionaryTerm> ProofreadingResponseValidator::dictionaryEvidenceTerms(
    std::string_view originalText, std::string_view correctedText,
    const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms) {
    std::vector<ProofreadingDictionaryTerm> evidence;
    std::set<std::string> taken;
    for (const ProofreadingDictionaryTerm& term : dictionaryTerms) {
        if (term.id.empty() || taken.contains(term.id)) continue;
        const std::string surface = text::trimmed(term.surface);
        if (surface.empty() || text::contains(originalText, surface)) continue;
        if (!originalContainsTrigger(originalText, term)) continue;
        if (text::contains(correctedText, surface) || replaceNearDictionarySurface(correctedText, surface) ||
            replaceDictionaryTrigger(originalText, surface, term)) {
            taken.insert(term.id);
            evidence.push_back(term);
        }
    }
    return evidence;
}

// Terms are handled in order, so each term sees the text as the earlier terms left it. The steps
// are tried in this order: replace a trigger in the correction, repair a near miss, rebuild from
// the original (flagged as dictionary-only), and finally record the term id as missing.
ProofreadingSurfaceCheck ProofreadingResponseValidator::repairDictionarySurfaces(
    std::string_view originalText, std::string_view correctedText, const std::vector<ProofreadingDictionaryTerm>& terms) {
    ProofreadingSurfaceCheck check{std::string(correctedText), {}, false};
    for (const ProofreadingDictionaryTerm& term : terms) {
        const std::string surface = text::trimmed(term.surface);
        if (surface.empty() || text::contains(check.repairedText, surface)) continue;

        const bool originalHasTrigger = originalContainsTrigger(originalText, term);
        std::optional<Window> nearMiss;
        if (originalHasTrigger) {
            nearMiss = nearSurfaceWindow(text::characters(check.repairedText), text::characters(surface));
        }
        if (auto replaced = replaceTrigger(check.repairedText, surface, term, nearMiss)) {
            check.repairedText = std::move(*replaced);
        } else if (originalHasTrigger && nearMiss) {
            // nearSurfaceWindow found a window on this same text a moment earlier, so the
            // recomputation cannot come back empty and the dereference holds.
            check.repairedText = *replaceNearDictionarySurface(check.repairedText, surface);
        } else if (auto rebuilt = replaceDictionaryTrigger(originalText, surface, term)) {
            check.repairedText = std::move(*rebuilt);
            check.usedDictionaryOnlyCorrection = true;
        } else {
            check.missingTermIDs.push_back(term.id);
        }
    }
    return check;
}

// Reports only the terms whose surface appears newly in the correction. The std::set sorts the ids
// and removes duplicates.
std::vector<std::string> ProofreadingResponseValidator::dictionaryEntryIDs(
    const std::vector<ProofreadingDictionaryTerm>& evidenceTerms, std::string_view originalText,
    std::string_view correctedText) {
    std::set<std::string> ids;
    for (const ProofreadingDictionaryTerm& term : evidenceTerms) {
        const std::string surface = text::trimmed(term.surface);
        if (!surface.empty() && !text::contains(originalText, surface) && text::contains(correctedText, surface)) {
            ids.insert(term.id);
        }
    }
    return {ids.begin(), ids.end()};
}

}  // namespace kestovy
