#pragma once

#include "KestovyCLICore/KestovyCLICommand.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestovy::cli {

// The usage text: twelve lines joined by line feeds, without one at the end.
extern const std::string_view kestovyCLIUsageText;

// Turns the argument vector (the program's name first) into one command. Words are
// compared exactly and case-sensitively; options are recognised only in their one
// position. A malformed line becomes KestovyCLICommand::Usage; parsing never fails
// otherwise.
class KestovyCLIArgumentParser {
public:
    explicit KestovyCLIArgumentParser(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    const std::vector<std::string>& arguments() const { return arguments_; }
    KestovyCLICommand parse() const;

private:
    std::vector<std::string> arguments_;
};

}  // namespace kestovy::cli
