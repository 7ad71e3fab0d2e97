#include "KestovyCore/JSONDocument.hpp"

#include "KestovyCore/JSON.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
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

JSONDocument JSONDocument::parse(std::string_view text) {
    jsondetail::requireNoNULByte(text);
    jsondetail::DocumentBuilder builder(text.size(), /*limitDepth=*/true);
    // Every parse error throws from the builder; false could only come from a
    // binary value, which JSON text cannot hold.
    if (!JSON::sax_parse(text.begin(), text.end(), &builder)) {
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: unreadable value");
    }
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
