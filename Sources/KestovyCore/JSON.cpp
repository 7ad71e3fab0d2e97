/*
 * Reads and writes JSON with error messages that name where they happened, as a path such as
 * $.items[2]["x y"]. Parsing rejects NUL bytes and deep nesting in the raw text before the library
 * parses it. Decoding helpers check a JSONView's kind and range and throw JSONDecodingError with a
 * kind, a path and a message. JSONTextWriter appends text directly to out_ and tracks open
 * containers and member spans. An object whose keys arrive out of byte order, or repeated, is
 * rebuilt when it ends, sorted with the last of equal keys kept; sortedMembers applies the same
 * rule when reading.
 */
#include "KestovyCore/JSON.hpp"

#include "Host/Text/JSONNesting.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Time/TimeError.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestovy {

namespace {

using jsondetail::maximumNestingDepth;
// Longest excerpt, in bytes before the ellipsis, of a rejected enum name or date that a message
// quotes.
constexpr std::size_t quotedValueLimit = 80;

// Decides whether a path step can be written after a dot: non-empty, ASCII letters, digits or
// underscore, and not starting with a digit. For example, "start_time" gives .start_time, while
// "2x" and "x y" go between quoted brackets.
bool isIdentifier(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) {
        return false;
    }
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// JSON string syntax, so control characters and quotes in outside text cannot
// garble a message; long text is cut at a character boundary.
std::string quoted(std::string_view text, std::size_t limit = std::string_view::npos) {
    std::string shown(text);
    // Only when over the limit. The cut walks back over UTF-8 continuation bytes (10xxxxxx) until
    // it lands on a lead byte. Example: limit 80 with a two-byte character at bytes 79 and 80:
    // shown[80] is a continuation byte, so the cut moves to 79 and bytes 0 to 78 are kept.
    if (shown.size() > limit) {
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        shown.resize(cut);
        shown += "\u2026";
    }
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing,
    // because this text only feeds messages.
    return JSON(std::move(shown)).dump(-1, ' ', false, JSON::error_handler_t::replace);
}

// True for a finite double with no fraction; NaN and the infinities count as not integral.
bool isIntegral(double number) { return std::isfinite(number) && std::trunc(number) == number; }

std::string_view describe(JSONView value) {
    switch (value.type()) {
        case JSONView::Type::null:
            return "null";
        case JSONView::Type::boolean:
            return "a boolean";
        case JSONView::Type::string:
            return "a string";
        case JSONView::Type::integer:
        case JSONView::Type::unsignedInteger:
            return "an integer";
        case JSONView::Type::floating:
            // 2.0 is described as "a number" but 1.5 as "a number with a fraction", so an integer
            // mismatch says which it met.
            return isIntegral(value.floating()) ? "a number" : "a number with a fraction";
        case JSONView::Type::array:
            return "an array";
        case JSONView::Type::object:
            return "an object";
    }
    return "an unsupported value";
}

// The message is before + " at " + path + after, for example "Required value at $.title is null".
// The same path text is also stored as the error's location.
[[noreturn]] void throwDecoding(JSONDecodingError::Kind kind, const CodingPathNode& path, const std::string& before,
                                const std::string& after = {}) {
    std::string where = path.string();
    std::string message = before + " at " + where + after;
    throw JSONDecodingError(kind, std::move(where), std::move(message));
}

// The number as the JSON library writes it.
std::string numberText(JSONView value) {
    // Each of the three number kinds is printed back through the library, so the message shows the
    // value the way the library writes it.
    switch (value.type()) {
        case JSONView::Type::integer:
            return JSON(value.integer()).dump();
        case JSONView::Type::unsignedInteger:
            return JSON(value.unsignedInteger()).dump();
        default:
            return JSON(value.floating()).dump();
    }
}

[[noreturn]] void throwOutOfRange(const CodingPathNode& path, JSONView value) {
    throwDecoding(JSONDecodingError::Kind::dataCorrupted, path, "Number " + numberText(value), " is out of range");
}

// The parser itself does not recurse, but copying, comparing and writing a value
// do; a bound on nesting keeps hostile input from exhausting the stack later.
void requireBoundedNesting(std::string_view text) {
    // Runs over the raw text before parsing, so an over-deep document fails without a parsed tree
    // ever being built.
    if (!host::jsonNestingWithin(text, maximumNestingDepth)) {
        jsondetail::throwNestingTooDeep();
    }
}

}  // namespace

// Collects the steps from this node up to the root, which is the node with no parent and adds
// nothing, then writes them root first. Example: root, then key "items", then index 2, then key "x
// y" gives $.items[2]["x y"].
std::string CodingPathNode::string() const {
    std::vector<const CodingPathNode*> steps;
    for (const CodingPathNode* node = this; node->parent != nullptr; node = node->parent) {
        steps.push_back(node);
    }
    std::string result = "$";
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const CodingPathNode& step = **it;
        if (step.isIndex) {
            result += '[' + std::to_string(step.index) + ']';
        } else if (isIdentifier(step.key)) {
            result += '.';
            result += step.key;
        } else {
            result += '[' + quoted(step.key) + ']';
        }
    }
    return result;
}

// NUL bytes are checked first, so their offset can be reported. Nesting is checked second, and
// then the library parses. Any library exception becomes a malformedJSON error.
JSON parseJSON(std::string_view text) {
    jsondetail::requireNoNULByte(text);
    requireBoundedNesting(text);
    try {
        return JSON::parse(text.begin(), text.end());
    } catch (const JSON::exception& error) {
        jsondetail::throwMalformedJSON(error);
    }
}

// Whatever the target held is replaced by an empty object. slot() then inserts a null member for a
// new key and returns the existing member otherwise, so writing the same key twice overwrites it.
ObjectWriter::ObjectWriter(JSON& object, const CodingPathNode& path) : object_(&object), path_(&path) {
    object = JSON::object();
}

JSON& ObjectWriter::slot(std::string_view key) {
    return object_->get_ref<JSON::object_t&>()[std::string(key)];
}

namespace {

// 316: a string that is not UTF-8; the library names the byte.
[[noreturn]] void throwInvalidUTF8(const nlohmann::json::type_error& error) {
    // Strips the "[json.exception.type_error.316] " style prefix, so only the library's
    // description of the bad byte remains.
    std::string detail = error.what();
    if (const auto end = detail.find("] "); detail.starts_with("[json.exception.") && end != std::string::npos) {
        detail.erase(0, end + 2);
    }
    throw JSONEncodingError(JSONEncodingError::Kind::invalidUTF8, {},
                            "Cannot encode a string that is not valid UTF-8: " + detail);
}

// Text the library prints unchanged between quotes: UTF-8 without control characters,
// quotes or backslashes.
bool printsVerbatim(std::string_view text) {
    // Quotes, backslashes and bytes below 0x20 need escaping and go to the library. Pure ASCII
    // skips UTF-8 validation.
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') return false;
        ascii = ascii && byte < 0x80;
    }
    return ascii || host::Text::isValidUTF8(text);
}

}  // namespace

JSONTextWriter::JSONTextWriter(bool prettyPrinted, std::string text, std::string spare) : pretty_(prettyPrinted) {
    // The larger takes the text as it grows; the other receives reordered members. No
    // reserve: growing a string at least doubles it, so each call would map more.
    if (text.capacity() < spare.capacity()) text.swap(spare);
    out_ = std::move(text);
    scratch_ = std::move(spare);
    // Clearing keeps capacity, so buffers handed back from an earlier write are reused.
    out_.clear();
    scratch_.clear();
}

void JSONTextWriter::string(std::string_view text) {
    // The fast path appends the text between quotes with no JSON value built. Otherwise the
    // library escapes it, and its strict handler throws on invalid UTF-8, which becomes
    // JSONEncodingError.
    if (printsVerbatim(text)) {
        out_ += '"';
        out_ += text;
        out_ += '"';
        return;
    }
    try {
        out_ += JSON(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/false, JSON::error_handler_t::strict);
    } catch (const nlohmann::json::type_error& error) {
        throwInvalidUTF8(error);
    }
}

void JSONTextWriter::integer(std::int64_t value) {
    // 24 bytes hold the longest 64-bit integer text, "-9223372036854775808", at 20 characters.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_.append(digits, end);
}

void JSONTextWriter::unsignedInteger(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_.append(digits, end);
}

void JSONTextWriter::number(double value, const CodingPathNode& path) {
    // A non-finite value is passed to requireFiniteNumbers, which throws for it, so only finite
    // numbers reach the formatting below.
    if (!std::isfinite(value)) {
        jsondetail::requireFiniteNumbers(JSON(value), path);
    }
    std::array<char, 64> digits{};
    // Uses the library's own floating-point digit routine, so a number written here reads the same
    // as one written through json().
    const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    out_.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void JSONTextWriter::json(const JSON& value, const CodingPathNode& path) {
    // The whole value is checked first, because the library would write a non-finite number as
    // null. In pretty mode the library's indentation starts at two spaces per open container, so
    // the nested value lines up with the writer's own.
    jsondetail::requireFiniteNumbers(value, path);
    try {
        nlohmann::detail::serializer<JSON> printer(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                                                   JSON::error_handler_t::strict);
        printer.dump(value, pretty_, /*ensure_ascii=*/false, pretty_ ? 2 : 0,
                     pretty_ ? static_cast<unsigned int>(2 * open_.size()) : 0);
    } catch (const nlohmann::json::type_error& error) {
        throwInvalidUTF8(error);
    }
}

// Two spaces per nesting level.
void JSONTextWriter::indent(std::string& to, std::size_t level) const { to.append(2 * level, ' '); }

void JSONTextWriter::beginObject() {
    // Records where the '{' sits in out_ and where this object's members start in members_. Nested
    // objects push their members after these, so members_ and keys_ work as stacks.
    open_.push_back({out_.size(), members_.size(), 0});
    out_ += '{';
}

// Members are written with their separators as if their order were final: members
// that come in byte order of their keys are then where they belong, and an object
// whose members do not is rebuilt when it ends.
void JSONTextWriter::key(std::string_view name) {
    // Before each member after the first, the previous member's span is closed at the current end.
    // The object stays in order only if the new key is strictly greater, byte for byte, than the
    // last: "a" then "b" keeps order; "b" then "a", or "a" twice, does not. So a member's value
    // must be fully written before the next key() call.
    Container& object = open_.back();
    if (object.count > 0) {
        const Member& last = members_.back();
        members_.back().end = out_.size();
        object.inOrder = object.inOrder && std::string_view(keys_).substr(last.keyOffset, last.keyLength) < name;
    }
    if (pretty_) {
        out_ += object.count == 0 ? "\n" : ",\n";
        indent(out_, open_.size());
    } else if (object.count > 0) {
        out_ += ',';
    }
    // A member's text begins at its quoted key, after the separator and indent, so a rebuild can
    // copy key and value without the old separators. Its end is filled in by the next key() or by
    // endObject().
    members_.push_back({keys_.size(), name.size(), out_.size(), 0});
    keys_ += name;
    ++object.count;
    string(name);
    out_ += pretty_ ? ": " : ":";
}

void JSONTextWriter::endObject() {
    // The container is copied before it is popped. open_.size() is then the depth of the enclosing
    // container, which sets the closing indent.
    const Container object = open_.back();
    open_.pop_back();
    if (object.count == 0) {
        out_ += '}';
        return;
    }
    // In order: the text is already final. Only this object's entries are popped off the tails of
    // members_ and keys_.
    if (object.inOrder) {
        keys_.resize(members_[object.firstMember].keyOffset);
        members_.resize(object.firstMember);
        if (pretty_) {
            out_ += '\n';
            indent(out_, open_.size());
        }
        out_ += '}';
        return;
    }
    // The last member's span was never closed by key(), so it is closed here.
    members_.back().end = out_.size();
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(object.firstMember);
    const auto keyOf = [this](const Member& member) {
        return std::string_view(keys_).substr(member.keyOffset, member.keyLength);
    };
    // Of equal keys the one written last comes last, and is the one kept.
    std::sort(first, members_.end(), [&](const Member& a, const Member& b) {
        const int order = keyOf(a).compare(keyOf(b));
        // Equal keys are ordered by where they were written, so the later write sorts later.
        return order != 0 ? order < 0 : a.begin < b.begin;
    });
    const std::size_t level = open_.size();
    scratch_.clear();
    // Reserves the object's current text plus, per member, ",\n" and an indent of 2*(level+1),
    // plus "{", "\n", the closing indent and "}". The rebuild then allocates at most once.
    // Example: pretty, level 0, three members: 3*4+2 = 14 bytes beyond the text.
    scratch_.reserve(out_.size() - object.start + object.count * (2 * level + 4) + 2 * level + 2);
    scratch_ += '{';
    bool firstMember = true;
    for (auto member = first; member != members_.end(); ++member) {
        // Skips a member whose sorted successor has the same key. Example: keys a, b, a sort to
        // a(1st), a(3rd), b, and only a(3rd) and b are copied.
        if (member + 1 != members_.end() && keyOf(member[1]) == keyOf(*member)) continue;
        if (pretty_) {
            scratch_ += firstMember ? "\n" : ",\n";
            indent(scratch_, level + 1);
        } else if (!firstMember) {
            scratch_ += ',';
        }
        scratch_.append(out_, member->begin, member->end - member->begin);
        firstMember = false;
    }
    if (pretty_) {
        scratch_ += '\n';
        indent(scratch_, level);
    }
    scratch_ += '}';
    keys_.resize(members_[object.firstMember].keyOffset);
    members_.resize(object.firstMember);
    // An object starting at offset 0 is the whole output, so the buffers are swapped and scratch_
    // keeps the old one for reuse. Otherwise out_ is cut back to the '{' and the rebuilt text is
    // appended.
    if (object.start == 0) {
        out_.swap(scratch_);
    } else {
        out_.resize(object.start);
        out_ += scratch_;
    }
}

void JSONTextWriter::beginArray() {
    // Arrays share the open_ stack with objects but add nothing to members_ or keys_.
    open_.push_back({out_.size(), members_.size(), 0});
    out_ += '[';
}

// Must be called before each element's value. It writes the separator and, in pretty mode, a
// newline and an indent at the current depth.
void JSONTextWriter::element() {
    Container& array = open_.back();
    if (pretty_) {
        out_ += array.count == 0 ? "\n" : ",\n";
        indent(out_, open_.size());
    } else if (array.count > 0) {
        out_ += ',';
    }
    ++array.count;
}

void JSONTextWriter::endArray() {
    const Container array = open_.back();
    open_.pop_back();
    // An empty array stays "[]" even when pretty.
    if (pretty_ && array.count > 0) {
        out_ += '\n';
        indent(out_, open_.size());
    }
    out_ += ']';
}

namespace jsondetail {

// The error's location is the missing key's own path, while the message names the enclosing
// object. Example: key "title" missing at $.recording gives location $.recording.title.
void throwKeyNotFound(const CodingPathNode& object, std::string_view key) {
    const std::string where = object.string();
    throw JSONDecodingError(JSONDecodingError::Kind::keyNotFound, object.child(key).string(),
                            "Missing required key " + quoted(key) + " at " + where);
}

void throwValueNotFound(const CodingPathNode& path) {
    throwDecoding(JSONDecodingError::Kind::valueNotFound, path, "Required value", " is null");
}

void throwTypeMismatch(const CodingPathNode& path, std::string_view expected, JSONView found) {
    throwDecoding(JSONDecodingError::Kind::typeMismatch, path, "Expected " + std::string(expected),
                  " but found " + std::string(describe(found)));
}

// The rejected name is quoted and cut at 80 bytes.
void throwUnknownEnumName(const CodingPathNode& path, std::string_view typeName, std::string_view name) {
    throwDecoding(JSONDecodingError::Kind::dataCorrupted, path,
                  "Invalid " + std::string(typeName) + " value " + quoted(name, quotedValueLimit));
}

// Raised while encoding, for an enum value that has no known name, so it is an encoding error.
void throwUnknownEnumValue(const CodingPathNode& path, std::string_view typeName, long long value) {
    const std::string where = path.string();
    throw JSONEncodingError(JSONEncodingError::Kind::invalidValue, where,
                            "Cannot encode " + std::string(typeName) + " value " + std::to_string(value) + " at "
                                + where + ": not a known case");
}

void requireNoNULByte(std::string_view text) {
    // Reports the byte offset of the first NUL only.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
        const auto offset = static_cast<const char*>(nul) - text.data();
        throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$",
                                "Malformed JSON: a NUL byte at offset " + std::to_string(offset));
    }
}

void throwMalformedJSON(const std::exception& parseError) {
    // Drop the library's "[json.exception.parse_error.101] " prefix, and the
    // echo of the bytes last read: they may be invalid UTF-8, and this text
    // travels on into listings and wire messages.
    std::string detail = parseError.what();
    if (const auto end = detail.find("] "); detail.starts_with("[json.exception.") && end != std::string::npos) {
        detail.erase(0, end + 2);
    }
    if (const auto echo = detail.find("; last read: "); echo != std::string::npos) {
        detail.erase(echo);
    }
    throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$", "Malformed JSON: " + detail);
}

void throwNestingTooDeep() {
    throw JSONDecodingError(JSONDecodingError::Kind::malformedJSON, "$",
                            "Malformed JSON: nesting deeper than " + std::to_string(maximumNestingDepth) + " levels");
}

std::string_view decodeString(JSONView value, const CodingPathNode& path) {
    if (!value.isString()) {
        throwTypeMismatch(path, "a string", value);
    }
    return value.string();
}

bool decodeBool(JSONView value, const CodingPathNode& path) {
    if (!value.isBoolean()) {
        throwTypeMismatch(path, "a boolean", value);
    }
    return value.boolean();
}

// Accepts the integer, unsigned and floating kinds and checks the result against [min, max]. An
// unsigned number above max fails before the cast, which would otherwise wrap to a negative.
// Example: 3000000000 with max INT32_MAX is out of range.
std::int64_t decodeSigned(JSONView value, const CodingPathNode& path, std::int64_t min, std::int64_t max) {
    std::int64_t result = 0;
    switch (value.type()) {
        case JSONView::Type::integer:
            result = value.integer();
            break;
        case JSONView::Type::unsignedInteger: {
            const std::uint64_t number = value.unsignedInteger();
            if (number > static_cast<std::uint64_t>(max)) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::int64_t>(number);
            break;
        }
        case JSONView::Type::floating: {
            // 2.0 or 1e3 name an integer exactly; 1.5 does not.
            const double number = value.floating();
            if (!isIntegral(number)) {
                throwTypeMismatch(path, "an integer", value);
            }
            // -2^63 is exact and in range, but 2^63 is not, hence >=. Converting a double outside
            // the int64 range would be undefined behavior.
            if (number < -0x1p63 || number >= 0x1p63) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::int64_t>(number);
            break;
        }
        default:
            throwTypeMismatch(path, "an integer", value);
    }
    // Example: min 0, max 255: 256 and -1 both fail as out of range.
    if (result < min || result > max) {
        throwOutOfRange(path, value);
    }
    return result;
}

std::uint64_t decodeUnsigned(JSONView value, const CodingPathNode& path, std::uint64_t max) {
    std::uint64_t result = 0;
    switch (value.type()) {
        case JSONView::Type::integer: {
            const std::int64_t number = value.integer();
            // A negative integer never fits an unsigned field, whatever max is.
            if (number < 0) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::uint64_t>(number);
            break;
        }
        case JSONView::Type::unsignedInteger:
            result = value.unsignedInteger();
            break;
        case JSONView::Type::floating: {
            const double number = value.floating();
            if (!isIntegral(number)) {
                throwTypeMismatch(path, "an integer", value);
            }
            // The same bounds reasoning as the signed case: 2^64 itself does not fit.
            if (number < 0 || number >= 0x1p64) {
                throwOutOfRange(path, value);
            }
            result = static_cast<std::uint64_t>(number);
            break;
        }
        default:
            throwTypeMismatch(path, "an integer", value);
    }
    if (result > max) {
        throwOutOfRange(path, value);
    }
    return result;
}

double decodeDouble(JSONView value, const CodingPathNode& path) {
    if (!value.isNumber()) {
        throwTypeMismatch(path, "a number", value);
    }
    return value.number();
}

host::Date decodeDate(JSONView value, const CodingPathNode& path) {
    if (!value.isString()) {
        throwTypeMismatch(path, "an ISO-8601 date string", value);
    }
    const std::string_view text = value.string();
    // A string that does not parse fails as dataCorrupted, with at most 80 bytes of it quoted.
    if (const std::optional<host::Date> date = host::parseISO8601(text)) {
        return *date;
    }
    throwDecoding(JSONDecodingError::Kind::dataCorrupted, path,
                  "Invalid ISO-8601 date " + quoted(text, quotedValueLimit));
}

namespace {

std::string dateText(host::Date date, const CodingPathNode& path) {
    std::string text;
    try {
        text = host::iso8601String(date);
    } catch (const host::TimeError& error) {
        // A formatting failure from the host date code becomes an encoding error carrying the
        // path.
        const std::string where = path.string();
        throw JSONEncodingError(JSONEncodingError::Kind::invalidValue, where,
                                "Cannot encode the date at " + where + ": " + error.what());
    }
    // Only four-digit years read back; a record written with another would be lost to
    // every later read.
    if (!host::parseISO8601(text)) {
        const std::string where = path.string();
        throw JSONEncodingError(JSONEncodingError::Kind::invalidValue, where,
                                "Cannot encode the date at " + where + ": " + text
                                    + " is outside the years 0000-9999");
    }
    return text;
}

}  // namespace

void encodeDate(host::Date date, JSON& out, const CodingPathNode& path) { out = dateText(date, path); }

void writeDate(host::Date date, JSONTextWriter& out, const CodingPathNode& path) { out.string(dateText(date, path)); }

// The JSON library would write a non-finite number as null; the file would then
// no longer read back, so such a value fails the encoding instead.
void requireFiniteNumbers(const JSON& value, const CodingPathNode& path) {
    switch (value.type()) {
        case JSON::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) {
                // Names the value in the message, since JSON has no spelling for it.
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
                // Recursion extends the path, so the error names the deepest place, for example
                // $.samples[3].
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

void requireArray(JSONView value, const CodingPathNode& path) {
    if (!value.isArray()) {
        throwTypeMismatch(path, "an array", value);
    }
}

void requireObject(JSONView value, const CodingPathNode& path) {
    if (!value.isObject()) {
        throwTypeMismatch(path, "an object", value);
    }
}

// Fast path: adjacent_find with "not before" finds the first pair whose left key is not strictly
// smaller. If there is none, the keys strictly increase, so there are no repeats and no sort is
// needed. Example: a, b, c is returned as is; b, a, b becomes a, b(3rd).
std::vector<std::pair<std::string_view, JSONView>> sortedMembers(JSONView object) {
    std::vector<std::pair<std::string_view, JSONView>> members;
    members.reserve(object.size());
    for (const JSONView::Member member : object.members()) {
        members.emplace_back(member.key, member.value);
    }
    const auto notBefore = [](const auto& a, const auto& b) { return !(a.first < b.first); };
    if (std::adjacent_find(members.begin(), members.end(), notBefore) == members.end()) {
        return members;  // written by our own encoder: sorted, each key once
    }
    // Stable, so of equal keys the last stays last; keep only that one.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    // Compacts in place, keeping an entry only when it is the last of its run of equal keys.
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (index + 1 == members.size() || members[index + 1].first != members[index].first) {
            members[kept++] = members[index];
        }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    return members;
}

// Builds an owned JSON value from a view, recursing through arrays and objects.
JSON toJSONValue(JSONView value) {
    switch (value.type()) {
        case JSONView::Type::null:
            return nullptr;
        case JSONView::Type::boolean:
            return value.boolean();
        case JSONView::Type::integer:
            return value.integer();
        case JSONView::Type::unsignedInteger:
            return value.unsignedInteger();
        case JSONView::Type::floating:
            return value.floating();
        case JSONView::Type::string:
            return std::string(value.string());
        case JSONView::Type::array: {
            JSON result = JSON::array();
            for (const JSONView element : value.elements()) {
                result.push_back(toJSONValue(element));
            }
            return result;
        }
        case JSONView::Type::object: {
            JSON result = JSON::object();
            auto& members = result.get_ref<JSON::object_t&>();
            for (const JSONView::Member member : value.members()) {
                // Of repeated keys the last counts.
                members[std::string(member.key)] = toJSONValue(member.value);
            }
            return result;
        }
    }
    // Reached only for a type value outside the cases listed above.
    return nullptr;
}

}  // namespace jsondetail

}  // namespace kestovy
