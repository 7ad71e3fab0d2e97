/*
 * Reads custom vocabularies from two file formats and sanitises every term on the way in. The JSON
 * path parses the whole file into a CustomVocabularyConfig, sanitises each term and its aliases,
 * drops terms that come out empty, and fills missing settings with defaults. The simple path
 * splits validated UTF-8 into lines, skips blank lines and '#' comments, and reads "term: alias,
 * alias" lines with a fixed weight. loadWithCtcTokens first fetches and loads the CTC models, then
 * reuses the simple path and encodes each term into CTC token ids. Both readers go through
 * readFile, so file errors surface as std::filesystem errors.
 */
#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Text/Collation.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/JSONFields.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

namespace sonavera {

namespace fs = std::filesystem;

namespace {

// Every context built here starts from this value; only the JSON path lets the file override it.
constexpr int defaultMinTermLength = 3;
constexpr float simpleFormatWeight = 10.0f;

// errorNumber 0 means no OS error code, so it becomes EINVAL; the thrown filesystem_error
// therefore always carries a nonzero code.
std::string readFile(const fs::path& file) {
    try {
        return ModelFile::readWhole(file, ModelFileLimits::textBytes);
    } catch (const host::FileSystemError& error) {
        const int code = error.errorNumber() != 0 ? error.errorNumber() : EINVAL;
        throw fs::filesystem_error("cannot read the vocabulary file (" + error.reason() + ")", file,
                                   std::error_code(code, std::generic_category()));
    }
}

// An absent key gives nullopt, and a present non-array throws type_error 302. Each element must
// convert through jsonfields::integer and fit in int: with a 32-bit int, 3000000000 throws
// out_of_range 406.
std::optional<std::vector<int>> intList(const nlohmann::json& object, std::string_view key) {
    const auto* value = jsonfields::optional(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) throw nlohmann::json::type_error::create(302, "\"" + std::string(key) + "\" must be an array", value);
    std::vector<int> ids;
    for (const auto& id : *value) {
        const auto wide = jsonfields::integer(id);
        if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
            throw nlohmann::json::out_of_range::create(406, "token id out of range", &id);
        ids.push_back(static_cast<int>(wide));
    }
    return ids;
}

// Absent gives nullopt; errors from jsonfields::number32 on a present value propagate.
std::optional<float> optionalFloat(const nlohmann::json& object, std::string_view key) {
    const auto* value = jsonfields::optional(object, key);
    return value ? std::optional<float>(jsonfields::number32(*value)) : std::nullopt;
}

// Keeps the non-empty sanitised aliases; none left means no aliases at all.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
    // Only the text is kept: the sanitising warnings for aliases are discarded and never logged.
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Compares decoded code points (LF, VT, FF, CR, NEL, U+2028, U+2029), so it must be given scalars,
// not bytes.
bool isLineBreakAt(std::u32string_view text, std::size_t i) {
    const char32_t c = text[i];
    return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Empty lines are never emitted: "a\r\n\r\nb" gives ["a", "b"].
std::vector<std::string> lines(std::string_view text) {
    const auto scalars = host::Text::scalars(text);
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (!isLineBreakAt(scalars, i)) {
            host::Text::appendUTF8(current, scalars[i]);
            continue;
        }
        // The LF of a CRLF pair is consumed as part of the same break.
        if (scalars[i] == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Empty pieces are kept: "a,,b" gives ["a", "", "b"], "a," gives ["a", ""], and "" gives [""]. The
// caller trims the pieces and drops the empty ones.
std::vector<std::string> splitAtCommas(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return pieces;
}

}  // namespace

std::string printableForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t scalar : host::Text::scalars(text)) {
        if (host::Text::isControlOrFormat(scalar)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(scalar));
            out += escaped;
        } else {
            host::Text::appendUTF8(out, scalar);
        }
    }
    return out;
}

// Absent optionals are left out rather than written as null, so fromJSON reads them back as
// nullopt.
nlohmann::json CustomVocabularyTerm::toJSON() const {
    nlohmann::json object{{"text", text}};
    if (weight) object["weight"] = jsonfields::floatValue(*weight);
    if (aliases) object["aliases"] = *aliases;
    if (tokenIds) object["tokenIds"] = *tokenIds;
    if (ctcTokenIds) object["ctcTokenIds"] = *ctcTokenIds;
    return object;
}

// textLowercased is not read; the constructor derives it again. Every alias must be a string, and
// an empty "aliases" array gives an empty vector, not nullopt.
CustomVocabularyTerm CustomVocabularyTerm::fromJSON(const nlohmann::json& object) {
    std::string text = jsonfields::string(jsonfields::required(object, "text"));
    std::optional<std::vector<std::string>> aliases;
    if (const auto* value = jsonfields::optional(object, "aliases")) {
        if (!value->is_array()) throw nlohmann::json::type_error::create(302, "\"aliases\" must be an array", value);
        aliases.emplace();
        for (const auto& alias : *value) aliases->push_back(jsonfields::string(alias));
    }
    return CustomVocabularyTerm(std::move(text), optionalFloat(object, "weight"), std::move(aliases),
                                intList(object, "tokenIds"), intList(object, "ctcTokenIds"));
}

nlohmann::json CustomVocabularyConfig::toJSON() const {
    nlohmann::json object{{"terms", nlohmann::json::array()}};
    for (const auto& term : terms) object["terms"].push_back(term.toJSON());
    if (alpha) object["alpha"] = jsonfields::floatValue(*alpha);
    if (minCtcScore) object["minCtcScore"] = jsonfields::floatValue(*minCtcScore);
    if (minSimilarity) object["minSimilarity"] = jsonfields::floatValue(*minSimilarity);
    if (minCombinedConfidence) object["minCombinedConfidence"] = jsonfields::floatValue(*minCombinedConfidence);
    if (minTermLength) object["minTermLength"] = *minTermLength;
    return object;
}

// An error in any term aborts the whole parse, so no partial config is returned. minTermLength
// gets the same int range check as token ids.
CustomVocabularyConfig CustomVocabularyConfig::fromJSON(const nlohmann::json& object) {
    CustomVocabularyConfig config;
    const auto& terms = jsonfields::required(object, "terms");
    if (!terms.is_array()) throw nlohmann::json::type_error::create(302, "\"terms\" must be an array", &terms);
    for (const auto& term : terms) config.terms.push_back(CustomVocabularyTerm::fromJSON(term));
    config.alpha = optionalFloat(object, "alpha");
    config.minCtcScore = optionalFloat(object, "minCtcScore");
    config.minSimilarity = optionalFloat(object, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(object, "minCombinedConfidence");
    if (const auto* value = jsonfields::optional(object, "minTermLength")) {
        const auto wide = jsonfields::integer(*value);
        if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
            throw nlohmann::json::out_of_range::create(406, "\"minTermLength\" out of range", value);
        config.minTermLength = static_cast<int>(wide);
    }
    return config;
}

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(std::string_view term) {
    using namespace host::Text;
    std::vector<std::string> warnings;
    std::string text(term);
    auto all = scalars(text);
    bool hasControl = false;
    for (const char32_t c : all) hasControl = hasControl || isControlOrFormat(c);
    // Any control or format character triggers a rebuild that keeps plain spaces and every scalar
    // that is not whitespace or a newline: "New\tYork" becomes "NewYork".
    if (hasControl) {
        warnings.emplace_back("contains control characters");
        std::string rebuilt;
        for (const char32_t c : all) {
            if (c == U' ' || !isWhitespaceOrNewline(c)) appendUTF8(rebuilt, c);
        }
        text = std::move(rebuilt);
        // The checks below run on the rebuilt text, so removed characters raise no further
        // warnings.
        all = scalars(text);
    }
    // Folding that also strips diacritics is compared with plain case folding. "café" gives "cafe"
    // against "café", so the two differ and the warning is added.
    if (foldedIgnoringCaseAndDiacritics(text) != normalizedNFC(caseFolded(text)))
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    bool digit = false;
    bool unusual = false;
    for (const char32_t c : all) {
        digit = digit || isDecimalDigit(c);
        // Digits are not letters, so "MP3" gets both the numbers warning and the
        // unusual-characters warning.
        unusual = unusual || !(isLetter(c) || isMark(c) || isWhitespace(c) || c == U'-' || c == U'\'');
    }
    if (digit) warnings.emplace_back("contains numbers");
    if (unusual) warnings.emplace_back("contains unusual characters");
    return {std::move(text), std::move(warnings)};
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
    const AppLogger logger("CustomVocabulary");
    // Read errors and nlohmann parse or type errors propagate, and nothing is returned on failure.
    const auto config = CustomVocabularyConfig::fromJSON(nlohmann::json::parse(readFile(file)));
    CustomVocabularyContext context;
    for (const auto& term : config.terms) {
        auto [sanitized, warnings] = sanitizeVocabularyTerm(term.text);
        if (!warnings.empty()) {
            std::string joined;
            for (const auto& warning : warnings) joined += (joined.empty() ? "" : ", ") + warning;
            // The original, unsanitised text is logged, escaped by printableForLog.
            logger.warning("Term '" + printableForLog(term.text) + "': " + joined);
        }
        if (sanitized.empty()) {
            logger.warning("Term '" + printableForLog(term.text) + "' is empty after sanitization, skipping");
            continue;
        }
        // Aliases that all sanitise to empty, and an empty aliases array, become nullopt, so a
        // context never holds an empty alias list.
        context.terms.emplace_back(std::move(sanitized), term.weight,
                                   term.aliases ? sanitizedAliases(*term.aliases) : std::nullopt, term.tokenIds,
                                   term.ctcTokenIds);
    }
    // Settings the file leaves out fall back to the ContextBiasingConstants defaults.
    context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = config.minTermLength.value_or(defaultMinTermLength);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
    const auto text = readFile(file);
    // Checked before splitting, because lines decodes the text into scalars.
    if (!host::Text::isValidUTF8(text))
        throw fs::filesystem_error("the vocabulary file is not UTF-8 text", file,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    CustomVocabularyContext context;
    context.minTermLength = defaultMinTermLength;
    for (const auto& rawLine : lines(text)) {
        const auto line = host::Text::trimmingWhitespaceAndNewlines(rawLine);
        // '#' starts a comment only as the first character after trimming.
        if (line.empty() || line.front() == '#') continue;
        // The split is at the first colon: "Kubernetes: k8s, kube" gives term "Kubernetes" with
        // aliases ["k8s", "kube"], while "10:30" gives term "10" with alias "30".
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            auto term = sanitizeVocabularyTerm(line).first;
            if (!term.empty()) context.terms.emplace_back(std::move(term), simpleFormatWeight);
            continue;
        }
        auto term = sanitizeVocabularyTerm(host::Text::trimmingWhitespace(line.substr(0, colon))).first;
        // An empty term drops the whole line, its aliases included.
        if (term.empty()) continue;
        std::vector<std::string> pieces;
        for (const auto& piece : splitAtCommas(std::string_view(line).substr(colon + 1))) {
            auto trimmed = host::Text::trimmingWhitespace(piece);
            if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
        }
        // "Foo:" leaves no pieces, so the term gets no aliases (nullopt).
        context.terms.emplace_back(std::move(term), simpleFormatWeight, sanitizedAliases(pieces));
    }
    return context;
}

CustomVocabularyWithCtcModels CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                         CtcModelVariant variant) {
    // download(nullopt) returns defaultCacheDirectory(variant), so the tokenizer below reads from
    // this same folder. The models are fetched before the file is read, so a bad vocabulary file
    // is only found after the download.
    const auto folder = CtcModels::download(std::nullopt, variant, false);
    auto models = CtcModels::load(folder, variant);
    const auto read = loadFromSimpleFormat(path);
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    CustomVocabularyContext context;
    context.minTermLength = defaultMinTermLength;
    for (const auto& term : read.terms) {
        // Only CTC ids are set; tokenIds is cleared to nullopt, and a term that encodes to no ids
        // is dropped.
        auto ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        context.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    return {std::move(context), std::move(models)};
}

}  // namespace sonavera
