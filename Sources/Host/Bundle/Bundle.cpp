/*
 * Reads a JSON information dictionary and keeps only its top-level string values, keyed by name.
 * Lookups return nullopt for absent keys, and the identifier and version helpers look up fixed
 * keys. main() loads the file found next to the executable's install tree once per process, and
 * falls back to an empty bundle on any error.
 */
#include "Host/Bundle/Bundle.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace host {

BundleError::BundleError(std::filesystem::path path, std::string reason)
    : path_(std::move(path)),
      message_("The information dictionary " + path_.string() + " could not be read: " +
               std::move(reason)) {}

Bundle::Bundle(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

Bundle Bundle::fromFile(const std::filesystem::path& path) {
    std::string text;
    try {
        text = readFileContents(path);
    } catch (const FileSystemError& error) {
        throw BundleError(path, error.what());
    }
    // With exceptions disabled, a parse error yields a discarded value instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) throw BundleError(path, "it is not valid JSON");
    if (!json.is_object()) throw BundleError(path, "it is not a JSON object");
    Dictionary dictionary;
    for (const auto& [key, value] : json.items()) {
        // Numbers, arrays, nested objects and other non-string values are skipped.
        if (value.is_string()) dictionary.emplace(key, value.get<std::string>());
    }
    return Bundle(std::move(dictionary));
}

std::filesystem::path Bundle::mainInfoPath() {
    // For an executable in <dir>/bin, normalization turns the path into
    // <dir>/share/kestovy/Info.json.
    return (executableDirectory() / ".." / "share" / "kestovy" / "Info.json").lexically_normal();
}

const Bundle& Bundle::main() {
    // A function-local static is initialised once, even with concurrent first calls.
    static const Bundle bundle = [] {
        try {
            return fromFile(mainInfoPath());
        } catch (const std::exception&) {
            // After any failure every accessor of the main bundle returns nullopt.
            return Bundle();
        }
    }();
    return bundle;
}

std::optional<std::string> Bundle::string(std::string_view key) const {
    const auto found = dictionary_.find(key);
    if (found == dictionary_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Bundle::identifier() const { return string("CFBundleIdentifier"); }
std::optional<std::string> Bundle::shortVersion() const {
    return string("CFBundleShortVersionString");
}
std::optional<std::string> Bundle::buildVersion() const { return string("CFBundleVersion"); }

}  // namespace host
