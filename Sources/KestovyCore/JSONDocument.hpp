#pragma once

// A parsed JSON text kept for reading only. The document is the fast parser's
// own result, read in place: one 64-bit word per value (two for a number) in
// one array, and the unescaped strings side by side in a second one, in the
// layout simdjson's DOM documents use. Large texts are read into the same
// layout by a plain lexer of our own, which needs no copy or index of the text;
// whatever either refuses is read by the JSON library, which decides errors.
// Once built a document is only read, so threads may share it.

#include "KestovyCore/JSONFwd.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestovy {

namespace jsondetail {

// Deeper nesting is refused as malformed text.
inline constexpr std::size_t maximumNestingDepth = 512;

// Numbers keep the kind the JSON lexer read them as: a whole number without a
// sign that fits 64 bits is unsignedInteger, a negative one that fits is
// integer, anything else (fraction, exponent, too large) is floating.
enum class NodeType : std::uint8_t { null, boolean, integer, unsignedInteger, floating, string, array, object };

// The word layout: the top byte names the value, the other 56 bits carry its
// payload. A number's value is the word after it. An array or object opens with
// a word holding its element (member) count in bits 32-55 (saturated at
// 0xFFFFFF) and in its low 32 bits the index of the word after its closing
// word. A string word holds the offset of its text in the string array, where a
// 32-bit length comes first and the bytes follow.
namespace tape {
inline constexpr std::uint64_t payloadMask = 0x00FFFFFFFFFFFFFF;
inline constexpr std::uint32_t countMask = 0xFFFFFF;
inline constexpr char root = 'r';
inline constexpr char string = '"';
inline constexpr char int64 = 'l';     // signed 64 bits; a whole number without a sign reads as unsigned
inline constexpr char uint64 = 'u';
inline constexpr char signedInt = 'i';  // ours: a signed integer whatever its sign, for values built in code
inline constexpr char floating = 'd';
inline constexpr char trueValue = 't';
inline constexpr char falseValue = 'f';
inline constexpr char null = 'n';
inline constexpr char startArray = '[';
inline constexpr char endArray = ']';
inline constexpr char startObject = '{';
inline constexpr char endObject = '}';

constexpr std::uint64_t word(char tag, std::uint64_t payload = 0) noexcept {
    return (static_cast<std::uint64_t>(static_cast<unsigned char>(tag)) << 56) | payload;
}
}  // namespace tape

struct Tape {
    const std::uint64_t* words = nullptr;
    const std::uint8_t* strings = nullptr;
};

// The arrays belong either to the fast parser's document (`parsed`, handed back
// for reuse when the storage goes) or to the storage itself.
struct TapeStorage {
    TapeStorage() = default;
    TapeStorage(const TapeStorage&) = delete;
    TapeStorage& operator=(const TapeStorage&) = delete;
    ~TapeStorage();

    Tape tape;
    void* parsed = nullptr;
    std::unique_ptr<std::uint64_t[]> words;
    std::unique_ptr<std::uint8_t[]> strings;
};

}  // namespace jsondetail

class JSONView;
template <bool Members>
class JSONTapeIterator;
using JSONElementIterator = JSONTapeIterator<false>;
using JSONMemberIterator = JSONTapeIterator<true>;
struct JSONMember;
class JSONMemberIndex;
template <class Iterator>
struct JSONRange;

// One value of a JSONDocument; valid while the document lives. Accessors of a
// kind (boolean(), string(), ...) require a value of that kind.
class JSONView {
public:
    using Type = jsondetail::NodeType;

    JSONView(const jsondetail::Tape& tape, const std::uint64_t* word) noexcept : tape_(&tape), word_(word) {}

    Type type() const noexcept {
        namespace t = jsondetail::tape;
        switch (tag()) {
            case t::string:
                return Type::string;
            case t::int64:
                return integer() < 0 ? Type::integer : Type::unsignedInteger;
            case t::uint64:
                return Type::unsignedInteger;
            case t::signedInt:
                return Type::integer;
            case t::floating:
                return Type::floating;
            case t::trueValue:
            case t::falseValue:
                return Type::boolean;
            case t::startArray:
                return Type::array;
            case t::startObject:
                return Type::object;
            default:
                return Type::null;
        }
    }
    bool isNull() const noexcept { return tag() == jsondetail::tape::null; }
    bool isBoolean() const noexcept { return tag() == jsondetail::tape::trueValue || tag() == jsondetail::tape::falseValue; }
    bool isNumber() const noexcept {
        namespace t = jsondetail::tape;
        const char c = tag();
        return c == t::int64 || c == t::uint64 || c == t::floating || c == t::signedInt;
    }
    bool isString() const noexcept { return tag() == jsondetail::tape::string; }
    bool isArray() const noexcept { return tag() == jsondetail::tape::startArray; }
    bool isObject() const noexcept { return tag() == jsondetail::tape::startObject; }

    bool boolean() const noexcept { return tag() == jsondetail::tape::trueValue; }
    std::int64_t integer() const noexcept { return bits<std::int64_t>(); }
    std::uint64_t unsignedInteger() const noexcept { return word_[1]; }
    double floating() const noexcept { return bits<double>(); }
    // Any number as a double, as the JSON library converts it.
    double number() const noexcept {
        namespace t = jsondetail::tape;
        switch (tag()) {
            case t::int64:
            case t::signedInt:
                return static_cast<double>(integer());
            case t::uint64:
                return static_cast<double>(unsignedInteger());
            default:
                return floating();
        }
    }
    std::string_view string() const noexcept {
        const std::uint8_t* at = textAt();
        std::uint32_t length;
        std::memcpy(&length, at, sizeof length);
        return {reinterpret_cast<const char*>(at + sizeof length), length};
    }

    // Elements of an array, members of an object.
    std::size_t size() const noexcept {
        const auto count = static_cast<std::uint32_t>(*word_ >> 32) & jsondetail::tape::countMask;
        return count < jsondetail::tape::countMask ? count : countSlowly();
    }

    using Member = JSONMember;

    // In document order; requires an array (elements) or an object (members).
    JSONRange<JSONElementIterator> elements() const noexcept;
    JSONRange<JSONMemberIterator> members() const noexcept;

    // The element at `index` (< size()), found by walking from the first: iterate
    // elements() to visit them all.
    JSONView element(std::size_t index) const noexcept;

    // The member named `key`; of repeated keys the last one counts, as with the
    // JSON library's own values.
    std::optional<JSONView> find(std::string_view key) const noexcept {
        std::optional<JSONView> found;
        const std::uint64_t* const end = following() - 1;
        for (const std::uint64_t* at = word_ + 1; at != end;) {
            const JSONView value(*tape_, at + 1);
            if (JSONView(*tape_, at).hasText(key)) {
                found = value;
            }
            at = value.following();
        }
        return found;
    }

private:
    template <bool Members>
    friend class JSONTapeIterator;
    friend class JSONMemberIndex;

    char tag() const noexcept { return static_cast<char>(*word_ >> 56); }

    // A string's length (32 bits) and bytes.
    const std::uint8_t* textAt() const noexcept { return tape_->strings + (*word_ & jsondetail::tape::payloadMask); }

    template <class T>
    T bits() const noexcept {
        T value;
        std::memcpy(&value, word_ + 1, sizeof value);
        return value;
    }

    // Compares this string's length first, then its bytes.
    bool hasText(std::string_view text) const noexcept {
        const std::uint8_t* at = textAt();
        std::uint32_t length;
        std::memcpy(&length, at, sizeof length);
        return length == text.size() && (length == 0 || std::memcmp(at + sizeof length, text.data(), length) == 0);
    }

    // The word after this value.
    const std::uint64_t* following() const noexcept {
        namespace t = jsondetail::tape;
        switch (tag()) {
            case t::startArray:
            case t::startObject:
                return tape_->words + static_cast<std::uint32_t>(*word_);
            case t::int64:
            case t::uint64:
            case t::signedInt:
            case t::floating:
                return word_ + 2;
            default:
                return word_ + 1;
        }
    }

    std::size_t countSlowly() const noexcept;

    const jsondetail::Tape* tape_;
    const std::uint64_t* word_;
};

struct JSONMember {
    std::string_view key;
    JSONView value;
};

template <class Iterator>
struct JSONRange {
    Iterator first;
    Iterator last;
    Iterator begin() const noexcept { return first; }
    Iterator end() const noexcept { return last; }
};

// Walks the elements (Members false) or members (true) of one array or object.
template <bool Members>
class JSONTapeIterator {
public:
    using value_type = std::conditional_t<Members, JSONMember, JSONView>;
    using difference_type = std::ptrdiff_t;
    JSONTapeIterator() = default;
    JSONTapeIterator(const jsondetail::Tape* tape, const std::uint64_t* word) : tape_(tape), word_(word) {}
    value_type operator*() const noexcept {
        if constexpr (Members) {
            return {JSONView(*tape_, word_).string(), JSONView(*tape_, word_ + 1)};
        } else {
            return JSONView(*tape_, word_);
        }
    }
    JSONTapeIterator& operator++() noexcept {
        word_ = JSONView(*tape_, Members ? word_ + 1 : word_).following();
        return *this;
    }
    JSONTapeIterator operator++(int) noexcept {
        JSONTapeIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const JSONTapeIterator& other) const noexcept { return word_ == other.word_; }

private:
    const jsondetail::Tape* tape_ = nullptr;
    const std::uint64_t* word_ = nullptr;
};

inline JSONRange<JSONElementIterator> JSONView::elements() const noexcept {
    return {JSONElementIterator(tape_, word_ + 1), JSONElementIterator(tape_, following() - 1)};
}

inline JSONRange<JSONMemberIterator> JSONView::members() const noexcept {
    return {JSONMemberIterator(tape_, word_ + 1), JSONMemberIterator(tape_, following() - 1)};
}

inline JSONView JSONView::element(std::size_t index) const noexcept {
    JSONElementIterator at = elements().begin();
    for (; index > 0; --index) {
        ++at;
    }
    return *at;
}

// The members of one small object, indexed for repeated lookups by name: each
// key is kept as its length and first bytes, so most keys are told apart
// without touching their text. Larger objects are searched as find() does.
class JSONMemberIndex {
public:
    static constexpr std::size_t capacity = 32;

    // Anything but an object gets an empty index.
    explicit JSONMemberIndex(JSONView object) noexcept : object_(object) {
        if (!object.isObject()) {
            return;
        }
        const std::uint64_t* const end = object.following() - 1;
        for (const std::uint64_t* at = object.word_ + 1; at != end;) {
            if (count_ == capacity) {
                count_ = overflow;
                return;
            }
            const JSONView key(*object.tape_, at);
            const std::uint8_t* text = key.textAt();
            std::uint32_t length;
            std::memcpy(&length, text, sizeof length);
            // Every stored string is followed by at least 8 readable bytes.
            std::uint64_t prefix;
            std::memcpy(&prefix, text + sizeof length, sizeof prefix);
            fingerprints_[count_] = fingerprint(length, prefix & prefixMask(length));
            keys_[count_] = at;
            ++count_;
            at = JSONView(*object.tape_, at + 1).following();
        }
    }

    // As JSONView::find: of repeated keys the last one counts.
    std::optional<JSONView> find(std::string_view key) const noexcept {
        if (count_ == overflow) {
            return object_.find(key);
        }
        std::uint64_t prefix = 0;
        const std::size_t prefixLength = key.size() < prefixBytes ? key.size() : prefixBytes;
        for (std::size_t i = 0; i < prefixLength; ++i) {
            prefix |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
        }
        const std::uint64_t wanted = fingerprint(key.size(), prefix);
        for (std::size_t i = count_; i-- > 0;) {
            if (fingerprints_[i] != wanted) {
                continue;
            }
            const JSONView found(*object_.tape_, keys_[i]);
            if (key.size() > prefixBytes && !found.hasText(key)) {
                continue;
            }
            return JSONView(*object_.tape_, keys_[i] + 1);
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t prefixBytes = 7;
    static constexpr std::uint32_t overflow = capacity + 1;

    static constexpr std::uint64_t prefixMask(std::size_t length) noexcept {
        return length >= prefixBytes ? (std::uint64_t{1} << (8 * prefixBytes)) - 1
                                     : (std::uint64_t{1} << (8 * length)) - 1;
    }
    // Lengths from 255 on share one mark; those keys are longer than the prefix
    // and so are compared whole.
    static constexpr std::uint64_t fingerprint(std::size_t length, std::uint64_t prefix) noexcept {
        return (static_cast<std::uint64_t>(length < 255 ? length : 255) << 56) | prefix;
    }

    JSONView object_;
    std::uint32_t count_ = 0;
    std::uint64_t fingerprints_[capacity];
    const std::uint64_t* keys_[capacity];
};

namespace jsondetail {
// What JSONDocument::parse uses for large texts, for tests to compare with the
// other readers on small ones: reads the plain JSON forms only, and throws
// JSONDecodingError (malformedJSON) for anything else.
JSONDocument parsePlainText(std::string_view text);
}  // namespace jsondetail

class JSONDocument {
public:
    // Throws JSONDecodingError (malformedJSON) for anything that is not exactly one
    // JSON value, or that nests deeper than 512 levels. The text need not outlive
    // the document.
    static JSONDocument parse(std::string_view text);

    // A copy of a value built in code.
    explicit JSONDocument(const JSON& value);

    JSONDocument(JSONDocument&&) noexcept = default;
    JSONDocument& operator=(JSONDocument&&) noexcept = default;
    JSONDocument(const JSONDocument&) = delete;
    JSONDocument& operator=(const JSONDocument&) = delete;
    ~JSONDocument() = default;

    // The first word is the document's own; the value follows it.
    JSONView root() const noexcept { return JSONView(storage_->tape, storage_->tape.words + 1); }

private:
    friend JSONDocument jsondetail::parsePlainText(std::string_view text);

    explicit JSONDocument(std::unique_ptr<jsondetail::TapeStorage> storage) noexcept : storage_(std::move(storage)) {}

    // On the heap, so views stay valid when the document moves.
    std::unique_ptr<jsondetail::TapeStorage> storage_;
};

}  // namespace kestovy
