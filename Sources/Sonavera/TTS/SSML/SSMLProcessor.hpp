#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonavera {

// One recognised element: phoneme, sub or say-as, with its byte span in the parsed text.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the attribute is missing
        std::string ph;
        std::string content;
        friend bool operator==(const Phoneme&, const Phoneme&) = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        friend bool operator==(const Sub&, const Sub&) = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        friend bool operator==(const SayAs&, const SayAs&) = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    std::size_t begin = 0;  // byte offsets, half-open
    std::size_t end = 0;
    friend bool operator==(const SSMLParsedTag&, const SSMLParsedTag&) = default;
};

struct SSMLTagParser {
    // Every recognised element, the one starting last first. Never fails.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

// The pronunciation of one word given by a phoneme element.
struct TtsPhoneticOverride {
    std::int64_t wordIndex = 0;
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    std::string raw;
    std::string word;
    friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // by word index
};

// Plain text for a synthesis engine from text holding a small subset of SSML; other
// markup passes through unchanged. Never fails.
struct SSMLProcessor {
    static SSMLProcessingResult process(std::string_view text);
    // The words that ended before byte offset `index`.
    static std::int64_t countWordsBeforeIndex(std::string_view text, std::size_t index);
    static std::vector<std::string> tokenizePhonemes(std::string_view ph);
};

// English words for the content of a say-as element.
struct SayAsInterpreter {
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 const std::optional<std::string>& format);
    static std::string ordinalWord(std::int64_t number);
    static std::string interpretYear(std::int64_t year);
};

}  // namespace sonavera
