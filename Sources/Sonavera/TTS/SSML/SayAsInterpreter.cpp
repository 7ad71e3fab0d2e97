// English words for say-as content: characters, numbers, digits, dates, times,
// durations, telephone numbers and fractions; unreadable content comes back as it is.

#include "Sonavera/TTS/SSML/SSMLProcessor.hpp"

#include "Host/Text/NumberText.hpp"
#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <map>

namespace sonavera {

namespace {

// Index 0 is empty, so a month number 1 to 12 indexes its name directly.
constexpr std::array<std::string_view, 13> monthNames{"",     "January", "February", "March",     "April",
                                                      "May",  "June",    "July",     "August",    "September",
                                                      "October", "November", "December"};
constexpr std::array<std::string_view, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};

// Ordinals 1 to 19 come from this table. Every other number goes through spellOut and
// addOrdinalSuffix in ordinalWord.
const std::map<std::int64_t, std::string_view>& ordinalWords() {
    static const std::map<std::int64_t, std::string_view> table{
        {1, "first"},     {2, "second"},     {3, "third"},       {4, "fourth"},     {5, "fifth"},
        {6, "sixth"},     {7, "seventh"},    {8, "eighth"},      {9, "ninth"},      {10, "tenth"},
        {11, "eleventh"}, {12, "twelfth"},   {13, "thirteenth"}, {14, "fourteenth"}, {15, "fifteenth"},
        {16, "sixteenth"}, {17, "seventeenth"}, {18, "eighteenth"}, {19, "nineteenth"},
    };
    return table;
}

// A decimal integer: optional sign, then ASCII digits, within 64 bits.
std::optional<std::int64_t> readInteger(std::string_view text) {
    // from_chars accepts a leading '-' but not '+', so '+' is stripped by hand. A lone sign, any
    // trailing character, or a value out of 64-bit range gives nullopt.
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return value;
}

// Falls back to the decimal digits when spellOut gives nothing.
std::string spelled(std::int64_t value) {
    return host::Text::spellOut(value).value_or(std::to_string(value));
}

bool isNumberCharacter(const std::string& character) {
    const auto first = host::Text::firstScalar(character);
    return first && host::Text::hasNumericType(*first);
}

// Keeps only the clusters whose first scalar has a numeric type, plus '-' when asked. For example,
// "-1,234" becomes "-1234". A '-' left between digits, as in "12-3", later fails readInteger, and
// the caller then returns the text.
std::string numberCharacters(std::string_view text, bool keepHyphen) {
    std::string out;
    for (const std::string& character : host::Text::graphemes(text)) {
        if (isNumberCharacter(character) || (keepHyphen && character == "-")) out += character;
    }
    return out;
}

std::string trimmed(std::string_view text) { return host::Text::trimmingWhitespace(text); }

std::string joinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

// Rewrites the last word of spelled-out n as an ordinal. Endings 11 to 13 take the teen forms, so
// 112 becomes "…twelfth". Otherwise the last digit picks an ending: 0 turns a final "y" into
// "ieth" ("twenty" becomes "twentieth"), and 1, 2, 3, 5, 8 and 9 swap their irregular words.
// Anything else, such as "…hundred", simply gains "th". A negative n finds no entry and gains
// "th".
std::string addOrdinalSuffix(const std::string& words, std::int64_t n) {
    const std::int64_t lastTwo = n % 100;
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        static const std::array<std::pair<std::string_view, std::string_view>, 3> teens{
            {{"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}}};
        const auto& [ending, replacement] = teens[static_cast<std::size_t>(lastTwo - 11)];
        if (std::string_view(words).ends_with(ending)) {
            return words.substr(0, words.size() - ending.size()) + std::string(replacement);
        }
        return words + "th";
    }
    static const std::map<std::int64_t, std::pair<std::string_view, std::string_view>> endings{
        {0, {"y", "ieth"}},    {1, {"one", "first"}},  {2, {"two", "second"}}, {3, {"three", "third"}},
        {5, {"five", "fifth"}}, {8, {"eight", "eighth"}}, {9, {"nine", "ninth"}},
    };
    const auto found = endings.find(n % 10);
    if (found != endings.end() && std::string_view(words).ends_with(found->second.first)) {
        return words.substr(0, words.size() - found->second.first.size()) + std::string(found->second.second);
    }
    return words + "th";
}

// Spells out one grapheme cluster at a time, so "AB1" becomes "A B 1".
std::string interpretCharacters(const std::string& text) { return joinedWords(host::Text::graphemes(text)); }

std::string interpretCardinal(const std::string& text) {
    const std::string kept = numberCharacters(text, true);
    if (kept.empty()) return text;
    const auto value = readInteger(kept);
    if (!value) return text;
    return host::Text::spellOut(*value).value_or(text);
}

std::string interpretOrdinal(const std::string& text) {
    // The hyphen is not kept, so a sign is dropped here, unlike for cardinals.
    const std::string kept = numberCharacters(text, false);
    const auto value = kept.empty() ? std::nullopt : readInteger(kept);
    if (!value) return text;
    return SayAsInterpreter::ordinalWord(*value);
}

std::string interpretDigits(const std::string& text) {
    std::vector<std::string> words;
    for (const std::string& character : host::Text::graphemes(text)) {
        // Only single-byte ASCII digits are spoken; every other cluster is skipped. For example,
        // "4-1a2" becomes "four one two", and text with no digits gives "".
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            words.emplace_back(digitWords[static_cast<std::size_t>(character[0] - '0')]);
        }
    }
    return joinedWords(words);
}

// An empty result means too few components or a month outside 1 to 12, and interpretDate then
// returns the text. Extra components are ignored, and any unlisted format reads as month, day,
// year. For example, [12, 25, 2024] gives "December", the ordinal of 25, and interpretYear(2024).
std::string formatDate(const std::vector<std::int64_t>& c, const std::string& format) {
    auto month = [](std::int64_t m) -> std::optional<std::string> {
        if (m < 1 || m > 12) return std::nullopt;
        return std::string(monthNames[static_cast<std::size_t>(m)]);
    };
    auto day = [](std::int64_t d) { return SayAsInterpreter::ordinalWord(d); };
    auto year = [](std::int64_t y) { return SayAsInterpreter::interpretYear(y); };
    std::vector<std::optional<std::string>> words;
    auto need = [&](std::size_t count) { return c.size() >= count; };
    if (format == "dmy") {
        if (!need(3)) return {};
        words = {day(c[0]), month(c[1]), year(c[2])};
    } else if (format == "ymd") {
        if (!need(3)) return {};
        words = {year(c[0]), month(c[1]), day(c[2])};
    } else if (format == "md") {
        if (!need(2)) return {};
        words = {month(c[0]), day(c[1])};
    } else if (format == "dm") {
        if (!need(2)) return {};
        words = {day(c[0]), month(c[1])};
    } else if (format == "y") {
        if (!need(1)) return {};
        words = {year(c[0])};
    } else if (format == "m") {
        if (!need(1)) return {};
        words = {month(c[0])};
    } else if (format == "d") {
        if (!need(1)) return {};
        words = {day(c[0])};
    } else {
        if (!need(3)) return {};
        words = {month(c[0]), day(c[1]), year(c[2])};
    }
    std::vector<std::string> out;
    for (const auto& word : words) {
        if (!word) return {};  // a month outside 1-12
        out.push_back(*word);
    }
    return joinedWords(out);
}

std::string interpretDate(const std::string& text, const std::optional<std::string>& format) {
    // Each run of digits is one component. A run that readInteger rejects, such as one too long
    // for 64 bits, is skipped.
    static const host::Regex digitPattern("\\d+");
    std::vector<std::int64_t> components;
    for (const host::RegexMatch& match : digitPattern.allMatches(text)) {
        if (const auto value = readInteger(match.text())) components.push_back(*value);
    }
    if (components.empty()) return text;
    const std::string words = formatDate(components, format ? host::Text::lowercased(*format) : "mdy");
    return words.empty() ? text : words;
}

std::string interpretDuration(const std::string& text) {
    static const host::Regex minutePattern("(\\d+)'");
    static const host::Regex secondPattern("(\\d+)\"");
    // Only the first minutes mark and the first seconds mark are read. A number that cannot be
    // read counts as 0, and 0 produces no part.
    auto amount = [&](const host::Regex& pattern) -> std::int64_t {
        const auto match = pattern.firstMatch(text);
        if (!match) return 0;
        return readInteger(match->group(1).value_or("")).value_or(0);
    };
    const std::int64_t minutes = amount(minutePattern);
    const std::int64_t seconds = amount(secondPattern);
    std::vector<std::string> parts;
    if (minutes >= 1) parts.push_back(spelled(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds > 0) parts.push_back(spelled(seconds) + (seconds == 1 ? " second" : " seconds"));
    // For example, 3'05" gives parts for 3 minutes and 5 seconds. When both amounts are 0, the
    // text is returned unchanged.
    return parts.empty() ? text : joinedWords(parts);
}

std::string interpretClockTime(const std::string& text) {
    std::vector<std::int64_t> values;
    std::size_t start = 0;
    // Splits on ':' and trims each piece. Empty or unreadable pieces are dropped, so later numbers
    // move up. Only the first two values are used as hours and minutes; seconds are ignored.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            if (const auto value = readInteger(trimmed(std::string_view(text).substr(start, end - start)))) {
                values.push_back(*value);
            }
        }
        start = end + 1;
    }
    if (values.size() < 2) return text;
    const std::int64_t hours = values[0];
    const std::int64_t minutes = values[1];
    // For example, 7:00 gives "… o'clock" and 7:05 gives "… oh …". Minutes from 10 up, and any
    // negative minutes, are spoken after the hours with no joining word.
    if (minutes == 0) return spelled(hours) + " o'clock";
    if (minutes >= 1 && minutes <= 9) return spelled(hours) + " oh " + spelled(minutes);
    return spelled(hours) + " " + spelled(minutes);
}

std::string interpretTime(const std::string& text) {
    // A minute or second mark takes precedence, so text with both quotes and a colon is read as a
    // duration.
    if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) return interpretDuration(text);
    if (text.find(':') != std::string::npos) return interpretClockTime(text);
    return text;
}

std::string spellFraction(std::int64_t n, std::int64_t d) {
    // Halves and quarters have their own words. Any other denominator uses its ordinal, pluralised
    // with "s" unless n is 1; for example, 2/3 gives "… thirds".
    if (d == 2) return n == 1 ? "one half" : spelled(n) + " halves";
    if (d == 4) return n == 1 ? "one quarter" : spelled(n) + " quarters";
    return spelled(n) + " " + SayAsInterpreter::ordinalWord(d) + (n != 1 ? "s" : "");
}

std::optional<std::string> parseFractionPart(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces are dropped, so "3//4" still gives two pieces. Exactly two pieces are required,
    // and the denominator must be at least 1. The numerator may be zero or negative.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = readInteger(trimmed(pieces[0]));
    const auto denominator = readInteger(trimmed(pieces[1]));
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string interpretFraction(const std::string& text) {
    std::string spaced = text;
    // '+' counts as a space, so both "1 1/2" and "1+1/2" split into a whole number and a fraction,
    // giving "… and one half".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= spaced.size()) {
        std::size_t end = spaced.find(' ', start);
        if (end == std::string::npos) end = spaced.size();
        if (end > start) pieces.push_back(spaced.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() == 2) {
        const auto whole = readInteger(pieces[0]);
        const auto fraction = parseFractionPart(pieces[1]);
        if (whole && fraction) return spelled(*whole) + " and " + *fraction;
    }
    // With any other piece count, or an unreadable whole part, the entire text is tried as one
    // fraction. For example, "3 / 4" splits on '/' into "3 " and " 4", which are then trimmed.
    if (const auto fraction = parseFractionPart(text)) return *fraction;
    return text;
}

}  // namespace

std::string SayAsInterpreter::ordinalWord(std::int64_t number) {
    if (const auto found = ordinalWords().find(number); found != ordinalWords().end()) {
        return std::string(found->second);
    }
    // Numbers outside the table, including 0 and negatives, are suffixed when spellOut succeeds.
    // Otherwise the digits get "th".
    if (const auto words = host::Text::spellOut(number)) return addOrdinalSuffix(*words, number);
    return std::to_string(number) + "th";
}

std::string SayAsInterpreter::interpretYear(std::int64_t year) {
    // Only four-digit years are read in pairs, and all others are spelled whole. For example, 2000
    // gives "two thousand", 1900 gives "… hundred", 2005 gives "two thousand …", 1905 gives "… oh
    // …", and 1984 is read as two numbers.
    if (year < 1000 || year > 9999) return spelled(year);
    const std::int64_t hi = year / 100;
    const std::int64_t lo = year % 100;
    if (lo == 0) return year == 2000 ? "two thousand" : spelled(hi) + " hundred";
    if (year >= 2001 && year <= 2009) return "two thousand " + spelled(lo);
    if (lo >= 1 && lo <= 9) return spelled(hi) + " oh " + spelled(lo);
    return spelled(hi) + " " + spelled(lo);
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    // The kind is matched case-insensitively after trimming, and the content is trimmed before
    // interpretation. An unknown kind returns the content untrimmed.
    const std::string kind = trimmed(host::Text::lowercased(interpretAs));
    const std::string text = trimmed(content);
    if (kind == "characters" || kind == "spell-out") return interpretCharacters(text);
    if (kind == "cardinal" || kind == "number") return interpretCardinal(text);
    if (kind == "ordinal") return interpretOrdinal(text);
    if (kind == "digits") return interpretDigits(text);
    if (kind == "date") return interpretDate(text, format);
    if (kind == "time") return interpretTime(text);
    // Keeps the number characters first, then speaks only their ASCII digits, so separators such
    // as '-' or '(' are dropped.
    if (kind == "telephone") return interpretDigits(numberCharacters(text, false));
    if (kind == "fraction") return interpretFraction(text);
    return std::string(content);
}

}  // namespace sonavera
