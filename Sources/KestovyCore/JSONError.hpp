#pragma once

#include <exception>
#include <string>

namespace kestovy {

// A JSON text or value that does not decode to the requested record. `what()` names
// the place as a coding path, e.g. `Missing required key "status" at $.artifacts`.
class JSONDecodingError : public std::exception {
public:
    enum class Kind {
        malformedJSON,  // the text is not JSON (or nests too deeply)
        keyNotFound,    // a required key is absent
        valueNotFound,  // a required value is null
        typeMismatch,   // the value has another JSON type
        dataCorrupted,  // right JSON type, but not a value of the field's type
    };

    JSONDecodingError(Kind kind, std::string codingPath, std::string message);

    Kind kind() const noexcept { return kind_; }
    // "$" for the top level, then ".key", "[\"odd key\"]" and "[index]" steps.
    const std::string& codingPath() const noexcept { return codingPath_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string codingPath_;
    std::string message_;
};

// A value that has no JSON form: a NaN or infinite number, a date beyond the
// calendar, an enumeration value outside its cases, or a string that is not UTF-8.
class JSONEncodingError : public std::exception {
public:
    enum class Kind {
        invalidValue,
        invalidUTF8,
    };

    JSONEncodingError(Kind kind, std::string codingPath, std::string message);

    Kind kind() const noexcept { return kind_; }
    // Empty when the place is unknown (invalid UTF-8).
    const std::string& codingPath() const noexcept { return codingPath_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string codingPath_;
    std::string message_;
};

}  // namespace kestovy
