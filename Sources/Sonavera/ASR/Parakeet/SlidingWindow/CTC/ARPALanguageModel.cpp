#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Host/Text/Text.hpp"
#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <functional>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <vector>

namespace sonavera {

namespace {

const AppLogger& arpaLogger() {
    static const AppLogger logger("ARPALanguageModel");
    return logger;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Reads a file in 64 KiB chunks and hands out trimmed lines.
class ARPALineReader {
public:
    static constexpr std::size_t chunkSize = 65536;

    explicit ARPALineReader(std::FILE* file) : file_(file) {}
    ~ARPALineReader() { std::fclose(file_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // Whether a line that begins, after ASCII blanks, with `prefix` starts within the
    // input's first `limit` bytes; reading then resumes at that line. Only those bytes are
    // read, so a file of another kind is judged quickly whatever its size.
    bool seekLine(std::string_view prefix, std::size_t limit) {
        while (!eof_ && buffer_.size() < limit + prefix.size()) {
            if (!fill()) eof_ = true;
        }
        std::size_t lines = 0;
        for (std::size_t start = 0; start < std::min(buffer_.size(), limit);) {
            const std::size_t text = buffer_.find_first_not_of(" \t\v\f\r", start);
            if (text != std::string::npos && text < limit && buffer_.compare(text, prefix.size(), prefix) == 0) {
                begin_ = start;
                scanned_ = 0;
                lineNumber_ += lines;
                return true;
            }
            const std::size_t newline = buffer_.find('\n', start);
            if (newline == std::string::npos) break;
            start = newline + 1;
            ++lines;
        }
        return false;
    }

    // The number of the line readLine() returned last (the first line is 1).
    std::size_t lineNumber() const { return lineNumber_; }

    // The next trimmed line; nullopt at the end of the input or at a line that is not
    // UTF-8.
    std::optional<std::string> readLine() {
        for (;;) {
            // Lines are taken from the front by moving `begin_`; consumed bytes are dropped
            // only when the next chunk arrives, so a line costs no shift of the buffer.
            const auto newline = buffer_.find('\n', begin_ + scanned_);
            if (newline != std::string::npos) {
                const std::size_t length = newline - begin_;
                if (length > ARPALanguageModel::maxLineBytes && !skipping_) {
                    reportOverlong();
                    skipping_ = true;
                }
                const std::size_t start = begin_;
                begin_ = newline + 1;
                scanned_ = 0;
                ++lineNumber_;
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                return decoded(std::string_view(buffer_).substr(start, length));
            }
            scanned_ = buffer_.size() - begin_;
            if (scanned_ > ARPALanguageModel::maxLineBytes) {
                if (!skipping_) reportOverlong();
                skipping_ = true;
                buffer_.clear();
                begin_ = 0;
                scanned_ = 0;
            }
            if (eof_) {
                if (begin_ == buffer_.size() || skipping_) return std::nullopt;
                ++lineNumber_;
                const std::string line = buffer_.substr(begin_);
                buffer_.clear();
                begin_ = 0;
                return decoded(line);
            }
            buffer_.erase(0, begin_);
            begin_ = 0;
            if (!fill()) eof_ = true;
        }
    }

private:
    // Appends one chunk; false at the end of the input.
    bool fill() {
        std::array<char, chunkSize> chunk;
        const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), file_);
        buffer_.append(chunk.data(), read);
        return read > 0;
    }

    void reportOverlong() const {
        arpaLogger().warning("Skipping ARPA line longer than 1 MiB: " +
                             host::Text::repairedUTF8(buffer_.substr(begin_, 64)) + "…");
    }

    static std::optional<std::string> decoded(std::string_view line) {
        if (!isAscii(line)) {
            const std::string text(line);
            if (!host::Text::isValidUTF8(text)) return std::nullopt;
            return host::Text::trimmingWhitespaceAndNewlines(text);
        }
        std::size_t begin = 0;
        std::size_t end = line.size();
        while (begin < end && isAsciiSpace(static_cast<unsigned char>(line[begin]))) ++begin;
        while (end > begin && isAsciiSpace(static_cast<unsigned char>(line[end - 1]))) --end;
        return std::string(line.substr(begin, end - begin));
    }

    std::FILE* file_;
    std::string buffer_;
    std::size_t begin_ = 0;    // start of the unread bytes of buffer_
    std::size_t scanned_ = 0;  // unread bytes known to hold no line feed
    bool eof_ = false;
    bool skipping_ = false;  // inside an over-long line, dropping bytes to its end
    std::size_t lineNumber_ = 0;
};

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// A whole field read as a finite number in the C locale; -inf too when `negativeInfinity`.
std::optional<float> number(const std::string& line, std::size_t begin, std::size_t end,
                            bool negativeInfinity = false) {
    if (begin == end || isAsciiSpace(static_cast<unsigned char>(line[begin]))) return std::nullopt;
    char* stop = nullptr;
    const float value = strtof_l(line.c_str() + begin, &stop, cLocale());
    if (stop != line.c_str() + end) return std::nullopt;
    if (!std::isfinite(value) && !(negativeInfinity && value == -std::numeric_limits<float>::infinity()))
        return std::nullopt;
    return value;
}

}  // namespace

ARPAError::ARPAError(Case errorCase, std::string path, std::string description)
    : case_(errorCase), path_(std::move(path)), description_(std::move(description)) {}

ARPAError ARPAError::cannotOpen(std::string path) {
    std::string description = "Cannot open ARPA file: " + path;
    return ARPAError(Case::cannotOpen, std::move(path), std::move(description));
}

ARPAError ARPAError::notARPA(std::string path) {
    std::string description = "Not an ARPA file (no \\data\\ line in its first 64 KiB): " + path;
    return ARPAError(Case::notARPA, std::move(path), std::move(description));
}

ARPAError ARPAError::noNGrams(std::string path, std::string firstBadLine) {
    std::string description = "No n-gram could be read from ARPA file " + path;
    if (!firstBadLine.empty()) description += ", first bad line " + firstBadLine;
    return ARPAError(Case::noNGrams, std::move(path), std::move(description));
}

namespace {

std::size_t wordHash(std::string_view word) { return std::hash<std::string_view>{}(word); }

// A power of two with room for `count` at most half full.
std::size_t tableSize(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(16, 2 * count)); }

// The count an "ngram N=count" line announces, or 0.
std::size_t announcedCount(std::string_view line, char order) {
    const std::string prefix = std::string("ngram ") + order + "=";
    if (!line.starts_with(prefix)) return 0;
    std::size_t count = 0;
    const auto digits = line.substr(prefix.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    return error == std::errc{} && end == digits.data() + digits.size() ? count : 0;
}

}  // namespace

std::string_view ARPALanguageModel::wordText(std::uint32_t id) const {
    const std::uint32_t begin = id == 0 ? 0 : wordEnds_[id - 1];
    return std::string_view(text_).substr(begin, wordEnds_[id] - begin);
}

std::uint32_t ARPALanguageModel::find(std::string_view word) const {
    if (wordSlots_.empty()) return noWord;
    const std::size_t mask = wordSlots_.size() - 1;
    for (std::size_t slot = wordHash(word) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t id = wordSlots_[slot];
        if (id == noWord || wordText(id) == word) return id;
    }
}

std::uint32_t ARPALanguageModel::intern(std::string_view word) {
    if (const std::uint32_t id = find(word); id != noWord) return id;
    if (2 * (wordEnds_.size() + 1) > wordSlots_.size()) growWords();
    const auto id = static_cast<std::uint32_t>(wordEnds_.size());
    text_.append(word);
    longestWord_ = std::max(longestWord_, word.size());
    wordEnds_.push_back(static_cast<std::uint32_t>(text_.size()));
    unigrams_.emplace_back();
    hasUnigram_.push_back(false);
    const std::size_t mask = wordSlots_.size() - 1;
    std::size_t slot = wordHash(word) & mask;
    while (wordSlots_[slot] != noWord) slot = (slot + 1) & mask;
    wordSlots_[slot] = id;
    return id;
}

void ARPALanguageModel::growWords() {
    std::vector<std::uint32_t> slots(tableSize(wordEnds_.size() + 1) * 2, noWord);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < wordEnds_.size(); ++id) {
        std::size_t slot = wordHash(wordText(id)) & mask;
        while (slots[slot] != noWord) slot = (slot + 1) & mask;
        slots[slot] = id;
    }
    wordSlots_ = std::move(slots);
}

void ARPALanguageModel::reserve(std::size_t words, std::size_t bigrams) {
    if (wordSlots_.empty() && words > 0) {
        wordSlots_.assign(tableSize(words), noWord);
        wordEnds_.reserve(words);
        unigrams_.reserve(words);
        hasUnigram_.reserve(words);
    }
    bigrams_.reserve(bigrams);
}

void ARPALanguageModel::setUnigram(std::uint32_t word, Entry entry) {
    if (!hasUnigram_[word]) ++unigramCount_;
    hasUnigram_[word] = true;
    unigrams_[word] = entry;
}

void ARPALanguageModel::setBigram(std::uint32_t previous, std::uint32_t word, Entry entry) {
    bigrams_.set(previous, word, entry);
}

const ARPALanguageModel::Entry* ARPALanguageModel::bigramEntry(std::uint32_t previous, std::uint32_t word) const {
    if (previous == noWord || word == noWord) return nullptr;
    return bigrams_.find(previous, word);
}

std::optional<ARPALanguageModel::Entry> ARPALanguageModel::unigram(std::string_view word) const {
    const std::uint32_t id = find(word);
    if (id == noWord || !hasUnigram_[id]) return std::nullopt;
    return unigrams_[id];
}

std::optional<ARPALanguageModel::Entry> ARPALanguageModel::bigram(std::string_view previous, std::string_view word) const {
    const Entry* entry = bigramEntry(find(previous), find(word));
    if (entry == nullptr) return std::nullopt;
    return *entry;
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    std::FILE* file = nullptr;
    try {
        // Never waits on a FIFO, never follows a link at the file itself.
        file = ModelFile::openStream(path);
    } catch (const host::FileSystemError&) {
        throw ARPAError::cannotOpen(path.string());
    }
    ARPALineReader reader(file);
    // The layout lets any text stand before the header (tools write their notes there);
    // only that text's first bytes are looked through.
    if (!reader.seekLine("\\data\\", ARPALineReader::chunkSize)) throw ARPAError::notARPA(path.string());
    // The header's counts size the tables up front, bounded by what the file could hold
    // (a line is at least a few bytes), so a false header cannot reserve much.
    std::error_code ignored;
    const std::uintmax_t fileBytes = std::filesystem::file_size(path, ignored);
    const std::size_t plausible = ignored ? 0 : static_cast<std::size_t>(fileBytes / 4);
    std::size_t announcedWords = 0;
    std::size_t announcedBigrams = 0;

    enum class Section { none, unigrams, bigrams, other };
    Section section = Section::none;
    ARPALanguageModel model;
    std::vector<std::pair<std::size_t, std::size_t>> fields;
    std::string firstBadLine;
    const auto refused = [&](const std::string& text) {
        if (firstBadLine.empty())
            firstBadLine = std::to_string(reader.lineNumber()) + ": " + host::Text::repairedUTF8(text.substr(0, 200));
    };
    while (auto line = reader.readLine()) {
        const std::string& text = *line;
        if (text.empty() || text.starts_with("\\data\\")) continue;
        if (text == "\\end\\") break;
        if (text.starts_with('\\')) {
            section = text == "\\1-grams:" ? Section::unigrams
                      : text == "\\2-grams:" ? Section::bigrams
                                              : Section::other;
            model.reserve(std::min(announcedWords, plausible), std::min(announcedBigrams, plausible));
            continue;
        }
        if (text.starts_with("ngram ")) {
            announcedWords = std::max(announcedWords, announcedCount(text, '1'));
            announcedBigrams = std::max(announcedBigrams, announcedCount(text, '2'));
            continue;
        }

        // The probability ends at the first tab. The n-gram's words and its back-off
        // weight follow, separated by tabs or spaces: the common tools write an n-gram's
        // words with spaces between them ("-1.2<TAB>the cats<TAB>-0.3"), others with tabs.
        const std::size_t probabilityEnd = std::min(text.find('\t'), text.size());
        // -inf is how some tools mark an n-gram the model never predicts ("<s>"); its
        // back-off weight still counts.
        const auto logProb = number(text, 0, probabilityEnd, true);
        if (!logProb) {
            arpaLogger().warning("Skipping malformed ARPA line: " + text);
            refused(text);
            continue;
        }
        fields.clear();
        for (std::size_t at = text.find_first_not_of(" \t", probabilityEnd); at != std::string::npos;
             at = text.find_first_not_of(" \t", at)) {
            const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
            fields.emplace_back(at, end);
            at = end;
        }
        const auto field = [&](std::size_t i) {
            return std::string_view(text).substr(fields[i].first, fields[i].second - fields[i].first);
        };
        const auto backoffAt = [&](std::size_t i) {
            if (fields.size() <= i) return 0.0f;
            return number(text, fields[i].first, fields[i].second).value_or(0.0f);
        };
        if (section == Section::unigrams && !fields.empty()) {
            model.setUnigram(model.intern(field(0)), Entry{*logProb * log10ToNat, backoffAt(1) * log10ToNat});
        } else if (section == Section::bigrams && fields.size() >= 2) {
            const std::uint32_t previous = model.intern(field(0));
            model.setBigram(previous, model.intern(field(1)), Entry{*logProb * log10ToNat, backoffAt(2) * log10ToNat});
        } else if (section == Section::unigrams || section == Section::bigrams) {
            refused(text);
        }
    }
    if (model.unigramCount() == 0 && model.bigramCount() == 0) throw ARPAError::noNGrams(path.string(), firstBadLine);
    return model;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    return score(find(word), prev ? find(*prev) : noWord);
}

float ARPALanguageModel::score(WordId word, WordId prev) const {
    float backoff = 0;
    if (const Entry* entry = bigramEntry(prev, word)) return entry->logProb;
    if (prev != noWord && hasUnigram_[prev]) backoff = unigrams_[prev].backoff;
    return backoff + (word != noWord && hasUnigram_[word] ? unigrams_[word].logProb : unkLogProb);
}

}  // namespace sonavera
