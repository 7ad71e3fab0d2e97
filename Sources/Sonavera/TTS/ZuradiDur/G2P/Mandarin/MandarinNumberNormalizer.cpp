/*
 * Rewrites runs of digits into Chinese readings by passing the text through a fixed, ordered list
 * of regex rules, where each rule replaces every one of its matches before the next rule runs.
 * Specific forms come first and consume their digits: dates, clock times, currency, percentages
 * and fractions. The closing decimal and integer rules therefore see only the digits that are
 * left. The rule bodies build readings from digitString, intToHanzi and decimal, which rest on
 * cardinal and its four-digit chunk helper.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <vector>

namespace sonavera {

namespace {

constexpr std::array<std::string_view, 10> digits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Unit after the four-digit group at index i, counted from the lowest group; cardinal reads at
// most four groups, so index 3 is the highest used.
constexpr std::array<std::string_view, 4> groupUnits{"", "万", "亿", "兆"};

std::string digit(std::int64_t value) { return std::string(digits[static_cast<std::size_t>(value)]); }

// Reads one group v of 0-9999. Tail holds the tens and ones, with 零 before a lone nonzero ones
// digit. Example: 1015 gives a=1, b=0, c=1, d=5, tail 一十五 and result 一千零一十五. Likewise 1005 gives
// tail 零五 and result 一千零五.
std::string fourDigitChunk(std::int64_t v, bool isHighest) {
    const std::int64_t a = v / 1000, b = v / 100 % 10, c = v / 10 % 10, d = v % 10;
    std::string tail;
    if (c > 0) {
        tail = digit(c) + "十" + (d > 0 ? digit(d) : "");
    } else if (d > 0) {
        tail = "零" + digit(d);
    }
    if (v == 0) return "";
    if (v < 10) return digit(d);
    // Only the leading group drops the 一 of 10-19: 15 on its own reads 十五, but 10015 reads 一万零一十五.
    if (v < 100) return (c == 1 && isHighest ? std::string("十") : digit(c) + "十") + (d > 0 ? digit(d) : "");
    if (v < 1000) return digit(b) + "百" + tail;
    std::string out = digit(a) + "千";
    if (b > 0) return out + digit(b) + "百" + tail;
    // Hundreds is zero but tens is not, so 零 marks the gap; when tens is zero too, tail already
    // starts with 零 or is empty, as in 1000 -> 一千.
    if (c > 0) return out + "零" + tail;
    return out + tail;
}

// Takes an optional sign and ASCII digits only; a value beyond 64 bits makes from_chars fail and
// gives nullopt, and callers then fall back on the text.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    for (const char c : body) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign, so the most negative value reads too.
    const std::string signedText = (negative ? "-" : "") + std::string(body);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

using Transform = std::function<std::string(const std::vector<std::string>&)>;

struct Rule {
    host::Regex pattern;
    Transform transform;
};

const std::vector<Rule>& pipeline() {
    using N = MandarinNumberNormalizer;
    // Built once on first use. Order matters: each rule rewrites the whole text before the next,
    // so a later rule never sees digits that an earlier one already turned into characters.
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> list;
        auto add = [&](const char* pattern, Transform transform) {
            list.push_back(Rule{host::Regex(pattern), std::move(transform)});
        };
        auto date = [](const std::vector<std::string>& g) {
            return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" + N::intToHanzi(g[3]) + "日";
        };
        add("(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", date);
        add("(\\d{4})年(\\d{1,2})月",
            [](const auto& g) { return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月"; });
        // Must run before the fraction rule, which would otherwise read the slash-separated month
        // and day as a fraction.
        add("(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", date);
        add("(\\d{4})年", [](const auto& g) { return N::digitString(g[1]) + "年"; });
        add("(\\d{1,2}):(\\d{2}):(\\d{2})", [](const auto& g) {
            return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分" + N::intToHanzi(g[3]) + "秒";
        });
        add("(\\d{1,2}):(\\d{2})", [](const auto& g) { return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分"; });
        add("[¥￥](\\d+(?:\\.\\d+)?)", [](const auto& g) { return N::decimal(g[1]) + "元"; });
        add("\\$(\\d+(?:\\.\\d+)?)", [](const auto& g) { return N::decimal(g[1]) + "美元"; });
        add("€(\\d+(?:\\.\\d+)?)", [](const auto& g) { return N::decimal(g[1]) + "欧元"; });
        add("£(\\d+(?:\\.\\d+)?)", [](const auto& g) { return N::decimal(g[1]) + "英镑"; });
        add("(\\d+(?:\\.\\d+)?)%", [](const auto& g) { return "百分之" + N::decimal(g[1]); });
        // The denominator is read first: 3/4 becomes 四分之三.
        add("(\\d+)/(\\d+)", [](const auto& g) { return N::intToHanzi(g[2]) + "分之" + N::intToHanzi(g[1]); });
        add("\\d+\\.\\d+", [](const auto& g) { return N::decimal(g[0]); });
        add("\\d+", [](const auto& g) { return N::intToHanzi(g[0]); });
        return list;
    }();
    return rules;
}

// Copies the text between matches unchanged and puts each match's transform result in its place,
// using match ranges as byte offsets into text. Groups 0-3 are always passed, with an absent group
// as an empty string, so a transform may index up to g[3].
std::string applyRule(const Rule& rule, const std::string& text) {
    const std::vector<host::RegexMatch> matches = rule.pattern.allMatches(text);
    if (matches.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (const host::RegexMatch& match : matches) {
        out.append(text, from, match.range().begin - from);
        std::vector<std::string> groups;
        for (std::size_t i = 0; i < 4; ++i) groups.push_back(match.group(i).value_or(std::string()));
        out += rule.transform(groups);
        from = match.range().end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::string current(text);
    // Every rule needs a digit; a text without one is returned at once.
    bool hasDigit = false;
    for (const char32_t scalar : host::Text::scalars(current)) {
        if (host::Text::isDecimalDigit(scalar)) {
            hasDigit = true;
            break;
        }
    }
    if (!hasDigit) return current;
    for (const Rule& rule : pipeline()) current = applyRule(rule, current);
    return current;
}

std::optional<std::string> MandarinNumberNormalizer::cardinal(std::int64_t value) {
    if (value == INT64_MIN) return std::nullopt;
    if (value == 0) return std::string("零");
    // INT64_MIN was rejected above, so -value fits and the recursive call always returns a
    // reading.
    if (value < 0) return "负" + *cardinal(-value);
    // Splits the value into four-digit groups, lowest first, then reads them from the highest.
    // Zero groups are skipped, and 零 goes before a group under 1000 that follows written text:
    // 100000005 gives groups 5, 0, 1 and reads 一亿零五. Five or more groups (10^16 and up) exceed the
    // units and are read digit by digit.
    std::vector<std::int64_t> groups;
    for (std::int64_t rest = value; rest > 0; rest /= 10000) groups.push_back(rest % 10000);
    if (groups.size() >= 5) return digitString(std::to_string(value));
    std::string out;
    bool written = false;
    for (std::size_t i = groups.size(); i-- > 0;) {
        const std::int64_t group = groups[i];
        if (group == 0) continue;
        if (written && group < 1000) out += "零";
        out += fourDigitChunk(group, !written);
        out += groupUnits[i];
        written = true;
    }
    return out;
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string out;
    for (const std::string& character : host::Text::graphemes(text)) {
        const auto scalar = host::Text::firstScalar(character);
        if (character == "-") {
            out += "负";
        } else if (character == ".") {
            out += "点";
        } else if (scalar && host::Text::isDecimalDigit(*scalar)) {
            const auto value = host::Text::numericValue(*scalar);
            if (value && *value >= 0 && *value <= 9) out += digit(static_cast<std::int64_t>(*value));
        }
    }
    return out;
}

std::string MandarinNumberNormalizer::intToHanzi(std::string_view text) {
    const auto value = parseInteger(text);
    if (!value) return std::string(text);
    const auto reading = cardinal(*value);
    return reading ? *reading : std::string(text);
}

// An integer part too long for 64 bits falls back to a digit-by-digit reading. Trailing zeros of
// the fraction are trimmed down to one character: 12.50 reads 十二点五, and 3.00 trims to 0 and reads
// 三.
std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view integerPart = text.substr(0, point);
    const auto integer = parseInteger(integerPart);
    const auto cardinalReading = integer ? cardinal(*integer) : std::nullopt;
    const std::string integerReading = cardinalReading ? *cardinalReading : digitString(integerPart);
    if (point == std::string_view::npos) return integerReading;
    std::string fraction(text.substr(point + 1));
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty() || fraction == "0") return integerReading;
    return integerReading + "点" + digitString(fraction);
}

}  // namespace sonavera
