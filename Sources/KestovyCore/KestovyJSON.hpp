#pragma once

#include "KestovyCore/JSONFwd.hpp"

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestovy {

// A record reads itself from, and writes itself into, one JSON object:
//
//   static Recording decode(const ObjectReader& reader);   // in Recording.cpp
//   void encode(ObjectWriter& writer) const;               // in Recording.cpp
//
// Both are defined in the record's .cpp file, which includes "KestovyCore/JSON.hpp".
template <class T>
concept JSONDecodableRecord = requires(const ObjectReader& reader) {
    { T::decode(reader) } -> std::same_as<T>;
};

template <class T>
concept JSONEncodableRecord = requires(const T& value, ObjectWriter& writer) { value.encode(writer); };

// Writes records as JSON text: keys in byte order, "/" and non-ASCII text
// unescaped, dates as ISO-8601 whole seconds with "Z". Pretty-printed output is
// indented by two spaces; otherwise the text is one line. Throws
// JSONEncodingError for a NaN or infinite number anywhere in the value, a date
// beyond the calendar, or a string that is not UTF-8.
// Memory that encodings reuse: the last text, and working memory beside it.
struct JSONTextBuffer {
    std::string text;
    std::string spare;
};

class JSONEncoder {
public:
    explicit JSONEncoder(bool prettyPrinted) : prettyPrinted_(prettyPrinted) {}

    bool prettyPrinted() const noexcept { return prettyPrinted_; }

    template <JSONEncodableRecord T>
    std::string encode(const T& value) const {
        return encodeRecord(
            [](const void* record, ObjectWriter& writer) { static_cast<const T*>(record)->encode(writer); }, &value);
    }

    // The same text, written in the memory of `buffer` and left in buffer.text. A
    // caller that keeps the buffer for the next encoding of a document of about the
    // same size writes it in pages already touched, not in fresh ones (each a page
    // fault, costly on virtual machines). On failure the buffer is emptied.
    template <JSONEncodableRecord T>
    const std::string& encode(const T& value, JSONTextBuffer& buffer) const {
        encodeRecord(
            [](const void* record, ObjectWriter& writer) { static_cast<const T*>(record)->encode(writer); }, &value,
            buffer);
        return buffer.text;
    }

    // For a value built directly as JSON (include "KestovyCore/JSON.hpp" to build one).
    std::string encodeJSON(const JSON& value) const;

private:
    using WriteFunction = void (*)(const void*, ObjectWriter&);
    std::string encodeRecord(WriteFunction write, const void* record) const;
    void encodeRecord(WriteFunction write, const void* record, JSONTextBuffer& buffer) const;

    bool prettyPrinted_;
};

// Reads records from JSON text with the strict rules of ObjectReader (see
// "KestovyCore/JSON.hpp"). Throws JSONDecodingError for text that is not JSON,
// a top level that is not an object, or a record that breaks a rule; nothing of
// a failed record is returned.
class JSONDecoder {
public:
    template <JSONDecodableRecord T>
    T decode(std::string_view text) const {
        std::optional<T> result;
        decodeRecord(
            text,
            [](void* out, const ObjectReader& reader) {
                static_cast<std::optional<T>*>(out)->emplace(T::decode(reader));
            },
            &result);
        return std::move(*result);
    }

    // The same for a text the caller gives up: it is freed once parsed, before the
    // record is built, so a large file is not held three times over.
    template <JSONDecodableRecord T, class Text>
        requires std::same_as<Text, std::string>  // an rvalue string only; literals read as views
    T decode(Text&& text) const {
        std::optional<T> result;
        decodeRecord(
            std::move(text),
            [](void* out, const ObjectReader& reader) {
                static_cast<std::optional<T>*>(out)->emplace(T::decode(reader));
            },
            &result);
        return std::move(*result);
    }

    using ReadFunction = void (*)(void*, const ObjectReader&);

private:
    void decodeRecord(std::string_view text, ReadFunction read, void* out) const;
    void decodeRecord(std::string&& text, ReadFunction read, void* out) const;
};

// The one factory of the system's JSON coders; each call gives a fresh coder.
// Documents on disk use makeEncoder(true), wire messages makeEncoder(false).
struct KestovyJSON {
    KestovyJSON() = delete;

    static JSONEncoder makeEncoder(bool prettyPrinted) { return JSONEncoder(prettyPrinted); }
    static JSONDecoder makeDecoder() { return JSONDecoder(); }
};

}  // namespace kestovy
