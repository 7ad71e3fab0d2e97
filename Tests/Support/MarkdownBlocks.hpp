#pragma once

// Fenced code blocks of a Markdown file, for tests that run what a document shows.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestovy::test {

// The body (with its final line feed) of the first block fenced as ```language whose
// text holds `marker`; empty when there is none.
inline std::string fencedBlock(const std::filesystem::path& document, const std::string& language,
                               const std::string& marker = "") {
    std::ifstream file(document);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const std::string open = "```" + language + "\n";
    for (auto begin = all.find(open); begin != std::string::npos; begin = all.find(open, begin + 1)) {
        const auto end = all.find("\n```", begin + open.size());
        if (end == std::string::npos) return {};
        std::string body = all.substr(begin + open.size(), end - begin - open.size() + 1);
        if (body.find(marker) != std::string::npos) return body;
    }
    return {};
}

}  // namespace kestovy::test
