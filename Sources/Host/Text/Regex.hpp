#pragma once

// ICU regular expressions (the syntax of NSRegularExpression) over UTF-8 text.
// Ill-formed UTF-8 in a text is read as U+FFFD, as everywhere in Host/Text.

#include "Host/Text/Text.hpp"
#include "Host/Text/TextError.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct RegexOptions {
    bool caseInsensitive = false;
    bool allowCommentsAndWhitespace = false;
    bool ignoreMetacharacters = false;       // the pattern is literal text
    bool dotMatchesLineSeparators = false;
    bool anchorsMatchLines = false;          // ^ and $ at every line
    bool useUnixLineSeparators = false;      // only LF ends a line
    bool useUnicodeWordBoundaries = false;   // \b by Unicode word rules
};

struct RegexGroup {
    TextRange range;   // byte offsets into the searched text
    std::string text;  // well-formed UTF-8
};

struct RegexMatch {
    // [0] is the whole match, [i] capture group i; empty when the group took no part.
    std::vector<std::optional<RegexGroup>> groups;

    const TextRange& range() const { return groups.front()->range; }
    const std::string& text() const { return groups.front()->text; }
    // Capture group i's text; nullopt when it took no part or does not exist.
    std::optional<std::string> group(std::size_t i) const {
        if (i >= groups.size() || !groups[i]) return std::nullopt;
        return groups[i]->text;
    }
};

// A compiled pattern. Immutable after construction: one instance may be used from
// many threads at once, and copies share the compiled form.
class Regex {
public:
    // Throws TextError(invalidPattern) naming the pattern and the error's position.
    explicit Regex(std::string_view pattern, RegexOptions options = {});

    const std::string& pattern() const noexcept { return pattern_; }
    std::size_t numberOfCaptureGroups() const noexcept { return groupCount_; }

    // The whole text matches the pattern.
    bool matchesEntirely(std::string_view text) const;
    // Some part of the text matches.
    bool containsMatch(std::string_view text) const;
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    // Every match replaced by `replacementTemplate`, where $0-$9 and ${name} insert
    // groups and a backslash quotes the next character (NSRegularExpression's
    // template syntax).
    std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;

    // Matching failures other than a bad pattern (e.g. a backtracking stack overflow)
    // throw TextError(backendFailure).

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
    std::string pattern_;
    std::size_t groupCount_ = 0;
};

}  // namespace host
