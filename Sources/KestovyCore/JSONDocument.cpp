#include "KestovyCore/JSONDocument.hpp"

#include "KestovyCore/JSON.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace kestovy {

namespace jsondetail {

namespace {

constexpr std::size_t smallestBlock = std::size_t{1} << 12;
constexpr std::size_t largestBlock = std::size_t{1} << 20;
// Keys repeat across the records of a document; the short ones are kept once.
constexpr std::size_t internedKeyLimit = 64;
constexpr std::size_t keyCacheSize = 256;

std::uint32_t checkedSize(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$",
                                "Malformed JSON: a value too large to read");
    }
    return static_cast<std::uint32_t>(size);
}

Node makeNode(NodeType type) {
    Node node{};
    node.size = 0;
    node.type = type;
    return node;
}

}  // namespace

// Receives values from the parser (the library's SAX interface) or from a value
// built in code. The nodes of every open array or object wait in `pending_`;
// when it closes they move into the document as one run, so the members of a
// container lie side by side and the pending list stays as short as the open
// containers' members.
class DocumentBuilder {
public:
    DocumentBuilder(std::size_t sizeHint, bool limitDepth)
        : blockSize_(std::clamp(sizeHint, smallestBlock, largestBlock)), limitDepth_(limitDepth) {}

    bool null() { return push(makeNode(NodeType::null)); }

    bool boolean(bool value) {
        Node node = makeNode(NodeType::boolean);
        node.boolean = value;
        return push(node);
    }

    bool number_integer(JSON::number_integer_t value) {
        Node node = makeNode(NodeType::integer);
        node.integer = value;
        return push(node);
    }

    bool number_unsigned(JSON::number_unsigned_t value) {
        Node node = makeNode(NodeType::unsignedInteger);
        node.unsignedInteger = value;
        return push(node);
    }

    bool number_float(JSON::number_float_t value, const JSON::string_t& /*text*/) {
        Node node = makeNode(NodeType::floating);
        node.floating = value;
        return push(node);
    }

    bool string(JSON::string_t& text) { return push(textNode(text, copyText(text))); }

    // JSON text has no binary values.
    bool binary(JSON::binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*count*/) { return open(); }

    bool key(JSON::string_t& text) { return push(textNode(text, internKey(text))); }

    bool end_object() { return close(NodeType::object); }

    bool start_array(std::size_t /*count*/) { return open(); }

    bool end_array() { return close(NodeType::array); }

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
                number_integer(value.get<JSON::number_integer_t>());
                break;
            case JSON::value_t::number_unsigned:
                number_unsigned(value.get<JSON::number_unsigned_t>());
                break;
            case JSON::value_t::number_float:
                number_float(value.get<JSON::number_float_t>(), {});
                break;
            case JSON::value_t::string: {
                const auto& text = value.get_ref<const std::string&>();
                push(textNode(text, copyText(text)));
                break;
            }
            case JSON::value_t::array:
                open();
                for (const JSON& element : value) {
                    add(element);
                }
                close(NodeType::array);
                break;
            case JSON::value_t::object:
                open();
                for (const auto& [memberKey, member] : value.get_ref<const JSON::object_t&>()) {
                    push(textNode(memberKey, internKey(memberKey)));
                    add(member);
                }
                close(NodeType::object);
                break;
            default:
                throw JSONDecodingError(JSONDecodingError::Kind::dataCorrupted, "$",
                                        "Cannot read a binary JSON value at $");
        }
    }

    // Copies a value the fast parser has read and checked. Children are placed
    // straight into the document, as the parser knows every container's size.
    void add(simdjson::dom::element value) {
        Node node{};
        place(value, node);
        push(node);
    }

    // After exactly one complete value.
    JSONDocument finish() && {
        auto* root = static_cast<Node*>(allocate(sizeof(Node), alignof(Node)));
        *root = pending_[0];
        JSONDocument document;
        document.blocks_ = std::move(blocks_);
        document.root_ = root;
        return document;
    }

private:
    void place(simdjson::dom::element value, Node& out) {
        using Kind = simdjson::dom::element_type;
        switch (value.type()) {
            case Kind::NULL_VALUE:
                out = makeNode(NodeType::null);
                return;
            case Kind::BOOL:
                out = makeNode(NodeType::boolean);
                out.boolean = value.get_bool().value_unsafe();
                return;
            case Kind::INT64: {
                // The JSON library reads every whole number without a sign as unsigned.
                const std::int64_t number = value.get_int64().value_unsafe();
                if (number >= 0) {
                    out = makeNode(NodeType::unsignedInteger);
                    out.unsignedInteger = static_cast<std::uint64_t>(number);
                } else {
                    out = makeNode(NodeType::integer);
                    out.integer = number;
                }
                return;
            }
            case Kind::UINT64:
                out = makeNode(NodeType::unsignedInteger);
                out.unsignedInteger = value.get_uint64().value_unsafe();
                return;
            case Kind::DOUBLE:
                out = makeNode(NodeType::floating);
                out.floating = value.get_double().value_unsafe();
                return;
            case Kind::STRING: {
                const std::string_view text = value.get_string().value_unsafe();
                out = textNode(text, copyText(text));
                return;
            }
            case Kind::ARRAY: {
                const simdjson::dom::array array = value.get_array().value_unsafe();
                const std::size_t count = array.size();
                out = makeNode(NodeType::array);
                out.size = checkedSize(count);
                out.children = nullptr;
                if (count > 0) {
                    auto* children = static_cast<Node*>(allocate(count * sizeof(Node), alignof(Node)));
                    std::size_t index = 0;
                    for (simdjson::dom::element element : array) {
                        place(element, children[index++]);
                    }
                    out.children = children;
                }
                return;
            }
            case Kind::OBJECT: {
                const simdjson::dom::object object = value.get_object().value_unsafe();
                const std::size_t count = object.size();
                out = makeNode(NodeType::object);
                out.size = checkedSize(count);
                out.children = nullptr;
                if (count > 0) {
                    auto* children = static_cast<Node*>(allocate(2 * count * sizeof(Node), alignof(Node)));
                    std::size_t index = 0;
                    for (simdjson::dom::key_value_pair member : object) {
                        children[index++] = textNode(member.key, internKey(member.key));
                        place(member.value, children[index++]);
                    }
                    out.children = children;
                }
                return;
            }
        }
    }

    struct CachedKey {
        const char* text = nullptr;
        std::size_t size = 0;
    };

    bool push(const Node& node) {
        if (pendingCount_ == pendingCapacity_) {
            growPending();
        }
        pending_[pendingCount_++] = node;
        return true;
    }

    void growPending() {
        const std::size_t capacity = std::max<std::size_t>(64, pendingCapacity_ * 2);
        auto grown = std::make_unique_for_overwrite<Node[]>(capacity);
        std::copy_n(pending_.get(), pendingCount_, grown.get());
        pending_ = std::move(grown);
        pendingCapacity_ = capacity;
    }

    static Node textNode(std::string_view text, const char* stored) {
        Node node = makeNode(NodeType::string);
        node.size = checkedSize(text.size());
        node.text = stored;
        return node;
    }

    bool open() {
        if (limitDepth_ && openings_.size() == maximumNestingDepth) {
            throwNestingTooDeep();
        }
        openings_.push_back(pendingCount_);
        return true;
    }

    bool close(NodeType type) {
        const std::size_t begin = openings_.back();
        openings_.pop_back();
        const std::size_t count = pendingCount_ - begin;
        Node node = makeNode(type);
        node.size = checkedSize(type == NodeType::object ? count / 2 : count);
        node.children = nullptr;
        if (count > 0) {
            auto* children = static_cast<Node*>(allocate(count * sizeof(Node), alignof(Node)));
            std::memcpy(children, pending_.get() + begin, count * sizeof(Node));
            node.children = children;
        }
        pendingCount_ = begin;
        return push(node);
    }

    const char* copyText(std::string_view text) {
        if (text.empty()) {
            return nullptr;
        }
        auto* stored = static_cast<char*>(allocate(text.size(), 1));
        std::memcpy(stored, text.data(), text.size());
        return stored;
    }

    const char* internKey(std::string_view text) {
        if (text.empty() || text.size() > internedKeyLimit) {
            return copyText(text);
        }
        // A cheap spread is enough: a collision only costs a copy.
        const auto byte = [&](std::size_t index) {
            return static_cast<std::size_t>(static_cast<unsigned char>(text[index]));
        };
        const std::size_t hash = text.size() * 131 + byte(0) * 31 + byte(text.size() / 2) * 7 + byte(text.size() - 1);
        CachedKey& cached = keyCache_[hash % keyCacheSize];
        if (cached.size == text.size() && std::string_view(cached.text, cached.size) == text) {
            return cached.text;
        }
        cached = {copyText(text), text.size()};
        return cached.text;
    }

    void* allocate(std::size_t bytes, std::size_t alignment) {
        std::size_t padding = (alignment - reinterpret_cast<std::uintptr_t>(free_) % alignment) % alignment;
        if (padding + bytes > left_) {
            if (bytes > blockSize_ / 4) {
                // A long run gets a block of its own, so the current block is not cut short.
                blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
                return blocks_.back().get();
            }
            if (!blocks_.empty()) {
                blockSize_ = std::min(blockSize_ * 2, largestBlock);
            }
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(blockSize_));
            free_ = blocks_.back().get();
            left_ = blockSize_;
            padding = 0;
        }
        std::byte* result = free_ + padding;
        free_ = result + bytes;
        left_ -= padding + bytes;
        return result;
    }

    std::unique_ptr<Node[]> pending_;
    std::size_t pendingCount_ = 0;
    std::size_t pendingCapacity_ = 0;
    std::vector<std::size_t> openings_;
    std::array<CachedKey, keyCacheSize> keyCache_{};
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* free_ = nullptr;
    std::size_t left_ = 0;
    std::size_t blockSize_;
    bool limitDepth_;
};

}  // namespace jsondetail

namespace {

// Larger documents are read by the JSON library's own parser: the fast parser's
// index and padded copy would come on top of the document itself, and for one
// huge line (a long transcript) that costs more memory than it saves time.
// Smaller ones reuse one parser and one padded buffer per thread.
constexpr std::size_t fastParserLimit = std::size_t{1} << 22;

// One level more than we allow: the parser counts the outermost container as
// depth 1 and refuses at its limit, and deeper text is left to the slow path,
// which names the error.
constexpr std::size_t parserDepthLimit = jsondetail::maximumNestingDepth + 1;

// A lone "-0" is a signed integer to the JSON library but not to the fast parser;
// text that may hold one takes the slow path. A number starts a value, so only a
// "-0" after "[", ",", ":" or at the start counts; matches inside strings that look
// like that only cost time.
bool mayHoldNegativeZeroInteger(std::string_view text) {
    const auto isWhitespace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
        const std::size_t next = at + 2;
        if (next < text.size()) {
            const char c = text[next];
            if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) {
                continue;
            }
        }
        std::size_t before = at;
        while (before > 0 && isWhitespace(text[before - 1])) {
            --before;
        }
        if (before == 0 || text[before - 1] == '[' || text[before - 1] == ',' || text[before - 1] == ':') {
            return true;
        }
    }
    return false;
}

struct FastParser {
    simdjson::dom::parser parser;
    std::unique_ptr<char[]> padded;
    std::size_t paddedCapacity = 0;

    FastParser() : parser(fastParserLimit) {
        if (parser.allocate(jsondetail::smallestBlock, parserDepthLimit) != simdjson::SUCCESS) {
            throw std::bad_alloc();
        }
    }

    // Copies the text once into the padded buffer the parser reads ahead in.
    std::optional<simdjson::dom::element> parse(std::string_view text) {
        if (paddedCapacity < text.size() + simdjson::SIMDJSON_PADDING) {
            paddedCapacity = text.size() + simdjson::SIMDJSON_PADDING;
            padded = std::make_unique_for_overwrite<char[]>(paddedCapacity);
        }
        std::memcpy(padded.get(), text.data(), text.size());
        std::memset(padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        simdjson::dom::element root;
        if (parser.parse(padded.get(), text.size(), false).get(root) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        return root;
    }
};

// The JSON library's own parser: slower, but the authority on every error text.
JSONDocument parseWithLibrary(std::string_view text) {
    jsondetail::DocumentBuilder builder(text.size(), /*limitDepth=*/true);
    // Every parse error throws from the builder; false could only come from a
    // binary value, which JSON text cannot hold.
    if (!JSON::sax_parse(text.begin(), text.end(), &builder)) {
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: unreadable value");
    }
    return std::move(builder).finish();
}

}  // namespace

JSONDocument JSONDocument::parse(std::string_view text) {
    jsondetail::requireNoNULByte(text);
    // Read exactly as the JSON library reads: it skips a leading byte order mark,
    // takes a number too large for 64 bits as a double, and reports errors in its
    // own words. Whatever the fast parser refuses or may read differently goes to it.
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    }
    if (body.size() > fastParserLimit || mayHoldNegativeZeroInteger(body)) {
        return parseWithLibrary(text);
    }
    thread_local FastParser fast;
    const std::optional<simdjson::dom::element> root = fast.parse(body);
    if (!root) {
        return parseWithLibrary(text);
    }
    jsondetail::DocumentBuilder builder(body.size(), /*limitDepth=*/false);
    builder.add(*root);
    return std::move(builder).finish();
}

// Values built in code are not bounded in depth by this copy, as they were not
// by the library.
JSONDocument::JSONDocument(const JSON& value) {
    jsondetail::DocumentBuilder builder(0, /*limitDepth=*/false);
    builder.add(value);
    *this = std::move(builder).finish();
}

}  // namespace kestovy
