/*
 * Wraps an optional native inverse-normalisation library through function pointers found by name.
 * The constructor binds three required functions (normalize, free, version) and six optional ones,
 * and marks the library available only when all three required ones exist. Each text operation
 * calls into the library, copies the returned C string as repaired UTF-8 and passes the pointer
 * back to the library's free function. When a function or its result is missing, the operation
 * falls back to returning its input. Sentence normalisation first collapses spaces when a word
 * that also names a symbol is present.
 */
#include "Sonavera/ITN/TextNormalizer.hpp"

#include "Host/Text/Text.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <vector>

namespace sonavera {

namespace {

// English words that are also names of symbols.
constexpr std::array<std::string_view, 9> ambiguousWords = {"period", "dash", "colon", "pipe", "slash",
                                                            "dot",    "plus", "hash",  "percent"};

// dlsym on this handle finds any function the host has loaded into global scope; a failed dlopen
// makes every lookup return nullptr.
void* processSymbol(const char* name) {
    // The process's own global scope, opened once and kept for the life of the process.
    static void* const handle = ::dlopen(nullptr, RTLD_NOW);
    return handle ? ::dlsym(handle, name) : nullptr;
}

// Splits on single spaces only and drops empty pieces, so "  a  b " gives ["a", "b"]; tabs and
// other whitespace stay inside pieces.
std::vector<std::string_view> piecesBetweenSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return pieces;
}

template <class Function>
Function as(void* symbol) {
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

TextNormalizer::TextNormalizer() : TextNormalizer(SymbolLookup(processSymbol)) {}

// The required lookups run in a chain that stops at the first missing one; the six optional
// pointers may each stay nullptr, and every caller checks them.
TextNormalizer::TextNormalizer(const SymbolLookup& lookup) {
    void* normalize = lookup("nemo_normalize");
    void* freeString = normalize ? lookup("nemo_free_string") : nullptr;
    void* versionFunction = freeString ? lookup("nemo_version") : nullptr;
    if (!normalize || !freeString || !versionFunction) return;  // all nine stay absent
    nemoNormalize_ = as<NormalizeFunction>(normalize);
    nemoFreeString_ = as<FreeFunction>(freeString);
    nemoVersion_ = as<VersionFunction>(versionFunction);
    nemoNormalizeSentence_ = as<NormalizeFunction>(lookup("nemo_normalize_sentence"));
    nemoNormalizeSentenceMaxSpan_ = as<NormalizeSpanFunction>(lookup("nemo_normalize_sentence_with_max_span"));
    nemoAddRule_ = as<AddRuleFunction>(lookup("nemo_add_rule"));
    nemoRemoveRule_ = as<RemoveRuleFunction>(lookup("nemo_remove_rule"));
    nemoClearRules_ = as<ClearRulesFunction>(lookup("nemo_clear_rules"));
    nemoRuleCount_ = as<RuleCountFunction>(lookup("nemo_rule_count"));
    isNativeAvailable_ = true;
}

TextNormalizer& TextNormalizer::shared() {
    // One instance per process, built on first use with the process-scope lookup.
    static TextNormalizer instance;
    return instance;
}

std::string TextNormalizer::call(NormalizeFunction function, const std::string& text) const {
    // A null result counts as no change and returns the input; otherwise the text is copied before
    // the pointer goes back to the library's own free function, since the library allocated it.
    char* result = function(text.c_str());
    if (!result) return text;
    std::string normalized = host::Text::repairedUTF8(result);
    nemoFreeString_(result);
    return normalized;
}

std::string TextNormalizer::normalize(std::string_view text) const {
    if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return std::string(text);
    return call(nemoNormalize_, std::string(text));
}

// Where the sentence holds a word that also names a symbol, its runs of spaces are
// collapsed (and its ends trimmed) before the native pass; words are never changed.
std::string TextNormalizer::prepared(std::string_view text) const {
    const std::vector<std::string_view> pieces = piecesBetweenSpaces(text);
    const bool hasAmbiguousWord = std::any_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
        // Comparison is on the lowercased piece, so "Period" or "DOT" also triggers the rewrite.
        const std::string lower = host::Text::lowercased(piece);
        return std::find(ambiguousWords.begin(), ambiguousWords.end(), lower) != ambiguousWords.end();
    });
    if (!hasAmbiguousWord) return std::string(text);
    std::string joined;
    for (const std::string_view piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    if (!isNativeAvailable_) return std::string(text);
    const std::string sentence = prepared(text);
    // Falls back from the sentence function to the plain one; either way the input is the prepared
    // text, so spaces may already be collapsed.
    if (nemoNormalizeSentence_) return call(nemoNormalizeSentence_, sentence);
    if (nemoNormalize_) return call(nemoNormalize_, sentence);
    return sentence;
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return std::string(text);
    const std::string sentence = prepared(text);
    if (nemoNormalizeSentenceMaxSpan_) {
        // Same null-and-free handling as call(), with the span limit passed through.
        char* result = nemoNormalizeSentenceMaxSpan_(sentence.c_str(), maxSpanTokens);
        if (!result) return sentence;
        std::string normalized = host::Text::repairedUTF8(result);
        nemoFreeString_(result);
        return normalized;
    }
    if (nemoNormalizeSentence_) return call(nemoNormalizeSentence_, sentence);
    if (nemoNormalize_) return call(nemoNormalize_, sentence);
    return sentence;
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    // An unchanged text returns the original result, metrics included.
    if (text == result.text) return result;
    ASRResult normalized = result;
    normalized.text = std::move(text);
    normalized.performanceMetrics.reset();  // token timings stay as they were
    return normalized;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    // The temporary strings live until the end of the full expression, so their c_str pointers
    // stay valid during the native call.
    if (nemoAddRule_) nemoAddRule_(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
    // False both when the function is absent and when it returns 0.
    return nemoRemoveRule_ && nemoRemoveRule_(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) nemoClearRules_();
}

// The native count is unsigned 32-bit and is widened here; 0 when the function is absent.
std::int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_) return std::nullopt;
    // nemoVersion_ is set whenever isNativeAvailable_ is true; the returned string is copied and
    // not freed.
    const char* text = nemoVersion_();
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace sonavera
