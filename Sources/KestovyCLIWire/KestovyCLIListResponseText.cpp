#include "KestovyCLIWire/KestovyCLIListResponseText.hpp"

#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCore/JSON.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace kestovy::cli {

namespace {

enum class Kind { string, number };

struct Field {
    std::string_view key;
    bool required;
    Kind kind;
};

// KestovyCLIRecordingMetadata's members in byte order of their keys, the order the
// encoder writes them in.
constexpr std::array<Field, 6> metadataFields{{
    {"created_at", true, Kind::string},
    {"duration", false, Kind::number},
    {"id", true, Kind::string},
    {"status", true, Kind::string},
    {"title", false, Kind::string},
    {"updated_at", true, Kind::string},
}};

// Sixteen bytes at a time (GCC's vector extension: SSE2 on x86-64, NEON on arm64).
using Bytes = unsigned char __attribute__((vector_size(16)));

// Where in the sixteen bytes at `at` a plain run of ASCII string text ends (a control
// character, a quote, a backslash or a byte of a multi-byte sequence), or 16.
unsigned firstStop(const char* at) {
    Bytes bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    const auto stops = (bytes < 0x20) | (bytes == '"') | (bytes == '\\') | (bytes >= 0x80);
    std::uint64_t halves[2];
    std::memcpy(halves, &stops, sizeof halves);
    // Each stop is a byte of ones, so the first one's index is its bit position over 8.
    const auto firstIn = [](std::uint64_t half) {
        return static_cast<unsigned>(std::endian::native == std::endian::little ? std::countr_zero(half)
                                                                                 : std::countl_zero(half)) / 8;
    };
    if (halves[0] != 0) return firstIn(halves[0]);
    if (halves[1] != 0) return 8 + firstIn(halves[1]);
    return 16;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

class Scanner {
public:
    Scanner(const char* begin, const char* end) : at_(begin), end_(end) {}

    bool done() const { return at_ == end_; }

    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // A string as the encoder writes one, in well-formed UTF-8. (Outside strings the
    // form admits ASCII only, so this checks the whole text.)
    bool string() {
        if (!take('"')) return false;
        while (true) {
            while (end_ - at_ >= 16) {
                const unsigned stop = firstStop(at_);
                at_ += stop;
                if (stop < 16) break;
            }
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c >= 0x80) {
                if (!sequence()) return false;
            } else {
                ++at_;
            }
        }
    }

    // `"<key>":` for a field at `first` or later (each key has its own first letter);
    // the field's index, or metadataFields.size() for anything else.
    std::size_t key(std::size_t first) {
        if (end_ - at_ < 2 || *at_ != '"') return metadataFields.size();
        for (std::size_t index = first; index < metadataFields.size(); ++index) {
            const std::string_view name = metadataFields[index].key;
            if (at_[1] != name[0]) continue;
            if (static_cast<std::size_t>(end_ - at_) < name.size() + 3) return metadataFields.size();
            for (std::size_t i = 1; i < name.size(); ++i) {
                if (at_[1 + i] != name[i]) return metadataFields.size();
            }
            if (at_[1 + name.size()] != '"' || at_[2 + name.size()] != ':') return metadataFields.size();
            at_ += name.size() + 3;
            return index;
        }
        return metadataFields.size();
    }

    // A number exactly as the encoder prints the double it reads as.
    bool number() {
        const char* start = at_;
        while (at_ != end_ && ((*at_ >= '0' && *at_ <= '9') || *at_ == '-' || *at_ == '+' || *at_ == '.' ||
                               *at_ == 'e' || *at_ == 'E')) {
            ++at_;
        }
        double value = 0;
        const auto [stop, error] = std::from_chars(start, at_, value);
        if (error != std::errc() || stop != at_ || !std::isfinite(value)) return false;
        std::array<char, 64> printed{};
        const char* printedEnd = nlohmann::detail::to_chars(printed.data(), printed.data() + printed.size(), value);
        const auto length = static_cast<std::size_t>(printedEnd - printed.data());
        return length == static_cast<std::size_t>(at_ - start) && std::memcmp(printed.data(), start, length) == 0;
    }

    bool record() {
        if (!take('{')) return false;
        std::size_t next = 0;  // the first field that may still come
        bool first = true;
        while (!take('}')) {
            if (!first && !take(',')) return false;
            first = false;
            // Unknown, repeated or out of order: not the encoder's form.
            const std::size_t index = key(next);
            if (index == metadataFields.size()) return false;
            for (std::size_t skipped = next; skipped < index; ++skipped) {
                if (metadataFields[skipped].required) return false;
            }
            if (!(metadataFields[index].kind == Kind::string ? string() : number())) return false;
            next = index + 1;
        }
        for (std::size_t index = next; index < metadataFields.size(); ++index) {
            if (metadataFields[index].required) return false;
        }
        return true;
    }

private:
    // One well-formed multi-byte UTF-8 sequence: no overlong form, surrogate or scalar
    // above U+10FFFF.
    bool sequence() {
        const auto lead = static_cast<unsigned char>(*at_);
        std::ptrdiff_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (end_ - at_ < length) return false;
        const auto second = static_cast<unsigned char>(at_[1]);
        if (second < low || second > high) return false;
        for (std::ptrdiff_t i = 2; i < length; ++i) {
            if ((static_cast<unsigned char>(at_[i]) & 0xC0) != 0x80) return false;
        }
        at_ += length;
        return true;
    }

    // After a backslash: the encoder's short escapes, and \u00xx (lower-case hex) for
    // the other control characters only.
    bool escape() {
        if (end_ - at_ < 2) return false;
        switch (at_[1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                at_ += 2;
                return true;
            case 'u': {
                if (end_ - at_ < 6 || at_[2] != '0' || at_[3] != '0' || !isLowerHex(at_[4]) || !isLowerHex(at_[5])) {
                    return false;
                }
                const int code = hexValue(at_[4]) * 16 + hexValue(at_[5]);
                if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') {
                    return false;
                }
                at_ += 6;
                return true;
            }
            default:
                return false;
        }
    }

    const char* at_;
    const char* end_;
};

}  // namespace

std::optional<std::string_view> KestovyCLIListResponseText::printedResult(std::string_view line, std::int64_t id) {
    // The envelope's keys in byte order: "id", "jsonrpc", "result".
    char digits[24];
    char* digitsEnd = std::to_chars(std::begin(digits), std::end(digits), id).ptr;
    std::string head = R"({"id":)";
    head.append(digits, static_cast<std::size_t>(digitsEnd - digits));
    head.append(R"(,"jsonrpc":")").append(kestovyCLIJSONRPCVersion).append(R"(","result":)");
    constexpr std::string_view resultHead = R"({"recordings":[)";
    constexpr std::string_view resultTail = "]}";
    if (!line.starts_with(head) || !line.ends_with('}')) return std::nullopt;
    const std::string_view result = line.substr(head.size(), line.size() - head.size() - 1);
    if (!result.starts_with(resultHead) || !result.ends_with(resultTail) ||
        result.size() < resultHead.size() + resultTail.size()) {
        return std::nullopt;
    }

    const std::string_view records =
        result.substr(resultHead.size(), result.size() - resultHead.size() - resultTail.size());
    Scanner scanner(records.data(), records.data() + records.size());
    bool first = true;
    while (!scanner.done()) {
        if (!first && !scanner.take(',')) return std::nullopt;
        first = false;
        if (!scanner.record()) return std::nullopt;
    }
    return result;
}

}  // namespace kestovy::cli
