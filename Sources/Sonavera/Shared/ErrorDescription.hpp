#pragma once

#include <exception>
#include <string>

namespace sonavera {

// The description of a captured error, as the library shows an underlying error
// inside its own messages: what() of a std::exception, "Unknown error" for anything
// else or for no error at all.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace sonavera
