#include "KestovyCore/JSONDocument.hpp"

#include "Host/Text/Text.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyCore/JSONFastReader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kestovy {

std::size_t JSONView::countSlowly() const noexcept {
    std::size_t count = 0;
    if (isArray()) {
        for ([[maybe_unused]] const JSONView element : elements()) {
            ++count;
        }
    } else {
        for ([[maybe_unused]] const Member member : members()) {
            ++count;
        }
    }
    return count;
}

namespace jsondetail {

namespace {

[[noreturn]] void throwTooLarge() {
    throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: a value too large to read");
}

// A growing array of trivially copyable words or bytes, handed over whole at the end.
template <class T>
class GrowingArray {
public:
    explicit GrowingArray(std::size_t capacity)
        : data_(std::make_unique_for_overwrite<T[]>(std::max<std::size_t>(capacity, 64))),
          capacity_(std::max<std::size_t>(capacity, 64)) {}

    std::size_t size() const noexcept { return size_; }
    T* data() noexcept { return data_.get(); }
    T& operator[](std::size_t index) noexcept { return data_[index]; }

    T* extend(std::size_t count) {
        if (capacity_ - size_ < count) {
            const std::size_t capacity = std::max(capacity_ * 2, size_ + count);
            auto grown = std::make_unique_for_overwrite<T[]>(capacity);
            std::copy_n(data_.get(), size_, grown.get());
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        T* at = data_.get() + size_;
        size_ += count;
        return at;
    }

    void push(T value) { *extend(1) = value; }

    std::unique_ptr<T[]> release() && { return std::move(data_); }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_;
};

}  // namespace

// Writes the words and strings of a document from the JSON library's parser
// (its SAX interface) or from a value built in code, in the layout the fast
// parser writes.
class TapeBuilder {
public:
    // For a text of `textSize` bytes, room for any value it can hold is set aside
    // at once, as the fast parser does: pages not written to cost nothing, and
    // the arrays never move.
    TapeBuilder(std::size_t textSize, bool limitDepth)
        : words_(textSize + 4), strings_(5 * (textSize / 3 + 1) + 16), limitDepth_(limitDepth) {
        words_.push(0);  // the document's own first word, filled in by finish()
    }

    bool text(std::string_view text) { return scalar(tape::word(tape::string, appendString(text))); }

    void name(std::string_view text) { words_.push(tape::word(tape::string, internKey(text))); }

    bool null() { return scalar(tape::word(tape::null)); }

    bool boolean(bool value) { return scalar(tape::word(value ? tape::trueValue : tape::falseValue)); }

    // The library reads a negative whole number (and "-0") as signed, any other as unsigned.
    bool number_integer(JSON::number_integer_t value) { return number(tape::signedInt, value); }

    bool number_unsigned(JSON::number_unsigned_t value) { return number(tape::uint64, value); }

    bool number_float(JSON::number_float_t value, const JSON::string_t& /*text*/) {
        return number(tape::floating, value);
    }

    bool string(JSON::string_t& text) { return scalar(tape::word(tape::string, appendString(text))); }

    // JSON text has no binary values.
    bool binary(JSON::binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*count*/) { return open(); }

    bool key(JSON::string_t& text) {
        words_.push(tape::word(tape::string, internKey(text)));
        return true;
    }

    bool end_object() { return close(tape::startObject, tape::endObject); }

    bool start_array(std::size_t /*count*/) { return open(); }

    bool end_array() { return close(tape::startArray, tape::endArray); }

    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& error) {
        throwMalformedJSON(error);
    }

    // Copies a value built in code, member by member.
    void add(const JSON& value) {
        switch (value.type()) {
            case JSON::value_t::null:
                null();
                break;
            case JSON::value_t::boolean:
                boolean(value.get<bool>());
                break;
            case JSON::value_t::number_integer:
                number(tape::signedInt, value.get<JSON::number_integer_t>());
                break;
            case JSON::value_t::number_unsigned:
                number(tape::uint64, value.get<JSON::number_unsigned_t>());
                break;
            case JSON::value_t::number_float:
                number(tape::floating, value.get<JSON::number_float_t>());
                break;
            case JSON::value_t::string:
                scalar(tape::word(tape::string, appendString(value.get_ref<const std::string&>())));
                break;
            case JSON::value_t::array:
                open();
                for (const JSON& element : value) {
                    add(element);
                }
                close(tape::startArray, tape::endArray);
                break;
            case JSON::value_t::object:
                open();
                for (const auto& [memberKey, member] : value.get_ref<const JSON::object_t&>()) {
                    words_.push(tape::word(tape::string, internKey(memberKey)));
                    add(member);
                }
                close(tape::startObject, tape::endObject);
                break;
            default:
                throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "$",
                                        "Cannot read a binary JSON value at $");
        }
    }

    // After exactly one complete value.
    std::unique_ptr<TapeStorage> finish() && {
        words_[0] = tape::word(tape::root, words_.size());
        words_.push(tape::word(tape::root));
        // Readers may load 8 bytes at the start of any string's text.
        std::memset(strings_.extend(8), 0, 8);
        auto storage = std::make_unique<TapeStorage>();
        storage->words = std::move(words_).release();
        storage->strings = std::move(strings_).release();
        storage->tape = {storage->words.get(), storage->strings.get()};
        return storage;
    }

private:
    struct Open {
        std::size_t word;
        std::size_t count;
    };

    struct CachedKey {
        std::uint64_t offset = 0;
        std::size_t size = std::numeric_limits<std::size_t>::max();
    };

    // Keys repeat across the records of a document; the short ones are kept once.
    static constexpr std::size_t internedKeyLimit = 64;
    static constexpr std::size_t keyCacheSize = 256;

    void counted() {
        if (!opens_.empty()) {
            ++opens_.back().count;
        }
    }

    bool scalar(std::uint64_t word) {
        counted();
        words_.push(word);
        return true;
    }

    template <class Number>
    bool number(char tag, Number value) {
        static_assert(sizeof(Number) == sizeof(std::uint64_t));
        counted();
        std::uint64_t* at = words_.extend(2);
        at[0] = tape::word(tag);
        std::memcpy(&at[1], &value, sizeof value);
        return true;
    }

    bool open() {
        if (limitDepth_ && opens_.size() == maximumNestingDepth) {
            throwNestingTooDeep();
        }
        counted();
        opens_.push_back({words_.size(), 0});
        words_.push(0);
        return true;
    }

    bool close(char startTag, char endTag) {
        const Open opened = opens_.back();
        opens_.pop_back();
        words_.push(tape::word(endTag, opened.word));
        const std::size_t after = words_.size();
        if (after > std::numeric_limits<std::uint32_t>::max()) {
            throwTooLarge();
        }
        const std::uint64_t count = std::min<std::size_t>(opened.count, tape::countMask);
        words_[opened.word] = tape::word(startTag, (count << 32) | after);
        return true;
    }

    std::uint64_t appendString(std::string_view text) {
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            throwTooLarge();
        }
        const std::uint64_t offset = strings_.size();
        const auto length = static_cast<std::uint32_t>(text.size());
        std::uint8_t* at = strings_.extend(sizeof length + text.size() + 1);
        std::memcpy(at, &length, sizeof length);
        if (!text.empty()) {
            std::memcpy(at + sizeof length, text.data(), text.size());
        }
        at[sizeof length + text.size()] = 0;
        return offset;
    }

    std::uint64_t internKey(std::string_view text) {
        if (text.empty() || text.size() > internedKeyLimit) {
            return appendString(text);
        }
        // A cheap spread is enough: a collision only costs a copy.
        const auto byte = [&](std::size_t index) {
            return static_cast<std::size_t>(static_cast<unsigned char>(text[index]));
        };
        const std::size_t hash = text.size() * 131 + byte(0) * 31 + byte(text.size() / 2) * 7 + byte(text.size() - 1);
        CachedKey& cached = keyCache_[hash % keyCacheSize];
        if (cached.size == text.size()
            && std::memcmp(strings_.data() + cached.offset + sizeof(std::uint32_t), text.data(), text.size()) == 0) {
            return cached.offset;
        }
        cached = {appendString(text), text.size()};
        return cached.offset;
    }

    GrowingArray<std::uint64_t> words_;
    GrowingArray<std::uint8_t> strings_;
    std::vector<Open> opens_;
    std::array<CachedKey, keyCacheSize> keyCache_{};
    bool limitDepth_;
};


// Reads the JSON text the JSON library would read, for texts too large for the
// fast parser's reused buffers: its index and padded copy would cost several
// times the text. Only the plain forms are read here; anything else (a syntax
// error, an odd number, nesting beyond the limit) makes run() return false, and
// the JSON library reads the text instead and has the last word. UTF-8 is
// checked for the whole text first.
class PlainLexer {
public:
    PlainLexer(std::string_view text, TapeBuilder& out)
        : at_(text.data()), end_(text.data() + text.size()), out_(out) {}

    bool run() {
        skipWhitespace();
        if (!value(0)) {
            return false;
        }
        skipWhitespace();
        return at_ == end_;
    }

private:
    void skipWhitespace() noexcept {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
        }
    }

    bool consume(char c) noexcept {
        if (at_ != end_ && *at_ == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    bool value(std::size_t depth) {
        if (at_ == end_) {
            return false;
        }
        switch (*at_) {
            case '{':
                return container(true, depth);
            case '[':
                return container(false, depth);
            case '"': {
                ++at_;
                std::string_view text;
                if (!string(text)) {
                    return false;
                }
                out_.text(text);
                return true;
            }
            case 't':
                return literal("true") && out_.boolean(true);
            case 'f':
                return literal("false") && out_.boolean(false);
            case 'n':
                return literal("null") && out_.null();
            default:
                return number();
        }
    }

    bool container(bool isObject, std::size_t depth) {
        if (depth == maximumNestingDepth) {
            return false;
        }
        const char close = isObject ? '}' : ']';
        ++at_;
        isObject ? out_.start_object(0) : out_.start_array(0);
        skipWhitespace();
        bool closed = consume(close);
        while (!closed) {
            if ((isObject && !memberName()) || !value(depth + 1)) {
                return false;
            }
            skipWhitespace();
            if (consume(',')) {
                skipWhitespace();
            } else if (consume(close)) {
                closed = true;
            } else {
                return false;
            }
        }
        isObject ? out_.end_object() : out_.end_array();
        return true;
    }

    // A member's key and the colon after it.
    bool memberName() {
        std::string_view key;
        if (!consume('"') || !string(key)) {
            return false;
        }
        out_.name(key);
        skipWhitespace();
        if (!consume(':')) {
            return false;
        }
        skipWhitespace();
        return true;
    }

    // After the opening quote.
    bool string(std::string_view& text) {
        const char* const start = at_;
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                text = std::string_view(start, static_cast<std::size_t>(at_ - start));
                ++at_;
                return true;
            }
            if (c == '\\' || c < 0x20) {
                break;
            }
            ++at_;
        }
        scratch_.assign(start, at_);
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_++);
            if (c == '"') {
                text = scratch_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                scratch_.push_back(static_cast<char>(c));
                continue;
            }
            if (at_ == end_) {
                return false;
            }
            const char escaped = *at_++;
            if (escaped != 'u') {
                // The escapes of one character, and what each stands for.
                static constexpr std::string_view names = "\"\\/bfnrt";
                static constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
                const std::size_t which = names.find(escaped);
                if (which == std::string_view::npos) {
                    return false;
                }
                scratch_.push_back(meanings[which]);
                continue;
            }
            std::uint32_t code = 0;
            if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) {
                return false;
            }
            if (code >= 0xD800 && code <= 0xDBFF) {
                std::uint32_t low = 0;
                if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            host::Text::appendUTF8(scratch_, code);
        }
        return false;
    }

    bool hex4(std::uint32_t& code) noexcept {
        if (end_ - at_ < 4) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            code = code * 16 + digit;
        }
        return true;
    }

    static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

    // The library's number forms and kinds: a whole number is signed when it has a
    // minus sign and unsigned otherwise, and a double when it does not fit; any
    // fraction or exponent makes a double. A double out of range is left to the
    // library (it refuses an overflow and reads an underflow as zero).
    bool number() {
        const char* const start = at_;
        const bool negative = consume('-');
        if (at_ == end_ || !isDigit(*at_)) {
            return false;
        }
        if (*at_ == '0') {
            ++at_;
            if (at_ != end_ && isDigit(*at_)) {
                return false;
            }
        } else {
            while (at_ != end_ && isDigit(*at_)) {
                ++at_;
            }
        }
        bool whole = true;
        if (consume('.')) {
            whole = false;
            if (at_ == end_ || !isDigit(*at_)) {
                return false;
            }
            while (at_ != end_ && isDigit(*at_)) {
                ++at_;
            }
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
                ++at_;
            }
            if (at_ == end_ || !isDigit(*at_)) {
                return false;
            }
            while (at_ != end_ && isDigit(*at_)) {
                ++at_;
            }
        }
        if (whole) {
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (const char* digit = start + (negative ? 1 : 0); digit != at_; ++digit) {
                const auto d = static_cast<std::uint64_t>(*digit - '0');
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + d;
            }
            if (fits && !negative) {
                return out_.number_unsigned(magnitude);
            }
            if (fits && magnitude <= std::uint64_t{1} << 63) {
                return out_.number_integer(magnitude == std::uint64_t{1} << 63
                                               ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
            }
        }
        double number = 0;
        const auto [end, error] = std::from_chars(start, at_, number);
        if (error != std::errc() || end != at_ || !std::isfinite(number)) {
            return false;
        }
        return out_.number_float(number, noText_);
    }

    const char* at_;
    const char* end_;
    TapeBuilder& out_;
    std::string scratch_;
    const std::string noText_;
};

}  // namespace jsondetail

std::unique_ptr<jsondetail::TapeStorage> jsondetail::readPlain(std::string_view text) {
    if (!host::Text::isValidUTF8(text)) {
        return nullptr;
    }
    jsondetail::TapeBuilder builder(text.size(), /*limitDepth=*/false);
    if (!jsondetail::PlainLexer(text, builder).run()) {
        return nullptr;
    }
    return std::move(builder).finish();
}

namespace {

// The JSON library's own parser: slower, but the authority on every error text.
std::unique_ptr<jsondetail::TapeStorage> parseWithLibrary(std::string_view text) {
    jsondetail::TapeBuilder builder(text.size(), /*limitDepth=*/true);
    // Every parse error throws from the builder; false could only come from a
    // binary value, which JSON text cannot hold.
    if (!JSON::sax_parse(text.begin(), text.end(), &builder)) {
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: unreadable value");
    }
    return std::move(builder).finish();
}

}  // namespace

jsondetail::TapeStorage::~TapeStorage() {
    if (parsed != nullptr) {
        jsondetail::releaseFastDocument(parsed);
    }
}

JSONDocument JSONDocument::parse(std::string_view text) {
    jsondetail::requireNoNULByte(text);
    // Read exactly as the JSON library reads: it skips a leading byte order mark,
    // takes a number too large for 64 bits as a double, and reports errors in its
    // own words. Whatever the fast parser refuses or may read differently goes to it.
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    }
    std::unique_ptr<jsondetail::TapeStorage> storage =
        body.size() > jsondetail::fastReaderLimit ? jsondetail::readPlain(body) : jsondetail::readFast(body);
    if (!storage) {
        storage = parseWithLibrary(text);
    }
    return JSONDocument(std::move(storage));
}

JSONDocument jsondetail::parsePlainText(std::string_view text) {
    std::unique_ptr<TapeStorage> storage = readPlain(text);
    if (!storage) {
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: not plain");
    }
    return JSONDocument(std::move(storage));
}

// Values built in code are not bounded in depth by this copy, as they were not
// by the library.
JSONDocument::JSONDocument(const JSON& value) {
    jsondetail::TapeBuilder builder(0, /*limitDepth=*/false);
    builder.add(value);
    storage_ = std::move(builder).finish();
}

}  // namespace kestovy
