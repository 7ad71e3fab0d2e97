#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <array>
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

    // The next trimmed line; nullopt at the end of the input or at a line that is not
    // UTF-8.
    std::optional<std::string> readLine() {
        for (;;) {
            const auto newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                if (newline > ARPALanguageModel::maxLineBytes && !skipping_) {
                    reportOverlong();
                    skipping_ = true;
                }
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                return decoded(line);
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > ARPALanguageModel::maxLineBytes) {
                if (!skipping_) reportOverlong();
                skipping_ = true;
                buffer_.clear();
                scanned_ = 0;
            }
            if (eof_) {
                if (buffer_.empty() || skipping_) return std::nullopt;
                std::string line = std::move(buffer_);
                buffer_.clear();
                return decoded(line);
            }
            std::array<char, chunkSize> chunk;
            const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), file_);
            if (read == 0) {
                eof_ = true;
            } else {
                buffer_.append(chunk.data(), read);
            }
        }
    }

private:
    void reportOverlong() const {
        arpaLogger().warning("Skipping ARPA line longer than 1 MiB: " + host::Text::repairedUTF8(buffer_.substr(0, 64)) +
                             "…");
    }

    static std::optional<std::string> decoded(const std::string& line) {
        if (!isAscii(line)) {
            if (!host::Text::isValidUTF8(line)) return std::nullopt;
            return host::Text::trimmingWhitespaceAndNewlines(line);
        }
        std::size_t begin = 0;
        std::size_t end = line.size();
        while (begin < end && isAsciiSpace(static_cast<unsigned char>(line[begin]))) ++begin;
        while (end > begin && isAsciiSpace(static_cast<unsigned char>(line[end - 1]))) --end;
        return line.substr(begin, end - begin);
    }

    std::FILE* file_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
    bool eof_ = false;
    bool skipping_ = false;  // inside an over-long line, dropping bytes to its end
};

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// A whole field read as a finite number in the C locale.
std::optional<float> number(const std::string& line, std::size_t begin, std::size_t end) {
    if (begin == end || isAsciiSpace(static_cast<unsigned char>(line[begin]))) return std::nullopt;
    char* stop = nullptr;
    const float value = strtof_l(line.c_str() + begin, &stop, cLocale());
    if (stop != line.c_str() + end || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

ARPAError::ARPAError(std::string path) : path_(std::move(path)), description_("Cannot open ARPA file: " + path_) {}

ARPAError ARPAError::cannotOpen(std::string path) { return ARPAError(std::move(path)); }

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw ARPAError::cannotOpen(path.string());
    ARPALineReader reader(file);

    enum class Section { none, unigrams, bigrams, other };
    Section section = Section::none;
    ARPALanguageModel model;
    std::vector<std::pair<std::size_t, std::size_t>> fields;
    while (auto line = reader.readLine()) {
        const std::string& text = *line;
        if (text.empty() || text.starts_with("\\data\\")) continue;
        if (text == "\\end\\") break;
        if (text.starts_with('\\')) {
            section = text == "\\1-grams:" ? Section::unigrams
                      : text == "\\2-grams:" ? Section::bigrams
                                              : Section::other;
            continue;
        }
        if (text.starts_with("ngram ")) continue;

        fields.clear();
        std::size_t start = 0;
        for (;;) {
            const auto tab = text.find('\t', start);
            if (tab == std::string::npos) {
                fields.emplace_back(start, text.size());
                break;
            }
            fields.emplace_back(start, tab);
            start = tab + 1;
        }
        const auto logProb = number(text, fields[0].first, fields[0].second);
        if (!logProb) {
            arpaLogger().warning("Skipping malformed ARPA line: " + text);
            continue;
        }
        const auto field = [&](std::size_t i) {
            return std::string_view(text).substr(fields[i].first, fields[i].second - fields[i].first);
        };
        const auto backoffAt = [&](std::size_t i) {
            if (fields.size() <= i) return 0.0f;
            return number(text, fields[i].first, fields[i].second).value_or(0.0f);
        };
        if (section == Section::unigrams && fields.size() >= 2) {
            model.unigrams.insert_or_assign(std::string(field(1)),
                                            Entry{*logProb * log10ToNat, backoffAt(2) * log10ToNat});
        } else if (section == Section::bigrams && fields.size() >= 3) {
            auto inner = model.bigrams.find(field(1));
            if (inner == model.bigrams.end()) inner = model.bigrams.emplace(std::string(field(1)), WordMap<Entry>{}).first;
            inner->second.insert_or_assign(std::string(field(2)),
                                           Entry{*logProb * log10ToNat, backoffAt(3) * log10ToNat});
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    float backoff = 0;
    if (prev) {
        if (const auto inner = bigrams.find(*prev); inner != bigrams.end()) {
            if (const auto entry = inner->second.find(word); entry != inner->second.end()) return entry->second.logProb;
        }
        if (const auto previous = unigrams.find(*prev); previous != unigrams.end()) backoff = previous->second.backoff;
    }
    const auto entry = unigrams.find(word);
    return backoff + (entry != unigrams.end() ? entry->second.logProb : unkLogProb);
}

}  // namespace sonavera
