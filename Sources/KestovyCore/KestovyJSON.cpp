#include "KestovyCore/KestovyJSON.hpp"

#include "KestovyCore/JSON.hpp"

#include <cmath>
#include <string>

namespace kestovy {

namespace {

// The JSON library would write a non-finite number as null; the file would then
// no longer read back, so such a value fails the encoding instead.
void requireFiniteNumbers(const JSON& value, const CodingPathNode& path) {
    switch (value.type()) {
        case JSON::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) {
                const char* name = std::isnan(number) ? "NaN" : (number > 0 ? "+Infinity" : "-Infinity");
                const std::string where = path.string();
                throw JSONEncodingError(JSONEncodingError::Kind::invalidValue, where,
                                        std::string("Cannot encode the non-finite number ") + name + " at " + where);
            }
            break;
        }
        case JSON::value_t::array: {
            std::size_t index = 0;
            for (const JSON& element : value) {
                requireFiniteNumbers(element, path.element(index++));
            }
            break;
        }
        case JSON::value_t::object:
            for (const auto& [key, member] : value.get_ref<const JSON::object_t&>()) {
                requireFiniteNumbers(member, path.child(key));
            }
            break;
        default:
            break;
    }
}

}  // namespace

std::string JSONEncoder::encodeJSON(const JSON& value) const {
    requireFiniteNumbers(value, CodingPathNode{});
    try {
        // The object type is a std::map, so members come out in byte order of their keys.
        return value.dump(prettyPrinted_ ? 2 : -1, ' ', /*ensure_ascii=*/false, JSON::error_handler_t::strict);
    } catch (const nlohmann::json::type_error& error) {
        // 316: a string that is not UTF-8; the library names the byte.
        std::string detail = error.what();
        if (const auto end = detail.find("] "); detail.starts_with("[json.exception.") && end != std::string::npos) {
            detail.erase(0, end + 2);
        }
        throw JSONEncodingError(JSONEncodingError::Kind::invalidUTF8, {},
                                "Cannot encode a string that is not valid UTF-8: " + detail);
    }
}

std::string JSONEncoder::encodeRecord(WriteFunction write, const void* record) const {
    JSON object;
    const CodingPathNode root;
    ObjectWriter writer(object, root);
    write(record, writer);
    return encodeJSON(object);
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
