#pragma once

// A parsed JSON text kept for reading only. Decoding a record reads each value
// once, so the document is built for that: one compact node per value in a few
// large blocks, member and element nodes side by side, text copied once into the
// same blocks. It takes a fraction of the memory of a general JSON value and
// far fewer allocations. Once built it is only read, so threads may share it.

#include "KestovyCore/JSONFwd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kestovy {

namespace jsondetail {

// Deeper nesting is refused as malformed text.
inline constexpr std::size_t maximumNestingDepth = 512;

// Numbers keep the kind the JSON lexer read them as: a whole number without a
// sign that fits 64 bits is unsignedInteger, a negative one that fits is
// integer, anything else (fraction, exponent, too large) is floating.
enum class NodeType : std::uint8_t { null, boolean, integer, unsignedInteger, floating, string, array, object };

struct Node {
    union {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsignedInteger;
        double floating;
        const char* text;       // string: `size` bytes, not terminated
        const Node* children;   // array: `size` elements; object: `size` key/value node pairs
    };
    std::uint32_t size;
    NodeType type;
};

class DocumentBuilder;

}  // namespace jsondetail

// One value of a JSONDocument; valid while the document lives. Accessors of a
// kind (boolean(), string(), ...) require a value of that kind.
class JSONView {
public:
    using Type = jsondetail::NodeType;

    explicit JSONView(const jsondetail::Node& node) noexcept : node_(&node) {}

    Type type() const noexcept { return node_->type; }
    bool isNull() const noexcept { return type() == Type::null; }
    bool isBoolean() const noexcept { return type() == Type::boolean; }
    bool isNumber() const noexcept {
        return type() == Type::integer || type() == Type::unsignedInteger || type() == Type::floating;
    }
    bool isString() const noexcept { return type() == Type::string; }
    bool isArray() const noexcept { return type() == Type::array; }
    bool isObject() const noexcept { return type() == Type::object; }

    bool boolean() const noexcept { return node_->boolean; }
    std::int64_t integer() const noexcept { return node_->integer; }
    std::uint64_t unsignedInteger() const noexcept { return node_->unsignedInteger; }
    double floating() const noexcept { return node_->floating; }
    // Any number as a double, as the JSON library converts it.
    double number() const noexcept {
        switch (type()) {
            case Type::integer:
                return static_cast<double>(node_->integer);
            case Type::unsignedInteger:
                return static_cast<double>(node_->unsignedInteger);
            default:
                return node_->floating;
        }
    }
    std::string_view string() const noexcept { return {node_->text, node_->size}; }

    // Elements of an array, members of an object.
    std::size_t size() const noexcept { return node_->size; }
    JSONView element(std::size_t index) const noexcept { return JSONView(node_->children[index]); }
    std::string_view memberKey(std::size_t index) const noexcept {
        return JSONView(node_->children[2 * index]).string();
    }
    JSONView memberValue(std::size_t index) const noexcept { return JSONView(node_->children[2 * index + 1]); }

    // The member named `key`; of repeated keys the last one counts, as with the
    // JSON library's own values.
    std::optional<JSONView> find(std::string_view key) const noexcept {
        for (std::size_t index = size(); index-- > 0;) {
            if (memberKey(index) == key) {
                return memberValue(index);
            }
        }
        return std::nullopt;
    }

private:
    const jsondetail::Node* node_;
};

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

    JSONView root() const noexcept { return JSONView(*root_); }

private:
    friend class jsondetail::DocumentBuilder;

    JSONDocument() = default;

    // Nodes and text; blocks never move, so nodes may point into them.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    const jsondetail::Node* root_ = nullptr;
};

}  // namespace kestovy
