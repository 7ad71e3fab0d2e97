#pragma once

#include <exception>
#include <functional>
#include <string>

namespace sonavera::test {

// What the action throws, or "no error".
inline std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace sonavera::test
