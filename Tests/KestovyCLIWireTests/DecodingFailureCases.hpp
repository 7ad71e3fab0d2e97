#pragma once

#include "KestovyCore/JSONError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>

namespace kestovy::cli::test {

// One input that must fail to decode, with the error kind and coding path it must report.
struct DecodingFailure {
    const char* name;
    std::function<void()> decode;
    JSONDecodingError::Kind kind;
    const char* codingPath;
};

inline void expectDecodingFailures(std::span<const DecodingFailure> cases) {
    for (const DecodingFailure& c : cases) {
        try {
            c.decode();
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_EQ(error.codingPath(), c.codingPath) << c.name << ": " << error.what();
        }
    }
}

}  // namespace kestovy::cli::test
