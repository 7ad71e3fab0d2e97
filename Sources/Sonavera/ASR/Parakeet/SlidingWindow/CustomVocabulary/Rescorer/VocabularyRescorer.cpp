/*
 * Builds the rescorer value and its text helpers. The constructor derives, once per term, the
 * normalized text, character ids, word count and deduplicated forms into a shared TermIndex, plus
 * the set of all normalized terms and aliases. withBKTree and withDebugMode return copies that
 * share the index and tokenizer through shared pointers. buildWordTimings groups CTC tokens into
 * timed words. normalizeForSimilarity produces the lower-cased, single-spaced text that every
 * comparison uses. wordIndices maps a time range back onto those words.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "Sonavera/Shared/StringUtils.hpp"

#include <algorithm>
#include <cmath>

namespace sonavera {

namespace {

// The word-start marker carried by tokens that begin a word.
constexpr std::string_view boundaryMark = "\u2581";

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Apostrophes and hyphens are kept so that words like "don't" or "e-mail" stay one word.
bool keepsInWord(char32_t c) { return c == U'\'' || c == U'-' || host::Text::isAlphanumeric(c); }

std::string trimSpacesAndTabs(std::string_view text) {
    // Spaces and tabs only: what is left of a word once its pieces are joined.
    const auto scalars = host::Text::scalars(text);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    // A newline is not trimmed: only spaces, tabs and other whitespace apart from newline count as
    // blank.
    const auto blank = [](char32_t c) { return c == U'\t' || (c != U'\n' && host::Text::isWhitespace(c)); };
    while (begin < end && blank(scalars[begin])) ++begin;
    while (end > begin && blank(scalars[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) host::Text::appendUTF8(out, scalars[i]);
    return out;
}

}  // namespace

bool isWordBoundary(std::string_view token) { return token.starts_with(boundaryMark) || token.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view token) {
    if (token.starts_with(boundaryMark)) return std::string(token.substr(boundaryMark.size()));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

float VocabularyRescorerConfig::adaptiveCbw(float baseCbw, int tokenCount) const {
    // The base weight is returned when adaptation is off, the term has no more tokens than the
    // reference, or the reference is not positive, which also avoids a division by zero. Example:
    // base 3, reference 4, 8 tokens gives ratio 2 and log2 1, so 3 × 1.3 = 3.9.
    if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount || referenceTokenCount <= 0) return baseCbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      config_(config) {
    // Built in a local pointer, then stored as const, so every copy of the rescorer shares one
    // read-only index.
    auto index = std::make_shared<TermIndex>();
    index->terms.reserve(vocabulary_.terms.size());
    for (const auto& term : vocabulary_.terms) {
        TermIndex::Term entry;
        entry.normalized = normalizeForSimilarity(term.text);
        entry.characters = rescorer::characters(entry.normalized);
        // Spaces + 1 gives the word count because normalizeForSimilarity collapses separators to
        // single spaces and trims the ends.
        entry.wordCount =
            entry.normalized.empty() ? 0 : 1 + static_cast<int>(std::count(entry.normalized.begin(), entry.normalized.end(), ' '));
        // ownForms is kept in the same order as forms and holds just their texts.
        for (auto& form : buildNormalizedForms(term)) {
            entry.ownForms.push_back(form.normalized);
            auto characters = rescorer::characters(form.normalized);
            entry.forms.push_back({std::move(form), std::move(characters)});
        }
        index->terms.push_back(std::move(entry));
    }
    index->normalizedSet = buildVocabularyNormalizedSet();
    index_ = std::move(index);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // Without a directory, the tokenizer's own default folder is used. Any exception from load
    // propagates out of create.
    const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

VocabularyRescorer VocabularyRescorer::withBKTree(int maxDistance, bool buildTree) const {
    VocabularyRescorer copy = *this;
    copy.useBKTree_ = true;
    // With buildTree false, useBKTree_ is on but bkTree_ is null, so findCandidateTermsForWord
    // uses the linear scan.
    copy.bkTree_ = buildTree ? std::make_shared<const BKTree>(vocabulary_.terms) : nullptr;
    copy.bkTreeMaxDistance_ = maxDistance;
    return copy;
}

VocabularyRescorer VocabularyRescorer::withDebugMode(bool on) const {
    VocabularyRescorer copy = *this;
    copy.debugMode_ = on;
    return copy;
}

void VocabularyRescorer::logDebug(const std::string& message) const {
    if (debugMode_) logger_.debug(message);
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    // pending is the word being assembled. close trims it and drops it when nothing is left.
    WordTiming pending;
    const auto close = [&] {
        auto text = trimSpacesAndTabs(pending.word);
        if (!text.empty()) words.push_back({std::move(text), pending.startTime, pending.endTime});
    };
    for (const auto& token : tokens) {
        // Skipped tokens neither close the pending word nor extend it, so a word continues across
        // blanks.
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const bool boundary = isWordBoundary(token.token);
        // A token without a boundary extends the pending word only when that word has text.
        // Otherwise, for example for the first token or after a bare marker, it starts a new word.
        if (!boundary && !pending.word.empty()) {
            pending.word += token.token;
            pending.endTime = token.endTime;
            continue;
        }
        close();
        // Example: "▁he", "llo", "▁world" yield "hello", timed from the first token's start to the
        // second's end, then "world".
        pending = {boundary ? stripWordBoundaryPrefix(token.token) : token.token, token.startTime, token.endTime};
    }
    close();
    return words;
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // separated starts true, so leading separators and runs of separators add no space.
    bool separated = true;
    const auto visit = [&](char32_t c) {
        if (keepsInWord(c)) {
            host::Text::appendUTF8(out, c);
            separated = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            if (!separated && !out.empty()) out.push_back(' ');
            separated = true;
        }
    };
    // The ASCII path lower-cases only A–Z itself; other text goes through full lower-casing first.
    if (isAscii(text)) {
        for (const char c : text) {
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            visit(static_cast<char32_t>(static_cast<unsigned char>(lower)));
        }
    } else {
        for (const char32_t c : host::Text::scalars(host::Text::lowercased(text))) visit(c);
    }
    // The final trim removes the space left by a trailing separator.
    return host::Text::trimmingWhitespaceAndNewlines(out);
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const auto first = host::Text::lowercased(a);
    const auto second = host::Text::lowercased(b);
    const auto longest = std::max(host::Text::graphemeCount(first), host::Text::graphemeCount(second));
    // Two empty texts count as identical.
    if (longest == 0) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(first, second);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::unordered_set<std::string> set;
    for (const auto& term : vocabulary_.terms) {
        // Terms or aliases that normalize to nothing are left out of the set.
        if (auto normalized = normalizeForSimilarity(term.text); !normalized.empty()) set.insert(std::move(normalized));
        if (!term.aliases) continue;
        for (const auto& alias : *term.aliases) {
            if (auto normalized = normalizeForSimilarity(alias); !normalized.empty()) set.insert(std::move(normalized));
        }
    }
    return set;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    // Candidate texts, in order: the term's text, the aliases of every term with the same
    // lower-cased text (this term included), then the term's own aliases. Repeats are removed
    // below.
    std::vector<const std::string*> raw{&term.text};
    for (const auto& other : vocabulary_.terms) {
        if (other.textLowercased != term.textLowercased || !other.aliases) continue;
        for (const auto& alias : *other.aliases) raw.push_back(&alias);
    }
    if (term.aliases) {
        for (const auto& alias : *term.aliases) raw.push_back(&alias);
    }
    std::vector<NormalizedForm> forms;
    for (const auto* text : raw) {
        auto normalized = normalizeForSimilarity(*text);
        if (normalized.empty()) continue;
        // Only the first copy of a normalized text is kept, so the term's own text, when not
        // empty, comes first.
        if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& f) { return f.normalized == normalized; }))
            continue;
        const int words = 1 + static_cast<int>(std::count(normalized.begin(), normalized.end(), ' '));
        forms.push_back({std::move(normalized), words});
    }
    return forms;
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) const {
    // With an empty original or replacement, the replacement is returned unchanged.
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const auto originalFirst = host::Text::firstScalar(original);
    if (!originalFirst || !host::Text::isUppercaseLetter(*originalFirst)) return std::string(replacement);
    const auto first = host::Text::graphemePrefix(replacement, 1);
    // Only a first grapheme that is lowercase and has an uppercase form is changed. Example:
    // original "Paris" and replacement "kubectl" give "Kubectl". A replacement starting with a
    // digit stays as it is.
    const bool lowercase = host::Text::lowercased(first) == first && host::Text::uppercased(first) != first;
    if (!lowercase) return std::string(replacement);
    return host::Text::uppercased(first) + std::string(replacement.substr(first.size()));
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // A function-local static, initialized once and thread-safely under C++11 rules.
    static const std::unordered_set<std::string> words = {
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
        "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw",
        "know", "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us",
        "them", "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what",
        "which", "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there",
        "very", "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
    return words;
}

const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    // The multi-word set is the stopword set minus the listed verbs, adverbs and adjectives, so
    // those words do not raise the threshold for a span.
    static const std::unordered_set<std::string> words = [] {
        auto set = stopwords();
        for (const char* word : {"go", "goes", "went", "come", "comes", "came", "get", "got", "take", "took", "make",
                                 "made", "say", "said", "see", "saw", "know", "knew", "think", "thought", "just",
                                 "also", "only", "even", "still", "now", "here", "there", "very", "well", "back",
                                 "way", "own", "new", "old", "good", "great", "first", "last"}) {
            set.erase(word);
        }
        return set;
    }();
    return words;
}

std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end) {
    // No words, or a range that is empty, reversed or NaN, gives no indices.
    if (words.empty() || !(start < end)) return {};
    std::vector<int> collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        // Assumes words are in time order: the scan stops at the first word that starts after the
        // range.
        if (words[i].startTime > end) break;
        collected.push_back(static_cast<int>(i));
    }
    if (!collected.empty()) {
        std::vector<int> run{collected.front()};
        // Only the leading run of consecutive indices is kept.
        for (std::size_t i = 1; i < collected.size() && collected[i] == run.back() + 1; ++i) run.push_back(collected[i]);
        return run;
    }
    // Fallback when nothing overlaps: the word whose midpoint is closest to the range's midpoint.
    // Ties go to the earlier word because the comparison is strict. Example: words [0,1] and
    // [1.2,1.8] with range 1.05–1.1 give midpoint distances 0.575 and 0.425, so index 1 is
    // returned.
    const double middle = (start + end) / 2;
    int nearest = 0;
    double best = std::abs((words[0].startTime + words[0].endTime) / 2 - middle);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const double distance = std::abs((words[i].startTime + words[i].endTime) / 2 - middle);
        if (distance < best) {
            best = distance;
            nearest = static_cast<int>(i);
        }
    }
    return {nearest};
}

}  // namespace sonavera
