/*
 * Copies a text and masks secrets in it in two stages. First each secret the caller gives, and its
 * JSON form with "\/", is replaced literally. Then the values after credential header names and
 * after "bearer" are found by a case-insensitive word scan and masked. Header names run before
 * "bearer", so "Authorization: Bearer x" becomes "Authorization: <redacted>" and the bearer scan
 * finds no value left.
 */
#include "Host/Net/SecretRedaction.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace host {

namespace {

constexpr std::string_view redactedMark = "<redacted>";

void replaceAll(std::string& text, std::string_view secret) {
    // An empty secret would be found at every position, so the loop would never end.
    if (secret.empty()) return;
    // The search goes on after the inserted mark, so the mark itself is never searched again;
    // "abcabc" with secret "abc" gives two marks.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + redactedMark.size())) {
        text.replace(at, secret.size(), redactedMark);
    }
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// `lowerWord` must already be lower case, because only the text side is folded.
bool matchesAt(std::string_view text, std::size_t at, std::string_view lowerWord) {
    if (at + lowerWord.size() > text.size()) return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i) {
        if (lower(text[at + i]) != lowerWord[i]) return false;
    }
    return true;
}

// Used as a boundary test, so "api-key" is not matched inside "x-api-key": the "-" before it
// counts as part of the word.
bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Where a header value or token written into a message ends.
bool endsValue(char c, bool wholeLine) {
    if (c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\') return true;
    if (wholeLine) return c == ',' || c == '}' || c == ']' || c == ';';
    // In one-token mode "<" also ends a value, so after "Bearer <redacted>" the value is empty and
    // is left alone.
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '}' || c == ']' || c == ';' || c == '<' ||
           c == '>';
}

// Replaces the value after each `lowerName` (a separator of spaces, quotes, ":" or "="
// in between) by the mark. `wholeLine` takes the value up to the end of the header
// ("Bearer x" included); otherwise one token.
void redactValuesAfter(std::string& text, std::string_view lowerName, bool wholeLine) {
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t at = std::string::npos;
        for (std::size_t i = from; i + lowerName.size() <= text.size(); ++i) {
            if (matchesAt(text, i, lowerName) && (i == 0 || !isWordCharacter(text[i - 1])) &&
                (i + lowerName.size() == text.size() || !isWordCharacter(text[i + lowerName.size()]))) {
                at = i;
                break;
            }
        }
        if (at == std::string::npos) return;
        std::size_t start = at + lowerName.size();
        bool separated = false;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == ':' ||
                                       text[start] == '=' || text[start] == '"' || text[start] == '\'' ||
                                       (text[start] == '\\' && start + 1 < text.size() && text[start + 1] == '"'))) {
            // A header needs its ":" or "=" ("Authorization failed" is prose); a scheme
            // word only a space.
            if (wholeLine ? (text[start] == ':' || text[start] == '=') : text[start] != '\\') separated = true;
            ++start;
        }
        std::size_t end = start;
        while (end < text.size() && !endsValue(text[end], wholeLine)) ++end;
        // An empty value is skipped, and so is a value that already is the mark; in whole-line
        // mode "<" does not end a value, so the mark has to be compared here.
        if (!separated || end == start || text.compare(start, end - start, redactedMark) == 0) {
            from = at + lowerName.size();
            continue;
        }
        text.replace(start, end - start, redactedMark);
        // Scanning resumes after the mark, so the same name is redacted again wherever it appears
        // further on.
        from = start + redactedMark.size();
    }
}

}  // namespace

std::string redactingSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const std::string& secret : secrets) {
        replaceAll(out, secret);
        // JSON may write "/" as "\/", so "a/b" is also searched for as "a\/b".
        if (secret.find('/') != std::string::npos) {
            std::string escaped;
            for (const char c : secret) {
                if (c == '/') escaped += '\\';
                escaped += c;
            }
            replaceAll(out, escaped);
        }
    }
    static constexpr std::array<std::string_view, 5> headerNames{"authorization", "proxy-authorization", "x-api-key",
                                                                 "x-goog-api-key", "api-key"};
    for (const std::string_view name : headerNames) redactValuesAfter(out, name, true);
    redactValuesAfter(out, "bearer", false);
    return out;
}

}  // namespace host
