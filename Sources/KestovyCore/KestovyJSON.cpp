#include "KestovyCore/KestovyJSON.hpp"

#include "KestovyCore/JSON.hpp"

#include <string>

namespace kestovy {

std::string JSONEncoder::encodeJSON(const JSON& value) const {
    // The object type is a std::map, so members come out in byte order of their keys.
    JSONTextWriter text(prettyPrinted_);
    text.json(value, CodingPathNode{});
    return text.take();
}

// Written as text straight away: building the value first would take several times
// the memory of the text in small pieces, for a large document most of the time.
std::string JSONEncoder::encodeRecord(WriteFunction write, const void* record) const {
    JSONTextWriter text(prettyPrinted_);
    const CodingPathNode root;
    text.beginObject();
    ObjectWriter writer(text, root);
    write(record, writer);
    text.endObject();
    return text.take();
}

namespace {

void readRecord(const JSONDocument& document, JSONDecoder::ReadFunction read, void* out) {
    const CodingPathNode root;
    const ObjectReader reader(document.root(), root);
    read(out, reader);
}

}  // namespace

void JSONDecoder::decodeRecord(std::string_view text, ReadFunction read, void* out) const {
    readRecord(JSONDocument::parse(text), read, out);
}

void JSONDecoder::decodeRecord(std::string&& text, ReadFunction read, void* out) const {
    const JSONDocument document = JSONDocument::parse(text);
    std::string().swap(text);  // the document holds its own copy of every string
    readRecord(document, read, out);
}

}  // namespace kestovy
