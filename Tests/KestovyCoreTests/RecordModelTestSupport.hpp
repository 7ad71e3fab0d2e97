#pragma once

// Shared by the record and document tests: fixture access, coding shortcuts and a
// check that one change to a good document fails it with the expected error.

#include "KestovyCore/JSON.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestovy::test {

// A complete session folder's documents, every optional field set.
inline std::string sessionFixture(const std::string& name) {
    return readFile(std::string(KESTOVY_FIXTURES_DIR) + "/RecordingSession/" + name);
}

template <class T>
T decodeRecord(std::string_view text) {
    return KestovyJSON::makeDecoder().template decode<T>(text);
}

template <class T>
std::string encodeDocument(const T& value) {
    return KestovyJSON::makeEncoder(true).encode(value);
}

// One malformed variant of a good document: the member at `pointer` (a JSON
// pointer) is replaced by `json`, or removed when `json` is absent.
struct MalformedCase {
    const char* name;
    const char* pointer;
    std::optional<const char*> json;
    JSONDecodingError::Kind kind;
    const char* codingPath;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

inline std::string applyCase(const std::string& document, const MalformedCase& c) {
    JSON value = parseJSON(document);
    const JSON::json_pointer pointer(c.pointer);
    if (c.json) {
        value[pointer] = parseJSON(*c.json);
    } else {
        value[pointer.parent_pointer()].erase(pointer.back());
    }
    return value.dump();
}

template <class T>
void expectDecodingFails(const std::string& document, const MalformedCase& c) {
    SCOPED_TRACE(c.name);
    const std::string text = applyCase(document, c);
    try {
        (void)decodeRecord<T>(text);
        ADD_FAILURE() << c.name << ": decoded";
    } catch (const JSONDecodingError& error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_EQ(error.codingPath(), c.codingPath) << error.what();
    }
}

}  // namespace kestovy::test
