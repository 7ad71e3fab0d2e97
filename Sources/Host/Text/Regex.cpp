/*
 * Compiles a UTF-8 pattern once into an ICU RegexPattern behind a shared pointer, and runs each
 * query on a new RegexMatcher, so callers never share search state. The match, search and group
 * queries go through Search. Search reads the caller's UTF-8 bytes in place through a UText, so
 * group ranges are byte offsets and group texts are repaired to well-formed UTF-8. Replacement
 * instead converts the text to UTF-16 and lets ICU's replaceAll expand the template.
 */
#include "Host/Text/Regex.hpp"

#include "Host/Text/IcuText.hpp"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace host {

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// Each option sets one ICU flag bit: caseInsensitive with anchorsMatchLines gives
// UREGEX_CASE_INSENSITIVE | UREGEX_MULTILINE, and all-false options give 0.
uint32_t icuFlags(const RegexOptions& options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    if (options.ignoreMetacharacters) flags |= UREGEX_LITERAL;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options.useUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
    if (options.useUnicodeWordBoundaries) flags |= UREGEX_UWORD;
    return flags;
}

// The pattern and the replacement path use ICU's UTF-16 strings. The byte length goes through
// checkedLength because StringPiece holds an int32_t length.
icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icutext::checkedLength(text.size())));
}

std::string sliceText(std::string_view text, int64_t begin, int64_t end) {
    const std::string_view bytes = text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    // A match can cover bytes that the UText read as U+FFFD, so an ill-formed slice is repaired
    // rather than copied.
    return Text::isValidUTF8(bytes) ? std::string(bytes) : Text::repairedUTF8(bytes);
}

// A matcher of its own per call: matchers hold the search state, patterns are shared.
struct Search {
    // The matcher is created with no input and then pointed at the UText over the caller's bytes,
    // so no UTF-16 copy of the text is made.
    Search(const icu::RegexPattern& pattern, std::string_view text) : text(text), utext(text) {
        UErrorCode status = U_ZERO_ERROR;
        matcher.reset(pattern.matcher(status));
        icutext::check(status, "create regex matcher");
        matcher->reset(utext.get());
    }

    bool find() {
        UErrorCode status = U_ZERO_ERROR;
        const bool found = matcher->find(status);
        icutext::check(status, "regex search");
        return found;
    }

    RegexMatch currentMatch() {
        RegexMatch match;
        const int32_t count = matcher->groupCount();
        // groupCount does not count group 0, the whole match, hence the one extra slot.
        match.groups.reserve(static_cast<std::size_t>(count) + 1);
        for (int32_t i = 0; i <= count; ++i) {
            UErrorCode status = U_ZERO_ERROR;
            const int64_t begin = matcher->start64(i, status);
            const int64_t end = matcher->end64(i, status);
            icutext::check(status, "regex group");
            // ICU reports -1 for a group that took no part in this match. It is kept as an empty
            // slot, so indices still equal group numbers.
            if (begin < 0) {
                match.groups.emplace_back(std::nullopt);
            } else {
                match.groups.push_back(RegexGroup{{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)},
                                                  sliceText(text, begin, end)});
            }
        }
        return match;
    }

    // Member order matters: matcher is declared last, so it is destroyed before utext, whose UText
    // it still points at.
    std::string_view text;
    icutext::Utf8Text utext;
    std::unique_ptr<icu::RegexMatcher> matcher;
};

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern.reset(icu::RegexPattern::compile(fromUTF8(pattern), icuFlags(options), parseError, status));
    if (U_FAILURE(status)) {
        std::string detail = "\"" + Text::repairedUTF8(pattern) + "\": " + u_errorName(status);
        // The line and offset are added only when the parse error gives a non-negative offset.
        if (parseError.offset >= 0) {
            detail += " at line " + std::to_string(parseError.line) + ", offset " + std::to_string(parseError.offset);
        }
        throw TextError(TextError::Kind::invalidPattern, detail);
    }
    // A throwaway matcher reads the group count once, so numberOfCaptureGroups needs no matcher.
    // status is still a success code here because a failure has already thrown.
    std::unique_ptr<icu::RegexMatcher> probe(compiled->pattern->matcher(status));
    icutext::check(status, "create regex matcher");
    groupCount_ = static_cast<std::size_t>(probe->groupCount());
    compiled_ = std::move(compiled);
}

bool Regex::matchesEntirely(std::string_view text) const {
    Search search(*compiled_->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    // matches() succeeds only when one match spans the whole input, unlike find(), which accepts
    // any substring.
    const bool matched = search.matcher->matches(status);
    icutext::check(status, "regex match");
    return matched;
}

bool Regex::containsMatch(std::string_view text) const {
    Search search(*compiled_->pattern, text);
    return search.find();
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    Search search(*compiled_->pattern, text);
    if (!search.find()) return std::nullopt;
    return search.currentMatch();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    Search search(*compiled_->pattern, text);
    // Each find() resumes after the previous match, so the matches are in order and
    // non-overlapping. With no match the vector stays empty.
    std::vector<RegexMatch> out;
    while (search.find()) out.push_back(search.currentMatch());
    return out;
}

std::string Regex::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
    const icu::UnicodeString input = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // Unlike the queries above, this works on a UTF-16 copy, since no byte offsets are reported.
    // replaceAll expands $n and ${name} for every match.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    icutext::check(status, "create regex matcher");
    const icu::UnicodeString replaced = matcher->replaceAll(fromUTF8(replacementTemplate), status);
    // ICU reports a group number out of range or an unknown group name in the template with these
    // two codes. Every other failure becomes backendFailure.
    if (U_FAILURE(status)) {
        // A template naming a group the pattern lacks is the caller's bad argument.
        const auto kind = status == U_INDEX_OUTOFBOUNDS_ERROR || status == U_REGEX_INVALID_CAPTURE_GROUP_NAME
                              ? TextError::Kind::invalidArgument
                              : TextError::Kind::backendFailure;
        throw TextError(kind, "replacement template \"" + Text::repairedUTF8(replacementTemplate) +
                                  "\": " + u_errorName(status));
    }
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

}  // namespace host
