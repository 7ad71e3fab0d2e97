// The vectorised reader behind JSONDocument::parse (see JSONFastReader.hpp).

#include "KestovyCore/JSONFastReader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace kestovy::jsondetail {

namespace {

constexpr std::size_t smallestParserCapacity = std::size_t{1} << 12;

// One level more than we allow: the parser counts the outermost container as
// depth 1 and refuses at its limit, and deeper text is left to the slow path,
// which names the error.
constexpr std::size_t parserDepthLimit = maximumNestingDepth + 1;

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

// Documents the fast parser wrote, kept per thread for the next parse: a fresh
// one costs the kernel a zeroed page for every page of it the parser touches.
// Each can hold a text of pooledDocumentLimit bytes at most.
constexpr std::size_t pooledDocumentLimit = std::size_t{1} << 20;
constexpr std::size_t pooledDocumentCount = 2;

thread_local bool documentPoolClosed = false;

struct DocumentPool {
    std::vector<std::unique_ptr<simdjson::dom::document>> spare;
    DocumentPool() = default;
    DocumentPool(const DocumentPool&) = delete;
    DocumentPool& operator=(const DocumentPool&) = delete;
    ~DocumentPool() { documentPoolClosed = true; }
};

DocumentPool& documentPool() {
    thread_local DocumentPool pool;
    return pool;
}

std::unique_ptr<simdjson::dom::document> takeDocument(std::size_t length) {
    std::unique_ptr<simdjson::dom::document> document;
    if (length <= pooledDocumentLimit && !documentPoolClosed && !documentPool().spare.empty()) {
        document = std::move(documentPool().spare.back());
        documentPool().spare.pop_back();
    } else {
        document = std::make_unique<simdjson::dom::document>();
    }
    if (document->capacity() < length) {
        // Room to spare, so records of about one size share one document.
        const std::size_t capacity =
            length <= pooledDocumentLimit ? std::clamp(length + length / 2, smallestParserCapacity, pooledDocumentLimit)
                                          : length;
        if (document->allocate(capacity) != simdjson::SUCCESS) {
            throw std::bad_alloc();
        }
    }
    return document;
}

void giveBack(simdjson::dom::document* document) {
    if (!documentPoolClosed && document->capacity() <= pooledDocumentLimit
        && documentPool().spare.size() < pooledDocumentCount) {
        documentPool().spare.emplace_back(document);
    } else {
        delete document;
    }
}

class FastParser {
public:
    FastParser() : parser_(fastReaderLimit) {
        if (parser_.allocate(smallestParserCapacity, parserDepthLimit) != simdjson::SUCCESS) {
            throw std::bad_alloc();
        }
    }

    // Copies the text once into the padded buffer the parser reads ahead in; the
    // storage takes the document the parser wrote.
    std::unique_ptr<TapeStorage> parse(std::string_view text) {
        if (paddedCapacity_ < text.size() + simdjson::SIMDJSON_PADDING) {
            paddedCapacity_ = text.size() + simdjson::SIMDJSON_PADDING;
            padded_ = std::make_unique_for_overwrite<char[]>(paddedCapacity_);
        }
        std::memcpy(padded_.get(), text.data(), text.size());
        std::memset(padded_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        if (parser_.capacity() < text.size()) {
            const std::size_t capacity = std::min(std::max(text.size(), 2 * parser_.capacity()), parser_.max_capacity());
            if (parser_.allocate(capacity, parserDepthLimit) != simdjson::SUCCESS) {
                throw std::bad_alloc();
            }
        }
        auto storage = std::make_unique<TapeStorage>();
        simdjson::dom::document* document = takeDocument(text.size()).release();
        storage->parsed = document;
        const bool parsed =
            parser_.parse_into_document(*document, padded_.get(), text.size(), false).error() == simdjson::SUCCESS;
        // Every worker keeps its own parser, for good: one that grew for a large text
        // would hold several times that text on each worker for the process's life.
        if (text.size() > pooledDocumentLimit) shrink();
        if (!parsed) return nullptr;
        storage->tape = {document->tape.get(), document->string_buf.get()};
        return storage;
    }

private:
    void shrink() {
        padded_.reset();
        paddedCapacity_ = 0;
        if (parser_.allocate(smallestParserCapacity, parserDepthLimit) != simdjson::SUCCESS) {
            throw std::bad_alloc();
        }
    }

    simdjson::dom::parser parser_;
    std::unique_ptr<char[]> padded_;
    std::size_t paddedCapacity_ = 0;
};

}  // namespace

void releaseFastDocument(void* parsed) noexcept { giveBack(static_cast<simdjson::dom::document*>(parsed)); }

std::unique_ptr<TapeStorage> readFast(std::string_view text) {
    if (mayHoldNegativeZeroInteger(text)) {
        return nullptr;
    }
    thread_local FastParser reused;
    return reused.parse(text);
}

}  // namespace kestovy::jsondetail
