#pragma once

#include "Sonavera/Shared/ASRResult.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// Optional inverse text normalisation ("twenty three" -> "23") through a native
// library that the host process may have loaded; it is found by symbol name at
// construction. Without it every operation passes the text through unchanged and the
// rule operations do nothing. Fixed after construction, so any thread may call it.
class TextNormalizer {
public:
    // Finds a native function by name; nullptr when absent.
    using SymbolLookup = std::function<void*(const char* name)>;

    // Looks the functions up in the running process's global symbol scope.
    TextNormalizer();
    explicit TextNormalizer(const SymbolLookup& lookup);

    static TextNormalizer& shared();

    bool isNativeAvailable() const { return isNativeAvailable_; }

    std::string normalize(std::string_view text) const;
    std::string normalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    // The result with its text normalised as one sentence; when the text changes the
    // performance metrics are dropped (they described the old text).
    ASRResult normalize(const ASRResult& result) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    using NormalizeFunction = char* (*)(const char*);
    using NormalizeSpanFunction = char* (*)(const char*, std::uint32_t);
    using FreeFunction = void (*)(char*);
    using VersionFunction = const char* (*)();
    using AddRuleFunction = void (*)(const char*, const char*);
    using RemoveRuleFunction = std::int32_t (*)(const char*);
    using ClearRulesFunction = void (*)();
    using RuleCountFunction = std::uint32_t (*)();

    std::string prepared(std::string_view text) const;
    std::string call(NormalizeFunction function, const std::string& text) const;

    bool isNativeAvailable_ = false;
    NormalizeFunction nemoNormalize_ = nullptr;
    FreeFunction nemoFreeString_ = nullptr;
    VersionFunction nemoVersion_ = nullptr;
    NormalizeFunction nemoNormalizeSentence_ = nullptr;
    NormalizeSpanFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
    AddRuleFunction nemoAddRule_ = nullptr;
    RemoveRuleFunction nemoRemoveRule_ = nullptr;
    ClearRulesFunction nemoClearRules_ = nullptr;
    RuleCountFunction nemoRuleCount_ = nullptr;
};

}  // namespace sonavera
