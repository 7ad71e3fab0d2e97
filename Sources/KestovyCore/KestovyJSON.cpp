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
namespace {

void writeRecord(JSONTextWriter& text, void (*write)(const void*, ObjectWriter&), const void* record) {
    const CodingPathNode root;
    text.beginObject();
    ObjectWriter writer(text, root);
    write(record, writer);
    text.endObject();
}

}  // namespace

std::string JSONEncoder::encodeRecord(WriteFunction write, const void* record) const {
    JSONTextWriter text(prettyPrinted_);
    writeRecord(text, write, record);
    return text.take();
}

void JSONEncoder::encodeRecord(WriteFunction write, const void* record, JSONTextBuffer& buffer) const {
    JSONTextWriter text(prettyPrinted_, std::move(buffer.text), std::move(buffer.spare));
    buffer.text.clear();
    buffer.spare.clear();
    writeRecord(text, write, record);
    buffer.text = text.take();
    buffer.spare = text.takeSpare();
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
